// The records the estimation control shares with the rest of the fit: the
// optimisation state, the per-distribution accumulators of a likelihood pass,
// the terms of a linear-model evaluation, the PARMS statement's options and the
// print requests read after a fit. The fit context holds them by pointer.
#pragma once

#include <cstdint>

#include "common/host/abi/optimizer_bridge.h"

namespace ovr::peltrax {

// Objective of a failed evaluation; at or above it an objective counts as not
// computable.
inline constexpr double kFailedObjective = 1.3407807929942596e154;
inline constexpr double kLog2Pi = 1.8378770664093456;

struct OptimState {
    uint8_t pseudo_data_fit;
    uint8_t normal_linear_fit;
    uint8_t status_by_procedure;
    uint8_t subject_message_done;
    double objective;
    double final_objective;
    double objective_factor;
    double* gradient;
    double* gradient_copy;
    double* hessian;
    double previous_objective;
    double initial_objective;
    double change;
    double* params;
    double* lower;
    double* upper;
    char* objective_label;  // two characters
    int32_t subiterations;
    int32_t iteration_offset;
    int32_t previous_subiterations;
    int32_t eval_kind;
    int32_t evaluations;
    int32_t run_evaluations;
    int32_t gradient_evaluations;
    int32_t hessian_evaluations;
    int32_t param_count;
    int32_t iteration;
    int32_t marker_a;
    int32_t scoring_stop_iteration;
    int32_t marker_b;
    int32_t capacity;  // length of params, lower and upper
};

struct DistributionAccumulator {
    double loglik_sum;
    double ic_aic, ic_aicc, ic_bic, ic_caic, ic_hqic;
    double conditional_sum, conditional_final;
    double scale_estimate;
    double pearson_sum;
    double pearson_final;
    double loglik_extra;
    double weighted_stat, stat_weight;
    double sq_resid_sum;
    double scale_start;
    uint8_t has_scale;
    uint8_t scale_fixed;
    int32_t param_total;
    int32_t acc_dist_code;
    double obs_total;
};

inline constexpr int32_t kMaxDistCode = 17;

struct DistributionSet {
    int32_t count;
    int32_t max_code;
    int32_t accumulator_index[kMaxDistCode];
    int32_t scale_count;
    int32_t scale_index[kMaxDistCode];  // by distribution code - 1; -1 none
    DistributionAccumulator* accumulators;  // count, plus a totals record when by observation
    void* multinomial;
};

struct LinearFitTerms {
    double resid_quad;
    double logdet_r;
    double logdet_g;
    double logdet_fixed;
    double logdet_xrx;
    double logdet_v;
    double constant;
};

// The PARMS statement's options as statement processing leaves them.
struct ParmsOptions {
    int32_t value_count;
    const double* values;
    int32_t list_count;
    const int32_t* list_ends;  // running end offset of each parenthesised list
    uint8_t list_form;
    HostDataSet* data_set;     // PARMSDATA= / PDATA=
    int32_t hold_count;
    const int32_t* hold_positions;  // 1-based
};

// The quadrature settings of METHOD=QUAD and the rule in use.
struct QuadratureState {
    int32_t qpoints;       // QPOINTS=, 0 when the count is chosen
    int32_t qmin;          // QMIN= (1)
    int32_t qmax;          // QMAX= (31)
    double qtol;           // QTOL= (1e-4)
    int32_t qfac;          // QFAC= (10)
    uint8_t check;         // QCHECK
    uint8_t select_switch; // the first computable count is taken as it is
    int32_t point_count;   // points in use
    double* nodes;         // point_count ascending nodes, then their log-weights
    double* log_weights;
    int32_t initpl;        // INITPL= pre-fit iterations
};

// The print requests of the MODEL and PROC statements read by the fit.
struct PrintRequests {
    uint8_t covb, covbi, corrb, hessian, oddsratio, solution, gradient;
};

}  // namespace ovr::peltrax
