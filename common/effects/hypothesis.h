// Type 2 and Type 3 hypothesis matrices of the effects of a fitted model.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/effects/coef_rows.h"
#include "common/effects/containment.h"
#include "common/effects/effect_messages.h"
#include "common/numeric/sweep_parallel.h"

namespace ovr::effects {

inline constexpr int32_t kHypothesisType2 = 2;
inline constexpr int32_t kHypothesisType3 = 3;
inline constexpr int32_t kThreadedMinColumns = 300;

struct DependencyRecord {
    const ModelDesc* md = nullptr;
    int32_t n = 0;               // row length: the design columns (the sweep may be longer)
    std::vector<double> D;       // n x n, row-major
    std::vector<int32_t> pivot;  // 1 = pivot column
};

struct HypothesisContext {
    const ModelDesc* md = nullptr;
    // Type 2: the packed crossproducts after the full sweep; Type 3: the dense
    // dependency matrix, refreshed by the caller before each effect.
    std::vector<double> matrix;
    std::vector<int32_t> flags;  // 1 = pivot column (Type 3: active rows)
    double tolerance = 1e-8;
    std::vector<double> state;  // Type 2: 3n doubles
    std::vector<char> pivots;   // Type 2: pivot-state string
    ContainmentCache* containment = nullptr;
    // Type 3 threads: a runner with at least two threads, or none; with
    // use_threads and no runner the module-wide one (the host thread pool).
    numeric::ParallelRunner runner;
    bool use_threads = false;
    bool force_threads = false;
    MessageSink messages;
};

// Type 3's threads as the THREADS and CPUCOUNT system options give them: on
// when THREADS is on and CPUCOUNT is at least 2, the rows then split into
// CPUCOUNT parts on the module-wide runner. The rows are the same either way.
void hypothesis_threads_from_options(HypothesisContext& ctx);

// The least that sweeping the earlier pivots (marked '1' in pivots) must
// leave of column k of the packed cross-products M for it to be a column of
// its own: rounding leaves an aliased column a residual that grows with the
// squares of the coefficients rebuilding it from those pivots (held in row k
// of M), which for a basis tied down at a few values (a spline of four ages)
// far exceeds a tolerance relative to its sum of squares alone. diag holds
// the diagonal before any sweep; n the order of the design.
double aliased_residual_bound(const double* M, int32_t k, const char* pivots, const double* diag, int32_t n);

// Sweeps pivot k of the packed matrix; 1 when taken. On a singular pivot the
// record gets D(i, k) = M(k, i) for the earlier columns, and row and column k
// are cleared.
int sweep_record_dependency(double* M, int32_t k, int32_t n, char* pivots, double* work, double tol,
                            DependencyRecord* rec);

// Sweeps every column of X'X in order (the fit's sweep) and records the
// dependencies; M becomes the matrix Type 2 starts from.
void sweep_all_with_dependencies(std::vector<double>& M, int32_t n, double tol,
                                 DependencyRecord& rec);

// Type 2: effect -1 prepares, 0 .. E-1 give the rows, E releases. Type 3: the
// rows of one effect from ctx.matrix / ctx.flags. No rows: an empty optional
// (the preparation and release calls, or an effect index out of range).
std::optional<CoefRows> hypothesis_matrices(int32_t type, int32_t effect, HypothesisContext& ctx);

}  // namespace ovr::effects
