// Loading one subject: its rows read back from the work files, their design
// rows, and the mean, pseudo-response and scale of each row at the current
// fixed-effects solution through the compiled statements.
#pragma once

#include <cstdint>

#include "peltrax/data/data_pass.h"

namespace ovr::effects {
struct DesignContext;
}

namespace ovr::peltrax {

// The most scales added to rows' variances: one per distribution code.
inline constexpr int32_t kMaxAddedScales = 17;

// The rows of the subject last loaded (group pool, sized by the largest subject).
struct SubjectRows {
    int64_t capacity;
    int64_t subject_row_count;
    int64_t subject_obs_count;
    int64_t subject_packed_size;
    int32_t current_subject;
    int32_t current_block;  // the sub-subject block loaded, -1 for the whole subject
    int64_t current_obs_number;
    int32_t design_width;
    double* subject_design;  // design_width doubles per row
    // Rows of subject_design that may hold a design row (those after them
    // are 0): a load clears only the rows an earlier load wrote past its own.
    int64_t design_rows_used;
    double* row_response;
    double* row_mean;
    double* row_pseudo_response;
    double* row_pseudo_scale;
    double* row_variance;
    double* row_offset;
    double* row_trials;
    double* row_eta;
    // WEIGHT and FREQ values of the rows (1 without the variable). When the
    // rows are repeated by their frequencies, each copy counts once and its
    // frequency here is 1; `subject_record_count` keeps the records read.
    double* row_weight;
    double* row_frequency;
    // Level weights of METHOD=QUAD (null without them): the weight of the
    // outermost level and the product of the row's other level weights.
    double* row_outer_weight;
    double* row_level_weight;
    int64_t subject_record_count;
    // The observation number of each row (from 1, in the order read).
    int64_t* row_obs_number;
    int32_t z_width;   // random-effect columns per subject
    double* subject_z; // z_width doubles per row
    // A scale that adds to each row's variance (the negative binomial's
    // k mu^2): the squared pseudo-scale without it and its slope in k, the
    // scale the pseudo-scales were last set at (NaN when not set since the
    // load), and half the scale derivative of each row's variance over the
    // variance. `added_scale` is 0 for the other distributions, whose
    // pseudo-scales are final at the load.
    // With a distribution taken from the data each scaled distribution has
    // a scale of its own: `scale_count` scales, and each row's index among
    // them in row_scale_index (-1 for a row whose variance has no scale).
    // A beta distribution's scale k enters its rows' variances as
    // slope / (1 + k) (scale_inverse set), every other one as k slope;
    // row_scale_curvature holds each row's second derivative of the variance
    // in its scale.
    uint8_t added_scale;
    int32_t scale_count;
    uint8_t scale_inverse[kMaxAddedScales];
    double scale_set_at[kMaxAddedScales];
    double* row_scale_base;
    double* row_scale_slope;
    double* row_phi_term;
    double* row_scale_curvature;
    int32_t* row_scale_index;
    // R-side coordinates of TYPE=SP: coord_width values per row as the
    // records give them, and the same rows laid out per statement for the
    // covariance structures.
    int32_t coord_width;
    double* row_coord_values;
    double* row_coords;
};

inline constexpr int32_t kLoadOk = 0;
inline constexpr int32_t kLoadFailed = 2;

// The design row of a data work-file record (CLASS levels, continuous values
// as the pass stored them) into `row` (design width doubles). The per-effect
// products and level positions the levelization leaves for the observation it
// last read are set from the record first.
void record_design_row(PelFitContext* ctx, const double* record, double* row);
// The same through a design context kept over many records (its levels
// serve as the record's CLASS levels).
void record_design_row(PelFitContext* ctx, const double* record, double* row, effects::DesignContext& design);
// `rows` design rows of `width` values in the working form of the fit while
// its columns are centred and scaled (scaled_columns): entry j becomes
// (x_j - c_j) / s_j, only divided without an intercept, which would absorb
// the centres. The rows stay as they are otherwise.
void working_design_rows(const PelFitContext* ctx, double* x, int64_t rows, int32_t width);

// The numeric program variable of a data-set variable the statements read
// under its own name (the response, the trials), or null.
double* program_data_cell(PelFitContext* ctx, const char* name);

// The values the fit-time statements read from the data set (other than the
// response and the trials) for observation `number` of the group (from 1, in
// the order read), put back in their program variables; nothing when the
// statements read none or the number is outside the group.
void put_program_values(PelFitContext* ctx, int64_t number);
// The same for used observation k (from 0, in the order of the data records).
void put_used_program_values(PelFitContext* ctx, int64_t k);

// Loads subject `subject` (from 0) at the fixed-effects solution `beta`
// (design_width values; null: all 0), with its Z rows when the group has
// random effects. The pseudo-scale of a row is divided by the root of its
// weight. When the group repeats rows by frequency (`expand_frequencies`),
// a row of frequency f becomes f identical rows. 0, or 2 on failure.
int32_t load_subject(PelFitContext* ctx, int32_t subject, const double* beta);

// The sub-subject blocks of every subject: the group's most blocks of one
// subject when its subjects' rows follow one another block by block, else 1
// (the subject is its one block).
int32_t subject_blocks(const PelFitContext* ctx);
// Loads block `block` of subject `subject`: the rows of its sub-subject,
// as load_subject loads them (in the same order as in the whole subject);
// a block the subject does not have has no rows. With one block per subject
// the whole subject. 0, or 2 on failure.
int32_t load_subject_block(PelFitContext* ctx, int32_t subject, int32_t block, const double* beta);

// The loaded rows' pseudo-scales and phi terms at the added scales k
// (scale_count values; rows with added_scale only): s^2 = base + k_a slope
// for a row of scale a (base + slope / (1 + k_a) for a beta's), phi term
// (ds^2/dk_a) / (2 s^2). A row whose variance is not positive at k gets a
// zero pseudo-scale, so its R is not positive definite.
void set_added_scales(SubjectRows* r, const double* k);
// The same with every scale at k.
void set_added_scale(SubjectRows* r, double k);

}  // namespace ovr::peltrax
