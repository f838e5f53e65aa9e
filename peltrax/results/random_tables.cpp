// The tables the RANDOM statements ask for after a fit with random effects:
// G and its Cholesky root, the root's inverse, the correlation form and the
// inverse (one table per statement that asks); the marginal V of the listed
// subjects in the same five forms; and the solutions for the random effects
// with their prediction standard errors, t tests and limits.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <optional>
#include <vector>

#include "common/effects/effect_term.h"
#include "common/effects/model_desc.h"
#include "common/effects/statement_nodes.h"
#include "common/numeric/chol_row.h"
#include "common/numeric/packed_kernels.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/driver_slots.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/inference/lcomb.h"
#include "peltrax/results/output_statistics.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

namespace rs = slots::random;
using numeric::packed_index;

// RANDOM statement options: the five forms of G (flags 1 to 5 in code
// order), SOLUTION, CL and ALPHA=; the five forms of V have their subject
// lists in the slots rs::kSlotV .. rs::kSlotVi.
constexpr int kFlagFirstG = 1;
constexpr int kFlagSolution = 6;
// The V forms take flags 8 to 12 in the same order as the G forms take 1 to 5, so 8 + form selects
// one: the inverse, form 4, is flag 12.
constexpr int kFlagFirstV = 8;
constexpr int kFlagCl = 18;
constexpr int kSlotAlpha = 9;
// The slot of a RANDOM statement whose effect list supplies the names that random_layout gives the
// effects.
constexpr int16_t kEffectsSlot = 1;
// The ColumnNames table of the random-effects columns.
constexpr int32_t kMsgRandomColumnNames = 961;
constexpr int32_t kMsgColumnHeader = 962;
constexpr int32_t kMsgNameHeader = 963;

double missing() { return special_missing(kMissingOrdinary); }

// The five forms of a packed symmetric matrix of order n: the matrix, its
// lower Cholesky root L, L^-1, the correlations and the inverse (packed,
// lower triangle by rows). A root that fails at a pivot leaves that row 0.
std::vector<double> matrix_form(const std::vector<double>& m, int32_t n, int32_t form, double tolerance) {
    // The work is done on a copy, so the caller's matrix survives; form 0 is that copy unchanged.
    std::vector<double> out(m);
    if (form == 0) return out;
    // The correlations are taken from m itself, so they are finished before the factorisation
    // below starts to overwrite out.
    if (form == 3) {
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j <= i; ++j) {
                // The absolute value keeps the square root defined when a diagonal element is
                // slightly negative.
                const double di = std::sqrt(std::fabs(m[size_t(packed_index(i, i))]));
                const double dj = std::sqrt(std::fabs(m[size_t(packed_index(j, j))]));
                double v = m[size_t(packed_index(i, j))];
                // The diagonal is set to 1 outright, even for a zero variance. Off the diagonal,
                // variances 4 and 9 with covariance 3 give 3 / (2 * 3) = 0.5; a pair with a
                // standard deviation at or below the tolerance is not divided, which avoids a
                // division by zero. The clamp then removes rounding beyond 1 in size.
                if (i == j) v = 1;
                else if (di > tolerance && dj > tolerance) v /= di * dj;
                out[size_t(packed_index(i, j))] = std::clamp(v, -1.0, 1.0);
            }
        return out;
    }
    // Rows are factored in ascending order because each row of the root depends on the rows above
    // it. From here each form is made from the one before in the same storage: L, then L^-1, then
    // the inverse, so the early returns have to stay in this order.
    for (int32_t k = 0; k < n; ++k) numeric::packed_chol_row(k, out.data(), 0.0);
    if (form == 1) return out;
    // The work vector has at least one element, so its data pointer refers to real storage even
    // when n is 0.
    std::vector<double> work(size_t(std::max(n, 1)));
    numeric::lower_invert_inplace(out.data(), n, work.data(), 0.0);
    if (form == 2) return out;
    // With M = LL', the inverse of M is (L^-1)'(L^-1), and out holds L^-1 at this point.
    numeric::lower_t_times_lower_inplace(out.data(), n);
    return out;
}

// Element (i, j) of a form: the triangular forms are 0 above the diagonal.
double form_element(const std::vector<double>& f, int32_t form, int32_t i, int32_t j) {
    // Only the lower triangle is stored. The symmetric forms read an element above the diagonal
    // from its mirror, so (0, 2) comes from the stored (2, 0), while a root or its inverse has a
    // true zero there.
    if (j > i) return form == 1 || form == 2 ? 0.0 : f[size_t(packed_index(j, i))];
    return f[size_t(packed_index(i, j))];
}

// What labels one random-effect column of a subject: its effect, the level
// of the effect's CLASS variables, the replicate of a statement's own
// SUBJECT= effect and the GROUP= level.
struct ColumnLabel {
    // Stays -1 for a column that no effect's block reaches.
    int32_t effect = -1;  // in the setup's effect list
    // The position within the effect's width; effect_levels turns it into one level per CLASS
    // variable.
    int32_t level = 0;
    // Counts from 0, and is 0 throughout when the effect has no subject levels of its own.
    int32_t replicate = 0;
    int32_t group = 0;
};

// The map from a subject's random-effect columns back to the effects that made them, filled by
// random_layout and read by the table writers here. The two pointers are borrowed from the
// context, so a layout must not outlive it.
struct RandomLayout {
    PelFitContext* ctx = nullptr;
    const RandomEffectsSetup* re = nullptr;
    std::vector<ColumnLabel> columns;  // q
    std::vector<std::string> names;    // per effect of the setup
};

