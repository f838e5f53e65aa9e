// Predicted values and residuals of a KORVEL fit: the OUTP= (conditional,
// x'b + z'u) and OUTPM= (marginal, x'b) data sets, one row per input
// observation with the input variables, the prediction, its standard error,
// df and limits, the raw residual, with VCIRY (marginal only) the residual and
// response scaled by the inverse Cholesky factor of V_i, and with RESIDUAL the
// studentized and Pearson residuals.
#pragma once

#include <cstdint>
#include <vector>

struct KorFitContext;

// Per observation of the BY group (data order); missing where the
// observation took no part in the fit.
struct KorPredictions {
    std::vector<double> pred, stderr_pred, df, lower, upper, resid, student, pearson, scaled, scaled_dep;
    // With REPEATED RCIR, RCIY, RIR, RIY or RDIAG: with R_i = L L', L^-1 and
    // R_i^-1 times the residuals and the responses, and the diagonal of R_i
    // (empty otherwise).
    std::vector<double> r_scaled, r_scaled_dep, r_inverse, r_inverse_dep, r_diag;
    double alpha = 0.05;
};

// The values of one variant (0 marginal, 1 conditional) from the fit.
// Returns 0, or 1 when the rows or a factor of V_i fail.
int32_t kor_prediction_values(KorFitContext* ctx, int32_t variant, KorPredictions* out);

// Whether the REPEATED statement asks for the residuals scaled by R_i.
bool kor_r_residuals_wanted(const KorFitContext* ctx);

// Writes the OUTPM= (variant 0) or OUTP= (variant 1) data set when the MODEL
// statement names it. Returns 0 or the host's status of a failed write.
int32_t kor_predicted_residuals(KorFitContext* ctx, int32_t variant);
