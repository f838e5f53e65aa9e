// A temporary directory for one test, removed with everything in it.
#pragma once

#include <string>

namespace host::data::testing {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string sub(const std::string& name) const;  // creates path/name as a directory
    void write(const std::string& rel, const std::string& text) const;
    std::string read(const std::string& rel) const;  // "" when missing
    bool exists(const std::string& rel) const;

  private:
    std::string path_;
};

}  // namespace host::data::testing
