// The G, R and V matrix tables through the whole host: each printed matrix
// against the one built from the reference covariance parameters
// (examples/tests/reference, fits of other mixed-model software) by plain
// matrix algebra: G from the UN parameters, R_i = s2 rho^|i-j|, V_i = Z G Z'
// + R_i, and their inverses, Cholesky roots and correlations; the residuals
// of a fit scaled by R_i against R_i built from the printed estimates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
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
using Matrix = std::vector<std::vector<double>>;

const examples_test::ProgramRuns& kRuns = examples_test::program_runs("ovr_matrices");

// Runs a one-step program on the example data; returns its output folder.
fs::path run_program(const std::string& name, const std::string& text, int* status) {
    return kRuns.run(name, text, status);
}

const std::map<std::string, double>& reference() {
    static const std::map<std::string, double> ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_reference.csv"});
    return ref;
}

Matrix cholesky(const Matrix& a) {
    const size_t n = a.size();
    Matrix l(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j <= i; ++j) {
            double s = a[i][j];
            for (size_t k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
            l[i][j] = i == j ? std::sqrt(s) : s / l[j][j];
        }
    return l;
}

Matrix lower_inverse(const Matrix& l) {
    const size_t n = l.size();
    Matrix x(n, std::vector<double>(n, 0.0));
    for (size_t c = 0; c < n; ++c)
        for (size_t i = c; i < n; ++i) {
            double s = i == c ? 1.0 : 0.0;
            for (size_t k = c; k < i; ++k) s -= l[i][k] * x[k][c];
            x[i][c] = s / l[i][i];
        }
    return x;
}

Matrix inverse(const Matrix& a) {
    const Matrix li = lower_inverse(cholesky(a));
    const size_t n = a.size();
    Matrix out(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            for (size_t k = 0; k < n; ++k) out[i][j] += li[k][i] * li[k][j];
    return out;
}

Matrix correlation(const Matrix& a) {
    Matrix c = a;
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < a.size(); ++j) c[i][j] = a[i][j] / std::sqrt(a[i][i] * a[j][j]);
    return c;
}

// The saved table's Col1..Coln cells against m, relative to m's largest element.
void expect_matrix(const fs::path& file, const Matrix& m, double tolerance) {
    const Table t = load_table(file);
    ASSERT_TRUE(t.exists) << file;
    ASSERT_EQ(t.rows.size(), m.size()) << file;
    double scale = 0;
    for (const auto& row : m)
        for (double v : row) scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < m.size(); ++i) {
        EXPECT_EQ(std::stod(t.cell(i, "Row")), double(i + 1)) << file;
        for (size_t j = 0; j < m.size(); ++j)
            EXPECT_NEAR(std::stod(t.cell(i, "Col" + std::to_string(j + 1))), m[i][j], tolerance * scale)
                << file.filename() << " (" << i + 1 << "," << j + 1 << ")";
    }
}

