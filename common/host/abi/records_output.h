// The host's full class record of an output object. It begins with the record
// the modules walk (OutputClassRecord) and repeats the default handler at word
// 10, so that "slot 10" of an object's class and its default handler are one
// routine. Module code that closes a group calls word 10 with
// (object, the class's data word, kOutputRelease, 0, null).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/host/abi/output_object.h"

inline constexpr int kOutputClassSlotHandler = 10;
inline constexpr int kOutputClassHostWords = 5;  // words 5-9, the host's own

struct OutputClassRecordHost {
    OutputClassRecord record;                 // words 0-4
    void* host_words[kOutputClassHostWords];  // words 5-9
    OutputHandlerFn slot_handler;             // word 10: the default handler again
    void* slot_data;                          // word 11: its data word again
};
static_assert(offsetof(OutputClassRecordHost, record) == 0);
static_assert(offsetof(OutputClassRecordHost, slot_handler) == kOutputClassSlotHandler * 8);
static_assert(offsetof(OutputClassRecordHost, slot_data) == (kOutputClassSlotHandler + 1) * 8);

// Property ids of the output service that the vocabulary header leaves unnamed.
inline constexpr uint16_t kPropGraphicsEnabled = 1334;
inline constexpr uint16_t kPropDataSetOption = 105;
inline constexpr uint16_t kPropFactoidHeader = 267;
inline constexpr uint16_t kPropGroupType = 288;
inline constexpr uint16_t kPropPanelVariable = 4662;
// Column roles of a graph request: the list of role names (a counted array
// of host strings), the x role and the y role.
inline constexpr uint16_t kPropRoles = 2978;
inline constexpr uint16_t kPropRoleX = 2979;
inline constexpr uint16_t kPropRoleY = 2980;
inline constexpr uint16_t kPropGraphDescription = 310;
inline constexpr uint16_t kPropNameValueList = 174;
inline constexpr uint16_t kPropIntegerFormatCode = 337;
inline constexpr uint16_t kPropObjectOut384 = 384;

// Type tag of a counted array of argument entries (property 174).
inline constexpr uint8_t kTagArgList = 28;

// Failure statuses of the output service: class 0x1f800, never code 0x35
// (the one failure callers let through).
inline constexpr uint32_t kOutputStatusBase = 0x80000000u | 0x1f800u;
inline constexpr int32_t kOutputBadArgument = static_cast<int32_t>(kOutputStatusBase | 0x01u);
inline constexpr int32_t kOutputWrongTag = static_cast<int32_t>(kOutputStatusBase | 0x02u);
inline constexpr int32_t kOutputMissingProperty = static_cast<int32_t>(kOutputStatusBase | 0x03u);
inline constexpr int32_t kOutputBadState = static_cast<int32_t>(kOutputStatusBase | 0x04u);
inline constexpr int32_t kOutputTemplateInvalid = static_cast<int32_t>(kOutputStatusBase | 0x05u);
inline constexpr int32_t kOutputNotAnObject = static_cast<int32_t>(kOutputStatusBase | 0x06u);
inline constexpr int32_t kOutputWriteFailed = static_cast<int32_t>(kOutputStatusBase | 0x07u);
inline constexpr int32_t kOutputBadOptionText = static_cast<int32_t>(kOutputStatusBase | 0x08u);
