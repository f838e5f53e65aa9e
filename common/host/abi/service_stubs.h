// Declarations of the module's service stubs, one per row of host_services.def.
// Module code calls a stub as if it were the service itself.
#pragma once

#include "common/host/abi/service_types.h"

#define OVR_SVC_STUB_DECL_FIXED(ext, slot, name, ret, args) extern "C" ret name args;
#define OVR_SVC_STUB_DECL_CALLBACK_ONLY OVR_SVC_STUB_DECL_FIXED
#define OVR_SVC_STUB_DECL_VARIADIC(ext, slot, name, ret, args) \
    extern "C" ret name(OVR_WITH_ELLIPSIS args);

#define HOST_SVC(ext, slot, name, ret, args, kind) \
    OVR_SVC_STUB_DECL_##kind(ext, slot, name, ret, args)
#include "common/host/abi/host_services.def"
#undef HOST_SVC
