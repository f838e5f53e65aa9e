// Residual graphics of a fitted BY group: for each PLOTS= residual request of
// a variant (marginal or conditional; raw, studentized or Pearson residuals)
// a hidden "Residuals" data object with the observations that have both a
// prediction and a residual, and one graph through the panel template
// (residuals by predicted value, histogram with the normal density, normal
// quantiles, box plot with the number of observations and the residual SD);
// for each BOXPLOT request, box plots of the residuals (or the response) by
// the levels of the CLASS effects of the model, of the RANDOM and REPEATED
// effects and of the SUBJECT= and GROUP= effects, the rows ordered by level
// in the host's tree; for GROUPEDBOXPLOT, box plots of the response and the
// residuals by the levels of each CLASS variable that forms a main effect.
#include "korvel/inference/kor_residual_graphs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/box_plot.h"
#include "common/host/float_utils.h"
#include "common/host/graph_request.h"
#include "common/host/id_label_columns.h"
#include "korvel/inference/kor_predicted_residuals.h"
#include "korvel/inference/kor_row_labels.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_plot_requests.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_sparse_rows.h"
#include "korvel/records/kor_table_writer.h"

namespace {

constexpr int32_t kMsgObservation = 1150;
constexpr int32_t kMsgPredicted = 1151;
constexpr int32_t kMsgResidual = 1152;
constexpr int32_t kMsgTitleFirst = 1153;  // (raw, studentized, Pearson) x (marginal, conditional)
constexpr int32_t kMsgBoxTitleFirst = 1160;  // (raw, studentized) x (marginal, conditional), observed
constexpr int32_t kMsgLevel = 1165;
constexpr int32_t kMsgStudentized = 1166;
constexpr int32_t kMsgResponse = 1167;
constexpr int32_t kMsgBoxPlotsFailed = 1019;
constexpr int32_t kMsgSubject = 242;
constexpr int32_t kMsgBoxGroup = 1048;
constexpr int32_t kMsgGroupedTitle = 1047;
constexpr int32_t kMsgGroupedDescription = 1049;
constexpr int32_t kMsgGroupedMarginal = 277;
constexpr int32_t kMsgGroupedConditional = 342;

std::string message_text(int32_t number, const std::string& argument) {
    return argument.empty() ? graph_message(kCatalogueKorvel, number)
                            : graph_message(kCatalogueKorvel, number, int32_t(argument.size()), argument.c_str());
}

constexpr int32_t kMsgScaledTitle = 1180;
constexpr int32_t kMsgScaledLabel = 1143;
constexpr int32_t kKindScaled = 3;  // the residuals scaled by the Cholesky root of V (marginal only)

// Position of a residual kind in the titles and graph names.
int32_t kind_of(int32_t code) {
    switch (code) {
        case kPlotResidualPanel: return 0;
        case kPlotStudentPanel: return 1;
        case kPlotPearsonPanel: return 2;
        case kPlotVciryPanel: return kKindScaled;
        default: return -1;
    }
}

// A graph of the data object: its name, label and template, text variables
// and the observation count as _NOBS; with a panel setting one graph per run
// of that many levels of the "Level" column (the observation-plot request).
void render(KorTableWriter* w, const std::string& name, const std::string& label, const std::string& path,
            void* data, const std::vector<std::pair<std::string, std::string>>& variables, int32_t count,
            int32_t panel_levels = 0) {
    GraphRequest g;
    g.name = name;
    g.label = label;
    g.template_path = path;
    g.data = data;
    if (panel_levels > 0) {
        g.panel_levels = panel_levels;
        g.panel_variable = "Level";
    }
    for (const auto& v : variables) g.variables.push_back(graph_text(v.first, v.second));
    g.variables.push_back(graph_int("_NOBS", count));
    send_graph_request(w->manager, g);
}

// Whether some residual-panel request of the variant has its box flag clear
// (the panels then show the fit statistics).
bool summary_wanted(const KorFitContext* ctx, int32_t variant) {
    const int32_t wanted = variant == 1 ? kPlotConditional : kPlotMarginal;
    for (const KorPlotRequest* r = ctx->plot_requests->first; r != nullptr; r = r->next)
        if (kind_of(r->code) >= 0 && (r->code == kPlotVciryPanel ? variant == 0 : r->variant == wanted) &&
            !r->suppressed && r->option_a == 0)
            return true;
    return false;
}

// The ID statement's first five variables label the rows of the residuals'
// data object (data order), read again with the group's observations.
constexpr int32_t kMaxIdColumns = 5;

void panel(KorFitContext* ctx, const KorPredictions& v, int32_t kind, int32_t variant, bool unpack, bool box) {
    static const char* const kGraphNames[] = {"ResidualPanel", "StudentPanel", "PearsonPanel", "VCIRYPanel"};
    KorTableWriter* w = ctx->table_writer;
    const std::vector<double>& r =
        kind == 0 ? v.resid : kind == 1 ? v.student : kind == 2 ? v.pearson : v.scaled;
    // The rows that have both values, and their summary: count, minimum,
    // maximum, mean and standard deviation (0 for one value).
    std::vector<size_t> rows;
    double sum = 0, sum2 = 0, low = 0, high = 0;
    for (size_t i = 0; i < r.size() && i < v.pred.size(); ++i) {
        if (!std::isfinite(r[i]) || !std::isfinite(v.pred[i])) continue;
        low = rows.empty() ? r[i] : std::min(low, r[i]);
        high = rows.empty() ? r[i] : std::max(high, r[i]);
        rows.push_back(i);
        sum += r[i];
    }
    // No graph for residuals that are missing everywhere.
    if (rows.empty()) return;
    const double mean = sum / double(rows.size());
    for (size_t i : rows) sum2 += (r[i] - mean) * (r[i] - mean);
    const double sd = rows.size() > 1 ? std::sqrt(sum2 / double(rows.size() - 1)) : 0.0;

    double observation = 0, predicted = 0, residual = 0;
    KorTable* t = kor_tbl_new_table(w, nullptr, kMsgResidual, "Residuals");
    kor_tbl_add_num_column(w, t, &observation, kMsgObservation, "Observation");
    kor_tbl_add_num_column(w, t, &predicted, kMsgPredicted, "Pred");
    kor_tbl_add_num_column(w, t, &residual, kMsgResidual, "Resid");
    const KorSetupState* setup = ctx->setup;
    ovr::IdLabelColumns ids(setup != nullptr ? setup->data : nullptr, ctx->id_vars, ctx->id_var_count, kMaxIdColumns);
    ids.read_group(int64_t(r.size()));
    for (ovr::IdLabelColumn& c : ids.columns())
        kor_tbl_add_titled_column(w, t, c.width, c.width == 0 ? static_cast<void*>(&c.number) : c.text.data(),
                                  c.header.c_str(), c.name.c_str());
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, "Vell.Korvel.Phantom.Residuals");
    void* data = t->published;
    for (size_t i : rows) {
        observation = double(i + 1);
        predicted = v.pred[i];
        residual = r[i];
        ids.set_row(int64_t(i));
        kor_tbl_emit_row(w, t);
    }
    kor_tbl_close_table(w, t);
    if (data == nullptr || w->manager == nullptr) return;

