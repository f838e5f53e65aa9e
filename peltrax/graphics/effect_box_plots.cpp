// Box plots by classification effect; see residual_graphics.h. The values
// and the observations' levels arrive in the records of "UTOUT"; each effect
// orders them by level in the host's tree and writes them as "BoxPlotData".
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/effects/effect_term.h"
#include "common/effects/model_desc.h"
#include "common/effects/statement_nodes.h"
#include "common/host/abi/host_status.h"
#include "common/host/abi/output_object.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/box_plot.h"
#include "common/host/float_utils.h"
#include "common/host/graph_request.h"
#include "common/host/id_label_columns.h"
#include "common/host/obj_invoke.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/graphics/residual_graphics.h"

namespace ovr::peltrax {
namespace {

// Texts of catalogue 839.
constexpr int32_t kMsgKindWithoutEffects = 1014;
constexpr int32_t kMsgLevelNumberOf = 1045;
constexpr int32_t kMsgBoxTitle = 1048;
constexpr int32_t kMsgBoxDescription = 1079;
constexpr int32_t kMsgBoxGroup = 1080;
constexpr int32_t kMsgBoxLabel = 1091;
constexpr int32_t kMsgConditionalWord = 356;
constexpr int32_t kMsgResidualsWord = 1006;  // then studentized, Pearson
constexpr int32_t kMsgDataScaleWord = 1178;
// Titles of the residuals of a model whose two scales are one (catalogue
// 337): raw, studentized, Pearson; the conditional one follows each.
constexpr int32_t kCatalogueShared = 337;
constexpr int32_t kMsgPlainBoxTitle[] = {1067, 1069, 1182};
constexpr int32_t kMsgNoFiniteValues = 724;
constexpr int32_t kMsgTreeFailed = 1046;
// Headers (catalogue 0).
constexpr int32_t kMsgObservationNumber = 1058;
constexpr int32_t kMsgResidualHeader = 319;
constexpr int32_t kMsgFrequencyHeader = 1047;
constexpr int32_t kMsgPseudoHeader = 1090;
// The pseudo-data's graph (catalogue 839), and the note when the fit has none.
constexpr int32_t kMsgPseudoTitle = 1049;
constexpr int32_t kMsgPseudoLabel = 1092;
constexpr int32_t kMsgPseudoDescription = 1081;
constexpr int32_t kMsgNoPseudoData = 751;

// The block display shows at most this many CLASS variables of an effect.
constexpr size_t kMaxBlockVariables = 4;

// RANDOM statement lists.
constexpr int16_t kRandomEffectsSlot = 1;
// Positions of the subject and group effect lists within one RANDOM statement, as effect_list
// takes them.
constexpr int16_t kRandomSubjectSlot = 2;
constexpr int16_t kRandomGroupSlot = 3;

// A classification effect shown: its name and the positions of its CLASS
// variables in the records, the nested ones first (the order of its levels)
// and, apart, in the order its level texts name them.
struct BoxEffect {
    // Also the identity of the effect within one request: a name already drawn under one kind is
    // not drawn again under another.
    std::string name;
    // The first position varies slowest in level_key, so this order decides the order of the
    // boxes.
    std::vector<int32_t> key_positions;
    std::vector<int32_t> text_positions;
};

// Without a model the count is 0, which makes valid_position refuse every position.
int32_t class_count_of(const PelFitContext* ctx) {
    return ctx->model != nullptr ? int32_t(ctx->model->class_vars.size()) : 0;
}

bool valid_position(const PelFitContext* ctx, int32_t p) { return p >= 0 && p < class_count_of(ctx); }

// The eligible effects of one kind, in list order.
std::vector<BoxEffect> effects_of_kind(const PelFitContext* ctx, int32_t kind) {
    std::vector<BoxEffect> out;
    if (kind == kBoxFixed) {
        for (const effects::EffectEntry& e : ctx->model->effects) {
            // An effect without CLASS variables has no levels to draw boxes for, and one with
            // constructed parts is not made of CLASS levels alone.
            if (e.class_count() == 0 || !e.construct_refs.empty()) continue;
            BoxEffect b{e.name, {}, {}};
            for (const std::vector<int32_t>* list : {&e.nest_vars, &e.cross_vars})
                for (int32_t p : *list) b.key_positions.push_back(p);
            b.text_positions = e.class_vars;
            // One position out of range drops the whole effect, because level_key and level_text
            // index class_vars with these positions unchecked.
            const bool ok = std::all_of(b.key_positions.begin(), b.key_positions.end(),
                                        [&](int32_t p) { return valid_position(ctx, p); });
            // all_of is true for an empty list, hence the separate test for emptiness; an effect
            // without positions would put every record under key 0.
            if (ok && !b.key_positions.empty()) out.push_back(std::move(b));
        }
        return out;
    }
    // The RANDOM lists are reached through the session, so without one the random, subject and
    // group kinds are simply empty.
    if (ctx->session == nullptr) return out;
    const int16_t slot = kind == kBoxRandom ? kRandomEffectsSlot : kind == kBoxSubject ? kRandomSubjectSlot
                                                                                       : kRandomGroupSlot;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        const effects::StatementEffectList* l = ctx->session->effect_list("RANDOM", r, slot);
        if (l == nullptr) continue;
        for (const effects::EffectTerm* t : l->effects.effects) {
            // At least one crossed or nested CLASS item is needed, so the position list below
            // cannot be empty; a term with nestv items is passed over.
            if (t == nullptr || (t->cross_items.empty() && t->nest_items.empty()) || !t->nestv_items.empty())
                continue;
            BoxEffect b{t->name, {}, {}};
            for (const std::vector<int32_t>* list : {&t->nest_items, &t->cross_items})
                for (int32_t p : *list) b.key_positions.push_back(p);
            // Level texts name the crossed variables first and the nested ones after, the reverse
            // of the key order above.
            for (const std::vector<int32_t>* list : {&t->cross_items, &t->nest_items})
                for (int32_t p : *list) b.text_positions.push_back(p);
            const bool ok = std::all_of(b.key_positions.begin(), b.key_positions.end(),
                                        [&](int32_t p) { return valid_position(ctx, p); });
            if (ok) out.push_back(std::move(b));
        }
    }
    return out;
}

// The result is put into the message for a kind without effects; kBoxGroup is served by the
// default branch.
const char* kind_name(int32_t kind) {
    switch (kind) {
        case kBoxFixed: return "Fixed";
        case kBoxRandom: return "Random";
        case kBoxSubject: return "Subject";
        default: return "Group";
    }
}

// The residual text: [Conditional] Residuals|Studentized Residuals|Pearson
// Residuals [on the data scale].
std::string residual_text(const BoxPlotRequest& r) {
    std::string text;
    // Bit 1 of the variant stands for conditional residuals and bit 2 for the data scale. Variant
    // 3 with Pearson residuals joins texts 356, 1008 and 1178.
    if (r.residual_variant & 1) text = graph_message(kCataloguePeltrax, kMsgConditionalWord) + " ";
    const int32_t k = r.residual_kind == kResidualStudent ? 1 : r.residual_kind == kResidualPearson ? 2 : 0;
    text += graph_message(kCataloguePeltrax, kMsgResidualsWord + k);
    if (r.residual_variant & 2) text += " " + graph_message(kCataloguePeltrax, kMsgDataScaleWord);
    return text;
}

std::string two_texts(int32_t number, const std::string& a, const std::string& b) {
    return graph_message(kCataloguePeltrax, number, int32_t(a.size()), a.c_str(), int32_t(b.size()), b.c_str());
}


// The "UTOUT" records of the group: per used observation its plotted value
// (residual column `value_at`), observed response, observation number and
// CLASS levels.
struct PlotRecords {
    // A record holds the requested residual columns first, then frequency, observation number and
    // observed response, then the CLASS levels. With two residual columns the frequency is in
    // column 2, the response in column 4 and the first CLASS variable in column 5.
    std::vector<double> values;  // records x width
    size_t width = 0;
    size_t slots = 0;
    int64_t count = 0;
    double residual(int64_t k, size_t at) const { return values[size_t(k) * width + at]; }
    double frequency(int64_t k) const { return values[size_t(k) * width + slots]; }
    double observation(int64_t k) const { return values[size_t(k) * width + slots + 1]; }
    double observed(int64_t k) const { return values[size_t(k) * width + slots + 2]; }
    // Reads a column by its absolute place in the record, as the computed ID column needs;
    // residual does the same for a place among the leading slots.
    double value(int64_t k, size_t at) const { return values[size_t(k) * width + at]; }
    int32_t level(int64_t k, int32_t position) const {
        const double v = values[size_t(k) * width + slots + 3 + size_t(position)];
        // A level that is not finite becomes -1, which level_key, level_text and variable_level
        // treat as no level.
        return std::isfinite(v) ? int32_t(v) : -1;
    }
};

bool read_records(PelFitContext* ctx, PlotRecords* out) {
    const PlotDataRequest& pd = plot_data_request();
    HostUtilFile* file = ctx->work_files != nullptr ? ctx->work_files->files[kPlotFileSlot] : nullptr;
    // The records were laid out for the slots and CLASS count kept in the plot data request. If
    // either differs from what the graphics and the model now ask for, every column offset would
    // be wrong, so nothing is read.
    if (file == nullptr || pd.slots != residual_plot_slots(graphics_requests()) ||
        pd.class_count != class_count_of(ctx))
        return false;
    out->width = plot_record_values(pd);
    out->slots = pd.slots.size();
    out->count = pd.record_count;
    out->values.assign(size_t(pd.record_count) * out->width, 0.0);
    const int64_t bytes = int64_t(8 * out->width);
    // All the records in one read.
    if (pd.record_count > 0 && hostUtilSeek(file, 0.0) < 0) return false;
    // A group without records succeeds without touching the file, and the caller then stops on the
    // zero count. A negative return from the read counts as failure.
    return pd.record_count == 0 || hostUtilRead(file, out->values.data(), bytes * pd.record_count) >= 0;
}

// The level key of record k for an effect: its position among all the
// combinations of its variables' levels (nested variables slowest); -1 when a
// level is missing or the combinations overflow 32 bits.
int32_t level_key(const PelFitContext* ctx, const PlotRecords& rec, int64_t k, const BoxEffect& e) {
    // Built as a mixed-radix number: with variables of 2 and 3 levels, level indexes 1 and 2 give
    // 1 * 3 + 2 = 5. The 64-bit sum is tested after every variable, so it cannot itself overflow
    // before the limit of 32 bits is noticed.
    int64_t key = 0;
    for (int32_t p : e.key_positions) {
        const int32_t levels = int32_t(ctx->model->class_vars[size_t(p)].level_texts.size());
        const int32_t l = rec.level(k, p);
        // A missing level excludes the record from this effect only; another effect that does not
        // use the variable still shows it.
        if (l < 0 || l >= levels) return -1;
        key = key * levels + l;
        if (key > 2147483647) return -1;
    }
    return int32_t(key);
}

std::string level_text(const PelFitContext* ctx, const PlotRecords& rec, int64_t k, const BoxEffect& e) {
    std::string text;
    for (int32_t p : e.text_positions) {
        const effects::ModelVarEntry& v = ctx->model->class_vars[size_t(p)];
        const int32_t l = rec.level(k, p);
        // Variables without a level are left out of the text. Records that reached the tree have
        // passed level_key, so for them every variable contributes.
        if (l < 0 || size_t(l) >= v.level_texts.size()) continue;
        text += (text.empty() ? "" : " ") + v.level_texts[size_t(l)];
    }
    return text;
}

// The level of one CLASS variable in record k: its text and index (-1 and
// an empty text when it has none).
int32_t variable_level(const PelFitContext* ctx, const PlotRecords& rec, int64_t k, int32_t position,
                       std::string* text) {
    const effects::ModelVarEntry& v = ctx->model->class_vars[size_t(position)];
    const int32_t l = rec.level(k, position);
    // The index is checked against the level texts before use, so the caller gets either a valid
    // index with its text or -1 with an empty one.
    if (l < 0 || size_t(l) >= v.level_texts.size()) {
        text->clear();
        return -1;
    }
    *text = v.level_texts[size_t(l)];
    return l;
}

// The block columns of one CLASS variable of an effect: its level text and
// the shade index that alternates with the parity of its level.
struct BlockColumn {
    int32_t position = 0;
    // Blank-padded cell whose address is given to the table column. It has to keep its size once
    // the columns are declared, since resizing could move the storage the table reads from.
    std::vector<char> text;
    int32_t index = 0;
    std::string name, index_name;
};

void fill_cell(std::vector<char>* cell, const std::string& text) {
    // Blanks go in first so that a shorter level leaves nothing of the previous one behind. The
    // cell is written in place and its last character stays blank, which costs no text because
    // cells are made one longer than the longest level.
    std::fill(cell->begin(), cell->end(), ' ');
    std::memcpy(cell->data(), text.data(), std::min(text.size(), cell->size() - 1));
}

// One effect of one request: "BoxPlotData" and its graphs. False when the
// level tree cannot be had.
// `pseudo_at`: the record column of the pseudo-data, or none (SIZE_MAX).
bool effect_plot(PelFitContext* ctx, const BoxPlotRequest& r, const PlotRecords& rec, size_t value_at,
                 size_t pseudo_at, const BoxEffect& e, const std::string& residual_words, IdLabelColumns& labels,
                 ComputedIdColumn* computed_label) {
    LevelTree tree;
    // The only failure reported to the caller, which then stops all further box plots.
    if (!tree.open("DOVUZU BoxPlot Tree")) return false;
    const bool pseudo = pseudo_at != SIZE_MAX;
    for (int64_t k = 0; k < rec.count; ++k) {
        // A record needs a finite value for each graph that will be drawn, so the observed,
        // pseudo-data and residual boxes of an effect rest on the same observations.
        if (!std::isfinite(rec.residual(k, value_at)) || (r.observed && !std::isfinite(rec.observed(k))) ||
            (pseudo && !std::isfinite(rec.residual(k, pseudo_at))))
            continue;
        const int32_t key = level_key(ctx, rec, k, e);
        // The tree groups record indexes by key; records whose key is -1 have no box to belong to.
        if (key >= 0) tree.add(key, k);
    }
    // An effect without usable records is reported and counted as done, so the effects after it
    // are still drawn.
    if (tree.level_count() == 0) {
        hostIssueMessage(kCataloguePeltrax, kMsgNoFiniteValues, int32_t(e.name.size()), e.name.c_str());
        return true;
    }
    OutputTableContext* out = ctx->output;
    size_t width = 1;
    // A first walk only measures the longest level text. All rows of a level share their CLASS
    // levels, so the front row speaks for the level.
    tree.walk([&](int32_t, const std::vector<int64_t>& rows) {
        width = std::max(width, level_text(ctx, rec, rows.front(), e).size());
    });
    // The block display writes level numbers in place of texts, so the column must hold the digits
    // of the highest one: 12 levels need two characters.
    if (r.block) width = std::max(width, std::to_string(tree.level_count()).size());
    int32_t observation = 0, number = 0;
    // The table columns are bound to the addresses of these variables. Each row is made by
    // assigning them and then emitting, so they must stay in place until the table is closed.
    double level_value = 0, observed = 0, pseudo_value = 0, residual = 0, frequency = 1;
    std::vector<char> text(width + 1, ' ');
    // The block display: the level number as text and the first CLASS
    // variables of the effect, each in a column as wide as its longest level.
    std::vector<BlockColumn> blocks;
    if (r.block) {
        // Variables are taken in the order of the level text, so the first four that the text
        // names are the ones shown as blocks.
        for (size_t v = 0; v < e.text_positions.size() && v < kMaxBlockVariables; ++v) {
            BlockColumn b;
            b.position = e.text_positions[v];
            size_t longest = 1;
            for (const std::string& t : ctx->model->class_vars[size_t(b.position)].level_texts)
                longest = std::max(longest, t.size());
            b.text.assign(longest + 1, ' ');
            b.name = "Clas" + std::to_string(v + 1);
            b.index_name = "ClasIndex" + std::to_string(v + 1);
            // The vector may reallocate while it grows, which is harmless here because cell
            // addresses are handed to the table only after this loop.
            blocks.push_back(std::move(b));
        }
    }
    const bool has_frequency = ctx->freq_name != nullptr;
    tbl_new_table(out, nullptr, 0, "BoxPlotData", 0);
    // The observations are named by the first ID variable, else numbered.
    IdLabelColumn* label = labels.empty() || computed_label != nullptr ? nullptr : &labels.columns().front();
    // A computed ID comes before an ID variable of the data set, and the observation number serves
    // when there is neither. All three take the column name OutLabel, so the graphs need not know
    // which was used.
    if (computed_label != nullptr)
        tbl_add_renamed_variable_column(out, &computed_label->number, &computed_label->descriptor, 0,
                                        computed_label->header, "OutLabel");
    else if (label != nullptr)
        tbl_add_renamed_variable_column(out, label->width == 0 ? static_cast<void*>(&label->number) : label->text.data(),
                                        label->descriptor, label->width, label->header, "OutLabel");
    else
        tbl_add_int_column(out, &observation, kMsgObservationNumber, "OutLabel");
    // The axis column has three forms: the number as text for blocks, the number as a numeric
    // column when level numbers are asked for, otherwise the level text. The number forms carry
    // the effect's name in their header.
    if (r.block || r.level_numbers) {
        const std::string header = graph_message_text(kCataloguePeltrax, kMsgLevelNumberOf, e.name);
        if (r.block)
            tbl_add_text_column_titled(out, int32_t(width), text.data(), header.c_str(), int32_t(header.size()),
                                       "SLevel");
        else
            tbl_add_num_column_titled(out, &level_value, header.c_str(), int32_t(header.size()), "Level", "Level");
    } else {
        tbl_add_text_column_titled(out, int32_t(width), text.data(), e.name.c_str(), int32_t(e.name.size()), "Level");
    }
    const std::string response = graph_response_text(ctx);
    if (r.observed)
        tbl_add_num_column_titled(out, &observed, response.c_str(), int32_t(response.size()), "Observed", "Observed");
    if (pseudo) tbl_add_num_column(out, &pseudo_value, kMsgPseudoHeader, "Pseudo");
    tbl_add_num_column(out, &residual, kMsgResidualHeader, "Residual");
    if (has_frequency) tbl_add_num_column(out, &frequency, kMsgFrequencyHeader, "Freq");
    // Iterating by reference matters: the columns must be bound to the cells and indexes held in
    // the vector, which the row loop refills.
    for (BlockColumn& b : blocks) {
        const std::string& var = ctx->model->class_vars[size_t(b.position)].name;
        tbl_add_text_column_titled(out, int32_t(b.text.size() - 1), b.text.data(), var.c_str(), int32_t(var.size()),
                                   b.name.c_str());
        tbl_add_int_column(out, &b.index, 0, b.index_name.c_str());
    }
    // Columns must all be declared by this point, as the rows emitted below follow their layout.
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.Phantom.BoxPlotData");
    void* data = out->published;
    tree.walk([&](int32_t, const std::vector<int64_t>& rows) {
        // Numbers run from 1 in the order of the walk and count only levels that have records, so
        // they can differ from the effect's level keys.
        level_value = double(++number);
        const std::string shown = r.block ? std::to_string(number) : level_text(ctx, rec, rows.front(), e);
        std::fill(text.begin(), text.end(), ' ');
        std::memcpy(text.data(), shown.data(), std::min(shown.size(), width));
        for (BlockColumn& b : blocks) {
            std::string cell;
            // Block cells are constant within a level and are therefore set once per level, before
            // its rows.
            const int32_t l = variable_level(ctx, rec, rows.front(), b.position, &cell);
            fill_cell(&b.text, cell);
            // Odd level indexes get 6, even ones and missing levels get 2, so indexes 0, 1, 2 are
            // shaded 2, 6, 2.
            b.index = l >= 0 && l % 2 == 1 ? 6 : 2;
        }
        for (int64_t k : rows) {
            const double obs = rec.observation(k);
            // The number is stored as a double in the record; the range test keeps the conversion
            // to a 32-bit integer defined, and a value outside it, or not finite, becomes 0.
            observation = obs >= 1 && obs < 2147483647.0 ? int32_t(obs) : 0;
            // Observation numbers start at 1 and the label rows at 0. The row has to be set before
            // the emit, since the label column reads it from there.
            if (label != nullptr) labels.set_row(int64_t(observation) - 1);
            if (computed_label != nullptr) {
                const double id = rec.value(k, computed_label->value_at);
                computed_label->number = std::isfinite(id) ? id : missing_value();
            }
            const double y = rec.observed(k), v = rec.residual(k, value_at), f = rec.frequency(k);
            // The response was tested above only when its graph is requested, so it may still be
            // non-finite here; the table then gets the ordinary missing value.
            observed = std::isfinite(y) ? y : missing_value();
            // No missing value is substituted because records with a non-finite pseudo value never
            // entered the tree.
            if (pseudo) pseudo_value = rec.residual(k, pseudo_at);
            residual = std::isfinite(v) ? v : missing_value();
            frequency = std::isfinite(f) ? f : missing_value();
            tbl_emit_row(out);
        }
    });
    tbl_close_table(out);
    // Without published data or a manager there is nothing to send graphs to. The result is still
    // true, as false is kept for a failure of the tree.
    if (data == nullptr || out->manager == nullptr) return true;
    // One graph description serves up to three plots of the same table. The common settings are
    // made here; each plot below replaces only its texts and its y variable.
    BoxPlotGraph g;
    g.has_description = true;
    g.template_path = r.block ? "Vell.Peltrax.Graphics.BoxPlotBlock" : "Vell.Peltrax.Graphics.BoxPlot";
    g.data = data;
    g.panel_levels = r.panel_levels;
    g.has_short_y_label = true;
    g.more = {graph_text("_XVAR", r.block ? "SLevel" : "Level"), graph_text("_XLABEL", e.name)};
    if (r.block) {
        g.panel_variable = "SLevel";
        // Each block is passed as a pair of column names, such as Clas1 and ClasIndex1, under
        // _Block1 and _Blockindex1; these must agree with the names the columns were given above.
        for (size_t v = 0; v < blocks.size(); ++v) {
            g.more.push_back(graph_text("_Block" + std::to_string(v + 1), blocks[v].name));
            g.more.push_back(graph_text("_Blockindex" + std::to_string(v + 1), blocks[v].index_name));
        }
        g.more.push_back(graph_int("_stats", r.block_statistics));
    }
    if (r.observed) {
        g.label = two_texts(kMsgBoxLabel, response, e.name);
        g.description = two_texts(kMsgBoxDescription, response, e.name);
        g.title = graph_message_text(kCataloguePeltrax, kMsgBoxTitle, response);
        g.short_y_label = response;
        g.y_variable = "Observed";
        send_box_plot(out->manager, g);
    }
    if (pseudo) {
        g.label = graph_message_text(kCataloguePeltrax, kMsgPseudoLabel, e.name);
        g.description = graph_message_text(kCataloguePeltrax, kMsgPseudoDescription, e.name);
        g.title = graph_message(kCataloguePeltrax, kMsgPseudoTitle);
        g.short_y_label = graph_message(0, kMsgPseudoHeader);
        g.y_variable = "Pseudo";
        send_box_plot(out->manager, g);
    }
    // Added last because the list is shared and only grows: set any earlier, the line would also
    // appear in the observed and pseudo-data plots.
    g.more.push_back(graph_int("_REFLINE", 1));  // the zero line under residuals
    g.label = two_texts(kMsgBoxLabel, residual_words, e.name);
    g.description = two_texts(kMsgBoxDescription, residual_words, e.name);
    // A model whose two scales are one names its response in the title.
    if (plain_residual_labels(ctx)) {
        const int32_t k = r.residual_kind == kResidualStudent ? 1 : r.residual_kind == kResidualPearson ? 2 : 0;
        // The conditional title is the number after the marginal one, so conditional Pearson
        // residuals take 1182 + 1 = 1183.
        g.title = graph_message_text(kCatalogueShared, kMsgPlainBoxTitle[k] + (r.residual_variant & 1), response);
    } else {
        g.title = graph_message_text(kCataloguePeltrax, kMsgBoxTitle, residual_words);
    }
    g.short_y_label = residual_words;
    g.y_variable = "Residual";
    send_box_plot(out->manager, g);
    return true;
}

// Accepts null, so the caller can close the group without asking whether it was created.
void close_object(OutputObject* o) {
    if (o != nullptr) obj_invoke(o, nullptr, kMethodClose, 0, nullptr);
}

}  // namespace

