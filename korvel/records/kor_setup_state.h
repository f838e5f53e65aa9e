// The driver's own per-invocation record (the `setup` sub-record of the fit
// context): the statements as statement processing read them, the combined
// model, and the observations of the current BY group with their kept rows,
// levels and subject order. The driver fills it; the stages read it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/effects/statement_nodes.h"
#include "common/host/abi/records_parser.h"
#include "korvel/records/kor_fit_context.h"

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
    // The covariates of REPEATED LOCAL=ADD: one diagonal term per column.
    std::vector<KorEffectRef> local_add;
    bool local_add_given = false;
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
    // The empty REPEATED statement a step without profiling runs with when
    // it gives none.
    ovr::abi::StatementNode implicit_repeated{};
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
    // By subject, per RANDOM statement whose SUBJECT= effect is not the
    // common one: per subject, the levels of that effect met inside it,
    // ascending; block b of the statement's columns in that subject is the
    // b-th (the observations' `rsub_levels` hold these ranks). Empty for the
    // common statement and without the subject-by-subject fit.
    std::vector<std::vector<std::vector<int32_t>>> inner_subject_levels;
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
    // A copy of UTDATA kept in memory when it fits the memory the host
    // reports: the subject passes then read their rows from here.
    std::vector<double> records_in_memory;
    int32_t max_used_obs = 0;
    // Under SPARSE the kept rows in compressed form instead of `rows`
    // (kor_sparse_rows.h): per observation its non-zero columns.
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

inline KorSetupState* kor_setup(KorFitContext* ctx) { return ctx->setup; }
