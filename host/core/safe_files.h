// Opening the files that user-given names point at. A name must be a safe
// name (see names.h); the file is lower(name) + extension directly inside
// the directory, opened without following a symbolic link, and its real path
// must lie inside the directory's. Outputs are written to a temporary file
// beside the target and renamed over it only when complete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// The path of lower(name)+extension in dir; nothing (and why) when the name
// is not safe.
std::optional<std::string> pathInside(const std::string& dir, std::string_view name,
                                      std::string_view extension, std::string* error);

// Opens an existing file for reading; null (and why) when the name is not
// safe, the file is missing, is a link, or lies outside the directory.
std::FILE* openInputInside(const std::string& dir, std::string_view name,
                           std::string_view extension, std::string* error);

// Test setting: every output file written after the first n fails as on a
// full disk (n < 0: none fails). outputWriteFails counts one file and says
// whether it must fail.
void setFailWriteAfter(int64_t n);
bool outputWriteFails();

// The temporary files of outputs being written, by path: a run that must stop
// at once (an interrupt the step never reached) removes them, so that no
// half-written file is left.
void holdTemporary(const std::string& path);
void releaseTemporary(const std::string& path);
void removeTemporaries();

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();  // an output never committed is removed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool open(const std::string& dir, std::string_view name, std::string_view extension,
              std::string* error);
    std::FILE* stream() { return file_; }
    // Flushes, closes and renames the temporary file over the target.
    bool commit(std::string* error);

  private:
    std::FILE* file_ = nullptr;
    std::string temp_, target_;
};

}  // namespace host
