// Options of PELTRAX's LSMEANS, ESTIMATE and CONTRAST statements, each in a
// program where its effect must show, checked against closed forms:
//
// - SINGULAR= and EPSILON= (one estimability tolerance): the function
//   intercept + 0.33333 (p1 + p2 + p3) of the cbpp model misses estimability
//   by 1 - 3 x 0.33333 = 1e-5 of its largest coefficient, so it is estimable
//   at tolerances above 1e-5 and not below; its estimate is
//   b0 + 0.33333 (b1 + b2 + b3) of the solution. An LS-mean at a value of a
//   covariate that is the constant 2 (aliased with the intercept) misses by
//   the distance of the value from 2. A tolerance outside (0, 1) is named in
//   a note and the default 0.0001 is used.
// - LSMEANS CHISQ: the chi-square columns of the F test, ChiSq = NumDF x F
//   and its upper tail exp(-x/2) sum_{k < df/2} (x/2)^k / k! for even df.
// - SLICEDIFFTYPE= and SIMPLEDIFFTYPE=: the simple differences within each
//   slice, all pairs or against a control (the first level or the levels
//   given), each the difference of two LS-means of the LSMeans table; the
//   one-sided p-values of CONTROLU and CONTROLL add up to 1. ADJUST=TUKEY
//   turns control differences into all pairs (839/653), ADJUST=DUNNETT all
//   pairs into control differences (839/654).
// - ESTIMATE NSAMP=: the sample count of ADJUST=SIMULATE where SIMULATE( )
//   gives none (the simulation report shows it); NSAMP=0 leaves the count to
//   ACC= and EPS=, in a note.
// - GROUP values of a random part: patient p01 of arm A has a random
//   intercept in the block of arm A only, so GROUP 1 0 gives b0 + u, GROUP
//   0 1 gives b0, and no GROUP values half of each block, (b0 + (b0 + u)) / 2;
//   a CONTRAST of the same row has F = t^2. With two GROUP= effects the
//   values are refused (839/505).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;

ex::ProgramRun run(const std::string& name, const std::string& text) {
    return ex::program_runs("ovr_peltrax_lcomb_words").once(name, text);
}

// The saved table `name` of step 1, the k-th of that name (from 1).
ex::Table table(const ex::ProgramRun& r, const std::string& name, int k = 1) {
    return ex::step_table(r.out, 1, k == 1 ? name : name + "_" + std::to_string(k));
}

// The fixed-effects solution of a step by effect and level ("Intercept",
// "period 1", ...).
double solution(const ex::Table& s, const std::string& row) {
    for (size_t i = 0; i < s.rows.size(); ++i) {
        std::string key = s.cell(i, "Effect");
        for (const std::string& level : {"period", "arm"})
            if (s.col(level) >= 0 && !s.cell(i, level).empty()) key += " " + s.cell(i, level);
        if (key == row) return ex::table_number(s, i, "Estimate");
    }
    ADD_FAILURE() << "no solution row " << row;
    return std::nan("");
}

const char* const kCbpp =
    "proc peltrax data=cbpp;\n  class herd period;\n  model incidence/size = period / dist=binomial solution;\n"
    "  random intercept / subject=herd;\n";

