// Row labels of the KORVEL solution and covariance tables; see kor_row_labels.h.
#include "korvel/inference/kor_row_labels.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/host/obj_invoke.h"
#include "korvel/inference/kor_stat_columns.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_table_writer.h"

namespace fx = ovr::effects;

namespace {

// Numbers handed to the kor_tbl_add_ calls together with a column name. The standard error column
// has none here because the caller of kor_add_stat_columns passes its own.
constexpr int32_t kMsgEffect = 246;
constexpr int32_t kMsgEstimate = 228;
constexpr int32_t kMsgDf = 262;
constexpr int32_t kMsgTValue = 257;
constexpr int32_t kMsgProbt = 258;
constexpr int32_t kMsgOrdt = 259;
constexpr int32_t kMsgAlpha = 233;
constexpr int32_t kMsgLower = 234;
constexpr int32_t kMsgUpper = 235;


// Blanks the whole cell before copying, so a shorter text leaves no tail of the previous row. At
// most size - 1 characters are copied, which keeps the last byte blank: a cell of 5 given "abcdef"
// holds "abcd" and a space.
void put(std::vector<char>& cell, const std::string& text) {
    std::fill(cell.begin(), cell.end(), ' ');
    if (!cell.empty())
        std::memcpy(cell.data(), text.data(), std::min(text.size(), cell.size() - 1));
}

// The level text of variable position v of combination c of an effect.
const std::string* level_text(const KorSetupState* st, const fx::EffectEntry& e, int32_t c,
                              int32_t v) {
    // The level table is read as one run of class_count() entries per combination. With 2
    // variables, combination 3 and position 1 the index is 3 * 2 + 1 = 7. The product is widened
    // to 64 bits for the bounds test.
    const int32_t nc = e.class_count();
    const int32_t var = e.class_vars[size_t(v)];
    int32_t level = -1;
    if (!e.level_table.empty() && int64_t(c) * nc + v < int64_t(e.level_table.size()))
        level = e.level_table[size_t(c) * nc + v];
    const auto& cv = st->model.class_vars;
    // A null result means the variable or its level is out of range, and callers then leave the
    // text out or the cell blank. Otherwise the pointer refers to the setup's own string, so it
    // lasts only as long as the setup's level texts are left alone.
    if (var < 0 || size_t(var) >= cv.size() || level < 0 ||
        size_t(level) >= cv[size_t(var)].level_texts.size())
        return nullptr;
    return &cv[size_t(var)].level_texts[size_t(level)];
}

}  // namespace

// A text column headed by a name of its own (a CLASS variable, "Subject").
namespace {

// A column named `name` and headed by `header`: text of the given width, or
// numeric (width 0).
void add_named_column(KorTable* t, int32_t width, void* buffer, const std::string& name,
                      const std::string& header) {
    // The address of the buffer is what goes to the host. The setters later rewrite that same
    // storage in place, so a cell must have its final size before its column is added.
    if (!t || !t->object) return;
    HostString* label = hostString(header.c_str(), int64_t(header.size()));
    HostString* nm = hostString(name.c_str(), int64_t(name.size()));
    OutputRequestArg text[] = {
        arg_int(kPropDataKind, kDataKindChar), arg_int(kPropCharLength, width),
        arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
        arg_pointer(kPropLabel, kTagString, label), arg_pointer(kPropName, kTagString, nm)};
    OutputRequestArg number[] = {
        arg_int(kPropDataKind, kDataKindDouble), arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
        arg_pointer(kPropLabel, kTagString, label), arg_pointer(kPropName, kTagString, nm)};
    // Width selects the form: the text request carries five arguments including the length, the
    // numeric one four without it. Only a negative status is passed on to check_host_status.
    const int32_t status = width > 0 ? obj_invoke(t->object, nullptr, kMethodDefineColumn, 5, text)
                                     : obj_invoke(t->object, nullptr, kMethodDefineColumn, 4, number);
    if (status < 0) check_host_status(HostStatus(status));
}

}  // namespace

