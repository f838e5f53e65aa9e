/*
 * Supplies the small pieces the result-table writers share: names and labels, option lookup, pool
 * buffers, closing column sets, and the mapping from design columns to multinomial estimates.
 * Column helpers receive addresses of row storage, so a writer binds the storage once and refills
 * it for each row. For a multinomial fit, multinomial_positions gives each estimate a design
 * column and a response level, layout_row spreads a design row over those positions, and
 * ResponseLevelColumn shows the level. Most lookups answer an absent item with null, an empty
 * result or a fallback.
 */
#include "peltrax/results/table_support.h"

#include <algorithm>
#include <cstdio>

#include "common/effects/model_desc.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/driver_slots.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/engine/engine.h"
#include "peltrax/inference/response_levels.h"
#include "peltrax/results/results.h"

namespace ovr::peltrax {

// A CLASS response takes its name from the model's class entry; otherwise the stored name wins
// over the data set's variable. In the last case the pointer refers to a per-thread string that
// the next such call on the thread overwrites, so copy it if it must last.
const char* response_name(PelFitContext* ctx) {
    const ResponseSpec* r = ctx->response;
    if (r != nullptr && r->is_class && ctx->model != nullptr && r->class_index >= 0 &&
        size_t(r->class_index) < ctx->model->class_vars.size())
        return ctx->model->class_vars[size_t(r->class_index)].name.c_str();
    if (ctx->response_name != nullptr) return ctx->response_name;
    static thread_local std::string name;
    name = variable_name(ctx, ctx->response_var, "");
    return name.c_str();
}

// Variable numbers start at 1. The name is taken by its stored length, with a negative length
// treated as 0; a failed lookup gives the fallback, or an empty string when that is null.
std::string variable_name(PelFitContext* ctx, int32_t number, const char* fallback) {
    HostVarDescriptor* d = nullptr;
    if (number >= 1 && ctx->input != nullptr && hostGetVariableDescriptor(ctx->input, number, &d) == 0 &&
        d != nullptr && d->name != nullptr)
        return std::string(d->name, size_t(std::max<int16_t>(d->name_length, 0)));
    return fallback != nullptr ? std::string(fallback) : std::string();
}

// A slot that exists but was not given also returns null, so callers need only one test before
// reading its value or list.
const abi::OptionSlot* given_option(const abi::StatementNode* n, int k) {
    if (n == nullptr || n->options == nullptr || k < 0 || k >= n->slot_count) return nullptr;
    const abi::OptionSlot* s = &n->options[k];
    return s->present ? s : nullptr;
}

std::vector<int32_t> by_variable_numbers(const PelFitContext* ctx) {
    std::vector<int32_t> numbers;
    if (ctx == nullptr || ctx->counts == nullptr) return numbers;
    const abi::OptionSlot* by = given_option(ctx->counts->first_node, slots::proc::kSlotBy);
    if (by != nullptr && by->list != nullptr)
        for (int32_t i = 0; i < by->value.count; ++i) numbers.push_back(static_cast<const int32_t*>(by->list)[i]);
    return numbers;
}

int32_t add_numeric_variable(void* record, const std::string& name, double* value, const char* label,
                             int32_t label_length) {
    HostVarDescriptor d{};
    hostInitVariableDescriptor(&d);
    d.name = name.c_str();
    d.name_length = int16_t(name.size());
    d.type = kHostVarNumeric;
    d.length = 8;
    // Without label text and a positive length, the descriptor keeps the label that its
    // initialisation gave it.
    if (label != nullptr && label_length > 0) {
        d.label = label;
        d.label_length = int16_t(label_length);
    }
    return hostWriteObs(record, &d, 0, value, 0, nullptr, nullptr);
}

int32_t message_length(int32_t number) {
    const char* text = nullptr;
    // Starts at -1 and is clamped on return, so a lookup that sets no length counts as 0.
    int32_t length = -1;
    hostMessageText(kCataloguePeltrax, number, &text, &length);
    return std::max(length, 0);
}

// With a distribution chosen by observation, the first entry whose code maps to scale k names the
// row: code 3, for example, takes its name from message 113 and inserts it into message 247. With
// no match, or with one distribution, the general label 246 is used.
std::string scale_row_label(const PelFitContext* ctx, int32_t k) {
    const GroupData* d = ctx->data;
    if (ctx->dist == kDistByObs && d != nullptr)
        for (int32_t e = 0; e < d->dist.entry_count; ++e) {
            const int32_t code = d->dist.entries[e].code;
            if (code >= 1 && code <= kDistCodeCount && d->dist.scale_of_code[code - 1] == k) {
                const std::string name = message_text(110 + code);
                return message_text(247, int32_t(name.size()), name.c_str());
            }
        }
    return message_text(246);
}

// Blank-fills the whole width first, so a shorter text leaves nothing of the previous row behind.
// Longer text is cut: 12 bytes into a width of 8 copies 8 and returns 8. No terminator is written.
int32_t put_text(char* buffer, int32_t width, const char* text, int32_t length) {
    std::memset(buffer, ' ', size_t(std::max(width, 0)));
    const int32_t n = std::clamp(length, 0, std::max(width, 0));
    if (n > 0) std::memcpy(buffer, text, size_t(n));
    return n;
}

// Allocates one byte more than the width but blanks only the width; a width below 1 is treated as
// 1.
char* text_buffer(PelFitContext* ctx, int32_t width) {
    auto* p = static_cast<char*>(proc_alloc(ctx, std::max(width, 1) + 1));
    std::memset(p, ' ', size_t(std::max(width, 1)));
    return p;
}

double* number_row(PelFitContext* ctx, int32_t count) {
    return static_cast<double*>(proc_alloc(ctx, int64_t(std::max(count, 1)) * 8));
}

void release_block(void* block) {
    if (block != nullptr) pool_release(procedure_pool(), block);
}

// The "Row%d" columns of a "Coef" table, one per row, and its end.
void end_coef_columns(OutputTableContext* out, std::vector<double>& row) {
    char col_name[24];
    for (size_t r = 0; r < row.size(); ++r) {
        std::snprintf(col_name, sizeof col_name, "Row%d", int32_t(r) + 1);
        // The column is bound to the element's address, so the vector must not be resized while
        // the table still uses it.
        tbl_add_num_column_templated(out, &row[r], 468, int32_t(r) + 1, col_name, "Row");
    }
    tbl_set_int_attr(out, "printeffect", 1);
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.Coef");
}

// Binds Col1 to Coln to consecutive elements of row, which must hold at least n values, then ends
// the column set under the caller's template.
void end_matrix_columns(OutputTableContext* out, double* row, int32_t n, const char* path) {
    char col_name[32];
    for (int32_t k = 0; k < n; ++k) {
        std::snprintf(col_name, sizeof col_name, "Col%d", k + 1);
        tbl_add_num_column_templated(out, &row[k], 266, k + 1, col_name, "Col");
    }
    tbl_end_columns(out);
    tbl_bind_template(out, path);
}

std::vector<LayoutPosition> multinomial_positions(const PelFitContext* ctx, int32_t p) {
    std::vector<LayoutPosition> rows;
    const MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
    if (ctx->dist != kDistMultinomial || mt == nullptr || response_entry(ctx) == nullptr || ctx->model == nullptr)
        return rows;
    effects::ModelDesc& md = *ctx->model;
    // The caller's p must equal the design's column count before the switch; otherwise the result
    // is empty.
    if (md.column_count != p) return rows;
    // The description switched to the fit's layout says where the estimates
    // of each effect's design columns lie: an ordinal intercept once per
    // cut-point, a nominal effect's columns once per response function each.
    std::vector<int32_t> first(md.effects.size());
    // These starting columns must be saved before the switch below, because first_column
    // afterwards refers to positions among the estimates.
    for (size_t k = 0; k < md.effects.size(); ++k) first[k] = md.effects[k].first_column;
    ResponseLevels r;
    r.levels = mt->category_count;
    r.ordinal = mt->cumulative != 0;
    const int32_t functions = r.levels - 1;
    save_response_levels(md, r);
    rows.assign(size_t(std::max(md.column_count, 0)), LayoutPosition{0, -1});
    // Cut-points before any effect (an ordinal model without an intercept).
    for (int32_t j = 0; r.ordinal && j < std::min(functions, int32_t(rows.size())); ++j) rows[size_t(j)] = {0, j};
    for (size_t k = 0; k < md.effects.size(); ++k) {
        const effects::EffectEntry& e = md.effects[k];
        for (int32_t j = 0; j < e.combination_count; ++j) {
            const int32_t at = e.first_column + j;
            if (at < 0 || at >= int32_t(rows.size())) continue;
            if (r.ordinal) {
                rows[size_t(at)] = is_intercept_effect(e) ? LayoutPosition{first[k], j} : LayoutPosition{first[k] + j, -1};
            } else {
                // The functions of one design column lie side by side, and the reference level is
                // skipped. With 4 levels and reference 1, functions 0, 1, 2 stand for levels 0, 2,
                // 3; j = 4 is then column first + 1, level 2.
                const int32_t f = j % functions;
                rows[size_t(at)] = {first[k] + j / functions, f < mt->reference_category ? f : f + 1};
            }
        }
    }
    // The model is shared through the context, so its own layout must be back before returning.
    restore_response_levels(md, r);
    return rows;
}

// Level -1 marks a position that applies to every response level. A position with column 2 and
// level 1 receives x[2] when level is 1 and 0 otherwise. y needs one element per position.
void layout_row(const double* x, const std::vector<LayoutPosition>& positions, int32_t level, double* y) {
    for (size_t i = 0; i < positions.size(); ++i) {
        const LayoutPosition& at = positions[i];
        y[i] = at.level == -1 || at.level == level ? x[at.column] : 0.0;
    }
}

// For anything but a multinomial response with a class entry, response stays null and add and put
// do nothing. Otherwise the buffer is made wide enough for the longest level text.
ResponseLevelColumn::ResponseLevelColumn(PelFitContext* ctx) {
    response = ctx->dist == kDistMultinomial ? response_entry(ctx) : nullptr;
    input = static_cast<HostDataSet*>(ctx->input);
    if (response == nullptr) return;
    for (const std::string& t : response->level_texts) width = std::max(width, int32_t(t.size()));
    text = text_buffer(ctx, width);
}

ResponseLevelColumn::~ResponseLevelColumn() { release_block(text); }

// Binds the column to this object's value or text, which put refills in place, so the object must
// stay where it is while rows are written.
void ResponseLevelColumn::add(OutputTableContext* out) {
    if (response == nullptr) return;
    TableVariable v{};
    v.name = response->name.c_str();
    v.name_length = int32_t(response->name.size());
    v.type = response->numeric ? 'n' : 'c';
    if (const HostVarDescriptor* d = response->var) {
        // The format is passed on only when the variable has a format name or a width.
        if (d->format_name_length > 0 || d->format_width > 0) {
            v.format_name = d->format_name != nullptr ? d->format_name : "";
            v.format_name_length = d->format_name != nullptr ? d->format_name_length : 0;
            v.format_width = d->format_width;
            v.format_decimals = d->format_decimals;
        }
        v.number = input != nullptr ? d->var_number : 0;
    }
    if (response->numeric) tbl_add_variable_column(out, v, 8, &value, input, "NumVarID");
    else tbl_add_variable_column(out, v, width, text, input, "VarID");
}

// A level outside the list gives blank text and a missing value. The numeric values are checked
// against their own size, since that list can be shorter than the texts.
void ResponseLevelColumn::put(int32_t l) {
    if (response == nullptr) return;
    const bool has = l >= 0 && size_t(l) < response->level_texts.size();
    const std::string t = has ? response->level_texts[size_t(l)] : std::string();
    put_text(text, width, t.data(), int32_t(t.size()));
    value = has && size_t(l) < response->level_values.size() ? response->level_values[size_t(l)]
                                                              : special_missing(kMissingOrdinary);
}

}  // namespace ovr::peltrax
