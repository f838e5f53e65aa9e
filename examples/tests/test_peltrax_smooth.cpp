// The PELTRAX example of radial smoothers (examples/peltrax_smooth.ovr) runs
// through the whole host as `ovr --save-tables` runs it. Each fit, its knots
// and the k-d tree they came from are checked against
// examples/tests/reference/peltrax_smooth_reference.{R,csv}: a k-d tree and
// knot walk written out in R, the radial basis Z = Q T with T the inverse
// square root of the knots' kernel matrix by eigen(), and the REML criterion
// minimised densely. The bad-input runs check the knot selection's messages.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::relative_difference;
using examples_test::Table;
using examples_test::table_number;

const fs::path kReference = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_smooth_reference.csv";

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(kReference, model, quantity, name);
}

// The reference rows of one model and quantity, by name.
std::map<std::string, double> ref_rows(const std::string& model, const std::string& quantity) {
    const Table t = examples_test::load_table(kReference);
    std::map<std::string, double> out;
    for (std::size_t i = 0; i < t.rows.size(); ++i)
        if (t.cell(i, "model") == model && t.cell(i, "quantity") == quantity)
            out[t.cell(i, "name")] = std::stod(t.cell(i, "value"));
    return out;
}

struct Fit {
    int step;
    const char* model;
    const char* label;
    std::vector<const char*> fixed;
    std::vector<const char*> vars;
};

class PeltraxSmooth : public ::testing::TestWithParam<Fit> {};

