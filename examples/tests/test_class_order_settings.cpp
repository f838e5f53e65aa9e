// Options and labels that reach both procedures through the shared
// libraries and the host: KORVEL's level order and reference levels (PROC
// ORDER=, CLASS REF=) against the group means of a one-way layout; a CLASS
// effect inside a spline crossed with it, tested as R finds it; the labels
// of constructed columns; the THREADS and CPUCOUNT system options (threaded
// tables equal one-thread ones); the random-number library's settings and
// the log lines they let through.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"
#include "host/cli/run_program.h"
#include "host/core/run_config.h"

namespace {

using examples_test::step_table;
using examples_test::Table;
using examples_test::table_number;

// examples/data/class_order.csv: c first in the data, b the most frequent.
const double kMeanA = (2.0 + 2.6) / 2;
const double kMeanB = (3.3 + 3.9 + 3.0 + 3.6) / 4;
const double kMeanC = (5.1 + 4.7 + 4.4) / 3;

double mean_of(const std::string& level) { return level == "a" ? kMeanA : level == "b" ? kMeanB : kMeanC; }

// Each step's Class Level Information lists the levels in the order asked
// for, with the reference level last; the solution's last row is zero, the
// intercept is the reference level's mean and every other row the
// difference of its level's mean from it (lm with that level as the base).
TEST(KorvelClassOrder, OrderAndReferenceLevels) {
    const examples_test::ProgramRun& r = examples_test::test_program_run("korvel_class_order");
    ASSERT_EQ(r.status, 0) << r.log;
    const struct {
        int step;
        const char* what;
        std::vector<std::string> levels;
    } cases[] = {
        {1, "formatted", {"a", "b", "c"}},           {2, "ORDER=DATA", {"c", "a", "b"}},
        {3, "ORDER=FREQ", {"b", "c", "a"}},          {4, "ORDER=INTERNAL", {"a", "b", "c"}},
        {5, "g(REF='a')", {"b", "c", "a"}},          {6, "/ REF=FIRST", {"b", "c", "a"}},
        {7, "ORDER=DATA g(REF=FIRST)", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Table info = step_table(r.out, c.step, "classlevels");
        ASSERT_TRUE(info.exists) << r.out;
        EXPECT_EQ(info.cell(0, "Values"), c.levels[0] + " " + c.levels[1] + " " + c.levels[2]);
        const Table sol = step_table(r.out, c.step, "solutionf");
        ASSERT_TRUE(sol.exists);
        ASSERT_EQ(sol.rows.size(), 4u);
        const double base = mean_of(c.levels[2]);
        EXPECT_NEAR(table_number(sol, 0, "Estimate"), base, 1e-10);
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(sol.cell(k + 1, "g"), c.levels[k]);
            EXPECT_NEAR(table_number(sol, k + 1, "Estimate"), mean_of(c.levels[k]) - base, 1e-10);
        }
        EXPECT_EQ(sol.cell(3, "StdErr"), ".");
    }
}

// A run with system options (--option) and name/value settings (--set).
struct SettingsRun {
    int status = 0;
    std::string log;
    std::filesystem::path out;
};

SettingsRun run_with(const std::string& name, const std::string& program,
                     const std::vector<std::pair<std::string, std::string>>& options,
                     const std::vector<std::pair<std::string, std::string>>& settings,
                     const std::filesystem::path& data = std::filesystem::path(OVR_EXAMPLES_DIR) / "data") {
    const std::filesystem::path root = examples_test::program_runs("ovr_class_order_settings").root();
    SettingsRun r;
    r.out = root / name;
    std::filesystem::remove_all(r.out);
    std::filesystem::create_directories(r.out);
    const std::filesystem::path file = r.out / (name + ".ovr");
    std::ofstream(file) << program;
    ::host::RunConfig c;
    c.programPath = file.string();
    c.programName = name;
    c.dataDir = data.string();
    c.outDir = r.out.string();
    c.quiet = true;
    c.saveTables = true;
    c.options = options;
    c.settings = settings;
    r.status = ::host::cli::runProgram(c);
    std::ifstream in(r.out / (name + ".log"));
    r.log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

// sp*Sex holds Sex's columns (the B-spline columns sum to 1 within each
// sex), which only the crossproducts can tell: Sex gets its Type 3 test, one
// degree of freedom, and the F that R finds for its estimable row. It used
// to be left untested (0 DF), the containment undecided.
TEST(SplineCrossedWithClass, TheClassEffectIsTestedWithinTheCrossing) {
    const SettingsRun r = run_with("spline_class", R"(
proc peltrax data=orthodont;
  class Sex;
  effect sp = spline(age / knotmethod=equal(1));
  model distance = sp Sex sp*Sex / e3;
run;
)", {}, {});
    ASSERT_EQ(r.status, 0) << r.log;
    const std::filesystem::path ref =
        std::filesystem::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_spline_class_type3.csv";
    const std::vector<examples_test::Row> rows = examples_test::read_csv(ref);
    std::map<std::string, double> want;
    for (std::size_t i = 1; i < rows.size(); ++i) want[rows[i][0]] = std::stod(rows[i][1]);
    ASSERT_LT(want.at("estimable"), 1e-10);
    const Table t3 = step_table(r.out, 1, "tests3");
    ASSERT_TRUE(t3.exists) << r.out;
    ASSERT_EQ(t3.cell(1, "Effect"), "Sex");
    EXPECT_EQ(t3.cell(1, "NumDF"), "1");
    EXPECT_EQ(table_number(t3, 1, "DenDF"), want.at("dendf"));
    EXPECT_NEAR(table_number(t3, 1, "FValue"), want.at("F"), 1e-9 * want.at("F"));
}

// The spline's rows of Parameter Estimates and of the LS-means
// coefficients name their column of the spline (1 to 7) beside the effect.
TEST(ConstructedLabels, SplineRowsNameTheirColumn) {
    const SettingsRun r = run_with("spline_labels", R"(
proc peltrax data=orthodont;
  class Sex;
  effect sp = spline(age);
  model distance = sp Sex / solution;
  lsmeans Sex / e;
run;
)", {}, {});
    ASSERT_EQ(r.status, 0) << r.log;
    const Table pe = step_table(r.out, 1, "parameterestimates");
    const Table coef = step_table(r.out, 1, "coef");
    for (const Table* t : {&pe, &coef}) {
        ASSERT_TRUE(t->exists) << r.out;
        ASSERT_GE(t->rows.size(), 10u);
        EXPECT_EQ(t->cell(0, "sp"), "");
        for (std::size_t k = 1; k <= 7; ++k) {
            EXPECT_EQ(t->cell(k, "Effect"), "sp");
            EXPECT_EQ(t->cell(k, "sp"), std::to_string(k));
        }
        EXPECT_EQ(t->cell(8, "sp"), "");
        EXPECT_EQ(t->cell(8, "Sex"), "Female");
    }
}

// THREADS=0 and a fractional CPUCOUNT are accepted, and a Type 3 test of
// 301 design columns (one threaded on four processors, one on a single
// thread) gives the same table in both procedures.
TEST(ThreadOptions, ThreadedTablesEqualOneThreadTables) {
    const std::filesystem::path data =
        examples_test::program_runs("ovr_class_order_settings").root() / "many_levels_data";
    std::filesystem::create_directories(data);
    {
        std::ofstream csv(data / "many_levels.csv");
        csv << "a,y\n";
        for (int a = 0; a < 300; ++a)
            for (int k = 0; k <= a % 2; ++k) csv << "L" << a << "," << std::sin(0.37 * a + 1.3 * k) + 0.01 * a << "\n";
    }
    const std::string program = R"(
proc peltrax data=many_levels;
  class a;
  model y = a;
run;
proc korvel data=many_levels;
  class a;
  model y = a;
run;
)";
    const SettingsRun threaded = run_with("threaded", program, {{"THREADS", "1"}, {"CPUCOUNT", "4"}}, {}, data);
    const SettingsRun one = run_with("one_thread", program, {{"THREADS", "0"}, {"CPUCOUNT", "3.9"}}, {}, data);
    ASSERT_EQ(threaded.status, 0) << threaded.log;
    ASSERT_EQ(one.status, 0) << one.log;
    for (int step : {1, 2}) {
        const Table a = step_table(threaded.out, step, "tests3");
        const Table b = step_table(one.out, step, "tests3");
        ASSERT_TRUE(a.exists && b.exists) << threaded.out;
        EXPECT_EQ(a.cell(0, "NumDF"), "299");
        EXPECT_EQ(a.rows, b.rows) << "step " << step;
    }
}

// The random-number library's messages reach the log as its settings let
// them: errors only by default, warnings, notes and informational messages
// when OSENV.OVR_RNG_MESSAGES asks for them, informational ones at the
// level OSENV.OVR_RNG_SEVERITY gives, none once a limit is used up, and one
// error for a setting word the library does not know.
TEST(RandomNumberSettings, LogLinesFollowTheSettings) {
    const std::string program = R"(
proc peltrax data=glmcounts;
  class grp;
  model count = grp x / dist=poisson link=log;
  lsmestimate grp 'a above c' 1 0 -1, 'b above c' 0 1 -1 / upper joint(nsamp=200 seed=7);
run;
)";
    const std::string seed_warning =
        "WARNING: A seed (7) was given for the RDRAND generator, which takes no seed; the seed is not used.";
    const std::string installed = "Generator installed: Hybrid 1998/2002 32-bit Mersenne Twister.";
    const std::string bad_word =
        "ERROR: The value \"LOUD\" of the setting OSENV.OVR_RNG_MESSAGES is not one of its allowed words; the "
        "default is used and the setting is cleared.";
    const struct {
        std::vector<std::pair<std::string, std::string>> settings;
        std::vector<std::string> lines;  // the library's lines, in order
    } cases[] = {
        {{}, {}},
        {{{"OSENV.OVR_RNG_METHOD", "HARD"}}, {}},
        {{{"OSENV.OVR_RNG_METHOD", "HARD"}, {"OSENV.OVR_RNG_MESSAGES", "warn"}}, {seed_warning}},
        {{{"OSENV.OVR_RNG_METHOD", "HARD"}, {"OSENV.OVR_RNG_MESSAGES", "WARNING"}, {"OSENV.OVR_RNG_ERROR_LIMIT", "0"}},
         {}},
        {{{"OSENV.OVR_RNG_METHOD", "HARD"}, {"OSENV.OVR_RNG_MESSAGES", "NONE"}}, {}},
        {{{"OSENV.OVR_RNG_MESSAGES", "NOTE"}}, {}},
        {{{"OSENV.OVR_RNG_MESSAGES", "ALL"}},
         {"NOTE: " + installed, "NOTE: The MTHYBRID generator keeps a state of 2500 bytes."}},
        {{{"OSENV.OVR_RNG_MESSAGES", "NOTE"}, {"OSENV.OVR_RNG_SEVERITY", "WARN"}},
         {"WARNING: " + installed, "WARNING: The MTHYBRID generator keeps a state of 2500 bytes."}},
        {{{"OSENV.OVR_RNG_MESSAGES", "loud"}}, {bad_word}},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string what;
        for (const auto& [k, v] : c.settings) what += k + "=" + v + " ";
        SCOPED_TRACE(what);
        const SettingsRun r = run_with("rng" + std::to_string(n++), program, {}, c.settings);
        // A setting refused with an error leaves the step's status at the
        // error level, though the step goes on with the default.
        const bool refused = !c.lines.empty() && c.lines.front().rfind("ERROR", 0) == 0;
        ASSERT_EQ(r.status, refused ? 2 : 0) << r.log;
        std::vector<std::string> got;
        std::istringstream in(r.log);
        for (std::string line; std::getline(in, line);)
            if (line.find("generator") != std::string::npos || line.find("Generator") != std::string::npos ||
                line.find("OVR_RNG") != std::string::npos)
                got.push_back(line);
        EXPECT_EQ(got, c.lines) << r.log;
    }
}

}  // namespace

