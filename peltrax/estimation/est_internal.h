// Helpers shared by the estimation sources: pool blocks, the missing value and
// the message numbers of the estimation control.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/host/float_utils.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "peltrax/records/step_services.h"
#include "peltrax/estimation/estimation.h"

namespace ovr::peltrax {

inline constexpr int32_t kCatPeltrax = 839;
inline constexpr int32_t kCatBridgeNotes = 856;
inline constexpr int32_t kCatRunReasons = 205;
inline constexpr int32_t kCatCriterion = 722;
inline constexpr double kBig = 1.7976931348623157e308;

// The smallest negative binomial scale k a fit moves to: the log likelihood
// has no value at k = 0 (its terms in 1/k), and lgamma(y + 1/k) - lgamma(1/k)
// loses about as many digits as lgamma(1/k) has. At this bound the fit is
// the Poisson fit to about six digits.
inline constexpr double kNegBinScaleFloor = 1e-6;

inline bool is_missing(double v) { return std::isnan(v); }

// n doubles from the procedure pool, zeroed; ends the step with 1016 when the
// host has no memory.
inline double* est_doubles(PelFitContext* ctx, int64_t n) {
    return static_cast<double*>(proc_alloc(ctx, (n > 0 ? n : 1) * int64_t(sizeof(double))));
}
inline char* est_chars(PelFitContext* ctx, int64_t n) {
    return static_cast<char*>(proc_alloc(ctx, n > 0 ? n + 1 : 1));
}
inline void est_release(void* block) {
    if (block != nullptr) pool_release(procedure_pool(), block);
}

// Packed position of (i, j), j <= i.
inline int64_t packed_at(int64_t i, int64_t j) { return i * (i + 1) / 2 + j; }

// The option record of the bridge.
inline OptimizerOptions* bridge_options(OptimizerBridge* b) {
    return static_cast<OptimizerOptions*>(b->option_table[kNloOptionTableOptions]);
}
inline PelFitContext* fit_of(OptimizerBridge* b) {
    return static_cast<PelFitContext*>(b->problem->user_data);
}

// Copies a gradient of the optimiser's run state into `to`: at most as many
// values as the run state's buffers were made for (a run of another layout
// may have left shorter ones).
inline void copy_run_gradient(const OptimizerRunState* rs, const double* from, double* to, int32_t n) {
    if (from == nullptr || to == nullptr) return;
    const int32_t m = rs->capacity > 0 && rs->capacity < n ? rs->capacity : n;
    std::memcpy(to, from, sizeof(double) * size_t(m > 0 ? m : 0));
}

// Number of covariance positions: covparm_count plus the profiled scale.
inline int32_t covparm_positions(const PelFitContext* ctx) {
    return ctx->covparm_count + (ctx->scale_handling == 2 ? ctx->profiled_param_count : 0);
}

// The points of a PARMSDATA= data set, n values each: the variable
// "Estimate" (or "Est") holds one value per observation, n consecutive
// observations making a point (single column); otherwise CovP1 .. CovPn hold
// one point per observation. A missing or non-numeric variable, or a data
// set that cannot be read, ends the step (839/91, 90, 92). `values` holds
// the `complete` whole points; `partial` observations follow them.
struct ParmsDataPoints {
    std::vector<double> values;
    int64_t observations = 0;
    int64_t complete = 0;
    int64_t partial = 0;
    bool single_column = false;
    bool ended_inside = false;  // set by the caller when the data end inside a point
};
ParmsDataPoints read_parms_data_points(PelFitContext* ctx, HostDataSet* ds, int32_t n);

}  // namespace ovr::peltrax
