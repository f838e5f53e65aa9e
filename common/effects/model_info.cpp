/*
 * Turns a pass over weighted observations into packed crossproducts of design and responses, then
 * derives the solution, error, response and model sums, Cholesky factor and linear tests from
 * them. Requests go through model_matrix_by_type, which pulls in the matrices it needs first and
 * keeps most results in ctx.cache. The central step sweeps the design pivots, after which the
 * response rows hold coefficients and the response block holds residual sums. The crossproduct
 * pass sets ctx.p and the sweep sets ctx.pivot, so later steps read these only after requesting
 * the matrix concerned.
 */
#include "common/effects/model_info.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/effects/design_row.h"
#include "common/effects/hypothesis.h"
#include "common/numeric/chol_row.h"
#include "common/numeric/packed_kernels.h"
#include "common/numeric/sweep_packed.h"
#include "common/numeric/vector_kernels.h"

namespace ovr::effects {

namespace {

using numeric::packed_index;

// The result points at the node's vector, so it holds only until a new type is stored, which can
// relocate the nodes.
std::vector<double>* cached(ModelInfoContext& ctx, int32_t type) {
    for (ModelInfoContext::Node& n : ctx.cache) {
        if (n.type == type) return &n.matrix;
    }
    return nullptr;
}

// Takes the matrix by value, so callers either move a finished one in or leave a copy. Adding a
// type may relocate the nodes, but their heap buffers move along: element pointers handed out
// earlier stay valid, references to the vectors do not. Replacing a type invalidates both its old
// element pointers and its old contents.
std::vector<double>& store(ModelInfoContext& ctx, int32_t type, std::vector<double> m) {
    if (std::vector<double>* c = cached(ctx, type)) {
        *c = std::move(m);
        return *c;
    }
    ctx.cache.push_back({type, std::move(m)});
    return ctx.cache.back().matrix;
}

// The q x q response block of a packed matrix of order p + q.
std::vector<double> response_block(const std::vector<double>& M, int32_t p, int32_t q) {
    std::vector<double> out(std::size_t(q) * std::size_t(q + 1) / 2);
    // Both indices shift by p, and j <= i keeps the source in the stored lower triangle. With p =
    // 2 and q = 1 the single entry copied is (2, 2), the last of the six.
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j <= i; ++j)
            out[std::size_t(packed_index(i, j))] = M[std::size_t(packed_index(p + i, p + j))];
    return out;
}

// The order of the design part: the largest column-map entry plus 1, or the
// model's column count.
int32_t design_order(const ModelInfoContext& ctx) {
    const std::vector<int32_t>& map = ctx.design->column_map;
    if (map.empty()) return ctx.design->md->column_count;
    // Starting at -1 makes a map of only negative entries give order 0. A map of {0, 2, -1, 1}
    // gives 3.
    int32_t top = -1;
    for (int32_t b : map) top = std::max(top, b);
    return top + 1;
}

// False (after 172/405 and, when the context can, the end of the step) when
// the packed matrix of this order would pass 98 percent of 2^31 bytes.
bool order_fits(ModelInfoContext& ctx, int64_t order) {
    // Eight bytes times order * (order + 1) / 2 entries is 4 * order * (order + 1), worked in
    // double so that it cannot overflow. Order 22937 needs 2104515624 bytes and passes; 22938
    // needs 2104699128 and is refused.
    if (4.0 * double(order) * double(order + 1) <= kCrossproductByteLimit) return true;
    ctx.messages(kCatalogueChecks, kMsgCrossproductsTooLarge);
    if (ctx.end_step != nullptr) ctx.end_step(ctx.owner, kCrossproductsTooLargeStatus);
    return false;
}

// The tolerance scales with the diagonal but is capped: a diagonal of 100 gives about 1.1e-7,
// while 1e6 would give 1.1e-3 and is cut to 1e-4. The floor is applied after the cap, so it can
// lift the result above 1e-4.
double pivot_tolerance(const ModelInfoContext& ctx, double diagonal) {
    double t = std::min(1e-4, kModelPivotFactor * diagonal);
    if ((ctx.flags & kModelInfoToleranceFloor) != 0) t = std::max(t, ctx.tolerance_floor);
    return t;
}

// Sweeps the first p pivots of M (order p + q) with the dependency record.
void sweep_design_part(ModelInfoContext& ctx, std::vector<double>& M, DependencyRecord& rec) {
    const int32_t order = ctx.p + ctx.q;
    rec.n = ctx.p;
    rec.D.assign(std::size_t(ctx.p) * std::size_t(ctx.p), 0.0);
    ctx.pivot.assign(std::size_t(ctx.p), 0);
    std::vector<char> piv(static_cast<std::size_t>(order), numeric::kPivotUnswept);
    std::vector<double> work(static_cast<std::size_t>(order));
    std::vector<double> diag(static_cast<std::size_t>(ctx.p));
    // Each sweep changes the diagonals still to come, so the originals are saved first; every
    // pivot is then judged against its column's own starting size.
    for (int32_t k = 0; k < ctx.p; ++k) diag[std::size_t(k)] = M[std::size_t(packed_index(k, k))];
    // Stops at p: the response pivots must stay unswept, or their block would no longer hold
    // residual sums. The flags kept in ctx.pivot later decide which coefficients are read.
    for (int32_t k = 0; k < ctx.p; ++k)
        ctx.pivot[std::size_t(k)] = sweep_record_dependency(M.data(), k, order, piv.data(), work.data(),
                                                            pivot_tolerance(ctx, diag[std::size_t(k)]), &rec);
}

double* swept(ModelInfoContext& ctx) {
    if (std::vector<double>* c = cached(ctx, kMatSwept)) return c->data();
    if (model_matrix_by_type(ctx, kMatCrossproducts, 0) == nullptr) return nullptr;
    if (ctx.p + ctx.q == 0) return nullptr;
    DependencyRecord rec;
    if ((ctx.flags & kModelInfoSweepInPlace) != 0) {
        // The crossproducts become the swept matrix: the type-0 node is retagged.
        for (ModelInfoContext::Node& n : ctx.cache)
            if (n.type == kMatCrossproducts) {
                n.type = kMatSwept;
                sweep_design_part(ctx, n.matrix, rec);
                // This can add a node and relocate the cache, which leaves n dangling; hence the
                // fresh lookup on return.
                store(ctx, kMatDependencies, rec.D);
                return cached(ctx, kMatSwept)->data();
            }
        return nullptr;
    }
    // Works on a copy so that the type-0 matrix stays available to the factor and the response
    // sums.
    std::vector<double> M = *cached(ctx, kMatCrossproducts);
    sweep_design_part(ctx, M, rec);
    store(ctx, kMatDependencies, rec.D);
    return store(ctx, kMatSwept, std::move(M)).data();
}

// Packed lower-triangular Cholesky factor of the crossproducts.
double* cholesky(ModelInfoContext& ctx) {
    if (std::vector<double>* c = cached(ctx, kMatCholesky)) return c->data();
    const double* A = model_matrix_by_type(ctx, kMatCrossproducts, 0);
    if (A == nullptr) return nullptr;
    // p is read only after the crossproducts were requested, since that pass sets it.
    const int32_t order = ctx.p + ctx.q;
    if (!order_fits(ctx, order)) return nullptr;
    std::vector<double> L(A, A + std::size_t(order) * std::size_t(order + 1) / 2);
    // Rows go from the top down because each builds on the finished rows above it. The tolerance
    // comes from A, as L is overwritten along the way, and has neither the cap nor the floor of
    // pivot_tolerance.
    for (int32_t i = 0; i < order; ++i)
        numeric::packed_chol_row(i, L.data(), kModelPivotFactor * A[packed_index(i, i)]);
    return store(ctx, kMatCholesky, std::move(L)).data();
}

// The inverse of the factor's leading p rows by sweeps of its lower
// triangle; the q extra rows stay as the factor has them.
double* factor_inverse(ModelInfoContext& ctx) {
    if (std::vector<double>* c = cached(ctx, kMatFactorInverse)) return c->data();
    const double* F = cholesky(ctx);
    if (F == nullptr) return nullptr;
    const int32_t order = ctx.p + ctx.q, p = ctx.p;
    std::vector<double> L(F, F + std::size_t(order) * std::size_t(order + 1) / 2);
    const auto at = [&L](int64_t r, int64_t c) -> double& { return L[std::size_t(packed_index(r, c))]; };
    // Inverts in place, one pivot at a time. For rows (2) and (3, 4), the first step gives 0.5 and
    // 1.5; the second turns 1.5 into -0.375 and 4 into 0.25, which is the inverse.
    for (int32_t i = 0; i < p; ++i) {
        const double w = at(i, i);
        // A pivot this close to 0 cannot be divided by. Clearing the column below it keeps it from
        // contributing to later rows.
        if (std::fabs(w) <= kModelPivotFactor) {
            for (int32_t k = i + 1; k < p; ++k) at(k, i) = 0.0;
            continue;
        }
        // Must come before the scaling below, because it reads row i and column i while they still
        // hold their undivided values.
        for (int32_t k = i + 1; k < p; ++k) {
            const double c = at(k, i);
            for (int32_t j = 0; j < i; ++j) at(k, j) -= c * at(i, j) / w;
        }
        for (int32_t j = 0; j < i; ++j) at(i, j) *= -1.0 / w;
        at(i, i) = 1.0 / w;
        for (int32_t k = i + 1; k < p; ++k) at(k, i) /= w;
    }
    return store(ctx, kMatFactorInverse, std::move(L)).data();
}

}  // namespace

