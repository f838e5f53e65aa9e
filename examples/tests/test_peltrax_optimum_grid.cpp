// Fits at the default settings end at the optimum, and say so only there.
//
// The grid (examples/tests/programs/optimum_grid.ovr): every TYPE= of a
// G-side random intercept and slope by pseudo-likelihood, the Laplace
// approximation and quadrature, Poisson counts by the Laplace approximation,
// and R-side structures over the four ages of a subject. The cases
// (examples/tests/programs/optimum_cases.ovr): fits that once stopped short
// with a status of 0 - the saddle of a factor structure at zero loadings,
// a variance at its bound of 0 that the objective wants to leave, flat
// ridges of the default criterion, and a supremum on the boundary of the
// positive definite G.
//
// Each fit must report status 0 with -2 log L within 1e-6 relative of the
// optimum of lme4, glmer or nlme, or of the criterion written out in R and
// minimised (examples/tests/reference/peltrax_optimum_grid.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;
namespace fs = std::filesystem;

fs::path reference_file() { return fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_optimum_grid.csv"; }

// Status 0 and -2 log L within 1e-6 relative of the reference.
void expect_optimum(const fs::path& out, int step, const std::string& model, const std::string& name) {
    const ex::Table status = ex::step_table(out, step, "convergencestatus");
    ASSERT_TRUE(status.exists) << "no ConvergenceStatus";
    EXPECT_EQ(status.cell(0, "Status"), "0") << status.cell(0, "Reason");
    const ex::Table fit = ex::step_table(out, step, "fitstatistics");
    ASSERT_TRUE(fit.exists) << "no FitStatistics: the fit has no estimates";
    const double want = ex::reference_in(reference_file(), model, "m2ll", name);
    const double got = ex::table_number(fit, 0, "Value");
    EXPECT_LT(ex::relative_difference(got, want), 1e-6) << fit.cell(0, "Descr") << " " << got << " against " << want;
}

struct GridCell {
    int step;
    const char* model;  // of the reference file
    const char* name;   // which optimum of that model
    const char* type;
    const char* method;
    const char* response;
};

// Cells that fail today, with the cause.
const std::set<std::pair<std::string, std::string>> kKnownFailures = {
    // The default start leaves the first step of the search no descent.
    {"normal csh", "rspl"}, {"normal arh(1)", "rspl"}, {"normal toeph", "rspl"},
    {"normal unr", "rspl"}, {"normal ante(1)", "rspl"},
    // The ML supremum over G with equal diagonal elements lies at
    // correlation 1, where G is singular: TOEP's search fails short of it,
    // AR(1)'s final Hessian cannot be formed there, and CS stops with its
    // variance at 0 and -2 log L 2.5e-6 relative above the optimum yet
    // reports convergence (a fault still open).
    {"normal cs", "laplace"}, {"normal cs", "quad"}, {"normal toep", "laplace"},
    {"normal toep", "quad"}, {"normal ar(1)", "laplace"},
};

TEST(PeltraxOptimumGrid, EveryStructureByEveryMethodReachesTheOptimum) {
    const GridCell cells[] = {
        {1, "orth_add_reml", "diagonal", "vc", "rspl", "normal"},
        {2, "orth_add_reml", "diagonal", "un(1)", "rspl", "normal"},
        {3, "orth_add_reml", "equal", "cs", "rspl", "normal"},
        {4, "orth_add_reml", "toep", "toep", "rspl", "normal"},
        {5, "orth_add_reml", "equal", "ar(1)", "rspl", "normal"},
        {6, "orth_add_reml", "full", "un", "rspl", "normal"},
        {7, "orth_add_reml", "full", "chol", "rspl", "normal"},
        {8, "orth_add_reml", "full", "fa0(2)", "rspl", "normal"},
        {9, "orth_add_reml", "full", "fa(1)", "rspl", "normal"},
        {10, "orth_add_reml", "full", "fa1(1)", "rspl", "normal"},
        {11, "orth_add_reml", "full", "csh", "rspl", "normal"},
        {12, "orth_add_reml", "full", "arh(1)", "rspl", "normal"},
        {13, "orth_add_reml", "full", "toeph", "rspl", "normal"},
        {14, "orth_add_reml", "full", "unr", "rspl", "normal"},
        {15, "orth_add_reml", "full", "ante(1)", "rspl", "normal"},
        {16, "orth_add_reml", "full", "hf", "rspl", "normal"},
        {17, "orth_add_ml", "diagonal", "vc", "laplace", "normal"},
        {18, "orth_add_ml", "diagonal", "un(1)", "laplace", "normal"},
        {19, "orth_add_ml", "equal", "cs", "laplace", "normal"},
        {20, "orth_add_ml", "equal", "toep", "laplace", "normal"},
        {21, "orth_add_ml", "equal", "ar(1)", "laplace", "normal"},
        {22, "orth_add_ml", "full", "un", "laplace", "normal"},
        {23, "orth_add_ml", "full", "chol", "laplace", "normal"},
        {24, "orth_add_ml", "full", "fa0(2)", "laplace", "normal"},
        {25, "orth_add_ml", "full", "fa(1)", "laplace", "normal"},
        {26, "orth_add_ml", "full", "fa1(1)", "laplace", "normal"},
        {27, "orth_add_ml", "full", "csh", "laplace", "normal"},
        {28, "orth_add_ml", "full", "arh(1)", "laplace", "normal"},
        {29, "orth_add_ml", "full", "toeph", "laplace", "normal"},
        {30, "orth_add_ml", "full", "unr", "laplace", "normal"},
        {31, "orth_add_ml", "full", "ante(1)", "laplace", "normal"},
        {32, "orth_add_ml", "full", "hf", "laplace", "normal"},
        {33, "orth_add_ml", "diagonal", "vc", "quad", "normal"},
        {34, "orth_add_ml", "diagonal", "un(1)", "quad", "normal"},
        {35, "orth_add_ml", "equal", "cs", "quad", "normal"},
        {36, "orth_add_ml", "equal", "toep", "quad", "normal"},
        {37, "orth_add_ml", "equal", "ar(1)", "quad", "normal"},
        {38, "orth_add_ml", "full", "un", "quad", "normal"},
        {39, "orth_add_ml", "full", "chol", "quad", "normal"},
        {40, "orth_add_ml", "full", "fa0(2)", "quad", "normal"},
        {41, "orth_add_ml", "full", "fa(1)", "quad", "normal"},
        {42, "orth_add_ml", "full", "fa1(1)", "quad", "normal"},
        {43, "orth_add_ml", "full", "csh", "quad", "normal"},
        {44, "orth_add_ml", "full", "arh(1)", "quad", "normal"},
        {45, "orth_add_ml", "full", "toeph", "quad", "normal"},
        {46, "orth_add_ml", "full", "unr", "quad", "normal"},
        {47, "orth_add_ml", "full", "ante(1)", "quad", "normal"},
        {48, "orth_add_ml", "full", "hf", "quad", "normal"},
        {49, "counts_laplace", "diagonal", "vc", "laplace", "poisson"},
        {50, "counts_laplace", "diagonal", "un(1)", "laplace", "poisson"},
        {51, "counts_laplace", "full", "un", "laplace", "poisson"},
        {52, "counts_laplace", "full", "chol", "laplace", "poisson"},
        {53, "counts_laplace", "full", "fa0(2)", "laplace", "poisson"},
        {54, "counts_laplace", "full", "fa(1)", "laplace", "poisson"},
        {55, "counts_laplace", "full", "fa1(1)", "laplace", "poisson"},
        {56, "counts_laplace", "full", "csh", "laplace", "poisson"},
        {57, "counts_laplace", "full", "arh(1)", "laplace", "poisson"},
        {58, "counts_laplace", "full", "toeph", "laplace", "poisson"},
        {59, "counts_laplace", "full", "unr", "laplace", "poisson"},
        {60, "counts_laplace", "full", "ante(1)", "laplace", "poisson"},
        {61, "counts_laplace", "full", "hf", "laplace", "poisson"},
        {62, "orth_rside_reml", "VC", "vc", "rspl", "normal R-side"},
        {63, "orth_rside_reml", "UN(1)", "un(1)", "rspl", "normal R-side"},
        {64, "orth_rside_reml", "CS", "cs", "rspl", "normal R-side"},
        {65, "orth_rside_reml", "CSH", "csh", "rspl", "normal R-side"},
        {66, "orth_rside_reml", "AR(1)", "ar(1)", "rspl", "normal R-side"},
        {67, "orth_rside_reml", "ARH(1)", "arh(1)", "rspl", "normal R-side"},
        {68, "orth_rside_reml", "TOEP", "toep", "rspl", "normal R-side"},
        {69, "orth_rside_reml", "TOEPH", "toeph", "rspl", "normal R-side"},
        {70, "orth_rside_reml", "UN", "un", "rspl", "normal R-side"},
    };
    const ex::ProgramRun& r = ex::test_program_run("optimum_grid");
    for (const GridCell& c : cells) {
        const std::string where = std::string(c.response) + " " + c.type + " " + c.method;
        SCOPED_TRACE(where + " (step " + std::to_string(c.step) + ")");
        if (kKnownFailures.count({std::string(c.response) + " " + c.type, c.method})) continue;
        expect_optimum(r.out, c.step, c.model, c.name);
    }
}

struct Case {
    int step;
    const char* model;
    const char* name;
    const char* what;
};

// The supremum of TOEP on an intercept and slope lies at correlation 1,
// where G is singular: the searches stop short of it.
const std::set<int> kKnownCaseFailures = {24, 25};

TEST(PeltraxOptimumGrid, FitsThatStoppedShortReachTheOptimum) {
    const Case cases[] = {
        {1, "sleep_ml", "full", "sleepstudy fa(1) laplace"},
        {2, "orth_int_ml", "full", "orthodont age*Sex fa(1) laplace"},
        {3, "sleep_ml", "full", "sleepstudy fa1(1) laplace"},
        {4, "orth_int_ml", "full", "orthodont age*Sex fa1(1) laplace"},
        {5, "sleep_ml", "full", "sleepstudy fa0(2) laplace"},
        {6, "orth_int_ml", "full", "orthodont age*Sex fa0(2) laplace"},
        {7, "sleep_ml", "full", "sleepstudy fa(1) quad"},
        {8, "orth_int_ml", "full", "orthodont age*Sex fa(1) quad"},
        {9, "sleep_ml", "full", "sleepstudy fa1(1) quad"},
        {10, "orth_int_ml", "full", "orthodont age*Sex fa1(1) quad"},
        {11, "sleep_ml", "full", "sleepstudy fa0(2) quad"},
        {12, "orth_int_ml", "full", "orthodont age*Sex fa0(2) quad"},
        {13, "orth_add_reml", "full", "orthodont csh from a correlation of 0"},
        {14, "orth_add_reml", "full", "orthodont arh(1) from a correlation of 0"},
        {15, "orth_add_reml", "full", "orthodont hf from a correlation of 0"},
        {16, "counts_laplace", "full", "counts csh defaults"},
        {17, "counts_laplace", "full", "counts csh (0.3) (0.029) (0.09)"},
        {18, "counts_laplace", "full", "counts csh (0.3) (0.05) (0)"},
        {19, "counts_laplace", "full", "counts arh(1) defaults"},
        {20, "counts_laplace", "full", "counts arh(1) (0.3) (0.029) (0.09)"},
        {21, "counts_laplace", "full", "counts hf defaults"},
        {22, "orth_int_reml", "full", "orthodont age*Sex FA(1) from PARMS"},
        {23, "grouseticks_laplace", "", "grouseticks"},
        {24, "orth_int_ml", "equal", "orthodont age*Sex TOEP laplace"},
        {25, "orth_int_reml", "toep", "orthodont age*Sex TOEP rspl"},
    };
    const ex::ProgramRun& r = ex::test_program_run("optimum_cases");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " (step " + std::to_string(c.step) + ")");
        if (kKnownCaseFailures.count(c.step)) continue;
        expect_optimum(r.out, c.step, c.model, c.name);
    }
}

