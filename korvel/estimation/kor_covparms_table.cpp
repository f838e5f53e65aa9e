// Names of the covariance parameters and the CovParms table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "korvel/driver/kor_table_writer.h"
#include "korvel/estimation/kor_covparms.h"
#include "korvel/estimation/kor_fit.h"

int32_t kor_covparm_name(const KorEstimationState* s, int32_t a, char* buffer, int32_t length) {
    if (length <= 0) return 0;
    std::memset(buffer, ' ', static_cast<std::size_t>(length));
    char text[32] = "Residual";
    if (a != s->residual_index) {
        for (int32_t i = 0; i < s->structure_count; ++i) {
            const KorEstStructure& st = s->structures[i];
            const int32_t n = a - st.first_parm;
            if (n < 0 || n >= st.parm_count) continue;
            const bool variance = n == 0 && st.leading_variance;
            switch (st.type) {
                case kKorCovVC:
                    std::snprintf(text, sizeof text, "%s", "Variance");
                    break;
                case kKorCovCS:
                    std::snprintf(text, sizeof text, "%s", variance ? "Variance" : "CS");
                    break;
                case kKorCovUN: {
                    int32_t row = 0;
                    while ((row + 1) * (row + 2) / 2 <= n) ++row;
                    std::snprintf(text, sizeof text, "UN(%d,%d)", row + 1,
                                  n - row * (row + 1) / 2 + 1);
                    break;
                }
                case kKorCovAR1:
                    std::snprintf(text, sizeof text, "%s", variance ? "Variance" : "AR(1)");
                    break;
                default:
                    text[0] = '\0';
                    break;
            }
        }
    }
    const int32_t used = std::min<int32_t>(
        static_cast<int32_t>(std::min<std::size_t>(std::strlen(text), 16)), length);
    std::memcpy(buffer, text, static_cast<std::size_t>(used));
    return used + 1;
}

void covparms_table(KorEstimationState* s, KorTableWriter* w, const double* estimates,
                    const char* subject, int32_t subject_length) {
    if (w == nullptr) return;
    const int32_t k = s->cov_parm_count;
    int32_t width = 1;
    std::vector<char> probe(32);
    for (int32_t a = 0; a < k; ++a)
        width = std::max(width, kor_covparm_name(s, a, probe.data(), 32) - 1);
    std::vector<char> name(static_cast<std::size_t>(width), ' ');
    const int32_t subject_width = std::max(subject_length, 1);
    std::vector<char> subject_text(static_cast<std::size_t>(subject_width), ' ');
    double estimate = 0;
    KorTable* t = kor_tbl_new_table(
        w, nullptr, s->fit_done ? kMsgCovParmsLabel : kMsgCovParmsLabelStart, "CovParms");
    kor_tbl_add_text_column(w, t, width, name.data(), kMsgCovParmHeader, "CovParm");
    if (subject_length > 0)
        kor_tbl_add_text_column(w, t, subject_width, subject_text.data(), kMsgSubjectHeader,
                                "Subject");
    kor_tbl_add_num_column(w, t, &estimate, kMsgEstimateHeader, "Estimate");
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, "Vell.Korvel.CovParms");
    for (int32_t a = 0; a < k; ++a) {
        kor_covparm_name(s, a, name.data(), width);
        std::fill(subject_text.begin(), subject_text.end(), ' ');
        if (subject_length > 0 && a != s->residual_index)
            std::memcpy(subject_text.data(), subject, static_cast<std::size_t>(subject_length));
        estimate = estimates[a];
        kor_tbl_emit_row(w, t);
    }
    kor_tbl_close_table(w, t);
}
