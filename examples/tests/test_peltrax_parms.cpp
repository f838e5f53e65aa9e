// The PARMS statement of PELTRAX run through the whole host: starting values
// written as one value per parameter, as candidate lists (written out or as
// ranges) searched for the best point and listed in the ParmSearch table,
// points of a PARMSDATA= data set, held values, NOITER, and the counts that
// do not fit the model. The dyestuff REML fit is checked against lme4 (REML
// criterion 319.6543, batch variance 1764.05, residual variance 2451.25);
// held values, the criterion at given values and at the grid points against
// the restricted likelihood written out in R
// (reference/peltrax_parms.R, reference/peltrax_parms.csv).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

using examples_test::load_table;
using examples_test::Table;

const char* kModel =
    "  class Batch;\n"
    "  model Yield = / solution;\n"
    "  random intercept / subject=Batch;\n";

std::string step(const std::string& parms) {
    return "proc peltrax data=dyestuff;\n" + std::string(kModel) + parms + "run;\n";
}

// Convergence criteria tight enough to meet the reference optimum closely:
// the variances are not scaled, so the default absolute gradient criterion
// stops within a few units of a variance in the thousands.
const std::string kTight = "  nloptions absgconv=1e-10 gconv=1e-14;\n";

// The steps of the program, in order (step s is kSteps[s - 1]).
const std::vector<std::string> kSteps = {
    "",                                                                      // 1
    "  parms (500) (4000);\n",                                               // 2
    "  parms (500 1500) (2000 3000 4000);\n",                                // 3
    "  parms (1000) (2000) (3);\n",                                          // 4
    "  parms (1764) (3000) / hold=2;\n" + kTight,                            // 5
    "  parms (1000) (2451) / hold=1;\n" + kTight,                            // 6
    "  parms (1000) (3000) / noiter;\n",                                     // 7
    "  parms 1 2 3 4;\n",                                                    // 8
    "  parms (500 to 1500 by 1000) (2000 to 4000 by 1000);\n",               // 9
    "  parms (500 to 1500 by 1000) (2000 to 4000 by 1000) / noprint;\n",     // 10
    "  parms (500 1500) (2000 3000 4000) / upperb=1e7,1e7;\n" + kTight,      // 11
    "  parms / pdata=peltrax_parms_wide;\n",                                 // 12
    "  parms / pdata=peltrax_parms_column;\n",                               // 13
    "  parms / pdata=peltrax_parms_short;\n",                                // 14
    "  parms (1 to 3 by 0) (1);\n",                                          // 15
    "  parms (500 1500 to 1000) (2000);\n",                                  // 16
};

const examples_test::ProgramRun& run() {
    static const auto r = [] {
        std::string text;
        for (const std::string& s : kSteps) text += step(s);
        // Step 17: a model without random effects whose scale is read from
        // PARMSDATA= and held.
        text += "proc peltrax data=dyestuff;\n  model Yield = / solution;\n"
                "  parms / pdata=peltrax_parms_glm hold=1;\nrun;\n";
        // Steps 18 to 20: bounds without values. They bound the variances
        // (the residual variance is then optimised with the others, from
        // the default starts): out of the way, or binding the batch
        // variance from above or the residual variance from below.
        text += step("  parms / upperb=1e7,1e7;\n" + kTight);
        text += step("  parms / upperb=1000,.;\n" + kTight);
        text += step("  parms / lowerb=.,3000;\n" + kTight);
        return examples_test::program_runs("ovr_peltrax_parms").once("parms", text);
    }();
    return r;
}

int step_status(int s) {
    const size_t table = run().log.find("Step    Procedure");
    if (table == std::string::npos) return -1;
    std::istringstream in(run().log.substr(table));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream cells(line);
        int n = 0, status = -1;
        std::string procedure;
        if (cells >> n >> procedure >> status && n == s) return status;
    }
    return -1;
}

Table table(int s, const std::string& name) {
    return load_table(run().out / ("s" + std::to_string(s) + "_" + name + ".csv"));
}

double number(int s, const std::string& name, std::size_t row, const std::string& column) {
    const Table t = table(s, name);
    EXPECT_TRUE(t.exists) << "no " << name << " for step " << s << " in " << run().out;
    if (!t.exists || row >= t.rows.size()) return NAN;
    return examples_test::table_number(t, row, column);
}