    const std::string& response = kor_setup(ctx)->response_name;
    const std::string title = kind == kKindScaled ? message_text(kMsgScaledTitle, response)
                                                  : message_text(kMsgTitleFirst + 2 * kind + variant, response);
    const std::string label = message_text(kind == 1 ? kMsgStudentized : kind == kKindScaled ? kMsgScaledLabel : kMsgResidual, "");
    const int32_t count = int32_t(rows.size());
    if (!unpack) {
        // The panel: its fourth cell a box plot with the box flag, else the
        // residuals' summary and the fit statistics.
        const double missing = missing_value();
        const KorSetupState* st = ctx->setup;
        const bool fit = st->fit_summary_set && summary_wanted(ctx, variant);
        GraphRequest g;
        g.name = kGraphNames[kind];
        g.label = title;
        g.template_path = "Vell.Korvel.Graphics.ResidualPanel";
        g.data = data;
        g.variables = {graph_text("_TITLE", title),
                       graph_text("_LABEL", label),
                       graph_text("_RESIDUAL", "Resid"),
                       graph_text("_PREDICTED", "Pred"),
                       graph_number("_N", box ? missing : double(count)),
                       graph_number("_MIN", box ? missing : low),
                       graph_number("_MEAN", box ? missing : mean),
                       graph_number("_MAX", box ? missing : high),
                       graph_number("_STD", box ? missing : sd),
                       graph_number("_OBJ", fit ? st->fit_summary[0] : missing),
                       graph_number("_AIC", fit ? st->fit_summary[1] : missing),
                       graph_number("_AICC", fit ? st->fit_summary[2] : missing),
                       graph_number("_BIC", fit ? st->fit_summary[3] : missing),
                       graph_int("_BOX", box ? 1 : 0)};
        send_graph_request(w->manager, g);
        return;
    }
    // UNPACK: the plots of the panel as graphs of their own, the box plot
    // only with the box flag.
    static const char* const kPrefixes[] = {"Residual", "Student", "Pearson", "Scaled"};
    struct Part {
        const char* name;
        const char* path;
    };
    static const Part kParts[] = {{"ByPredicted", "Vell.Korvel.Graphics.ResidualByPredicted"},
                                  {"Histogram", "Vell.Korvel.Graphics.ResidualHistogram"},
                                  {"QQplot", "Vell.Korvel.Graphics.ResidualQQ"},
                                  {"Boxplot", "Vell.Korvel.Graphics.ResidualBoxplot"}};
    char sd_text[32];
    std::snprintf(sd_text, sizeof sd_text, "%.4g", sd);
    const std::string x_label = message_text(kMsgPredicted, "");
    for (const Part& part : kParts) {
        if (&part == &kParts[3] && !box) break;
        render(w, std::string(kPrefixes[kind]) + part.name, title, part.path, data,
               {{"_TITLE", title}, {"_XVAR", "Pred"}, {"_YVAR", "Resid"}, {"_PREDICTED", "Pred"},
                {"_RESIDUAL", "Resid"}, {"_XLABEL", x_label}, {"_YLABEL", label}, {"_RESSD", sd_text}},
               count);
    }
}

