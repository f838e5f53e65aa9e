// The data pass of a BY group: both reads of the group, the observations the
// fit uses and why others are not, the work files, the sums and the sweep of
// the fixed-effects cross-products, and the dimensions the engines size by.
#pragma once

#include <cstdint>

#include "peltrax/records/fit_context.h"

namespace ovr::effects {
struct EffectTerm;
}

namespace ovr::peltrax {

struct SubjectPass;
struct SubjectRows;
struct SubjectRowCache;
struct RandomEffectsSetup;
struct CovFitBinding;
struct SubsubjectTree;

inline constexpr int32_t kDistCodeCount = 17;
inline constexpr int32_t kExclusionCounters = 21;
inline constexpr int32_t kExclusionNoteCounters = 19;
inline constexpr int32_t kCounterAllMissing = 19;

// obs_status bits.
inline constexpr int32_t kObsUsed = 0x80;
inline constexpr int32_t kObsResponseMiss = 0x1;
// The observation's subject was counted (it has a subject value).
inline constexpr int32_t kObsSubjectCounted = 0x100;
inline constexpr int32_t kObsWeightBad = 0x2;
inline constexpr int32_t kObsValueMissing = 0x4;
inline constexpr int32_t kObsFreqBad = 0x8;
inline constexpr int32_t kObsResponseInvalid = 0x10;
inline constexpr int32_t kObsSubjectUnknown = 0x20;
inline constexpr int32_t kObsRandomOnlyMissing = 0x40;  // a variable only the random effects read

struct DistributionEntry {
    double variance_estimate;
    double loglik_constant;
    double weighted_sum;
    double weighted_sum_squares;
    double weight_total;
    uint8_t family_flag;
    uint8_t has_scale;
    int32_t code;
    const char* display_name;
    int64_t obs_count;
    double frequency_total;
    double all_weights_total;
};

struct DistributionTable {
    int32_t entry_count;
    int32_t code_capacity;
    int32_t entry_of_code[kDistCodeCount];
    int32_t scale_count;
    int32_t scale_of_code[kDistCodeCount];
    int32_t group_of_code[kDistCodeCount];
    DistributionEntry* entries;
};

// The design row, response, trials, offset, weight and frequency of every
// used observation, by its record in the data work file: read once and held
// for the group. The one store of the rows that both loaders read: the
// observation loader in data order (observation_loader.cpp), the subject
// loader by subject (load_subject.cpp, whose cache adds each row's Z row and
// statement terms and finds the rest here by record).
struct DataRowCache {
    int64_t rows;
    int64_t width;  // the design's columns, at least 1
    uint8_t* held;  // rows
    double* x;      // rows x width
    double* vals;   // rows x 5: response, trials, offset, weight, frequency
};

// The group's cache, made at the first call when it keeps to the memory rule
// of the observation passes (no more than half the available memory); null
// when the rows are not held (they are then read from the work file each time).
struct GroupData;
DataRowCache* data_row_cache(PelFitContext* ctx, GroupData* d);
// Whether the group's rows keep to the memory rule of the cache (the cache
// is then made at the first call of data_row_cache).
bool data_rows_fit(const PelFitContext* ctx, const GroupData* d);
// Holds record k: its design row (width values) and its five values.
void hold_data_row(DataRowCache* c, int64_t k, const double* x, double response, double trials, double offset,
                   double weight, double frequency);

// The group's data as the pass leaves it for the loaders and the tables.

struct GroupData {
    DistributionTable dist;
    int64_t counters[kExclusionCounters];
    int32_t* obs_status;
    int64_t obs_read;
    int64_t obs_used;
    double freq_total;
    double weighted_freq_total;
    double freq_read_total;  // floored frequencies of the observations read (FREQ only)
    double largest_freq;     // the largest floored frequency (1 without FREQ)
    double log_weight_total; // sum of f log(w) (WEIGHT only)
    double mean_response;
    double mean_offset;
    double offset_total;
    double events_total;
    double trials_total;
    double loglik_constant;
    double smallest_ratio;
    double largest_ratio;
    // The grid of a mean the statements assign, built at the first search
    // for its linear predictor (link_values.cpp); null until then.
    struct LinkSearch* link_search;
    // A numeric binary response is stored as the indicator of its event (the
    // value 1 when it occurs, else the smallest value): binary_values holds
    // the values stored as 0 and as 1 when binary_recoded is set.
    double binary_values[2];
    uint8_t binary_recoded;
    // Record layout of the data work file.
    int32_t class_count;
    int32_t cont_count;
    int32_t record_values;
    int32_t at_response;
    int32_t at_trials;   // -1 without events/trials
    int32_t at_weight;   // -1 without a WEIGHT variable
    int32_t at_freq;     // -1 without a FREQ variable
    int32_t at_offset;   // -1 without an offset
    int32_t index_record_ints;
    // Fixed-effects design.
    int32_t q;
    int32_t p;
    double* xpx;  // packed (p+1)(p+2)/2: the design with the response appended
    char* pivots;
    int32_t rank;
    double log_det;
    double residual_df;
    uint8_t swept;
    uint8_t full_rank;
    // Column statistics of the design (STDCOEF): per column its mean and its
    // standard deviation (divisor the sum of frequencies) over the used
    // observations, each weighted by its frequency; a column whose corrected
    // sum of squares is below SINGULAR= has mean 0 and deviation 1. Null when
    // not gathered.
    double* column_means;
    double* column_sds;
    // Subjects.
    SubjectPass* subjects;  // while the pass runs
    int32_t subject_mode;
    int32_t subject_count;
    int32_t subjects_with_rows;
    int64_t* subject_rows;  // row counts, then first index records
    int64_t max_subject_rows;   // rows of the largest subject as the engines see them
    double max_subject_weight;  // the largest sum of frequencies of a subject
    int64_t max_subject_records; // data records of the largest subject
    // One past the largest position of a used row in its subject, the rows
    // missing only the response taking their places (the index records'
    // element 1): the order of an R-side structure over those positions.
    int64_t max_subject_positions;
    // Sub-subjects: with one SUBJECT= effect nested in the subjects (plot
    // within block) an index record's key is the subject and the nested
    // effect's level (key_effects 2), the subject's rows follow one another
    // block by block (its levels in order) when `blocks_grouped` is set, and
    // the tree maps each key to its index vector (the subject, the block).
    int32_t key_effects;      // 0 without subjects, 1, or 2 with sub-subjects
    int32_t block_count;      // the most blocks of one subject
    uint8_t blocks_grouped;
    // The group is one subject made of blocks, the levels of the R-side
    // statements' SUBJECT= effect `block_effect` (subject_mode is then
    // kSubjectsNone, key_effects 1, and an index record's key its block).
    uint8_t blocks_in_one_subject;
    const effects::EffectTerm* block_effect;
    // The SUBJECT= effect whose levels are the sub-subjects (key_effects 2).
    const effects::EffectTerm* subsubject_effect;
    int32_t** level_counts;   // per subject: used rows of each block
    int32_t** level_totals;   // the same with the rows missing only the response
    int32_t* blocks_present;  // per subject: blocks with used rows
    int64_t max_block_rows;
    SubsubjectTree* subsubjects;  // null without sub-subjects
    double* used_freq;           // floored frequency of each used observation (FREQ only)
    // Level weights of METHOD=QUAD, two per used observation in record order:
    // the weight of the outermost level and the product of the others (the
    // observation level's and the inner levels'); null without them.
    double* level_weights;
    // The values of the fit-time statements' data-set variables
    // (fit_read_bytes per observation read) and the read index of each used
    // observation; null when the statements read none.
    uint8_t* program_values;
    int64_t* used_obs_index;
    // The distribution and link codes of each observation read, when the
    // distribution or the link is taken from a variable (null otherwise).
    uint8_t* obs_dist_code;
    uint8_t* obs_link_code;
    // Every row is repeated as often as its frequency when a subject is
    // loaded (the linearised fits of models with random effects).
    uint8_t expand_frequencies;
    SubjectRows* rows;  // the subject last loaded
    // Every subject's rows kept between loads (load_subject.cpp); state 0
    // until the first load decides, 1 when they are not kept, 2 when they are.
    SubjectRowCache* row_cache;
    int32_t row_cache_state;
    // The design row and values of every used observation by record
    // (data_row_cache); state as for row_cache. The subject cache is made
    // only over it.
    DataRowCache* data_rows;
    int32_t data_rows_state;
    // Random effects: their layout, and the covariance structures bound to
    // the fit (made at the first subject the engine loads).
    RandomEffectsSetup* random;
    CovFitBinding* cov_binding;
    // The data work file's records in memory for the loader's first pass
    // over the subjects (null when not held): read_data_record takes them
    // from here. `image_subjects_left` counts the subjects whose rows are not
    // yet kept; the image is released when it reaches 0.
    double* record_image;
    int32_t record_image_state;  // 0 not decided, 1 not held, 2 held, 3 released
    int32_t image_subjects_left;
    // Work files.
    HostUtilFile* data_file;
    HostUtilFile* index_file;
    // The subjects of the observations outside the fit (null when no output
    // step reads them) and its number of records.
    HostUtilFile* excluded_file;
    int64_t excluded_records;
};

// 0 fit the group, 1 skip it, 6 stop the procedure.
int32_t read_group_data(PelFitContext* ctx);

// The classification flags of the observation the levelization context last
// classified, for the description it points at, with the response (when it
// is a CLASS variable) counted as the response: a CLASS variable without a
// level gives 0x4 when it is the response and 0x2 | 0x8 otherwise, a missing
// continuous value 0x2 | 0x10 | 0x20, an effect level outside the effect's
// levels 0x2 | 0x20; 0 when nothing is missing.
int32_t missing_design_flags(const PelFitContext* ctx, const levelize::LevelContext* lc);
// Whether the observation the context last classified lacks only a level of
// the CLASS response: its flags are then those of missing_design_flags.
bool class_response_missing(const PelFitContext* ctx, const levelize::LevelContext* lc);

// The distribution and link codes of observation `number` of the group (from
// 1, in the order read): its own when they are taken from variables, else the
// fit's.
int32_t observation_dist_code(const PelFitContext* ctx, int64_t number);
int32_t observation_link_code(const PelFitContext* ctx, int64_t number);
// The first used observation (from 1) when every used observation has the
// same link code, else 0.
int64_t shared_link_observation(const PelFitContext* ctx);
// Puts back the values observation `number` gives the statements, and the
// default link of its distribution in the link variable the statements
// create, so that they compute its mean.
void select_observation_codes(PelFitContext* ctx, int64_t number);

// True for the distributions whose scale is a parameter of the fit.
bool distribution_has_scale(int32_t dist);
// Whether the fit has a scale parameter: its distribution has one, or, for a
// distribution taken from the data, one of the distributions that occur.
bool fit_has_scale(const PelFitContext* ctx);
// The distribution whose scale the fit estimates: the fit's, or, for a
// distribution taken from the data, the first that has one (0 when none has).
int32_t scaled_distribution(const PelFitContext* ctx);
// A distribution taken from the data fitted by pseudo-likelihood where some
// distributions have a scale: each such scale is a covariance parameter of
// the variances of its distribution's rows only (the others keep their own
// variance), added as the negative binomial's scale is (a beta's as
// 1 / (1 + phi)).
bool by_observation_added_scale(const PelFitContext* ctx);
// Work-file kind of the files other than the data records.
inline constexpr int16_t kOtherFileKind = 6;

// A new work file of the fit named `name` (at most 8 characters); null
// when the host cannot create it.
HostUtilFile* create_work_file(const char* name, int16_t kind);

// Creates the work file in `slot` of the fit's work files at the first
// group and rewinds it for rewriting at later ones. False on failure.
bool open_work_file(PelFitContext* ctx, int slot, const char* name, int16_t kind);

// The work-file record of used observation k into `record` (record_values
// doubles); false when it cannot be read.
bool read_data_record(PelFitContext* ctx, int64_t k, double* record);

// Reads every record of the data work file into `image` (obs_used times
// record_values doubles) in runs of consecutive records, one read a run.
// False when the file cannot be read.
bool read_all_data_records(PelFitContext* ctx, double* image);

// The exclusion note's lines for the counters, each at most `width`
// characters (the lead on the first line, the continuation on the others).
int32_t exclusion_note_lines(const int64_t* counters, int32_t width, char (*lines)[256], int32_t max_lines);

}  // namespace ovr::peltrax
