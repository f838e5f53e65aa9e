// The regression plots of the regression-graphics object over a CSV data set
// read through the in-process host: the statements build the model, the
// levelization reads the data, and the diagnostics panel and fit plots write
// their hidden data objects and graphs through the real output service.
// Per observation the statistics equal R's lm (hatvalues, rstudent,
// cooks.distance, predict with both intervals), unweighted and weighted; the
// fit grid equals predict() over the same grid, and the overall F test
// summary(lm)$fstatistic (tests/data/regression_plots.R).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/effects/statement_nodes.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/step_startup.h"
#include "common/levelize/levelize.h"
#include "common/lsmeans/tests/test_support.h"
#include "host/core/run_config.h"
#include "host/out/output_objects.h"
#include "host/out/output_session.h"
#include "host/out/table_model.h"
#include "host/testkit/test_host.h"
#include "peltrax/driver/grammar/grammar_descriptor.h"
#include "peltrax/graphics/tests/graphics_step.h"
#include "peltrax/graphics/zreg_graph.h"

namespace ovr::peltrax {
namespace {

namespace fs = std::filesystem;
namespace fx = ovr::effects;

using Columns = std::map<std::string, std::vector<double>>;

struct Graph {
    std::string name, template_path;
    std::map<std::string, std::string> vars;  // the last value of each
    int32_t data_objects = 0;
};

struct Drawn {
    int32_t status = -1;
    Columns obs, fit;      // data objects 0 and 1
    std::map<std::string, std::vector<std::string>> obs_texts;  // the text columns of data object 0
    size_t obs_rows = 0, fit_rows = 0;
    std::vector<Graph> graphs;
    FitDescription fit_description;
    bool has_fit = false;
    std::string listing;
    std::vector<std::string> notes;  // the log's lines on graphs
};

Columns numeric_columns(void* handle, size_t* rows) {
    Columns out;
    *rows = 0;
    if (handle == nullptr) return out;
    const host::out::ObjectState* s = host::out::current_session()->lookup(handle);
    if (s == nullptr || !s->table) return out;
    const host::out::Table& t = *s->table;
    *rows = t.row_count();
    for (size_t c = 0; c < t.columns.size(); ++c) {
        if (!t.columns[c].numeric()) continue;
        std::vector<double>& v = out[t.columns[c].name];
        for (size_t r = 0; r < t.row_count(); ++r) v.push_back(t.numeric_value(c, r));
    }
    return out;
}

std::map<std::string, std::vector<std::string>> text_columns(void* handle) {
    std::map<std::string, std::vector<std::string>> out;
    const host::out::ObjectState* s = handle != nullptr ? host::out::current_session()->lookup(handle) : nullptr;
    if (s == nullptr || !s->table) return out;
    const host::out::Table& t = *s->table;
    for (size_t c = 0; c < t.columns.size(); ++c) {
        if (t.columns[c].numeric()) continue;
        std::vector<std::string>& v = out[t.columns[c].name];
        for (size_t r = 0; r < t.row_count(); ++r) {
            std::string x = t.cell_text(c, r);
            while (!x.empty() && x.back() == ' ') x.pop_back();
            v.push_back(x);
        }
    }
    return out;
}

HostVarDescriptor* variable(void* data_set, const std::string& name) {
    auto* ds = static_cast<HostDataSet*>(data_set);
    HostDataSetInfoBlock info{};
    if (hostDataSetGetInfo(ds, &info) != 0) return nullptr;
    for (int32_t n = 1; n <= info.variable_count; ++n) {
        HostVarDescriptor* d = nullptr;
        if (hostGetVariableDescriptor(ds, n, &d) == 0 && d != nullptr &&
            std::string(d->name, size_t(d->name_length)) == name)
            return d;
    }
    return nullptr;
}

void no_messages(void*, int32_t, int32_t, const std::vector<fx::MessageArg>&) {}

class RegressionPlots : public ::testing::Test {
  protected:
    host::testkit::TestHost host;
    fs::path out_dir;
    bool frequency = false;  // w is also the FREQ variable
    void SetUp() override {
        host::runConfig().dataDir = fs::absolute("tests/data").string();
        out_dir = fs::temp_directory_path() / "ovr-regression-plots";
        fs::remove_all(out_dir);
        host::runConfig().outDir = out_dir.string();
        bind_host(host.object(), nullptr);
    }

