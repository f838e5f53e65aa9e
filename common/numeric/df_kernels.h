// Scalar kernels of the approximate denominator degrees of freedom of linear
// combinations L b, shared by both procedures: each procedure forms the
// matrix pieces from its own records and hands the scalars here.
//
// - Kenward-Roger: from the rank l of L and the sums
//     A1 = sum_ij w_ij tr(Theta D_i) tr(Theta D_j),
//     A2 = sum_ij w_ij tr(Theta D_i Theta D_j),
//   (Theta = L'(L Phi L')^- L, D_i = Phi P_i Phi, W = (w_ij) the asymptotic
//   covariance of the covariance parameters) the denominator df and the
//   factor lambda that scales the F statistic.
// - Satterthwaite through the eigen decomposition of L C L': from the
//   eigenvalues and the variance of the variance of each eigen direction.
//
// Degenerate terms give 0 ("cannot be computed"), which the clipping turns
// into 1.
#pragma once

namespace ovr::numeric {

// Clips a degrees-of-freedom value to [1, upper]; upper <= 0 means no upper bound.
double df_clip(double df, double upper);

struct KenwardRogerDf {
    double df = 0;      // before clipping; 0 when it cannot be formed
    double e_star = 0;  // E*, the expectation term of the F scale (0 when not formed)
};

// Denominator df of a test of rank l from A1 and A2; tolerance guards the
// divisions (the caller's singularity tolerance).
KenwardRogerDf kenward_roger_df_from_a1a2(double l, double a1, double a2, double tolerance);

// The F scale lambda = df / (E* (df - 2)) for the clipped df; 0 when df - 2 or
// E* is below the tolerance (the F statistic is then left unscaled).
double kenward_roger_f_scale(double clipped_df, double e_star, double tolerance);

// Satterthwaite df of k directions: eigenvalue lambda_m of L C L' and the
// variance v_m = g_m' W g_m of that direction's variance. Eigenvalues whose
// magnitude is at most `zero` count as zero and contribute nothing; the others
// add nu/(nu - 2), nu = 2 lambda^2 / v, when nu - 2 reaches the tolerance.
// Returns 2E/(E - c) (c the count of non-zero eigenvalues) when E > c, else 0.
double satterthwaite_eigen_df(int k, const double* eigenvalues, const double* direction_variances,
                              double zero, double tolerance);

}  // namespace ovr::numeric
