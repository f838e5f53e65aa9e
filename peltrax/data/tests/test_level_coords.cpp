// Per-level coordinates of random effects: the three rules, observations from
// the utility file and classified ones merged into one mean, a mean formed
// when there are at least as many levels as observations, and the LEAR range.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "peltrax/data/level_coords.h"

namespace {

using namespace ovr::peltrax;

TEST(LevelCoordinates, FirstLastAndMeanRules) {
    const double nan = std::nan("");
    struct Case {
        int32_t rule;
        double want;
    } cases[] = {{1, 3.0}, {2, 4.0}, {3, 3.5}};
    for (const Case& c : cases) {
        std::vector<double> coords(2, nan), counts(2, 0.0);
        LevelCoordWork w{1, 2, 1, c.rule, 0, 0, 1, coords.data(), counts.data()};
        const int32_t block = 0, row = 0;
        for (double x : {nan, 3.0, 4.0}) coord_accumulate(&w, 1, &block, &row, &x);
        coord_finish(&w, 1);
        EXPECT_EQ(coords[0], c.want) << c.rule;
        EXPECT_TRUE(std::isnan(coords[1])) << "a level without observations stays missing";
    }
}

TEST(LevelCoordinates, MeanOverEveryObservationOfALevel) {
    const double nan = std::nan("");
    // Three levels, two observations: one level's values come from a stored
    // record and from a classified observation alike; both count.
    std::vector<double> coords(3, nan), counts(3, 0.0);
    LevelCoordWork w{1, 3, 1, 3, 0, 0, 1, coords.data(), counts.data()};
    const int32_t block = 0, row = 1;
    const double stored = 2.0, classified = 6.0;
    coord_accumulate(&w, 1, &block, &row, &stored);
    coord_accumulate(&w, 1, &block, &row, &classified);
    coord_finish(&w, 1);
    EXPECT_EQ(coords[1], 4.0);
    EXPECT_TRUE(std::isnan(coords[0]));
}

TEST(LevelCoordinates, LearRangeOfTwoLevels) {
    const double coords[] = {0.0, 0.0, 3.0, 4.0};
    double range[2] = {0.0, 0.0};
    lear_distance_range(coords, 2, 1, 2, 1, range);
    EXPECT_EQ(range[0], 5.0);
    EXPECT_EQ(range[1], 5.0);
}

}  // namespace