void kor_labels_add_named_column(KorTable* t, int32_t width, char* buffer, const std::string& name) {
    // The width is raised to at least 1 because 0 would make add_named_column define a numeric
    // column over a character buffer.
    add_named_column(t, std::max(width, 1), buffer, name, name);
}

void kor_labels_add_named_numeric_column(KorTable* t, double* buffer, const std::string& name) {
    add_named_column(t, 0, buffer, name, name);
}

// Lists the columns effect by effect, with combinations running fastest, and returns exactly p
// labels for p >= 0. Effects of 1 and 3 combinations with p = 5 give (0,0), (1,0), (1,1), (1,2)
// and one filler of effect -1 with an empty name; with p = 2 the list stops after (1,0).
std::vector<KorColumnLabel> kor_fixed_column_labels(const KorSetupState* st, int32_t p) {
    std::vector<KorColumnLabel> out;
    for (int32_t f = 0; f < st->fixed_effect_count && int32_t(out.size()) < p; ++f) {
        const fx::EffectEntry& e = st->model.effects[size_t(f)];
        for (int32_t c = 0; c < e.combination_count && int32_t(out.size()) < p; ++c)
            out.push_back({f, c, e.name});
    }
    while (int32_t(out.size()) < p) out.push_back({-1, 0, std::string()});
    return out;
}

namespace {

// The RANDOM statement of a structure.
const KorCovStatement* random_statement(const KorSetupState* st, int32_t ordinal) {
    // Repeated statements are passed over even when their ordinal matches, so the ordinal is
    // looked up among the other statements alone. The result points into st->statements, or is
    // null when nothing matches.
    for (const KorCovStatement& cs : st->statements)
        if (!cs.repeated && cs.ordinal == ordinal) return &cs;
    return nullptr;
}

// The statement's reference of effect `entry`.
const KorEffectRef* statement_ref(const KorCovStatement* cs, int32_t entry) {
    if (cs == nullptr) return nullptr;
    for (const KorEffectRef& r : cs->effects)
        if (r.entry == entry) return &r;
    return nullptr;
}

}  // namespace

// Builds the columns of one subject: structures outermost, then subject blocks, then effects, then
// combinations. The other functions that take a running row number u reduce it modulo the length
// of this list, so its order has to match the order of the random solution rows.
std::vector<KorRandomColumn> kor_random_columns(const KorFitContext* ctx) {
    const KorSetupState* st = ctx->setup;
    std::vector<KorRandomColumn> out;
    if (st == nullptr || ctx->cov_structures == nullptr) return out;
    for (int32_t k = 0; k < ctx->n_random_structures; ++k) {
        const KorCovStructure& r = ctx->cov_structures[k];
        if (r.r_side) continue;
        KorRandomColumn c;
        c.statement = random_statement(st, r.statement_index);
        // k counts all structures, including the R-side ones skipped above, so it stays usable as
        // an index into ctx->cov_structures.
        c.structure = k;
        c.group_level = r.group_entry >= 0 ? r.group_level : -1;
        // Each block has r.order columns. With order 2 and 6 columns per subject there are 3
        // blocks; a quotient of 0 still gives one block, and order 0 gives none, which also avoids
        // the division.
        const int32_t blocks = r.order > 0 ? std::max(r.columns_per_subject / r.order, 1) : 0;
        for (int32_t b = 0; b < blocks; ++b) {
            c.subject_block = b;
            int32_t filled = 0;
            for (int32_t l = 0; l < r.effect_count && filled < r.order; ++l) {
                const int32_t entry = r.effects[l];
                // The reference is looked up again for each effect because c is reused for all
                // columns of the structure. It stays null when the statement is missing or does
                // not list the entry.
                c.ref = statement_ref(c.statement, entry);
                // An intercept takes one column and has no effect to index, so it is handled
                // before st->model.effects is read. Its label carries effect -1, which the label
                // setters take as having no CLASS levels.
                if (entry < 0 || (c.ref != nullptr && c.ref->intercept)) {
                    c.label = {-1, 0, "Intercept"};
                    out.push_back(c);
                    ++filled;
                    continue;
                }
                const fx::EffectEntry& e = st->model.effects[size_t(entry)];
                // filled advances together with j, so an effect with more combinations than the
                // block has room for is cut off at r.order.
                for (int32_t j = 0; j < e.combination_count && filled < r.order; ++j, ++filled) {
                    c.label = {entry, j, e.name};
                    out.push_back(c);
                }
            }
            // Columns of the block that no effect accounts for keep a blank label.
            c.ref = nullptr;
            // The label of the last effect would otherwise carry over into the padding. With order
            // 3 and a single effect of 2 combinations, one such blank column is added.
            c.label = {};
            for (; filled < r.order; ++filled) out.push_back(c);
        }
    }
    return out;
}

