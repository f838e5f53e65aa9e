/*
 * Gives each test a uniquely named directory whose files are addressed by paths relative to it,
 * and deletes the whole tree on destruction.
 */
#include "temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace host::data::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ovrdataXXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so tmpl holds the real path afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error code, remove_all reports failures there and does not throw them from the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::sub(const std::string& name) const {
    const std::string p = path_ + "/" + name;
    std::filesystem::create_directories(p);
    return p;
}

void TempDir::write(const std::string& rel, const std::string& text) const {
    std::ofstream f(path_ + "/" + rel, std::ios::binary);
    f << text;
}

std::string TempDir::read(const std::string& rel) const {
    std::ifstream f(path_ + "/" + rel, std::ios::binary);
    if (!f) return {};
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool TempDir::exists(const std::string& rel) const {
    struct stat st;
    // lstat looks at the entry itself, so a dangling link still counts as existing.
    return ::lstat((path_ + "/" + rel).c_str(), &st) == 0;
}

}  // namespace host::data::testing
