// Rank of the information matrix of the fixed effects, the residual degrees
// of freedom and the containment counts of the random effects, by appending
// rows to a Cholesky factor of the (widened) information matrix.
#pragma once

#include <cstdint>
#include <vector>

namespace ovr::peltrax {

// Appends rows first .. first+count-1 of packed A (rows before `first`
// already factored) to the factor in place; the pivot of row j is taken when
// its remainder exceeds tol * diag[j] (tol itself when diag[j] is 0). diag
// holds the diagonal before factoring. Returns the number of pivots taken.
int32_t chol_append_count(double* A, int32_t first, int32_t count, const double* diag, double tol);

// One random effect of a subject's block of columns, in column order.
struct ContainmentEffect {
    int32_t columns = 0;       // columns of the effect in one block
    int32_t count_index = 0;   // its slot in the containment counts
    double smoother_df = -1;   // >= 0: a smoother, whose count is this value
};

struct RankDfResult {
    int32_t rank = 0;
    double residual_df = 0;
    std::vector<double> containment;  // per count slot
};

// A is the packed information matrix, of order p, or of order
// p + subjects * q (q the sum of the effects' columns) when `effects` is not
// empty; it is factored in place. `observations` is N; `subject_factor`
// (null for 1) gives the weight f of each subject's pivots.
RankDfResult rank_and_residual_df(double* A, int32_t p, double observations, double tol,
                                  const std::vector<ContainmentEffect>& effects, int32_t subjects,
                                  const double* subject_factor, int32_t count_slots);

// The same result without forming the widened matrix, whose factor fills in
// through X and costs the cube of p + subjects * q: `xx` is X'X (packed p)
// and, per subject s, `xz` holds X'Z_s (p x q by rows, at s * p * q) and
// `zz` the packed Z_s'Z_s (at s * q(q+1)/2). Subject s's columns given X and
// the subjects before it are those of Z_s'Z_s - Z_s'X C_s^- X'Z_s, C_s being
// X'X less what those subjects' columns explain of X, and each pivot is
// judged against the same tolerance as in the widened factor.
RankDfResult subject_blocks_rank_df(const double* xx, int32_t p, double observations, double tol,
                                    const std::vector<ContainmentEffect>& effects, int32_t subjects,
                                    const double* xz, const double* zz, const double* subject_factor,
                                    int32_t count_slots);

}  // namespace ovr::peltrax