// Repeats the labels of one subject over q columns. With 4 columns per subject, column 9 gets
// label 9 % 4 = 1. Without random columns the result is empty rather than q blank labels, so
// callers cannot count on its size being q.
std::vector<KorColumnLabel> kor_random_column_labels(const KorFitContext* ctx, int32_t q) {
    const std::vector<KorRandomColumn> one = kor_random_columns(ctx);
    std::vector<KorColumnLabel> out;
    if (one.empty()) return out;
    for (int32_t i = 0; i < q; ++i) out.push_back(one[size_t(i) % one.size()].label);
    return out;
}

std::string kor_random_group_level(const KorSetupState* st, const KorRandomColumn& c) {
    // Empty text stands for "no group" and is what group_text and kor_group_column_add test for.
    if (c.group_level < 0 || c.statement == nullptr || !c.statement->has_group) return std::string();
    return kor_effect_level_text(st, c.statement->group.entry, c.group_level);
}

// Joins the level texts of a combination with single blanks, in the order of the effect's
// variables. A variable without a level text is skipped, so an effect without CLASS variables
// gives an empty string.
std::string kor_combination_levels(const KorSetupState* st, int32_t entry, int32_t c) {
    const fx::EffectEntry& e = st->model.effects[size_t(entry)];
    std::string text;
    for (int32_t v = 0; v < e.class_count(); ++v)
        if (const std::string* t = level_text(st, e, c, v)) text += (text.empty() ? "" : " ") + *t;
    return text;
}

std::string kor_effect_level_text(const KorSetupState* st, int32_t entry, int32_t level) {
    if (entry < 0 || size_t(entry) >= st->model.effects.size()) return std::string();
    const std::string text = kor_combination_levels(st, entry, level);
    // Where no level text exists the level is shown by its number counted from 1, so level 0 reads
    // "1".
    return text.empty() ? std::to_string(level + 1) : text;
}

namespace {

constexpr int32_t kMsgGroupHeader = 243;

std::string group_text(const KorSetupState* st, const KorRandomColumn& c) {
    const std::string level = kor_random_group_level(st, c);
    // A nonempty level means kor_random_group_level found a statement with a group, and that is
    // what allows c.statement to be dereferenced here.
    return level.empty() ? level : c.statement->group.name + " " + level;
}

}  // namespace

// Adds the Group column only if some random column has a group text, sized to the widest of them.
// Must run before kor_group_column_set, which relies on the columns and the cell prepared here.
void kor_group_column_add(KorGroupColumn* g, const KorFitContext* ctx, KorTableWriter* w, KorTable* t) {
    g->setup = ctx->setup;
    g->columns = kor_random_columns(ctx);
    size_t width = 0;
    for (const KorRandomColumn& c : g->columns) width = std::max(width, group_text(g->setup, c).size());
    if (width == 0) {
        // The empty list is the sign to kor_group_column_set that there is no column to fill.
        g->columns.clear();
        return;
    }
    g->cell.assign(width + 1, ' ');
    kor_tbl_add_text_column(w, t, int32_t(width), g->cell.data(), kMsgGroupHeader, "Group");
}

