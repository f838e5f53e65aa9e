// The record of inference filled from a KORVEL fit, the containment degrees
// of freedom of the fixed effects and the fixed-effects solution table.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/host/obj_invoke.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_kenward_roger.h"
#include "korvel/estimation/kor_lcomb.h"
#include "korvel/inference/kor_ddf_methods.h"
#include "korvel/inference/kor_fixed_tests.h"
#include "korvel/inference/kor_inference.h"
#include "korvel/inference/kor_row_labels.h"
#include "korvel/inference/kor_stat_columns.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_neighbour_records.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_statement_options.h"
#include "korvel/records/kor_table_writer.h"

namespace fx = ovr::effects;

namespace {

// Prepares the shared row-statistics record and runs the closing stage of a fit, from the
// covariance adjustments to the printed tables. kor_solve_mmeq adjusts the covariance and then
// calls kor_solution_tables, which gathers the print requests and calls the table routines in
// turn. kor_init_lcomb is the common way to the fit's results: the fixed-effects table, the
// random-effects table and kor_init_inference start from it. It hands out pointers into the fit
// instead of copies, so its users see the arrays as they stand at that time.
constexpr int32_t kMsgSolutionFLabel = 254;
constexpr int32_t kMsgStdErr = 229;
constexpr double kDefaultTolerance = 1.110223024625157e-12;

}  // namespace

// Clears the record before filling it, so a caller's own settings must come after the call. The
// solution, covariance and derivative pointers are borrowed and need the fit to stay alive.
// Without an estimation record the result is still 0 and the record keeps its default values.
int32_t kor_init_lcomb(KorFitContext* ctx, KorLComb* r) {
    *r = KorLComb{};
    const KorEstimationState* s = ctx->estimation;
    if (!s) return 0;
    r->columns = s->fixed_count;
    r->sparse_order = s->fixed_count;
    r->cov = s->xvx_inverse;
    r->solution = s->fixed_solution;
    r->df_method = (ctx->ddfm == kDdfmKenwardRoger || ctx->ddfm == kDdfmKenwardRoger2) ? 1
                   : ctx->ddfm == kDdfmSatterthwaite                                   ? 2
                                                                                       : 0;
    // REML takes off the rank of X: 50 observations and rank 4 give 46, against 50 under another
    // method.
    r->df_upper =
        s->method == kMethodReml ? s->observation_count - s->x_rank : s->observation_count;
    if (r->df_upper < 0) r->df_upper = 0;
    r->tolerance = ctx->singular_tol > 0 ? ctx->singular_tol : kDefaultTolerance;
    r->parm_count = s->cov_parm_count;
    // Length of a packed symmetric matrix of order fixed_count: 4 columns give 4 * 5 / 2 = 10.
    r->packed_size = s->fixed_count * (s->fixed_count + 1) / 2;
    r->w = s->asymptotic_cov;
    r->anova_wanted = ctx->anovaf;
    r->ordinates_wanted = ctx->ord;
    // The derivative matrices Phi P_i Phi and, under Kenward-Roger, the
    // unadjusted covariance, once the solution step has formed them.
    if (const KorDdfmTerms* t = ctx->ddfm_terms;
        t && t->p_matrices && t->order == r->columns && t->matrix_count == r->parm_count) {
        // The tests of order and count keep out matrices formed for another size, which would be
        // read at wrong offsets.
        r->derivs = t->p_matrices;
        if (r->df_method == 1) r->unadjusted_cov = t->term_work;
    }
    r->alpha = ctx->model_alpha > 0 ? ctx->model_alpha : 0.05;
    return 0;
}

int32_t kor_init_inference(KorFitContext* ctx, KorLCombRecord* record) {
    *record = KorLCombRecord{};
    KorLComb r;
    kor_init_lcomb(ctx, &r);
    // r ends with this function, but the pointers lead to arrays of the estimation record and stay
    // valid as long as those do.
    record->solution = const_cast<double*>(r.solution);
    record->covariance = const_cast<double*>(r.cov);
    record->df = r.df_upper;
    return 0;
}

