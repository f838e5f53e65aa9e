// The empirical covariance by subjects after a pseudo-likelihood fit: the
// scores X_i' V_i^-1 (r_i - X_i b) of the subjects of the final linear mixed
// model, r_i their pseudo-responses, sandwiched by the model-based
// covariance (X'V^-1X)^-1.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/numeric/packed_kernels.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/inference/empirical.h"
#include "peltrax/inference/inference.h"

namespace ovr::peltrax {
namespace {

inline int64_t at(int64_t i, int64_t j) {
    return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

}  // namespace

int32_t pl_empirical_covariance(PelFitContext* ctx) {
    GroupData* d = ctx->data;
    const EngineCallees* calls = engine_callees(ctx);
    EngineSubject* es = ctx->engine_subject;
    const int32_t width = ctx->fixed_column_count;
    if (d == nullptr || calls == nullptr || es == nullptr || calls->load_subject == nullptr ||
        calls->invert_v_from_factor == nullptr || ctx->xy_swept == nullptr ||
        ctx->fixed_pivot_mask == nullptr || ctx->fixed_solution == nullptr || d->random == nullptr)
        return kPlEmpiricalNotFormed;
    std::vector<int32_t> kept;
    for (int32_t j = 0; j < width; ++j)
        if (ctx->fixed_pivot_mask[j] == '1') kept.push_back(j);
    const int32_t p = int32_t(kept.size());
    const int32_t S = d->subject_count;
    // One subject gives a meat of rank one at most, and nothing to estimate
    // it from.
    if (p == 0 || S <= 1) return kPlEmpiricalNotFormed;
    const int32_t kind = ctx->empirical_covariance - 1;
    const double tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12;
    // The linear model holds V and (X'V^-1X)^-1 in the optimiser's ratio
    // form when the scale is profiled: both are brought to the data's scale,
    // so that the scores and leverages are the model's own.
    const double phi =
        ctx->scale_handling == 2 && ctx->profiled_scale > 0 ? ctx->profiled_scale : 1.0;
    std::vector<double> sigma(size_t(p) * (p + 1) / 2);
    for (int32_t a = 0; a < p; ++a)
        for (int32_t b = 0; b <= a; ++b)
            sigma[size_t(at(a, b))] = phi * ctx->xy_swept[at(kept[size_t(a)], kept[size_t(b)])];

    EmpiricalMeat e;
    empirical_begin(&e, kind == 5 ? 0 : kind, p, sigma.data(), tol, ctx->empirical_bound);
    std::vector<double> x, v, resid, work, g(static_cast<size_t>(p));
    for (int32_t s = 0; s < S; ++s) {
        if (calls->load_subject(ctx, s) != 0) return kPlEmpiricalLoadFailed;
        const int64_t n = es->subject_rows;
        if (n <= 0) continue;
        calls->invert_v_from_factor(ctx, s);
        if (es->rv_state != kRvInverseFactor || !(es->v_flags & kFlagInvertedPd) ||
            es->v_or_r_inverse == nullptr)
            return kPlEmpiricalFailed;
        // V = T^-1 T^-T from the inverse factor T (V^-1 = T'T).
        const int64_t nn = n * (n + 1) / 2;
        v.assign(es->v_or_r_inverse, es->v_or_r_inverse + nn);
        work.assign(size_t(n), 0.0);
        if (numeric::lower_invert_inplace(v.data(), int(n), work.data(), 0.0) != 0)
            return kPlEmpiricalFailed;
        numeric::lower_times_lower_t_inplace(v.data(), int(n));
        for (double& c : v) c *= phi;
        x.assign(size_t(n) * p, 0.0);
        resid.assign(size_t(n), 0.0);
        for (int64_t r = 0; r < n; ++r) {
            const double* row = es->subject_x_rows + r * width;
            double fit = 0;
            for (int32_t j = 0; j < p; ++j) {
                x[size_t(r) * p + j] = row[kept[size_t(j)]];
                fit += row[kept[size_t(j)]] * ctx->fixed_solution[kept[size_t(j)]];
            }
            resid[size_t(r)] = es->subject_response[r] - fit;
        }
        SubjectScoreInput in;
        in.kind = kind == 5 ? 0 : kind;
        in.n = int32_t(n);
        in.p = p;
        in.x = x.data();
        in.v = v.data();
        in.resid = resid.data();
        in.sigma = sigma.data();
        in.tolerance = tol;
        in.kind4_bound = e.kind4_bound;
        if (subject_score(in, g.data()) != kSubjectScoreOk) return kPlEmpiricalFailed;
        empirical_add_score(&e, g.data());
    }
    // The clusters are the subjects that gave a score.
    const double clusters = e.count;
    if (clusters <= 1) return kPlEmpiricalNotFormed;
    double* result = group_new<double>(ctx, double(sigma.size()));
    if (kind == 5) {
        empirical_flush(&e);
        std::copy(e.meat.begin(), e.meat.end(), result);
        if (adjust_empirical_cov(ctx, sigma.data(), result, ctx->used_obs, clusters, p, nullptr) !=
            0)
            return kPlEmpiricalFailed;
    } else {
        const double parameters = ctx->fixed_param_count > 0 ? ctx->fixed_param_count : p;
        empirical_finish(&e, clusters, parameters, result);
    }
    ctx->fixed_covariance = result;
    return 0;
}

}  // namespace ovr::peltrax
