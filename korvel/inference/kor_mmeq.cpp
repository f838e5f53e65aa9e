// The mixed-model equations at the final covariance parameters, bordered by
// the response,
//   [X'R^-1X   X'R^-1Z       X'R^-1y]
//   [Z'R^-1X   Z'R^-1Z + G^-1 Z'R^-1y]
//   [y'R^-1X   y'R^-1Z       y'R^-1y],
// formed subject by subject (random columns of subject i at p + q i), and
// their solution by sweeping the fixed and random pivots: the leading block
// then holds the generalized inverse, the last row the solutions (b, u) and
// its last element the residual quadratic form. The MMEq and MMEqSol tables
// show them.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/numeric/sweep_packed.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_lcomb.h"
#include "korvel/estimation/kor_linear.h"
#include "korvel/estimation/kor_sparse_route.h"
#include "korvel/inference/kor_inference.h"
#include "korvel/inference/kor_row_labels.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_table_writer.h"

namespace nm = ovr::numeric;

namespace {

constexpr int32_t kMsgRow = 245;
constexpr int32_t kMsgCol = 247;
constexpr int32_t kMsgMmeq = 250;
constexpr int32_t kMsgMmeqSol = 251;
constexpr double kDefaultTolerance = 1.110223024625157e-12;
// Equations beyond this order are not shown as a table.
constexpr int32_t kMaxShownOrder = 2000;

using kor_linear::pk;

// The table of the equations a (packed, order m + 1) of p fixed columns and
// q random columns for each of the S subjects.
void mmeq_table(KorFitContext* ctx, const std::vector<double>& a, int32_t m, int32_t q, int32_t S, bool solved) {
    KorEstimationState* s = ctx->estimation;
    KorSetupState* st = ctx->setup;
    KorTableWriter* w = ctx->table_writer;
    const int32_t p = s->fixed_count;
    const double tol = ctx->singular_tol > 0 ? ctx->singular_tol : kDefaultTolerance;
    std::vector<KorColumnLabel> columns = kor_fixed_column_labels(st, p);
    const std::vector<KorColumnLabel> random = kor_random_column_labels(ctx, q);
    for (int32_t i = 0; q > 0 && i < S; ++i)
        for (int32_t u = 0; u < q; ++u)
            columns.push_back(random.empty() ? KorColumnLabel{} : random[size_t(u)]);
    columns.push_back({-1, 0, st->response_name});
    KorRowLabels labels;
    kor_labels_init(&labels, st, columns, 6);
    kor_labels_init_subjects(&labels, ctx, q > 0 ? std::max(S, 1) : 0, q);
    // An integer, so that the listing repeats Row and the label columns
    // after it in every panel of a wide matrix.
    int32_t row = 0;
    std::vector<double> cells(static_cast<size_t>(m + 1));
    std::vector<std::string> names(static_cast<size_t>(m + 1));
    const char* name = solved ? "MMEqSol" : "MMEq";
    KorTable* tb = kor_tbl_new_table(w, nullptr, solved ? kMsgMmeqSol : kMsgMmeq, name);
    kor_tbl_add_int_column(w, tb, &row, kMsgRow, "Row");
    kor_labels_add_columns(&labels, w, tb);
    KorGroupColumn group;
    kor_group_column_add(&group, ctx, w, tb);
    // The cells as shown: round-off below the tolerance is 0, and a column
    // of zeros takes the decimals of the others.
    std::vector<double> shown(size_t(m + 1) * size_t(m + 2) / 2);
    for (size_t e = 0; e < shown.size(); ++e) shown[e] = std::fabs(a[e]) < tol ? 0 : a[e];
    std::vector<int32_t> decimals, widths;
    kor_matrix_column_formats(shown.data(), m + 1, &decimals, &widths);
    for (int32_t j = 0; j <= m; ++j) {
        names[size_t(j)] = "Col" + std::to_string(j + 1);
        kor_tbl_add_num_column_t(w, tb, &cells[size_t(j)], kMsgCol, j + 1, names[size_t(j)].c_str(), "Col",
                                 decimals[size_t(j)], widths[size_t(j)]);
    }
    kor_tbl_end_columns(w, tb);
    kor_tbl_bind_template(w, tb, solved ? "Vell.Korvel.MMEqSol" : "Vell.Korvel.MMEq");
    for (int32_t i = 0; i <= m; ++i) {
        kor_labels_set(&labels, columns[size_t(i)]);
        if (i >= p && i < m)
            kor_labels_set_subject(&labels, (i - p) / std::max(q, 1), (i - p) % std::max(q, 1));
        kor_group_column_set(&group, i >= p && i < m ? (i - p) % std::max(q, 1) : -1);
        row = i + 1;
        for (int32_t j = 0; j <= m; ++j) cells[size_t(j)] = shown[size_t(pk(i, j))];
        kor_tbl_emit_row(w, tb);
    }
    kor_tbl_close_table(w, tb);
}

}  // namespace

