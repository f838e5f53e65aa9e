/*
 * Turns one multinomial observation into k - 1 correlated rows of a working linear model at the
 * current beta and random-effects solution. A shared predicate decides whether that expansion
 * applies, and the row factor, the design width and the row writer all consult it, so sizes and
 * contents agree. The writer serves cumulative links itself and hands generalized logits to a
 * separate routine. Both write into the group's shared row arrays from *position on and advance it
 * only on success, so a failed call may leave partly written rows behind an unmoved position.
 */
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
// Beyond it exp() overflows: the observation cannot be evaluated.
constexpr double kLargestExponent = 709.782712893384;

// A multinomial response fitted with random effects by pseudo-likelihood;
// the Laplace approximation and quadrature take one row per observation.
bool fitted_with_random_effects(const PelFitContext* ctx) {
    const MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
    // Requiring two categories means at least one row per observation, and the null test on the
    // terms lets callers use them unchecked once this has returned true.
    return ctx->dist == kDistMultinomial && mt != nullptr && mt->category_count >= 2 && ctx->data != nullptr &&
           ctx->data->random != nullptr && ctx->method != kMethodLaplace && ctx->method != kMethodQuad;
}

// The subject's z'u at its random-effects solution: one value for every
// category row, which share the observation's random effects.
double random_part(const PelFitContext* ctx, const double* z, int32_t zw, int32_t subject) {
    double zu = 0.0;
    if (zw <= 0 || z == nullptr) return zu;
    const int64_t at = int64_t(subject) * zw;
    // The solution holds zw values per subject, one subject after another: with zw = 2, subject 3
    // reads entries 6 and 7. A missing or too short solution counts as u = 0.
    if (ctx->re_solution != nullptr && ctx->re_solution_length >= at + zw)
        for (int32_t j = 0; j < zw; ++j) zu += z[j] * ctx->re_solution[at + j];
    return zu;
}

void copy_z(SubjectRows* r, int64_t row, const double* z) {
    const int32_t zw = r->z_width;
    if (zw <= 0) return;
    double* out = r->subject_z + row * zw;
    if (z != nullptr) std::memcpy(out, z, sizeof(double) * size_t(zw));
    else std::fill(out, out + zw, 0.0);
}