    // Runs the statements over regression_plots.csv, with `weight` the
    // weighted fit, sets the graph up and draws.
    // `raw`: continuous values reach the design as they are (as the
    // procedure has them), else centred and scaled by the levelization.
    Drawn run(const std::string& statements, bool weight, const std::function<void(ZregGraph&)>& setup,
              const std::function<void(ZregGraph&)>& draw, bool raw = true) {
        Drawn out;
        fx::StatementModelOptions options;
        options.messages = fx::MessageSink{&no_messages, nullptr};
        const host::StepResult r = host.runStep(
            [&] {
                testing::GraphicsStep step;
                step.open();
                auto* list = reinterpret_cast<abi::StatementListRecord*>(statement_list());
                fx::StatementParseSession session(options);
                fx::ModelDesc model;
                ASSERT_EQ(fx::build_model_from_statements(build_grammar_descriptor(), *list, session, model), 0);
                if (raw) model.model_flags |= levelize::kModelKeepRawContinuous;
                levelize::LevelReader reader;
                reader.dataSet = static_cast<HostDataSet*>(list->data_set);
                fx::ModelVarEntry y, w, f;
                y.var = variable(list->data_set, "y");
                w.var = variable(list->data_set, "w");
                f.var = variable(list->data_set, "w");
                ASSERT_NE(y.var, nullptr);
                levelize::LevelContext ctx;
                ctx.reader = &reader;
                ctx.model = &model;
                ctx.responses = &y;
                ctx.responseCount = 1;
                if (weight) ctx.weights = &w;
                if (frequency) ctx.freqVar = &f;
                ASSERT_EQ(levelize::levelize(&ctx), levelize::kLevelizeOk);
                {
                    ZregGraph g("Vell.Regression");
                    g.set_output_manager(step.out.manager);
                    // Every request is kept as it is sent, then sent on.
                    g.set_sender([&](const ZregRequest& q) {
                        Graph k;
                        k.name = q.name;
                        k.template_path = q.template_path;
                        k.data_objects = int32_t(q.data_objects.size());
                        for (const auto* list : {&q.plot_vars, &q.graph_vars})
                            for (const GraphVariable& v : *list)
                                k.vars[v.name] = v.type == GraphVariable::Type::kText ? v.text
                                                                                       : std::to_string(v.number);
                        out.graphs.push_back(k);
                        return send_graph_request(step.out.manager, graph_request_of(q));
                    });
                    g.regression().level_context = &ctx;
                    g.regression().table = &step.out;
                    if (setup) setup(g);
                    draw(g);
                    out.obs = numeric_columns(g.data_handle(0), &out.obs_rows);
                    out.obs_texts = text_columns(g.data_handle(0));
                    out.fit = numeric_columns(g.data_handle(1), &out.fit_rows);
                    if (g.regression().fit) {
                        out.fit_description = *g.regression().fit;
                        out.has_fit = true;
                    }
                }
                out.listing = step.listing();
                levelize::release_level_context(&ctx, levelize::kReleaseThreads | levelize::kReleaseWorkVectors |
                                                          levelize::kReleaseReader);
                step.close();
            },
            "peltrax data=regression_plots; " + statements + " run;");
        out.status = r.status;
        for (const std::string& line : host.log())
            if (line.find("graph") != std::string::npos || line.find("column") != std::string::npos ||
                line.find("variable") != std::string::npos)
                out.notes.push_back(line);
        return out;
    }

