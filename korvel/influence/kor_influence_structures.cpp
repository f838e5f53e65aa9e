// Deletion diagnostics of models with RANDOM or REPEATED statements, at the
// covariance parameters of the full fit: closed-form updates of the
// generalised least-squares fit.
//
// With V the covariance of the observations (block diagonal by subject),
// K = (X'V^-1X)^- the covariance of beta, r = y - X beta and for a set U of
// m observations W_U = (V^-1 X)_U, Q = W_U K W_U', P_UU = (V^-1)_UU - Q and
// (Py)_U = (V^-1 r)_U:
//   g = W_U' P_UU^-1 (Py)_U, D = K g, beta_U = beta - D,
//   s2_U = (n - o - (Py)_U' P_UU^-1 (Py)_U) s2 / (n - o - q)   (ML: n - m),
//   CookD = D'K^-D / r = g'Kg / r,
//   MDFFITS = D'K_U^-D / (r s2_U / s2), K_U^- = K^- - W_U' (V^-1)_UU^-1 W_U,
//   CovRatio = (s2_U / s2)^r |(V^-1)_UU| / |P_UU|,
//   CovTrace = |(s2_U / s2)(r + tr(P_UU^-1 Q)) - r|,
//   LD = (n - o) log(s2_U / s2) - (n - o) + (n - o + g'Kg) / (s2_U / s2),
// with o = rank X (REML) or 0 (ML) and q the rank of P_UU.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/float_utils.h"
#include "common/numeric/exp_pow.h"
#include "common/numeric/sweep_packed.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_linear.h"
#include "korvel/inference/kor_row_labels.h"
#include "korvel/influence/kor_influence_internal.h"