TEST(PeltraxLcombWords, EstimabilityTolerance) {
    struct Case {
        const char* option;  // of ESTIMATE and CONTRAST
        bool estimable;
        bool noted;  // out of range: a note, the default
    };
    const std::vector<Case> cases = {
        {"", true, false},
        {"singular=2e-5", true, false},
        {"singular=5e-6", false, false},
        {"epsilon=2e-5", true, false},
        {"epsilon=5e-6", false, false},
        {"singular=1", true, true},
        {"epsilon=0", true, true},
        {"singular=-0.5", true, true},
    };
    const std::string row = "intercept 1 period 0.33333 0.33333 0.33333 0";
    std::string text = kCbpp;
    for (const Case& c : cases) {
        text += "  estimate 'e' " + row + " / " + c.option + ";\n";
        text += "  contrast 'c' " + row + " / " + c.option + ";\n";
    }
    text += "run;\n";
    const ex::ProgramRun r = run("tolerance", text);
    ASSERT_LE(r.status, ::host::cli::kExitWarnings) << r.log;
    const ex::Table s = table(r, "parameterestimates"), e = table(r, "estimates"), k = table(r, "contrasts");
    ASSERT_EQ(e.rows.size(), cases.size()) << r.out;
    ASSERT_EQ(k.rows.size(), cases.size()) << r.out;
    const double want = solution(s, "Intercept") +
                        0.33333 * (solution(s, "period 1") + solution(s, "period 2") + solution(s, "period 3"));
    size_t notes = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].option);
        if (cases[i].estimable) {
            EXPECT_NEAR(ex::table_number(e, i, "Estimate"), want, 1e-9);
            EXPECT_GT(ex::table_number(k, i, "FValue"), 0);
        } else {
            EXPECT_EQ(e.cell(i, "Estimate"), ".");
            EXPECT_EQ(k.cell(i, "FValue"), ".");
        }
        notes += cases[i].noted ? 2 : 0;
    }
    EXPECT_EQ(ex::count_of(r.log, "of the ESTIMATE statement must lie strictly between 0 and 1; 0.0001 is used.") +
                  ex::count_of(r.log, "of the CONTRAST statement must lie strictly between 0 and 1; 0.0001 is used."),
              notes)
        << r.log;

    // LSMEANS: LS-means of period at xc = 2 + d, xc the constant 2; the
    // row misses estimability by d / (2 + d).
    const std::string lsm =
        "proc peltrax data=cbpp;\n  class herd period;\n  xc = 2;\n"
        "  model incidence/size = period xc / dist=binomial;\n  random intercept / subject=herd;\n"
        "  lsmeans period / at xc=2.00002;\n  lsmeans period / at xc=2.00002 epsilon=2e-5;\n"
        "  lsmeans period / at xc=2.00002 singular=5e-6;\n  lsmeans period / at xc=2.00002 epsilon=2;\n"
        "run;\n";
    const ex::ProgramRun m = run("tolerance_lsmeans", lsm);
    ASSERT_LE(m.status, ::host::cli::kExitWarnings) << m.log;
    const bool estimable[] = {true, true, false, true};
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        const ex::Table l = table(m, "lsmeans", t + 1);
        ASSERT_EQ(l.rows.size(), 4u) << m.out;
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(l.cell(i, "Estimate") != ".", estimable[t]) << i;
    }
    EXPECT_EQ(ex::count_of(m.log, "NOTE: SINGULAR= (EPSILON=) of the LSMEANS statement must lie strictly between 0 "
                                  "and 1; 0.0001 is used."),
              1u)
        << m.log;
}

const char* const kSplitplot =
    "proc peltrax data=splitplot;\n  class wp A B;\n  model y = A B A*B;\n  random intercept / subject=wp;\n";

// Upper tail of a chi-square with an even number of degrees of freedom.
double chisq_upper_even(double x, int df) {
    double term = 1, sum = 1;
    for (int k = 1; k < df / 2; ++k) sum += term *= x / 2 / k;
    return std::exp(-x / 2) * sum;
}

