// Whole-file writes; see file_output.h.
#include "host/out/file_output.h"

#include "host/core/safe_files.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace host::out {
namespace {

bool write_whole(const std::filesystem::path& path, std::string_view content, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        *error = ec.message();
        return false;
    }
    // When this says so, the call fails with the system's disk-full text before a temporary file
    // exists.
    if (outputWriteFails()) {
        *error = std::strerror(ENOSPC);
        return false;
    }
    // The process id keeps two processes writing the same path off each other's temporary, and
    // staying in the target's directory keeps the rename within one file system.
    std::filesystem::path tmp = path;
    tmp += ".tmp" + std::to_string(static_cast<long>(::getpid()));
    holdTemporary(tmp.string());
    // The destructor lets go of the held name on each return below, after the file was renamed or
    // removed.
    struct Release {
        std::string path;
        ~Release() { releaseTemporary(path); }
    } release{tmp.string()};
    {
        // The inner block closes the stream before the rename.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) {
            *error = std::strerror(errno);
            return false;
        }
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Flushing brings out errors still hidden in the buffer while the old file can be kept
        // from replacement.
        f.flush();
        if (!f) {
            *error = "write failed";
            f.close();
            std::filesystem::remove(tmp, ec);
            return false;
        }
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        *error = ec.message();
        // The message was saved first, because this call overwrites ec.
        std::filesystem::remove(tmp, ec);
        return false;
    }
    return true;
}

}  // namespace

bool write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       std::string* error) {
    if (write_whole(path, content, error)) return true;
    // What the file held before (the listing's empty start, an earlier
    // version) is not this run's whole output: the file is removed.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return false;
}

// Different names can share a stem: "a b" and "a-b" both give "a_b". A multi-byte character yields
// one '_' per byte.
std::string safe_file_stem(std::string_view name) {
    constexpr std::size_t kMaxStem = 32;
    std::string s;
    for (char c : name) {
        if (s.size() == kMaxStem) break;
        s += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
    }
    if (s.empty()) s = "graph";
    return s;
}

}  // namespace host::out
