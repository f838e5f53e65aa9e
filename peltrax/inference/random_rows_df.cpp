// The covariance of rows over (b, u) and its derivatives by the covariance
// parameters, subject by subject.
#include "peltrax/inference/random_rows_df.h"

#include <algorithm>
#include <cmath>

#include "common/numeric/packed_kernels.h"
#include "peltrax/inference/lcomb.h"

namespace ovr::peltrax {
namespace {

// Index into a packed lower triangle stored row by row; the arguments may come in either order, so
// pk(2, 1) and pk(1, 2) both give 2 * 3 / 2 + 1 = 4.
inline int64_t pk(int64_t i, int64_t j) {
    return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

double dot(const double* x, const double* y, int32_t n) {
    double s = 0;
    for (int32_t i = 0; i < n; ++i) s += x[i] * y[i];
    return s;
}

// x' A y for dense n x n A.
double bilinear(const double* x, const double* a, const double* y, int32_t n) {
    double s = 0;
    for (int32_t i = 0; i < n; ++i) {
        // A zero coefficient drops the whole row of A, which saves the inner product for sparse
        // rows.
        if (x[i] == 0) continue;
        s += x[i] * dot(a + int64_t(i) * n, y, n);
    }
    return s;
}

}  // namespace

// Works in two stages: first m, c_b and w_s for each row, then the pairwise products of those
// vectors. On false, out is left untouched.
bool random_rows_terms(const RandomRowsInput& in, RandomRowsTerms* out) {
    const int32_t k = in.k, p = in.p, q = in.q, S = in.subjects;
    // The negated comparisons also reject a NaN scale. p may be 0, but the fixed-effects pointers
    // must still be non-null.
    if (k <= 0 || p < 0 || q <= 0 || S <= 0 || in.lb == nullptr || in.lr == nullptr ||
        in.cb == nullptr || in.a == nullptr || in.b == nullptr || in.g == nullptr ||
        !(in.phi > 0) || !(in.residual > 0) || in.params < 0 || (in.params > 0 && in.dg == nullptr))
        return false;
    const size_t sq = size_t(S) * q;
    // Per row: m, c_b = Cov(b) m and w_s for every subject.
    std::vector<double> cb(size_t(k) * p, 0.0), w(size_t(k) * sq, 0.0), m(static_cast<size_t>(p)),
        gl(static_cast<size_t>(q));
    for (int32_t r = 0; r < k; ++r) {
        const double* lb = in.lb + int64_t(r) * p;
        const double* lr = in.lr + int64_t(r) * sq;
        std::copy(lb, lb + p, m.begin());
        for (int32_t s = 0; s < S; ++s) {
            const double* ls = lr + int64_t(s) * q;
            // A subject with zero coefficients adds nothing to m. The later loop over subjects has
            // no such skip, because w_s still holds -A_s c_b there.
            if (std::all_of(ls, ls + q, [](double v) { return v == 0; })) continue;
            // GA_s' l_s = A_s' G l_s.
            for (int32_t i = 0; i < q; ++i) gl[size_t(i)] = dot(in.g + int64_t(i) * q, ls, q);
            const double* as = in.a + int64_t(s) * q * p;
            for (int32_t j = 0; j < p; ++j)
                for (int32_t i = 0; i < q; ++i)
                    m[size_t(j)] -= as[int64_t(i) * p + j] * gl[size_t(i)];
        }
        double* c = cb.data() + size_t(r) * p;
        // c_b needs m with the terms of all subjects already subtracted, so w_s can't be formed in
        // the loop above.
        numeric::packed_times_vector_strided(m.data(), in.cb, c, 1, p);
        for (int32_t s = 0; s < S; ++s) {
            const double* ls = lr + int64_t(s) * q;
            const double* as = in.a + int64_t(s) * q * p;
            const double* bs = in.b + int64_t(s) * q * q;
            double* ws = w.data() + size_t(r) * sq + size_t(s) * q;
            for (int32_t i = 0; i < q; ++i) gl[size_t(i)] = dot(in.g + int64_t(i) * q, ls, q);
            // a and b are in ratio form. In B_s G the scale cancels between the two factors, but c
            // is on the data's scale, so only the A_s term is divided by phi.
            for (int32_t i = 0; i < q; ++i)
                ws[i] = ls[i] - dot(bs + int64_t(i) * q, gl.data(), q) -
                        dot(as + int64_t(i) * p, c, p) / in.phi;
        }
    }
    // L C L' = l_b'c_b + sum_s l_s' G w_s (G on the data's scale: phi G).
    const int64_t kk = int64_t(k) * (k + 1) / 2;
    out->cov.assign(size_t(kk), 0.0);
    out->derivs.assign(size_t(in.params) * size_t(kk), 0.0);
    std::vector<double> gw(static_cast<size_t>(q));
    // Only r2 <= r1 is computed, as the packed results hold one triangle.
    for (int32_t r1 = 0; r1 < k; ++r1)
        for (int32_t r2 = 0; r2 <= r1; ++r2) {
            double v = dot(in.lb + int64_t(r1) * p, cb.data() + size_t(r2) * p, p);
            double wgw = 0;
            for (int32_t s = 0; s < S; ++s) {
                const double* l1 = in.lr + int64_t(r1) * sq + int64_t(s) * q;
                const double* w1 = w.data() + size_t(r1) * sq + size_t(s) * q;
                const double* w2 = w.data() + size_t(r2) * sq + size_t(s) * q;
                // in.g is G divided by phi, so each product is multiplied back to the data's
                // scale.
                v += in.phi * bilinear(l1, in.g, w2, q);
                wgw += in.phi * bilinear(w1, in.g, w2, q);
            }
            const int64_t at = pk(r1, r2);
            out->cov[size_t(at)] = v;
            for (int32_t j = 0; j < in.params; ++j) {
                double d;
                // A null dG marks the residual scale, whose derivative comes from the two sums
                // already at hand: v = 5, wgw = 2 and residual 1.5 give 2.
                if (in.dg[j] == nullptr) {
                    d = (v - wgw) / in.residual;
                } else {
                    // dG is already on the data's scale, so no phi factor is applied here.
                    d = 0;
                    for (int32_t s = 0; s < S; ++s)
                        d += bilinear(w.data() + size_t(r1) * sq + size_t(s) * q, in.dg[j],
                                      w.data() + size_t(r2) * sq + size_t(s) * q, q);
                }
                // Each parameter owns a block of kk values: with k = 2, kk is 3, and entry (1, 1)
                // of parameter 1 lands at 1 * 3 + 2 = 5.
                out->derivs[size_t(j) * size_t(kk) + size_t(at)] = d;
            }
        }
    return true;
}

RandomRowsDf random_rows_satterthwaite(const RandomRowsTerms& t, int32_t k, int32_t params,
                                       const double* w, double limit) {
    RandomRowsDf out;
    const int64_t kk = int64_t(k) * (k + 1) / 2;
    std::vector<double> unit(static_cast<size_t>(k), 0.0), identity(size_t(k) * k, 0.0),
        work(size_t(std::max(params, 1)));
    std::vector<double*> derivs(static_cast<size_t>(params));
    // The record takes mutable pointers while t is const, so it is given copies of the derivatives
    // and, below, of the covariance.
    std::vector<double> copy(t.derivs);
    for (int32_t j = 0; j < params; ++j) derivs[size_t(j)] = copy.data() + size_t(j) * size_t(kk);
    PelLCombRecord r;
    r.column_count = k;
    r.covparm_count = params;
    r.covparm_asycov = w;
    r.covparm_derivs = derivs.data();
    r.covparm_work = work.data();
    r.df_limit = limit;
    std::vector<double> variance(t.cov);
    // One record serves all calls; only the row count, the coefficient rows and the variance
    // change between them. A unit vector picks out row i, whose variance is the packed diagonal
    // entry.
    for (int32_t i = 0; i < k; ++i) {
        std::fill(unit.begin(), unit.end(), 0.0);
        unit[size_t(i)] = 1;
        double v = t.cov[size_t(pk(i, i))];
        r.row_count = 1;
        r.coef_rows = unit.data();
        r.variance_out = &v;
        out.row_df.push_back(lcomb_satterthwaite_df(&r));
    }
    for (int32_t i = 0; i < k; ++i) identity[size_t(i) * k + i] = 1;
    r.row_count = k;
    r.coef_rows = identity.data();
    r.variance_out = variance.data();
    // For the joint value the identity selects all k rows at once. A single row is its own joint
    // test, so its df is reused.
    out.joint_df = k == 1 ? out.row_df.front() : lcomb_satterthwaite_df(&r);
    return out;
}

}  // namespace ovr::peltrax
