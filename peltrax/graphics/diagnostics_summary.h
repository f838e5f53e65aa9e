// The summary of a linear fit that the diagnostics panel and the fit plots
// show beside their graphs: error df, mean squared error, R-square and its
// adjusted form, Mallows' Cp and the other selection criteria, as the
// dynamic variables "_EDF" ... "_SST" of the plot request.
#pragma once

#include <cstdint>
#include <vector>

namespace ovr::peltrax {

struct DiagnosticsFit {
    double n;          // observations used
    double p;          // design columns
    double error_df;   // n less the non-singular design columns
    double sse;        // residual sum of squares (values below 2^-53 count as 0)
    double sst;        // corrected total sum of squares
};

struct PlotNumber {
    const char* name;
    double value;  // the ordinary missing value where it does not apply
};

// MSE = SSE / error df (0 without error df); then, in this order, "_EDF",
// "_MSE", "_RSQUARE", "_SIGMAFULL", "_CP", "_ADJRSQ", "_JP", "_PC", "_RMSE",
// "_SP", "_GMSEP", "_AIC", "_SBC", "_BIC" and "_SST".
std::vector<PlotNumber> diagnostics_fit_summary(const DiagnosticsFit& fit);

// The mean squared error of the summary: SSE / error df when the df are
// positive and the quotient is not negative, else 0.
double diagnostics_mse(const DiagnosticsFit& fit);

}  // namespace ovr::peltrax