// Works out the label of each column from the block structure of the setup. It answers false,
// leaving the layout untouched, when there is no fit, no random effects, or a setup whose q
// differs from the context's count; callers index arrays sized by either number, so the two have
// to agree.
bool random_layout(PelFitContext* ctx, RandomLayout* out) {
    const GroupData* d = ctx->data;
    if (ctx->method_code == kMethodNone || d == nullptr || d->random == nullptr || ctx->re_count <= 0) return false;
    const RandomEffectsSetup* re = d->random;
    if (re->q != ctx->re_count) return false;
    out->ctx = ctx;
    out->re = re;
    // The callers use each column's effect as an index into the effect list, so the blocks of the
    // effects have to cover all q columns between them.
    out->columns.assign(size_t(re->q), ColumnLabel{});
    out->names.assign(size_t(re->effect_count), std::string());
    int32_t within = 0;
    for (int32_t k = 0; k < re->effect_count; ++k) {
        const RandomColumnEffect& c = re->effects[k];
        // The position of the effect within its own statement, restarting at 0 when the statement
        // changes: effects of statements 0, 0, 1 get 0, 1, 0. This relies on the effects of one
        // statement standing next to each other in the setup.
        within = k > 0 && re->effects[k - 1].statement == c.statement ? within + 1 : 0;
        const effects::StatementEffectList* l =
            ctx->session != nullptr ? ctx->session->effect_list("RANDOM", c.statement, kEffectsSlot) : nullptr;
        if (l != nullptr && size_t(within) < l->effects.effects.size())
            out->names[size_t(k)] = l->effects.effects[size_t(within)]->name;
        // An effect without an entry in the statement's list, or with an empty name there, is
        // shown as the intercept.
        if (out->names[size_t(k)].empty()) out->names[size_t(k)] = "Intercept";
        // A count of 0 means that the effect has no such levels; it is raised to 1 so that the
        // loops still visit the single block.
        const int32_t reps = std::max(c.subject_levels, 1);
        for (int32_t g = 0; g < std::max(c.group_levels, 1); ++g)
            for (int32_t r = 0; r < reps; ++r)
                for (int32_t l2 = 0; l2 < c.width; ++l2) {
                    // Blocks run by group and, within a group, by replicate. With block_start 4, 3
                    // replicates, block_width 2 and column 1, group 1, replicate 2, level 0 lands
                    // at 4 + (1 * 3 + 2) * 2 + 1 = 15.
                    const int32_t at = c.block_start + (g * reps + r) * c.block_width + c.column + l2;
                    if (at >= 0 && at < re->q) out->columns[size_t(at)] = ColumnLabel{k, l2, r, g};
                }
    }
    return true;
}

