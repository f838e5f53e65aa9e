// The likelihood of a multinomial response without random effects, for
// cumulative links (P(Y <= j) = F(eta_j), the cut points leading the
// parameters) and for generalized logits (P(Y = j) = g_j / sum g), with its
// gradient and its observed or expected Hessian.
#include <cmath>
#include <cstring>

#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"

namespace ovr::peltrax {
namespace {

// Accumulates the log likelihood, gradient and Hessian of a categorical response one observation
// at a time. The pass at the end loads each observation and hands its response, weight and
// frequency to a per-observation step, which picks the cumulative or the generalized-logit
// routine. Both routines read the category values and derivatives held in the context and add to
// sums that nothing here clears. The request level decides the depth: below 2 only the log
// likelihood, at 2 the gradient too, from 3 the Hessian. A nonzero return refuses the observation
// and ends the pass.
constexpr double kHuge = 1.3407807929942596e154;
constexpr double kTinyX = 1.110223024625157e-16;

bool kept(const PelFitContext* ctx, const MultinomialTerms* mt, int32_t u) {
    return mt->all_columns || ctx->fixed_pivot_mask == nullptr || ctx->fixed_pivot_mask[u] == '1';
}

// Index into a lower triangle packed by rows, valid for s <= r: at(2, 1) = 3 + 1 = 4.
inline int64_t at(int64_t r, int64_t s) { return r * (r + 1) / 2 + s; }

int32_t cumulative_terms(PelFitContext* ctx, MultinomialTerms* mt, int32_t y, double c, double* H) {
    const int32_t k = mt->category_count;
    const int32_t cuts = k - 1;
    const int32_t p = ctx->fixed_column_count;
    const double tol = ctx->singular_tolerance;
    const double* F = ctx->category_values;
    const double* F1 = ctx->category_d1;
    const double* F2 = ctx->category_d2;
    const double* x = ctx->engine_obs->x;
    const int32_t level = ctx->request_level;
    // This must pass before the log and the divisions below: with the order test on, each category
    // probability is then at least about tol. F = (0.2, 0.7) gives e = (0.2, 0.5, 0.3).
    if (check_cutpoints(F, tol, cuts, mt->cumulative)) return level;
    double* e = mt->probabilities;
    for (int32_t j = 0; j < k; ++j)
        e[j] = j == 0 ? F[0] : j == k - 1 ? 1.0 - F[k - 2] : F[j] - F[j - 1];
    DistributionAccumulator* acc = ctx->dist_set->accumulators;
    if (acc != nullptr) acc->loglik_sum += c * std::log(e[y]);
    if (level < 2) return 0;
    // The parameters: cut points 0 .. k-2, then the kept columns 1 .. p-1.
    // a(j, t) is d eta_j / d theta_t.
    const int32_t n = ctx->optim->param_count;
    // Columns other than the cut points have the same derivative x[col] for every j, so one slope
    // serves all the cumulative probabilities.
    auto a = [&](int32_t j, int32_t t, int32_t col) {
        return t < cuts ? mt->cut_matrix[static_cast<int64_t>(j) * cuts + t] : x[col];
    };
    // Parameter t's design column (for t >= cuts).
    int32_t cols[256];
    int32_t count = cuts;
    // Starts at 1 because the cut points stand in for column 0. cols is indexed by parameter
    // number, so its first `cuts` entries stay unset and must not be read.
    for (int32_t u = 1; u < p && count < n && count < 256; ++u)
        if (kept(ctx, mt, u)) cols[count++] = u;
    // Derivative of e[j], a difference of neighbouring cumulative probabilities; the first and
    // last categories have one term only. Summed over j it telescopes to zero.
    auto de = [&](int32_t j, int32_t t) {
        const int32_t col = t < cuts ? 0 : cols[t];
        double v = 0.0;
        if (j < k - 1) v += F1[j] * a(j, t, col);
        if (j > 0) v -= F1[j - 1] * a(j - 1, t, col);
        return v;
    };
    double* g = ctx->optim->gradient;
    for (int32_t j = 0; j < k; ++j) {
        // The -1 adds nothing in total, since the de(j, t) sum to zero over j. With y = 1 and e =
        // (0.2, 0.5, 0.3), d is (-1, 1, -1), and -de0 + de1 - de2 = 2 de1 = de1 / e[1].
        const double d = mt->indicators[j] / e[j] - 1.0;
        for (int32_t t = 0; t < count; ++t) {
            const double term = d * de(j, t);
            if (std::fabs(term) > tol) g[t] += c * term;
        }
    }
    if (level < 3 || H == nullptr) return 0;
    for (int32_t j = 0; j < k; ++j) {
        const double d = mt->indicators[j] / e[j] - 1.0;
        for (int32_t r = 0; r < count; ++r) {
            const double er = de(j, r);
            const int32_t cr = r < cuts ? 0 : cols[r];
            for (int32_t s = 0; s <= r; ++s) {
                const double es = de(j, s);
                const int32_t cs = s < cuts ? 0 : cols[s];
                double J;
                if (ctx->scoring) {
                    // The expected form: replacing the indicator by its mean e[j] turns the
                    // observed first term into this one and makes d, and with it the
                    // second-derivative term, vanish.
                    J = -er * es / e[j];
                } else {
                    J = -(mt->indicators[j] / (e[j] * e[j])) * er * es;
                    double second = 0.0;
                    if (j < k - 1) second += F2[j] * a(j, r, cr) * a(j, s, cs);
                    if (j > 0) second -= F2[j - 1] * a(j - 1, r, cr) * a(j - 1, s, cs);
                    J += d * second;
                }
                // J is a second derivative of the log likelihood and is subtracted, so H belongs
                // to minus the log likelihood while g keeps the sign of the log likelihood.
                if (std::fabs(J) > tol) H[at(r, s)] -= c * J;
            }
        }
    }
    return 0;
}

int32_t glogit_terms(PelFitContext* ctx, MultinomialTerms* mt, int32_t y, double c, double* H) {
    const int32_t k = mt->category_count;
    const int32_t p = ctx->fixed_column_count;
    const double tol = ctx->singular_tolerance;
    const double* gv = ctx->category_values;
    const double* t1 = ctx->category_d1;
    const double* z = ctx->category_d2;
    const double* x = ctx->engine_obs->x;
    const int32_t level = ctx->request_level;
    double S = 0.0;
    for (int32_t j = 0; j < k; ++j) S += gv[j];
    double* e = mt->probabilities;
    for (int32_t j = 0; j < k; ++j) e[j] = gv[j] / S;
    // Every category is tested, not just the observed one. The negated comparison also refuses a
    // NaN e[y].
    if (check_cutpoints(e, tol, k, 0) || !(e[y] > tol)) return level;
    DistributionAccumulator* acc = ctx->dist_set->accumulators;
    if (acc != nullptr) acc->loglik_sum += c * std::log(e[y]);
    if (level < 2) return 0;
    // Spacing of the categories' parameter blocks; it has to equal the number of columns kept()
    // accepts, or the blocks would overlap or leave gaps.
    const int32_t block = mt->all_columns ? p : ctx->fixed_param_count;
    double* g = ctx->optim->gradient;
    int32_t offset = 0;
    for (int32_t j = 0; j < k; ++j) {
        // The reference category has no parameters and does not advance the offset: with k = 3,
        // reference 1 and block 4, categories 0 and 2 start at 0 and 4.
        if (j == mt->reference_category) continue;
        const double D = j == y ? ((1 - e[y]) / e[y]) * (t1[y] / S) : -t1[j] / S;
        int32_t pos = offset;
        for (int32_t u = 0; u < p; ++u)
            if (kept(ctx, mt, u)) g[pos++] += c * D * x[u];
        offset += block;
    }
    if (level < 3 || H == nullptr) return 0;
    int32_t off_l = 0;
    for (int32_t l = 0; l < k; ++l) {
        if (l == mt->reference_category) continue;
        int32_t off_m = 0;
        for (int32_t m = 0; m <= l; ++m) {
            if (m == mt->reference_category) continue;
            double h;
            // Second derivatives of log(g_y / S) in eta_l and eta_m. When g and its two
            // derivatives are equal, as for an exponential link, both diagonal forms reduce to
            // -e(1 - e), for example -0.1875 at e = 0.25.
            if (l != m) h = t1[l] * t1[m] / (S * S);
            else if (l == y) h = (z[l] - t1[l] * t1[l] / S * (1 + 1 / e[l])) * (1 - e[l]) / (e[l] * S);
            else h = (t1[l] * t1[l] / S - z[l]) / S;
            int32_t row = off_l;
            for (int32_t u = 0; u < p; ++u) {
                if (!kept(ctx, mt, u)) continue;
                // A negligible x[u] skips the products only; row still advances below, which keeps
                // later columns in their places.
                if (std::fabs(x[u]) > kTinyX) {
                    int32_t col = off_m;
                    for (int32_t v = 0; v < p; ++v) {
                        if (!kept(ctx, mt, v)) continue;
                        // A diagonal block is filled up to its diagonal only. Blocks with m < l
                        // lie wholly below it and are filled in full.
                        if (l == m && col > row) break;
                        H[at(row, col)] -= c * x[u] * x[v] * h;
                        ++col;
                    }
                }
                ++row;
            }
            off_m += block;
        }
        off_l += block;
    }
    return 0;
}

}  // namespace

// Returns 1 when a value lies outside [x, 1 - x] or, under order_test, exceeds its predecessor by
// less than x; an empty list passes.
int32_t check_cutpoints(const double* v, double x, int32_t n, int32_t order_test) {
    for (int32_t i = 0; i < n; ++i) {
        if (v[i] < x || v[i] > 1 - x) return 1;
        if (order_test && i > 0 && v[i] - v[i - 1] < x) return 1;
    }
    return 0;
}

// Needs the context's category values to be those of this observation already. y is a zero-based
// category, and one outside 0 .. k-1 is refused before it can index the arrays. mt->work must hold
// k + 4 doubles.
int32_t multinomial_obs_terms(PelFitContext* ctx, int32_t y, double w, double f, double* H) {
    MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
    if (mt == nullptr || ctx->engine_obs == nullptr) return ctx->request_level;
    const int32_t k = mt->category_count;
    if (y < 0 || y >= k) return ctx->request_level;
    std::memset(mt->indicators, 0, static_cast<size_t>(k) * sizeof(int32_t));
    mt->indicators[y] = 1;
    std::memset(mt->work, 0, static_cast<size_t>(k + 4) * sizeof(double));
    const double c = w * f;
    return mt->cumulative ? cumulative_terms(ctx, mt, y, c, H) : glogit_terms(ctx, mt, y, c, H);
}

int32_t fixed_only_derivs_multinomial(PelFitContext* ctx) {
    MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
    if (mt == nullptr) return 0;
    const int32_t level = ctx->request_level;
    // The status tells the caller which level of request failed, and the objective, when there is
    // one, is set to kHuge.
    auto fail = [&]() {
        if (ctx->optim != nullptr) ctx->optim->objective = kHuge;
        return level >= 3 ? kEngineHessianFailed : level == 2 ? kEngineGradientFailed
                                                              : kEngineSingular;
    };
    // The storage tests come before single_obs_mode is changed, so their early returns have
    // nothing to restore.
    if (level >= 2 && (ctx->optim == nullptr || ctx->optim->gradient == nullptr)) return fail();
    double* H = nullptr;
    if (level >= 3) {
        // With all columns in use the Hessian goes to a store of its own, while the gradient still
        // goes to optim->gradient.
        H = mt->all_columns ? mt->hessian_store : ctx->optim->hessian;
        if (H == nullptr) return fail();
    }
    const EngineCallees* calls = engine_callees(ctx);
    const uint8_t single = ctx->single_obs_mode;
    ctx->single_obs_mode = 1;
    int32_t status = 0;
    // The first failure ends the loop without returning, so the saved mode is put back below; the
    // sums then hold only part of the data.
    for (int64_t k = 0; k < ctx->obs_count && status == 0; ++k) {
        if (calls->load_observation(ctx, k) != 0) {
            status = fail();
            break;
        }
        const EngineObservation* o = ctx->engine_obs;
        if (multinomial_obs_terms(ctx, static_cast<int32_t>(o->y), o->w, o->f, H) != 0)
            status = fail();
    }
    ctx->single_obs_mode = single;
    return status;
}

}  // namespace ovr::peltrax