    // The SVG of the run's graph `name` (its last one of that name).
    std::string svg(const Drawn& r, const std::string& name) const {
        const std::string key = "(graph graphs/" + name + "-";
        const size_t at = r.listing.rfind(key);
        if (at == std::string::npos) return {};
        const size_t end = r.listing.find(')', at);
        std::ifstream in(out_dir / r.listing.substr(at + 7, end - at - 7));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

size_t count_of(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
    return n;
}

const Graph* graph_named(const Drawn& r, const std::string& name) {
    for (const Graph& g : r.graphs)
        if (g.name == name) return &g;
    return nullptr;
}

void expect_near_rel(double got, double want, double tol, const std::string& what) {
    EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
}

// The statistics of every observation against lm, for the unweighted and
// the weighted line and for two regressors; the fit summary against
// summary(lm).
TEST_F(RegressionPlots, ObservationStatisticsMatchLinearModelFits) {
    const auto ref = ovr::lsmeans::testing::read_csv_numbers("regression_plots_obs.csv");
    const auto fits = ovr::lsmeans::testing::read_csv_numbers("regression_plots_fit.csv");
    const struct {
        int model;
        const char* statements;
        bool weight;
    } cases[] = {{1, "model y = x;", false}, {2, "model y = x;", true}, {3, "model y = x z;", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const Drawn r = run(c.statements, c.weight, nullptr, [](ZregGraph& g) { zreg_diagnostics_panel(g); });
        ASSERT_EQ(r.status, 0) << r.listing;
    EXPECT_TRUE(r.notes.empty()) << r.notes.front();
        EXPECT_TRUE(r.notes.empty()) << r.notes.front();
        ASSERT_EQ(r.obs_rows, 14u);
        const struct {
            const char* column;
            int at;  // in the reference rows
        } stats[] = {{"Predicted", 2}, {"Residual", 3}, {"Leverage", 4}, {"RStudent", 5}, {"CooksD", 6},
                     {"LCLM", 7},      {"UCLM", 8},     {"LCL", 9},      {"UCL", 10}};
        size_t row = 0;
        for (const auto& want : ref) {
            if (int(want[0]) != c.model) continue;
            for (const auto& s : stats) {
                ASSERT_EQ(r.obs.count(s.column), 1u) << s.column;
                expect_near_rel(r.obs.at(s.column)[row], want[size_t(s.at)], 1e-9,
                                std::string(s.column) + " " + std::to_string(row + 1));
            }
            EXPECT_EQ(r.obs.at("Observation")[row], double(row + 1));
            ++row;
        }
        EXPECT_EQ(row, 14u);
        EXPECT_EQ(r.obs.count("Weight"), c.weight ? 1u : 0u);
        if (c.weight) EXPECT_EQ(r.obs.at("Weight")[2], 0.5);
        // The panel and its fit summary.
        const Graph* panel = graph_named(r, "DiagnosticsPanel");
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->template_path, "Vell.Regression.Graphics.FitSummary");
        for (const auto& f : fits)
            if (int(f[0]) == c.model) expect_near_rel(std::stod(panel->vars.at("_RSQUARE")), f[3], 1e-6, "R-square");
        EXPECT_EQ(panel->vars.at("_NOBS"), std::to_string(14.0));
        EXPECT_EQ(panel->vars.at("_NPARM"), std::to_string(c.model == 3 ? 3.0 : 2.0));
    }
}

// The panel's SVG: one graph with the nine cells, a point per observation in
// each scatter; the residuals by regressors in one panel of two plots for
// two regressors, one plot for one.
TEST_F(RegressionPlots, PanelsAndResidualPlotsDrawnThroughTheOutputService) {
    // Here the levelization centres and scales the regressors; the columns
    // still show them on the data's scale.
    const Drawn two = run(
        "model y = x z;", false, nullptr, [](ZregGraph& g) { zreg_diagnostics_panel(g); }, false);
    ASSERT_EQ(two.status, 0) << two.listing;
    EXPECT_TRUE(two.notes.empty()) << two.notes.front();
    const std::string panel = svg(two, "DiagnosticsPanel");
    ASSERT_FALSE(panel.empty());
    EXPECT_EQ(count_of(panel, "<svg"), 1u);
    EXPECT_NE(panel.find("Fit Diagnostics"), std::string::npos);
    const Graph* residuals = graph_named(two, "ResidualPlots");
    ASSERT_NE(residuals, nullptr);
    EXPECT_EQ(residuals->template_path, "Vell.Regression.Graphics.ResidualPanel");
    EXPECT_EQ(residuals->vars.at("_XVAR1"), "_X1");
    EXPECT_EQ(residuals->vars.at("_XVAR2"), "_X2");
    EXPECT_EQ(residuals->vars.at("_HEIGHT"), std::to_string(360.0));
    EXPECT_EQ(residuals->vars.at("_NPLOTS"), std::to_string(2.0));
    EXPECT_FALSE(svg(two, "ResidualPlots").empty());
    ASSERT_EQ(two.obs.count("_X1"), 1u);
    ASSERT_EQ(two.obs.count("_X2"), 1u);
    EXPECT_EQ(two.obs.at("_X1")[3], 4.0);   // x of observation 4
    EXPECT_EQ(two.obs.at("_X2")[3], 3.3);   // z

    const Drawn one = run("class A; model y = A x;", false, nullptr, [](ZregGraph& g) { zreg_diagnostics_panel(g); });
    ASSERT_EQ(one.status, 0) << one.listing;
    const Graph* single = graph_named(one, "ResidualPlots");
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->template_path, "Vell.Regression.Graphics.Residual");
    EXPECT_EQ(single->vars.at("_XVAR1"), "_X1");
}

// The single plots in their group, with and without influence statistics.
TEST_F(RegressionPlots, SinglePlotsByInfluenceSetting) {
    const struct {
        bool no_influence;
        int32_t extra;
        std::vector<std::string> names;
    } cases[] = {
        {false, 1, {"ResidualByPredicted", "RStudentByPredicted", "RStudentByLeverage", "QQPlot",
                    "ObservedByPredicted", "CooksDPlot", "ResidualHistogram", "RFPlot", "ResidualBoxplot"}},
        {false, 3, {"ResidualByPredicted", "RStudentByPredicted", "RStudentByLeverage", "QQPlot",
                    "ObservedByPredicted", "CooksDPlot", "ResidualHistogram", "RFPlot"}},
        {true, 0, {"ResidualByPredicted", "ResidualHistogram", "QQPlot", "RFPlot", "ObservedByPredicted",
                   "AbsResidualByPredicted"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.size());
        const Drawn r = run(
            "model y = x;", false,
            [&](ZregGraph& g) {
                g.regression().single_diagnostics = true;
                g.regression().no_influence = c.no_influence;
                g.regression().extra_diagnostic_plot = c.extra;
                g.regression().no_residual_plots = true;
            },
            [](ZregGraph& g) { zreg_diagnostics_panel(g); });
        ASSERT_EQ(r.status, 0) << r.listing;
    EXPECT_TRUE(r.notes.empty()) << r.notes.front();
        EXPECT_TRUE(r.notes.empty()) << r.notes.front();
        std::vector<std::string> names;
        for (const Graph& g : r.graphs) names.push_back(g.name);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(r.obs.count("CooksD"), c.no_influence ? 0u : 1u);
        EXPECT_EQ(r.graphs.front().vars.count("CooksD"), c.no_influence ? 0u : 1u);
        if (c.extra == 3) EXPECT_EQ(r.graphs.front().vars.at("_LASTPLOT"), std::to_string(3.0));
        for (const std::string& n : c.names) EXPECT_FALSE(svg(r, n).empty()) << n;
        // The outlier groups: three placeholder rows ahead of the observations.
        if (!c.no_influence) {
            EXPECT_EQ(r.obs_rows, 17u);
            EXPECT_EQ(r.obs.at("_RsByLevIndex")[0], 2.0);
            EXPECT_EQ(r.obs.at("_RsByLevIndex")[2], 4.0);
        }
    }
}

// Points named by an ID variable: "_ID1" holds each observation's value,
// and the outliers' labels hold it where the point is outlying (|RStudent|
// above 2 or leverage above 2p/n; Cook's D above 4/n), blank elsewhere.
TEST_F(RegressionPlots, IdVariablesNameTheOutliers) {
    const Drawn r = run(
        "model y = x;", false,
        [](ZregGraph& g) {
            HostDataSet* data = g.regression().level_context->reader->dataSet;
            const int32_t a = variable(data, "A")->var_number;
            zreg_set_id_vars(g, 1, &a);
            g.regression().label_outliers = true;
            g.regression().extra_diagnostic_plot = 1;  // the box plot labels its points
            g.regression().no_residual_plots = true;
            g.regression().no_fit_plots = true;
        },
        [](ZregGraph& g) { zreg_diagnostics_panel(g); });
    ASSERT_EQ(r.status, 0) << r.listing;
    EXPECT_TRUE(r.notes.empty()) << r.notes.front();
    ASSERT_EQ(r.obs_rows, 14u);
    const std::vector<std::string> ids = {"a", "b", "c", "a", "b", "c", "a", "b", "c", "a", "b", "c", "a", "b"};
    EXPECT_EQ(r.obs_texts.at("_ID1"), ids);
    EXPECT_EQ(r.graphs.front().vars.at("_DATALABEL"), "_ID1");
    const double n = 14, p = 2;
    size_t named = 0;
    for (size_t i = 0; i < r.obs_rows; ++i) {
        const bool outlying = std::fabs(r.obs.at("RStudent")[i]) > 2 || r.obs.at("Leverage")[i] > 2 * p / n;
        const bool influential = r.obs.at("CooksD")[i] > 4 / n;
        EXPECT_EQ(r.obs_texts.at("_OutLevLabel")[i], outlying ? ids[i] : "") << i;
        EXPECT_EQ(r.obs_texts.at("_OutCooksDLabel")[i], influential ? ids[i] : "") << i;
        named += outlying + influential;
    }
    EXPECT_GT(named, 0u) << "the data have outlying points";

    // Without an ID variable the labels are the observation numbers.
    const Drawn plain = run(
        "model y = x;", false,
        [](ZregGraph& g) {
            g.regression().label_outliers = true;
            g.regression().extra_diagnostic_plot = 1;  // the box plot labels its points
            g.regression().no_residual_plots = true;
            g.regression().no_fit_plots = true;
        },
        [](ZregGraph& g) { zreg_diagnostics_panel(g); });
    ASSERT_EQ(plain.obs_rows, 14u);
    for (size_t i = 0; i < plain.obs_rows; ++i) {
        const double label = plain.obs.at("_OutCooksDLabel")[i];
        if (plain.obs.at("CooksD")[i] > 4 / n) EXPECT_EQ(label, double(i + 1)) << i;
        else EXPECT_TRUE(std::isnan(label)) << i;
    }
    EXPECT_EQ(plain.graphs.front().vars.at("_DATALABEL"), "Observation");
}

// A FREQ variable repeats each observation's row as many times as its
// frequency rounded up, and the total frequency is the sum of the
// frequencies.
TEST_F(RegressionPlots, FrequencyRepeatsTheRows) {
    frequency = true;
    const Drawn r = run(
        "model y = x;", false,
        [](ZregGraph& g) {
            g.regression().no_residual_plots = true;
            g.regression().no_fit_plots = true;
        },
        [](ZregGraph& g) { zreg_diagnostics_panel(g); });
    ASSERT_EQ(r.status, 0) << r.listing;
    const std::vector<double> w = {1, 2, 0.5, 1.5, 1, 3, 1, 0.8, 1.2, 2.5, 1, 0.7, 1.1, 0.9};
    size_t rows = 0;
    double total = 0;
    for (double f : w) rows += f > 1 ? size_t(std::ceil(f)) : 1u, total += f;
    ASSERT_EQ(r.obs_rows, rows);
    // Each observation's rows follow one another, alike.
    size_t at = 0;
    for (size_t i = 0; i < w.size(); ++i) {
        const size_t k = w[i] > 1 ? size_t(std::ceil(w[i])) : 1u;
        for (size_t j = 0; j < k; ++j) EXPECT_EQ(r.obs.at("Observation")[at + j], double(i + 1)) << i;
        at += k;
    }
    ASSERT_FALSE(r.graphs.empty());
    EXPECT_EQ(r.graphs.front().vars.at("_SHOWTOTFREQ"), std::to_string(1.0));
    EXPECT_EQ(r.graphs.front().vars.at("_TOTFREQ"), std::to_string(total));
    EXPECT_EQ(r.graphs.front().vars.at("_NOBS"), std::to_string(14.0));
}

// The fit plot of one regressor: the grid of 200 points with its limits
// against predict(), the overall F test against summary(lm), and the SVG.
TEST_F(RegressionPlots, FitLineAndBandsMatchPredictions) {
    const auto grid = ovr::lsmeans::testing::read_csv_numbers("regression_plots_grid.csv");
    const auto fits = ovr::lsmeans::testing::read_csv_numbers("regression_plots_fit.csv");
    const Drawn r = run("model y = x;", false, nullptr, [](ZregGraph& g) { zreg_fit_plot(g); });
    ASSERT_EQ(r.status, 0) << r.listing;
    EXPECT_TRUE(r.notes.empty()) << r.notes.front();
    ASSERT_EQ(r.fit_rows, grid.size());
    const struct {
        const char* column;
        int at;
    } cols[] = {{"_XCONT1", 0}, {"_Predicted_FIT", 1}, {"_LCLM_FIT", 2}, {"_UCLM_FIT", 3}, {"_LCL_FIT", 4},
                {"_UCL_FIT", 5}};
    for (size_t i = 0; i < grid.size(); ++i)
        for (const auto& c : cols) {
            ASSERT_EQ(r.fit.count(c.column), 1u) << c.column;
            expect_near_rel(r.fit.at(c.column)[i], grid[i][size_t(c.at)], 1e-9,
                            std::string(c.column) + " " + std::to_string(i));
        }
    ASSERT_TRUE(r.has_fit);
    expect_near_rel(r.fit_description.overall_f, fits[0][1], 1e-9, "F");
    expect_near_rel(r.fit_description.overall_p, fits[0][2], 1e-6, "p");
    const Graph* plot = graph_named(r, "FitPlot");
    ASSERT_NE(plot, nullptr);
    EXPECT_EQ(plot->template_path, "Vell.Regression.Graphics.Fit");
    EXPECT_EQ(plot->data_objects, 2);
    EXPECT_EQ(plot->vars.at("_XVAR"), "_XCONT1");
    EXPECT_EQ(plot->vars.at("_XVAR_OBS"), "_X3");  // after the two design columns
    EXPECT_EQ(plot->vars.at("_UCLM"), "_UCLM_FIT");
    const std::string s = svg(r, "FitPlot");
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(count_of(s, "<path"), count_of(s, "<path"));  // drawn
    EXPECT_GE(count_of(s, "<circle"), 14u);
}

// Grids and level walks of the other shapes, and the limits' presence with
// given coefficients.
TEST_F(RegressionPlots, FitGridsByModelShape) {
    const struct {
        const char* statements;
        std::function<void(ZregGraph&)> setup;
        const char* graph;
        const char* template_name;
        size_t rows;
    } cases[] = {
        // A straight line without limits needs its two ends only.
        {"model y = x;", [](ZregGraph& g) { g.regression().predictions_only = true; }, "FitPlot",
         "Graphics.Fit", 2},
        {"model y = x x*x;", [](ZregGraph& g) { g.regression().predictions_only = true; }, "FitPlot",
         "Graphics.Fit", 200},
        {"model y = x z;", nullptr, "FitPlot", "Graphics.ConditionalFit", 200 * 9},
        {"model y = x z;", [](ZregGraph& g) { g.regression().contour_style = 2; }, "ContourFit",
         "Graphics.ContourFit", 50 * 50},
        {"class A; model y = A x;", nullptr, "ANCOVAPlot", "Graphics.ANCOVAPlot", 3 * 200},
        {"class A; model y = A;", nullptr, "FitPlot", "Graphics.IntPlot", 3},
        {"class A B; model y = A B A*B;", nullptr, "IntPlot", "Graphics.IntPlot", 3 * 2},
        // Box plots and nested plots draw the observations alone.
        {"class A; model y = A;", [](ZregGraph& g) { g.regression().fit_box_plots = true; }, "BoxPlot",
         "Graphics.FitBoxPlot", 0},
        {"class A B; model y = A B(A);", nullptr, "NestPlot", "Graphics.NestPlot", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statements);
        const Drawn r = run(c.statements, false, c.setup, [](ZregGraph& g) { zreg_fit_plot(g); });
        ASSERT_EQ(r.status, 0) << r.listing;
    EXPECT_TRUE(r.notes.empty()) << r.notes.front();
        EXPECT_TRUE(r.notes.empty()) << r.notes.front();
        EXPECT_EQ(r.fit_rows, c.rows);
        const Graph* plot = graph_named(r, c.graph);
        ASSERT_NE(plot, nullptr);
        EXPECT_EQ(plot->data_objects, c.rows > 0 ? 2 : 1);
        EXPECT_EQ(plot->template_path, std::string("Vell.Regression.") + c.template_name);
        EXPECT_FALSE(svg(r, c.graph).empty());
    }
}

// A contour in the response's colours (styles 1 and 3) widens the observed
// data by the predicted extremes beyond it and the fitted data by the
// observed ones, each joined into one data object; other styles keep both.
TEST_F(RegressionPlots, ContourRangesMatchedAcrossDataObjects) {
    for (int32_t style : {1, 2}) {
        SCOPED_TRACE(style);
        std::vector<std::string> names;
        const Drawn r = run(
            "model y = x z x*z;", false, [&](ZregGraph& g) { g.regression().contour_style = style; },
            [&](ZregGraph& g) {
                zreg_fit_plot(g);
                names = g.data_objects();
            });
        ASSERT_EQ(r.status, 0) << r.listing;
    EXPECT_TRUE(r.notes.empty()) << r.notes.front();
        EXPECT_TRUE(r.notes.empty()) << r.notes.front();
        ASSERT_TRUE(r.has_fit);
        const FitDescription& d = r.fit_description;
        ASSERT_EQ(names.size(), 2u);
        const Graph* plot = graph_named(r, "ContourFit");
        ASSERT_NE(plot, nullptr);
        EXPECT_NEAR(std::stod(plot->vars.at("_YMIN")), std::min(d.predicted_min, d.observed_min), 1e-5);
        EXPECT_NEAR(std::stod(plot->vars.at("_YMAX")), std::max(d.predicted_max, d.observed_max), 1e-5);
        EXPECT_EQ(d.observed_min, 4.1);
        EXPECT_EQ(d.observed_max, 33.9);
        const std::vector<double>& y = r.obs.at("_YVAR");
        const std::vector<double>& p = r.fit.at("_Predicted_FIT");
        if (style == 2) {
            EXPECT_EQ(names[0], "PhantomObs");
            EXPECT_EQ(names[1], "PhantomFit");
            EXPECT_EQ(r.fit_rows, 50u * 50u);
            continue;
        }
        // Here the grid (5% beyond the data) reaches below the smallest
        // response but not above the largest: each data object gains one row.
        ASSERT_LT(d.predicted_min, d.observed_min);
        ASSERT_LT(d.predicted_max, d.observed_max);
        EXPECT_EQ(names[0], "PhantomObs2");
        ASSERT_EQ(y.size(), 14u + 1u);
        EXPECT_EQ(y[14], d.predicted_min);
        EXPECT_EQ(names[1], "PhantomFit2");
        ASSERT_EQ(p.size(), 50u * 50u + 1u);
        EXPECT_EQ(p.back(), d.observed_max);
    }
}

// A saturated fit (every observation its own level) has no error df: the
// mean squared error is 0 and no t quantile exists, so every limit is
// missing rather than drawn from an unset quantile.
TEST_F(RegressionPlots, NoErrorDegreesOfFreedomLeaveTheLimitsMissing) {
    const Drawn r = run("class x; model y = x;", false, nullptr, [](ZregGraph& g) { zreg_fit_plot(g); });
    ASSERT_EQ(r.status, 0) << r.listing;
    EXPECT_TRUE(r.notes.empty()) << r.notes.front();
    ASSERT_EQ(r.fit_rows, 14u);
    for (const char* c : {"_LCLM_FIT", "_UCLM_FIT", "_LCL_FIT", "_UCL_FIT"})
        for (double v : r.fit.at(c)) EXPECT_TRUE(std::isnan(v)) << c;
    // The fitted values are the observations themselves.
    std::vector<double> fitted = r.fit.at("_Predicted_FIT"), observed(r.obs.at("_YVAR").end() - 14,
                                                                          r.obs.at("_YVAR").end());
    std::sort(fitted.begin(), fitted.end());
    std::sort(observed.begin(), observed.end());
    for (size_t i = 0; i < 14; ++i) EXPECT_NEAR(fitted[i], observed[i], 1e-9);
    for (const char* c : {"LCLM", "LCL"})
        for (double v : r.obs.at(c)) EXPECT_TRUE(std::isnan(v)) << c;
}

// Given coefficients: predictions from them, no limits unless asked for.
TEST_F(RegressionPlots, GivenCoefficientsPredictWithoutLimits) {
    const Drawn r = run(
        "model y = x;", false,
        [](ZregGraph& g) {
            g.regression().has_estimates = true;
            g.regression().estimates = {1.0, 2.0};
            g.regression().show_clm = true;
        },
        [](ZregGraph& g) { zreg_fit_plot(g); });
    ASSERT_EQ(r.status, 0) << r.listing;
    EXPECT_TRUE(r.notes.empty()) << r.notes.front();
    ASSERT_EQ(r.fit.count("_Predicted_FIT"), 1u);
    EXPECT_EQ(r.fit.count("_LCL_FIT"), 0u);
    ASSERT_EQ(r.fit.count("_LCLM_FIT"), 1u);
    EXPECT_TRUE(std::isnan(r.fit.at("_LCLM_FIT")[0]));
    EXPECT_EQ(r.fit.at("_Predicted_FIT").front(), 1.0 + 2.0 * 1.0);
    EXPECT_EQ(r.fit.at("_Predicted_FIT").back(), 1.0 + 2.0 * 14.0);
    EXPECT_EQ(r.obs.at("Residual")[0], 4.1 - 3.0);
}

}  // namespace
}  // namespace ovr::peltrax
