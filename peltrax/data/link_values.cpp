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
namespace {

constexpr double kSmallEta = 1.053671212772351e-8;
constexpr int kNewtonSteps = 50;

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
        // Newton steps on the statements' mean.
        ctx->cell_calcmu = 1;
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
