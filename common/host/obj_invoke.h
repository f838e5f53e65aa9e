// The generic method call on host output objects.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"

// Looks the method up from the given class record (or the object's own class when
// null) up the parent chain and calls the first handler found with (object, entry
// data, handler value, count, args); returns its status unchanged, or
// kStatusNoMethod when no class knows the method.
int32_t obj_invoke(OutputObject* object, const OutputClassRecord* cls, uint32_t method,
                   int32_t count, OutputRequestArg* args);

// A direct request through the class's default handler: (object, the class's data
// word, code, count, args); code is one of kOutputSetProperties, ... .
int32_t obj_default_request(OutputObject* object, int32_t code, int32_t count,
                            OutputRequestArg* args);

// Builders of argument entries.
OutputRequestArg arg_int(uint16_t property, int32_t value);
OutputRequestArg arg_double(uint16_t property, double value);
OutputRequestArg arg_pointer(uint16_t property, uint8_t tag, const void* value);
OutputRequestArg arg_counted_text(uint16_t property, const char* text, uint64_t length);
OutputRequestArg arg_out_slot(uint16_t property, int32_t word);
OutputRequestArg arg_flag(uint16_t property, uint8_t value);
