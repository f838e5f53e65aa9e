// The PELTRAX example of standardized coefficients
// (examples/peltrax_stdcoef.ovr) runs through the whole host with its tables
// saved. The StandardizedCoefficients table is checked against its closed
// form, built here from the fit's own ParameterEstimates and CovB and from
// the design columns' means and standard deviations (divisor n) computed
// from the data file: b_j s_j for a column, b_0 + sum c_j b_j for the
// intercept, their standard errors from a' V a. The fit with STDCOEF is the
// fit without it, table for table. Short programs check the options' rules:
// STDCOEF refused by the integral approximations, CENTER and NOCENTER
// reporting the same fit from the two working forms, and EMPIRICAL=FIROEEQ
// keeping the columns uncentred.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

examples_test::ProgramRuns& runs() { return examples_test::program_runs("ovr_peltrax_stdcoef"); }

const fs::path& example_output() {
    static const fs::path out = examples_test::example_output("peltrax_stdcoef");
    return out;
}

Table table(const fs::path& out, int step, const std::string& name) {
    return examples_test::step_table(out, step, name);
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

// Means and standard deviations (divisor n) of the design columns of a
// data file, each row's columns given by `row_of`.
struct ColumnStats {
    std::vector<double> mean, sd;
};

ColumnStats column_stats(const std::string& data, int width,
                         const std::function<std::vector<double>(const examples_test::Row&,
                                                                 const std::vector<std::string>&)>& row_of) {
    const auto rows = examples_test::read_csv(fs::path(OVR_EXAMPLES_DIR) / "data" / (data + ".csv"));
    std::vector<std::vector<double>> x;
    for (std::size_t r = 1; r < rows.size(); ++r)
        if (rows[r].size() == rows[0].size()) x.push_back(row_of(rows[r], rows[0]));
    ColumnStats s;
    s.mean.assign(size_t(width), 0.0);
    s.sd.assign(size_t(width), 0.0);
    const double n = double(x.size());
    for (const auto& v : x)
        for (int j = 0; j < width; ++j) s.mean[size_t(j)] += v[size_t(j)] / n;
    for (const auto& v : x)
        for (int j = 0; j < width; ++j) s.sd[size_t(j)] += std::pow(v[size_t(j)] - s.mean[size_t(j)], 2) / n;
    for (double& d : s.sd) d = std::sqrt(d);
    return s;
}

std::string cell(const examples_test::Row& row, const std::vector<std::string>& header, const std::string& name) {
    for (std::size_t c = 0; c < header.size(); ++c)
        if (header[c] == name) return row[c];
    ADD_FAILURE() << "no column " << name;
    return "";
}

// glmcounts: the intercept, grp a, b, c (c the zero level), x.
ColumnStats glmcounts_stats() {
    return column_stats("glmcounts", 5, [](const examples_test::Row& r, const std::vector<std::string>& h) {
        const std::string g = cell(r, h, "grp");
        return std::vector<double>{1.0, g == "a" ? 1.0 : 0.0, g == "b" ? 1.0 : 0.0, g == "c" ? 1.0 : 0.0,
                                   std::stod(cell(r, h, "x"))};
    });
}

// cbpp: the intercept and period 1 to 4 (4 the zero level).
ColumnStats cbpp_stats() {
    return column_stats("cbpp", 5, [](const examples_test::Row& r, const std::vector<std::string>& h) {
        const std::string p = cell(r, h, "period");
        std::vector<double> v{1.0, 0.0, 0.0, 0.0, 0.0};
        v[size_t(std::stoi(p))] = 1.0;
        return v;
    });
}

// The standardized table of step `step` against the closed form from the
// same step's ParameterEstimates and CovB (p design columns, the intercept
// first; a column without spread keeps mean 0 and deviation 1).
void expect_closed_form(const fs::path& out, int step, const ColumnStats& cs, bool centred) {
    const Table pe = table(out, step, "parameterestimates");
    const Table sc = table(out, step, "standardizedcoefficients");
    const Table covb = table(out, step, "covb");
    ASSERT_TRUE(pe.exists && sc.exists && covb.exists) << out;
    const std::size_t p = cs.mean.size();
    ASSERT_EQ(sc.rows.size(), p);
    std::vector<double> c(p, 0.0), s(p, 1.0);
    for (std::size_t j = 1; j < p; ++j)
        if (cs.sd[j] > 0) {
            c[j] = centred ? cs.mean[j] : 0.0;
            s[j] = cs.sd[j];
        }
    std::vector<double> b(p);
    for (std::size_t j = 0; j < p; ++j) b[j] = number(pe, j, "Estimate");
    // The intercept's row of the transform: a = (1, c_1, ..., c_{p-1}).
    double b0 = b[0], var0 = 0.0;
    for (std::size_t j = 1; j < p; ++j) b0 += c[j] * b[j];
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = 0; j < p; ++j) {
            const double v = number(covb, i, "Col" + std::to_string(j + 1));
            var0 += (i == 0 ? 1.0 : c[i]) * (j == 0 ? 1.0 : c[j]) * v;
        }
    for (std::size_t j = 0; j < p; ++j) {
        SCOPED_TRACE("step " + std::to_string(step) + " row " + std::to_string(j));
        EXPECT_EQ(sc.cell(j, "Effect"), pe.cell(j, "Effect"));
        const double want = j == 0 ? b0 : b[j] * s[j];
        const double se = number(pe, j, "StdErr");
        const double want_se = j == 0 ? std::sqrt(var0) : se * s[j];
        const double got = number(sc, j, "Estimate"), got_se = number(sc, j, "StdErr");
        EXPECT_NEAR(got, want, 1e-10 * std::max(1.0, std::fabs(want)));
        if (std::isnan(se)) {
            // The zero level: no estimate, no standard error.
            EXPECT_EQ(got, 0.0);
            EXPECT_TRUE(std::isnan(got_se));
            continue;
        }
        EXPECT_NEAR(got_se, want_se, 1e-9 * want_se);
        EXPECT_NEAR(number(sc, j, "tValue"), got / got_se, 1e-10 * std::max(1.0, std::fabs(got / got_se)));
        EXPECT_EQ(sc.cell(j, "DF"), pe.cell(j, "DF"));
        // Limits at the same quantile as the fit's own.
        if (sc.col("Lower") < 0) continue;
        const double q = (number(pe, j, "Upper") - number(pe, j, "Lower")) / (2 * se);
        EXPECT_NEAR(number(sc, j, "Lower"), got - q * got_se, 1e-9 * std::max(1.0, std::fabs(got)));
        EXPECT_NEAR(number(sc, j, "Upper"), got + q * got_se, 1e-9 * std::max(1.0, std::fabs(got)));
    }
}

