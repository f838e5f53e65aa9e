#include "peltrax/data/multinomial_rows.h"

#include <cmath>
#include <cstring>

#include "common/numeric/normal.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/engine/engine.h"

namespace ovr::peltrax {
namespace {

constexpr double kSqrt2Pi = 2.5066282746310002;

const MultinomialTerms* terms_of(const PelFitContext* ctx) {
    return ctx->dist_set != nullptr ? static_cast<const MultinomialTerms*>(ctx->dist_set->multinomial) : nullptr;
}

bool fitted_with_random_effects(const PelFitContext* ctx) {
    const MultinomialTerms* mt = terms_of(ctx);
    return ctx->dist == kDistMultinomial && mt != nullptr && mt->cumulative && mt->category_count >= 2 &&
           ctx->data != nullptr && ctx->data->random != nullptr;
}

}  // namespace

bool cumulative_link_terms(int32_t link, double eta, double* F, double* F1, double* F2) {
    if (!std::isfinite(eta)) return false;
    switch (link) {
        case kLinkCumLogit: {
            const double p = eta >= 0 ? 1.0 / (1.0 + std::exp(-eta)) : std::exp(eta) / (1.0 + std::exp(eta));
            *F = p, *F1 = p * (1.0 - p), *F2 = *F1 * (1.0 - 2.0 * p);
            return true;
        }
        case kLinkCumProbit: {
            const double d = std::exp(-0.5 * eta * eta) / kSqrt2Pi;
            *F = 0.5 * std::erfc(-eta / 1.4142135623730951), *F1 = d, *F2 = -eta * d;
            return true;
        }
        case kLinkCumCll: {
            // F = 1 - exp(-exp(eta)).
            const double e = std::exp(eta);
            *F = -std::expm1(-e), *F1 = std::exp(eta - e), *F2 = *F1 * (1.0 - e);
            return std::isfinite(*F1);
        }
        case kLinkCumLoglog: {
            // F = exp(-exp(-eta)).
            const double e = std::exp(-eta);
            *F = std::exp(-e), *F1 = std::exp(-eta - e), *F2 = *F1 * (e - 1.0);
            return std::isfinite(*F1);
        }
        default:
            return false;
    }
}

bool cumulative_link_inverse(int32_t link, double p, double* eta) {
    if (!(p > 0 && p < 1)) return false;
    switch (link) {
        case kLinkCumLogit:
            *eta = std::log(p / (1.0 - p));
            break;
        case kLinkCumProbit:
            *eta = numeric::normal_quantile(p);
            break;
        case kLinkCumCll:
            *eta = std::log(-std::log1p(-p));
            break;
        case kLinkCumLoglog:
            *eta = -std::log(-std::log(p));
            break;
        default:
            return false;
    }
    return std::isfinite(*eta);
}

int32_t multinomial_row_factor(const PelFitContext* ctx) {
    return fitted_with_random_effects(ctx) ? terms_of(ctx)->category_count - 1 : 1;
}

int32_t multinomial_design_width(const PelFitContext* ctx) {
    const int32_t q = ctx->data != nullptr ? ctx->data->q : 0;
    if (!fitted_with_random_effects(ctx)) return q;
    return terms_of(ctx)->category_count - 1 + q - 1;
}

int32_t multinomial_rows(PelFitContext* ctx, const MultinomialInput& in, int32_t subject, const double* beta,
                         int64_t* position) {
    const GroupData* d = ctx->data;
    SubjectRows* r = d != nullptr ? d->rows : nullptr;
    if (r == nullptr || !fitted_with_random_effects(ctx)) return kLoadFailed;
    const int32_t u = terms_of(ctx)->category_count - 1;
    const int32_t q = d->q;
    const int32_t width = u + q - 1;
    const int64_t o = *position;
    if (o + u > r->capacity || width != r->design_width) return kLoadFailed;
    // The subject's z'u at its random-effects solution: one value for every
    // category row, which share the observation's random effects.
    double zu = 0.0;
    const int32_t zw = r->z_width;
    if (zw > 0 && in.z != nullptr) {
        const int64_t at = int64_t(subject) * zw;
        if (ctx->re_solution != nullptr && ctx->re_solution_length >= at + zw)
            for (int32_t j = 0; j < zw; ++j) zu += in.z[j] * ctx->re_solution[at + j];
    }
    // The slopes' part of the linear predictor, common to the categories.
    double slopes = 0.0;
    if (beta != nullptr)
        for (int32_t c = 1; c < q; ++c) slopes += in.x[c] * beta[u + c - 1];
    const double tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12;
    const double category = std::trunc(in.response);
    for (int32_t i = 0; i < u; ++i) {
        const int64_t row = o + i;
        double* x = r->subject_design + row * width;
        std::fill(x, x + width, 0.0);
        x[i] = 1.0;
        for (int32_t c = 1; c < q; ++c) x[u + c - 1] = in.x[c];
        if (zw > 0) {
            double* z = r->subject_z + row * zw;
            if (in.z != nullptr) std::memcpy(z, in.z, sizeof(double) * size_t(zw));
            else std::fill(z, z + zw, 0.0);
        }
        const double eta = (beta != nullptr ? beta[i] : 0.0) + slopes + in.offset + zu;
        double F, F1, F2;
        if (!cumulative_link_terms(ctx->link, eta, &F, &F1, &F2) || !std::isfinite(F1) || std::fabs(F1) < tol)
            return kLoadFailed;
        const double y = category <= i ? 1.0 : 0.0;
        r->row_response[row] = y;
        r->row_offset[row] = in.offset;
        r->row_trials[row] = in.trials;
        r->row_eta[row] = eta;
        r->row_mean[row] = F;
        r->row_variance[row] = F * (1.0 - F);
        r->row_pseudo_scale[row] = 1.0 / F1;
        // The offset is part of eta but not of the linear model's mean.
        r->row_pseudo_response[row] = (y - F) / F1 + eta - in.offset;
    }
    *position = o + u;
    return kLoadOk;
}

}  // namespace ovr::peltrax
