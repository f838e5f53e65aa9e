// The likelihood summary of one BY group's fit, read from the estimation's
// record and the set-up's dimensions, and the tests of the fixed effects;
// see kor_fit_statistics.h.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/host/abi/item_store_bridge.h"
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

// What the item store keeps of the tests: the effects' denominator df as
// the tests took them (item 18; missing where an effect is not tested) and
// the square generalized inverse of X'V^-1X that they read (item 9, the
// second word of its record), with their sizes in the bridge's shape.
void store_test_items(KorFitContext* ctx, const KorFixedTests& tests) {
    ItemStoreBridge* b = ctx->item_store;
    if (b == nullptr || ctx->group_memory_pool == nullptr) return;
    const int32_t e = int32_t(tests.dendf.size()), p = tests.p;
    if (e > 0) {
        auto* df = static_cast<double*>(kor_alloc(ctx->group_memory_pool, e, sizeof(double)));
        for (int32_t k = 0; k < e; ++k) df[k] = tests.dendf[size_t(k)] >= 0 ? tests.dendf[size_t(k)] : missing_value();
        ctx->store_item18 = df;
    }
    if (p > 0 && tests.swept.size() == size_t(p) * (p + 1) / 2) {
        auto* square = static_cast<double*>(kor_alloc(ctx->group_memory_pool, double(p) * p, sizeof(double)));
        for (int32_t i = 0; i < p; ++i)
            for (int32_t j = 0; j < p; ++j)
                square[size_t(i) * p + j] = tests.swept[size_t(std::max(i, j)) * (std::max(i, j) + 1) / 2 + std::min(i, j)];
        auto** record = static_cast<void**>(kor_alloc(ctx->group_memory_pool, 2, sizeof(void*)));
        record[0] = nullptr;
        record[1] = square;
        ctx->store_item9 = record;
    }
    if (ItemStoreModelRecord* m = b->model_record) {
        m->shape.effects = ctx->store_item18 != nullptr ? e : 0;
        m->shape.tests_order = ctx->store_item9 != nullptr ? p : 0;
    }
}

}  // namespace

int32_t kor_fixed_effects_covariance(KorFitContext* ctx) {
    const KorEstimationState* s = ctx->estimation;
    if (s == nullptr || !s->fit_done || s->xvx_inverse == nullptr || ctx->group_memory_pool == nullptr) return 0;
    const int32_t p = s->fixed_count;
    if (p <= 0) return 0;
    // The model-based covariance of the fixed-effects solution, before any
    // adjustment of the solution step, for the item store.
    const int64_t n = int64_t(p) * (p + 1) / 2;
    auto* c = static_cast<double*>(kor_alloc(ctx->group_memory_pool, double(n), sizeof(double)));
    std::copy(s->xvx_inverse, s->xvx_inverse + n, c);
    ctx->store_item16 = c;
    if (ItemStoreBridge* b = ctx->item_store; b != nullptr && b->model_record != nullptr) {
        b->model_record->shape.post_fit = int32_t(n);
        b->model_record->shape.solution = p;
    }
    return 0;
}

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
    // its band are held at 0.
    in.covparm_count = s->cov_parm_count - kor_outside_band_count(s);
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
        if (ctx->item_store != nullptr) store_test_items(ctx, tests);
    }
    return 0;
}
