// Residuals given by the user (MODEL MODRES=): the covariance parameters
// are fitted to them in place of distance - X beta, the fixed effects still
// come from the response. The example examples/korvel_modres.ovr against
// the criterion written out and minimised in R
// (examples/tests/reference/korvel_modres.R); and the inputs that cannot
// serve, refused or left out with a message.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"
#include "host/cli/run_program.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

const std::map<std::string, double>& reference() {
    static const auto ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_modres.csv"});
    return ref;
}

double value(const Table& t, size_t row, const char* column) { return std::stod(t.cell(row, column)); }

TEST(KorvelModres, TheFitReadsTheGivenResiduals) {
    const fs::path out = examples_test::example_output("korvel_modres");
    const struct {
        int step;
        const char* model;
        std::vector<const char*> covparms;
    } steps[] = {{1, "random_reml", {"Intercept", "Residual"}},
                 {2, "random_ml", {"Intercept", "Residual"}},
                 {3, "plain_reml", {"Residual"}}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.model);
        const std::string prefix = "s" + std::to_string(s.step) + "_";
        const std::string m = s.model;
        const Table cp = load_table(out / (prefix + "covparms.csv"));
        ASSERT_EQ(cp.rows.size(), s.covparms.size());
        for (size_t i = 0; i < s.covparms.size(); ++i) {
            const double want = reference().at(m + "|covparm|" + s.covparms[i]);
            EXPECT_NEAR(value(cp, i, "Estimate"), want, 1e-6 * want) << s.covparms[i];
        }
        const Table fit = load_table(out / (prefix + "fitstatistics.csv"));
        const double m2 = reference().at(m + "|m2ll|");
        EXPECT_NEAR(value(fit, 0, "Value"), m2, 1e-9 * m2);
        // Not the likelihood of the ordinary residuals.
        if (reference().count(m + "|m2ll_ordinary|"))
            EXPECT_GT(std::fabs(value(fit, 0, "Value") - reference().at(m + "|m2ll_ordinary|")), 1.0);
        // The null model reads the given residuals too.
        if (s.step < 3) {
            const Table lrt = load_table(out / (prefix + "lrt.csv"));
            ASSERT_EQ(lrt.rows.size(), 1u);
            const double want = reference().at(std::string(s.step == 1 ? "plain_reml" : "plain_ml") + "|m2ll|") - m2;
            EXPECT_NEAR(value(lrt, 0, "ChiSq"), want, 1e-7 * want);
        }
        const Table sf = load_table(out / (prefix + "solutionf.csv"));
        ASSERT_EQ(sf.rows.size(), 4u);
        EXPECT_NEAR(value(sf, 0, "Estimate"), reference().at(m + "|fixed|Intercept"), 1e-8);
        EXPECT_NEAR(value(sf, 1, "Estimate"), reference().at(m + "|fixed|age"), 1e-8);
        EXPECT_NEAR(value(sf, 2, "Estimate"), reference().at(m + "|fixed|Female"), 1e-8);
    }
}

const examples_test::ProgramRuns& kRuns = examples_test::program_runs("ovr_modres");

std::string program(const char* data, const char* modres, const char* extra = "") {
    return std::string("proc korvel data=") + data + extra +
           ";\n  class Subject Sex;\n  model distance = age Sex / modres=" + modres +
           ";\n  random intercept / subject=Subject;\nrun;\n";
}

// A character MODRES= variable is refused; a row whose MODRES= value is
// missing is left out as a row with a missing response is; METHOD=TYPE3
// drops MODRES= with a warning; SPARSE gives way to the dense road with its
// note.
TEST(KorvelModres, InputsThatCannotServe) {
    {
        const auto r = kRuns.once("text", program("orthodont_resid", "Subject"));
        EXPECT_GT(r.status, host::cli::kExitWarnings);
        EXPECT_NE(r.log.find("The variable Subject of the input data set must be numeric."), std::string::npos)
            << r.log;
        EXPECT_FALSE(fs::exists(r.out / "s1_covparms.csv"));
    }
    {
        // The first row without its MODRES= value, then without its response
        // instead: the same fit of the other 107 rows.
        const fs::path data = kRuns.root() / "missing_data";
        fs::create_directories(data);
        std::ifstream in(fs::path(OVR_EXAMPLES_DIR) / "data/orthodont_resid.csv");
        std::string header, first, rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t a = rest.find('\n'), b = rest.find('\n', a + 1);
        header = rest.substr(0, a + 1);
        first = rest.substr(a + 1, b - a);
        rest = rest.substr(b + 1);
        const size_t comma = first.rfind(',');
        const std::string no_modres = first.substr(0, comma + 1) + "\n";
        const std::string no_response = first.substr(first.find(','));
        std::ofstream(data / "no_modres.csv") << header << no_modres << rest;
        std::ofstream(data / "no_response.csv") << header << no_response << rest;
        std::string estimates[2];
        int k = 0;
        for (const char* name : {"no_modres", "no_response"}) {
            int status = 0;
            const fs::path out = kRuns.run(name, program(name, "resid", ""), &status, data);
            EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
            const Table nobs = load_table(out / "s1_nobs.csv");
            ASSERT_EQ(nobs.rows.size(), 3u) << "see " << out;
            EXPECT_EQ(nobs.cell(1, "N"), "107") << name;
            const Table cp = load_table(out / "s1_covparms.csv");
            ASSERT_EQ(cp.rows.size(), 2u) << "see " << out;
            estimates[k++] = cp.cell(0, "Estimate") + " " + cp.cell(1, "Estimate");
        }
        EXPECT_EQ(estimates[0], estimates[1]);
    }
    {
        // The method-of-moments estimates do not read it: a warning, and the
        // fit without it.
        std::string estimates[2];
        int k = 0;
        for (const char* modres : {"resid", ""}) {
            const std::string text = std::string("proc korvel data=orthodont_resid method=type3;\n  class Subject Sex;\n"
                                                 "  model distance = age Sex") +
                                     (*modres ? " / modres=resid" : "") + ";\n  random Subject;\nrun;\n";
            const auto r = kRuns.once(*modres ? "type3" : "type3_plain", text);
            EXPECT_LE(r.status, host::cli::kExitWarnings) << r.log;
            EXPECT_EQ(r.log.find("MODRES= cannot be used with METHOD=TYPE1, TYPE2 or TYPE3; it is ignored.") ==
                          std::string::npos,
                      !*modres)
                << r.log;
            const Table cp = load_table(r.out / "s1_covparms.csv");
            ASSERT_EQ(cp.rows.size(), 2u) << r.log;
            estimates[k++] = cp.cell(0, "Estimate") + " " + cp.cell(1, "Estimate");
        }
        EXPECT_EQ(estimates[0], estimates[1]);
    }
    {
        const auto r = kRuns.once("sparse", program("orthodont_resid", "resid", " sparse"));
        EXPECT_LE(r.status, host::cli::kExitWarnings) << r.log;
        EXPECT_NE(r.log.find("no MODRES= variable; it is ignored."), std::string::npos) << r.log;
        const Table cp = load_table(r.out / "s1_covparms.csv");
        ASSERT_EQ(cp.rows.size(), 2u);
        const double want = reference().at("random_reml|covparm|Intercept");
        EXPECT_NEAR(value(cp, 0, "Estimate"), want, 1e-6 * want);
    }
}

}  // namespace
