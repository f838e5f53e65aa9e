// The Kenward-Roger adjusted covariance and the df of rows of L.
#include "peltrax/inference/kr_terms.h"

#include <algorithm>
#include <cmath>

#include "common/numeric/blas_threads.h"
#include "common/numeric/packed_kernels.h"
#include "peltrax/engine/engine_kernels.h"
#include "peltrax/inference/lcomb.h"

namespace ovr::peltrax {
namespace {

inline int64_t pk(int64_t i, int64_t j) {
    return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

using Dense = std::vector<double>;

// out (r x c) += f * A' B with A (n x r), B (n x c), dense by rows.
void add_at_b(const double* A, const double* B, int32_t n, int32_t r, int32_t c, double f, double* out) {
    for (int32_t k = 0; k < n; ++k)
        for (int32_t i = 0; i < r; ++i) {
            const double a = f * A[int64_t(k) * r + i];
            if (a == 0) continue;
            for (int32_t j = 0; j < c; ++j) out[int64_t(i) * c + j] += a * B[int64_t(k) * c + j];
        }
}

// Inverse of a symmetric positive definite dense n x n matrix through the
// packed Cholesky factor. False when a pivot is not positive.
bool spd_inverse(const Dense& m, int32_t n, Dense* inv) {
    std::vector<double> l(size_t(n) * (n + 1) / 2), work(size_t(std::max(n, 1)));
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            double s = m[size_t(i) * n + j];
            for (int32_t k = 0; k < j; ++k) s -= l[size_t(pk(i, k))] * l[size_t(pk(j, k))];
            if (i == j) {
                if (!(s > 0)) return false;
                l[size_t(pk(i, i))] = std::sqrt(s);
            } else {
                l[size_t(pk(i, j))] = s / l[size_t(pk(j, j))];
            }
        }
    if (numeric::lower_invert_inplace(l.data(), n, work.data(), 0.0) != 0) return false;
    numeric::lower_t_times_lower_inplace(l.data(), n);
    inv->assign(size_t(n) * n, 0.0);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) (*inv)[size_t(i) * n + j] = l[size_t(pk(i, j))];
    return true;
}

}  // namespace

void kr_sums_begin(KrSums* s, int32_t p, int32_t params) {
    s->p = p;
    s->params = params;
    const size_t pp = size_t(p) * size_t(p);
    s->P.assign(size_t(params), Dense(pp, 0.0));
    s->Q.assign(size_t(params) * size_t(params), Dense(pp, 0.0));
    s->second_form_w = nullptr;
    s->second_b.clear();
    s->second_trace.clear();
    s->second_cross.clear();
}

void kr_sums_want_second_form(KrSums* s, const double* w) {
    const size_t pp = size_t(s->p) * size_t(s->p);
    s->second_form_w = w;
    s->second_b.assign(pp, 0.0);
    s->second_trace.assign(size_t(s->params), 0.0);
    s->second_cross.assign(size_t(s->params), Dense(pp, 0.0));
}

namespace {

// The second form's sums of one subject: J = sum_ij W_ij V_ij over the
// ordered pairs, K = V^-1 J V^-1, then b += X'KX, a_i += tr(K V_i) and
// c_i += (V_i V^-1 X)' K X. Nothing when no second derivative is given.
void add_second_form(KrSums* s, int32_t n, const double* x, const double* vinv, const double* const* first,
                     const double* const* second, const Dense& E) {
    const int32_t p = s->p, c = s->params;
    const size_t nn = size_t(n) * size_t(n), np = size_t(n) * size_t(p);
    Dense J(nn, 0.0);
    bool any = false;
    for (int32_t i = 0; i < c; ++i)
        for (int32_t j = 0; j < c; ++j) {
            const double* sij = second[size_t(i) * size_t(c) + size_t(j)];
            const double w = s->second_form_w[pk(i, j)];
            if (sij == nullptr || w == 0) continue;
            for (size_t k = 0; k < nn; ++k) J[k] += w * sij[k];
            any = true;
        }
    if (!any) return;
    Dense JV(nn), K(nn), KX(np);
    numeric::dense_multiply(J.data(), vinv, JV.data(), n, n, n);
    numeric::dense_multiply(vinv, JV.data(), K.data(), n, n, n);
    numeric::dense_multiply(K.data(), x, KX.data(), n, n, p);
    add_at_b(x, KX.data(), n, p, p, 1.0, s->second_b.data());
    for (int32_t i = 0; i < c; ++i) {
        if (first[i] == nullptr) continue;
        double tr = 0;
        for (size_t k = 0; k < nn; ++k) tr += K[k] * first[i][k];  // both symmetric
        s->second_trace[size_t(i)] += tr;
        add_at_b(E.data() + size_t(i) * np, KX.data(), n, p, p, 1.0, s->second_cross[size_t(i)].data());
    }
}

}  // namespace

