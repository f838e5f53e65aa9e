// The random-effects solutions (EBLUPs) of a KORVEL fit and the SolutionR
// table. Subject by subject, with V_i = Z_i G Z_i' + R_i at the final
// covariance parameters, b the fixed-effects solution and C its (unadjusted)
// covariance:
//   u_i = G Z_i' V_i^-1 (y_i - X_i b),
//   Var(u_i - u) = G - G Z_i'V_i^-1 Z_i G + (G Z_i'V_i^-1 X_i) C (G Z_i'V_i^-1 X_i)',
// the random-effects block of the inverse of the mixed-model equations.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_lcomb.h"
#include "korvel/estimation/kor_linear.h"
#include "korvel/estimation/kor_sparse_route.h"
#include "korvel/inference/kor_inference.h"
#include "korvel/inference/kor_row_labels.h"
#include "korvel/inference/kor_stat_columns.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_neighbour_records.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_table_writer.h"

namespace {

// Solves for the random effects from a finished fit and prints them one row per random column.
// kor_random_solution visits the subjects in turn: it loads the rows, factors V, whitens the
// joined columns and forms the products with G, working through the subject index, row buffers, G
// and V held in the estimation record. kor_random_solution_table takes its numbers from there, or
// from the sparse equations when a sparse route is set, and hands each one to the shared row
// statistics as a ready estimate and variance.
constexpr int32_t kMsgSolutionR = 255;
constexpr int32_t kMsgStdErrPred = 274;

using kor_linear::pk;

}  // namespace