void effect_box_plots(PelFitContext* ctx) {
    // Nothing is read or opened unless graphics are on and a box plot was requested. The model
    // test also protects effects_of_kind, which reads the fixed effects through it unchecked.
    const GraphicsRequests& g = graphics_requests();
    if (ctx == nullptr || !g.graphics_on || g.box.empty() || ctx->model == nullptr) return;
    OutputTableContext* out = ctx->output;
    if (out == nullptr || out->manager == nullptr) return;
    static constexpr int32_t kKinds[] = {kBoxFixed, kBoxRandom, kBoxSubject, kBoxGroup};
    // Runs parallel to kKinds: entry k holds the effects of kKinds[k]. They are collected once,
    // since they do not depend on the request.
    std::vector<BoxEffect> by_kind[4];
    bool any = false;
    for (int k = 0; k < 4; ++k) {
        by_kind[k] = effects_of_kind(ctx, kKinds[k]);
        any |= !by_kind[k].empty();
    }
    // Leaves before the records are read and the output group is made, so a model without eligible
    // effects produces no empty group and no message.
    if (!any) return;
    PlotRecords rec;
    if (!read_records(ctx, &rec) || rec.count == 0) return;
    const PlotDataRequest& pd = plot_data_request();

    IdLabelColumns labels(ctx->input, g.id_vars.data(), int32_t(g.id_vars.size()), 1);
    // The ID labels are read for the group's observations up front, so that effect_plot can pick
    // the row for each record.
    if (!labels.empty()) labels.read_group(ctx->data != nullptr ? ctx->data->obs_read : 0);
    // A computed ID variable ahead of the data set's first one labels the points.
    std::vector<ComputedIdColumn> computed;
    // Positions here give the order of the ID list. The computed variable wins when it stands
    // first or when there is no data set variable at all; only the first computed one is
    // considered.
    if (!g.computed_ids.empty() && (g.id_positions.empty() || g.computed_ids.front().position < g.id_positions.front()))
        computed.push_back(computed_id_column(g.computed_ids.front(), plot_record_computed_at(pd)));
    // Points into the vector, which is not changed afterwards, so it stays valid for every
    // effect_plot call.
    ComputedIdColumn* computed_label = computed.empty() ? nullptr : &computed.front();

    OutputObject* group = nullptr;
    tbl_new_output_object(out, &group, "Boxplots", kMsgBoxGroup);
    bool stopped = false;
    for (const BoxPlotRequest& r : g.box) {
        if (stopped) break;
        // Each residual kind owns four consecutive slot numbers, one per variant: kind 1 with
        // variant 3 is slot 3, kind 2 with variant 0 is slot 4.
        const int32_t slot = 4 * (r.residual_kind - 1) + r.residual_variant;
        const auto at = std::find(pd.slots.begin(), pd.slots.end(), slot);
        if (at == pd.slots.end()) continue;
        // The place of the slot in the list, not its number, is the column of the record.
        const size_t value_at = size_t(at - pd.slots.begin());
        // The pseudo-data of the linearisation a pseudo-likelihood fit
        // leaves (conditional beside conditional residuals); a fit with
        // G-side effects by another method has none, said once.
        size_t pseudo_at = SIZE_MAX;
        // SIZE_MAX tells effect_plot to leave out the pseudo-data column and its graph; the
        // observed and residual plots of the request go ahead either way.
        if (r.pseudo) {
            const bool linearised = ctx->method >= kMethodRspl && ctx->method <= kMethodMmpl;
            if (linearised || ctx->method_code == -1 || plain_residual_labels(ctx)) {
                // Only the conditional bit of the variant is kept, as the pseudo-data slot does
                // not distinguish the data scale. If that slot was not recorded the graph is left
                // out without a message.
                const auto p = std::find(pd.slots.begin(), pd.slots.end(),
                                         4 * (kStatPseudoKind - 1) + (r.residual_variant & 1));
                if (p != pd.slots.end()) pseudo_at = size_t(p - pd.slots.begin());
            } else if (!graphics_requests().pseudo_refused) {
                // The flag is kept with the graphics requests rather than in a local, so later
                // requests, and later calls while it stays set, do not repeat the note.
                hostIssueMessage(kCataloguePeltrax, kMsgNoPseudoData);
                graphics_requests().pseudo_refused = 1;
            }
        }
        const std::string words = residual_text(r);
        // Starts empty for each request: an effect that is both fixed and a subject is drawn once
        // here, yet again for the next request, which may show other residuals.
        std::vector<std::string> done;
        for (int k = 0; k < 4 && !stopped; ++k) {
            const bool all = (r.effect_kinds & kBoxAllKinds) != 0;
            if (!all && !(r.effect_kinds & kKinds[k])) continue;
            if (by_kind[k].empty()) {
                // A kind without effects is worth a message only when it was asked for by name; a
                // request for all kinds takes whatever the model has.
                if (!all) {
                    const char* name = kind_name(kKinds[k]);
                    hostIssueMessage(kCataloguePeltrax, kMsgKindWithoutEffects, int32_t(std::strlen(name)), name);
                }
                continue;
            }
            for (const BoxEffect& e : by_kind[k]) {
                if (std::find(done.begin(), done.end(), e.name) != done.end()) continue;
                done.push_back(e.name);
                if (!effect_plot(ctx, r, rec, value_at, pseudo_at, e, words, labels, computed_label)) {
                    hostIssueMessage(kCataloguePeltrax, kMsgTreeFailed, int32_t(e.name.size()), e.name.c_str());
                    // Ends the loops over kinds and requests as well, because the inner break
                    // leaves only the effect loop. Control still reaches the closing of the group.
                    stopped = true;
                    break;
                }
            }
        }
    }
    // The group is closed whatever happened, so later graphs never land in it.
    close_object(group);
}

}  // namespace ovr::peltrax
