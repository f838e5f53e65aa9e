// Deletion diagnostics of models without covariance structures: an ordinary
// (possibly weighted) linear model with one variance s2, where leaving out
// a set U of observations has closed forms in the full-data fit alone.
//
// With A = (X'WX)^-, the weighted rows X_U and residuals e_U of the set,
// H = X_U A X_U' and M = I - H (its inverse written M^-):
//   g = M^- e_U (the weighted PRESS residuals), delta = A X_U' g,
//   beta_U = beta - delta,
//   s2_U = ((N - r0) s2 - e_U' M^- e_U) / (N - r0 - d), r0 = rank X (REML) or 0 (ML),
//   CookD = delta' A^- delta / (r s2) = g' H g / (r s2),
//   MDFFITS = delta' C_U^- delta / (r s2_U) = e_U' M^- H e_U / (r s2_U),
//   CovRatio = (s2_U / s2)^r / det M,
//   CovTrace = |tr(A^- C_U) s2_U / s2 - r|, tr(A^- C_U) = r + tr(M^- H),
//   LD = g'g / s2_U - d + (N - r0) log(s2_U / s2),
// where C_U = A + A X_U' M^- X_U A is the g-inverse of the crossproducts
// without the set. A single observation is the case of one row.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/float_utils.h"
#include "common/levelize/classify.h"
#include "common/numeric/exp_pow.h"
#include "common/numeric/sweep_packed.h"
#include "korvel/influence/kor_influence_internal.h"
#include "korvel/records/kor_memory.h"
#include "korvel/records/kor_sparse_rows.h"

