// Row labels of the PELTRAX tables: effect names with their level texts, the
// level cells of one row, the cursor over the fixed-effects design columns
// and the column widths measured once per BY group.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/effects/model_desc.h"
#include "common/host/host_context.h"
#include "common/levelize/level_context.h"
#include "peltrax/records/step_services.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

using effects::EffectEntry;
using effects::ModelDesc;
using effects::ModelVarEntry;

// Drops trailing blanks and NUL bytes alike, so padded and zero-filled texts measure the same; a
// text of nothing but padding gives 0.
int32_t trimmed_length(const std::string& s) {
    size_t n = s.size();
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
    return int32_t(n);
}

int32_t longest_effect_name(const ModelDesc& m) {
    int32_t w = 0;
    for (const EffectEntry& e : m.effects) w = std::max(w, int32_t(e.name.size()));
    return w;
}

// The size shared by name buffers and subject labels: 200 characters beyond the longest effect
// name leave room for level texts. A caller of subject_label must supply at least this much,
// because that method blanks the whole length first.
int32_t label_limit(const ModelDesc& m) { return longest_effect_name(m) + 200; }

// The row of design column `column` in the effect's level tables: the
// constructed-variable levels first, then the CLASS levels.
const int32_t* combination_row(const EffectEntry& e, int32_t column) {
    // A table too short for the column counts as absent. With a width of 3, column 2 needs 9
    // entries and its row starts at entry 6.
    if (e.combination_width > 0 &&
        e.combination_table.size() >= size_t(column + 1) * size_t(e.combination_width))
        return e.combination_table.data() + size_t(column) * size_t(e.combination_width);
    return nullptr;
}

// Skips the constructed-variable levels at the front of a combination row. Without such a row it
// reads level_table: with 2 CLASS variables, column 3 and k = 1 is entry 7. Beyond the table the
// answer is -1, which level_text turns into an empty text.
int32_t class_level(const EffectEntry& e, int32_t column, int32_t k) {
    if (const int32_t* row = combination_row(e, column)) return row[e.construct_ref_count() + k];
    const int32_t width = e.class_count();
    const size_t at = size_t(column) * size_t(width) + size_t(k);
    return at < e.level_table.size() ? e.level_table[at] : -1;
}

int32_t constructed_level(const EffectEntry& e, int32_t column, int32_t k) {
    if (const int32_t* row = combination_row(e, column)) return row[k];
    return -1;
}

// A CLASS level's display text, trimmed: the formatted text, or for a
// character variable in raw form the level's own text.
std::string_view level_text(const ModelVarEntry& v, int32_t level, bool formatted) {
    if (level < 0) return {};
    if (!formatted && !v.numeric && size_t(level) < v.level_raw.size() && !v.level_raw[size_t(level)].bytes.empty()) {
        // For a level width of 8, a raw value of 8 characters is used as it stands, while one of
        // 10 falls through to level_texts.
        const std::string& b = v.level_raw[size_t(level)].bytes;
        // A value longer than the level's width was cut (TRUNCATE): the level
        // stands for every value cut alike, so its cut text names it.
        if (v.level_width <= 0 || trimmed_length(b) <= v.level_width)
            return std::string_view(b.data(), size_t(trimmed_length(b)));
    }
    if (size_t(level) >= v.level_texts.size()) return {};
    const std::string& t = v.level_texts[size_t(level)];
    return std::string_view(t.data(), size_t(trimmed_length(t)));
}

std::string_view constructed_text(const effects::ConstructedVar& c, int32_t level) {
    if (level < 0 || size_t(level) >= c.labels.size()) return {};
    const std::string& t = c.labels[size_t(level)];
    return std::string_view(t.data(), size_t(trimmed_length(t)));
}

// Pads with blanks and cuts at the width without adding a terminator, so cells can lie side by
// side in one block.
void copy_into(char* cell, int32_t width, std::string_view text) {
    std::memset(cell, ' ', size_t(width));
    if (!text.empty()) std::memcpy(cell, text.data(), std::min(text.size(), size_t(width)));
}