// The text of level `level` of CLASS variable v of the model ("" when none).
std::string level_text_of(const PelFitContext* ctx, int32_t v, int32_t level) {
    const effects::ModelDesc& m = *ctx->model;
    // A negative variable or level is an accepted input, meaning "none", and gives the empty text,
    // as does a number beyond the model's lists.
    if (v < 0 || size_t(v) >= m.class_vars.size()) return {};
    const effects::ModelVarEntry& e = m.class_vars[size_t(v)];
    if (level < 0 || size_t(level) >= e.level_texts.size()) return {};
    // Trailing blanks are trimmed from a copy; left in, they would widen the columns that measure
    // sizes and show inside the joined group and subject texts.
    std::string t = e.level_texts[size_t(level)];
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

// The level of each CLASS variable of effect k at combination `level` (the
// first variable varying slowest); -1 for variables not in the effect.
std::vector<int32_t> effect_levels(const RandomLayout& lay, int32_t k, int32_t level) {
    // One entry per CLASS variable of the model, not of the effect, so callers can index the
    // result by the model's variable number.
    std::vector<int32_t> at(lay.ctx->model->class_vars.size(), -1);
    const RandomColumnEffect& c = lay.re->effects[k];
    // When the effect carries a level_of map, its columns are numbered through that map, and the
    // column's position has to be translated to the full combination number before it is taken
    // apart.
    if (c.level_of != nullptr && level >= 0 && level < c.width) level = c.level_of[level];
    // Takes the combination apart from the last variable, which varies fastest. For variables with
    // 2 and 3 levels, combination 4 gives 4 % 3 = 1 for the second, then 4 / 3 = 1 and so level 1
    // for the first.
    for (int32_t j = c.class_count - 1; j >= 0; --j) {
        const int32_t v = c.class_vars[j];
        // A level count of 0 is raised to 1, as the remainder and the division below would
        // otherwise divide by zero.
        const int32_t n = std::max(lay.ctx->model->class_vars[size_t(v)].level_count, 1);
        at[size_t(v)] = level % n;
        level /= n;
    }
    return at;
}

// "a b" of the GROUP= variables' levels at combination `group`. The blocks
// of random effects per response category are the categories but the
// reference one, in order.
std::string group_text(const RandomLayout& lay, const RandomColumnEffect& c, int32_t group) {
    if (c.by_category) {
        const MultinomialTerms* mt = multinomial_terms(lay.ctx->dist_set);
        // Steps over the reference category: with reference category 1, groups 0, 1, 2 become
        // categories 0, 2, 3. This has to happen before the number is taken apart into levels.
        if (mt != nullptr && group >= mt->reference_category) ++group;
    }
    // A negative count is raised to 0 first, since cast to size_t it would ask for an enormous
    // vector.
    std::vector<int32_t> levels(size_t(std::max(c.group_class_count, 0)));
    // The same decomposition as in effect_levels, last variable fastest, but kept by position in
    // the GROUP= list.
    for (int32_t j = c.group_class_count - 1; j >= 0; --j) {
        const int32_t n = std::max(lay.ctx->model->class_vars[size_t(c.group_vars[j])].level_count, 1);
        levels[size_t(j)] = group % n;
        group /= n;
    }
    std::string t;
    for (int32_t j = 0; j < c.group_class_count; ++j) {
        // The separator depends on whether any text has been gathered, not on j, so an empty first
        // level leaves no leading blank.
        if (!t.empty()) t += ' ';
        t += level_text_of(lay.ctx, c.group_vars[j], levels[size_t(j)]);
    }
    return t;
}

// The name of the GROUP= effect: its variables joined by "*".
std::string group_name(const RandomLayout& lay, const RandomColumnEffect& c) {
    // Kept apart from group_text because only a table that sets named_group puts this name before
    // the levels.
    std::string t;
    for (int32_t j = 0; j < c.group_class_count; ++j) {
        if (!t.empty()) t += '*';
        t += lay.ctx->model->class_vars[size_t(c.group_vars[j])].name;
    }
    return t;
}

// The Subject text of a column of subject s: the statement's own SUBJECT=
// level when the group is one subject, else the subject's label.
std::string subject_text(const RandomLayout& lay, const ColumnLabel& col, int32_t s) {
    // Three sources are tried in order: the effect's own subject variable, its nested subjects,
    // and finally the label of the subject s being processed. The first two depend on the column's
    // replicate, the last does not.
    const RandomColumnEffect& c = lay.re->effects[col.effect];
    if (c.subject_var >= 0) {
        const std::string& name = lay.ctx->model->class_vars[size_t(c.subject_var)].name;
        return name + " " + level_text_of(lay.ctx, c.subject_var, col.replicate);
    }
    if (c.nested != nullptr) {
        // The nested SUBJECT= level of the replicate in subject s.
        const NestedSubjects& n = *c.nested;
        // A row holds the levels of the nested variables, then the subject, then the replicate.
        // With two variables a row has 4 entries: levels at 0 and 1, the subject at 2 and the
        // replicate at 3.
        const int32_t width = n.var_count + 2;
        for (int32_t k = 0; k < n.row_count; ++k) {
            const int32_t* row = n.rows + int64_t(k) * width;
            if (row[n.var_count] != s || row[n.var_count + 1] != col.replicate) continue;
            std::string t = n.name;
            for (int32_t j = 0; j < n.var_count; ++j) t += " " + level_text_of(lay.ctx, n.vars[j], row[j]);
            return t;
        }
        // A replicate that subject s does not have gets an empty text.
        return {};
    }
    // An empty text here matters beyond the cell: when all rows give one, the subject width stays
    // 0 and the table gets no Subject column.
    if (lay.re->subject_var < 0 || lay.ctx->data->subject_count <= 1) return {};
    const EngineCallees* calls = engine_callees(lay.ctx);
    // Zeroed in full before the label is written, and turned into a string on return, so no
    // pointer to this local storage leaves the function.
    char buffer[256] = {};
    if (calls != nullptr && calls->subject_label != nullptr) calls->subject_label(lay.ctx, s, buffer, int32_t(sizeof buffer));
    else std::snprintf(buffer, sizeof buffer, "Subject %d", s + 1);
    return buffer;
}

// The label columns of a random-effects table: Effect, one level column per
// CLASS variable some shown effect has, Subject and Group when any row has
// one. Columns are sized over the rows before the table is made.
struct LabelColumns {
    // Has to be set before measure or texts is called. The usual order is measure, the add
    // functions while the table's columns are being defined, put before each emitted row, and
    // release once the table is closed.
    const RandomLayout* lay = nullptr;
    // Model variable numbers in ascending order; widths and cells run parallel to this list.
    std::vector<int32_t> vars;  // CLASS variables with a level column
    std::vector<int32_t> widths;
    std::vector<char*> cells;
    // Effect starts at 1 because its column is always made by add_effect_and_levels, while 0 for
    // subject or group means that the column is left out.
    int32_t effect_width = 1, subject_width = 0, group_width = 0;
    bool named_group = false;  // the Group text leads with the GROUP= effect's name
    char* effect = nullptr;
    char* subject = nullptr;
    char* group = nullptr;

    // The texts of one row before they are fitted to cells. Both measure and put obtain them
    // through texts, so the widths are measured on the very strings that are later written.
    struct Texts {
        std::string effect, subject, group;
        std::vector<std::string> levels;  // per entry of vars
    };

    Texts texts(const ColumnLabel& col, int32_t s) const {
        Texts t;
        t.effect = lay->names[size_t(col.effect)];
        const std::vector<int32_t> at = effect_levels(*lay, col.effect, col.level);
        // A variable that is not in this row's effect gives a blank cell, since the level columns
        // are shared by the effects shown.
        for (int32_t v : vars) t.levels.push_back(at[size_t(v)] >= 0 ? level_text_of(lay->ctx, v, at[size_t(v)]) : "");
        t.subject = subject_text(*lay, col, s);
        const RandomColumnEffect& c = lay->re->effects[col.effect];
        if (c.group_class_count > 0) t.group = group_text(*lay, c, col.group);
        // Puts the effect's name in front, so variable A at level x reads "A x". Blocks per
        // response category keep the bare level.
        if (c.group_class_count > 0 && named_group && !c.by_category) t.group = group_name(*lay, c) + " " + t.group;
        return t;
    }

    // Sizes every column over the rows (subject, column) given.
    void measure(const std::vector<std::pair<int32_t, int32_t>>& rows) {
        // Marks variables by model number first, so a variable used by several effects gets one
        // column, in the model's order.
        std::vector<bool> used(lay->ctx->model->class_vars.size(), false);
        for (const auto& [s, a] : rows) {
            const RandomColumnEffect& c = lay->re->effects[lay->columns[size_t(a)].effect];
            for (int32_t j = 0; j < c.class_count; ++j) used[size_t(c.class_vars[j])] = true;
        }
        for (size_t v = 0; v < used.size(); ++v)
            if (used[v]) vars.push_back(int32_t(v));
        // Each level column starts at the width of its variable's name, which is also its heading.
        widths.assign(vars.size(), 1);
        for (size_t j = 0; j < vars.size(); ++j)
            widths[j] = std::max<int32_t>(1, int32_t(lay->ctx->model->class_vars[size_t(vars[j])].name.size()));
        // A second pass is needed because texts reads vars, which is complete only now.
        for (const auto& [s, a] : rows) {
            const Texts t = texts(lay->columns[size_t(a)], s);
            effect_width = std::max(effect_width, int32_t(t.effect.size()));
            subject_width = std::max(subject_width, int32_t(t.subject.size()));
            group_width = std::max(group_width, int32_t(t.group.size()));
            for (size_t j = 0; j < vars.size(); ++j) widths[j] = std::max(widths[j], int32_t(t.levels[j].size()));
        }
        // The limit is applied after measuring and also holds for the headings' widths; a width of
        // 0 stays 0, so a column that is left out stays out.
        const int32_t cap = label_area(lay->ctx)->name_size;
        effect_width = std::min(effect_width, cap);
        subject_width = std::min(subject_width, cap);
        group_width = std::min(group_width, cap);
        for (int32_t& w : widths) w = std::min(w, cap);
    }

    // Call this between creating the table and ending its columns. The buffers are bound to the
    // columns, so they must stay allocated until the table is closed. Growth of the cells vector
    // is harmless to the binding, because it moves the pointers and not the buffers.
    void add_effect_and_levels(PelFitContext* ctx) {
        OutputTableContext* out = ctx->output;
        effect = text_buffer(ctx, effect_width);
        tbl_add_text_column(out, effect_width, effect, 236, "Effect");
        const effects::ModelDesc& m = *ctx->model;
        for (size_t j = 0; j < vars.size(); ++j) {
            cells.push_back(text_buffer(ctx, widths[j]));
            const std::string& name = m.class_vars[size_t(vars[j])].name;
            tbl_add_text_column_titled(out, widths[j], cells.back(), name.data(), int32_t(name.size()), name.c_str());
        }
    }
    // A column of width 0 is not made and its pointer stays null, which put tests. A caller can
    // therefore drop a column by setting its width to 0 between measure and this call.
    void add_subject_and_group(PelFitContext* ctx) {
        if (subject_width > 0) {
            subject = text_buffer(ctx, subject_width);
            tbl_add_text_column(ctx->output, subject_width, subject, 452, "Subject");
        }
        if (group_width > 0) {
            group = text_buffer(ctx, group_width);
            tbl_add_text_column(ctx->output, group_width, group, 453, "Group");
        }
    }
    // Overwrites the bound cells only; the row appears when the caller emits it. The effect cell
    // is written without a test, so add_effect_and_levels has to have run.
    void put(const ColumnLabel& col, int32_t s) {
        const Texts t = texts(col, s);
        put_text(effect, effect_width, t.effect.data(), int32_t(t.effect.size()));
        for (size_t j = 0; j < vars.size(); ++j)
            put_text(cells[j], widths[j], t.levels[j].data(), int32_t(t.levels[j].size()));
        if (subject != nullptr) put_text(subject, subject_width, t.subject.data(), int32_t(t.subject.size()));
        if (group != nullptr) put_text(group, group_width, t.group.data(), int32_t(t.group.size()));
    }
    // For use after the table is closed, since its columns refer to these buffers.
    void release() {
        release_block(effect);
        for (char* c : cells) release_block(c);
        release_block(subject);
        release_block(group);
    }
};

// The scale that multiplies G and V of a fit whose residual scale is profiled.
double profiled_factor(const PelFitContext* ctx) {
    // Any other handling of the scale, or a profiled value that is not positive, gives 1, which
    // leaves the matrices as they are.
    return ctx->scale_handling == 2 && ctx->profiled_scale > 0 ? ctx->profiled_scale : 1.0;
}

// G over the q random-effect columns of a subject, packed, in the data's
// units; empty when the covariance routines cannot build it.
std::vector<double> subject_g_matrix(PelFitContext* ctx) {
    const EngineCallees* calls = engine_callees(ctx);
    const int32_t q = ctx->re_count;
    if (calls == nullptr || calls->g_matrix == nullptr || q <= 0) return {};
    // A packed triangle of order q has q(q + 1) / 2 elements, so 6 for q = 3.
    std::vector<double> g(size_t(q) * size_t(q + 1) / 2);
    // A nonzero status is turned into an empty vector, which write_g_tables takes as the sign to
    // write nothing.
    if (calls->g_matrix(ctx, nullptr, g.data()) != 0) return {};
    const double f = profiled_factor(ctx);
    for (double& x : g) x *= f;
    return g;
}

// The "Row" column and the n matrix columns "Col1" ... bound to `values`,
// then the end of the columns and the table's template "Vell.Peltrax.<name>".
void matrix_columns(OutputTableContext* out, int32_t* row_number, double* values, int32_t n, const char* name) {
    // Binds the caller's variables, not their present values: row_number and values have to be
    // refreshed before each row is emitted and must outlive the open table.
    tbl_add_int_column(out, row_number, 265, "Row");
    const std::string path = std::string("Vell.Peltrax.") + name;
    end_matrix_columns(out, values, n, path.c_str());
}

// A statement number outside the list, or a statement without a node, answers false, so callers
// need not check either first.
bool statement_flag(const PelFitContext* ctx, int32_t statement, int flag) {
    return statement >= 0 && statement < ctx->random_count && ctx->randoms[statement].node != nullptr &&
           abi::node_flag(ctx->randoms[statement].node, flag);
}

}  // namespace

