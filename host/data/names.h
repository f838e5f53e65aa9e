// Names of data sets, libraries and variables.
#pragma once

#include <string>
#include <string_view>

namespace host::data {

inline constexpr size_t kMaxNameLength = 32;

// ^[A-Za-z_][A-Za-z0-9_]{0,31}$
bool is_valid_name(std::string_view name);
bool names_equal(std::string_view a, std::string_view b);  // ignoring ASCII case
std::string lower_name(std::string_view name);
std::string upper_name(std::string_view name);

}  // namespace host::data
