// Runs module code as a step of the real host (the ovrhost library), with the
// module runtime bound to the host's own host object, so the stubs reach the
// host's services exactly as a loaded module's do.
#pragma once

#include <functional>
#include <string>

#include "common/host/host_context.h"
#include "host/core/host_runtime.h"
#include "host/core/log.h"
#include "host/core/macro_vars.h"
#include "host/core/name_value_store.h"
#include "host/core/step_runner.h"

namespace live {

inline void bind() {
    host::hostLog().open("");
    bind_host(host::hostObject(), nullptr);
}

// The step's status (0 when the body returned).
inline int32_t run_step(const std::function<void()>& body) {
    bind();
    return host::runStep("TEST", "", [&](void*, void*) { body(); }).status;
}

inline bool log_has(const std::string& text) {
    for (const auto& line : host::hostLog().lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Sets "host.cpucorecount" for the rest of the test program.
inline void set_core_count(int64_t n) {
    host::nameValueStore().set(u"host.cpucorecount", kNameValueInt64, &n, sizeof n);
}

}  // namespace live
