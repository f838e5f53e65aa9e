// The KORVEL inference steps after a fit, as the driver's entry table calls
// them.
#pragma once

#include <cstdint>
#include <vector>

struct KorFitContext;
struct KorLCombRecord;

// Fills the driver's view of the inference record (solution, its covariance,
// the residual degrees of freedom of the fit). Returns 0.
int32_t kor_init_inference(KorFitContext* ctx, KorLCombRecord* record);

// The equations at the final covariance parameters and the tables of the
// solutions. Returns 0.
int32_t kor_solve_mmeq(KorFitContext* ctx);

// The solution tables of the fit (SolutionF with the MODEL option SOLUTION).
void kor_solution_tables(KorFitContext* ctx);

// Containment degrees of freedom of each fixed effect: the smallest rank that
// a random effect containing it adds to [X Z] after X and the random effects
// before it; the residual df N - rank[X Z] when none contains it. Empty when
// the rows cannot be read.
std::vector<double> kor_containment_df(KorFitContext* ctx);