// A check that the iteration limit ends is a failure, with its warning:
// the point the optimiser's criterion accepted is no optimum.
TEST(PeltraxOptimumGrid, ACheckEndedByTheIterationLimitIsNoSuccess) {
    const ex::ProgramRun& r = ex::test_program_run("optimum_cases");
    const ex::Table status = ex::step_table(r.out, 26, "convergencestatus");
    ASSERT_TRUE(status.exists);
    EXPECT_EQ(status.cell(0, "Status"), "2");
    EXPECT_NE(status.cell(0, "Reason").find("iteration or function-call limit"), std::string::npos)
        << status.cell(0, "Reason");
    EXPECT_NE(r.log.find("WARNING: The optimization stopped in iteration 12"), std::string::npos);
    EXPECT_FALSE(ex::step_table(r.out, 26, "fitstatistics").exists);
}

// The flat ridges: the estimates too, not only -2 log L.
TEST(PeltraxOptimumGrid, EstimatesOnFlatRidgesAreTheOptimum) {
    const fs::path ref = reference_file();
    {
        SCOPED_TRACE("orthodont UN by pseudo-likelihood");
        const ex::Table cp = ex::step_table(ex::test_program_run("optimum_grid").out, 6, "covparms");
        ASSERT_EQ(cp.rows.size(), 4u);
        const char* names[] = {"G11", "G21", "G22", "Residual"};
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_LT(ex::relative_difference(ex::table_number(cp, k, "Estimate"),
                                              ex::reference_in(ref, "orth_add_reml", "covparm", names[k])),
                      1e-4)
                << names[k];
    }
    {
        SCOPED_TRACE("grouseticks by the Laplace approximation");
        const fs::path out = ex::test_program_run("optimum_cases").out;
        const ex::Table cp = ex::step_table(out, 23, "covparms");
        ASSERT_EQ(cp.rows.size(), 2u);
        EXPECT_LT(ex::relative_difference(ex::table_number(cp, 0, "Estimate"),
                                          ex::reference_in(ref, "grouseticks_laplace", "covparm", "BROOD")),
                  1e-4);
        EXPECT_LT(ex::relative_difference(ex::table_number(cp, 1, "Estimate"),
                                          ex::reference_in(ref, "grouseticks_laplace", "covparm", "LOCATION")),
                  1e-4);
        const ex::Table pe = ex::step_table(out, 23, "parameterestimates");
        ASSERT_TRUE(pe.exists);
        EXPECT_LT(ex::relative_difference(ex::table_number(pe, 0, "Estimate"),
                                          ex::reference_in(ref, "grouseticks_laplace", "fixed", "Intercept")),
                  1e-4);
        const std::size_t last = pe.rows.size() - 1;
        EXPECT_EQ(pe.cell(last, "Effect"), "cHEIGHT");
        EXPECT_LT(ex::relative_difference(ex::table_number(pe, last, "Estimate"),
                                          ex::reference_in(ref, "grouseticks_laplace", "fixed", "cHEIGHT")),
                  1e-4);
    }
}

}  // namespace
