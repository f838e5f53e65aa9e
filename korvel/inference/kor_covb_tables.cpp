// The covariance tables of the fixed-effects solution: CovB (its covariance,
// the adjusted one under Kenward-Roger), CorrB (the correlations) and InvCovB
// (the inverse of the covariance bordered by the response: X'V^-1[X y] for a
// model-based covariance of full rank).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_lcomb.h"
#include "korvel/inference/kor_inference.h"
#include "korvel/inference/kor_row_labels.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_statement_options.h"
#include "korvel/records/kor_table_writer.h"

namespace {

constexpr int32_t kMsgRow = 245;
constexpr int32_t kMsgCol = 247;
constexpr int32_t kMsgCovB = 263;
constexpr int32_t kMsgCorrB = 265;
constexpr int32_t kMsgCovBEmpirical = 264;
constexpr int32_t kMsgCorrBEmpirical = 266;
constexpr int kProcFlagEmpirical = 20;
constexpr int32_t kMsgInvCovB = 267;
constexpr double kDefaultTolerance = 1.110223024625157e-12;

inline int64_t pk(int64_t i, int64_t j) {
    return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

enum class Kind { CovB, CorrB, InvCovB };

// The displayed matrix (order n, packed) of the table kind.
std::vector<double> table_matrix(const KorEstimationState* s, Kind kind, double tol,
                                 double sweep_tol) {
    const int32_t p = s->fixed_count;
    const double* c = s->xvx_inverse;
    std::vector<double> m(c, c + p * (p + 1) / 2);
    if (kind == Kind::CorrB) {
        std::vector<double> root(static_cast<size_t>(p));
        for (int32_t i = 0; i < p; ++i) {
            const double v = c[pk(i, i)];
            root[size_t(i)] = v < sweep_tol || !(v > 0) ? 0 : std::sqrt(v);
        }
        for (int32_t i = 0; i < p; ++i)
            for (int32_t j = 0; j <= i; ++j) {
                double r = 0;
                if (i == j)
                    r = 1;
                else if (root[size_t(i)] != 0 && root[size_t(j)] != 0)
                    r = c[pk(i, j)] / root[size_t(i)] / root[size_t(j)];
                if (std::fabs(r) < tol) r = 0;
                m[size_t(pk(i, j))] = std::clamp(r, -1.0, 1.0);
            }
        return m;
    }
    if (kind == Kind::CovB) return m;
    // InvCovB: [C^- , C^- b; b'C^-, b'C^- b + r'V^-1 r] of order p + 1.
    kor_packed_ginverse(m.data(), p, tol, nullptr);
    std::vector<double> out(static_cast<size_t>(p + 1) * (p + 2) / 2);
    for (int64_t x = 0; x < int64_t(m.size()); ++x) out[size_t(x)] = m[size_t(x)];
    double bcb = 0;
    for (int32_t i = 0; i < p; ++i) {
        double v = 0;
        for (int32_t j = 0; j < p; ++j) v += m[size_t(pk(i, j))] * s->fixed_solution[j];
        out[size_t(pk(p, i))] = v;
        bcb += v * s->fixed_solution[i];
    }
    out[size_t(pk(p, p))] = bcb + s->residual_quad_sum;
    return out;
}

void matrix_table(KorFitContext* ctx, Kind kind) {
    KorEstimationState* s = ctx->estimation;
    KorSetupState* st = ctx->setup;
    KorTableWriter* w = ctx->table_writer;
    const int32_t p = s->fixed_count;
    const double tol = ctx->singular_tol > 0 ? ctx->singular_tol : kDefaultTolerance;
    const double sweep_tol = ctx->sweep_tol > 0 ? ctx->sweep_tol : tol;
    const std::vector<double> m = table_matrix(s, kind, tol, sweep_tol);
    const int32_t n = kind == Kind::InvCovB ? p + 1 : p;
    std::vector<KorColumnLabel> columns = kor_fixed_column_labels(st, p);
    if (kind == Kind::InvCovB) columns.push_back({-1, 0, st->response_name});
    KorRowLabels labels;
    kor_labels_init(&labels, st, columns, 6);

    static const char* const kNames[] = {"CovB", "CorrB", "InvCovB"};
    // The empirical covariance has labels of its own.
    const bool empirical = kor_flag(st->proc_node, kProcFlagEmpirical);
    const int32_t labels_of[] = {empirical ? kMsgCovBEmpirical : kMsgCovB,
                                 empirical ? kMsgCorrBEmpirical : kMsgCorrB, kMsgInvCovB};
    const int32_t k = static_cast<int32_t>(kind);
    // An integer, so that the listing repeats Row and the label columns
    // after it in every panel of a wide matrix.
    int32_t row = 0;
    std::vector<double> cells(static_cast<size_t>(n));
    std::vector<std::string> names(static_cast<size_t>(n));
    KorTable* tb = kor_tbl_new_table(w, nullptr, labels_of[k], kNames[k]);
    kor_tbl_add_int_column(w, tb, &row, kMsgRow, "Row");
    kor_labels_add_columns(&labels, w, tb);
    // The cells as shown (round-off below the tolerance as 0); the column of
    // an aliased parameter, all zeros, takes the decimals of the others.
    std::vector<double> shown(m.size());
    for (size_t e = 0; e < m.size(); ++e) shown[e] = std::fabs(m[e]) < tol ? 0 : m[e];
    std::vector<int32_t> decimals, widths;
    kor_matrix_column_formats(shown.data(), n, &decimals, &widths);
    for (int32_t j = 0; j < n; ++j) {
        names[size_t(j)] = "Col" + std::to_string(j + 1);
        kor_tbl_add_num_column_t(w, tb, &cells[size_t(j)], kMsgCol, j + 1, names[size_t(j)].c_str(), "Col",
                                 decimals[size_t(j)], widths[size_t(j)]);
    }
    kor_tbl_end_columns(w, tb);
    kor_tbl_bind_template(w, tb, (std::string("Vell.Korvel.") + kNames[k]).c_str());
    for (int32_t i = 0; i < n; ++i) {
        kor_labels_set(&labels, columns[size_t(i)]);
        row = i + 1;
        for (int32_t j = 0; j < n; ++j) cells[size_t(j)] = shown[size_t(pk(i, j))];
        kor_tbl_emit_row(w, tb);
    }
    kor_tbl_close_table(w, tb);
}

}  // namespace

void kor_covb_tables(KorFitContext* ctx) {
    KorEstimationState* s = ctx->estimation;
    if (!s || !ctx->setup || !ctx->table_writer || !ctx->table_writer->manager || !s->xvx_inverse)
        return;
    if (ctx->print_covb) matrix_table(ctx, Kind::CovB);
    if (ctx->print_covbi) matrix_table(ctx, Kind::InvCovB);
    if (ctx->print_corrb) matrix_table(ctx, Kind::CorrB);
}
