/*
 * Turns the counts and sums of squares of one linear fit into the named criteria shown beside its
 * graphs. Cleaned SSE, its share of the total and the mean squared error are computed first, and
 * the criteria are built from these three. A criterion whose condition fails gets the missing
 * value or 0, so the list keeps its length and order.
 */
#include "peltrax/graphics/diagnostics_summary.h"

#include <cmath>

#include "common/host/float_utils.h"

namespace ovr::peltrax {
namespace {

// Sums of squares below the double's resolution are rounding left over from
// a perfect fit.
constexpr double kTinySum = 1.110223024625157e-16;

double cleaned(double x) { return x < kTinySum ? 0.0 : x; }

}  // namespace

double diagnostics_mse(const DiagnosticsFit& fit) {
    const double sse = cleaned(fit.sse);
    if (!(fit.error_df > 0)) return 0.0;
    const double mse = sse / fit.error_df;
    return mse >= 0 ? mse : 0.0;
}

std::vector<PlotNumber> diagnostics_fit_summary(const DiagnosticsFit& fit) {
    const double miss = missing_value();
    const double N = fit.n, P = fit.p;
    const double sse = cleaned(fit.sse), sst = fit.sst;
    const double mse = diagnostics_mse(fit);
    // The residual share of the total, the quantity most criteria scale.
    const bool has_total = sst > 0;
    const double share = has_total ? sse / sst : miss;
    const double rsquare = has_total && share <= 1 ? 1 - share : miss;
    const double sigma_full = has_total && N > P ? share / (N - P) : 0.0;
    // With this fit's own sigma the quotient is N - P, so Cp comes out as P: N = 20, P = 3 and
    // share 0.17 give sigma 0.01 and 17 - 20 + 6 = 3.
    const double cp = sigma_full != 0 ? share / sigma_full - N + 2 * P : miss;
    const double adjrsq = N > P && !std::isnan(rsquare) ? 1 - (N - 1) * share / (N - P) : 0.0;
    const double jp = N > P ? mse * (P + N) / N : miss;
    const double pc = N > P && has_total ? (N + P) * share / (N - P) : miss;
    const double rmse = N > P ? std::sqrt(mse) : 0.0;
    const double sp = N - 1 > P ? mse / (N - P - 1) : miss;
    const double gmsep = N - 1 > P ? (N + 1) * (N - 2) * sp / N : miss;
    const double fit_term = sse > 0 ? N * std::log(sse / N) : miss;
    const double aic = sse > 0 ? fit_term + 2 * P : miss;
    const double sbc = sse > 0 ? fit_term + P * std::log(N) : miss;
    double bic = miss;
    if (sse > 0 && has_total) {
        // The share cancels when N > P, leaving q = N / (N - P), for example 20 / 17.
        const double q = N * sigma_full / share;
        bic = fit_term + 2 * (P + 2 - q) * q;
    }
    return {{"_EDF", fit.error_df}, {"_MSE", mse},   {"_RSQUARE", rsquare}, {"_SIGMAFULL", sigma_full},
            {"_CP", cp},            {"_ADJRSQ", adjrsq}, {"_JP", jp},     {"_PC", pc},
            {"_RMSE", rmse},        {"_SP", sp},     {"_GMSEP", gmsep},     {"_AIC", aic},
            {"_SBC", sbc},          {"_BIC", bic},   {"_SST", fit.sst}};
}

}  // namespace ovr::peltrax
