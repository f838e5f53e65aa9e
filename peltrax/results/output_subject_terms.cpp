// The conditional terms of each subject the OUTPUT statistics read: the
// G-side covariance, the conditional prediction-variance terms from the
// mixed model equations of the final linearised model, and after an
// integral approximation the terms of the recorded subjects.

#include "peltrax/results/output_internal.h"

namespace ovr::peltrax {

namespace output {

// G of a subject (r x r, dense, unscaled) into t->g; false without one.
bool subject_g(PelFitContext* ctx, SubjectTerms* t) {
    const EngineCallees* calls = engine_callees(ctx);
    const int32_t r = ctx->re_count;
    if (calls == nullptr || calls->g_matrix == nullptr || r <= 0) return false;
    std::vector<double> gp(size_t(r) * (r + 1) / 2);
    if (calls->g_matrix(ctx, nullptr, gp.data()) != 0) return false;
    t->g.assign(size_t(r) * r, 0.0);
    for (int32_t a = 0; a < r; ++a)
        for (int32_t b = 0; b <= a; ++b)
            t->g[size_t(a) * r + b] = t->g[size_t(b) * r + a] = gp[size_t(a) * (a + 1) / 2 + b];
    return true;
}

// The subjects' terms of a pseudo-likelihood fit (G already in t->g); false when a subject
// cannot be loaded or its V inverted (the conditional variances then stay
// missing). `width`: the length of the loaded design rows (0: the design's
// columns); `kept` indexes them.
bool subject_terms(PelFitContext* ctx, const PelFitSummary* fs, const std::vector<int32_t>& kept, double scale,
                   SubjectTerms* t, int32_t width) {
    GroupData* d = ctx->data;
    const EngineCallees* calls = engine_callees(ctx);
    EngineSubject* es = ctx->engine_subject;
    const int32_t r = ctx->re_count;
    const int32_t p = int32_t(kept.size());
    const int32_t S = d != nullptr ? d->subject_count : 0;
    if (calls == nullptr || es == nullptr || calls->load_subject == nullptr || calls->invert_v_from_factor == nullptr ||
        calls->g_matrix == nullptr || r <= 0 || S <= 0 || d->random == nullptr || d->random->q != r)
        return false;
    t->p = p;
    t->r = r;
    if (t->g.size() != size_t(r) * r) return false;
    // The covariance of the kept fixed effects without the scale.
    std::vector<double> cb(size_t(p) * p);
    for (int32_t a = 0; a < p; ++a)
        for (int32_t b = 0; b <= a; ++b)
            cb[size_t(a) * p + b] = cb[size_t(b) * p + a] = fs->covb[size_t(a) * (a + 1) / 2 + b] / scale;
    t->c21.assign(size_t(S) * r * p, 0.0);
    t->c22.assign(size_t(S) * r * r, 0.0);
    t->ga.assign(size_t(S) * r * p, 0.0);
    t->d.assign(size_t(S) * r * r, 0.0);
    t->a.assign(size_t(S) * r * p, 0.0);
    t->b.assign(size_t(S) * r * r, 0.0);
    t->ready.assign(size_t(S), 0);
    if (width <= 0) width = d->q;
    std::vector<double> w, A(size_t(r) * p), B(size_t(r) * r), GA(size_t(r) * p), GACb(size_t(r) * p),
        GB(size_t(r) * r);
    for (int32_t s = 0; s < S; ++s) {
        if (calls->load_subject(ctx, s) != 0) return false;
        const int64_t n = es->subject_rows;
        if (n > 0) {
            calls->invert_v_from_factor(ctx, s);
            if (es->rv_state != kRvInverseFactor) return false;
        }
        // W = T [X_kept | Z] with V^-1 = T'T (T packed lower by rows).
        const int32_t m = p + r;
        w.assign(size_t(n) * m, 0.0);
        const double* T = es->v_or_r_inverse;
        for (int64_t a = 0; a < n; ++a) {
            const double* ta = T + a * (a + 1) / 2;
            double* wa = w.data() + a * m;
            for (int64_t b = 0; b <= a; ++b) {
                const double f = ta[b];
                if (f == 0) continue;
                const double* x = es->subject_x_rows + b * width;
                const double* z = es->subject_z_rows + b * r;
                for (int32_t j = 0; j < p; ++j) wa[j] += f * x[kept[size_t(j)]];
                for (int32_t j = 0; j < r; ++j) wa[p + j] += f * z[j];
            }
        }
        std::fill(A.begin(), A.end(), 0.0);
        std::fill(B.begin(), B.end(), 0.0);
        for (int64_t a = 0; a < n; ++a) {
            const double* wa = w.data() + a * m;
            for (int32_t i = 0; i < r; ++i) {
                const double zi = wa[p + i];
                if (zi == 0) continue;
                for (int32_t j = 0; j < p; ++j) A[size_t(i) * p + j] += zi * wa[j];
                for (int32_t j = 0; j < r; ++j) B[size_t(i) * r + j] += zi * wa[p + j];
            }
        }
        // GA = G A, GACb = GA Cb, GB = G B.
        for (int32_t i = 0; i < r; ++i) {
            for (int32_t j = 0; j < p; ++j) {
                double v = 0;
                for (int32_t k = 0; k < r; ++k) v += t->g[size_t(i) * r + k] * A[size_t(k) * p + j];
                GA[size_t(i) * p + j] = v;
            }
            for (int32_t j = 0; j < r; ++j) {
                double v = 0;
                for (int32_t k = 0; k < r; ++k) v += t->g[size_t(i) * r + k] * B[size_t(k) * r + j];
                GB[size_t(i) * r + j] = v;
            }
        }
        for (int32_t i = 0; i < r; ++i)
            for (int32_t j = 0; j < p; ++j) {
                double v = 0;
                for (int32_t k = 0; k < p; ++k) v += GA[size_t(i) * p + k] * cb[size_t(k) * p + j];
                GACb[size_t(i) * p + j] = v;
            }
        double* c21 = t->c21.data() + size_t(s) * r * p;
        double* c22 = t->c22.data() + size_t(s) * r * r;
        for (size_t k = 0; k < size_t(r) * p; ++k) c21[k] = -GACb[k];
        std::copy(GA.begin(), GA.end(), t->ga.begin() + int64_t(s) * r * p);
        std::copy(A.begin(), A.end(), t->a.begin() + int64_t(s) * r * p);
        std::copy(B.begin(), B.end(), t->b.begin() + int64_t(s) * r * r);
        double* ds = t->d.data() + size_t(s) * r * r;
        for (int32_t i = 0; i < r; ++i)
            for (int32_t j = 0; j < r; ++j) {
                double gbg = 0, acba = 0;
                for (int32_t k = 0; k < r; ++k) gbg += GB[size_t(i) * r + k] * t->g[size_t(k) * r + j];
                for (int32_t k = 0; k < p; ++k) acba += GACb[size_t(i) * p + k] * GA[size_t(j) * p + k];
                ds[size_t(i) * r + j] = t->g[size_t(i) * r + j] - gbg;
                c22[size_t(i) * r + j] = ds[size_t(i) * r + j] + acba;
            }
        t->ready[size_t(s)] = 1;
    }
    return true;
}

// The joint covariance terms of a fit by the Laplace approximation or
// quadrature from the subjects' records at the estimates: with P the
// subject's inverse Hessian at its mode, D the derivatives of its mode by
// the c parameters (c rows of r) and C their covariance (packed, the
// optimisation vector's order, the fixed effects leading), the prediction errors' covariance P + D'CD and their
// covariance with the fixed effects D'C over the first p parameters. False
// when the records are not at hand or do not match the fit's layout.
bool record_subject_terms(PelFitContext* ctx, int32_t S, int32_t r, int32_t p, SubjectTerms* out) {
    const PelFitContext::ModeRecords* m = ctx->mode_records;
    if (m == nullptr || ctx->fixed_covariance == nullptr || m->subjects != S || m->q != r ||
        ctx->optim == nullptr || m->npar != ctx->optim->param_count || p != ctx->optimized_fixed_count || p > m->npar)
        return false;
    const int32_t c = m->npar;
    const size_t w = size_t(r) * (r + 1) / 2;
    out->r = r;
    out->p = p;
    out->c21.assign(size_t(S) * r * p, 0.0);
    out->c22.assign(size_t(S) * r * r, 0.0);
    out->ready.assign(size_t(S), 1);
    // The covariance of the optimisation vector (a multinomial fit's table
    // layout spreads the summary's copy).
    const double* C = ctx->fixed_covariance;
    std::vector<double> dc(size_t(r) * c);  // D'C, r x c
    for (int32_t s = 0; s < S; ++s) {
        const double* P = m->inverse_hessians + size_t(s) * w;
        const double* D = m->mode_derivatives + size_t(s) * c * r;
        for (int32_t a = 0; a < r; ++a)
            for (int32_t l = 0; l < c; ++l) {
                double v = 0;
                for (int32_t k = 0; k < c; ++k) v += D[size_t(k) * r + a] * packed_at(C, k, l);
                dc[size_t(a) * c + l] = v;
            }
        double* c21 = out->c21.data() + size_t(s) * r * p;
        double* c22 = out->c22.data() + size_t(s) * r * r;
        for (int32_t a = 0; a < r; ++a) {
            for (int32_t e = 0; e < p; ++e) c21[size_t(a) * p + e] = dc[size_t(a) * c + e];
            for (int32_t b = 0; b < r; ++b) {
                double v = packed_at(P, a, b);
                for (int32_t l = 0; l < c; ++l) v += dc[size_t(a) * c + l] * D[size_t(l) * r + b];
                c22[size_t(a) * r + b] = v;
            }
        }
    }
    return true;
}

// The joint covariance terms of a univariate fit by the Laplace
// approximation or quadrature over the kept fixed-effects columns: from the
// subjects' records when they are at hand, else the information H = Z'WZ
// and A = Z'WX at the conditional means (W the working weights) subject by
// subject, then as joint_terms.
bool integral_subject_terms(PelFitContext* ctx, SubjectTerms* out) {
    const PelFitSummary* fs = ctx->fit_summary;
    GroupData* d = ctx->data;
    const int32_t q = ctx->re_count;
    if (fs == nullptr || fs->covb == nullptr || fs->solution == nullptr || d == nullptr || d->random == nullptr ||
        q <= 0 || ctx->re_solution == nullptr || ctx->re_solution_length % q != 0)
        return false;
    const int32_t S = int32_t(ctx->re_solution_length / q);
    if (out->g.size() != size_t(q) * size_t(q)) return false;
    std::vector<double> gi;
    if (!packed_inverse(out->g.data(), q, &gi)) return false;

    std::vector<int32_t> kept;
    for (int32_t j = 0; j < d->q; ++j)
        if (fs->pivots == nullptr || fs->pivots[j] == '1') kept.push_back(j);
    const int32_t p = int32_t(kept.size());
    if (p != fs->rank && fs->compressed) return false;
    if (fs->compressed && record_subject_terms(ctx, S, q, p, out)) return true;
    const double phi = carries_scale(ctx->dist) && ctx->phi_value > 0 ? ctx->phi_value : 1.0;
    // Per subject H = Z'WZ + G^-1 and A = Z'WX at the conditional means.
    std::vector<double> H(size_t(S) * q * q, 0.0), A(size_t(S) * q * p, 0.0);
    const std::vector<int32_t> subject = observation_subjects(ctx);
    std::vector<double> x(size_t(std::max(d->q, 1))), xk(size_t(std::max(p, 1))), z(static_cast<size_t>(q));
    MeanState ms{ctx, missing(), 1.0, 1.0};
    GroupObservations walk(ctx);
    GroupObservation obs;
    if (!walk.rewind()) return false;
    while (walk.next(&obs)) {
        const int64_t i = obs.index;
        if (!obs.used || !obs.design_ok || size_t(i) >= subject.size()) continue;
        const int32_t sj = subject[size_t(i)];
        if (sj < 0 || sj >= S) continue;
        record_design_row(ctx, walk.record(), x.data());
        double eta = obs.offset;
        for (int32_t j = 0; j < p; ++j) {
            xk[size_t(j)] = x[size_t(kept[size_t(j)])];
            eta += xk[size_t(j)] * fs->solution[j];
        }
        random_design_row(ctx, d->random, walk.record(), z.data());
        const double* u = ctx->re_solution + int64_t(sj) * q;
        for (int32_t a = 0; a < q; ++a) eta += z[size_t(a)] * u[a];
        ms.y = obs.response;
        ms.trials = obs.trials;
        ms.weight = d->at_weight >= 0 ? walk.record()[d->at_weight] : 1.0;
        ms.number = obs.index + 1;
        double mu = 0, slope = 0, variance = 0;
        if (!mean_of(&ms, eta, &mu, &slope, &variance) || !(variance > 0)) return false;
        const double w = (d->at_freq >= 0 ? walk.record()[d->at_freq] : 1.0) * slope * slope / (phi * variance);
        double* h = H.data() + size_t(sj) * q * q;
        double* am = A.data() + size_t(sj) * q * p;
        for (int32_t a = 0; a < q; ++a) {
            if (z[size_t(a)] == 0) continue;
            for (int32_t b = 0; b < q; ++b) h[size_t(a) * q + b] += w * z[size_t(a)] * z[size_t(b)];
            for (int32_t b = 0; b < p; ++b) am[size_t(a) * p + b] += w * z[size_t(a)] * xk[size_t(b)];
        }
    }
    if (walk.failed()) return false;
    std::vector<double> cb(size_t(p) * size_t(p));
    for (int32_t a = 0; a < p; ++a)
        for (int32_t b = 0; b <= a; ++b)
            cb[size_t(a) * p + b] = cb[size_t(b) * p + a] = fs->covb[size_t(a) * (a + 1) / 2 + size_t(b)];
    joint_terms(H, A, gi, cb, S, q, p, out);
    return true;
}

}  // namespace output

bool integral_prediction_variances(PelFitContext* ctx, std::vector<double>* pev) {
    SubjectTerms st;
    if (!subject_g(ctx, &st)) return false;
    const int32_t r = ctx->re_count;
    const int32_t subjects = r > 0 && ctx->re_solution_length % r == 0 ? int32_t(ctx->re_solution_length / r) : 0;
    // From the subjects' records (any response), else a multinomial
    // response's terms in the layout of its category rows.
    const bool from_records = subjects > 0 && record_subject_terms(ctx, subjects, r, ctx->optimized_fixed_count, &st);
    if (!from_records && ctx->dist == kDistMultinomial) {
        CategoryLayout c;
        if (ctx->fit_summary == nullptr || ctx->fit_summary->covb == nullptr ||
            !category_layout(ctx, ctx->fit_summary, &c) || !integral_category_terms(ctx, c, &st))
            return false;
    } else if (!from_records && !integral_subject_terms(ctx, &st)) {
        return false;
    }
    const int32_t q = st.r, S = int32_t(st.ready.size());
    pev->assign(size_t(S) * q, missing());
    for (int32_t s = 0; s < S; ++s)
        if (st.ready[size_t(s)])
            for (int32_t a = 0; a < q; ++a) (*pev)[size_t(s) * q + size_t(a)] = st.c22[(size_t(s) * q + size_t(a)) * q + size_t(a)];
    return true;
}

bool integral_joint_covariance(PelFitContext* ctx, JointPredictionCovariance* out) {
    const PelFitContext::ModeRecords* m = ctx->mode_records;
    const int32_t p = ctx->optimized_fixed_count;
    if (m == nullptr || ctx->fixed_covariance == nullptr || ctx->optim == nullptr ||
        m->npar != ctx->optim->param_count || p < 0 || p > m->npar || m->subjects <= 0 || m->q <= 0)
        return false;
    const int32_t S = m->subjects, r = m->q, c = m->npar;
    const int64_t n = int64_t(S) * r;
    const double* C = ctx->fixed_covariance;
    const size_t w = size_t(r) * (r + 1) / 2;
    // D'C of every prediction error (n x c), row by row.
    std::vector<double> dc(size_t(n) * c);
    for (int32_t s = 0; s < S; ++s) {
        const double* D = m->mode_derivatives + size_t(s) * c * r;
        for (int32_t a = 0; a < r; ++a)
            for (int32_t l = 0; l < c; ++l) {
                double v = 0;
                for (int32_t k = 0; k < c; ++k) v += D[size_t(k) * r + a] * packed_at(C, k, l);
                dc[(size_t(s) * r + a) * c + l] = v;
            }
    }
    out->p = p;
    out->n = int32_t(n);
    out->cross.assign(size_t(n) * p, 0.0);
    out->random.assign(size_t(n) * size_t(n + 1) / 2, 0.0);
    for (int64_t i = 0; i < n; ++i) {
        const double* di = dc.data() + size_t(i) * c;
        std::copy_n(di, p, out->cross.data() + size_t(i) * p);
        const int32_t s = int32_t(i / r), a = int32_t(i % r);
        double* row = out->random.data() + size_t(i) * size_t(i + 1) / 2;
        for (int64_t j = 0; j <= i; ++j) {
            const int32_t t = int32_t(j / r), b = int32_t(j % r);
            const double* D = m->mode_derivatives + size_t(t) * c * r;
            double v = t == s ? packed_at(m->inverse_hessians + size_t(s) * w, a, b) : 0.0;
            for (int32_t l = 0; l < c; ++l) v += di[l] * D[size_t(l) * r + b];
            row[j] = v;
        }
    }
    return true;
}

bool subject_prediction_terms(PelFitContext* ctx, const std::vector<int32_t>& kept, SubjectPredictionTerms* out) {
    const PelFitSummary* fs = ctx->fit_summary;
    SubjectTerms st;
    if (fs == nullptr || fs->covb == nullptr || !subject_g(ctx, &st) || !subject_terms(ctx, fs, kept, 1.0, &st))
        return false;
    out->p = st.p;
    out->r = st.r;
    out->subjects = int32_t(st.ready.size());
    out->ga = std::move(st.ga);
    out->d = std::move(st.d);
    out->a = std::move(st.a);
    out->b = std::move(st.b);
    out->g = std::move(st.g);
    return true;
}

}  // namespace ovr::peltrax
