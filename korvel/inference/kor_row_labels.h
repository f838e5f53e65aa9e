// Row labels of the KORVEL solution and covariance tables: the Effect text,
// the level texts of the CLASS variables the effects use and, for the
// random-effects rows, the subject. The buffers are bound to the label columns
// once; setting a row refills them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct KorFitContext;
struct KorSetupState;
struct KorCovStatement;
struct KorEffectRef;
struct KorTable;
struct KorTableWriter;

// The effect of one solution column.
struct KorColumnLabel {
    int32_t effect = -1;      // index in the combined model; -1 for an intercept
    int32_t combination = 0;  // CLASS level combination of the effect
    std::string name;         // Effect text
};

// The labels of the p fixed-effects columns, in solution order.
std::vector<KorColumnLabel> kor_fixed_column_labels(const KorSetupState* st, int32_t p);
// One random-effects column of a subject as the fit lays them out: the
// RANDOM structures in turn (a statement of TYPE=VC gives one structure per
// effect and GROUP= level, any other type one per GROUP= level), in each
// structure its blocks of SUBJECT= levels (one block by subject), in a block
// the columns of its effects.
struct KorRandomColumn {
    KorColumnLabel label;
    const KorCovStatement* statement = nullptr;  // its RANDOM statement
    const KorEffectRef* ref = nullptr;           // its effect in that statement
    int32_t structure = 0;      // index of its structure
    int32_t group_level = -1;   // GROUP= level of its structure; -1 none
    int32_t subject_block = 0;  // block of SUBJECT= levels within the structure
};

// The subject columns of the random-effects rows. With one SUBJECT= effect
// over the RANDOM statements a Subject column holds the row's level of it
// (its CLASS values, or the subject's number for an effect with a
// continuous variable). With several, a CLASS effect shows its levels in
// its variables' CLASS columns, and each effect with a continuous variable
// has a column of its own holding the subject's number: Subject when it is
// the only one, else Sub0, Sub1, ... headed Subject1, Subject2, ....
struct KorSubjectCell {
    int32_t entry = -1;  // its SUBJECT= effect; -1: the one Subject column
    std::string name;    // column name
    std::string header;
    std::vector<char> cell;
};

struct KorRowLabels {
    const KorSetupState* setup = nullptr;
    std::vector<char> effect;  // Effect cell
    std::vector<uint8_t> shown;
    std::vector<std::vector<char>> cells;  // one per CLASS variable
    // Random rows (kor_labels_init_subjects).
    const KorFitContext* fit = nullptr;
    std::vector<KorRandomColumn> random;   // the random columns of one subject
    std::vector<int32_t> subject_effects;  // the SUBJECT= effects of the RANDOM statements
    std::vector<KorSubjectCell> subjects;
};

// The random-effects columns of one subject, in the fit's order.
std::vector<KorRandomColumn> kor_random_columns(const KorFitContext* ctx);
// The labels of q random-effects columns: the subject's columns, repeated
// when q covers several subject blocks.
std::vector<KorColumnLabel> kor_random_column_labels(const KorFitContext* ctx, int32_t q);
// The text of a column's GROUP= level ("Female"), empty without GROUP=.
std::string kor_random_group_level(const KorSetupState* st, const KorRandomColumn& c);
// The text of subject i of the common SUBJECT= effect (empty without one).
std::string kor_subject_text(const KorSetupState* st, int32_t subject);
// The level of the SUBJECT= effect of random column c in processing subject
// `subject` (0 when the fit does not go subject by subject): the column's
// block of its structure, or by subject the block's level among the levels
// met in that subject; -1 when c's statement has no SUBJECT= effect.
int32_t kor_random_subject_level(const KorFitContext* ctx, const KorRandomColumn& c,
                                 int32_t subject);
// The text of level `level` of the effect at `entry` of the combined model:
// its CLASS values joined by blanks, or the level number (from 1).
std::string kor_effect_level_text(const KorSetupState* st, int32_t entry, int32_t level);
// The CLASS levels of combination c of effect `entry`, joined by blanks;
// empty when none is known.
std::string kor_combination_levels(const KorSetupState* st, int32_t entry, int32_t c);

// The Group column of the tables with random-effects rows, when a RANDOM
// statement has a GROUP= effect: a random column's cell reads the name of its
// structure's GROUP= effect and the structure's level ("Sex Female"); fixed
// rows, the response row and columns of a structure without GROUP= a blank.
struct KorGroupColumn {
    const KorSetupState* setup = nullptr;
    std::vector<KorRandomColumn> columns;
    std::vector<char> cell;
};
// Adds the column to the table (nothing without a GROUP= effect).
void kor_group_column_add(KorGroupColumn* g, const KorFitContext* ctx, KorTableWriter* w, KorTable* t);
// Fills the cell for random column u (counted over the subject blocks), or
// blanks it (u < 0).
void kor_group_column_set(KorGroupColumn* g, int32_t u);

// Sizes the cells for the given columns, at least `min_effect_width` wide
// for the Effect.
void kor_labels_init(KorRowLabels* l, const KorSetupState* st,
                     const std::vector<KorColumnLabel>& columns, int32_t min_effect_width);
// Adds the subject columns for random rows: `subjects` processing subjects
// of `rows` random rows each (rows beyond one subject's columns run on into
// the next subjects, as when the equations hold the whole group). Call
// after kor_labels_init and before kor_labels_add_columns.
void kor_labels_init_subjects(KorRowLabels* l, const KorFitContext* ctx, int32_t subjects,
                              int32_t rows);
// A text column of the table headed by a name of its own (a CLASS variable,
// "Subject"), its cells read from the buffer.
void kor_labels_add_named_column(KorTable* t, int32_t width, char* buffer, const std::string& name);
// A numeric column named and headed by `name` (a covariate's AT value).
void kor_labels_add_named_numeric_column(KorTable* t, double* buffer, const std::string& name);
// Adds Effect, the subject columns and the shown CLASS columns to the table.
void kor_labels_add_columns(KorRowLabels* l, KorTableWriter* w, KorTable* t);
// Fills the cells for one column; the subject cells are blank.
void kor_labels_set(KorRowLabels* l, const KorColumnLabel& c);
// Then, for random row u of processing subject `subject`, fills its subject
// cells (and the CLASS cells of its SUBJECT= effect).
void kor_labels_set_subject(KorRowLabels* l, int32_t subject, int32_t u);