// Shared by fill_level_values and fill_row_label, which differ only in all_formatted. Each CLASS
// level goes into the cell of its variable's position in the model, so a variable keeps its cell
// across effects. The result is the length of the name, not of the cells.
int32_t fill_cells(PelLabelArea* area, char* name, char* cells, int32_t* lengths, double* values,
                   const ModelDesc& model, int32_t effect, int32_t column, int32_t cell_width, bool keep,
                   bool all_formatted) {
    const EffectEntry& e = model.effects[size_t(effect)];
    const int32_t name_size = area != nullptr ? area->name_size : label_limit(model);
    std::memset(name, ' ', size_t(name_size));
    const int32_t name_length = std::min(int32_t(e.name.size()), name_size);
    std::memcpy(name, e.name.data(), size_t(name_length));
    const int32_t class_count = int32_t(model.class_vars.size());
    // Only the area's own block has constructed cells behind the CLASS cells; in a caller's buffer
    // just class_count times cell_width bytes may be touched.
    const bool own_cells = area != nullptr && cells == area->cells;
    // With keep, the cells, lengths and values of variables outside this effect survive from the
    // earlier call, so a row can be put together from several effects.
    if (!keep) {
        const int32_t span = own_cells ? area->cells_size : class_count * cell_width;
        std::memset(cells, ' ', size_t(span));
        if (lengths != nullptr) std::fill_n(lengths, class_count, 0);
        if (values != nullptr) std::fill_n(values, class_count, special_missing(kMissingNotApplicable));
    }
    if (lengths != nullptr) {
        for (int32_t k = 0; k < e.class_count(); ++k) {
            const int32_t v = e.class_vars[size_t(k)];
            if (v < 0 || v >= class_count) continue;
            const ModelVarEntry& var = model.class_vars[size_t(v)];
            const int32_t level = class_level(e, column, k);
            // Numeric variables show formatted text in both modes; all_formatted matters for
            // character variables alone.
            const std::string_view text = level_text(var, level, var.numeric || all_formatted);
            // v is the position in the model, k the position in the effect: for the third model
            // variable and cells of 8, the offset is 16.
            char* cell = cells + size_t(v) * size_t(cell_width);
            copy_into(cell, cell_width, text);
            if (var.numeric && values != nullptr && level >= 0 && size_t(level) < var.level_values.size())
                values[v] = var.level_values[size_t(level)];
            lengths[v] = int32_t(std::min(text.size(), size_t(cell_width)));
        }
    }
    if (e.construct_ref_count() > 0 && own_cells && area->constructed_width > 0) {
        char* at = cells + area->constructed_at;
        // Under keep the reset above was skipped, so constructed cells left by an earlier effect
        // are cleared here before this effect's are written.
        if (keep) std::memset(at, ' ', size_t(area->constructed_count) * size_t(area->constructed_width));
        for (int32_t k = 0; k < e.construct_ref_count(); ++k) {
            const int32_t c = e.construct_refs[size_t(k)];
            if (c < 0 || c >= area->constructed_count) continue;
            copy_into(at + size_t(c) * size_t(area->constructed_width), area->constructed_width,
                      constructed_text(model.constructs[size_t(c)], constructed_level(e, column, k)));
        }
    }
    return name_length;
}

}  // namespace