std::vector<double> model_crossproducts(ModelInfoContext& ctx) {
    ModelDesc& md = *ctx.design->md;
    const std::vector<int32_t>& map = ctx.design->column_map;
    // Sets the p that the other functions rely on, on each pass.
    ctx.p = design_order(ctx);
    const int64_t order = int64_t(ctx.p) + ctx.q;
    // An empty result tells the caller that nothing was built, so nothing gets cached.
    if (!order_fits(ctx, order)) return {};
    std::vector<double> M(std::size_t(order * (order + 1) / 2), 0.0);
    // Holds one observation as all the model's columns followed by the q responses; row holds the
    // same after mapping, with p design cells in front.
    std::vector<double> full(std::size_t(md.column_count) + std::size_t(ctx.q));
    std::vector<double> row(static_cast<std::size_t>(order));
    ctx.observations = 0;
    // The pass may run more than once per context, for example after an in-place sweep, so it has
    // to start from the first observation again.
    if (ctx.source.rewind != nullptr) ctx.source.rewind(ctx.source.context);
    double w = 1.0;
    // The source writes the responses straight into the tail of full and loads the design context,
    // which design_row then expands into the front. The order matters, as design_row depends on
    // the loaded observation.
    while (ctx.source.next(ctx.source.context, *ctx.design, full.data() + md.column_count, &w)) {
        design_row(*ctx.design, nullptr, nullptr, full.data());
        if (map.empty()) {
            std::copy(full.begin(), full.end(), row.begin());
        } else {
            std::fill(row.begin(), row.end(), 0.0);
            // Columns sharing a target are added together. A map of {0, 1, 1, -1} with cells 1, 2,
            // 3, 4 gives 1, 5, and the last cell is dropped.
            for (std::size_t j = 0; j < map.size() && j < std::size_t(md.column_count); ++j)
                if (map[j] >= 0) row[std::size_t(map[j])] += full[j];
            std::copy(full.begin() + md.column_count, full.end(), row.begin() + ctx.p);
        }
        // A weight at or below the threshold leaves the observation out; so
        // does a missing value (the guarded update skips it).
        const double a = is_missing(w) || w <= ctx.weight_threshold ? 0.0 : w;
        bool usable = a != 0;
        // Only the mapped row is tested, so a missing cell in a left-out column does not cost the
        // observation.
        for (double v : row) usable = usable && !std::isnan(v) && !is_missing(v);
        if (!usable) continue;
        ctx.observations += numeric::packed_rank1_update_guarded(row.data(), int(order), a, M.data());
    }
    return M;
}

