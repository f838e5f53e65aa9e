// Files of data directories, opened safely: plain names only, relative to an
// open directory, never through a symbolic link, and checked to lie inside.
#pragma once

#include <string>
#include <string_view>

namespace host::data {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

  private:
    int fd_ = -1;
};

class Directory {
  public:
    // Opens an existing directory (throws DataError naming `option` when it cannot).
    static Directory open(const std::string& path, std::string_view option);
    // Opens the directory, creating it (mode 0755) when it does not exist.
    static Directory open_or_create(const std::string& path, std::string_view option);

    Directory() = default;
    Directory(Directory&&) = default;
    Directory& operator=(Directory&&) = default;

    int fd() const { return fd_.get(); }
    const std::string& path() const { return real_; }
    bool valid() const { return fd_.valid(); }

    // The file name of member `name` with extension `ext` ("x" + ".csv" -> "x.csv").
    static std::string member_file(std::string_view name, std::string_view ext);
    std::string member_path(std::string_view name, std::string_view ext) const;

    // Opens member `name` + `ext` read-only. The name must be a plain name
    // (checked, DataError naming `option` otherwise). When the file does not
    // exist: throws, or returns an invalid descriptor when `optional`.
    UniqueFd open_member(std::string_view name, std::string_view ext, std::string_view option,
                         bool optional = false) const;

  private:
    static Directory open_dir(const std::string& path, std::string_view option, bool create);
    UniqueFd fd_;
    std::string real_;
};

// The path the open descriptor refers to, or "" when it cannot be told.
std::string fd_path(int fd);
// Writes all of the bytes; false on failure (errno set).
bool write_all(int fd, const char* data, size_t size);

}  // namespace host::data
