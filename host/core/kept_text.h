// Texts the host hands out by pointer (option values, message texts): each
// distinct text is kept once and stays valid for the whole run.
#pragma once

#include <string_view>

namespace host {

const char* keepText(std::string_view text);

}  // namespace host
