/*
 * Opens input files by checked name inside a directory, and writes output to a temporary file that
 * takes its final name only on commit. An OutputFile must be opened, then written, then committed;
 * without a successful commit its destructor deletes the temporary and an earlier target stays as
 * it was. Pending temporaries are also listed in a shared set, which removeTemporaries deletes in
 * one go.
 */
#include "host/core/safe_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "host/core/names.h"

namespace host {
namespace {

inline constexpr mode_t kOutputMode = 0644;

// Resolves links and ".." parts; an empty result means the directory could not be resolved, and
// openInputInside then refuses the file.
std::string realDir(const std::string& dir) {
    char buf[PATH_MAX];
    return realpath(dir.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

std::optional<std::string> pathInside(const std::string& dir, std::string_view name,
                                      std::string_view extension, std::string* error) {
    if (!isSafeName(name)) {
        if (error) *error = "\"" + std::string(name) + "\" is not a valid name";
        return std::nullopt;
    }
    // Only the name is checked and lower-cased: "Sales" with ".csv" in "./data" gives
    // "./data/sales.csv".
    return dir + "/" + lowerAscii(name) + std::string(extension);
}

std::FILE* openInputInside(const std::string& dir, std::string_view name,
                           std::string_view extension, std::string* error) {
    auto path = pathInside(dir, name, extension, error);
    if (!path) return nullptr;
    const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        if (error) *error = "the directory " + dir + " cannot be opened";
        return nullptr;
    }
    const std::string file = lowerAscii(name) + std::string(extension);
    // O_NOFOLLOW makes the open fail with ELOOP when the file itself is a link, which the message
    // below tells apart from other failures.
    const int fd = ::openat(dirfd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dirfd);
    if (fd < 0) {
        if (error)
            *error = errno == ELOOP ? file + " is a symbolic link"
                                    : file + " cannot be opened in " + dir;
        return nullptr;
    }
    char real[PATH_MAX];
    const std::string inside = realDir(dir);
    // The added "/" matters: without it, "/data2/x" would count as lying inside "/data".
    if (!realpath(path->c_str(), real) || inside.empty() ||
        std::string_view(real).substr(0, inside.size() + 1) != inside + "/") {
        ::close(fd);
        if (error) *error = file + " lies outside " + dir;
        return nullptr;
    }
    // On success the stream owns the descriptor and closes it; on failure it is still ours to
    // close.
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) ::close(fd);
    return f;
}

namespace {

struct Temporaries {
    std::mutex lock;
    std::set<std::string> paths;
};

Temporaries& temporaries() {
    static Temporaries* t = new Temporaries;  // outlives every static that writes output
    return *t;
}

}  // namespace

void holdTemporary(const std::string& path) {
    std::lock_guard g(temporaries().lock);
    temporaries().paths.insert(path);
}

void releaseTemporary(const std::string& path) {
    std::lock_guard g(temporaries().lock);
    temporaries().paths.erase(path);
}

void removeTemporaries() {
    std::lock_guard g(temporaries().lock);
    for (const std::string& p : temporaries().paths) ::unlink(p.c_str());
    temporaries().paths.clear();
}

OutputFile::~OutputFile() {
    if (file_) std::fclose(file_);
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        releaseTemporary(temp_);
    }
}

bool OutputFile::open(const std::string& dir, std::string_view name, std::string_view extension,
                      std::string* error) {
    auto path = pathInside(dir, name, extension, error);
    if (!path) return false;
    target_ = *path;
    // The temporary sits in the target's own directory, so the final rename stays within one file
    // system. mkstemp writes the chosen name over the X's in pattern.
    std::string pattern = dir + "/." + lowerAscii(name) + std::string(extension) + ".XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        if (error) *error = "cannot create a file in " + dir;
        return false;
    }
    ::fchmod(fd, kOutputMode);
    // Recorded before fdopen, so the destructor also removes the file when fdopen fails.
    temp_ = pattern;
    holdTemporary(temp_);
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        ::close(fd);
        if (error) *error = "cannot write in " + dir;
        return false;
    }
    return true;
}

namespace {
std::atomic<int64_t> g_writesLeft{-1};
}  // namespace

void setFailWriteAfter(int64_t n) { g_writesLeft = n; }

bool outputWriteFails() {
    int64_t left = g_writesLeft.load();
    // A failed exchange reloads left, so the loop retries with the current value. Starting from 2,
    // two calls return false while the counter drops to 0, and later calls return true. A negative
    // value skips the loop and disables the test.
    while (left > 0 && !g_writesLeft.compare_exchange_weak(left, left - 1)) {
    }
    return left == 0;
}

bool OutputFile::commit(std::string* error) {
    if (!file_) return false;
    if (outputWriteFails()) {
        std::fclose(file_);
        file_ = nullptr;
        if (error) *error = "cannot write " + target_ + ": " + std::strerror(ENOSPC);
        return false;
    }
    // fflush reports data that cannot leave the buffer, ferror an earlier failed write; both must
    // pass before the target is replaced.
    const bool written = std::fflush(file_) == 0 && !std::ferror(file_);
    std::fclose(file_);
    file_ = nullptr;
    if (!written || ::rename(temp_.c_str(), target_.c_str()) != 0) {
        if (error) *error = "cannot write " + target_;
        return false;
    }
    releaseTemporary(temp_);
    // An empty temp_ tells the destructor that nothing is left to delete.
    temp_.clear();
    return true;
}

}  // namespace host