namespace kinf {

namespace {

// Whether observation j can be predicted: its design row is complete.
bool predictable(const KorObservation& o) {
    // An observation left out of the fit still qualifies when a missing response is the only
    // obstacle: it belongs to a subject and no effect value is missing, so x'beta can be formed.
    return o.used || (o.response_missing && o.subject >= 0 && !(o.flags & ovr::levelize::kObsEffectMissing));
}

// An unusable weight (zero, negative, missing or infinite) comes back as missing rather than 0,
// and the caller tests for that with isnan before it divides by the weight. Without a WEIGHT
// variable the result is 1 whatever o.w holds.
double weight_of(const KorFullFit& f, const KorObservation& o) {
    if (!f.weighted) return 1;
    return o.w > 0 && std::isfinite(o.w) ? o.w : missing_value();
}

}  // namespace

const double* design_row(const KorSetupState* st, int32_t j, std::vector<double>& buffer) {
    return kor_kept_design_row(st, j, buffer);
}

// Computes x'Ay for a symmetric A stored as a packed triangle; pk is asked for (i, j) on both
// sides of the diagonal. Rows where x is zero are skipped, which saves most of the work for design
// rows of CLASS effects, where few columns are nonzero.
double packed_form(const double* A, const double* x, const double* y, int32_t p) {
    double s = 0;
    for (int32_t i = 0; i < p; ++i) {
        if (x[i] == 0) continue;
        double row = 0;
        for (int32_t j = 0; j < p; ++j) row += A[pk(i, j)] * y[j];
        s += x[i] * row;
    }
    return s;
}

// Writes one table row per selected observation, in data order, using the formulas above with a
// set of one row, so M is the number 1 - h and no matrix is inverted. Observations the fit did not
// use still get a row with what can be known about them.
int32_t influence_single_closed_form(KorInfluenceRun* run) {
    KorInfluenceSpec* items = run->items;
    KorSetupState* st = run->st;
    const KorFullFit& f = run->fit;
    const double t = items->tol;
    const double miss = missing_value();
    const int32_t p = f.p, r = f.rank, n = f.n_used;
    const double s2 = f.s2;
    const bool s2_present = std::isfinite(s2);
    // Stays 0 when s2 is missing or negligible, so the later test cr > t turns Cook's D into
    // missing instead of dividing by almost nothing.
    const double cr = s2_present && s2 > t ? r * s2 : 0;
    // The divisor behind s2, N for ML and N - r for REML, so that s2 * m is the weighted residual
    // sum of squares of the full fit.
    const double m = f.ml ? double(n) : double(n - r);
    KorInfluenceResults& row = run->row;
    std::vector<double> kx(static_cast<size_t>(std::max(p, 1))), row_buffer;
    influence_table(run, KorInfluenceLayout::Single, nullptr);
    const int32_t read = int32_t(st->obs.size());
    for (int32_t j = 0; j < read; ++j) {
        const int32_t c = items->candidate_of[j];
        // In a run over single observations candidate_of holds -1 for not selected, -2 for
        // selected but not used by the fit, and otherwise the observation's own index. Only -1
        // suppresses the row.
        if (c == -1) continue;  // not selected
        const KorObservation& o = st->obs[size_t(j)];
        // The same record serves all rows and the table's columns are bound to it, so it is
        // cleared first; whatever the branches below do not set is then shown as missing.
        influence_results_reset(&row, p);
        row.obs_index = shown_number(items, j);
        row.observed = o.response_missing ? miss : o.y;
        // Here c is -2. Unless only the response is missing, no prediction is possible and the row
        // carries just the number and the observed value.
        if (c < 0 && !(o.response_missing && predictable(o))) {
            kor_tbl_emit_row(run->ctx->table_writer, run->table);
            continue;
        }
        const double* x = design_row(st, j, row_buffer);
        const double w = weight_of(f, o);
        // Start from the full-fit estimates: rows that leave early belong to observations whose
        // removal does not change the fit. The deletion branches further down overwrite them.
        if (items->est && row.estimates) std::copy(f.beta, f.beta + p, row.estimates);
        double yhat = 0;
        for (int32_t i = 0; i < p; ++i) yhat += x[i] * f.beta[i];
        row.predicted = yhat;
        const double full_rmse = s2_present && s2 > t ? std::sqrt(s2) : miss;
        if (std::isnan(w) && s2_present) {
            if (!o.response_missing) row.residual = o.y - yhat;
            row.rmse = full_rmse;
            kor_tbl_emit_row(run->ctx->table_writer, run->table);
            continue;
        }
        // K is (X'WX)^-, already free of s2. Without a usable s2 the leverage is set to 1, which
        // also makes the test on h below fail, so no deletion statistic is computed.
        const double h = s2_present && s2 > t ? w * packed_form(f.K.data(), x, x, p) : 1.0;
        if (o.response_missing) {
            row.leverage = p > 0 ? h : miss;
            row.rmse = full_rmse;
            kor_tbl_emit_row(run->ctx->table_writer, run->table);
            continue;
        }
        const double e = o.y - yhat;
        row.residual = e;
        row.leverage = h;
        // With h at 1 the observation alone determines some combination of the parameters, and 1 -
        // h can no longer serve as a divisor. Example for this branch: e = 2, h = 0.2, w = 1, s2 =
        // 1, m = 10, r = 2 give press = 2 / 0.8 = 2.5, student = 2 / sqrt(0.8) = 2.24 and cook_d =
        // 0.2 * 6.25 / 2 = 0.625.
        if (h < 0.999999999999 && s2_present) {
            const double press = e / (1 - h);
            row.press_residual = press;
            const double root = std::sqrt(s2 * (1 - h) / w);
            if (w > 1.110223024625157e-13 && root > 1.110223024625157e-13) row.student = e / root;
            row.cook_d = cr > t ? w * h * press * press / cr : miss;
            // The residual sum of squares left after the deletion. In the example q = 10 - 4 / 0.8
            // = 5, so s2_del = 5 / 9, rstudent = 3, dffits = sqrt(0.25) * 3 = 1.5 and the
            // likelihood distance is 11.25 - 1 + 10 * log(5 / 9) = 4.37.
            const double q = s2 * m - w * e * e / (1 - h);
            // A degree of freedom must remain after the deletion, and the remaining fit must not
            // be perfect, since the statistics below divide by s2_del or take its logarithm.
            // Otherwise they keep the missing values of the reset.
            if (m > 1 + t && q > t && s2 > t) {
                const double s2_del = q / (m - 1);
                row.rmse = std::sqrt(s2_del);
                row.rstudent = std::sqrt(w / (1 - h)) * e / row.rmse;
                row.dffits = p > 0 ? std::sqrt(h / (1 - h)) * row.rstudent : miss;
                row.cov_ratio = r > 0 ? ovr::numeric::safe_pow(s2_del / s2, r) / (1 - h) : miss;
                row.likelihood_distance = w * (press / row.rmse) * (press / row.rmse) - 1 + m * std::log(s2_del / s2);
            }
            if (items->est && row.estimates) {
                // kx = (X'WX)^- x. The estimates without the observation then need only a multiple
                // of this vector subtracted from beta, not a new solve.
                for (int32_t i = 0; i < p; ++i) {
                    double v = 0;
                    for (int32_t l = 0; l < p; ++l) v += f.K[size_t(pk(i, l))] * x[l];
                    kx[size_t(i)] = v;
                }
                for (int32_t i = 0; i < p; ++i) row.estimates[i] = f.beta[i] - kx[size_t(i)] * (w * e / (1 - h));
            }
            // Without fixed effects h is 0; the formulas above needed that number, but the column
            // shows missing.
            if (p == 0) row.leverage = miss;
        } else if (items->est && row.estimates) {
            // The parameters cannot be re-estimated without this observation, so the full-fit
            // values copied earlier must not remain in the row.
            for (int32_t i = 0; i < p; ++i) row.estimates[i] = miss;
        }
        kor_tbl_emit_row(run->ctx->table_writer, run->table);
        // Counted after the row is written, from the values still in the record: a row has
        // statistics when its Cook's D is present. The largest likelihood distance is collected
        // over the whole run.
        if (!std::isnan(row.cook_d)) ++items->sets_with_statistics;
        if (!std::isnan(row.likelihood_distance)) items->max_ld = std::max(items->max_ld, row.likelihood_distance);
    }
    influence_table_close(run);
    return 0;
}

namespace {

// Work of one deletion set of at most m_max observations.
struct SetWork {
    std::vector<double> xu;      // m x p weighted rows
    std::vector<double> xraw;    // m x p rows as stored
    std::vector<double> eu;      // m weighted residuals
    std::vector<double> sw;      // m square roots of the weights
    std::vector<double> ax;      // m x p: A x_i
    std::vector<double> minv;    // packed m: M, then M^-
    // Kept apart from minv because that array is overwritten by the inverse while H is still
    // needed for the traces and quadratic forms. Its stride is the size of the current set, not
    // the size allocated.
    std::vector<double> h;       // dense m x m: H
    std::vector<double> g, delta, sweep_work, row_buffer;
    std::vector<char> mask;
    // Sized once for the largest set and reused for smaller ones, so set_statistics must refill
    // what it reads for each set.
    explicit SetWork(int32_t m, int32_t p)
        : xu(size_t(m) * p), xraw(size_t(m) * p), eu(size_t(m)), sw(size_t(m)), ax(size_t(m) * p),
          minv(size_t(m) * (m + 1) / 2), h(size_t(m) * m), g(size_t(m)), delta(size_t(std::max(p, 1))),
          sweep_work(size_t(m)), mask(size_t(m)) {}
};

// The statistics of the set of the m observations `members`; false when
// I - H is singular there (no statistics).
bool set_statistics(KorInfluenceRun* run, const int32_t* members, int32_t m, SetWork& w) {
    const KorFullFit& f = run->fit;
    const KorSetupState* st = run->st;
    const int32_t p = f.p, r = f.rank, N = f.n_used;
    const double s2 = f.s2, t = run->items->tol;
    const double miss = missing_value();
    KorInfluenceResults& row = run->row;
    // The members must be observations the fit used, because their weight and response enter here
    // without a check; both routes filter them beforehand.
    for (int32_t a = 0; a < m; ++a) {
        const int32_t j = members[a];
        const KorObservation& o = st->obs[size_t(j)];
        const double* x = design_row(st, j, w.row_buffer);
        const double wt = f.weighted ? o.w : 1.0;
        const double root = std::sqrt(wt);
        double yhat = 0;
        for (int32_t i = 0; i < p; ++i) yhat += x[i] * f.beta[i];
        w.sw[size_t(a)] = root;
        w.eu[size_t(a)] = root * (o.y - yhat);
        for (int32_t i = 0; i < p; ++i) {
            // The row is kept twice: unweighted for the deleted residuals on the response scale,
            // and times the root of the weight for H.
            w.xraw[size_t(a) * p + i] = x[i];
            w.xu[size_t(a) * p + i] = root * x[i];
        }
        for (int32_t i = 0; i < p; ++i) {
            double v = 0;
            for (int32_t l = 0; l < p; ++l) v += f.K[size_t(pk(i, l))] * w.xu[size_t(a) * p + l];
            w.ax[size_t(a) * p + i] = v;
        }
    }
    // H and M = I - H.
    for (int32_t a = 0; a < m; ++a)
        for (int32_t b = 0; b <= a; ++b) {
            // Only the lower triangle is computed and then mirrored into the dense H; the packed M
            // takes each pair once. ax already holds A x_b, so an element of H is a single dot
            // product.
            double v = 0;
            for (int32_t i = 0; i < p; ++i) v += w.xu[size_t(a) * p + i] * w.ax[size_t(b) * p + i];
            w.h[size_t(a) * m + b] = w.h[size_t(b) * m + a] = v;
            w.minv[size_t(pk(a, b))] = (a == b ? 1.0 : 0.0) - v;
        }
    int32_t d = 0;
    double log_det = 0;
    if (m == 1) {
        // The one-row case of the inversion. If 1 - h is not above the tolerance, d stays 0 and
        // the set is later reported as singular.
        if (w.minv[0] > t) {
            log_det = std::log(w.minv[0]);
            w.minv[0] = 1 / w.minv[0];
            d = 1;
        }
    } else {
        // The mask still holds the marks of the previous set, so it has to be cleared before the
        // first pivot.
        std::fill(w.mask.begin(), w.mask.end(), ovr::numeric::kPivotUnswept);
        for (int32_t a = 0; a < m; ++a) {
            // The pivot is read before the sweep replaces it, because the product of the pivots is
            // det M. With M = [0.8 -0.2; -0.2 0.8] the pivots are 0.8 and 0.8 - 0.04 / 0.8 = 0.75,
            // whose product 0.6 equals 0.64 - 0.04.
            const double piv = w.minv[size_t(pk(a, a))];
            // Pivots relative to the diagonal of I - H, which is at most 1.
            if (ovr::numeric::sweep_kernel(w.minv.data(), a, m, w.mask.data(), w.sweep_work.data(),
                                           run->ctx->singular_tol > 0 ? run->ctx->singular_tol : 1e-12) ==
                ovr::numeric::kSweepDone) {
                log_det += std::log(std::fabs(piv));
                ++d;
            }
        }
    }
    const double r0 = f.ml ? 0 : r;
    // For REML, deleting m rows lowers the rank of X by m - d, so N - m - (r - (m - d)) reduces to
    // N - d - r. With N = 20, r = 4, m = 3, d = 2 both forms give 14.
    const double n_df = f.ml ? double(N - m) : double(N - d - r);
    double eme = 0;
    for (int32_t a = 0; a < m; ++a)
        for (int32_t b = 0; b < m; ++b) eme += w.eu[size_t(a)] * w.minv[size_t(pk(a, b))] * w.eu[size_t(b)];
    double s2u = miss;
    if (n_df > t && std::isfinite(s2)) {
        // eme is e_U' M^- e_U, the drop in the residual sum of squares when the set leaves. A
        // result that is not positive leaves rmse missing, which the code below uses as the sign
        // that s2_U is unusable.
        s2u = ((N - r0) * s2 - eme) / n_df;
        row.rmse = s2u > 1e-300 ? std::sqrt(s2u) : miss;
    }
    // By now row.rmse may already be set, so a caller that still shows the row must clear it.
    if (d < m) return false;
    for (int32_t a = 0; a < m; ++a) {
        double v = 0;
        for (int32_t b = 0; b < m; ++b) v += w.minv[size_t(pk(a, b))] * w.eu[size_t(b)];
        w.g[size_t(a)] = v;
    }
    for (int32_t i = 0; i < p; ++i) {
        double v = 0;
        for (int32_t a = 0; a < m; ++a) v += w.ax[size_t(a) * p + i] * w.g[size_t(a)];
        w.delta[size_t(i)] = v;
    }
    double press = 0, wsum = 0, ghg = 0, trace_mh = 0, emhe = 0;
    for (int32_t a = 0; a < m; ++a) {
        double xd = 0;
        for (int32_t i = 0; i < p; ++i) xd += w.xraw[size_t(a) * p + i] * w.delta[size_t(i)];
        // The residual under the estimates without the set: y - x'(beta - delta) = (y - x'beta) +
        // x'delta. Dividing by the root of the weight brings eu back to the response scale, so
        // PRESS is a sum of unweighted squares.
        const double raw = w.eu[size_t(a)] / (w.sw[size_t(a)] > 0 ? w.sw[size_t(a)] : 1) + xd;
        press += raw * raw;
        wsum += w.g[size_t(a)] * w.g[size_t(a)];
        double hg = 0, he = 0;
        for (int32_t b = 0; b < m; ++b) {
            hg += w.h[size_t(a) * m + b] * w.g[size_t(b)];
            he += w.h[size_t(a) * m + b] * w.eu[size_t(b)];
            // Adds up the trace of M^- H; H is symmetric, so the order of its indices does not
            // matter.
            trace_mh += w.minv[size_t(pk(a, b))] * w.h[size_t(b) * m + a];
        }
        ghg += w.g[size_t(a)] * hg;
        emhe += w.g[size_t(a)] * he;  // g = M^- e, so g'He = e'M^- H e
    }
    row.press = press;
    if (r != 0 && std::isfinite(s2)) row.cook_d = r * s2 > t ? ghg / (r * s2) : miss;
    if (run->items->est && row.estimates)
        for (int32_t i = 0; i < p; ++i) row.estimates[i] = f.beta[i] - w.delta[size_t(i)];
    // Without s2_U the statistics that need it stay missing, but PRESS, Cook's D and the estimates
    // hold, so the set still counts as evaluated.
    if (std::isnan(row.rmse) || !std::isfinite(s2)) {
        row.cov_ratio = miss;
        return true;
    }
    if (s2 > t && s2u / s2 > t) row.likelihood_distance = wsum / s2u - d + (N - r0) * std::log(s2u / s2);
    // The remaining statistics compare covariance matrices of the fixed effects and have no
    // meaning at rank 0.
    if (r == 0 || !(s2 > t)) return true;
    // For a single row with h = 0.2, r = 2 and s2u / s2 = 5 / 9, the trace of M^- H is 0.2 / 0.8 =
    // 0.25 and the result is |2.25 * 5 / 9 - 2| = 0.75.
    row.cov_trace = std::fabs((r + trace_mh) * s2u / s2 - r);
    row.mdffits = emhe / (s2u * r);
    row.cov_ratio = ovr::numeric::safe_pow(s2u / s2, r) * ovr::numeric::safe_exp(-log_det);
    return true;
}

}  // namespace

// Walks the k-subsets of the candidates, lets evaluate fill run->row for each, and writes only the
// best ranked ones once the search is over. evaluate returns kTupleStop to end the run, another
// negative value to skip the tuple silently, 0 to count it as failed, and a positive value to
// offer its row for keeping.
int32_t influence_tuples(KorInfluenceRun* run, const std::function<int(const int32_t*, int32_t)>& evaluate) {
    KorInfluenceSpec* items = run->items;
    KorSetupState* st = run->st;
    KorTableWriter* tw = run->ctx->table_writer;
    const int32_t p = run->fit.p, k = items->tuple_size;
    // Rows of the kept-tuples table: k candidate numbers, then Nobs, (Iter),
    // PRESS, CookD, MDFFITS, CovRatio, CovTrace, (the four statistics of the
    // covariance parameters), RMSE, LD, then the estimates.
    const bool iter = run->iter > 0;
    using Field = double KorInfluenceResults::*;
    // This list fixes the column order both when a row is stored and when it is read back. PRESS
    // must stay first and the likelihood distance last, since the ranking column is computed from
    // those two positions.
    std::vector<Field> fields = {&KorInfluenceResults::press, &KorInfluenceResults::cook_d,
                                 &KorInfluenceResults::mdffits, &KorInfluenceResults::cov_ratio,
                                 &KorInfluenceResults::cov_trace};
    if (iter)
        for (Field f : {&KorInfluenceResults::cook_d_cp, &KorInfluenceResults::mdffits_cp,
                        &KorInfluenceResults::cov_ratio_cp, &KorInfluenceResults::cov_trace_cp})
            fields.push_back(f);
    fields.push_back(&KorInfluenceResults::rmse);
    fields.push_back(&KorInfluenceResults::likelihood_distance);
    const int32_t counts = iter ? 2 : 1;  // Nobs (and Iter) before the statistics
    const int32_t kStats = counts + int32_t(fields.size());
    const int32_t estimate_count = p + (iter ? items->cov_count : 0);
    items->keep_row_values = kStats + (items->est ? estimate_count : 0);
    items->max_set_obs = k;
    KorKeepTable keep;
    keep.capacity = items->keep_rows;
    keep.width = items->keep_row_values + k;
    // Ranks by likelihood distance with refits or a profiled variance, else by PRESS. For k = 2
    // without refits or estimates, columns 0 and 1 are the members, 2 is Nobs, 3 PRESS and 9 the
    // likelihood distance.
    keep.rank_column = iter || run->fit.profiled ? k + kStats - 1 : k + counts;
    // One row more than the capacity, for the scratch row; the product is formed in double so that
    // it cannot overflow an int32_t.
    keep.values = static_cast<double*>(kor_alloc(items->pool, double(keep.capacity + 1) * keep.width, sizeof(double)));
    std::vector<int32_t> members(static_cast<size_t>(k)), obs(static_cast<size_t>(k));
    // The combination works directly on the members vector, so each step to the next subset
    // changes what the loop below reads.
    KorCombination comb{members.data(), items->candidates, k};

    char what[64] = {};
    const int32_t wn = kor_format_message(what, int32_t(sizeof what) - 1, iter || run->fit.profiled ? kHdrLd : kHdrPress);
    std::string title(size_t(run->ctx->text_buffer_size > 0 ? run->ctx->text_buffer_size : 256), ' ');
    int32_t wlen = std::clamp(wn, 0, int32_t(sizeof what) - 1);
    while (wlen > 0 && what[wlen - 1] == ' ') --wlen;
    const int32_t tn = hostFormatMessage(title.data(), int32_t(title.size()) - 1, kCatalogueKorvel, kMsgTupleTitle,
                                         k, wlen, what);
    title.resize(size_t(std::clamp(tn, 0, int32_t(title.size()) - 1)));
    influence_table(run, KorInfluenceLayout::Tuples, title.c_str());

    // The loop body runs before the first advance, so at least k candidates must exist; the driver
    // checks this beforehand.
    first_combination(&comb);
    do {
        bool usable = true;
        for (int32_t a = 0; a < k && usable; ++a) {
            // Members are 1-based positions in the candidate list, not observation numbers. With
            // SELECT= 3, 7, 9 the list holds 2, 6, 8, and the subset {1, 3} means the observations
            // with index 2 and 8.
            const int32_t j = items->candidate_of[members[size_t(a)] - 1];
            if (j < 0 || !st->obs[size_t(j)].used) usable = false;
            obs[size_t(a)] = j;
        }
        // In a do-while loop, continue goes to the condition, so the next subset is still
        // produced.
        if (!usable) continue;
        influence_results_reset(&run->row, estimate_count);
        if (items->est && run->row.estimates) std::copy(run->fit.beta, run->fit.beta + p, run->row.estimates);
        run->row.set_obs_count = k;
        const int outcome = evaluate(obs.data(), k);
        // Leaves without writing any kept tuple; for kRouteReported the driver issues no further
        // message and draws no plots.
        if (outcome == kTupleStop) return kRouteReported;
        if (outcome < 0) continue;
        if (outcome == 0) {
            items->failed_tuples += 1;
            continue;
        }
        double* fresh = keep.scratch();
        // Stored as 0-based candidate positions, so candidate_of is applied again when the kept
        // rows are written.
        for (int32_t a = 0; a < k; ++a) fresh[a] = double(members[size_t(a)] - 1);
        const KorInfluenceResults& r = run->row;
        fresh[k] = double(k);
        if (iter) fresh[k + 1] = double(r.iterations);
        for (size_t f = 0; f < fields.size(); ++f) fresh[k + counts + int32_t(f)] = r.*fields[f];
        if (items->est) std::copy(r.estimates, r.estimates + estimate_count, fresh + k + kStats);
        // A tuple whose ranking value is missing is added to failed_tuples here, so the message
        // after the loop covers it as well as the singular sets.
        influence_keep_tuple(&keep, &items->failed_tuples);
    } while (next_combination(&comb));

    if (items->failed_tuples >= 1) hostIssueMessage(kCatalogueKorvel, kMsgFailedTuples, items->failed_tuples, k);
    std::vector<int32_t> numbers(static_cast<size_t>(k));
    for (int32_t i = 0; i < keep.kept; ++i) {
        const double* v = keep.row(i);
        KorInfluenceResults& r = run->row;
        influence_results_reset(&r, estimate_count);
        for (int32_t a = 0; a < k; ++a) {
            // The observation number: one more than the data-pass index.
            const int32_t j = items->candidate_of[int32_t(v[a])];
            numbers[size_t(a)] = j + 1;
            items->tuple_obs_numbers[a] = double(j + 1);
        }
        kor_tuple_text(numbers.data(), k, items->tuple_digits, items->tuple_text, items->tuple_text_width);
        r.set_obs_count = int32_t(v[k]);
        if (iter) r.iterations = int32_t(v[k + 1]);
        for (size_t f = 0; f < fields.size(); ++f) r.*fields[f] = v[k + counts + int32_t(f)];
        if (!std::isnan(r.likelihood_distance)) items->max_ld = std::max(items->max_ld, r.likelihood_distance);
        if (items->est) std::copy(v + k + kStats, v + k + kStats + estimate_count, r.estimates);
        kor_tbl_emit_row(tw, run->table);
    }
    items->sets_with_statistics = keep.kept;
    influence_table_close(run);
    return 0;
}

// The work arrays are allocated once, outside the callback, because the callback runs for each
// usable tuple and all tuples have the same size.
int32_t set_deletion_without_structures(KorInfluenceRun* run) {
    SetWork w(run->items->tuple_size, run->fit.p);
    return influence_tuples(run, [&](const int32_t* obs, int32_t k) {
        return set_statistics(run, obs, k, w) ? 1 : 0;
    });
}

// Groups the observations accepted by member by their level of the effect, keeping data order
// within a level. A false result means that a message was already issued; on success max_set_obs
// gives the size the work arrays need.
bool level_sets(KorInfluenceRun* run, const std::function<bool(int32_t)>& member,
                std::vector<std::vector<int32_t>>* sets) {
    KorInfluenceSpec* items = run->items;
    const int32_t levels = std::max(run->level_count, 0);
    sets->assign(size_t(levels), {});
    for (size_t j = 0; j < run->level_of.size(); ++j) {
        const int32_t l = run->level_of[j];
        if (l < 0 || l >= levels || !member(int32_t(j))) continue;
        // With an effect, SELECT= names levels: selected holds them 0-based, so SELECT= 2 keeps
        // level index 1. Without SELECT= the count is -1 and the filter is off.
        if (items->select_count > 0 &&
            std::find(items->selected, items->selected + items->select_count, l) == items->selected + items->select_count)
            continue;
        (*sets)[size_t(l)].push_back(int32_t(j));
    }
    size_t largest = 0;
    for (const auto& s : *sets) largest = std::max(largest, s.size());
    if (largest == 0) {
        hostIssueMessage(kCatalogueKorvel, items->select_count > 0 ? kMsgNoSelectedLevel : kMsgNoLevel,
                         items->effect_name_len, items->effect_name);
        return false;
    }
    // The statistics of a set work on packed arrays of its order.
    if (double(largest) * (double(largest) + 1) / 2 > 2147483647.0) {
        // The packed triangle must be addressable with int32_t: 65535 observations need 2147450880
        // elements and still fit, 65536 need 2147516416 and do not. The step status is raised,
        // never lowered, before the step ends.
        hostIssueMessage(kCatalogueKorvel, kMsgArrayCount);
        run->ctx->run_status = std::max(run->ctx->run_status, kStepError);
        hostExitStep(run->ctx->run_status, 0);
        return false;
    }
    items->max_set_obs = int32_t(largest);
    items->level_width_count = std::max(items->level_width_count, levels);
    return true;
}

void level_table(KorInfluenceRun* run) {
    KorInfluenceSpec* items = run->items;
    std::string title(256, ' ');
    const int32_t tn = hostFormatMessage(title.data(), int32_t(title.size()) - 1, kCatalogueKorvel, kMsgLevelTitle,
                                         items->effect_name_len, items->effect_name);
    // Cuts the blank-filled buffer to the length actually formatted; the clamp also covers a
    // negative result.
    title.resize(size_t(std::clamp(tn, 0, int32_t(title.size()) - 1)));
    influence_table(run, KorInfluenceLayout::Levels, title.c_str());
}

// Writes one row per nonempty level, deleting those of its observations that the fit used. The
// result 100, when no level has observations to delete, is passed on by the driver as its own
// return value.
int32_t level_deletion_without_structures(KorInfluenceRun* run) {
    KorInfluenceSpec* items = run->items;
    const KorSetupState* st = run->st;
    KorInfluenceResults& row = run->row;
    const int32_t p = run->fit.p;
    const double miss = missing_value();
    // Every observation of a level counts; which of them the fit uses is
    // decided per set.
    std::vector<std::vector<int32_t>> sets;
    if (!level_sets(run, [](int32_t) { return true; }, &sets)) return 100;
    level_table(run);
    SetWork w(items->max_set_obs, p);
    std::vector<int32_t> kept;
    for (size_t l = 0; l < sets.size(); ++l) {
        const std::vector<int32_t>& set = sets[l];
        if (set.empty()) continue;
        influence_results_reset(&row, p);
        row.level_index = int32_t(l) + 1;
        std::memset(run->notes, ' ', sizeof run->notes);
        set_level_text(run, int32_t(l));
        if (items->est && row.estimates) std::copy(run->fit.beta, run->fit.beta + p, row.estimates);
        kept.clear();
        int32_t responses = 0;
        for (const int32_t j : set) {
            const KorObservation& o = st->obs[size_t(j)];
            if (!o.response_missing) ++responses;
            if (o.used && !o.response_missing) kept.push_back(j);
        }
        const int32_t m = int32_t(kept.size());
        // Nothing of this level took part in the fit, so there is nothing to delete: the row gets
        // a count of 0, the notes that say why, and missing estimates instead of the full-fit
        // copy.
        if (m < int32_t(set.size()) && (m == 0 || responses == 0)) {
            if (m == 0) write_note(run, set.size() == 1 ? kNoteObsNotUsed1 : kNoteObsNotUsedMany);
            if (responses == 0) write_note(run, kNoteNoResponse);
            row.set_obs_count = 0;
            if (items->est && row.estimates)
                for (int32_t i = 0; i < p; ++i) row.estimates[i] = miss;
            kor_tbl_emit_row(run->ctx->table_writer, run->table);
            continue;
        }
        row.set_obs_count = m;
        if (!set_statistics(run, kept.data(), m, w)) {
            write_note(run, kNoteSingular);
            // set_statistics may have filled rmse before it found the set singular; the other
            // statistics are still missing from the reset.
            row.cov_ratio = row.rmse = miss;
            if (items->est && row.estimates)
                for (int32_t i = 0; i < p; ++i) row.estimates[i] = miss;
        } else {
            ++items->sets_with_statistics;
            if (!std::isnan(row.likelihood_distance)) items->max_ld = std::max(items->max_ld, row.likelihood_distance);
        }
        kor_tbl_emit_row(run->ctx->table_writer, run->table);
    }
    influence_table_close(run);
    return 0;
}

}  // namespace kinf