void kr_sums_add_subject(KrSums* s, int32_t n, const double* x, const double* vinv,
                         const double* const* first, const double* const* second) {
    const int32_t p = s->p, c = s->params;
    if (n <= 0 || p <= 0) return;
    // The products of one subject are small: on the calling thread they
    // run without waking the library's threads (the same bits).
    const double work = double(n) * n * (double(n) + double(c) * (c + 2) * p);
    const numeric::BlasSingleThread one_thread(blas_work_is_small(work));
    const size_t np = size_t(n) * size_t(p);
    // F = V^-1 X; per parameter E_i = V_i F and H_i = V^-1 E_i.
    Dense F(np), E(size_t(c) * np, 0.0), H(size_t(c) * np, 0.0), SF(np);
    numeric::dense_multiply(vinv, x, F.data(), n, n, p);
    for (int32_t i = 0; i < c; ++i) {
        if (first[i] == nullptr) continue;
        double* Ei = E.data() + size_t(i) * np;
        numeric::dense_multiply(first[i], F.data(), Ei, n, n, p);
        numeric::dense_multiply(vinv, Ei, H.data() + size_t(i) * np, n, n, p);
        add_at_b(F.data(), Ei, n, p, p, -1.0, s->P[size_t(i)].data());
    }
    for (int32_t i = 0; i < c; ++i) {
        for (int32_t j = 0; j < c; ++j) {
            double* qij = s->Q[size_t(i) * size_t(c) + size_t(j)].data();
            if (first[i] != nullptr && first[j] != nullptr)
                add_at_b(E.data() + size_t(i) * np, H.data() + size_t(j) * np, n, p, p, 1.0, qij);
            const double* sij = second != nullptr ? second[size_t(i) * size_t(c) + size_t(j)] : nullptr;
            if (sij == nullptr) continue;
            numeric::dense_multiply(sij, F.data(), SF.data(), n, n, p);
            add_at_b(F.data(), SF.data(), n, p, p, -0.25, qij);
        }
    }
    if (s->second_form_w != nullptr && second != nullptr) add_second_form(s, n, x, vinv, first, second, E);
}

std::vector<double> kr_second_form_traces(const KrSums& s, const double* phi_packed) {
    const int32_t p = s.p, c = s.params;
    if (s.second_form_w == nullptr || phi_packed == nullptr) return {};
    const size_t pp = size_t(p) * p;
    Dense phi(pp), bphi(pp), pphi(pp);
    for (int32_t i = 0; i < p; ++i)
        for (int32_t j = 0; j < p; ++j) phi[size_t(i) * p + j] = phi_packed[pk(i, j)];
    numeric::dense_multiply(s.second_b.data(), phi.data(), bphi.data(), p, p, p);
    std::vector<double> r(size_t(c), 0.0);
    for (int32_t i = 0; i < c; ++i) {
        // tr(c_i Phi) and tr(b Phi (-P_i) Phi) = -tr((b Phi) (P_i Phi)).
        numeric::dense_multiply(s.P[size_t(i)].data(), phi.data(), pphi.data(), p, p, p);
        double cross = 0, quad = 0;
        for (int32_t a = 0; a < p; ++a)
            for (int32_t b = 0; b < p; ++b) {
                cross += s.second_cross[size_t(i)][size_t(a) * p + b] * phi[size_t(b) * p + a];
                quad -= bphi[size_t(a) * p + b] * pphi[size_t(b) * p + a];
            }
        r[size_t(i)] = s.second_trace[size_t(i)] - 2.0 * cross + quad;
    }
    return r;
}

