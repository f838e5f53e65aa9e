// Writing output files whole: a temporary file in the same directory, then a
// rename, so a reader never sees a half-written report.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace host::out {

bool write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       std::string* error);

// A name made safe for a file name: letters, digits and '_' kept, anything
// else becomes '_', at most 32 characters, never empty.
std::string safe_file_stem(std::string_view name);

}  // namespace host::out