TEST(PeltraxLcombWords, LsmeansChisq) {
    const ex::ProgramRun r = run("chisq", std::string(kSplitplot) +
                                              "  lsmeans B / f chisq;\n  lsmeans A*B / f chisq;\n  lsmeans B / f;\n"
                                              "  lsmeans B / chisq;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.log;
    for (int t = 1; t <= 2; ++t) {
        const ex::Table f = table(r, "lsmeansftest", t);
        ASSERT_EQ(f.rows.size(), 1u) << r.out;
        const double df = ex::table_number(f, 0, "NumDF"), chi = ex::table_number(f, 0, "ChiSq");
        EXPECT_EQ(df, t == 1 ? 2 : 8);
        EXPECT_NEAR(chi, df * ex::table_number(f, 0, "FValue"), 1e-10 * chi);
        EXPECT_NEAR(ex::table_number(f, 0, "ProbChiSq"), chisq_upper_even(chi, int(df)), 1e-12);
    }
    // F alone: no chi-square; CHISQ alone asks for no F test.
    const ex::Table plain = table(r, "lsmeansftest", 3);
    ASSERT_TRUE(plain.exists);
    EXPECT_LT(plain.col("ChiSq"), 0);
    EXPECT_FALSE(table(r, "lsmeansftest", 4).exists);
}

TEST(PeltraxLcombWords, SliceDiffType) {
    struct Case {
        const char* options;
        std::vector<std::pair<int, int>> pairs;  // per slice: (B, _B)
        const char* tails;                       // "Both", "Upper", "Lower"
        const char* message;                     // a correction, or ""
    };
    const std::vector<std::pair<int, int>> all = {{1, 2}, {1, 3}, {2, 3}};
    const std::vector<Case> cases = {
        {"slicediff=A", all, "Both", ""},
        {"slicediff=A slicedifftype=all", all, "Both", ""},
        {"slicediff=A slicedifftype=anom", all, "Both", ""},
        {"slicediff=A slicedifftype=control", {{2, 1}, {3, 1}}, "Both", ""},
        {"simplediff=A simpledifftype=control('1' '2')", {{1, 2}, {3, 2}}, "Both", ""},
        {"slicediff=A slicedifftype=controlu", {{2, 1}, {3, 1}}, "Upper", ""},
        {"slicediff=A slicedifftype=controll", {{2, 1}, {3, 1}}, "Lower", ""},
        {"slicediff=A slicedifftype=control adjust=tukey", all, "Both",
         "ADJUST=TUKEY compares all pairs of LS-means; the differences are those of all pairs."},
        {"slicediff=A slicedifftype=all adjust=dunnett", {{2, 1}, {3, 1}}, "Both",
         "ADJUST=DUNNETT compares the LS-means with a control; the differences are those of DIFF=CONTROL."},
    };
    std::string text = kSplitplot;
    for (const Case& c : cases) text += std::string("  lsmeans A*B / ") + c.options + ";\n";
    text += "run;\n";
    const ex::ProgramRun r = run("slicedifftype", text);
    ASSERT_LE(r.status, ::host::cli::kExitWarnings) << r.log;
    const ex::Table means = table(r, "lsmeans");
    ASSERT_EQ(means.rows.size(), 9u);
    auto mean = [&](int a, int b) { return ex::table_number(means, size_t(3 * (a - 1) + (b - 1)), "Estimate"); };
    std::vector<ex::Table> tables;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].options);
        const ex::Table d = table(r, "slicediffs", int(i) + 1);
        tables.push_back(d);
        ASSERT_EQ(d.rows.size(), 3 * cases[i].pairs.size()) << r.out;
        for (int a = 1; a <= 3; ++a)
            for (size_t k = 0; k < cases[i].pairs.size(); ++k) {
                const size_t row = size_t(a - 1) * cases[i].pairs.size() + k;
                const auto [b1, b2] = cases[i].pairs[k];
                EXPECT_EQ(d.cell(row, "B"), std::to_string(b1)) << row;
                EXPECT_EQ(d.cell(row, "_B"), std::to_string(b2)) << row;
                EXPECT_NEAR(ex::table_number(d, row, "Estimate"), mean(a, b1) - mean(a, b2), 1e-9) << row;
                EXPECT_EQ(d.cell(row, "Tails"), cases[i].tails) << row;
            }
        if (*cases[i].message) EXPECT_EQ(ex::count_of(r.log, cases[i].message), 1u) << r.log;
    }
    EXPECT_EQ(tables[8].cell(0, "Adjustment"), "Dunnett-Hsu");
    EXPECT_EQ(tables[7].cell(0, "Adjustment"), "Tukey-Kramer");
    // CONTROLU and CONTROLL: the two tails of the same t; the two-sided
    // p-value is twice the smaller.
    for (size_t row = 0; row < 6; ++row) {
        const double upper = ex::table_number(tables[5], row, "Probt"), lower = ex::table_number(tables[6], row, "Probt");
        EXPECT_NEAR(upper + lower, 1, 1e-12) << row;
        EXPECT_NEAR(ex::table_number(tables[3], row, "Probt"), 2 * std::min(upper, lower), 1e-12) << row;
    }
}