// Writes one table per asking statement for a single form. The form, 0 to 4, is the offset of the
// code from kTableG and also selects the statement flag, the table name and the title message, so
// those lists have to keep the same order.
void write_g_tables(PelFitContext* ctx, int32_t code) {
    const int32_t form = code - kTableG;
    if (form < 0 || form > 4) return;
    RandomLayout lay;
    if (!random_layout(ctx, &lay)) return;
    // The statements that ask for this form, each with its columns.
    std::vector<int32_t> statements;
    // Statements marked residual are passed over, as they have no columns in G.
    for (int32_t r = 0; r < ctx->random_count; ++r)
        if (!ctx->randoms[r].residual && statement_flag(ctx, r, kFlagFirstG + form)) statements.push_back(r);
    if (statements.empty()) return;
    // G is built once for all statements; each table below cuts its own block from it.
    const std::vector<double> g = subject_g_matrix(ctx);
    if (g.empty()) return;
    int32_t g_statements = 0;
    // Counts the statements that contribute to G, whether or not they ask for a table. With more
    // than one, the title and a Stmt column tell the tables apart.
    for (int32_t r = 0; r < ctx->random_count; ++r) g_statements += !ctx->randoms[r].residual;
    const bool several = g_statements > 1;
    // The fallback applies when the context holds no positive tolerance. In matrix_form the value
    // bears on the correlations only.
    const double tolerance = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1.110223024625157e-12;
    OutputTableContext* out = ctx->output;
    const char* names[] = {"G", "CholG", "InvCholG", "GCorr", "InvG"};
    for (int32_t statement : statements) {
        // Gathered in ascending order, which the copy below needs: with i >= j, cols[i] >= cols[j]
        // holds too, and the index stays in the stored lower triangle.
        std::vector<int32_t> cols;
        for (int32_t a = 0; a < lay.re->q; ++a)
            if (lay.re->effects[lay.columns[size_t(a)].effect].statement == statement) cols.push_back(a);
        const int32_t n = int32_t(cols.size());
        if (n == 0) continue;
        std::vector<double> block(size_t(n) * size_t(n + 1) / 2);
        // Columns 2 and 5, for instance, give a block of order 2 whose element (1, 0) is element
        // (5, 2) of G.
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j <= i; ++j)
                block[size_t(packed_index(i, j))] = g[size_t(packed_index(cols[size_t(i)], cols[size_t(j)]))];
        // The form is taken of the statement's own block, so its root and inverse are those of the
        // block and not pieces of the whole G's.
        const std::vector<double> f = matrix_form(block, n, form, tolerance);
        LabelColumns labels;
        labels.lay = &lay;
        // G is labelled as that of the first subject, so each row is paired with subject 0, here
        // and in the put below.
        std::vector<std::pair<int32_t, int32_t>> rows;
        for (int32_t a : cols) rows.emplace_back(0, a);
        labels.measure(rows);
        char title[256];
        // The length is worked out first and cut to the title buffer. Both calls need the same
        // message and arguments; the correlation form, 3, uses message 493 with the statement's
        // number or 498 without it.
        const int32_t length = several ? formatted_length(490 + form, statement + 1) : formatted_length(495 + form);
        const int32_t title_length = std::min<int32_t>(length, int32_t(sizeof title));
        if (several) format_message(title, title_length, 490 + form, statement + 1);
        else format_message(title, title_length, 495 + form);
        // Both are bound to columns by address, so they have to live until the table is closed.
        int32_t stmt = statement + 1, row_number = 0;
        double* values = number_row(ctx, n);
        tbl_new_table(out, title, title_length, names[form], 0);
        if (several) tbl_add_int_column(out, &stmt, 480, "Stmt");
        labels.add_effect_and_levels(ctx);
        labels.add_subject_and_group(ctx);
        matrix_columns(out, &row_number, values, n, names[form]);
        for (int32_t i = 0; i < n; ++i) {
            row_number = i + 1;
            labels.put(lay.columns[size_t(cols[size_t(i)])], 0);
            // Writes the full square, with the half above the diagonal filled in by form_element.
            for (int32_t j = 0; j < n; ++j) values[j] = form_element(f, form, i, j);
            tbl_emit_row(out);
        }
        // The table is closed before the buffers behind its columns are released.
        tbl_close_table(out);
        release_block(values);
        labels.release();
    }
}

