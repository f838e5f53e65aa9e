// The fit context's road of the sweep: the sweep extension the driver loaded
// and the THREADEDSWEEP order.
#include "korvel/matrix/kor_sweep_packed.h"
#include "korvel/records/kor_fit_context.h"

int32_t kor_sweep_packed_threaded(KorFitContext* ctx, double* A, int32_t f, int32_t k, int32_t n,
                                  char* pivots, double* work, double* diag, double t,
                                  double* log_det, int32_t flag) {
    KorSweepBinding binding;  // without a context: the serial road
    if (ctx != nullptr) {
        binding.extension = ctx->sweep_ext;
        binding.threaded_order = ctx->threaded_sweep_size > 0 ? ctx->threaded_sweep_size : 500;
    }
    return kor_sweep_packed_with(binding, A, f, k, n, pivots, work, diag, t, log_det, flag);
}
