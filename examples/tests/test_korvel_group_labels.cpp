// A RANDOM statement with GROUP=: a variance for each level of the group,
// shown with a Group column in CovParms, SolutionR, MMEq and Coef, and ESTIMATE rows
// whose random part picks a level by GROUP coefficients, against lme4
// (korvel_group_estimate.{R,csv}); GROUP coefficients with two GROUP=
// effects are refused.
//
// With more than one random effect per subject the labels follow the columns
// as the fit lays them out (TYPE=VC: each effect's levels in turn; another
// type: each level's effects; a second statement after the first): a table
// of layouts against lme4, or REML written out where TYPE=UN's optimum has a
// G that is not positive definite (korvel_group_layouts.{R,csv}).
//
// RANDOM statements with different SUBJECT= effects (crossed, nested, and
// by value) label each random row by its own subject: a table of layouts by
// the columns they show, each row against lme4's mode of the subject its
// labels name (korvel_subject_columns.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

using examples_test::load_table;
using examples_test::Table;
using examples_test::table_number;

double reference(const std::string& quantity) {
    return examples_test::reference_in(
        std::filesystem::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_group_estimate.csv", "group", quantity);
}

const std::string kModel = "  class Subject Sex;\n  model distance = age Sex;\n";

TEST(KorvelGroupLabels, GroupColumnsAndTheEstimateOfOneLevel) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_korvel_group_labels")
        .once("group", "proc korvel data=orthodont mmeq;\n" + kModel +
                           "  random intercept / subject=Subject group=Sex solution;\n"
                           "  estimate 'F01' intercept 1 Sex 1 0 age 8 | intercept 1 / subject 1 group 1 0 e;\nrun;\n");
    const Table cp = load_table(r.out / "s1_covparms.csv");
    ASSERT_TRUE(cp.exists) << r.log;
    ASSERT_EQ(cp.rows.size(), 3u);
    const char* groups[] = {"Sex Female", "Sex Male", ""};
    const char* quantities[] = {"female", "male", "residual"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cp.cell(i, "Group"), groups[i]);
        EXPECT_NEAR(table_number(cp, i, "Estimate"), reference(quantities[i]), 1e-5 * reference(quantities[i]));
    }
    const Table sr = load_table(r.out / "s1_solutionr.csv");
    ASSERT_TRUE(sr.exists);
    EXPECT_EQ(sr.cell(0, "Subject"), "F01");
    EXPECT_EQ(sr.cell(0, "Group"), "Sex Female");
    EXPECT_EQ(sr.cell(1, "Group"), "Sex Male");
    // The equations and the ESTIMATE's coefficients: fixed rows (Intercept,
    // age, Sex Female, Sex Male) and the response row have no group, each
    // subject's two random rows the two levels.
    for (const char* name : {"s1_mmeq.csv", "s1_coef.csv"}) {
        const Table t = load_table(r.out / name);
        ASSERT_TRUE(t.exists) << name << r.log;
        ASSERT_GE(t.col("Group"), 0) << name;
        ASSERT_GE(t.rows.size(), 4u + 2u * 27u) << name;
        for (std::size_t i = 0; i < t.rows.size(); ++i) {
            const bool random = i >= 4 && i < 4 + 2 * 27;
            const std::string want = !random ? "" : (i - 4) % 2 == 0 ? "Sex Female" : "Sex Male";
            EXPECT_EQ(t.cell(i, "Group"), want) << name << " row " << i;
        }
    }
    const Table est = load_table(r.out / "s1_estimates.csv");
    ASSERT_TRUE(est.exists) << r.log;
    EXPECT_NEAR(table_number(est, 0, "Estimate"), reference("estimate"), 1e-6 * reference("estimate"));
}

// One GROUP= effect named by two statements is one effect: the refusal is
// for two different ones.
TEST(KorvelGroupLabels, GroupCoefficientsNeedOneGroupEffect) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_korvel_group_labels")
        .once("two_groups", "proc korvel data=orthodont_agec;\n  class Subject Sex agec;\n  model distance = age Sex;\n"
                            "  random intercept / subject=Subject group=Sex;\n"
                            "  random age / subject=Subject group=agec;\n"
                            "  estimate 'F01' intercept 1 | intercept 1 / subject 1 group 1 0;\nrun;\n");
    EXPECT_NE(r.log.find("GROUP coefficients need a single GROUP= effect"), std::string::npos) << r.log;
    EXPECT_FALSE(std::filesystem::exists(r.out / "s1_estimates.csv"));
}

