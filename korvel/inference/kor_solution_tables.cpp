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
#include "korvel/driver/kor_driver.h"
#include "korvel/driver/kor_fit_context.h"
#include "korvel/driver/kor_neighbour_records.h"
#include "korvel/driver/kor_sparse_equations.h"
#include "korvel/driver/kor_table_writer.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_kenward_roger.h"
#include "korvel/inference/kor_inference.h"
#include "korvel/inference/kor_lcomb.h"
#include "korvel/inference/kor_row_labels.h"
#include "korvel/inference/kor_stat_columns.h"

namespace fx = ovr::effects;

namespace {

constexpr int32_t kMsgSolutionFLabel = 254;
constexpr int32_t kMsgStdErr = 229;
constexpr double kDefaultTolerance = 1.110223024625157e-12;
// Pivots of the rank count at or below this share of their diagonal are aliased.
constexpr double kRankTolerance = 1e-9;

inline int64_t pk(int64_t i, int64_t j) {
    return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

bool subset(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    for (int32_t x : a)
        if (std::find(b.begin(), b.end(), x) == b.end()) return false;
    return true;
}

}  // namespace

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
    r->df_upper =
        s->method == kMethodReml ? s->observation_count - s->x_rank : s->observation_count;
    if (r->df_upper < 0) r->df_upper = 0;
    r->tolerance = ctx->singular_tol > 0 ? ctx->singular_tol : kDefaultTolerance;
    r->parm_count = s->cov_parm_count;
    r->packed_size = s->fixed_count * (s->fixed_count + 1) / 2;
    r->w = s->asymptotic_cov;
    r->anova_wanted = ctx->anovaf;
    // The derivative matrices Phi P_i Phi and, under Kenward-Roger, the
    // unadjusted covariance, once the solution step has formed them.
    if (const KorDdfmTerms* t = ctx->ddfm_terms;
        t && t->p_matrices && t->order == r->columns && t->matrix_count == r->parm_count) {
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
    record->solution = const_cast<double*>(r.solution);
    record->covariance = const_cast<double*>(r.cov);
    record->df = r.df_upper;
    return 0;
}

std::vector<double> kor_containment_df(KorFitContext* ctx) {
    KorEstimationState* s = ctx->estimation;
    KorSetupState* st = ctx->setup;
    std::vector<double> df;
    if (!s || !st) return df;
    // On the sparse road the random columns live in the equations, not the record.
    const int32_t p = s->fixed_count, S = s->subject_count;
    const int32_t q = ctx->sparse ? ctx->n_z_columns_per_subject : s->subject_random_count;
    const int32_t nfix = st->fixed_effect_count;
    df.assign(static_cast<size_t>(nfix), 0.0);
    // The random effects behind the q columns of a subject block.
    std::vector<int32_t> col_effect(static_cast<size_t>(q), -1);
    {
        int32_t at = 0;
        for (size_t e = size_t(nfix); e < st->model.effects.size() && at < q; ++e)
            for (int32_t c = 0; c < st->model.effects[e].combination_count && at < q; ++c)
                col_effect[size_t(at++)] = int32_t(e);
    }
    std::vector<double> rank_of(st->model.effects.size(), 0.0);
    int64_t rank = 0, nobs = 0;
    if (ctx->sparse) {
        // The sparse equations hold the whole system.
        if (kor_sparse_rank_counts(ctx, col_effect.data(), kRankTolerance, rank_of.data(), &rank) != 0)
            return {};
        nobs = ctx->n_obs_used;
    } else {
    // [X Z]'[X Z] of the whole system, subject blocks after the fixed columns.
    const int64_t m = int64_t(p) + int64_t(S) * q;
    std::vector<double> a(static_cast<size_t>(m * (m + 1) / 2), 0.0);
    for (int32_t i = 0; i < S; ++i) {
        s->subject_index = i;
        if (!s->entries.load_subject_rows || s->entries.load_subject_rows(s) != 0) return {};
        const KorSubjectRows& rw = s->rows;
        const int64_t off = p + int64_t(i) * q;
        for (int32_t r = 0; r < rw.n; ++r) {
            if (rw.weights && !(rw.weights[r] > 0)) continue;
            ++nobs;
            const double* x = rw.x + int64_t(r) * p;
            const double* z = rw.z ? rw.z + int64_t(r) * q : nullptr;
            for (int32_t u = 0; u < p; ++u)
                for (int32_t v = 0; v <= u; ++v) a[size_t(pk(u, v))] += x[u] * x[v];
            if (!z) continue;
            for (int32_t u = 0; u < q; ++u) {
                for (int32_t v = 0; v < p; ++v) a[size_t(pk(off + u, v))] += z[u] * x[v];
                for (int32_t v = 0; v <= u; ++v) a[size_t(pk(off + u, off + v))] += z[u] * z[v];
            }
        }
    }
    // Rank count by a pivoted sweep in column order: fixed columns first.
    std::vector<double> d0(static_cast<size_t>(m));
    for (int64_t i = 0; i < m; ++i) d0[size_t(i)] = a[size_t(pk(i, i))];
    for (int64_t c = 0; c < m; ++c) {
        const double piv = a[size_t(pk(c, c))];
        if (!(piv > kRankTolerance * d0[size_t(c)]) || piv <= 0) continue;
        ++rank;
        if (c >= p) {
            const int32_t e = col_effect[size_t((c - p) % q)];
            if (e >= 0) rank_of[size_t(e)] += 1;
        }
        for (int64_t i = c + 1; i < m; ++i) {
            const double aic = a[size_t(pk(i, c))];
            if (aic == 0) continue;
            const double f = aic / piv;
            for (int64_t j = c + 1; j <= i; ++j) a[size_t(pk(i, j))] -= f * a[size_t(pk(j, c))];
        }
    }
    }
    const double residual = std::max<double>(0, double(nobs - rank));
    for (int32_t f = 0; f < nfix; ++f) {
        const fx::EffectEntry& fe = st->model.effects[size_t(f)];
        double best = -1;
        for (size_t e = size_t(nfix); e < st->model.effects.size(); ++e) {
            if (std::find(col_effect.begin(), col_effect.end(), int32_t(e)) == col_effect.end())
                continue;
            const fx::EffectEntry& re = st->model.effects[e];
            if (!subset(fe.cont_vars, re.cont_vars) || !subset(fe.class_vars, re.class_vars))
                continue;
            if (best < 0 || rank_of[e] < best) best = rank_of[e];
        }
        df[size_t(f)] = best < 0 ? residual : best;
    }
    return df;
}

namespace {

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

