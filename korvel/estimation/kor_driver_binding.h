// The estimation's routines as the driver's entry table takes them.
#pragma once

#include <cstdint>

struct KorFitContext;
struct KorEstimationState;

// Maps the group's dimensions and structures into the estimation record (the
// context's `estimation` sub-record), takes the starting values and leaves
// the state at 1. Non-zero ends the group.
int32_t kor_bind_init_covparms(KorFitContext* ctx);
// One step of the fit state machine on the context; 0 when the fit is over.
int32_t kor_bind_fit_iteration_step(KorFitContext* ctx);
// The Hessian at the estimates and the asymptotic covariance.
int32_t kor_bind_final_derivatives(KorFitContext* ctx);
// Non-zero when the estimation takes every observation of the group as a
// subject of its own (no covariance structures): subject i is the i-th row
// of the driver's one subject.
int32_t kor_binding_row_subjects(const KorEstimationState* s);
// G of the fit at the current parameters (packed, into g when it is given)
// and its order: one subject's G, or on the sparse road the diagonal G over
// the group's random columns; 0 when the fit has none to build.
int32_t kor_binding_g(KorEstimationState* s, double* g);