bool kr_sums_finish(const KrSums& s, const double* phi_packed, const double* w, KrTerms* out) {
    const int32_t p = s.p, c = s.params;
    if (p <= 0 || c <= 0 || phi_packed == nullptr || w == nullptr || int32_t(s.P.size()) != c) return false;
    const size_t pp = size_t(p) * p;
    Dense phi(pp), phi_inv;
    for (int32_t i = 0; i < p; ++i)
        for (int32_t j = 0; j < p; ++j) phi[size_t(i) * p + j] = phi_packed[pk(i, j)];
    const numeric::BlasSingleThread one_thread(blas_work_is_small(double(p) * p * p * (c + 2.0) * (c + 2.0)));
    if (!spd_inverse(phi, p, &phi_inv)) return false;
    // D_i = -Phi P_i Phi; U = sum W_ij (Q_ij - P_i Phi P_j).
    const int64_t cells = int64_t(p) * (p + 1) / 2;
    out->derivs.assign(size_t(c) * size_t(cells), 0.0);
    Dense U(pp, 0.0), pf(pp), d(pp), pfp(pp);
    std::vector<Dense> Pphi(size_t(c), Dense(pp, 0.0));
    for (int32_t i = 0; i < c; ++i) {
        numeric::dense_multiply(s.P[size_t(i)].data(), phi.data(), Pphi[size_t(i)].data(), p, p, p);
        numeric::dense_multiply(phi.data(), Pphi[size_t(i)].data(), d.data(), p, p, p);
        for (int32_t a = 0; a < p; ++a)
            for (int32_t b = 0; b <= a; ++b) out->derivs[size_t(i) * size_t(cells) + size_t(pk(a, b))] = -d[size_t(a) * p + b];
    }
    for (int32_t i = 0; i < c; ++i)
        for (int32_t j = 0; j < c; ++j) {
            const double wij = w[pk(i, j)];
            if (wij == 0) continue;
            numeric::dense_multiply(Pphi[size_t(i)].data(), s.P[size_t(j)].data(), pfp.data(), p, p, p);
            const Dense& qij = s.Q[size_t(i) * c + j];
            for (size_t k = 0; k < pp; ++k) U[k] += wij * (qij[k] - pfp[k]);
        }
    // Phi_A = Phi + 2 Phi U Phi (symmetrised: U is symmetric in sum).
    numeric::dense_multiply(phi.data(), U.data(), pf.data(), p, p, p);
    numeric::dense_multiply(pf.data(), phi.data(), d.data(), p, p, p);
    out->adjusted.assign(size_t(cells), 0.0);
    for (int32_t a = 0; a < p; ++a)
        for (int32_t b = 0; b <= a; ++b)
            out->adjusted[size_t(pk(a, b))] = phi_packed[pk(a, b)] + (d[size_t(a) * p + b] + d[size_t(b) * p + a]);
    // The second form: T = (1/4) sum_ij r_i W_ij D_j.
    const std::vector<double> r = kr_second_form_traces(s, phi_packed);
    for (int32_t j = 0; j < c && !r.empty(); ++j) {
        double f = 0;
        for (int32_t i = 0; i < c; ++i) f += 0.25 * r[size_t(i)] * w[pk(i, j)];
        if (f == 0) continue;
        for (int64_t k = 0; k < cells; ++k) out->adjusted[size_t(k)] += f * out->derivs[size_t(j) * size_t(cells) + size_t(k)];
    }
    return true;
}

