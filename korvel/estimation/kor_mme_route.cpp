// The subject's terms through its equations of the fixed and random
// effects; see kor_mme_route.h.
//
// Dense matrices here are column-major (symmetric ones hold their lower
// triangle, or both when said). Columns of the equations: the p fixed
// columns, the q random columns, the response (or the residual) last.
#include "korvel/estimation/kor_mme_route.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "common/numeric/blas_wrappers.h"
#include "korvel/covariance/kor_cov_g.h"
#include "korvel/estimation/kor_cov_binding.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_linear.h"
#include "korvel/matrix/dense_cholesky.h"

namespace blas = ovr::numeric::blas;
using kor_linear::packed_size;
using kor_linear::pk;

// The route's work, sized for one subject's equations at first use.
struct KorMmeWork {
    int32_t order = 0;                // m = p + q + 1
    int32_t parms = 0;                // k
    double* a = nullptr;              // m x m: A, then Q
    double* m = nullptr;              // q x q: M, then its factor
    double* t = nullptr;              // q x m: L^-1 A_{Z.}
    double* g_inverse = nullptr;      // packed q
    double* u = nullptr;              // q x (p + 1): Q_{Z,[X r]}
    double* qzz = nullptr;            // packed q: Q_ZZ
    double* f = nullptr;              // k x packed (p + 1): Q_{[X r],Z} E_a Q_{Z,[X r]}
    double* sandwich = nullptr;       // k x ((p + 1) x q): column c is Q_ZZ E_a Q_{Z,c}
    double* sz = nullptr;             // k x packed q: Q_ZZ E_a Q_ZZ (a packed G)
    double* diagonal = nullptr;       // k x q: the diagonal of E_a (a diagonal G)
    double* e = nullptr;              // G's layout: E of the residual variance
    double* core = nullptr;           // (p + 1) x (p + 1)
    double* scratch = nullptr;        // q + p + 1
    double* r_diagonal = nullptr;     // rows: the diagonal of R_i
    int32_t rows = 0;
    int32_t* nonzero = nullptr;       // m: the columns of one row
    double* values = nullptr;         // m: its values
    uint8_t* dropped = nullptr;       // q: random columns of a zero variance
};

