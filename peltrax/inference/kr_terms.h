// The Kenward-Roger adjustment of the covariance of the fixed effects of a
// linear mixed model with G-side covariance parameters and R = phi R_0,
// from the terms of each subject (A_s = Z_s'V_s^-1 X_s, B_s = Z_s'V_s^-1 Z_s
// on the data's scale) and the derivatives of G, whose structures are
// linear in their parameters (the second derivatives of V vanish):
//   P_i  = -X'V^-1 V_i V^-1 X,   Q_ij = X'V^-1 V_i V^-1 V_j V^-1 X,
//   Phi_A = Phi + 2 Phi (sum_ij W_ij (Q_ij - P_i Phi P_j)) Phi,
// Phi = (X'V^-1X)^-1 and W the asymptotic covariance of the parameters.
// For a G-side parameter V_i = Z dG_i Z', so P_i = -sum_s A_s' dG_i A_s and
// Q_ij = sum_s A_s' dG_i B_s dG_j A_s. For the residual scale (V_phi = R_0)
// V^-1 R_0 V^-1 = (V^-1 - V^-1 Z G Z'V^-1) / phi, which gives
//   P_phi   = -(Phi^-1 - sum_s A_s' G A_s) / phi,
//   Q_iphi  = sum_s A_s' dG_i (A_s - B_s G A_s) / phi,
//   Q_phiphi = (Phi^-1 - sum_s (2 A_s' G A_s - A_s' G B_s G A_s)) / phi^2.
// The derivatives of Phi, D_i = -Phi P_i Phi, are what the df of rows of L
// read. Structures that are not linear in their parameters (AR(1), CSH, UN
// with correlations, spatial) add the second derivatives of V:
//   Q_ij -= X'V^-1 V_ij V^-1 X / 4,
// summed subject by subject from V and its derivatives (kr_sums_*).
#pragma once

#include <cstdint>
#include <vector>

namespace ovr::peltrax {

struct KrInput {
    int32_t p = 0;  // fixed-effects columns (non-singular)
    int32_t q = 0;  // random-effect columns per subject
    int32_t subjects = 0;
    const double* a = nullptr;    // subjects x q x p, data scale
    const double* b = nullptr;    // subjects x q x q, data scale
    const double* g = nullptr;    // q x q dense G, data scale
    const double* phi = nullptr;  // packed p: (X'V^-1X)^-1
    double residual = 1.0;        // phi of R = phi R_0
    int32_t params = 0;
    const double* const* dg = nullptr;  // dense q x q dG_i, or null for the residual scale
    const double* w = nullptr;          // packed params
};

struct KrTerms {
    std::vector<double> adjusted;  // packed p: Phi_A
    std::vector<double> derivs;    // params x packed p: D_i = dPhi/dtheta_i
};

// False when the inputs do not fit together or Phi is not positive definite.
bool kr_adjusted_terms(const KrInput& in, KrTerms* out);

// The sums the adjustment is assembled from, dense p x p each:
//   P_i = -X'V^-1 V_i V^-1 X,
//   Q_ij = X'V^-1 V_i V^-1 V_j V^-1 X - R_ij / 4 (every ordered pair),
// with R_ij = X'V^-1 V_ij V^-1 X the term of the second derivative of V
// (zero for structures linear in their parameters).
//
// The second form of the adjustment adds to Phi_A the term
//   T = (1/4) sum_ij r_i W_ij dPhi/dtheta_j,  r_i = tr(P J P V_i),
// with P = V^-1 - V^-1 X Phi X'V^-1 and J = sum_ij W_ij V_ij (block
// diagonal by subjects; zero, and T with it, for structures linear in their
// parameters). Per subject, K = V^-1 J V^-1 gives the sums
//   b = sum X'K X,  a_i = sum tr(K V_i),  c_i = sum X'V^-1 V_i K X,
// and r_i = a_i - 2 tr(c_i Phi) + tr(b Phi (-P_i) Phi).
struct KrSums {
    int32_t p = 0;
    int32_t params = 0;
    std::vector<std::vector<double>> P;  // params
    std::vector<std::vector<double>> Q;  // params x params, by rows
    // The second form's sums, when `second_form_w` (packed params) is set.
    const double* second_form_w = nullptr;
    std::vector<double> second_b;                     // p x p
    std::vector<double> second_trace;                 // params
    std::vector<std::vector<double>> second_cross;    // params, p x p
};
void kr_sums_begin(KrSums* s, int32_t p, int32_t params);
// Asks for the sums of the second form's term T, with W (packed params) the
// asymptotic covariance the term and J are formed with.
void kr_sums_want_second_form(KrSums* s, const double* w);
// r_i of the second form from the sums and Phi (packed p); empty when the
// sums were not asked for.
std::vector<double> kr_second_form_traces(const KrSums& s, const double* phi);

// One subject of a model with any covariance structure, on the data's
// scale: its n rows of X (n x p), V^-1 (n x n), the first derivatives V_i
// (n x n, null where a parameter adds nothing for the subject) and the
// second derivatives V_ij (params x params entries, null where zero).
void kr_sums_add_subject(KrSums* s, int32_t n, const double* x, const double* vinv,
                         const double* const* first, const double* const* second);

// Phi_A = Phi + 2 Phi (sum_ij W_ij (Q_ij - P_i Phi P_j)) Phi and
// D_i = -Phi P_i Phi from the sums, Phi packed p; with the second form's
// sums Phi_A also gains T. False when Phi is not positive definite.
bool kr_sums_finish(const KrSums& s, const double* phi, const double* w, KrTerms* out);

// The Kenward-Roger df of each of k rows (over the p columns), of the k rows
// together and the F scale of their joint test, from Phi, the terms and W,
// each df bounded to [1, limit].
struct KrRowsDf {
    std::vector<double> row_df;
    double joint_df = 0;
    double f_scale = 1;
};
KrRowsDf kr_rows_df(const KrTerms& t, const double* phi, int32_t p, int32_t params, const double* w,
                    const double* l, int32_t k, double limit);

// The Satterthwaite-type df of each of k rows and of the k rows together
// (the eigenvalue form) from the model-based Phi and its derivatives D_i
// (t.derivs; Phi_A is not read), each bounded to [1, limit]; f_scale is 1.
KrRowsDf satterthwaite_rows_df(const KrTerms& t, const double* phi, int32_t p, int32_t params,
                               const double* w, const double* l, int32_t k, double limit);

}  // namespace ovr::peltrax
