// The routines of the KORVEL driver and set-up, and the driver's own
// per-invocation record (the `setup` sub-record of the fit context).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/effects/statement_nodes.h"
#include "common/host/abi/records_parser.h"
#include "korvel/driver/kor_fit_context.h"
#include "korvel/driver/kor_neighbour_records.h"

// One effect named by a RANDOM or REPEATED statement (or its SUBJECT= or
// GROUP= option): its entry in the combined model description.
struct KorEffectRef {
    int32_t entry = -1;  // effect index in the combined model
    bool intercept = false;
    bool continuous = false;  // contains a continuous variable
    std::string name;
};

// One RANDOM or REPEATED statement as statement processing read it.
struct KorCovStatement {
    const ovr::abi::StatementNode* node = nullptr;
    bool repeated = false;
    int32_t ordinal = 0;           // among the statements of its kind
    std::vector<KorEffectRef> effects;  // covered effects (REPEATED: may be empty)
    bool has_subject = false;
    KorEffectRef subject;
    bool has_group = false;
    KorEffectRef group;
    int32_t type_code = 1;  // as the grammar stores it (FA0/FA1 negative)
    bool type_given = false;
    bool arg_present = false;
    double arg = 0;
    std::vector<double> arg_list;  // ARMA/ARMAH (1,1)
    int32_t coord_count = 0;
    std::vector<int32_t> coord_vars;  // SP coordinate variables (data-set numbers)
    bool nolocal = false;
    int32_t slots = 1;  // structure slots of the statement
};

// The observations of the current BY group, one record each, in data order.
struct KorObservation {
    int32_t subject = 0;    // common-subject level (0 without subjects); -1 rejected
    int32_t r_subject = 0;  // REPEATED subject level (first entry); -1 none
    int32_t r_group = -1;   // REPEATED GROUP= level; -1 none
    int32_t flags = 0;      // classification bits
    bool used = false;      // takes part in the fit
    bool response_missing = false;
    double y = 0;
    double w = 1;
    double modres = 0;  // the MODEL MODRES= value (with MODRES=)
};

struct KorSetupState {
    ovr::effects::StatementParseSession* session = nullptr;
    ovr::effects::ModelDesc model;  // MODEL effects, then the RANDOM/REPEATED ones
    int32_t fixed_effect_count = 0;  // MODEL effects come first in `model`
    std::vector<KorCovStatement> statements;  // RANDOM then REPEATED, statement order
    int32_t random_count = 0;
    int32_t repeated_count = 0;
    // The covariates of REPEATED LOCAL=EXP and LOCAL=QUAD (each given or not).
    std::vector<KorEffectRef> local_exp, local_quad;
    bool local_exp_given = false, local_quad_given = false;
    std::string response_name;
    std::string weight_name;
    std::vector<int32_t> modres_vars;  // MODEL MODRES= (the first is read)
    ovr::effects::ModelVarEntry response_entry;
    ovr::effects::ModelVarEntry weight_entry;
    ovr::levelize::LevelReader reader;
    const ovr::abi::StatementNode* proc_node = nullptr;
    const ovr::abi::StatementNode* model_node = nullptr;
    HostDataSet* data = nullptr;
    int32_t class_level_limit = 2147483647;  // NOCLPRINT=
    bool parms_present = false;
    int32_t random_statement_total = 0;  // RANDOM statements of the step