// An effect's level of each observation (-1: none) and the text of each
// level shown.
struct EffectLevels {
    std::vector<int32_t> of_row;
    std::vector<std::string> text;
};

// An effect's levels from the observations' design rows: the combination
// whose column is 1 (CLASS effects without continuous variables); with
// use_index the level's number instead of its text.
bool effect_levels(const KorSetupState* st, int32_t effect, int32_t first_column, bool use_index,
                   EffectLevels* out) {
    const ovr::effects::EffectEntry& e = st->model.effects[size_t(effect)];
    if (e.class_count() == 0 || !e.cont_vars.empty() || st->row_length <= 0) return false;
    const size_t n = st->obs.size();
    if (st->sparse_row_start.empty() && st->rows.size() < n * size_t(st->row_length)) return false;
    out->of_row.assign(n, -1);
    std::vector<double> buffer;
    out->text.assign(size_t(e.combination_count), std::string());
    for (int32_t c = 0; c < e.combination_count; ++c) {
        if (use_index) {
            out->text[size_t(c)] = std::to_string(c + 1);
            continue;
        }
        out->text[size_t(c)] = kor_combination_levels(st, effect, c);
    }
    for (size_t i = 0; i < n; ++i) {
        const double* row = kor_kept_design_row(st, int32_t(i), buffer);
        for (int32_t c = 0; c < e.combination_count; ++c)
            if (first_column + c < st->row_length && row[first_column + c] == 1.0) {
                out->of_row[i] = c;
                break;
            }
    }
    return true;
}

