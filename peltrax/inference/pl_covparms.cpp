// The asymptotic covariance of the covariance parameters of a
// pseudo-likelihood fit: twice the inverse of the Hessian of -2 log L of the
// final linear mixed model over its covariance parameters, in the natural
// parameters (theta, phi) when the scale was profiled out of the fit.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/records/fit_records.h"
#include "peltrax/inference/fit_snapshot.h"
#include "peltrax/inference/inference.h"
#include "peltrax/inference/theta_hessian.h"

namespace ovr::peltrax {
namespace {

constexpr int32_t kCat = 839;
constexpr int32_t kStatusFailed = 1012;

}  // namespace

int32_t pl_covparm_covariance(PelFitContext* ctx) {
    ctx->covparm_asy_cov = nullptr;
    OptimState* os = ctx->optim;
    LinearFitTerms* t = ctx->fit_terms;
    const int32_t c = ctx->covparm_count;
    if (os == nullptr || t == nullptr || c <= 0 || ctx->covparms == nullptr || ctx->xy_swept == nullptr ||
        t->grad_trace_store == nullptr || t->grad_quad_store == nullptr)
        return 0;
    const bool profiled = ctx->scale_handling == 2;
    if (profiled && !(ctx->profiled_scale > 0.0)) return 0;
    const int64_t cc = int64_t(c) * (c + 1) / 2;
    std::vector<double> hessian(size_t(cc), 0.0), gradient(size_t(c) + 1, 0.0);
    if (t->profile_correction != nullptr) std::fill_n(t->profile_correction, cc, 0.0);

    // The pass runs on the pseudo-data the loop left, which may be one
    // linearisation beyond the last fit: the fit is put back afterwards.
    FitSnapshot saved;
    saved.save(ctx);
    os->hessian = hessian.data();
    os->gradient = gradient.data();
    ctx->request_level = 3;
    if (ctx->scoring_final_hessian) ctx->scoring = 1;
    const int32_t rc = lmm_hessian(ctx);
    // The profiled Hessian less its correction is the Hessian at a fixed
    // scale; the residual part of the gradient gives the scale row.
    std::vector<double> w(hessian);
    if (profiled && t->profile_correction != nullptr)
        for (int64_t i = 0; i < cc; ++i) w[size_t(i)] += t->profile_correction[i];
    std::vector<double> trace(t->grad_trace_store, t->grad_trace_store + c);
    std::vector<double> resid(t->grad_quad_store, t->grad_quad_store + c);
    const double phi = ctx->profiled_scale;
    saved.restore(ctx);
    if (rc != 0) {
        hostIssueMessage(kCat, kMsgCovParmCovarianceFailed);
        return 0;
    }

    // How each parameter follows the scale: the layout's descriptors, else
    // the powers the fit context was given.
    std::vector<int8_t> scale_type(size_t(c), 0);
    const RandomEffectsSetup* re = ctx->data != nullptr ? ctx->data->random : nullptr;
    if (re != nullptr && re->descriptors != nullptr && re->descriptor_count >= c) {
        for (int32_t k = 0; k < c; ++k) scale_type[size_t(k)] = int8_t(re->descriptors[k].scale_type);
    } else if (ctx->covparm_scale_power != nullptr) {
        std::copy_n(ctx->covparm_scale_power, c, scale_type.begin());
    }
    const int32_t lead = ctx->fixed_effects_optimized ? ctx->optimized_fixed_count : 0;
    const bool bounds = os->lower != nullptr && os->upper != nullptr && os->param_count >= lead + c;

    ThetaHessianInput in;
    in.q = c;
    in.w = w.data();
    in.trace_part = trace.data();
    in.resid_part = resid.data();
    in.phi = profiled ? phi : 1.0;
    in.scale_df = ctx->restricted ? ctx->residual_df : ctx->used_obs;
    in.x = ctx->covparms;
    in.lower = bounds ? os->lower + lead : nullptr;
    in.upper = bounds ? os->upper + lead : nullptr;
    in.full_count = c;
    in.scale_type = scale_type.data();
    in.ratio = ctx->covparms;
    in.scale_profiled = profiled;
    if (ctx->singular_tolerance > 0) in.singular_tolerance = ctx->singular_tolerance;
    const ThetaHessianResult r = profiled_theta_covariance(in);
    if (r.status == kThetaHessianMissing) {
        hostIssueMessage(kCat, kMsgCovParmHessianMissing);
        exit_procedure(kStatusFailed, 0, ctx->program);
    }
    if (r.scale_not_positive) hostIssueMessage(kCat, kMsgScaleVarianceNotPositive);
    double* asy = group_new<double>(ctx, double(r.cov.size()));
    std::copy(r.cov.begin(), r.cov.end(), asy);
    ctx->covparm_asy_cov = asy;
    ctx->covparm_asy_order = profiled ? c + 1 : c;
    return 0;
}

}  // namespace ovr::peltrax