    // The BY group.
    std::vector<KorObservation> obs;
    // Per observation: the columns of the MODEL effects (first, p of them),
    // then those of every effect a RANDOM or REPEATED structure covers, at
    // `entry_offset` of the effect (-1: not kept). SUBJECT= and GROUP= effects
    // keep only their levels.
    std::vector<double> rows;
    int32_t row_length = 0;
    std::vector<int32_t> entry_offset;
    std::vector<int32_t> rsub_levels;  // per observation and RANDOM statement: SUBJECT= level
    std::vector<int32_t> rgroup_levels;  // per observation and RANDOM statement: GROUP= level (-1 none)
    std::vector<int32_t> subject_first;  // per subject: first index into `order`
    std::vector<int32_t> order;     // observation indices ordered by subject
    std::vector<int32_t> r_position;  // per observation: position in its R block (-1 none)
    // Per observation: its place in its REPEATED subject (within its subject)
    // under an R-side structure without an effect, counting in data order
    // every row of the subject but those left out for their weight alone
    // (-1 for those and for rows of no known subject): a day without a
    // response keeps its place, so an AR(1) over it correlates its
    // neighbours by rho^2.
    std::vector<int32_t> residual_position;
    // Per observation: the SP coordinates of the REPEATED structure
    // (`r_coord_count` values), then those of every RANDOM SP statement in
    // statement order (`g_coord_count` values in all).
    std::vector<double> coord_values;
    int32_t r_coord_count = 0;
    int32_t g_coord_count = 0;
    bool subjects_sorted = true;
    int32_t n_z = 0;  // Z columns of one subject
    std::vector<int32_t> z_columns;  // per Z column of a subject: design-row column, -1 = none
    std::vector<int32_t> z_subject_entry;  // per Z column: subject entry's statement (or -1)
    std::vector<double> raw_crossproducts;  // per subject: packed [X Z y]'W[X Z y]
    // The observation records (UTDATA): per RANDOM structure the offset and
    // width of its design columns in the record's Z part (GROUP= levels of
    // one statement share the slots of the first), the Z part's width, and
    // the record position of each observation and the observation of each
    // record position.
    std::vector<int32_t> record_z_offset;
    std::vector<int32_t> record_z_width;
    int32_t record_z_count = 0;
    std::vector<int32_t> record_position;
    std::vector<int32_t> record_observation;
    int32_t max_used_obs = 0;
    // Under SPARSE the kept rows in compressed form instead of `rows`
    // (kor_sparse_equations.h): per observation its non-zero columns.
    std::vector<int64_t> sparse_row_start;
    std::vector<int32_t> sparse_row_index;
    std::vector<double> sparse_row_value;
    // The rank counts of the group's sparse equations once made (the tests of
    // the fixed effects and their solution both ask): the column effects and
    // tolerance they were made for, each effect's increment, the total rank.
    bool sparse_ranks_kept = false;
    double sparse_ranks_tolerance = 0;
    std::vector<int32_t> sparse_ranks_effects;
    std::vector<std::pair<int32_t, double>> sparse_ranks_increments;
    int64_t sparse_ranks_total = 0;
    // The fit summary the residual panels show (-2 (Res) log likelihood,
    // AIC, AICC, BIC), kept when the group's fit statistics are written.
    bool fit_summary_set = false;
    double fit_summary[4] = {};
};

// Statement processing: every setting of the fit context. 0 or a status.
int32_t setup_from_statements(KorFitContext* ctx);
// The per-group set-up steps; 0 goes on, non-zero ends the group.
int32_t setup_model_info(KorFitContext* ctx);
int32_t setup_subjects(KorFitContext* ctx);
int32_t alloc_fit_storage(KorFitContext* ctx);
// Doubles of the context's G: its diagonal alone when every G block is
// diagonal, else the packed matrix.
int64_t kor_g_matrix_length(const KorFitContext* ctx);
// Sweeps the group's crossproducts A (packed, order n_subject_columns_plus1)
// in place on the fixed-effects columns: pivot_mask, df_after_fixed,
// logdet_xx, ss_after_fixed, residual_ss, df_after_all. METHOD=TYPE1-3 go on
// through the random-effects columns in a copy and leave anova_ems
// (f x (f+1), by rows) and anova_df (f) from the allocator. Ends the step
// when a size or the memory is exhausted.
void kor_sweep_crossproducts(KorFitContext* ctx, double* a, KorPoolObject* allocator);
// Whether observation i belongs to the GROUP= level of RANDOM structure r
// (always, for a structure without GROUP=).
bool kor_in_random_group(const KorSetupState* st, const KorCovStructure& r, int32_t i);
// The CLASS levels of combination c of effect `entry`, joined by blanks;
// empty when none is known.
std::string kor_combination_levels(const KorSetupState* st, int32_t entry, int32_t c);
// Loads the rows of subject `current_subject`; 0 or a status.
int32_t load_subject_rows(KorFitContext* ctx);
// The host's CPU count ("host.cpucount"), at least 1.
int64_t kor_host_cpu_count();
// The termination callback.
void korvel_cleanup(void* task, int64_t status, int64_t c, int64_t d);

// Memory of the set-up: a block from the procedure pool (zero-filled) or the
// group's memory pool; a null block ends the step with 1016.
void* kor_alloc(HostPool* pool, double count, double element_size);
// Checks an element count formed in doubles against the limits (337/351,
// 337/349, status 1012) and returns it.
int32_t kor_checked_count(double count, double element_size);

// Option slot n of a node when present, else null.
const ovr::abi::OptionSlot* kor_option(const ovr::abi::StatementNode* node, int n);
bool kor_flag(const ovr::abi::StatementNode* node, int flag);
// Appends the subjects of a matrix display option (list slot `slot`) to a
// display list as indexes from 0 (the option without numbers gives one 0,
// subject 1): count first, then the indexes, grown over the statements.
void kor_copy_display_list(const ovr::abi::StatementNode* node, int slot, int32_t** list);

