/*
 * Connects the fit context to the matrix library: it forwards handle creation and configuration,
 * and picks threaded or serial work for each packed factorisation or solve by passing on the
 * context's handle or null.
 */
#include "korvel/matrix/kor_matlib_entries.h"

#include "korvel/matrix/packed_adapters.h"

KorMatLibHandle* kor_matlib_create_entry(KorPoolObject* pool, void* host_object, int32_t* status) {
    return matlib_handle_create_on_pool(reinterpret_cast<HostPool*>(pool), host_object, status);
}

void kor_configure_matlib_entry(KorMatLibHandle* handle, int32_t threads, double pivot_tolerance) {
    kor_configure_matlib(handle, threads, pivot_tolerance);
}

namespace {

// The context's handle for orders that reach its threaded size, else none.
const KorMatLibHandle* handle_for(const KorFitContext* ctx, int32_t n) {
    // With a threaded size of 200, order 199 gets null and order 200 gets the handle.
    return ctx->matlib && n >= ctx->threaded_chol_size ? ctx->matlib : nullptr;
}

}  // namespace

int32_t kor_packed_cholesky(KorFitContext* ctx, double* packed, int32_t n, int32_t* rank,
                            char* pivots, double* logdet) {
    // The handle as first argument selects the other overload, so this is no recursion.
    return kor_packed_cholesky(handle_for(ctx, n), ctx->singchol_tol, packed, n, rank, pivots,
                               logdet);
}

int32_t kor_packed_solve(KorFitContext* ctx, double* packed, int32_t n, const double* rhs,
                         double* solution) {
    return kor_packed_solve(handle_for(ctx, n), ctx->singchol_tol, packed, n, rhs, solution);
}
