// Stand-ins for the entries of kor_entry_points.h whose subsystems are not in
// this build yet. Each is removed by the issue that brings the real routine.
#pragma once

#include "korvel/driver/kor_entry_points.h"

// Message 337 issued when the estimation stand-in ends a BY group.
inline constexpr int32_t kKorMsgFitNotAvailable = 1900;

// The estimation walk without a fit: every subject's rows loaded once. The
// entry table uses the estimation's routines; the set-up tests use this walk
// to reach the estimation entry on the set-up alone.
int32_t standin_init_covparms(KorFitContext* ctx);
int32_t standin_fit_iteration_step(KorFitContext* ctx);