PelLabelArea* label_area(PelFitContext* ctx) {
    // The area is rebuilt when the BY group changes, since level texts, and with them the widths,
    // may differ between groups. Within a group callers share one set of buffers, and a new row
    // overwrites the one before.
    if (ctx->label_area != nullptr && ctx->label_group == ctx->group_index) return ctx->label_area;
    const ModelDesc& m = *ctx->model;
    auto* a = proc_new<PelLabelArea>(ctx);
    a->class_count = int32_t(m.class_vars.size());
    a->constructed_count = int32_t(m.constructs.size());
    a->name_size = label_limit(m);
    a->name_buffer = static_cast<char*>(proc_alloc(ctx, a->name_size + 1));
    int32_t cell = 1;
    for (const ModelVarEntry& v : m.class_vars)
        for (int32_t l = 0; l < int32_t(v.level_texts.size()); ++l)
            cell = std::max(cell, int32_t(level_text(v, l, true).size()));
    // Raw bytes can be longer than the formatted texts; measuring both lets one width serve both
    // forms of this model's levels without cutting.
    for (const ModelVarEntry& v : m.class_vars)
        for (const effects::LevelRaw& r : v.level_raw) cell = std::max(cell, trimmed_length(r.bytes));
    a->cell_width = cell;
    int32_t cw = 0;
    a->constructed_widths = proc_new<int32_t>(ctx, std::max(1, a->constructed_count));
    for (int32_t c = 0; c < a->constructed_count; ++c)
        for (int32_t l = 0; l < int32_t(m.constructs[size_t(c)].labels.size()); ++l)
            cw = std::max(cw, int32_t(constructed_text(m.constructs[size_t(c)], l).size()));
    a->constructed_width = cw;
    // One extra byte separates the two parts. With 3 CLASS variables, cells of 8 and 2 constructed
    // variables of width 5, the constructed part starts at 25 and the block is 35 bytes.
    a->constructed_at = a->class_count * cell + 1;
    a->cells_size = a->constructed_at + a->constructed_count * cw;
    a->cells = static_cast<char*>(proc_alloc(ctx, a->cells_size));
    std::memset(a->cells, ' ', size_t(a->cells_size));
    const int32_t n = std::max(1, a->class_count);
    a->text_lengths = proc_new<int32_t>(ctx, n);
    a->values = proc_new<double>(ctx, n);
    for (int32_t k = 0; k < n; ++k) a->values[k] = special_missing(kMissingNotApplicable);
    a->width_all = proc_new<int32_t>(ctx, n);
    a->width_fixed = proc_new<int32_t>(ctx, n);
    a->width_random = proc_new<int32_t>(ctx, n);
    a->design_columns = m.column_count;
    ctx->label_area = a;
    ctx->label_group = ctx->group_index;
    return a;
}

// Puts the name, the constructed texts and the CLASS texts one blank apart. For name A*B with
// texts x1 and y, n goes 4, 7, 9 and the result is 8. With omit_name the name's place stays blank
// and the texts keep their positions.
int32_t subject_label(char* buffer, const ModelDesc& model, int32_t effect, int32_t column, bool omit_name) {
    const int32_t limit = label_limit(model);
    std::memset(buffer, ' ', size_t(limit));
    const EffectEntry& e = model.effects[size_t(effect)];
    if (!omit_name) std::memcpy(buffer, e.name.data(), e.name.size());
    int32_t n = int32_t(e.name.size()) + 1;
    auto put = [&](std::string_view text) {
        // A text goes in whole or not at all; the first that does not fit ends the label, and the
        // length up to the last one that fitted is returned.
        if (n + int32_t(text.size()) + 1 > limit) return false;
        std::memcpy(buffer + n, text.data(), text.size());
        n += int32_t(text.size()) + 1;
        return true;
    };
    for (int32_t k = 0; k < e.construct_ref_count(); ++k) {
        const int32_t c = e.construct_refs[size_t(k)];
        if (!put(constructed_text(model.constructs[size_t(c)], constructed_level(e, column, k)))) return n - 1;
    }
    for (int32_t k = 0; k < e.class_count(); ++k) {
        const ModelVarEntry& v = model.class_vars[size_t(e.class_vars[size_t(k)])];
        if (!put(level_text(v, class_level(e, column, k), true))) return n - 1;
    }
    return n - 1;
}