// Two saved tables cell for cell, numbers included.
void expect_same_table(const Table& a, const Table& b, const std::string& what) {
    ASSERT_TRUE(a.exists && b.exists) << what;
    EXPECT_EQ(a.columns, b.columns) << what;
    ASSERT_EQ(a.rows.size(), b.rows.size()) << what;
    for (std::size_t r = 0; r < a.rows.size(); ++r) EXPECT_EQ(a.rows[r], b.rows[r]) << what << " row " << r;
}

TEST(PeltraxStdcoef, GlmWithoutRandomEffectsMatchesTheClosedForm) {
    expect_closed_form(example_output(), 1, glmcounts_stats(), true);
}

TEST(PeltraxStdcoef, PseudoLikelihoodWithRandomEffectsMatchesTheClosedForm) {
    expect_closed_form(example_output(), 3, cbpp_stats(), true);
}

// The fit is the same with and without STDCOEF: only the table is added.
TEST(PeltraxStdcoef, TheFitIsThatOfTheModelWithoutTheOption) {
    for (const auto& [with, without] : {std::pair{1, 2}, std::pair{3, 4}}) {
        for (const char* name : {"parameterestimates", "covb", "fitstatistics", "convergencestatus", "covparms"}) {
            const Table a = table(example_output(), with, name);
            const Table b = table(example_output(), without, name);
            if (!a.exists && !b.exists) continue;
            expect_same_table(a, b, std::string(name) + " of step " + std::to_string(with));
        }
        EXPECT_FALSE(table(example_output(), without, "standardizedcoefficients").exists);
    }
}

