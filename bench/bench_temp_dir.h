// The folder under the system's temporary directory where a benchmark writes
// its data sets (made on first use; kept between runs so large files are
// written once).
#pragma once

#include <filesystem>
#include <string>

inline std::filesystem::path bench_temp_dir(const std::string& name) {
    auto d = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(d);
    return d;
}
