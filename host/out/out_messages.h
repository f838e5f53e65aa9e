// Texts of the host messages of output delivery (the same list as
// host/messages/out_messages.txt, which the tests compare with this table).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host::out {

enum class OutMessage : int {
    kMissingProperty = 7001,
    kWrongTag = 7002,
    kBadRequest = 7003,
    kTemplateInvalid = 7004,
    kNoGraphTemplate = 7005,
    kNotAnObject = 7006,
    kWriteFailed = 7007,
    kBadViewOption = 7008,
    kGraphNote = 7009,
    kGraphicsOff = 7010,
    kNoSuchObject = 7011,
    kMakeNotCreated = 7012,
};

constexpr int kOutCatalogue = 0;

struct OutMessageText {
    int number;
    char severity;
    const char* signature;
    const char* text;
};

const std::vector<OutMessageText>& out_message_texts();
char out_message_severity(OutMessage m);

// The text with each %d and %s replaced by the next argument, in order.
std::string format_out_message(OutMessage m, const std::vector<std::string>& args);

}  // namespace host::out
