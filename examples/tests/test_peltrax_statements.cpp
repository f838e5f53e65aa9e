// The PELTRAX statements through the whole host, on tiny fixtures:
// - a BY group whose CLASS levels cannot be formed is named, skipped and
//   keeps its rows in OUT=, every statistic missing;
// - a random effect of a variable the programming statements compute fits
//   as one of the data set (against lme4, examples/tests/reference/
//   peltrax_statements_reference.R), and a name nothing defines is refused
//   at statement time;
// - a mean the statements assign far from 1 (exp(_LINP_) on the sleep
//   study) is fitted as the log link fits it (against R's glm);
// - one table of statement texts the fit cannot honour, each with its
//   message and status;
// - an observation missing only a value that the random effects read is
//   counted by its own reason, without a warning;
// - RANDOM NOFULLZ is named in a note; the levels met only in rows without a
//   response keep their columns, the likelihood lme4's.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

const fs::path kReference = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_statements_reference.csv";
const fs::path kOptionsReference = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_statement_options.csv";

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

double ref(const std::string& model, const std::string& quantity, const std::string& name) {
    return examples_test::reference_in(kReference, model, quantity, name);
}

// The example data, and beside them the fixtures of these tests: three BY
// groups, the second without any CLASS value; the sleep study with a copy of
// Days missing on day 3.
const fs::path& data_dir() {
    static const fs::path dir = [] {
        const fs::path d = examples_test::program_runs("ovr_peltrax_statements").root() / "data";
        fs::create_directories(d);
        for (const auto& e : fs::directory_iterator(fs::path(OVR_EXAMPLES_DIR) / "data"))
            fs::copy_file(e.path(), d / e.path().filename(), fs::copy_options::overwrite_existing);
        std::ofstream by(d / "bygroups.csv");
        by << "by,g,x,y\n";
        const double y[] = {1.0, 2.6, 2.1, 3.4, 2.9, 4.3, 3.6, 5.2};
        for (int b = 1; b <= 3; ++b)
            for (int i = 0; i < 8; ++i)
                by << b << "," << (b == 2 ? "" : i % 2 == 0 ? "a" : "b") << "," << i << "," << y[i] + 0.1 * b << "\n";
        std::ofstream iv(d / "intercept_var.csv");
        iv << "g,x,y,Intercept\n";
        for (int i = 0; i < 12; ++i) iv << "g" << i % 3 << "," << i << "," << y[i % 8] + 0.3 * (i % 3) << ",1\n";
        // Binary responses of one, two and three levels, numeric and
        // character, in two BY groups of six subjects (the reference script
        // peltrax_statement_options.R writes the same rows).
        std::ofstream bl(d / "binary_levels.csv");
        bl << "b,g,x,n1,n2,n3,c1,c2,c3\n";
        for (int i = 0; i < 30; ++i) {
            const int y2 = (i * 7) % 5 < 2 ? 1 : 0;
            bl << (i < 15 ? 1 : 2) << ",s" << i % 6 << "," << (i - 15) / 10.0 << ",1," << y2 << "," << i % 3
               << ",k," << (y2 ? "yes" : "no") << "," << "abc"[i % 3] << "\n";
        }
        std::ifstream in(fs::path(OVR_EXAMPLES_DIR) / "data/sleepstudy.csv");
        std::ofstream z(d / "sleep_z.csv");
        std::string line;
        std::getline(in, line);
        z << line << ",\"z\",\"c\"\n";
        while (std::getline(in, line)) {
            std::stringstream cells(line);
            std::string reaction, days;
            std::getline(cells, reaction, ',');
            std::getline(cells, days, ',');
            z << line << "," << (days == "3" ? "" : days) << "," << (days == "4" ? "" : std::stoi(days) % 2 ? "o" : "e")
              << "\n";
        }
        return d;
    }();
    return dir;
}

examples_test::ProgramRun run(const std::string& name, const std::string& text) {
    examples_test::ProgramRun r;
    r.out = examples_test::program_runs("ovr_peltrax_statements").run(name, text, &r.status, data_dir());
    std::ifstream in(r.out / (::host::safeProgramName(name) + ".log"));
    r.log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

int step_status(const examples_test::ProgramRun& r) {
    const std::vector<int> s = examples_test::step_statuses(r.log);
    return s.empty() ? -1 : s.front();
}

// A program, the status its step must end with (-1: any) and a text its log
// must hold (none: no check); no case may end as a random-effects layout
// refused while the group runs.
struct CheckCase {
    const char* name;
    std::string text;
    int status;
    const char* message;
};

void expect_cases(const std::string& prefix, const std::vector<CheckCase>& cases) {
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r = run(prefix + c.name, c.text);
        if (c.status >= 0) EXPECT_EQ(step_status(r), c.status) << r.log;
        if (c.message != nullptr) EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("not laid out"), std::string::npos) << r.log;
    }
}

// The second of three BY groups has no CLASS value: it is named as skipped,
// the step ends with 108, and OUT= keeps its eight rows with the statistics
// missing between the fitted rows of groups 1 and 3.
TEST(PeltraxStatements, SkippedByGroupKeepsItsOutputRows) {
    const examples_test::ProgramRun r = run("skipped_group", R"(
proc peltrax data=bygroups;
  by by;
  class g;
  model y = g x;
  output out=o1 pred=p resid=r;
run;
)");
    EXPECT_EQ(step_status(r), 108) << r.log;
    EXPECT_NE(r.log.find("could not be determined for this BY group"), std::string::npos) << r.log;
    const Table out = load_table(r.out / "o1.csv");
    ASSERT_EQ(out.rows.size(), 24u) << r.out;
    for (std::size_t i = 0; i < out.rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        EXPECT_EQ(out.cell(i, "by"), std::to_string(i / 8 + 1));
        EXPECT_EQ(std::isnan(number(out, i, "p")), i / 8 == 1);
        EXPECT_EQ(std::isnan(number(out, i, "r")), i / 8 == 1);
    }
}

// z = Days as the random slope fits the model of independent intercept and
// slope per subject; a name that nothing defines is refused as the RANDOM
// statement's, at statement time.
TEST(PeltraxStatements, RandomEffectOfAComputedVariable) {
    const examples_test::ProgramRun r = run("computed_slope", R"(
proc peltrax data=sleepstudy;
  class Subject;
  z = Days;
  model Reaction = Days / solution;
  random intercept z / subject=Subject;
run;
)");
    ASSERT_EQ(step_status(r), 0) << r.log;
    const Table pe = examples_test::step_table(r.out, 1, "parameterestimates");
    const Table cp = examples_test::step_table(r.out, 1, "covparms");
    ASSERT_EQ(pe.rows.size(), 2u) << r.out;
    ASSERT_EQ(cp.rows.size(), 3u) << r.out;
    EXPECT_NEAR(number(pe, 0, "Estimate"), ref("computed_slope", "est", "Intercept"), 1e-4);
    EXPECT_NEAR(number(pe, 1, "Estimate"), ref("computed_slope", "est", "Days"), 1e-4);
    const char* names[] = {"Intercept", "z", "Residual"};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(number(cp, i, "Estimate"), ref("computed_slope", "covparm", names[i]),
                    1e-3 * ref("computed_slope", "covparm", names[i]))
            << names[i];

    const std::string head = "proc peltrax data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n";
    expect_cases("random_name_",
                 {{"unknown", head + "  random intercept foo / subject=Subject;\nrun;\n", 3000,
                   "The name foo in the RANDOM statement is neither a variable nor assigned"},
                  {"observation_number", head + "  random intercept _n_ / subject=Subject;\nrun;\n", 0, nullptr}});
}

