#include "peltrax/data/link_values.h"

#include <bit>
#include <cmath>
#include <utility>

#include "common/host/abi/records_core.h"
#include "common/host/abi/service_stubs.h"
#include "common/numeric/numeric_status.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/records/step_services.h"

namespace ovr::peltrax {
struct LinkSearch;
namespace {

constexpr double kSmallEta = 1.053671212772351e-8;
constexpr int kNewtonSteps = 50;
constexpr int32_t kGridPoints = 100;

double ordinary() { return numeric::ordinary_missing(); }
bool missing(double x) { return !std::isfinite(x); }

void step_back_n(PelFitContext* ctx) {
    if (ctx->sym_n != nullptr && ctx->sym_n->value != nullptr) *static_cast<double*>(ctx->sym_n->value) -= 1;
}

// Runs the statements; a status of 3 or more ends the step. A run that only
// probes the link (quiet) reports no invalid operation: its caller takes a
// missing result as "no link value" and goes on without it.
bool run_statements(PelFitContext* ctx, bool derivatives, bool quiet = false) {
    int32_t errors = 0, status = 0;
    const int32_t run = derivatives ? hostProgRunChecked(0, 0, 0, 1, 1, 1, 1, 1, &errors, &status, ctx->program)
                                    : hostProgRun(ctx->program);
    if (run != 0) {
        if (!quiet || run >= 3) hostProgReportError(run);
        if (run >= 3) exit_procedure(kStepError, 0, ctx->program);
    }
    return run == 0 && errors == 0;
}

double mean_value(const PelFitContext* ctx) { return ctx->sym_mu != nullptr ? ctx->cell_mu : ordinary(); }

double slope_value(const PelFitContext* ctx) {
    const ::DerivativeProgram* dp = ctx->d_mean[0];
    if (dp == nullptr || dp->count == 0 || dp->entries == nullptr || dp->entries[0] == nullptr ||
        dp->entries[0]->value == nullptr)
        return ordinary();
    return *static_cast<const double*>(dp->entries[0]->value);
}

double variance_value(PelFitContext* ctx) {
    const auto* s = ctx->sym_variance != nullptr
                        ? ctx->sym_variance
                        : static_cast<const ::ProgramSymbol*>(hostProgFindVar("_VARIANCE_", 10, ctx->program));
    if (s != nullptr && s->value != nullptr && s->type == kProgTypeNumeric) return *static_cast<double*>(s->value);
    return ctx->cell_variance;
}

// The limit of the mean at eta = .M (minus) or .I (plus); false when the link
// has none (the mean is then the ordinary missing value).
bool limit_of_link(const PelFitContext* ctx, bool plus, double* mu) {
    switch (ctx->link) {
        case kLinkLogit:
        case kLinkCumLogit:
        case kLinkCloglog:
        case kLinkCumCll:
        case kLinkLoglog:
        case kLinkCumLoglog:
        case kLinkProbit:
        case kLinkCumProbit:
            *mu = plus ? 1.0 : 0.0;
            return true;
        case kLinkLog:
        case kLinkGlogit:
            *mu = plus ? missing_plus_infinity() : 0.0;
            return true;
        case kLinkReciprocal:
            *mu = 0.0;
            return true;
        case kLinkPowerMinus2:
            if (!plus) return false;
            *mu = 0.0;
            return true;
        case kLinkPower: {
            const double lambda = ctx->link_exponent;
            if (std::fabs(lambda) < ctx->bounds->small) {
                *mu = plus ? missing_plus_infinity() : 0.0;
                return true;
            }
            const double v = std::pow(plus ? 10.0 : -10.0, 1.0 / lambda);
            if (std::isnan(v)) return false;
            *mu = v > 1 ? missing_plus_infinity() : v < -1 ? missing_minus_infinity() : (v == 1 || v == -1) ? v : 0.0;
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

double missing_plus_infinity() { return std::bit_cast<double>(missing_letter_bits('I')); }
double missing_minus_infinity() { return std::bit_cast<double>(missing_letter_bits('M')); }
bool is_missing_kind(double x, char letter) { return std::bit_cast<uint64_t>(x) == missing_letter_bits(letter); }

double inverse_link_value(PelFitContext* ctx, double eta, double* derivative, LinkEstimateRow* row) {
    const bool minus = is_missing_kind(eta, 'M'), plus = is_missing_kind(eta, 'I');
    if (ctx->link == kLinkIdentity && row == nullptr) {
        if (derivative != nullptr) *derivative = 1.0;
        if (!missing(eta)) return eta;
        return minus ? missing_minus_infinity() : plus ? missing_plus_infinity() : ordinary();
    }
    if (derivative != nullptr) *derivative = ordinary();
    if (row != nullptr) row->abs_derivative = row->scale_term = row->variance_term = ordinary();
    if (!missing(eta)) {
        const double saved = ctx->cell_linp, saved_calcmu = ctx->cell_calcmu;
        ctx->cell_linp = eta;
        ctx->cell_calcmu = 1;
        const bool with = derivative != nullptr || row != nullptr;
        for (int32_t pass = 0; pass < statement_runs(ctx); ++pass) {
            if (with) step_back_n(ctx);
            run_statements(ctx, with);
        }
        ctx->cell_linp = saved;
        ctx->cell_calcmu = saved_calcmu;
    } else if (minus || plus) {
        double mu = ordinary();
        if (!limit_of_link(ctx, plus, &mu)) mu = ordinary();
        ctx->cell_mu = mu;
        return mu;
    } else {
        return ordinary();
    }
    const double mu = mean_value(ctx);
    const double d = slope_value(ctx);
    if (derivative != nullptr) *derivative = d;
    if (row != nullptr) {
        const double ad = missing(d) ? ordinary() : std::fabs(d);
        row->abs_derivative = ad;
        double var = ctx->dist == kDistMultinomial ? (missing(mu) ? ordinary() : mu * (1 - mu)) : variance_value(ctx);
        double scale = !missing(var) && var > 0 && !missing(ad) && ad > ctx->singular ? std::sqrt(var) / ad : ordinary();
        row->variance_term = var;
        row->scale_term = scale;
    }
    return mu;
}

// The grid of a mean the statements assign: where it is defined, whether it
// rises or falls along the linear predictor, and its values on 100 points.
// A mean far from the start (300 under exp()) is then reached by Newton
// steps from the grid point next to it, not from 0.
struct LinkSearch {
    int32_t state = 0;  // 1 rising, 2 falling, 3 neither
    double lower = 0, upper = 0, step = 0;
    double means[kGridPoints] = {};
    int16_t signs[kGridPoints] = {};
};

namespace {

// One run at eta: the mean, or false when the run fails or leaves it missing.
bool mean_at(PelFitContext* ctx, double eta, bool derivatives, double* mu) {
    ctx->cell_linp = eta;
    step_back_n(ctx);
    if (!run_statements(ctx, derivatives, true)) return false;
    *mu = mean_value(ctx);
    return !missing(*mu);
}

// How far the linear predictor goes up (sign 1) or down (sign -1) before the
// mean passes the largest response ratio or stops changing; false when the
// statements give no mean there.
bool probe(PelFitContext* ctx, double sign, double ymax, double* end) {
    double eta = sign * kSmallEta, previous = 0, mu = 0;
    int32_t i = 0;
    bool good = false;
    for (;;) {
        if (!mean_at(ctx, eta, sign > 0, &mu)) {
            if (i > 0) break;
            eta += sign;
            // A mean missing at the start as well as a step further: none.
            if (!mean_at(ctx, eta, sign > 0, &mu)) return false;
        }
        good = true;
        if (std::fabs(mu) > ymax || (i > 0 && std::fabs(mu - previous) < 1e-6)) break;
        if (++i > 1000) return false;
        eta = sign * std::exp(i * 0.6931471805599453);
        previous = mu;
        good = false;
    }
    if (!good && i == 1) return false;
    *end = sign * std::exp((good ? i : i - 1) * 0.6931471805599453);
    return true;
}

LinkSearch* build_search(PelFitContext* ctx, LinkSearch* g) {
    const GroupData* d = ctx->data;
    double ymax = 1;
    if (d != nullptr && d->smallest_ratio <= d->largest_ratio)
        ymax = std::max(std::fabs(d->smallest_ratio), std::fabs(d->largest_ratio));
    if (!probe(ctx, 1, ymax, &g->upper) || !probe(ctx, -1, ymax, &g->lower)) return nullptr;
    g->step = (g->upper - g->lower) / kGridPoints;
    for (int32_t k = 0; k < kGridPoints; ++k) {
        if (!mean_at(ctx, g->lower + k * g->step, true, &g->means[k])) return nullptr;
        const double slope = slope_value(ctx);
        g->signs[k] = !missing(slope) && slope < 0 ? 2 : 1;
        if (k == 0) g->state = g->signs[0];
        else if (g->signs[k] != g->signs[k - 1]) g->state = 3;
    }
    return g;
}

bool brackets(int16_t sign, double a, double m, double b) { return sign == 1 ? a < m && m < b : b < m && m < a; }

// The grid point nearest the mean among those that bracket it; the given
// start when none does.
double grid_start(const LinkSearch& g, double m, double start) {
    const double* v = g.means;
    if (g.state == 3) {
        for (int32_t k = kGridPoints - 1; k >= 2 && g.signs[k] == g.signs[k - 1]; --k)
            if (brackets(g.signs[k], v[k - 1], m, v[k]))
                return g.lower + (std::fabs(v[k] - m) <= std::fabs(v[k - 1] - m) ? k : k - 1) * g.step;
        return start;
    }
    for (int32_t a = kGridPoints / 2, b = kGridPoints / 2; a > 0 && b < kGridPoints; --a, ++b) {
        if (!brackets(int16_t(g.state), v[a - 1], m, v[b])) continue;
        int32_t at = 0;
        if (std::fabs(v[b] - m) <= std::fabs(v[a - 1] - m))
            at = std::fabs(v[b - 1] - m) <= std::fabs(v[b] - m) ? b - 1 : b;
        else
            at = std::fabs(v[a] - m) <= std::fabs(v[a - 1] - m) ? a : a - 1;
        return g.lower + at * g.step;
    }
    return start;
}

// The start of the Newton steps for the mean m: from the group's grid, built
// once per group (a search without a group builds its own).
double search_start(PelFitContext* ctx, double m, double start) {
    GroupData* d = ctx->data;
    LinkSearch local;
    LinkSearch* g = d != nullptr ? d->link_search : nullptr;
    if (g == nullptr) {
        LinkSearch* made = d != nullptr ? group_new<LinkSearch>(ctx, 1) : &local;
        if (made == nullptr) return start;
        *made = LinkSearch{};
        g = build_search(ctx, made);
        // A grid that cannot be built is not tried again for the group.
        if (d != nullptr) d->link_search = g != nullptr ? g : made;
        if (g == nullptr) made->state = -1;
    }
    if (g == nullptr || g->state <= 0) return start;
    return grid_start(*g, m, start);
}

}  // namespace

double link_value(PelFitContext* ctx, double start, double mean) {
    const double saved_calcmu = ctx->cell_calcmu;
    double result = ordinary();
    if (!ctx->specials->mu_assigned) {
        // A mean outside the range of the link (a count above 1 under the
        // logit) has no link value: a missing result, no note about a line of
        // statements the procedure wrote itself.
        ctx->cell_mean = mean;
        ctx->cell_calcmu = 0;
        run_statements(ctx, false, true);
        step_back_n(ctx);
        result = ctx->cell_eta;
        if (const auto* eta = static_cast<const ::ProgramSymbol*>(hostProgFindVar("_ETA_", 5, ctx->program));
            eta != nullptr && eta->value != nullptr && eta->type == kProgTypeNumeric)
            result = *static_cast<const double*>(eta->value);
    } else {
        // Newton steps on the statements' mean, from the grid point nearest it.
        ctx->cell_calcmu = 1;
        const double saved_linp = ctx->cell_linp;
        start = search_start(ctx, mean, start);
        ctx->cell_linp = saved_linp;
        double eta = std::fabs(start) < kSmallEta ? kSmallEta : start;
        for (int step = 0; step < kNewtonSteps; ++step) {
            ctx->cell_linp = eta;
            step_back_n(ctx);
            if (!run_statements(ctx, true, true) || missing(mean_value(ctx))) break;
            const double d = slope_value(ctx);
            if (missing(d) || std::fabs(d) < ctx->singular) break;
            const double next = eta + (mean - mean_value(ctx)) / d;
            double change = std::fabs(next - eta);
            const double size = 0.5 * std::fabs(next + eta);
            if (size > ctx->singular) change /= size;
            eta = next;
            if (change < 1e-6) {
                result = eta;
                break;
            }
        }
    }
    ctx->cell_calcmu = saved_calcmu;
    return result;
}

void ilink_estimate(PelFitContext* ctx, LinkEstimateRow* row, bool on, bool with_limits) {
    // A link taken from the data: an estimate has no observation of its own,
    // so it takes the link every used observation shares (the values of one
    // of them put back for the statements that choose it); under links that
    // differ it has no mean.
    if (on && ctx->link == kLinkByObs) {
        const int64_t number = shared_link_observation(ctx);
        if (number <= 0) on = false;
        else select_observation_codes(ctx, number);
    }
    if (!on || missing(row->estimate)) {
        row->mean = row->mean_std_error = row->mean_lower = row->mean_upper = ordinary();
        return;
    }
    if (with_limits) {
        double lo = inverse_link_value(ctx, row->lower, nullptr, nullptr);
        double hi = inverse_link_value(ctx, row->upper, nullptr, nullptr);
        if (!missing(lo) && !missing(hi)) {
            if (hi < lo) std::swap(lo, hi);
        } else {
            if (is_missing_kind(lo, 'I')) std::swap(lo, hi);
            if (is_missing_kind(hi, 'M')) std::swap(lo, hi);
        }
        row->mean_lower = lo;
        row->mean_upper = hi;
    }
    row->mean = inverse_link_value(ctx, row->estimate, nullptr, row);
    row->mean_std_error = !missing(row->std_error) && !missing(row->abs_derivative) && !missing(row->mean)
                              ? row->std_error * row->abs_derivative
                              : ordinary();
}

}  // namespace ovr::peltrax
