// Service 0/211: the notice a module sends after each sweep it carried out on
// its own threads. The host keeps nothing from it.
#include "host/core/services.h"

namespace host_svc {

int32_t hostExt0Slot211(int64_t, int64_t, int64_t, int64_t, void*) { return 0; }

}  // namespace host_svc
