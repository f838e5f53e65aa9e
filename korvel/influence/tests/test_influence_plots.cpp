// The influence graphics' choices that do not need a fit: the data tips of
// each graph and the pages of the estimate plots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/influence/kor_influence_internal.h"

namespace {

using kinf::InfluencePlotSettings;
using kinf::InfluenceTipList;
using Tips = std::vector<std::string>;

InfluencePlotSettings single(bool iter, int32_t profile, bool ml) {
    InfluencePlotSettings s;
    s.single = true;
    s.iter = iter;
    s.profile_state = profile;
    s.ml = ml;
    return s;
}

// Data tips: at most seven, in the order of each graph's list, with the
// statistics the table holds for the kind of deletion.
TEST(InfluencePlots, DataTipsFollowEachGraphsList) {
    InfluencePlotSettings levels;
    levels.levels = true;
    levels.profile_state = 2;
    InfluencePlotSettings tuples = levels;
    tuples.levels = false;
    tuples.tuples = true;
    tuples.k = 2;
    InfluencePlotSettings level_refits = levels;
    level_refits.iter = true;
    struct Case {
        const char* what;
        InfluencePlotSettings s;
        InfluenceTipList list;
        int32_t graph;
        Tips want;
    };
    const Case cases[] = {
        // Refits under ML: the seventh slot takes Observed; the rest are dropped.
        {"single iter ML", single(true, 2, true), InfluenceTipList::kA, 0,
         {"LD", "CookD", "CookDCP", "CovRatio", "CovRatioCP", "Iter", "Observed"}},
        // No deleted variance (NOPROFILE): four tips on the PRESS plot.
        {"single noprofile press", single(false, 1, false), InfluenceTipList::kA, kinf::kInfluencePressPlot,
         {"CookD", "Observed", "Student", "Leverage"}},
        {"single profiled distance", single(false, 2, false), InfluenceTipList::kA, kinf::kInfluenceDistancePlot,
         {"CookD", "CovRatio", "Observed", "Student", "PRESSRes", "Leverage", "RMSE"}},
        {"levels panel", levels, InfluenceTipList::kB, 0, {"RLD", "CookD", "CovRatio", "Nobs", "RMSE"}},
        {"tuples press", tuples, InfluenceTipList::kA, kinf::kInfluencePressPlot, {"RLD", "CookD", "CovRatio", "RMSE"}},
        {"single noprofile panel", single(false, 1, false), InfluenceTipList::kB, 0,
         {"CookD", "PRESSRes", "Observed", "Student", "Leverage"}},
        {"single noprofile Cook", single(false, 1, false), InfluenceTipList::kC, 0,
         {"PRESSRes", "Observed", "Student", "Leverage"}},
        {"levels ratio", levels, InfluenceTipList::kD, 0, {"RLD", "CookD", "PRESS", "Nobs", "RMSE"}},
        {"level refits Cook CP", level_refits, InfluenceTipList::kE, 0,
         {"RLD", "CookD", "CovRatio", "CovRatioCP", "Iter", "Nobs", "RMSE"}},
        {"level refits ratio CP", level_refits, InfluenceTipList::kF, 0,
         {"RLD", "CookD", "CookDCP", "CovRatio", "Iter", "Nobs", "RMSE"}},
        // Refits without a residual variance (state 0): no RMSE column.
        {"single refits state 0", single(true, 0, false), InfluenceTipList::kD, 0,
         {"RLD", "CookD", "CookDCP", "PRESSRes", "CovRatioCP", "Iter", "Observed"}},
    };
    for (const Case& c : cases) EXPECT_EQ(kinf::influence_tip_list(c.s, c.list, c.graph), c.want) << c.what;
}

// The pages of the estimate plots for N parameters drawn: rows, columns
// and the plots on each page.
TEST(InfluencePlots, EstimatePagesForEachCount) {
    struct Case {
        int32_t n, rows, columns;
        std::vector<int32_t> pages;
    };
    const Case cases[] = {
        {0, 0, 0, {}},          {1, 1, 1, {1}},    {2, 1, 2, {2}},       {3, 2, 2, {3}},
        {4, 2, 2, {4}},         {5, 2, 3, {5}},    {6, 2, 3, {6}},       {7, 2, 2, {4, 3}},
        {9, 2, 3, {6, 3}},      {10, 2, 3, {6, 4}}, {12, 2, 3, {6, 6}},  {13, 2, 3, {6, 6, 1}},
    };
    for (const Case& c : cases) {
        const kinf::InfluenceEstLayout l = kinf::influence_estimate_layout(c.n);
        EXPECT_EQ(l.rows, c.rows) << c.n;
        EXPECT_EQ(l.columns, c.columns) << c.n;
        EXPECT_EQ(l.per_page, c.pages) << c.n;
        EXPECT_EQ(l.pages, int32_t(c.pages.size())) << c.n;
    }
}

}  // namespace
