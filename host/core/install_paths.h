// Where the host finds what it reads at run time besides the program and its
// data: the procedure modules and the output templates. A tree copied or
// installed elsewhere keeps them beside the folder of the host library
// (`modules/` and `templates/` next to the folder that holds libovrhost.so),
// so that it runs wherever it is put; the build tree's folders, compiled in,
// are used when no such folder is there.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace host {

inline std::string beside_host_library(const char* name, const std::string& build_tree_folder) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&beside_host_library), &info) != 0 && info.dli_fname != nullptr) {
        std::error_code ec;
        const std::filesystem::path lib = std::filesystem::absolute(info.dli_fname, ec);
        if (!ec) {
            const std::filesystem::path candidate = lib.parent_path().parent_path() / name;
            if (std::filesystem::is_directory(candidate, ec)) return candidate.string();
        }
    }
    return build_tree_folder;
}

}  // namespace host
