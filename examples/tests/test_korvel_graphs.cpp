// Residual panels through the whole host: one SVG graph per PLOTS= request
// and variant, drawn from a hidden "Residuals" data object whose rows are the
// observations' predictions and residuals of the reference fit
// (korvel_predictions_reference.csv: lme4 and formulas written out in R on
// all 180 sleepstudy rows), or with UNPACK its four plots apart; box plots by the levels of the SUBJECT= effect
// of the residuals, studentized residuals or the response; MAXPOINTS= below
// the observations draws none. Grouped-data box plots show, per CLASS
// variable of a main effect, the response and the residuals of lme4's fit
// (korvel_grouped_box_reference.csv) by level, in runs of NPANEL= levels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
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

const examples_test::ProgramRuns& kRuns = examples_test::program_runs("ovr_graphs");

// Runs a one-step program on the example data; returns its output folder.
fs::path run_program(const std::string& name, const std::string& text, int* status) {
    return kRuns.run(name, text, status);
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const char* const kProgram = "proc korvel data=sleepstudy plots=(residualpanel studentpanel(marginal) pearsonpanel(conditional));\n"
                             "  class Subject;\n  model Reaction = Days;\n"
                             "  random intercept Days / subject=Subject type=un;\nrun;\n";

TEST(KorvelGraphs, ResidualPanelsDrawTheFitsResiduals) {
    int status = 0;
    const fs::path out = run_program("panels", kProgram, &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const Table ref = load_table(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_predictions_reference.csv");
    const Table data = load_table(fs::path(OVR_EXAMPLES_DIR) / "data/sleepstudy.csv");
    ASSERT_EQ(ref.rows.size(), 180u);
    ASSERT_EQ(data.rows.size(), 180u);
    // Marginal panels first (raw, then studentized), then the conditional ones.
    struct Panel {
        const char* data_object;
        const char* graph;
        const char* title;
        std::function<double(size_t)> residual;
    };
    auto y = [&](size_t i) { return std::stod(data.cell(i, "Reaction")); };
    auto r = [&](size_t i, const char* c) { return std::stod(ref.cell(i, c)); };
    const Panel panels[] = {
        {"s1_residuals.csv", "ResidualPanel-1.svg", "Residuals for Reaction",
         [&](size_t i) { return y(i) - r(i, "pred_m"); }},
        {"s1_residuals_2.csv", "StudentPanel-1.svg", "Studentized Residuals for Reaction",
         [&](size_t i) { return r(i, "student_m"); }},
        {"s1_residuals_3.csv", "ResidualPanel-2.svg", "Conditional Residuals for Reaction",
         [&](size_t i) { return y(i) - r(i, "pred_c"); }},
        {"s1_residuals_4.csv", "PearsonPanel-1.svg", "Conditional Pearson Residuals for Reaction",
         [&](size_t i) { return r(i, "pearson_c"); }},
    };
    const char* const pred_column[] = {"pred_m", "pred_m", "pred_c", "pred_c"};
    int k = 0;
    for (const Panel& p : panels) {
        const Table t = load_table(out / p.data_object);
        ASSERT_EQ(t.rows.size(), 180u) << p.data_object;
        double sum = 0, sum2 = 0;
        for (size_t i = 0; i < 180; ++i) {
            EXPECT_EQ(std::stod(t.cell(i, "Observation")), double(i + 1));
            const double pred = r(i, pred_column[k]);
            EXPECT_NEAR(std::stod(t.cell(i, "Pred")), pred, 1e-6 * std::fabs(pred)) << p.data_object << " " << i;
            EXPECT_NEAR(std::stod(t.cell(i, "Resid")), p.residual(i), 2e-5 * (1 + std::fabs(p.residual(i))))
                << p.data_object << " " << i;
            sum += p.residual(i);
            sum2 += p.residual(i) * p.residual(i);
        }
        const double sd = std::sqrt((sum2 - sum * sum / 180) / 179);
        const std::string svg = read_text(out / "graphs" / p.graph);
        ASSERT_FALSE(svg.empty()) << p.graph;
        EXPECT_NE(svg.find(p.title), std::string::npos) << p.graph;
        // The fourth cell: the residuals' summary (six digits) and the fit
        // statistics of the FitStatistics table (eight digits).
        EXPECT_NE(svg.find(">Observations  180<"), std::string::npos) << p.graph;
        auto shown = [&](const std::string& label) {
            const size_t at = svg.find(">" + label + "  ");
            EXPECT_NE(at, std::string::npos) << p.graph << " " << label;
            return at == std::string::npos ? std::nan("") : std::stod(svg.substr(at + label.size() + 3, 16));
        };
        EXPECT_NEAR(shown("Std Dev"), sd, 1e-5 * sd) << p.graph;
        EXPECT_NEAR(shown("Mean"), sum / 180, 1e-5 * std::max(1.0, std::fabs(sum / 180))) << p.graph;
        const Table fit = load_table(out / "s1_fitstatistics.csv");
        for (size_t row = 0; row < 4; ++row) {
            const double want = std::stod(fit.cell(row, "Value"));
            const char* const labels[] = {"Objective", "AIC", "AICC", "BIC"};
            EXPECT_NEAR(shown(labels[row]), want, 1e-7 * want) << p.graph << " " << labels[row];
        }
        EXPECT_EQ(svg.find("fill-opacity:0.25;stroke:#333"), std::string::npos) << p.graph;  // no box
        ++k;
    }
    std::set<std::string> graphs;
    for (const auto& e : fs::directory_iterator(out / "graphs")) graphs.insert(e.path().filename().string());
    EXPECT_EQ(graphs, (std::set<std::string>{"ResidualPanel-1.svg", "ResidualPanel-2.svg", "StudentPanel-1.svg",
                                             "PearsonPanel-1.svg"}));
    // The report inlines every graph.
    const std::string html = read_text(out / "panels.html");
    EXPECT_NE(html.find("Conditional Residuals for Reaction"), std::string::npos);
}

TEST(KorvelGraphs, BoxPlotsBySubjectLevels) {
    const Table ref = load_table(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_predictions_reference.csv");
    const Table data = load_table(fs::path(OVR_EXAMPLES_DIR) / "data/sleepstudy.csv");
    ASSERT_EQ(ref.rows.size(), 180u);
    auto y = [&](size_t i) { return std::stod(data.cell(i, "Reaction")); };
    auto r = [&](size_t i, const char* c) { return std::stod(ref.cell(i, c)); };
    struct Case {
        const char* name;
        const char* option;
        const char* title;
        std::function<double(size_t)> value;
    };
    const Case cases[] = {
        {"conditional", "boxplot", "Conditional Residuals by Subject",
         [&](size_t i) { return y(i) - r(i, "pred_c"); }},
        {"student", "boxplot(marginal student)", "Studentized Residuals by Subject",
         [&](size_t i) { return r(i, "student_m"); }},
        {"observed", "boxplot(marginal observed)", "Response by Subject", [&](size_t i) { return y(i); }},
    };
    for (const Case& c : cases) {
        int status = 0;
        const std::string program = std::string("proc korvel data=sleepstudy plots=") + c.option +
                                    ";\n  class Subject;\n  model Reaction = Days;\n"
                                    "  random intercept Days / subject=Subject type=un;\nrun;\n";
        const fs::path out = run_program(std::string("box_") + c.name, program, &status);
        EXPECT_LE(status, host::cli::kExitWarnings) << c.name << ", see " << out;
        // Days is continuous: the Subject effect is the only one with levels.
        const Table t = load_table(out / "s1_boxplotdata.csv");
        ASSERT_EQ(t.rows.size(), 180u) << c.name;
        EXPECT_FALSE(fs::exists(out / "s1_boxplotdata_2.csv")) << c.name;
        for (size_t i = 0; i < 180; ++i) {
            EXPECT_EQ(t.cell(i, "Level"), data.cell(i, "Subject")) << c.name << " " << i;
            EXPECT_NEAR(std::stod(t.cell(i, "Value")), c.value(i), 2e-5 * (1 + std::fabs(c.value(i))))
                << c.name << " " << i;
        }
        const std::string svg = read_text(out / "graphs" / "BoxPlot-1.svg");
        EXPECT_NE(svg.find(c.title), std::string::npos) << c.name;
    }
    // NPANEL=5: one data object of all 180 rows, drawn as four graphs of 5,
    // 5, 5 and 3 subjects in the order they first appear.
    int status = 0;
    const fs::path out = run_program("box_npanel",
                                     "proc korvel data=sleepstudy plots=boxplot(conditional npanel=5);\n  class Subject;\n"
                                     "  model Reaction = Days;\n  random intercept / subject=Subject;\nrun;\n",
                                     &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const Table t = load_table(out / "s1_boxplotdata.csv");
    ASSERT_EQ(t.rows.size(), 180u);
    EXPECT_FALSE(fs::exists(out / "s1_boxplotdata_2.csv"));
    std::vector<std::string> subjects;
    for (size_t i = 0; i < 180; ++i) {
        EXPECT_EQ(t.cell(i, "Level"), data.cell(i, "Subject")) << i;
        if (std::find(subjects.begin(), subjects.end(), t.cell(i, "Level")) == subjects.end())
            subjects.push_back(t.cell(i, "Level"));
    }
    ASSERT_EQ(subjects.size(), 18u);
    for (size_t k = 0; k < 4; ++k) {
        const std::string svg = read_text(out / "graphs" / ("BoxPlot-" + std::to_string(k + 1) + ".svg"));
        ASSERT_FALSE(svg.empty()) << k;
        for (size_t j = 0; j < subjects.size(); ++j)
            EXPECT_EQ(svg.find(">" + subjects[j] + "<") != std::string::npos, j / 5 == k) << k << " " << subjects[j];
    }
    EXPECT_FALSE(fs::exists(out / "graphs" / "BoxPlot-5.svg"));
}

// Box plots by the levels of a RANDOM effect, of a REPEATED effect (not
// their SUBJECT= effects), of a REPEATED SUBJECT= effect and of the GROUP=
// effects of REPEATED and RANDOM, here of the observed responses so that the
// data are the truth; with no set named every set is drawn, fixed effects
// first. The rows come ordered by level.
TEST(KorvelGraphs, BoxPlotsByRandomAndRepeatedEffects) {
    struct Case {
        const char* name;
        const char* program;
        const char* data;      // data set of the run
        const char* level;     // its column the levels come from
        const char* response;  // its column plotted
        int object;            // the data object of that effect (1-based)
        int objects;           // data objects of the run
        bool by_number = false;  // USEINDEX: the level's number in sorted order
    };
    const Case cases[] = {
        {"random", "proc korvel data=splitplot plots=boxplot(marginal observed random);\n  class wp A B;\n"
                   "  model y = A B A*B;\n  random wp;\nrun;\n",
         "splitplot", "wp", "y", 1, 1},
        {"all_sets", "proc korvel data=splitplot plots=boxplot(marginal observed);\n  class wp A B;\n"
                     "  model y = A B A*B;\n  random wp;\nrun;\n",
         "splitplot", "wp", "y", 4, 4},
        {"repeated", "proc korvel data=orthodont plots=boxplot(marginal observed repeated);\n"
                     "  class Subject Sex age;\n  model distance = Sex age;\n"
                     "  repeated age / subject=Subject type=cs;\nrun;\n",
         "orthodont", "age", "distance", 1, 1},
        {"repeated_subject", "proc korvel data=orthodont plots=boxplot(marginal observed subject);\n"
                             "  class Subject Sex age;\n  model distance = Sex age;\n"
                             "  repeated age / subject=Subject type=cs;\nrun;\n",
         "orthodont", "Subject", "distance", 1, 1},
        {"repeated_group", "proc korvel data=orthodont plots=boxplot(marginal observed group);\n"
                           "  class Subject Sex age;\n  model distance = age;\n"
                           "  repeated age / subject=Subject type=cs group=Sex;\nrun;\n",
         "orthodont", "Sex", "distance", 1, 1},
        {"random_group", "proc korvel data=orthodont plots=boxplot(marginal observed group);\n"
                         "  class Subject Sex;\n  model distance = age;\n"
                         "  random intercept / subject=Subject group=Sex;\nrun;\n",
         "orthodont", "Sex", "distance", 1, 1},
        // Every set: age as fixed and as REPEATED effect, the SUBJECT=, then the GROUP= effect.
        {"group_all_sets", "proc korvel data=orthodont plots=boxplot(marginal observed);\n"
                           "  class Subject Sex age;\n  model distance = age;\n"
                           "  repeated age / subject=Subject type=cs group=Sex;\nrun;\n",
         "orthodont", "Sex", "distance", 4, 4},
        {"useindex", "proc korvel data=orthodont plots=boxplot(marginal observed subject useindex);\n"
                     "  class Subject Sex age;\n  model distance = Sex age;\n"
                     "  repeated age / subject=Subject type=cs;\nrun;\n",
         "orthodont", "Subject", "distance", 1, 1, true},
    };
    for (const Case& c : cases) {
        int status = 0;
        const fs::path out = run_program(std::string("box_") + c.name, c.program, &status);
        EXPECT_LE(status, host::cli::kExitWarnings) << c.name << ", see " << out;
        const Table data = load_table(fs::path(OVR_EXAMPLES_DIR) / "data" / (std::string(c.data) + ".csv"));
        auto object = [&](int k) {
            return out / (k == 1 ? std::string("s1_boxplotdata.csv") : "s1_boxplotdata_" + std::to_string(k) + ".csv");
        };
        const Table t = load_table(object(c.object));
        ASSERT_EQ(t.rows.size(), data.rows.size()) << c.name;
        std::set<std::string> sorted;
        for (size_t i = 0; i < data.rows.size(); ++i) sorted.insert(data.cell(i, c.level));
        auto shown = [&](const std::string& level) {
            if (!c.by_number) return level;
            return std::to_string(std::distance(sorted.begin(), sorted.find(level)) + 1);
        };
        // The rows come level by level, each level's observations in data
        // order, every observation once.
        std::set<size_t> seen;
        std::set<std::string> finished;
        std::string current;
        size_t previous = 0;
        for (size_t i = 0; i < t.rows.size(); ++i) {
            const size_t k = size_t(std::stod(t.cell(i, "Observation"))) - 1;
            ASSERT_LT(k, data.rows.size()) << c.name;
            seen.insert(k);
            EXPECT_EQ(t.cell(i, "Level"), shown(data.cell(k, c.level))) << c.name << " " << i;
            EXPECT_EQ(std::stod(t.cell(i, "Value")), std::stod(data.cell(k, c.response))) << c.name << " " << i;
            if (i == 0 || t.cell(i, "Level") != current) {
                if (i > 0) finished.insert(current);
                current = t.cell(i, "Level");
                EXPECT_EQ(finished.count(current), 0u) << c.name << " " << i;
            } else {
                EXPECT_GT(k, previous) << c.name << " " << i;
            }
            previous = k;
        }
        EXPECT_EQ(seen.size(), data.rows.size()) << c.name;
        EXPECT_FALSE(fs::exists(object(c.objects + 1))) << c.name;
        const std::string svg = read_text(out / "graphs" / ("BoxPlot-" + std::to_string(c.object) + ".svg"));
        EXPECT_NE(svg.find(std::string("Response by ") + c.level), std::string::npos) << c.name;
    }
}

// UNPACK: the panel's plots as graphs of their own, the box plot among them
// only with BOX; a panel with BOX draws the box plot in its fourth cell in
// place of the summary.
TEST(KorvelGraphs, UnpackDrawsThePanelsPlotsApart) {
    int status = 0;
    const std::string model = "  class Subject;\n  model Reaction = Days;\n  random intercept / subject=Subject;\nrun;\n";
    const fs::path plain =
        run_program("unpack_plain", "proc korvel data=sleepstudy plots(unpack)=studentpanel(marginal);\n" + model,
                    &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << plain;
    std::set<std::string> three;
    for (const auto& e : fs::directory_iterator(plain / "graphs")) three.insert(e.path().filename().string());
    EXPECT_EQ(three, (std::set<std::string>{"StudentByPredicted-1.svg", "StudentHistogram-1.svg",
                                            "StudentQQplot-1.svg"}));
    const fs::path boxed =
        run_program("unpack_box", "proc korvel data=sleepstudy plots=(studentpanel(marginal box)"
                                  " residualpanel(marginal box));\n" + model,
                    &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << boxed;
    for (const char* g : {"StudentPanel-1.svg", "ResidualPanel-1.svg"}) {
        const std::string svg = read_text(boxed / "graphs" / g);
        ASSERT_FALSE(svg.empty()) << g;
        EXPECT_EQ(svg.find(">Observations  "), std::string::npos) << g;
        EXPECT_EQ(svg.find(">AIC  "), std::string::npos) << g;
        EXPECT_NE(svg.find("fill-opacity:0.25;stroke:#333"), std::string::npos) << g;  // the box
    }
    const fs::path out = run_program("unpack",
                                     "proc korvel data=sleepstudy plots(unpack)=studentpanel(marginal box);\n" + model,
                                     &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    std::set<std::string> graphs;
    for (const auto& e : fs::directory_iterator(out / "graphs")) graphs.insert(e.path().filename().string());
    EXPECT_EQ(graphs, (std::set<std::string>{"StudentByPredicted-1.svg", "StudentHistogram-1.svg",
                                             "StudentQQplot-1.svg", "StudentBoxplot-1.svg"}));
    for (const std::string& g : graphs)
        EXPECT_NE(read_text(out / "graphs" / g).find("Studentized Residuals for Reaction"), std::string::npos) << g;
    EXPECT_NE(read_text(out / "graphs" / "StudentBoxplot-1.svg").find("Observations: 180"), std::string::npos);
    // Residuals by predicted value: one marker per observation, the zero line
    // and the axis labels of its own template.
    const std::string scatter = read_text(out / "graphs" / "StudentByPredicted-1.svg");
    size_t markers = 0;
    for (size_t at = scatter.find("<circle"); at != std::string::npos; at = scatter.find("<circle", at + 1)) ++markers;
    EXPECT_EQ(markers, 180u);
    EXPECT_NE(scatter.find(">Predicted<"), std::string::npos);
    EXPECT_NE(scatter.find(">Studentized Residual<"), std::string::npos);
}

TEST(KorvelGraphs, MaxPointsBelowTheObservationsDrawsNoPanel) {
    int status = 0;
    std::string program = kProgram;
    program.replace(program.find("plots="), 6, "plots(maxpoints=100)=");
    const fs::path out = run_program("maxpoints", program, &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    EXPECT_FALSE(fs::exists(out / "graphs"));
    EXPECT_FALSE(fs::exists(out / "s1_residuals.csv"));
}

// GROUPEDBOXPLOT(NPANEL=2) on the split plot: A and B (MODEL main effects,
// 3 levels each, A*B is no main effect) and wp (the RANDOM effect, 12
// levels), in runs of two levels: 2 + 2 + 6 "GroupedData" objects per
// variant. The marginal variant draws the response and the residuals of each
// run, the conditional one the residuals; the graphs are numbered on from
// BoxPlot1 across effects and variants.
TEST(KorvelGraphs, GroupedDataBoxPlotsByMainEffectLevels) {
    const Table ref = load_table(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_grouped_box_reference.csv");
    ASSERT_EQ(ref.rows.size(), 33u);
    int status = 0;
    const fs::path out = run_program("grouped_box",
                                     "proc korvel data=splitplot plots=groupedboxplot(npanel=2);\n  class wp A B;\n"
                                     "  model y = A B A*B;\n  random wp;\nrun;\n",
                                     &status);
    ASSERT_LE(status, host::cli::kExitWarnings) << "see " << out;
    struct Run {
        const char* effect;
        std::vector<std::string> levels;
    };
    std::vector<Run> runs = {{"A", {"1", "2"}}, {"A", {"3"}}, {"B", {"1", "2"}}, {"B", {"3"}}};
    for (int k = 1; k <= 12; k += 2) {
        const auto name = [](int i) { return std::to_string((i - 1) / 4 + 1) + "_" + std::to_string((i - 1) % 4 + 1); };
        runs.push_back({"wp", {name(k), name(k + 1)}});
    }
    int object = 0;
    for (const int variant : {0, 1}) {
        const char* pred = variant == 0 ? "pred_m" : "pred_c";
        for (const Run& run : runs) {
            ++object;
            SCOPED_TRACE(std::to_string(object) + " " + run.effect);
            const Table t = load_table(out / (object == 1 ? std::string("s1_groupeddata.csv")
                                                          : "s1_groupeddata_" + std::to_string(object) + ".csv"));
            ASSERT_TRUE(t.exists) << out;
            EXPECT_EQ(t.columns, (std::vector<std::string>{"Subject", "Observation", run.effect, "Observed", "Pred",
                                                           "Residual"}));
            // The rows of each level of the run, in observation order.
            std::vector<size_t> want;
            for (const std::string& level : run.levels)
                for (size_t i = 0; i < ref.rows.size(); ++i)
                    if (ref.cell(i, run.effect) == level) want.push_back(i);
            ASSERT_EQ(t.rows.size(), want.size());
            for (size_t r = 0; r < want.size(); ++r) {
                const size_t i = want[r];
                EXPECT_EQ(std::stod(t.cell(r, "Observation")), double(i + 1)) << r;
                EXPECT_EQ(t.cell(r, run.effect), ref.cell(i, run.effect)) << r;
                EXPECT_EQ(std::stod(t.cell(r, "Observed")), std::stod(ref.cell(i, "y"))) << r;
                const double p = std::stod(ref.cell(i, pred));
                EXPECT_NEAR(std::stod(t.cell(r, "Pred")), p, 1e-5 * (1 + std::fabs(p))) << r;
                EXPECT_NEAR(std::stod(t.cell(r, "Residual")), std::stod(ref.cell(i, "y")) - p, 1e-5) << r;
            }
        }
    }
    EXPECT_FALSE(fs::exists(out / ("s1_groupeddata_" + std::to_string(object + 1) + ".csv")));
    // 10 runs x 2 graphs marginal, 10 x 1 conditional.
    for (int g = 1; g <= 30; ++g)
        EXPECT_TRUE(fs::exists(out / "graphs" / ("BoxPlot" + std::to_string(g) + "-1.svg"))) << g;
    EXPECT_FALSE(fs::exists(out / "graphs" / "BoxPlot31-1.svg"));
    const std::string first = read_text(out / "graphs" / "BoxPlot1-1.svg");
    EXPECT_NE(first.find("Distribution of y by A"), std::string::npos);
    EXPECT_NE(first.find(">1<"), std::string::npos);
    EXPECT_EQ(first.find(">3<"), std::string::npos);
    EXPECT_NE(read_text(out / "graphs" / "BoxPlot2-1.svg").find("Distribution of Residual by A"), std::string::npos);
    EXPECT_NE(read_text(out / "graphs" / "BoxPlot21-1.svg").find("Distribution of Conditional Residual by A"),
              std::string::npos);
}

// A model whose only CLASS variable is part of an interaction and of no
// main effect has no grouped-data box plots; the step still ends well.
TEST(KorvelGraphs, GroupedDataBoxPlotsNeedAMainEffect) {
    int status = 0;
    const fs::path out = run_program("grouped_box_none",
                                     "proc korvel data=orthodont plots=groupedboxplot(marginal);\n  class Sex;\n"
                                     "  model distance = age age*Sex;\nrun;\n",
                                     &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    EXPECT_FALSE(fs::exists(out / "s1_groupeddata.csv"));
    EXPECT_FALSE(fs::exists(out / "graphs" / "BoxPlot1-1.svg"));
    EXPECT_TRUE(fs::exists(out / "s1_fitstatistics.csv"));
}

}  // namespace

namespace {

size_t occurrences(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// Type-7 quantile of sorted values (linear between order statistics).
double quantile7(const std::vector<double>& v, double p) {
    const double h = (double(v.size()) - 1) * p;
    const size_t lo = size_t(std::floor(h));
    return lo + 1 < v.size() ? v[lo] + (h - double(lo)) * (v[lo + 1] - v[lo]) : v[lo];
}

}  // namespace

// GROUPEDBOXPLOT(FILL DATALABEL) by Days (as a CLASS variable) on the sleep
// study, its first two graphs (response, residual): the boxes are
// filled (hollow without FILL), and each value beyond 1.5 interquartile
// ranges from its level's quartiles carries its observation number; no
// other observation is labelled.
TEST(KorvelGraphs, GroupedBoxPlotsFillAndLabelTheirOutliers) {
    int status = 0;
    const std::string model = "  class Subject Days;\n  model Reaction = Days;\n  random Subject;\nrun;\n";
    const fs::path out = run_program(
        "grouped_fill", "proc korvel data=sleepstudy plots=groupedboxplot(marginal fill datalabel);\n" + model, &status);
    ASSERT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const fs::path plain =
        run_program("grouped_plain", "proc korvel data=sleepstudy plots=groupedboxplot(marginal);\n" + model, &status);
    ASSERT_LE(status, host::cli::kExitWarnings) << "see " << plain;
    const Table t = load_table(out / "s1_groupeddata.csv");
    ASSERT_EQ(t.rows.size(), 180u) << "see " << out;
    size_t labelled = 0;
    for (const auto& [graph, column] : {std::pair{1, "Observed"}, std::pair{2, "Residual"}}) {
        const std::string name = "BoxPlot" + std::to_string(graph) + "-1.svg";
        const std::string svg = read_text(out / "graphs" / name);
        const std::string hollow = read_text(plain / "graphs" / name);
        ASSERT_FALSE(svg.empty() || hollow.empty()) << name;
        EXPECT_EQ(occurrences(svg, "fill-opacity:0.25;stroke:#333"), 10u) << name;
        EXPECT_EQ(occurrences(hollow, "fill-opacity:0.25;stroke:#333"), 0u) << name;
        std::map<std::string, std::vector<std::pair<double, std::string>>> by_level;
        for (size_t r = 0; r < t.rows.size(); ++r)
            by_level[t.cell(r, "Days")].push_back({std::stod(t.cell(r, column)), t.cell(r, "Observation")});
        for (auto& [level, rows] : by_level) {
            std::vector<double> v;
            for (const auto& r : rows) v.push_back(r.first);
            std::sort(v.begin(), v.end());
            const double q1 = quantile7(v, 0.25), q3 = quantile7(v, 0.75);
            for (const auto& [value, obs] : rows) {
                const bool outside = value < q1 - 1.5 * (q3 - q1) || value > q3 + 1.5 * (q3 - q1);
                const std::string mark = "text-anchor=\"start\" font-size=\"10\">" + obs + "</text>";
                EXPECT_EQ(svg.find(mark) != std::string::npos, outside) << name << " " << obs;
                EXPECT_EQ(hollow.find(mark), std::string::npos);
                labelled += outside ? 1 : 0;
            }
        }
    }
    EXPECT_GT(labelled, 0u);
}

namespace {

// The residuals scaled by the Cholesky root of V: PLOTS=VCIRYPANEL, and
// MODEL VCIRY's default panel, draw the marginal residuals' data object
// with OUTPM='s ScaledResid as its residuals; UNPACK draws its plots apart.
TEST(KorvelGraphs, ScaledResidualPanel) {
    struct Case {
        const char* name;
        const char* plots;
        std::set<std::string> graphs;
    };
    const Case cases[] = {
        {"vciry_requested", " plots=vcirypanel", {"VCIRYPanel-1.svg"}},
        {"vciry_default", "", {"VCIRYPanel-1.svg"}},
        {"vciry_unpacked", " plots(only)=vcirypanel(unpack)",
         {"ScaledByPredicted-1.svg", "ScaledHistogram-1.svg", "ScaledQQplot-1.svg"}},
    };
    for (const Case& c : cases) {
        int status = 0;
        const fs::path out = run_program(c.name,
                                         std::string("proc korvel data=sleepstudy") + c.plots +
                                             ";\n  class Subject;\n  model Reaction = Days / vciry outpm=pm;\n"
                                             "  random intercept Days / subject=Subject type=un;\nrun;\n",
                                         &status);
        EXPECT_LE(status, host::cli::kExitWarnings) << c.name << ", see " << out;
        std::set<std::string> graphs;
        for (const auto& e : fs::directory_iterator(out / "graphs")) graphs.insert(e.path().filename().string());
        for (const std::string& g : c.graphs) EXPECT_EQ(graphs.count(g), 1u) << c.name << " " << g;
        const Table pm = load_table(out / "pm.csv");
        ASSERT_EQ(pm.rows.size(), 180u) << c.name;
        // The scaled residuals' object: the last Residuals object of the step.
        fs::path object;
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().filename().string().rfind("s1_residuals", 0) == 0 && e.path().extension() == ".csv" &&
                (object.empty() || e.path().filename().string() > object.filename().string()))
                object = e.path();
        const Table t = load_table(object);
        ASSERT_EQ(t.rows.size(), 180u) << c.name << " " << object;
        for (size_t i = 0; i < 180; ++i) {
            const double want = std::stod(pm.cell(i, "ScaledResid"));
            EXPECT_NEAR(std::stod(t.cell(i, "Resid")), want, 1e-9 * (1 + std::fabs(want))) << c.name << " " << i;
        }
        if (c.graphs.count("VCIRYPanel-1.svg")) {
            const std::string svg = read_text(out / "graphs" / "VCIRYPanel-1.svg");
            EXPECT_NE(svg.find("Scaled Residuals for Reaction"), std::string::npos) << c.name;
        }
    }
}

}  // namespace

namespace {

// The ID statement labels the rows of the residuals' data object: one column
// L1 .. L5 per ID variable (the first five), numeric or text as the variable
// is, holding the values of the observation the row belongs to; rows of
// observations without a response are left out and the labels stay with
// their own rows. Without an ID statement there are no such columns.
TEST(KorvelGraphs, IdVariablesLabelTheResidualRows) {
    const Table data = load_table(fs::path(OVR_EXAMPLES_DIR) / "data/sleepstudy_missing.csv");
    ASSERT_FALSE(data.rows.empty());
    struct Case {
        const char* name;
        const char* id;
        std::vector<const char*> columns;  // the input column of L1, L2, ...
    };
    const Case cases[] = {
        {"id_none", "", {}},
        {"id_two", "  id Subject Days;\n", {"Subject", "Days"}},
        {"id_six", "  id Reaction Days Subject Reaction Days Subject;\n",
         {"Reaction", "Days", "Subject", "Reaction", "Days"}},
    };
    for (const Case& c : cases) {
        int status = 0;
        const fs::path out = run_program(c.name,
                                         std::string("proc korvel data=sleepstudy_missing plots=residualpanel;\n"
                                                     "  class Subject;\n  model Reaction = Days;\n"
                                                     "  random intercept / subject=Subject;\n") +
                                             c.id + "run;\n",
                                         &status);
        EXPECT_LE(status, host::cli::kExitWarnings) << c.name << ", see " << out;
        const Table t = load_table(out / "s1_residuals.csv");
        ASSERT_FALSE(t.rows.empty()) << c.name << ", see " << out;
        EXPECT_LT(t.rows.size(), data.rows.size()) << c.name;  // the rows without a response are left out
        for (size_t k = 0; k < 6; ++k) {
            const std::string name = "L" + std::to_string(k + 1);
            if (k >= c.columns.size()) {
                EXPECT_EQ(t.col(name), -1) << c.name << " " << name;
                continue;
            }
            for (size_t i = 0; i < t.rows.size(); ++i) {
                const size_t obs = size_t(std::stod(t.cell(i, "Observation"))) - 1;
                ASSERT_LT(obs, data.rows.size());
                EXPECT_EQ(t.cell(i, name), data.cell(obs, c.columns[k])) << c.name << " " << name << " " << i;
            }
        }
    }
}

}  // namespace
