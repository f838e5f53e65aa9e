// MODEL options of the OUTP= and OUTPM= data sets: ALPHAP= sets the alpha of
// the prediction limits (the half width against the t quantile of R at the
// row's df), and NOUNIQUE lets a new variable replace the input variable of
// its name instead of taking a number (the replacing Pred against the
// least-squares fit in closed form).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;
using examples_test::load_table;
using examples_test::Table;

const examples_test::ProgramRuns& kRuns = examples_test::program_runs("ovr_korvel_output_words");

double reference_quantile(const std::string& name) {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_output_words.csv",
                                       "sleepstudy_outp", "t_quantile", name);
}

// The alpha of the limits: ALPHAP= alone, ALPHAP= beside ALPHA= (which
// keeps the solution's limits), ALPHA= alone, and an ALPHAP= outside (0, 1),
// which is named in a warning and leaves the model's alpha.
TEST(KorvelOutputWords, AlphapSetsTheAlphaOfThePredictionLimits) {
    const struct {
        const char* name;
        const char* options;
        double alpha;
        const char* quantile;
        bool warned;
    } cases[] = {{"alphap", "alphap=0.1", 0.1, "0.95 178", false},
                 {"alphap_alpha", "alpha=0.05 alphap=0.1", 0.1, "0.95 178", false},
                 {"alpha_only", "alpha=0.1", 0.1, "0.95 178", false},
                 {"alphap_default", "", 0.05, "0.975 178", false},
                 {"alphap_outside", "alphap=1.5", 0.05, "0.975 178", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        const fs::path out = kRuns.run(c.name,
                                       std::string("proc korvel data=sleepstudy;\n  class Subject;\n"
                                                   "  model Reaction = Days / outp=") +
                                           c.name + " " + c.options +
                                           ";\n  random intercept / subject=Subject;\nrun;\n",
                                       &status);
        EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
        const Table t = load_table(out / (std::string(c.name) + ".csv"));
        ASSERT_EQ(t.rows.size(), 180u) << "see " << out;
        const double q = reference_quantile(c.quantile);
        for (size_t k = 0; k < t.rows.size(); k += 37) {
            EXPECT_EQ(std::stod(t.cell(k, "Alpha")), c.alpha);
            ASSERT_EQ(t.cell(k, "DF"), "178");
            const double se = std::stod(t.cell(k, "StdErrPred"));
            const double pred = std::stod(t.cell(k, "Pred"));
            EXPECT_NEAR(std::stod(t.cell(k, "Upper")) - pred, q * se, 1e-9 * se) << k;
            EXPECT_NEAR(pred - std::stod(t.cell(k, "Lower")), q * se, 1e-9 * se) << k;
        }
        std::ifstream in(out / (std::string(c.name) + ".log"));
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(log.find("The ALPHAP= value of the MODEL statement is not between 0 and 1; 0.05 is used.") !=
                      std::string::npos,
                  c.warned);
    }
}

// An input variable named Pred: renamed beside it by default (Pred1), and
// replaced by the prediction under NOUNIQUE and NOUNIQUENAME.
TEST(KorvelOutputWords, NouniqueReplacesTheInputVariableOfTheName) {
    const fs::path data = kRuns.root() / "data";
    fs::create_directories(data);
    std::vector<double> x, y;
    {
        std::ofstream f(data / "named.csv");
        f << "y,x,Pred\n";
        for (int i = 0; i < 8; ++i) {
            x.push_back(i);
            y.push_back(2 + 3 * i + ((i * 7) % 5 - 2) * 0.5);
            f << y.back() << "," << i << ",-1\n";
        }
    }
    // The least-squares line.
    double mx = 0, my = 0, sxy = 0, sxx = 0;
    for (size_t i = 0; i < x.size(); ++i) mx += x[i] / x.size(), my += y[i] / y.size();
    for (size_t i = 0; i < x.size(); ++i) sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx);
    const double slope = sxy / sxx, intercept = my - slope * mx;
    const struct {
        const char* name;
        const char* word;
        const char* header;
        const char* fitted;  // the column of the prediction
    } cases[] = {{"unique", "", "y,x,Pred,Pred1,StdErrPred,DF,Alpha,Lower,Upper,Resid", "Pred1"},
                 {"nounique", "nounique", "y,x,Pred,StdErrPred,DF,Alpha,Lower,Upper,Resid", "Pred"},
                 {"nouniquename", "nouniquename", "y,x,Pred,StdErrPred,DF,Alpha,Lower,Upper,Resid", "Pred"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        const fs::path out = kRuns.run(c.name,
                                       std::string("proc korvel data=named;\n  model y = x / outp=") + c.name +
                                           " " + c.word + ";\nrun;\n",
                                       &status, data);
        EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
        std::ifstream in(out / (std::string(c.name) + ".csv"));
        std::string header;
        std::getline(in, header);
        EXPECT_EQ(header, c.header);
        const Table t = load_table(out / (std::string(c.name) + ".csv"));
        ASSERT_EQ(t.rows.size(), x.size());
        for (size_t i = 0; i < x.size(); ++i)
            EXPECT_NEAR(std::stod(t.cell(i, c.fitted)), intercept + slope * x[i], 1e-9) << i;
        if (std::string(c.fitted) == "Pred1") EXPECT_EQ(t.cell(0, "Pred"), "-1");
    }
}

}  // namespace