namespace {

double* take(KorEstimationState* s, double count) { return kor_estimation_doubles(s, count); }

KorMmeWork* work_of(KorEstimationState* s, bool derivatives) {
    const int32_t p = s->fixed_count, q = s->subject_random_count, k = s->cov_parm_count;
    const int32_t m = p + q + 1;
    if (s->mme_work == nullptr) {
        void* raw = kor_estimation_doubles(s, double(sizeof(KorMmeWork) / sizeof(double) + 1));
        s->mme_work = new (raw) KorMmeWork();
    }
    KorMmeWork* w = s->mme_work;
    if (w->order != m) {
        w->order = m;
        w->a = take(s, double(m) * m);
        w->m = take(s, double(q) * q);
        w->t = take(s, double(q) * m);
        w->g_inverse = take(s, double(packed_size(q)));
        w->nonzero = reinterpret_cast<int32_t*>(take(s, double(m)));
        w->values = take(s, double(m));
        w->dropped = reinterpret_cast<uint8_t*>(take(s, double(q)));
        w->sandwich = nullptr;
    }
    if (derivatives && (w->sandwich == nullptr || w->parms != k)) {
        const double h = p + 1, gq = double(packed_size(q));
        w->parms = k;
        w->u = take(s, q * h);
        w->qzz = take(s, gq);
        w->f = take(s, k * h * (h + 1) / 2);
        w->sandwich = take(s, double(k) * q * h);
        // tr(E_a Q E_b Q): through Q E_a Q for a packed G, through the
        // diagonal of E_a for a diagonal one.
        w->sz = s->g_diagonal ? nullptr : take(s, k * gq);
        w->diagonal = s->g_diagonal ? take(s, double(k) * q) : nullptr;
        w->e = take(s, s->g_diagonal ? double(q) : gq);
        w->core = take(s, h * h);
        w->scratch = take(s, q + h);
    }
    if (w->rows < s->rows.n) {
        w->rows = s->rows.n;
        w->r_diagonal = take(s, double(s->rows.n));
    }
    return w;
}

// G^-1 of the current parameters with log det G, from the entry when the
// binding has one, else from G by a Cholesky factor: 1 G positive definite,
// 2 a diagonal G some of whose variances are 0 (their rows of G^-1 are 0),
// 0 neither.
int32_t g_inverse(KorEstimationState* s, KorMmeWork* w, double* log_det) {
    const int32_t q = s->subject_random_count;
    if (s->entries.g_inverse != nullptr) return s->entries.g_inverse(s, w->g_inverse, log_det);
    s->entries.build_g(s, s->g_matrix);
    return kor_linear::packed_spd_inverse(s->g_matrix, q, 1.0, s->singular_tolerance, w->g_inverse, log_det) ? 1 : 0;
}

double sym(const double* a, int32_t m, int32_t i, int32_t j) {
    return i >= j ? a[size_t(i) + size_t(j) * m] : a[size_t(j) + size_t(i) * m];
}

// A = C / rho (lower triangle of w->a) from the set-up's weighted
// cross-products C = [X Z y]'W[X Z y] (packed by rows), when every row has
// R_jj = rho / w_j (the diagonal d of R). False when it has not, or when
// there are no such cross-products.
bool equations_from_setup(KorEstimationState* s, KorMmeWork* w, const double* d, double rho) {
    const double* c = s->mme_equations;
    const int32_t n = s->rows.n, m = w->order;
    if (c == nullptr || !(rho > 0.0)) return false;
    for (int32_t j = 0; j < n; ++j) {
        const double wj = s->rows.weights != nullptr ? s->rows.weights[j] : 1.0;
        if (std::fabs(d[j] * wj - rho) > 1e-12 * rho) return false;
    }
    const double f = 1.0 / rho;
    for (int32_t i = 0; i < m; ++i) {
        const double* row = c + pk(i, 0);
        for (int32_t j = 0; j <= i; ++j) w->a[size_t(i) + size_t(j) * m] = f * row[j];
    }
    return true;
}

// The subject's A = [X Z y]'R^-1[X Z y] (lower triangle of w->a), log det R
// into *log_det_r and the scale rho of R = rho W^-1 into *rho. False when R
// has a diagonal element that is not positive.
bool cross_products(KorEstimationState* s, KorMmeWork* w, double* log_det_r, double* rho) {
    const int32_t n = s->rows.n, p = s->fixed_count, q = s->subject_random_count, m = w->order;
    double* d = w->r_diagonal;
    s->entries.subject_r_diagonal(s, d);
    double ld = 0.0;
    for (int32_t j = 0; j < n; ++j) {
        if (!(d[j] > 0.0) || !std::isfinite(d[j])) return false;
        ld += std::log(d[j]);
    }
    *log_det_r = ld;
    *rho = n > 0 ? d[0] * (s->rows.weights != nullptr ? s->rows.weights[0] : 1.0) : 1.0;
    if (s->rows.x == nullptr) return equations_from_setup(s, w, d, *rho);
    std::memset(w->a, 0, sizeof(double) * size_t(m) * size_t(m));
    int32_t* idx = w->nonzero;
    double* v = w->values;
    for (int32_t j = 0; j < n; ++j) {
        int32_t c = 0;
        const double* x = s->rows.x + int64_t(j) * p;
        const double* z = s->rows.z + int64_t(j) * q;
        for (int32_t i = 0; i < p; ++i)
            if (x[i] != 0.0) { idx[c] = i; v[c++] = x[i]; }
        for (int32_t i = 0; i < q; ++i)
            if (z[i] != 0.0) { idx[c] = p + i; v[c++] = z[i]; }
        if (s->rows.y[j] != 0.0) { idx[c] = p + q; v[c++] = s->rows.y[j]; }
        const double f = 1.0 / d[j];
        for (int32_t u = 0; u < c; ++u) {
            const double vu = f * v[u];
            double* col = w->a + size_t(idx[u]);
            for (int32_t t = 0; t <= u; ++t) col[size_t(idx[t]) * m] += vu * v[t];
        }
    }
    return true;
}

// Absorbs the random columns: M = A_ZZ + G^-1 factored (random columns of a
// zero variance left out), and T = L^-1 A_{Z,cols} for the `count` columns
// listed. The log-determinant of V_i into *log_det_v. False when G is not
// invertible or M not positive definite.
bool absorb(KorEstimationState* s, KorMmeWork* w, const int32_t* cols, int32_t count, double* log_det_v,
            double* rho) {
    const int32_t p = s->fixed_count, q = s->subject_random_count, m = w->order;
    double log_det_g = 0.0, log_det_r = 0.0;
    const int32_t kind = g_inverse(s, w, &log_det_g);
    if (kind == 0 || (kind == 2 && !s->g_diagonal)) return false;
    if (!cross_products(s, w, &log_det_r, rho)) return false;
    for (int32_t i = 0; i < q; ++i) {
        w->dropped[size_t(i)] = kind == 2 && w->g_inverse[pk(i, i)] == 0.0 ? 1 : 0;
        if (kind == 2 && w->g_inverse[pk(i, i)] < 0.0) return false;
    }
    double* M = w->m;
    for (int32_t j = 0; j < q; ++j)
        for (int32_t i = j; i < q; ++i) {
            double v = w->dropped[size_t(i)] || w->dropped[size_t(j)]
                           ? (i == j ? 1.0 : 0.0)
                           : w->a[size_t(p + i) + size_t(p + j) * m] + w->g_inverse[pk(i, j)];
            M[size_t(i) + size_t(j) * q] = v;
        }
    if (cholesky_recursive_lower(q, M, q, s->singular_tolerance, nullptr, 1) != 0) return false;
    double ld = 0.0;
    for (int32_t i = 0; i < q; ++i) ld += 2.0 * std::log(M[size_t(i) * (q + 1)]);
    *log_det_v = log_det_r + log_det_g + ld;
    double* T = w->t;
    for (int32_t c = 0; c < count; ++c)
        for (int32_t i = 0; i < q; ++i)
            T[size_t(i) + size_t(c) * q] = w->dropped[size_t(i)] ? 0.0 : sym(w->a, m, p + i, cols[c]);
    blas::dtrsm(blas::Layout::ColMajor, blas::Side::Left, blas::Uplo::Lower, blas::Trans::No,
                blas::Diag::NonUnit, q, count, 1.0, M, q, T, q);
    return true;
}

// Whether the loaded subject goes through its equations: the route is on,
// and the rows carry their random columns, or the loader left the design
// rows out and the set-up's cross-products stand for them.
bool route_applies(const KorEstimationState* s) {
    if (!s->mme_route || s->entries.subject_r_diagonal == nullptr) return false;
    return s->rows.z != nullptr || (s->rows.x == nullptr && s->mme_equations != nullptr);
}

}  // namespace