// A mean the statements assign as exp(_LINP_) reaches the sleep study's
// means of about 300 and fits as LINK=LOG does.
TEST(PeltraxStatements, AssignedMeanFarFromOne) {
    const examples_test::ProgramRun r = run("user_mean", R"(
proc peltrax data=sleepstudy;
  _mu_ = exp(_linp_);
  model Reaction = Days / dist=gamma solution;
run;
)");
    ASSERT_EQ(step_status(r), 0) << r.log;
    const Table pe = examples_test::step_table(r.out, 1, "parameterestimates");
    ASSERT_GE(pe.rows.size(), 2u) << r.out;
    EXPECT_NEAR(number(pe, 0, "Estimate"), ref("user_mean", "est", "Intercept"), 1e-6);
    EXPECT_NEAR(number(pe, 1, "Estimate"), ref("user_mean", "est", "Days"), 1e-6);
    EXPECT_FALSE(std::isnan(number(pe, 1, "StdErr")));
}

// Statements the fit cannot honour: each refused with its message and status.
TEST(PeltraxStatements, InputsTheFitCannotHonour) {
    expect_cases("honour_", {
        {"freq_from_mean", "proc peltrax data=glmcounts;\n  class grp;\n  f = 1 + (_mu_ > 1);\n  freq f;\n"
                           "  model count = grp x / dist=poisson;\nrun;\n",
         3000, "The FREQ f cannot be computed from"},
        {"offset_response", "proc peltrax data=glmcounts;\n  class grp;\n"
                            "  model count = grp x / dist=poisson offset=count;\nrun;\n",
         3000, "The OFFSET= variable cannot be the response variable."},
        {"offset_model_variable", "proc peltrax data=glmcounts;\n  class grp;\n"
                                  "  model count = grp x / dist=poisson offset=x;\nrun;\n",
         3000, "x cannot be a variable of the model."},
        {"offset_trials", "proc peltrax data=cbpp;\n  class herd;\n"
                          "  model incidence/size = / offset=size;\nrun;\n",
         3000, "The OFFSET= variable cannot be the trials variable"},
        {"logl_without_linp", "proc peltrax data=glmcounts;\n  class grp;\n  _logl_ = -count*count;\n"
                              "  model count = grp x;\nrun;\n",
         3000, "do not define _LINP_ for the log likelihood"},
        {"mean_of_fixed_part", "proc peltrax data=glmcounts;\n  class grp;\n  _mu_ = exp(_xbeta_);\n"
                               "  model count = grp x / dist=poisson;\nrun;\n",
         3000, "_MU_ cannot depend on _XBETA_"},
        {"mean_without_linp", "proc peltrax data=glmcounts;\n  class grp;\n  _mu_ = 5;\n"
                              "  model count = grp x / dist=poisson;\nrun;\n",
         3000, "The assigned _MU_ must be computed from _LINP_."},
        {"variance_of_random_part", "proc peltrax data=glmcounts;\n  class grp;\n  _variance_ = _mu_ + _zgamma_;\n"
                                    "  model count = x;\n  random intercept / subject=grp;\nrun;\n",
         3000, "_VARIANCE_ cannot depend on _ZGAMMA_"},
        {"variance_without_trials", "proc peltrax data=cbpp;\n  class herd;\n  _variance_ = _mu_*(1-_mu_);\n"
                                    "  model incidence/size = ;\nrun;\n",
         -1, "The assigned _VARIANCE_ does not depend on the trials variable size."},
    });
}

