// What PROC SPARSE prints besides the fit: LS-means with a covariate, the
// OUTP= and OUTPM= data sets with their residual columns and VCIRY values,
// the residual panels, the prediction of a row without a response, and the
// MMEq and MMEqSol tables, with and without WEIGHT. Each equals the dense
// road's (the model-equations route of the same model without SPARSE, which
// the other example tests hold to lme4, lmerTest and emmeans); both roads
// converge tightly so that their parameters agree to rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;

// Relative difference allowed between the roads: both fits converge to
// 1e-12 in the Hessian criterion, so their parameters agree to about 1e-8.
constexpr double kRoads = 1e-6;

// Steps 2k - 1 (dense) and 2k (SPARSE) of the run fit the same model.
std::string pair(const std::string& data, const std::string& options, const std::string& body, int first) {
    std::string text;
    for (int k = 0; k < 2; ++k) {
        std::string b = body;
        // The data sets of each step get names of their own.
        for (size_t at = b.find('#'); at != std::string::npos; at = b.find('#'))
            b.replace(at, 1, std::to_string(first + k));
        text += "proc korvel data=" + data + (k == 1 ? " sparse" : "") + " convh=1e-12" + options + ";\n" + b +
                "run;\n";
    }
    return text;
}

// Steps 1-2 sleepstudy with every output, 3-4 a row without a response
// under DDFM=SAT, 5-6 LS-means with a covariate, 7-8 WEIGHT.
std::string program() {
    const std::string sleep = pair("sleepstudy", " mmeq mmeqsol plots=(residualpanel vcirypanel)",
                                   "  class Subject;\n"
                                   "  model Reaction = Days / solution residual vciry outp=c# outpm=m#;\n"
                                   "  random Subject Days*Subject / solution;\n",
                                   1);
    const std::string missing = pair("sleepstudy_missing", "",
                                     "  class Subject;\n"
                                     "  model Reaction = Days / ddfm=sat residual outp=c# outpm=m#;\n"
                                     "  random Subject Days*Subject;\n",
                                     3);
    const std::string growth = pair("orthodont", "",
                                    "  class Subject Sex;\n"
                                    "  model distance = age Sex;\n"
                                    "  random Subject(Sex);\n"
                                    "  lsmeans Sex / e;\n",
                                    5);
    const std::string weighted = pair("freqweights", " mmeq mmeqsol",
                                      "  class id trt;\n"
                                      "  model y = x trt / residual vciry outp=c# outpm=m#;\n"
                                      "  random id;\n"
                                      "  weight w;\n"
                                      "  lsmeans trt;\n",
                                      7);
    return sleep + missing + growth + weighted;
}

const ex::ProgramRun& run() {
    static const ex::ProgramRun r = ex::program_runs("ovr_korvel_sparse_outputs").once("sparse_outputs", program());
    return r;
}

bool missing(const std::string& cell) { return cell.empty() || cell == "." || cell == "<none>"; }

// Two saved files of the same output, cell by cell: texts equal, numbers
// within kRoads of their column's scale; each of `filled` holds a value in some row (a
// column missing on both roads proves nothing).
void expect_same_output(const std::filesystem::path& dense_file, const std::filesystem::path& sparse_file,
                        const std::vector<std::string>& filled) {
    const ex::Table dense = ex::load_table(dense_file), sparse = ex::load_table(sparse_file);
    ASSERT_TRUE(dense.exists) << dense_file;
    ASSERT_TRUE(sparse.exists) << sparse_file;
    ASSERT_EQ(sparse.columns, dense.columns) << sparse_file;
    ASSERT_EQ(sparse.rows.size(), dense.rows.size()) << sparse_file;
    for (const std::string& column : filled) {
        ASSERT_GE(dense.col(column), 0) << dense_file << " " << column;
        bool any = false;
        for (size_t i = 0; i < dense.rows.size() && !any; ++i) any = !missing(dense.cell(i, column));
        EXPECT_TRUE(any) << dense_file << " " << column;
    }
    // A column's numbers are compared on the column's scale: a residual
    // carries the error of its prediction.
    for (const std::string& column : dense.columns) {
        double scale = 1.0, x = 0;
        for (size_t i = 0; i < dense.rows.size(); ++i)
            if (ex::number_cell(dense.cell(i, column), &x)) scale = std::max(scale, std::fabs(x));
        for (size_t i = 0; i < dense.rows.size(); ++i) {
            const std::string a = dense.cell(i, column), b = sparse.cell(i, column);
            double y = 0;
            if (ex::number_cell(a, &x) && ex::number_cell(b, &y))
                EXPECT_LE(std::fabs(x - y), kRoads * scale)
                    << sparse_file.filename() << " row " << i << " " << column << ": " << b << " against " << a;
            else
                EXPECT_EQ(b, a) << sparse_file.filename() << " row " << i << " " << column;
        }
    }
}

struct Case {
    const char* output;
    int dense_step;                    // the SPARSE step follows it
    const char* file;                  // "s#_<table>" (step filled in) or a data set "<name>#"
    std::vector<std::string> filled;   // columns that must hold values
};