// The R reference values: rows of (case, batch, residual, criterion,
// intercept, stderr).
struct Reference {
    double batch, residual, criterion, intercept, stderr_;
};
const std::multimap<std::string, Reference>& reference() {
    static const std::multimap<std::string, Reference> r = [] {
        std::multimap<std::string, Reference> m;
        std::ifstream in(std::filesystem::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_parms.csv");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::vector<std::string> cells;
            std::stringstream ss(line);
            for (std::string c; std::getline(ss, c, ',');) cells.push_back(c);
            if (cells.size() < 6) continue;
            auto num = [](const std::string& c) { return c == "NA" ? NAN : std::stod(c); };
            std::string name = cells[0];
            if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
            m.emplace(name, Reference{num(cells[1]), num(cells[2]), num(cells[3]), num(cells[4]), num(cells[5])});
        }
        return m;
    }();
    return r;
}
const Reference& one(const std::string& name) {
    static const Reference none{NAN, NAN, NAN, NAN, NAN};
    auto it = reference().find(name);
    return it != reference().end() ? it->second : none;
}
// The criterion of a reference grid case at (batch, residual).
double grid(const std::string& name, double batch, double residual) {
    auto range = reference().equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.batch == batch && it->second.residual == residual) return it->second.criterion;
    return NAN;
}

void expect_rel(double got, double want, double tol, const std::string& what) {
    EXPECT_NEAR(got, want, tol * std::fabs(want)) << what;
}

// Whatever point the fit starts from, given, searched, read from a data set
// or bounded without effect, it ends at the restricted likelihood's maximum.
TEST(PeltraxParms, StartingValuesGridsAndDataSetsReachTheSameFit) {
    const Reference& free = one("free");
    for (int s : {1, 2, 3, 9, 10, 11, 12, 13, 18}) {
        SCOPED_TRACE("step " + std::to_string(s));
        // The criterion is flat near its minimum: the default convergence
        // criteria leave the variances within a few units.
        expect_rel(number(s, "covparms", 0, "Estimate"), free.batch, 2e-3, "batch");
        expect_rel(number(s, "covparms", 1, "Estimate"), free.residual, 2e-3, "residual");
        expect_rel(number(s, "fitstatistics", 0, "Value"), free.criterion, 1e-8, "criterion");
    }
    for (int s : {1, 2, 3, 9, 10, 11, 13, 18}) EXPECT_EQ(step_status(s), 0) << "step " << s;
}