// Returns 1 when no finished fit is at hand or a subject fails to load or factor, else 0; a fit
// without random columns or subjects also gives 0, with zero counts and empty vectors. After a
// failure inside the loop the counts and part of the vectors are already filled, so a caller must
// test the result before reading them. with_parts also keeps G Z'V^-1 X (cross) and the variance
// before the share of b is added (conditional).
int32_t kor_random_solution(KorFitContext* ctx, KorRandomSolution* out, bool with_parts) {
    KorEstimationState* s = ctx->estimation;
    out->q = out->p = out->subjects = 0;
    if (!s || !s->fit_done || !s->entries.load_subject_rows || !s->xvx_inverse) return 1;
    const int32_t p = s->fixed_count, q = s->subject_random_count, S = s->subject_count;
    if (q <= 0 || S <= 0) {
        for (std::vector<double>* v : {&out->estimates, &out->variances, &out->cross, &out->conditional}) v->clear();
        return 0;
    }
    // The covariance of b before any Kenward-Roger adjustment.
    const double* c = s->xvx_inverse;
    // Under another df method, or while term_work is not formed, xvx_inverse itself serves.
    // kor_init_lcomb passes term_work on as the unadjusted covariance too.
    if (ctx->ddfm_terms && ctx->ddfm_terms->term_work &&
        (ctx->ddfm == kDdfmKenwardRoger || ctx->ddfm == kDdfmKenwardRoger2))
        c = ctx->ddfm_terms->term_work;
    out->q = q;
    out->p = p;
    out->subjects = S;
    // Subjects lie one after another, each with q estimates and a packed triangle of q(q + 1)/2
    // variances and covariances. With S = 2 and q = 3 that is 6 estimates and 12 variances, and
    // the second subject (i = 1) starts at 3 and at 1 * 3 * 4 / 2 = 6.
    out->estimates.assign(size_t(S) * q, 0.0);
    out->variances.assign(size_t(S) * q * (q + 1) / 2, 0.0);
    out->cross.assign(with_parts ? size_t(S) * q * p : 0, 0.0);
    out->conditional.assign(with_parts ? size_t(S) * q * (q + 1) / 2 : 0, 0.0);
    s->entries.build_g(s, s->g_matrix);
    // The work arrays belong to the caller's record, so passing the same record again reuses their
    // storage.
    KorRandomSolution::Work& wk = out->work;
    auto& g = wk.g;
    auto& white = wk.white;
    auto& a = wk.a;
    auto& zvz = wk.zvz;
    auto& zvx = wk.zvx;
    auto& gzvx = wk.gzvx;
    auto& gzvz = wk.gzvz;
    g.resize(size_t(q) * q);
    // The products below index G as a full q by q square, so the packed matrix is spread out, once
    // for all subjects.
    kor_linear::unpack(s->g_matrix, q, g.data());
    a.resize(size_t(q));
    zvz.resize(size_t(q) * q);
    gzvx.resize(size_t(q) * p);
    gzvz.resize(size_t(q) * q);
    for (int32_t i = 0; i < S; ++i) {
        // load_subject_rows receives only the estimation record, so the subject to load is passed
        // through subject_index, which must be set first.
        s->subject_index = i;
        if (s->entries.load_subject_rows(s) != 0) return 1;
        const int32_t n = s->rows.n;
        if (n == 0 || !s->rows.z) continue;
        if (kor_factor_subject_v(s) != 0) return 1;
        // With V = L L', the columns [Z X r] (r = y - X b) whitened by L^-1:
        // Z'V^-1 Z, Z'V^-1 X and a = Z'V^-1 r are their cross products.
        const int32_t m = q + p + 1;
        // Each row holds m values: Z in 0 to q - 1, X from q on, the residual last. With q = 2 and
        // p = 3 a row has 6 values, X starts at 2 and the residual sits at 5.
        white.resize(size_t(n) * m);
        for (int32_t r = 0; r < n; ++r) {
            double* w = white.data() + size_t(r) * m;
            const double* xr = s->rows.x + int64_t(r) * p;
            double fit = 0;
            for (int32_t u = 0; u < q; ++u) w[u] = s->rows.z[int64_t(r) * q + u];
            for (int32_t j = 0; j < p; ++j) {
                w[q + j] = xr[j];
                fit += xr[j] * s->fixed_solution[j];
            }
            w[q + p] = s->rows.y[r] - fit;
        }
        // v_matrix must already hold the factor L left by kor_factor_subject_v. Solving against L
        // avoids forming V^-1, since (L^-1 Z)'(L^-1 Z) = Z'V^-1 Z, and likewise for the other
        // products.
        kor_linear::forward_solve_columns(s->v_matrix, n, white.data(), m);
        // The three sums belong to one subject, so the totals of the previous one are cleared
        // before any row is added.
        zvx.assign(size_t(q) * p, 0.0);
        a.assign(size_t(q), 0.0);
        std::fill(zvz.begin(), zvz.end(), 0.0);
        for (int32_t r = 0; r < n; ++r) {
            const double* w = white.data() + size_t(r) * m;
            for (int32_t u = 0; u < q; ++u) {
                const double zu = w[u];
                // A zero in the whitened Z adds nothing to any of the three sums.
                if (zu == 0) continue;
                for (int32_t v = 0; v < q; ++v) zvz[size_t(u) * q + v] += zu * w[v];
                for (int32_t j = 0; j < p; ++j) zvx[size_t(u) * p + j] += zu * w[q + j];
                a[size_t(u)] += zu * w[q + p];
            }
        }
        // u_i = G a; G Z'V^-1 X; G Z'V^-1 Z.
        double* est = out->estimates.data() + size_t(i) * q;
        for (int32_t u = 0; u < q; ++u) {
            double e = 0;
            for (int32_t v = 0; v < q; ++v) e += g[size_t(u) * q + v] * a[size_t(v)];
            est[u] = e;
            for (int32_t j = 0; j < p; ++j) {
                double t = 0;
                for (int32_t v = 0; v < q; ++v) t += g[size_t(u) * q + v] * zvx[size_t(v) * p + j];
                gzvx[size_t(u) * p + j] = t;
            }
            for (int32_t v = 0; v < q; ++v) {
                double t = 0;
                for (int32_t m = 0; m < q; ++m) t += g[size_t(u) * q + m] * zvz[size_t(m) * q + v];
                gzvz[size_t(u) * q + v] = t;
            }
        }
        double* var = out->variances.data() + size_t(i) * q * (q + 1) / 2;
        if (with_parts)
            std::copy(gzvx.begin(), gzvx.end(), out->cross.begin() + std::ptrdiff_t(size_t(i) * q * p));
        for (int32_t u = 0; u < q; ++u)
            for (int32_t v = 0; v <= u; ++v) {
                // G less G Z'V^-1 Z G is the variance with b taken as known. For one row with z =
                // 1, G = 4 and R = 1, V is 5, gzvz is 0.8 and t becomes 4 - 0.8 * 4 = 0.8.
                // conditional has to be stored before the loop over the fixed effects adds the
                // share that comes from estimating b.
                double t = g[size_t(u) * q + v];
                for (int32_t m = 0; m < q; ++m) t -= gzvz[size_t(u) * q + m] * g[size_t(m) * q + v];
                if (with_parts) out->conditional[size_t(i) * q * (q + 1) / 2 + size_t(pk(u, v))] = t;
                // j and l both run over all p columns, so pk is asked for entries on either side
                // of the diagonal of the packed C.
                for (int32_t j = 0; j < p; ++j) {
                    const double gu = gzvx[size_t(u) * p + j];
                    if (gu == 0) continue;
                    for (int32_t l = 0; l < p; ++l) t += gu * c[pk(j, l)] * gzvx[size_t(v) * p + l];
                }
                var[pk(u, v)] = t;
            }
    }
    return 0;
}

