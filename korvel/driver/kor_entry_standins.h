// Stand-ins for the entries of kor_entry_points.h whose subsystems are not in
// this build yet. Each is removed by the issue that brings the real routine.
#pragma once

#include "korvel/driver/kor_entry_points.h"

// Message 337 issued when the estimation stand-in ends a BY group.
inline constexpr int32_t kKorMsgFitNotAvailable = 1900;

int32_t standin_init_covparms(KorFitContext* ctx);
int32_t standin_fit_iteration_step(KorFitContext* ctx);
int32_t standin_final_derivatives(KorFitContext* ctx);
int32_t standin_covparm_name(KorFitContext* ctx, const KorCovStructure* s, int32_t index, char* buf,
                             int32_t size);
int32_t standin_sweep_packed_threaded(KorFitContext* ctx, double* a, int32_t first, int32_t count,
                                      int32_t n, char* pivots, double* work, double* saved_diag,
                                      double tolerance, double* logdet, int32_t mode);
int32_t standin_context_step(KorFitContext* ctx);
int32_t standin_predicted_residuals(KorFitContext* ctx, int32_t variant);
uint8_t standin_influence_diagnostics(KorFitContext* ctx);
int32_t standin_sparse_order_mindeg(int32_t n, int64_t* length, int32_t* work[5], int32_t* space,
                                    int32_t* space_end, int32_t flag);
int32_t standin_sparse_symbolic_factor(int32_t n, int64_t* length, int32_t* work[5],
                                       int32_t* space, int32_t* space_end, int32_t* perm);