// Whether the effect is the SUBJECT= or GROUP= effect of a RANDOM or
// REPEATED statement (those have box plots of their own).
bool subject_or_group(const KorSetupState* st, const KorEffectRef& e) {
    for (const KorCovStatement& cs : st->statements)
        if ((cs.has_subject && cs.subject.name == e.name) || (cs.has_group && cs.group.name == e.name)) return true;
    return false;
}

// The box plots of values by an effect's levels: one data object of the
// rows with a value and a level, ordered by level (each level's rows in
// observation order), drawn as one graph or, with NPANEL=, as one graph per
// run of that many levels. False when the level tree cannot be had.
bool box_plot(KorFitContext* ctx, const std::vector<double>& values, const EffectLevels& levels,
              int32_t panel_levels, const std::string& effect, int32_t title_message, int32_t y_message) {
    LevelTree tree;
    if (!tree.open("DOVUZU BoxPlot Tree")) return false;
    for (size_t i = 0; i < values.size() && i < levels.of_row.size(); ++i) {
        const int32_t level = levels.of_row[i];
        if (std::isfinite(values[i]) && level >= 0 && size_t(level) < levels.text.size() &&
            !levels.text[size_t(level)].empty())
            tree.add(level, int64_t(i));
    }
    if (tree.level_count() == 0) return true;
    KorTableWriter* w = ctx->table_writer;
    size_t width = 1;
    tree.walk([&](int32_t level, const std::vector<int64_t>&) { width = std::max(width, levels.text[size_t(level)].size()); });
    std::vector<char> text(width + 1, ' ');
    double observation = 0, value = 0;
    KorTable* t = kor_tbl_new_table(w, nullptr, kMsgResidual, "BoxplotData");
    kor_tbl_add_num_column(w, t, &observation, kMsgObservation, "Observation");
    kor_tbl_add_text_column(w, t, int32_t(width), text.data(), kMsgLevel, "Level");
    kor_tbl_add_num_column(w, t, &value, y_message, "Value");
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, "Vell.Korvel.Phantom.BoxplotData");
    void* data = t->published;
    int64_t count = 0;
    tree.walk([&](int32_t level, const std::vector<int64_t>& rows) {
        const std::string& shown = levels.text[size_t(level)];
        std::fill(text.begin(), text.end(), ' ');
        std::memcpy(text.data(), shown.data(), shown.size());
        for (int64_t i : rows) {
            observation = double(i + 1);
            value = values[size_t(i)];
            kor_tbl_emit_row(w, t);
            ++count;
        }
    });
    kor_tbl_close_table(w, t);
    if (data == nullptr || w->manager == nullptr) return true;
    BoxPlotGraph g;
    g.label = g.title = message_text(title_message, effect);
    g.template_path = "Vell.Korvel.Graphics.BoxPlot";
    g.data = data;
    g.panel_levels = std::max(panel_levels, 0);
    g.y_variable = "Value";
    g.more = {graph_text("_XVAR", "Level"), graph_text("_XLABEL", effect),
              graph_text("_YLABEL", message_text(y_message, "")), graph_int("_NOBS", int32_t(count))};
    send_box_plot(w->manager, g);
    return true;
}

