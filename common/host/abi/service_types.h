// The exact function type of every host service, generated from host_services.def.
//
//   NAME_t        the type of the host's entry in tables[ext][slot]. For a VARIADIC
//                 service the entry takes the listed parameters followed by one
//                 va_list that holds the variable arguments.
//   NAME_stub_t   the type of the module's stub (VARIADIC stubs end in "...").
//   NAME_ext, NAME_slot   the service's extension and slot numbers.
//
// The host fills a table entry as
//   tables[ext]->slot[slot] = reinterpret_cast<void*>(static_cast<NAME_t*>(&impl::NAME));
// so that an implementation whose signature differs from the list fails to compile.
//
// The va_list convention: a VARIADIC stub calls va_start after its last listed
// parameter and hands that va_list to the entry, then calls va_end after the
// entry returns. The entry reads the arguments with va_arg in the order the
// caller passed them (after the usual promotions: float -> double, narrow
// integers -> int); it must not call va_end on it, and it must va_copy it before
// handing it to more than one reader.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "common/host/abi/records_core.h"
#include "common/host/abi/service_macros.h"

#define OVR_SVC_TYPES_FIXED(ext, slot, name, ret, args) \
    using name##_t = ret args;                          \
    using name##_stub_t = ret args;                     \
    inline constexpr int name##_ext = ext;              \
    inline constexpr int name##_slot = slot;
#define OVR_SVC_TYPES_CALLBACK_ONLY OVR_SVC_TYPES_FIXED
#define OVR_SVC_TYPES_VARIADIC(ext, slot, name, ret, args) \
    using name##_t = ret(OVR_WITH_VA_LIST args);           \
    using name##_stub_t = ret(OVR_WITH_ELLIPSIS args);     \
    inline constexpr int name##_ext = ext;                 \
    inline constexpr int name##_slot = slot;

#define HOST_SVC(ext, slot, name, ret, args, kind) OVR_SVC_TYPES_##kind(ext, slot, name, ret, args)
#include "common/host/abi/host_services.def"
#undef HOST_SVC

// The service kinds, for code that walks the list.
enum class HostServiceKind : uint8_t { Fixed, Variadic, CallbackOnly };

// One row of the list as data: extension, slot, name and kind.
struct HostServiceInfo {
    int16_t extension;
    int16_t slot;
    const char* name;
    HostServiceKind kind;
};

#define OVR_SVC_KIND_FIXED HostServiceKind::Fixed
#define OVR_SVC_KIND_VARIADIC HostServiceKind::Variadic
#define OVR_SVC_KIND_CALLBACK_ONLY HostServiceKind::CallbackOnly
inline constexpr HostServiceInfo kHostServices[] = {
#define HOST_SVC(ext, slot, name, ret, args, kind) {ext, slot, #name, OVR_SVC_KIND_##kind},
#include "common/host/abi/host_services.def"
#undef HOST_SVC
};
inline constexpr int kHostServiceCount = sizeof(kHostServices) / sizeof(kHostServices[0]);