// The layouts of GROUP=Sex with one or two random effects. Each G row is
// checked by its labels: the variance (and covariance) the reference gives
// the labelled effect and level; each SolutionR row of F01 and M01 holds the
// mode of its labelled column; MMEq labels its random rows as SolutionR does;
// the ESTIMATE of F01 at age 8 (GROUP 1 0, SUBJECT 1) puts its coefficients
// on F01's female columns in Coef and equals the reference.
struct Layout {
    const char* name;    // reference model
    const char* random;  // RANDOM statements
    const char* part;    // random part of the ESTIMATE
    int q;               // random columns per subject
    double rel;          // tolerance of the variances
};

void PrintTo(const Layout& c, std::ostream* os) { *os << c.name << ": " << c.random; }

class KorvelGroupLayouts : public ::testing::TestWithParam<Layout> {};

double layout_reference(const std::string& model, const std::string& quantity, const std::string& name) {
    return examples_test::reference_in(std::filesystem::path(OVR_EXAMPLES_DIR) /
                                           "tests/reference/korvel_group_layouts.csv",
                                       model, quantity, name);
}

// "Intercept|Female" from the Effect and Group cells of a row ("Sex Female"
// or "Female"; a blank Group cell gives "age|").
std::string column_key(const Table& t, std::size_t i) {
    std::string group = t.cell(i, "Group");
    if (group.rfind("Sex ", 0) == 0) group = group.substr(4);
    if (group == "<none>") group.clear();
    return t.cell(i, "Effect") + "|" + group;
}