// A held value stays where it is given and the other parameter is optimised
// on the restricted criterion with it; a bound given without values limits
// the variance itself, not its ratio to the residual variance; without
// iterations the criterion, the intercept and its standard error are those
// at the values given.
TEST(PeltraxParms, HeldValuesAndNoIterationsKeepTheValuesGiven) {
    const struct {
        int step;
        const char* name;
        double tol;
    } cases[] = {{5, "hold_residual", 1e-5}, {6, "hold_batch", 1e-5}, {7, "noiter", 1e-10},
                 {19, "bound_batch", 1e-5}, {20, "bound_residual", 1e-5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reference& r = one(c.name);
        expect_rel(number(c.step, "covparms", 0, "Estimate"), r.batch, c.tol, "batch");
        expect_rel(number(c.step, "covparms", 1, "Estimate"), r.residual, c.tol, "residual");
        expect_rel(number(c.step, "fitstatistics", 0, "Value"), r.criterion, 1e-9, "criterion");
        expect_rel(number(c.step, "parameterestimates", 0, "Estimate"), r.intercept, 1e-10, "intercept");
        expect_rel(number(c.step, "parameterestimates", 0, "StdErr"), r.stderr_, c.tol, "standard error");
        EXPECT_LE(step_status(c.step), 4);
    }
    // The held values themselves are exact.
    EXPECT_EQ(number(5, "covparms", 1, "Estimate"), 3000.0);
    EXPECT_EQ(number(6, "covparms", 0, "Estimate"), 1000.0);
    // An active bound is met exactly.
    EXPECT_EQ(number(19, "covparms", 0, "Estimate"), 1000.0);
    EXPECT_EQ(number(20, "covparms", 1, "Estimate"), 3000.0);
}

// The ParmSearch table lists every point of the grid, the last parameter
// varying fastest, with the criterion there: with the residual variance
// profiled, the criterion at the ratio of the point; with it among the
// optimised parameters (bounds given), the criterion at the point itself.
// Ranges give the written-out grid; NOPRINT suppresses the table.
TEST(PeltraxParms, TheSearchListsEveryPointWithItsCriterion) {
    const double batches[] = {500, 1500}, residuals[] = {2000, 3000, 4000};
    for (const auto& [s, kind] : {std::pair<int, const char*>{3, "grid_profiled"}, {11, "grid_held"}}) {
        SCOPED_TRACE("step " + std::to_string(s));
        const Table t = table(s, "parmsearch");
        ASSERT_TRUE(t.exists) << run().out;
        ASSERT_EQ(t.rows.size(), 6u);
        std::size_t row = 0;
        for (double b : batches)
            for (double r : residuals) {
                EXPECT_EQ(examples_test::table_number(t, row, "CovP1"), b);
                EXPECT_EQ(examples_test::table_number(t, row, "CovP2"), r);
                expect_rel(examples_test::table_number(t, row, "Objective"), grid(kind, b, r), 1e-10, "objective");
                ++row;
            }
    }
    const Table written = table(3, "parmsearch"), ranges = table(9, "parmsearch");
    ASSERT_TRUE(ranges.exists);
    EXPECT_EQ(ranges.rows, written.rows);
    EXPECT_FALSE(table(10, "parmsearch").exists);
}

// PARMSDATA= points: CovP1, CovP2 one point per observation (a point with a
// missing value is listed without an objective, with a warning), or
// Estimate, two observations per point; a data set that ends inside a point
// lists the whole points and fits nothing.
TEST(PeltraxParms, PointsFromADataSet) {
    struct Case {
        int step;
        std::vector<std::pair<double, double>> points;
        bool missing_second;
    };
    const Case cases[] = {{12, {{500, 2000}, {1500, NAN}, {1500, 3000}}, true},
                          {13, {{500, 4000}, {1500, 2000}}, false},
                          {14, {{500, 4000}}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step));
        const Table t = table(c.step, "parmsearch");
        ASSERT_TRUE(t.exists) << run().out;
        ASSERT_EQ(t.rows.size(), c.points.size());
        for (std::size_t k = 0; k < c.points.size(); ++k) {
            const auto [b, r] = c.points[k];
            EXPECT_EQ(examples_test::table_number(t, k, "CovP1"), b);
            const double objective = examples_test::table_number(t, k, "Objective");
            if (std::isnan(r)) {
                EXPECT_TRUE(std::isnan(objective));
                continue;
            }
            EXPECT_EQ(examples_test::table_number(t, k, "CovP2"), r);
            expect_rel(objective, grid("grid_profiled", b, r), 1e-10, "objective");
        }
    }
    const std::string& log = run().log;
    EXPECT_NE(log.find("A value read from the PDATA= data set is missing"), std::string::npos) << log;
    EXPECT_EQ(step_status(12), 4);
    EXPECT_NE(log.find("The PARMSDATA= data set lacks 1 observations; 1 were read."), std::string::npos) << log;
    EXPECT_EQ(step_status(14), 1008);
    EXPECT_FALSE(table(14, "covparms").exists);
}

// The example program: a grid of ten points searched and the fit from the
// best, a held residual variance, and the criterion at given values.
TEST(PeltraxParms, TheExampleProgramRuns) {
    const examples_test::ProgramRun& r = examples_test::example_run("peltrax_parms");
    ASSERT_EQ(r.status, 0) << r.log;
    const Table search = load_table(r.out / "s1_parmsearch.csv");
    ASSERT_EQ(search.rows.size(), 10u) << r.out;
    expect_rel(examples_test::table_number(search, 4, "Objective"), grid("grid_profiled", 1500, 2000), 1e-10,
               "objective at (1500, 2000)");
    expect_rel(std::stod(load_table(r.out / "s1_fitstatistics.csv").cell(0, "Value")), one("free").criterion, 1e-8,
               "criterion");
    EXPECT_EQ(std::stod(load_table(r.out / "s2_covparms.csv").cell(1, "Estimate")), 3000.0);
    expect_rel(std::stod(load_table(r.out / "s3_fitstatistics.csv").cell(0, "Value")), one("noiter").criterion,
               1e-10, "criterion at the values given");
}

