// Utility files (extension 48): anonymous temporary files in a private 0700 run
// directory, unlinked as soon as they are made; the 8-character name is only a
// label. Positions are byte offsets given as doubles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "common/host/abi/utility_file.h"
#include "host/core/log.h"
#include "host/core/services.h"
#include "host/ext/runtime_extensions.h"

struct HostUtilFile {
    int fd = -1;
    int64_t position = 0;
    std::string label;
};

namespace host::ext {
namespace {

inline constexpr int32_t kUtilCreated = static_cast<int32_t>(kUtilCreateOk);
inline constexpr int32_t kUtilFailed = static_cast<int32_t>(0x803fc00au);
inline constexpr int kLabelBytes = 8;
// The largest offset a double holds exactly.
inline constexpr double kMaxOffset = 9007199254740992.0;

// Guards the set of open files only; a file's descriptor and position are used outside it.
std::mutex g_filesMutex;
std::set<HostUtilFile*> g_files;

// The run's private directory, made on first use and removed when the process
// ends (its files are unlinked as soon as they are made, so it is empty then).
struct RunDirectory {
    std::string path;
    RunDirectory() {
        // Under TMPDIR when it names a folder, as other tools do.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
        if (pattern.back() != '/') pattern += '/';
        pattern += "ovr-util-XXXXXX";
        // mkdtemp replaces the X characters in place, hence the writable buffer. The path is set
        // only on success, so an empty path tells callers there is no directory.
        if (mkdtemp(pattern.data())) {
            chmod(pattern.c_str(), S_IRWXU);
            path = pattern;
        }
    }
    ~RunDirectory() {
        // rmdir removes nothing but an empty directory, so it relies on each file having been
        // unlinked.
        if (!path.empty()) rmdir(path.c_str());
    }
};

// The static is built once, so a failure to make the directory also lasts for the rest of the
// process.
const std::string& runDirectory() {
    static const RunDirectory dir;
    return dir.path;
}

// Looks the address up without reading through it, so null or a pointer not in the set is refused
// before its fields are touched.
bool isOpen(HostUtilFile* f) {
    std::lock_guard lock(g_filesMutex);
    return f && g_files.count(f) != 0;
}

// The file must be out of g_files first, or isOpen would go on accepting a deleted object.
void closeFile(HostUtilFile* f) {
    if (f->fd >= 0) ::close(f->fd);
    delete f;
}

// Logs the reason and returns the failure code, so callers can return its result directly. A
// nonzero errno is added to the message, which is why callers may clear errno before the call they
// report on.
int32_t failed(HostUtilFile* f, const char* what) {
    hostLog().internalError(std::string("utility file ") + (f ? f->label : std::string("?")) +
                            ": " + what +
                            (errno ? std::string(": ") + std::strerror(errno) : std::string()));
    return kUtilFailed;
}

}  // namespace

void closeAllUtilityFiles() {
    std::set<HostUtilFile*> files;
    {
        std::lock_guard lock(g_filesMutex);
        // Emptying the set in one swap makes the handles unknown at once and lets the closing run
        // without the mutex.
        files.swap(g_files);
    }
    for (HostUtilFile* f : files) closeFile(f);
}

int openUtilityFileCount() {
    std::lock_guard lock(g_filesMutex);
    return static_cast<int>(g_files.size());
}

// Gives the length of the file, whatever the current position; -1 stands for an unknown handle or
// a failed fstat.
int64_t utilityFileSize(HostUtilFile* f) {
    if (!isOpen(f)) return -1;
    struct stat st {};
    if (fstat(f->fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

}  // namespace host::ext

namespace host_svc {

using host::ext::failed;
using host::ext::isOpen;
using host::ext::kUtilFailed;

int32_t hostUtilCreate(HostUtilFile** out, const UtilFileSpec* spec, int64_t) {
    if (!out) return kUtilFailed;
    *out = nullptr;
    const std::string& dir = host::ext::runDirectory();
    if (dir.empty()) return failed(nullptr, "no private directory");
    std::string path = dir + "/utilXXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) return failed(nullptr, "cannot be created");
    // The open descriptor keeps the data reachable; the system frees the storage when it is
    // closed, even if the process dies.
    unlink(path.c_str());
    auto* f = new HostUtilFile;
    f->fd = fd;
    // Copies exactly eight characters, so member_type needs no terminator but must have all eight
    // readable.
    f->label =
        spec ? std::string(spec->member_type, host::ext::kLabelBytes) : std::string("UTILITY ");
    {
        std::lock_guard lock(host::ext::g_filesMutex);
        host::ext::g_files.insert(f);
    }
    *out = f;
    return host::ext::kUtilCreated;
}

int32_t hostUtilSeek(HostUtilFile* f, double offset) {
    if (!isOpen(f)) return kUtilFailed;
    // Tested before the range check, since this value is a command and not an offset: it drops the
    // contents and returns to 0.
    if (offset == kUtilSeekRewrite) {
        errno = 0;
        if (ftruncate(f->fd, 0) != 0) return failed(f, "cannot be rewound");
        f->position = 0;
        return 0;
    }
    // Written as !(offset >= 0) so that NaN fails too. 10 is accepted and 10.5 refused. The file's
    // length is not checked, so a seek past the end succeeds and a read there fails.
    if (!(offset >= 0) || offset > host::ext::kMaxOffset || offset != std::floor(offset))
        return kUtilFailed;
    f->position = static_cast<int64_t>(offset);
    return 0;
}

int32_t hostUtilRewind(HostUtilFile* f, int32_t) {
    if (!isOpen(f)) return kUtilFailed;
    // Keeps the contents, unlike a seek with kUtilSeekRewrite.
    f->position = 0;
    return 0;
}

// Reads all the bytes or fails, and moves the position only on success. With 10 bytes in the file
// and position 8, a read of 4 gets 2, then 0, and fails with the position still 8, though the
// buffer already holds those 2 bytes.
int32_t hostUtilRead(HostUtilFile* f, void* buffer, int64_t bytes) {
    if (!isOpen(f) || bytes < 0 || (!buffer && bytes > 0)) return kUtilFailed;
    int64_t done = 0;
    while (done < bytes) {
        const ssize_t n =
            pread(f->fd, static_cast<char*>(buffer) + done, static_cast<size_t>(bytes - done),
                  static_cast<off_t>(f->position + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return kUtilFailed;  // past the end, or an error
        done += n;
    }
    f->position += bytes;
    return 0;
}

int32_t hostUtilWrite(HostUtilFile* f, const void* buffer, int64_t bytes) {
    if (!isOpen(f) || bytes < 0 || (!buffer && bytes > 0)) return kUtilFailed;
    int64_t done = 0;
    while (done < bytes) {
        // Cleared on each pass so that a write returning 0 is not logged with the reason of an
        // older error.
        errno = 0;
        const ssize_t n =
            pwrite(f->fd, static_cast<const char*>(buffer) + done,
                   static_cast<size_t>(bytes - done), static_cast<off_t>(f->position + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed(f, "write failed");
        done += n;
    }
    // Reached only when everything is written; after a failure the position stays, even if some
    // bytes went out.
    f->position += bytes;
    return 0;
}

int32_t hostUtilClose(HostUtilFile* f, int32_t) {
    {
        std::lock_guard lock(host::ext::g_filesMutex);
        // The erase decides who closes: of two calls with the same pointer, only the one that
        // removes it goes on to delete.
        if (!f || host::ext::g_files.erase(f) == 0) return kUtilFailed;
    }
    host::ext::closeFile(f);
    return 0;
}

}  // namespace host_svc