// False when a level tree cannot be had (the box plots of the request stop).
bool box_plots(KorFitContext* ctx, const KorPredictions& v, const KorPlotRequest& r, int32_t variant) {
    const KorSetupState* st = ctx->setup;
    const bool all = (r.kind_flags & kPlotKindAll) != 0;
    std::vector<double> observed;
    const std::vector<double>* values = r.option_a ? &v.student : &v.resid;
    int32_t title = kMsgBoxTitleFirst + 2 * (r.option_a ? 1 : 0) + variant;
    int32_t y_message = r.option_a ? kMsgStudentized : kMsgResidual;
    if (r.observed) {
        observed.reserve(st->obs.size());
        for (const KorObservation& o : st->obs) observed.push_back(o.response_missing ? std::nan("") : o.y);
        values = &observed;
        title = kMsgBoxTitleFirst + 4;
        y_message = kMsgResponse;
    }
    EffectLevels levels;
    if (all || (r.kind_flags & kPlotKindFixed)) {
        int32_t column = 0;
        for (int32_t f = 0; f < st->fixed_effect_count; ++f) {
            const ovr::effects::EffectEntry& e = st->model.effects[size_t(f)];
            if (effect_levels(st, f, column, r.use_index != 0, &levels) &&
                !box_plot(ctx, *values, levels, r.panel_count, e.name, title, y_message))
                return false;
            column += e.combination_count;
        }
    }
    // RANDOM, then REPEATED effects of CLASS variables only that are not
    // SUBJECT= or GROUP= effects, each once, from their kept design columns.
    for (const bool repeated : {false, true}) {
        if (!all && !(r.kind_flags & (repeated ? kPlotKindRepeated : kPlotKindRandom))) continue;
        std::vector<int32_t> drawn;
        for (const KorCovStatement& cs : st->statements) {
            if (cs.repeated != repeated) continue;
            for (const KorEffectRef& e : cs.effects) {
                if (e.intercept || e.continuous || e.entry < 0 || size_t(e.entry) >= st->entry_offset.size() ||
                    std::find(drawn.begin(), drawn.end(), e.entry) != drawn.end() || subject_or_group(st, e))
                    continue;
                drawn.push_back(e.entry);
                const int32_t column = st->entry_offset[size_t(e.entry)];
                if (column >= 0 && effect_levels(st, e.entry, column, r.use_index != 0, &levels) &&
                    !box_plot(ctx, *values, levels, r.panel_count, e.name, title, y_message))
                    return false;
            }
        }
    }
    // The SUBJECT= effects of RANDOM, then of REPEATED, each once; then the
    // GROUP= effects alike.
    const KorSetupState* setup = st;
    auto effect_of = [](const KorCovStatement& cs, bool group) -> const KorEffectRef* {
        if (group ? !cs.has_group : !cs.has_subject) return nullptr;
        return group ? &cs.group : &cs.subject;
    };
    // The observation's level of the statement's SUBJECT= or GROUP= effect.
    auto level_of = [setup](const KorCovStatement& cs, bool group, size_t i) -> int32_t {
        const KorObservation& o = setup->obs[i];
        if (o.subject < 0) return -1;
        if (!group) return cs.repeated ? o.r_subject : o.subject;
        if (cs.repeated) return o.r_group;
        const size_t at = i * size_t(setup->random_count) + size_t(cs.ordinal);
        return at < setup->rgroup_levels.size() ? setup->rgroup_levels[at] : -1;
    };
    for (const bool group : {false, true}) {
        if (!all && !(r.kind_flags & (group ? kPlotKindGroup : kPlotKindSubject))) continue;
        std::vector<std::string> drawn;
        for (const bool repeated : {false, true})
            for (const KorCovStatement& cs : st->statements) {
                const KorEffectRef* e = effect_of(cs, group);
                if (cs.repeated != repeated || e == nullptr || e->entry < 0 || e->continuous ||
                    std::find(drawn.begin(), drawn.end(), e->name) != drawn.end())
                    continue;
                drawn.push_back(e->name);
                levels.of_row.assign(st->obs.size(), -1);
                levels.text.clear();
                for (size_t i = 0; i < st->obs.size(); ++i) {
                    const int32_t level = level_of(cs, group, i);
                    if (level < 0) continue;
                    levels.of_row[i] = level;
                    if (size_t(level) >= levels.text.size()) levels.text.resize(size_t(level) + 1);
                    std::string& text = levels.text[size_t(level)];
                    if (text.empty())
                        text = r.use_index ? std::to_string(level + 1) : kor_effect_level_text(st, e->entry, level);
                }
                if (!box_plot(ctx, *values, levels, r.panel_count, e->name, title, y_message)) return false;
            }
    }
    return true;
}