int32_t smoother_effect_name(char* buffer, int32_t size, int32_t type_code, const char* const* names,
                             int32_t count) {
    std::memset(buffer, ' ', size_t(size));
    std::string text = type_code == 28 ? "P-Spline(" : "RSmooth(";
    if (count > 0) text += names[0];
    for (int32_t k = 1; k < count; ++k) {
        // The margin of 6 keeps space for the ending. With size 40 and 10 characters used, a
        // 23-character name is added, giving 35, and a following ",...)" fills exactly 40; a
        // 24-character name is replaced by the ellipsis.
        const int32_t room = size - int32_t(text.size());
        const int32_t length = int32_t(std::strlen(names[k]));
        if (room <= length + 6) {
            text += ",...";
            break;
        }
        text += ", ";
        text += names[k];
    }
    text += ')';
    // Never past the buffer: a first name that does not fit is cut.
    if (int32_t(text.size()) > size) {
        text.resize(size_t(std::max(0, size - 1)));
        text += ')';
    }
    std::memcpy(buffer, text.data(), text.size());
    return int32_t(text.size()) + 1;
}

// Character levels appear in raw form where level_text allows it; fill_row_label uses formatted
// text throughout.
int32_t fill_level_values(PelLabelArea* area, char* name, char* cells, int32_t* lengths, double* values,
                          const ModelDesc& model, int32_t effect, int32_t column, int32_t cell_width, bool keep) {
    return fill_cells(area, name, cells, lengths, values, model, effect, column, cell_width, keep, false);
}

int32_t fill_row_label(PelLabelArea* area, char* name, char* cells, int32_t* lengths, double* values,
                       const ModelDesc& model, int32_t effect, int32_t column, int32_t cell_width, bool keep) {
    return fill_cells(area, name, cells, lengths, values, model, effect, column, cell_width, keep, true);
}

// Call with row 0 first and then each next row in turn: the cursor holds the position, and row
// only resets it at 0 and tells design columns from the response. The texts land in the shared
// label area; the result is the name's length.
int32_t next_by_level_values(PelFitContext* ctx, int32_t row, LabelCursor* cur) {
    PelLabelArea* a = label_area(ctx);
    const ModelDesc& m = *ctx->model;
    if (row == 0) {
        cur->effect = 0;
        cur->column = -1;
        cur->columns = m.effects.empty() ? 0 : m.effects[0].combination_count;
    }
    if (row < a->design_columns && !m.effects.empty()) {
        if (cur->column < cur->columns - 1) {
            ++cur->column;
        } else {
            // The next effect with design columns.
            do {
                // Effects whose combination_count is 0 own no columns and are passed over: with
                // counts 1, 0 and 3, row 0 is in effect 0 and rows 1 to 3 are columns 0 to 2 of
                // effect 2.
                ++cur->effect;
            } while (cur->effect < int32_t(m.effects.size()) && m.effects[size_t(cur->effect)].combination_count == 0);
            if (cur->effect >= int32_t(m.effects.size())) return 0;
            cur->column = 0;
            cur->columns = m.effects[size_t(cur->effect)].combination_count;
        }
        return fill_level_values(a, a->name_buffer, a->cells, a->text_lengths, a->values, m, cur->effect,
                                 cur->column, a->cell_width, false);
    }
    // Beyond the design: the response's row.
    std::memset(a->name_buffer, ' ', size_t(a->name_size));
    const char* response = response_name(ctx);
    const int32_t n = std::min(int32_t(std::strlen(response)), a->name_size);
    std::memcpy(a->name_buffer, response, size_t(n));
    std::memset(a->cells, ' ', size_t(a->class_count) * size_t(a->cell_width));
    std::fill_n(a->text_lengths, a->class_count, 0);
    std::fill_n(a->values, a->class_count, special_missing(kMissingNotApplicable));
    return n;
}

