// The Coef table of a linear combination; see kor_coef_table.h.
#include "korvel/inference/kor_coef_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/inference/kor_row_labels.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_table_writer.h"

namespace {
constexpr int32_t kMsgRowHeader = 244;  // "Row%d"
constexpr int32_t kMsgLMatrix = 320;
// Coefficients below this magnitude are shown as 0.
constexpr double kDisplayTolerance = 1e-12;
}  // namespace

// Works in two passes: columns are declared first, each bound to the address of one element of
// cells, then every coefficient column becomes a table row by refilling cells and emitting. With
// missing records, k <= 0 or a size mismatch it returns before any output and leaves *counter
// unchanged.
void kor_coef_table(KorFitContext* ctx, int32_t title_message, const std::string& label, int32_t k,
                    const std::vector<double>& lb, const std::vector<double>* lr, int32_t* counter) {
    KorEstimationState* s = ctx->estimation;
    KorSetupState* st = ctx->setup;
    KorTableWriter* w = ctx->table_writer;
    if (!s || !st || !w || !w->manager || k <= 0) return;
    const int32_t p = s->fixed_count;
    // Without lr both q and S are 0, so only the fixed columns are listed. With lr, a subject
    // count of 0 still means one block.
    const int32_t q = lr ? s->subject_random_count : 0;
    const int32_t S = lr ? std::max(s->subject_count, 1) : 0;
    // The loops below index lb and lr without further checks, so both must match exactly; the
    // products are taken in 64 bits so that they cannot overflow.
    if (int64_t(lb.size()) != int64_t(k) * p) return;
    if (lr && int64_t(lr->size()) != int64_t(k) * S * q) return;
    std::vector<KorColumnLabel> columns = kor_fixed_column_labels(st, p);
    const std::vector<KorColumnLabel> random = kor_random_column_labels(ctx, q);
    // Repeats the q random labels per subject, in the block order of lr; blank labels keep the
    // positions aligned when there are none.
    for (int32_t i = 0; i < S; ++i)
        for (int32_t u = 0; u < q; ++u)
            columns.push_back(random.empty() ? KorColumnLabel{} : random[size_t(u)]);
    KorRowLabels labels;
    kor_labels_init(&labels, st, columns, 6);
    if (lr) kor_labels_init_subjects(&labels, ctx, S, q);

    char title[200] = {};
    int32_t n = hostFormatMessage(title, int32_t(sizeof title) - 1, kCatalogueKorvel, title_message);
    n = std::clamp(n, 0, int32_t(sizeof title) - 1);
    std::string text(title, size_t(n));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    text += " " + label;
    // Sized once here: the table columns hold addresses of these elements, so cells must not be
    // resized before the table is closed.
    std::vector<double> cells(static_cast<size_t>(k));
    std::vector<std::string> names(static_cast<size_t>(k));
    double lmatrix = ++*counter;
    KorTable tb = *kor_tbl_new_table(w, text.c_str(), 0, "Coef");
    kor_tbl_add_num_column(w, &tb, &lmatrix, kMsgLMatrix, "LMatrix");
    kor_labels_add_columns(&labels, w, &tb);
    KorGroupColumn group;
    if (q > 0) kor_group_column_add(&group, ctx, w, &tb);
    // Every row's column with the decimals the whole matrix needs, so that a
    // row of whole numbers lines up with rows of fractions.
    std::vector<double> shown(lb);
    if (lr != nullptr) shown.insert(shown.end(), lr->begin(), lr->end());
    // Rounding noise such as 1e-17 is cleared first so that it does not influence the number of
    // decimals.
    for (double& v : shown)
        if (std::fabs(v) < kDisplayTolerance) v = 0;
    int32_t width = 0;
    const int32_t decimals = kor_matrix_decimals(shown.data(), int64_t(shown.size()), &width);
    for (int32_t j = 0; j < k; ++j) {
        names[size_t(j)] = "Row" + std::to_string(j + 1);
        kor_tbl_add_num_column_t(w, &tb, &cells[size_t(j)], kMsgRowHeader, j + 1, names[size_t(j)].c_str(),
                                 "Row", decimals, width);
    }
    kor_tbl_end_columns(w, &tb);
    kor_tbl_bind_template(w, &tb, "Vell.Korvel.Coef");
    for (size_t c = 0; c < columns.size(); ++c) {
        kor_labels_set(&labels, columns[c]);
        // Splits the offset past the fixed columns into subject and effect: with p = 3 and q = 2,
        // c = 6 has offset 3, giving subject 1, effect 1 (both from 0).
        if (int32_t(c) >= p)
            kor_labels_set_subject(&labels, int32_t((c - size_t(p)) / size_t(q)),
                                   int32_t((c - size_t(p)) % size_t(q)));
        kor_group_column_set(&group, int32_t(c) < p ? -1 : int32_t((c - size_t(p)) % size_t(q)));
        for (int32_t j = 0; j < k; ++j) {
            if (int32_t(c) < p) {
                cells[size_t(j)] = lb[size_t(j) * p + c];
            } else {
                // Each row of lr spans S * q values: with S = 2 and q = 2, row 1 at offset 3 is
                // element 7.
                const size_t at = c - size_t(p);
                cells[size_t(j)] = (*lr)[size_t(j) * S * q + at];
            }
        }
        // The earlier clearing changed only the copy in shown, so the emitted values need it too.
        for (double& v : cells)
            if (std::fabs(v) < kDisplayTolerance) v = 0;
        kor_tbl_emit_row(w, &tb);
    }
    kor_tbl_close_table(w, &tb);
}
