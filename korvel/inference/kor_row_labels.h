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

struct KorRowLabels {
    const KorSetupState* setup = nullptr;
    std::vector<char> effect;  // Effect cell
    std::vector<uint8_t> shown;
    std::vector<std::vector<char>> cells;  // one per CLASS variable
    std::vector<char> subject;             // Subject cell (random rows)
    bool with_subject = false;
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
// The random-effects columns of one subject, in the fit's order.
std::vector<KorRandomColumn> kor_random_columns(const KorFitContext* ctx);
// The labels of q random-effects columns: the subject's columns, repeated
// when q covers several subject blocks.
std::vector<KorColumnLabel> kor_random_column_labels(const KorFitContext* ctx, int32_t q);
// The text of a column's GROUP= level ("Female"), empty without GROUP=.
std::string kor_random_group_level(const KorSetupState* st, const KorRandomColumn& c);
// The text of subject i of the common SUBJECT= effect (empty without one).
std::string kor_subject_text(const KorSetupState* st, int32_t subject);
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

// Sizes the cells for the given columns (and subject texts when `subjects` > 0),
// at least `min_effect_width` wide for the Effect.
void kor_labels_init(KorRowLabels* l, const KorSetupState* st,
                     const std::vector<KorColumnLabel>& columns, int32_t subjects,
                     int32_t min_effect_width);
// A text column of the table headed by a name of its own (a CLASS variable,
// "Subject"), its cells read from the buffer.
void kor_labels_add_named_column(KorTable* t, int32_t width, char* buffer, const std::string& name);
// A numeric column named and headed by `name` (a covariate's AT value).
void kor_labels_add_named_numeric_column(KorTable* t, double* buffer, const std::string& name);
// Adds Effect, Subject (random rows) and the shown CLASS columns to the table.
void kor_labels_add_columns(KorRowLabels* l, KorTableWriter* w, KorTable* t);
// Fills the cells for one column (and subject text when given).
void kor_labels_set(KorRowLabels* l, const KorColumnLabel& c,
                    const std::string& subject = std::string());