// A line of the simulation report: the description, blanks, the value.
bool report_line(const std::string& text, const std::string& description, const std::string& value) {
    return std::regex_search(text, std::regex(description + " +" + value + "\n"));
}

TEST(PeltraxLcombWords, EstimateNsamp) {
    const std::string rows = "  estimate 'a1-a2' A 1 -1 0, 'a2-a3' A 0 1 -1 / ";
    struct Case {
        const char* options;
        const char* samples;  // the report's count, "" no report
    };
    const std::vector<Case> cases = {
        {"adjust=simulate(seed=7 report) nsamp=600", "600"},
        {"adjust=simulate(seed=7 nsamp=300 report) nsamp=600", "300"},
        {"adjust=simulate(seed=7 acc=0.01 eps=0.05 report) nsamp=0", ""},
        {"nsamp=600", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const ex::ProgramRun r = run("nsamp", std::string(kSplitplot) + rows + c.options + ";\nrun;\n");
        ASSERT_EQ(r.status, 0) << r.log;
        std::ifstream in(r.out / "nsamp.lst");
        const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const ex::Table e = table(r, "estimates");
        ASSERT_EQ(e.rows.size(), 2u) << r.out;
        if (*c.samples) EXPECT_TRUE(report_line(listing, "Samples", c.samples)) << listing;
        const bool zero = std::string(c.options).find("nsamp=0") != std::string::npos;
        EXPECT_EQ(ex::count_of(r.log, "NOTE: NSAMP=0 in the ESTIMATE statement: the number of samples follows from "
                                      "ACC= and EPS=."),
                  zero ? 1u : 0u);
        // Without ADJUST=SIMULATE the count has nothing to count.
        if (std::string(c.options).find("adjust") == std::string::npos)
            EXPECT_LT(e.col("Adjp"), 0);
    }
}

TEST(PeltraxLcombWords, GroupValues) {
    const std::string fit = "proc peltrax data=arms;\n  class id arm clinic;\n  model y = day / solution;\n"
                            "  random intercept / subject=id group=arm;\n  nloptions gconv=1e-12;\n";
    const std::string row = "intercept 1 | intercept 1 / subject 1";
    const ex::ProgramRun r = run("group", fit + "  estimate 'a' " + row + " group 1 0;\n  estimate 'b' " + row +
                                              " group 0 1;\n  estimate 'none' " + row + ";\n  contrast 'a' " + row +
                                              " group 1 0;\nrun;\n" + fit +
                                              "  random day / subject=id group=clinic;\n  estimate 'a' " + row +
                                              " group 1 0;\n  estimate 'none' " + row + ";\n  contrast 'a' " + row +
                                              " group 1 0;\nrun;\n");
    const ex::Table s = table(r, "parameterestimates"), e = table(r, "estimates"), k = table(r, "contrasts");
    ASSERT_EQ(e.rows.size(), 3u) << r.out;
    const double b0 = solution(s, "Intercept"), a = ex::table_number(e, 0, "Estimate");
    EXPECT_NE(a, b0);
    EXPECT_NEAR(ex::table_number(e, 1, "Estimate"), b0, 1e-9);
    EXPECT_NEAR(ex::table_number(e, 2, "Estimate"), (a + b0) / 2, 1e-9);
    ASSERT_EQ(k.rows.size(), 1u);
    const double t = ex::table_number(e, 0, "tValue");
    EXPECT_NEAR(ex::table_number(k, 0, "FValue"), t * t, 1e-8 * t * t);
    // Two GROUP= effects: the statements with GROUP values are skipped.
    const ex::Table e2 = ex::step_table(r.out, 2, "estimates");
    ASSERT_EQ(e2.rows.size(), 1u) << r.out;
    EXPECT_EQ(e2.cell(0, "Label"), "none");
    EXPECT_FALSE(ex::step_table(r.out, 2, "contrasts").exists);
    EXPECT_EQ(ex::count_of(r.log, "GROUP values of CONTRAST or ESTIMATE need a model with at most one GROUP= "
                                  "effect; the statement is skipped. (2 times in this step)"),
              1u)
        << r.log;
}

}  // namespace