bool kor_mme_route_wanted(int32_t subject_count, int32_t max_rows, int32_t random_columns,
                          bool r_structures, bool caller_residual, bool sparse) {
    return subject_count == 1 && random_columns > 0 && max_rows > random_columns && !r_structures &&
           !caller_residual && !sparse;
}

int32_t kor_mme_objective_terms(KorEstimationState* s) {
    if (!route_applies(s)) return 0;
    const int32_t p = s->fixed_count, q = s->subject_random_count;
    KorMmeWork* w = work_of(s, false);
    std::vector<int32_t> cols(size_t(p) + 1);
    for (int32_t c = 0; c < p; ++c) cols[size_t(c)] = c;
    cols[size_t(p)] = p + q;
    double log_det_v = 0.0, rho = 1.0;
    if (!absorb(s, w, cols.data(), p + 1, &log_det_v, &rho)) return 0;
    s->log_det_sum += log_det_v;
    const double* T = w->t;
    for (int32_t a = 0; a <= p; ++a)
        for (int32_t b = 0; b <= a; ++b) {
            double dot = 0.0;
            const double* ta = T + size_t(a) * q;
            const double* tb = T + size_t(b) * q;
            for (int32_t i = 0; i < q; ++i) dot += ta[i] * tb[i];
            s->cross_products[pk(a, b)] += sym(w->a, w->order, cols[size_t(a)], cols[size_t(b)]) - dot;
        }
    return 1;
}

int32_t kor_mme_fixed_information(KorEstimationState* s, double* xvx) {
    if (!route_applies(s)) return 0;
    const int32_t p = s->fixed_count, q = s->subject_random_count;
    KorMmeWork* w = work_of(s, false);
    std::vector<int32_t> cols(static_cast<size_t>(p));
    for (int32_t c = 0; c < p; ++c) cols[size_t(c)] = c;
    double log_det_v = 0.0, rho = 1.0;
    if (!absorb(s, w, cols.data(), p, &log_det_v, &rho)) return 0;
    for (int32_t a = 0; a < p; ++a)
        for (int32_t b = 0; b <= a; ++b) {
            double dot = 0.0;
            for (int32_t i = 0; i < q; ++i) dot += w->t[size_t(i) + size_t(a) * q] * w->t[size_t(i) + size_t(b) * q];
            xvx[pk(a, b)] += sym(w->a, w->order, a, b) - dot;
        }
    return 1;
}

