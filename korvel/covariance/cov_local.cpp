// The LOCAL= structures of the REPEATED statement, diagonal in the
// observations: ADD (theta x), EXP (exp of a linear predictor), POM (a power
// of the observation's mean), QUAD (the square of 1 + a linear predictor),
// each weighted by the observation's weight under LOCALW or NONLOCALW.
// Covariates and weights are read at the observation (row base + c).
#include <cfloat>
#include <cmath>

#include "korvel/covariance/kor_cov_internal.h"

namespace kor_cov_detail {
namespace {

double covariate(const ElemCall& e, std::int32_t k) {
    const std::int32_t per_obs = e.type == kCovLocalAdd ? 1 : e.s->effect_count;
    return e.s->coords[static_cast<std::int64_t>(e.base + e.c) * per_obs + k];
}

double weighted(const ElemCall& e, double x) {
    const KorFitContext* ctx = e.ctx;
    if (!ctx->has_weight || ctx->weight_mode == 0) return x;
    const double w = ctx->obs_weights[e.base + e.c];
    return ctx->weight_mode == 1 ? x / w : x * w;
}

double predictor(const ElemCall& e) {
    double t = 0.0;
    for (std::int32_t k = 0; k < e.n; ++k) t += e.th[e.v + k] * covariate(e, k);
    return t;
}

double scale(const ElemCall& e) { return e.v == 1 ? e.th[0] : 1.0; }

// g exp(t), the largest double when it would overflow; weighted otherwise.
double exp_term(const ElemCall& e, double g, double t) {
    if (g == 0.0) return 0.0;
    if (t >= kCovExpCap - std::log(std::fabs(g))) return kCovLargest;
    return weighted(e, g * std::exp(t));
}

// POM: |m|^p with 0^0 = 1 and log|m| counted as 0 at m = 0.
void pom_parts(const ElemCall& e, double* power, double* log_m) {
    const double m = e.ctx->pom_means[e.base + e.c];
    const double p = e.th[e.v];
    if (m == 0.0) {
        *power = p == 0.0 ? 1.0 : 0.0;
        *log_m = 0.0;
        return;
    }
    *log_m = std::log(std::fabs(m));
    *power = std::exp(*log_m * p);
}

}  // namespace

double local_value(const ElemCall& e) {
    if (e.a != e.b) return 0.0;
    switch (e.type) {
        case kCovLocalAdd:
            return weighted(e, e.th[0] * covariate(e, 0));
        case kCovLocalExp: {
            const double t = predictor(e);
            if (t >= kCovExpCap) return kCovLargest;
            return weighted(e, std::exp(t) * scale(e));
        }
        case kCovPom: {
            double power = 0.0, log_m = 0.0;
            pom_parts(e, &power, &log_m);
            return weighted(e, power * scale(e));
        }
        case kCovLocalQuad: {
            const double t = 1.0 + predictor(e);
            if (t >= kCovQuadCap) return kCovLargest;
            return weighted(e, t * t * scale(e));
        }
        default:
            return 0.0;
    }
}

double local_d1(const ElemCall& e, std::int32_t p) {
    if (e.a != e.b) return 0.0;
    const bool is_s0 = e.v == 1 && p == 0;
    switch (e.type) {
        case kCovLocalAdd:
            return p == 0 ? weighted(e, covariate(e, 0)) : 0.0;
        case kCovLocalExp: {
            const double t = predictor(e);
            return exp_term(e, is_s0 ? 1.0 : scale(e) * covariate(e, p - e.v), t);
        }
        case kCovPom: {
            double power = 0.0, log_m = 0.0;
            pom_parts(e, &power, &log_m);
            return weighted(e, is_s0 ? power : log_m * power * scale(e));
        }
        case kCovLocalQuad: {
            const double t = 1.0 + predictor(e);
            return weighted(e, is_s0 ? t * t : 2.0 * t * covariate(e, p - e.v) * scale(e));
        }
        default:
            return 0.0;
    }
}

double local_d2(const ElemCall& e, std::int32_t p1, std::int32_t p2) {
    if (e.a != e.b || e.type == kCovLocalAdd) return 0.0;
    const bool s0_1 = e.v == 1 && p1 == 0;
    const bool s0_2 = e.v == 1 && p2 == 0;
    if (s0_1 && s0_2) return 0.0;
    // p1 >= p2, so only p2 can be the variance.
    switch (e.type) {
        case kCovLocalExp: {
            const double t = predictor(e);
            const double g = s0_2 ? covariate(e, p1 - e.v)
                                  : scale(e) * covariate(e, p1 - e.v) * covariate(e, p2 - e.v);
            return exp_term(e, g, t);
        }
        case kCovPom: {
            double power = 0.0, log_m = 0.0;
            pom_parts(e, &power, &log_m);
            return weighted(e, s0_2 ? log_m * power : log_m * log_m * power * scale(e));
        }
        case kCovLocalQuad: {
            const double t = 1.0 + predictor(e);
            if (s0_2) return weighted(e, 2.0 * t * covariate(e, p1 - e.v));
            return weighted(e, 2.0 * covariate(e, p1 - e.v) * covariate(e, p2 - e.v) * scale(e));
        }
        default:
            return 0.0;
    }
}

}  // namespace kor_cov_detail
