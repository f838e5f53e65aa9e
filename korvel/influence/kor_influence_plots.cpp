// The influence graphics: the distance plot, the PRESS plot, the panel of
// Cook's D with the covariance ratio (or the PRESS statistic), and the
// estimates after deletion, each drawn from the published Influence table
// through a stored graph template; see kor_influence_internal.h.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/float_utils.h"
#include "common/host/graph_request.h"
#include "korvel/influence/kor_influence_internal.h"
#include "korvel/records/kor_plot_requests.h"

namespace kinf {

namespace {

// Labels and titles of the graphs (catalogue 337).
enum : int32_t {
    kMsgPlotResidual = 277,
    kMsgPlotIndex = 319,
    kMsgPlotCookD = 968,
    kMsgPlotLd = 976,
    kMsgPlotObsNumber = 1014,
    kMsgPlotCovRatio = 1015,
    kMsgNoDistance = 1017,
    kMsgStatPanel = 1025,
    kMsgLevelNumber = 1030,
    kMsgForFixed = 1031,
    kMsgForCovParms = 1032,
    kMsgPlotGroup = 1040,
    kMsgNoStatistics = 1137,
    kMsgLevelOf = 1055,
    kMsgShortObs = 1077,
    kMsgShortTuple = 1078,
    kMsgDistanceDesc = 1079,
    kMsgRld = 1081,
    kMsgFixedTitle = 1084,
    kMsgFixedPage = 1085,
    kMsgCovTitle = 1086,
    kMsgCovPage = 1090,
    kMsgPressTitleSets = 1091,
    kMsgPressStatistic = 1093,
    kMsgPressTitleSingle = 1094,
    kMsgCookDDesc = 1096,
    kMsgRatioDesc = 1097,
    kMsgCookDCpDesc = 1098,
    kMsgRatioCpDesc = 1099,
    kMsgTupleAxis = 1101,
    kMsgResidualSd = 1102,
    kMsgPanelLabel = 1106,
    // First of three consecutive numbers: estimates() adds 1 for levels and 2 for tuples to this
    // base, so 1107 to 1109 must keep this order. The covariance run from 1110 is addressed the
    // same way.
    kMsgPanelFixedSingle = 1107,
    kMsgPanelFixedLevels = 1108,
    kMsgPanelFixedTuples = 1109,
    kMsgPanelCovSingle = 1110,
    kMsgPanelCovLevels = 1111,
    kMsgPanelCovTuples = 1112,
    kMsgPanelReference = 1113,
    kMsgEstLabel = 1114,
    // Base of six messages that deletion_text reaches by arithmetic: 0, 1 or 2 for single
    // observations, levels or tuples, plus 3 for covariance parameters. The numbers 1115 to 1120
    // therefore belong together, and the residual run 1121 to 1123 follows the same order without
    // the covariance step.
    kMsgDeletionSingle = 1115,
    kMsgResidualSingle = 1121,
    kMsgFullDataValue = 1124,
    kMsgRldLabel = 1125,
    kMsgLdLabel = 1126,
    kMsgDistanceLabel = 1127,
    kMsgPressSets = 1128,
    kMsgPressSingle = 1129,
    kMsgStatLabel = 1130,
    kMsgStatLabelIter = 1131,
    kMsgStatLabelTail = 1132,
    kMsgCookDLabel = 1133,
    kMsgRatioLabel = 1134,
    kMsgCookDCpLabel = 1135,
    kMsgRatioCpLabel = 1136,
    kMsgPanelTitle = 1191,
};

// Used twice: influence_tip_list stops adding names at this count, and add_tips sends this many
// variables. Raising it makes add_tips send a variable such as "_L8", which the stored templates
// would have to know.
constexpr int32_t kTipSlots = 7;
constexpr int32_t kMarkerThreshold = 50;

std::string msg(int32_t number) { return graph_message(kCatalogueKorvel, number); }
std::string msg(int32_t number, const std::string& a) { return graph_message_text(kCatalogueKorvel, number, a); }
std::string join(const std::string& a, const std::string& b) { return a + " " + b; }

// A value as the Influence table prints its estimate columns (BEST10.),
// without the leading blanks.
std::string table_number(double v) {
    char buffer[16] = {};
    const int32_t n = hostFormatNumber(v, 10, 99, buffer);
    // The clamp keeps the string length within the ten characters asked for, whatever count comes
    // back, and so inside the 16-byte buffer.
    std::string t(buffer, size_t(std::clamp(n, 0, 10)));
    // For an all-blank text find_first_not_of returns npos; taking the smaller of that and the
    // size erases everything instead of passing an out-of-range count.
    t.erase(0, std::min(t.find_first_not_of(' '), t.size()));
    return t;
}

// The x variable of every graph of one request item.
struct XAxis {
    std::string column, label, short_label;
    // Sent as _INTS. It is 1 for the observation index of single deletions and for the level
    // number, and 0 for the text columns and the remaining index case.
    int32_t ints = 0;
};

// Chooses the column of the published table that goes on the x axis. Tuples are tested first, then
// single observations, then levels, where the request decides between the level number and the
// level's value. The two level branches leave short_label empty, so _SLABEL goes out empty for
// them.
XAxis x_axis(const InfluencePlotSettings& s, bool level_index, const std::string& effect) {
    XAxis x;
    if (s.tuples) {
        x.column = "Tuple";
        x.label = msg(s.k == 1 ? kMsgPlotObsNumber : kMsgTupleAxis);
        x.short_label = msg(s.k == 1 ? kMsgShortObs : kMsgShortTuple);
    } else if (s.single) {
        x.column = "Index";
        x.label = msg(kMsgPlotObsNumber);
        x.short_label = msg(kMsgShortObs);
        x.ints = 1;
    } else if (s.levels && level_index) {
        x.column = "Level";
        x.label = msg(kMsgLevelNumber, effect);
        x.ints = 1;
    } else if (s.levels) {
        x.column = "EffectValue";
        x.label = msg(kMsgLevelOf, effect);
    } else {
        x.column = "Index";
        x.label = x.short_label = msg(kMsgPlotIndex);
    }
    return x;
}

// "_L1" ... "_L7": the tip columns, one blank for an unused slot.
void add_tips(std::vector<GraphVariable>* v, const std::vector<std::string>& tips) {
    // All the slots are sent even when fewer tips exist: with three tips, _L1 to _L3 carry names
    // and _L4 to _L7 a blank.
    for (int32_t i = 0; i < kTipSlots; ++i)
        v->push_back(graph_text("_L" + std::to_string(i + 1), size_t(i) < tips.size() ? tips[size_t(i)] : " "));
}

// What the graphs of one run have in common. The pointers are borrowed from the run and its
// context. influence_plots fills the settings after constructing the object, and this must happen
// before any drawing method is called, since columns, labels and tips all depend on them.
struct Plotter {
    KorInfluenceRun* run;
    InfluencePlotSettings s;
    OutputObject* manager;
    void* data;
    std::string dep;
    std::string effect;
    // "ALL" or "STANDARD", decided once per run from the number of deletion sets with statistics
    // and passed on as _MARKERS.
    std::string markers;

