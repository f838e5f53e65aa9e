// PARMS starting values through the whole host: the fit starts where the
// statement says (its first objective is the reference optimum's when it
// starts there) and reaches the same optimum from elsewhere; a list of the
// wrong length is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"
#include "host/cli/run_program.h"
#include "host/core/run_config.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

const examples_test::ProgramRuns& kRuns = examples_test::program_runs("ovr_parms");

// Runs a one-step program on the example data; returns its output folder.
fs::path run_program(const std::string& name, const std::string& text, int* status) {
    return kRuns.run(name, text, status);
}

const std::map<std::string, double>& reference() {
    static const std::map<std::string, double> ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_reference.csv"});
    return ref;
}

std::string program(const std::string& parms) {
    return "proc korvel data=sleepstudy convh=1e-12;\n  class Subject;\n  model Reaction = Days;\n"
           "  random intercept Days / subject=Subject type=vc;\n" + parms + "run;\n";
}

TEST(KorvelParms, TheFitStartsAtTheGivenValues) {
    const auto& ref = reference();
    const double a = ref.at("sleepstudy_vc_reml|covparm|Intercept");
    const double d = ref.at("sleepstudy_vc_reml|covparm|Days");
    const double e = ref.at("sleepstudy_vc_reml|covparm|Residual");
    const double m2rll = ref.at("sleepstudy_vc_reml|m2rll|");
    std::ostringstream at_optimum;
    at_optimum.precision(17);
    at_optimum << "  parms " << a << " " << d << " " << e << ";\n";
    struct Case {
        const char* name;
        std::string parms;
        bool starts_at_optimum;
    };
    const Case cases[] = {{"at_optimum", at_optimum.str(), true},
                          {"far", "  parms 100 1 1000 / noprofile;\n", false}};
    for (const Case& c : cases) {
        int status = 0;
        const fs::path out = run_program(c.name, program(c.parms), &status);
        EXPECT_LE(status, host::cli::kExitWarnings) << c.name << ", see " << out;
        const Table history = load_table(out / "s1_iterhistory.csv");
        ASSERT_FALSE(history.rows.empty()) << c.name;
        const double first = std::stod(history.cell(0, "M2ResLogLike"));
        if (c.starts_at_optimum)
            EXPECT_NEAR(first, m2rll, 1e-9 * m2rll) << c.name;
        else
            EXPECT_GT(first, m2rll + 1.0) << c.name;
        const Table cp = load_table(out / "s1_covparms.csv");
        ASSERT_EQ(cp.rows.size(), 3u) << c.name;
        const double want[] = {a, d, e};
        for (size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(std::stod(cp.cell(i, "Estimate")), want[i], 1e-6 * want[i]) << c.name << " " << i;
    }
}

TEST(KorvelParms, AListOfTheWrongLengthIsRefused) {
    for (const char* parms : {"  parms 600 30;\n", "  parms 600 30 600 1;\n"}) {
        int status = 0;
        const fs::path out = run_program("wrong_length", program(parms), &status);
        EXPECT_GT(status, host::cli::kExitWarnings) << parms;
        EXPECT_FALSE(fs::exists(out / "s1_covparms.csv")) << parms;
    }
}

}  // namespace

