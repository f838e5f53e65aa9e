// The PELTRAX example of multinomial responses (examples/peltrax_multinomial.ovr)
// runs through the whole host: the ordinal answers by cumulative logit,
// probit and complementary log-log models and the nominal ones by
// generalized logits agree with maximum likelihood in R
// (examples/tests/reference/peltrax_multinomial_reference.{R,csv}: MASS::polr
// and nnet::multinom, polished by Newton steps): -2 log likelihood, the
// cut-points or category intercepts and the fixed effects with their
// standard errors, and the Response Profile's counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_multinomial_reference.csv", model,
        quantity, name);
}

Table step_table(int step, const std::string& name) {
    return examples_test::step_table(examples_test::example_output("peltrax_multinomial"), step,
                                     name);
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

double rel(double got, double want) { return examples_test::relative_difference(got, want); }

// One ParameterEstimates row: its effect, the response level (the column named after the response), the
// CLASS level, and the reference name (empty for a zero level).
struct EstimateRow {
    const char* effect;
    const char* response;
    const char* level;
    std::string name;
};

// The ordinal rows: one cut-point per level but the last, then the columns.
const std::vector<EstimateRow> kOrdinalRows = {{"Intercept", "no", "", "no"},
                                               {"Intercept", "perhaps", "", "perhaps"},
                                               {"Anger", "", "", "Anger"},
                                               {"Gender", "", "F", "GenderF"},
                                               {"Gender", "", "M", ""},
                                               {"btype", "", "curse", "btypecurse"},
                                               {"btype", "", "scold", "btypescold"},
                                               {"btype", "", "shout", ""}};

// The nominal rows: each design column once per level but the reference
// one ("yes"); reference names "level:column".
std::vector<EstimateRow> nominal_rows() {
    static const struct {
        const char* effect;
        const char* level;
        const char* name;  // null for a zero level
    } columns[] = {{"Intercept", "", "Intercept"},   {"Anger", "", "Anger"},
                   {"Gender", "F", "GenderF"},       {"Gender", "M", nullptr},
                   {"btype", "curse", "btypecurse"}, {"btype", "scold", "btypescold"},
                   {"btype", "shout", nullptr}};
    std::vector<EstimateRow> rows;
    for (const auto& c : columns)
        for (const char* r : {"no", "perhaps"})
            rows.push_back({c.effect, r, c.level,
                            c.name != nullptr ? std::string(r) + ":" + c.name : std::string()});
    return rows;
}

struct MultinomialCase {
    int step;
    const char* model;  // model name of the reference file
    bool ordinal;
};

class PeltraxMultinomial : public ::testing::TestWithParam<MultinomialCase> {};

TEST_P(PeltraxMultinomial, FitAgreesWithMaximumLikelihood) {
    const MultinomialCase& c = GetParam();
    examples_test::expect_converged_fit(step_table(c.step, "convergencestatus"),
                                        step_table(c.step, "fitstatistics"), ref(c.model, "m2ll"),
                                        1e-6);

    const Table pe = step_table(c.step, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    const std::vector<EstimateRow> rows = c.ordinal ? kOrdinalRows : nominal_rows();
    ASSERT_EQ(pe.rows.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const EstimateRow& w = rows[r];
        SCOPED_TRACE(std::string(w.effect) + " " + w.response + " " + w.level);
        EXPECT_EQ(pe.cell(r, "Effect"), w.effect);
        EXPECT_EQ(pe.cell(r, "resp"), w.response);
        if (std::string(w.effect) != "Intercept" && std::string(w.effect) != "Anger")
            EXPECT_EQ(pe.cell(r, w.effect), w.level);
        if (w.name.empty()) {
            EXPECT_EQ(number(pe, r, "Estimate"), 0.0);
            EXPECT_TRUE(std::isnan(number(pe, r, "StdErr")));
            continue;
        }
        const double want = ref(c.model, "estimate", w.name);
        EXPECT_LT(std::fabs(number(pe, r, "Estimate") - want),
                  1e-5 * std::max(1.0, std::fabs(want)));
        EXPECT_LT(rel(number(pe, r, "StdErr"), ref(c.model, "stderr", w.name)), 1e-4);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, PeltraxMultinomial,
    ::testing::Values(MultinomialCase{1, "logistic", true}, MultinomialCase{2, "probit", true},
                      MultinomialCase{3, "cloglog", true}, MultinomialCase{4, "glogit", false}),
    [](const ::testing::TestParamInfo<MultinomialCase>& i) { return std::string(i.param.model); });

// The covariance of the nominal model's estimates has the rows of its
// estimates table: the square roots of its diagonal are the standard errors
// of R's fit, a zero level has a zero row, and the matrix is symmetric.
TEST(PeltraxMultinomialCovB, RowsFollowTheEstimates) {
    const Table cb = step_table(4, "covb");
    ASSERT_TRUE(cb.exists);
    const std::vector<EstimateRow> rows = nominal_rows();
    ASSERT_EQ(cb.rows.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(std::string(rows[r].effect) + " " + rows[r].response + " " + rows[r].level);
        EXPECT_EQ(cb.cell(r, "Effect"), rows[r].effect);
        EXPECT_EQ(cb.cell(r, "resp"), rows[r].response);
        const double d = number(cb, r, "Col" + std::to_string(r + 1));
        if (rows[r].name.empty()) {
            EXPECT_EQ(d, 0.0);
            continue;
        }
        EXPECT_LT(rel(std::sqrt(d), ref("glogit", "stderr", rows[r].name)), 1e-4);
        for (std::size_t c = 0; c < r; ++c)
            EXPECT_EQ(number(cb, r, "Col" + std::to_string(c + 1)),
                      number(cb, c, "Col" + std::to_string(r + 1)));
    }
}

// The Response Profile lists the answers in their order with their counts;
// the ordinal fit's footnote says which probabilities are modelled.
TEST(PeltraxMultinomialProfile, OrderedValuesAndCounts) {
    const Table rp = step_table(1, "responseprofile");
    ASSERT_TRUE(rp.exists);
    ASSERT_EQ(rp.rows.size(), 3u);
    const char* levels[] = {"no", "perhaps", "yes"};
    for (std::size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(number(rp, r, "OrderedValue"), double(r + 1));
        EXPECT_EQ(rp.cell(r, "_Var"), levels[r]);
        EXPECT_EQ(number(rp, r, "Count"), ref("profile", "count", levels[r]));
    }
}

}  // namespace

namespace {

// A character response that CLASS does not list is categorical all the
// same: the fit equals the one with the response listed (its observations
// used to be dropped without a word, the fit reported as a success).
TEST(PeltraxMultinomialResponse, UnlistedCharacterResponseFitsAsListed) {
    auto& runs = examples_test::program_runs("ovr_peltrax_multinomial");
    const examples_test::ProgramRun listed =
        runs.once("listed", "proc peltrax data=verbagg_want; class resp Gender; model resp = Anger Gender / "
                            "dist=multinomial solution; run;");
    const examples_test::ProgramRun unlisted =
        runs.once("unlisted", "proc peltrax data=verbagg_want; class Gender; model resp = Anger Gender / "
                              "dist=multinomial solution; run;");
    ASSERT_EQ(listed.status, 0) << listed.log;
    ASSERT_EQ(unlisted.status, 0) << unlisted.log;
    for (const char* name : {"parameterestimates", "fitstatistics", "responseprofile"}) {
        SCOPED_TRACE(name);
        const auto a = examples_test::step_table(listed.out, 1, name);
        const auto b = examples_test::step_table(unlisted.out, 1, name);
        ASSERT_TRUE(a.exists && b.exists);
        EXPECT_EQ(a.columns, b.columns);
        EXPECT_EQ(a.rows, b.rows);
    }
    // The response is not listed among the CLASS variables it was not given as.
    const auto levels = examples_test::step_table(unlisted.out, 1, "classlevels");
    ASSERT_TRUE(levels.exists);
    EXPECT_EQ(levels.rows.size(), 1u);
}

// Multinomial models this build cannot fit end their step with a message
// naming the cause and a failing status, and write no estimates: a model
// without an intercept, and an R-side statement under adaptive quadrature.
TEST(PeltraxMultinomialRefused, MessageAndFailingStatus) {
    const struct {
        const char* name;
        const char* program;
        const char* message;
    } cases[] = {
        {"noint",
         "proc peltrax data=verbagg_want; class resp Gender; model resp = Anger Gender / "
         "dist=multinomial noint "
         "solution; run;",
         "NOINT cannot be used with a multinomial response."},
        {"random",
         "proc peltrax data=verbagg_want method=quad; class resp Gender id; model resp = Anger / "
         "dist=multinomial link=glogit solution; "
         "random intercept / subject=id; random _residual_; run;",
         "R-side RANDOM statements need a pseudo-likelihood method"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_multinomial")
                                                .once(std::string("refused_") + c.name, c.program);
        EXPECT_NE(r.status, 0) << r.log;
        // The message is an error line of the log.
        const std::size_t at = r.log.find(c.message);
        ASSERT_NE(at, std::string::npos) << r.log;
        EXPECT_EQ(r.log.rfind("ERROR: ", at), r.log.rfind('\n', at) + 1) << r.log;
        EXPECT_FALSE(examples_test::step_table(r.out, 1, "parameterestimates").exists);
    }
}

// The OUTPUT data sets of the first and the last step: a row per category of
// each answer, named by _LEVEL_ (the first two levels of the cumulative logit,
// every level of the generalized logit), against the linear predictors, the
// probabilities and their standard errors (delta method) computed in R from
// the polished estimates and the inverse of their Hessian. The reference
// level's linear predictor is 0 without a standard error.
TEST(PeltraxMultinomialOutput, CategoryRowsAgreeWithR) {
    const fs::path out = examples_test::example_output("peltrax_multinomial");
    const char* levels[] = {"no", "perhaps", "yes"};
    for (const auto& [file, model, categories] :
         {std::tuple{"cumulative_rows.csv", "output_logistic", 2}, std::tuple{"nominal_rows.csv", "output_glogit", 3}}) {
        SCOPED_TRACE(file);
        const Table t = examples_test::load_table(out / file);
        ASSERT_TRUE(t.exists);
        ASSERT_EQ(t.rows.size(), std::size_t(720 * categories));
        for (int obs = 0; obs < 3; ++obs)
            for (int j = 0; j < categories; ++j) {
                const std::size_t row = std::size_t(obs * categories + j);
                const std::string name = "obs" + std::to_string(obs + 1) + ":" + levels[j];
                SCOPED_TRACE(name);
                EXPECT_EQ(t.cell(row, "_LEVEL_"), levels[j]);
                EXPECT_NEAR(number(t, row, "Pred"), ref(model, "pred", name), 1e-7);
                EXPECT_NEAR(number(t, row, "PredMu"), ref(model, "predmu", name), 1e-8);
                EXPECT_NEAR(number(t, row, "StdErrMu"), ref(model, "stderrmu", name), 1e-8);
                const double se = ref(model, "stderr", name);
                if (se > 0) {
                    EXPECT_NEAR(number(t, row, "StdErr"), se, 1e-7);
                    // Symmetric limits about the linear predictor.
                    EXPECT_NEAR(number(t, row, "UCL") - number(t, row, "Pred"),
                                number(t, row, "Pred") - number(t, row, "LCL"), 1e-9);
                } else {
                    EXPECT_TRUE(std::isnan(number(t, row, "StdErr")));
                }
                EXPECT_LE(number(t, row, "LCLMu"), number(t, row, "PredMu"));
                EXPECT_GE(number(t, row, "UCLMu"), number(t, row, "PredMu"));
            }
        // Generalized logits: the probabilities of an answer sum to 1.
        if (categories == 3)
            for (std::size_t obs = 0; obs < 720; ++obs)
                ASSERT_NEAR(number(t, 3 * obs, "PredMu") + number(t, 3 * obs + 1, "PredMu") +
                                number(t, 3 * obs + 2, "PredMu"),
                            1.0, 1e-12);
    }
}

// OBSCAT: one row per answer, that of the answered category, without
// _LEVEL_; its statistics are those of the category's row when every
// category is written (checked against R above), and for the first answers
// against R directly. The cumulative logit writes no row for a "yes".
TEST(PeltraxMultinomialOutput, ObservedCategoryRowsOnly) {
    const fs::path out = examples_test::example_output("peltrax_multinomial");
    const Table data = examples_test::load_table(fs::path(OVR_EXAMPLES_DIR) / "data/verbagg_want.csv");
    ASSERT_EQ(data.rows.size(), 720u);
    const std::vector<std::string> levels = {"no", "perhaps", "yes"};
    for (const auto& [file, all_file, model, categories] :
         {std::tuple{"cumulative_observed.csv", "cumulative_rows.csv", "output_logistic", 2},
          std::tuple{"nominal_observed.csv", "nominal_rows.csv", "output_glogit", 3}}) {
        SCOPED_TRACE(file);
        const Table t = examples_test::load_table(out / file);
        const Table all = examples_test::load_table(out / all_file);
        ASSERT_TRUE(t.exists && all.exists);
        EXPECT_LT(t.col("_LEVEL_"), 0);
        std::size_t row = 0;
        for (std::size_t obs = 0; obs < data.rows.size(); ++obs) {
            const std::string answer = data.cell(obs, "resp");
            const int j = int(std::find(levels.begin(), levels.end(), answer) - levels.begin());
            ASSERT_LT(j, 3) << answer;
            if (j >= categories) continue;
            ASSERT_LT(row, t.rows.size());
            const std::size_t at = obs * std::size_t(categories) + std::size_t(j);
            for (const char* column : {"PredMu", "StdErrMu"})
                ASSERT_EQ(number(t, row, column), number(all, at, column)) << obs << " " << column;
            if (obs < 3)
                EXPECT_NEAR(number(t, row, "PredMu"),
                            ref(model, "predmu", "obs" + std::to_string(obs + 1) + ":" + answer), 1e-8);
            ++row;
        }
        EXPECT_EQ(row, t.rows.size());
    }
}

// A fit that fails (the iteration limit) keeps its category rows, every
// statistic missing: one per cumulative category with its _LEVEL_, or with
// OBSCAT the answered category's only (none for a "yes").
TEST(PeltraxMultinomialOutput, FailedFitKeepsItsCategoryRows) {
    std::string text;
    for (const char* obscat : {"", " / obscat"})
        text += std::string("proc peltrax data=verbagg_want;\n  class resp Gender btype;\n"
                            "  model resp = Anger Gender btype / dist=multinomial;\n  nloptions maxiter=1;\n"
                            "  output out=failed") +
                (*obscat ? "_observed" : "_rows") + " pred(ilink)" + obscat + ";\nrun;\n";
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_multinomial").once("failed", text);
    const Table data = examples_test::load_table(fs::path(OVR_EXAMPLES_DIR) / "data/verbagg_want.csv");
    const Table all = examples_test::load_table(r.out / "failed_rows.csv");
    const Table observed = examples_test::load_table(r.out / "failed_observed.csv");
    ASSERT_TRUE(data.exists && all.exists && observed.exists) << r.log;
    ASSERT_EQ(all.rows.size(), 1440u);
    std::size_t answered = 0;
    for (std::size_t i = 0; i < data.rows.size(); ++i) {
        EXPECT_EQ(all.cell(2 * i, "_LEVEL_"), "no");
        EXPECT_EQ(all.cell(2 * i + 1, "_LEVEL_"), "perhaps");
        answered += data.cell(i, "resp") != "yes";
    }
    EXPECT_EQ(observed.rows.size(), answered);
    EXPECT_LT(observed.col("_LEVEL_"), 0);
    for (const Table* t : {&all, &observed})
        for (std::size_t i = 0; i < t->rows.size(); ++i) ASSERT_TRUE(std::isnan(number(*t, i, "PredMu"))) << i;
}

// WEIGHT by pseudo-likelihood with a random intercept per person: a weight
// w divides the covariance of an answer's category rows by w, so the
// answers counted per person (verbagg_want_person_counts) weighted by their
// count fit as they do with the count as a frequency, which repeats the
// rows; ordered and nominal answers.
TEST(PeltraxMultinomialWeights, WeightsFitAsRepeatedAnswers) {
    std::string text;
    for (const char* link : {"", " link=glogit"})
        for (const char* role : {"freq", "weight"})
            text += std::string("proc peltrax data=verbagg_want_person_counts;\n  class resp Gender btype id;\n"
                                "  model resp = Anger Gender btype / dist=multinomial solution") +
                    link + ";\n  random intercept / subject=id;\n  " + role +
                    " count;\nrun;\n";
    const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_multinomial").once("weights", text);
    ASSERT_EQ(r.status, 0) << r.log;
    for (int step : {1, 3}) {
        SCOPED_TRACE(step);
        const Table a = examples_test::step_table(r.out, step, "parameterestimates");
        const Table b = examples_test::step_table(r.out, step + 1, "parameterestimates");
        ASSERT_TRUE(a.exists && b.exists) << r.out;
        ASSERT_EQ(a.rows.size(), b.rows.size());
        for (std::size_t i = 0; i < a.rows.size(); ++i) {
            EXPECT_NEAR(number(b, i, "Estimate"), number(a, i, "Estimate"), 1e-6) << i;
            if (number(a, i, "Estimate") != 0)
                EXPECT_NEAR(number(b, i, "StdErr"), number(a, i, "StdErr"), 1e-6) << i;
        }
        const Table ca = examples_test::step_table(r.out, step, "covparms");
        const Table cb = examples_test::step_table(r.out, step + 1, "covparms");
        ASSERT_TRUE(ca.exists && cb.exists);
        EXPECT_NEAR(number(cb, 0, "Estimate"), number(ca, 0, "Estimate"), 1e-6);
    }
}

// ODDSRATIO: exp of the slopes' estimates (cumulative logit: the odds of the
// lower answers; generalized logits: one row per answer other than "yes",
// named in the response's column and its label's prefix), with Wald limits symmetric about
// the estimate on the log scale, half-width t(0.975, 715) standard errors.
TEST(PeltraxMultinomialOddsRatios, ExpOfTheEstimatesOfR) {
    struct Row {
        const char* label;
        const char* name;
    };
    const std::vector<Row> rows = {{"Anger (one unit)", "Anger"},
                                   {"Gender F versus M", "GenderF"},
                                   {"btype curse versus shout", "btypecurse"},
                                   {"btype scold versus shout", "btypescold"}};
    const double t975 = 1.96328737444862;  // qt(0.975, 715) in R
    for (const auto& [step, model] : {std::pair{1, "logistic"}, std::pair{4, "glogit"}}) {
        SCOPED_TRACE(model);
        const Table t = step_table(step, "oddsratios");
        ASSERT_TRUE(t.exists);
        const bool nominal = std::string(model) == "glogit";
        ASSERT_EQ(t.rows.size(), rows.size() * (nominal ? 2 : 1));
        std::size_t i = 0;
        for (const Row& r : rows)
            for (const char* level : nominal ? std::vector<const char*>{"no", "perhaps"} : std::vector<const char*>{""}) {
                const std::string name = nominal ? std::string(level) + ":" + r.name : r.name;
                SCOPED_TRACE(name);
                const std::string label = nominal ? std::string(level) + ": " + r.label : r.label;
                EXPECT_EQ(t.cell(i, "Label"), label);
                if (nominal) EXPECT_EQ(t.cell(i, "resp"), level);
                const double b = ref(model, "estimate", name), se = ref(model, "stderr", name);
                EXPECT_NEAR(number(t, i, "Estimate"), std::exp(b), 1e-7 * std::exp(b));
                EXPECT_NEAR(std::log(number(t, i, "Lower")), b - t975 * se, 1e-6);
                EXPECT_NEAR(std::log(number(t, i, "Upper")), b + t975 * se, 1e-6);
                ++i;
            }
    }
}

// ---- The response's options: REFERENCE=, EVENT=, DESCENDING, ORDER= ----

using examples_test::step_statuses;

// A data folder under the runs' root with verbagg_want.csv as it is and
// verbagg_recoded.csv, the same answers with "no" renamed "zno" (which sorts
// after "perhaps" and "yes").
fs::path recoded_verbagg(const std::string& folder) {
    const fs::path data = examples_test::program_runs("ovr_peltrax_multinomial").root() / folder;
    fs::create_directories(data);
    std::ifstream in(fs::path(OVR_EXAMPLES_DIR) / "data/verbagg_want.csv");
    std::ofstream same(data / "verbagg_want.csv"), recoded(data / "verbagg_recoded.csv");
    std::string line;
    while (std::getline(in, line)) {
        same << line << "\n";
        const std::size_t at = line.rfind(",\"no\"");
        if (at != std::string::npos && at + 5 == line.size()) line = line.substr(0, at) + ",\"zno\"";
        recoded << line << "\n";
    }
    return data;
}

// A binary response models the probability of its event; REFERENCE= names
// the other level. Each option turns the logit round or leaves it as the
// default fit (the event '1' of the 0/1 indicator), with the same standard
// errors: EVENT='0' and a CLASS response without options model '0';
// REF='0' on the CLASS response, REF=FIRST and DESCENDING model '1'.
TEST(PeltraxResponseOptions, BinaryReferenceIsTheLevelThatIsNotTheEvent) {
    const struct {
        const char* model;
        double sign;
        const char* event;
    } cases[] = {
        {"  model event = x / dist=binary;\n", 1, "1"},
        {"  model event(event='0') = x / dist=binary;\n", -1, "0"},
        {"  class event;\n  model event = x / dist=binary;\n", -1, "0"},
        {"  class event;\n  model event(ref='0') = x / dist=binary;\n", 1, "1"},
        {"  model event(ref=first) = x / dist=binary;\n", 1, "1"},
        {"  model event(ref=last) = x / dist=binary;\n", -1, "0"},
        {"  model event(descending) = x / dist=binary;\n", 1, "1"},
    };
    std::string program;
    for (const auto& c : cases) program += std::string("proc peltrax data=glmcounts;\n") + c.model + "run;\n";
    const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_multinomial").once("binary_reference", program);
    ASSERT_EQ(step_statuses(r.log), std::vector<int>(std::size(cases), 0)) << r.log;
    const Table base = examples_test::step_table(r.out, 1, "parameterestimates");
    ASSERT_TRUE(base.exists);
    std::size_t from = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].model);
        const Table pe = examples_test::step_table(r.out, int(i) + 1, "parameterestimates");
        ASSERT_TRUE(pe.exists);
        ASSERT_EQ(pe.rows.size(), 2u);
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_NEAR(number(pe, k, "Estimate"), cases[i].sign * number(base, k, "Estimate"), 1e-9);
            EXPECT_NEAR(number(pe, k, "StdErr"), number(base, k, "StdErr"), 1e-9);
        }
        // The note of each step names its event, in step order.
        const std::string note = std::string("The modelled probability is that of event='") + cases[i].event + "'.";
        const std::size_t at = r.log.find(note, from);
        ASSERT_NE(at, std::string::npos) << r.log;
        from = at + note.size();
    }
}

