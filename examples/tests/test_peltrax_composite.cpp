// The pairwise composite likelihood fits of examples/peltrax_composite.ovr
// through the whole host, against the fixed point computed from the
// definition in R (examples/tests/reference/peltrax_composite_reference.R):
// the composite objective over every pair of rows, the covariance parameters
// that minimise it, the fixed effects of the pseudo-data's linear mixed model
// at them, and the composite objective with G at 0 for COVTEST ZEROG. Then
// the options a composite fit refuses or ignores.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;
using examples_test::Table;

const examples_test::ProgramRun& example() {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_composite")
        .once("peltrax_composite", examples_test::tight_example_text("peltrax_composite"));
    return r;
}

double reference(const char* model, const std::string& quantity) {
    static const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_composite_reference.csv";
    return examples_test::reference_in(file, model, quantity);
}

// A table cell within a relative tolerance of a reference value.
void expect_cell(const Table& t, size_t row, const char* column, const char* model, const std::string& quantity,
                 double tolerance) {
    EXPECT_LT(examples_test::relative_difference(examples_test::table_number(t, row, column),
                                                 reference(model, quantity)),
              tolerance)
        << column << " row " << row << " against " << model << " " << quantity;
}

TEST(PeltraxComposite, FitsReachTheFixedPointOfTheCompositeLikelihood) {
    ASSERT_EQ(example().status, 0) << "see " << example().out;
    const struct {
        int step;
        const char* model;
        int g_params;       // covariance parameters of G
        bool residual;      // a profiled residual row follows them
        int fixed;          // fixed-effects estimates, the reference level's 0 left out
    } fits[] = {{1, "sleep_intercept", 1, true, 2}, {2, "sleep_un", 3, true, 2}, {3, "cbpp_binomial", 1, false, 4},
                {4, "cbpp_maxndiff2", 1, false, 4}};
    for (const auto& f : fits) {
        SCOPED_TRACE(f.model);
        const Table conv = examples_test::step_table(example().out, f.step, "convergencestatus");
        const Table fit = examples_test::step_table(example().out, f.step, "fitstatistics");
        const Table cov = examples_test::step_table(example().out, f.step, "covparms");
        const Table pe = examples_test::step_table(example().out, f.step, "parameterestimates");
        ASSERT_TRUE(conv.exists && fit.exists && cov.exists && pe.exists) << "see " << example().out;
        EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");
        // G at the estimates is positive definite (the composite pass forms G
        // without factoring it; the column once showed 0 for every fit of a
        // normal response).
        EXPECT_EQ(conv.cell(0, "pdG"), "1");
        // Only the composite objective and the Pearson rows: a composite
        // likelihood has no information criteria.
        ASSERT_EQ(fit.rows.size(), 3u);
        EXPECT_EQ(fit.cell(0, "Descr"), "-2 Composite Log Likelihood");
        expect_cell(fit, 0, "Value", f.model, "objective", 1e-8);
        ASSERT_EQ(cov.rows.size(), size_t(f.g_params + (f.residual ? 1 : 0)));
        for (int k = 0; k < f.g_params; ++k)
            expect_cell(cov, size_t(k), "Estimate", f.model, "covparm" + std::to_string(k + 1), 1e-5);
        if (f.residual) expect_cell(cov, size_t(f.g_params), "Estimate", f.model, "residual", 1e-5);
        for (int k = 0; k < f.fixed; ++k)
            expect_cell(pe, size_t(k), "Estimate", f.model, "b" + std::to_string(k), 1e-6);
    }
}

