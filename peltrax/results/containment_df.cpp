// Containment degrees of freedom of the fixed effects of a fit with random
// effects: the rank each random effect adds to [X Z] beyond X and the
// random effects before it (its containment count), and for each fixed
// effect the smallest count among the random effects that contain it (its
// CLASS variables within the random effect's and the subject's, its
// continuous variables within the random effect's), else the residual df
// less every count.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/effects/model_desc.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/inference/rank_df.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

// Beyond this order of the widened matrix the counts are not formed (its
// packed store alone would pass 100 MB).
constexpr int64_t kMaxWidenedOrder = 5000;

bool contains(const effects::EffectEntry& e, const RandomColumnEffect& r, int32_t subject_var) {
    for (int32_t v : e.class_vars) {
        const bool in = v == subject_var || std::find(r.class_vars, r.class_vars + r.class_count, v) !=
                                                r.class_vars + r.class_count;
        if (!in) return false;
    }
    for (int32_t v : e.cont_vars)
        if (std::find(r.cont_vars, r.cont_vars + r.cont_count, v) == r.cont_vars + r.cont_count) return false;
    return e.construct_refs.empty();
}

}  // namespace

bool containment_effect_df(PelFitContext* ctx, double* effect_df, double* residual_df) {
    GroupData* d = ctx->data;
    if (d == nullptr || d->random == nullptr || d->rows == nullptr || ctx->model == nullptr) return false;
    const RandomEffectsSetup* re = d->random;
    const int32_t p = d->q, q = re->q, S = d->subject_count;
    if (re->r_structures || re->effect_count <= 0 || q <= 0 || S <= 0) return false;
    const int64_t order = int64_t(p) + int64_t(S) * q;
    if (order > kMaxWidenedOrder) return false;
    // The effects of one subject's block, in column order.
    std::vector<ContainmentEffect> blocks;
    int32_t covered = 0;
    for (int32_t k = 0; k < re->effect_count; ++k) {
        const RandomColumnEffect& c = re->effects[k];
        if (c.subject_levels != 1 || c.block_start + c.column != covered) return false;
        ContainmentEffect ce;
        ce.columns = c.width;
        ce.count_index = k;
        covered += c.width;
        blocks.push_back(ce);
    }
    if (covered != q) return false;

    // [X Z]'[X Z] with Z block-diagonal by subject.
    std::vector<double> A(size_t(order * (order + 1) / 2), 0.0);
    auto at = [&](int64_t i, int64_t j) -> double& { return A[size_t(i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i)]; };
    std::vector<double> row(size_t(p + q));
    for (int32_t s = 0; s < S; ++s) {
        if (load_subject(ctx, s, ctx->fixed_solution) != kLoadOk) return false;
        const SubjectRows* r = d->rows;
        if (r->design_width < p || r->z_width != q) return false;
        const int64_t z0 = int64_t(p) + int64_t(s) * q;
        for (int64_t i = 0; i < r->subject_row_count; ++i) {
            const double* x = r->subject_design + i * r->design_width;
            const double* z = r->subject_z + i * q;
            for (int32_t a = 0; a < p + q; ++a) row[size_t(a)] = a < p ? x[a] : z[a - p];
            for (int32_t a = 0; a < p + q; ++a) {
                if (row[size_t(a)] == 0) continue;
                const int64_t ia = a < p ? a : z0 + (a - p);
                for (int32_t b = 0; b <= a; ++b) {
                    if (row[size_t(b)] == 0) continue;
                    const int64_t ib = b < p ? b : z0 + (b - p);
                    at(ia, ib) += row[size_t(a)] * row[size_t(b)];
                }
            }
        }
    }
    const double tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12;
    const RankDfResult rd =
        rank_and_residual_df(A.data(), p, ctx->used_obs, tol, blocks, S, nullptr, re->effect_count);
    if (residual_df != nullptr) *residual_df = rd.residual_df;
    const effects::ModelDesc& md = *ctx->model;
    for (size_t e = 0; e < md.effects.size(); ++e) {
        double best = -1;
        for (int32_t k = 0; k < re->effect_count; ++k)
            if (contains(md.effects[e], re->effects[k], re->subject_var)) {
                const double c = rd.containment[size_t(k)];
                best = best < 0 ? c : std::min(best, c);
            }
        effect_df[e] = best >= 0 ? best : rd.residual_df;
    }
    return true;
}

}  // namespace ovr::peltrax