// Generalized logits do not depend on the reference category for their
// likelihood: REF='no' (and REF=FIRST, DESCENDING, which make 'no' the
// reference) gives the default fit's -2 log likelihood, and each estimate
// against 'no' is the difference of the default estimates against 'yes':
// b(perhaps vs no) = b(perhaps vs yes) - b(no vs yes), b(yes vs no) =
// -b(no vs yes). ORDER=FREQ puts the least frequent answer last: with 'no'
// renamed 'zno' (sorted last) it is the default fit again.
TEST(PeltraxResponseOptions, ReferenceCategoryOfGeneralizedLogits) {
    const fs::path data = recoded_verbagg("recoded_data");
    const std::string rest = " = Anger Gender btype / dist=multinomial link=glogit solution;\nrun;\n";
    const char* responses[] = {"resp", "resp(ref='no')", "resp(ref=first)", "resp(descending)"};
    std::string program;
    for (const char* resp : responses)
        program += std::string("proc peltrax data=verbagg_want;\n  class resp Gender btype;\n  model ") + resp + rest;
    program += "proc peltrax data=verbagg_recoded;\n  class resp Gender btype;\n  model resp(order=freq)" + rest;
    int status = 0;
    const fs::path out =
        examples_test::program_runs("ovr_peltrax_multinomial").run("glogit_reference", program, &status, data);
    std::ifstream logf(out / "glogit_reference.log");
    const std::string log((std::istreambuf_iterator<char>(logf)), std::istreambuf_iterator<char>());
    ASSERT_EQ(step_statuses(log), (std::vector<int>{0, 0, 0, 0, 0})) << log;
    EXPECT_NE(log.find("taken against the reference category 'no' given by REF=."), std::string::npos) << log;
    const Table base = examples_test::step_table(out, 1, "parameterestimates");
    const double m2ll = number(examples_test::step_table(out, 1, "fitstatistics"), 0, "Value");
    ASSERT_TRUE(base.exists);
    // The default's rows by (category, row of the effect): no, perhaps.
    auto row_of = [](const Table& t, const std::string& category, std::size_t k) {
        std::size_t seen = 0;
        for (std::size_t i = 0; i < t.rows.size(); ++i)
            if (t.cell(i, "resp") == category && seen++ == k) return i;
        return t.rows.size();
    };
    const std::size_t per_category = base.rows.size() / 2;
    for (int step = 1; step <= 5; ++step) {
        SCOPED_TRACE(step);
        const Table pe = examples_test::step_table(out, step, "parameterestimates");
        const Table fit = examples_test::step_table(out, step, "fitstatistics");
        ASSERT_TRUE(pe.exists && fit.exists);
        EXPECT_LT(std::fabs(number(fit, 0, "Value") - m2ll), 1e-7 * m2ll);
        ASSERT_EQ(pe.rows.size(), base.rows.size());
        for (std::size_t k = 0; k < per_category; ++k) {
            const double no = number(base, row_of(base, "no", k), "Estimate");
            const double perhaps = number(base, row_of(base, "perhaps", k), "Estimate");
            if (step == 5) {
                EXPECT_NEAR(number(pe, row_of(pe, "zno", k), "Estimate"), no, 1e-6) << k;
                EXPECT_NEAR(number(pe, row_of(pe, "perhaps", k), "Estimate"), perhaps, 1e-6) << k;
            } else if (step > 1) {
                EXPECT_NEAR(number(pe, row_of(pe, "perhaps", k), "Estimate"), perhaps - no, 1e-6) << k;
                EXPECT_NEAR(number(pe, row_of(pe, "yes", k), "Estimate"), -no, 1e-6) << k;
            }
        }
    }
}

