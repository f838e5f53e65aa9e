// The OUTPUT data sets of PELTRAX (examples/tests/programs/peltrax_output.ovr)
// run through the whole host: every statistic of every row against R
// (examples/tests/reference/peltrax_output_reference.{R,csv}): glm's
// predictions, residuals and limits for the Poisson and binomial models, and
// for the binomial model with a random intercept per herd the final
// linearised model of the pseudo-likelihood fit, solved densely. The
// residual panels of the mixed model draw from the same values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

const examples_test::ProgramRun& run() {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_output")
                                                   .once("output", examples_test::ProgramRuns::program_text(
                                                                       "peltrax_output"));
    return r;
}

const Table& reference() {
    static const Table t = load_table(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_output_reference.csv");
    return t;
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

struct DataSet {
    const char* name;
    std::size_t rows;
    double tolerance;  // relative, against max(1, |value|)
};

class PeltraxOutput : public ::testing::TestWithParam<DataSet> {};

// Each variable of the data set that R gives, observation by observation;
// a value R leaves missing is missing in the data set too.
TEST_P(PeltraxOutput, EveryStatisticMatchesR) {
    const DataSet& ds = GetParam();
    ASSERT_LE(run().status, ::host::cli::kExitWarnings) << run().out;
    const Table out = load_table(run().out / (std::string(ds.name) + ".csv"));
    ASSERT_TRUE(out.exists) << run().out;
    ASSERT_EQ(out.rows.size(), ds.rows);
    std::size_t compared = 0;
    for (std::size_t k = 0; k < reference().rows.size(); ++k) {
        if (reference().cell(k, "data") != ds.name) continue;
        const std::size_t i = std::size_t(number(reference(), k, "obs")) - 1;
        ASSERT_LT(i, out.rows.size());
        for (const std::string& column : out.columns) {
            if (reference().col(column) < 0 || column == "obs") continue;
            const double want = number(reference(), k, column);
            const double got = number(out, i, column);
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << column << " of observation " << i + 1 << ": " << got;
                continue;
            }
            EXPECT_NEAR(got, want, ds.tolerance * std::max(1.0, std::fabs(want)))
                << column << " of observation " << i + 1;
            ++compared;
        }
    }
    EXPECT_GT(compared, 3 * ds.rows);
}

INSTANTIATE_TEST_SUITE_P(DataSets, PeltraxOutput,
                         ::testing::Values(DataSet{"poisson", 60, 1e-7}, DataSet{"binomial", 56, 1e-7},
                                           DataSet{"glmm", 56, 1e-6}, DataSet{"missing", 60, 1e-7},
                                           DataSet{"cpseudo", 56, 1e-6}, DataSet{"symbols", 60, 1e-7}),
                         [](const ::testing::TestParamInfo<DataSet>& info) { return std::string(info.param.name); });

// The input variables first, then the requests in the statement's order,
// then ALLSTATS's in the order of kinds and variants, without the one the
// statement named itself (PredMu, here "mu") and the studentized residuals
// on the data scale, which need the identity link.
TEST(PeltraxOutputVariables, InputVariablesThenRequestsInOrder) {
    ASSERT_LE(run().status, ::host::cli::kExitWarnings) << run().out;
    const Table out = load_table(run().out / "poisson.csv");
    std::vector<std::string> want = {"grp", "x", "count", "event", "mu"};
    for (const char* kind : {"Pred", "StdErr", "Resid", "LCL", "UCL", "Student", "Pearson", "Variance"})
        for (const char* variant : {"PA", "", "MuPA", "Mu"}) {
            std::string name = std::string(kind) + variant;
            if (std::string(kind) == "Variance" && std::string(variant).rfind("Mu", 0) == 0)
                name = std::string("Variance_Dep") + (std::string(variant) == "MuPA" ? "PA" : "");
            if (name != "PredMu" && name != "StudentMuPA" && name != "StudentMu") want.push_back(name);
        }
    EXPECT_EQ(out.columns, want);
}

// SYMBOLS adds the variables the statements assign after the input
// variables (the model's own and the generated mean, link, variance and log
// likelihood), DERIVATIVES the derivatives named with "d" and "wrt", each
// by the linear predictor and the scale; then the requests.
TEST(PeltraxOutputVariables, SymbolsAndDerivativesBeforeTheRequests) {
    ASSERT_LE(run().status, ::host::cli::kExitWarnings) << run().out;
    const Table out = load_table(run().out / "symbols.csv");
    EXPECT_EQ(out.columns,
              (std::vector<std::string>{"grp", "x", "count", "event", "half", "_MU_", "_ETA_", "_VARIANCE_", "_LOGL_",
                                        "d_MU_wrt_LINP_", "d_VARIANCE_wrt_PHI_", "d_LOGL_wrt_LINP_", "d_LOGL_wrt_PHI_",
                                        "dd_LOGL_wrt_LINP_wrt_LINP_", "dd_LOGL_wrt_LINP_wrt_PHI_",
                                        "dd_LOGL_wrt_PHI_wrt_LINP_", "dd_LOGL_wrt_PHI_wrt_PHI_", "mu"}));
}

// NOMISS drops exactly the observations without a response; without it
// they keep their predictions and lose their residuals.
TEST(PeltraxOutputVariables, NomissDropsTheObservationsOutsideTheFit) {
    ASSERT_LE(run().status, ::host::cli::kExitWarnings) << run().out;
    const Table all = load_table(run().out / "missing.csv");
    const Table kept = load_table(run().out / "nomiss.csv");
    ASSERT_EQ(all.rows.size(), 60u);
    ASSERT_EQ(kept.rows.size(), 57u);
    std::size_t j = 0;
    for (std::size_t i = 0; i < all.rows.size(); ++i) {
        const bool missing = std::isnan(number(all, i, "count"));
        EXPECT_FALSE(std::isnan(number(all, i, "Pred"))) << i + 1;
        EXPECT_EQ(std::isnan(number(all, i, "Resid")), missing) << i + 1;
        if (missing) continue;
        ASSERT_LT(j, kept.rows.size());
        EXPECT_DOUBLE_EQ(number(kept, j, "Pred"), number(all, i, "Pred"));
        ++j;
    }
    EXPECT_EQ(j, kept.rows.size());
}

// The mixed model's residual panels: "Residuals" holds each request's
// predicted value and residual for the 56 observations, the values of the
// OUTPUT data set; conditional and marginal panels are drawn.
TEST(PeltraxOutputGraphs, MixedModelPanelsDrawFromTheOutputValues) {
    ASSERT_LE(run().status, ::host::cli::kExitWarnings) << run().out;
    const Table r = load_table(run().out / "s3_residuals.csv");
    ASSERT_TRUE(r.exists) << run().out;
    EXPECT_EQ(r.columns,
              (std::vector<std::string>{"Obs", "Mu1", "Resid1", "Mu0", "Student0", "Pearson1", "Pearson0"}));
    const Table glmm = load_table(run().out / "glmm.csv");
    ASSERT_EQ(r.rows.size(), 56u);
    const struct {
        const char* plot;
        const char* output;
    } pairs[] = {{"Mu1", "eta_c"}, {"Resid1", "r_c"}, {"Student0", "s_m"},
                 {"Pearson1", "p_c"}, {"Mu0", "eta_m"}, {"Pearson0", "p_m"}};
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        EXPECT_EQ(number(r, i, "Obs"), double(i + 1));
        for (const auto& p : pairs) EXPECT_DOUBLE_EQ(number(r, i, p.plot), number(glmm, i, p.output)) << p.plot;
    }
    std::set<std::string> graphs;
    for (const auto& e : fs::directory_iterator(run().out / "graphs")) graphs.insert(e.path().filename().string());
    for (const char* g : {"ResidualPanel-1.svg", "StudentPanel-1.svg", "PearsonPanel-1.svg", "PearsonPanel-2.svg"})
        EXPECT_TRUE(graphs.count(g)) << g;
}

}  // namespace