// A residual part with parameters of its own: an AR(1) structure within
// subject beside the random intercept, the scale profiled. The pairs take
// their residual variances from the structure; the fit reaches the fixed
// point computed from the definition in R, with every pair and with the
// pairs of MAXLAG=2 (positions at most two apart).
TEST(PeltraxComposite, AnAr1ResidualEntersThePairVariances) {
    for (const auto& [step, model] : {std::pair{5, "sleep_ar1"}, std::pair{6, "sleep_ar1_maxlag2"}}) {
        SCOPED_TRACE(model);
        const Table conv = examples_test::step_table(example().out, step, "convergencestatus");
        const Table fit = examples_test::step_table(example().out, step, "fitstatistics");
        const Table cov = examples_test::step_table(example().out, step, "covparms");
        const Table pe = examples_test::step_table(example().out, step, "parameterestimates");
        ASSERT_TRUE(conv.exists && fit.exists && cov.exists && pe.exists) << "see " << example().out;
        EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");
        expect_cell(fit, 0, "Value", model, "objective", 1e-8);
        ASSERT_EQ(cov.rows.size(), 3u);
        expect_cell(cov, 0, "Estimate", model, "covparm1", 1e-5);
        expect_cell(cov, 1, "Estimate", model, "rho", 1e-5);
        expect_cell(cov, 2, "Estimate", model, "residual", 1e-5);
        for (int k = 0; k < 2; ++k) expect_cell(pe, size_t(k), "Estimate", model, "b" + std::to_string(k), 1e-6);
    }
}

// MAXDIST= measures the distance of two rows in the coordinates of a
// spatial R-side structure. SP(POW)(Days) over the study's days 0 to 9 is
// the AR(1) structure of the rows' positions, so that MAXDIST=2 (and 2.5,
// the distances being whole days) keeps the pairs of MAXLAG=2 and reaches
// the same fixed point. MAXDIST= and MAXLAG= among the PROC options are the
// sub-option.
TEST(PeltraxComposite, MaxdistMeasuresSpatialCoordinates) {
    const char* step = R"(
proc peltrax data=sleepstudy method=composite%s;
  class Subject;
  model Reaction = Days / solution;
  random intercept / subject=Subject;
  random _residual_ / subject=Subject type=sp(pow)(Days);
  nloptions gconv=1e-16 absgconv=1e-7;
run;
)";
    const std::string program =
        examples_test::steps_of(step, {"(maxdist=2)", "(maxdist=2.5)", " maxdist=2", " maxlag=2.5"});
    const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_composite_maxdist").once("composite_maxdist", program);
    ASSERT_EQ(r.status, 0) << r.log;
    const char* model = "sleep_ar1_maxlag2";
    for (int step_number : {1, 2, 3, 4}) {
        SCOPED_TRACE(step_number);
        const Table fit = examples_test::step_table(r.out, step_number, "fitstatistics");
        const Table cov = examples_test::step_table(r.out, step_number, "covparms");
        ASSERT_TRUE(fit.exists && cov.exists) << "see " << r.out;
        expect_cell(fit, 0, "Value", model, "objective", 1e-8);
        ASSERT_EQ(cov.rows.size(), 3u);
        expect_cell(cov, 0, "Estimate", model, "covparm1", 1e-5);
        expect_cell(cov, 1, "Estimate", model, "rho", 1e-5);
        expect_cell(cov, 2, "Estimate", model, "residual", 1e-5);
    }
}

// A G held at 0 is not positive definite, and the column says so.
TEST(PeltraxComposite, GHeldAtZeroIsNotPositiveDefinite) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_composite")
                                            .once("g_at_zero",
                                                  "proc peltrax data=cbpp method=composite;\n  class herd period;\n"
                                                  "  model incidence/size = period / dist=binomial;\n"
                                                  "  random intercept / subject=herd;\n  parms (0) / hold=1;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.log;
    const Table conv = examples_test::step_table(r.out, 1, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "pdG"), "0");
}

