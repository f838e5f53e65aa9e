/*
 * Opens directories and the files directly inside them, and keeps each descriptor under an owner
 * that closes it. A directory is opened once and the path the kernel reports for that descriptor
 * is kept; members are then opened relative to the descriptor, and their own reported path is
 * compared with the kept one. Checks run on the open descriptor rather than on a name, so a file
 * renamed or replaced in between does not change what was checked.
 */
#include "host/data/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/data/diagnostic.h"
#include "host/data/names.h"

namespace host::data {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    // On self-move the close below would leave this object holding a number that is already
    // closed.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::string fd_path(int fd) {
    // On Linux this link names the file behind the descriptor, with symbolic links already
    // resolved.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
    if (n <= 0) return {};
    // readlink adds no terminating zero, so the length comes from n.
    return std::string(buf, size_t(n));
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take fewer bytes than asked: after 4 of 10, data moves on by 4 and 6 remain.
        data += n;
        size -= size_t(n);
    }
    return true;
}

Directory Directory::open_dir(const std::string& path, std::string_view option, bool create) {
    if (path.empty()) fail(DataMsg::kCannotOpen, "(empty directory name)", std::string(option));
    // The result is ignored because other failures show up in the open below. Missing parent
    // directories are not created.
    if (create) ::mkdir(path.c_str(), 0755);  // an existing directory is fine
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fail(DataMsg::kCannotOpen, path,
             "directory for " + std::string(option) + ": " + std::strerror(errno));
    }
    Directory d;
    // Ownership passes to d first, so the descriptor is closed if fail() throws below.
    d.fd_ = UniqueFd(fd);
    d.real_ = fd_path(fd);
    if (d.real_.empty()) fail(DataMsg::kCannotOpen, path, "its real path cannot be resolved");
    return d;
}

Directory Directory::open(const std::string& path, std::string_view option) {
    return open_dir(path, option, false);
}

Directory Directory::open_or_create(const std::string& path, std::string_view option) {
    return open_dir(path, option, true);
}

std::string Directory::member_file(std::string_view name, std::string_view ext) {
    return lower_name(name) + std::string(ext);
}

std::string Directory::member_path(std::string_view name, std::string_view ext) const {
    return real_ + "/" + member_file(name, ext);
}

UniqueFd Directory::open_member(std::string_view name, std::string_view ext,
                                std::string_view option, bool optional) const {
    if (!is_valid_name(name)) fail(DataMsg::kInvalidName, std::string(name), std::string(option));
    const std::string file = member_file(name, ext);
    const std::string shown = member_path(name, ext);
    // O_NOFOLLOW turns a symbolic link in the last component into ELOOP, and O_NONBLOCK keeps the
    // open of a FIFO from waiting for a writer before its type is known.
    const int fd =
        ::openat(fd_.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once, since later calls may change errno.
        const int e = errno;
        if (e == ENOENT && optional) return UniqueFd();
        if (e == ELOOP)
            fail(DataMsg::kCannotOpen, shown, "it is a symbolic link, which is not followed");
        if (e == ENOENT) fail(DataMsg::kCannotOpen, shown, "the file does not exist");
        fail(DataMsg::kCannotOpen, shown, std::strerror(e));
    }
    UniqueFd guard(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fail(DataMsg::kCannotOpen, shown, "it is not a regular file");
    }
    // Blocking reads from here on.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    const std::string real = fd_path(fd);
    // The length test comes first so that the index after it stays in range; it also refuses an
    // empty path. With real_ "/data", "/data/x.csv" passes, "/database/x.csv" fails at the slash
    // and "/data/sub/x.csv" fails at the second slash.
    if (real.size() <= real_.size() || real.compare(0, real_.size(), real_) != 0 ||
        real[real_.size()] != '/' || real.find('/', real_.size() + 1) != std::string::npos) {
        fail(DataMsg::kOutsideDirectory, shown, real_);
    }
    return guard;
}

}  // namespace host::data