// Leaves without a table when none was asked for, no table manager is at hand or the solution step
// fails. Both roads fill the same layout, row u of subject i at i * q + u, so everything after
// them is shared. With no random columns the table is opened and closed without rows.
void kor_random_solution_table(KorFitContext* ctx) {
    KorEstimationState* s = ctx->estimation;
    KorSetupState* st = ctx->setup;
    KorTableWriter* w = ctx->table_writer;
    if (!s || !st || !w || !w->manager || !ctx->random_solution) return;
    // Each row's solution and prediction variance, subject by subject: on
    // the sparse road from the equations of the whole group (one block).
    int32_t q = 0, subjects = 0;
    std::vector<double> estimates, variances;
    if (s->sparse_route != nullptr) {
        q = kor_sparse_g(s, nullptr);
        // The max keeps a negative q from turning into a huge vector size before the test that
        // returns on it.
        estimates.assign(size_t(std::max(q, 0)), 0.0);
        variances.assign(size_t(std::max(q, 0)), 0.0);
        if (q < 0 || kor_sparse_random_solution(s, estimates.data(), variances.data()) != q) return;
        subjects = q > 0 ? 1 : 0;
    } else {
        KorRandomSolution sol;
        if (kor_random_solution(ctx, &sol) != 0) return;
        q = sol.q;
        subjects = sol.subjects;
        estimates = std::move(sol.estimates);
        variances.resize(size_t(subjects) * q);
        // The table needs only the diagonal of each subject's triangle.
        for (int32_t i = 0; i < subjects; ++i)
            for (int32_t u = 0; u < q; ++u)
                variances[size_t(i) * q + u] = sol.variances[size_t(i) * q * (q + 1) / 2 + size_t(pk(u, u))];
    }
    const std::vector<KorColumnLabel> columns = kor_random_column_labels(ctx, q);
    KorRowLabels labels;
    kor_labels_init(&labels, st, columns, 6);
    kor_labels_init_subjects(&labels, ctx, subjects, q);

    KorLComb r;
    kor_init_lcomb(ctx, &r);
    // kor_init_lcomb sets the record up for the fixed effects. Here estimate and variance are
    // already known, so solution, covariance and df method are taken out again and each row
    // supplies its own values.
    r.solution = nullptr;
    r.cov = nullptr;
    r.df_method = 0;
    r.single_row = 1;
    r.limits_wanted = ctx->random_cl;
    double est_buf = 0, var_buf = 0;
    r.estimates = &est_buf;
    // This cell is loaded with the row's prediction variance ahead of each kor_lcomb_row_stats
    // call.
    r.lcl = &var_buf;
    // With 20 observations and rank 4 this gives 16; a rank above the observation count gives 0,
    // not a negative number.
    const double residual_df = std::max(0, s->observation_count - s->x_rank);
    KorStatColumns stats;
    KorTable* tb = kor_tbl_new_table(w, nullptr, kMsgSolutionR, "SolutionR");
    kor_labels_add_columns(&labels, w, tb);
    // GROUP=: each block of the subject's columns belongs to one level.
    KorGroupColumn group;
    kor_group_column_add(&group, ctx, w, tb);
    kor_add_stat_columns(w, tb, &stats, kMsgStdErrPred, "StdErrPred", ctx->ord != 0, ctx->random_cl != 0);
    kor_tbl_end_columns(w, tb);
    kor_tbl_bind_template(w, tb, "Vell.Korvel.SolutionR");
    for (int32_t i = 0; i < subjects; ++i) {
        for (int32_t u = 0; u < q; ++u) {
            // kor_labels_set blanks the subject cells, so it has to run before
            // kor_labels_set_subject fills them.
            kor_labels_set(&labels, columns[size_t(u)]);
            kor_labels_set_subject(&labels, i, u);
            kor_group_column_set(&group, u);
            est_buf = estimates[size_t(i) * q + u];
            var_buf = variances[size_t(i) * q + u];
            r.ddf = residual_df;
            // Replaces the level kor_init_lcomb took from model_alpha; zero or less counts as not
            // given and becomes 0.05.
            r.alpha = ctx->random_alpha > 0 ? ctx->random_alpha : 0.05;
            kor_lcomb_row_stats(&r, 0);
            kor_fill_stat_columns(&stats, r);
            kor_tbl_emit_row(w, tb);
        }
    }
    kor_tbl_close_table(w, tb);
}
