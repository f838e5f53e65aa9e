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
#include "common/numeric/packed_kernels.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/inference/rank_df.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

// Beyond this many doubles of the subjects' blocks (X'Z_s and Z_s'Z_s) the
// counts are not formed (800 MB).
constexpr int64_t kMaxBlockDoubles = int64_t(100) << 20;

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
    const int64_t pq = int64_t(p) * q, qq = int64_t(q) * (q + 1) / 2;
    if (int64_t(S) * (pq + qq) > kMaxBlockDoubles) return false;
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

    // X'X, and each subject's X'Z_s and Z_s'Z_s (Z is block-diagonal by
    // subject).
    std::vector<double> xx(size_t(p) * size_t(p + 1) / 2, 0.0), xz(size_t(S * pq), 0.0), zz(size_t(S * qq), 0.0);
    for (int32_t s = 0; s < S; ++s) {
        if (load_subject(ctx, s, ctx->fixed_solution) != kLoadOk) return false;
        const SubjectRows* r = d->rows;
        if (r->design_width < p || r->z_width != q) return false;
        double* xzs = xz.data() + s * pq;
        double* zzs = zz.data() + s * qq;
        for (int64_t i = 0; i < r->subject_row_count; ++i) {
            const double* x = r->subject_design + i * r->design_width;
            const double* z = r->subject_z + i * q;
            numeric::packed_add_outer(x, p, xx.data());
            numeric::packed_add_outer(z, q, zzs);
            for (int32_t a = 0; a < p; ++a) {
                if (x[a] == 0) continue;
                for (int32_t b = 0; b < q; ++b) xzs[int64_t(a) * q + b] += x[a] * z[b];
            }
        }
    }
    const double tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12;
    const RankDfResult rd =
        subject_blocks_rank_df(xx.data(), p, ctx->used_obs, tol, blocks, S, xz.data(), zz.data(), nullptr,
                               re->effect_count);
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
