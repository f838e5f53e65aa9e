// The sub-options of ADJUST=SIMULATE( ) reach the simulation in every
// statement that takes them, through both procedures, on the split-plot
// model: NSAMP= sets the sample count the simulation report shows, ACC= and
// EPS= its accuracy radius and confidence, CVADJUST adds the control-variate
// radius, REPORT writes the report, TIMEINC= and NOREDRANK are taken. They
// used to be dropped for fixed defaults (and ACC=/EPS= of ESTIMATE landed on
// its SINGULAR= and DF=), so NSAMP=50 and NSAMP=100000 gave the same p-values.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

using examples_test::step_table;
using examples_test::table_number;

std::string program(const std::string& procedure, const std::string& statements) {
    return "proc " + procedure + " data=splitplot;\n  class wp A B;\n  model y = A B A*B;\n" +
           "  random intercept / subject=wp;\n" + statements + "\nrun;\n";
}

struct Listing {
    int status = -1;
    std::string text;
    std::filesystem::path out;
};

Listing run(const std::string& name, const std::string& text) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_lsmeans_simulate").once(name, text);
    Listing l;
    const std::vector<int> statuses = examples_test::step_statuses(r.log);
    l.status = statuses.size() == 1 ? statuses[0] : -1;
    std::ifstream in(r.out / (name + ".lst"));
    l.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    l.out = r.out;
    return l;
}

// A report line: the description, blanks, the value.
bool has_line(const std::string& text, const std::string& description, const std::string& value) {
    return std::regex_search(text, std::regex(description + " +" + value + "\n"));
}

struct Case {
    const char* name;
    const char* procedure;
    const char* statement;
    std::vector<std::pair<const char*, const char*>> lines;  // report lines that must show
};

// A positive number as the report prints it (a radius of 0 is no accuracy).
constexpr const char* kNonzero = "(0?\\.0*[1-9][0-9]*|[1-9][0-9.]*(E-?[0-9]+)?|[0-9.]*[1-9][0-9.]*E-[0-9]+)";

class SimulateOptions : public ::testing::TestWithParam<Case> {};

TEST_P(SimulateOptions, ReachTheSimulation) {
    const Case& c = GetParam();
    const Listing l = run(c.name, program(c.procedure, c.statement));
    EXPECT_EQ(l.status, 0) << l.out;
    EXPECT_NE(l.text.find("Simulation Results"), std::string::npos) << l.out;
    for (const auto& [description, value] : c.lines)
        EXPECT_TRUE(has_line(l.text, description, value)) << c.name << ": " << description << " " << value;
}

INSTANTIATE_TEST_SUITE_P(
    Statements, SimulateOptions,
    ::testing::Values(
        Case{"pel_lsmeans", "peltrax", "  lsmeans A*B / diff adjust=simulate(seed=7 nsamp=500 report timeinc=5);",
             {{"Samples", "500"}, {"Random Number Seed", "7"}}},
        Case{"pel_estimate", "peltrax",
             "  estimate 'a1-a2' A 1 -1 0, 'a2-a3' A 0 1 -1 / adjust=simulate(seed=7 nsamp=600 report);",
             {{"Samples", "600"}}},
        Case{"pel_slicediff", "peltrax", "  lsmeans A*B / slicediff=A adjust=simulate(seed=7 nsamp=700 report);",
             {{"Samples", "700"}}},
        Case{"pel_lsmestimate", "peltrax",
             "  lsmestimate A 'a1-a2' 1 -1 0, 'a2-a3' 0 1 -1 / adjust=simulate(seed=7 nsamp=800 report noredrank);",
             {{"Samples", "800"}}},
        Case{"pel_accuracy", "peltrax", "  lsmeans A / diff adjust=simulate(seed=7 acc=0.02 eps=0.05 report);",
             {{"Accuracy Radius", "0.02"}, {"Accuracy Confidence", "95%"}}},
        Case{"pel_cvadjust", "peltrax", "  lsmeans A / diff adjust=simulate(seed=7 nsamp=2000 cvadjust report);",
             {{"Accuracy Radius \\(Target\\)", "[0-9.E-]+"}, {"Accuracy Radius \\(Control Variate\\)", kNonzero}}},
        Case{"kor_lsmeans", "korvel", "  lsmeans A*B / diff adjust=simulate(seed=7 nsamp=500 report timeinc=5);",
             {{"Samples", "500"}, {"Random Number Seed", "7"}}},
        Case{"kor_accuracy", "korvel", "  lsmeans A / diff adjust=simulate(seed=7 acc=0.02 eps=0.05 report) threads;",
             {{"Accuracy Radius", "0.02"}, {"Accuracy Confidence", "95%"}}},
        Case{"kor_cvadjust", "korvel", "  lsmeans A / diff adjust=simulate(seed=7 nsamp=2000 cvadjust report);",
             {{"Accuracy Radius \\(Target\\)", "[0-9.E-]+"}, {"Accuracy Radius \\(Control Variate\\)", kNonzero}}}));

