// Rows with a random-effects part after the Laplace approximation or
// quadrature.
#include "peltrax/inference/integral_rows.h"

#include "common/numeric/sweep_packed.h"
#include "peltrax/engine/engine.h"
#include "peltrax/intapprox/intapprox.h"
#include "peltrax/records/fit_context.h"

namespace ovr::peltrax {
namespace {

using numeric::packed_index;

// Reads a symmetric matrix stored as one triangle: the larger index goes first, so (a, b) and (b,
// a) reach the same cell.
double packed(const double* m, int64_t a, int64_t b) { return m[a >= b ? packed_index(a, b) : packed_index(b, a)]; }

}  // namespace

// Builds each row's gradient g first, then fills the covariance from pairs of gradients. Every
// false return comes before est and cov are assigned, so a caller's vectors are untouched on
// failure.
bool integral_rows_joint(PelFitContext* ctx, const double* b, int32_t p, const double* l, const double* lr,
                         int32_t k, std::vector<double>* est, std::vector<double>* cov) {
    const int32_t q = ctx->re_count;
    if (q <= 0 || ctx->re_solution == nullptr || ctx->optim == nullptr || ctx->fixed_covariance == nullptr ||
        ctx->fixed_column_count != p)
        return false;
    // The records are read on first need; a nonzero status means they cannot be had.
    if (ctx->mode_records == nullptr && intapprox_read_mode_records(ctx) != 0) return false;
    const PelFitContext::ModeRecords* m = ctx->mode_records;
    const int32_t S = int32_t(ctx->re_solution_length / q);
    const int32_t c = ctx->optim->param_count;
    // These sizes set the strides into the mode derivatives and inverse Hessians below, so a
    // mismatch would read the wrong subject's values.
    if (m == nullptr || m->subjects != S || m->q != q || m->npar != c) return false;
    // The optimisation vector holds the kept fixed-effects columns first.
    std::vector<int32_t> at(size_t(p), -1);
    // With p = 3 and mask "101", at becomes 0, -1, 1 and kept is 2.
    int32_t kept = 0;
    for (int32_t j = 0; j < p; ++j)
        if (ctx->fixed_pivot_mask == nullptr || ctx->fixed_pivot_mask[j] == '1') at[size_t(j)] = kept++;
    if (kept != ctx->optimized_fixed_count || kept > c) return false;

    const int64_t w = int64_t(q) * (q + 1) / 2;
    std::vector<double> g(size_t(k) * size_t(c), 0.0);
    est->assign(size_t(k), 0.0);
    cov->assign(size_t(k) * size_t(k + 1) / 2, 0.0);
    for (int32_t r = 0; r < k; ++r) {
        double* gr = g.data() + size_t(r) * size_t(c);
        const double* lrow = l + size_t(r) * size_t(p);
        for (int32_t j = 0; j < p; ++j) {
            (*est)[size_t(r)] += lrow[j] * b[j];
            // A dropped column still adds l b to the estimate but has no parameter to
            // differentiate by.
            if (at[size_t(j)] >= 0) gr[at[size_t(j)]] += lrow[j];
        }
        for (int32_t i = 0; i < S; ++i) {
            const double* li = lr + (size_t(r) * size_t(S) + size_t(i)) * size_t(q);
            const double* u = ctx->re_solution + int64_t(i) * q;
            const double* D = m->mode_derivatives + int64_t(i) * c * q;
            for (int32_t a = 0; a < q; ++a) {
                if (li[a] == 0) continue;
                (*est)[size_t(r)] += li[a] * u[a];
                // Chain rule: the modes move with the parameters, so their uncertainty enters
                // through g. D holds q values per parameter, parameter after parameter.
                for (int32_t e = 0; e < c; ++e) gr[e] += li[a] * D[int64_t(e) * q + a];
            }
        }
    }
    for (int32_t r1 = 0; r1 < k; ++r1)
        for (int32_t r2 = 0; r2 <= r1; ++r2) {
            const double* g1 = g.data() + size_t(r1) * size_t(c);
            const double* g2 = g.data() + size_t(r2) * size_t(c);
            double v = 0;
            for (int32_t e = 0; e < c; ++e) {
                if (g1[e] == 0) continue;
                // Both e and f run over the full range, so each off-diagonal element of C counts
                // twice, as the quadratic form needs.
                for (int32_t f = 0; f < c; ++f) v += g1[e] * packed(ctx->fixed_covariance, e, f) * g2[f];
            }
            // Only same-subject products are added here; covariance between different subjects
            // comes solely through the shared parameters in g.
            for (int32_t i = 0; i < S; ++i) {
                const double* l1 = lr + (size_t(r1) * size_t(S) + size_t(i)) * size_t(q);
                const double* l2 = lr + (size_t(r2) * size_t(S) + size_t(i)) * size_t(q);
                // Each subject owns w packed values: with q = 2, w is 3 and subject 4 starts at
                // offset 12.
                const double* P = m->inverse_hessians + int64_t(i) * w;
                for (int32_t a = 0; a < q; ++a) {
                    if (l1[a] == 0) continue;
                    for (int32_t bb = 0; bb < q; ++bb) v += l1[a] * packed(P, a, bb) * l2[bb];
                }
            }
            (*cov)[size_t(packed_index(r1, r2))] = v;
        }
    return true;
}

}  // namespace ovr::peltrax