// Without random effects the PARMSDATA= value is the scale's, held here:
// the restricted normal log likelihood with the variance 2500.
TEST(PeltraxParms, AScaleFromADataSetWithoutRandomEffects) {
    const Table t = table(17, "parameterestimates");
    ASSERT_TRUE(t.exists) << run().log;
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(examples_test::table_number(t, 1, "Estimate"), 2500.0);
    // -2 restricted log L = log|V| + log|X'V^-1 X| + (n - 1) log 2 pi + r'V^-1 r
    //   = (n - 1) log(2 pi 2500) + log n + sum (y - mean)^2 / 2500, n = 30.
    std::ifstream in(std::filesystem::path(OVR_EXAMPLES_DIR) / "data/dyestuff.csv");
    std::string line;
    std::getline(in, line);
    std::vector<double> y;
    while (std::getline(in, line)) y.push_back(std::stod(line.substr(line.find(',') + 1)));
    ASSERT_EQ(y.size(), 30u);
    double mean = 0, ss = 0;
    for (double v : y) mean += v / 30.0;
    for (double v : y) ss += (v - mean) * (v - mean);
    const double m2ll = 29.0 * std::log(2.0 * M_PI * 2500.0) + std::log(30.0) + ss / 2500.0;
    expect_rel(number(17, "fitstatistics", 0, "Value"), m2ll, 1e-10, "-2 log likelihood");
    EXPECT_EQ(step_status(17), 0);
}

// A count that differs from the model's parameters (the residual variance
// is the last) ends the step with the count named, and so does a range
// without values.
TEST(PeltraxParms, WrongCountsAndRangesEndTheStep) {
    const std::string& log = run().log;
    EXPECT_NE(log.find("The PARMS statement must give 2 values; it gives 3."), std::string::npos) << log;
    EXPECT_NE(log.find("The PARMS statement must give 2 values; it gives 4."), std::string::npos) << log;
    EXPECT_NE(log.find("The PARMS range 1 TO 3 BY 0 gives no values"), std::string::npos) << log;
    EXPECT_NE(log.find("The PARMS range 1500 TO 1000 BY 1 gives no values"), std::string::npos) << log;
    for (int s : {4, 8, 15, 16}) EXPECT_EQ(step_status(s), 1012) << "step " << s;
}

// Under the Laplace approximation and quadrature each point of the search
// starts its random-effects modes at 0 and the fit starts from the best
// point's modes: a grid whose best point comes first runs, iteration for
// iteration, as the fit started from that point alone.
TEST(PeltraxParms, TheBestPointKeepsItsModesUnderTheIntegralMethods) {
    const std::string head = "proc peltrax data=cbpp method=";
    const std::string body =
        ";\n  class herd period;\n  model incidence/size = period / dist=binomial;\n"
        "  random intercept / subject=herd;\n  parms ";
    for (const char* method : {"laplace", "quad(qpoints=3)"}) {
        SCOPED_TRACE(method);
        const std::string tag = method[0] == 'l' ? "laplace" : "quad";
        const examples_test::ProgramRun grid =
            examples_test::program_runs("ovr_peltrax_parms").once("grid_" + tag, head + method + body + "(0.4, 0.9, 2.0);\nrun;\n");
        const examples_test::ProgramRun alone =
            examples_test::program_runs("ovr_peltrax_parms").once("alone_" + tag, head + method + body + "(0.4);\nrun;\n");
        ASSERT_EQ(grid.status, 0) << grid.out;
        ASSERT_EQ(alone.status, 0) << alone.out;
        const Table search = load_table(grid.out / "s1_parmsearch.csv");
        ASSERT_EQ(search.rows.size(), 3u);
        EXPECT_LT(examples_test::table_number(search, 0, "Objective"), examples_test::table_number(search, 1, "Objective"));
        const Table a = load_table(grid.out / "s1_iterhistory.csv");
        const Table b = load_table(alone.out / "s1_iterhistory.csv");
        ASSERT_TRUE(a.exists && b.exists);
        EXPECT_EQ(a.rows, b.rows);
    }
}

}  // namespace