// A random intercept with AR(1) errors on orthodont: R_i and V_i of four
// visits and every form of them, for the subjects the options name.
TEST(KorvelMatrices, InterceptWithAr1ResidualsPrintsRAndVOfTheNamedSubjects) {
    int status = 0;
    const fs::path out = run_program("int_ar1",
                                     "proc korvel data=orthodont convh=1e-12;\n"
                                     "  class Subject Sex;\n  model distance = age Sex age*Sex;\n"
                                     "  random intercept / subject=Subject v=1,3 vi vc vci vcorr g gcorr;\n"
                                     "  repeated / subject=Subject type=ar(1) r rcorr=2 ri rc rci;\n"
                                     "run;\n",
                                     &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const auto& ref = reference();
    const double b = ref.at("orthodont_int_ar1|covparm|Intercept");
    const double rho = ref.at("orthodont_int_ar1|covparm|AR(1)");
    const double s2 = ref.at("orthodont_int_ar1|covparm|Residual");
    Matrix r(4, std::vector<double>(4)), v = r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            r[i][j] = s2 * std::pow(rho, std::abs(i - j));
            v[i][j] = r[i][j] + b;
        }
    const double tol = 2e-6;
    expect_matrix(out / "s1_r.csv", r, tol);
    expect_matrix(out / "s1_rcorr.csv", correlation(r), tol);
    expect_matrix(out / "s1_invr.csv", inverse(r), tol);
    expect_matrix(out / "s1_cholr.csv", cholesky(r), tol);
    expect_matrix(out / "s1_invcholr.csv", lower_inverse(cholesky(r)), tol);
    expect_matrix(out / "s1_v.csv", v, tol);
    expect_matrix(out / "s1_v_2.csv", v, tol);  // V=1,3: the same design, another subject
    expect_matrix(out / "s1_invv.csv", inverse(v), tol);
    expect_matrix(out / "s1_cholv.csv", cholesky(v), tol);
    expect_matrix(out / "s1_invcholv.csv", lower_inverse(cholesky(v)), tol);
    expect_matrix(out / "s1_vcorr.csv", correlation(v), tol);
    expect_matrix(out / "s1_g.csv", Matrix{{b}}, tol);
    expect_matrix(out / "s1_gcorr.csv", Matrix{{1.0}}, tol);
    // The Index column names the subject: 1 and 3 for V, 2 for RCORR.
    EXPECT_EQ(load_table(out / "s1_v.csv").cell(0, "Index"), "1");
    EXPECT_EQ(load_table(out / "s1_v_2.csv").cell(3, "Index"), "3");
    EXPECT_EQ(load_table(out / "s1_rcorr.csv").cell(0, "Index"), "2");
    EXPECT_FALSE(fs::exists(out / "s1_v_3.csv"));
    EXPECT_FALSE(fs::exists(out / "s1_r_2.csv"));
    const Table g = load_table(out / "s1_g.csv");
    EXPECT_EQ(g.cell(0, "Effect"), "Intercept");
    EXPECT_EQ(g.cell(0, "Subject"), "F01");
    // The titles name the subjects by their levels, in the listing and the report.
    for (const char* file : {"int_ar1.lst", "int_ar1.html"}) {
        std::ifstream in(out / file);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const char* title : {"Estimated V Matrix for F01", "Estimated V Matrix for F03",
                                  "Estimated R Correlation Matrix for F02",
                                  "Estimated Inverse Cholesky Root of R Matrix for F01",
                                  "Estimated G Correlation Matrix"})
            EXPECT_NE(text.find(title), std::string::npos) << file << ": " << title;
    }
}

// Random intercept and slope (UN) on sleepstudy: G is the UN matrix with its
// Effect labels, V_i = Z G Z' + s2 I over the ten days of a subject.
TEST(KorvelMatrices, UnstructuredGAndTheMarginalCovarianceOfASubject) {
    int status = 0;
    const fs::path out = run_program("sleep_un",
                                     "proc korvel data=sleepstudy convh=1e-12;\n"
                                     "  class Subject;\n  model Reaction = Days;\n"
                                     "  random intercept Days / subject=Subject type=un g gi gc gcorr v=2 vcorr=2;\n"
                                     "run;\n",
                                     &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const auto& ref = reference();
    const double g11 = ref.at("sleepstudy_un_reml|covparm|UN(1,1)");
    const double g21 = ref.at("sleepstudy_un_reml|covparm|UN(2,1)");
    const double g22 = ref.at("sleepstudy_un_reml|covparm|UN(2,2)");
    const double s2 = ref.at("sleepstudy_un_reml|covparm|Residual");
    const Matrix g = {{g11, g21}, {g21, g22}};
    const double tol = 2e-6;
    expect_matrix(out / "s1_g.csv", g, tol);
    expect_matrix(out / "s1_invg.csv", inverse(g), tol);
    expect_matrix(out / "s1_cholg.csv", cholesky(g), tol);
    expect_matrix(out / "s1_gcorr.csv", correlation(g), tol);
    const Table gt = load_table(out / "s1_g.csv");
    EXPECT_EQ(gt.cell(0, "Effect"), "Intercept");
    EXPECT_EQ(gt.cell(1, "Effect"), "Days");
    Matrix v(10, std::vector<double>(10));
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j) v[i][j] = g11 + g21 * (i + j) + g22 * i * j + (i == j ? s2 : 0.0);
    expect_matrix(out / "s1_v.csv", v, tol);
    expect_matrix(out / "s1_vcorr.csv", correlation(v), tol);
    EXPECT_EQ(load_table(out / "s1_v.csv").cell(0, "Index"), "2");
    EXPECT_FALSE(fs::exists(out / "s1_r.csv"));
}