// Random effects per response category (GROUP= the response) belong to the
// non-reference categories: REF=FIRST fits the model in which 'no' carries
// none, which is the default fit of the data with 'no' renamed to sort last
// ('zno'). Every table agrees, the covariance parameters' and the
// solutions' Group labels naming 'perhaps' and 'yes'.
TEST(PeltraxResponseOptions, CategoryRandomEffectsFollowTheReference) {
    const fs::path data = recoded_verbagg("recoded_data_re");
    const std::string rest =
        " = Anger Gender btype / dist=multinomial link=glogit solution;\n"
        "  random intercept / subject=id group=resp solution;\nrun;\n";
    const std::string program =
        "proc peltrax data=verbagg_want method=laplace;\n  class resp Gender btype id;\n  model resp(ref=first)" +
        rest + "proc peltrax data=verbagg_recoded method=laplace;\n  class resp Gender btype id;\n  model resp" + rest;
    int status = 0;
    const fs::path out =
        examples_test::program_runs("ovr_peltrax_multinomial").run("category_reference", program, &status, data);
    std::ifstream logf(out / "category_reference.log");
    const std::string log((std::istreambuf_iterator<char>(logf)), std::istreambuf_iterator<char>());
    ASSERT_EQ(step_statuses(log), (std::vector<int>{0, 0})) << log;
    for (const char* name : {"fitstatistics", "parameterestimates", "covparms", "solutionr"}) {
        SCOPED_TRACE(name);
        const Table a = examples_test::step_table(out, 1, name);
        const Table b = examples_test::step_table(out, 2, name);
        ASSERT_TRUE(a.exists && b.exists);
        ASSERT_EQ(a.columns, b.columns);
        ASSERT_EQ(a.rows.size(), b.rows.size());
        // The same texts; the same numbers but for the order of sums (the
        // reference category is first in one, last in the other).
        for (std::size_t i = 0; i < a.rows.size(); ++i)
            for (const std::string& c : a.columns) {
                const std::string x = a.cell(i, c), y = b.cell(i, c);
                char* end = nullptr;
                const double u = std::strtod(x.c_str(), &end);
                if (x.empty() || *end != '\0') {
                    EXPECT_EQ(x, y) << i << " " << c;
                    continue;
                }
                EXPECT_NEAR(u, std::stod(y), 1e-9 * (1 + std::fabs(u))) << i << " " << c;
            }
    }
    const Table cp = examples_test::step_table(out, 1, "covparms");
    ASSERT_EQ(cp.rows.size(), 2u);
    EXPECT_EQ(cp.cell(0, "Group"), "resp perhaps");
    EXPECT_EQ(cp.cell(1, "Group"), "resp yes");
    const Table sr = examples_test::step_table(out, 1, "solutionr");
    ASSERT_GE(sr.rows.size(), 2u);
    EXPECT_EQ(sr.cell(0, "Group"), "perhaps");
    EXPECT_EQ(sr.cell(1, "Group"), "yes");
}