TEST_P(KorvelGroupLayouts, LabelsFollowTheColumnsOfTheFit) {
    const Layout& c = GetParam();
    const std::string m = c.name;
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_korvel_group_labels")
        .once(std::string("layout_") + c.name,
              std::string("proc korvel data=orthodont mmeq;\n  class Subject Sex;\n  model distance = age Sex age*Sex;\n") +
                  c.random +
                  "  estimate 'F01 age8' intercept 1 Sex 1 0 age 8 age*Sex 8 0 | " + c.part +
                  " / subject 1 group 1 0 e;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.log;

    // G: q rows, each effect and level once, values by their labels.
    const Table g = load_table(r.out / "s1_g.csv");
    ASSERT_TRUE(g.exists) << r.log;
    ASSERT_EQ(g.rows.size(), std::size_t(c.q));
    const std::string path = (std::filesystem::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_group_layouts.csv").string();
    const std::map<std::string, double> all = examples_test::load_references({path});
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < g.rows.size(); ++i) {
        keys.push_back(column_key(g, i));
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(keys[j], keys[i]) << "G rows " << j << " and " << i;
    }
    for (std::size_t i = 0; i < keys.size(); ++i)
        for (std::size_t j = 0; j < keys.size(); ++j) {
            double want = 0;
            if (i == j) {
                want = layout_reference(m, "variance", keys[i]);
            } else {
                for (const std::string& name : {keys[i] + " " + keys[j], keys[j] + " " + keys[i]}) {
                    const auto it = all.find(m + "|covariance|" + name);
                    if (it != all.end()) want = it->second;
                }
            }
            EXPECT_NEAR(table_number(g, i, "Col" + std::to_string(j + 1)), want, c.rel * std::fabs(want) + 1e-7)
                << c.name << " G(" << keys[i] << ", " << keys[j] << ")";
        }

    // SolutionR: F01's and M01's rows against their modes; MMEq's random
    // rows carry the same labels.
    const Table sr = load_table(r.out / "s1_solutionr.csv");
    ASSERT_TRUE(sr.exists) << r.log;
    ASSERT_EQ(sr.rows.size(), std::size_t(27 * c.q));
    const Table mm = load_table(r.out / "s1_mmeq.csv");
    ASSERT_TRUE(mm.exists) << r.log;
    const std::size_t p = 6;  // Intercept, age, Sex (2), age*Sex (2)
    ASSERT_EQ(mm.rows.size(), p + 27 * std::size_t(c.q) + 1);
    int checked = 0;
    for (std::size_t i = 0; i < sr.rows.size(); ++i) {
        EXPECT_EQ(column_key(mm, p + i), column_key(sr, i)) << c.name << " MMEq row " << p + i;
        EXPECT_EQ(mm.cell(p + i, "Subject"), sr.cell(i, "Subject")) << c.name << " MMEq row " << p + i;
        const std::string subject = sr.cell(i, "Subject");
        if (subject != "F01" && subject != "M01") continue;
        const double want = layout_reference(m, "mode", subject + " " + column_key(sr, i));
        EXPECT_NEAR(table_number(sr, i, "Estimate"), want, 1e-4 * std::fabs(want) + 2e-6)
            << c.name << " " << subject << " " << column_key(sr, i);
        ++checked;
    }
    EXPECT_EQ(checked, 2 * c.q);

    // Coef: 1 on F01's female (or ungrouped) intercept, 8 on its age slope,
    // 0 on every other random column.
    const Table coef = load_table(r.out / "s1_coef.csv");
    ASSERT_TRUE(coef.exists) << r.log;
    ASSERT_EQ(coef.rows.size(), p + 27 * std::size_t(c.q));
    double sum = 0;
    for (std::size_t i = p; i < coef.rows.size(); ++i) {
        const std::string key = column_key(coef, i);
        double want = 0;
        if (coef.cell(i, "Subject") == "F01" && key.find("|Male") == std::string::npos)
            want = key.rfind("Intercept|", 0) == 0 ? 1 : std::string(c.part).find("age") != std::string::npos ? 8 : 0;
        EXPECT_EQ(table_number(coef, i, "Row1"), want) << c.name << " Coef row " << i << " " << key;
        sum += table_number(coef, i, "Row1");
    }
    EXPECT_GT(sum, 0);

    const Table est = load_table(r.out / "s1_estimates.csv");
    ASSERT_TRUE(est.exists) << r.log;
    const double want = layout_reference(m, "estimate", "");
    EXPECT_NEAR(table_number(est, 0, "Estimate"), want, 1e-6 * want) << c.name;
}

std::string layout_name(const ::testing::TestParamInfo<Layout>& info) {
    static const char* const kNames[] = {"OneEffect", "TwoEffectsVc", "TwoEffectsUn", "TwoStatementsOneGroup",
                                         "TwoStatementsBothGroup"};
    return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, KorvelGroupLayouts,
    ::testing::Values(
        Layout{"one", "  random intercept / subject=Subject group=Sex solution g;\n", "intercept 1", 2, 1e-4},
        Layout{"vc", "  random intercept age / subject=Subject group=Sex solution g;\n", "intercept 1 age 8", 4, 1e-4},
        Layout{"un", "  random intercept age / subject=Subject group=Sex type=un solution g;\n", "intercept 1 age 8", 4,
               1e-4},
        Layout{"two1",
               "  random intercept / subject=Subject group=Sex solution g;\n  random age / subject=Subject solution;\n",
               "intercept 1 age 8", 3, 1e-4},
        Layout{"vc",
               "  random intercept / subject=Subject group=Sex solution g;\n"
               "  random age / subject=Subject group=Sex solution;\n",
               "intercept 1 age 8", 4, 1e-4}),
    layout_name);

// The same model without SUBJECT= (the subject as a random effect): each
// structure's columns are its effect's levels, one per subject; the labels
// and the ESTIMATE follow them as on the subject road.
TEST(KorvelGroupLabels, TwoEffectsWithoutSubjectFollowTheirColumns) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_korvel_group_labels")
        .once("no_subject", "proc korvel data=orthodont;\n  class Subject Sex;\n  model distance = age Sex age*Sex;\n"
                            "  random Subject age*Subject / group=Sex solution;\n"
                            "  estimate 'F01 age8' intercept 1 Sex 1 0 age 8 age*Sex 8 0 | Subject 1 age*Subject 8"
                            " / group 1 0;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.log;
    const Table sr = load_table(r.out / "s1_solutionr.csv");
    ASSERT_TRUE(sr.exists) << r.log;
    ASSERT_EQ(sr.rows.size(), 4u * 27u);
    int checked = 0;
    for (std::size_t i = 0; i < sr.rows.size(); ++i) {
        const std::string subject = sr.cell(i, "Subject");
        if (subject != "F01" && subject != "M01") continue;
        std::string key = column_key(sr, i);
        key = (key.rfind("Subject|", 0) == 0 ? "Intercept" : "age") + key.substr(key.find('|'));
        const double want = layout_reference("vc", "mode", subject + " " + key);
        EXPECT_NEAR(table_number(sr, i, "Estimate"), want, 1e-4 * std::fabs(want) + 2e-6) << subject << " " << key;
        ++checked;
    }
    EXPECT_EQ(checked, 8);
    const Table est = load_table(r.out / "s1_estimates.csv");
    ASSERT_TRUE(est.exists) << r.log;
    const double want = layout_reference("vc", "estimate", "");
    EXPECT_NEAR(table_number(est, 0, "Estimate"), want, 1e-6 * want);
}

// The columns before Estimate of a saved table, with their headers.
std::vector<std::pair<std::string, std::string>> label_columns(const std::filesystem::path& csv) {
    std::vector<std::pair<std::string, std::string>> out;
    const Table meta = load_table(std::filesystem::path(csv.string() + ".meta"));
    for (std::size_t i = 0; i < meta.rows.size(); ++i) {
        if (meta.cell(i, "name") == "Estimate" || meta.cell(i, "name") == "Col1") break;
        if (meta.cell(i, "name") == "Row") continue;
        out.emplace_back(meta.cell(i, "name"), meta.cell(i, "label"));
    }
    return out;
}

// nested.csv with numeric codes instead of the block and plot names (block
// 3, plot 32 for B3P2), for SUBJECT= effects taken by value.
std::filesystem::path nested_codes(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::ifstream in(std::filesystem::path(OVR_EXAMPLES_DIR) / "data/nested.csv");
    std::ofstream out(dir / "nested_codes.csv");
    std::string line;
    std::getline(in, line);
    out << "block,plot,x,y\n";
    while (std::getline(in, line)) {
        // B3,B3P2,x,y
        const std::size_t c = line.find(',');
        const std::string block = line.substr(1, c - 1);
        const std::string plot =
            line.substr(line.find('P', c) + 1, line.find(',', c + 1) - line.find('P', c) - 1);
        out << block << "," << block << plot << line.substr(line.find(',', c + 1)) << "\n";
    }
    return dir;
}

// The lme4 name of the subject a random row's labels name ("Subject 308",
// "plot B1P2").
using SubjectKey = std::string (*)(const Table&, std::size_t);

std::string crossed_key(const Table& t, std::size_t i) {
    return t.cell(i, "Subject").empty() ? "Days " + t.cell(i, "Days")
                                        : "Subject " + t.cell(i, "Subject");
}
std::string nested_key(const Table& t, std::size_t i) {
    return t.cell(i, "plot").empty() ? "block " + t.cell(i, "block") : "plot " + t.cell(i, "plot");
}
// By value the subjects are numbered in data order: block k is Bk, plot j
// the j-th plot of the file (three to a block).
std::string by_value_key(const Table& t, std::size_t i) {
    if (t.cell(i, "Sub1").empty()) return "block B" + t.cell(i, "Sub0");
    const int j = std::stoi(t.cell(i, "Sub1")) - 1;
    return "plot B" + std::to_string(j / 3 + 1) + "P" + std::to_string(j % 3 + 1);
}

struct SubjectLayout {
    const char* name;
    const char* program;
    const char* model;  // reference model
    bool codes;         // on nested_codes.csv
    std::vector<std::pair<std::string, std::string>>
        columns;  // label columns of SolutionR: name, header
    std::size_t rows;
    SubjectKey key;
};

void PrintTo(const SubjectLayout& c, std::ostream* os) { *os << c.name; }

class KorvelSubjectColumns : public ::testing::TestWithParam<SubjectLayout> {};

TEST_P(KorvelSubjectColumns, EveryRandomRowNamesItsSubject) {
    const SubjectLayout& c = GetParam();
    examples_test::ProgramRuns& runs = examples_test::program_runs("ovr_korvel_group_labels");
    examples_test::ProgramRun r;
    r.out = runs.run(std::string("subjects_") + c.name,
                     std::string("proc korvel ") + c.program + "run;\n", &r.status,
                     c.codes ? nested_codes(runs.root() / "codes") : std::filesystem::path());
    ASSERT_EQ(r.status, 0);
    const Table sr = load_table(r.out / "s1_solutionr.csv");
    ASSERT_TRUE(sr.exists);
    EXPECT_EQ(label_columns(r.out / "s1_solutionr.csv"), c.columns);
    ASSERT_EQ(sr.rows.size(), c.rows);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < sr.rows.size(); ++i) {
        const std::string key = c.key(sr, i);
        EXPECT_TRUE(seen.insert(key).second) << c.name << " row " << i << " repeats " << key;
        const double want = examples_test::reference_in(
            std::filesystem::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_subject_columns.csv",
            c.model, "mode", key);
        EXPECT_NEAR(table_number(sr, i, "Estimate"), want, 1e-4 * std::fabs(want) + 1e-5)
            << c.name << " " << key;
    }
    // MMEq and G carry the same labels: MMEq's random rows follow the fixed
    // ones, G's rows are the first subject's.
    const Table mm = load_table(r.out / "s1_mmeq.csv");
    ASSERT_TRUE(mm.exists);
    EXPECT_EQ(label_columns(r.out / "s1_mmeq.csv"), c.columns);
    const std::size_t p = mm.rows.size() - 1 - sr.rows.size();
    for (std::size_t i = 0; i < sr.rows.size(); ++i)
        EXPECT_EQ(c.key(mm, p + i), c.key(sr, i)) << c.name << " " << i;
    const Table g = load_table(r.out / "s1_g.csv");
    ASSERT_TRUE(g.exists);
    EXPECT_EQ(label_columns(r.out / "s1_g.csv"), c.columns);
    for (std::size_t i = 0; i < g.rows.size(); ++i)
        EXPECT_EQ(c.key(g, i), c.key(sr, i)) << c.name << " G " << i;
}