bool kr_adjusted_terms(const KrInput& in, KrTerms* out) {
    const int32_t p = in.p, q = in.q, S = in.subjects, c = in.params;
    if (p <= 0 || q <= 0 || S <= 0 || c <= 0 || in.a == nullptr || in.b == nullptr || in.g == nullptr ||
        in.phi == nullptr || in.dg == nullptr || in.w == nullptr || !(in.residual > 0))
        return false;
    const size_t pp = size_t(p) * p, qp = size_t(q) * p;
    // Many products of orders q and p, one set per subject.
    const numeric::BlasSingleThread one_thread(
        blas_work_is_small(double(S) * q * p * (q + 2.0 * p) * (c + 2.0) + double(p) * p * p * (c + 2.0) * (c + 2.0)));
    Dense phi(pp), phi_inv;
    for (int32_t i = 0; i < p; ++i)
        for (int32_t j = 0; j < p; ++j) phi[size_t(i) * p + j] = in.phi[pk(i, j)];
    if (!spd_inverse(phi, p, &phi_inv)) return false;
    // Per parameter: P_i (p x p). Per pair: Q_ij (p x p).
    KrSums sums;
    kr_sums_begin(&sums, p, c);
    std::vector<Dense>& P = sums.P;
    std::vector<Dense>& Q = sums.Q;
    Dense agA(pp, 0.0), agbgA(pp, 0.0);  // sum_s A'GA, sum_s A'GBGA
    // Per subject: F_i = dG_i A_s (q x p), the residual's F = (A_s - B_s G A_s) / phi
    // stands in with V_phi's "dG" the identity on that side.
    std::vector<Dense> F(size_t(c), Dense(qp, 0.0)), BF(size_t(c), Dense(qp, 0.0));
    Dense GA(qp), BGA(qp), tmp(qp);
    const double r = in.residual;
    for (int32_t s = 0; s < S; ++s) {
        const double* A = in.a + int64_t(s) * q * p;
        const double* B = in.b + int64_t(s) * q * q;
        numeric::dense_multiply(in.g, A, GA.data(), q, q, p);
        numeric::dense_multiply(B, GA.data(), BGA.data(), q, q, p);
        add_at_b(A, GA.data(), q, p, p, 1.0, agA.data());
        add_at_b(GA.data(), BGA.data(), q, p, p, 1.0, agbgA.data());
        // V^-1 V_i V^-1 X restricted to the subject, seen through Z': for a
        // G-side parameter Z' V^-1 V_i V^-1 X = B dG A, and its left factor
        // X'V^-1 Z dG = F'. For the residual scale Z'V^-1 R_0 V^-1 X =
        // (A - B G A)/phi and X'V^-1 R_0 V^-1 Z = (A - B G A)'/phi.
        for (int32_t i = 0; i < c; ++i) {
            if (in.dg[i] != nullptr) {
                numeric::dense_multiply(in.dg[i], A, F[size_t(i)].data(), q, q, p);
                add_at_b(A, F[size_t(i)].data(), q, p, p, -1.0, P[size_t(i)].data());
            } else {
                for (size_t k = 0; k < qp; ++k) F[size_t(i)][k] = (A[k] - BGA[k]) / r;
            }
            numeric::dense_multiply(B, F[size_t(i)].data(), BF[size_t(i)].data(), q, q, p);
        }
        // Q_ij for G-side i, j: A'dG_i B dG_j A = F_i' B F_j. With the
        // residual on one side: A'dG_i (A - BGA)/phi = F_i' (A - BGA)/phi,
        // i.e. the residual's F with B replaced by the identity.
        for (int32_t i = 0; i < c; ++i)
            for (int32_t j = 0; j < c; ++j) {
                if (in.dg[i] == nullptr && in.dg[j] == nullptr) continue;
                double* qij = Q[size_t(i) * c + j].data();
                const bool both = in.dg[i] != nullptr && in.dg[j] != nullptr;
                add_at_b(F[size_t(i)].data(), (both ? BF : F)[size_t(j)].data(), q, p, p, 1.0, qij);
            }
    }
    for (int32_t i = 0; i < c; ++i) {
        if (in.dg[i] != nullptr) continue;
        for (size_t k = 0; k < pp; ++k) P[size_t(i)][k] = -(phi_inv[k] - agA[k]) / r;
        for (int32_t j = 0; j < c; ++j)
            if (in.dg[j] == nullptr)
                for (size_t k = 0; k < pp; ++k)
                    Q[size_t(i) * c + j][k] = (phi_inv[k] - 2.0 * agA[k] + agbgA[k]) / (r * r);
    }
    return kr_sums_finish(sums, in.phi, in.w, out);
}