namespace {

// At the points of the grid below, from the likelihood written out in R
// (korvel_parms_grid.R), by "a d e": the -2 log restricted likelihood at the
// point's ratios with the residual variance profiled out ("m2rll"), the
// factor that scales the point to the profiled one ("scale"), and the value
// at the point itself ("given").
double grid_reference(const char* quantity, double a, double d, double e) {
    static const std::map<std::string, double> ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_parms_grid.csv"});
    std::ostringstream key;
    key << "sleepstudy_grid|" << quantity << "|" << a << " " << d << " " << e;
    return ref.at(key.str());
}
double grid_value(double a, double d, double e) { return grid_reference("m2rll", a, d, e); }
double grid_scale(const std::vector<double>& p) { return grid_reference("scale", p[0], p[1], p[2]); }

// The ParmSearch rows: the values of each point and its criterion against
// the reference; returns the best point's row (the last of equal ones).
std::size_t check_search(const Table& search, const std::vector<std::vector<double>>& points) {
    EXPECT_EQ(search.rows.size(), points.size());
    std::size_t best = 0;
    double best_value = 1e300;
    for (std::size_t r = 0; r < points.size() && r < search.rows.size(); ++r) {
        const std::vector<double>& p = points[r];
        for (std::size_t k = 0; k < 3; ++k) {
            if (std::isfinite(p[k])) {
                EXPECT_DOUBLE_EQ(std::stod(search.cell(r, "CovP" + std::to_string(k + 1))), p[k]) << r;
            }
        }
        if (!std::isfinite(p[0] + p[1] + p[2])) {  // not evaluated
            EXPECT_EQ(search.cell(r, "M2ResLogLike"), ".") << r;
            continue;
        }
        const double want = grid_value(p[0], p[1], p[2]);
        const double got = std::stod(search.cell(r, "M2ResLogLike"));
        // The residual variance found at the point's ratios.
        EXPECT_NEAR(std::stod(search.cell(r, "Variance")), p[2] * grid_scale(p), 1e-6 * p[2]) << r;
        EXPECT_NEAR(got, want, 1e-9 * want) << r;
        EXPECT_NEAR(std::stod(search.cell(r, "ResLogLike")), -want / 2, 1e-9 * want) << r;
        if (want <= best_value) {
            best_value = want;
            best = r;
        }
    }
    return best;
}

// A grid of lists: every combination is a point, the last parameter
// varying fastest; the fit starts from the point of smallest criterion (by
// brute force over the reference values), and with NOITER stays there: at
// the point's ratios with the residual variance profiled out, or under
// NOPROFILE at the point itself.
TEST(KorvelParmsSearch, AGridStartsTheFitFromItsBestPoint) {
    std::vector<std::vector<double>> points;
    for (double a : {400.0, 600.0, 800.0})
        for (double d : {20.0, 35.0})
            for (double e : {600.0, 700.0}) points.push_back({a, d, e});
    int status = 0;
    fs::path out = run_program("grid_noiter", program("  parms (400 600 800) (20 35) (600 700) / noiter;\n"), &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const std::size_t best = check_search(load_table(out / "s1_parmsearch.csv"), points);
    const Table cp = load_table(out / "s1_covparms.csv");
    ASSERT_EQ(cp.rows.size(), 3u) << "see " << out;
    // The profiled point: the best point's ratios, scaled.
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(std::stod(cp.cell(k, "Estimate")), points[best][k] * grid_scale(points[best]),
                    1e-6 * points[best][k]);
    const Table fit = load_table(out / "s1_fitstatistics.csv");
    const double at_best = grid_value(points[best][0], points[best][1], points[best][2]);
    EXPECT_NEAR(std::stod(fit.cell(0, "Value")), at_best, 1e-9 * at_best);

    // Without NOITER the fit goes on from there to the optimum.
    out = run_program("grid_fit", program("  parms (400 600 800) (20 35) (600 700);\n"), &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    check_search(load_table(out / "s1_parmsearch.csv"), points);
    const Table history = load_table(out / "s1_iterhistory.csv");
    ASSERT_FALSE(history.rows.empty()) << "see " << out;
    EXPECT_NEAR(std::stod(history.cell(0, "M2ResLogLike")), at_best, 1e-9 * at_best);
    const double optimum = reference().at("sleepstudy_vc_reml|m2rll|");
    EXPECT_NEAR(std::stod(load_table(out / "s1_fitstatistics.csv").cell(0, "Value")), optimum, 1e-9 * optimum);

    // NOPRINT: the same start without the table.
    out = run_program("grid_noprint", program("  parms (400 600 800) (20 35) (600 700) / noiter noprint;\n"),
                      &status);
    EXPECT_FALSE(fs::exists(out / "s1_parmsearch.csv"));
    EXPECT_NEAR(std::stod(load_table(out / "s1_fitstatistics.csv").cell(0, "Value")), at_best, 1e-9 * at_best);

    // NOPROFILE: each point at the residual variance it gives, and the fit
    // stays at the best of those.
    out = run_program("grid_noprofile", program("  parms (400 600 800) (20 35) (600 700) / noiter noprofile;\n"),
                      &status);
    const Table search = load_table(out / "s1_parmsearch.csv");
    ASSERT_EQ(search.rows.size(), points.size()) << "see " << out;
    std::size_t given_best = 0;
    double lowest = 1e300;
    for (std::size_t r = 0; r < points.size(); ++r) {
        const double want = grid_reference("given", points[r][0], points[r][1], points[r][2]);
        EXPECT_NEAR(std::stod(search.cell(r, "M2ResLogLike")), want, 1e-9 * want) << r;
        if (want <= lowest) {
            lowest = want;
            given_best = r;
        }
    }
    const Table kept = load_table(out / "s1_covparms.csv");
    ASSERT_EQ(kept.rows.size(), 3u) << "see " << out;
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_DOUBLE_EQ(std::stod(kept.cell(k, "Estimate")), points[given_best][k]);
}

// PDATA=: one point per record (CovP1 .. CovP3, a point with a missing value
// is listed but not evaluated) or three records per point (Estimate).
TEST(KorvelParmsSearch, PointsFromADataSet) {
    const double nan = std::nan("");
    struct Case {
        const char* name;
        const char* data;
        std::vector<std::vector<double>> points;
    };
    const Case cases[] = {
        {"pdata_wide", "parms_wide", {{400, 20, 600}, {600, nan, 700}, {600, 35, 700}, {800, 35, 600}}},
        {"pdata_column", "parms_column", {{800, 20, 700}, {600, 35, 700}}},
    };
    for (const Case& c : cases) {
        int status = 0;
        const fs::path out =
            run_program(c.name, program(std::string("  parms / pdata=") + c.data + " noiter;\n"), &status);
        EXPECT_LE(status, host::cli::kExitWarnings) << c.name << ", see " << out;
        const std::size_t best = check_search(load_table(out / "s1_parmsearch.csv"), c.points);
        const Table cp = load_table(out / "s1_covparms.csv");
        ASSERT_EQ(cp.rows.size(), 3u) << c.name << ", see " << out;
        for (std::size_t k = 0; k < 3; ++k)
            EXPECT_NEAR(std::stod(cp.cell(k, "Estimate")), c.points[best][k] * grid_scale(c.points[best]),
                        1e-6 * c.points[best][k])
                << c.name;
    }
}

// A PDATA= data set with neither layout, or one that ends inside a point,
// fits nothing.
TEST(KorvelParmsSearch, UnusableDataSetsFitNothing) {
    for (const char* data : {"dyestuff", "parms_short"}) {
        int status = 0;
        const fs::path out =
            run_program(std::string("pdata_bad_") + data, program(std::string("  parms / pdata=") + data + ";\n"),
                        &status);
        EXPECT_GT(status, host::cli::kExitWarnings) << data << ", see " << out;
        EXPECT_FALSE(fs::exists(out / "s1_covparms.csv")) << data;
    }
}

}  // namespace

namespace {

// The criterion at the points of the likelihood-graphics grid
// (korvel_likelihood_graphics.R): (intercept, days, residual, -2 log RL).
std::vector<std::array<double, 4>> graphics_grid() {
    std::ifstream in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_likelihood_graphics.csv");
    std::vector<std::array<double, 4>> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::array<double, 4> r{};
        std::istringstream s(line);
        std::string cell;
        for (double& v : r) {
            std::getline(s, cell, ',');
            v = std::stod(cell);
        }
        rows.push_back(r);
    }
    return rows;
}

}  // namespace

// PLIK over a 4 x 4 x 2 grid of (Intercept, Days, Residual): one
// profile per parameter (its smallest criterion at each of its values, from
// the reference values by brute force) and one contour table and graph over
// (Intercept, Days), the only pair with four values each; the best value of
// the grid is the profiles' reference line. Without the table (NOPRINT)
// there are no graphics.
TEST(KorvelParmsSearch, LikelihoodProfilesAndContours) {
    const auto grid = graphics_grid();
    ASSERT_EQ(grid.size(), 32u);
    int status = 0;
    const std::string parms = "  parms (300 500 700 900) (15 25 35 45) (600 700) / noiter;\n";
    std::string text = program(parms);
    text.replace(text.find("convh=1e-12"), 11, "convh=1e-12 plik");
    const fs::path out = run_program("likelihood", text, &status);
    ASSERT_LE(status, host::cli::kExitWarnings) << "see " << out;
    // Brute force: the smallest criterion by the value of one parameter, or
    // of the pair (0, 1).
    auto profile = [&](int k) {
        std::map<double, double> m;
        for (const auto& r : grid) m[r[size_t(k)]] = m.count(r[size_t(k)]) ? std::min(m[r[size_t(k)]], r[3]) : r[3];
        return m;
    };
    const char* const tables[] = {"s1_likplt.csv", "s1_likplt_2.csv", "s1_likplt_3.csv"};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const Table t = load_table(out / tables[k]);
        const auto want = profile(k);
        ASSERT_EQ(t.rows.size(), want.size()) << "see " << out;
        size_t r = 0;
        for (const auto& [x, f] : want) {
            EXPECT_DOUBLE_EQ(std::stod(t.cell(r, "CovPi" + std::to_string(k + 1))), x);
            EXPECT_NEAR(std::stod(t.cell(r, "M2ResLogLike")), f, 1e-9 * f);
            ++r;
        }
    }
    std::map<std::pair<double, double>, double> pair;
    for (const auto& r : grid) {
        const auto key = std::make_pair(r[0], r[1]);
        pair[key] = pair.count(key) ? std::min(pair[key], r[3]) : r[3];
    }
    const Table contour = load_table(out / "s1_likplt_4.csv");
    ASSERT_EQ(contour.rows.size(), 16u) << "see " << out;
    size_t r = 0;
    for (const auto& [xy, f] : pair) {
        EXPECT_DOUBLE_EQ(std::stod(contour.cell(r, "CovPi1")), xy.first);
        EXPECT_DOUBLE_EQ(std::stod(contour.cell(r, "CovPj2")), xy.second);
        EXPECT_NEAR(std::stod(contour.cell(r, "M2ResLogLike")), f, 1e-9 * f);
        ++r;
    }
    EXPECT_FALSE(fs::exists(out / "s1_likplt_5.csv"));
    std::set<std::string> graphs;
    for (const auto& e : fs::directory_iterator(out / "graphs")) graphs.insert(e.path().filename().string());
    EXPECT_EQ(graphs, (std::set<std::string>{"Objective1-1.svg", "Objective2-1.svg", "Objective3-1.svg",
                                             "ObjContour1-1.svg"}));
    std::ifstream in(out / "graphs" / "ObjContour1-1.svg");
    const std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t fill = svg.find("<g class=\"contour-fill\">");
    ASSERT_NE(fill, std::string::npos);
    size_t cells = 0;
    for (size_t p = svg.find("<rect", fill); p != std::string::npos && p < svg.find("</g>", fill);
         p = svg.find("<rect", p + 1))
        ++cells;
    EXPECT_EQ(cells, 16u);
    EXPECT_NE(svg.find("Intercept Subject"), std::string::npos);

    std::string quiet = text;
    quiet.replace(quiet.find("noiter"), 6, "noiter noprint");
    const fs::path none = run_program("likelihood_noprint", quiet, &status);
    EXPECT_FALSE(fs::exists(none / "s1_likplt.csv"));
    EXPECT_FALSE(fs::exists(none / "graphs" / "Objective1-1.svg"));
}