// Recovers V from the engine's inverse factor, subject by subject, because the form tables need V
// itself. The form is again the offset of the code, here selecting the subject list's slot and the
// messages from 630 as well.
void write_v_tables(PelFitContext* ctx, int32_t code) {
    const int32_t form = code - kTableV;
    if (form < 0 || form > 4) return;
    const GroupData* d = ctx->data;
    const EngineCallees* calls = engine_callees(ctx);
    EngineSubject* es = ctx->engine_subject;
    // The routines that load a subject and give its inverse factor are required; the one that
    // labels it is optional and has a fallback below.
    if (ctx->method_code == kMethodNone || d == nullptr || calls == nullptr || es == nullptr ||
        calls->load_subject == nullptr || calls->invert_v_from_factor == nullptr)
        return;
    // The listed subjects of every statement, from 1, each once and in the
    // order first listed; numbers beyond the subjects are passed over.
    const int slot = rs::kSlotV + form;
    // Holds numbers from 0, while the statements list subjects from 1.
    std::vector<int32_t> subjects;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        const abi::StatementNode* n = ctx->randoms[r].node;
        if (n == nullptr || !abi::node_flag(n, kFlagFirstV + form)) continue;
        const abi::OptionSlot* s = given_option(n, slot);
        std::vector<double> listed;
        // The list's elements are 4-byte integers or doubles, as elem_type says; reading them
        // through the wrong type would give meaningless subjects.
        if (s != nullptr && s->list != nullptr)
            for (int32_t i = 0; i < s->value.count; ++i)
                listed.push_back(s->elem_type == abi::kListElem4Byte ? double(static_cast<const int32_t*>(s->list)[i])
                                                                     : static_cast<const double*>(s->list)[i]);
        // Without a list the first subject is shown.
        if (listed.empty()) listed.push_back(1);
        for (double x : listed) {
            // Written as a negated test so that a missing number, for which each comparison is
            // false, is passed over too.
            if (!(x >= 1 && x <= d->subject_count)) continue;
            // Fractions are cut off, so 2.7 means subject 2. With 10 subjects, a list of 3, 1, 3,
            // 99 leaves indexes 2 and 0.
            const int32_t k = int32_t(x) - 1;
            if (std::find(subjects.begin(), subjects.end(), k) == subjects.end()) subjects.push_back(k);
        }
    }
    if (subjects.empty()) return;
    const char* names[] = {"V", "CholV", "InvCholV", "VCorr", "InvV"};
    const double factor = profiled_factor(ctx);
    const double tolerance = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1.110223024625157e-12;
    OutputTableContext* out = ctx->output;
    for (int32_t s : subjects) {
        // The engine's subject record holds one subject at a time, so loading comes before
        // anything is read from it. A failure here ends the remaining subjects as well, whereas a
        // subject without rows is only skipped.
        if (calls->load_subject(ctx, s) != 0) break;
        const int32_t n = int32_t(es->subject_rows);
        if (n <= 0) continue;
        calls->invert_v_from_factor(ctx, s);
        // The array serves several states; only in this one does it hold the inverse factor that
        // the next steps assume.
        if (es->rv_state != kRvInverseFactor || es->v_or_r_inverse == nullptr) break;
        // V^-1 = T'T with T lower: V = T^-1 T^-T, in the data's units.
        std::vector<double> v(es->v_or_r_inverse, es->v_or_r_inverse + size_t(n) * size_t(n + 1) / 2);
        std::vector<double> work(static_cast<size_t>(n));
        // Works on the copy, so the engine's factor is left as it was. A factor that cannot be
        // inverted ends the loop before a table is opened.
        if (numeric::lower_invert_inplace(v.data(), n, work.data(), 0.0) != 0) break;
        numeric::lower_times_lower_t_inplace(v.data(), n);
        // The scale goes in before the form is taken, so each form scales as it should: a factor
        // of 4 multiplies V by 4, its root by 2 and its inverse by 1/4.
        for (double& x : v) x *= factor;
        const std::vector<double> f = matrix_form(v, n, form, tolerance);

        char subject[256] = {};
        if (calls->subject_label != nullptr) calls->subject_label(ctx, s, subject, int32_t(sizeof subject));
        else std::snprintf(subject, sizeof subject, "Subject %d", s + 1);
        // The label is handed to the message together with its length, and the same pair must go
        // to the length calculation and to the formatting.
        const int32_t subject_length = int32_t(std::strlen(subject));
        char title[512];
        const int32_t title_length =
            std::min<int32_t>(formatted_length(630 + form, subject_length, subject), int32_t(sizeof title));
        format_message(title, title_length, 630 + form, subject_length, subject);
        // At least 1, so that an empty label still gives a usable Subject column.
        const int32_t width = std::max(subject_length, 1);
        char* subject_cell = text_buffer(ctx, width);
        int32_t row_number = 0;
        double* values = number_row(ctx, n);
        tbl_new_table(out, title, title_length, names[form], 0);
        tbl_add_text_column(out, width, subject_cell, 452, "Subject");
        matrix_columns(out, &row_number, values, n, names[form]);
        for (int32_t i = 0; i < n; ++i) {
            row_number = i + 1;
            put_text(subject_cell, width, subject, subject_length);
            for (int32_t j = 0; j < n; ++j) values[j] = form_element(f, form, i, j);
            tbl_emit_row(out);
        }
        tbl_close_table(out);
        release_block(values);
        release_block(subject_cell);
    }
}