    // The single way out for every graph here. The path is relative to the common template prefix,
    // and the variables are taken by value so that callers can move their lists in; a moved list
    // must not be used again afterwards.
    void send(const std::string& name, const std::string& label, const std::string& description,
              const std::string& path, std::vector<GraphVariable> variables) const {
        GraphRequest g;
        g.name = name;
        g.label = label;
        g.has_description = true;
        g.description = description;
        g.template_path = "Vell.Korvel.Graphics." + path;
        g.data = data;
        g.variables = std::move(variables);
        send_graph_request(manager, g);
    }

    // Has to agree with the name that influence_tip_list uses for the distance, because both refer
    // to the same column of the table.
    std::string ld_column() const { return s.ml ? "LD" : "RLD"; }

    void distance(const XAxis& x) const {
        // Passing the distance plot's code keeps the distance itself out of the tips, as it is
        // already the y variable.
        const std::vector<std::string> tips = influence_tip_list(s, InfluenceTipList::kA, kInfluenceDistancePlot);
        std::vector<GraphVariable> v = {graph_text("_TITLE", msg(s.ml ? kMsgPlotLd : kMsgRld)),
                                        graph_text("_YVAR", ld_column()),
                                        graph_text("_XLABEL", x.label),
                                        graph_text("_XVAR", x.column),
                                        graph_int("_INTS", x.ints),
                                        graph_text("_MARKERS", markers)};
        add_tips(&v, tips);
        send("DistancePlot", join(msg(s.ml ? kMsgLdLabel : kMsgRldLabel, dep), msg(kMsgDistanceLabel)),
             msg(kMsgDistanceDesc), "DistancePlot", std::move(v));
    }