namespace {

// The fixed model's CLASS position of a random model's variable, by name; -1 none.
int32_t fixed_index(const ModelDesc& fixed, const ModelVarEntry& v) {
    for (size_t k = 0; k < fixed.class_vars.size(); ++k)
        if (fixed.class_vars[k].name == v.name) return int32_t(k);
    return -1;
}

// Widths go under the fixed model's CLASS positions because the arrays are sized for those; a
// variable found only in the random model is skipped. Maxima build up over successive calls, so
// the caller clears them first.
void measure_random(PelFitContext* ctx, const ModelDesc* rm, PelLabelArea* a) {
    if (rm == nullptr) return;
    const ModelDesc& fixed = *ctx->model;
    for (const EffectEntry& e : rm->effects) {
        a->effect_width_random = std::max(a->effect_width_random, int32_t(e.name.size()));
        for (int32_t c = 0; c < e.combination_count; ++c)
            for (int32_t k = 0; k < e.class_count(); ++k) {
                const ModelVarEntry& v = rm->class_vars[size_t(e.class_vars[size_t(k)])];
                const int32_t at = fixed_index(fixed, v);
                if (at < 0) continue;
                // The same text form as fill_level_values uses, so the widths match the cells it
                // writes.
                const int32_t len = int32_t(level_text(v, class_level(e, c, k), v.numeric).size());
                a->width_random[at] = std::max(a->width_random[at], len);
            }
    }
}

}  // namespace

// Walks the design columns with next_by_level_values to find the widest texts in use, then takes
// in the random effects and the response. The walk overwrites the area's row buffers, so a row
// filled earlier is lost.
int32_t label_column_widths(PelFitContext* ctx) {
    PelLabelArea* a = label_area(ctx);
    const ModelDesc& m = *ctx->model;
    a->effect_width_all = a->effect_width_fixed = a->effect_width_random = 0;
    std::fill_n(a->width_fixed, a->class_count, 0);
    std::fill_n(a->width_random, a->class_count, 0);
    std::fill_n(a->constructed_widths, a->constructed_count, 0);
    LabelCursor cur{};
    for (int32_t r = 0; r < a->design_columns; ++r) {
        const int32_t n = next_by_level_values(ctx, r, &cur);
        a->effect_width_fixed = std::max(a->effect_width_fixed, n);
        for (int32_t v = 0; v < a->class_count; ++v) a->width_fixed[v] = std::max(a->width_fixed[v], a->text_lengths[v]);
        const EffectEntry& e = m.effects[size_t(cur.effect)];
        for (int32_t k = 0; k < e.construct_ref_count(); ++k) {
            const int32_t c = e.construct_refs[size_t(k)];
            if (c >= 0 && c < a->constructed_count)
                a->constructed_widths[c] =
                    std::max(a->constructed_widths[c],
                             int32_t(constructed_text(m.constructs[size_t(c)], constructed_level(e, cur.column, k)).size()));
        }
    }
    // An intercept-only design still names its effect.
    for (const EffectEntry& e : m.effects)
        if (e.combination_count > 0) a->effect_width_fixed = std::max(a->effect_width_fixed, int32_t(e.name.size()));
    // The overall width starts from the fixed one and random effects can only widen it: fixed 4
    // and random 7 give 7, with the fixed width still 4.
    a->effect_width_all = a->effect_width_fixed;
    for (int32_t v = 0; v < a->class_count; ++v) a->width_all[v] = a->width_fixed[v];
    if (ctx->random_count > 0) {
        measure_random(ctx, ctx->g_model, a);
        measure_random(ctx, ctx->r_model, a);
        a->effect_width_all = std::max(a->effect_width_all, a->effect_width_random);
        for (int32_t v = 0; v < a->class_count; ++v) a->width_all[v] = std::max(a->width_all[v], a->width_random[v]);
    }
    // A categorical response kept as a CLASS variable: its longest level.
    if (ctx->response != nullptr && ctx->response->is_class && ctx->response->class_index >= 0 &&
        ctx->response->class_index < a->class_count) {
        const ModelVarEntry& v = m.class_vars[size_t(ctx->response->class_index)];
        int32_t w = 0;
        for (int32_t l = 0; l < int32_t(v.level_texts.size()); ++l)
            w = std::max(w, int32_t(level_text(v, l, v.numeric).size()));
        // Replaces the width measured so far; every level text of the response counts, whether or
        // not it occurs in a design column.
        a->width_all[ctx->response->class_index] = w;
    }
    a->effect_width_all = std::max(a->effect_width_all, 1);
    return a->effect_width_all;
}

}  // namespace ovr::peltrax