// Writes one row per subject and random-effect column. The solutions are brought to the final
// fixed effects first, then a source for the prediction variances is chosen, and
// estimate_statistics derives the tests and limits row by row.
void write_solution_r(PelFitContext* ctx) {
    RandomLayout lay;
    if (!random_layout(ctx, &lay)) return;
    const int32_t q = lay.re->q;
    // The solutions are stored subject after subject, q values each, so a length that is not a
    // multiple of q cannot be read and no table is written.
    if (ctx->re_solution == nullptr || ctx->re_solution_length < q || ctx->re_solution_length % q != 0) return;
    const int32_t subjects = int32_t(ctx->re_solution_length / q);
    // The columns whose statement asks for the solution, subject by subject.
    std::vector<std::pair<int32_t, int32_t>> rows;
    // Subjects vary slowest, matching the order in which the solutions are stored.
    for (int32_t s = 0; s < subjects; ++s)
        for (int32_t a = 0; a < q; ++a)
            if (statement_flag(ctx, lay.re->effects[lay.columns[size_t(a)].effect].statement, kFlagSolution))
                rows.emplace_back(s, a);
    if (rows.empty()) return;

    // Prediction variances of a pseudo-likelihood fit from its final
    // linearised model: GA_a' Cov(b) GA_a + scale D_aa per subject; of the
    // integral approximations from the working weights at the modes.
    const PelFitSummary* fs = ctx->fit_summary;
    const bool pl = ctx->method_code >= kMethodRspl && ctx->method_code <= kMethodMmpl;
    std::vector<int32_t> kept;
    SubjectPredictionTerms pt;
    bool pev = false;
    // These terms are needed only when the fit has not already left prediction-error variances.
    // kept lists the fixed effects that are not redundant, in the order in which covb is indexed.
    if (pl && fs != nullptr && fs->covb != nullptr && !(ctx->re_cov_ready && ctx->re_cov_blocks != nullptr)) {
        for (int32_t j = 0; j < ctx->fixed_count; ++j)
            if (fs->pivots == nullptr || fs->pivots[j] == '1') kept.push_back(j);
        // The terms are accepted only if their dimensions match the layout, since the variance
        // formula below indexes them without further checks.
        pev = subject_prediction_terms(ctx, kept, &pt) && pt.r == q && pt.subjects == subjects &&
              pt.p == int32_t(kept.size());
    }
    // The solutions of a pseudo-likelihood fit at its final fixed effects,
    // of its final linearised model.
    if (pl && fs != nullptr && fs->solution != nullptr && ctx->fixed_count > 0) {
        // Spreads the solution over all fixed effects, with 0 for redundant ones. A compressed
        // solution stores the pivots only: pivots 1, 0, 1 with values 2, 5 give 2, 0, 5. An
        // uncompressed one has an entry for each effect, so the read position advances every time.
        std::vector<double> b(static_cast<size_t>(ctx->fixed_count), 0.0);
        for (int32_t j = 0, next = 0; j < ctx->fixed_count; ++j) {
            const bool pivot = fs->pivots == nullptr || fs->pivots[j] == '1';
            if (pivot) b[size_t(j)] = fs->solution[next];
            if (pivot || !fs->compressed) ++next;
        }
        // Has to come before the rows read re_solution; if it fails, no table is written.
        if (predict_re_solutions(ctx, b.data(), 0) != 0) return;
    }
    const double scale = profiled_factor(ctx);
    std::vector<double> integral_pev;
    // The integral variances are used only when the routine reports success; otherwise the
    // function falls through to the other sources.
    const bool integral = (ctx->method_code == kMethodLaplace || ctx->method_code == kMethodQuad) &&
                          integral_prediction_variances(ctx, &integral_pev);
    // The final solutions of the fit left their prediction-error variances,
    // as q values or a packed block per subject.
    const bool kept_blocks = pl && ctx->re_cov_ready && ctx->re_cov_blocks != nullptr && ctx->re_count == q;
    // The sources are tried in order: integral variances, stored blocks, then the
    // pseudo-likelihood terms. With none of them the variance is missing, which the row loop turns
    // into missing statistics.
    auto prediction_variance = [&](int32_t s, int32_t a) {
        if (integral) return integral_pev[size_t(s) * size_t(q) + size_t(a)];
        if (kept_blocks)
            return ctx->re_cov_blocked
                           ? ctx->re_cov_blocks[int64_t(s) * ctx->re_packed_size + packed_index(a, a)]
                           : ctx->re_cov_blocks[int64_t(s) * q + a];
        if (!pev) return missing();
        const int32_t kp = pt.p;
        // The coefficients lie by subject, then random column, with kp values for each.
        const double* ga = pt.ga.data() + (size_t(s) * size_t(q) + size_t(a)) * size_t(kp);
        double v = 0;
        // The full quadratic form over a packed covariance, mirroring indexes above the diagonal.
        // Coefficients 1 and 2 with variances 4 and 1 and covariance 0.5 give 4 + 2 * 1 + 4 = 10.
        for (int32_t i = 0; i < kp; ++i)
            for (int32_t j = 0; j < kp; ++j)
                v += ga[i] * fs->covb[size_t(i >= j ? packed_index(i, j) : packed_index(j, i))] * ga[j];
        // d holds a full q by q block per subject, and the index picks its diagonal: for q = 3,
        // subject 1, column 2 it is (3 + 2) * 3 + 2 = 17, the last element of the second block.
        return v + scale * pt.d[(size_t(s) * size_t(q) + size_t(a)) * size_t(q) + size_t(a)];
    };

    // The df of the predictions: infinite with DDFM=NONE, else the
    // observations less the rank of [X Z] (the residual df where that rank
    // is not formed).
    double df = ctx->ddfm == 3 ? special_missing(kMissingPlusInfinity) : ctx->residual_df;
    if (ctx->ddfm != 3) {
        // Only the residual value is used here; the per-effect values are room that the routine
        // fills. If it answers false, the residual df set above stands.
        std::vector<double> effect_df(ctx->model->effects.size() + 1);
        double residual = 0;
        if (containment_effect_df(ctx, effect_df.data(), &residual)) df = residual;
    }
    bool any_cl = false;
    // The limit columns belong to the whole table, so one statement with CL is enough to add them;
    // rows of statements without it show missing values there.
    for (int32_t r = 0; r < ctx->random_count; ++r) any_cl |= statement_flag(ctx, r, kFlagCl);

    LabelColumns labels;
    labels.lay = &lay;
    labels.measure(rows);
    PelLCombRecord rec;
    init_inference(ctx, &rec);
    // The record points at these two, so assigning them in the row loop is how each row's input
    // reaches estimate_statistics.
    double estimate = 0, variance = 0;
    rec.row_count = 1;
    rec.column_count = 1;
    rec.estimates = nullptr;
    rec.estimates_cov = nullptr;
    rec.estimate_out = &estimate;
    rec.variance_out = &variance;
    // Turned off when the df is infinite.
    rec.t_type = ctx->ddfm != 3;
    rec.df_method = 0;
    rec.p_sides = 0;
    rec.cl_sides = 0;
    double shown_df = 0, alpha = 0;
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, 253, "SolutionR", 0);
    labels.add_effect_and_levels(ctx);
    labels.add_subject_and_group(ctx);
    // The columns are bound to fields of rec, which therefore must stay in place until the table
    // is closed.
    tbl_add_num_column(out, &rec.estimate, 237, "Estimate");
    tbl_add_num_column(out, &rec.std_err, 254, "StdErrPred");
    tbl_add_num_column(out, &shown_df, 239, "DF");
    tbl_add_num_column(out, &rec.stat, 240, "tValue");
    tbl_add_num_column(out, &rec.p_value, 241, "Probt");
    if (any_cl) {
        tbl_add_num_column(out, &alpha, 242, "Alpha");
        tbl_add_num_column(out, &rec.lower, 243, "Lower");
        tbl_add_num_column(out, &rec.upper, 244, "Upper");
    }
    tbl_set_int_attr(out, "printeffect", 1);
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.SolutionR");
    for (const auto& [s, a] : rows) {
        const ColumnLabel& col = lay.columns[size_t(a)];
        const int32_t statement = lay.re->effects[col.effect].statement;
        labels.put(col, s);
        estimate = ctx->re_solution[int64_t(s) * q + a];
        variance = prediction_variance(s, a);
        const bool cl = statement_flag(ctx, statement, kFlagCl);
        // Reset for each row, so one statement's ALPHA= does not carry over to another's rows. A
        // value outside the open interval from 0 to 1 leaves 0.05.
        double statement_alpha = 0.05;
        const abi::OptionSlot* slot = given_option(ctx->randoms[statement].node, kSlotAlpha);
        if (slot != nullptr && slot->value.number > 0 && slot->value.number < 1) statement_alpha = slot->value.number;
        rec.want_limits = cl;
        rec.alpha = statement_alpha;
        rec.den_df = df;
        shown_df = df;
        // Reads the estimate, variance, df and alpha set just above, so it has to follow them and
        // precede the corrections below.
        estimate_statistics(&rec, 0);
        // Without a variance only the estimate can be shown. It is set again here and the derived
        // fields are blanked, whatever the call above left in them.
        if (not_a_number(variance)) {
            rec.estimate = estimate;
            rec.std_err = rec.stat = rec.p_value = rec.lower = rec.upper = missing();
        }
        // Alpha and the limits are blanked on rows whose statement did not ask for them.
        alpha = cl ? statement_alpha : missing();
        if (!cl) rec.lower = rec.upper = missing();
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    labels.release();
}