// The rows of a nominal observation: the m-th category other than the
// reference one has the design row with x at columns m, m + (k - 1), ...,
// eta_m = that row times b + offset + z'u, pi_m = exp(eta_m) / (1 + sum
// exp(eta_l)) (the reference category's eta is 0), and the pseudo-response
// eta_m - offset + (S^-1 (y - pi))_m with S = diag(pi) - pi pi', whose
// inverse is 1 / pi_m on the diagonal plus 1 / pi_ref everywhere; R of the
// observation is S^-1 and every pseudo-scale 1 (1 / sqrt(weight) with a
// weight).
int32_t nominal_rows(PelFitContext* ctx, SubjectRows* r, const MultinomialInput& in, int32_t subject,
                     const double* beta, int64_t* position) {
    const MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
    const int32_t k = mt->category_count;
    const int32_t u = k - 1;
    const int32_t q = ctx->data->q;
    const int32_t width = u * q;
    const int64_t o = *position;
    // Checked before anything is written: the rows are addressed with `width` as their stride, so
    // it must equal the stride of the loaded design.
    if (o + u > r->capacity || width != r->design_width) return kLoadFailed;
    const double zu = random_part(ctx, in.z, r->z_width, subject);
    const double tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12;
    const int32_t category = int32_t(std::trunc(in.response));
    if (!(in.weight > 0)) return kLoadFailed;
    const double scale = 1.0 / std::sqrt(in.weight);
    // Starts at 1 for the reference category, whose exp(0) is the first term of the denominator.
    double sum = 1.0;
    for (int32_t m = 0; m < u; ++m) {
        const int64_t row = o + m;
        double* x = r->subject_design + row * width;
        std::fill(x, x + width, 0.0);
        double eta = in.offset + zu;
        for (int32_t c = 0; c < q; ++c) {
            // With k = 3 and q = 2, row m = 1 receives the two plain values at columns 1 and 3,
            // the other columns staying 0.
            x[c * u + m] = in.x[c];
            if (beta != nullptr) eta += in.x[c] * beta[c * u + m];
        }
        copy_z(r, row, in.z);
        // The negated comparison also rejects NaN. A very negative eta passes here and is caught
        // later, when its probability falls below the tolerance.
        if (!(eta <= kLargestExponent)) return kLoadFailed;
        r->row_eta[row] = eta;
        sum += std::exp(eta);
    }
    // Each exponential can be finite while their sum overflows.
    if (!std::isfinite(sum)) return kLoadFailed;
    const double reference = 1.0 / sum;
    double residual_total = 0.0;
    // A second pass, because no probability is known until every eta has entered the sum.
    for (int32_t m = 0; m < u; ++m) {
        const int64_t row = o + m;
        // Steps over the reference category: with reference 1 of 3, rows 0 and 1 stand for
        // categories 0 and 2. An observation in the reference category matches no row, so all its
        // responses are 0.
        const int32_t j = m < mt->reference_category ? m : m + 1;
        const double pi = std::exp(r->row_eta[row]) / sum;
        if (!(pi >= tol) || !(reference >= tol)) return kLoadFailed;
        r->row_mean[row] = pi;
        r->row_variance[row] = pi * (1.0 - pi);
        r->row_response[row] = category == j ? 1.0 : 0.0;
        residual_total += r->row_response[row] - pi;
    }
    // A third pass, because each pseudo-response needs the residuals of all the rows. With pi =
    // (0.5, 0.25), reference 0.25 and the first category observed, the residuals are 0.5 and -0.25
    // and total 0.25, so the terms added to eta - offset are 1 + 1 = 2 and -1 + 1 = 0.
    for (int32_t m = 0; m < u; ++m) {
        const int64_t row = o + m;
        const double d = r->row_response[row] - r->row_mean[row];
        r->row_pseudo_response[row] = r->row_eta[row] - in.offset + d / r->row_mean[row] + residual_total / reference;
        r->row_pseudo_scale[row] = scale;
        r->row_offset[row] = in.offset;
        r->row_trials[row] = in.trials;
    }
    *position = o + u;
    return kLoadOk;
}

}  // namespace

