// The sink through which a procedure module sends the effects library's
// messages to the host's message service. The library passes a text as its
// length followed by the text itself, so each argument is one word of the
// variadic call: a number as it stands, a text as its address.
#pragma once

#include <cstdint>
#include <vector>

#include "common/effects/effect_messages.h"
#include "common/host/abi/service_stubs.h"

namespace ovr::effects {

inline void issue_to_host(void*, int32_t catalogue, int32_t number, const std::vector<MessageArg>& args) {
    intptr_t w[8] = {};
    for (size_t i = 0; i < args.size() && i < 8; ++i)
        w[i] = args[i].is_text ? reinterpret_cast<intptr_t>(args[i].text.c_str())
                               : intptr_t(int32_t(args[i].number));
    hostIssueMessage(catalogue, number, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
}

inline MessageSink host_message_sink() { return MessageSink{&issue_to_host, nullptr}; }

}  // namespace ovr::effects
