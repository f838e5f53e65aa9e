// The Kenward-Roger adjusted covariance of the fixed effects and the
// derivative matrices of the Satterthwaite and Kenward-Roger degrees of
// freedom, formed after the fit from the final derivative pass:
//   P_i = X'V^-1 V_i V^-1 X, Q_ij = X'V^-1 V_i V^-1 V_j V^-1 X,
//   R_ij = X'V^-1 V_ij V^-1 X,
//   Lambda = sum_ij w_ij (Q_ij - P_i Phi P_j - R_ij / 4),
//   Phi_A = Phi + 2 Phi Lambda Phi,
// and for KR2 the further term (1/4) sum_jk t_k w_jk Phi P_j Phi, t_k the
// traces tr(P w P V_k) of kor_kr2_traces (w = sum_ab w_ab V_ab: zero, and
// KR2 = KR, for structures linear in their parameters),
// with Phi the covariance of the fixed-effects solution and W = (w_ij) the
// asymptotic covariance of the covariance parameters. Every P_i becomes
// Phi P_i Phi, the derivative of Phi in parameter i.
#pragma once

#include <cstdint>

struct KorFitContext;

// The pieces on plain packed arrays (order e, k parameters).
struct KorKenwardRogerInput {
    int32_t order = 0;           // e
    int32_t parm_count = 0;      // k
    const double* w = nullptr;   // packed k
    double* phi = nullptr;       // packed e: Phi in; Phi_A out when adjusting
    double* const* p = nullptr;  // k packed e: P_i in, Phi P_i Phi out
    // Combined second-order matrix of each pair (i, j), j <= i, at i(i+1)/2 + j:
    // Q_ii - R_ii / 4, and Q_ij + Q_ji - R_ij / 2 for j < i. Null: no adjustment.
    const double* const* combined = nullptr;
    double* unadjusted = nullptr;  // packed e: receives Phi when adjusting
    double* work = nullptr;        // (k + 1) e x e + packed e doubles
};

// Forms Phi_A (when `combined` is given) and the Phi P_i Phi. Returns 0.
int32_t kor_kenward_roger_adjust(KorKenwardRogerInput* in);

// Adds the KR2 term to phi (packed e): sum_j c_j dphi_j with
// c_j = (1/4) sum_m t_m w_jm, dphi_j = Phi P_j Phi (packed e), w packed k.
void kor_kr2_add_term(int32_t k, int32_t e, const double* w, const double* t,
                      const double* const* dphi, double* phi);

// After the solution of the fit: for DDFM=SATTERTHWAITE the derivative
// matrices, for the Kenward-Roger forms also the adjusted covariance, which
// replaces the covariance of the fixed-effects solution (the unadjusted one is
// kept). The results go to the fit context's degrees-of-freedom terms
// (`ddfm_terms`: p_matrices, q_matrices, term_work = the unadjusted Phi).
// Returns 0; does nothing without a finished fit or the terms record.
int32_t kor_kenward_roger_covb(KorFitContext* ctx);