const char* subject_layout_name(const ::testing::TestParamInfo<SubjectLayout>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, KorvelSubjectColumns,
    ::testing::Values(
        SubjectLayout{
            "Crossed",
            "data=sleepstudy mmeq;\n  class Subject Days;\n  model Reaction = ;\n"
            "  random intercept / subject=Subject s g;\n  random intercept / subject=Days s;\n",
            "crossed",
            false,
            {{"Effect", "Effect"}, {"Subject", "Subject"}, {"Days", "Days"}},
            28,
            crossed_key},
        SubjectLayout{
            "CrossedSparse",
            "data=sleepstudy sparse mmeq;\n  class Subject Days;\n  model Reaction = ;\n"
            "  random intercept / subject=Subject s g;\n  random intercept / subject=Days s;\n",
            "crossed",
            false,
            {{"Effect", "Effect"}, {"Subject", "Subject"}, {"Days", "Days"}},
            28,
            crossed_key},
        SubjectLayout{"Nested",
                      "data=nested mmeq;\n  class block plot;\n  model y = x;\n"
                      "  random intercept / subject=block s g;\n  random intercept / "
                      "subject=plot(block) s;\n",
                      "nested",
                      false,
                      {{"Effect", "Effect"}, {"block", "block"}, {"plot", "plot"}},
                      32,
                      nested_key},
        SubjectLayout{"NestedInnerFirst",
                      "data=nested mmeq;\n  class block plot;\n  model y = x;\n"
                      "  random intercept / subject=plot(block) s g;\n  random intercept / "
                      "subject=block s;\n",
                      "nested",
                      false,
                      {{"Effect", "Effect"}, {"block", "block"}, {"plot", "plot"}},
                      32,
                      nested_key},
        SubjectLayout{
            "ByValue",
            "data=nested_codes mmeq;\n  model y = x;\n"
            "  random intercept / subject=block s g;\n  random intercept / subject=plot s;\n",
            "nested",
            true,
            {{"Effect", "Effect"}, {"Sub0", "Subject1"}, {"Sub1", "Subject2"}},
            32,
            by_value_key}),
    subject_layout_name);

}  // namespace