namespace {

// A batch without a recorded incidence is skipped; its rows still run the
// statements, so their variables show what they compute from the row's own
// values, while the statistics and the procedure's variables stay missing.
// NOVAR keeps the BY variable and the statements' own variables.
const examples_test::ProgramRun& groups() {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_output_groups")
                                                   .once("groups", R"(
proc peltrax data=cbpp_batches;
  by batch;
  class herd period;
  twice = 2 * size;
  model incidence/size = period / dist=binomial;
  output out=novar pred=p / novar;
run;
proc peltrax data=cbpp_batches;
  by batch;
  class herd period;
  twice = 2 * size;
  model incidence/size = period / dist=binomial;
  output out=symbols pred=p / symbols;
run;
)");
    return r;
}

TEST(PeltraxOutputGroups, SkippedBatchRunsTheStatements) {
    const Table input = load_table(fs::path(OVR_EXAMPLES_DIR) / "data/cbpp_batches.csv");
    const Table novar = load_table(groups().out / "novar.csv");
    const Table symbols = load_table(groups().out / "symbols.csv");
    ASSERT_TRUE(novar.exists && symbols.exists) << groups().out << "\n" << groups().log;
    EXPECT_EQ(novar.columns, (std::vector<std::string>{"batch", "twice", "p"}));
    // The input variables, the statements' own, then the procedure's (SYMBOLS).
    const std::vector<std::string> first = {"batch", "herd", "incidence", "size", "period", "twice", "_MU_"};
    ASSERT_GE(symbols.columns.size(), first.size());
    EXPECT_EQ(std::vector<std::string>(symbols.columns.begin(), symbols.columns.begin() + std::ptrdiff_t(first.size())),
              first);
    EXPECT_EQ(symbols.columns.back(), "p");
    ASSERT_EQ(novar.rows.size(), input.rows.size());
    ASSERT_EQ(symbols.rows.size(), input.rows.size());
    std::size_t skipped = 0;
    for (std::size_t i = 0; i < input.rows.size(); ++i) {
        const bool fitted = input.cell(i, "batch") != "C";
        skipped += !fitted;
        EXPECT_EQ(novar.cell(i, "batch"), input.cell(i, "batch")) << i + 1;
        for (const Table* t : {&novar, &symbols}) {
            EXPECT_EQ(number(*t, i, "twice"), 2 * number(input, i, "size")) << i + 1;
            EXPECT_EQ(std::isnan(number(*t, i, "p")), !fitted) << i + 1;
        }
        EXPECT_EQ(std::isnan(number(symbols, i, "_MU_")), !fitted) << i + 1;
    }
    EXPECT_EQ(skipped, 3u);
}

}  // namespace

