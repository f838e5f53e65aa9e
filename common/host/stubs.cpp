// The service stubs: one per row of the service list. A stub reads the host
// object, marks its extension used, and enters the table entry of its slot with
// the caller's arguments unchanged, returning the entry's result. A VARIADIC stub
// hands its variable arguments to the entry as one va_list (see service_types.h).
// Stubs keep no state, allocate nothing and check nothing.
#include <cstdarg>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"

namespace {

template <class Fn>
inline Fn* service_entry(int ext, int slot) {
    HostObject* host = g_host.object;
    host->extension_used[ext] = 1;
    return reinterpret_cast<Fn*>(host->service_tables[ext]->slot[slot]);
}

}  // namespace

#define OVR_SVC_STUB_FIXED(ext, slot, name, ret, args)            \
    extern "C" ret name(OVR_PARAMS args) {                        \
        return service_entry<name##_t>(ext, slot)(OVR_ARGS args); \
    }
#define OVR_SVC_STUB_CALLBACK_ONLY OVR_SVC_STUB_FIXED
#define OVR_SVC_STUB_VARIADIC(ext, slot, name, ret, args)     \
    extern "C" ret name(OVR_PARAMS args, ...) {               \
        name##_t* entry = service_entry<name##_t>(ext, slot); \
        va_list ap;                                           \
        va_start(ap, OVR_LAST args);                          \
        struct VaEnd {                                        \
            va_list& ap;                                      \
            ~VaEnd() { va_end(ap); }                          \
        } va_end_guard{ap};                                   \
        return entry(OVR_ARGS args, ap);                      \
    }

#define HOST_SVC(ext, slot, name, ret, args, kind) OVR_SVC_STUB_##kind(ext, slot, name, ret, args)
#include "common/host/abi/host_services.def"
#undef HOST_SVC