// Writes the L matrix transposed: one table row per design column and one value column per row of
// L. l holds k rows of p coefficients; lr, when not empty, holds for each of the k rows q
// coefficients per subject, and adds rows below the fixed part.
void write_coef_table(PelFitContext* ctx, const std::string& title, const std::vector<double>& l, int32_t k,
                      int32_t p, const std::vector<double>& lr, const std::vector<LayoutPosition>* layout) {
    PelLabelArea* a = label_area(ctx);
    // The widths are worked out on first need and kept in the label area for later tables.
    if (a->effect_width_all == 0) label_column_widths(ctx);
    RandomLayout lay;
    const bool random = !lr.empty() && random_layout(ctx, &lay);
    const int32_t q = random ? lay.re->q : 0;
    // The number of subjects follows from the size: 24 values with k = 2 and q = 3 mean 4
    // subjects. q is positive here because random_layout refuses an empty setup.
    const int32_t subjects = random && k > 0 ? int32_t(lr.size() / (size_t(k) * size_t(q))) : 0;
    // The random columns' labels: the Subject and Group texts size their columns.
    std::vector<std::pair<int32_t, int32_t>> random_rows;
    for (int32_t s = 0; s < subjects; ++s)
        for (int32_t c = 0; c < q; ++c) random_rows.emplace_back(s, c);
    LabelColumns labels;
    labels.lay = &lay;
    // Without random columns the layout is unfilled and must not be measured; the widths then keep
    // their defaults and no Subject or Group column is made.
    if (random) labels.measure(random_rows);

    // Fixed and random effects share the Effect column, so it takes the wider of the two.
    const int32_t effect_width =
        std::max({random ? a->effect_width_all : a->effect_width_fixed, random ? labels.effect_width : 1, 1});
    char* effect_cell = text_buffer(ctx, effect_width);
    std::vector<int32_t> widths(size_t(a->class_count), 0);
    // Each call takes the next number, so successive tables are numbered in the order they are
    // written. The column is bound to this local copy.
    int32_t lm = ++ctx->lmatrix_number;
    std::vector<double> row(static_cast<size_t>(k));
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, title.data(), int32_t(title.size()), "Coef", 0);
    tbl_add_int_column(out, &lm, 467, "LMatrix");
    tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
    std::optional<ResponseLevelColumn> response_level;
    if (layout != nullptr) {
        response_level.emplace(ctx);
        response_level->add(out);
    }
    const effects::ModelDesc& m = *ctx->model;
    for (int32_t v = 0; v < a->class_count; ++v) {
        widths[size_t(v)] = random ? a->width_all[v] : a->width_fixed[v];
        // A CLASS variable without a width has no column, and the random part below skips it by
        // the same test.
        if (widths[size_t(v)] <= 0) continue;
        const std::string& name = m.class_vars[size_t(v)].name;
        tbl_add_text_column_titled(out, widths[size_t(v)], a->cells + size_t(v) * size_t(a->cell_width),
                                   name.data(), int32_t(name.size()), name.c_str());
    }
    add_constructed_columns(ctx, a);
    if (random) labels.add_subject_and_group(ctx);
    // Binds the elements of row, so the vector must not be resized while the table is open.
    end_coef_columns(out, row);
    // Coefficients below the tolerance in size are shown as exactly 0, so 3e-10 prints as 0 with
    // the default; missing values pass through.
    const double zero = ctx->zero_tolerance > 0 ? ctx->zero_tolerance : 1e-8;
    auto shown = [&](double x) { return not_a_number(x) ? x : std::fabs(x) < zero ? 0.0 : x; };
    // The label cursor only moves forward, one design column at a time, and leaves the current
    // name in the label area. Layout columns 0, 0, 1 step once, not at all, then once, so the
    // layout's columns must not decrease.
    LabelCursor cur{};
    int32_t len = 0, named = -1;
    for (int32_t c = 0; c < p; ++c) {
        // A layout position names its design column (stepped to) and level.
        const int32_t column = layout != nullptr ? (*layout)[size_t(c)].column : c;
        while (named < column) len = next_by_level_values(ctx, ++named, &cur);
        if (response_level) response_level->put((*layout)[size_t(c)].level);
        put_text(effect_cell, effect_width, a->name_buffer, len);
        for (int32_t r = 0; r < k; ++r) row[size_t(r)] = shown(l[size_t(r) * size_t(p) + size_t(c)]);
        // Fixed effects belong to no subject or group, so these cells are blanked where the
        // columns exist.
        if (labels.subject != nullptr) put_text(labels.subject, labels.subject_width, "", 0);
        if (labels.group != nullptr) put_text(labels.group, labels.group_width, "", 0);
        tbl_emit_row(out);
    }
    // The random part: every subject's columns in solution order, labelled
    // as the solutions for the random effects are.
    for (const auto& [s, c] : random_rows) {
        const ColumnLabel& col = lay.columns[size_t(c)];
        const std::string& name = lay.names[size_t(col.effect)];
        put_text(effect_cell, effect_width, name.data(), int32_t(name.size()));
        const std::vector<int32_t> at = effect_levels(lay, col.effect, col.level);
        // The CLASS cells are the ones the fixed part wrote to, so each shown variable is
        // rewritten, blank if it is not in this effect; otherwise the last fixed column's levels
        // would remain.
        for (int32_t v = 0; v < a->class_count; ++v) {
            if (widths[size_t(v)] <= 0) continue;
            const std::string t = at[size_t(v)] >= 0 ? level_text_of(ctx, v, at[size_t(v)]) : std::string();
            put_text(a->cells + size_t(v) * size_t(a->cell_width), widths[size_t(v)], t.data(), int32_t(t.size()));
        }
        // Random effects have no constructed columns, so the texts left there by the fixed part
        // are cleared as well.
        for (int32_t c2 = 0; c2 < a->constructed_count; ++c2)
            put_text(a->cells + a->constructed_at + size_t(c2) * size_t(a->constructed_width),
                     std::min(a->constructed_widths[c2], a->constructed_width), "", 0);
        const LabelColumns::Texts t = labels.texts(col, s);
        if (labels.subject != nullptr) put_text(labels.subject, labels.subject_width, t.subject.data(), int32_t(t.subject.size()));
        if (labels.group != nullptr) put_text(labels.group, labels.group_width, t.group.data(), int32_t(t.group.size()));
        // Steps through lr by row of L, then subject, then column: with 4 subjects and q = 3, row
        // 1, subject 2, column 1 is (4 + 2) * 3 + 1 = 19.
        for (int32_t r = 0; r < k; ++r)
            row[size_t(r)] = shown(lr[(size_t(r) * size_t(subjects) + size_t(s)) * size_t(q) + size_t(c)]);
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    release_block(effect_cell);
    labels.release();
}

