// Columns that PROC options add to the tables: RATIO (each covariance
// parameter against the residual variance), ORD (the density of each test
// statistic at its value, LS-means, their differences and slices included) and ANOVAF (the ANOVA-type test and its
// denominator df), and the names
// of the LOCAL=EXP parameters. The densities are checked against their
// closed forms at the statistics the same tables show.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

using examples_test::load_table;
using examples_test::Table;
using examples_test::table_number;

const examples_test::ProgramRun& sleepstudy_run() {
    static const examples_test::ProgramRun run = examples_test::program_runs("ovr_korvel_option_columns").once(
        "columns",
        "proc korvel data=sleepstudy ratio ord covtest;\n  class Subject;\n"
        "  model Reaction = Days / solution chisq;\n"
        "  random intercept Days / subject=Subject type=un solution;\n"
        "  contrast 'days' Days 1 / chisq;\n  estimate 'slope' Days 1;\nrun;\n");
    return run;
}

Table table(const std::string& name) { return load_table(sleepstudy_run().out / ("s1_" + name + ".csv")); }

// ANOVAF takes no RANDOM statement: the same fit with its structure on R.
const examples_test::ProgramRun& repeated_run() {
    static const examples_test::ProgramRun run = examples_test::program_runs("ovr_korvel_option_columns").once(
        "anovaf",
        "proc korvel data=sleepstudy ord anovaf;\n  class Subject;\n"
        "  model Reaction = Days / chisq;\n"
        "  repeated / subject=Subject type=cs;\n"
        "  contrast 'days' Days 1 / chisq;\nrun;\n");
    return run;
}

// LS-means, their differences and slices under ORD, with ESTIMATEs equal to
// the first LS-mean and to the first difference.
const examples_test::ProgramRun& lsmeans_run() {
    static const examples_test::ProgramRun run = examples_test::program_runs("ovr_korvel_option_columns").once(
        "lsmeans",
        "proc korvel data=orthodont_agec ord;\n  class Subject Sex agec;\n"
        "  model distance = Sex agec Sex*agec;\n  repeated / subject=Subject type=cs;\n"
        "  lsmeans Sex*agec / slice=agec diff;\n"
        "  estimate 'first' intercept 1 Sex 1 0 agec 1 0 0 0 Sex*agec 1 0 0 0 0 0 0 0;\n"
        "  estimate 'first diff' agec 1 -1 0 0 Sex*agec 1 -1 0 0 0 0 0 0;\nrun;\n");
    return run;
}

double t_density(double t, double nu) {
    return std::exp(std::lgamma((nu + 1) / 2) - std::lgamma(nu / 2) - 0.5 * std::log(nu * M_PI) -
                    (nu + 1) / 2 * std::log1p(t * t / nu));
}
double f_density(double f, double r, double nu) {
    return std::exp(std::lgamma((r + nu) / 2) - std::lgamma(r / 2) - std::lgamma(nu / 2) + r / 2 * std::log(r / nu) +
                    (r / 2 - 1) * std::log(f) - (r + nu) / 2 * std::log1p(r * f / nu));
}
double chisq_density(double x, double f) {
    return std::exp((f / 2 - 1) * std::log(x) - x / 2 - f / 2 * std::log(2.0) - std::lgamma(f / 2));
}

void expect_relative(double got, double want, const std::string& what) {
    EXPECT_NEAR(got, want, 1e-6 * std::fabs(want)) << what;
}

TEST(KorvelOptionColumns, RatioAndTheDensityOfZInCovParms) {
    const Table cp = table("covparms");
    ASSERT_TRUE(cp.exists) << sleepstudy_run().log;
    ASSERT_EQ(cp.rows.size(), 4u);
    const double residual = table_number(cp, 3, "Estimate");
    for (std::size_t i = 0; i < cp.rows.size(); ++i) {
        const std::string name = cp.cell(i, "CovParm");
        expect_relative(table_number(cp, i, "Ratio"), table_number(cp, i, "Estimate") / residual, name);
        const double se = table_number(cp, i, "StdErr"), z = table_number(cp, i, "ZValue");
        expect_relative(table_number(cp, i, "OrdZ"), std::exp(-z * z / 2) / (se * std::sqrt(2 * M_PI)), name);
    }
    EXPECT_LT(cp.col("Ratio"), cp.col("Estimate"));
}