// Observations missing only what the random effects read: counted by that
// reason in the exclusion note (a continuous variable only they read, a
// CLASS variable of their effects), no warning about every part of the model.
TEST(PeltraxStatements, MissingRandomOnlyValueIsExcludedByItsReason) {
    const struct {
        const char* name;
        const char* random;
        const char* note;
    } cases[] = {{"random_only_missing", "  class Subject;\n  model Reaction = Days;\n  random intercept z / subject=Subject;\n",
                  "18 with a missing value used only by the random effects"},
                 {"random_level_missing", "  class Subject c;\n  model Reaction = Days;\n  random c / subject=Subject;\n",
                  "18 with a missing value in the random effects"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r =
            run(c.name, std::string("proc peltrax data=sleep_z;\n") + c.random + "run;\n");
        EXPECT_EQ(step_status(r), 0) << r.log;
        EXPECT_EQ(r.log.find("missing value in every part"), std::string::npos) << r.log;
        EXPECT_NE(r.log.find(c.note), std::string::npos) << r.log;
        const Table nobs = examples_test::step_table(r.out, 1, "nobs");
        ASSERT_TRUE(nobs.exists) << r.out;
        EXPECT_EQ(number(nobs, 1, "N"), 162);
    }
}

// Statement-time checks: each refused (or warned about) before any group is
// read, with its message and status; none ends as a failed layout.
TEST(PeltraxStatements, StatementTimeChecks) {
    const std::string sleep = "proc peltrax data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n";
    const std::string sleep_emp = "proc peltrax data=sleepstudy empirical;\n  class Subject;\n  model Reaction = Days;\n";
    expect_cases("check_", {
        {"pspline_class", sleep + "  random Subject / type=pspline;\nrun;\n", 3000,
         "TYPE=PSPLINE and TYPE=RSMOOTH need a continuous variable"},
        {"lin_without_ldata", sleep + "  random Subject / type=lin(1);\nrun;\n", 3000,
         "TYPE=LIN(1) needs the LDATA= data set"},
        {"rside_rsmooth", sleep + "  random _residual_ / type=rsmooth;\nrun;\n", 3000,
         "TYPE=RSMOOTH cannot be used for R-side random effects."},
        {"rside_subjects_differ",
         "proc peltrax data=orthodont;\n  class Subject Sex;\n  model distance = age;\n"
         "  random _residual_ / subject=Subject type=cs;\n  random _residual_ / subject=Sex type=vc;\nrun;\n",
         3000, "All R-side RANDOM statements must have the same SUBJECT= effect."},
        {"knotmin_without_rsmooth", sleep + "  random intercept / subject=Subject type=un knotmin=(1);\nrun;\n", 4,
         "The KNOTMIN= option of the RANDOM statement applies to TYPE=RSMOOTH only"},
        {"rside_cs_without_subject", sleep + "  random _residual_ / type=cs;\nrun;\n", 0,
         "An R-side RANDOM statement without SUBJECT= makes one block"},
        {"quad_without_subject",
         "proc peltrax data=cbpp method=quad;\n  class herd period;\n  model incidence/size = ;\n"
         "  random intercept / subject=herd;\n  random period;\nrun;\n",
         3000, "METHOD=QUAD needs the subjects of the RANDOM statements"},
        {"slice_and_code",
         "proc peltrax data=twoway;\n  class A B;\n  model y = A B A*B;\n  slice A*B / sliceby=A diff;\n"
         "  code file=abc;\nrun;\n",
         4, "The CODE statement is not carried out by this procedure"},
        {"empirical_kr",
         "proc peltrax data=sleepstudy empirical;\n  class Subject;\n  model Reaction = Days / ddfm=kr;\n"
         "  random intercept / subject=Subject;\nrun;\n",
         0, "DDFM=KENWARDROGER adjusts the model-based covariance and is not used with EMPIRICAL"},
        {"empirical_satterthwaite",
         "proc peltrax data=sleepstudy empirical;\n  class Subject;\n  model Reaction = Days / ddfm=satterth;\n"
         "  random intercept / subject=Subject;\nrun;\n",
         0, "DDFM=SATTERTHWAITE is computed from the model-based covariance"},
        {"empirical_multinomial",
         "proc peltrax data=orthodont empirical;\n  class Sex;\n  model Sex = age / dist=multinomial;\nrun;\n",
         3000, "EMPIRICAL is not available for a multinomial response"},
        {"quad_crossed_subjects",
         "proc peltrax data=verbagg method=quad;\n  class id item;\n  model r2 = Anger / dist=binary;\n"
         "  random intercept / subject=id;\n  random intercept / subject=item;\nrun;\n",
         3000, "with one SUBJECT= effect contained in all the others"},
        {"laplace_rside",
         "proc peltrax data=cbpp method=laplace;\n  class herd;\n  model incidence/size = ;\n"
         "  random _residual_ / subject=herd type=cs;\nrun;\n",
         3000, "METHOD=LAPLACE fits G-side RANDOM statements only"},
        {"empirical_without_subject", sleep_emp + "  random Subject;\nrun;\n", 3000,
         "EMPIRICAL needs the subjects of the RANDOM statements"},
        {"covtest_negative_weight",
         sleep + "  random intercept / subject=Subject;\n  covtest zerog / wght=-1 2 df=0 1;\nrun;\n", 3000,
         "The WGHT= values of a COVTEST statement must be non-negative numbers."},
        {"covtest_negative_df",
         sleep + "  random intercept / subject=Subject;\n  covtest zerog / wght=0.5 0.5 df=-1 1;\nrun;\n", 3000,
         "The DF= values of a COVTEST statement must be non-negative numbers."},
        {"censor_poisson",
         "proc peltrax data=glmcounts;\n  class grp;\n  _censor_ = 0;\n  model count = grp x / dist=poisson;\nrun;\n",
         0, "_CENSOR_ applies to the exponential distribution only"},
        {"intercept_variable",
         "proc peltrax data=intercept_var;\n  class g;\n  model y = x;\n  random intercept / subject=g;\nrun;\n", 0,
         "The keyword Intercept of the RANDOM statement is also a variable of the data set"},
        {"slice_by_constructed",
         "proc peltrax data=twoway;\n  class A;\n  effect sp = spline(x);\n  model y = A sp;\n"
         "  lsmeans A / slice=sp;\nrun;\n",
         3000, "LSMEANS / SLICE= cannot name an effect of an EFFECT statement"},
        {"constructed_effect_df",
         "proc peltrax data=sleepstudy;\n  class Subject;\n  effect sp = spline(Days);\n  model Reaction = sp;\n"
         "  random intercept / subject=Subject;\nrun;\n",
         0, "the degrees of freedom are computed by DDFM=KENWARDROGER"},
        {"empirical_fastquad",
         "proc peltrax data=cbpp method=quad(fastquad qpoints=3) empirical;\n  class herd period;\n"
         "  model incidence/size = period;\n  random intercept / subject=herd;\nrun;\n",
         -1, "EMPIRICAL cannot be combined with the fast quadrature; FASTQUAD is not used."},
        {"glogit_group_other",
         "proc peltrax data=verbagg_want method=laplace;\n  class resp Gender id;\n"
         "  model resp = Anger / dist=multinomial link=glogit;\n  random intercept / subject=id group=Gender;\nrun;\n",
         3000, "A random effect of the generalized logits of resp is shared by all the logits"},
        {"glogit_rside",
         "proc peltrax data=verbagg_want;\n  class resp id;\n  model resp = Anger / dist=multinomial link=glogit;\n"
         "  random _residual_ / subject=id type=cs;\nrun;\n",
         3000, "R-side RANDOM statements cannot be used with the generalized logits"},
        {"glogit_group_response",
         "proc peltrax data=verbagg_want method=laplace;\n  class resp id;\n"
         "  model resp = Anger / dist=multinomial link=glogit;\n  random intercept / subject=id group=resp;\nrun;\n",
         0, "Generalized logits of resp are taken against the reference category"},
        {"subject_constructed",
         "proc peltrax data=sleepstudy;\n  class Subject;\n  effect sp = spline(Days);\n  model Reaction = Days;\n"
         "  random intercept / subject=sp;\nrun;\n",
         3000, "SUBJECT= cannot name an effect of an EFFECT statement's constructed variable."},
        {"rside_constructed",
         "proc peltrax data=sleepstudy;\n  class Subject;\n  effect sp = spline(Days);\n  model Reaction = Days;\n"
         "  random sp / residual subject=Subject;\nrun;\n",
         3000, "R-side RANDOM cannot name an effect of an EFFECT statement's constructed variable."},
        {"spatial_constructed",
         "proc peltrax data=sleepstudy;\n  class Subject;\n  effect sp = spline(Days);\n  model Reaction = Days;\n"
         "  random sp / subject=Subject type=sp(pow)(Days);\nrun;\n",
         3000, "TYPE=SP cannot name an effect of an EFFECT statement's constructed variable."},
        {"lognote_reading",
         "proc peltrax data=glmcounts lognote;\n  class grp;\n  model count = grp x / dist=poisson;\nrun;\n", 0,
         "Reading the observations of the BY group."},
        {"estimate_adjust_statement_df",
         "proc peltrax data=sleepstudy;\n  class Subject;\n  model Reaction = Days / ddfm=kr;\n"
         "  random intercept / subject=Subject;\n  estimate 'a' Days 1 / adjust=bon;\nrun;\n",
         0, "an ESTIMATE adjustment reads the statement's degrees of freedom for every row"},
        {"pspline_no_knots", sleep + "  random Days / type=pspline(knotmethod=equal(0));\nrun;\n", 3000,
         "The knot count of TYPE=PSPLINE (KNOTMETHOD=EQUAL) must be at least 1."},
        {"pspline_too_few_knots", sleep + "  random Days / type=pspline(degree=1 diff=3 knotmethod=equal(1));\nrun;\n",
         3000, "TYPE=PSPLINE has too few knots for its degree and difference order."},
        {"rsmooth_one_knot", sleep + "  random Days / type=rsmooth(knotmethod=equal(1));\nrun;\n", 3000,
         "The knot counts of TYPE=RSMOOTH with KNOTMETHOD=EQUAL must be at least 2."},
        {"rsmooth_low_order",
         "proc peltrax data=sleepstudy;\n  class Subject;\n  z = Days;\n  model Reaction = Days;\n"
         "  random Days z / type=rsmooth(1);\nrun;\n",
         3000, "The order of TYPE=RSMOOTH must exceed half the number of the statement's effects."},
        {"pspline_constructed",
         "proc peltrax data=sleepstudy;\n  class Subject;\n  effect sp = spline(Days);\n  model Reaction = Days;\n"
         "  random sp / type=pspline;\nrun;\n",
         3000, "TYPE=PSPLINE cannot smooth an effect of an EFFECT statement."},
        {"ldata_other_type", sleep + "  random intercept / subject=Subject type=cs ldata=sleepstudy;\nrun;\n", 4,
         "LDATA= applies to TYPE=LIN only; it is ignored."},
        {"lear_group", sleep + "  random Subject / type=sp(lear)(Days) group=Subject;\nrun;\n", 3000,
         "TYPE=SP(LEAR) cannot be combined with GROUP=."},
        {"simulate_statement_df",
         "proc peltrax data=sleepstudy;\n  class Subject;\n  model Reaction = Days / ddfm=kr;\n"
         "  random intercept / subject=Subject;\n  lsmeans / adjust=simulate(seed=1);\nrun;\n",
         0, "the LS-means adjusted by simulation take the statement's degrees of freedom for every row"},
        {"user_logl_rside",
         "proc peltrax data=sleepstudy;\n  _logl_ = -Reaction;\n  model Reaction = Days;\n  random _residual_;\nrun;\n",
         3000, "A log likelihood of the programming statements (_LOGL_) with random effects"},
        {"sliceby_constructed",
         "proc peltrax data=twoway;\n  class A;\n  effect sp = spline(x);\n  model y = A sp;\n"
         "  slice A / sliceby=sp;\nrun;\n",
         3000, "SLICE / SLICEBY= cannot name an effect of an EFFECT statement"},
        {"slice_plots",
         "proc peltrax data=twoway;\n  class A B;\n  model y = A B A*B;\n  slice A*B / sliceby=A plots=meanplot;\nrun;\n",
         0, "The option SLICE / PLOTS= has no effect"},
        {"slice_without_sliceby",
         "proc peltrax data=twoway;\n  class A B;\n  model y = A B A*B;\n  slice A*B;\nrun;\n", 4,
         "A SLICE statement asks for no table"},
        {"slice_logical_stepdown",
         "proc peltrax data=twoway;\n  class A B;\n  model y = A B A*B;\n"
         "  slice A*B / sliceby=A diff adjust=bon stepdown(type=logical report);\nrun;\n",
         0, nullptr},
        {"empirical_one_subject",
         "proc peltrax data=sleepstudy empirical;\n  by Subject;\n  class Subject;\n  model Reaction = Days;\n"
         "  random _residual_ / subject=Subject type=ar(1);\nrun;\n",
         0, "The BY group has one subject; the empirical covariance needs more than one"},
        {"glogit_user_mean",
         "proc peltrax data=orthodont;\n  class Sex;\n  _mu_ = 1/(1+exp(-_linp_));\n"
         "  model Sex = age / dist=multinomial link=glogit;\nrun;\n",
         3000, "A multinomial response with a link that is not cumulative needs LINK=GLOGIT."},
        {"multinomial_one_level",
         "proc peltrax data=orthodont;\n  by Sex notsorted;\n  class Sex;\n  model Sex = age / dist=multinomial;\nrun;\n",
         108, "The multinomial response has fewer than two levels in this BY group"},
        {"oddsratio_plr",
         "proc peltrax data=glmcounts;\n  class grp;\n  model event(event='1') = grp x / dist=binary oddsratio(cl=plr);\nrun;\n",
         0, "The option ODDSRATIO(CL=PLR) has no effect in this procedure."},
        {"user_logl_no_parms",
         "proc peltrax data=cbpp method=laplace;\n  class herd;\n  p = 1/(1+exp(-_linp_));\n"
         "  _logl_ = incidence*log(p) + (size-incidence)*log(1-p);\n  model incidence = ;\n"
         "  random intercept / subject=herd;\nrun;\n",
         4, "WARNING: The log likelihood of the programming statements (_LOGL_) has no variance function"},
        {"no_variance_function",
         "proc peltrax data=glmcounts;\n  class grp;\n  p = exp(_linp_);\n  _logl_ = count*log(p) - p;\n"
         "  model count = grp x;\nrun;\n",
         4, "WARNING: The program statements define no _VARIANCE_"},
    });
    // EMPIRICAL= under the Laplace approximation and quadrature: the
    // classical sandwich, DF and MBN are formed (a note says how), the
    // leverage-based variants are refused; pseudo-likelihood takes them all.
    const struct {
        const char* variant;
        bool integral_ok;
    } variants[] = {{"classical", true}, {"mbn", true}, {"df", true}, {"root", false}, {"firores", false}, {"firoeeq", false}};
    std::vector<CheckCase> empirical;
    std::deque<std::string> texts;  // the cases' names and messages
    for (const auto& v : variants)
        for (const char* method : {"laplace", "quad", "rspl"}) {
            const bool integral = std::string(method) != "rspl";
            const std::string upper = std::string(method) == "laplace" ? "LAPLACE" : "QUAD";
            empirical.push_back(
                {"", std::string("proc peltrax data=cbpp method=") + method + " empirical=" + v.variant +
                         ";\n  class herd period;\n  model incidence/size = period / dist=binomial solution;\n"
                         "  random intercept / subject=herd;\nrun;\n",
                 !integral || v.integral_ok ? 0 : 3000, nullptr});
            texts.push_back(std::string("empirical_") + v.variant + "_" + method);
            empirical.back().name = texts.back().c_str();
            texts.push_back(!integral      ? std::string()
                            : v.integral_ok ? "The empirical covariance under METHOD=" + upper + " is formed"
                                            : "Only EMPIRICAL=CLASSICAL, DF and MBN are available with METHOD=" + upper);
            empirical.back().message = texts.back().empty() ? nullptr : texts.back().c_str();
        }
    expect_cases("check_", empirical);
}

// ORDER=DATA orders the CLASS levels as the data meet them: Male first, so
// Female, the last, is the reference (against R's lm with that reference).
TEST(PeltraxStatements, OrderDataOrdersTheLevels) {
    const examples_test::ProgramRun r = run("order_data", R"(
proc peltrax data=orthodont order=data;
  class Sex;
  model distance = Sex age / solution;
run;
)");
    ASSERT_EQ(step_status(r), 0) << r.log;
    const Table pe = examples_test::step_table(r.out, 1, "parameterestimates");
    ASSERT_GE(pe.rows.size(), 4u) << r.out;
    EXPECT_EQ(pe.cell(1, "Sex"), "Male");
    EXPECT_EQ(pe.cell(2, "Sex"), "Female");
    EXPECT_NEAR(number(pe, 0, "Estimate"), ref("order_data", "est", "Intercept"), 1e-6);
    EXPECT_NEAR(number(pe, 1, "Estimate"), ref("order_data", "est", "Male"), 1e-6);
    EXPECT_EQ(number(pe, 2, "Estimate"), 0);
    EXPECT_NEAR(number(pe, 3, "Estimate"), ref("order_data", "est", "age"), 1e-6);
}

// NOCLPRINT leaves out the Class Level Information; NOCLPRINT=n lists the
// levels of variables with fewer than n levels only; options without effect
// in this procedure are each named in a note.
TEST(PeltraxStatements, ProcOptionsTakeEffectOrAreNamed) {
    const std::string model = "  class Subject;\n  model Reaction = Days;\nrun;\n";
    {
        const examples_test::ProgramRun r = run("noclprint", "proc peltrax data=sleepstudy noclprint;\n" + model);
        EXPECT_EQ(step_status(r), 0) << r.log;
        EXPECT_FALSE(examples_test::step_table(r.out, 1, "classlevels").exists) << r.out;
    }
    {
        const examples_test::ProgramRun r = run("noclprint_n", "proc peltrax data=sleepstudy noclprint=10;\n" + model);
        EXPECT_EQ(step_status(r), 0) << r.log;
        const Table cl = examples_test::step_table(r.out, 1, "classlevels");
        ASSERT_TRUE(cl.exists) << r.out;
        EXPECT_EQ(cl.cell(0, "Values"), "not printed");
        EXPECT_EQ(number(cl, 0, "Levels"), 18);
    }
    const char* words[] = {"chol",    "vdirect", "nobsdetail", "silent",   "dense",
                           "nodropgr", "singg",   "cf=2",       "profile", "inittmv"};
    for (const char* w : words) {
        SCOPED_TRACE(w);
        std::string name(w);
        for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
        const std::string shown = name.back() == '2' ? name.substr(0, name.size() - 1) : name;
        std::string file = "no_effect_" + std::string(w);
        for (char& c : file)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        const examples_test::ProgramRun r = run(file, std::string("proc peltrax data=sleepstudy ") + w + ";\n" + model);
        EXPECT_EQ(step_status(r), 0) << r.log;
        EXPECT_NE(r.log.find("The option " + shown + " has no effect"), std::string::npos) << r.log;
    }
}

// The columns of the random effects are every combination of their CLASS
// levels, also those met only in rows without a response (sleepstudy_missing:
// 18 subjects and 180 subject-day pairs, 20 of them without a reaction);
// NOFULLZ keeps the 160 pairs met, as lme4's Z does. The columns left out
// have a zero row of the design, so the likelihood and the predictions of
// the columns kept are the same either way.
TEST(PeltraxStatements, NofullzKeepsTheLevelsMet) {
    const double m2rll = ref("subject_days", "m2rll", "REML");
    const struct {
        const char* name;
        const char* option;
        size_t columns;
    } cases[] = {{"fullz", "", 198}, {"nofullz", " nofullz", 178}};
    std::map<std::string, std::string> full;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r =
            run(c.name, std::string("proc peltrax data=sleepstudy_missing;\n  class Subject Days;\n"
                                    "  model Reaction = ;\n  random Subject Subject*Days / solution") +
                            c.option + ";\nrun;\n");
        EXPECT_EQ(step_status(r), 0) << r.log;
        EXPECT_EQ(r.log.find("NOFULLZ"), std::string::npos) << r.log;
        const Table dims = examples_test::step_table(r.out, 1, "dimensions");
        const Table fit = examples_test::step_table(r.out, 1, "fitstatistics");
        const Table solution = examples_test::step_table(r.out, 1, "solutionr");
        ASSERT_TRUE(dims.exists && fit.exists && solution.exists) << r.out;
        std::size_t z = dims.rows.size();
        for (std::size_t i = 0; i < dims.rows.size(); ++i)
            if (dims.cell(i, "Descr") == "Columns in Z") z = i;
        ASSERT_LT(z, dims.rows.size());
        EXPECT_EQ(number(dims, z, "Value"), double(c.columns));
        ASSERT_EQ(solution.rows.size(), c.columns);
        EXPECT_NEAR(number(fit, 0, "Value"), m2rll, 1e-5);
        for (std::size_t i = 0; i < solution.rows.size(); ++i) {
            const std::string key = solution.cell(i, "Effect") + " " + solution.cell(i, "Subject") + " " +
                                    solution.cell(i, "Days");
            if (c.columns == 198) full[key] = solution.cell(i, "Estimate");
            else EXPECT_EQ(solution.cell(i, "Estimate"), full[key]) << key;
        }
    }
}

