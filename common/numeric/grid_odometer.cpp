/*
 * Carries from the last dimension backwards, stopping at the first that still has a value left.
 */
#include "common/numeric/grid_odometer.h"

namespace ovr::numeric {

int32_t grid_odometer_step(int32_t last, double* current, int32_t* positions, const int32_t* ends,
                           const double* values) {
    for (int32_t d = last; d >= 0; --d) {
        const int32_t first = d == 0 ? 0 : ends[d - 1];
        if (positions[d] + 1 < ends[d]) {
            ++positions[d];
            current[d] = values[positions[d]];
            return 1;
        }
        // With ends {2, 5}, positions {0, 4} become {1, 2}: dimension 1 resets, then dimension 0
        // advances.
        positions[d] = first;
        current[d] = values[first];
    }
    return 0;
}

}  // namespace ovr::numeric
