// Coordinates of the levels of random effects that carry them: each level
// takes the first, the last or the mean of the coordinate values of its
// observations, and spatial structures of the LEAR kind get the smallest and
// largest distance between levels.
#pragma once

#include <cstdint>

namespace ovr::peltrax {

// One random-effect record with coordinates during the pass.
struct LevelCoordWork {
    int32_t c;               // coordinates per level
    int32_t order;           // levels (rows)
    int32_t group_count;     // parameter sets: order / group_count rows per block
    int32_t rule;            // 1 first non-missing, 2 last, 3 mean
    int32_t first_value;     // position of the first coordinate in an observation's values
    int32_t row_step;        // added to the running row offset after the record
    uint8_t first_of_statement;
    double* coords;          // order x c, missing until assigned
    double* counts;          // order x c, rule 3: values summed so far
};

// Adds one observation: for record r, block_level[r] selects the row block
// (the SUBJECT= level, 0 without one) and row_level[r] the row within it;
// values holds the observation's coordinate values. Observations read back
// from the utility file and those classified directly go into the same sums.
void coord_accumulate(LevelCoordWork* records, int32_t count, const int32_t* block_level,
                      const int32_t* row_level, const double* values);
// Rule 3: every summed entry becomes the mean of its values; an entry without
// values is missing.
void coord_finish(LevelCoordWork* records, int32_t count);
// Smallest and largest Euclidean distance between the rows a > b of each of
// the g groups of n rows in each of the B blocks; rows with a missing first
// coordinate are skipped. range[0] starts at the largest double, range[1]
// keeps its value and only grows.
void lear_distance_range(const double* coords, int32_t c, int32_t g, int32_t n, int32_t blocks,
                         double* range);

}  // namespace ovr::peltrax
