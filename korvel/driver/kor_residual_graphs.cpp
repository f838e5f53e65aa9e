// Residual graphics of a fitted BY group: for each PLOTS= residual request of
// a variant (marginal or conditional; raw, studentized or Pearson residuals)
// a hidden "Residuals" data object with the observations that have both a
// prediction and a residual, and one graph through the panel template
// (residuals by predicted value, histogram with the normal density, normal
// quantiles, box plot with the number of observations and the residual SD);
// for each BOXPLOT request, box plots of the residuals (or the response) by
// the levels of the CLASS effects of the model, of the RANDOM and REPEATED
// effects and of the SUBJECT= and GROUP= effects.
#include "korvel/driver/kor_residual_graphs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/graph_request.h"
#include "korvel/driver/kor_driver.h"
#include "korvel/driver/kor_plot_requests.h"
#include "korvel/driver/kor_table_writer.h"
#include "korvel/inference/kor_predicted_residuals.h"
#include "korvel/inference/kor_row_labels.h"

namespace {

constexpr int32_t kMsgObservation = 1150;
constexpr int32_t kMsgPredicted = 1151;
constexpr int32_t kMsgResidual = 1152;
constexpr int32_t kMsgTitleFirst = 1153;  // (raw, studentized, Pearson) x (marginal, conditional)
constexpr int32_t kMsgBoxTitleFirst = 1160;  // (raw, studentized) x (marginal, conditional), observed
constexpr int32_t kMsgLevel = 1165;
constexpr int32_t kMsgStudentized = 1166;
constexpr int32_t kMsgResponse = 1167;

std::string message_text(int32_t number, const std::string& argument) {
    return argument.empty() ? graph_message(kCatalogueKorvel, number)
                            : graph_message(kCatalogueKorvel, number, int32_t(argument.size()), argument.c_str());
}

// Position of a residual kind in the titles and graph names.
int32_t kind_of(int32_t code) {
    switch (code) {
        case kPlotResidualPanel: return 0;
        case kPlotStudentPanel: return 1;
        case kPlotPearsonPanel: return 2;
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

void panel(KorFitContext* ctx, const KorPredictions& v, int32_t kind, int32_t variant, bool unpack) {
    static const char* const kGraphNames[] = {"ResidualPanel", "StudentPanel", "PearsonPanel"};
    KorTableWriter* w = ctx->table_writer;
    const std::vector<double>& r = kind == 0 ? v.resid : (kind == 1 ? v.student : v.pearson);
    // The rows that have both values, and their summary.
    std::vector<size_t> rows;
    double sum = 0, sum2 = 0;
    for (size_t i = 0; i < r.size() && i < v.pred.size(); ++i) {
        if (!std::isfinite(r[i]) || !std::isfinite(v.pred[i])) continue;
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
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, "Vell.Korvel.Phantom.Residuals");
    void* data = t->published;
    for (size_t i : rows) {
        observation = double(i + 1);
        predicted = v.pred[i];
        residual = r[i];
        kor_tbl_emit_row(w, t);
    }
    kor_tbl_close_table(w, t);
    if (data == nullptr || w->manager == nullptr) return;

    const std::string title =
        message_text(kMsgTitleFirst + 2 * kind + variant, kor_setup(ctx)->response_name);
    char sd_text[32];
    std::snprintf(sd_text, sizeof sd_text, "%.4g", sd);
    const int32_t count = int32_t(rows.size());
    if (!unpack) {
        render(w, kGraphNames[kind], title, "Vell.Korvel.Graphics.ResidualPanel", data,
               {{"_TITLE", title}, {"_PREDICTED", "Pred"}, {"_RESIDUAL", "Resid"}, {"_RESSD", sd_text}}, count);
        return;
    }
    // UNPACK: the four plots of the panel as graphs of their own.
    static const char* const kPrefixes[] = {"Residual", "Student", "Pearson"};
    struct Part {
        const char* name;
        const char* path;
    };
    static const Part kParts[] = {{"ByPredicted", "Vell.Korvel.Graphics.ResidualByPredicted"},
                                  {"Histogram", "Vell.Korvel.Graphics.ResidualHistogram"},
                                  {"QQplot", "Vell.Korvel.Graphics.ResidualQQ"},
                                  {"Boxplot", "Vell.Korvel.Graphics.ResidualBoxplot"}};
    const std::string y_label = message_text(kind == 1 ? kMsgStudentized : kMsgResidual, "");
    const std::string x_label = message_text(kMsgPredicted, "");
    for (const Part& part : kParts)
        render(w, std::string(kPrefixes[kind]) + part.name, title, part.path, data,
               {{"_TITLE", title}, {"_XVAR", "Pred"}, {"_YVAR", "Resid"}, {"_PREDICTED", "Pred"},
                {"_RESIDUAL", "Resid"}, {"_XLABEL", x_label}, {"_YLABEL", y_label}, {"_RESSD", sd_text}},
               count);
}

// The level text of each observation for one effect (empty: not shown).
using LevelTexts = std::vector<std::string>;

// An effect's levels from the observations' design rows: the combination
// whose column is 1 (CLASS effects without continuous variables); with
// use_index the level's number instead of its text.
bool effect_levels(const KorSetupState* st, int32_t effect, int32_t first_column, bool use_index, LevelTexts* out) {
    const ovr::effects::EffectEntry& e = st->model.effects[size_t(effect)];
    if (e.class_count() == 0 || !e.cont_vars.empty() || st->row_length <= 0) return false;
    const size_t n = st->obs.size();
    if (st->rows.size() < n * size_t(st->row_length)) return false;
    out->assign(n, std::string());
    for (size_t i = 0; i < n; ++i) {
        const double* row = st->rows.data() + i * size_t(st->row_length);
        for (int32_t c = 0; c < e.combination_count; ++c) {
            if (first_column + c >= st->row_length || row[first_column + c] != 1.0) continue;
            if (use_index) {
                (*out)[i] = std::to_string(c + 1);
                break;
            }
            std::string text;
            const int32_t nc = e.class_count();
            for (int32_t v = 0; v < nc; ++v) {
                const int64_t at = int64_t(c) * nc + v;
                if (at >= int64_t(e.level_table.size())) break;
                const int32_t level = e.level_table[size_t(at)];
                const int32_t var = e.class_vars[size_t(v)];
                const auto& cv = st->model.class_vars;
                if (var < 0 || size_t(var) >= cv.size() || level < 0 ||
                    size_t(level) >= cv[size_t(var)].level_texts.size())
                    continue;
                text += (text.empty() ? "" : " ") + cv[size_t(var)].level_texts[size_t(level)];
            }
            (*out)[i] = text;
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

// One box plot of values by the level texts, of the rows given.
void box_graph(KorFitContext* ctx, const std::vector<double>& values, const LevelTexts& levels,
               const std::vector<size_t>& rows, const std::string& effect, int32_t title_message,
               int32_t y_message, int32_t panel_levels) {
    KorTableWriter* w = ctx->table_writer;
    size_t width = 1;
    for (size_t i : rows) width = std::max(width, levels[i].size());
    std::vector<char> level(width + 1, ' ');
    double observation = 0, value = 0;
    KorTable* t = kor_tbl_new_table(w, nullptr, kMsgResidual, "BoxplotData");
    kor_tbl_add_num_column(w, t, &observation, kMsgObservation, "Observation");
    kor_tbl_add_text_column(w, t, int32_t(width), level.data(), kMsgLevel, "Level");
    kor_tbl_add_num_column(w, t, &value, y_message, "Value");
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, "Vell.Korvel.Phantom.BoxplotData");
    void* data = t->published;
    for (size_t i : rows) {
        observation = double(i + 1);
        std::fill(level.begin(), level.end(), ' ');
        std::memcpy(level.data(), levels[i].data(), levels[i].size());
        value = values[i];
        kor_tbl_emit_row(w, t);
    }
    kor_tbl_close_table(w, t);
    if (data == nullptr || w->manager == nullptr) return;
    const std::string title = message_text(title_message, effect);
    render(w, "BoxPlot", title, "Vell.Korvel.Graphics.BoxPlot", data,
           {{"_TITLE", title}, {"_XVAR", "Level"}, {"_YVAR", "Value"}, {"_XLABEL", effect},
            {"_YLABEL", message_text(y_message, "")}},
           int32_t(rows.size()), panel_levels);
}

// The box plots of values by the level texts: one data object of the rows
// with a value and a level, drawn as one graph or, with NPANEL=, as one graph
// per run of that many levels (in the order the levels first appear).
void box_plot(KorFitContext* ctx, const std::vector<double>& values, const LevelTexts& levels,
              int32_t panel_levels, const std::string& effect, int32_t title_message, int32_t y_message) {
    std::vector<size_t> rows;
    for (size_t i = 0; i < values.size() && i < levels.size(); ++i)
        if (std::isfinite(values[i]) && !levels[i].empty()) rows.push_back(i);
    if (rows.empty()) return;
    box_graph(ctx, values, levels, rows, effect, title_message, y_message, std::max(panel_levels, 0));
}

void box_plots(KorFitContext* ctx, const KorPredictions& v, const KorPlotRequest& r, int32_t variant) {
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
    LevelTexts levels;
    if (all || (r.kind_flags & kPlotKindFixed)) {
        int32_t column = 0;
        for (int32_t f = 0; f < st->fixed_effect_count; ++f) {
            const ovr::effects::EffectEntry& e = st->model.effects[size_t(f)];
            if (effect_levels(st, f, column, r.use_index != 0, &levels))
                box_plot(ctx, *values, levels, r.panel_count, e.name, title, y_message);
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
                if (column >= 0 && effect_levels(st, e.entry, column, r.use_index != 0, &levels))
                    box_plot(ctx, *values, levels, r.panel_count, e.name, title, y_message);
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
                levels.assign(st->obs.size(), std::string());
                for (size_t i = 0; i < st->obs.size(); ++i) {
                    const int32_t level = level_of(cs, group, i);
                    if (level >= 0)
                        levels[i] = r.use_index ? std::to_string(level + 1)
                                                : kor_effect_level_text(st, e->entry, level);
                }
                box_plot(ctx, *values, levels, r.panel_count, e->name, title, y_message);
            }
    }
}

}  // namespace

namespace {

bool drawn(const KorPlotRequest& r, int32_t variant) {
    const int32_t wanted = variant == 1 ? kPlotConditional : kPlotMarginal;
    return (kind_of(r.code) >= 0 || r.code == kPlotBox) && r.variant == wanted && !r.suppressed;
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
            panel(ctx, values, kind, variant, r->unpack != 0);
        else
            box_plots(ctx, values, *r, variant);
    }
}
