// The host's bit patterns of missing values, as doubles.
#pragma once

#include <string_view>

namespace host::parser {

// The value of a missing-value token: "." or ".A" to ".Z" or "._".
double missing_value(std::string_view text);

}  // namespace host::parser
