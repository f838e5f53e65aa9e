// KORVEL influence diagnostics: what happens to the fit when one
// observation, every k-tuple of observations, or all observations of one
// level of an effect are left out. One entry, influence_diagnostics, called
// by the procedure main after the other inference steps of a BY group.
//
// Records: the INFLUENCE items with the arrays of one run (KorInfluenceSpec),
// one row of the Influence table (KorInfluenceResults), the current k-subset
// (KorCombination) and the table of the most influential tuples (KorKeepTable).
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"
#include "korvel/records/kor_fit_context.h"

// The INFLUENCE items of the MODEL statement and the arrays of one run.
struct KorInfluenceSpec {
    // Items of the statement.
    uint8_t single_obs = 0;  // neither SIZE=, KEEP= nor EFFECT=
    uint8_t plots = 0;
    uint8_t tuples = 0;  // SIZE= above 0 (or KEEP=)
    uint8_t est = 0;
    int32_t keep = 0;  // KEEP= (0 absent)
    int32_t iter = 0;  // ITER= (0 absent)
    int32_t select_count = 0;
    int32_t tuple_size = 0;    // k
    // The Index column shows the data set's own observation numbers: asked
    // for by OBSNO (or the plots' OBSNO) and given by the data set.
    int32_t ds_numbering = 0;
    uint8_t numbers_requested = 0;
    int32_t label_max = 128;
    double tol = 1.110223024625157e-13;
    int32_t effect_count = 0;  // effects named by EFFECT=
    char effect_name[64] = {};
    int32_t effect_name_len = 0;
    const double* select_values = nullptr;  // SELECT= as given (1-based)

    // Filled per run (arrays from `pool`).
    HostPool* pool = nullptr;
    int32_t max_obs_number = 0;
    int32_t level_width_count = 1;
    int32_t keep_rows = 0;
    int32_t candidates = 0;
    int32_t cov_count = 0;
    int32_t fixed_count = 0;
    int32_t tuple_text_width = 0;
    int32_t tuple_digits = 0;
    char* tuple_text = nullptr;
    double* tuple_obs_numbers = nullptr;
    int32_t* selected = nullptr;
    int32_t* candidate_of = nullptr;
    int32_t* row_of = nullptr;
    int32_t* own_numbers = nullptr;  // per observation read, with ds_numbering
    int32_t max_set_obs = 0;
    int32_t keep_row_values = 0;
    int32_t sets_with_statistics = 0;
    double max_ld = 0;
    double failed_tuples = 0;
    int32_t marker_threshold = 50;

    // Utility files: made by the first run that needs them, rewound by
    // later ones, closed with the step's other files.
    KorUtilFile* utv = nullptr;   // per used observation, subject by subject: its variance V_uu
    KorUtilFile* utl = nullptr;   // with refits of single observations: the leverage in the full fit
    KorUtilFile* utvi = nullptr;  // per subject: V_i^-1 packed
    // With refits of a fit by the joint equations: the copy of the
    // per-subject records that stands in for them during the run, and the
    // file it stands in for.
    KorUtilFile* utrawinf = nullptr;
    KorUtilFile* saved_subject_file = nullptr;
};

// The diagnostics' sub-record of the fit context: the items, read from the
// MODEL statement at the first BY group, and whether they were refused.
struct KorInfluenceState {
    KorInfluenceSpec items;
    uint8_t read = 0;
    uint8_t refused = 0;
};

// One row of the Influence table; the table's columns are bound to it.
struct KorInfluenceResults {
    double residual;
    double press_residual;
    double student;
    double rstudent;
    double leverage;
    double observed;
    double predicted;
    double predicted_deleted;
    double rmse;
    double cook_d;
    double dffits;
    double cov_ratio;
    double likelihood_distance;
    double mdffits;
    double cov_trace;
    double press;
    int32_t iterations;
    int32_t set_obs_count;
    int32_t level_index;
    int32_t obs_index;
    double cook_d_cp;
    double mdffits_cp;
    double cov_ratio_cp;
    double cov_trace_cp;
    double* estimates;  // p fixed effects, then the covariance parameters
};

// Every double missing, the four integers -1 (the estimates too, when bound).
void influence_results_reset(KorInfluenceResults* row, int32_t estimate_count);

// The decimal text of v (a leading '-' for negatives), no terminator; its length.
int32_t kor_int_to_text(int32_t v, char* buffer);

// The number of k-subsets of n: exact in integers while below 2^53, else
// exp(log C(n, k)) (the largest double once that overflows).
double kor_tuple_count(int32_t n, int32_t k);

// Rows of the table of kept tuples for T tuples, KEEP= keep (given or not).
int32_t kor_keep_rows(double tuples, bool keep_given, int32_t keep);

// The current k-subset of 1..n as 1-based numbers in increasing order.
struct KorCombination {
    int32_t* members = nullptr;
    int32_t n = 0;
    int32_t k = 0;
};
void first_combination(KorCombination* c);
// The next subset in lexicographic order; false after the last.
bool next_combination(KorCombination* c);

// The kept tuples ranked by one column of their rows (descending; ties keep
// their order of arrival). Rows hold k candidate numbers (0-based), then the
// statistics. Storage from the run's pool: `rows` + 1 rows, one of them the
// scratch row in which a new entry is built.
struct KorKeepTable {
    double* values = nullptr;
    int32_t capacity = 0;   // keep_rows
    int32_t width = 0;      // doubles per row
    int32_t kept = 0;
    int32_t rank_column = 0;
    double threshold = -1;
    double* scratch() { return values + int64_t(capacity) * width; }
    double* row(int32_t i) { return values + int64_t(i) * width; }
};
// Offers the scratch row: kept when its ranking value is present and above
// the threshold; a missing ranking value is counted in `failed`.
void influence_keep_tuple(KorKeepTable* t, double* failed);

// Writes the tuple text of `members` (1-based observation numbers, k of
// them), each right-justified in `digits` characters and separated by ", ",
// into buffer (blank-filled to width, never written past it).
void kor_tuple_text(const int32_t* members, int32_t k, int32_t digits, char* buffer, int32_t width);

// The single entry: 1 stops the diagnostics for the remaining BY groups, 100
// when no observation belongs to the requested sets, else 0.
uint8_t influence_diagnostics(KorFitContext* ctx);