LinearTestResult model_linear_test(ModelInfoContext& ctx, const LinearTestRequest& request, int32_t a,
                                   const char* letters) {
    LinearTestResult out;
    const double* S = swept(ctx);
    // p is valid only once swept() has succeeded; the null test on the next line comes before any
    // use of it.
    const int32_t m = request.m, p = ctx.p;
    if (S == nullptr || m < 1 || request.L == nullptr || a >= ctx.q) return out;
    const int32_t e = a < 0 ? ctx.q : 1;
    const std::string want = letters != nullptr ? letters : "";
    // L G L' over the design columns (G the swept leading block).
    std::vector<double> A(std::size_t(m) * std::size_t(m + 1) / 2, 0.0), work(std::size_t(std::max(p, 1)));
    // The leading p x p block occupies the start of the row-wise packed matrix, so S can be passed
    // as a matrix of order p without copying.
    numeric::packed_quad_forms(S, p, request.L, m, A.data(), work.data(), 0);
    if (want.find('e') != std::string::npos) out.count = e * m;
    if (want.find('v') != std::string::npos) {
        out.count = e * m;
        // Copied now because the sweeps below overwrite A with its inverse.
        out.lgl = A;
    }
    // Its generalised inverse: a pivot that is not taken leaves its row and
    // column 0.
    std::vector<char> piv(std::size_t(m), numeric::kPivotUnswept);
    std::vector<double> sw(static_cast<std::size_t>(m));
    for (int32_t j = 0; j < m; ++j) {
        const double tol = std::min(1e-4, kModelPivotFactor * A[std::size_t(packed_index(j, j))]);
        numeric::sweep_kernel(A.data(), j, m, piv.data(), sw.data(), tol);
    }
    // Repeated hypotheses make the matrix singular: for (2, 2; 2, 2) the first sweep leaves 2 - 2
    // * 2 / 2 = 0 as the second pivot. Leftovers of an untaken pivot would otherwise enter the
    // quadratic form. The index swap is needed as only the lower triangle is stored.
    for (int32_t j = 0; j < m; ++j) {
        if (piv[std::size_t(j)] == numeric::kPivotSwept) continue;
        for (int32_t k = 0; k < m; ++k) A[std::size_t(j >= k ? packed_index(j, k) : packed_index(k, j))] = 0.0;
    }
    // Estimates: L b of each response asked for.
    std::vector<double> est(std::size_t(m) * std::size_t(e), 0.0);
    for (int32_t i = 0; i < e; ++i) {
        const int32_t r = a < 0 ? i : a;
        // The first request computes the coefficients of all the responses; the following ones
        // only find their row in the cache.
        const double* b = model_matrix_by_type(ctx, kMatSolution, r);
        if (b == nullptr) return out;
        for (int32_t j = 0; j < m; ++j) {
            double s = 0;
            for (int32_t k = 0; k < p; ++k) s += request.L[std::size_t(j) * std::size_t(p) + std::size_t(k)] * b[k];
            est[std::size_t(j) * std::size_t(e) + std::size_t(i)] = s;
        }
    }
    if (want.find('d') != std::string::npos)
        out.rank = int32_t(std::count(piv.begin(), piv.end(), numeric::kPivotSwept));
    if (want.find('s') != std::string::npos) {
        // Rows of the estimates by response.
        std::vector<double> X(std::size_t(e) * std::size_t(m)), w2(static_cast<std::size_t>(m));
        // Transposed because the quadratic form takes its vectors as rows, here one row of m
        // estimates per response.
        for (int32_t i = 0; i < e; ++i)
            for (int32_t j = 0; j < m; ++j)
                X[std::size_t(i) * std::size_t(m) + std::size_t(j)] = est[std::size_t(j) * std::size_t(e) + std::size_t(i)];
        out.hypothesis.assign(std::size_t(e) * std::size_t(e + 1) / 2, 0.0);
        // With one hypothesis, an estimate of 3 and L G L' of 0.5, the inverse is 2 and the result
        // is 3 * 2 * 3 = 18.
        numeric::packed_quad_forms(A.data(), m, X.data(), e, out.hypothesis.data(), w2.data(), 0);
    }
    if (want.find('e') != std::string::npos) {
        out.count = m;
        // Moved out last, since the block above still reads the estimates.
        out.estimates = std::move(est);
    }
    return out;
}

