/*
 * Passes levelization messages and the request to end the step on to the host. Each name goes as
 * its length followed by its characters.
 */
#include "common/levelize/levelize_messages.h"

#include <cstdlib>

#include "common/host/abi/service_stubs.h"

namespace ovr::levelize {

void issue_message(int32_t catalogue, int32_t number) { hostIssueMessage(catalogue, number); }

void issue_message_name(int32_t catalogue, int32_t number, const std::string& name) {
    // The length is narrowed to 32 bits explicitly, and the text pointer is borrowed from the
    // string for the call.
    hostIssueMessage(catalogue, number, int32_t(name.size()), name.c_str());
}

void issue_message_name_int(int32_t catalogue, int32_t number, const std::string& name,
                            int32_t value) {
    hostIssueMessage(catalogue, number, int32_t(name.size()), name.c_str(), value);
}

void issue_message_names(int32_t catalogue, int32_t number, const std::string& a,
                         const std::string& b) {
    hostIssueMessage(catalogue, number, int32_t(a.size()), a.c_str(), int32_t(b.size()), b.c_str());
}

void end_step(int32_t status) {
    hostExitStep(status, 0);
    // The host ends the step by unwinding; reaching this line means it did not.
    std::abort();
}

}  // namespace ovr::levelize
