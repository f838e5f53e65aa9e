// Series form of the Matern correlation for tiny distances and ν > 2 (used by
// matern_correlation only).
#pragma once

#include "common/numeric/matern.h"

namespace ovr::numeric {

// Fills value and, as the order asks, the derivatives of the leading terms of the
// series of the correlation in d; sets the derivative pointers.
void matern_series(MaternEval* request);

}  // namespace ovr::numeric
