// A fallback entry for every service of the list, generated from the list
// itself. Each is a weak definition: the real entry, where one exists, wins
// at link time.
#include "host/core/services.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace host_svc {

#define OVR_HOST_FALLBACK_FIXED(ext, slot, name, ret, args) \
    [[gnu::weak]] ret name(OVR_PARAMS args) { host::unimplementedService(ext, slot, #name); }
#define OVR_HOST_FALLBACK_CALLBACK_ONLY OVR_HOST_FALLBACK_FIXED
#define OVR_HOST_FALLBACK_VARIADIC(ext, slot, name, ret, args) \
    [[gnu::weak]] ret name(OVR_PARAMS args, va_list) {         \
        host::unimplementedService(ext, slot, #name);          \
    }

#define HOST_SVC(ext, slot, name, ret, args, kind) \
    OVR_HOST_FALLBACK_##kind(ext, slot, name, ret, args)
#include "common/host/abi/host_services.def"
#undef HOST_SVC

}  // namespace host_svc
