// Whole KORVEL steps in process: the fixed-effects solution table of a
// random-coefficients fit against lmerTest (tests/data/make_solution_oracles.R),
// to the precision the listing shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/host/host_context.h"
#include "host/core/run_config.h"
#include "host/testkit/test_host.h"
#include "korvel/driver/kor_entry_points.h"
#include "korvel/driver/korvel_main.h"
#include "korvel/inference/kor_fixed_tests.h"
#include "korvel/records/kor_entry_table.h"
#include "korvel/records/kor_fit_context.h"

namespace {

namespace fs = std::filesystem;

// The fields stand in the order of the file's numeric columns, because load_oracles fills them by
// position.
struct Oracle {
    double estimate, stderr_, df, tvalue, probt;
};

// Keys join model and effect, as in "un_reml/Days".
std::map<std::string, Oracle> load_oracles() {
    std::map<std::string, Oracle> out;
    std::ifstream f(OVR_INFERENCE_DATA_DIR "/solution_oracles.csv");
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
        std::stringstream ss(line);
        std::string model, effect, cell;
        std::getline(ss, model, ',');
        std::getline(ss, effect, ',');
        std::vector<double> v;
        while (std::getline(ss, cell, ',')) v.push_back(std::stod(cell));
        // A line without exactly five numbers is left out, and a later lookup of its key throws.
        if (v.size() == 5) out[model + "/" + effect] = {v[0], v[1], v[2], v[3], v[4]};
    }
    return out;
}

