// Records of the fit that the engine shares with the estimation control: the
// optimisation state, the per-distribution sums of a likelihood pass and the
// terms of a linear-model evaluation with their derivative stores.
#pragma once

#include <cstdint>

namespace ovr::peltrax {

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

// The terms of the current linear-model evaluation and the derivative stores
// (gradient stores: covparm_count doubles; Hessian stores: packed).
struct LinearFitTerms {
    double resid_quad;    // r'V^-1 r
    double logdet_r;      // log|R| carried into logdet_v
    double logdet_g;      // sum of the G blocks' log determinants
    double logdet_fixed;  // log|X'V^-1X| over the pivots taken
    double logdet_xrx;    // log|X'R^-1X| of the whole data (work files)
    double logdet_v;      // sum over subjects of log|V_i|
    double constant;      // the constant term the fit criteria add
    double* gradient_store;
    double* grad_trace_store;
    double* grad_quad_store;
    double* grad_reml_store;
    double* hessian_store;
    double* hess_trace_store;
    double* hess_quad_store;
    double* hess_reml_store;
    double* profile_correction;
};

}  // namespace ovr::peltrax