namespace {

// An input variable that the programming statements assign is written with
// the statements' value in its own place (not the input value), while the
// fit and its statistics are those of the program without the assignment.
TEST(PeltraxOutputVariables, AssignedInputVariableCarriesTheProgramValue) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_output_assigned").once("assigned", R"(
proc peltrax data=glmcounts;
  class grp;
  event = count * 2;
  model count = grp x / dist=poisson link=log;
  output out=doubled pred=eta;
run;
proc peltrax data=glmcounts;
  class grp;
  event = event + 100;
  grp2 = grp;
  model count = grp x / dist=poisson link=log;
  output out=shifted pred=eta;
run;
proc peltrax data=glmcounts;
  class grp;
  model count = grp x / dist=poisson link=log;
  output out=plain pred=eta;
run;
)");
    ASSERT_LE(r.status, ::host::cli::kExitWarnings) << r.log;
    const Table input = load_table(fs::path(OVR_EXAMPLES_DIR) / "data/glmcounts.csv");
    const Table doubled = load_table(r.out / "doubled.csv");
    const Table shifted = load_table(r.out / "shifted.csv");
    const Table plain = load_table(r.out / "plain.csv");
    ASSERT_TRUE(doubled.exists && shifted.exists && plain.exists) << r.out;
    EXPECT_EQ(doubled.columns, (std::vector<std::string>{"grp", "x", "count", "event", "eta"}));
    EXPECT_EQ(shifted.columns, (std::vector<std::string>{"grp", "x", "count", "event", "grp2", "eta"}));
    ASSERT_EQ(doubled.rows.size(), input.rows.size());
    ASSERT_EQ(shifted.rows.size(), input.rows.size());
    for (std::size_t i = 0; i < input.rows.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(number(doubled, i, "event"), 2 * number(input, i, "count"));
        EXPECT_EQ(number(shifted, i, "event"), number(input, i, "event") + 100);
        EXPECT_EQ(shifted.cell(i, "grp2"), input.cell(i, "grp"));
        EXPECT_EQ(number(doubled, i, "x"), number(input, i, "x"));
        EXPECT_EQ(number(doubled, i, "eta"), number(plain, i, "eta"));
        EXPECT_EQ(number(shifted, i, "eta"), number(plain, i, "eta"));
    }
}

}  // namespace