int32_t kor_build_mmeq(KorFitContext* ctx, std::vector<double>* a, int32_t* order) {
    KorEstimationState* s = ctx->estimation;
    if (!s || !s->fit_done || !s->entries.load_subject_rows) return 1;
    const int32_t p = s->fixed_count, q = s->subject_random_count, S = s->subject_count;
    const int64_t m = int64_t(p) + int64_t(q) * std::max(S, 0);
    if (m + 1 > kMaxShownOrder) return 1;
    *order = int32_t(m);
    a->assign(size_t((m + 1) * (m + 2) / 2), 0.0);
    std::vector<double> ginv(size_t(q) * (q + 1) / 2);
    if (q > 0) {
        s->entries.build_g(s, s->g_matrix);
        std::copy(s->g_matrix, s->g_matrix + ginv.size(), ginv.begin());
        kor_packed_ginverse(ginv.data(), q,
                            ctx->singular_tol > 0 ? ctx->singular_tol : kDefaultTolerance, nullptr);
    }
    const int32_t width = p + q + 1;
    std::vector<double> r, wrow, rw;
    std::vector<int64_t> where(static_cast<size_t>(width));
    for (int32_t i = 0; i < std::max(S, 1); ++i) {
        s->subject_index = i;
        if (s->entries.load_subject_rows(s) != 0) return 1;
        const int32_t n = s->rows.n;
        if (n == 0) continue;
        r.assign(size_t(n) * (n + 1) / 2, 0.0);
        s->entries.build_subject_r(s, r.data());
        kor_packed_ginverse(r.data(), n, kDefaultTolerance, nullptr);
        // The subject's [X Z y] by rows, and R^-1 [X Z y].
        wrow.assign(size_t(n) * width, 0.0);
        for (int32_t k = 0; k < n; ++k) {
            double* row = wrow.data() + size_t(k) * width;
            for (int32_t j = 0; j < p; ++j) row[j] = s->rows.x[int64_t(k) * p + j];
            for (int32_t u = 0; u < q && s->rows.z; ++u) row[p + u] = s->rows.z[int64_t(k) * q + u];
            row[p + q] = s->rows.y[k];
        }
        rw.assign(size_t(n) * width, 0.0);
        for (int32_t k = 0; k < n; ++k)
            for (int32_t l = 0; l < n; ++l) {
                const double rkl = r[size_t(pk(k, l))];
                if (rkl == 0) continue;
                for (int32_t j = 0; j < width; ++j)
                    rw[size_t(k) * width + j] += rkl * wrow[size_t(l) * width + j];
            }
        for (int32_t j = 0; j < width; ++j)
            where[size_t(j)] = j < p ? j : j < p + q ? p + int64_t(q) * i + (j - p) : m;
        for (int32_t x = 0; x < width; ++x)
            for (int32_t y = 0; y <= x; ++y) {
                double v = 0;
                for (int32_t k = 0; k < n; ++k)
                    v += wrow[size_t(k) * width + x] * rw[size_t(k) * width + y];
                (*a)[size_t(pk(where[size_t(x)], where[size_t(y)]))] += v;
            }
    }
    for (int32_t i = 0; q > 0 && i < S; ++i)
        for (int32_t u = 0; u < q; ++u)
            for (int32_t v = 0; v <= u; ++v)
                (*a)[size_t(pk(p + int64_t(q) * i + u, p + int64_t(q) * i + v))] +=
                    ginv[size_t(pk(u, v))];
    return 0;
}

int32_t kor_solve_built_mmeq(std::vector<double>* a, int32_t m, double tol) {
    std::vector<double> d0(static_cast<size_t>(m)), work(static_cast<size_t>(m + 1));
    std::vector<char> mask(static_cast<size_t>(m + 1), nm::kPivotUnswept);
    for (int32_t i = 0; i < m; ++i) d0[size_t(i)] = (*a)[size_t(pk(i, i))];
    int32_t rank = 0;
    for (int32_t k = 0; k < m; ++k) {
        const double lim = d0[size_t(k)] > 0 ? tol * d0[size_t(k)] : tol;
        if (nm::sweep_kernel(a->data(), k, m + 1, mask.data(), work.data(), lim) ==
            nm::kSweepDone) {
            ++rank;
            continue;
        }
        // An aliased column: no part in the inverse nor the solution.
        for (int32_t j = 0; j <= m; ++j) (*a)[size_t(pk(k, j))] = 0;
    }
    return rank;
}

namespace {

// Under SPARSE the equations of the whole group are one system, held in
// sparse form: the table gathers its rows, and the solution comes from
// solves with its factor.
void sparse_mmeq_tables(KorFitContext* ctx) {
    KorEstimationState* s = ctx->estimation;
    const int32_t q = kor_sparse_g(s, nullptr), m = s->fixed_count + q;
    if (q < 0 || m + 1 > kMaxShownOrder) return;
    std::vector<double> a(size_t(m + 1) * size_t(m + 2) / 2);
    if (ctx->print_mmeq && kor_sparse_mmeq(s, a.data()) == 0) mmeq_table(ctx, a, m, q, 1, false);
    if (ctx->print_mmeqsol && kor_sparse_mmeq_solution(s, a.data()) == 0) mmeq_table(ctx, a, m, q, 1, true);
}

}  // namespace

void kor_mmeq_tables(KorFitContext* ctx) {
    if (!ctx->print_mmeq && !ctx->print_mmeqsol) return;
    if (!ctx->setup || !ctx->table_writer || !ctx->table_writer->manager) return;
    KorEstimationState* s = ctx->estimation;
    if (s && s->fit_done && s->sparse_route != nullptr) {
        sparse_mmeq_tables(ctx);
        return;
    }
    std::vector<double> a;
    int32_t m = 0;
    if (kor_build_mmeq(ctx, &a, &m) != 0) return;
    const int32_t q = s->subject_random_count, S = s->subject_count;
    if (ctx->print_mmeq) mmeq_table(ctx, a, m, q, S, false);
    if (!ctx->print_mmeqsol) return;
    kor_solve_built_mmeq(&a, m, ctx->singular_tol > 0 ? ctx->singular_tol : kDefaultTolerance);
    mmeq_table(ctx, a, m, q, S, true);
}