// Lists the random-effect columns with the names passed in, matched by position; if the counts
// differ, the shorter one decides how many rows appear.
void write_random_column_names(PelFitContext* ctx, const std::vector<std::string>& names) {
    RandomLayout lay;
    if (!random_layout(ctx, &lay)) return;
    const int32_t q = std::min(lay.re->q, int32_t(names.size()));
    if (q <= 0) return;
    std::vector<std::pair<int32_t, int32_t>> rows;
    for (int32_t c = 0; c < q; ++c) rows.emplace_back(0, c);
    LabelColumns labels;
    labels.lay = &lay;
    // Set before measure, so that the Group width allows for the effect's name that texts will put
    // in front.
    labels.named_group = true;
    labels.measure(rows);
    // This has to follow measure, which would otherwise widen the column again.
    labels.subject_width = 0;  // the columns are every subject's
    // Sized to the longest name without the limit that measure puts on the label columns.
    int32_t name_width = 1;
    for (int32_t c = 0; c < q; ++c) name_width = std::max(name_width, int32_t(names[size_t(c)].size()));
    char* name = text_buffer(ctx, name_width);
    int32_t column = 0;
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, kMsgRandomColumnNames, "ColumnNames", 0);
    tbl_add_int_column(out, &column, kMsgColumnHeader, "Column");
    labels.add_effect_and_levels(ctx);
    labels.add_subject_and_group(ctx);
    tbl_add_text_column(out, name_width, name, kMsgNameHeader, "Name");
    tbl_set_int_attr(out, "printeffect", 1);
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.ColumnNames");
    for (const auto& [s0, c] : rows) {
        labels.put(lay.columns[size_t(c)], s0);
        put_text(name, name_width, names[size_t(c)].data(), int32_t(names[size_t(c)].size()));
        // Columns are numbered from 1 in the table and from 0 in the layout.
        column = c + 1;
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    release_block(name);
    labels.release();
}

}  // namespace ovr::peltrax
