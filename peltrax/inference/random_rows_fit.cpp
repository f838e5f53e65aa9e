// Satterthwaite-type df of ESTIMATE and CONTRAST rows over (b, u) after a
// pseudo-likelihood fit: the parameters' derivatives of G from the
// covariance structures, on the data's scale, with the fit's asymptotic
// covariance of the parameters.
#include <cmath>
#include <vector>

#include "peltrax/covariance/cov_records.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/driver/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/inference/kr_terms.h"
#include "peltrax/inference/lcomb.h"
#include "peltrax/inference/random_rows_df.h"

namespace ovr::peltrax {

bool pl_g_derivatives(PelFitContext* ctx, int32_t q, PlGDerivatives* out) {
    const GroupData* d = ctx->data;
    const RandomEffectsSetup* re = d != nullptr ? d->random : nullptr;
    const EngineCallees* calls = engine_callees(ctx);
    if (re == nullptr || re->descriptors == nullptr || calls == nullptr || calls->g_matrix == nullptr ||
        ctx->covparm_asy_cov == nullptr || ctx->covparm_asy_order != re->descriptor_count || q <= 0)
        return false;
    const bool profiled = ctx->scale_handling == 2 && ctx->profiled_scale > 0;
    const double phi = profiled ? ctx->profiled_scale : 1.0;
    out->phi = phi;
    // dG of each parameter on the data's scale: the structure's derivative by
    // the parameter it holds (theta / phi for a parameter that follows the
    // scale, theta / sqrt(phi) for one that follows its root), times
    // phi^(1 - power).
    const int32_t c = re->descriptor_count;
    out->params = c;
    out->linear = true;
    out->dg.assign(size_t(c), {});
    out->dgp.assign(size_t(c), nullptr);
    std::vector<double> packed(size_t(q) * (q + 1) / 2);
    for (int32_t k = 0; k < c; ++k) {
        const CovParmDescriptor& dsc = re->descriptors[k];
        if (dsc.r_side) {
            // Only R = phi R_0, phi the profiled residual scale, is served.
            if (!(dsc.param_class == kParmResidual && dsc.record == nullptr && profiled)) return false;
            continue;
        }
        // Structures whose G is linear in its parameters (no second
        // derivatives of V).
        const int32_t t = dsc.param_class;
        if (!(t == kCovVC || t == kCovCS || t == kCovUN || t == kCovTOEP || t == kCovLIN)) out->linear = false;
        CovParmEntry e{};
        e.position = k;
        if (calls->g_matrix(ctx, &e, packed.data()) != 0) return false;
        const double factor = dsc.scale_type == 1 ? 1.0 : dsc.scale_type == 2 ? std::sqrt(phi) : phi;
        std::vector<double>& m = out->dg[size_t(k)];
        m.assign(size_t(q) * q, 0.0);
        for (int32_t a = 0; a < q; ++a)
            for (int32_t b = 0; b <= a; ++b)
                m[size_t(a) * q + b] = m[size_t(b) * q + a] = factor * packed[size_t(a) * (a + 1) / 2 + b];
        out->dgp[size_t(k)] = m.data();
    }
    return true;
}

namespace {

// The model-based covariance of the kept fixed effects on the data's scale.
std::vector<double> kept_covariance(const PelFitContext* ctx, const std::vector<int32_t>& kept, double phi) {
    const int32_t p = int32_t(kept.size());
    std::vector<double> cb(size_t(p) * (p + 1) / 2);
    for (int32_t a = 0; a < p; ++a)
        for (int32_t b = 0; b <= a; ++b) {
            const int64_t i = kept[size_t(a)], j = kept[size_t(b)];
            cb[size_t(a) * (a + 1) / 2 + b] = phi * ctx->xy_swept[i * (i + 1) / 2 + j];
        }
    return cb;
}

}  // namespace

bool pl_kenward_roger_terms(PelFitContext* ctx, const RandomRowsFit& f, PlKrTerms* out) {
    if (ctx->xy_swept == nullptr || f.kept == nullptr || f.a == nullptr || f.b == nullptr || f.g == nullptr)
        return false;
    PlGDerivatives dg;
    if (!pl_g_derivatives(ctx, f.q, &dg) || !dg.linear) return false;
    const int32_t q = f.q, p = int32_t(f.kept->size()), S = f.subjects;
    out->phi = kept_covariance(ctx, *f.kept, dg.phi);
    // The subjects' terms are held in the ratio form (V and G divided by phi).
    std::vector<double> a(f.a, f.a + size_t(S) * q * p), b(f.b, f.b + size_t(S) * q * q), g(f.g, f.g + size_t(q) * q);
    for (double& v : a) v /= dg.phi;
    for (double& v : b) v /= dg.phi;
    for (double& v : g) v *= dg.phi;
    KrInput in;
    in.p = p;
    in.q = q;
    in.subjects = S;
    in.a = a.data();
    in.b = b.data();
    in.g = g.data();
    in.phi = out->phi.data();
    in.residual = dg.phi;
    in.params = dg.params;
    in.dg = dg.dgp.data();
    in.w = ctx->covparm_asy_cov;
    out->params = dg.params;
    PelLCombRecord limit{};
    init_inference(ctx, &limit);
    out->df_limit = limit.df_limit;
    return kr_adjusted_terms(in, &out->terms);
}

bool pl_rows_satterthwaite(PelFitContext* ctx, const RandomRowsFit& f, RandomRowsDf* out) {
    if (ctx->xy_swept == nullptr || f.kept == nullptr) return false;
    PlGDerivatives dg;
    if (!pl_g_derivatives(ctx, f.q, &dg)) return false;
    const int32_t q = f.q, p = int32_t(f.kept->size()), width = ctx->fixed_column_count;
    const double phi = dg.phi;
    const int32_t c = dg.params;
    const std::vector<const double*>& dgp = dg.dgp;
    // The model-based covariance of the kept fixed effects and the rows'
    // fixed parts over them.
    std::vector<double> cb = kept_covariance(ctx, *f.kept, phi), lb(size_t(f.k) * p);
    for (int32_t r = 0; r < f.k; ++r)
        for (int32_t a = 0; a < p; ++a)
            lb[size_t(r) * p + a] = f.l[int64_t(r) * width + (*f.kept)[size_t(a)]];
    RandomRowsInput in;
    in.k = f.k;
    in.p = p;
    in.q = q;
    in.subjects = f.subjects;
    in.lb = lb.data();
    in.lr = f.lr;
    in.cb = cb.data();
    in.a = f.a;
    in.b = f.b;
    in.g = f.g;
    in.phi = phi;
    in.residual = phi;
    in.params = c;
    in.dg = dgp.data();
    RandomRowsTerms t;
    if (!random_rows_terms(in, &t)) return false;
    PelLCombRecord limit{};
    init_inference(ctx, &limit);
    *out = random_rows_satterthwaite(t, f.k, c, ctx->covparm_asy_cov, limit.df_limit);
    return true;
}

}  // namespace ovr::peltrax