// The root of G is the structures' factor form, which takes a variance
// component by its magnitude: with NOBOUND and a negative Batch variance the
// CholG diagonal is sqrt(|g|) and the InvCholG diagonal 1/sqrt(|g|).
TEST(KorvelMatrices, RootOfANegativeVarianceComponentTakesItsMagnitude) {
    int status = 0;
    const fs::path out = run_program("dye_negative",
                                     "proc korvel data=dyestuff nobound;\n"
                                     "  class Batch;\n  model Yield = ;\n"
                                     "  random Batch / g gc gci;\n"
                                     "  parms (-400) (2500) / noiter;\n"
                                     "run;\n",
                                     &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const Table g = load_table(out / "s1_g.csv");
    ASSERT_TRUE(g.exists) << out;
    ASSERT_EQ(g.rows.size(), 6u);
    const double g11 = std::stod(g.cell(0, "Col1"));
    ASSERT_LT(g11, 0.0);
    Matrix root(6, std::vector<double>(6, 0.0)), inverse_root = root;
    for (int i = 0; i < 6; ++i) {
        root[i][i] = std::sqrt(-g11);
        inverse_root[i][i] = 1.0 / std::sqrt(-g11);
    }
    expect_matrix(out / "s1_cholg.csv", root, 1e-6);
    expect_matrix(out / "s1_invcholg.csv", inverse_root, 1e-6);
}

// RANDOM GROUP=: one intercept variance per sex. Each subject's observations
// load into the block of its own sex only (both blocks took every row before,
// which fitted one variance and 0). Against lme4 with one intercept per sex
// (korvel_group_reference.R); G shows the Group of each row.
TEST(KorvelMatrices, GroupedRandomInterceptHasAVarianceForEachGroup) {
    int status = 0;
    const fs::path out = run_program("group_sex",
                                     "proc korvel data=orthodont convh=1e-12;\n"
                                     "  class Subject Sex;\n  model distance = age Sex;\n"
                                     "  random intercept / subject=Subject group=Sex g;\nrun;\n",
                                     &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const std::map<std::string, double> ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_group_reference.csv"});
    const double female = ref.at("orthodont_group_sex|covparm|Female");
    const double male = ref.at("orthodont_group_sex|covparm|Male");
    const double residual = ref.at("orthodont_group_sex|covparm|Residual");
    const Table cp = load_table(out / "s1_covparms.csv");
    ASSERT_EQ(cp.rows.size(), 3u) << "see " << out;
    const double want[] = {female, male, residual};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(std::stod(cp.cell(i, "Estimate")), want[i], 1e-6 * want[i]) << i;
    const Table fit = load_table(out / "s1_fitstatistics.csv");
    const double m2rll = ref.at("orthodont_group_sex|m2rll|");
    EXPECT_NEAR(std::stod(fit.cell(0, "Value")), m2rll, 1e-9 * m2rll);
    expect_matrix(out / "s1_g.csv", Matrix{{female, 0.0}, {0.0, male}}, 1e-6);
    const Table g = load_table(out / "s1_g.csv");
    EXPECT_EQ(g.cell(0, "Group"), "Female");
    EXPECT_EQ(g.cell(1, "Group"), "Male");
}

// REPEATED GROUP=: compound symmetry with a variance and a covariance per sex.
// A subject's rows belong to the structure of its own sex only (every
// structure took every row before). Against nlme (korvel_group_reference.R;
// its fit stops about 2e-7 short of the optimum), and R_i of a girl and of a
// boy from their own sex's parameters.
TEST(KorvelMatrices, GroupedRepeatedStructureHasParametersForEachGroup) {
    int status = 0;
    const fs::path out = run_program("repeated_group_sex",
                                     "proc korvel data=orthodont convh=1e-12;\n"
                                     "  class Subject Sex;\n  model distance = age Sex;\n"
                                     "  repeated / subject=Subject group=Sex type=cs r=1,12;\nrun;\n",
                                     &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const std::map<std::string, double> ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_group_reference.csv"});
    const std::string m = "orthodont_repeated_group_sex|covparm|";
    const double want[] = {ref.at(m + "Female Variance"), ref.at(m + "Female CS"), ref.at(m + "Male Variance"),
                           ref.at(m + "Male CS")};
    const Table cp = load_table(out / "s1_covparms.csv");
    ASSERT_EQ(cp.rows.size(), 4u) << "see " << out;
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(std::stod(cp.cell(i, "Estimate")), want[i], 1e-5 * want[i]) << i;
    const Table fit = load_table(out / "s1_fitstatistics.csv");
    const double m2rll = ref.at("orthodont_repeated_group_sex|m2rll|");
    EXPECT_NEAR(std::stod(fit.cell(0, "Value")), m2rll, 1e-9 * m2rll);
    for (int sex = 0; sex < 2; ++sex) {
        Matrix r(4, std::vector<double>(4, want[2 * sex + 1]));
        for (int i = 0; i < 4; ++i) r[size_t(i)][size_t(i)] += want[2 * sex];
        expect_matrix(out / (sex == 0 ? "s1_r.csv" : "s1_r_2.csv"), r, 1e-5);
    }
}

// E1 of a two-way model: the coefficients of A*B's Type 1 rows show one
// number of decimals in every row's column, a row of whole numbers (Row4)
// beside rows of fractions included.
TEST(KorvelMatrices, CoefficientRowsShareTheirDecimals) {
    int status = 0;
    const fs::path out = run_program("coef_rows",
                                     "proc korvel data=splitplot_balanced;\n"
                                     "  class wp A B;\n"
                                     "  model y = A B A*B / e1;\n"
                                     "  random wp;\n"
                                     "run;\n",
                                     &status);
    EXPECT_EQ(status, 0) << out;
    std::ifstream in(out / "coef_rows.html");
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const examples_test::HtmlTable t = examples_test::html_table(html, "Type 1 Coefficients for A*B");
    ASSERT_TRUE(t.exists) << out;
    ASSERT_EQ(t.headers.size(), 7u);  // Effect, A, B, Row1 to Row4
    ASSERT_EQ(t.rows.size(), 16u);
    std::size_t decimals = std::string::npos;
    bool whole_row = true;  // Row4 holds whole numbers only
    for (const std::vector<std::string>& row : t.rows)
        for (std::size_t c = 3; c < 7; ++c) {
            const std::string& cell = row[c];
            const std::size_t point = cell.find('.');
            ASSERT_NE(point, std::string::npos) << cell;
            if (decimals == std::string::npos) decimals = cell.size() - point - 1;
            EXPECT_EQ(cell.size() - point - 1, decimals) << cell;
            const double v = std::stod(cell);
            if (c == 6) whole_row = whole_row && v == std::round(v);
        }
    EXPECT_GT(decimals, 0u);
    EXPECT_TRUE(whole_row);
}

// The CovParms estimate of the row named `parm`.
double covparm(const fs::path& out, const std::string& parm) {
    const Table cp = load_table(out / "s1_covparms.csv");
    for (size_t i = 0; i < cp.rows.size(); ++i)
        if (cp.cell(i, "CovParm") == parm) return std::stod(cp.cell(i, "Estimate"));
    ADD_FAILURE() << "no covariance parameter " << parm << " in " << out;
    return std::nan("");
}

// RANDOM GIU and GCIU: the inverse and the inverse Cholesky root of G
// relative to the profiled residual variance, G / s2, beside the GI and GCI
// forms of G itself; G and s2 as the G and CovParms tables show them.
TEST(KorvelMatrices, InverseFormsOfGRelativeToTheResidualVariance) {
    int status = 0;
    const fs::path out = run_program("sleep_relative",
                                     "proc korvel data=sleepstudy;\n"
                                     "  class Subject;\n  model Reaction = Days;\n"
                                     "  random intercept Days / subject=Subject type=un g gi giu gci gciu;\n"
                                     "run;\n",
                                     &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const Table gt = load_table(out / "s1_g.csv");
    ASSERT_EQ(gt.rows.size(), 2u) << "see " << out;
    Matrix g(2, std::vector<double>(2));
    for (size_t i = 0; i < 2; ++i)
        for (size_t j = 0; j < 2; ++j) g[i][j] = std::stod(gt.cell(i, "Col" + std::to_string(j + 1)));
    const double s2 = covparm(out, "Residual");
    ASSERT_GT(s2, 1.0);
    Matrix relative = g;
    for (auto& row : relative)
        for (double& v : row) v /= s2;
    const double tol = 1e-9;
    // In the order of the requests: GI, GIU, then GCI, GCIU.
    expect_matrix(out / "s1_invg.csv", inverse(g), tol);
    expect_matrix(out / "s1_invg_2.csv", inverse(relative), tol);
    expect_matrix(out / "s1_invcholg.csv", lower_inverse(cholesky(g)), tol);
    expect_matrix(out / "s1_invcholg_2.csv", lower_inverse(cholesky(relative)), tol);
    EXPECT_EQ(load_table(out / "s1_invcholg_2.csv").cell(1, "Effect"), "Days");
    std::ifstream in(out / "sleep_relative.lst");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* title : {"Estimated Inverse of G Matrix Relative to the Residual Variance",
                              "Estimated Inverse Cholesky Root of G Matrix Relative to the Residual Variance"})
        EXPECT_NE(text.find(title), std::string::npos) << title;
}

// REPEATED RCIR, RCIY, RIR, RIY and RDIAG: the RResiduals table of the
// observations of the fit, each residual beside L^-1 r, L^-1 y, R_i^-1 r,
// R_i^-1 y and the diagonal of R_i = L L' (only the columns asked for). R_i
// is built from the CovParms estimates (four visits of a subject in
// orthodont's data order); the residual is y - Pred of the OUTP= data set,
// or of OUTPM= when that is given.
TEST(KorvelMatrices, ResidualsScaledByTheResidualCovariance) {
    const struct Case {
        const char* name;
        const char* statements;
        const char* words;
        const char* data_set;
        bool ar1;
    } cases[] = {
        {"rres_cs", "", "rcir rciy rir riy rdiag", "outp=rres_cs_p", false},
        {"rres_ar1", "  random intercept / subject=Subject;\n", "rcir rir rdiag", "outp=rres_ar1_p", true},
        {"rres_marginal", "  random intercept / subject=Subject;\n", "rciy riy", "outpm=rres_marginal_p", true},
    };
    const Table data = load_table(fs::path(OVR_EXAMPLES_DIR) / "data/orthodont.csv");
    ASSERT_EQ(data.rows.size(), 108u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        const std::string type = c.ar1 ? "ar(1)" : "cs";
        const fs::path out = run_program(c.name,
                                         std::string("proc korvel data=orthodont;\n  class Subject Sex;\n") +
                                             "  model distance = age Sex / " + c.data_set + ";\n" + c.statements +
                                             "  repeated / subject=Subject type=" + type + " " + c.words +
                                             ";\nrun;\n",
                                         &status);
        EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
        Matrix r(4, std::vector<double>(4));
        const double s2 = covparm(out, "Residual");
        const double other = covparm(out, c.ar1 ? "AR(1)" : "CS");
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                r[size_t(i)][size_t(j)] = c.ar1 ? s2 * std::pow(other, std::abs(i - j)) : other + (i == j ? s2 : 0);
        const Matrix l = cholesky(r);
        const Table t = load_table(out / "s1_rresiduals.csv");
        const Table p = load_table(out / (std::string(c.data_set).substr(std::string(c.data_set).find('=') + 1) +
                                          ".csv"));
        ASSERT_EQ(t.rows.size(), 108u) << "see " << out;
        ASSERT_EQ(p.rows.size(), 108u) << "see " << out;
        const std::string words = c.words;
        auto asked = [&](const char* w) { return (" " + words + " ").find(std::string(" ") + w + " ") != std::string::npos; };
        // Column, the option, the vector it is taken from (y or r), and
        // whether it is L^-1 v (else R^-1 v).
        const struct {
            const char* column;
            const char* word;
            bool of_y;
            bool root;
        } columns[] = {{"ScaledResid", "rcir", false, true},
                       {"ScaledDep", "rciy", true, true},
                       {"InvRResid", "rir", false, false},
                       {"InvRDep", "riy", true, false}};
        for (size_t subject = 0; subject < 27; ++subject) {
            std::vector<double> y(4), res(4);
            for (size_t i = 0; i < 4; ++i) {
                const size_t k = 4 * subject + i;
                EXPECT_EQ(t.cell(k, "Obs"), std::to_string(k + 1));
                y[i] = std::stod(data.cell(k, "distance"));
                res[i] = std::stod(t.cell(k, "Resid"));
                EXPECT_NEAR(res[i], y[i] - std::stod(p.cell(k, "Pred")), 1e-9) << k;
                if (asked("rdiag"))
                    EXPECT_NEAR(std::stod(t.cell(k, "RDiag")), r[i][i], 1e-9 * r[i][i]) << k;
                else
                    EXPECT_EQ(t.cell(k, "RDiag"), "<none>");
            }
            for (const auto& col : columns) {
                if (!asked(col.word)) {
                    EXPECT_EQ(t.cell(4 * subject, col.column), "<none>") << col.column;
                    continue;
                }
                const Matrix& m = col.root ? l : r;
                const std::vector<double>& v = col.of_y ? y : res;
                for (size_t i = 0; i < 4; ++i) {
                    double back = 0;
                    for (size_t j = 0; j < 4; ++j) back += m[i][j] * std::stod(t.cell(4 * subject + j, col.column));
                    EXPECT_NEAR(back, v[i], 1e-7 * std::max(1.0, std::fabs(y[i]))) << col.column << " " << subject;
                }
            }
        }
    }
    std::ifstream in(fs::path(kRuns.root()) / "rres_cs" / "rres_cs.lst");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Residuals Scaled by the R Matrix"), std::string::npos);
}

}  // namespace