// Grouped data: for each CLASS variable that forms a main effect (of the
// MODEL, then of the RANDOM and REPEATED statements; each variable once),
// box plots by its levels of the observed response (marginal variant only)
// and of the residuals, one "GroupedData" object per run of the
// levels-per-plot count of levels (all levels without one), each graph named
// "BoxPlot%d" with the running number.
void grouped_box_plots(KorFitContext* ctx, const KorPredictions& v, int32_t variant) {
    const KorSetupState* st = ctx->setup;
    KorPlotRequests* requests = ctx->plot_requests;
    KorTableWriter* w = ctx->table_writer;
    struct Shown {
        int32_t entry, column;
    };
    std::vector<Shown> shown;
    std::vector<int32_t> variables;
    auto consider = [&](int32_t entry, int32_t column) {
        if (entry < 0 || size_t(entry) >= st->model.effects.size() || column < 0) return;
        const ovr::effects::EffectEntry& e = st->model.effects[size_t(entry)];
        if (e.class_count() != 1 || !e.cont_vars.empty()) return;
        if (std::find(variables.begin(), variables.end(), e.class_vars[0]) != variables.end()) return;
        variables.push_back(e.class_vars[0]);
        shown.push_back({entry, column});
    };
    int32_t column = 0;
    for (int32_t f = 0; f < st->fixed_effect_count; ++f) {
        consider(f, column);
        column += st->model.effects[size_t(f)].combination_count;
    }
    for (const bool repeated : {false, true})
        for (const KorCovStatement& cs : st->statements) {
            if (cs.repeated != repeated) continue;
            for (const KorEffectRef& e : cs.effects)
                if (!e.intercept && !e.continuous && e.entry >= 0 && size_t(e.entry) < st->entry_offset.size())
                    consider(e.entry, st->entry_offset[size_t(e.entry)]);
        }
    if (shown.empty()) return;

    std::vector<double> observed(st->obs.size());
    for (size_t i = 0; i < st->obs.size(); ++i)
        observed[i] = st->obs[i].response_missing ? std::nan("") : st->obs[i].y;
    const std::string response = kor_setup(ctx)->response_name;
    const std::string group_label = graph_message(kCatalogueKorvel, kMsgBoxGroup);
    OutputObject* group = open_graph_group(w->manager, "Boxplots",
                                           hostString(group_label.data(), int64_t(group_label.size())), false);
    EffectLevels levels;
    for (const Shown& s : shown) {
        const ovr::effects::EffectEntry& e = st->model.effects[size_t(s.entry)];
        if (!effect_levels(st, s.entry, s.column, false, &levels)) continue;
        size_t width = 0;
        for (const std::string& t : levels.text) width = std::max(width, t.size());
        if (width == 0) continue;
        const int32_t count = e.combination_count;
        const int32_t chunk = requests->levels_per_plot > 0 ? requests->levels_per_plot : std::max(count, 1);
        for (int32_t first = 0; first < count; first += chunk) {
            const int32_t last = std::min(count, first + chunk);
            int32_t subject = 0, observation = 0;
            double y = 0, pred = 0, residual = 0;
            std::vector<char> text(width + 1, ' ');
            KorTable* t = kor_tbl_new_table(w, nullptr, kMsgResidual, "GroupedData");
            kor_tbl_add_int_column(w, t, &subject, kMsgSubject, "Subject");
            kor_tbl_add_int_column(w, t, &observation, kMsgObservation, "Observation");
            kor_tbl_add_text_column(w, t, int32_t(width), text.data(), kMsgLevel, e.name.c_str());
            kor_tbl_add_num_column(w, t, &y, kMsgResponse, "Observed");
            kor_tbl_add_num_column(w, t, &pred, kMsgPredicted, "Pred");
            kor_tbl_add_num_column(w, t, &residual, kMsgResidual, "Residual");
            kor_tbl_end_columns(w, t);
            kor_tbl_bind_template(w, t, "Vell.Korvel.Phantom.GroupedData");
            void* data = t->published;
            // The rows of each level of the run in observation order; a row
            // without a response is left out, one without a prediction keeps
            // a missing residual.
            for (int32_t level = first; level < last; ++level) {
                const std::string& shown_text = levels.text[size_t(level)];
                std::fill(text.begin(), text.end(), ' ');
                std::memcpy(text.data(), shown_text.data(), shown_text.size());
                for (size_t i = 0; i < st->obs.size(); ++i) {
                    if (levels.of_row[i] != level || !st->obs[i].used || !std::isfinite(observed[i])) continue;
                    subject = st->obs[i].subject;
                    observation = int32_t(i + 1);
                    y = observed[i];
                    pred = i < v.pred.size() ? v.pred[i] : std::nan("");
                    residual = i < v.resid.size() && std::isfinite(pred) ? v.resid[i] : std::nan("");
                    kor_tbl_emit_row(w, t);
                }
            }
            kor_tbl_close_table(w, t);
            if (data == nullptr) continue;
            auto graph = [&](const std::string& what, const char* y_variable) {
                BoxPlotGraph g;
                g.name = "BoxPlot" + std::to_string(requests->box_number++);
                const int32_t a = int32_t(what.size()), b = int32_t(e.name.size());
                g.title = graph_message(kCatalogueKorvel, kMsgGroupedTitle, a, what.c_str(), b, e.name.c_str());
                g.label = g.title;
                g.has_description = true;
                g.description =
                    graph_message(kCatalogueKorvel, kMsgGroupedDescription, a, what.c_str(), b, e.name.c_str());
                g.template_path = "Vell.Korvel.Graphics.BoxPlot2";
                g.data = data;
                g.y_variable = y_variable;
                g.has_data_label = true;
                g.data_label = requests->data_label ? "Observation" : "";
                g.fill = requests->fill ? 1 : 0;
                g.more = {graph_text("_XVAR", e.name), graph_text("_YLABEL", what)};
                send_box_plot(w->manager, g);
            };
            if (variant == 0) graph(response, "Observed");
            graph(message_text(variant == 0 ? kMsgGroupedMarginal : kMsgGroupedConditional, ""), "Residual");
        }
    }
    close_graph_group(group);
}

}  // namespace