// NAMELEN= widens the effect names past the default 20 characters.
TEST(PeltraxStatements, NamelenWidensEffectNames) {
    const std::string model = "  class Gender btype situ mode;\n  model Anger = Gender*btype*situ*mode;\nrun;\n";
    const examples_test::ProgramRun wide = run("namelen", "proc peltrax data=verbagg namelen=40;\n" + model);
    const examples_test::ProgramRun plain = run("namelen_default", "proc peltrax data=verbagg;\n" + model);
    ASSERT_EQ(step_status(wide), 0) << wide.log;
    const Table t = examples_test::step_table(wide.out, 1, "tests3");
    const Table d = examples_test::step_table(plain.out, 1, "tests3");
    ASSERT_TRUE(t.exists && d.exists) << wide.out;
    EXPECT_EQ(t.cell(0, "Effect"), "Gender*btype*situ*mode");
    EXPECT_NE(d.cell(0, "Effect"), "Gender*btype*situ*mode");
}

// The lines of a step's messages are the program's, as the log echo numbers
// them, in the first step and in a later one alike.
TEST(PeltraxStatements, MessagesNameTheProgramLine) {
    const examples_test::ProgramRun r = run("program_lines", R"(proc peltrax data=glmcounts;
  class grp;
  model count = grp x / dist=poisson link=foo;
run;
proc peltrax data=glmcounts;
  class grp;
  model count = grp x / dist=poisson;
run;
proc peltrax data=glmcounts;
  class grp;
  model count = grp x / dist=poisson;
  output out=a pred=p;
  output out=b pred=p;
run;
)");
    EXPECT_NE(r.log.find("in the MODEL statement (line 3, column 43)"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("The error is in the OUTPUT statement on line 13."), std::string::npos) << r.log;
}

// IC=NONE leaves the information criteria out of Fit Statistics; IC=PQ
// counts the two fixed effects among the parameters of the restricted fit
// (AIC 4 above IC=Q's).
TEST(PeltraxStatements, InformationCriteria) {
    const std::string model = "  class Subject;\n  model Reaction = Days;\n  random intercept / subject=Subject;\nrun;\n";
    const auto aic = [&](const char* ic) {
        const examples_test::ProgramRun r =
            run(std::string("ic_") + ic, std::string("proc peltrax data=sleepstudy ic=") + ic + ";\n" + model);
        EXPECT_EQ(step_status(r), 0) << r.log;
        return examples_test::step_table(r.out, 1, "fitstatistics");
    };
    const Table none = aic("none"), pq = aic("pq"), q = aic("q");
    ASSERT_TRUE(none.exists && pq.exists && q.exists);
    EXPECT_EQ(none.rows.size(), q.rows.size() - 5);
    EXPECT_NEAR(number(pq, 1, "Value") - number(q, 1, "Value"), 4.0, 1e-9);
    EXPECT_NEAR(number(q, 1, "Value"), 1790.47, 0.01);
}

// LISTALL lists the compiled statements, their derivatives, dependencies and
// symbols, each title once; LISTDER$ alone only the derivatives.
TEST(PeltraxStatements, ProgramListings) {
    const std::string model = "  class grp;\n  model count = grp x / dist=poisson;\nrun;\n";
    const auto count = [](const std::string& log, const std::string& title) {
        std::size_t n = 0;
        for (std::size_t at = log.find(title); at != std::string::npos; at = log.find(title, at + 1)) ++n;
        return n;
    };
    const examples_test::ProgramRun all = run("listall", "proc peltrax data=glmcounts listall;\n" + model);
    EXPECT_EQ(step_status(all), 0) << all.log;
    for (const char* title : {"Code Listing", "d _MU_ / d _LINP_ = (g**-1)", "Second Derivatives of _MU_",
                              "d _LOGL_ / d plst", "dd_LOGL_ / d plst/d plst"})
        EXPECT_EQ(count(all.log, title), 1u) << title << "\n" << all.log;
    const examples_test::ProgramRun der = run("listder", "proc peltrax data=glmcounts listder;\n" + model);
    EXPECT_EQ(step_status(der), 0) << der.log;
    EXPECT_EQ(count(der.log, "d _MU_ / d _LINP_ = (g**-1)"), 1u) << der.log;
    EXPECT_EQ(count(der.log, "Code Listing"), 0u) << der.log;
}

// EFFECT ... / DETAILS prints the constructed effect's details with its BY
// group: the polynomial's variables, degree and terms (x and x*x).
TEST(PeltraxStatements, EffectDetailsArePrinted) {
    const examples_test::ProgramRun r = run("effect_details", R"(
proc peltrax data=twoway;
  class A;
  effect p = polynomial(x / degree=2 details);
  model y = A p;
run;
)");
    ASSERT_EQ(step_status(r), 0) << r.log;
    std::ifstream in(r.out / "effect_details.lst");
    const std::string lst((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* line : {"Details of the Polynomial Effect p", "Number of Variables  1", "Degree               2",
                             "Number of Terms      2"})
        EXPECT_NE(lst.find(line), std::string::npos) << line << "\n" << lst;
}

// STORE OUT= keeps the degrees of freedom the fit's tests used: under
// DDFM=KENWARDROGER and SATTERTHWAITE each effect's own (the intercept's
// row and the Days test), not the residual df.
TEST(PeltraxStatements, StoreKeepsTheTestedDegreesOfFreedom) {
    for (const char* ddfm : {"kr", "satterthwaite"}) {
        SCOPED_TRACE(ddfm);
        const examples_test::ProgramRun r = run(std::string("store_df_") + ddfm,
                                                std::string("proc peltrax data=sleepstudy;\n  class Subject;\n"
                                                            "  model Reaction = Days / solution ddfm=") +
                                                    ddfm + ";\n  random intercept / subject=Subject;\n"
                                                           "  store out=st1;\nrun;\n");
        ASSERT_EQ(step_status(r), 0) << r.log;
        const Table pe = examples_test::step_table(r.out, 1, "parameterestimates");
        const Table t3 = examples_test::step_table(r.out, 1, "tests3");
        const Table st = load_table(r.out / "st1.csv");
        ASSERT_TRUE(pe.exists && t3.exists) << r.out;
        std::vector<double> df;
        for (std::size_t i = 0; i < st.rows.size(); ++i)
            if (st.cell(i, "Item") == "18") df.push_back(number(st, i, "Value"));
        ASSERT_EQ(df.size(), 2u) << r.out;
        EXPECT_NEAR(df[0], number(pe, 0, "DF"), 1e-6);
        EXPECT_NEAR(df[1], number(t3, 0, "DenDF"), 1e-6);
        EXPECT_LT(df[0], 100.0);
    }
}

}  // namespace

namespace {

// The rows of one item of a STORE OUT= data set, by (Flag, Element).
std::vector<double> store_values(const Table& st, const std::string& item, const std::string& flag) {
    std::vector<double> out;
    for (std::size_t i = 0; i < st.rows.size(); ++i)
        if (st.cell(i, "Item") == item && st.cell(i, "Flag") == flag) out.push_back(number(st, i, "Value"));
    return out;
}

// The degrees-of-freedom terms go to the store with the fit: under
// DDFM=KENWARDROGER the method, the first-order flag, the order d = 2 of the
// fixed-effects matrices, d(d+1)/2 and the two covariance parameters, then
// P_i = -X'V^-1 V_i V^-1 X for each. With ten days per subject and a random
// intercept, X_s'V_s^-1 1 = (10, 45) / (s2 + 10 su), so P of the subject
// variance is -18 (10, 45)'(10, 45) / (s2 + 10 su)^2. DDF= values are the
// df kept for the effects; an events/trials response with a computed offset
// names its trials variable (its number in the data set) and its offset.
TEST(PeltraxStatements, StoreHoldsTheDfTermsAndTheRoleVariables) {
    // The sleep study with a random intercept, MODEL options and STORE OUT=.
    const auto stored_fit = [](const std::string& name, const std::string& options, const std::string& store) {
        return run(name, "proc peltrax data=sleepstudy;\n  class Subject;\n  model Reaction = Days / solution " +
                             options + ";\n  random intercept / subject=Subject;\n  store out=" + store + ";\nrun;\n");
    };
    const examples_test::ProgramRun kr = stored_fit("store_terms_kr", "ddfm=kr", "st1");
    ASSERT_EQ(step_status(kr), 0) << kr.log;
    const Table cp = examples_test::step_table(kr.out, 1, "covparms");
    const Table st = load_table(kr.out / "st1.csv");
    ASSERT_TRUE(cp.exists && st.exists) << kr.out;
    const std::vector<double> head = store_values(st, "21", "0");
    ASSERT_EQ(head.size(), 5u);
    EXPECT_EQ(head, (std::vector<double>{5, 0, 2, 3, 2}));
    const std::vector<double> p = store_values(st, "21", "1");
    ASSERT_EQ(p.size(), 6u);
    const double v = number(cp, 1, "Estimate") + 10 * number(cp, 0, "Estimate");
    const double expected[] = {-1800 / (v * v), -8100 / (v * v), -36450 / (v * v)};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[std::size_t(i)], expected[i], 1e-6 * std::fabs(expected[i]));

    const examples_test::ProgramRun ddf = stored_fit("store_terms_ddf", "ddf=7", "st2");
    ASSERT_EQ(step_status(ddf), 0) << ddf.log;
    const Table pe = examples_test::step_table(ddf.out, 1, "parameterestimates");
    const std::vector<double> df = store_values(load_table(ddf.out / "st2.csv"), "18", "0");
    ASSERT_EQ(df.size(), 2u);
    EXPECT_EQ(df[0], number(pe, 0, "DF"));
    EXPECT_EQ(df[1], 7.0);
    EXPECT_EQ(number(pe, 1, "DF"), 7.0);

    const examples_test::ProgramRun trials = run("store_terms_trials", R"(
proc peltrax data=cbpp;
  class period;
  lsz = log(size);
  model incidence/size = period / dist=binomial offset=lsz;
  store out=st3;
run;
)");
    ASSERT_EQ(step_status(trials), 0) << trials.log;
    const Table s3 = load_table(trials.out / "st3.csv");
    ASSERT_TRUE(s3.exists);
    bool saw_trials = false, saw_offset = false;
    for (std::size_t i = 0; i < s3.rows.size(); ++i) {
        if (s3.cell(i, "Item") == "26") {
            saw_trials = true;
            EXPECT_EQ(s3.cell(i, "Statement"), "size");
            EXPECT_EQ(number(s3, i, "Value"), 3.0);
        }
        if (s3.cell(i, "Item") == "27") {
            saw_offset = true;
            EXPECT_EQ(s3.cell(i, "Statement"), "lsz");
            EXPECT_TRUE(std::isnan(number(s3, i, "Value")));
        }
    }
    EXPECT_TRUE(saw_trials && saw_offset) << trials.out;
}

}  // namespace

