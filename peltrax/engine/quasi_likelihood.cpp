// The quasi-likelihood of a model without random effects whose programming
// statements give the variance function but no log likelihood: minus the
// sum of w f Q(mu; y), Q the integral from y to mu of (y - t) / V(t), with
// its gradient and expected Hessian in the fixed effects. Variances that are
// a power of the mean or a binomial form are integrated in closed form; any
// other variance numerically, through the statements run at each mean.
#include <cmath>
#include <cstring>

#include "common/numeric/integrate.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/engine/engine_kernels.h"

namespace ovr::peltrax {
namespace {

constexpr double kFailedObjective = 1.3407807929942596e154;
constexpr double kFormTolerance = 1.053671212772351e-08;
constexpr int32_t kIntegrationPieces = 50;

int32_t failed(PelFitContext* ctx) {
    if (ctx->optim != nullptr) ctx->optim->objective = kFailedObjective;
    const int32_t level = ctx->request_level;
    return level <= 1 ? kEngineSingular : level == 2 ? kEngineGradientFailed : kEngineHessianFailed;
}

bool near(double a, double b) { return a == b || std::fabs(a - b) < kFormTolerance; }

}  // namespace

int32_t recognise_variance_form(double v, double mu) { return first_variance_form(variance_form_set(v, mu)); }

// The closed forms a variance at a mean agrees with: bit f - 1 for form f.
// At some means several agree (at a mean of 1 the constant and the powers
// of the mean).
uint32_t variance_form_set(double v, double mu) {
    uint32_t set = 0;
    if (near(v, 1.0)) set |= 1u << (kVarianceConstant - 1);
    if (near(v, mu)) set |= 1u << (kVarianceMean - 1);
    if (near(v, mu * mu)) set |= 1u << (kVarianceMeanSquared - 1);
    if (near(v, mu * mu * mu)) set |= 1u << (kVarianceMeanCubed - 1);
    if (near(v, mu * (1 - mu))) set |= 1u << (kVarianceBinomial - 1);
    if (near(v, mu * mu * (1 - mu) * (1 - mu))) set |= 1u << (kVarianceBinomialSquared - 1);
    return set;
}

int32_t first_variance_form(uint32_t set) {
    for (int32_t f = kVarianceConstant; f <= kVarianceBinomialSquared; ++f)
        if (set & (1u << (f - 1))) return f;
    return kVarianceNumerical;
}

namespace {

// h(mu) = -Q(mu; y) and its slope for the closed forms 2 to 6, at a mean
// inside the valid range.
void closed_form_term(int32_t form, double y, double mu, double* h, double* s) {
    switch (form) {
        case kVarianceMean:
            *h = mu - y * std::log(mu);
            *s = 1 - y / mu;
            return;
        case kVarianceMeanSquared:
            *h = std::log(mu) + y / mu;
            *s = 1 / mu - y / (mu * mu);
            return;
        case kVarianceMeanCubed:
            *h = y / (2 * mu * mu) - 1 / mu;
            *s = -y / (mu * mu * mu) + 1 / (mu * mu);
            return;
        case kVarianceBinomial:
            *h = (y - 1) * std::log1p(-mu) - y * std::log(mu);
            *s = (1 - y) / (1 - mu) - y / mu;
            return;
        default:  // kVarianceBinomialSquared
            *h = y / mu + (1 - y) / (1 - mu) - (2 * y - 1) * std::log(mu / (1 - mu));
            *s = -y / (mu * mu) + (1 - y) / ((1 - mu) * (1 - mu)) - (2 * y - 1) / (mu * (1 - mu));
            return;
    }
}

// The point where the term is continued linearly, or NaN when mu is inside
// the valid range of the form.
double continuation_point(int32_t form, double mu, double eps) {
    switch (form) {
        case kVarianceMean:
        case kVarianceMeanSquared:
            return mu <= eps ? eps : std::nan("");
        case kVarianceMeanCubed:
            return std::fabs(mu) <= eps ? eps : std::nan("");
        case kVarianceBinomial:
        case kVarianceBinomialSquared:
            if (mu <= eps) return eps;
            return 1 - mu <= eps ? 1 - eps : std::nan("");
        default:
            return std::nan("");
    }
}

struct Integrand {
    PelFitContext* ctx;
    const EngineCallees* calls;
    double y;
    bool failed;
};

double integrand(double t, void* data) {
    auto* a = static_cast<Integrand*>(data);
    double v = std::nan("");
    if (a->calls->variance_at_mean == nullptr || a->calls->variance_at_mean(a->ctx, t, &v) != 0) return 0.0;
    if (!std::isfinite(v) || v == 0.0) {
        a->failed = true;
        return 0.0;
    }
    return (a->y - t) / v;
}

}  // namespace

int32_t quasi_likelihood_pass(PelFitContext* ctx) {
    const EngineCallees* calls = engine_callees(ctx);
    EngineObservation* o = ctx->engine_obs;
    OptimState* os = ctx->optim;
    DistributionSet* set = ctx->dist_set;
    const int32_t level = ctx->request_level;
    const int32_t p = ctx->fixed_column_count;
    const int32_t q = ctx->fixed_param_count;
    if (o == nullptr || os == nullptr || set == nullptr || set->count < 1 || calls->load_observation == nullptr ||
        q > p || q < 0)
        return failed(ctx);
    if (level >= 2 && os->gradient == nullptr) return failed(ctx);
    if (level >= 3 && os->hessian == nullptr) return failed(ctx);
    DistributionAccumulator* A = &set->accumulators[0];
    const double eps = ctx->loglik_bounds != nullptr ? ctx->loglik_bounds->tiny : 1e-13;
    const bool derivatives = ctx->derivatives_wanted != 0 || level >= 2;
    const uint8_t single = ctx->single_obs_mode;
    const uint8_t from_file = ctx->rows_from_work_file;
    ctx->single_obs_mode = 1;
    ctx->rows_from_work_file = 0;
    HostPool* pool = ctx->procedure_pool;
    auto* x = static_cast<double*>(engine_alloc(pool, 8 * int64_t(q > 0 ? q : 1), false));
    auto* table = static_cast<double*>(
        engine_alloc(pool, 8 * int64_t(numeric::integrate_table_size(kIntegrationPieces)), false));
    int32_t status = x == nullptr || table == nullptr ? failed(ctx) : 0;
    // The variance form is recognised once, over all the observations before
    // any term is formed: the one closed form every observation agrees with
    // (an observation at which several agree does not decide), else the
    // numerical form. Chosen observation by observation, an observation at a
    // mean of 1 would take the constant form, the next one switch to the
    // numerical form, and the terms of one pass would mix two integrals.
    if (status == 0 && !ctx->variance_form_fixed) {
        uint32_t agreed = ~0u;
        for (int64_t k = 0; k < ctx->obs_count && agreed != 0; ++k) {
            if (calls->load_observation(ctx, k) != 0) break;
            if (std::isfinite(o->mu) && std::isfinite(o->variance)) agreed &= variance_form_set(o->variance, o->mu);
        }
        ctx->variance_form = first_variance_form(agreed);
        ctx->variance_form_fixed = 1;
    }
    for (int64_t k = 0; status == 0 && k < ctx->obs_count; ++k) {
        if (calls->load_observation(ctx, k) != 0) {
            status = failed(ctx);
            break;
        }
        const double y = o->y, mu = o->mu, v = o->variance, w = o->w, f = o->f;
        if (!std::isfinite(mu) || !std::isfinite(v) || v < ctx->singular_tolerance) {
            status = failed(ctx);
            break;
        }
        A->pearson_sum += f * (w / v) * (y - mu) * (y - mu);
        const int32_t form = ctx->variance_form;
        double h = 0.0, s = 0.0;
        bool extended = false;
        if (form == kVarianceConstant) {
            h = (y - mu) * (y - mu) / (2 * v);
            s = (mu - y) / v;
        } else if (form == kVarianceNumerical) {
            Integrand a{ctx, calls, y, false};
            const double lo = std::fmin(y, mu), hi = std::fmax(y, mu);
            double value = 0.0, error = 0.0, lowest = 0.0, highest = 0.0;
            int32_t pieces = 1, evaluations = 0;
            int32_t rc = 0;
            if (hi > lo)
                rc = numeric::integrate_adaptive(&integrand, &a, lo, hi, 1e-6, &value, &error, &pieces, 0, table,
                                                 kIntegrationPieces, &lowest, &highest, &evaluations);
            // The statements ran at other means: the observation's own
            // values are loaded again for the derivative terms.
            if (hi > lo && calls->load_observation(ctx, k) != 0) rc = 99;
            if (rc > 4 || a.failed || !std::isfinite(value)) {
                status = failed(ctx);
                break;
            }
            h = mu > y ? -value : value;
            s = (mu - y) / v;
        } else {
            const double at = continuation_point(form, mu, eps);
            if (std::isnan(at)) {
                closed_form_term(form, y, mu, &h, &s);
            } else {
                double h0 = 0.0, s0 = 0.0;
                closed_form_term(form, y, at, &h0, &s0);
                h = h0 + (mu - at) * s0;
                s = s0;
                extended = true;
            }
        }
        if (!std::isfinite(h) || !std::isfinite(s)) {
            status = failed(ctx);
            break;
        }
        A->loglik_sum += w * f * h;
        if (level < 2) continue;
        const double d = derivatives ? o->dmu : 0.0;
        if (!std::isfinite(d)) {
            status = failed(ctx);
            break;
        }
        if (ctx->fixed_pivot_mask != nullptr)
            mask_scatter_vector(const_cast<double*>(o->x), x, ctx->fixed_pivot_mask, p, 1.0, 'g', 0);
        else
            std::memcpy(x, o->x, sizeof(double) * size_t(q));
        const double g = f * w * d * s;
        for (int32_t j = 0; j < q; ++j) os->gradient[j] += g * x[j];
        if (level >= 3 && !extended) {
            const double a = f * d * d * w / v;
            for (int64_t i = 0; i < q; ++i) {
                if (x[i] == 0.0) continue;
                double* row = os->hessian + i * (i + 1) / 2;
                for (int64_t j = 0; j <= i; ++j) row[j] += a * x[i] * x[j];
            }
        }
    }
    if (status == 0) {
        const double n = ctx->restricted ? ctx->residual_df : ctx->used_obs;
        const double phi = n > 0 ? A->pearson_sum / n : 0.0;
        if (phi > ctx->zero_tolerance) {
            ctx->profiled_scale = phi;
            ctx->inverse_scale = 1 / phi;
        } else {
            ctx->profiled_scale = 0.0;
            ctx->inverse_scale = 1.0;
        }
        ctx->pearson_total = A->pearson_sum;
        os->objective = A->loglik_sum;
        ctx->variance_form_fixed = 1;
    }
    engine_release(pool, table);
    engine_release(pool, x);
    ctx->single_obs_mode = single;
    ctx->rows_from_work_file = from_file;
    return status;
}

}  // namespace ovr::peltrax