// COVTEST after a composite fit refits by the composite objective: ZEROG's
// statistic is the composite objective at G = 0 less the fit's. No
// chi-square (nor mixture) describes a difference of composite objectives:
// the rows show no p-value, the note CL and its footnote say so, and the
// title and the Objective column name the composite likelihood, of the
// pseudo-data for the binomial model. The likelihood-ratio limits come from
// the same objective.
TEST(PeltraxComposite, CovtestComparesCompositeObjectives) {
    const Table t = examples_test::step_table(example().out, 1, "covtests");
    ASSERT_TRUE(t.exists) << "see " << example().out;
    const double want = reference("sleep_intercept", "zerog") - reference("sleep_intercept", "objective");
    EXPECT_LT(examples_test::relative_difference(examples_test::table_number(t, 0, "ChiSq"), want), 1e-6);
    const Table binomial = examples_test::step_table(example().out, 3, "covtests");
    ASSERT_TRUE(binomial.exists);
    for (const Table* tests : {&t, &binomial}) {
        EXPECT_EQ(tests->cell(0, "ProbChiSq"), ".");
        EXPECT_EQ(tests->cell(0, "Note"), "CL");
        EXPECT_GT(examples_test::table_number(*tests, 0, "ChiSq"), 0.0);
    }
    std::ifstream in(example().out / "peltrax_composite.lst");
    const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const char* titles[] = {"Based on the Composite Likelihood", "Based on the Composite Pseudo-Likelihood"};
    size_t at = 0;
    for (const char* title : titles) {
        at = listing.find("Tests of Covariance Parameters", at + 1);
        ASSERT_NE(at, std::string::npos) << listing;
        const std::string table = listing.substr(at, listing.find("Model Information", at) - at);
        EXPECT_NE(table.find(title), std::string::npos) << table;
        EXPECT_NE(table.find("-2 Composite Log Likelihood"), std::string::npos) << table;
        EXPECT_NE(table.find("CL: the statistic compares composite likelihoods"), std::string::npos) << table;
        EXPECT_EQ(table.find("Restricted"), std::string::npos) << table;
        EXPECT_EQ(table.find("P-Like"), std::string::npos) << table;
        EXPECT_EQ(table.find("MI:"), std::string::npos) << table;
    }
    // CL(TYPE=ELR): where the composite objective about the fit's pseudo-data
    // rises by the 95% chi-square quantile (to the limit search's tolerance).
    const Table cov = examples_test::step_table(example().out, 3, "covparms");
    ASSERT_TRUE(cov.exists);
    expect_cell(cov, 0, "LowerLRCL", "cbpp_binomial", "elr_lower", 2e-5);
    expect_cell(cov, 0, "UpperLRCL", "cbpp_binomial", "elr_upper", 2e-5);
}

// CLASSICAL asks for the plain chi-square, which describes a composite
// statistic no better than the mixture: the row still has no p-value, and
// the Note column stays to say why. DF=/WGHT= mixtures likewise.
TEST(PeltraxComposite, CovtestHasNoPValueWhateverTheReference) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_composite_covtest")
        .once("composite_covtest", R"(
proc peltrax data=cbpp method=composite;
  class herd period;
  model incidence/size = period / dist=binomial;
  random intercept / subject=herd;
  covtest 'no herd variance' 0 / classical;
run;
proc peltrax data=cbpp method=composite;
  class herd period;
  model incidence/size = period / dist=binomial;
  random intercept / subject=herd;
  covtest 'listed mixture' 0 / df=0 1 wght=0.5 0.5;
run;
)");
    ASSERT_EQ(r.status, 0) << r.log;
    for (int step : {1, 2}) {
        const Table t = examples_test::step_table(r.out, step, "covtests");
        ASSERT_TRUE(t.exists) << "see " << r.out;
        ASSERT_NE(t.col("Note"), -1) << step;
        EXPECT_EQ(t.cell(0, "Note"), "CL") << step;
        EXPECT_EQ(t.cell(0, "ProbChiSq"), ".") << step;
        EXPECT_GT(examples_test::table_number(t, 0, "ChiSq"), 0.0) << step;
    }
}

