// Module side: names what the step builds while a scope runs, so that a
// request for memory that fails inside it is reported as, for example,
// "... while forming the mixed-model equations: a request for 1,288,490,188
// bytes (1.2 GB) could not be met ..." together with the option that needs
// less memory. The phase ends with the scope, also when the step ends inside
// it. A host that offers no such service leaves the phase unnamed.
#pragma once

#include <cstdint>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"

class MemoryPhaseScope {
  public:
    // catalogue, number: the text that names what is built (a gerund phrase,
    // "forming the mixed-model equations"); lessMemoryOption: the option word
    // that needs less memory, or null.
    MemoryPhaseScope(int32_t catalogue, int32_t number, const char* lessMemoryOption = nullptr)
        : mark_(offered() ? hostMemoryPhaseBegin(catalogue, number, lessMemoryOption) : -1) {}
    ~MemoryPhaseScope() {
        if (mark_ >= 0) hostMemoryPhaseEnd(mark_);
    }
    MemoryPhaseScope(const MemoryPhaseScope&) = delete;
    MemoryPhaseScope& operator=(const MemoryPhaseScope&) = delete;

  private:
    static bool offered() {
        const HostObject* host = g_host.object;
        const HostServiceTable* table =
            host != nullptr && host->service_tables != nullptr
                ? host->service_tables[hostMemoryPhaseBegin_ext]
                : nullptr;
        return table != nullptr && table->slot[hostMemoryPhaseBegin_slot] != nullptr &&
               table->slot[hostMemoryPhaseEnd_slot] != nullptr;
    }
    int32_t mark_;
};