namespace {

// The item store keeps the means of the group's design columns over the
// rows with a response (item 13) and of the continuous variables over every
// row whose values can be read (14) and over the rows with a response (15):
// orthodont_missing lacks 15 responses, so the two means of age differ
// (against R's column means).
TEST(PeltraxStatements, StoreHoldsTheColumnAndCovariateMeans) {
    const examples_test::ProgramRun r = run("store_means", R"(
proc peltrax data=orthodont_missing;
  class Subject Sex;
  model distance = age Sex;
  random intercept / subject=Subject;
  store out=st1;
run;
)");
    ASSERT_EQ(step_status(r), 0) << r.log;
    const Table st = load_table(r.out / "st1.csv");
    ASSERT_TRUE(st.exists) << r.out;
    const std::vector<double> columns = store_values(st, "13", "0");
    ASSERT_EQ(columns.size(), 4u);
    for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(columns[std::size_t(j)], ref("store_means", "column", std::to_string(j + 1)), 1e-12);
    const std::vector<double> all = store_values(st, "14", "0"), used = store_values(st, "15", "0");
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_NEAR(all[0], ref("store_means", "age", "all"), 1e-12);
    EXPECT_NEAR(used[0], ref("store_means", "age", "used"), 1e-12);
}

}  // namespace

