// Host services called as a module calls them: through the service tables,
// with variable arguments in a va_list.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "host/core/host_runtime.h"
#include "host/core/services.h"

namespace host::test {

template <class Fn>
Fn* service(int ext, int slot) {
    return reinterpret_cast<Fn*>(hostObject()->service_tables[ext]->slot[slot]);
}

inline int32_t logPrintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int32_t r = service<hostLogPrintf_t>(hostLogPrintf_ext, hostLogPrintf_slot)(fmt, ap);
    va_end(ap);
    return r;
}

}  // namespace host::test
