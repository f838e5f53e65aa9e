// The tables of the likelihood summary; see kor_fit_statistics.h.
#include <algorithm>
#include <vector>

#include "korvel/inference/kor_fit_statistics.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_table_writer.h"

namespace {

// Message numbers of catalogue 337 (labels and headers).
constexpr int32_t kMsgDescrHeader = 12;
constexpr int32_t kMsgValueHeader = 13;
constexpr int32_t kMsgFitStatsLabel = 48;
constexpr int32_t kMsgM2ResLL = 49;
constexpr int32_t kMsgM2LL = 50;
constexpr int32_t kMsgLrtParmsLabel = 54;
constexpr int32_t kMsgLrtNullLabel = 55;
constexpr int32_t kMsgDfHeader = 262;
constexpr int32_t kMsgChiSqHeader = 363;
constexpr int32_t kMsgProbChiSqHeader = 365;
constexpr int32_t kMsgAic = 447;
constexpr int32_t kMsgAicc = 448;
constexpr int32_t kMsgBic = 449;
constexpr int32_t kMsgInfoCritLabel = 450;
constexpr int32_t kMsgInfoCritFirstHeader = 451;  // 451 .. 457: Neg2LogLike .. CAIC
constexpr int32_t kMsgRankX = 851;
constexpr int32_t kMsgRankXZ = 853;

}  // namespace

// Each table is built in the same order: create, add columns, end columns, bind the template, emit
// rows, close. The columns are given addresses of local variables, and a row is made by changing
// those variables before the emit call, so the variables and buffers must stay in place until the
// table is closed.
void kor_write_fit_statistics_tables(KorFitContext* ctx, const KorFitStatsInput& in,
                                     const KorFitStatsValues& v, int32_t ranks, double rank_x,
                                     double rank_xz, int32_t ic) {
    KorTableWriter* w = ctx->table_writer;
    // Without a table writer or its manager nothing is written, and the caller is not told.
    if (w == nullptr || w->manager == nullptr) return;

    // FitStatistics: the description column is as wide as its longest label.
    const int32_t labels[] = {in.reml ? kMsgM2ResLL : kMsgM2LL, kMsgAic, kMsgAicc, kMsgBic};
    std::vector<char> probe(256);
    // 25 is the least width; a longer label, measured by formatting it into the probe buffer,
    // widens the column.
    int32_t width = 25;
    for (int32_t m : labels)
        width = std::max(width, kor_format_message(probe.data(), int32_t(probe.size()), m));
    // The column keeps a pointer into this buffer, so its size is settled before the column is
    // added and it is not resized afterwards.
    std::vector<char> descr(size_t(width) + 1, ' ');
    double value = 0;
    KorTable* t = kor_tbl_new_table(w, nullptr, kMsgFitStatsLabel, "FitStatistics");
    kor_tbl_add_text_column(w, t, width, descr.data(), kMsgDescrHeader, "Descr");
    kor_tbl_add_num_column(w, t, &value, kMsgValueHeader, "Value");
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, "Vell.Korvel.FitStatistics");
    const double values[] = {v.m2ll, v.aic, v.aicc, v.bic};
    for (int i = 0; i < 4; ++i) {
        kor_format_message(descr.data(), width, labels[i]);
        value = values[i];
        kor_tbl_emit_row(w, t);
    }
    kor_tbl_close_table(w, t);

    if (ranks) {
        std::vector<char> rdescr(41, ' ');
        // The label is passed as text with message number 0, where the other tables pass a null
        // text and a catalogue number.
        t = kor_tbl_new_table(w, "Ranks", 0, "Ranks");
        kor_tbl_add_text_column(w, t, 16, rdescr.data(), kMsgDescrHeader, "Descr");
        kor_tbl_add_num_column(w, t, &value, kMsgValueHeader, "Value");
        kor_tbl_end_columns(w, t);
        kor_tbl_bind_template(w, t, "Vell.Korvel.Ranks");
        if (rank_x >= 0) {
            kor_format_message(rdescr.data(), 30, kMsgRankX);
            value = rank_x;
            kor_tbl_emit_row(w, t);
        }
        // A negative rank means there is none to show: the caller passes -1 without RANDOM columns
        // or when the rank increments fail, and the row is then left out.
        if (rank_xz >= 0) {
            kor_format_message(rdescr.data(), 30, kMsgRankXZ);
            value = rank_xz;
            kor_tbl_emit_row(w, t);
        }
        kor_tbl_close_table(w, t);
    }

    if (v.lrt_written) {
        double df = v.lrt_df, chisq = v.lrt_chisq, p = v.lrt_p;
        // One PARMS statement is enough to switch the label from the null-model wording to the
        // PARMS wording.
        t = kor_tbl_new_table(
            w, nullptr, in.parms_statements > 0 ? kMsgLrtParmsLabel : kMsgLrtNullLabel, "LRT");
        kor_tbl_add_num_column(w, t, &df, kMsgDfHeader, "DF");
        kor_tbl_add_num_column(w, t, &chisq, kMsgChiSqHeader, "ChiSq");
        kor_tbl_add_num_column(w, t, &p, kMsgProbChiSqHeader, "ProbChiSq");
        kor_tbl_end_columns(w, t);
        kor_tbl_bind_template(w, t, "Vell.Korvel.LRT");
        kor_tbl_emit_row(w, t);
        kor_tbl_close_table(w, t);
    }

    if (ic) {
        // Cells, names and message numbers run in parallel, so a change of order must be made in
        // all three: index 4 is HQIC with header 455, ahead of BIC with 456.
        double cells[7] = {v.m2ll, v.parms, v.aic, v.aicc, v.hqic, v.bic, v.caic};
        const char* names[7] = {"Neg2LogLike", "Parms", "AIC", "AICC", "HQIC", "BIC", "CAIC"};
        t = kor_tbl_new_table(w, nullptr, kMsgInfoCritLabel, "InfoCrit");
        for (int i = 0; i < 7; ++i)
            kor_tbl_add_num_column(w, t, &cells[i], kMsgInfoCritFirstHeader + i, names[i]);
        kor_tbl_end_columns(w, t);
        kor_tbl_bind_template(w, t, "Vell.Korvel.InfoCrit");
        // All seven statistics form a single row here, one column each, whereas FitStatistics
        // gives each statistic its own row.
        kor_tbl_emit_row(w, t);
        kor_tbl_close_table(w, t);
    }
}