namespace {

// A BY group keeps no setting of the group before it: with COVTEST after
// each fit, the groups of sleepstudy_arms by Arm get the covariance
// parameters and likelihood-ratio test that each arm's rows get alone.
TEST(PeltraxStatements, ByGroupsWithCovtestFitAsAlone) {
    std::ifstream in(fs::path(OVR_EXAMPLES_DIR) / "data/sleepstudy_arms.csv");
    std::string header, line;
    std::getline(in, header);
    std::ofstream a(data_dir() / "arm_a.csv"), b(data_dir() / "arm_b.csv");
    a << header << "\n";
    b << header << "\n";
    while (std::getline(in, line)) (line.find("\"A\"") != std::string::npos ? a : b) << line << "\n";
    a.close();
    b.close();
    const std::string body =
        "  class Subject;\n  model Reaction = Days;\n  random intercept / subject=Subject;\n  covtest zerog;\nrun;\n";
    const examples_test::ProgramRun r =
        run("by_covtest", "proc peltrax data=sleepstudy_arms;\n  by Arm;\n" + body + "proc peltrax data=arm_a;\n" + body +
                              "proc peltrax data=arm_b;\n" + body);
    ASSERT_EQ(r.status, 0) << r.log;
    for (const char* name : {"covparms", "covtests"}) {
        const std::string column = std::string(name) == "covparms" ? "Estimate" : "ChiSq";
        for (int group : {1, 2}) {
            SCOPED_TRACE(std::string(name) + " group " + std::to_string(group));
            const Table by = examples_test::step_table(r.out, 1, std::string(name) + "_g" + std::to_string(group));
            const Table alone = examples_test::step_table(r.out, group + 1, name);
            ASSERT_TRUE(by.exists && alone.exists) << r.out;
            ASSERT_EQ(by.rows.size(), alone.rows.size());
            for (std::size_t i = 0; i < by.rows.size(); ++i)
                EXPECT_NEAR(number(by, i, column), number(alone, i, column), 1e-6 * std::fabs(number(alone, i, column)));
        }
    }
}

// SLICE slices the LS-means of its effect as LSMEANS / SLICE= and
// SLICEDIFF= slice them: the same tables, titles and numbers. DIFF compares
// within the slices (its DIFF= type and ADJUST= apply there), MEANS (or
// ILINK) adds the LS-means themselves and NOF leaves out the tests of the
// slices.
TEST(PeltraxStatements, SliceStatementGivesTheLsmeansSlices) {
    const std::string head = "proc peltrax data=twoway;\n  class A B;\n  model y = A B A*B;\n";
    struct Case {
        const char* name;
        std::string slice, lsmeans;
        std::vector<std::string> lsmeans_only;  // tables the LSMEANS run has beside the SLICE run's
    } cases[] = {
        {"by_a", "slice A*B / sliceby=A diff means;", "lsmeans A*B / slice=A slicediff=A;", {}},
        {"by_b_control", "slice A*B / sliceby=B diff=control('a2' 'b1') adjust=dunnett cl ilink;",
         "lsmeans A*B / slice=B slicediff=B slicedifftype=control('a2' 'b1') adjust=dunnett cl ilink;", {}},
        {"nof_tukey", "slice A*B / sliceby=A diff adjust=tukey nof;",
         "lsmeans A*B / slicediff=A adjust=tukey;", {"lsmeans"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun s = run(std::string("slice_") + c.name, head + "  " + c.slice + "\nrun;\n");
        const examples_test::ProgramRun l = run(std::string("slice_lsm_") + c.name, head + "  " + c.lsmeans + "\nrun;\n");
        ASSERT_EQ(step_status(s), 0) << s.log;
        ASSERT_EQ(step_status(l), 0) << l.log;
        EXPECT_EQ(s.log.find("not carried out"), std::string::npos) << s.log;
        EXPECT_TRUE(examples_test::step_table(s.out, 1, "slicediffs").exists) << s.out;
        EXPECT_EQ(examples_test::step_table(s.out, 1, "slices").exists, c.slice.find("nof") == std::string::npos);
        // The LSMEANS run's tables but the ones it alone has.
        std::set<std::string> want = examples_test::saved_table_names(l.out);
        for (const std::string& t : c.lsmeans_only) want.erase("s1_" + t + ".csv");
        ASSERT_EQ(examples_test::saved_table_names(s.out), want);
        for (const std::string& t : want) {
            SCOPED_TRACE(t);
            const auto a = examples_test::read_csv(l.out / t), b = examples_test::read_csv(s.out / t);
            EXPECT_EQ(a, b);
        }
    }
}

double option_ref(const std::string& model, const std::string& quantity, const std::string& name) {
    return examples_test::reference_in(kOptionsReference, model, quantity, name);
}

// A binary response needs exactly two levels in its BY group, whether it is
// numeric, a numeric CLASS variable or a character one: with one or three
// the group is named and skipped (1008, 108 under BY), on every road; with
// two each fits the indicator of its modelled level (the value 1 of a
// numeric response, the first level of a CLASS one), as glm does.
TEST(PeltraxStatements, BinaryResponseNeedsTwoLevels) {
    const struct {
        const char* kind;
        const char* var;  // the response with one level; 2 and 3 replace the digit
        const char* class_words;
    } responses[] = {{"numeric", "n", ""}, {"class_numeric", "n", " n#"}, {"class_character", "c", ""}};
    const struct {
        const char* name;
        const char* proc;
        const char* by;
        const char* random;
        int skipped;
    } roads[] = {{"plain", "", "", "", 1008},
                 {"by", "", "  by b;\n", "", 108},
                 {"laplace", " method=laplace", "", "  random intercept / subject=g;\n", 1008}};
    for (const auto& resp : responses)
        for (const auto& road : roads)
            for (int levels = 1; levels <= 3; ++levels) {
                const std::string y = resp.var + std::to_string(levels);
                std::string words = resp.class_words;
                if (const size_t at = words.find('#'); at != std::string::npos) words.replace(at, 1, std::to_string(levels));
                const std::string name = std::string("binary_") + resp.kind + "_" + road.name + "_" + std::to_string(levels);
                SCOPED_TRACE(name);
                const examples_test::ProgramRun r =
                    run(name, std::string("proc peltrax data=binary_levels") + road.proc + ";\n" + road.by +
                                  "  class g" + words + ";\n  model " + y + " = x / dist=binary solution;\n" +
                                  road.random + "run;\n");
                if (levels != 2) {
                    EXPECT_EQ(step_status(r), road.skipped) << r.log;
                    EXPECT_NE(r.log.find("The binary response " + y + " has " + std::to_string(levels) + " levels"),
                              std::string::npos)
                        << r.log;
                    continue;
                }
                ASSERT_EQ(step_status(r), 0) << r.log;
                if (road.by[0] != 0 || road.random[0] != 0) continue;
                const Table pe = examples_test::step_table(r.out, 1, "parameterestimates");
                ASSERT_EQ(pe.rows.size(), 2u) << r.out;
                const bool numeric = std::string(resp.kind) == "numeric";
                // The fit stops at its default convergence criterion, within
                // 1e-5 of the exact root here (x's standard error is 0.43).
                EXPECT_NEAR(number(pe, 1, "Estimate"), option_ref("binary_two", "est", numeric ? "x_numeric" : "x_class"),
                            1e-4);
            }
}

// A variance of the statements' own beside DIST= without random effects
// makes a quasi-likelihood fit (warning, status 4): the distribution only
// chose the link, and the fit, its labels and its numbers are those of LINK=
// with that link and no DIST=. With random effects under pseudo-likelihood
// the two fits agree too. Under LAPLACE with G-side
// effects the variance gives a normal log likelihood: DIST=POISSON is
// refused, no DIST= is noted.
TEST(PeltraxStatements, UserVarianceBesideDistIsQuasiLikelihood) {
    const struct {
        const char* name;
        const char* data;
        const char* setup;
        const char* dist;
        const char* link;
        const char* random;
    } cases[] = {
        {"poisson", "glmcounts", "  class grp;\n  _variance_ = _mu_*2;\n", "count = grp x / dist=poisson", "count = grp x / link=log", ""},
        {"gamma", "sleepstudy", "  _variance_ = _mu_*_mu_;\n", "Reaction = Days / dist=gamma", "Reaction = Days / link=log", ""},
        {"binary", "glmcounts", "  class grp;\n  _variance_ = _mu_*(1-_mu_);\n", "event = grp x / dist=binary",
         "event = grp x / link=logit", ""},
        {"normal", "sleepstudy", "  _variance_ = 1;\n", "Reaction = Days / dist=normal", "Reaction = Days / link=identity", ""},
        // Pseudo-likelihood with G-side effects: the pseudo-data take the
        // statements' variance with the distribution's scale rules (Poisson:
        // none), without a warning; LINK= alone gives the same fit.
        {"poisson_random", "glmcounts", "  class grp;\n  _variance_ = _mu_*2;\n", "count = x / dist=poisson",
         "count = x / link=log", "  random intercept / subject=grp;\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = std::string("proc peltrax data=") + c.data + ";\n" + c.setup + "  model ";
        const examples_test::ProgramRun with = run(std::string("quasi_dist_") + c.name, head + c.dist + " solution;\n" + c.random + "run;\n");
        const examples_test::ProgramRun without =
            run(std::string("quasi_link_") + c.name, head + c.link + " solution;\n" + c.random + "run;\n");
        const bool random = c.random[0] != 0;
        EXPECT_EQ(with.log.find("WARNING: The programming statements assign _VARIANCE_: the fit is a quasi-likelihood fit") !=
                      std::string::npos,
                  !random)
            << with.log;
        EXPECT_EQ(step_status(with), random ? 0 : 4) << with.log;
        ASSERT_EQ(step_status(without), 0) << without.log;
        const Table fw = examples_test::step_table(with.out, 1, "fitstatistics");
        const Table fo = examples_test::step_table(without.out, 1, "fitstatistics");
        ASSERT_TRUE(fw.exists && fo.exists) << with.out;
        EXPECT_EQ(fw.cell(0, "Descr"), fo.cell(0, "Descr"));
        EXPECT_NE(fw.cell(0, "Descr").find(random ? "Pseudo" : "Quasi"), std::string::npos) << fw.cell(0, "Descr");
        if (!random)
            EXPECT_EQ(examples_test::step_table(with.out, 1, "modelinfo").rows,
                      examples_test::step_table(without.out, 1, "modelinfo").rows);
        examples_test::expect_same_saved_tables(without.out, with.out, 1e-9, {"parameterestimates", "fitstatistics", "covparms"});
    }
    const examples_test::ProgramRun q = run("quasi_dist_poisson_estimate",
                                            "proc peltrax data=glmcounts;\n  class grp;\n  _variance_ = _mu_*2;\n"
                                            "  model count = grp x / dist=poisson solution;\nrun;\n");
    const Table pe = examples_test::step_table(q.out, 1, "parameterestimates");
    ASSERT_GE(pe.rows.size(), 3u) << q.out;
    EXPECT_NEAR(number(pe, pe.rows.size() - 1, "Estimate"), option_ref("quasi_poisson", "est", "x"), 1e-5);

    const std::string laplace = "proc peltrax data=glmcounts method=laplace;\n  class grp;\n  _variance_ = _mu_*2;\n";
    expect_cases("quasi_", {
        {"laplace_poisson", laplace + "  model count = x / dist=poisson;\n  random intercept / subject=grp;\nrun;\n", 3000,
         "needs the normal distribution"},
        {"laplace_no_dist", laplace + "  model count = x;\n  random intercept / subject=grp;\nrun;\n", -1,
         "gives a normal log likelihood with that variance under METHOD=LAPLACE"},
    });
}

// COVTEST WALD and CL(TYPE=WALD) give the Wald columns of CovParms on every
// method, ALPHA= alone asks for the Wald limits, and the limits are at
// COVTEST's ALPHA=; an ALPHA= outside (0, 1) is noted and 0.05 used. MODEL
// ALPHA= asks for the estimates' limits at its level (lm's 90% limits).
TEST(PeltraxStatements, CovtestAndModelAlpha) {
    const struct {
        const char* name;
        const char* covtest;
        bool z;
        bool limits;
        double alpha;
        const char* note;
    } statements[] = {
        {"wald", "covtest zerog / wald", true, false, 0, nullptr},
        {"cl", "covtest zerog / cl(type=wald)", false, true, 0.05, nullptr},
        {"cl_alpha", "covtest zerog / cl(type=wald) alpha=0.1", false, true, 0.1, nullptr},
        {"alpha", "covtest zerog / alpha=0.1", false, true, 0.1, nullptr},
        {"alpha_outside", "covtest zerog / cl alpha=4", false, true, 0.05,
         "ALPHA= of the COVTEST statement must lie strictly between 0 and 1"},
    };
    for (const char* method : {"rspl", "laplace", "quad"})
        for (const auto& st : statements) {
            const std::string name = std::string("covtest_") + st.name + "_" + method;
            SCOPED_TRACE(name);
            const examples_test::ProgramRun r =
                run(name, std::string("proc peltrax data=sleepstudy method=") + method +
                              ";\n  class Subject;\n  model Reaction = Days;\n  random intercept / subject=Subject;\n  " +
                              st.covtest + ";\nrun;\n");
            ASSERT_EQ(step_status(r), 0) << r.log;
            if (st.note != nullptr) EXPECT_NE(r.log.find(st.note), std::string::npos) << r.log;
            const Table cp = examples_test::step_table(r.out, 1, "covparms");
            ASSERT_EQ(cp.rows.size(), 2u) << r.out;
            EXPECT_EQ((cp.col("ZValue") >= 0), st.z);
            EXPECT_EQ((cp.col("ProbZ") >= 0), st.z);
            EXPECT_EQ((cp.col("LowerWaldCL") >= 0), st.limits);
            EXPECT_EQ((cp.col("UpperWaldCL") >= 0), st.limits);
            if (st.limits) {
                EXPECT_DOUBLE_EQ(number(cp, 0, "Alpha"), st.alpha);
                EXPECT_LT(number(cp, 0, "LowerWaldCL"), number(cp, 0, "Estimate"));
            }
            if (st.z) EXPECT_FALSE(std::isnan(number(cp, 0, "ZValue")));
        }

    const examples_test::ProgramRun m = run("model_alpha", "proc peltrax data=twoway;\n  model y = x / alpha=0.1;\nrun;\n");
    ASSERT_EQ(step_status(m), 0) << m.log;
    const Table pe = examples_test::step_table(m.out, 1, "parameterestimates");
    ASSERT_GE(pe.rows.size(), 2u) << m.out;
    EXPECT_DOUBLE_EQ(number(pe, 1, "Alpha"), 0.1);
    EXPECT_NEAR(number(pe, 1, "Lower"), option_ref("model_alpha", "lower", "x"), 1e-6);
    EXPECT_NEAR(number(pe, 1, "Upper"), option_ref("model_alpha", "upper", "x"), 1e-6);
    const examples_test::ProgramRun bad = run("model_alpha_outside", "proc peltrax data=twoway;\n  model y = x / alpha=3;\nrun;\n");
    EXPECT_EQ(step_status(bad), 0) << bad.log;
    EXPECT_NE(bad.log.find("ALPHA= of the MODEL statement must lie strictly between 0 and 1"), std::string::npos) << bad.log;
    EXPECT_DOUBLE_EQ(number(examples_test::step_table(bad.out, 1, "parameterestimates"), 1, "Alpha"), 0.05);
}

// Notes are notes: a request the procedure drops with a note leaves the
// step's status at 0 and says NOTE, never WARNING. LISTDER lists the
// variance's derivatives by the scale only when the variance reads it.
TEST(PeltraxStatements, SeverityWordsMatchStatus) {
    const struct {
        const char* name;
        std::string text;
        const char* note;
    } cases[] = {
        {"plots_none_with_others",
         "proc peltrax data=twoway plots=none;\n  class A B;\n  model y = A B;\n  lsmeans A / diff plots=diffplot;\nrun;\n",
         "NOTE: PLOTS=NONE cannot be combined with other plot requests"},
        {"student_ilink",
         "proc peltrax data=glmcounts;\n  class grp;\n  model event(event='1') = grp x / dist=binary;\n"
         "  output out=o student(ilink)=s;\nrun;\n",
         "NOTE: STUDENT on the data scale (ILINK) needs the identity link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r = run(std::string("severity_") + c.name, c.text);
        EXPECT_EQ(step_status(r), 0) << r.log;
        EXPECT_NE(r.log.find(c.note), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("WARNING:"), std::string::npos) << r.log;
    }
    const std::string listder = "proc peltrax data=glmcounts listder;\n  class grp;\n";
    const examples_test::ProgramRun poisson =
        run("listder_poisson", listder + "  model count = x / dist=poisson;\n  random intercept / subject=grp;\nrun;\n");
    ASSERT_EQ(step_status(poisson), 0) << poisson.log;
    EXPECT_NE(poisson.log.find("d _MU_ / d _LINP_"), std::string::npos) << poisson.log;
    EXPECT_EQ(poisson.log.find("d _VARIANCE_ / d _PHI_"), std::string::npos) << poisson.log;
    const examples_test::ProgramRun phi =
        run("listder_phi", listder + "  _variance_ = _phi_*_mu_;\n  model count = x / link=log;\n"
                                     "  random intercept / subject=grp;\nrun;\n");
    EXPECT_NE(phi.log.find("d _VARIANCE_ / d _PHI_"), std::string::npos) << phi.log;
}

// DENSE keeps the Hessian of the random-effects mode search dense where the
// sparse factor would be taken (75 crossed columns in one subject): the fit
// is the same.
TEST(PeltraxStatements, DenseFitsAsTheSparseFactorDoes) {
    const std::string body = "  class herd period;\n  model incidence/size = period / solution;\n"
                             "  random herd herd*period;\nrun;\n";
    const examples_test::ProgramRun sparse = run("dense_off", "proc peltrax data=cbpp method=laplace;\n" + body);
    const examples_test::ProgramRun dense = run("dense_on", "proc peltrax data=cbpp method=laplace dense;\n" + body);
    ASSERT_EQ(step_status(sparse), 0) << sparse.log;
    ASSERT_EQ(step_status(dense), 0) << dense.log;
    EXPECT_EQ(dense.log.find("has no effect"), std::string::npos) << dense.log;
    examples_test::expect_same_saved_tables(sparse.out, dense.out, 1e-6, {"parameterestimates", "covparms", "fitstatistics"});
}

}  // namespace
