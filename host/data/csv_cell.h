// Reading one CSV cell as a number.
#pragma once

#include <string_view>

namespace host::data {

// Removes leading and trailing blanks and tabs.
std::string_view trim_blanks(std::string_view s);
// A number, or a missing value ("", ".", "._", ".A"-".Z"). Infinite values,
// NaN texts and partial parses are not numbers.
bool parse_number_cell(std::string_view cell, double* out);

}  // namespace host::data