// ASYCOV and ASYCORR are ignored with a warning, the fit goes on; a
// multinomial response, whose observations are correlated rows, is refused
// with a message naming what is not fitted, and the step's status says so.
TEST(PeltraxComposite, OptionsTheCompositeFitIgnoresOrRefuses) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_composite_options")
        .once("composite_options", R"(
proc peltrax data=cbpp method=composite asycov asycorr;
  class herd period;
  model incidence/size = period / dist=binomial;
  random intercept / subject=herd;
run;
proc peltrax data=verbagg_want method=composite;
  class resp Gender btype id;
  model resp = Anger Gender btype / dist=multinomial;
  random intercept / subject=id;
run;
)");
    EXPECT_NE(r.log.find("WARNING: The ASYCOV and ASYCORR options are not available with METHOD=COMPOSITE"),
              std::string::npos)
        << r.log;
    EXPECT_TRUE(examples_test::step_table(r.out, 1, "covparms").exists);
    EXPECT_NE(r.log.find("ERROR: METHOD=COMPOSITE does not fit multinomial or DIST=BYOBS responses"), std::string::npos)
        << r.log;
    EXPECT_FALSE(examples_test::step_table(r.out, 2, "covparms").exists);
    EXPECT_NE(r.status, 0);
}

// EMPIRICAL with a Hessian request forms the composite information of the
// pairs, COVTYPE=FULL through the host's utility files: the run ends cleanly
// and the fit is the one of COVTYPE=IND (the information enters neither the
// estimates nor the Hessian). COVTYPE= among the PROC options is the
// sub-option.
TEST(PeltraxComposite, CovtypeFullGoesThroughUtilityFiles) {
    const char* step = R"(
proc peltrax data=cbpp method=composite%s empirical hessian;
  class herd period;
  model incidence/size = period / dist=binomial solution;
  random intercept / subject=herd;
  nloptions gconv=1e-16 absgconv=1e-7;
run;
)";
    const std::string program = examples_test::steps_of(step, {"(covtype=full)", "(covtype=ind)", " covtype=full"});
    const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_composite_covtype").once("composite_covtype", program);
    ASSERT_EQ(r.status, 0) << r.log;
    for (const char* name : {"parameterestimates", "covparms", "hessian"})
        for (int other : {2, 3}) {
            const Table a = examples_test::step_table(r.out, 1, name), b = examples_test::step_table(r.out, other, name);
            ASSERT_TRUE(a.exists && b.exists) << name;
            ASSERT_EQ(a.rows.size(), b.rows.size());
            for (size_t i = 0; i < a.rows.size(); ++i) EXPECT_EQ(a.rows[i], b.rows[i]) << name << " row " << i;
        }
    expect_cell(examples_test::step_table(r.out, 1, "covparms"), 0, "Estimate", "cbpp_binomial", "covparm1", 1e-5);
}

// The herds as a random effect without SUBJECT=: one block of all rows,
// whose pairs in one herd have no G part and in two herds 2 var(herd), as
// with SUBJECT=herd; the fit is the same.
TEST(PeltraxComposite, WithoutSubjectTheFitIsTheSame) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_composite_nosubject")
        .once("composite_nosubject", R"(
proc peltrax data=cbpp method=composite;
  class herd period;
  model incidence/size = period / dist=binomial solution;
  random herd;
  nloptions gconv=1e-16 absgconv=1e-7;
run;
)");
    ASSERT_EQ(r.status, 0) << r.log;
    const Table cov = examples_test::step_table(r.out, 1, "covparms");
    const Table fit = examples_test::step_table(r.out, 1, "fitstatistics");
    ASSERT_TRUE(cov.exists && fit.exists);
    expect_cell(cov, 0, "Estimate", "cbpp_binomial", "covparm1", 1e-5);
    expect_cell(fit, 0, "Value", "cbpp_binomial", "objective", 1e-8);
}

}  // namespace