std::filesystem::path file_of(const Case& c, int step) {
    std::string name = c.file;
    name.replace(name.find('#'), 1, std::to_string(step));
    return run().out / (name + ".csv");
}

const std::vector<Case> kCases = {
    {"LSMEANS with a covariate", 5, "s#_lsmeans", {"Estimate", "StdErr", "DF", "tValue", "Probt"}},
    {"its coefficients", 5, "s#_coef", {"Row1", "Row2"}},
    {"OUTP=", 1, "c#", {"Pred", "StdErrPred", "DF", "Lower", "Upper", "Resid"}},
    {"OUTPM=", 1, "m#", {"Pred", "StdErrPred", "DF", "Lower", "Upper", "Resid", "ScaledResid", "ScaledDep"}},
    {"RESIDUAL columns, conditional", 1, "c#", {"StudentResid", "PearsonResid"}},
    {"RESIDUAL columns, marginal", 1, "m#", {"StudentResid", "PearsonResid"}},
    {"residual panel, marginal", 1, "s#_residuals", {"Pred", "Resid"}},
    {"studentized panel, marginal", 1, "s#_residuals_2", {"Pred", "Resid"}},
    {"Pearson panel, marginal", 1, "s#_residuals_3", {"Pred", "Resid"}},
    {"VCIRY panel", 1, "s#_residuals_4", {"Pred", "Resid"}},
    {"residual panel, conditional", 1, "s#_residuals_5", {"Pred", "Resid"}},
    {"studentized panel, conditional", 1, "s#_residuals_6", {"Pred", "Resid"}},
    {"Pearson panel, conditional", 1, "s#_residuals_7", {"Pred", "Resid"}},
    {"a row without a response, conditional", 3, "c#", {"Pred", "StdErrPred", "DF", "StudentResid"}},
    {"a row without a response, marginal", 3, "m#", {"Pred", "StdErrPred", "DF", "PearsonResid"}},
    {"MMEq", 1, "s#_mmeq", {"Col1", "Col39"}},
    {"MMEqSol", 1, "s#_mmeqsol", {"Col1", "Col39"}},
    {"WEIGHT: LSMEANS with a covariate", 7, "s#_lsmeans", {"Estimate", "StdErr"}},
    {"WEIGHT: OUTP=", 7, "c#", {"Pred", "StdErrPred", "StudentResid", "PearsonResid"}},
    {"WEIGHT: OUTPM=", 7, "m#", {"Pred", "StdErrPred", "StudentResid", "PearsonResid", "ScaledResid"}},
    {"WEIGHT: MMEq", 7, "s#_mmeq", {"Col1"}},
    {"WEIGHT: MMEqSol", 7, "s#_mmeqsol", {"Col1"}},
};

TEST(KorvelSparseOutputs, EveryStepEnds) {
    const std::vector<int> statuses = ex::step_statuses(run().log);
    ASSERT_EQ(statuses.size(), 8u) << run().log;
    for (size_t s = 0; s < statuses.size(); ++s) EXPECT_EQ(statuses[s], 0) << "step " << s + 1;
}

TEST(KorvelSparseOutputs, SparseEqualsTheDenseRoad) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.output);
        expect_same_output(file_of(c, c.dense_step), file_of(c, c.dense_step + 1), c.filled);
    }
}

// The values the comparison above rests on, read off the SPARSE steps.
TEST(KorvelSparseOutputs, SparseValuesAtTheirAnchors) {
    // LS-means at the mean age 11 (the dense road's values, as emmeans gives
    // them), with 11 as the covariate's coefficient.
    const ex::Table lsm = ex::step_table(run().out, 6, "lsmeans");
    ASSERT_EQ(lsm.rows.size(), 2u);
    EXPECT_LT(ex::relative_difference(ex::table_number(lsm, 0, "Estimate"), 22.647727), 1e-6);
    EXPECT_LT(ex::relative_difference(ex::table_number(lsm, 1, "Estimate"), 24.968750), 1e-6);
    const ex::Table coef = ex::step_table(run().out, 6, "coef");
    ASSERT_EQ(coef.cell(1, "Effect"), "age");
    EXPECT_EQ(ex::table_number(coef, 1, "Row1"), 11.0);
    // 36 random columns between the fixed ones and the response.
    EXPECT_EQ(ex::step_table(run().out, 2, "mmeq").rows.size(), 39u);
    // The row without a response (Subject 308, Days 4) takes its subject's
    // random effects and a Satterthwaite df of its own.
    const ex::Table c = ex::load_table(run().out / "c4.csv");
    size_t row = c.rows.size();
    for (size_t i = 0; i < c.rows.size(); ++i)
        if (c.cell(i, "Subject") == "308" && c.cell(i, "Days") == "4") row = i;
    ASSERT_LT(row, c.rows.size());
    EXPECT_TRUE(missing(c.cell(row, "Reaction")));
    EXPECT_LT(ex::relative_difference(ex::table_number(c, row, "Pred"), 329.6341), 1e-6);
    EXPECT_LT(ex::relative_difference(ex::table_number(c, row, "DF"), 141.36016), 1e-6);
}

}  // namespace
