// Dense product of two packed symmetric matrices whose rows begin with runs
// of zeros (a banded or block-structured G).
#pragma once

#include <cstdint>

namespace ovr::numeric {

// out (n x n by rows) = A B for packed symmetric A and B of order n.
// profile[i] is the first column of row i of A that may be non-zero (entries
// (i, j) with j < profile[i] are taken as 0, and so are the symmetric entries
// (j, i)); the same profile holds for B. A null profile means none.
void packed_product_profiled(const double* A, const double* B, int32_t n, double* out,
                             const int32_t* profile);

}  // namespace ovr::numeric
