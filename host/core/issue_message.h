// Issuing a catalogue message to the log from host code, the same way the
// modules' hostIssueMessage does.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "host/text/arg_source.h"

namespace host {

void issueMessage(int32_t catalogue, int32_t number, text::ArgSource& args);

// issueMessage(337, 12, {int32_t{3}, static_cast<const void*>("name")})
inline void issueMessage(int32_t catalogue, int32_t number,
                         std::initializer_list<text::ValueArgs::Value> values) {
    text::ValueArgs args(values);
    issueMessage(catalogue, number, args);
}

}  // namespace host
