// The KORVEL examples run through the whole host as `ovr --save-tables` runs
// them, and their saved tables agree with the values other mixed-model
// software gives for the same models (examples/tests/reference, made by
// korvel_reference.R): -2 (restricted) log likelihood and the covariance
// parameters to 1e-6 relative.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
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

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Row;
using examples_test::Table;
using examples_test::trim;

// The reference values: (model, quantity, name) -> value.
std::map<std::string, double> load_reference() {
    const fs::path dir = fs::path(OVR_EXAMPLES_DIR) / "tests/reference";
    return examples_test::load_references(
        {dir / "korvel_reference.csv", dir / "korvel_sparse_reference.csv", dir / "korvel_intro_reference.csv"});
}

fs::path output_root() {
    return fs::temp_directory_path() / ("ovr_examples_" + std::to_string(::getpid()));
}

// The output of the runs goes when the tests end.
class RemoveOutput : public ::testing::Environment {
  public:
    void TearDown() override { fs::remove_all(output_root()); }
};
const auto* const kRemoveOutput = ::testing::AddGlobalTestEnvironment(new RemoveOutput);

// Runs one example program once per test process; returns its output folder.
fs::path run_example(const std::string& program) {
    static std::map<std::string, fs::path> done;
    auto it = done.find(program);
    if (it != done.end()) return it->second;
    const fs::path out = output_root() / program;
    fs::remove_all(out);
    fs::create_directories(out);
    // The references carry more digits than the default criterion places the
    // estimates at: the examples run converged tightly.
    const std::string name = fs::path(program).filename().string();
    const fs::path source = out / (name + ".ovr");
    std::ofstream(source) << examples_test::tight_example_text(program);
    host::RunConfig c;
    c.programPath = source.string();
    c.programName = name;
    c.dataDir = (fs::path(OVR_EXAMPLES_DIR) / "data").string();
    c.outDir = out.string();
    c.quiet = true;
    c.saveTables = true;
    const int status = host::cli::runProgram(c);
    EXPECT_LE(status, host::cli::kExitWarnings) << program << ": see " << out;
    done[program] = out;
    return out;
}

struct FitCase {
    const char* program;
    int step;
    const char* model;                     // model name of the reference file
    std::vector<const char*> covparms;     // CovParm labels in table order
    double covparm_tolerance = 1e-6;       // relative
};

class KorvelExamples : public ::testing::TestWithParam<FitCase> {};

TEST_P(KorvelExamples, LikelihoodAndCovarianceParametersAgreeWithTheReference) {
    const FitCase& fc = GetParam();
    static const std::map<std::string, double> ref = load_reference();
    const fs::path out = run_example(fc.program);
    const std::string prefix = "s" + std::to_string(fc.step) + "_";
    auto rel = [](double got, double want) {
        return std::fabs(got - want) / std::max(std::fabs(want), 1e-300);
    };

    const Table fit = load_table(out / (prefix + "fitstatistics.csv"));
    ASSERT_TRUE(fit.exists) << fc.program << " step " << fc.step << ": no FitStatistics in " << out;
    const int descr = fit.col("Descr"), value = fit.col("Value");
    ASSERT_GE(descr, 0);
    ASSERT_GE(value, 0);
    const double m2 = ref.at(std::string(fc.model) + "|m2rll|");
    ASSERT_FALSE(fit.rows.empty());
    EXPECT_LT(rel(std::stod(fit.rows[0][std::size_t(value)]), m2), 1e-6)
        << fc.model << ": " << fit.rows[0][std::size_t(descr)] << " "
        << fit.rows[0][std::size_t(value)] << ", reference " << m2;

    const Table cp = load_table(out / (prefix + "covparms.csv"));
    ASSERT_TRUE(cp.exists) << fc.program << " step " << fc.step << ": no CovParms";
    const int name = cp.col("CovParm"), est = cp.col("Estimate");
    ASSERT_GE(name, 0);
    ASSERT_GE(est, 0);
    ASSERT_EQ(cp.rows.size(), fc.covparms.size()) << fc.model;
    for (std::size_t i = 0; i < fc.covparms.size(); ++i) {
        const std::string label = trim(cp.rows[i][std::size_t(name)]);
        const double want = ref.at(std::string(fc.model) + "|covparm|" + fc.covparms[i]);
        const double got = std::stod(cp.rows[i][std::size_t(est)]);
        EXPECT_LT(rel(got, want), fc.covparm_tolerance) << fc.model << " " << label << ": " << got
                                        << ", reference " << want;
    }
}