bool cumulative_link_terms(int32_t link, double eta, double* F, double* F1, double* F2) {
    if (!std::isfinite(eta)) return false;
    switch (link) {
        case kLinkCumLogit: {
            // The form is chosen by sign so that exp() never gets a positive argument; the second
            // form at a large positive eta would be infinity over infinity.
            const double p = eta >= 0 ? 1.0 / (1.0 + std::exp(-eta)) : std::exp(eta) / (1.0 + std::exp(eta));
            *F = p, *F1 = p * (1.0 - p), *F2 = *F1 * (1.0 - 2.0 * p);
            return true;
        }
        case kLinkCumProbit: {
            const double d = std::exp(-0.5 * eta * eta) / kSqrt2Pi;
            *F = 0.5 * std::erfc(-eta / 1.4142135623730951), *F1 = d, *F2 = -eta * d;
            return true;
        }
        // The slope is one exponential of a difference because exp(eta) * exp(-e) would be
        // infinity times 0 at large eta. expm1 keeps the digits of F when e is tiny.
        case kLinkCumCll: {
            // F = 1 - exp(-exp(eta)).
            const double e = std::exp(eta);
            *F = -std::expm1(-e), *F1 = std::exp(eta - e), *F2 = *F1 * (1.0 - e);
            return std::isfinite(*F1);
        }
        // The mirror image of the complementary log-log, F(eta) = 1 - F_cll(-eta), so here it is a
        // very negative eta that makes e overflow and the slope go to 0.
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
    // Written as a negation so that NaN is refused along with 0 and 1, where the inverse is
    // infinite.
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

bool multinomial_category_rows(const PelFitContext* ctx) { return fitted_with_random_effects(ctx); }

int32_t multinomial_row_factor(const PelFitContext* ctx) {
    return fitted_with_random_effects(ctx) ? multinomial_terms(ctx->dist_set)->category_count - 1 : 1;
}

int32_t multinomial_design_width(const PelFitContext* ctx) {
    const int32_t q = ctx->data != nullptr ? ctx->data->q : 0;
    if (!fitted_with_random_effects(ctx)) return q;
    const MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
    // With k = 3 and q = 3 a cumulative link has 2 cutpoints and 2 slopes, 4 columns, while
    // generalized logits have 2 * 3 = 6. The cutpoints replace the intercept, hence the q - 1.
    return mt->cumulative ? mt->category_count - 1 + q - 1 : (mt->category_count - 1) * q;
}

int32_t multinomial_rows(PelFitContext* ctx, const MultinomialInput& in, int32_t subject, const double* beta,
                         int64_t* position) {
    const GroupData* d = ctx->data;
    SubjectRows* r = d != nullptr ? d->rows : nullptr;
    if (r == nullptr || !fitted_with_random_effects(ctx)) return kLoadFailed;
    if (!multinomial_terms(ctx->dist_set)->cumulative) return nominal_rows(ctx, r, in, subject, beta, position);
    const int32_t u = multinomial_terms(ctx->dist_set)->category_count - 1;
    const int32_t q = d->q;
    const int32_t width = u + q - 1;
    const int64_t o = *position;
    if (o + u > r->capacity || width != r->design_width) return kLoadFailed;
    const double zu = random_part(ctx, in.z, r->z_width, subject);
    // The slopes' part of the linear predictor, common to the categories.
    double slopes = 0.0;
    // beta holds the u cutpoints first, then the slopes, so plain column c pairs with beta[u + c -
    // 1]; column 0, the intercept, is skipped.
    if (beta != nullptr)
        for (int32_t c = 1; c < q; ++c) slopes += in.x[c] * beta[u + c - 1];
    const double tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12;
    const double category = std::trunc(in.response);
    if (!(in.weight > 0)) return kLoadFailed;
    const double root_weight = std::sqrt(in.weight);
    for (int32_t i = 0; i < u; ++i) {
        const int64_t row = o + i;
        double* x = r->subject_design + row * width;
        std::fill(x, x + width, 0.0);
        x[i] = 1.0;
        for (int32_t c = 1; c < q; ++c) x[u + c - 1] = in.x[c];
        copy_z(r, row, in.z);
        const double eta = (beta != nullptr ? beta[i] : 0.0) + slopes + in.offset + zu;
        double F, F1, F2;
        // The slope divides both the pseudo-response and the scale below, so a flat tail of the
        // link fails the load instead of producing huge values.
        if (!cumulative_link_terms(ctx->link, eta, &F, &F1, &F2) || !std::isfinite(F1) || std::fabs(F1) < tol)
            return kLoadFailed;
        // Category 1 of k = 4 gives the responses 0, 1, 1.
        const double y = category <= i ? 1.0 : 0.0;
        r->row_response[row] = y;
        r->row_offset[row] = in.offset;
        r->row_trials[row] = in.trials;
        r->row_eta[row] = eta;
        r->row_mean[row] = F;
        r->row_variance[row] = F * (1.0 - F);
        // A weight of 4 halves the scale, which divides the observation's block of R by 4.
        r->row_pseudo_scale[row] = 1.0 / (F1 * root_weight);
        // The offset is part of eta but not of the linear model's mean.
        r->row_pseudo_response[row] = (y - F) / F1 + eta - in.offset;
    }
    *position = o + u;
    return kLoadOk;
}

}  // namespace ovr::peltrax