class KorvelSolutionRoad : public ::testing::Test {
  protected:
    host::testkit::TestHost host;
    // One folder for the whole process, with the process id in its name so that test programs
    // running side by side do not empty each other's output.
    static fs::path shared_dir() {
        static const fs::path d = [] {
            fs::path p = fs::temp_directory_path() /
                         ("korvel_solution_road_" + std::to_string(::getpid()));
            fs::create_directories(p / "data");
            // Overwriting lets the setup succeed when a folder from an earlier process with the
            // same id is still there.
            for (const char* f : {"sleepstudy.csv", "orthodont.csv"})
                fs::copy_file(fs::path(OVR_INFERENCE_DATA_DIR) / f, p / "data" / f,
                              fs::copy_options::overwrite_existing);
            return p;
        }();
        return d;
    }
    // The run configuration is global, so it is set again before each test. The program name
    // decides the listing's file name, sol.lst, which listing() reads.
    void SetUp() override {
        host::runConfig().dataDir = (shared_dir() / "data").string();
        host::runConfig().outDir = (shared_dir() / "out").string();
        host::runConfig().programName = "sol";
        host::runConfig().quiet = true;
        bind_host(host.object(), nullptr);
    }
    int32_t run(const std::string& statements) {
        // Empty the output folder but keep it: the run's data session holds it open.
        fs::create_directories(shared_dir() / "out");
        for (const auto& e : fs::directory_iterator(shared_dir() / "out")) fs::remove_all(e.path());
        return host.runStep([] { korvel_main(nullptr, nullptr, 0, 0); }, statements).status;
    }
    // A listing that was not written gives an empty string; row() then finds no title and returns
    // no numbers, and the size checks of the tests fail.
    std::string listing() {
        std::ifstream f(shared_dir() / "out" / "sol.lst");
        std::ostringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The numbers of the SolutionF row whose Effect is `effect`.
    static std::vector<double> row(const std::string& text, const std::string& effect) {
        std::vector<double> v;
        // Effect names can also occur earlier in the listing, so the search starts at the table's
        // title.
        const size_t from = text.find("Solution for Fixed Effects");
        if (from == std::string::npos) return v;
        // The blank after the name keeps an effect from matching a longer name that begins with
        // it. For a class effect the caller passes name and level with the listing's own spacing.
        const size_t at = text.find(effect + " ", from);
        if (at == std::string::npos) return v;
        // Takes the text between the label and the end of the line: a 4-character label at 100
        // with the line end at 160 gives the 56 characters from 104.
        std::stringstream ss(text.substr(at + effect.size(), text.find('\n', at) - at - effect.size()));
        std::string cell;
        while (ss >> cell) {
            // The cell is no number to strtod; pushing 0 keeps its place in the row instead of
            // dropping it.
            if (cell == "<.0001") {
                v.push_back(0);
                continue;
            }
            char* end = nullptr;
            const double x = std::strtod(cell.c_str(), &end);
            // The whole cell must parse, so words and a lone period are skipped. Later numbers
            // then move forward, which is why callers check the size before they index.
            if (end != cell.c_str() && *end == '\0') v.push_back(x);
        }
        return v;
    }
    using Rows = std::vector<std::pair<std::string, std::string>>;
    // Each pair holds the label in the listing and the effect's name in the oracle file, which
    // differ for the intercept and for class levels.
    void check(const std::string& text, const std::string& model, bool satterthwaite,
               const Rows& rows = {{"Intercept", "(Intercept)"}, {"Days", "Days"}}) {
        static const std::map<std::string, Oracle> oracles = load_oracles();
        for (const auto& [effect, key] : rows) {
            const Oracle& o = oracles.at(model + "/" + key);
            const std::vector<double> v = row(text, effect);
            // Guards the indexing up to v[3]. A failure returns from check() only, so the calling
            // test goes on with its next step.
            ASSERT_GE(v.size(), 4u) << model << " " << effect << "\n" << text;
            // Half a unit of the fourth decimal for rounding, plus a relative part for large
            // estimates: 100 may be off by 0.01 + 0.00005.
            EXPECT_NEAR(v[0], o.estimate, 1e-4 * std::fabs(o.estimate) + 5e-5) << model << effect;
            EXPECT_NEAR(v[1], o.stderr_, 5e-5) << model << effect;
            // Containment: the subjects less one, for both effects.
            EXPECT_NEAR(v[2], satterthwaite ? o.df : 17.0, satterthwaite ? 1e-3 : 0) << model << effect;
            // Half a unit of the second decimal.
            EXPECT_NEAR(v[3], o.tvalue, 5e-3) << model << effect;
        }
    }
};

TEST_F(KorvelSolutionRoad, SleepstudySolutionMatchesLmerTest) {
    ASSERT_EQ(run("korvel data=sleepstudy; class Subject; model Reaction = Days / solution;"
                  " random intercept Days / subject=Subject type=un; run;"),
              0);
    // Each listing has to be checked before the next run(), which deletes it.
    check(listing(), "un_reml", false);
    ASSERT_EQ(run("korvel data=sleepstudy; class Subject;"
                  " model Reaction = Days / solution ddfm=satterthwaite;"
                  " random intercept Days / subject=Subject type=un; run;"),
              0);
    check(listing(), "un_reml", true);
    ASSERT_EQ(run("korvel data=sleepstudy method=ml; class Subject;"
                  " model Reaction = Days / solution ddfm=satterthwaite;"
                  " random intercept Days / subject=Subject type=un; run;"),
              0);
    check(listing(), "un_ml", true);
}

TEST_F(KorvelSolutionRoad, ResidualDfIsObservationsLessRankOfX) {
    // Also under ML, where the df bound of the approximations is N.
    ASSERT_EQ(run("korvel data=sleepstudy method=ml; class Subject;"
                  " model Reaction = Days / solution ddfm=residual;"
                  " random intercept Days / subject=Subject type=un; run;"),
              0);
    const std::string text = listing();
    for (const char* effect : {"Intercept", "Days"}) {
        const std::vector<double> v = row(text, effect);
        ASSERT_GE(v.size(), 3u) << text;
        // 180 observations less rank 2 (intercept and Days). Subtracting nothing, as for the bound
        // under ML, would give 180.
        EXPECT_EQ(v[2], 178) << effect;
    }
}

TEST_F(KorvelSolutionRoad, ClassEffectRowsAndAliasedLevel) {
    ASSERT_EQ(run("korvel data=orthodont; class Subject Sex;"
                  " model distance = Sex age / solution ddfm=satterthwaite;"
                  " random intercept / subject=Subject; run;"),
              0);
    const std::string text = listing();
    check(text, "ortho_sex", true,
          {{"Intercept", "(Intercept)"}, {"Sex        Female", "SexFemale"}, {"age", "age"}});
    // The aliased reference level: estimate 0, nothing else.
    const std::vector<double> male = row(text, "Sex        Male");
    // The size is itself the check: row() skips cells that are not numbers, so one number means
    // that no standard error, df or t was shown.
    ASSERT_EQ(male.size(), 1u) << text;
    EXPECT_EQ(male[0], 0);
}

}  // namespace

