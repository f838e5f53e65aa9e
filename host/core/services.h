// The host's entry for every service of the service list, declared with the
// exact type the list gives it. Each family of services defines its entries
// in its own file; services nobody has written yet get the generated
// fallback of unimplemented.cpp.
#pragma once

#include "common/host/abi/host_abi.h"

namespace host_svc {

#define HOST_SVC(ext, slot, name, ret, args, kind) name##_t name;
#include "common/host/abi/host_services.def"
#undef HOST_SVC

}  // namespace host_svc

namespace host {

// Logs "host service E/S NAME not implemented" and ends the step with 120.
[[noreturn]] void unimplementedService(int extension, int slot, const char* name);

}  // namespace host
