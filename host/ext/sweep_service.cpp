// Extension 11 slot 2: the packed sweep every procedure sweep goes through.
#include "host/core/services.h"
#include "host/ext/sweep_packed.h"

namespace host_svc {

int32_t hostSweepPacked(double* packed, int32_t k, int32_t n, char* mask, double* work, double tolerance) {
    return host::sweep_packed(packed, k, n, mask, work, tolerance);
}

}  // namespace host_svc