namespace {

// The record the df routines read for rows over the p columns of Phi, with
// the derivatives D_i copied into `copy` (the routines take them mutable).
PelLCombRecord df_record(const KrTerms& t, const double* phi, int32_t p, int32_t params, const double* w,
                         double limit, std::vector<double>* copy, std::vector<double*>* derivs,
                         std::vector<double>* work) {
    const int64_t cells = int64_t(p) * (p + 1) / 2;
    *copy = t.derivs;
    derivs->assign(size_t(params), nullptr);
    for (int32_t j = 0; j < params; ++j) (*derivs)[size_t(j)] = copy->data() + size_t(j) * size_t(cells);
    work->assign(size_t(std::max(params, 1)), 0.0);
    PelLCombRecord r;
    r.column_count = p;
    r.covparm_count = params;
    r.covparm_asycov = w;
    r.covparm_derivs = derivs->data();
    r.covparm_work = work->data();
    r.model_based_cov = phi;
    r.estimates_cov = phi;
    r.df_limit = limit;
    return r;
}

// The df of k rows work with products of orders p and k, per parameter
// and pair of parameters, once per row and once for the rows together.
bool rows_df_work_is_small(int32_t p, int32_t params, int32_t k) {
    const double order = std::max(p, k);
    return blas_work_is_small(order * order * order * (params + 1.0) * (params + 1.0) * (k + 1.0));
}

}  // namespace

KrRowsDf kr_rows_df(const KrTerms& t, const double* phi, int32_t p, int32_t params, const double* w,
                    const double* l, int32_t k, double limit) {
    KrRowsDf out;
    std::vector<double> copy, work;
    std::vector<double*> derivs;
    PelLCombRecord r = df_record(t, phi, p, params, w, limit, &copy, &derivs, &work);
    const numeric::BlasSingleThread one_thread(rows_df_work_is_small(p, params, k));
    for (int32_t i = 0; i < k; ++i) {
        r.row_count = 1;
        r.coef_rows = l + int64_t(i) * p;
        out.row_df.push_back(lcomb_kenward_roger_df(&r));
    }
    r.row_count = k;
    r.coef_rows = l;
    out.joint_df = lcomb_kenward_roger_df(&r);
    out.f_scale = k == 1 || !(r.f_scale > 0) ? 1.0 : r.f_scale;
    return out;
}

KrRowsDf satterthwaite_rows_df(const KrTerms& t, const double* phi, int32_t p, int32_t params,
                               const double* w, const double* l, int32_t k, double limit) {
    KrRowsDf out;
    std::vector<double> copy, work;
    std::vector<double*> derivs;
    PelLCombRecord r = df_record(t, phi, p, params, w, limit, &copy, &derivs, &work);
    const numeric::BlasSingleThread one_thread(rows_df_work_is_small(p, params, k));
    // L Phi L' of the rows, packed.
    std::vector<double> cov(size_t(std::max(k, 0)) * size_t(std::max(k, 0) + 1) / 2, 0.0),
        scratch(size_t(std::max(p, 1)));
    if (k > 0) numeric::packed_quad_forms(phi, p, l, k, cov.data(), scratch.data(), 0);
    for (int32_t i = 0; i < k; ++i) {
        double v = cov[size_t(pk(i, i))];
        r.row_count = 1;
        r.coef_rows = l + int64_t(i) * p;
        r.variance_out = &v;
        out.row_df.push_back(lcomb_satterthwaite_df(&r));
    }
    r.row_count = k;
    r.coef_rows = l;
    r.variance_out = cov.data();
    out.joint_df = k == 1 ? out.row_df.front() : lcomb_satterthwaite_df(&r);
    out.f_scale = 1;
    return out;
}

}  // namespace ovr::peltrax
