// Line tokens shared by the table and graph template languages: words,
// key=value pairs and double-quoted strings with \" and \\ escapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host::out {

struct TemplateToken {
    std::string key;  // empty for a positional token
    std::string value;
    bool quoted = false;
};

// Splits one line (comments start with '#' outside quotes). False with a
// message on an unterminated string or a key without a value.
bool tokenize_template_line(std::string_view line, std::vector<TemplateToken>* out,
                            std::string* error);

// Splits text into lines (handles \n and \r\n).
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace host::out