// The seed of KORVEL's simulations: SEED= drives them (the same seed gives
// the same p-values, another seed others) and is published; a negative seed
// takes one from the clock, one too large ends the step, and of two
// statements' seeds the last one is used.
double first_adjp(const std::string& name, const std::string& statements, int* status, std::string* log) {
    const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_lsmeans_simulate").once(name, program("korvel", statements));
    const std::vector<int> statuses = examples_test::step_statuses(r.log);
    *status = statuses.size() == 1 ? statuses[0] : -1;
    *log = r.log;
    const examples_test::Table d = step_table(r.out, 1, "diffs");
    return d.exists ? table_number(d, 0, "Adjp") : std::nan("");
}

TEST(KorvelSimulationSeed, DrivesTheSimulation) {
    const std::string statement = "  lsmeans A*B / diff adjust=simulate(seed=%) cl;";
    auto with_seed = [&](const std::string& seed) {
        std::string s = statement;
        return s.replace(s.find('%'), 1, seed);
    };
    int status = 0;
    std::string log;
    const double seven = first_adjp("seed7", with_seed("7"), &status, &log);
    EXPECT_EQ(status, 0);
    EXPECT_NE(log.find("SYSRANDOM=7"), std::string::npos) << log;
    EXPECT_EQ(first_adjp("seed7_again", with_seed("7"), &status, &log), seven);
    EXPECT_NE(first_adjp("seed8", with_seed("8"), &status, &log), seven);

    struct Row {
        const char* statements;
        int status;
        const char* message;
    };
    for (const Row& row :
         {Row{"  lsmeans A*B / diff adjust=simulate(seed=-3);", 0, "SEED= is negative; a seed from the clock is used."},
          Row{"  lsmeans A*B / diff adjust=simulate(seed=2147483647);", 3000, "SEED= must be less than 2147483647."},
          Row{"  lsmeans A*B / diff adjust=simulate(seed=7);\n  lsmeans A / diff adjust=simulate(seed=8);", 0,
              "The LSMEANS statements give different seeds; the seed 8 is used."}}) {
        first_adjp("seed_row", row.statements, &status, &log);
        EXPECT_EQ(status, row.status) << row.statements;
        EXPECT_NE(log.find(row.message), std::string::npos) << log;
    }
    EXPECT_NE(log.find("SYSRANDOM=8"), std::string::npos) << log;
}

// The reports: REPORT of SIMULATE writes SimDetails and SimResults,
// STEPDOWN(REPORT) the step-down subsets, as simulated (SubsetSim) or, for an
// exact method, computed (Subsets, with the p-value of each subset).
TEST(SimulateReports, WriteTheirTables) {
    const Listing sim = run("reports_sim", program("peltrax", "  lsmeans A / diff adjust=simulate(seed=7 nsamp=1000 "
                                                              "report) stepdown(report);"));
    ASSERT_EQ(sim.status, 0) << sim.out;
    EXPECT_NE(sim.text.find("Simulation Details"), std::string::npos);
    const examples_test::Table results = step_table(sim.out, 1, "simresults");
    ASSERT_TRUE(results.exists) << sim.out;
    // The three A means are balanced and uncorrelated: Tukey is exact, and the
    // exact layout has no limits.
    EXPECT_EQ(results.columns, (std::vector<std::string>{"Method", "Quantile", "Alpha"}));
    EXPECT_EQ(results.cell(0, "Method"), "Simulated");
    EXPECT_EQ(results.cell(1, "Method"), "Tukey");
    const examples_test::Table subsets = step_table(sim.out, 1, "subsetsim");
    ASSERT_TRUE(subsets.exists) << sim.out;
    EXPECT_GE(subsets.col("AdjP"), 0);
    const Listing exact =
        run("reports_exact", program("peltrax", "  lsmeans A / diff adjust=tukey stepdown(report);"));
    ASSERT_EQ(exact.status, 0) << exact.out;
    const examples_test::Table computed = step_table(exact.out, 1, "subsets");
    ASSERT_TRUE(computed.exists) << exact.out;
    EXPECT_GE(computed.col("pEval"), 0);
    EXPECT_FALSE(step_table(exact.out, 1, "simresults").exists);
}