// Messages of catalogue 337 used by the driver.
namespace kormsg {
inline constexpr int32_t kBridgeLoad = 17;
inline constexpr int32_t kNoObservation = 31;
inline constexpr int32_t kRepeatedLevelTwice = 35;
inline constexpr int32_t kNoResidualDf = 36;
inline constexpr int32_t kMissingOne = 32;
inline constexpr int32_t kMissingMany = 33;
inline constexpr int32_t kWeightOne = 41;
inline constexpr int32_t kWeightMany = 42;
inline constexpr int32_t kDimensionsLabel = 10;
inline constexpr int32_t kNObsLabel = 11;
inline constexpr int32_t kDescrHeader = 12;
inline constexpr int32_t kValueHeader = 13;
inline constexpr int32_t kDimCovParms = 80;
inline constexpr int32_t kDimX = 81;
inline constexpr int32_t kDimZPerSubject = 82;
inline constexpr int32_t kDimZ = 83;
inline constexpr int32_t kDimSubjects = 84;
inline constexpr int32_t kDimMaxObs = 85;
inline constexpr int32_t kObsRead = 86;
inline constexpr int32_t kObsUsed = 87;
inline constexpr int32_t kObsNotUsed = 88;
inline constexpr int32_t kNHeader = 89;
inline constexpr int32_t kSumFreqsRead = 91;
inline constexpr int32_t kSumFreqsUsed = 92;
inline constexpr int32_t kLabelHeader = 914;
inline constexpr int32_t kLinWithoutLdata = 185;
inline constexpr int32_t kRepeatedProduct = 186;
inline constexpr int32_t kRepeatedEffects = 187;
inline constexpr int32_t kModelInfoLabel = 188;
inline constexpr int32_t kHlmNote = 189;
inline constexpr int32_t kNoUsableData = 191;
inline constexpr int32_t kSubjectRequired = 193;
inline constexpr int32_t kNotPrinted = 194;
inline constexpr int32_t kClassLevelsLabel = 195;
inline constexpr int32_t kClassHeader = 196;
inline constexpr int32_t kLevelsHeader = 197;
inline constexpr int32_t kValuesHeader = 198;
inline constexpr int32_t kBadTypeArgument = 199;
inline constexpr int32_t kSscp = 192;
inline constexpr int32_t kSpLinp = 183;
inline constexpr int32_t kNoData = 300;
inline constexpr int32_t kProcAlone = 301;
inline constexpr int32_t kNoModel = 302;
inline constexpr int32_t kResponseNotNumeric = 304;
inline constexpr int32_t kWeightNotNumeric = 307;
inline constexpr int32_t kNotNumeric = 140;
inline constexpr int32_t kRandomNoEffects = 324;
inline constexpr int32_t kTwoSubjects = 325;
inline constexpr int32_t kTooMany = 351;
inline constexpr int32_t kTooLarge = 349;
inline constexpr int32_t kSparseOffPath = 98;
inline constexpr int32_t kAnovaStructures = 761;
inline constexpr int32_t kUtilityFile = 290;
inline constexpr int32_t kSecondAnisotropic = 910;
inline constexpr int32_t kNoStructure = 703;
inline constexpr int32_t kInfoData = 700;
inline constexpr int32_t kInfoResponse = 701;
inline constexpr int32_t kInfoWeight = 702;
inline constexpr int32_t kInfoStructures = 704;
inline constexpr int32_t kInfoStructure = 705;
inline constexpr int32_t kInfoSubjects = 706;
inline constexpr int32_t kInfoSubject = 707;
inline constexpr int32_t kInfoGroups = 708;
inline constexpr int32_t kInfoGroup = 709;
inline constexpr int32_t kInfoMethod = 710;
inline constexpr int32_t kInfoResidual = 711;
inline constexpr int32_t kInfoProfile = 712;
inline constexpr int32_t kInfoParameter = 713;
inline constexpr int32_t kInfoAnova = 714;
inline constexpr int32_t kInfoNone = 715;
inline constexpr int32_t kInfoFixedSe = 716;
inline constexpr int32_t kInfoSandwich = 717;
inline constexpr int32_t kInfoModelBased = 718;
inline constexpr int32_t kInfoKrFirstOrder = 719;
inline constexpr int32_t kInfoDfMethod = 720;
inline constexpr int32_t kInfoBetWithin = 721;
inline constexpr int32_t kInfoSatterthwaite = 722;
inline constexpr int32_t kInfoContain = 723;
inline constexpr int32_t kInfoKenwardRoger = 724;
inline constexpr int32_t kInfoKenwardRoger2 = 725;
inline constexpr int32_t kInfoResidualDf = 277;
}  // namespace kormsg

inline KorSetupState* kor_setup(KorFitContext* ctx) { return ctx->setup; }
