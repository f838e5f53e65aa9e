// The odometer over the points of a grid of values: one dimension per
// parameter, each with its own list of values.
#pragma once

#include <cstdint>

namespace ovr::numeric {

// Advances the last dimension (index last) and carries to the earlier ones
// like an odometer. positions[d] is the current position of dimension d in
// the flat array values; dimension d owns positions [ends[d-1], ends[d]) (the
// first from 0). Every position it changes loads values[position] into
// current[d]. Returns 1 while a new combination was formed and 0 when every
// combination has been visited (the positions are then back at their first
// values).
int32_t grid_odometer_step(int32_t last, double* current, int32_t* positions, const int32_t* ends,
                           const double* values);

}  // namespace ovr::numeric