int32_t kor_mme_group_fixed_information(KorEstimationState* s, double* xvx) {
    if (!s->mme_route || s->mme_equations == nullptr || s->subject_count != 1 ||
        s->entries.load_rows_design == nullptr)
        return 0;
    s->subject_index = 0;
    if (s->entries.load_rows_design(s, 0) != 0 || s->rows.x != nullptr) return 0;
    return kor_mme_fixed_information(s, xvx);
}

namespace {

// E_a of one parameter: the structures' products of dG/dtheta_a scaled to
// the record (a G-side parameter), the formed matrix e in G's layout (the
// profiled residual variance, whose E_a = D_a - kappa_a G is no derivative
// of the structures), or zero.
struct Derivative {
    KorFitContext* ctx = nullptr;
    int32_t t = -1;     // the structures' parameter; -1 with e or zero
    double f = 0.0;     // its scale
    const double* e = nullptr;
    bool zero() const { return t < 0 && e == nullptr; }
};

void scale(double* x, int64_t count, double f) {
    if (f != 1.0)
        for (int64_t i = 0; i < count; ++i) x[i] *= f;
}

// tr(E M), M packed q.
double d_trace(const Derivative& d, int32_t q, const double* M) {
    if (d.t >= 0) return d.f * kor_trace_g_deriv(d.ctx, d.t, q, M);
    return d.e != nullptr ? kor_deriv_trace(d.ctx, d.e, q, M) : 0.0;
}

// out[j] = X_j' E v for the k columns of X (q each).
void d_bilinear(const Derivative& d, int32_t q, const double* X, int32_t k, const double* v, double* out) {
    if (d.t >= 0) {
        kor_g_deriv_bilinear(d.ctx, d.t, q, X, k, v, out);
        scale(out, k, d.f);
    } else if (d.e != nullptr) {
        kor_deriv_bilinear(d.ctx, d.e, q, X, k, v, out);
    } else {
        std::fill(out, out + k, 0.0);
    }
}

// Qo = P' E P (packed k) and B = P' E S (k rows of q), S packed q.
void d_block_products(const Derivative& d, int32_t q, const double* P, int32_t k, const double* S, double* Qo,
                      double* B, double* work) {
    if (d.t >= 0) {
        kor_g_deriv_block_products(d.ctx, d.t, q, P, k, S, Qo, B, work);
        scale(Qo, packed_size(k), d.f);
        scale(B, int64_t(k) * q, d.f);
    } else if (d.e != nullptr) {
        kor_deriv_block_products(d.ctx, d.e, q, P, k, S, Qo, B, work);
    } else {
        std::fill(Qo, Qo + packed_size(k), 0.0);
        std::fill(B, B + int64_t(k) * q, 0.0);
    }
}

// M E M (packed q); w, s_out: the product M E w, which the route does not use.
void d_sandwich(const Derivative& d, int32_t q, const double* M, const double* w, double* S, double* s_out) {
    if (d.t >= 0) {
        kor_g_deriv_sandwich(d.ctx, d.t, q, M, w, S, s_out);
        scale(S, packed_size(q), d.f);
    } else if (d.e != nullptr) {
        kor_deriv_sandwich(d.ctx, d.e, q, M, w, S, s_out);
    } else {
        std::fill(S, S + packed_size(q), 0.0);
    }
}

// Sum over j of X_j' E Y_j for the k columns of X and Y (q each).
double d_times_columns(const Derivative& d, int32_t q, const double* X, const double* Y, int32_t k) {
    if (d.t >= 0) return d.f * kor_g_deriv_times_columns(d.ctx, d.t, q, X, Y, k);
    return d.e != nullptr ? kor_deriv_times_columns(d.ctx, d.e, q, X, Y, k) : 0.0;
}

// The diagonal of a diagonal G's E (q values).
void d_diagonal(const Derivative& d, int32_t q, double* out) {
    if (d.t >= 0) {
        kor_g_first_derivative(d.ctx, d.t, out);
        scale(out, q, d.f);
    } else if (d.e != nullptr) {
        std::copy(d.e, d.e + q, out);
    } else {
        std::fill(out, out + q, 0.0);
    }
}

}  // namespace