void kor_group_column_set(KorGroupColumn* g, int32_t u) {
    if (g->columns.empty()) return;
    // Blanking comes before the test of u, so a row with negative u, one that is no random column,
    // shows an empty group instead of the previous row's.
    std::fill(g->cell.begin(), g->cell.end(), ' ');
    if (u < 0) return;
    const std::string text = group_text(g->setup, g->columns[size_t(u) % g->columns.size()]);
    std::memcpy(g->cell.data(), text.data(), std::min(text.size(), g->cell.size() - 1));
}

// Uses the first statement that is not repeated and has a SUBJECT= effect; later ones are not
// consulted even if their effects differ. Empty when there is none.
std::string kor_subject_text(const KorSetupState* st, int32_t subject) {
    for (const KorCovStatement& cs : st->statements) {
        if (cs.repeated || !cs.has_subject || cs.subject.entry < 0) continue;
        return kor_effect_level_text(st, cs.subject.entry, subject);
    }
    return std::string();
}

// Gives the level of the statement's subject effect that a random column belongs to, or -1 if
// there is none. A result of 0 or more implies that c.statement is not null, which the callers
// depend on.
int32_t kor_random_subject_level(const KorFitContext* ctx, const KorRandomColumn& c,
                                 int32_t subject) {
    const KorSetupState* st = ctx->setup;
    if (c.statement == nullptr || !c.statement->has_subject || c.statement->subject.entry < 0)
        return -1;
    // When processing is not by subject, the blocks of the column list already run through the
    // subjects, so the block number is the level and the subject argument is ignored.
    if (!ctx->by_subject) return c.subject_block;
    // By subject: the common statement's block is the subject itself, an
    // inner statement's blocks the levels met in the subject.
    const size_t k = size_t(c.statement->ordinal);
    if (k >= st->inner_subject_levels.size() || st->inner_subject_levels[k].empty()) return subject;
    const auto& met = st->inner_subject_levels[k];
    if (subject < 0 || size_t(subject) >= met.size()) return -1;
    // If the subject met levels {4, 7}, block 1 gives 7, while block 2 gives -1 and its row stays
    // without a subject.
    const std::vector<int32_t>& levels = met[size_t(subject)];
    return c.subject_block >= 0 && size_t(c.subject_block) < levels.size()
               ? levels[size_t(c.subject_block)]
               : -1;
}

// Sizes the cells and resets the subject state. The order of use is this, kor_labels_init_subjects
// if subjects are shown, kor_labels_add_columns, and then for each row kor_labels_set followed by
// kor_labels_set_subject.
void kor_labels_init(KorRowLabels* l, const KorSetupState* st,
                     const std::vector<KorColumnLabel>& columns, int32_t min_effect_width) {
    l->setup = st;
    const auto& cv = st->model.class_vars;
    int32_t ew = std::max(6, min_effect_width);
    // shown marks the CLASS variables that get a column: those used by an effect among the given
    // labels, and later also those of SUBJECT= effects.
    l->shown.assign(cv.size(), 0);
    for (const KorColumnLabel& c : columns) {
        ew = std::max<int32_t>(ew, int32_t(c.name.size()));
        if (c.effect < 0) continue;
        for (int32_t v : st->model.effects[size_t(c.effect)].class_vars)
            if (v >= 0 && size_t(v) < cv.size()) l->shown[size_t(v)] = 1;
    }
    l->effect.assign(size_t(ew) + 1, ' ');
    // Every CLASS variable gets a cell, shown or not, so that cells can be indexed directly by the
    // variable's number.
    l->cells.assign(cv.size(), {});
    for (size_t v = 0; v < cv.size(); ++v) {
        size_t w = 1;
        for (const std::string& t : cv[v].level_texts) w = std::max(w, t.size());
        l->cells[v].assign(w + 1, ' ');
    }
    // A null fit turns kor_labels_set_subject into a no-op until kor_labels_init_subjects has run.
    l->fit = nullptr;
    l->random.clear();
    l->subject_effects.clear();
    l->subjects.clear();
}

