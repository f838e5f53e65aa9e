/*
 * Builds the coefficient rows of the hypothesis for one effect, by one of two routes that both
 * change ctx.matrix in place. type2 sweeps columns of a packed matrix in and out until the right
 * ones are in, carrying its state in ctx from call to call; type3 passes a full square matrix to
 * the elimination routine through a table of callbacks. The sweeping routines ahead of them record
 * linear dependencies and set the pivot tolerance that the effect span test also uses.
 */
#include "common/effects/hypothesis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/host/thread_options.h"
#include "common/numeric/elim_columns.h"
#include "common/numeric/sweep_packed.h"

namespace ovr::effects {

namespace {

using numeric::packed_index;

// The matrix is symmetric and stored as a lower triangle, so (i, j) and (j, i) reach the same
// element.
double& packed(std::vector<double>& M, int32_t i, int32_t j) {
    return i >= j ? M[std::size_t(packed_index(i, j))] : M[std::size_t(packed_index(j, i))];
}

int32_t column_count(const ModelDesc& md) { return md.column_count; }

// Host threads could not be used; the work went on in one thread.
inline constexpr int32_t kMsgThreadsFailed = 600;

}  // namespace

// Estimates the rounding error left in pivot k after the swept columns before it are removed. diag
// must hold the diagonal from before any sweep. With diag[k] = 1, one coefficient of 1000 on a
// column of sum of squares 1 and n = 10, the bound is about 2.2e-9, so a pivot smaller than that
// says nothing about independence.
double aliased_residual_bound(const double* M, int32_t k, const char* pivots, const double* diag, int32_t n) {
    double rebuilt = std::fabs(diag[k]);
    for (int32_t j = 0; j < k; ++j)
        if (pivots[j] == numeric::kPivotSwept) {
            const double b = M[packed_index(k, j)];
            rebuilt += b * b * std::fabs(diag[j]);
        }
    return double(std::max(n, 1)) * std::numeric_limits<double>::epsilon() * rebuilt;
}

// Returns 1 when column k was swept and 0 when it depends on earlier ones. rec may be null;
// otherwise its D must already be sized n by n.
int sweep_record_dependency(double* M, int32_t k, int32_t n, char* pivots, double* work, double tol,
                            DependencyRecord* rec) {
    numeric::sweep_kernel(M, k, n, pivots, work, tol);
    const std::size_t stride = rec != nullptr ? std::size_t(rec->n) : 0;
    if (pivots[k] == numeric::kPivotSwept) {
        if (rec != nullptr) rec->D[std::size_t(k) * stride + std::size_t(k)] = 1.0;
        return 1;
    }
    // Row k now holds the coefficients of the dependent column on the earlier ones. Those above
    // tol are saved in column k of D before the row is cleared.
    for (int32_t i = 0; i < k; ++i) {
        double& mki = M[packed_index(k, i)];
        if (rec != nullptr && std::fabs(mki) > tol)
            rec->D[std::size_t(i) * stride + std::size_t(k)] = mki;
        mki = 0;
    }
    // With the rest of column k cleared as well, later sweeps pick up nothing from it.
    for (int32_t j = k; j < n; ++j) M[packed_index(j, k)] = 0;
    return 0;
}

void sweep_all_with_dependencies(std::vector<double>& M, int32_t n, double tol,
                                 DependencyRecord& rec) {
    rec.n = n;
    rec.D.assign(std::size_t(n) * std::size_t(n), 0.0);
    rec.pivot.assign(std::size_t(n), 0);
    std::vector<char> pivots(std::size_t(n), numeric::kPivotUnswept);
    std::vector<double> work(static_cast<std::size_t>(n));
    std::vector<double> diag(static_cast<std::size_t>(n));
    // Both the relative tolerance and the rounding bound need the original diagonal, which the
    // sweeps destroy.
    for (int32_t k = 0; k < n; ++k) diag[std::size_t(k)] = M[std::size_t(packed_index(k, k))];
    for (int32_t k = 0; k < n; ++k) {
        // Relative to the column's own sum of squares before any sweep.
        const double d = diag[std::size_t(k)];
        const double bound = aliased_residual_bound(M.data(), k, pivots.data(), diag.data(), n);
        rec.pivot[std::size_t(k)] = sweep_record_dependency(M.data(), k, n, pivots.data(), work.data(),
                                                            std::max(std::fabs(d) * tol, bound), &rec);
    }
}

namespace {

// Call order matters: a negative e sets up the state from ctx.flags, then come the effects, and an
// e past the last one clears the state. The first and last return nullopt without that being a
// failure. Each effect starts from the columns the previous call left swept.
std::optional<CoefRows> type2(int32_t e, HypothesisContext& ctx) {
    const ModelDesc& md = *ctx.md;
    const int32_t n = column_count(md);
    const int32_t E = int32_t(md.effects.size());
    if (e < 0) {
        ctx.state.assign(3 * std::size_t(n), 0.0);
        ctx.pivots.assign(std::size_t(n), numeric::kPivotUnswept);
        for (int32_t i = 0; i < n; ++i) {
            // A flag of 1 says that the matrix arrives with this column already swept. In state,
            // -1 means swept and 1 not swept.
            const bool piv = ctx.flags[std::size_t(i)] == 1;
            ctx.state[std::size_t(i)] = piv ? -1.0 : 1.0;
            ctx.pivots[std::size_t(i)] = piv ? numeric::kPivotSwept : numeric::kPivotUnswept;
        }
        return std::nullopt;
    }
    if (e >= E) {
        ctx.state.clear();
        ctx.pivots.clear();
        return std::nullopt;
    }
    // One buffer of 3n holds state, target and work space, so the setup call must have run before.
    double* state = ctx.state.data();
    double* target = state + n;
    double* work = state + 2 * std::size_t(n);
    std::vector<double>& M = ctx.matrix;
    for (int32_t j = 0; j < E; ++j) {
        const EffectEntry& ej = md.effects[std::size_t(j)];
        // The effect itself and the effects whose containment entry for it is 1 must be out; all
        // others must be in. Testing A among A, B and A*B, where A*B contains A, leaves only B
        // swept.
        const double t = (j == e || ctx.containment->get(j, e) == 1) ? 1.0 : -1.0;
        for (int32_t c = ej.first_column; c < ej.first_column + ej.combination_count; ++c)
            target[c] = t;
    }
    const auto sweep = [&](int32_t i) {
        const double tol = std::fabs(packed(M, i, i)) * ctx.tolerance;
        numeric::sweep_kernel(M.data(), i, n, ctx.pivots.data(), work, tol);
        // The same sweep takes a column in or out, so the sign flips each time to keep state in
        // step with the matrix.
        state[i] = -state[i];
    };
    bool again = true;
    // Sweeping one column changes the pivots of the others, so a column refused earlier may become
    // usable. Passes repeat until one makes no sweep beyond column 0.
    while (again) {
        again = false;
        for (int32_t i = 0; i < n; ++i) {
            if (state[i] == target[i]) continue;
            // Taking a column out needs no test; bringing one in needs a large enough pivot.
            if (state[i] == -1.0 || packed(M, i, i) >= ctx.tolerance) {
                sweep(i);
                // Column 0 comes first in a pass, so the columns after it already see its sweep
                // and need no extra pass.
                if (i != 0) again = true;
            } else {
                // The column depends on those already in. It stays out, and since again is not
                // set, it cannot keep the loop running.
                packed(M, i, i) = 0;
            }
        }
    }
    const EffectEntry& ef = md.effects[std::size_t(e)];
    const int32_t f = ef.first_column, end = ef.first_column + ef.combination_count;
    int32_t r = 0;
    // All columns of e are out at this point. Those that can still be swept in give the rank r: a
    // 3-level CLASS effect beside an intercept usually gives 2.
    for (int32_t q = f; q < end; ++q) {
        if (state[q] == 1.0 && packed(M, q, q) >= ctx.tolerance) {
            sweep(q);
            ++r;
        }
    }
    CoefRows out(&md, r, n);
    int32_t row = 0;
    for (int32_t q = f; q < end && row < r; ++q) {
        // A state of -1 marks a column just swept in, and each one yields a row: 1 at its own
        // place and the matrix entries at the unswept columns. Other swept columns are skipped.
        if (state[q] != -1.0) continue;
        double* L = out.row(row++);
        L[q] = 1.0;
        for (int32_t k = 0; k < n; ++k) {
            if (k == q || state[k] == -1.0) continue;
            L[k] = k < q ? -packed(M, q, k) : packed(M, k, q);
        }
    }
    return out;
}

// What the callbacks below reach through the owner pointer. It lives on the stack of type3, so it
// is valid only during the elimination calls.
struct Type3Record {
    HypothesisContext* ctx;
    std::vector<double*> rows;
    std::vector<numeric::EliminationEffect> effects;
};

Type3Record* owner_of(numeric::EliminationContext* c) {
    return static_cast<Type3Record*>(c->owner);
}

int32_t* active_flags(numeric::EliminationContext* c) { return owner_of(c)->ctx->flags.data(); }
double tolerance_of(numeric::EliminationContext* c) { return owner_of(c)->ctx->tolerance; }
int effect_columns_of(const numeric::EliminationEffect* e, int what) {
    // record was set by type3 to the EffectEntry of the model.
    const auto* ef = static_cast<const EffectEntry*>(e->record);
    if (what == numeric::kEffectColumnCount) return ef->combination_count;
    if (what == numeric::kEffectFirstColumn) return ef->first_column;
    return 0;
}
int effect_name_of(const numeric::EliminationEffect*, int) { return 0; }
int model_counts(numeric::EliminationContext* c, int what) {
    const ModelDesc& md = *owner_of(c)->ctx->md;
    if (what == numeric::kCountEffects) return int(md.effects.size());
    if (what == numeric::kCountColumns) return md.column_count;
    return 0;
}
int model_flag(numeric::EliminationContext* c, int what) {
    return what == numeric::kOptionNoIntercept ? (owner_of(c)->ctx->md->no_intercept() ? 1 : 0) : 0;
}
int containment_of(numeric::EliminationContext* c, int l, int e) {
    return owner_of(c)->ctx->containment->get(l, e);
}

std::optional<CoefRows> type3(int32_t e, HypothesisContext& ctx) {
    const ModelDesc& md = *ctx.md;
    const int32_t n = column_count(md);
    if (e < 0 || e >= int32_t(md.effects.size())) return std::nullopt;
    Type3Record rec{&ctx, {}, {}};
    rec.rows.resize(std::size_t(n));
    // Rows of n entries each: ctx.matrix must hold the full n by n matrix here, not the packed
    // triangle type2 uses.
    for (int32_t i = 0; i < n; ++i)
        rec.rows[std::size_t(i)] = ctx.matrix.data() + std::size_t(i) * std::size_t(n);
    for (const EffectEntry& ef : md.effects)
        rec.effects.push_back({&effect_columns_of, &effect_name_of, const_cast<EffectEntry*>(&ef)});
    numeric::EliminationThreads threads;
    // A runner fetched here stays in ctx, so later effects reuse it.
    if (!ctx.runner.usable() && ctx.use_threads) ctx.runner = numeric::default_parallel_runner();
    const bool threaded = ctx.runner.usable() && (n >= kThreadedMinColumns || ctx.force_threads);
    if (threaded) {
        threads.runner = ctx.runner;
        threads.threads = ctx.runner.threads;
        threads.min_order = kThreadedMinColumns;
        threads.force = ctx.force_threads;
    }
    numeric::EliminationContext ec{&active_flags,
                                   &tolerance_of,
                                   &rec,
                                   rec.rows.data(),
                                   rec.effects.data(),
                                   &model_counts,
                                   &model_flag,
                                   &containment_of,
                                   nullptr,
                                   threaded ? &threads : nullptr};
    // The second elimination continues on the rows and flags left by the first, so the two calls
    // cannot trade places.
    numeric::eliminate_dependent_columns(numeric::kEliminateType2, &ec, e);
    numeric::eliminate_dependent_columns(numeric::kEliminateType3, &ec, e);
    if (threaded && threads.pool_failed) ctx.messages(kCatalogueChecks, kMsgThreadsFailed);
    const EffectEntry& ef = md.effects[std::size_t(e)];
    int32_t r = 0;
    // Rows of e whose flag is still nonzero form the result: flags 1, 1, 0 give two rows. They are
    // counted first because CoefRows is sized when built.
    for (int32_t q = ef.first_column; q < ef.first_column + ef.combination_count; ++q)
        r += ctx.flags[std::size_t(q)] != 0;
    CoefRows out(&md, r, n);
    int32_t row = 0;
    for (int32_t q = ef.first_column; q < ef.first_column + ef.combination_count; ++q) {
        if (ctx.flags[std::size_t(q)] == 0) continue;
        std::copy(rec.rows[std::size_t(q)], rec.rows[std::size_t(q)] + n, out.row(row++));
    }
    return out;
}

}  // namespace

void hypothesis_threads_from_options(HypothesisContext& ctx) {
    uint8_t threads = 0;
    int32_t cpus = 1;
    read_thread_options(&threads, &cpus);
    ctx.use_threads = threads != 0 && cpus >= 2;
    // Cleared first so that a runner from earlier options does not survive when threads are now
    // off.
    ctx.runner = numeric::ParallelRunner{};
    if (!ctx.use_threads) return;
    numeric::ParallelRunner runner = numeric::default_parallel_runner();
    if (runner.run == nullptr) return;
    // Never more threads than the options allow: 16 offered with 4 CPUs gives 4.
    runner.threads = std::min(runner.threads, cpus);
    ctx.runner = runner;
}

// Any type other than kHypothesisType2 takes the type3 route, so the form of ctx.matrix must match
// the type passed.
std::optional<CoefRows> hypothesis_matrices(int32_t type, int32_t effect, HypothesisContext& ctx) {
    if (ctx.md == nullptr || ctx.containment == nullptr) return std::nullopt;
    return type == kHypothesisType2 ? type2(effect, ctx) : type3(effect, ctx);
}

}  // namespace ovr::effects
