// The regression-graphics object's requests as a capture receives them: the
// variable lists never empty, "_TITLE" on every request, the data objects
// by index, and the panel layouts of 7, 9, 3 and 2 plots with their panel
// variables.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/host/host_context.h"
#include "host/testkit/test_host.h"
#include "peltrax/graphics/zreg_graph.h"

namespace ovr::peltrax {
namespace {

struct Capture {
    std::vector<ZregRequest> requests;
    void attach(ZregGraph& g) {
        g.set_sender([this](const ZregRequest& r) {
            requests.push_back(r);
            return 0;
        });
    }
};

int count(const std::vector<GraphVariable>& v, const std::string& name) {
    int n = 0;
    for (const GraphVariable& x : v) n += x.name == name;
    return n;
}

// The last value a name was given (the host keeps the last).
const GraphVariable* last(const std::vector<GraphVariable>& v, const std::string& name) {
    const GraphVariable* found = nullptr;
    for (const GraphVariable& x : v)
        if (x.name == name) found = &x;
    return found;
}

double number(const std::vector<GraphVariable>& v, const std::string& name) {
    const GraphVariable* x = last(v, name);
    return x != nullptr ? x->number : -12345;
}

void panel_layouts();

TEST(ZregGraph, EmptyListsGetAPlaceholderAndEveryRequestItsTitle) {
    ZregGraph g("Vell.Peltrax");
    Capture c;
    c.attach(g);
    g.set_title("Fit");
    g.emit_plot("Graphics.FitPlot");
    g.emit_plot();
    ASSERT_EQ(c.requests.size(), 2u);
    const ZregRequest& first = c.requests[0];
    EXPECT_EQ(count(first.plot_vars, "DummyZregScalar"), 1);
    EXPECT_EQ(count(first.graph_vars, "DummyZregScalar"), 1);
    EXPECT_EQ(count(first.graph_vars, "_TITLE"), 1);
    EXPECT_EQ(first.template_path, "Vell.Peltrax.Graphics.FitPlot");
    // Label and description fall back on the title.
    EXPECT_EQ(first.label, "Fit");
    EXPECT_EQ(first.description, "Fit");
    // The lists are not cleared: the second request repeats the title.
    EXPECT_EQ(count(c.requests[1].graph_vars, "_TITLE"), 2);
    EXPECT_EQ(count(c.requests[1].graph_vars, "DummyZregScalar"), 1);
}

TEST(ZregGraph, DataObjectsByIndex) {
    ZregGraph g("Vell.Peltrax");
    g.set_data_object("a", 0);
    g.set_data_object("b", 1);
    g.set_data_object("c", 2);
    EXPECT_EQ(g.data_objects().size(), 3u);
    g.set_data_object("d", 0);  // entry 0 starts a new list
    ASSERT_EQ(g.data_objects().size(), 1u);
    EXPECT_EQ(g.data_objects()[0], "d");
    ZregGraph fresh("Vell.Peltrax");
    fresh.set_data_object("f", 5);
    EXPECT_EQ(fresh.data_objects().size(), 6u);
    fresh.set_data_object("g", -1);  // refused
    EXPECT_EQ(fresh.data_objects().size(), 6u);
    fresh.replace_data_object("h", 2, &fresh);  // the others kept
    EXPECT_EQ(fresh.data_objects().size(), 6u);
    EXPECT_EQ(fresh.data_objects()[2], "h");
    EXPECT_EQ(fresh.data_handle(2), &fresh);
    EXPECT_EQ(fresh.data_objects()[5], "f");
    fresh.set_template("Graphics.X");
    EXPECT_EQ(fresh.template_path(), "Vell.Peltrax.Graphics.X");
}

// A template without the product prefix and the surface plot say so in the
// log; the surface plot names itself and sends nothing.
TEST(ZregGraph, LogLinesOfTheTemplateAndTheSurfacePlot) {
    host::testkit::TestHost h;
    bind_host(h.object(), nullptr);
    h.runStep([] {
        ZregGraph g("");
        Capture c;
        c.attach(g);
        g.set_template("Graphics.X");
        EXPECT_EQ(g.template_path(), "Graphics.X");
        g.surface_plot();
        EXPECT_EQ(g.graph_name(), "Surface");
        EXPECT_EQ(g.title(), "Surface Plot");
        EXPECT_TRUE(c.requests.empty());
        // A named graph keeps its name.
        ZregGraph named("Vell.Peltrax");
        named.set_graph_name("Mine");
        named.surface_plot();
        EXPECT_EQ(named.graph_name(), "Mine");
    });
    EXPECT_TRUE(h.logContains("Set ZLEV_SET_PRODUCTPROC First"));
    EXPECT_TRUE(h.logContains("Not Enabled Yet"));
}

// The panel labels are catalogue texts: the layouts run in a host step.
TEST(ZregGraph, PanelLayouts) {
    host::testkit::TestHost h;
    bind_host(h.object(), nullptr);
    h.runStep([] { panel_layouts(); });
}

void panel_layouts() {
    const struct {
        int total;
        int rows, columns;
        std::vector<int> plots;     // per panel
        std::vector<double> axis;   // "_NAXISCOMP" per panel
    } cases[] = {
        {7, 2, 2, {4, 3}, {2, 0}},
        {9, 2, 3, {6, 3}, {3, 0}},
        {3, 2, 2, {3}, {0}},
        {2, 1, 2, {2}, {2}},
        {12, 2, 3, {6, 6}, {3, 3}},
        {1, 1, 1, {1}, {1}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.total) + " plots");
        ZregGraph g("Vell.Peltrax");
        Capture c;
        c.attach(g);
        g.set_template("Graphics.DiagnosticsPanel");
        g.start_panels(k.total, 0, "Fit Diagnostics", "");
        EXPECT_EQ(g.panel_rows(), k.rows);
        EXPECT_EQ(g.panel_columns(), k.columns);
        for (int i = 0; i < k.total; ++i) g.panel_layout("");
        ASSERT_EQ(c.requests.size(), k.plots.size());
        for (size_t p = 0; p < k.plots.size(); ++p) {
            const std::vector<GraphVariable>& v = c.requests[p].graph_vars;
            EXPECT_EQ(number(v, "_NPLOTS"), k.plots[p]);
            EXPECT_EQ(number(v, "_NROWS"), k.rows);
            EXPECT_EQ(number(v, "_NCOLS"), k.columns);
            EXPECT_EQ(number(v, "_NAXISCOMP"), k.axis[p]);
            EXPECT_EQ(count(v, "_SHRINKFONTS"), k.rows * k.columns >= 3 ? 1 : 0);
            for (int m = 1; m <= 6; ++m) {
                const double made = number(v, "_MAKEPLOT" + std::to_string(m));
                if (m <= k.plots[p]) EXPECT_EQ(made, 1.0) << m;
                else EXPECT_TRUE(std::isnan(made)) << m;
            }
            EXPECT_EQ(c.requests[p].template_path, "Vell.Peltrax.Graphics.DiagnosticsPanel");
            // One "_TITLE" per request: the kept list is emptied after each panel.
            EXPECT_EQ(count(v, "_TITLE"), 1);
        }
        if (k.plots.size() > 1) {
            const GraphVariable* label = last(c.requests[1].graph_vars, "_PANELLABEL");
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(c.requests[1].description, label->text);
        }
        // Without a title of its own the graph takes the panels' label.
        if (k.total > 1) {
            const GraphVariable* title = last(c.requests[0].graph_vars, "_TITLE");
            ASSERT_NE(title, nullptr);
            EXPECT_EQ(title->text, "Fit Diagnostics");
        }
    }
}

TEST(ZregGraph, PanelKindsAndSinglePlots) {
    const struct {
        int kind, total, rows, columns;
        bool single;
    } cases[] = {{1, 6, 1, 1, false}, {2, 6, 1, 2, false}, {3, 6, 1, 3, false},
                 {4, 6, 2, 2, false}, {9, 8, 2, 2, false}, {0, 6, 1, 1, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE("kind " + std::to_string(k.kind));
        ZregGraph g("Vell.Peltrax");
        Capture c;
        c.attach(g);
        g.set_single_plots(k.single);
        g.start_panels(k.total, k.kind, "", "");
        EXPECT_EQ(g.panel_rows(), k.rows);
        EXPECT_EQ(g.panel_columns(), k.columns);
        for (int i = 0; i < k.total; ++i) g.panel_layout("Graphics.One");
        const int per = k.rows * k.columns;
        EXPECT_EQ(c.requests.size(), size_t((k.total + per - 1) / per));
    }
}

const std::string& text(const std::vector<GraphVariable>& v, const std::string& name) {
    static const std::string none = "(absent)";
    const GraphVariable* x = last(v, name);
    return x != nullptr ? x->text : none;
}

// The observation-plot form sends its own variables alone (the kept lists
// stay behind), reads the first data object and carries its plot kind and
// data column; an overall F of -1, or a hidden test, sends the stand-in
// names and no inset.
TEST(ZregGraph, ObservationPlotSendsItsOwnVariables) {
    struct Case {
        double f;
        bool hide;
        int32_t inset;
        const char* f_name;
        const char* p_name;
    } cases[] = {{4.5, false, 1, "_OVERALLF", "_OVERALLP"},
                 {-1, false, 0, "_KNUJF", "_KNUJP"},
                 {4.5, true, 0, "_KNUJF", "_KNUJP"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.f_name) + (k.hide ? " hidden" : ""));
        ZregGraph g("Vell.Peltrax");
        Capture c;
        c.attach(g);
        g.set_data_object("PhantomObs", 0);
        g.set_data_object("PhantomFit", 1);
        g.regression().fit = std::make_unique<FitDescription>();
        g.regression().fit->x_label = "Dose level";
        g.regression().fit->x_names = "dose";
        g.regression().fit->overall_f = k.f;
        g.regression().fit->overall_p = 0.04;
        g.regression().hide_overall_test = k.hide;
        g.regression().obs_plot_kind = 3;
        g.regression().id_var_count = 1;
        g.add_text_var("_XVAR", "_XCLAS");
        g.set_observation_plot("_XCLAS_OBS");
        g.emit_plot("Graphics.FitBoxPlot");
        g.set_observation_plot({});
        g.emit_plot("Graphics.FitBoxPlot");
        ASSERT_EQ(c.requests.size(), 2u);
        const ZregRequest& obs = c.requests[0];
        EXPECT_TRUE(obs.observation_plot);
        EXPECT_EQ(obs.obs_plot_kind, 3);
        EXPECT_EQ(obs.obs_data_name, "_XCLAS_OBS");
        EXPECT_EQ(obs.data_objects, std::vector<std::string>{"PhantomObs"});
        EXPECT_TRUE(obs.graph_vars.empty());
        ASSERT_EQ(obs.plot_vars.size(), 13u);
        EXPECT_EQ(text(obs.plot_vars, "_Y_OBS"), "_YVAR");
        EXPECT_EQ(text(obs.plot_vars, "_XVAR_OBS"), "_XCLAS_OBS");
        EXPECT_EQ(text(obs.plot_vars, "_XLABEL"), "Dose level");
        EXPECT_EQ(text(obs.plot_vars, "_SHORTXLABEL"), "dose");
        EXPECT_EQ(text(obs.plot_vars, "_DATALABEL"), "_ID1");
        EXPECT_EQ(text(obs.plot_vars, "_WEIGHT"), "Weight");
        const GraphVariable* inset = last(obs.plot_vars, "_SHOWINSET");
        ASSERT_NE(inset, nullptr);
        EXPECT_EQ(inset->integer, k.inset);
        EXPECT_EQ(number(obs.plot_vars, k.f_name), k.f);
        EXPECT_EQ(number(obs.plot_vars, k.p_name), 0.04);
        // Back to the ordinary form: both data objects and the kept list.
        const ZregRequest& plain = c.requests[1];
        EXPECT_FALSE(plain.observation_plot);
        EXPECT_EQ(plain.data_objects.size(), 2u);
        EXPECT_EQ(text(plain.graph_vars, "_XVAR"), "_XCLAS");
    }
}

// Column roles go with the request; the axis roles default to the first.
TEST(ZregGraph, RolesGoWithTheRequest) {
    ZregGraph g("Vell.Peltrax");
    Capture c;
    c.attach(g);
    g.set_data_object("PhantomObs", 0);
    g.emit_plot("Graphics.One");
    g.set_roles({"Residual", "Predicted"});
    g.emit_plot("Graphics.One");
    g.set_role_y("Predicted");
    g.emit_plot("Graphics.One");
    ASSERT_EQ(c.requests.size(), 3u);
    EXPECT_TRUE(c.requests[0].roles.empty());
    EXPECT_EQ(c.requests[1].roles, (std::vector<std::string>{"Residual", "Predicted"}));
    EXPECT_EQ(c.requests[1].role_x, "Residual");
    EXPECT_EQ(c.requests[1].role_y, "Residual");
    EXPECT_EQ(c.requests[2].role_y, "Predicted");
    // The request as the manager receives it carries them.
    const GraphRequest r = graph_request_of(c.requests[2]);
    EXPECT_EQ(r.roles.size(), 2u);
    EXPECT_EQ(r.role_x, "Residual");
    EXPECT_EQ(r.role_y, "Predicted");
    EXPECT_FALSE(r.observation_plot);
}

}  // namespace
}  // namespace ovr::peltrax