// Options that do not apply say so and are left out; a reference level that
// is not a level of the response ends the step with a message naming it.
TEST(PeltraxResponseOptions, OptionsThatDoNotApplyAndUnknownLevels) {
    const struct {
        const char* name;
        const char* program;
        const char* message;
        int status;
    } cases[] = {
        {"poisson_reference", "proc peltrax data=glmcounts;\n  model count(ref='1') = x / dist=poisson;\nrun;\n",
         "WARNING: The response options EVENT=, REFERENCE=, ORDER= and DESCENDING apply to a binary or "
         "multinomial response only; they are ignored.",
         4},
        {"multinomial_event",
         "proc peltrax data=verbagg_want;\n  class resp;\n  model resp(event='no') = Anger / dist=multinomial "
         "link=glogit;\nrun;\n",
         "NOTE: EVENT= does not apply to a multinomial response; it is ignored.", 0},
        {"cumulative_reference",
         "proc peltrax data=verbagg_want;\n  class resp;\n  model resp(ref='no') = Anger / dist=multinomial;\nrun;\n",
         "NOTE: REFERENCE= does not apply to a response with a cumulative link", 0},
        {"unknown_level",
         "proc peltrax data=glmcounts;\n  class event;\n  model event(ref='7') = x / dist=binary;\nrun;\n",
         "ERROR: The reference level given for event is not one of its levels.", 1012},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r =
            examples_test::program_runs("ovr_peltrax_multinomial").once(std::string("option_") + c.name, c.program);
        EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
        EXPECT_EQ(step_statuses(r.log), (std::vector<int>{c.status})) << r.log;
        EXPECT_EQ(examples_test::step_table(r.out, 1, "parameterestimates").exists, c.status < 1000);
    }
}

}  // namespace
