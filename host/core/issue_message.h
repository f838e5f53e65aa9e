// Issuing a catalogue message to the log from host code, the same way the
// modules' hostIssueMessage does.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "host/text/arg_source.h"

namespace host {

// Writes the message to the log. A warning whose text was already written in
// this step (or BY group) is counted instead; see flushRepeatedWarnings.
void issueMessage(int32_t catalogue, int32_t number, text::ArgSource& args);

// Writes each warning that recurred since the step (or BY group) began once
// more, with "(N times in this step)", and starts counting afresh. Runs at the
// end of every step and when a BY group begins.
void flushRepeatedWarnings();

// issueMessage(337, 12, {int32_t{3}, static_cast<const void*>("name")})
inline void issueMessage(int32_t catalogue, int32_t number,
                         std::initializer_list<text::ValueArgs::Value> values) {
    text::ValueArgs args(values);
    issueMessage(catalogue, number, args);
}

}  // namespace host
