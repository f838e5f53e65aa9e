// The rows of one subject as the fit reads them, and the work storage they
// are loaded into.
//
// Row contract: after load_subject_rows, the first `rows_loaded` entries of
// `y_rows`, `obs_weights`, `x_rows` (p per row), `z_rows` (q per row) and,
// for every R-side KorCovStructure, `obs_flags`, `obs_position` and `coords`
// hold the current subject's rows in subject order. `subject_obs_counts`
// counts the rows of each segment (one segment per REPEATED subject level met
// inside the subject, `r_subjects_in_block` of them); a consumer indexes the
// rows of segment k from base = the rows of the earlier segments.
//
// Crossproducts: after the subject set-up, `subject_crossproducts` holds for
// every subject in turn (subject order, `subject_xzy_packed_size` doubles
// each) the packed lower triangle of [X Z y]' W [X Z y] over its used rows;
// `total_crossproducts` holds [X y]' W [X y] over the group
// (`xy_packed_size`), and `pivot_mask`, `logdet_xx`, `residual_ss` and
// `df_after_fixed` the sweep of its X part. Element (i, j), j <= i, of a
// packed matrix sits at i(i+1)/2 + j.
#pragma once

#include <cstdint>

#include "korvel/records/kor_fit_context.h"

struct KorSetupState;

// Whether observation i belongs to the GROUP= level of RANDOM structure r
// (always, for a structure without GROUP=).
bool kor_in_random_group(const KorSetupState* st, const KorCovStructure& r, int32_t i);
// [X row | Z row of the subject | y] of observation i of the group (p + q + 1).
void kor_subject_design_row(KorFitContext* ctx, int32_t i, double* out);
// The Z part of an observation record: the design columns of each RANDOM
// structure's effects, gathered from a kept design row.
void kor_record_z(const KorFitContext* ctx, const double* row, double* zraw);
// The subject's Z row of observation i (n_z_columns_per_subject values) from
// the Z part of its record: each structure's columns at its block.
void kor_place_z(const KorFitContext* ctx, int32_t i, const double* zraw, double* z);

// What an R-side slot value of an observation record means: the position of
// the row in its structure, or -1.0 when the row has no position (no column
// of the REPEATED effect holds 1.0). A row without a position takes no part.
struct KorRSlot {
    int32_t flag;      // 1 takes part, 0 not
    int32_t position;  // position in the structure, -1 none
};
KorRSlot kor_r_slot_position(double slot);
