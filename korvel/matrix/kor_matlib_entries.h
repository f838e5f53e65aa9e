// The matrix library as the KORVEL driver and estimation reach it through the
// fit context: handle creation over the BY group's pool, configuration, and
// the packed Cholesky and solve with the context's handle and tolerance.
#pragma once

#include <cstdint>

#include "korvel/matrix/kor_matlib.h"
#include "korvel/records/kor_fit_context.h"

// A handle over the group's pool (an object whose first two words are the
// pool's allocate and release entries, as every host pool); null with status 1
// when it cannot be allocated.
KorMatLibHandle* kor_matlib_create_entry(KorPoolObject* pool, void* host_object, int32_t* status);
// kor_configure_matlib without its status.
void kor_configure_matlib_entry(KorMatLibHandle* handle, int32_t threads, double pivot_tolerance);

// kor_packed_cholesky and kor_packed_solve with ctx->matlib and
// ctx->singchol_tol: on the handle's threads when the order reaches
// ctx->threaded_chol_size, by the serial packed rows below it or without a
// handle. Callers may use them for every order.
int32_t kor_packed_cholesky(KorFitContext* ctx, double* packed, int32_t n, int32_t* rank,
                            char* pivots, double* logdet);
int32_t kor_packed_solve(KorFitContext* ctx, double* packed, int32_t n, const double* rhs,
                         double* solution);
