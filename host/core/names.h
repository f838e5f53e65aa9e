// Names that become file names or keys: data sets, libraries, OUT= and store
// names. A safe name is a letter or '_' followed by up to 31 letters, digits
// or '_': no separators, no "..", no absolute paths.
#pragma once

#include <string>
#include <string_view>

namespace host {

inline constexpr std::size_t kMaxNameLength = 32;

bool isSafeName(std::string_view name);
// The name a run's log, listing and report take from a program's name: every
// character but letters, digits and '_' becomes '_', at most 32 characters,
// a leading digit becomes '_'; "program" when nothing is left.
std::string safeProgramName(std::string_view name);
std::string lowerAscii(std::string_view s);

}  // namespace host