// After the fit the work pool goes unless a later step walks the subjects
// again with the fit's state (influence diagnostics, posterior sampling, the
// second Kenward-Roger form); the inference arrays and X'V^-1X are in place
// before the mixed-model equations, and the tables come out the same.
namespace pool_probe {
struct Seen {
    bool pool_kept = false, information = false, system_vector = false;
    std::vector<double> xvx, fresh;
};
// The probe receives only the fit context, so what it sees leaves through this global.
Seen seen;
// Runs in place of the step that solves the mixed-model equations, records the state at that
// moment and then hands over to the built-in routine, so the step completes as usual.
int32_t probe(KorFitContext* ctx) {
    seen.pool_kept = ctx->fit_pool != nullptr;
    seen.information = ctx->xy_crossproducts != nullptr;
    seen.system_vector = ctx->xy_work_vector != nullptr;
    if (ctx->xy_crossproducts) {
        kor_tests_xvx(ctx, &seen.xvx);  // the stored copy
        // Hiding the stored matrix makes kor_tests_xvx compute it from the subjects. The pointer
        // must be put back before the solver runs, as the context would otherwise have lost its
        // matrix.
        double* keep = ctx->xy_crossproducts;
        ctx->xy_crossproducts = nullptr;
        kor_tests_xvx(ctx, &seen.fresh);  // a pass over the subjects
        ctx->xy_crossproducts = keep;
    }
    // Taken from the built-in table, because the active one holds this probe and calling through
    // it would recurse without end.
    return kor_builtin_entry_points().solve_mmeq(ctx);
}
}  // namespace pool_probe

TEST_F(KorvelSolutionRoad, FitPoolReleasedUnlessALaterStepWalksTheSubjects) {
    const std::string head = "korvel data=sleepstudy; class Subject; model Reaction = Days / solution";
    const std::string rand = " random intercept Days / subject=Subject type=un;";
    const struct {
        std::string program;
        bool kept;
    } cases[] = {
        {head + ";" + rand + " run;", false},
        {head + " ddfm=kr;" + rand + " run;", false},
        {head + " ddfm=kr2;" + rand + " run;", true},
        {head + " influence;" + rand + " run;", true},
        {head + "; random intercept / subject=Subject; prior / nsample=20 seed=7; run;", true},
    };
    for (const auto& c : cases) {
        // Cleared for each program, so that a probe that was never called cannot pass on the
        // values of the previous case.
        pool_probe::seen = {};
        kor_entry_points().solve_mmeq = pool_probe::probe;
        const int32_t status = run(c.program);
        // Restored before the first assertion: a fatal failure leaves the test at once, and the
        // probe would stay installed for later tests.
        kor_reset_entry_points();
        ASSERT_EQ(status, 0) << c.program << "\n" << listing();
        EXPECT_EQ(pool_probe::seen.pool_kept, c.kept) << c.program;
        EXPECT_TRUE(pool_probe::seen.information && pool_probe::seen.system_vector) << c.program;
        // The packed triangle for two columns, the intercept and Days, has 2 * 3 / 2 = 3 elements.
        ASSERT_EQ(pool_probe::seen.xvx.size(), 3u) << c.program;
        // Compared exactly, so the stored copy and the fresh pass must agree to the last bit.
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(pool_probe::seen.xvx[i], pool_probe::seen.fresh[i]) << c.program;
        EXPECT_NE(listing().find("Solution for Fixed Effects"), std::string::npos) << c.program;
    }
}
