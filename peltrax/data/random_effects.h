// The random effects of a BY group before the fit: one RandomEffectRecord per
// effect of each RANDOM statement, the order and parameter count of every
// covariance block, the random-effect columns of a subject, the
// covariance-parameter descriptors with their labels in parameter order, and
// the Z row of one data record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "peltrax/covariance/cov_records.h"
#include "peltrax/data/data_pass.h"

namespace ovr::effects {
struct ModelDesc;
struct EffectTerm;
}

namespace ovr::peltrax {

struct CovParmEntry;
struct NestedSubjects;
struct CoordinateSource;

inline constexpr int32_t kCovLabelSize = 17;  // 16 characters and a terminator
inline constexpr int32_t kMaxEffectVars = 8;

// The GROUP= effect of an R-side statement: its CLASS variables and, per
// loaded row, the level (-1 when a level is not known), kept at the
// statement's record.
struct RowGroupSource {
    RandomEffectRecord* record;  // the statement's (closing) record
    int32_t class_count;
    int32_t class_vars[kMaxEffectVars];  // CLASS-list positions
    int32_t row_offset;                  // its value among a row's R-side values
    int32_t* levels;                     // one per row of the largest subject
    // The levels of a nested SUBJECT= effect rather than of GROUP=: each
    // level is a block of R, and `positions` holds each row's place among
    // the subject's rows of its level.
    uint8_t blocks;
    int32_t* positions;
    // The levels of the R-side statement's own effect: each row's level is
    // its place in the block (its row of R), and the records read `levels`
    // as their positions.
    uint8_t places;
};

// Whether an R-side RANDOM statement has a GROUP= effect: its levels have
// residual variances of their own, so no common scale is profiled.
bool residual_groups(const PelFitContext* ctx);

// Whether the R-side statements hold the residual variances among their own
// parameters, so that no common residual scale can be profiled out of the
// criterion: a GROUP= effect (each level has variances of its own), or a
// structure other than CS, AR(1), TOEP, SP and ARMA(1,1), whose parameters
// include the variances themselves (VC, UN, CSH, ARH(1), the direct
// products, ...). With a profiled scale beside them the criterion would be
// flat along a common factor of the scale and the structure.
bool residual_structure_has_variances(const PelFitContext* ctx);

// The GROUP= level of a data work-file record for an R-side statement, or -1
// when a level is not known.
int32_t row_group_level(const PelFitContext* ctx, const RowGroupSource& g, const double* record);

// One G-side effect: where its columns go in the subject's Z row and which
// record values make them.
struct RandomColumnEffect {
    int32_t statement;    // RANDOM statement (from 0)
    int32_t block_start;  // first column of its statement in the subject's Z row
    int32_t block_width;  // columns of one replicate of the statement
    int32_t column;       // first column within the statement's replicate
    int32_t width;        // columns: the product of its CLASS level counts,
                          // under NOFULLZ the combinations met
    int32_t class_count;
    int32_t cont_count;
    int32_t class_vars[kMaxEffectVars];  // CLASS-list positions
    int32_t cont_vars[kMaxEffectVars];   // continuous-list positions
    int32_t subject_var;  // CLASS position of the statement's own SUBJECT= when
                          // the group is one subject, else -1
    int32_t subject_levels;
    // The statement's own SUBJECT= effect nested in the subjects (its CLASS
    // variables include theirs): a replicate of its block per level of the
    // effect inside a subject, `subject_levels` the most levels of one
    // subject. Null without one.
    const NestedSubjects* nested;
    // The statement's GROUP= effect: its CLASS variables (the first varying
    // slowest) and their level combinations, each with a block of its own.
    int32_t group_class_count;
    int32_t group_vars[kMaxEffectVars];
    int32_t group_levels;  // 1 without GROUP=
    // GROUP= on the response of generalized logits fitted by the Laplace
    // approximation or quadrature: a block per category but the reference
    // one (`group_levels` of them, in category order), each entering its own
    // category's linear predictor. A data record's Z row holds the effect in
    // the first category's block; `category_stride` columns further on is the
    // same column of the next category.
    uint8_t by_category;
    int32_t category_stride;
    // TYPE=PSPLINE and TYPE=RSMOOTH: the statement's record, whose basis
    // gives the effect's `width` columns from its continuous values, and the
    // first of them within an observation's smoother row.
    const RandomEffectRecord* smoother;
    int64_t smoother_offset;
    // NOFULLZ: the level combinations the used observations meet are the
    // columns. column_of[l] is the column of combination l (-1 none) and
    // level_of[j] the combination of column j; both null when every
    // combination has a column.
    const int32_t* column_of;
    const int32_t* level_of;
};

// The levels of a SUBJECT= effect nested in the subjects, as the used
// observations give them: `row_count` rows of var_count + 2 int32, sorted by
// their first var_count values (the levels of the effect's CLASS variables,
// CLASS-list positions in `vars`), then the subject and the level's position
// among the levels of that subject (from 0, in the order of the levels).
struct NestedSubjects {
    const char* name;  // the effect's name
    int32_t var_count;
    int32_t vars[kMaxEffectVars];
    int32_t* rows;
    int32_t row_count;
};

// The levels of the nested SUBJECT= effect `t` of the group's used
// observations into `out` (from the group pool): returns the most levels
// one subject has (0 when the effect is not made of CLASS variables or its
// levels cannot be read), and `rows` the most used observations of one
// level. When the effect's levels are the subjects' sub-subjects both come
// from the level arrays of the blocks (0 if the two disagree).
int32_t nested_subject_extent(PelFitContext* ctx, GroupData* d, const effects::EffectTerm* t, NestedSubjects* out,
                              int64_t* rows);
// The position of a data work-file record's level among the levels of its
// subject, or -1 when the level is not one of them.
int32_t nested_subject_position(const NestedSubjects& n, const double* record);

// The smoother rows of the used observations, computed once and read back:
// "UTRSM", one record of `columns` doubles per used observation; `written`
// marks the observations whose rows it holds.
struct SmootherRowFile {
    HostUtilFile* file;  // null: the rows are computed every time
    int64_t columns;
    int64_t observations;
    uint8_t* written;
    int64_t written_count;
};

// The RANDOM statement slot of its SUBJECT= effects.
inline constexpr int16_t kRandomSubjectSlot = 2;

struct RandomEffectsSetup {
    RandomEffectRecord* records;  // statements in order, one record per effect
    RandomEffectRecord** record_list;
    int32_t record_count;
    CovParmDescriptor* descriptors;  // parameter order; a profiled Residual last
    char (*labels)[kCovLabelSize];   // per descriptor
    const char** group_texts;        // per descriptor: its GROUP= level ("g a"), null without
    int32_t descriptor_count;
    CovParmEntry* entries;           // the engine's list (covariance parameters only)
    RandomColumnEffect* effects;
    int32_t effect_count;
    int32_t q;                  // random-effect columns per subject
    int32_t g_params;
    int32_t r_params;
    int32_t covparms;           // parameters of the covariance-parameter vector
    int32_t residual_position;  // the Residual parameter in the vector, -1 none
    int32_t scale_count;        // scale parameters from residual_position on (one per scaled
                                // distribution taken from the data), 0 none
    uint8_t residual_profiled;  // the Residual parameter is the profiled scale
    uint8_t r_structures;       // some RANDOM statement is R-side
    // The R-side statement's blocks are the sub-subjects of each subject
    // (its SUBJECT= nested in the subjects): R is block-diagonal over them.
    uint8_t r_by_subsubject;
    // Some R-side statement's blocks are the levels of its SUBJECT= effect
    // read with each row (a nested effect other than the sub-subjects).
    uint8_t r_by_row_levels;
    int32_t subject_var;        // CLASS position of a one-variable common SUBJECT=, else -1
    // TYPE=SP statements: where their coordinates come from; the R-side
    // ones give each loaded row r_coord_width values.
    CoordinateSource* coord_sources;
    int32_t coord_source_count;
    int32_t r_coord_width;
    SmootherRowFile smoother_rows;
    // R-side statements with GROUP=: each row's level of the GROUP= effect
    // is one more of the row's R-side values.
    RowGroupSource* row_groups;
    int32_t row_group_count;
    // R-side statements whose rows take their places from the index
    // records' positions (a row missing only the response keeps its place):
    // the position is one more of the row's R-side values, at
    // `position_offset`, and `row_positions` the array their records read.
    RandomEffectRecord** position_records;
    int32_t position_record_count;
    int32_t position_offset;
    int32_t* row_positions;
};

// Lays out the random effects of the group (after the subjects are known):
// the records, descriptors and counts, and the fit context's fields that
// follow from them (re_records, covparm_list, re_count, the parameter counts
// and sizes). 0; a statement it cannot lay out leaves the group without a
// layout after a warning naming the statement and the reason. 1 when the
// knots of a radial smoother cannot be chosen: the group is skipped after
// the failure's message.
int32_t layout_covariance_parameters(PelFitContext* ctx, GroupData* d);

// Why a RANDOM statement's structure cannot be laid out from what the data
// pass reads (a text for the layout warning), or null when it can.
const char* unsupplied_structure_input(const RandomStatement& rs);

// Continuous value j of a record's values as the data give it (the work file
// may keep it centred and scaled).
double raw_continuous_value(const effects::ModelDesc* md, const double* values, int32_t j);

// The level of effect c for a data work-file record within its statement's
// replicate, and its GROUP= level; false when a level is not known.
bool random_effect_level(const PelFitContext* ctx, const RandomColumnEffect& c, const double* record,
                         int32_t* level, int32_t* group, int32_t* replicate = nullptr);

// The full Z row (q doubles) of one data work-file record; `observation`,
// the record's number among the used observations, takes the smoother rows
// from "UTRSM" once they are there (-1: computed).
void random_design_row(const PelFitContext* ctx, const RandomEffectsSetup* s, const double* record,
                       double* z, int64_t observation = -1);

// The columns of the subject's Z row that belong to the first category's
// block of an effect with a block per response category: stride[j] is the
// distance to the same column of the next category, 0 for every other
// column (q values). The number of such columns.
int32_t category_column_strides(const RandomEffectsSetup* s, int32_t* stride);

// Parameters per GROUP= level of a structure of order n, band (or factor,
// coordinate or matrix count) b, e effects and leading-variance flag lv;
// na and nb are the orders of a direct product's two factors.
int32_t structure_parameter_count(int32_t type, int32_t n, int32_t b, int32_t e, int32_t lv,
                                  int32_t fa_diagonal, int32_t na = 0, int32_t nb = 0);
// The label of parameter j of a record into out (size bytes with the
// terminator): 16 characters at most, a VC effect's name as long as it is.
// A direct product's first parameter of each factor is preceded by the
// factor's variable name (effect_name) and a blank.
void structure_parameter_label(const RandomEffectRecord& rec, const char* effect_name, int32_t j,
                               char* out, size_t size);

}  // namespace ovr::peltrax