    // Degrees of freedom of each fixed effect by the method in force.
    // The residual df N - rank(X) unless a method gives another; the
    // between-within split is not made yet and takes the residual df.
    const double residual_df = std::max(0, s->observation_count - s->x_rank);
    std::vector<double> effect_df(static_cast<size_t>(nfix), residual_df);
    if (ctx->ddfm == kDdfmContain) {
        std::vector<double> c = kor_containment_df(ctx);
        if (c.size() == size_t(nfix)) effect_df = c;
    }

    const std::vector<KorColumnLabel> columns = kor_fixed_column_labels(st, p);
    KorRowLabels labels;
    kor_labels_init(&labels, st, columns, 0, 6);

    KorStatColumns stats;
    KorTable* tb = kor_tbl_new_table(w, nullptr, kMsgSolutionFLabel, "SolutionF");
    kor_labels_add_columns(&labels, w, tb);
    kor_add_stat_columns(w, tb, &stats, kMsgStdErr, "StdErr", ctx->model_cl != 0);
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
        ctx->print_covb |= uint8_t(kor_flag(st->model_node, kModelFlagCovb));
        ctx->print_covbi |= uint8_t(kor_flag(st->model_node, kModelFlagCovbi));
        ctx->print_corrb |= uint8_t(kor_flag(st->model_node, kModelFlagCorrb));
    }
    if (const KorSetupState* st = ctx->setup; st && st->proc_node) {
        ctx->print_mmeq |= uint8_t(kor_flag(st->proc_node, kProcFlagMmeq));
        ctx->print_mmeqsol |= uint8_t(kor_flag(st->proc_node, kProcFlagMmeqSol));
    }
    kor_mmeq_tables(ctx);
    solution_f_table(ctx);
    kor_covb_tables(ctx);
    kor_random_solution_table(ctx);
}

int32_t kor_solve_mmeq(KorFitContext* ctx) {
    kor_kenward_roger_covb(ctx);
    kor_solution_tables(ctx);
    return 0;
}
