// A spy on the service tables: while installed, every service call that
// goes through the host object's tables is recorded with its extension,
// slot, raw argument words and result, then passed to the real entry
// unchanged. Variable arguments are passed on but not recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host::testkit {

struct SpyCall {
    int extension = 0;
    int slot = 0;
    std::string name;
    std::vector<uint64_t> args;  // fixed arguments as raw 64-bit words
    uint64_t result = 0;         // raw result word; 0 for void and for calls that did not return
    bool returned = false;
};

class ServiceSpy {
  public:
    ServiceSpy() = default;
    ~ServiceSpy() { uninstall(); }
    ServiceSpy(const ServiceSpy&) = delete;
    ServiceSpy& operator=(const ServiceSpy&) = delete;

    void install();  // starts with an empty record
    void uninstall();
    bool installed() const { return installed_; }

    std::vector<SpyCall> calls() const;
    std::vector<SpyCall> callsTo(int extension, int slot) const;
    void clear();

  private:
    bool installed_ = false;
};

}  // namespace host::testkit
