// The KORVEL inference steps after a fit, as the driver's entry table calls
// them.
#pragma once

#include <cstdint>
#include <vector>

struct KorFitContext;
struct KorLComb;
struct KorLCombRecord;

// Fills the driver's view of the inference record (solution, its covariance,
// the residual degrees of freedom of the fit). Returns 0.
int32_t kor_init_inference(KorFitContext* ctx, KorLCombRecord* record);
// Zeroes the record and fills it from the fit context (solution, covariance,
// df method, W and derivative matrices, df upper bound, tolerance). Returns 0.
int32_t kor_init_lcomb(KorFitContext* ctx, KorLComb* r);

// The equations at the final covariance parameters and the tables of the
// solutions. Returns 0.
int32_t kor_solve_mmeq(KorFitContext* ctx);

// The solution tables of the fit: SolutionF (MODEL SOLUTION), CovB, InvCovB
// and CorrB (MODEL COVB, COVBI, CORRB), SolutionR (RANDOM SOLUTION).
void kor_solution_tables(KorFitContext* ctx);
void kor_covb_tables(KorFitContext* ctx);
// MMEq and MMEqSol (PROC options MMEQ, MMEQSOL).
void kor_mmeq_tables(KorFitContext* ctx);

// The mixed-model equations at the final covariance parameters, bordered by
// the response (packed, order m + 1, m = p + q s; random columns of subject i
// at p + q i). Returns 0, or 1 when they cannot be formed or exceed the order
// shown in tables.
int32_t kor_build_mmeq(KorFitContext* ctx, std::vector<double>* a, int32_t* order);
// Sweeps pivots 0 .. m-1 of the bordered equations (a pivot at or below tol
// times its diagonal is aliased and zeroed); returns the rank.
int32_t kor_solve_built_mmeq(std::vector<double>* a, int32_t m, double tol);
void kor_random_solution_table(KorFitContext* ctx);

// The random-effects solutions of every subject block and their prediction
// variances (packed q x q per subject). Returns 0, or 1 when the rows or V_i
// cannot be had. The record's storage is reused.
// With `with_parts` also, per subject, M_i = G Z_i'V_i^-1 X_i (q x p by
// rows) and P_i = G - G Z_i'V_i^-1 Z_i G (packed q): the inverse of the
// equations is then C for b, -M_i C between u_i and b, and
// P_i delta_ij + M_i C M_j' between u_i and u_j.
struct KorRandomSolution {
    int32_t q = 0;
    int32_t p = 0;
    int32_t subjects = 0;
    std::vector<double> estimates;  // subjects x q
    std::vector<double> variances;  // subjects x packed q
    std::vector<double> cross;        // subjects x q x p (with_parts)
    std::vector<double> conditional;  // subjects x packed q (with_parts)
    // Work of the computation, kept with the record: a record computed
    // again (once per draw of a posterior sample) allocates nothing.
    struct Work {
        std::vector<double> g, white, a, zvz, zvx, gzvx, gzvz;
    } work;
};
int32_t kor_random_solution(KorFitContext* ctx, KorRandomSolution* out, bool with_parts = false);

// PROC option EMPIRICAL: replaces the covariance of the fixed-effects
// solution by the sandwich over the subjects. Returns 0 (also without the
// option), 1 when the rows or a V_i fail.
int32_t kor_empirical_covb(KorFitContext* ctx);

// CONTRAST and ESTIMATE statements (Contrasts, Estimates) and LSMEANS
// statements (LSMeans, Diffs, Slices) after a fit. Return 0.
int32_t kor_contrast_estimate(KorFitContext* ctx);
int32_t kor_lsmeans(KorFitContext* ctx);