int32_t kor_mme_derivative_terms(KorEstimationState* s) {
    if (!route_applies(s)) return 0;
    // The G-side products come from the structures' kernels.
    if (s->cov_context == nullptr) return 0;
    const int32_t n = s->rows.n, p = s->fixed_count, q = s->subject_random_count, k = s->cov_parm_count;
    KorMmeWork* w = work_of(s, true);
    const int32_t m = w->order, y = p + q, h = p + 1;  // h: the columns [X r]
    std::vector<int32_t> cols(static_cast<size_t>(m));
    for (int32_t c = 0; c < m; ++c) cols[size_t(c)] = c;
    double log_det_v = 0.0, rho = 1.0;
    if (!absorb(s, w, cols.data(), m, &log_det_v, &rho)) return 0;
    // Q = A - T'T, both triangles.
    double* Q = w->a;
    blas::dsyrk(blas::Layout::ColMajor, blas::Uplo::Lower, blas::Trans::Yes, m, q, -1.0, w->t, q, 1.0, Q, m);
    for (int32_t j = 0; j < m; ++j)
        for (int32_t i = j + 1; i < m; ++i) Q[size_t(j) + size_t(i) * m] = Q[size_t(i) + size_t(j) * m];
    // The response column becomes the residual r = y - X beta.
    const double* beta = s->fixed_solution;
    std::vector<double> qb(size_t(m), 0.0);
    for (int32_t a = 0; a < m; ++a)
        for (int32_t c = 0; c < p; ++c) qb[size_t(a)] += Q[size_t(a) + size_t(c) * m] * beta[c];
    double bqb = 0.0;
    for (int32_t c = 0; c < p; ++c) bqb += beta[c] * qb[size_t(c)];
    const double qyy = Q[size_t(y) * (m + 1)] - 2.0 * qb[size_t(y)] + bqb;
    for (int32_t a = 0; a < m; ++a) {
        const double v = a == y ? qyy : Q[size_t(a) + size_t(y) * m] - qb[size_t(a)];
        Q[size_t(a) + size_t(y) * m] = v;
        Q[size_t(y) + size_t(a) * m] = v;
    }
    auto at = [&](int32_t i, int32_t j) { return Q[size_t(i) + size_t(j) * m]; };
    // Column c of [X r] as an index of the equations.
    auto xr = [&](int32_t c) { return c < p ? c : y; };
    // U = Q_{Z,[X r]} and Q_ZZ packed, the operands of the products.
    double* U = w->u;
    for (int32_t c = 0; c < h; ++c)
        for (int32_t i = 0; i < q; ++i) U[size_t(i) + size_t(c) * q] = at(p + i, xr(c));
    double* Qzz = w->qzz;
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j <= i; ++j) Qzz[pk(i, j)] = at(p + i, p + j);
    // Column j of Q_ZZ (q doubles in place).
    auto qzz_column = [&](int32_t j) { return Q + size_t(p + j) * m + p; };

    // Per parameter: E_a = D_a - kappa_a G (kappa_a is 0 but for the
    // residual variance), F_a = U'E_a U, S_a = Q_ZZ E_a U and tr(E_a Q_ZZ).
    KorFitContext* ctx = kor_cov_products_context(s);
    const bool diagonal = s->g_diagonal != 0;
    std::vector<double> kappa(size_t(k), 0.0), trace(size_t(k), 0.0);
    std::vector<Derivative> deriv(static_cast<size_t>(k));
    for (int32_t a = 0; a < k; ++a) {
        Derivative& d = deriv[size_t(a)];
        d.ctx = ctx;
        if (s->residual_profiled && a == s->residual_index) {
            kappa[size_t(a)] = 1.0 / rho;
            const double* D = s->g_derivs + int64_t(a) * packed_size(q);
            const bool dz = s->zero_derivative[a] != 0;
            const double* G = s->g_matrix;
            if (diagonal) {
                for (int32_t i = 0; i < q; ++i) w->e[i] = (dz ? 0.0 : D[pk(i, i)]) - kappa[size_t(a)] * G[pk(i, i)];
            } else {
                for (int64_t x = 0; x < packed_size(q); ++x) w->e[x] = (dz ? 0.0 : D[x]) - kappa[size_t(a)] * G[x];
            }
            d.e = w->e;
        } else if (!s->zero_derivative[a]) {
            d.f = kor_cov_g_derivative_factor(s, a);
            if (d.f != 0.0) d.t = a;
        }
        double* F = w->f + int64_t(a) * packed_size(h);
        double* S = w->sandwich + size_t(a) * q * h;
        trace[size_t(a)] = d_trace(d, q, Qzz);
        d_block_products(d, q, U, h, Qzz, F, S, w->scratch);
        if (diagonal)
            d_diagonal(d, q, w->diagonal + size_t(a) * q);
        else
            d_sandwich(d, q, Qzz, U + size_t(p) * q, w->sz + int64_t(a) * packed_size(q), w->scratch);
    }
    auto F = [&](int32_t a, int32_t c1, int32_t c2) { return w->f[int64_t(a) * packed_size(h) + pk(c1, c2)]; };
    for (int32_t a = 0; a < k; ++a) {
        const double ea = kappa[size_t(a)];
        s->sum_trace[a] += trace[size_t(a)] + ea * n;
        s->sum_quad[a] += F(a, p, p) + ea * at(y, y);
        double* fa = s->fixed_a + int64_t(a) * packed_size(p);
        double* wa = s->fixed_w + int64_t(a) * p;
        for (int32_t c = 0; c < p; ++c) {
            for (int32_t d = 0; d <= c; ++d) fa[pk(c, d)] += F(a, c, d) + ea * at(c, d);
            wa[c] += F(a, c, p) + ea * at(c, y);
        }
    }
    double* g2 = s->g_derivs + int64_t(k) * packed_size(q);
    double* core = w->core;
    for (int32_t a = 0; a < k; ++a)
        for (int32_t b = 0; b <= a; ++b) {
            const int64_t ab = pk(a, b);
            const Derivative& db = deriv[size_t(b)];
            const double ea = kappa[size_t(a)], eb = kappa[size_t(b)];
            // tr(E_a Q_ZZ E_b Q_ZZ).
            double t2 = 0.0;
            if (!db.zero() && !deriv[size_t(a)].zero()) {
                if (diagonal) {
                    const double* da = w->diagonal + size_t(a) * q;
                    for (int32_t j = 0; j < q; ++j)
                        if (da[j] != 0.0) t2 += da[j] * d_times_columns(db, q, qzz_column(j), qzz_column(j), 1);
                } else {
                    t2 = d_trace(db, q, w->sz + int64_t(a) * packed_size(q));
                }
            }
            s->sum_trace2[ab] += t2 + eb * trace[size_t(a)] + ea * trace[size_t(b)] + ea * eb * n;
            // core(c1, c2) = U_c1' E_a Q_ZZ E_b U_c2 = S_a[:, c1]' E_b U_c2.
            const double* Sa = w->sandwich + size_t(a) * q * h;
            for (int32_t c2 = 0; c2 < h; ++c2) d_bilinear(db, q, Sa, h, U + size_t(c2) * q, core + size_t(c2) * h);
            // B1'V^-1 V_a V^-1 V_b V^-1 B2 for columns c1, c2 of [X r].
            auto pair = [&](int32_t c1, int32_t c2) {
                return core[size_t(c1) + size_t(c2) * h] + eb * F(a, c1, c2) + ea * F(b, c1, c2) +
                       ea * eb * at(xr(c1), xr(c2));
            };
            s->sum_cross[ab] += pair(p, p);
            double* fab = s->fixed_ab + ab * packed_size(p);
            for (int32_t c = 0; c < p; ++c)
                for (int32_t d = 0; d <= c; ++d) fab[pk(c, d)] += 0.5 * (pair(c, d) + pair(d, c));
            // Second derivatives: V_ab = Z (d2G) Z' (R has none).
            if (q == 0 || s->entries.g_second_derivative(s, a, b, g2) == 0) continue;
            auto zfz = [&](int32_t c1, int32_t c2) {
                double sum = 0.0;
                for (int32_t i = 0; i < q; ++i) {
                    const double ui = at(c1, p + i);
                    if (ui == 0.0) continue;
                    for (int32_t j = 0; j < q; ++j) sum += ui * g2[pk(i, j)] * at(p + j, c2);
                }
                return sum;
            };
            double tr = 0.0;
            for (int32_t i = 0; i < q; ++i)
                for (int32_t j = 0; j < q; ++j) tr += at(p + i, p + j) * g2[pk(i, j)];
            s->sum_trace_ab[ab] += tr;
            s->sum_quad_ab[ab] += zfz(y, y);
            double* fs = s->fixed_second + ab * packed_size(p);
            for (int32_t c = 0; c < p; ++c)
                for (int32_t d = 0; d <= c; ++d) fs[pk(c, d)] += zfz(c, d);
        }
    return 1;
}