// The likelihood-ratio test against the null model R = sigma^2 I, REML and
// ML: its chi-square is -2 log L of lm's fit less that of lme4's, on the
// three covariance parameters beyond the residual variance.
TEST(KorvelNullModel, LikelihoodRatioTestAgainstTheNullModel) {
    static const std::map<std::string, double> ref = load_reference();
    const fs::path out = run_example("sleepstudy");
    for (const auto& [step, model] : {std::pair<int, const char*>{1, "sleepstudy_un_reml"}, {2, "sleepstudy_un_ml"}}) {
        SCOPED_TRACE(model);
        const Table lrt = load_table(out / ("s" + std::to_string(step) + "_lrt.csv"));
        ASSERT_TRUE(lrt.exists) << out;
        ASSERT_EQ(lrt.rows.size(), 1u);
        EXPECT_EQ(std::stod(lrt.rows[0][std::size_t(lrt.col("DF"))]), 3);
        const double want = ref.at(std::string(model) + "|lrt_chisq|");
        EXPECT_NEAR(std::stod(lrt.rows[0][std::size_t(lrt.col("ChiSq"))]), want, 1e-6);
        // 150 on 3 df: the upper tail is about 2.5e-32.
        const double p = std::stod(lrt.rows[0][std::size_t(lrt.col("ProbChiSq"))]);
        EXPECT_GT(p, 0);
        EXPECT_LT(p, 1e-30);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fits, KorvelExamples,
    ::testing::Values(
        FitCase{"sleepstudy", 1, "sleepstudy_un_reml", {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"}},
        FitCase{"sleepstudy", 2, "sleepstudy_un_ml", {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"}},
        FitCase{"sleepstudy", 3, "sleepstudy_vc_reml", {"Intercept", "Days", "Residual"}},
        FitCase{"dyestuff", 1, "dyestuff_reml", {"Batch", "Residual"}},
        FitCase{"orthodont", 1, "orthodont_cs", {"CS", "Residual"}},
        FitCase{"orthodont", 2, "orthodont_ar1", {"AR(1)", "Residual"}},
        // Widened: the Newton iterations of the unstructured R stall at a
        // relative criterion of 2e-13, about 1e-6 from the optimum along the
        // flattest direction (-2 Res Log Likelihood agrees to 1e-13).
        FitCase{"orthodont", 3, "orthodont_un",
                {"UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,1)", "UN(3,2)", "UN(3,3)", "UN(4,1)",
                 "UN(4,2)", "UN(4,3)", "UN(4,4)"},
                5e-6},
        FitCase{"crossed", 2, "crossed_reml", {"rater", "item", "Residual"}},
        FitCase{"intro", 1, "intro_kr_reml", {"Intercept", "Residual"}}),
    [](const ::testing::TestParamInfo<FitCase>& info) {
        return std::string(info.param.model);
    });

// Memory running out anywhere in a fit ends the step with its status, never
// with a crash: every allocation from the first on is made to fail in turn,
// in a KORVEL fit and in a PELTRAX fit (whose formatted CLASS records are
// opened a few allocations into the step).
TEST(KorvelExamplesMemory, EveryFailedAllocationEndsTheStepCleanly) {
    const fs::path out = output_root() / "memory";
    const fs::path peltrax = output_root() / "memory_peltrax.ovr";
    fs::create_directories(output_root());
    std::ofstream(peltrax) << "proc peltrax data=scores method=laplace;\n"
                              "  class school classroom method;\n"
                              "  model passed(event='1') = method / dist=binary link=logit;\n"
                              "  random intercept / subject=classroom(school);\n"
                              "run;\n";
    for (const fs::path& program : {fs::path(OVR_EXAMPLES_DIR) / "dyestuff.ovr", peltrax}) {
        for (int n = 0; n <= 120; ++n) {
            fs::remove_all(out);
            fs::create_directories(out);
            host::RunConfig c;
            c.programPath = program.string();
            c.programName = program.stem().string();
            c.dataDir = (fs::path(OVR_EXAMPLES_DIR) / "data").string();
            c.outDir = out.string();
            c.quiet = true;
            c.failAllocAfter = n;
            const int status = host::cli::runProgram(c);
            EXPECT_LE(status, host::cli::kExitStepFailed) << program << ", allocations allowed: " << n;
        }
    }
}

// The fixed-effects solution: estimates, standard errors, and where the
// program asks for them the degrees of freedom and t values (1e-4 relative).
struct SolutionCase {
    const char* program;
    int step;
    const char* model;
    const char* df_quantity;  // reference quantity of the df, or null
};

class KorvelSolutions : public ::testing::TestWithParam<SolutionCase> {};

TEST_P(KorvelSolutions, FixedEffectsAgreeWithTheReference) {
    const SolutionCase& sc = GetParam();
    static const std::map<std::string, double> ref = load_reference();
    const fs::path out = run_example(sc.program);
    const Table sol = load_table(out / ("s" + std::to_string(sc.step) + "_solutionf.csv"));
    ASSERT_TRUE(sol.exists) << sc.program << " step " << sc.step << ": no SolutionF";
    const int effect = sol.col("Effect");
    ASSERT_GE(effect, 0);
    int checked = 0;
    for (const Row& row : sol.rows) {
        std::string name = trim(row[std::size_t(effect)]);
        if (name == "Intercept") name = "(Intercept)";
        const std::string key = std::string(sc.model) + "|";
        struct Cell {
            const char* column;
            std::string quantity;
        } cells[] = {{"Estimate", "estimate"},
                     {"StdErr", "stderr"},
                     {"DF", sc.df_quantity ? sc.df_quantity : ""},
                     {"tValue", sc.df_quantity ? "tvalue" : ""}};
        for (const Cell& c : cells) {
            if (c.quantity.empty()) continue;
            const int col = sol.col(c.column);
            ASSERT_GE(col, 0) << c.column;
            const double want = ref.at(key + c.quantity + "|" + name);
            const double got = std::stod(row[std::size_t(col)]);
            EXPECT_LT(std::fabs(got - want), 1e-4 * std::fabs(want))
                << sc.model << " " << name << " " << c.column << ": " << got << ", reference " << want;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Fits, KorvelSolutions,
    ::testing::Values(SolutionCase{"sleepstudy", 1, "sleepstudy_un_reml", "df_Satterthwaite"},
                      SolutionCase{"sleepstudy", 2, "sleepstudy_un_ml", nullptr},
                      SolutionCase{"dyestuff", 1, "dyestuff_reml", nullptr}),
    [](const ::testing::TestParamInfo<SolutionCase>& info) {
        return std::string(info.param.model);
    });

// The first look (examples/intro.ovr): method varies between classrooms
// only, so under Kenward-Roger its test, the solution and the LS-means and
// their difference all have the 7 df of the eight classrooms less the two
// means, not the 36 df of the pupils. Estimates, standard errors, df, t, F
// and p are lmerTest's Kenward-Roger values (1e-6 relative).
TEST(KorvelIntroduction, MethodIsTestedBetweenClassrooms) {
    static const std::map<std::string, double> ref = load_reference();
    const fs::path out = run_example("intro");
    auto want = [&](const char* quantity, const char* name) {
        return ref.at(std::string("intro_kr_reml|") + quantity + "|" + name);
    };
    auto expect_rel = [](const std::string& got, double value, const std::string& what) {
        ASSERT_NE(got, "<none>") << what;
        EXPECT_LT(std::fabs(std::stod(got) - value), 1e-6 * std::fabs(value)) << what << ": " << got;
    };
    const Table sol = load_table(out / "s1_solutionf.csv");
    ASSERT_TRUE(sol.exists) << out;
    ASSERT_EQ(sol.rows.size(), 3u);
    const char* names[] = {"(Intercept)", "methodA"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        expect_rel(sol.cell(i, "Estimate"), want("estimate", names[i]), "Estimate");
        expect_rel(sol.cell(i, "StdErr"), want("stderr", names[i]), "StdErr");
        expect_rel(sol.cell(i, "DF"), want("df_kr", names[i]), "DF");
        expect_rel(sol.cell(i, "tValue"), want("tvalue", names[i]), "tValue");
        expect_rel(sol.cell(i, "Probt"), want("probt", names[i]), "Probt");
    }
    const Table t3 = load_table(out / "s1_tests3.csv");
    ASSERT_TRUE(t3.exists);
    expect_rel(t3.cell(0, "DenDF"), want("type3_dendf", "method"), "Type 3 DenDF");
    expect_rel(t3.cell(0, "FValue"), want("type3_f", "method"), "Type 3 F");
    expect_rel(t3.cell(0, "ProbF"), want("type3_p", "method"), "Type 3 p");
    // The LS-mean of B is the intercept; the difference A - B is method A.
    const Table lsm = load_table(out / "s1_lsmeans.csv");
    ASSERT_TRUE(lsm.exists);
    ASSERT_EQ(lsm.rows.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) expect_rel(lsm.cell(i, "DF"), 7.0, "LS-mean DF");
    expect_rel(lsm.cell(1, "StdErr"), want("stderr", "(Intercept)"), "LS-mean B StdErr");
    const Table diffs = load_table(out / "s1_diffs.csv");
    ASSERT_TRUE(diffs.exists);
    expect_rel(diffs.cell(0, "DF"), want("df_kr", "methodA"), "difference DF");
    expect_rel(diffs.cell(0, "Probt"), want("probt", "methodA"), "difference p");
}

// Tables of step `dense` and step `sparse` of one run agree: text cells
// exactly, numbers within tolerance(table) relative.
template <typename Tolerance>
void expect_same_tables(const fs::path& out, int dense_step, int sparse_step,
                        std::initializer_list<const char*> tables, Tolerance tolerance_of) {
    for (const char* table : tables) {
        const double tolerance = tolerance_of(std::string(table));
        const Table dense = load_table(out / ("s" + std::to_string(dense_step) + "_" + table + ".csv"));
        const Table sparse = load_table(out / ("s" + std::to_string(sparse_step) + "_" + table + ".csv"));
        ASSERT_TRUE(dense.exists && sparse.exists) << table << " in " << out;
        ASSERT_EQ(dense.columns, sparse.columns) << table;
        ASSERT_EQ(dense.rows.size(), sparse.rows.size()) << table;
        int numbers = 0;
        for (std::size_t r = 0; r < dense.rows.size(); ++r)
            for (std::size_t c = 0; c < dense.columns.size(); ++c) {
                const std::string& a = dense.rows[r][c];
                const std::string& b = sparse.rows[r][c];
                char* end = nullptr;
                const double x = std::strtod(a.c_str(), &end);
                if (a.empty() || *end != '\0') {
                    EXPECT_EQ(trim(a), trim(b)) << table << " row " << r << " " << dense.columns[c];
                    continue;
                }
                const double y = std::stod(b);
                EXPECT_NEAR(y, x, tolerance * std::max(1.0, std::fabs(x)))
                    << table << " row " << r << " " << dense.columns[c];
                ++numbers;
            }
        EXPECT_GT(numbers, 0) << table;
    }
}

// Crossed random effects: the fit through one sparse factor of the whole
// equations (step 2, SPARSE) is the fit of the dense road (step 1): the fit
// statistics and the test against the null model to 1e-10 and every other number (the Type 3 test of the
// two-level fixed effect with its containment df included) to 2e-8 (both roads converge
// to a relative criterion of about 1e-17, which fixes the parameters of this
// objective to about 1e-8), and its solution is lme4's.
TEST(KorvelSparse, SparseFitEqualsTheDenseFit) {
    static const std::map<std::string, double> ref = load_reference();
    const fs::path out = run_example("crossed");
    expect_same_tables(out, 1, 2, {"fitstatistics", "lrt", "covparms", "solutionf", "tests3"},
                       [](const std::string& t) { return t == "fitstatistics" || t == "lrt" ? 1e-10 : 2e-8; });
    const Table sol = load_table(out / "s2_solutionf.csv");
    const int est = sol.col("Estimate");
    ASSERT_GE(est, 0);
    ASSERT_GE(sol.rows.size(), 2u);
    const double intercept = std::stod(sol.rows[0][std::size_t(est)]);
    const double trt_a = std::stod(sol.rows[1][std::size_t(est)]);
    EXPECT_NEAR(intercept, ref.at("crossed_reml|estimate|Intercept"), 1e-6 * std::fabs(intercept));
    EXPECT_NEAR(trt_a, ref.at("crossed_reml|estimate|trt A"), 1e-6 * std::fabs(trt_a));
}

// The containment df of the sparse road count the rank each random effect adds
// to the columns before it; designs where those ranks fall short of the
// column counts (tests/programs/sparse_ranks.ovr: rater*trt adds nothing to
// rater nested in trt; item*trt beside item and trt in X) give the dense
// road's Den DF and tests (the F values to 2e-5: the small item*trt variance
// is flat enough that the two roads' optima differ in its fifth digit; a
// count one off in a df is 2e-2 or more).
TEST(KorvelSparse, ContainmentDfOfAliasedEffectsEqualTheDenseRoad) {
    const fs::path out = run_example("tests/programs/sparse_ranks");
    for (const auto& [dense, sparse] : {std::pair{1, 2}, std::pair{3, 4}})
        expect_same_tables(out, dense, sparse, {"fitstatistics", "tests3"},
                           [](const std::string& t) { return t == "fitstatistics" ? 1e-9 : 2e-5; });
}

// By maximum likelihood (the fixed steps leave the log-determinant) the
// sparse road's estimates and their standard errors, from its observed
// Hessian, are the dense road's (tests/programs/sparse_ranks.ovr, steps 5, 6).
TEST(KorvelSparse, MaximumLikelihoodFitEqualsTheDenseFit) {
    const fs::path out = run_example("tests/programs/sparse_ranks");
    expect_same_tables(out, 5, 6, {"fitstatistics", "covparms", "solutionf"},
                       [](const std::string& t) { return t == "fitstatistics" ? 1e-10 : 2e-8; });
}

}  // namespace