namespace {

// A limit written on the command line as a number with a point reaches the
// library as the text it was: 5.000 counts as 5, while 5.5 and a word are
// refused with error 59592 (the limit then defaults to 100). Three JOINT
// tests make three streams, each with two informational notes.
TEST(RandomNumberSettings, LimitWrittenWithAPointIsReadAsItsText) {
    const std::string program = R"(
proc peltrax data=glmcounts;
  class grp;
  model count = grp x / dist=poisson link=log;
  lsmestimate grp 'a above c' 1 0 -1 / upper joint(nsamp=200 seed=7);
  lsmestimate grp 'b above c' 0 1 -1 / upper joint(nsamp=200 seed=7);
  lsmestimate grp 'a above b' 1 -1 0 / upper joint(nsamp=200 seed=7);
run;
)";
    const struct {
        const char* limit;
        int notes;         // the library's notes that reach the log
        bool refused;      // error 59592 with the written text
    } cases[] = {{"5", 5, false}, {"5.000", 5, false}, {"5.5", 6, true}, {"five", 6, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const SettingsRun r = run_with("limit" + std::to_string(n++), program, {},
                                       {{"OSENV.OVR_RNG_MESSAGES", "ALL"}, {"OSENV.OVR_RNG_NOTE_LIMIT", c.limit}});
        int notes = 0;
        std::istringstream in(r.log);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("NOTE: Generator installed", 0) == 0 || line.find("keeps a state of") != std::string::npos)
                ++notes;
        EXPECT_EQ(notes, c.notes) << r.log;
        const std::string refusal = std::string("ERROR: The value \"") + c.limit +
                                    "\" of the setting OSENV.OVR_RNG_NOTE_LIMIT is not a whole number";
        EXPECT_EQ(r.log.find(refusal) != std::string::npos, c.refused) << r.log;
        EXPECT_EQ(r.log.find("The message limit OSENV.OVR_RNG_NOTE_LIMIT has been reached") != std::string::npos,
                  !c.refused)
            << r.log;
    }
}