TEST(KorvelOptionColumns, OrdinatesOfTAndFAndChiSquare) {
    for (const char* name : {"solutionf", "solutionr", "estimates"}) {
        const Table t = table(name);
        ASSERT_TRUE(t.exists) << name;
        ASSERT_GE(t.col("Ordt"), 0) << name;
        for (std::size_t i = 0; i < t.rows.size(); ++i)
            expect_relative(table_number(t, i, "Ordt"),
                            t_density(table_number(t, i, "tValue"), table_number(t, i, "DF")), name);
    }
    // The LS-means tables: Ordt of LS-means and their differences, OrdF of
    // the slices.
    for (const char* name : {"lsmeans", "diffs"}) {
        const Table t = load_table(lsmeans_run().out / ("s1_" + std::string(name) + ".csv"));
        ASSERT_TRUE(t.exists) << name << lsmeans_run().log;
        ASSERT_GE(t.col("Ordt"), 0) << name;
        for (std::size_t i = 0; i < t.rows.size(); ++i)
            expect_relative(table_number(t, i, "Ordt"),
                            t_density(table_number(t, i, "tValue"), table_number(t, i, "DF")), name);
    }
    const Table slices = load_table(lsmeans_run().out / "s1_slices.csv");
    ASSERT_TRUE(slices.exists) << lsmeans_run().log;
    for (std::size_t i = 0; i < slices.rows.size(); ++i)
        expect_relative(table_number(slices, i, "OrdF"),
                        f_density(table_number(slices, i, "FValue"), table_number(slices, i, "NumDF"),
                                  table_number(slices, i, "DenDF")),
                        "slices");
    struct FTable {
        const char* name;
        const char* chisq_ordinate;
    };
    for (const FTable& f : {FTable{"tests3", "OrdC"}, FTable{"contrasts", "OrdChiSq"}}) {
        const Table t = load_table(repeated_run().out / ("s1_" + std::string(f.name) + ".csv"));
        ASSERT_TRUE(t.exists) << f.name;
        const double r = table_number(t, 0, "NumDF"), nu = table_number(t, 0, "DenDF");
        expect_relative(table_number(t, 0, "OrdF"), f_density(table_number(t, 0, "FValue"), r, nu), f.name);
        expect_relative(table_number(t, 0, f.chisq_ordinate), chisq_density(table_number(t, 0, "ChiSq"), r), f.name);
        // One numerator df: the ANOVA-type F is the Wald F, and with an
        // infinite denominator its p-value is the chi-square test's.
        expect_relative(table_number(t, 0, "ANOVAFValue"), table_number(t, 0, "FValue"), f.name);
        expect_relative(table_number(t, 0, "ANOVAProbFInf"), table_number(t, 0, "ProbChiSq"), f.name);
        EXPECT_EQ(table_number(t, 0, "ANOVANumDF"), 1) << f.name;
    }
}

// One numerator df: the ANOVA-type denominator df, 2 (L C L')^2 / g'Wg with
// g_j = L C_j L', is the Satterthwaite df of the same row, whichever df
// method the F test takes; so its p-value is the Satterthwaite F test's.
// An ESTIMATE of the same row as an LS-mean or a difference has the same
// ordinate.
TEST(KorvelOptionColumns, EstimateOfAnLsmeanHasItsOrdinate) {
    const Table est = load_table(lsmeans_run().out / "s1_estimates.csv");
    const Table lsm = load_table(lsmeans_run().out / "s1_lsmeans.csv");
    const Table diffs = load_table(lsmeans_run().out / "s1_diffs.csv");
    ASSERT_TRUE(est.exists && lsm.exists && diffs.exists) << lsmeans_run().log;
    for (const char* col : {"Estimate", "StdErr", "Ordt"}) {
        expect_relative(table_number(est, 0, col), table_number(lsm, 0, col), std::string("lsmean ") + col);
        expect_relative(table_number(est, 1, col), table_number(diffs, 0, col), std::string("diff ") + col);
    }
}

TEST(KorvelOptionColumns, AnovaDenominatorDfOfOneRowIsSatterthwaites) {
    const examples_test::ProgramRun sat = examples_test::program_runs("ovr_korvel_option_columns").once(
        "anovaf_sat",
        "proc korvel data=sleepstudy;\n  class Subject;\n"
        "  model Reaction = Days / ddfm=satterthwaite;\n"
        "  repeated / subject=Subject type=cs;\n"
        "  contrast 'days' Days 1;\nrun;\n");
    for (const char* name : {"tests3", "contrasts"}) {
        const Table anova = load_table(repeated_run().out / ("s1_" + std::string(name) + ".csv"));
        const Table s = load_table(sat.out / ("s1_" + std::string(name) + ".csv"));
        ASSERT_TRUE(anova.exists && s.exists) << name << sat.log;
        const double df = table_number(s, 0, "DenDF");
        EXPECT_GT(df, 1) << name;
        expect_relative(table_number(anova, 0, "ANOVADenDF"), df, name);
        expect_relative(table_number(anova, 0, "ANOVAProbF"), table_number(s, 0, "ProbF"), name);
    }
}

// LOCAL=EXP names its parameters after its prefix: its own variance under
// NOPROFILE, and the covariate it takes.
TEST(KorvelOptionColumns, LocalExponentialParametersAreNamed) {
    struct Case {
        const char* options;
        const char* names[4];
    };
    const Case cases[] = {{"", {"Variance", "CS", "EXP age", "Residual"}},
                          {"noprofile", {"Variance", "CS", "EXP Variance", "EXP age"}}};
    int n = 0;
    for (const Case& c : cases) {
        const examples_test::ProgramRun r = examples_test::program_runs("ovr_korvel_option_columns").once(
            "local" + std::to_string(++n),
            std::string("proc korvel data=orthodont ") + c.options +
                ";\n  class Subject Sex;\n  model distance = age Sex age*Sex;\n"
                "  repeated / subject=Subject type=cs local=exp(age);\nrun;\n");
        const Table cp = load_table(r.out / "s1_covparms.csv");
        ASSERT_TRUE(cp.exists) << r.log;
        ASSERT_EQ(cp.rows.size(), 4u) << c.options;
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(cp.cell(i, "CovParm"), c.names[i]) << c.options;
    }
}

}  // namespace