// A frequency counts an observation as often as its value: the column
// statistics with FREQ are those of the data written out row by row.
TEST(PeltraxStdcoef, FrequenciesWeightTheColumnStatistics) {
    const std::string model = "  class trt;\n  model events/trials = trt x / dist=binomial solution stdcoef;\n";
    const std::string tail = "run;\n";
    const examples_test::ProgramRun freq =
        runs().once("freq", "proc peltrax data=freqweights;\n" + model + "  freq f;\n" + tail);
    const examples_test::ProgramRun expanded =
        runs().once("expanded", "proc peltrax data=freqweights_expanded;\n" + model + tail);
    ASSERT_EQ(freq.status, 0) << freq.out;
    ASSERT_EQ(expanded.status, 0) << expanded.out;
    const Table a = table(freq.out, 1, "standardizedcoefficients");
    const Table b = table(expanded.out, 1, "standardizedcoefficients");
    ASSERT_TRUE(a.exists && b.exists);
    ASSERT_EQ(a.rows.size(), b.rows.size());
    for (std::size_t r = 0; r < a.rows.size(); ++r)
        for (const char* column : {"Estimate", "StdErr"}) {
            const double x = number(a, r, column), y = number(b, r, column);
            if (std::isnan(y)) {
                EXPECT_TRUE(std::isnan(x)) << r;
                continue;
            }
            EXPECT_NEAR(x, y, 1e-6 * std::max(1.0, std::fabs(y))) << column << " row " << r;
        }
}

