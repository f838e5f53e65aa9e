// Satterthwaite-type df of ESTIMATE and CONTRAST rows over (b, u) after a
// pseudo-likelihood fit: the parameters' derivatives of G from the
// covariance structures, on the data's scale, with the fit's asymptotic
// covariance of the parameters.
#include <cmath>
#include <new>
#include <vector>

#include "common/numeric/packed_kernels.h"

#include "peltrax/covariance/cov_records.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/records/fit_context.h"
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

namespace {

// The kernel's packed lower triangle of order n as a dense symmetric matrix.
void unpack_symmetric(const double* packed, int64_t n, double f, double* dense) {
    for (int64_t a = 0; a < n; ++a)
        for (int64_t b = 0; b <= a; ++b) dense[a * n + b] = dense[b * n + a] = f * packed[a * (a + 1) / 2 + b];
}

// Dense matrices of a subject the pass holds at once (V, V^-1, the first and
// second derivatives in both forms) beyond which it is not attempted: about
// 1.6 GB.
constexpr double kMaxSubjectDoubles = 2e8;

bool subject_terms_pass(PelFitContext* ctx, const std::vector<int32_t>& kept, PlKrTerms* out) {
    GroupData* d = ctx->data;
    const RandomEffectsSetup* re = d != nullptr ? d->random : nullptr;
    const EngineCallees* calls = engine_callees(ctx);
    EngineSubject* es = ctx->engine_subject;
    const OptimState* os = ctx->optim;
    if (re == nullptr || calls == nullptr || es == nullptr || os == nullptr || os->params == nullptr ||
        calls->load_subject == nullptr || calls->invert_v_from_factor == nullptr || calls->v_derivative == nullptr ||
        calls->v_second_derivative == nullptr || ctx->xy_swept == nullptr || ctx->covparm_asy_cov == nullptr ||
        kept.empty())
        return false;
    // The parameters the derivatives are taken by, in the vector's order; a
    // profiled scale comes last (the asymptotic covariance's order).
    std::vector<const CovParmEntry*> entries;
    for (const CovParmEntry* e = ctx->covparm_list; e != nullptr; e = e->next)
        if (e->counted && !e->skipped) entries.push_back(e);
    const int32_t c = int32_t(entries.size());
    const bool profiled = ctx->scale_handling == 2;
    const int32_t params = c + (profiled ? 1 : 0);
    if (c != ctx->covparm_count || params != ctx->covparm_asy_order || params != re->descriptor_count ||
        (profiled && !(ctx->profiled_scale > 0)))
        return false;
    const double phi = profiled ? ctx->profiled_scale : 1.0;
    const int32_t lead = ctx->fixed_effects_optimized ? ctx->optimized_fixed_count : 0;
    // Per parameter of the ratio form: its power of the scale (a) and value.
    std::vector<double> power(size_t(c), 0.0), ratio(size_t(c), 0.0);
    for (int32_t k = 0; k < c; ++k) {
        const int32_t sp = entries[size_t(k)]->scale_power;
        power[size_t(k)] = !profiled ? 0.0 : sp == 1 ? 1.0 : sp == 2 ? 0.5 : 0.0;
        ratio[size_t(k)] = os->params[lead + entries[size_t(k)]->position];
    }
    const int32_t p = int32_t(kept.size()), width = ctx->fixed_column_count;
    KrSums sums;
    kr_sums_begin(&sums, p, params);
    // DDFM=KENWARDROGER2: the further term of the second derivatives.
    if (ctx->ddfm == 6) kr_sums_want_second_form(&sums, ctx->covparm_asy_cov);
    std::vector<double> x, vinv, vr, t, work, buffer;
    using Matrices = std::vector<std::vector<double>>;
    Matrices raw1(static_cast<size_t>(c)), raw2(static_cast<size_t>(c) * static_cast<size_t>(c));
    Matrices first(static_cast<size_t>(params)), second(static_cast<size_t>(params) * static_cast<size_t>(params));
    std::vector<const double*> first_at(static_cast<size_t>(params)),
        second_at(static_cast<size_t>(params) * static_cast<size_t>(params));
    for (int32_t s = 0; s < d->subject_count; ++s) {
        if (calls->load_subject(ctx, s) != 0) return false;
        const int64_t n = es->subject_rows;
        if (n <= 0) continue;
        calls->invert_v_from_factor(ctx, s);
        if (es->rv_state != kRvInverseFactor || !(es->v_flags & kFlagInvertedPd) || es->v_or_r_inverse == nullptr)
            return false;
        const int64_t nn = n * (n + 1) / 2, n2 = n * n;
        if (double(n2) * (2.0 * double(c) * double(c) + 2.0 * double(params) + 4.0) > kMaxSubjectDoubles) return false;
        // V_r^-1 = T'T and V_r = T^-1 T^-T from the inverse factor T; the
        // data's V^-1 is V_r^-1 / phi.
        t.assign(es->v_or_r_inverse, es->v_or_r_inverse + nn);
        numeric::lower_t_times_lower_inplace(t.data(), int(n));
        vinv.assign(size_t(n2), 0.0);
        unpack_symmetric(t.data(), n, 1.0 / phi, vinv.data());
        t.assign(es->v_or_r_inverse, es->v_or_r_inverse + nn);
        work.assign(size_t(n), 0.0);
        if (numeric::lower_invert_inplace(t.data(), int(n), work.data(), 0.0) != 0) return false;
        numeric::lower_times_lower_t_inplace(t.data(), int(n));
        vr.assign(size_t(n2), 0.0);
        unpack_symmetric(t.data(), n, 1.0, vr.data());
        x.assign(size_t(n) * size_t(p), 0.0);
        for (int64_t r = 0; r < n; ++r)
            for (int32_t j = 0; j < p; ++j) x[size_t(r) * p + j] = es->subject_x_rows[r * width + kept[size_t(j)]];
        // The ratio form's derivatives dV_r/dr_k and d2V_r/dr_k dr_l.
        buffer.assign(size_t(nn), 0.0);
        for (int32_t k = 0; k < c; ++k) {
            if (calls->v_derivative(ctx, entries[size_t(k)], buffer.data()) != 0) return false;
            raw1[size_t(k)].assign(size_t(n2), 0.0);
            unpack_symmetric(buffer.data(), n, 1.0, raw1[size_t(k)].data());
        }
        for (int32_t k = 0; k < c; ++k)
            for (int32_t l = 0; l <= k; ++l) {
                std::vector<double>& kl = raw2[size_t(k) * c + l];
                kl.clear();
                const int32_t has = calls->v_second_derivative(ctx, entries[size_t(k)], entries[size_t(l)], buffer.data());
                if (has < 0) return false;
                if (has > 0) {
                    kl.assign(size_t(n2), 0.0);
                    unpack_symmetric(buffer.data(), n, 1.0, kl.data());
                }
                raw2[size_t(l) * c + k] = kl;
            }
        // The data's V = phi V_r(theta / phi^a): by theta_k the factor
        // phi^(1 - a_k); by phi itself, V_r - sum_k a_k r_k dV_r/dr_k.
        for (int32_t k = 0; k < c; ++k) {
            first[size_t(k)] = raw1[size_t(k)];
            const double f = std::pow(phi, 1.0 - power[size_t(k)]);
            for (double& v : first[size_t(k)]) v *= f;
            for (int32_t l = 0; l < c; ++l) {
                std::vector<double>& kl = second[size_t(k) * params + l];
                kl = raw2[size_t(k) * c + l];
                const double g = std::pow(phi, 1.0 - power[size_t(k)] - power[size_t(l)]);
                for (double& v : kl) v *= g;
            }
        }
        if (profiled) {
            std::vector<double>& dphi = first[size_t(c)];
            dphi = vr;
            std::vector<double> phiphi(size_t(n2), 0.0);
            bool any_phiphi = false;
            for (int32_t k = 0; k < c; ++k) {
                const double ak = power[size_t(k)], rk = ratio[size_t(k)];
                if (ak == 0) continue;
                for (int64_t i = 0; i < n2; ++i) {
                    dphi[size_t(i)] -= ak * rk * raw1[size_t(k)][size_t(i)];
                    phiphi[size_t(i)] += (ak * ak - ak) * rk * raw1[size_t(k)][size_t(i)] / phi;
                }
                any_phiphi = any_phiphi || ak != 1.0;
            }
            // d2V/dtheta_k dphi = phi^-a_k ((1 - a_k) dV_r/dr_k - sum_l a_l r_l d2V_r/dr_k dr_l).
            for (int32_t k = 0; k < c; ++k) {
                std::vector<double> kp(size_t(n2), 0.0);
                const double ak = power[size_t(k)];
                bool any = false;
                if (ak != 1.0) {
                    for (int64_t i = 0; i < n2; ++i) kp[size_t(i)] = (1.0 - ak) * raw1[size_t(k)][size_t(i)];
                    any = true;
                }
                for (int32_t l = 0; l < c; ++l) {
                    const std::vector<double>& kl = raw2[size_t(k) * c + l];
                    const double al = power[size_t(l)];
                    if (kl.empty() || al == 0) continue;
                    for (int64_t i = 0; i < n2; ++i) {
                        kp[size_t(i)] -= al * ratio[size_t(l)] * kl[size_t(i)];
                        phiphi[size_t(i)] += ak * al * ratio[size_t(k)] * ratio[size_t(l)] * kl[size_t(i)] / phi;
                    }
                    any = true;
                    any_phiphi = true;
                }
                const double f = std::pow(phi, -ak);
                for (double& v : kp) v *= f;
                second[size_t(k) * params + c] = any ? kp : std::vector<double>();
                second[size_t(c) * params + k] = second[size_t(k) * params + c];
            }
            second[size_t(c) * params + c] = any_phiphi ? phiphi : std::vector<double>();
        }
        for (int32_t k = 0; k < params; ++k) first_at[size_t(k)] = first[size_t(k)].data();
        // KENWARDROGER(FIRSTORDER): the adjustment of the first derivatives only.
        for (size_t k = 0; k < second.size(); ++k)
            second_at[k] = second[k].empty() || ctx->kr_variant ? nullptr : second[k].data();
        kr_sums_add_subject(&sums, int32_t(n), x.data(), vinv.data(), first_at.data(), second_at.data());
    }
    out->phi = kept_covariance(ctx, kept, phi);
    out->params = params;
    PelLCombRecord limit{};
    init_inference(ctx, &limit);
    out->df_limit = limit.df_limit;
    return kr_sums_finish(sums, out->phi.data(), ctx->covparm_asy_cov, &out->terms);
}

}  // namespace

bool pl_kenward_roger_subject_terms(PelFitContext* ctx, const std::vector<int32_t>& kept, PlKrTerms* out) {
    try {
        return subject_terms_pass(ctx, kept, out);
    } catch (const std::bad_alloc&) {
        return false;
    }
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
