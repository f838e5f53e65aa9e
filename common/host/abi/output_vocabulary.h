// The request vocabulary of the host's output service: method numbers and the
// property ids the table layers and the graphics send.
#pragma once

#include <cstdint>

// ---- Methods -----------------------------------------------------------------------------
inline constexpr uint32_t kMethodCreate = 147;           // create an object (manager, table, ...)
inline constexpr uint32_t kMethodSetupManager = 439;     // set up a new output manager
inline constexpr uint32_t kMethodDefineColumn = 338;     // define one column of a table
inline constexpr uint32_t kMethodEndColumns = 298;       // end of the column definitions
inline constexpr uint32_t kMethodSetAttribute = 316;     // set one attribute of a table
inline constexpr uint32_t kMethodBindTemplate = 422;     // bind a stored template to a table
inline constexpr uint32_t kMethodEmitRow = 329;          // emit one row from the column buffers
inline constexpr uint32_t kMethodClose = 299;            // close a table or title
inline constexpr uint32_t kMethodPublish = 428;          // publish a bound template
inline constexpr uint32_t kMethodTextLine = 358;         // one text line of a text object
inline constexpr uint32_t kMethodCreateNamed = 300;      // create a named sub-object
inline constexpr uint32_t kMethodFactoidLine = 164;      // one label and value line of a factoid
inline constexpr uint32_t kMethodNamedBuffer = 286;      // a named buffer of a KORVEL table
inline constexpr uint32_t kMethodRenderGraph = 2826;     // render a graph from template and data
inline constexpr uint32_t kMethodRenderGraphAlt = 4660;  // graph variant with property 4661
inline constexpr uint32_t kMethodGraph494 = 494;
inline constexpr uint32_t kMethodGraph644 = 644;
inline constexpr uint32_t kMethodGraph708 = 708;
inline constexpr uint32_t kMethodGraph943 = 943;

// ---- Properties --------------------------------------------------------------------------
inline constexpr uint16_t kPropTemplateObject = 0;  // template object (422, 428), the table (422)
inline constexpr uint16_t kPropDataKind = 103;      // column data kind (3, 4, 5, 6)
inline constexpr uint16_t kPropName = 138;
inline constexpr uint16_t kPropClassLibrary = 143;
inline constexpr uint16_t kPropCreatedObject = 144;
inline constexpr uint16_t kPropClassName = 146;
inline constexpr uint16_t kPropPosition = 148;
inline constexpr uint16_t kPropDecimals = 270;
inline constexpr uint16_t kPropFormatWidth = 272;
inline constexpr uint16_t kPropProp273 = 273;
inline constexpr uint16_t kPropProp280 = 280;
inline constexpr uint16_t kPropDataBuffer = 285;
inline constexpr uint16_t kPropOutSlot286 = 286;
inline constexpr uint16_t kPropAttributeValue = 287;
inline constexpr uint16_t kPropCharLength = 289;
inline constexpr uint16_t kPropLabel = 296;
inline constexpr uint16_t kPropBuffer307 = 307;
inline constexpr uint16_t kPropTable310 = 310;
inline constexpr uint16_t kPropAttributeName = 311;
inline constexpr uint16_t kPropBuffer321 = 321;
inline constexpr uint16_t kPropTable332 = 332;
inline constexpr uint16_t kPropTable333 = 333;
inline constexpr uint16_t kPropTable336 = 336;
inline constexpr uint16_t kPropTemplatePath = 339;
inline constexpr uint16_t kPropFormatName = 340;
inline constexpr uint16_t kPropProp371 = 371;
inline constexpr uint16_t kPropTitleObject = 378;
inline constexpr uint16_t kPropMessageCatalogue = 383;
inline constexpr uint16_t kPropOutSlot435 = 435;
inline constexpr uint16_t kPropProp440 = 440;
inline constexpr uint16_t kPropProp507 = 507;
inline constexpr uint16_t kPropTitleText = 577;
inline constexpr uint16_t kPropProp646 = 646;
inline constexpr uint16_t kPropStoredPath = 784;
inline constexpr uint16_t kPropFormatDescriptor = 2224;
inline constexpr uint16_t kPropManagerSlot = 2558;
inline constexpr uint16_t kPropTemplateSlot = 2640;
inline constexpr uint16_t kPropGraphData = 2829;
inline constexpr uint16_t kPropProp4661 = 4661;

// ---- Values ------------------------------------------------------------------------------
inline constexpr int32_t kDecimalsBest = 99;
inline constexpr int32_t kPositionLast = -1;
inline constexpr int32_t kDataKindInt = 3;
inline constexpr int32_t kDataKindInt2 = 4;
inline constexpr int32_t kDataKindDouble = 5;
inline constexpr int32_t kDataKindChar = 6;
// Components that can be attached before programming statements and plots.
inline constexpr int32_t kComponentRecordCopy = 459055;  // "OVRZCPY "
inline constexpr int32_t kComponentStatements = 458900;  // "OVRCMPA "
