// Observed-margins and BYLEVEL LS-means under FREQ and WEIGHT through both
// procedures, of the analysis data and of an OM= data set
// (examples/tests/programs/lsmeans_weights.ovr), against R's
// weighted least squares with margins of trunc(f) x w per observation
// (examples/tests/reference/lsmeans_weights_reference.{R,csv}). The margins
// used to count rows, whatever the frequency or weight.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;
using examples_test::step_table;
using examples_test::Table;
using examples_test::table_number;

const examples_test::ProgramRun& run() { return examples_test::test_program_run("lsmeans_weights"); }

double ref(const std::string& model, const std::string& quantity, const std::string& level) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/lsmeans_weights_reference.csv"});
    return examples_test::reference_value(all, model, quantity, level);
}

struct Step {
    int step;
    const char* model;  // the reference's weighting: none, freq, weight, freqweight
};

class LsmeansWeights : public ::testing::TestWithParam<Step> {};

TEST_P(LsmeansWeights, MarginsAddTruncatedFrequencyTimesWeight) {
    const Step& s = GetParam();
    const std::vector<int> statuses = examples_test::step_statuses(run().log);
    ASSERT_GE(statuses.size(), size_t(s.step)) << run().log;
    EXPECT_EQ(statuses[size_t(s.step - 1)], 0) << run().log;
    // The rows of the three statements (OM, BYLEVEL alone or with OM, OM=
    // the same data):
    // KORVEL shows them in one table, PELTRAX each statement in its own.
    struct Row {
        std::string level, by_level;
        double estimate;
    };
    std::vector<Row> rows;
    for (const char* name : {"lsmeans", "lsmeans_2", "lsmeans_3"}) {
        const Table t = step_table(run().out, s.step, name);
        for (size_t r = 0; r < t.rows.size(); ++r)
            rows.push_back({t.cell(r, "trt"), t.cell(r, "ByLevel"), table_number(t, r, "Estimate")});
    }
    ASSERT_EQ(rows.size(), 6u) << run().out;
    const char* const levels[] = {"a", "b"};
    const char* const quantities[] = {"om", "bylevel", "om"};
    for (size_t k = 0; k < 3; ++k)
        for (size_t i = 0; i < 2; ++i) {
            const Row& row = rows[2 * k + i];
            EXPECT_EQ(row.level, levels[i]);
            EXPECT_EQ(row.by_level, k == 1 ? "Yes" : "No");
            EXPECT_NEAR(row.estimate, ref(s.model, quantities[k], levels[i]), 1e-8)
                << "step " << s.step << " statement " << k + 1 << " " << levels[i];
        }
}

INSTANTIATE_TEST_SUITE_P(BothProcedures, LsmeansWeights,
                         ::testing::Values(Step{1, "freq"}, Step{2, "weight"}, Step{3, "weight"},
                                           Step{4, "none"}, Step{5, "freqweight"}, Step{6, "weight"}));

}  // namespace
