/*
 * Gathers coordinate values per level row from observations and measures distances between such
 * rows. coord_accumulate runs once per observation, then coord_finish once, turning sums into
 * means. Before the first call, coordinates must be NaN and counts zero.
 */
#include "peltrax/data/level_coords.h"

#include <cmath>

#include "common/host/float_utils.h"

namespace ovr::peltrax {

void coord_accumulate(LevelCoordWork* records, int32_t count, const int32_t* block_level,
                      const int32_t* row_level, const double* values) {
    int64_t v = 0;
    for (int32_t r = 0; r < count; ++r) {
        LevelCoordWork& w = records[r];
        if (w.c <= 0) continue;
        if (w.first_of_statement) v = 0;
        const int32_t per_block = w.group_count > 0 ? w.order / w.group_count : w.order;
        // With order 12 and 3 groups a block has 4 rows, so offset 0, row level 1 and block level
        // 2 give row 9.
        const int64_t row = v + row_level[r] + int64_t(per_block) * block_level[r];
        // Advanced before the range check, so a skipped row still shifts the records after it.
        v += w.row_step;
        if (row < 0 || row >= w.order) continue;
        double* entry = w.coords + row * w.c;
        for (int32_t l = 0; l < w.c; ++l) {
            const double x = values[w.first_value + l];
            if (std::isnan(x)) continue;
            switch (w.rule) {
                // Rule 1 keeps the first nonmissing value, rule 2 the last, and others add up.
                case 1:
                    if (std::isnan(entry[l])) entry[l] = x;
                    break;
                case 2: entry[l] = x; break;
                default:
                    // Every value is counted, however many levels there are.
                    entry[l] = std::isnan(entry[l]) ? x : entry[l] + x;
                    if (w.counts != nullptr) w.counts[row * w.c + l] += 1.0;
                    break;
            }
        }
    }
}

void coord_finish(LevelCoordWork* records, int32_t count) {
    for (int32_t r = 0; r < count; ++r) {
        LevelCoordWork& w = records[r];
        if (w.c <= 0 || w.rule != 3 || w.counts == nullptr) continue;
        for (int64_t k = 0; k < int64_t(w.order) * w.c; ++k) {
            // Values 2 and 4 become 6 / 2 = 3. A second call would divide again.
            if (w.counts[k] > 0 && !std::isnan(w.coords[k])) w.coords[k] /= w.counts[k];
            else w.coords[k] = missing_value();
        }
    }
}

void lear_distance_range(const double* coords, int32_t c, int32_t g, int32_t n, int32_t blocks,
                         double* range) {
    // Without a usable pair this starting value remains. range[1] is only ever raised, so the
    // caller must set it.
    range[0] = 1.7976931348623157e308;
    for (int32_t q = 0; q < g; ++q)
        for (int32_t s = 0; s < blocks; ++s)
            for (int32_t a = 1; a < n; ++a)
                for (int32_t b = 0; b < a; ++b) {
                    const double* ra = coords + int64_t(q * n + a + s * n) * c;
                    const double* rb = coords + int64_t(q * n + b + s * n) * c;
                    // Only the first coordinate is tested; a NaN in a later one makes d NaN, which
                    // fails both comparisons.
                    if (std::isnan(ra[0]) || std::isnan(rb[0])) continue;
                    double d = 0;
                    for (int32_t l = 0; l < c; ++l) d += (ra[l] - rb[l]) * (ra[l] - rb[l]);
                    d = std::sqrt(d);
                    if (d < range[0]) range[0] = d;
                    if (d > range[1]) range[1] = d;
                }
}

}  // namespace ovr::peltrax
