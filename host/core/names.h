// Names that become file names or keys: data sets, libraries, OUT= and store
// names. A safe name is a letter or '_' followed by up to 31 letters, digits
// or '_': no separators, no "..", no absolute paths.
#pragma once

#include <string>
#include <string_view>

namespace host {

inline constexpr std::size_t kMaxNameLength = 32;

bool isSafeName(std::string_view name);
std::string lowerAscii(std::string_view s);

}  // namespace host
