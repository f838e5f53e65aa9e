// A small in-process host for the module-side tests: a HostObject whose service
// tables, kernel, tasks and pools are owned here. Each test installs the entries
// it needs with FAKE_SET, whose static_cast rejects a function of the wrong type.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/host/abi/host_abi.h"

// hostExitStep of the fake throws this, as the real host ends a step.
struct FakeStepExit {
    int32_t status;
};

// A pool over the C heap that keeps count of what passes through it.
struct FakePool {
    HostPool base;  // first: the module sees a HostPool*
    std::vector<void*> live;
    int64_t last_bytes = 0;
    uint32_t last_flags = 0;
    int64_t last_release_size = 0;
    int32_t last_release_mode = 0;
    int allocations = 0;
    int releases = 0;
    bool fail = false;
    FakePool();
    ~FakePool();
    HostPool* pool() { return &base; }
};

class FakeHost {
  public:
    FakeHost();   // binds g_host to this host
    ~FakeHost();  // unbinds it

    void set(int ext, int slot, void* entry);
    // Fills every row of the service list with a recorder that notes (ext, slot)
    // in calls() and returns a value-initialised result.
    void install_recorders();
    static std::vector<std::pair<int, int>>& calls();

    HostObject object{};
    HostKernel kernel{};
    HostTaskRecord main_task{};
    HostStatementArea statement_area{};
    HostStepRecord step{};
    HostNlsRecord nls{};
    HostEncodingRecord encoding{kEncodingPassThrough};
    HostProcessorInfo processor{};
    uint32_t capability = kCpuWideVectors;
    uint8_t used[kHostExtensionCount] = {};
    uint8_t upcase[256] = {};
    FakePool long_lived;
    FakePool procedure;

  private:
    std::vector<std::unique_ptr<HostServiceTable>> tables_;
    HostServiceTable* table_index_[kHostExtensionCount] = {};
};

#define FAKE_SET(fake, name, fn) \
    (fake).set(name##_ext, name##_slot, reinterpret_cast<void*>(static_cast<name##_t*>(fn)))

// An entry for hostExitStep that throws FakeStepExit.
void fake_exit_step(int32_t status, int32_t code);