    void press(const XAxis& x) const {
        // One-observation tuples get the residual axis label too, but their column stays PRESS,
        // because the column and the title depend on s.single alone.
        const bool one = s.single || (s.tuples && s.k == 1);
        std::vector<GraphVariable> v = {
            graph_text("_TITLE", msg(s.single ? kMsgPressTitleSingle : kMsgPressTitleSets)),
            graph_text("_YVAR", s.single ? "PRESSRes" : "PRESS"),
            graph_text("_XLABEL", x.label),
            graph_text("_YLABEL", msg(one ? kMsgPlotResidual : kMsgPressStatistic)),
            graph_text("_XVAR", x.column),
            graph_int("_INTS", x.ints)};
        add_tips(&v, influence_tip_list(s, InfluenceTipList::kA, kInfluencePressPlot));
        send("PRESSPlot", msg(s.single ? kMsgPressSingle : kMsgPressSets, dep), msg(kMsgPressStatistic),
             "PRESSPlot", std::move(v));
    }

    // Draws the statistics either as one panel or, when unpacked, as a group of separate graphs:
    // two for fixed effects, and two more for the covariance parameters when the deletion
    // estimates are iterated. Both forms show Cook's D beside CovRatio under full settings and
    // beside the PRESS column otherwise.
    void stat_panel(const XAxis& x, bool unpack) const {
        const bool full = s.full();
        const std::string press_column = s.single ? "PRESSRes" : "PRESS";
        if (!unpack) {
            std::vector<GraphVariable> v = {graph_text("_XLABEL", x.label),
                                            graph_text("_TITLE", msg(kMsgPanelTitle, dep)),
                                            graph_text("_XVAR", x.column),
                                            graph_text("_YVAR", full ? "CovRatio" : press_column),
                                            graph_int("_INTS", x.ints),
                                            graph_text("_MARKERS", markers)};
            add_tips(&v, influence_tip_list(s, InfluenceTipList::kB, 0));
            // The title of the second cell's axis, named as the unpacked
            // graphs name the same statistic.
            v.push_back(graph_text("_YLABEL", msg(full       ? kMsgPlotCovRatio
                                                  : s.single ? kMsgPlotResidual
                                                             : kMsgPressStatistic)));
            // Iteration switches both the label and the template, since the larger panel also has
            // to hold the statistics of the covariance parameters.
            send("InfluenceStatPanel",
                 join(msg(s.iter ? kMsgStatLabelIter : kMsgStatLabel, dep), msg(kMsgStatLabelTail)),
                 msg(kMsgStatPanel), s.iter ? "InfluenceStatPanel22" : "InfluenceStatPanel2", std::move(v));
            return;
        }
        // The separate graphs are sent between this call and close_graph_group at the end; an
        // early return added in between would leave the group open.
        OutputObject* group = open_graph_group(manager, "InfluenceStatPanel",
                                               hostMessageString(kCatalogueKorvel, kMsgStatPanel), true);
        // One statistic apart: the needle plot of Cook's D (with the marker
        // style) or the scatter plot of a ratio or PRESS (with its reference).
        auto plot = [&](const char* name, const char* path, const std::string& label, int32_t desc,
                        const std::string& title, int32_t y_label, const std::string& y, GraphVariable last,
                        InfluenceTipList l) {
            std::vector<GraphVariable> v = {graph_text("_TITLE", title),
                                            graph_text("_XLABEL", x.label),
                                            graph_text("_YLABEL", msg(y_label)),
                                            graph_text("_XVAR", x.column),
                                            graph_text("_YVAR", y),
                                            graph_int("_INTS", x.ints),
                                            std::move(last)};
            add_tips(&v, influence_tip_list(s, l, 0));
            send(name, label, msg(desc), path, std::move(v));
        };
        // The tail message completes the title, telling the fixed-effects plot from the
        // covariance-parameter plot; both share the graph name CooksDPlot and the axis label.
        auto needle = [&](const std::string& label, int32_t desc, int32_t tail, const char* y, InfluenceTipList l) {
            plot("CooksDPlot", "InfluenceStatNeedle", label, desc, join(msg(kMsgPlotCookD), msg(tail)), kMsgPlotCookD,
                 y, graph_text("_MARKERS", markers), l);
        };
        // The reference value is 1 for covariance ratios, the value at which deletion leaves the
        // determinant of the covariance matrix unchanged. PRESS has no such neutral value here and
        // passes a missing one.
        auto scatter = [&](const std::string& label, int32_t desc, const std::string& title, int32_t y_label,
                           const std::string& y, double ref, InfluenceTipList l, const char* name) {
            plot(name, "InfluenceStatScatter", label, desc, title, y_label, y, graph_number("_REFVAL", ref), l);
        };
        needle(msg(kMsgCookDLabel, dep), kMsgCookDDesc, kMsgForFixed, "CookD", InfluenceTipList::kC);
        if (full)
            scatter(msg(kMsgRatioLabel, dep), kMsgRatioDesc, join(msg(kMsgPlotCovRatio), msg(kMsgForFixed)),
                    kMsgPlotCovRatio, "CovRatio", 1, InfluenceTipList::kD, "CovRatioPlot");
        else
            scatter(msg(s.single ? kMsgPressSingle : kMsgPressSets, dep), kMsgRatioDesc,
                    msg(s.single ? kMsgPressTitleSingle : kMsgPressTitleSets),
                    s.single ? kMsgPlotResidual : kMsgPressStatistic, press_column, missing_value(),
                    InfluenceTipList::kD, "PressPlot");
        // The CookDCP and CovRatioCP graphs are requested under iteration alone, which is why tip
        // lists kE and kF can name the iteration columns without testing for them.
        if (s.iter) {
            needle(msg(kMsgCookDCpLabel, dep), kMsgCookDCpDesc, kMsgForCovParms, "CookDCP", InfluenceTipList::kE);
            scatter(msg(kMsgRatioCpLabel, dep), kMsgRatioCpDesc, join(msg(kMsgPlotCovRatio), msg(kMsgForCovParms)),
                    kMsgPlotCovRatio, "CovRatioCP", 1, InfluenceTipList::kF, "CovRatioPlot");
        }
        close_graph_group(group);
    }

