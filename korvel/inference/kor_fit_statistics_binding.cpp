// The likelihood summary of one BY group's fit, read from the estimation's
// record and the set-up's dimensions, and the tests of the fixed effects;
// see kor_fit_statistics.h.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/host/float_utils.h"
#include "korvel/records/kor_memory.h"

#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/inference/kor_ddf_methods.h"
#include "korvel/inference/kor_fit_statistics.h"
#include "korvel/inference/kor_fixed_tests.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_setup_state.h"

namespace {

// The effects' denominator df as the tests took them, for the item store
// (item 18): those a df method computes replace the set-up's, and an effect
// that no test gave one (the intercept beside Satterthwaite's or
// Kenward-Roger's df) is missing.
void store_effect_ddf(KorFitContext* ctx, const KorFixedTests& tests) {
    const int32_t e = int32_t(tests.dendf.size());
    if (ctx->group_memory_pool == nullptr || e <= 0) return;
    auto* df = static_cast<double*>(kor_alloc(ctx->group_memory_pool, e, sizeof(double)));
    for (int32_t k = 0; k < e; ++k) df[k] = tests.dendf[size_t(k)] >= 0 ? tests.dendf[size_t(k)] : missing_value();
    ctx->store_item18 = df;
}

}  // namespace

int32_t kor_output_fit_statistics(KorFitContext* ctx) {
    const KorEstimationState* s = ctx->estimation;
    KorSetupState* st = kor_setup(ctx);
    if (st != nullptr) st->fit_summary_set = false;
    if (s == nullptr || !s->fit_done) return 0;
    // The hypothesis rows come first: their ranks are the fixed effects'
    // share of the parameter count under ML.
    KorFixedTests tests;
    const bool have_tests = kor_tests_build(ctx, &tests) == 0;
    KorFitStatsInput in;
    in.reml = s->method == kMethodReml;
    in.objective = s->objective;
    in.likelihood_obs = s->objective_n;
    // The parameters the fit estimated: a banded structure's elements outside
    // its band are held at 0, and UN@UN's second factor at 1 in its first.
    in.covparm_count = s->cov_parm_count - kor_held_parameter_count(s);
    double rank_sum = 0;
    for (double r : tests.rank) rank_sum += r;
    in.fixed_rank_sum = have_tests ? rank_sum : s->x_rank;
    in.subject_count = ctx->n_subjects;
    in.has_random = ctx->n_z_columns_per_subject > 0;
    in.first_random_columns = ctx->n_z_columns_per_subject;
    // The null model R = sigma^2 I in closed form from the swept
    // crossproducts: -2 log L(R) = N*(1 + log(RSS / N*) + log 2 pi) - sum log w
    // (+ log|X'WX| under REML), against every model with a covariance
    // structure of its own. The sparse road sweeps the same [X y]'W[X y]
    // totals, so its null model is the dense road's.
    // With MODRES= the fit reads the given residuals, and so does its null
    // model: their weighted sum of squares in place of the RSS.
    const bool likelihood = ctx->estimation_method == 0 || ctx->estimation_method == 1;
    const double rss = ctx->modres_present ? ctx->modres_sum : ctx->residual_ss;
    if (likelihood && !ctx->mivque0 && ctx->n_cov_structures > 0 && rss > 0 && in.likelihood_obs > 0) {
        const double n = in.likelihood_obs;
        in.null_m2ll = n * (1 + std::log(rss / n) + kKorLog2Pi) - ctx->log_weight_sum +
                       (in.reml ? ctx->logdet_xx : 0.0);
        in.null_test_applicable = 1;
        in.null_model_evaluated = 1;
    }
    KorFitStatsValues v;
    kor_fit_statistics_values(in, &v);
    if (st != nullptr) {
        st->fit_summary_set = true;
        st->fit_summary[0] = v.m2ll;
        st->fit_summary[1] = v.aic;
        st->fit_summary[2] = v.aicc;
        st->fit_summary[3] = v.bic;
    }
    // The rank of [X Z]: rank(X) and what each RANDOM effect adds to it.
    double rank_xz = -1;
    if (ctx->ranks && ctx->n_z_columns_per_subject > 0) {
        std::vector<double> increment;
        if (kor_random_rank_increments(ctx, &increment, &rank_xz) != 0) rank_xz = -1;
    }
    kor_write_fit_statistics_tables(ctx, in, v, ctx->ranks, double(s->x_rank), rank_xz, ctx->print_ic);
    if (have_tests) {
        kor_tests_tables(ctx, &tests);
        if (ctx->item_store != nullptr) store_effect_ddf(ctx, tests);
    }
    return 0;
}
