// Whole objective and derivative passes over subjects held in memory, on the
// host's threads. The subjects are cut into chunks of kPassChunk; each chunk
// sums its subjects' terms from zero into its own slot, whichever thread
// takes it, and the slots are added in chunk order afterwards: the sums, and
// so the fit, are the same bits for every thread count (one included).
//
// A pass runs this way only when every per-subject term reads nothing but
// the subject's rows and the record's parameters: no R-side structure (R is
// sigma2 W^-1), no BDATA= values, no MODRES= residuals, rows that fit the
// memory the host reports, orders below the threaded Cholesky's, and at least
// kPassMinSubjects subjects. Otherwise, and whenever a subject fails (V not
// positive definite), the caller walks the subjects one by one as before, so
// its notes and messages are unchanged.
#pragma once

#include <cstdint>

#include "korvel/estimation/kor_estimation.h"

inline constexpr int32_t kPassChunk = 64;
inline constexpr int32_t kPassMinSubjects = 1000;

struct KorPassThreads;

struct KorPassThreadSettings {
    int32_t threads = 1;               // threads of a pass, the caller's included
    double chol_tolerance = 0;         // pivot tolerance of V_i's Cholesky
    int32_t threaded_chol_order = 0;   // orders from here on need the library's handle (0: none)
    // R_i and its derivatives from the rows alone (see KorEstimationEntries);
    // null when R_i needs the driver's context: no pass then runs here.
    void (*build_subject_r)(KorEstimationState* s, double* r) = nullptr;
    int32_t (*build_subject_r_deriv1)(KorEstimationState* s, int32_t t, double* out) = nullptr;
    int32_t (*build_subject_r_deriv2)(KorEstimationState* s, int32_t t, int32_t u, double* out) = nullptr;
};

// The runner of the record's fit (from the record's pool); null when its
// passes cannot run here.
KorPassThreads* kor_pass_threads_create(KorEstimationState* s, const KorPassThreadSettings& settings);
// Releases what the runner holds (null is fine); its block stays in the pool.
void kor_pass_threads_destroy(KorPassThreads* runner);
// Runs the whole pass (kFitObjectivePass or kFitDerivativePass) whose start
// the caller has just made, and leaves the record as the last subject of a
// serial pass would: the sums in place and subject_index on the last
// subject. Returns 1 then, or 0 with the record untouched (the caller goes
// on subject by subject).
int32_t kor_pass_threads_run(KorPassThreads* runner, KorEstimationState* s, int32_t pass);