namespace {

// Settles the df of each effect first, then treats each column as a linear combination with a
// single 1, so that a plain coefficient goes through the general row statistics.
void solution_f_table(KorFitContext* ctx) {
    KorEstimationState* s = ctx->estimation;
    KorSetupState* st = ctx->setup;
    KorTableWriter* w = ctx->table_writer;
    if (!s || !st || !w || !w->manager || !ctx->print_solution) return;
    if (!s->fixed_solution || !s->xvx_inverse) return;
    KorLComb r;
    kor_init_lcomb(ctx, &r);
    const int32_t p = s->fixed_count;
    const int32_t nfix = st->fixed_effect_count;

    // Degrees of freedom of each fixed effect by the method in force, as the
    // tests of the fixed effects take them (DDF=, containment,
    // between-within, residual); a df method computes each row's own.
    const double residual_df = std::max(0, s->observation_count - s->x_rank);
    // Residual df are the starting value. They stand when the tests cannot be built, when the
    // returned vector has another length, or for an effect whose entry is negative.
    std::vector<double> effect_df(static_cast<size_t>(nfix), residual_df);
    {
        KorFixedTests tests;
        if (kor_tests_build(ctx, &tests) == 0) {
            double between = 0, within = 0;
            std::vector<double> d = kor_effect_ddf(ctx, tests.rank, tests.intercept_tested != 0, &between, &within);
            if (d.size() == size_t(nfix))
                for (int32_t f = 0; f < nfix; ++f)
                    if (d[size_t(f)] >= 0) effect_df[size_t(f)] = d[size_t(f)];
        }
    }

    const std::vector<KorColumnLabel> columns = kor_fixed_column_labels(st, p);
    KorRowLabels labels;
    kor_labels_init(&labels, st, columns, 6);

    KorStatColumns stats;
    KorTable* tb = kor_tbl_new_table(w, nullptr, kMsgSolutionFLabel, "SolutionF");
    kor_labels_add_columns(&labels, w, tb);
    kor_add_stat_columns(w, tb, &stats, kMsgStdErr, "StdErr", ctx->ord != 0, ctx->model_cl != 0);
    kor_tbl_end_columns(w, tb);
    kor_tbl_bind_template(w, tb, "Vell.Korvel.SolutionF");

    std::vector<double> unit(static_cast<size_t>(p), 0.0);
    double est_buf = 0, lcl_buf = 0;
    for (int32_t col = 0; col < p; ++col) {
        const KorColumnLabel& lab = columns[size_t(col)];
        kor_labels_set(&labels, lab);
        const int32_t f = lab.effect >= 0 && lab.effect < nfix ? lab.effect : 0;
        // Statistics of the row: unit vector e_col for the df methods.
        r.rows = 1;
        r.single_row = 1;
        r.limits_wanted = ctx->model_cl;
        r.alpha = ctx->model_alpha > 0 ? ctx->model_alpha : 0.05;
        r.ddf = effect_df[size_t(f)];
        std::fill(unit.begin(), unit.end(), 0.0);
        // With p = 3 and col = 1 the row is (0, 1, 0), so L b is b[1] and L C L' is its variance
        // C[1][1]. The fill before it removes the 1 of the previous column.
        unit[size_t(col)] = 1;
        r.l = unit.data();
        r.estimates = &est_buf;
        r.lcl = &lcl_buf;
        kor_lcomb_row_stats(&r, col);
        kor_fill_stat_columns(&stats, r);
        kor_tbl_emit_row(w, tb);
    }
    kor_tbl_close_table(w, tb);
}

// MODEL options of the covariance tables, as the grammar flags them.
constexpr int kModelFlagCovb = 8;
constexpr int kModelFlagCovbi = 9;
constexpr int kModelFlagCorrb = 10;
// PROC options of the equations tables.
constexpr int kProcFlagMmeq = 12;
constexpr int kProcFlagMmeqSol = 13;

}  // namespace

void kor_solution_tables(KorFitContext* ctx) {
    if (const KorSetupState* st = ctx->setup; st && st->model_node) {
        // The OR only adds requests: a print switch already set on the context stays set when the
        // statement lacks the option.
        ctx->print_covb |= uint8_t(kor_flag(st->model_node, kModelFlagCovb));
        ctx->print_covbi |= uint8_t(kor_flag(st->model_node, kModelFlagCovbi));
        ctx->print_corrb |= uint8_t(kor_flag(st->model_node, kModelFlagCorrb));
    }
    if (const KorSetupState* st = ctx->setup; st && st->proc_node) {
        ctx->print_mmeq |= uint8_t(kor_flag(st->proc_node, kProcFlagMmeq));
        ctx->print_mmeqsol |= uint8_t(kor_flag(st->proc_node, kProcFlagMmeqSol));
    }
    // The tables come out in the order of these calls, after all print switches have been
    // gathered.
    kor_mmeq_tables(ctx);
    solution_f_table(ctx);
    kor_covb_tables(ctx);
    kor_random_solution_table(ctx);
}

// The covariance steps come before the tables, because kor_init_lcomb picks up the covariance and
// the Kenward-Roger terms as they stand when a table is built.
int32_t kor_solve_mmeq(KorFitContext* ctx) {
    kor_kenward_roger_covb(ctx);
    // Under both Kenward-Roger methods the empirical step is left out, so the covariance from the
    // step before it stays in force.
    if (ctx->ddfm != kDdfmKenwardRoger && ctx->ddfm != kDdfmKenwardRoger2) kor_empirical_covb(ctx);
    kor_solution_tables(ctx);
    return 0;
}
