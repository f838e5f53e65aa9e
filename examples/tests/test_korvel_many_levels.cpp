// Type 3 tests of a CLASS variable with hundreds of levels crossed with a
// second one: y = a b a*b on the 260 x 2 layout with two rows per cell
// (common/effects/tests/data/type3_many_levels.csv) and on its first 250
// levels of a. X has 783 (753) columns of rank 520 (500); the dependent
// columns stay out of X'V^-1X and of the tests' sweep, so every effect keeps
// its df and F. Reference: car::Anova(type = 3) in R
// (tests/reference/korvel_many_levels.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;
namespace fs = std::filesystem;

// Writes the rows of the first `levels` levels of a into dir/name.csv.
void write_subset(const fs::path& dir, const std::string& name, int levels) {
    std::ifstream in(fs::path(OVR_EXAMPLES_DIR) / ".." / "common" / "effects" / "tests" / "data" /
                     "type3_many_levels.csv");
    ASSERT_TRUE(in.good());
    fs::create_directories(dir);
    std::ofstream out(dir / (name + ".csv"));
    std::string line;
    std::getline(in, line);
    out << line << "\n";
    while (std::getline(in, line))
        if (std::stoi(line.substr(0, line.find(','))) <= levels) out << line << "\n";
}

TEST(KorvelManyLevels, Type3TestsMatchTheFullRankFit) {
    auto& runs = ex::program_runs("ovr_korvel_many_levels");
    const fs::path reference = fs::path(OVR_EXAMPLES_DIR) / "tests" / "reference" / "korvel_many_levels.csv";
    const fs::path data = runs.root() / "data";
    for (const int levels : {250, 260}) {
        const std::string model = "levels" + std::to_string(levels);
        write_subset(data, model, levels);
        int status = -1;
        const fs::path out = runs.run(model, "proc korvel data=" + model + ";\n  class a b;\n  model y = a b a*b;\nrun;\n",
                                      &status, data);
        EXPECT_EQ(status, 0) << model;
        const ex::Table t = ex::step_table(out, 1, "tests3");
        ASSERT_TRUE(t.exists) << model;
        ASSERT_EQ(t.rows.size(), 3u) << model;
        const double residual_df = ex::reference_in(reference, model, "df", "Residual");
        for (std::size_t i = 0; i < t.rows.size(); ++i) {
            const std::string effect = t.cell(i, "Effect");
            const std::string what = model + " " + effect;
            EXPECT_EQ(ex::table_number(t, i, "NumDF"), ex::reference_in(reference, model, "df", effect)) << what;
            EXPECT_EQ(ex::table_number(t, i, "DenDF"), residual_df) << what;
            const double f = ex::reference_in(reference, model, "F", effect);
            EXPECT_LT(std::fabs(ex::table_number(t, i, "FValue") - f), 1e-8 * f) << what << " " << t.cell(i, "FValue");
        }
    }
}

}  // namespace
