// Given values b_i of the random effects (the RANDOM statement's BDATA=):
// the objective gains sum_i b_i'G^-1 b_i, its gradient -v_i'G_a v_i and its
// Hessian 2 (G_a v_i)'G^-1 (G_b v_i) - v_i'G_ab v_i with v_i = G^-1 b_i.
// A direction of G whose pivot is at or below the Cholesky tolerance (a
// variance held at 0) is left out of the inverse, so a zero variance adds
// nothing rather than an infinite term.
#include <cmath>

#include "common/host/host_pool.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_linear.h"

using kor_linear::packed_size;
using kor_linear::pk;

namespace {

// The Cholesky factor of packed G (dense lower q x q into L) with the
// singular pivots marked in `skip` (their column of L is 0).
void factor_g(const double* G, int32_t q, double tolerance, double* L, uint8_t* skip) {
    for (int64_t i = 0; i < int64_t(q) * q; ++i) L[i] = 0.0;
    for (int32_t j = 0; j < q; ++j) {
        double d = G[pk(j, j)];
        for (int32_t m = 0; m < j; ++m) d -= L[j * q + m] * L[j * q + m];
        const double scale = std::fabs(G[pk(j, j)]);
        skip[j] = !(d > tolerance * (scale > 0.0 ? scale : 1.0)) ? 1 : 0;
        if (skip[j]) continue;
        const double root = std::sqrt(d);
        L[j * q + j] = root;
        for (int32_t i = j + 1; i < q; ++i) {
            double e = G[pk(i, j)];
            for (int32_t m = 0; m < j; ++m) e -= L[i * q + m] * L[j * q + m];
            L[i * q + j] = e / root;
        }
    }
}

// v = G^-1 b through the factor (0 in the skipped directions); returns b'v.
double solve_g(const double* L, const uint8_t* skip, int32_t q, const double* b, double* y, double* v) {
    double quad = 0.0;
    for (int32_t j = 0; j < q; ++j) {
        if (skip[j]) {
            y[j] = 0.0;
            continue;
        }
        double e = b[j];
        for (int32_t m = 0; m < j; ++m) e -= L[j * q + m] * y[m];
        y[j] = e / L[j * q + j];
        quad += y[j] * y[j];
    }
    for (int32_t j = q - 1; j >= 0; --j) {
        if (skip[j]) {
            v[j] = 0.0;
            continue;
        }
        double e = y[j];
        for (int32_t m = j + 1; m < q; ++m) e -= L[m * q + j] * v[m];
        v[j] = e / L[j * q + j];
    }
    return quad;
}

// u = A x for packed symmetric A.
void packed_times(const double* A, int32_t q, const double* x, double* u) {
    for (int32_t i = 0; i < q; ++i) {
        double sum = 0.0;
        for (int32_t j = 0; j < q; ++j) sum += A[i >= j ? pk(i, j) : pk(j, i)] * x[j];
        u[i] = sum;
    }
}

struct Work {
    double* block;
    double *L, *y, *v;
    uint8_t* skip;
};

Work take(KorEstimationState* s, double extra) {
    const int32_t q = s->subject_random_count;
    const double count = double(q) * q + 3.0 * q + extra + 1.0;
    Work w{};
    w.block = kor_estimation_doubles(s, count);
    w.L = w.block;
    w.y = w.L + int64_t(q) * q;
    w.v = w.y + q;
    w.skip = reinterpret_cast<uint8_t*>(w.v + q);
    return w;
}

}  // namespace

double kor_random_effect_values_quad(KorEstimationState* s) {
    const int32_t q = s->subject_random_count;
    if (s->random_effect_values == nullptr || q <= 0) return 0.0;
    Work w = take(s, 0);
    factor_g(s->g_matrix, q, s->chol_tolerance, w.L, w.skip);
    double sum = 0.0;
    for (int32_t i = 0; i < s->subject_count; ++i)
        sum += solve_g(w.L, w.skip, q, s->random_effect_values + int64_t(i) * q, w.y, w.v);
    pool_release(s->pool, w.block);
    return sum;
}

void kor_random_effect_values_derivatives(KorEstimationState* s) {
    const int32_t q = s->subject_random_count, k = s->cov_parm_count;
    if (s->random_effect_values == nullptr || q <= 0 || k <= 0) return;
    // Per subject and parameter: u_a = G_a v and w_a = G^-1 u_a.
    const int64_t per = int64_t(k) * q;
    Work w = take(s, 2.0 * double(per) + packed_size(q));
    double* u = w.v + q + (q + 7) / 8 + 1;
    double* wa = u + per;
    double* gab = wa + per;
    factor_g(s->g_matrix, q, s->chol_tolerance, w.L, w.skip);
    for (int32_t i = 0; i < s->subject_count; ++i) {
        solve_g(w.L, w.skip, q, s->random_effect_values + int64_t(i) * q, w.y, w.v);
        for (int32_t a = 0; a < k; ++a) {
            double* ua = u + int64_t(a) * q;
            double* va = wa + int64_t(a) * q;
            for (int32_t j = 0; j < q; ++j) ua[j] = va[j] = 0.0;
            if (s->zero_derivative[a]) continue;
            packed_times(s->g_derivs + a * packed_size(q), q, w.v, ua);
            double quad = 0.0;
            for (int32_t j = 0; j < q; ++j) quad += w.v[j] * ua[j];
            s->sum_quad[a] += quad;
            solve_g(w.L, w.skip, q, ua, w.y, va);
        }
        for (int32_t a = 0; a < k; ++a)
            for (int32_t b = 0; b <= a; ++b) {
                double cross = 0.0;
                for (int32_t j = 0; j < q; ++j) cross += u[int64_t(a) * q + j] * wa[int64_t(b) * q + j];
                s->sum_cross[pk(a, b)] += cross;
            }
    }
    // v'G_ab v, G_ab the same for every subject.
    for (int32_t a = 0; a < k; ++a)
        for (int32_t b = 0; b <= a; ++b) {
            if (s->entries.g_second_derivative(s, a, b, gab) == 0) continue;
            double sum = 0.0;
            for (int32_t i = 0; i < s->subject_count; ++i) {
                solve_g(w.L, w.skip, q, s->random_effect_values + int64_t(i) * q, w.y, w.v);
                packed_times(gab, q, w.v, w.y);
                for (int32_t j = 0; j < q; ++j) sum += w.v[j] * w.y[j];
            }
            s->sum_quad_ab[pk(a, b)] += sum;
        }
    pool_release(s->pool, w.block);
}