// Every generator method gives each consumer of random numbers a number or
// a message, promptly: the chi-bar-square test of LSMESTIMATE JOINT (the
// library's normal deviates), ADJUST=SIMULATE in both procedures and the
// PRIOR sampler (generators of their own, which the method leaves alone).
// The subtract-key methods without a stream number repeat their seed: the
// chi-bar test used to spin for minutes, then leave its cells blank with
// status 0; now the normal deviates fail at once and a warning says so.
TEST(RandomNumberSettings, EveryMethodFeedsEveryConsumer) {
    const std::string program = R"(
proc peltrax data=glmcounts;
  class grp;
  model count = grp x / dist=poisson link=log;
  lsmestimate grp 'a above c' 1 0 -1, 'b above c' 0 1 -1 / upper joint(seed=7 nsamp=2000);
  lsmeans grp / diff adjust=simulate(seed=7 nsamp=2000);
run;
proc korvel data=oneway;
  class g;
  model y = g;
  lsmeans g / diff adjust=simulate(seed=7 nsamp=2000);
run;
proc korvel data=oneway;
  class g;
  model y = ;
  random intercept / subject=g;
  prior / nsample=50 seed=7 out=draws;
run;
)";
    auto number = [](const examples_test::Table& t, size_t row, const char* column) {
        const std::string cell = t.cell(row, column);
        return cell.empty() || cell == "." ? std::nan("") : std::stod(cell);
    };
    int n = 0;
    for (const char* method : {"", "MT64", "SUBKEY32", "SUBKEY64", "XOR64", "PCG32"}) {
        SCOPED_TRACE(*method ? method : "default");
        std::vector<std::pair<std::string, std::string>> settings;
        if (*method) settings.push_back({"OSENV.OVR_RNG_METHOD", method});
        const SettingsRun r = run_with("method" + std::to_string(n++), program, {}, settings);
        ASSERT_EQ(r.status, 0) << r.log;
        const examples_test::Table joint = examples_test::load_table(r.out / "s1_lsmftest.csv");
        ASSERT_EQ(joint.rows.size(), 1u) << r.out;
        const bool stuck = std::string(method).rfind("SUBKEY", 0) == 0;
        EXPECT_EQ(r.log.find("The random-number generator gave no usable normal deviates") != std::string::npos,
                  stuck)
            << r.log;
        if (stuck) {
            EXPECT_TRUE(std::isnan(number(joint, 0, "ChibarSq")));
            EXPECT_TRUE(std::isnan(number(joint, 0, "ProbChibarSq")));
        } else {
            EXPECT_GE(number(joint, 0, "ChibarSq"), 0);
            const double p = number(joint, 0, "ProbChibarSq");
            EXPECT_GT(p, 0.15);  // 0.21 to 0.23 by the methods
            EXPECT_LT(p, 0.3);
        }
        for (int step : {1, 2}) {
            const examples_test::Table diffs =
                examples_test::load_table(r.out / ("s" + std::to_string(step) + "_diffs.csv"));
            ASSERT_FALSE(diffs.rows.empty()) << r.out;
            for (size_t i = 0; i < diffs.rows.size(); ++i) EXPECT_TRUE(std::isfinite(number(diffs, i, "Adjp")));
        }
        const examples_test::Table draws = examples_test::load_table(r.out / "draws.csv");
        EXPECT_EQ(draws.rows.size(), 50u) << r.out;
    }
}

}  // namespace
