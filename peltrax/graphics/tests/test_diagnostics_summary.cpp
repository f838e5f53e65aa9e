// The fit summary beside the diagnostics panel against lm fits in R
// (tests/data/diagnostics_summary.R: summary(lm), extractAIC and the closed
// forms), and the degenerate fits that leave criteria at 0 or missing.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "common/lsmeans/tests/test_support.h"
#include "peltrax/graphics/diagnostics_summary.h"

namespace ovr::peltrax {
namespace {

std::map<std::string, double> by_name(const DiagnosticsFit& f) {
    std::map<std::string, double> m;
    for (const PlotNumber& v : diagnostics_fit_summary(f)) m[v.name] = v.value;
    return m;
}

TEST(DiagnosticsSummary, MatchesLinearModelFits) {
    const auto ref = ovr::lsmeans::testing::read_csv_numbers("diagnostics_summary_ref.csv");
    ASSERT_EQ(ref.size(), 2u);
    for (const auto& r : ref) {
        SCOPED_TRACE(r[0] != 0 ? "weighted" : "unweighted");
        const auto m = by_name({r[1], r[2], r[3], r[4], r[5]});
        ASSERT_EQ(m.size(), 15u);
        const struct {
            const char* name;
            double want;
        } cases[] = {{"_EDF", r[3]},     {"_MSE", r[6]},  {"_RSQUARE", r[7]}, {"_ADJRSQ", r[8]},
                     {"_RMSE", r[9]},    {"_CP", r[10]},  {"_JP", r[11]},     {"_PC", r[12]},
                     {"_SP", r[13]},     {"_GMSEP", r[14]}, {"_AIC", r[15]},  {"_SBC", r[16]},
                     {"_BIC", r[17]},    {"_SST", r[5]}};
        for (const auto& c : cases)
            EXPECT_NEAR(m.at(c.name), c.want, 1e-10 * std::max(1.0, std::fabs(c.want))) << c.name;
        // sigma^2 of the full model over the total: the share per error df.
        EXPECT_NEAR(m.at("_SIGMAFULL"), r[4] / r[5] / (r[1] - r[2]), 1e-14);
    }
}

// As many observations as design columns: no error df, so MSE 0; adjusted
// R-square and root MSE 0; JP, PC, SP and GMSEP missing. A perfect fit (SSE
// below 2^-53) has no AIC, SBC or BIC; no total leaves R-square missing.
TEST(DiagnosticsSummary, DegenerateFits) {
    const auto saturated = by_name({3, 3, 0, 2.0, 10.0});
    EXPECT_EQ(saturated.at("_MSE"), 0.0);
    EXPECT_EQ(saturated.at("_ADJRSQ"), 0.0);
    EXPECT_EQ(saturated.at("_RMSE"), 0.0);
    EXPECT_EQ(saturated.at("_SIGMAFULL"), 0.0);
    for (const char* name : {"_JP", "_PC", "_SP", "_GMSEP", "_CP"}) EXPECT_TRUE(std::isnan(saturated.at(name))) << name;
    EXPECT_NEAR(saturated.at("_RSQUARE"), 0.8, 1e-15);

    const auto perfect = by_name({10, 2, 8, 1e-20, 5.0});
    EXPECT_EQ(perfect.at("_MSE"), 0.0);
    EXPECT_EQ(perfect.at("_RSQUARE"), 1.0);
    for (const char* name : {"_AIC", "_SBC", "_BIC"}) EXPECT_TRUE(std::isnan(perfect.at(name))) << name;

    const auto flat = by_name({10, 2, 8, 0.0, 0.0});
    EXPECT_TRUE(std::isnan(flat.at("_RSQUARE")));
    EXPECT_EQ(flat.at("_ADJRSQ"), 0.0);
    EXPECT_TRUE(std::isnan(flat.at("_PC")));
}

}  // namespace
}  // namespace ovr::peltrax