// More samples change the adjusted p-values: the estimate of the same
// probability from 50 and from 20000 samples.
TEST(SimulateSamples, ChangeTheAdjustedPValues) {
    const char* const statement = "  lsmeans A*B / diff adjust=simulate(seed=7 nsamp=%) cl stepdown;";
    std::vector<double> adjp;
    for (const char* n : {"50", "20000"}) {
        std::string s = statement;
        s.replace(s.find('%'), 1, n);
        const Listing l = run(std::string("samples_") + n, program("peltrax", s));
        ASSERT_EQ(l.status, 0) << l.out;
        const examples_test::Table d = step_table(l.out, 1, "diffs");
        ASSERT_TRUE(d.exists) << l.out;
        adjp.push_back(table_number(d, 0, "Adjp"));
    }
    EXPECT_NE(adjp[0], adjp[1]);
    // 50 samples give multiples of 1/50.
    EXPECT_NEAR(adjp[0] * 50, std::round(adjp[0] * 50), 1e-9);
}

}  // namespace

// The simulated quantile against the true one (R mvtnorm, through the
// family's correlation: tests/reference/lsmeans_cvadjust.R), with and
// without CVADJUST, all pairs and differences with a control, in both
// procedures: within the printed accuracy radius (in coverage: the quantile's
// distance times the density of the maximum there). The balanced one-way's
// Tukey and Dunnett are exact, so its report names them and shows no limits.
TEST(SimulatedQuantile, LiesWithinItsRadiusOfTheTrueQuantile) {
    const examples_test::Table ref =
        examples_test::load_table(std::filesystem::path(OVR_EXAMPLES_DIR) / "tests/reference/lsmeans_cvadjust.csv");
    ASSERT_EQ(ref.rows.size(), 4u);
    auto number = [](const std::string& text, const std::string& pattern) {
        std::smatch m;
        return std::regex_search(text, m, std::regex(pattern)) ? std::stod(m[1].str()) : std::nan("");
    };
    for (size_t k = 0; k < ref.rows.size(); ++k) {
        const std::string data = ref.cell(k, "data"), comparison = ref.cell(k, "comparison");
        const double truth = std::stod(ref.cell(k, "quantile")), slope = std::stod(ref.cell(k, "slope"));
        const bool oneway = data == "oneway";
        for (const char* procedure : {"peltrax", "korvel"})
            for (const bool cv : {true, false}) {
                const std::string diff = comparison == "pairs" ? "diff" : "diff=control";
                const std::string options = std::string("seed=11 report") + (cv ? " cvadjust" : "");
                const std::string text =
                    oneway ? std::string("proc ") + procedure + " data=oneway;\n  class g;\n  model y = g;\n  lsmeans g / " +
                                 diff + " adjust=simulate(" + options + ");\nrun;\n"
                           : program(procedure, "  lsmeans A*B / " + diff + " adjust=simulate(" + options + ");");
                const std::string name = std::string(procedure) + "_" + data + "_" + comparison + (cv ? "_cv" : "");
                SCOPED_TRACE(name);
                const Listing l = run(name, text);
                EXPECT_EQ(l.status, 0) << l.out;
                const double q = number(l.text, "\n *Simulated +([0-9.]+)");
                const double radius = number(
                    l.text, cv ? "Accuracy Radius \\(Control Variate\\) +([0-9.E-]+)\n" : "Accuracy Radius +([0-9.E-]+)\n");
                EXPECT_GT(radius, 0) << l.out;
                EXPECT_LE(std::fabs(q - truth) * slope, radius) << q << " vs " << truth << " " << l.out;
                const std::string exact = comparison == "pairs" ? "Tukey" : "Dunnett, Two-Sided";
                if (oneway) {
                    EXPECT_TRUE(std::regex_search(l.text, std::regex("\n *" + exact + " +[0-9.]+ +[0-9.]+\n"))) << l.out;
                    EXPECT_EQ(l.text.find("Tukey-Kramer"), std::string::npos) << l.out;
                } else {
                    EXPECT_EQ(l.text.find("Tukey  "), std::string::npos) << l.out;
                }
            }
    }
}