namespace kinf {

namespace {

// Per used observation, what every set containing it needs. The variances,
// leverages and inverted covariance blocks go to the run's utility files:
// "UTV" and "UTL" hold one double per used observation, subject by subject,
// "UTVI" each subject's V_i^-1 packed.
struct ObsTerms {
    std::vector<int32_t> subject, position;  // -1 for an observation the fit does not use
    std::vector<double> vx;                  // n_read x p: (V^-1 X)_u
    std::vector<double> vr;                  // (V^-1 r)_u
    std::vector<int64_t> row_at;             // per subject: its first row in "UTV" and "UTL"
    std::vector<int64_t> vinv_at;            // per subject: its first double in "UTVI"
    std::vector<int32_t> subject_rows;       // per subject: n_i
    // Blocks of "UTVI" read back, the most recent few.
    std::vector<int32_t> cached_subject;
    std::vector<std::vector<double>> cached;
    size_t next_slot = 0;
    bool failed = false;  // a request on a file failed (reported and the step ended)
};

constexpr size_t kCachedBlocks = 4;

// Double `index` of a per-observation file; missing after a failed request.
double file_double(KorInfluenceRun* run, ObsTerms* o, KorUtilFile* f, int64_t index) {
    double v = missing_value();
    if (!o->failed && !kor_util_read(run->ctx, f, 8.0 * double(index), &v, 8)) o->failed = true;
    return o->failed ? missing_value() : v;
}

// Subject i's packed V_i^-1 from "UTVI"; null after a failed request.
const double* subject_vinv(KorInfluenceRun* run, ObsTerms* o, int32_t i) {
    for (size_t c = 0; c < o->cached_subject.size(); ++c)
        if (o->cached_subject[c] == i) return o->cached[c].data();
    if (o->cached.size() < kCachedBlocks) {
        o->cached.emplace_back();
        o->cached_subject.push_back(-1);
    }
    const size_t slot = o->next_slot++ % o->cached.size();
    const int64_t ni = o->subject_rows[size_t(i)], size = ni * (ni + 1) / 2;
    std::vector<double>& block = o->cached[slot];
    block.assign(size_t(std::max<int64_t>(size, 1)), 0.0);
    o->cached_subject[slot] = -1;
    if (o->failed || !kor_util_read(run->ctx, run->items->utvi, 8.0 * double(o->vinv_at[size_t(i)]), block.data(),
                                    8 * size)) {
        o->failed = true;
        return nullptr;
    }
    o->cached_subject[slot] = i;
    return block.data();
}

// Which files the route keeps: variances for single observations,
// leverages for their refits, V_i^-1 for the closed forms.
struct FileUse {
    bool utv = false, utl = false, utvi = false;
};

// The per-subject pass: V_i^-1, (V^-1 X) and (V^-1 r) rows, with the
// files of `use` written. False when a subject's covariance cannot be
// factored or a file request fails (o->failed).
bool subject_pass(KorInfluenceRun* run, ObsTerms* o, const FileUse& use) {
    KorEstimationState* s = run->est;
    const KorSetupState* st = run->st;
    KorFitContext* ctx = run->ctx;
    KorInfluenceSpec* items = run->items;
    const int32_t p = s->fixed_count, q = s->subject_random_count;
    const size_t read = st->obs.size();
    const size_t subjects = size_t(std::max(s->subject_count, 0));
    o->subject.assign(read, -1);
    o->position.assign(read, -1);
    o->vx.assign(read * size_t(std::max(p, 1)), 0.0);
    o->vr.assign(read, 0.0);
    o->row_at.assign(subjects, 0);
    o->vinv_at.assign(subjects, 0);
    o->subject_rows.assign(subjects, 0);
    if ((use.utv && !kor_util_open(ctx, &items->utv, "UTV", kKorUtilKindWork)) ||
        (use.utl && !kor_util_open(ctx, &items->utl, "UTL", kKorUtilKindWork)) ||
        (use.utvi && !kor_util_open(ctx, &items->utvi, "UTVI", kKorUtilKindWork))) {
        o->failed = true;
        return false;
    }
    if (q > 0) s->entries.build_g(s, s->g_matrix);
    const double* K = s->xvx_inverse;
    int64_t rows = 0, packed_total = 0;
    std::vector<double> dense, r, var, lev, packed;
    for (int32_t i = 0; i < s->subject_count; ++i) {
        s->subject_index = i;
        if (s->entries.load_subject_rows(s) != 0) return false;
        const int32_t n = s->rows.n;
        o->subject_rows[size_t(i)] = n;
        o->row_at[size_t(i)] = rows;
        o->vinv_at[size_t(i)] = packed_total;
        if (n == 0) continue;
        if (kor_factor_subject_v(s) != 0) return false;
        const double* L = s->v_matrix;
        dense.assign(size_t(n) * n, 0.0);
        kor_linear::inverse_from_factor(L, n, dense.data());
        r.assign(size_t(n), 0.0);
        for (int32_t a = 0; a < n; ++a) {
            double xb = 0;
            for (int32_t c = 0; c < p; ++c) xb += s->rows.x[int64_t(a) * p + c] * s->fixed_solution[c];
            r[size_t(a)] = s->rows.y[a] - xb;
        }
        var.assign(size_t(n), 0.0);
        lev.assign(size_t(n), 0.0);
        const int32_t first = st->subject_first[size_t(i)];
        for (int32_t a = 0; a < n; ++a) {
            const size_t u = size_t(st->order[size_t(first + a)]);
            o->subject[u] = i;
            o->position[u] = a;
            double v = 0;
            for (int32_t k = 0; k <= a; ++k) v += L[kor_linear::pk(a, k)] * L[kor_linear::pk(a, k)];
            var[size_t(a)] = v;
            const double* row = dense.data() + size_t(a) * n;
            double pr = 0;
            for (int32_t b = 0; b < n; ++b) pr += row[b] * r[size_t(b)];
            o->vr[u] = pr;
            double* w = o->vx.data() + u * size_t(p);
            for (int32_t c = 0; c < p; ++c) {
                double acc = 0;
                for (int32_t b = 0; b < n; ++b) acc += row[b] * s->rows.x[int64_t(b) * p + c];
                w[c] = acc;
            }
            // The leverage (V^-1 X K)_u . x_u.
            if (use.utl) lev[size_t(a)] = packed_form(K, s->rows.x + int64_t(a) * p, w, p);
        }
        if (use.utv && !kor_util_write(ctx, items->utv, 8.0 * double(rows), var.data(), 8 * int64_t(n))) o->failed = true;
        if (use.utl && !o->failed && !kor_util_write(ctx, items->utl, 8.0 * double(rows), lev.data(), 8 * int64_t(n)))
            o->failed = true;
        if (use.utvi && !o->failed) {
            packed.resize(size_t(n) * (n + 1) / 2);
            for (int32_t a = 0; a < n; ++a)
                for (int32_t b = 0; b <= a; ++b) packed[size_t(pk(a, b))] = dense[size_t(a) * n + b];
            if (!kor_util_write(ctx, items->utvi, 8.0 * double(packed_total), packed.data(),
                                8 * int64_t(packed.size())))
                o->failed = true;
        }
        if (o->failed) return false;
        rows += n;
        packed_total += int64_t(n) * (n + 1) / 2;
    }
    return true;
}

// The generalised inverse of packed A (order m) in place by sweeping; its
// rank and the log-determinant of the swept pivots.
int32_t invert_packed(double* A, int32_t m, double tol, double* log_det, std::vector<char>& mask,
                      std::vector<double>& work) {
    mask.assign(size_t(m), ovr::numeric::kPivotUnswept);
    work.assign(size_t(m), 0.0);
    std::vector<double> diag(static_cast<size_t>(m));
    for (int32_t a = 0; a < m; ++a) diag[size_t(a)] = std::fabs(A[pk(a, a)]);
    int32_t rank = 0;
    *log_det = 0;
    for (int32_t a = 0; a < m; ++a) {
        const double piv = A[pk(a, a)];
        const double t = diag[size_t(a)] > 0 ? tol * diag[size_t(a)] : tol;
        if (ovr::numeric::sweep_kernel(A, a, m, mask.data(), work.data(), t) == ovr::numeric::kSweepDone) {
            *log_det += std::log(std::fabs(piv));
            ++rank;
        } else {
            for (int32_t b = 0; b < m; ++b) A[pk(a, b)] = 0;
        }
    }
    return rank;
}

struct SetResult {
    bool computable = false;  // the set has usable observations
    bool singular = false;
};

// The statistics of the set `members` (observation indices, all with a
// subject and a response) into run->row.
SetResult set_statistics(KorInfluenceRun* run, ObsTerms* terms, const std::vector<int32_t>& members) {
    const ObsTerms& o = *terms;
    SetResult res;
    const KorFullFit& f = run->fit;
    const KorEstimationState* s = run->est;
    const KorSetupState* st = run->st;
    KorInfluenceResults& row = run->row;
    const int32_t p = f.p, rX = f.rank, n = f.n_used, m = int32_t(members.size());
    const double s2 = f.s2, t = run->items->tol, miss = missing_value();
    const double* K = s->xvx_inverse;
    if (m == 0) return res;
    res.computable = true;
    row.set_obs_count = m;
    // Q = W_U K W_U', (V^-1)_UU, P_UU.
    std::vector<double> kw(size_t(m) * std::max(p, 1));  // K W_u' per member
    for (int32_t a = 0; a < m; ++a) {
        const double* w = o.vx.data() + size_t(members[size_t(a)]) * p;
        for (int32_t i = 0; i < p; ++i) {
            double v = 0;
            for (int32_t l = 0; l < p; ++l) v += K[pk(i, l)] * w[l];
            kw[size_t(a) * p + i] = v;
        }
    }
    const size_t packed = size_t(m) * (m + 1) / 2;
    std::vector<double> Q(size_t(m) * m), vuu(packed), P(packed);
    for (int32_t a = 0; a < m; ++a)
        for (int32_t b = 0; b <= a; ++b) {
            const int32_t ua = members[size_t(a)], ub = members[size_t(b)];
            const double* wa = o.vx.data() + size_t(ua) * p;
            double qab = 0;
            for (int32_t i = 0; i < p; ++i) qab += wa[i] * kw[size_t(b) * p + i];
            Q[size_t(a) * m + b] = Q[size_t(b) * m + a] = qab;
            double v = 0;
            const int32_t si = o.subject[size_t(ua)];
            if (si == o.subject[size_t(ub)]) {
                const int64_t at = pk(o.position[size_t(ua)], o.position[size_t(ub)]);
                if (m == 1) {
                    v = file_double(run, terms, run->items->utvi, o.vinv_at[size_t(si)] + at);
                } else {
                    const double* block = subject_vinv(run, terms, si);
                    v = block ? block[at] : missing_value();
                }
                if (terms->failed) return res;
            }
            vuu[size_t(pk(a, b))] = v;
            P[size_t(pk(a, b))] = v - qab;
        }
    std::vector<char> mask;
    std::vector<double> work;
    double log_p = 0, log_v = 0;
    int32_t q = 0;
    if (m == 1) {
        if (P[0] > t) {
            log_p = std::log(P[0]);
            P[0] = 1 / P[0];
            q = 1;
        }
    } else {
        // On the scale of s2, so that the tolerance is relative to the data.
        const double scale = f.profiled && std::isfinite(s2) && s2 > 0 ? s2 : 1;
        for (double& v : P) v *= scale;
        q = invert_packed(P.data(), m, run->ctx->singular_tol > 0 ? run->ctx->singular_tol : 1e-12, &log_p, mask,
                          work);
        log_p -= m * std::log(scale);
        for (double& v : P) v *= scale;
    }
    res.singular = q < m;
    // Deleted-set variance.
    const double o_df = f.ml ? 0 : rX;
    double s2u = miss;
    double pyp = 0;
    std::vector<double> h(static_cast<size_t>(m));  // P^-1 (Py)_U
    for (int32_t a = 0; a < m; ++a) {
        double v = 0;
        for (int32_t b = 0; b < m; ++b) v += P[size_t(pk(a, b))] * o.vr[size_t(members[size_t(b)])];
        h[size_t(a)] = v;
        pyp += o.vr[size_t(members[size_t(a)])] * v;
    }
    if (f.profiled && std::isfinite(s2) && !res.singular) {
        const double d = f.ml ? double(n - m) : double(n - rX - q);
        if (d > t) {
            s2u = (n - o_df - pyp) * s2 / d;
            if (!(s2u > 1e-300)) s2u = miss;
        }
    }
    if (f.profiled && !std::isnan(s2u)) row.rmse = std::sqrt(s2u);
    if (res.singular) return res;
    // g, D, beta_U.
    std::vector<double> g(size_t(std::max(p, 1)), 0.0), D(size_t(std::max(p, 1)), 0.0);
    for (int32_t a = 0; a < m; ++a) {
        const double* w = o.vx.data() + size_t(members[size_t(a)]) * p;
        for (int32_t i = 0; i < p; ++i) g[size_t(i)] += w[i] * h[size_t(a)];
    }
    double cg = 0;
    for (int32_t i = 0; i < p; ++i) {
        double v = 0;
        for (int32_t l = 0; l < p; ++l) v += K[pk(i, l)] * g[size_t(l)];
        D[size_t(i)] = v;
        cg += g[size_t(i)] * v;
    }
    if (run->items->est && row.estimates)
        for (int32_t i = 0; i < p; ++i) row.estimates[i] = f.beta[i] - D[size_t(i)];
    double press = 0;
    std::vector<double> row_buffer;
    for (int32_t a = 0; a < m; ++a) {
        const int32_t u = members[size_t(a)];
        const double* x = design_row(st, u, row_buffer);
        double pred = 0;
        for (int32_t i = 0; i < p; ++i) pred += x[i] * (f.beta[i] - D[size_t(i)]);
        const double e = st->obs[size_t(u)].y - pred;
        press += e * e;
        if (m == 1) {
            row.predicted_deleted = pred;
            row.press_residual = e;
        }
    }
    row.press = press;
    if (rX > 0) row.cook_d = cg / rX;
    if (std::isnan(row.rmse) || !(s2 > 1e-300)) return res;
    const double ratio = s2u / s2;
    double trace = 0;
    for (int32_t a = 0; a < m; ++a)
        for (int32_t b = 0; b < m; ++b) trace += P[size_t(pk(a, b))] * Q[size_t(b) * m + a];
    if (rX > 0) row.cov_trace = std::fabs(ratio * (rX + trace) - rX);
    // D'K_U^-D = g'Kg - a'(V^-1)_UU^-1 a, a = W_U D.
    std::vector<double> av(static_cast<size_t>(m));
    for (int32_t a = 0; a < m; ++a) {
        const double* w = o.vx.data() + size_t(members[size_t(a)]) * p;
        double v = 0;
        for (int32_t i = 0; i < p; ++i) v += w[i] * D[size_t(i)];
        av[size_t(a)] = v;
    }
    // The sweep's pivots multiply to |(V^-1)_UU|.
    if (invert_packed(vuu.data(), m, 1e-12, &log_v, mask, work) < m) return res;
    double ava = 0;
    for (int32_t a = 0; a < m; ++a)
        for (int32_t b = 0; b < m; ++b) ava += av[size_t(a)] * vuu[size_t(pk(a, b))] * av[size_t(b)];
    if (rX > 0 && rX * ratio > t) row.mdffits = (cg - ava) / (rX * ratio);
    if (rX > 0 && ratio > 0 && ratio < 1.7976931348623157e308)
        row.cov_ratio = ovr::numeric::safe_exp(rX * std::log(ratio) + log_v - log_p);
    if (ratio > t) row.likelihood_distance = (n - o_df) * std::log(ratio) - (n - o_df) + (n - o_df + cg) / ratio;
    return res;
}

}  // namespace

namespace {

// Puts the fit back when the route ends, however it ends.
struct FitRestore {
    KorInfluenceRun* run;
    KorInfluenceWork* work;
    ~FitRestore() { restore_fit_from_work(run, work); }
};

}  // namespace

int32_t influence_deletion_sets(KorInfluenceRun* run) {
    KorInfluenceSpec* items = run->items;
    KorSetupState* st = run->st;
    KorTableWriter* tw = run->ctx->table_writer;
    const KorFullFit& f = run->fit;
    const int32_t p = f.p, read = int32_t(st->obs.size());
    const int32_t estimate_count = p + (run->iter > 0 ? items->cov_count : 0);
    const bool refits = run->iter > 0;
    const double miss = missing_value();
    KorInfluenceResults& row = run->row;
    if (!f.profiled && !refits) {
        // The note names NOPROFILE only when the procedure was asked for it.
        const int32_t state = f.profile_state;
        const bool asked = state == 1 && influence_noprofile_given(run->ctx);
        hostIssueMessage(kCatalogueKorvel, asked ? kMsgNotProfiled1 : state == 0 ? kMsgNotProfiled0 : kMsgNotProfiled3);
    }
    // The passes below load subjects and build G and V_i in the fit's own
    // record; the refits change all of it. Everything goes back at the end.
    KorInfluenceWork work;
    influence_work_save(run, &work);
    const FitRestore restore{run, &work};
    ObsTerms o;
    FileUse use;
    use.utv = items->single_obs != 0;
    use.utl = items->single_obs && refits && p > 0;
    use.utvi = !refits;
    if (!subject_pass(run, &o, use)) return o.failed ? kRouteReported : 1;
    const KorObsPlace place{o.subject.data(), o.position.data()};
    auto usable = [&](int32_t u) {
        const KorObservation& ob = st->obs[size_t(u)];
        return ob.used && !ob.response_missing && o.subject[size_t(u)] >= 0;
    };
    // A refit's note into the row; whether the row has statistics.
    auto noted = [&](int32_t code) {
        std::memset(run->notes, ' ', sizeof run->notes);
        const int32_t note = refit_note(code, items->single_obs != 0);
        if (note != 0) write_note(run, note);
        return note == 0;
    };
    std::vector<int32_t> members;
    std::vector<double> row_buffer;
    if (items->single_obs) {
        bool any = false;
        for (int32_t j = 0; j < read && !any; ++j) any = items->candidate_of[j] >= 0 && o.subject[size_t(j)] >= 0;
        if (!any) {
            hostIssueMessage(kCatalogueKorvel, items->select_count > 0 ? kMsgNoSelectedSubject : kMsgNoSubject);
            return 100;
        }
        influence_table(run, KorInfluenceLayout::Single, nullptr);
        for (int32_t j = 0; j < read; ++j) {
            const int32_t c = items->candidate_of[j];
            if (c == -1) continue;
            const KorObservation& ob = st->obs[size_t(j)];
            influence_results_reset(&row, estimate_count);
            std::memset(run->notes, ' ', sizeof run->notes);
            row.obs_index = shown_number(items, j);
            row.observed = ob.response_missing ? miss : ob.y;
            const double* x = design_row(st, j, row_buffer);
            if (items->est && row.estimates && !refits) std::copy(f.beta, f.beta + p, row.estimates);
            if (o.subject[size_t(j)] >= 0 || (ob.response_missing && ob.subject >= 0)) {
                double pred = 0;
                for (int32_t i = 0; i < p; ++i) pred += x[i] * f.beta[i];
                row.predicted = pred;
                if (!ob.response_missing) row.residual = ob.y - pred;
            }
            if (c < 0 || !usable(j)) {
                row.predicted_deleted = row.predicted;
                if (refits) {
                    row.iterations = 0;
                    row.set_obs_count = 0;
                    noted(1);
                }
                kor_tbl_emit_row(tw, run->table);
                continue;
            }
            // Leverage x'K W_u' and the internally studentised residual, at
            // the covariance parameters of the full fit.
            const double* K = run->est->xvx_inverse;
            const int64_t file_row = o.row_at[size_t(o.subject[size_t(j)])] + o.position[size_t(j)];
            const double xkx = packed_form(K, x, x, p);
            const double v = file_double(run, &o, items->utv, file_row) - xkx;
            if (refits) {
                row.leverage = p > 0 ? file_double(run, &o, items->utl, file_row) : miss;
                if (o.failed) return kRouteReported;
                if (v > items->tol) row.student = row.residual / std::sqrt(v);
                const int32_t code = refit_deletion_set(run, &work, place, &j, 1);
                if (noted(code)) ++items->sets_with_statistics;
                if (!std::isnan(row.likelihood_distance)) items->max_ld = std::max(items->max_ld, row.likelihood_distance);
                kor_tbl_emit_row(tw, run->table);
                continue;
            }
            members.assign(1, j);
            const SetResult res = set_statistics(run, &o, members);
            if (o.failed) return kRouteReported;
            const double lev = packed_form(K, x, o.vx.data() + size_t(j) * p, p);
            row.leverage = p > 0 ? lev : miss;
            const double ratio = !std::isnan(row.rmse) && f.s2 > 0 ? row.rmse * row.rmse / f.s2 : miss;
            if (v > items->tol) {
                row.student = row.residual / std::sqrt(v);
                if (!res.singular && !std::isnan(ratio)) row.rstudent = row.residual / std::sqrt(ratio) / std::sqrt(v);
            }
            if (res.singular || lev > 0.999999999999) {
                row.cov_ratio = row.cook_d = row.likelihood_distance = row.cov_trace = row.dffits = miss;
                row.press_residual = miss;
                if (items->est && row.estimates)
                    for (int32_t i = 0; i < p; ++i) row.estimates[i] = miss;
                kor_tbl_emit_row(tw, run->table);
                continue;
            }
            if (!std::isnan(ratio) && xkx * ratio > items->tol * items->tol)
                row.dffits = (row.predicted - row.predicted_deleted) / std::sqrt(xkx * ratio);
            kor_tbl_emit_row(tw, run->table);
            ++items->sets_with_statistics;
            if (!std::isnan(row.likelihood_distance)) items->max_ld = std::max(items->max_ld, row.likelihood_distance);
        }
        influence_table_close(run);
        return 0;
    }
    if (items->tuples) return influence_tuples(run, [&](const int32_t* obs, int32_t k) {
        members.assign(obs, obs + k);
        for (int32_t a = 0; a < k; ++a)
            if (!usable(obs[a])) return -1;  // skipped without a row
        if (refits) {
            const int32_t code = refit_deletion_set(run, &work, place, obs, k);
            return code == 0 || code == 10 ? 1 : 0;
        }
        const SetResult res = set_statistics(run, &o, members);
        if (o.failed) return kTupleStop;
        return res.singular ? 0 : 1;
    });
    // Levels of the EFFECT= effect.
    std::vector<std::vector<int32_t>> sets;
    if (!level_sets(run, usable, &sets)) return 100;
    const int32_t levels = int32_t(sets.size());
    level_table(run);
    for (int32_t l = 0; l < levels; ++l) {
        if (sets[size_t(l)].empty()) continue;
        influence_results_reset(&row, estimate_count);
        row.level_index = l + 1;
        std::memset(run->notes, ' ', sizeof run->notes);
        set_level_text(run, l);
        if (refits) {
            const int32_t code = refit_deletion_set(run, &work, place, sets[size_t(l)].data(),
                                                    int32_t(sets[size_t(l)].size()));
            if (noted(code)) ++items->sets_with_statistics;
            if (!std::isnan(row.likelihood_distance)) items->max_ld = std::max(items->max_ld, row.likelihood_distance);
            kor_tbl_emit_row(tw, run->table);
            continue;
        }
        if (items->est && row.estimates) std::copy(f.beta, f.beta + p, row.estimates);
        const SetResult res = set_statistics(run, &o, sets[size_t(l)]);
        if (o.failed) return kRouteReported;
        if (res.singular) {
            write_note(run, kNoteSingular);
            row.cov_ratio = miss;
            if (items->est && row.estimates)
                for (int32_t i = 0; i < p; ++i) row.estimates[i] = miss;
        } else {
            ++items->sets_with_statistics;
            if (!std::isnan(row.likelihood_distance)) items->max_ld = std::max(items->max_ld, row.likelihood_distance);
        }
        kor_tbl_emit_row(tw, run->table);
    }
    influence_table_close(run);
    return 0;
}

}  // namespace kinf