double* model_matrix_by_type(ModelInfoContext& ctx, int32_t type, int32_t a, const ModelMatrixArgs& args) {
    // A negative index is read as response 0, so only indices of q or more are refused below.
    const int32_t b = a < 0 ? 0 : a;
    const bool by_response = type == kMatSolution || type == kMatErrorSscp ||
                             type == kMatResponseSscp || type == kMatModelSscp;
    if (by_response && b >= ctx.q) {
        // A response index beyond the responses would read past the matrix.
        ctx.messages(kCatalogueEffects, kMsgModelMatrixIndex,
                     {MessageArg::of(a), MessageArg::of(ctx.q)});
        return nullptr;
    }
    switch (type) {
        case kMatCrossproducts: {
            if (std::vector<double>* c = cached(ctx, type)) return c->data();
            std::vector<double> M = model_crossproducts(ctx);
            // A failed pass is not cached, so the next request tries again.
            if (M.empty()) return nullptr;
            return store(ctx, type, std::move(M)).data();
        }
        case kMatSwept:
            return swept(ctx);
        case kMatDependencies:
            // The dependency record is a by-product of the sweep, which stores it beside the swept
            // matrix.
            if (swept(ctx) == nullptr) return nullptr;
            return cached(ctx, type)->data();
        case kMatCholesky:
            return cholesky(ctx);
        case kMatFactorInverse:
            return factor_inverse(ctx);
        case kMatSolution: {
            if (std::vector<double>* c = cached(ctx, type))
                return c->data() + std::size_t(b) * std::size_t(ctx.p);
            if (swept(ctx) == nullptr) return nullptr;
            const std::vector<double>& S = *cached(ctx, kMatSwept);
            // One row of p coefficients per response, and a request returns the start of its row.
            // Columns whose pivot was not taken keep the coefficient 0.
            std::vector<double> sol(std::size_t(ctx.q) * std::size_t(ctx.p), 0.0);
            for (int32_t r = 0; r < ctx.q; ++r)
                for (int32_t k = 0; k < ctx.p; ++k)
                    if (ctx.pivot[std::size_t(k)])
                        sol[std::size_t(r * ctx.p + k)] =
                            S[std::size_t(packed_index(ctx.p + r, k))];
            return store(ctx, type, std::move(sol)).data() + std::size_t(b) * std::size_t(ctx.p);
        }
        case kMatErrorSscp:
        case kMatResponseSscp:
        case kMatModelSscp: {
            // The pointer returned is to the response's own diagonal entry, not to the start of
            // the matrix: b = 2 gives entry 5.
            const std::size_t diag = std::size_t(packed_index(b, b));
            if (std::vector<double>* c = cached(ctx, type)) return c->data() + diag;
            std::vector<double> m;
            if (type == kMatErrorSscp) {
                // With x'x = 4, x'y = 8 and y'y = 20, sweeping x leaves 20 - 8 * 8 / 4 = 4 as the
                // error sum. The response sum is 20 and the model sum 16.
                if (swept(ctx) == nullptr) return nullptr;
                m = response_block(*cached(ctx, kMatSwept), ctx.p, ctx.q);
            } else if (type == kMatResponseSscp) {
                // After an in-place sweep the type-0 matrix is gone, so this reads the
                // observations a second time.
                if (model_matrix_by_type(ctx, kMatCrossproducts, 0) == nullptr) return nullptr;
                m = response_block(*cached(ctx, kMatCrossproducts), ctx.p, ctx.q);
            } else {
                // Both are requested before any reference is taken, because storing either one may
                // relocate the cache nodes.
                if (model_matrix_by_type(ctx, kMatErrorSscp, 0) == nullptr ||
                    model_matrix_by_type(ctx, kMatResponseSscp, 0) == nullptr)
                    return nullptr;
                m = *cached(ctx, kMatResponseSscp);
                const std::vector<double>& e = *cached(ctx, kMatErrorSscp);
                for (std::size_t i = 0; i < m.size(); ++i) m[i] -= e[i];
            }
            return store(ctx, type, std::move(m)).data() + diag;
        }
        case kMatLinearTest: {
            // The response comes from args.response here; the parameter a plays no part.
            if (args.request == nullptr || args.test == nullptr) return nullptr;
            *args.test = model_linear_test(ctx, *args.request, args.response, args.letters);
            // Points into the caller's result, so it lives as long as that does. Without the
            // letter 'v' it falls back to the estimates.
            return args.test->lgl.empty() ? args.test->estimates.data() : args.test->lgl.data();
        }
        case kMatFreeAll:
            // Ends the life of every matrix pointer handed out from the cache. ctx.p and ctx.pivot
            // keep their values until the next pass and sweep.
            ctx.cache.clear();
            return nullptr;
        case kMatStore:
            if (args.stored == nullptr) return nullptr;
            // Here a is a type code, not a response. The caller keeps its own matrix, as a copy is
            // stored; matrices already derived from an earlier one of that type are not
            // recomputed.
            return store(ctx, a, *args.stored).data();
        default:
            return nullptr;
    }
}

}  // namespace ovr::effects