// The covariance parameters, fixed effects and -2 Res Log Likelihood are the
// dense criterion's optimum; KnotInfo lists the reference's knots in order.
TEST_P(PeltraxSmooth, FitAndKnotsEqualTheDenseReference) {
    const Fit& f = GetParam();
    const fs::path out = examples_test::example_output("peltrax_smooth");
    const Table cp = examples_test::step_table(out, f.step, "covparms");
    ASSERT_TRUE(cp.exists) << "no CovParms; see " << out;
    ASSERT_EQ(cp.rows.size(), 2u);
    const char* const parms[] = {f.label, "Residual"};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(cp.cell(i, "CovParm"), parms[i]);
        EXPECT_LT(relative_difference(table_number(cp, i, "Estimate"), ref(f.model, "covparm", parms[i])), 2e-5)
            << parms[i];
    }
    const Table pe = examples_test::step_table(out, f.step, "parameterestimates");
    ASSERT_EQ(pe.rows.size(), f.fixed.size());
    for (std::size_t i = 0; i < f.fixed.size(); ++i)
        EXPECT_LT(relative_difference(table_number(pe, i, "Estimate"), ref(f.model, "fixed", f.fixed[i])), 1e-5)
            << f.fixed[i];
    const Table fit = examples_test::step_table(out, f.step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_EQ(fit.cell(0, "Descr"), "-2 Res Log Likelihood");
    EXPECT_LT(relative_difference(table_number(fit, 0, "Value"), ref(f.model, "m2rll")), 1e-8);

    const Table knots = examples_test::step_table(out, f.step, "knotinfo");
    const std::map<std::string, double> want = ref_rows(f.model, "knot");
    ASSERT_EQ(knots.rows.size() * f.vars.size(), want.size());
    for (std::size_t k = 0; k < knots.rows.size(); ++k) {
        EXPECT_EQ(table_number(knots, k, "Knot"), double(k + 1));
        for (std::size_t j = 0; j < f.vars.size(); ++j)
            EXPECT_NEAR(table_number(knots, k, f.vars[j]),
                        want.at(std::to_string(k + 1) + "," + std::to_string(j + 1)), 1e-12)
                << "knot " << k + 1 << " " << f.vars[j];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Smoothers, PeltraxSmooth,
    ::testing::Values(Fit{1, "curve_rsmooth", "Var[RSmooth(x)]", {"Intercept", "x"}, {"x"}},
                      Fit{2, "surface_rsmooth", "Var[RSmooth(east, north)]", {"Intercept", "east", "north"},
                          {"east", "north"}},
                      Fit{3, "surface_equal", "Var[RSmooth(east, north)]", {"Intercept", "east", "north"},
                          {"east", "north"}},
                      Fit{4, "surface_nearest", "Var[RSmooth(east, north)]", {"Intercept", "east", "north"},
                          {"east", "north"}}),
    [](const ::testing::TestParamInfo<Fit>& info) { return std::string(info.param.model); });

// The kdTree table lists the nodes of the reference's tree in the same order:
// split variables, children and split values, TERMINAL rows for the cells.
TEST(PeltraxSmoothTree, NodesEqualTheReferenceTree) {
    const fs::path out = examples_test::example_output("peltrax_smooth");
    const Table tree = examples_test::step_table(out, 2, "kdtree");
    const std::map<std::string, double> coord = ref_rows("surface_rsmooth", "node_coord");
    const std::map<std::string, double> left = ref_rows("surface_rsmooth", "node_left");
    const std::map<std::string, double> value = ref_rows("surface_rsmooth", "node_value");
    ASSERT_EQ(tree.rows.size(), coord.size());
    const char* const names[] = {"east", "north"};
    for (std::size_t k = 0; k < tree.rows.size(); ++k) {
        SCOPED_TRACE(k);
        const std::string node = std::to_string(k);
        EXPECT_EQ(tree.cell(k, "Effect"), "RSmooth(east, north)");
        EXPECT_EQ(table_number(tree, k, "Node"), double(k));
        const int c = int(coord.at(node));
        if (c < 0) {
            EXPECT_EQ(tree.cell(k, "Split"), "TERMINAL");
            EXPECT_EQ(table_number(tree, k, "Left"), -1.0);
            EXPECT_EQ(table_number(tree, k, "Right"), -1.0);
        } else {
            EXPECT_EQ(tree.cell(k, "Split"), names[c]);
            EXPECT_EQ(table_number(tree, k, "Left"), left.at(node));
            EXPECT_EQ(table_number(tree, k, "Right"), left.at(node) + 1);
            EXPECT_EQ(table_number(tree, k, "SplitValue"), value.at(node));
        }
    }
}

const examples_test::ProgramRuns& kRuns = examples_test::program_runs("ovr_peltrax_smooth");

// Runs the example with the memory the host reports set to `kb` kilobytes
// (`--memsize`); returns its output folder.
fs::path run_with_memsize(const std::string& name, int64_t kb) {
    const fs::path out = kRuns.root() / name;
    fs::remove_all(out);
    fs::create_directories(out);
    ::host::RunConfig c;
    // Both runs stop at the same criterion, tight enough for their tables to
    // be compared digit for digit.
    const fs::path program = out / "peltrax_smooth.ovr";
    std::ofstream(program) << examples_test::roads_example_text("peltrax_smooth");
    c.programPath = program.string();
    c.programName = name;
    c.dataDir = (fs::path(OVR_EXAMPLES_DIR) / "data").string();
    c.outDir = out.string();
    c.quiet = true;
    c.saveTables = true;
    c.memsizeKb = kb;
    EXPECT_EQ(::host::cli::runProgram(c), 0) << name;
    return out;
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// With little memory the k-d tree is built by partitioning its points in
// their work file instead of in memory: the trees and knots are the same to
// the last bit. The fits (random effects without SUBJECT=) then come from
// the whole data's cross-products kept in a utility file rather than from V
// of the rows, summed in another order: the same to 1e-8.
TEST(PeltraxSmoothMemory, FileRouteGivesTheSameTreeKnotsAndFit) {
    const fs::path memory = run_with_memsize("memory", -1);
    const fs::path file = run_with_memsize("file", 1);
    int compared = 0;
    std::vector<std::string> fits;
    for (int step = 1; step <= 4; ++step)
        for (const char* table : {"kdtree", "knotinfo", "covparms", "parameterestimates", "fitstatistics"}) {
            const std::string name = "s" + std::to_string(step) + "_" + table + ".csv";
            if (!fs::exists(memory / name)) continue;
            SCOPED_TRACE(name);
            const std::string want = file_text(memory / name);
            EXPECT_FALSE(want.empty());
            ++compared;
            if (std::string(table) == "kdtree" || std::string(table) == "knotinfo")
                EXPECT_EQ(file_text(file / name), want);
            else
                fits.push_back("s" + std::to_string(step) + "_" + table + ".");
        }
    EXPECT_EQ(compared, 17);  // four tables of every step, and the kdTree of step 2
    examples_test::expect_same_saved_tables(memory, file, 1e-8, fits);
}

// A KnotInfo column is headed by its variable's label when it has one (the
// column keeps the variable's name), for a radial smoother and a P-spline;
// the P-spline's table is titled with its name.
TEST(PeltraxSmoothKnots, HeadersAreTheVariablesLabels) {
    const fs::path data = kRuns.root() / "labelled_data";
    fs::create_directories(data);
    fs::copy_file(fs::path(OVR_EXAMPLES_DIR) / "data/pspline_curve.csv", data / "curve.csv",
                  fs::copy_options::overwrite_existing);
    std::ofstream(data / "curve.csv.meta") << "name,label\nx,Distance (km)\n";
    int status = 0;
    const fs::path out = kRuns.run("labelled",
                                   "proc peltrax data=curve;\n  model y = x;\n"
                                   "  random x / type=rsmooth(knotinfo);\nrun;\n"
                                   "proc peltrax data=curve;\n  model y = x;\n"
                                   "  random x / type=pspline(knotinfo);\nrun;\n",
                                   &status, data);
    EXPECT_EQ(status, 0);
    for (const char* step : {"s1", "s2"}) {
        SCOPED_TRACE(step);
        const std::string meta = file_text(out / (std::string(step) + "_knotinfo.csv.meta"));
        EXPECT_NE(meta.find("x,num,8,,\"Distance (km)\""), std::string::npos) << meta;
    }
    const std::string listing = file_text(out / "labelled.lst");
    EXPECT_NE(listing.find("Knots for RSmooth(x)"), std::string::npos);
    EXPECT_NE(listing.find("Knots for P-Spline(x)"), std::string::npos);
    EXPECT_NE(listing.find("Distance"), std::string::npos);
}

// Knots from a data set: its distinct complete rows in order of first
// appearance. Knot bounds: a single cell over the bounded box gives its
// corners. Failures end the group with their message and no fit.
TEST(PeltraxSmoothKnots, KnotSourcesAndFailures) {
    struct Case {
        const char* name;
        const char* options;
        const char* message;  // in the log; null: the fit runs
        std::vector<std::vector<double>> knots;
    } cases[] = {
        {"data_set", "type=rsmooth(knotmethod=data(smooth_knots) knotinfo)", nullptr,
         {{1, 1}, {2, 1}, {3, 2}, {2, 2.5}}},
        {"bounded_box", "type=rsmooth(knotmethod=kdtree(bucket=1000) knotinfo) knotmin=(1 1) knotmax=(3 2)", nullptr,
         {{1, 1}, {3, 1}, {1, 2}, {3, 2}}},
        {"one_centre", "type=rsmooth(knotmethod=kdtree(bucket=1000 knottype=center))",
         "ERROR: The radial smoother has fewer knots than variables", {}},
        {"outside_bounds", "type=rsmooth knotmin=(10 10)",
         "ERROR: No observation is within the radial smoother's knot range", {}},
        {"order_too_small", "type=rsmooth(1)", "ERROR: The order of TYPE=RSMOOTH must exceed half", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = std::string("proc peltrax data=smooth_surface;\n  model y = east north;\n") +
                                    "  random east north / " + c.options + ";\nrun;\n";
        const examples_test::ProgramRun& r = kRuns.once(c.name, program);
        const Table knots = examples_test::load_table(r.out / "s1_knotinfo.csv");
        const Table cp = examples_test::load_table(r.out / "s1_covparms.csv");
        if (c.message != nullptr) {
            EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
            EXPECT_FALSE(cp.exists);
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.log;
        EXPECT_TRUE(cp.exists);
        ASSERT_EQ(knots.rows.size(), c.knots.size());
        for (std::size_t k = 0; k < c.knots.size(); ++k) {
            EXPECT_EQ(table_number(knots, k, "east"), c.knots[k][0]);
            EXPECT_EQ(table_number(knots, k, "north"), c.knots[k][1]);
        }
    }
    // A knot variable missing from the knot data set ends the step.
    const examples_test::ProgramRun& r =
        kRuns.once("missing_variable",
                   "proc peltrax data=smooth_surface;\n  model y = east north;\n"
                   "  random east y / type=rsmooth(knotmethod=data(smooth_knots));\nrun;\n");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.log.find("ERROR: The variable y of the RANDOM statement is not in the KNOTMETHOD= data set."),
              std::string::npos)
        << r.log;
}

// The kernels of the design rows take SINGULAR=, as the knots' kernel matrix
// does: a point 0.03 from a knot (squared distance 9e-4) has a kernel of 0
// for that knot under SINGULAR=1e-3, and 0.03^3 under the default 1.1e-12.
// Order 2 in one variable: the kernel of squared distance s is s^1.5, so
// the knots' rows are Q T with Q_ij = |k_i - k_j|^3, and T = Q^-1 (rows).
TEST(PeltraxSmoothKnots, DesignRowsTakeTheSingularTolerance) {
    const fs::path data = kRuns.root() / "near_knot_data";
    fs::create_directories(data);
    const std::vector<double> xs = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 3.03};
    {
        std::ofstream out(data / "near_knot.csv");
        out << "x,y\n";
        for (std::size_t i = 0; i < xs.size(); ++i) out << xs[i] << "," << std::sin(xs[i]) + 0.1 * double(i % 3) << "\n";
        std::ofstream(data / "knots4.csv") << "x\n0\n3\n6\n9\n";
    }
    const double knots[4] = {0, 3, 6, 9};
    for (const double singular : {0.0, 1e-3}) {
        SCOPED_TRACE(singular);
        const std::string option = singular > 0 ? " singular=1e-3" : "";
        int status = 0;
        const fs::path out = kRuns.run(singular > 0 ? "near_knot_singular" : "near_knot",
                                       "proc peltrax data=near_knot" + option + " outdesign(z=z_)=d;\n  model y = x;\n"
                                       "  random x / type=rsmooth(knotmethod=data(knots4));\nrun;\n",
                                       &status, data);
        EXPECT_EQ(status, 0);
        const Table d = examples_test::load_table(out / "d.csv");
        ASSERT_EQ(d.rows.size(), xs.size());
        // T from the knots' rows (rows 0, 3, 6, 9): solve Q T = Z by elimination.
        double a[4][8];
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                a[i][j] = std::pow(std::fabs(knots[i] - knots[j]), 3);
                a[i][4 + j] = table_number(d, std::size_t(3 * i), "z_" + std::to_string(j + 1));
            }
        for (int c = 0; c < 4; ++c) {
            int p = c;
            for (int r = c + 1; r < 4; ++r)
                if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
            std::swap(a[c], a[p]);
            for (int r = 0; r < 4; ++r) {
                if (r == c) continue;
                const double f = a[r][c] / a[c][c];
                for (int j = c; j < 8; ++j) a[r][j] -= f * a[c][j];
            }
        }
        double q[4];
        for (int k = 0; k < 4; ++k) {
            const double s = (3.03 - knots[k]) * (3.03 - knots[k]);
            q[k] = s < (singular > 0 ? singular : 1.110223024625157e-12) ? 0.0 : std::pow(s, 1.5);
        }
        for (int j = 0; j < 4; ++j) {
            double want = 0;
            for (int k = 0; k < 4; ++k) want += q[k] * a[k][4 + j] / a[k][k];
            EXPECT_NEAR(table_number(d, 10, "z_" + std::to_string(j + 1)), want, 1e-9 * (1 + std::fabs(want))) << j;
        }
    }
}

}  // namespace
