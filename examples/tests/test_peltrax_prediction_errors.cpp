// The prediction errors of the random-effects solutions of pseudo-likelihood
// fits (examples/tests/programs/peltrax_prediction_errors.ovr) through the
// whole host, against the inverse of the mixed-model equations formed densely
// in R (examples/tests/reference/peltrax_prediction_errors_reference.{R,csv}):
// the solutions' standard errors (SolutionR) and those of the conditional
// linear predictors (OUTPUT), which read the covariance of the fixed effects
// and the prediction errors subject by subject. At covariance parameters held
// by PARMS the two computations meet to rounding; the fitted model to lme4's
// convergence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

const examples_test::ProgramRun& run() {
    static const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_prediction_errors")
            .once("prediction_errors", examples_test::ProgramRuns::program_text("peltrax_prediction_errors"));
    return r;
}

const Table& reference() {
    static const Table t =
        load_table(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_prediction_errors_reference.csv");
    return t;
}

// The reference values of one model and quantity, in file order.
std::vector<double> values(const std::string& model, const std::string& quantity) {
    std::vector<double> v;
    for (std::size_t k = 0; k < reference().rows.size(); ++k)
        if (reference().cell(k, "model") == model && reference().cell(k, "quantity") == quantity)
            v.push_back(examples_test::table_number(reference(), k, "value"));
    return v;
}

void expect_column(const Table& t, const std::string& column, const std::vector<double>& want, double tolerance) {
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(examples_test::table_number(t, i, column), want[i], tolerance * std::fabs(want[i]))
            << column << " row " << i + 1;
}

// Each step's StdErrPred of SolutionR and the conditional standard errors of
// its OUTPUT data set: the unstructured G of the sleep study (in memory and
// with the solutions spread over threads, the subjects' cross-products
// route), the binomial herds with their variances only and with the cross
// blocks OUTPUT needs, and the fitted sleep model with its profiled scale.
TEST(PeltraxPredictionErrors, StandardErrorsAreThoseOfTheMixedModelInverse) {
    ASSERT_EQ(run().status, 0) << run().log;
    const struct {
        int step;
        const char* model;
        const char* output;  // data set, or null
        double tolerance;
    } steps[] = {{1, "sleep", "sleep_pred", 1e-10},
                 {2, "sleep", "sleep_pred_threads", 1e-10},
                 {3, "sleep_reml", "sleep_fit_pred", 2e-6},
                 {4, "cbpp", nullptr, 1e-10},
                 {5, "cbpp", "cbpp_pred", 1e-10},
                 {6, "sleep_int", "sleep_int_pred", 1e-10},
                 {7, "cbpp", "cbpp_whole_pred", 1e-10},
                 {8, "cbpp", nullptr, 1e-10}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        const Table sr = load_table(run().out / ("s" + std::to_string(s.step) + "_solutionr.csv"));
        expect_column(sr, "StdErrPred", values(s.model, "sepred"), s.tolerance);
        if (s.output == nullptr) continue;
        expect_column(load_table(run().out / (std::string(s.output) + ".csv")), "se", values(s.model, "se_cond"),
                      s.tolerance);
    }
    // The solutions themselves, at the held parameters.
    expect_column(load_table(run().out / "s5_solutionr.csv"), "Estimate", values("cbpp", "u"), 1e-9);
    // Threaded equals serial, to the bit.
    const Table a = load_table(run().out / "sleep_pred.csv"), b = load_table(run().out / "sleep_pred_threads.csv");
    ASSERT_EQ(a.rows.size(), b.rows.size());
    for (std::size_t i = 0; i < a.rows.size(); ++i) EXPECT_EQ(a.cell(i, "se"), b.cell(i, "se")) << i;
}

// With little memory the subjects' cross-products go to the row files and
// the solutions read the swept blocks the objective pass wrote there; a model
// without SUBJECT= keeps the whole joint matrix swept in full and its
// prediction errors are read from that matrix: the same standard errors as
// in memory (OUTPUT and SolutionR), and those of the mixed-model inverse.
TEST(PeltraxPredictionErrors, RowFilesGiveTheSameStandardErrors) {
    const examples_test::ProgramRun small =
        examples_test::program_runs("ovr_peltrax_prediction_errors")
            .once("prediction_errors_1k", examples_test::ProgramRuns::program_text("peltrax_prediction_errors"), 1);
    ASSERT_EQ(small.status, 0) << small.log;
    auto same = [](const Table& got, const Table& want, const char* column) {
        ASSERT_TRUE(got.exists);
        ASSERT_EQ(got.rows.size(), want.rows.size());
        for (std::size_t i = 0; i < got.rows.size(); ++i)
            EXPECT_NEAR(examples_test::table_number(got, i, column), examples_test::table_number(want, i, column),
                        1e-9 * examples_test::table_number(want, i, column))
                << column << " row " << i + 1;
    };
    for (const char* set : {"sleep_pred", "cbpp_pred", "sleep_int_pred", "cbpp_whole_pred"}) {
        SCOPED_TRACE(set);
        same(load_table(small.out / (std::string(set) + ".csv")), load_table(run().out / (std::string(set) + ".csv")),
             "se");
    }
    for (int step : {6, 7, 8}) {
        SCOPED_TRACE(step);
        const std::string name = "s" + std::to_string(step) + "_solutionr.csv";
        same(load_table(small.out / name), load_table(run().out / name), "StdErrPred");
    }
    expect_column(load_table(small.out / "cbpp_whole_pred.csv"), "se", values("cbpp", "se_cond"), 1e-10);
    for (int step : {7, 8})
        expect_column(load_table(small.out / ("s" + std::to_string(step) + "_solutionr.csv")), "StdErrPred",
                      values("cbpp", "sepred"), 1e-10);
}

}  // namespace
