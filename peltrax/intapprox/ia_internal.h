// Helpers shared by the sources of the integral approximation.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "peltrax/driver/driver.h"
#include "peltrax/estimation/est_records.h"
#include "peltrax/intapprox/intapprox.h"

namespace ovr::peltrax {

inline constexpr int32_t kCatIntApprox = 839;
inline constexpr int32_t kMsgNotNested = 1960;     // FASTQUAD over effects that are not nested
inline constexpr int32_t kMsgGridTooLarge = 1961;  // the one-level grid of a subject is too large
inline constexpr double kLowest = -1.7976931348623157e308;
inline constexpr double kLogPiHalf = 0.5723649429247001;  // log(pi) / 2
inline constexpr double kLog2PiIa = 1.8378770664093456;

inline double ia_missing() { return std::numeric_limits<double>::quiet_NaN(); }
inline int64_t pk(int64_t i, int64_t j) { return i * (i + 1) / 2 + j; }

// The fixed-effects solution in the design's columns at the current
// optimisation vector.
const double* ia_fixed_effects(PelFitContext* ctx, IntegralApproxState* st);
// Loads subject s into the state's observation buffers (once per pass): 0 or 2.
int32_t ia_load_subject(PelFitContext* ctx, IntegralApproxState* st, int32_t s);
// The scale of the observations (1 without a scale parameter).
double ia_scale(const PelFitContext* ctx, const IntegralApproxState* st);
// A view of loaded observation o.
IaObservation ia_observation(const IntegralApproxState* st, int32_t o, int32_t fixed_columns);
inline double ia_fixed_eta(const IntegralApproxState* st, int32_t o) { return st->obs_vals[o * 5 + 4]; }
// Loaded observation o at random effects u: *v, its linear predictor *eta and
// the value and derivatives of obs_loglik_terms.
double ia_obs_terms(const PelFitContext* ctx, const IntegralApproxState* st, int32_t o, const double* u,
                    double phi, IaObservation* v, double* eta, double* d, double* ds);
// The columns where the z row is not zero, ascending, into nz; their count.
int32_t ia_nonzero_columns(const double* z, int32_t q, int32_t* nz);
// Adds -2 c and the Pearson term of observation v at eta to the subject's
// group statistics: false when the Pearson term fails.
bool ia_add_obs_stats(const PelFitContext* ctx, IntegralApproxState* st, const IaObservation& v, double eta,
                      double c);

// Adds the subject's -2 log likelihood and Pearson terms to its distribution
// group.
void add_subject_sums(PelFitContext* ctx, const IntegralApproxState* st);

// The last evaluation was made at the current parameters with the current
// rule, and nothing asks for it again.
bool ia_same_point(const PelFitContext* ctx, const IntegralApproxState* st);

// Writes or reads one record of a utility file: true on success.
bool ia_file_write(HostUtilFile* f, const double* v, int64_t n);
bool ia_file_read(HostUtilFile* f, double* v, int64_t n);

// Sweeps or factors small dense matrices.
// Lower Cholesky factor of packed A (order n) in place with the tolerance
// rule of the quadrature: tol times |a_ii| when it is not 0.
void ia_packed_factor(double* A, int32_t n, double tol);

}  // namespace ovr::peltrax
