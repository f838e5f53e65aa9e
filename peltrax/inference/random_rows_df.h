// The prediction-error covariance of rows over the fixed effects and the
// random-effects solution of a linear mixed model, and its derivatives by
// the covariance parameters, from the terms of each subject: what the
// Satterthwaite-type degrees of freedom of such rows need.
//
// With C the inverse of the mixed-model equations' matrix
// M = [X Z]'R^-1[X Z] + diag(0, G^-1) (on the data's scale), a row l over
// (b, u) has c = C l with c_b = Cov(b) m, m = l_b - sum_s GA_s' l_s, and
// c_u(s) = G w_s, w_s = (I - B_s G) l_s - A_s c_b (A_s = Z_s'V_s^-1 X_s,
// B_s = Z_s'V_s^-1 Z_s). Since dC = -C dM C:
//   d(l_1'C l_2)/d(theta_j) = sum_s w_s(1)' dG_j w_s(2)   (a G-side parameter)
//   d(l_1'C l_2)/d(phi)     = (l_1'C l_2 - sum_s w_s(1)' G w_s(2)) / phi
// for R = phi R_0 (phi the residual scale; the only R-side parameter served).
#pragma once

#include <cstdint>
#include <vector>

#include "peltrax/inference/kr_terms.h"

namespace ovr::peltrax {

struct PelFitContext;

struct RandomRowsInput {
    int32_t k = 0;  // rows
    int32_t p = 0;  // fixed-effects columns (non-singular)
    int32_t q = 0;  // random-effect columns per subject
    int32_t subjects = 0;
    const double* lb = nullptr;  // k x p: the rows' fixed-effects coefficients
    const double* lr = nullptr;  // k x subjects x q: their random-effects coefficients
    const double* cb = nullptr;  // packed p: model-based covariance of b, data scale
    // Per subject, in the optimiser's ratio form (V and G divided by phi):
    const double* a = nullptr;  // subjects x q x p: Z'V^-1 X
    const double* b = nullptr;  // subjects x q x q: Z'V^-1 Z
    const double* g = nullptr;  // q x q dense G
    double phi = 1.0;           // the scale that V and G are divided by
    double residual = 1.0;      // the residual scale of R = residual R_0
    // The parameters: per parameter a dense q x q dG/d(theta) on the data's
    // scale, or null for the residual scale.
    int32_t params = 0;
    const double* const* dg = nullptr;
};

struct RandomRowsTerms {
    std::vector<double> cov;     // packed k: L C L'
    std::vector<double> derivs;  // params x packed k: d(L C L')/d(theta_j)
};

// False when the inputs do not fit together.
bool random_rows_terms(const RandomRowsInput& in, RandomRowsTerms* out);

// Satterthwaite-type df of each row and of the k rows together (the
// eigenvalue form), with the asymptotic covariance W (packed, order params)
// of the parameters, each bounded to [1, limit].
struct RandomRowsDf {
    std::vector<double> row_df;
    double joint_df = 0;
};
RandomRowsDf random_rows_satterthwaite(const RandomRowsTerms& t, int32_t k, int32_t params,
                                       const double* w, double limit);

// The rows of a statement on a pseudo-likelihood fit, with the subjects'
// terms of its final linear mixed model (ratio form, over the kept columns).
struct RandomRowsFit {
    int32_t k = 0;
    const double* l = nullptr;   // k x all fixed-effects columns
    const double* lr = nullptr;  // k x subjects x q
    const std::vector<int32_t>* kept = nullptr;
    int32_t q = 0, subjects = 0;
    const double* a = nullptr;  // subjects x q x kept: Z'V^-1 X
    const double* b = nullptr;  // subjects x q x q: Z'V^-1 Z
    const double* g = nullptr;  // q x q
};

// The Satterthwaite-type df of the rows from the fit's covariance
// structures and the asymptotic covariance of its parameters. False when
// the fit has no such covariance, or R-side parameters other than a profiled
// residual scale.
bool pl_rows_satterthwaite(PelFitContext* ctx, const RandomRowsFit& f, RandomRowsDf* out);

// The derivatives of G (dense q x q, data scale) by each covariance
// parameter of a pseudo-likelihood fit, null for the profiled residual
// scale; `linear` when every G-side structure is linear in its parameters.
// False when the fit has no asymptotic covariance of its parameters, or
// R-side parameters other than a profiled residual scale.
struct PlGDerivatives {
    std::vector<std::vector<double>> dg;
    std::vector<const double*> dgp;
    double phi = 1.0;  // the profiled scale, else 1
    int32_t params = 0;
    bool linear = true;
};
bool pl_g_derivatives(PelFitContext* ctx, int32_t q, PlGDerivatives* out);

// The Kenward-Roger terms of a pseudo-likelihood fit's final linear mixed
// model from its subjects' terms (f's rows are not read): Phi over the kept
// columns (data scale), Phi_A and dPhi/dtheta. False where
// pl_g_derivatives is, or when a G-side structure is not linear in its
// parameters.
struct PlKrTerms {
    KrTerms terms;
    std::vector<double> phi;
    int32_t params = 0;
    double df_limit = 0;
};
bool pl_kenward_roger_terms(PelFitContext* ctx, const RandomRowsFit& f, PlKrTerms* out);

// The same terms for any covariance structure, G-side or R-side, from each
// subject's V of the final linear mixed model and its first and second
// derivatives by the parameters (on the data's scale: with a profiled scale
// phi, V = phi V_r(theta / phi^a) is differentiated by theta and phi). Under
// DDFM=KENWARDROGER2 the adjusted covariance also carries the second form's
// term of the second derivatives (kr_sums_want_second_form). False
// when the fit has no asymptotic covariance of its parameters, or a subject
// cannot be loaded, inverted or differentiated.
bool pl_kenward_roger_subject_terms(PelFitContext* ctx, const std::vector<int32_t>& kept, PlKrTerms* out);

}  // namespace ovr::peltrax
