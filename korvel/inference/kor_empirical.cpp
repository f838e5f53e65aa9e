// The empirical (sandwich) covariance of the fixed-effects solution, PROC
// option EMPIRICAL: with C the model-based covariance and r_i = y_i - X_i b
// of subject i,
//   C_E = C (sum_i X_i'V_i^-1 r_i r_i' V_i^-1 X_i) C,
// which replaces C for every table and statistic after the fit.
#include <algorithm>
#include <vector>

#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_linear.h"
#include "korvel/inference/kor_inference.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_statement_options.h"

namespace {
constexpr int kProcFlagEmpirical = 20;
using kor_linear::pk;
}  // namespace

int32_t kor_empirical_covb(KorFitContext* ctx) {
    KorEstimationState* s = ctx->estimation;
    const KorSetupState* st = ctx->setup;
    if (!s || !st || !s->fit_done || !s->xvx_inverse || !s->fixed_solution || !s->entries.load_subject_rows)
        return 1;
    if (!kor_flag(st->proc_node, kProcFlagEmpirical)) return 0;
    const int32_t p = s->fixed_count;
    std::vector<double> meat(size_t(p) * p, 0.0), vinv, w, g(static_cast<size_t>(p));
    for (int32_t i = 0; i < std::max(s->subject_count, 1); ++i) {
        s->subject_index = i;
        if (s->entries.load_subject_rows(s) != 0) return 1;
        const int32_t n = s->rows.n;
        if (n == 0) continue;
        if (kor_factor_subject_v(s) != 0) return 1;
        vinv.resize(size_t(n) * n);
        kor_linear::inverse_from_factor(s->v_matrix, n, vinv.data());
        // w = V^-1 r, g = X' w.
        w.assign(size_t(n), 0.0);
        for (int32_t a = 0; a < n; ++a) {
            double fit = 0;
            for (int32_t j = 0; j < p; ++j) fit += s->rows.x[int64_t(a) * p + j] * s->fixed_solution[j];
            const double r = s->rows.y[a] - fit;
            for (int32_t b = 0; b < n; ++b) w[size_t(b)] += vinv[size_t(b) * n + a] * r;
        }
        std::fill(g.begin(), g.end(), 0.0);
        for (int32_t a = 0; a < n; ++a)
            for (int32_t j = 0; j < p; ++j) g[size_t(j)] += s->rows.x[int64_t(a) * p + j] * w[size_t(a)];
        for (int32_t j = 0; j < p; ++j)
            for (int32_t k = 0; k < p; ++k) meat[size_t(j) * p + k] += g[size_t(j)] * g[size_t(k)];
    }
    // C M C into the packed covariance.
    std::vector<double> c(size_t(p) * p), cm(size_t(p) * p, 0.0);
    for (int32_t j = 0; j < p; ++j)
        for (int32_t k = 0; k < p; ++k) c[size_t(j) * p + k] = s->xvx_inverse[pk(j, k)];
    for (int32_t j = 0; j < p; ++j)
        for (int32_t m = 0; m < p; ++m) {
            const double cjm = c[size_t(j) * p + m];
            if (cjm == 0) continue;
            for (int32_t k = 0; k < p; ++k) cm[size_t(j) * p + k] += cjm * meat[size_t(m) * p + k];
        }
    for (int32_t j = 0; j < p; ++j)
        for (int32_t k = 0; k <= j; ++k) {
            double v = 0;
            for (int32_t m = 0; m < p; ++m) v += cm[size_t(j) * p + m] * c[size_t(m) * p + k];
            s->xvx_inverse[pk(j, k)] = v;
        }
    return 0;
}
