// The regression plots of the regression-graphics object: the diagnostics
// panel or its single plots, the residual plots by regressors and the fit
// plots. The data passes write the hidden data objects; here the plots are
// named, labelled and given the column roles as dynamic variables.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/host/abi/host_status.h"
#include "common/host/abi/output_object.h"
#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/records_data.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/host/obj_invoke.h"
#include "common/host/float_utils.h"
#include "common/host/graph_request.h"
#include "common/levelize/level_context.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/graphics/zreg_graph.h"
#include "peltrax/graphics/zreg_regression_texts.h"

namespace ovr::peltrax {

namespace fx = ovr::effects;

namespace texts {

// The overloads look up a numbered text in the graphs catalogue; they differ only in how many
// strings are filled into it.
std::string message(int32_t number) { return graph_message(kCatalogueGraphs, number); }
std::string message(int32_t number, const std::string& a) { return graph_message_text(kCatalogueGraphs, number, a); }
std::string message(int32_t number, const std::string& a, const std::string& b) {
    // Each string travels as a length and pointer pair, length first, so the order of the
    // arguments here has to stay as it is. The pointers belong to the caller's strings, which
    // outlive the call.
    return graph_message(kCatalogueGraphs, number, int32_t(a.size()), a.c_str(), int32_t(b.size()), b.c_str());
}
std::string message(int32_t number, const std::string& a, const std::string& b, const std::string& c) {
    return graph_message(kCatalogueGraphs, number, int32_t(a.size()), a.c_str(), int32_t(b.size()), b.c_str(),
                         int32_t(c.size()), c.c_str());
}
// The confidence level goes to the catalogue as a number, not as text: alpha 0.05 gives 95. The
// message itself decides how it is printed.
std::string limit_label(int32_t number, double alpha) { return graph_message(kCatalogueGraphs, number, (1 - alpha) * 100); }
// Four significant digits: alpha 0.05 gives "95" and 0.001 gives "99.9", but 0.00001 is 99.999 and
// rounds to "100".
std::string percent(double alpha) {
    char s[32];
    std::snprintf(s, sizeof s, "%.4g", (1 - alpha) * 100);
    return s;
}
std::string phantom_label() { return message(501); }
std::string observation() { return message(528); }

// The variable's own name wins over the entry's, and it is copied by its stored length, without
// relying on a terminating null. An entry with no variable, or with an unnamed one, falls back to
// the name kept in the entry.
std::string variable_name(const fx::ModelVarEntry& v) {
    if (v.var != nullptr && v.var->name != nullptr && v.var->name_length > 0)
        return std::string(v.var->name, size_t(v.var->name_length));
    return v.name;
}

// An empty result means that there is no label; the callers test for that and put a name in its
// place.
static std::string variable_label(const fx::ModelVarEntry& v) {
    if (v.var != nullptr && v.var->label != nullptr && v.var->label_length > 0)
        return std::string(v.var->label, size_t(v.var->label_length));
    return {};
}

// The label is preferred and the name stands in for it. With `plain` false the text is wrapped in
// message 500.
std::string variable_text(const fx::ModelVarEntry& v, bool plain) {
    std::string l = variable_label(v);
    if (l.empty()) l = variable_name(v);
    return plain ? l : message(500, l);
}

// The label is taken only if it exists and is strictly shorter than the name, so a tie keeps the
// name. Label "Wt" with name "Weight" gives "Wt"; without the test for empty, a missing label
// would win over every name.
std::string short_text(const fx::ModelVarEntry& v) {
    const std::string l = variable_label(v), n = variable_name(v);
    return !l.empty() && l.size() < n.size() ? l : n;
}

std::string effect_text(const std::string& name, bool plain) { return plain ? name : message(502, name); }

// Finds the model entry of the current response. A negative index counts as the first response;
// the result is null without a level context or response list, or when the index is past the end.
// The pointer leads into the level context and is not owned by the caller.
static const fx::ModelVarEntry* response_entry(ZregGraph& g) {
    const ZregRegression& r = g.regression();
    const levelize::LevelContext* lc = r.level_context;
    const int32_t k = std::max(r.response_var_index, 0);
    if (lc == nullptr || lc->responses == nullptr || k >= lc->responseCount) return nullptr;
    return &lc->responses[k];
}

// A name set on the regression overrides the one from the model. With neither, the result is an
// empty string, so callers need no null check.
std::string response_name(ZregGraph& g) {
    if (!g.regression().response_name.empty()) return g.regression().response_name;
    const fx::ModelVarEntry* v = response_entry(g);
    return v != nullptr ? variable_name(*v) : std::string();
}

// Tries the label set on the regression, then the label of the response variable, then whatever
// response_name finds. It is therefore empty only if no name is found either.
std::string response_label(ZregGraph& g) {
    if (!g.regression().response_label.empty()) return g.regression().response_label;
    const fx::ModelVarEntry* v = response_entry(g);
    if (v == nullptr) return response_name(g);
    const std::string l = variable_label(*v);
    return l.empty() ? response_name(g) : l;
}

}  // namespace texts

namespace {

// The form must hold exactly one %d. Results longer than 47 characters are cut off by the buffer,
// so keep the forms short.
std::string numbered(const char* form, int32_t k) {
    char name[48];
    std::snprintf(name, sizeof name, form, k);
    return name;
}

std::string joined(const std::string& a, const std::string& b) { return a + " " + b; }

// A missing level context or model counts as no continuous variables.
size_t continuous_count(ZregGraph& g) {
    const levelize::LevelContext* lc = g.regression().level_context;
    return lc != nullptr && lc->model != nullptr ? lc->model->cont_vars.size() : 0;
}

// One row of the plot table read by emit_single. Most numbers are plain catalogue messages, but
// title 513 and label 569 take other arguments and are recognised there by their value, so
// renumbering a row can change the branch it takes.
struct SinglePlot {
    const char* name;
    int32_t title;        // title and description, or the title alone with `description`
    int32_t description;  // 0: the title's
    int32_t label;        // with the response name
    const char* template_name;
};

constexpr SinglePlot kResidualByPredicted{"ResidualByPredicted", 511, 0, 557, "Graphics.ResidualByPredicted"};
constexpr SinglePlot kRStudentByPredicted{"RStudentByPredicted", 512, 0, 558, "Graphics.RStudentByPredicted"};
constexpr SinglePlot kRStudentByLeverage{"RStudentByLeverage", 563, 517, 569, "Graphics.RStudentByLeverage"};
constexpr SinglePlot kQQ{"QQPlot", 529, 0, 561, "Graphics.QQ"};
// The label number of this row is not read: emit_single recognises title 513 first and builds the
// label from the title.
constexpr SinglePlot kObservedByPredicted{"ObservedByPredicted", 513, 0, 513, "Graphics.ObservedByPredicted"};
constexpr SinglePlot kCooksD{"CooksDPlot", 514, 0, 559, "Graphics.CooksD"};
constexpr SinglePlot kHistogram{"ResidualHistogram", 515, 546, 560, "Graphics.ResidualHistogram"};
constexpr SinglePlot kRF{"RFPlot", 516, 0, 562, "Graphics.RF"};
constexpr SinglePlot kResidualBox{"ResidualBoxplot", 584, 0, 585, "Graphics.ResidualBoxplot"};
constexpr SinglePlot kAbsResidual{"AbsResidualByPredicted", 534, 0, 564, "Graphics.AbsoluteResidual"};

// Turns one table row into a finished plot. The dynamic variables must already be set by the
// caller, as only the name, title, description and label are set here.
void emit_single(ZregGraph& g, const SinglePlot& p, const std::string& name) {
    g.set_graph_name(p.name);
    if (p.title == 513) {
        // Observed by predicted: the response in the title and the label.
        const std::string t = texts::message(513, name);
        g.set_title_description(t);
        g.set_label(joined(texts::message(573), t));
    } else {
        if (p.description == 0) {
            g.set_title_description(texts::message(p.title));
        } else {
            // A row with its own description needs title and description set apart; a zero there
            // means that one text serves for both.
            g.set_title(texts::message(p.title));
            g.set_description(texts::message(p.description));
        }
        // Message 569 takes two strings, a prefixed text and the response name, while the other
        // labels take the response name alone.
        if (p.label == 569)
            g.set_label(texts::message(569, joined(texts::message(573), texts::message(517)), name));
        else
            g.set_label(texts::message(p.label, name));
    }
    g.emit_plot(p.template_name);
}

}  // namespace

// Sets the column roles once and then draws either the panel or the row of single plots, which all
// share them. The data object has to exist by now; zreg_diagnostics_panel sees to that before it
// calls this.
void zreg_draw_diagnostics(ZregGraph& g) {
    ZregRegression& r = g.regression();
    const std::string name = texts::response_name(g), label = texts::response_label(g);
    g.add_text_var("Residual", "Residual");
    g.add_text_var("Predicted", "Predicted");
    g.add_text_var("Dependent", "_YVAR");
    // The response name replaces the label only when simple regressors are asked for and the graph
    // is not in single-plot mode.
    g.add_text_var("_DEPLABEL", r.simple_regressors && !g.single_plots() ? name : label);
    g.add_text_var("_DEPNAME", name);
    // The Cook's D, RStudent and Leverage roles are all tied to `no_influence`; plots that need
    // them are left out of the single-plot list below under the same flag.
    if (!r.no_influence) g.add_text_var("CooksD", "CooksD");
    g.add_text_var("Observation", "Observation");
    g.add_text_var("_OutCooksDLabel", "_OutCooksDLabel");
    g.add_text_var("_OutLevLabel", "_OutLevLabel");
    g.add_text_var("_RsByLevGroup", "_RsByLevGroup");
    // Choice 1 also needs a label for its points: the first id column if there are id variables,
    // otherwise the observation number. Choices 2 and 3 pass just their number, and other values
    // leave _LASTPLOT unset.
    if (r.extra_diagnostic_plot == 1) {
        g.add_number_var("_LASTPLOT", 1.0);
        g.add_text_var("_DATALABEL", r.id_var_count > 0 ? "_ID1" : "Observation");
    } else if (r.extra_diagnostic_plot == 2 || r.extra_diagnostic_plot == 3) {
        g.add_number_var("_LASTPLOT", double(r.extra_diagnostic_plot));
    }
    if (!r.no_influence) {
        g.add_text_var("RStudent", "RStudent");
        g.add_text_var("Leverage", "Leverage");
    }
    if (!r.single_diagnostics) {
        g.set_graph_name("DiagnosticsPanel");
        g.set_title_description(texts::message(600));
        g.set_label(r.no_influence ? texts::message(579, name) : texts::message(565, name));
        g.emit_plot("Graphics.FitSummary");
    } else {
        OutputObject* group = g.new_group("DiagnosticPlots", texts::message(518));
        std::vector<const SinglePlot*> plots;
        // With influence statistics there are eight plots and at most one extra: choice 1 adds the
        // residual box plot, choice 2 the absolute residuals, and choice 3 adds none. Without them
        // there are six, the absolute residuals are among them, and the extra choice is not
        // consulted. The list order is the output order.
        if (!r.no_influence) {
            plots = {&kResidualByPredicted, &kRStudentByPredicted, &kRStudentByLeverage, &kQQ,
                     &kObservedByPredicted, &kCooksD, &kHistogram, &kRF};
            if (r.extra_diagnostic_plot == 1) plots.push_back(&kResidualBox);
            if (r.extra_diagnostic_plot == 2) plots.push_back(&kAbsResidual);
        } else {
            plots = {&kResidualByPredicted, &kHistogram, &kQQ, &kRF, &kObservedByPredicted, &kAbsResidual};
        }
        for (const SinglePlot* p : plots) emit_single(g, *p, name);
        // The group is closed after the last plot so that all of them fall inside it. If no group
        // was opened, the plots are still drawn and there is nothing to close.
        if (group != nullptr) close_graph_group(group);
    }
    // Both the texts and the variables are dropped here so that the next plot on this graph object
    // does not inherit them.
    g.clear_texts();
    g.clear_vars();
}

// Draws one residual plot for each effect built from continuous variables only. It goes through
// the effects twice, first to count the plots, because the template and the panels depend on the
// total, then to draw them.
void zreg_residual_plots(ZregGraph& g) {
    ZregRegression& r = g.regression();
    const levelize::LevelContext* lc = r.level_context;
    if (lc == nullptr || lc->model == nullptr) return;
    const fx::ModelDesc& md = *lc->model;
    // More than two continuous variables give no residual plots unless they are forced or simple
    // regressors are asked for. zreg_diagnostics_panel applies the same limit, so the two tests
    // should be changed together.
    if (md.cont_vars.size() > 2 && r.regressor_plots_always == 0 && r.simple_regressors == 0) return;
    // The single-plot mode of the graph is borrowed for these plots and put back at the end. The
    // early returns all come before the change, so none of them leaves the wrong mode behind.
    const bool kept_single = g.single_plots();
    g.set_single_plots(r.single_residual_plots);
    // This condition must accept exactly the effects that the drawing loop below does not skip, or
    // the announced total is wrong. For x1, x2 and x1*x2 the total is 3, or 2 with simple
    // regressors.
    int32_t total = 0;
    for (const fx::EffectEntry& e : md.effects)
        if (e.class_vars.empty() && !e.cont_vars.empty() && (r.simple_regressors == 0 || e.cont_vars.size() == 1))
            ++total;
    if (total > 0) {
        const std::string name = texts::response_name(g), label = texts::response_label(g);
        g.set_graph_name("ResidualPlots");
        // A lone plot uses the single template even when panels are asked for.
        g.set_template(r.single_residual_plots || total == 1 ? "Graphics.Residual" : "Graphics.ResidualPanel");
        g.start_panels(total, 4, texts::message(522), "ResidualPlots");
        g.set_description(texts::message(522));
        g.set_panel_label(r.smooth_residuals ? texts::message(572, name) : texts::message(568, name));
        int32_t k = 0;
        for (const fx::EffectEntry& e : md.effects) {
            g.add_text_var("_DEPLABEL", label);
            g.add_text_var("_DEPNAME", name);
            if (!r.single_residual_plots && total == 2) g.add_number_var("_HEIGHT", 360);
            if (!e.class_vars.empty() || e.cont_vars.empty()) continue;
            // Counts every effect made of continuous variables only, including those skipped just
            // below for simple regressors. With x1, x1*x2 and x2 the simple plots therefore use
            // columns _X1 and _X3, not _X1 and _X2.
            ++k;
            const fx::ModelVarEntry& first = md.cont_vars[size_t(e.cont_vars[0])];
            // An effect of one variable is named after that variable; an effect of several keeps
            // the effect's own name.
            const std::string what = e.cont_vars.size() == 1 ? texts::variable_name(first) : e.name;
            if (e.cont_vars.size() > 1 && r.simple_regressors != 0) continue;
            const std::string column = numbered("_X%d", k);
            const std::string title = texts::message(523);
            const std::string text = texts::message(r.smooth_residuals ? 571 : 567, what, name);
            if (r.smooth_residuals) {
                g.add_text_var("_SMOOTH", "Residual");
                g.add_text_var("_SMOOTHTITLE",
                               texts::message(r.single_residual_plots || total == 1 ? 527 : 526));
            }
            // Two separate numbers are at work: the position in the panel picks the dynamic
            // variable, while k, through `column`, picks the data column bound to it.
            g.add_text_var(numbered("_XVAR%d", g.plot_in_panel()), column);
            g.add_text_var(numbered("_SHORTXAXISLABEL%d", g.plot_in_panel()), texts::short_text(first));
            g.set_description_if(what);
            g.set_label_if(joined(texts::message(573), text));
            g.set_title_if(title);
            g.panel_layout("");
        }
    }
    g.set_single_plots(kept_single);
    g.end_panels();
}

// Entry point for the diagnostics: makes sure the data exist, then draws the diagnostics and the
// residual plots, each under its own switch.
void zreg_diagnostics_panel(ZregGraph& g) {
    ZregRegression& r = g.regression();
    // Three continuous variables with neither the always flag nor simple regressors give no
    // residual plots; two are still plotted.
    const bool residual_plots = r.level_context != nullptr && !r.no_residual_plots &&
                                (continuous_count(g) < 3 || r.regressor_plots_always != 0 || r.simple_regressors != 0);
    // The data pass runs only if data object 0 is not there yet, so repeated calls reuse it. A
    // nonzero result ends the call before anything is drawn.
    if (!g.has_data_object(0) && zreg_diagnostics_data(g) != 0) return;
    if (!r.no_diagnostics_panel) zreg_draw_diagnostics(g);
    if (residual_plots) zreg_residual_plots(g);
}

namespace {

// Binds the limits twice, once to the columns of the fit data and once to those of the
// observations, so a template can draw from either object. The message number is a parameter
// because the weighted one-regressor plot words its label differently.
void prediction_limits(ZregGraph& g, double alpha, int32_t label_message) {
    g.add_text_var("_UCL", "_UCL_FIT");
    g.add_text_var("_LCL", "_LCL_FIT");
    g.add_text_var("_UCL_OBS", "UCL");
    g.add_text_var("_LCL_OBS", "LCL");
    g.add_text_var("_PREDLABEL", texts::limit_label(label_message, alpha));
}

// The counterpart of prediction_limits for the limits of the mean; the label message is the same
// for all its callers.
void mean_limits(ZregGraph& g, double alpha) {
    g.add_text_var("_UCLM", "_UCLM_FIT");
    g.add_text_var("_LCLM", "_LCLM_FIT");
    g.add_text_var("_UCLM_OBS", "UCLM");
    g.add_text_var("_LCLM_OBS", "LCLM");
    g.add_text_var("_CONFLABEL", texts::limit_label(521, alpha));
}

void response_texts(ZregGraph& g, const std::string& R, const std::string& N) {
    g.add_text_var("_RESPONSELABEL", R);
    g.add_text_var("_RESPONSENAME", N);
    g.add_text_var("_YLABEL", R);
    // Label and name of equal length give the name, the same tie rule as in short_text.
    g.add_text_var("_SHORTYLABEL", R.size() < N.size() ? R : N);
}

// Widens data object `index` of the graph to a range: a small object with
// one row per value in `column` (nothing else set) is joined to it as one
// data object named `joined`, which takes its place.
void extend_range(ZregGraph& g, int32_t index, const char* column, const char* stored, const std::string& joined,
                  const std::vector<double>& values) {
    OutputTableContext* h = g.regression().table;
    void* kept = g.data_handle(index);
    OutputObject* manager = g.output_manager();
    // An empty list of values is normal: it means that this object already covers the range and
    // stays as it is.
    if (h == nullptr || kept == nullptr || manager == nullptr || values.empty()) return;
    // The column is bound to the address of this variable, so each row takes whatever it holds
    // when the row is emitted. It has to stay alive until the table is closed.
    double value = 0;
    const std::string label = texts::phantom_label();
    tbl_new_table(h, label.c_str(), 0, index == 0 ? "PhantomObs" : "PhantomFit", 0);
    tbl_add_num_column_titled(h, &value, "", 0, column, "GenericValue");
    tbl_end_columns(h);
    tbl_bind_template(h, (g.product_proc() + stored).c_str());
    // The handle is taken while the table is still open, and it is tested only after the close, so
    // the table gets closed in either case.
    void* added = h->published;
    for (double v : values) {
        value = v;
        tbl_emit_row(h);
    }
    tbl_close_table(h);
    if (added == nullptr) return;
    // The existing object comes first and the added rows second.
    void* both[2] = {kept, added};
    HostString* name = hostString(joined.data(), int64_t(joined.size()));
    // The third argument starts out null and receives the joined object from the call.
    OutputRequestArg a[3] = {arg_pointer(kPropName, kTagString, name), arg_pointer(kPropGraphData, kTagGraphData, both),
                             arg_pointer(kPropStoredPath, kTagStoredPath, nullptr)};
    // For the array argument this length is the number of handles in `both`, so it must change
    // along with the array.
    a[1].text_length = 2;
    const int32_t status = obj_invoke(manager, nullptr, kMethodGraph943, 3, a);
    // A failed join is reported and the old data object stays in place; the plot can still be
    // drawn, only without the wider range.
    if (status < 0) {
        check_host_status(HostStatus(status));
        return;
    }
    // The joined object takes over the same index, so later code that addresses the data by index
    // gets the widened version.
    if (a[2].value.ptr != nullptr) g.replace_data_object(joined, index, a[2].value.ptr);
}

// A contour drawn in the response's colours shows the observed and the
// predicted values on one scale: each data object gets the other's extremes.
void match_ranges(ZregGraph& g, const FitDescription& d) {
    // Only extremes lying outside the other range are added. With observed values from 2 to 10 and
    // predicted values from 3 to 12, the observations get a row with 12 and the fit gets a row
    // with 2.
    std::vector<double> obs, fit;
    if (d.predicted_min < d.observed_min) obs.push_back(d.predicted_min);
    if (d.predicted_max > d.observed_max) obs.push_back(d.predicted_max);
    if (d.observed_min < d.predicted_min) fit.push_back(d.observed_min);
    if (d.observed_max > d.predicted_max) fit.push_back(d.observed_max);
    extend_range(g, 0, "_YVAR", ".Phantom.Diagnostics", "PhantomObs2", obs);
    extend_range(g, 1, "_Predicted_FIT", ".Phantom.Fit", "PhantomFit2", fit);
}

}  // namespace

// Draws the one fit plot that suits the model. The classification picks the kind, the data passes
// fill the data objects, and the switch names the plot and binds its columns before a single emit
// at the end.
void zreg_fit_plot(ZregGraph& g) {
    ZregRegression& r = g.regression();
    levelize::LevelContext* lc = r.level_context;
    if (lc == nullptr || lc->model == nullptr) return;
    // The classification is made on first use and kept on the regression. A negative result, or no
    // description afterwards, ends the call without a plot.
    if (!r.fit) {
        if (zreg_classify(g) < 0 || !r.fit) return;
    }
    FitDescription& d = *r.fit;
    if (d.kind < 0) return;
    // Noted before the data passes run, since it tells whether this call built either object.
    // Without it a second call would join the extra range rows to data that already have them.
    const bool both_before = g.has_data_object(0) && g.has_data_object(1);
    if (!g.has_data_object(0) && zreg_diagnostics_data(g) != 0) return;
    // Box and nested plots show the observations alone, so they skip the fit pass; the object
    // count set below follows the same rule.
    if (!g.has_data_object(1) && d.kind != kFitBox && d.kind != kFitNested && zreg_fit_pass(g) != 0) return;
    // Styles 1 and 3 are those that kStyles below gives gradient markers without showing
    // residuals. Equal ranges need no extra rows.
    if (!both_before && g.has_data_object(0) && g.has_data_object(1) && d.kind == kFitContour &&
        (r.contour_style == 1 || r.contour_style == 3) &&
        (d.predicted_min != d.observed_min || d.predicted_max != d.observed_max))
        match_ranges(g, d);
    g.set_data_object_count(d.kind == kFitBox || d.kind == kFitNested ? 1 : 2);
    g.add_number_var("_DISPLAYMISSING", r.missing_shown ? 1.0 : 0.0);

    const fx::ModelDesc& md = *lc->model;
    const std::string R = texts::response_label(g), N = texts::response_name(g);
    const bool weighted = lc->weights != nullptr;
    // With neither estimates nor predictions-only in force, both kinds of limits are shown
    // whatever the options say; otherwise the two show flags decide, each for its own kind.
    const bool full = !r.has_estimates && !r.predictions_only;
    const bool show_pred = full || r.show_cli, show_mean = full || r.show_clm;
    // Holds positions in the model's list of continuous variables, in model order, leaving out the
    // unused ones. The marks must have an entry for each continuous variable.
    std::vector<int32_t> used;
    for (size_t j = 0; j < md.cont_vars.size(); ++j)
        if (d.variable_marks[j] != kMarkUnused) used.push_back(int32_t(j));
    // The raw continuous variables are numbered after the model's columns, from one: with a column
    // count of 4, variable 0 is _X5 and variable 2 is _X7.
    auto x_column = [&](int32_t j) { return numbered("_X%d", md.column_count + j + 1); };
    auto limit_label = [&] {
        if (show_pred || show_mean) g.add_number_var("_LIMITLABEL", (1 - r.alpha) * 100);
    };
    // Limits and cluster settings shared by the one-way and interaction plots. The offset is left
    // out only if the plot is clustered and the mean limits are not shown.
    auto clusters = [&] {
        if (show_pred) prediction_limits(g, r.alpha, 520);
        if (r.clustered) {
            g.add_number_var("_CLUSTER", 1);
            g.add_number_var("_CLUSTERWIDTH", r.cluster_width);
        }
        if (show_mean) mean_limits(g, r.alpha);
        if (!r.clustered || show_mean) g.add_number_var("_XOFFSET", 0.05);
        limit_label();
    };
    // The axis limits span both observed and predicted values, but they are set only if the
    // predictions vary; a constant prediction leaves the range to the template.
    auto y_range = [&] {
        if (d.predicted_max > d.predicted_min) {
            g.add_number_var("_YMIN", std::min(d.predicted_min, d.observed_min));
            g.add_number_var("_YMAX", std::max(d.predicted_max, d.observed_max));
        }
    };
    // The dynamic variables are numbered by position among the used regressors, the observation
    // columns by position in the model. With a column count of 4 and variables 0 and 2 in use,
    // _XVAR_OBS2 is bound to _X7 but _XVAR2 to _XCONT2.
    auto regressor_vars = [&] {
        for (size_t j = 0; j < used.size(); ++j) {
            const fx::ModelVarEntry& v = md.cont_vars[size_t(used[j])];
            const int32_t k = int32_t(j) + 1;
            g.add_text_var(numbered("_XVAR_OBS%d", k), x_column(used[j]));
            g.add_text_var(numbered("_XVAR%d", k), numbered("_XCONT%d", k));
            g.add_text_var(numbered("_XLABEL%d", k), texts::variable_text(v, true));
            g.add_text_var(numbered("_SHORTXLABEL%d", k), texts::short_text(v));
        }
    };
    auto dep_texts = [&] {
        g.add_text_var("_DEPLABEL", R);
        g.add_text_var("_DEPNAME", N);
    };
    // The shorter of the dependent variable's label and name, under the
    // variable that says which it is.
    auto short_dep = [&] {
        // Just one of the two variables is set, and a tie counts as the name.
        if (R.size() < N.size())
            g.add_text_var("_SHORTDEPLABEL", R);
        else
            g.add_text_var("_SHORTDEPNAME", N);
    };
    std::string template_name;
    switch (d.kind) {
        case kFitOneRegressor: {
            g.set_graph_name("FitPlot");
            template_name = "Graphics.Fit";
            dep_texts();
            if (used.empty()) return;
            const fx::ModelVarEntry& v = md.cont_vars[size_t(used[0])];
            const std::string X = texts::variable_text(v, true);
            g.add_text_var("_XVAR_OBS", x_column(used[0]));
            g.add_text_var("_XVAR", "_XCONT1");
            g.add_text_var("_INDLABEL", X);
            g.add_text_var("_SHORTINDLABEL", texts::short_text(v));
            g.set_title_description(texts::message(519));
            g.set_label(texts::message(566, N, X));
            g.add_text_var("_Y", "_Predicted_FIT");
            g.add_text_var("_Y_OBS", "_YVAR");
            g.add_text_var("_PREDICTED", "Predicted");
            if (weighted) g.add_text_var("_WEIGHT", "Weight");
            g.add_text_var("_OBSNUM", "Observation");
            // Weighted fits take message 530 for the prediction limits instead of 520.
            if (show_pred) prediction_limits(g, r.alpha, weighted ? 530 : 520);
            if (show_mean) mean_limits(g, r.alpha);
            break;
        }
        case kFitContour: {
            g.set_graph_name("ContourFit");
            template_name = "Graphics.ContourFit";
            dep_texts();
            short_dep();
            regressor_vars();
            g.set_title_description(texts::message(598));
            g.set_label(texts::message(599, N));
            g.add_text_var("_Y", "_Predicted_FIT");
            g.add_text_var("_Y2", "_Predicted2_FIT");
            g.add_text_var("_Y_OBS", "_YVAR");
            // One row per style from 1 to 6; the columns are residuals, markers, outlined markers
            // and gradient markers. A value of -1 leaves the variable unset, which is not the same
            // as passing 0. Style 4, for example, shows residuals and gradient markers without
            // outlines.
            static const int kStyles[6][4] = {{0, 1, 1, 1}, {1, 1, 1, 1}, {0, 1, 0, 1},
                                              {1, 1, 0, 1}, {0, 1, 1, 0}, {0, 0, -1, -1}};
            // A style outside the table sets none of these variables and leaves the look to the
            // template.
            if (r.contour_style >= 1 && r.contour_style <= 6) {
                const int* st = kStyles[r.contour_style - 1];
                g.add_number_var("_SHOWRESID", st[0]);
                g.add_number_var("_SHOWMARKER", st[1]);
                if (st[2] >= 0) g.add_number_var("_OUTLINEMARKER", st[2]);
                if (st[3] >= 0) g.add_number_var("_GRADIENTMARKER", st[3]);
                // Only styles 2 and 4 get here; the other styles need no residual column or legend
                // title.
                if (st[0] == 1) {
                    g.add_text_var("_RESIDUAL", "Residual");
                    g.add_text_var("_PREDICTED", "Predicted");
                    g.add_text_var("_LEGENDTITLE", texts::message(597));
                }
            }
            y_range();
            if (weighted) g.add_text_var("_WEIGHT", "Weight");
            g.add_text_var("_OBSNUM", "Observation");
            break;
        }
        case kFitConditional: {
            g.set_graph_name("FitPlot");
            template_name = "Graphics.ConditionalFit";
            dep_texts();
            short_dep();
            regressor_vars();
            g.set_title_description(texts::message(519));
            // The label names the last regressor in use. Unlike the one-regressor plot, this one
            // goes on with an empty text if there is none.
            const std::string X = used.empty() ? std::string()
                                               : texts::variable_text(md.cont_vars[size_t(used.back())], true);
            g.set_label(texts::message(566, N, X));
            g.add_text_var("_Y", "_Predicted_FIT");
            g.add_text_var("_Y_OBS", "_YVAR");
            g.add_number_var("_SHOWRESID", 0);
            y_range();
            if (weighted) g.add_text_var("_WEIGHT", "Weight");
            g.add_text_var("_OBSNUM", "Observation");
            // The limits are bound here by hand, not through prediction_limits and mean_limits,
            // because this plot gets only the fit columns and not the observation columns those
            // also set.
            if (show_pred) {
                g.add_text_var("_UCL", "_UCL_FIT");
                g.add_text_var("_LCL", "_LCL_FIT");
                g.add_text_var("_PREDLABEL", texts::limit_label(520, r.alpha));
            }
            if (show_mean) {
                g.add_text_var("_UCLM", "_UCLM_FIT");
                g.add_text_var("_LCLM", "_LCLM_FIT");
                g.add_text_var("_CONFLABEL", texts::limit_label(521, r.alpha));
            }
            limit_label();
            break;
        }
        case kFitByGroups: {
            g.set_graph_name("ANCOVAPlot");
            template_name = "Graphics.ANCOVAPlot";
            response_texts(g, R, N);
            if (used.empty()) return;
            const fx::ModelVarEntry& v = md.cont_vars[size_t(used[0])];
            const std::string X = texts::variable_text(v, true);
            g.add_text_var("_XVAR_OBS", x_column(used[0]));
            g.add_text_var("_XVAR", "_XCONT1");
            g.add_text_var("_XLABEL", X);
            g.add_text_var("_SHORTXLABEL", texts::short_text(v));
            g.set_title(texts::message(592));
            g.set_description(texts::message(594));
            g.add_text_var("_LEGENDTITLE", d.group_names);
            g.set_label(texts::message(593, R, X, d.group_label));
            g.add_text_var("_INDEX_OBS", "_INDEX_OBS");
            g.add_text_var("_INDEX", "_INDEX_FIT");
            g.add_text_var("_GROUP_OBS", "_GROUP_OBS");
            g.add_text_var("_GROUP", "_GROUP_FIT");
            g.add_text_var("_Y", "_Predicted_FIT");
            g.add_text_var("_Y_OBS", "_YVAR");
            g.add_text_var("_PREDICTED", "Predicted");
            if (weighted) g.add_text_var("_WEIGHT", "Weight");
            g.add_text_var("_OBSNUM", "Observation");
            // More groups make the areas more transparent: one group gives 0.1, three give 0.7,
            // and the value stays below 1. The test for zero avoids a division by zero.
            g.add_number_var("_TRANSPARENCY", d.group_count > 0 ? 1 - 0.9 / d.group_count : 0.0);
            if (show_pred) prediction_limits(g, r.alpha, 520);
            if (show_mean) mean_limits(g, r.alpha);
            limit_label();
            break;
        }
        case kFitBox: {
            g.set_graph_name("BoxPlot");
            template_name = "Graphics.FitBoxPlot";
            response_texts(g, R, N);
            g.add_text_var("_XVAR_OBS", "_XCLAS_OBS");
            // With a plot kind the boxes go as an observation plot.
            if (r.obs_plot_kind != 0) g.set_observation_plot("_XCLAS_OBS");
            g.add_text_var("_XLABEL", d.x_label);
            g.add_text_var("_SHORTXLABEL", d.x_names);
            g.set_title(texts::message(587, N, d.x_names));
            g.set_description(texts::message(591));
            g.set_label(texts::message(566, R, d.x_label));
            g.add_text_var("_DATALABEL", r.id_var_count > 0 ? "_ID1" : "Observation");
            g.add_text_var("_Y_OBS", "_YVAR");
            if (weighted) g.add_text_var("_WEIGHT", "Weight");
            if (!r.hide_overall_test) {
                g.add_number_var("_SHOWINSET", 1);
                // An overall F of -1 marks a test without a value; the inset is still switched on,
                // but without the two numbers.
                if (d.overall_f != -1) {
                    g.add_number_var("_OVERALLF", d.overall_f);
                    g.add_number_var("_OVERALLP", d.overall_p);
                }
            } else {
                g.add_number_var("_SHOWINSET", 0);
            }
            break;
        }
        // Both kinds share one template and differ in graph name, texts and the group columns,
        // which only the interaction plot binds.
        case kFitOneWay:
        case kFitInteraction: {
            const bool one_way = d.kind == kFitOneWay;
            g.set_graph_name(one_way ? "FitPlot" : "IntPlot");
            template_name = "Graphics.IntPlot";
            if (!one_way) g.set_title_description(texts::message(595));
            response_texts(g, R, N);
            g.add_text_var("_XVAR_OBS", "_XCLAS_OBS");
            if (!one_way) g.add_text_var("_XVAR", "_XCLAS");
            g.add_text_var("_XLABEL", d.x_label);
            g.add_text_var("_SHORTXLABEL", d.x_names);
            if (one_way) {
                g.set_title_description(texts::message(519));
                g.set_label(texts::message(566, R, d.x_label));
                g.add_text_var("_Y_OBS", "_YVAR");
                if (weighted) g.add_text_var("_WEIGHT", "Weight");
                clusters();
                g.add_text_var("_XVAR", "_XCLAS");
                g.add_text_var("_Y", "_Predicted_FIT");
                g.add_text_var("_OBSNUM", "Observation");
                g.add_number_var("_TRANSPARENCY", 0.5);
            } else {
                g.set_label(texts::message(596, R, d.x_label));
                g.add_text_var("_LEGENDTITLE", d.group_names);
                g.add_text_var("_INDEX_OBS", "_INDEX_OBS");
                g.add_text_var("_INDEX", "_INDEX_FIT");
                g.add_text_var("_GROUP_OBS", "_GROUP_OBS");
                g.add_text_var("_GROUP", "_GROUP_FIT");
                g.add_text_var("_Y", "_Predicted_FIT");
                g.add_text_var("_Y_OBS", "_YVAR");
                g.add_text_var("_OBSNUM", "Observation");
                g.add_number_var("_TRANSPARENCY", 0.5);
                if (weighted) g.add_text_var("_WEIGHT", "Weight");
                clusters();
            }
            break;
        }
        case kFitNested: {
            g.set_graph_name("NestPlot");
            template_name = "Graphics.NestPlot";
            response_texts(g, R, N);
            g.add_text_var("_XVAR_OBS", "_XCLAS_OBS");
            g.add_text_var("_XLABEL", d.x_label);
            g.add_text_var("_SHORTXLABEL", d.x_names);
            g.set_title_label(texts::message(601, R, d.group_label, d.x_label));
            g.set_description(texts::message(602));
            g.add_text_var("_LEGENDTITLE", d.group_names);
            g.add_text_var("_INDEX_OBS", "_INDEX_OBS");
            g.add_text_var("_GROUP_OBS", "_GROUP_OBS");
            g.add_text_var("_Y_OBS", "_YVAR");
            g.add_text_var("_OBSNUM", "Observation");
            g.add_number_var("_TRANSPARENCY", 0.5);
            // Of the fit plots only this one binds the frequency column, and only if the model has
            // a frequency variable.
            if (lc->freqVar != nullptr) g.add_text_var("_FREQ", "Frequency");
            if (weighted) g.add_text_var("_WEIGHT", "Weight");
            g.add_number_var("_CLUSTERWIDTH", r.cluster_width);
            g.add_number_var("_BOXWIDTH", r.box_width);
            if (r.label_far_off) {
                // The value is passed as the text FALSE, not as a number, and the variable stays
                // unset when the option is off. The point labels follow the same id-or-observation
                // rule as the box plot.
                g.add_text_var("_LABELFAR", "FALSE");
                g.add_text_var("_DATALABEL", r.id_var_count > 0 ? "_ID1" : "Observation");
            }
            break;
        }
        // A kind without a plot ends here, before anything is emitted.
        default:
            return;
    }
    g.emit_plot(template_name);
    // The variables must be dropped after the emit, since the kinds bind different sets and a
    // leftover one could reach the next plot.
    g.clear_vars();
    // Undoes the observation plot that the box case may have set, so that it does not carry over
    // to a later plot.
    g.set_observation_plot({});
}

}  // namespace ovr::peltrax
