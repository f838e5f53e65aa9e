// REPEATED SSCP: the unstructured R taken from the crossproducts of the
// residuals of the ordinary least-squares fit, summed over the subjects pair
// of positions by pair of positions, as the estimates the fit evaluates
// without iterating.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/numeric/sweep_packed.h"
#include "korvel/driver/kor_driver.h"
#include "korvel/records/kor_group_pools.h"

namespace {

// Entries in a packed lower triangle of order n, which is also where row n starts counting from 0:
// row 2, column 1 sits at packed(2) + 1 = 4.
int64_t packed(int64_t n) { return n * (n + 1) / 2; }

// The rank of the columns of the fixed effects that are constant within
// every subject: the columns the sweep took among them.
int32_t between_subject_rank(const KorFitContext* ctx, const KorSetupState* st) {
    // An effect counts as a whole: one column that changes inside one subject drops all of the
    // effect's columns. Rows are compared for exact equality with the subject's first row.
    const size_t L = size_t(st->row_length);
    int32_t rank = 0;
    for (int32_t e = 0; e < st->fixed_effect_count; ++e) {
        const int32_t first = st->entry_offset[size_t(e)];
        const int32_t n = st->model.effects[size_t(e)].combination_count;
        if (first < 0 || n <= 0) continue;
        bool varies = false;
        for (int32_t s = 0; s < ctx->n_subjects && !varies; ++s) {
            const int32_t a = st->subject_first[size_t(s)], b = st->subject_first[size_t(s) + 1];
            // A subject with a single observation cannot show variation, so it never rules an
            // effect out.
            if (b - a < 2) continue;
            const double* head = st->rows.data() + size_t(st->order[size_t(a)]) * L + size_t(first);
            for (int32_t k = a + 1; k < b && !varies; ++k) {
                const double* row = st->rows.data() + size_t(st->order[size_t(k)]) * L + size_t(first);
                varies = !std::equal(head, head + n, row);
            }
        }
        if (varies) continue;
        // Columns the sweep passed over depend on others and add nothing to the rank.
        for (int32_t c = first; c < first + n; ++c) rank += ctx->pivot_mask[c] == ovr::numeric::kPivotSwept;
    }
    return rank;
}

}  // namespace

// Needs the packed triangle after the sweep, with pivot_mask from that same sweep. Coefficients
// give weighted residuals per subject, their products are summed by covariance parameter, and each
// sum is divided by its pair count, less a rank correction under estimation method 0.
void kor_sscp_estimates(KorFitContext* ctx, const double* swept) {
    KorSetupState* st = kor_setup(ctx);
    const int32_t p = ctx->n_x_columns;
    const int32_t K = ctx->n_subject_columns;
    const int32_t k = ctx->n_cov_params;
    const size_t L = size_t(st->row_length);
    // The residuals below index full-length rows, so with compressed rows the function leaves
    // sscp_estimates untouched.
    if (k <= 0 || !st->sparse_row_start.empty()) return;
    std::vector<double> beta(size_t(p), 0.0);
    // Row K of the triangle holds the coefficients in its first p entries; columns not swept keep
    // a coefficient of 0.
    for (int32_t j = 0; j < p; ++j)
        if (ctx->pivot_mask[j] == ovr::numeric::kPivotSwept) beta[size_t(j)] = swept[packed(K) + j];
    const KorCovStatement* rep = nullptr;
    for (const KorCovStatement& s : st->statements)
        if (s.repeated) rep = &s;
    const bool by_effect = rep && !rep->effects.empty();
    // The REPEATED record of an observation's GROUP= level.
    auto record_of = [&](const KorObservation& o) -> const KorCovStructure* {
        // The REPEATED records follow the RANDOM ones; a record with no group entry serves every
        // observation.
        for (int32_t r = ctx->n_random_structures; r < ctx->n_cov_structures; ++r) {
            const KorCovStructure& c = ctx->cov_structures[r];
            if (c.group_entry < 0 || c.group_level == o.r_group) return &c;
        }
        return nullptr;
    };
    std::vector<double> sums(size_t(k), 0.0);
    std::vector<int32_t> counts(size_t(k), 0);
    std::vector<double> e;
    for (int32_t s = 0; s < ctx->n_subjects; ++s) {
        const int32_t a = st->subject_first[size_t(s)], b = st->subject_first[size_t(s) + 1];
        e.assign(size_t(b - a), 0.0);
        for (int32_t i = a; i < b; ++i) {
            const int32_t obs = st->order[size_t(i)];
            const KorObservation& o = st->obs[size_t(obs)];
            const double* x = st->rows.data() + size_t(obs) * L;
            double fit = 0;
            for (int32_t j = 0; j < p; ++j) fit += x[j] * beta[size_t(j)];
            // The square root of the weight goes on each residual, so a product of two carries the
            // root of both weights and a square carries the full weight.
            e[size_t(i - a)] = (o.y - fit) * std::sqrt(o.w);
        }
        for (int32_t i = a; i < b; ++i) {
            const int32_t oi = st->order[size_t(i)];
            const KorObservation& io = st->obs[size_t(oi)];
            const KorCovStructure* rec = record_of(io);
            const int32_t pi = by_effect ? st->r_position[size_t(oi)] : st->residual_position[size_t(oi)];
            // A missing response makes the residual unusable, so it must be kept out of the sums
            // and the counts alike.
            if (!rec || pi < 0 || !std::isfinite(io.y)) continue;
            // Stopping at i takes each pair once, the observation with itself included.
            for (int32_t j = a; j <= i; ++j) {
                const int32_t oj = st->order[size_t(j)];
                const KorObservation& jo = st->obs[size_t(oj)];
                const int32_t pj = by_effect ? st->r_position[size_t(oj)] : st->residual_position[size_t(oj)];
                if (pj < 0 || jo.r_subject != io.r_subject || jo.r_group != io.r_group || !std::isfinite(jo.y))
                    continue;
                // Larger position as row, smaller as column, so data order within the subject does
                // not matter: positions 0 and 2 both ways give first_param + 3.
                const int64_t t = rec->first_param + packed(std::max(pi, pj)) + std::min(pi, pj);
                if (t >= k) continue;
                sums[size_t(t)] += e[size_t(i - a)] * e[size_t(j - a)];
                counts[size_t(t)] += 1;
            }
        }
    }
    const int32_t r = ctx->estimation_method == 0 ? between_subject_rank(ctx, st) : 0;
    ctx->sscp_estimates = static_cast<double*>(kor_group_alloc(ctx->group_pool, k, sizeof(double)));
    for (int32_t t = 0; t < k; ++t) {
        int32_t d = counts[size_t(t)] - r;
        // With 10 pairs and rank 2 the divisor is 8; a parameter with no pairs gets 0 / 1 = 0
        // instead of a division by zero.
        if (d <= 0) d = 1;
        ctx->sscp_estimates[t] = sums[size_t(t)] / d;
    }
}