namespace {

bool drawn(const KorPlotRequest& r, int32_t variant) {
    const int32_t wanted = variant == 1 ? kPlotConditional : kPlotMarginal;
    // The scaled residuals exist for the marginal residuals only.
    if (r.code == kPlotVciryPanel) return variant == 0 && !r.suppressed;
    return (kind_of(r.code) >= 0 || r.code == kPlotBox || r.code == kPlotGroupedBox) && r.variant == wanted &&
           !r.suppressed;
}

}  // namespace

bool kor_residual_graphs_wanted(const KorFitContext* ctx, int32_t variant) {
    const KorPlotRequests* requests = ctx->plot_requests;
    if (requests == nullptr || ctx->table_writer == nullptr || ctx->table_writer->manager == nullptr ||
        ctx->setup == nullptr || ctx->estimation == nullptr)
        return false;
    for (const KorPlotRequest* r = requests->first; r != nullptr; r = r->next)
        if (drawn(*r, variant)) return true;
    return false;
}

void kor_residual_graphs(KorFitContext* ctx, int32_t variant, const KorPredictions& values) {
    if (!kor_residual_graphs_wanted(ctx, variant)) return;
    for (KorPlotRequest* r = ctx->plot_requests->first; r != nullptr; r = r->next) {
        if (!drawn(*r, variant)) continue;
        const int32_t kind = kind_of(r->code);
        if (kind >= 0)
            panel(ctx, values, kind, variant, r->unpack != 0, r->option_a != 0);
        else if (r->code == kPlotGroupedBox)
            grouped_box_plots(ctx, values, variant);
        else if (!box_plots(ctx, values, *r, variant))
            hostIssueMessage(kCatalogueKorvel, kMsgBoxPlotsFailed);
    }
}