namespace {

// The first statement that is not repeated and has this subject entry decides. A continuous
// subject has no level texts of its own to show, so its cells hold the level number.
bool by_value(const KorSetupState* st, int32_t entry) {
    for (const KorCovStatement& cs : st->statements)
        if (!cs.repeated && cs.has_subject && cs.subject.entry == entry)
            return cs.subject.continuous;
    return false;
}

// The text of a subject cell for the level of its effect.
std::string subject_cell_text(const KorSetupState* st, int32_t entry, int32_t level) {
    if (level < 0) return std::string();
    return by_value(st, entry) ? std::to_string(level + 1)
                               : kor_effect_level_text(st, entry, level);
}

// Random row u of processing subject `subject`: its column and the subject
// it belongs to when u runs past one subject's columns.
const KorRandomColumn* row_column(const KorRowLabels* l, int32_t* subject, int32_t u) {
    // Splits a running row number into a subject step and a column. With 4 columns per subject, u
    // = 9 moves *subject on by 2 and returns column 1. The pointer is into l->random and is lost
    // when that list is rebuilt.
    if (l->random.empty() || u < 0) return nullptr;
    const int32_t per = int32_t(l->random.size());
    *subject += u / per;
    return &l->random[size_t(u % per)];
}

bool iequal(const std::string& a, const char* b) {
    // Comparing the lengths first lets the loop index both strings by i. The casts below are
    // needed because toupper is undefined for negative char values.
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

void kor_labels_init_subjects(KorRowLabels* l, const KorFitContext* ctx, int32_t subjects,
                              int32_t rows) {
    const KorSetupState* st = l->setup;
    l->fit = ctx;
    l->random = kor_random_columns(ctx);
    l->subject_effects.clear();
    l->subjects.clear();
    // Collects each distinct subject effect once, in statement order. Whether there is one or
    // several decides the layout below and again in kor_labels_set_subject.
    for (const KorCovStatement& cs : st->statements)
        if (!cs.repeated && cs.has_subject && cs.subject.entry >= 0 &&
            std::find(l->subject_effects.begin(), l->subject_effects.end(), cs.subject.entry) ==
                l->subject_effects.end())
            l->subject_effects.push_back(cs.subject.entry);
    if (l->subject_effects.empty() || l->random.empty() || subjects <= 0 || rows <= 0) return;
    const auto& cv = st->model.class_vars;
    if (l->subject_effects.size() == 1) {
        // With a single subject effect one column serves all rows; entry -1 marks it as matching
        // whichever effect the row has.
        l->subjects.push_back({-1, "Subject", "Subject", {}});
    } else {
        std::vector<int32_t> numbered;
        for (int32_t entry : l->subject_effects) {
            if (by_value(st, entry)) {
                numbered.push_back(entry);
                continue;
            }
            // Levels of a CLASS subject effect are shown in the columns of its variables, so these
            // must be marked before kor_labels_add_columns runs, even if no labelled effect uses
            // them.
            for (int32_t v : st->model.effects[size_t(entry)].class_vars)
                if (v >= 0 && size_t(v) < cv.size()) l->shown[size_t(v)] = 1;
        }
        bool taken = false;  // a CLASS column already named Subject
        for (size_t v = 0; v < cv.size(); ++v)
            taken |= l->shown[v] && iequal(cv[v].name, "Subject");
        for (size_t k = 0; k < numbered.size(); ++k) {
            // The plain name is used only for a lone numbered effect that would not clash with a
            // CLASS column. Otherwise the strings are numbered, one from 0 and the other from 1: k
            // = 0 gives "Sub0" and "Subject1".
            if (numbered.size() == 1 && !taken)
                l->subjects.push_back({numbered[k], "Subject", "Subject", {}});
            else
                l->subjects.push_back({numbered[k],
                                       "Sub" + std::to_string(k),
                                       "Subject" + std::to_string(k + 1),
                                       {}});
        }
    }
    // Widths: every row once.
    std::vector<size_t> widths(l->subjects.size(), 7);
    // Walks the rows through the same lookup that kor_labels_set_subject uses, so the widths cover
    // the texts it will write for these subjects and rows. They start from 7, the length of
    // "Subject".
    for (int32_t i = 0; i < subjects && !l->subjects.empty(); ++i)
        for (int32_t u = 0; u < rows; ++u) {
            int32_t subject = i;
            const KorRandomColumn* c = row_column(l, &subject, u);
            const int32_t level = kor_random_subject_level(ctx, *c, subject);
            // This test also guards the uses of c->statement below, since a column without a
            // statement yields -1.
            if (level < 0) continue;
            for (size_t k = 0; k < l->subjects.size(); ++k) {
                const int32_t entry =
                    l->subjects[k].entry >= 0 ? l->subjects[k].entry : c->statement->subject.entry;
                // A column tied to one effect is not widened by rows that belong to another.
                if (entry != c->statement->subject.entry) continue;
                widths[k] = std::max(widths[k], subject_cell_text(st, entry, level).size());
            }
        }
    for (size_t k = 0; k < l->subjects.size(); ++k) l->subjects[k].cell.assign(widths[k] + 1, ' ');
}

// Declares Effect, then the subject columns, then the shown CLASS variables. Each declared width
// is one less than the cell, matching the spare blank that put leaves at the end.
void kor_labels_add_columns(KorRowLabels* l, KorTableWriter* w, KorTable* t) {
    kor_tbl_add_text_column(w, t, int32_t(l->effect.size()) - 1, l->effect.data(), kMsgEffect,
                            "Effect");
    for (KorSubjectCell& s : l->subjects)
        add_named_column(t, int32_t(s.cell.size()) - 1, s.cell.data(), s.name, s.header);
    const auto& cv = l->setup->model.class_vars;
    for (size_t v = 0; v < cv.size(); ++v)
        if (l->shown[v])
            kor_labels_add_named_column(t, int32_t(l->cells[v].size()) - 1, l->cells[v].data(), cv[v].name);
}

void kor_labels_set(KorRowLabels* l, const KorColumnLabel& c) {
    put(l->effect, c.name);
    // All cells are cleared for every row, subject cells included, so this has to come before
    // kor_labels_set_subject or it would wipe what that wrote. A label with effect -1 then shows
    // its name alone.
    for (auto& cell : l->cells) std::fill(cell.begin(), cell.end(), ' ');
    for (KorSubjectCell& s : l->subjects) std::fill(s.cell.begin(), s.cell.end(), ' ');
    if (c.effect < 0) return;
    const fx::EffectEntry& e = l->setup->model.effects[size_t(c.effect)];
    for (int32_t v = 0; v < e.class_count(); ++v) {
        const std::string* t = level_text(l->setup, e, c.combination, v);
        // A non-null text means level_text has already checked the variable against the CLASS
        // list, which has the same length as cells.
        if (t) put(l->cells[size_t(e.class_vars[size_t(v)])], *t);
    }
}

// Completes a row that kor_labels_set has begun. subject is a local copy that row_column moves
// forward when u runs past one subject's columns.
void kor_labels_set_subject(KorRowLabels* l, int32_t subject, int32_t u) {
    if (l->fit == nullptr || l->subject_effects.empty()) return;
    const KorRandomColumn* c = row_column(l, &subject, u);
    if (c == nullptr) return;
    const int32_t level = kor_random_subject_level(l->fit, *c, subject);
    if (level < 0) return;
    const KorSetupState* st = l->setup;
    const int32_t entry = c->statement->subject.entry;
    // A column bound to a different effect keeps the blanks from kor_labels_set, so with several
    // subject effects a row fills only the column of its own.
    for (KorSubjectCell& s : l->subjects)
        if (s.entry < 0 || s.entry == entry) put(s.cell, subject_cell_text(st, entry, level));
    // With several SUBJECT= effects a CLASS effect's levels go to its
    // variables' columns.
    if (l->subject_effects.size() < 2 || by_value(st, entry)) return;
    const fx::EffectEntry& e = st->model.effects[size_t(entry)];
    for (int32_t v = 0; v < e.class_count(); ++v) {
        const int32_t var = e.class_vars[size_t(v)];
        // put replaces the whole cell, so if the row's effect uses the same variable, the
        // subject's level is what remains.
        if (var < 0 || size_t(var) >= l->cells.size() || !l->shown[size_t(var)]) continue;
        if (const std::string* t = level_text(st, e, level, v)) put(l->cells[size_t(var)], *t);
    }
}

// Registers the addresses of the fields of c as column buffers. kor_fill_stat_columns should
// therefore be given this same struct for each row, and the order of the calls here sets the order
// of the columns.
void kor_add_stat_columns(KorTableWriter* w, KorTable* t, KorStatColumns* c, int32_t stderr_message,
                          const char* stderr_name, bool ordinates, bool limits) {
    kor_tbl_add_num_column(w, t, &c->estimate, kMsgEstimate, "Estimate");
    kor_tbl_add_num_column(w, t, &c->stderr_, stderr_message, stderr_name);
    kor_tbl_add_num_column(w, t, &c->df, kMsgDf, "DF");
    kor_tbl_add_num_column(w, t, &c->t, kMsgTValue, "tValue");
    kor_tbl_add_num_column(w, t, &c->p, kMsgProbt, "Probt");
    if (ordinates) kor_tbl_add_num_column(w, t, &c->ordinate, kMsgOrdt, "Ordt");
    if (!limits) return;
    kor_tbl_add_num_column(w, t, &c->alpha, kMsgAlpha, "Alpha");
    kor_tbl_add_num_column(w, t, &c->lower, kMsgLower, "Lower");
    kor_tbl_add_num_column(w, t, &c->upper, kMsgUpper, "Upper");
}

// cells must have room for five doubles. Names, headers and the values in kor_fill_anova_columns
// are matched by position alone, so a change of order has to be made in all three.
void kor_add_anova_columns(KorTableWriter* w, KorTable* t, double* cells) {
    static const char* const kNames[] = {"ANOVANumDF", "ANOVADenDF", "ANOVAFValue", "ANOVAProbF", "ANOVAProbFInf"};
    static const int32_t kHeaders[] = {780, 781, 782, 783, 785};
    for (int i = 0; i < 5; ++i) kor_tbl_add_num_column(w, t, &cells[i], kHeaders[i], kNames[i]);
}

void kor_fill_anova_columns(double* cells, const KorLComb& r) {
    const double values[] = {r.anova_ndf, r.anova_ddf, r.anova_f, r.anova_p, r.anova_p_inf};
    std::copy(values, values + 5, cells);
}

// Copies every statistic whether or not its column was added, so callers need not repeat the
// ordinates and limits choices. r.t_or_f goes to the tValue column.
void kor_fill_stat_columns(KorStatColumns* c, const KorLComb& r) {
    c->estimate = r.estimate;
    c->stderr_ = r.stderr_;
    c->df = r.ddf;
    c->t = r.t_or_f;
    c->p = r.p_value;
    c->ordinate = r.t_ordinate;
    c->alpha = r.alpha;
    c->lower = r.lower;
    c->upper = r.upper;
}
