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
    double alpha = 0.05;
};

// The values of one variant (0 marginal, 1 conditional) from the fit.
// Returns 0, or 1 when the rows or a factor of V_i fail.
int32_t kor_prediction_values(KorFitContext* ctx, int32_t variant, KorPredictions* out);

// Writes the OUTPM= (variant 0) or OUTP= (variant 1) data set when the MODEL
// statement names it. Returns 0 or the host's status of a failed write.
int32_t kor_predicted_residuals(KorFitContext* ctx, int32_t variant);
