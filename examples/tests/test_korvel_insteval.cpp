// The lecture-evaluation fit (bench/korvel_insteval/insteval.ovr: 73,421
// ratings, three crossed random effects, REML through the sparse equations)
// through the whole host, against lme4 (insteval_reference.csv, made by
// insteval_reference.R): -2 Res Log Likelihood, the variance components and
// the fixed effects to 1e-6 relative, except the department-by-service
// variance (5e-6): the objective is so flat in it that lme4's own fits of the
// same model spread over 1e-5 of it. The data come from OVR_INSTEVAL_DATA or
// the shared data folder beside the clone; without them the test is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/cli/run_program.h"
#include "host/core/run_config.h"

namespace {

namespace fs = std::filesystem;

// The numbers of the last column of a saved table, by row.
std::vector<double> last_column(const fs::path& p) {
    std::vector<double> out;
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) out.push_back(std::strtod(line.c_str() + line.rfind(',') + 1, nullptr));
    return out;
}

// quantity|label -> value of the reference file.
std::map<std::string, double> reference() {
    std::map<std::string, double> ref;
    std::ifstream in(fs::path(OVR_INSTEVAL_DIR) / "insteval_reference.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::string cell;
        for (char c : line) {
            if (c == ',') {
                cells.push_back(cell);
                cell.clear();
            } else if (c != '"') {
                cell += c;
            }
        }
        cells.push_back(cell);
        if (cells.size() == 4) ref[cells[1] + "|" + cells[2]] = std::stod(cells[3]);
    }
    return ref;
}

TEST(KorvelInstEval, SparseFitAgreesWithLme4) {
    const char* env = std::getenv("OVR_INSTEVAL_DATA");
    const fs::path data = env != nullptr ? env : OVR_SHARED_DATA_DIR;
    if (!fs::exists(data / "insteval.csv")) GTEST_SKIP() << "no insteval.csv in " << data;
    const fs::path out = fs::temp_directory_path() / ("ovr_insteval_" + std::to_string(::getpid()));
    fs::remove_all(out);
    fs::create_directories(out);
    host::RunConfig c;
    c.programPath = (fs::path(OVR_INSTEVAL_DIR) / "insteval.ovr").string();
    c.programName = "insteval";
    c.dataDir = data.string();
    c.outDir = out.string();
    c.quiet = true;
    c.saveTables = true;
    ASSERT_LE(host::cli::runProgram(c), host::cli::kExitWarnings) << "see " << out;
    const std::map<std::string, double> ref = reference();
    const std::vector<double> fit = last_column(out / "s1_fitstatistics.csv");
    const std::vector<double> cov = last_column(out / "s1_covparms.csv");
    ASSERT_FALSE(fit.empty());
    ASSERT_EQ(cov.size(), 4u);
    auto near = [](double got, double want, double tol, const char* what) {
        EXPECT_LT(std::fabs(got - want), tol * std::fabs(want)) << what << ": " << got << ", lme4 " << want;
    };
    near(fit[0], ref.at("m2rll|"), 1e-6, "-2 Res Log Likelihood");
    near(cov[0], ref.at("covparm|s"), 1e-6, "s");
    near(cov[1], ref.at("covparm|d"), 1e-6, "d");
    near(cov[2], ref.at("covparm|dept:service"), 5e-6, "dept*service");
    near(cov[3], ref.at("covparm|Residual"), 1e-6, "Residual");
    // SolutionF: Estimate is the third of seven columns.
    std::ifstream sol(out / "s1_solutionf.csv");
    std::string line;
    std::getline(sol, line);
    std::vector<double> estimates;
    while (std::getline(sol, line)) {
        std::size_t at = 0;
        for (int comma = 0; comma < 2; ++comma) at = line.find(',', at) + 1;
        estimates.push_back(std::strtod(line.c_str() + at, nullptr));
    }
    ASSERT_GE(estimates.size(), 2u);
    near(estimates[0], ref.at("estimate|Intercept"), 1e-6, "Intercept");
    near(estimates[1], ref.at("estimate|service 0"), 1e-6, "service 0");
    fs::remove_all(out);
}

}  // namespace