    void estimates(const XAxis& x, bool unpack, bool covariance) const;
};

// The deletion text of one parameter: what was left out, with the label.
std::string deletion_text(const InfluencePlotSettings& s, const std::string& label, bool covariance, bool residual,
                          const std::string& effect) {
    // The kind is an offset into the message runs. Leaving out levels for a covariance parameter
    // gives kind 1, so the message is 1115 + 1 + 3 = 1119; the residual text for the same deletion
    // is 1121 + 1 = 1122.
    const int32_t kind = s.single ? 0 : (s.levels ? 1 : 2);
    if (residual) {
        const int32_t m = kMsgResidualSingle + kind;
        if (kind == 0) return msg(m);
        if (kind == 1) return msg(m, effect);
        return graph_message(kCatalogueKorvel, m, s.k);
    }
    const int32_t m = kMsgDeletionSingle + kind + (covariance ? 3 : 0);
    // Strings go to the formatter as a length followed by the characters, so the order of the
    // arguments must stay length first. For tuples the last argument is the tuple size instead of
    // the effect name.
    const int32_t n = int32_t(label.size());
    if (kind == 0) return graph_message(kCatalogueKorvel, m, n, label.c_str());
    if (kind == 1)
        return graph_message(kCatalogueKorvel, m, n, label.c_str(), int32_t(effect.size()), effect.c_str());
    return graph_message(kCatalogueKorvel, m, n, label.c_str(), s.k);
}

// Removes trailing blanks only; a label made entirely of blanks becomes empty, and leading blanks
// stay.
std::string trim(std::string t) {
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

// Collects the parameters worth drawing, divides them into pages by influence_estimate_layout, and
// sends each page either as one panel or as a group of single plots. The covariance flag switches
// the whole method from fixed effects to covariance parameters: candidates, titles and messages.
void Plotter::estimates(const XAxis& x, bool unpack, bool covariance) const {
    KorEstimationState* est = run->est;
    const int32_t p = run->fit.p;
    // Candidates and which of them are drawn.
    struct Candidate {
        std::string column, label;
        // The full-data estimate, sent as the reference value against which the estimates after
        // deletion are seen.
        double reference;
    };
    std::vector<Candidate> drawn;
    const double tolerance = est->singular_tolerance;
    // Admits a parameter only if its diagonal element in the packed matrix is finite and above the
    // singularity tolerance. This leaves out parameters without a usable variance, and a null
    // matrix admits none, which ends the method without a graph.
    auto variance_ok = [&](const double* packed, int32_t i) {
        if (packed == nullptr) return false;
        const double d = packed[pk(i, i)];
        return std::isfinite(d) && d > tolerance;
    };
    // Set only when there is no iteration. The residual parameter is then the one candidate that
    // can pass, so the list has at most one entry and its text comes from the residual messages.
    bool residual_case = false;
    if (!covariance) {
        // The column name carries the parameter's position in the model, not in the drawn list. If
        // the second of three is dropped, the columns are Parm1 and Parm3, matching the table.
        for (int32_t i = 0; i < p; ++i)
            if (variance_ok(est->xvx_inverse, i))
                drawn.push_back({"Parm" + std::to_string(i + 1),
                                 size_t(i) < run->parm_labels.size() ? trim(run->parm_labels[size_t(i)]) : "",
                                 est->fixed_solution[i]});
    } else {
        const int32_t k = est->cov_parm_count;
        for (int32_t i = 0; i < k; ++i) {
            const bool residual = i == est->residual_index && s.profile_state >= 2;
            // With iteration every covariance parameter with a usable variance qualifies. Without
            // it, only the residual parameter does, and only in profile state 2; the broader test
            // for states 2 and up in the line before is narrowed here.
            if (!variance_ok(est->asymptotic_cov, i) || !(s.iter || (residual && s.profile_state == 2))) continue;
            if (s.iter) {
                drawn.push_back({"CovP" + std::to_string(i + 1),
                                 size_t(i) < run->cov_labels.size() ? trim(run->cov_labels[size_t(i)]) : "",
                                 est->cov_parms[i]});
            } else {
                residual_case = true;
                // The RMSEPlot column is on the standard deviation scale, so the reference is the
                // square root of the variance. A value that is not finite or not above the
                // tolerance gives a missing reference rather than a root of it.
                const double v = est->cov_parms[i];
                drawn.push_back({"RMSEPlot", msg(kMsgResidualSd),
                                 std::isfinite(v) && v > run->items->tol ? std::sqrt(v) : missing_value()});
            }
        }
    }
    const int32_t N = int32_t(drawn.size());
    if (N == 0) return;
    const InfluenceEstLayout layout = influence_estimate_layout(N);
    const std::string title = msg(covariance ? kMsgCovTitle : kMsgFixedTitle, dep);
    const std::vector<std::string> tips = influence_tip_list(s, InfluenceTipList::kA, 0);
    auto reference_text = [](double v) { return msg(kMsgFullDataValue, table_number(v)); };
    const int32_t page_message = covariance ? kMsgCovPage : kMsgFixedPage;
    // Index in the drawn list of the first plot on the current page. The per-page counts add up to
    // N, so next + j stays within the list.
    int32_t next = 0;
    for (int32_t page = 0; page < layout.pages; ++page) {
        const int32_t count = layout.per_page[size_t(page)];
        if (unpack) {
            // Every page forms its own group, with the page number counted from 1 in its
            // description. The inner loop sends the page's plots before the group is closed.
            OutputObject* group = open_graph_group(
                manager, "InfluenceEstPlot", hostMessageStringF(kCatalogueKorvel, page_message, page + 1), true);
            for (int32_t j = 0; j < count; ++j) {
                const Candidate& c = drawn[size_t(next + j)];
                std::vector<GraphVariable> v = {graph_text("_TITLE", title),
                                                graph_text("_XLABEL", x.label),
                                                graph_text("_SLABEL", x.short_label),
                                                graph_text("_XVAR", x.column),
                                                graph_number("_ESTREF", c.reference),
                                                graph_text("_YVAR", c.column),
                                                graph_int("_INTS", x.ints)};
                add_tips(&v, tips);
                v.push_back(graph_text("_MARKERS", markers));
                const std::string label =
                    msg(kMsgEstLabel, dep) + " " + deletion_text(s, c.label, covariance, residual_case, effect) +
                    " " + reference_text(c.reference);
                send("InfluenceEstPlot", label, c.label, "InfluenceEstPlot", std::move(v));
            }
            close_graph_group(group);
        } else {
            std::string label;
            if (!residual_case) {
                // The offsets 0, 1 and 2 choose the single, level or tuple text within the run
                // that starts at the base.
                const int32_t base = covariance ? kMsgPanelCovSingle : kMsgPanelFixedSingle;
                std::string middle = s.single ? msg(base)
                                     : s.levels ? msg(base + 1, effect)
                                                : graph_message(kCatalogueKorvel, base + 2, s.k);
                label = join(join(msg(kMsgPanelLabel, dep), middle), msg(kMsgPanelReference));
            } else {
                // The residual case has exactly one entry, so front() is valid. The text shows 0
                // when the reference is missing, while the _EST1 cell still receives the missing
                // value itself.
                const double ref = drawn.front().reference;
                label = join(join(msg(kMsgEstLabel, dep), deletion_text(s, "", covariance, true, effect)),
                             reference_text(std::isfinite(ref) ? ref : 0));
            }
            std::vector<GraphVariable> cells;
            const bool more = next + count < N;
            // Pages before the last describe at least six cells, the last only its own. With N = 7
            // the first page has 4 plots and cells 5 and 6 are fillers with _MAKE 0; on the second
            // page 4 + 3 < 7 is false, so it sends 3 cells.
            const int32_t cell_count = more ? std::max(count, 6) : count;
            for (int32_t m = 0; m < cell_count; ++m) {
                const std::string n = std::to_string(m + 1);
                const bool filler = m >= count;
                // Null for a filler; each use below tests filler before it reads the candidate.
                const Candidate* c = filler ? nullptr : &drawn[size_t(next + m)];
                cells.push_back(graph_int("_MAKE" + n, filler ? 0 : 1));
                cells.push_back(graph_text("_YVAR" + n, filler ? "" : c->column));
                cells.push_back(graph_text("_PNAM" + n, filler ? "" : c->label));
                cells.push_back(graph_number("_EST" + n, filler ? missing_value() : c->reference));
            }
            std::vector<GraphVariable> v = {graph_text("_TITLE", title),
                                            graph_text("_XLABEL", x.label),
                                            graph_text("_SLABEL", x.short_label),
                                            graph_text("_XVAR", x.column),
                                            graph_int("_INTS", x.ints),
                                            graph_int("_SHRINKFONTS", N == 1 ? 0 : 1),
                                            graph_int("_NROWS", layout.rows),
                                            graph_int("_NCOLS", layout.columns),
                                            graph_int("_NPLOTS", count),
                                            graph_text("_HEIGHT", count == 2 ? "360" : "defaultdesignheight"),
                                            graph_cells(std::move(cells))};
            add_tips(&v, tips);
            v.push_back(graph_text("_MARKERS", markers));
            send("InfluenceEstPlot", label, graph_message(kCatalogueKorvel, page_message, page + 1),
                 "InfluenceEstPanel", std::move(v));
        }
        next += count;
    }
}

}  // namespace

// With iteration, any nonzero profile state brings in RMSE; without it, only state 2 does, the
// same state in which estimates() can draw the RMSEPlot column.
bool InfluencePlotSettings::rmse_tip() const { return iter ? profile_state != 0 : profile_state == 2; }

// Builds the tip columns in order of priority, since names beyond the seventh are dropped. With
// iteration, single observations and full settings, list kA on a graph that omits nothing holds
// the distance, CookD, CookDCP, CovRatio, CovRatioCP, Iter and Observed; Student residual,
// leverage and RMSE no longer fit. Inserting a name early can therefore push out a later one.
std::vector<std::string> influence_tip_list(const InfluencePlotSettings& s, InfluenceTipList list, int32_t graph) {
    std::vector<std::string> out;
    auto add = [&](bool when, const std::string& name) {
        if (when && out.size() < size_t(kTipSlots)) out.push_back(name);
    };
    const bool full = s.full(), it = s.iter;
    const std::string ld = s.ml ? "LD" : "RLD";
    const std::string press = s.single ? "PRESSRes" : "PRESS";
    // The closing columns shared by lists kB, kC and kD. Nobs is added for level deletions but not
    // for tuples.
    auto tail = [&] {
        if (s.single) {
            add(true, "Observed");
            add(true, it ? "Rstudent" : "Student");
            add(true, "Leverage");
        } else {
            add(!s.tuples, "Nobs");
        }
    };
    switch (list) {
        case InfluenceTipList::kA:
            add(full && graph != kInfluenceDistancePlot, ld);
            add(true, "CookD");
            add(it, "CookDCP");
            add(full, "CovRatio");
            add(it, "CovRatioCP");
            add(it, "Iter");
            if (s.single) {
                add(true, "Observed");
                add(true, it ? "Rstudent" : "Student");
                add(graph != kInfluencePressPlot, "PRESSRes");
                add(true, "Leverage");
            } else {
                add(graph != kInfluencePressPlot, "PRESS");
                add(!s.tuples, "Nobs");
            }
            break;
        case InfluenceTipList::kB:
            add(full, ld);
            add(true, "CookD");
            add(!full, press);
            add(it, "CookDCP");
            add(full, "CovRatio");
            add(it, "CovRatioCP");
            add(it, "Iter");
            tail();
            break;
        case InfluenceTipList::kC:
            // This list serves the Cook's D plot, so CookD is absent: it is the y variable there.
            add(full, ld);
            add(it, "CookDCP");
            add(full, "CovRatio");
            add(!full, press);
            add(it, "CovRatioCP");
            add(it, "Iter");
            tail();
            break;
        case InfluenceTipList::kD:
            add(full, ld);
            add(true, "CookD");
            add(it, "CookDCP");
            // The graph of this list draws CovRatio under full settings and PRESS otherwise. PRESS
            // is hence a tip only in the full case, and CovRatio is not listed at all.
            add(full, press);
            add(it, "CovRatioCP");
            add(it, "Iter");
            tail();
            break;
        case InfluenceTipList::kE:
        case InfluenceTipList::kF:
            add(true, ld);
            add(true, "CookD");
            // Each of the two graphs names the other's statistic: kE belongs to the CookDCP plot
            // and lists CovRatioCP, kF the reverse.
            add(list == InfluenceTipList::kF, "CookDCP");
            add(true, "CovRatio");
            add(list == InfluenceTipList::kE, "CovRatioCP");
            add(true, "Iter");
            if (s.single) {
                add(true, "Observed");
                add(true, "Rstudent");
                add(true, "Leverage");
            } else {
                add(!s.tuples, "Nobs");
            }
            break;
    }
    // Added last, so it is the first to give way when the slots are full.
    add(s.rmse_tip(), "RMSE");
    return out;
}

// Chooses between pages of 2 by 3 and 2 by 2 plots so that the last page is well filled. For n = 7
// the remainders are 1 by six and 3 by four, giving two 2 by 2 pages with 4 and 3 plots; n = 10
// leaves 4 by six and gives pages of 6 and 4. For n of zero or less the layout is returned as
// constructed.
InfluenceEstLayout influence_estimate_layout(int32_t n) {
    InfluenceEstLayout l;
    if (n <= 0) return l;
    // Tested before four, so a count divisible by both, such as 12, gives two pages of six rather
    // than three of four.
    if (n % 6 == 0) {
        l.columns = 3;
        l.pages = n / 6;
    } else if (n % 4 == 0) {
        l.columns = 2;
        l.pages = n / 4;
    } else if (n % 6 >= 4 || n % 4 <= 2) {
        l.columns = 3;
        l.pages = n / 6 + 1;
    } else {
        l.columns = 2;
        l.pages = n / 4 + 1;
    }
    l.rows = 2;
    // One and two plots have reached the three-column branch with a single page; here only the
    // grid is cut down to fit them, and the page count stays 1.
    if (n == 1) l.rows = l.columns = 1;
    if (n == 2) {
        l.rows = 1;
        l.columns = 2;
    }
    const int32_t per = l.rows * l.columns;
    // Full pages take the grid size and the last takes what is left: 14 plots on a 2 by 3 grid
    // give 6, 6 and 2.
    for (int32_t k = 0; k < l.pages; ++k) l.per_page.push_back(std::min(per, n - k * per));
    return l;
}

// True if at least one influence graph is requested and not suppressed, and there is an output
// manager to receive it. A missing request list or table writer means no graphs.
bool influence_plots_wanted(const KorFitContext* ctx) {
    const KorPlotRequests* r = ctx->plot_requests;
    if (r == nullptr || ctx->table_writer == nullptr || ctx->table_writer->manager == nullptr) return false;
    for (const KorPlotRequest* q = r->first; q != nullptr; q = q->next)
        if (!q->suppressed && (q->code == kPlotInfluenceEst || q->code == kPlotInfluenceStat ||
                               q->code == kPlotDistance || q->code == kPlotPress))
            return true;
    return false;
}

// Entry point for the graphs: checks that there is something to draw, copies the run's settings
// into the plotter, then serves the requests in list order inside one outer group.
void influence_plots(KorInfluenceRun* run) {
    KorFitContext* ctx = run->ctx;
    KorInfluenceSpec* items = run->items;
    // This check comes before the message below, so that runs without requested graphs or without
    // a published table end silently.
    if (!influence_plots_wanted(ctx) || run->published == nullptr) return;
    // With no deletion set that has statistics every graph would be empty.
    if (items->sets_with_statistics == 0) {
        hostIssueMessage(kCatalogueKorvel, kMsgNoStatistics);
        return;
    }
    // Must be stored before the plotter is built, because the marker choice reads it. Exactly 50
    // sets still give "ALL"; 51 give "STANDARD".
    items->marker_threshold = kMarkerThreshold;
    Plotter pl{run, {}, ctx->table_writer->manager, run->published, run->st->response_name,
               std::string(items->effect_name, size_t(items->effect_name_len)),
               items->marker_threshold < items->sets_with_statistics ? "STANDARD" : "ALL"};
    InfluencePlotSettings& s = pl.s;
    s.single = items->single_obs != 0;
    s.tuples = items->tuples != 0;
    // Levels are whatever is neither single observations nor tuples, so one of the three flags is
    // always set.
    s.levels = !s.single && !s.tuples;
    s.iter = run->iter > 0;
    s.ml = run->fit.ml;
    s.profile_state = run->fit.profile_state;
    s.k = items->tuple_size;

    OutputObject* group =
        open_graph_group(pl.manager, "InfluencePlots", hostMessageString(kCatalogueKorvel, kMsgPlotGroup), false);
    for (const KorPlotRequest* q = ctx->plot_requests->first; q != nullptr; q = q->next) {
        if (q->suppressed) continue;
        // Built anew for each request, as the choice between level number and level value belongs
        // to the request.
        const XAxis x = x_axis(s, q->use_index != 0, pl.effect);
        switch (q->code) {
            case kPlotInfluenceEst: {
                // The estimates after deletion are columns of the table only with EST.
                if (!items->est) break;
                // The all flag stands for both kinds, so it is replaced by the two bits that the
                // following tests look at.
                const int32_t selector = q->kind_flags & kPlotKindAll ? (kPlotKindFixed | kPlotKindRandom) : q->kind_flags;
                if (selector & kPlotKindFixed) pl.estimates(x, q->unpack != 0, false);
                // The same condition as in estimates(): without iteration, only the residual
                // parameter in profile state 2 can be drawn.
                if ((selector & kPlotKindRandom) && (s.iter || s.profile_state == 2)) pl.estimates(x, q->unpack != 0, true);
                break;
            }
            case kPlotInfluenceStat: pl.stat_panel(x, q->unpack != 0); break;
            case kPlotDistance:
                // The distance exists only under full settings. Otherwise the message is issued
                // for an explicit request, while one flagged as default is passed over quietly.
                if (s.full())
                    pl.distance(x);
                else if (!q->default_flag)
                    hostIssueMessage(kCatalogueKorvel, kMsgNoDistance);
                break;
            case kPlotPress: pl.press(x); break;
            default: break;
        }
    }
    close_graph_group(group);
}

}  // namespace kinf