// The standardized intercept is the linear combination b_0 + sum c_j b_j
// of the fit's own estimates: an ESTIMATE of it gives the same estimate,
// standard error and Satterthwaite degrees of freedom (the period means
// are 15, 14, 14 and 13 of the 56 observations).
TEST(PeltraxStdcoef, InterceptIsTheEstimateAtTheColumnMeans) {
    const examples_test::ProgramRun r = runs().once(
        "satterthwaite",
        "proc peltrax data=cbpp;\n  class herd period;\n"
        "  model incidence/size = period / dist=binomial solution stdcoef ddfm=satterthwaite;\n"
        "  random intercept / subject=herd;\n"
        "  estimate 'at means' intercept 1 period 0.26785714285714285 0.25 0.25 0.23214285714285715;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const Table sc = table(r.out, 1, "standardizedcoefficients");
    const Table est = table(r.out, 1, "estimates");
    ASSERT_TRUE(sc.exists && est.exists) << r.out;
    for (const char* column : {"Estimate", "StdErr", "DF"}) {
        const double want = number(est, 0, column);
        EXPECT_NEAR(number(sc, 0, column), want, 1e-8 * std::max(1.0, std::fabs(want))) << column;
    }
}

// A model without an intercept has nothing to centre: each coefficient is
// the estimate times its column's deviation.
TEST(PeltraxStdcoef, WithoutInterceptTheColumnsAreOnlyScaled) {
    const examples_test::ProgramRun r = runs().once(
        "noint", "proc peltrax data=glmcounts;\n  class grp;\n"
                 "  model count = x grp / dist=poisson noint solution stdcoef;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const Table pe = table(r.out, 1, "parameterestimates");
    const Table sc = table(r.out, 1, "standardizedcoefficients");
    ASSERT_TRUE(pe.exists && sc.exists);
    const ColumnStats cs = glmcounts_stats();
    // Columns: x, grp a, b, c (all estimable without the intercept).
    const double sd[4] = {cs.sd[4], cs.sd[1], cs.sd[2], cs.sd[3]};
    ASSERT_EQ(sc.rows.size(), 4u);
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_NEAR(number(sc, j, "Estimate"), number(pe, j, "Estimate") * sd[j], 1e-12);
        EXPECT_NEAR(number(sc, j, "StdErr"), number(pe, j, "StdErr") * sd[j], 1e-12);
    }
}

// STDCOEF under EMPIRICAL=FIROEEQ: the columns stay uncentred (a note
// says so), so the intercept keeps its estimate; the slopes are scaled.
TEST(PeltraxStdcoef, FiroeeqKeepsTheColumnsUncentred) {
    const examples_test::ProgramRun r = runs().once(
        "firoeeq", "proc peltrax data=cbpp empirical=firoeeq(0.5);\n  class herd period;\n"
                   "  model incidence/size = period / dist=binomial solution covb stdcoef;\n"
                   "  random intercept / subject=herd;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.log.find("The fixed-effects design columns are not centred with EMPIRICAL=FIROEEQ."),
              std::string::npos)
        << r.log;
    expect_closed_form(r.out, 1, cbpp_stats(), false);
}

// The Iteration History of a fit in centred and scaled columns shows the
// gradient of the columns as given, as every table after the fit does: the
// largest gradient of each iteration is that of the run on the columns as
// given, within the rounding of the two working forms.
void expect_same_history(const Table& a, const Table& b) {
    ASSERT_TRUE(a.exists);
    ASSERT_TRUE(b.exists);
    ASSERT_EQ(a.rows.size(), b.rows.size());
    for (std::size_t r = 0; r < a.rows.size(); ++r) {
        SCOPED_TRACE(r);
        const double fa = examples_test::table_number(a, r, "Objective"),
                     fb = examples_test::table_number(b, r, "Objective");
        EXPECT_NEAR(fa, fb, 1e-9 * std::fabs(fa));
        const double ga = examples_test::table_number(a, r, "MaxGradient"),
                     gb = examples_test::table_number(b, r, "MaxGradient");
        EXPECT_NEAR(ga, gb, 1e-6 * std::max(1.0, std::fabs(gb)));
    }
}

// CENTER and NOCENTER print no standardized table. The columns are centred
// and scaled unless NOCENTER is given, so CENTER is the default run table
// for table, iterations included; NOCENTER iterates on the columns as given
// and reaches the same estimates, covariances and statistics (glmcounts by
// a Poisson fit, cbpp by a binomial one; both at the default settings).
TEST(PeltraxStdcoef, CenterAndNocenterReportTheSameFit) {
    const std::string tail = ";\nrun;\n";
    const struct {
        const char* name;
        std::string head, model;
    } fits[] = {
        {"glmcounts", "proc peltrax data=glmcounts;\n  class grp;\n",
         "  model count = grp x / dist=poisson link=log solution covb cl"},
        {"cbpp", "proc peltrax data=cbpp;\n  class period;\n",
         "  model incidence/size = period / dist=binomial solution covb cl"},
    };
    for (const auto& f : fits) {
        SCOPED_TRACE(f.name);
        const examples_test::ProgramRun plain = runs().once(std::string("plain_") + f.name, f.head + f.model + tail);
        ASSERT_EQ(plain.status, 0) << plain.out;
        const examples_test::ProgramRun center =
            runs().once(std::string("center_") + f.name, f.head + f.model + " center" + tail);
        ASSERT_EQ(center.status, 0) << center.out;
        examples_test::expect_same_saved_tables(plain.out, center.out, 0.0);
        const examples_test::ProgramRun nocenter =
            runs().once(std::string("nocenter_") + f.name, f.head + f.model + " nocenter" + tail);
        ASSERT_EQ(nocenter.status, 0) << nocenter.out;
        examples_test::expect_same_saved_tables(
            plain.out, nocenter.out, 1e-7,
            {"parameterestimates", "covb", "fitstatistics", "tests3", "convergencestatus"});
        expect_same_history(table(plain.out, 1, "iterhistory"), table(nocenter.out, 1, "iterhistory"));
        EXPECT_FALSE(table(nocenter.out, 1, "standardizedcoefficients").exists);
    }
}

// The working form by option: STDCOEF and CENTER iterate as the default
// does, row for row; NOCENTER on the columns as given, whose history shows
// the same numbers; the Laplace approximation fits the columns as given
// whatever the option.
TEST(PeltraxStdcoef, WorkingFormByOption) {
    const std::string head = "proc peltrax data=glmcounts";
    const std::string body = ";\n  class grp;\n  model count = grp x / dist=poisson solution";
    const std::string tail = ";\nrun;\n";
    auto history = [&](const std::string& name, const std::string& proc, const std::string& option) {
        const examples_test::ProgramRun r = runs().once("form_" + name, head + proc + body + option + tail);
        EXPECT_EQ(r.status, 0) << r.out;
        return table(r.out, 1, "iterhistory").rows;
    };
    const auto centred = history("default", "", "");
    expect_same_history(table(runs().once("form_default", head + body + tail).out, 1, "iterhistory"),
                        table(runs().once("form_nocenter", head + body + " nocenter" + tail).out, 1, "iterhistory"));
    EXPECT_EQ(history("center", "", " center"), centred);
    EXPECT_EQ(history("stdcoef", "", " stdcoef"), centred);
    EXPECT_EQ(history("center_nocenter", "", " center nocenter"), centred);
    const std::string glmm = ";\n  class grp;\n  model count = x / dist=poisson solution";
    const std::string random = ";\n  random intercept / subject=grp;\nrun;\n";
    const examples_test::ProgramRun a = runs().once("form_laplace", head + " method=laplace" + glmm + random);
    const examples_test::ProgramRun b =
        runs().once("form_laplace_nocenter", head + " method=laplace" + glmm + " nocenter" + random);
    ASSERT_EQ(a.status, 0) << a.out;
    ASSERT_EQ(b.status, 0) << b.out;
    examples_test::expect_same_saved_tables(a.out, b.out, 0.0);
}

// Pseudo-likelihood fits with random effects by option: the default, CENTER
// and STDCOEF iterate in the centred and scaled columns, row for row alike,
// NOCENTER on the columns as given (its outer iterations measure the change
// of the fixed effects as given, so its history differs); the Laplace
// approximation fits the columns as given whatever the option.
TEST(PeltraxStdcoef, PseudoLikelihoodWorkingFormByOption) {
    const std::string body = ";\n  class herd period;\n  model incidence/size = period / dist=binomial solution";
    const std::string tail = ";\n  random intercept / subject=herd;\nrun;\n";
    auto history = [&](const std::string& name, const std::string& method, const std::string& option) {
        const examples_test::ProgramRun r =
            runs().once("pl_form_" + name, "proc peltrax data=cbpp" + method + body + option + tail);
        EXPECT_EQ(r.status, 0) << r.out;
        return table(r.out, 1, "iterhistory").rows;
    };
    const struct {
        const char* name;
        const char* method;
        const char* option;
        bool scaled;
    } cases[] = {
        {"default", "", "", true},
        {"center", "", " center", true},
        {"stdcoef", "", " stdcoef", true},
        {"center_nocenter", "", " center nocenter", true},
        {"nocenter", "", " nocenter", false},
        {"laplace", " method=laplace", "", false},
    };
    const auto centred = history("centred", "", "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = history(c.name, c.method, c.option);
        ASSERT_FALSE(rows.empty());
        const auto as_given = history(std::string("as_given") + c.method, c.method, " nocenter");
        EXPECT_EQ(rows != as_given, c.scaled);
        if (c.scaled) EXPECT_EQ(rows, centred);
    }
}

// The centred and scaled working form of a pseudo-likelihood fit with random
// effects reports the fit of the columns as given: the default and NOCENTER
// agree on the estimates, their covariance, the covariance parameters, the
// -2 log pseudo-likelihood (restricted and not) with the fit statistics, the
// tests and the LS-means. Binomial, Poisson and normal responses; the
// normal ones with a covariate far from 0 (ages 1008 to 1014), where the
// restricted objective of the working form is 2 log s lower. The outer loop
// stops once the relative change falls below PCONV (1e-8), which bounds the
// agreement to a few times that; a fit may take its first outer iteration
// from the start in one form and not in the other, so the histories are not
// compared.
TEST(PeltraxStdcoef, PseudoLikelihoodCentredAndAsGivenReportTheSameFit) {
    const std::string tail_run = "run;\n";
    const std::string proc = "proc peltrax data=";
    const struct {
        const char* name;
        std::string head, model, rest;
    } fits[] = {
        {"cbpp", proc + "cbpp;\n  class herd period;\n",
         "  model incidence/size = period / dist=binomial solution covb",
         ";\n  random intercept / subject=herd;\n  lsmeans period / cl;\n"},
        {"glmcounts", proc + "glmcounts;\n  class grp;\n", "  model count = x / dist=poisson solution covb",
         ";\n  random intercept / subject=grp;\n"},
        {"orthodont_far", proc + "orthodont_far;\n  class Subject Sex;\n",
         "  model distance = Sex age / solution covb", ";\n  random intercept / subject=Subject;\n  lsmeans Sex / cl;\n"},
        {"orthodont_far_mspl", proc + "orthodont_far method=mspl;\n  class Subject Sex;\n",
         "  model distance = Sex age Sex*age / solution covb",
         ";\n  random intercept / subject=Subject;\n  lsmeans Sex / cl at age=1011;\n"},
        {"sleepstudy", proc + "sleepstudy;\n  class Subject;\n", "  model Reaction = Days / solution covb",
         ";\n  random intercept Days / subject=Subject type=un;\n"},
    };
    for (const auto& f : fits) {
        SCOPED_TRACE(f.name);
        const examples_test::ProgramRun centred =
            runs().once(std::string("pl_centred_") + f.name, f.head + f.model + f.rest + tail_run);
        ASSERT_EQ(centred.status, 0) << centred.out;
        const examples_test::ProgramRun as_given =
            runs().once(std::string("pl_as_given_") + f.name, f.head + f.model + " nocenter" + f.rest + tail_run);
        ASSERT_EQ(as_given.status, 0) << as_given.out;
        EXPECT_TRUE(table(centred.out, 1, "covparms").exists);
        examples_test::expect_same_saved_tables(
            as_given.out, centred.out, 5e-8,
            {"parameterestimates", "covb", "covparms", "fitstatistics", "tests3", "lsmeans"}, false);
    }
}

// The Laplace approximation and quadrature refuse STDCOEF: the step ends
// with status 3000 and no estimates.
TEST(PeltraxStdcoef, IntegralMethodsRefuseStdcoef) {
    for (const char* method : {"laplace", "quad"}) {
        const std::string upper = method == std::string("laplace") ? "LAPLACE" : "QUAD";
        const examples_test::ProgramRun r = runs().once(
            std::string("refused_") + method,
            std::string("proc peltrax data=cbpp method=") + method +
                ";\n  class herd period;\n"
                "  model incidence/size = period / dist=binomial solution stdcoef;\n"
                "  random intercept / subject=herd;\nrun;\n");
        const std::vector<int> st = examples_test::step_statuses(r.log);
        ASSERT_EQ(st.size(), 1u) << r.log;
        EXPECT_EQ(st[0], 3000) << method;
        EXPECT_NE(r.log.find("STDCOEF cannot be used with METHOD=" + upper + "."), std::string::npos) << r.log;
        EXPECT_FALSE(table(r.out, 1, "parameterestimates").exists);
    }
}

// A multinomial response has no standardized coefficients: the option is
// dropped and the fit goes on.
TEST(PeltraxStdcoef, MultinomialResponseDropsTheOption) {
    const examples_test::ProgramRun r = runs().once(
        "multinomial", "proc peltrax data=cbpp;\n  class period;\n"
                       "  model period = incidence / dist=multinomial link=clogit solution stdcoef;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(table(r.out, 1, "parameterestimates").exists);
    EXPECT_FALSE(table(r.out, 1, "standardizedcoefficients").exists);
}

}  // namespace

// PROC GRADIENT on fits without random effects, centred or not: the Gradient
// column of the estimates holds the gradient at the solution, whose largest
// magnitude is the last iteration's Max Gradient (it once showed freed
// memory, values like 1e180).
TEST(PeltraxStdcoef, GradientColumnIsTheFinalGradient) {
    const struct {
        const char* name;
        const char* program;
    } fits[] = {
        {"grad_cbpp", "proc peltrax data=cbpp gradient;\n  class period;\n"
                      "  model incidence/size = period / dist=binomial solution;\nrun;\n"},
        {"grad_cbpp_nocenter", "proc peltrax data=cbpp gradient;\n  class period;\n"
                               "  model incidence/size = period / dist=binomial solution nocenter;\nrun;\n"},
        {"grad_counts", "proc peltrax data=glmcounts gradient;\n  class grp;\n"
                        "  model count = grp x / dist=poisson solution;\nrun;\n"},
    };
    for (const auto& f : fits) {
        SCOPED_TRACE(f.name);
        const examples_test::ProgramRun run = runs().once(f.name, f.program);
        ASSERT_EQ(run.status, 0) << run.out;
        const Table pe = table(run.out, 1, "parameterestimates");
        const Table h = table(run.out, 1, "iterhistory");
        ASSERT_TRUE(pe.exists && h.exists && pe.col("Gradient") >= 0);
        double largest = 0.0;
        for (std::size_t i = 0; i < pe.rows.size(); ++i) {
            const double g = number(pe, i, "Gradient");
            if (std::isnan(g)) continue;  // an aliased column
            EXPECT_LT(std::fabs(g), 1e-2) << i;
            largest = std::max(largest, std::fabs(g));
        }
        EXPECT_NEAR(largest, number(h, h.rows.size() - 1, "MaxGradient"), 1e-6 * largest + 1e-12);
    }
}

// The composite fit and the pseudo-likelihood fit without an intercept work
// in centred and scaled columns (without an intercept divided only) unless
// NOCENTER is given: CENTER, NOCENTER and STDCOEF report the same fit, the
// fixed effects and the criterion to 1e-8 and the covariance parameters
// (and the Pearson statistics at them) to the precision the optimiser's
// criterion leaves them (1e-6), and STDCOEF adds its table.
TEST(PeltraxStdcoef, CompositeAndNointReportTheSameFitUnderEachOption) {
    const struct {
        const char* name;
        const char* proc;
        const char* model;
    } roads[] = {
        {"composite", " method=composite", "distance = age Sex / solution"},
        {"pl_noint", "", "distance = age Sex / solution noint"},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        auto run = [&](const char* option) {
            const examples_test::ProgramRun r =
                runs().once(std::string(road.name) + "_" + option,
                            std::string("proc peltrax data=orthodont_far") + road.proc +
                                ";\n  class Subject Sex;\n  model " + road.model + " " + option +
                                ";\n  random intercept / subject=Subject;\nrun;\n");
            EXPECT_EQ(r.status, 0) << r.log;
            EXPECT_EQ(table(r.out, 1, "convergencestatus").cell(0, "Status"), "0");
            return r;
        };
        const examples_test::ProgramRun center = run("center");
        for (const char* option : {"nocenter", "stdcoef"}) {
            SCOPED_TRACE(option);
            const examples_test::ProgramRun other = run(option);
            for (const char* name : {"parameterestimates", "covparms", "fitstatistics"}) {
                const Table a = table(center.out, 1, name), b = table(other.out, 1, name);
                ASSERT_TRUE(a.exists && b.exists) << name;
                ASSERT_EQ(a.rows.size(), b.rows.size()) << name;
                const char* column = std::string(name) == "fitstatistics" ? "Value" : "Estimate";
                for (std::size_t i = 0; i < a.rows.size(); ++i) {
                    // The criterion to 1e-8; the Pearson statistics follow
                    // the covariance parameters.
                    const bool covparm = std::string(name) == "covparms" || (column[0] == 'V' && i > 0);
                    const double tolerance = covparm ? 1e-6 : 1e-8;
                    const double x = number(a, i, column), y = number(b, i, column);
                    if (std::isnan(x) && std::isnan(y)) continue;
                    EXPECT_LE(std::fabs(x - y), tolerance * std::max(1.0, std::fabs(x))) << name << " row " << i;
                }
            }
            EXPECT_EQ(table(other.out, 1, "standardizedcoefficients").exists, std::string(option) == "stdcoef");
        }
    }
}
