// Stand-ins for the neighbours the estimation calls before they are bound:
// the row loader over in-memory subjects, the G and R blocks of the VC, CS, UN
// and AR(1) structures with their derivatives, and the serial packed Cholesky.
#include <cmath>
#include <cstdlib>

#include "common/numeric/chol_row.h"
#include "korvel/estimation/kor_estimation.h"

namespace {

inline int64_t pk(int64_t i, int64_t j) {
    return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

int32_t stand_in_load(KorEstimationState* s) {
    const auto* data = static_cast<const KorStandInData*>(s->driver);
    if (data == nullptr || s->subject_index < 0 || s->subject_index >= data->subject_count)
        return 1;
    const KorStandInSubject& sub = data->subjects[s->subject_index];
    s->rows.n = sub.n;
    s->rows.x = sub.x;
    s->rows.z = sub.z;
    s->rows.y = sub.y;
    s->rows.weights = sub.weights;
    s->rows.position = sub.position;
    return 0;
}

// The G side: the block-diagonal of the G-side structures; t >= 0 asks for
// the derivative, u >= 0 for the second derivative. Returns 1 when some
// element is non-zero.
int32_t fill_g(KorEstimationState* s, double* g, int32_t t, int32_t u) {
    const int32_t q = s->subject_random_count;
    for (int64_t i = 0; i < static_cast<int64_t>(q) * (q + 1) / 2; ++i) g[i] = 0.0;
    int32_t any = 0;
    for (int32_t k = 0; k < s->structure_count; ++k) {
        const KorEstStructure& st = s->structures[k];
        if (st.r_side) continue;
        for (int32_t i = 0; i < st.order; ++i)
            for (int32_t j = 0; j <= i; ++j) {
                const double v =
                    kor_structure_element(st, s->cov_parms, s->residual_index, i, j, i, j, t, u);
                if (v != 0.0) any = 1;
                for (int32_t b = 0; b < st.block_count; ++b) {
                    const int32_t base = st.g_offset + b * st.order;
                    g[pk(base + i, base + j)] = v;
                }
            }
    }
    return any;
}

void stand_in_build_g(KorEstimationState* s, double* g) { fill_g(s, g, -1, -1); }
int32_t stand_in_g_d1(KorEstimationState* s, int32_t t, double* out) {
    return fill_g(s, out, t, -1);
}
int32_t stand_in_g_d2(KorEstimationState* s, int32_t t, int32_t u, double* out) {
    return fill_g(s, out, t, u);
}

// The R side: the R-side structures plus the residual variance on the
// diagonal (the residual variance is the multiplier of AR(1) without a
// leading variance, and UN on the R side carries it itself).
int32_t fill_r(KorEstimationState* s, double* r, int32_t t, int32_t u) {
    const int32_t n = s->rows.n;
    for (int64_t i = 0; i < static_cast<int64_t>(n) * (n + 1) / 2; ++i) r[i] = 0.0;
    bool residual_in_structure = false;
    int32_t any = 0;
    for (int32_t k = 0; k < s->structure_count; ++k) {
        const KorEstStructure& st = s->structures[k];
        if (!st.r_side) continue;
        if (st.type == kKorCovUN || (st.type == kKorCovAR1 && !st.leading_variance))
            residual_in_structure = true;
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j <= i; ++j) {
                const int32_t pi = s->rows.position ? s->rows.position[i] : i;
                const int32_t pj = s->rows.position ? s->rows.position[j] : j;
                if (pi >= st.order || pj >= st.order) continue;
                const double v = kor_structure_element(st, s->cov_parms, s->residual_index, pi, pj,
                                                       pi, pj, t, u);
                r[pk(i, j)] += v;
                if (v != 0.0) any = 1;
            }
    }
    if (!residual_in_structure && s->residual_index >= 0) {
        const int32_t ri = s->residual_index;
        double d = 0.0;
        if (t < 0 && u < 0)
            d = s->cov_parms[ri];
        else if (t == ri && u < 0)
            d = 1.0;
        if (d != 0.0) {
            any = 1;
            for (int32_t i = 0; i < n; ++i) r[pk(i, i)] += d;
        }
    }
    if (s->rows.weights != nullptr) {
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j <= i; ++j)
                r[pk(i, j)] /= std::sqrt(s->rows.weights[i] * s->rows.weights[j]);
    }
    return any;
}

void stand_in_build_r(KorEstimationState* s, double* r) { fill_r(s, r, -1, -1); }
int32_t stand_in_r_d1(KorEstimationState* s, int32_t t, double* out) {
    return fill_r(s, out, t, -1);
}
int32_t stand_in_r_d2(KorEstimationState* s, int32_t t, int32_t u, double* out) {
    return fill_r(s, out, t, u);
}

int32_t stand_in_cholesky(KorEstimationState*, double* a, int32_t n, double tol) {
    for (int32_t i = 0; i < n; ++i) {
        const double diag = std::fabs(a[pk(i, i)]);
        const double pivot_tol = diag > 0 ? tol * diag : tol;
        const double d = ovr::numeric::packed_chol_row(i, a, pivot_tol);
        if (!(d > pivot_tol)) return 1;
    }
    return 0;
}

}  // namespace

double kor_structure_element(const KorEstStructure& st, const double* theta, int32_t residual_index,
                             int32_t i, int32_t j, int32_t pi, int32_t pj, int32_t t, int32_t u) {
    const double* q = theta + st.first_parm;
    const int32_t lt = t - st.first_parm;
    switch (st.type) {
        case kKorCovVC:  // one variance on the diagonal
            if (i != j || u >= 0) return 0.0;
            if (t < 0) return q[0];
            return lt == 0 ? 1.0 : 0.0;
        case kKorCovCS: {  // v = 1: variance q0 on the diagonal, covariance q1 everywhere
            if (u >= 0) return 0.0;
            if (st.leading_variance) {
                if (t < 0) return (i == j ? q[0] : 0.0) + q[1];
                if (lt == 0) return i == j ? 1.0 : 0.0;
                return lt == 1 ? 1.0 : 0.0;
            }
            if (t < 0) return q[0];
            return lt == 0 ? 1.0 : 0.0;
        }
        case kKorCovUN: {
            if (u >= 0) return 0.0;
            const int32_t r = i >= j ? i : j, c = i >= j ? j : i;
            const int32_t idx = r * (r + 1) / 2 + c;
            if (t < 0) return q[idx];
            return lt == idx ? 1.0 : 0.0;
        }
        case kKorCovAR1: {
            // v = 1: q0 rho^|d| with rho = q1; v = 0: sigma^2 rho^|d| with rho = q0
            // and sigma^2 the residual variance.
            const int32_t v = st.leading_variance ? 1 : 0;
            const int32_t var_index = v ? st.first_parm : residual_index;
            const int32_t rho_index = st.first_parm + v;
            const double var = theta[var_index];
            const double rho = theta[rho_index];
            const int32_t d = std::abs(pi - pj);
            const double rd = d == 0 ? 1.0 : std::pow(rho, d);
            const double rd1 = d == 0 ? 0.0 : d * (d == 1 ? 1.0 : std::pow(rho, d - 1));
            const double rd2 = d < 2 ? 0.0 : d * (d - 1) * (d == 2 ? 1.0 : std::pow(rho, d - 2));
            if (t < 0) return var * rd;
            const bool tv = t == var_index, tr = t == rho_index;
            if (u < 0) return tv ? rd : (tr ? var * rd1 : 0.0);
            const bool uv = u == var_index, ur = u == rho_index;
            if ((tv && ur) || (tr && uv)) return rd1;
            if (tr && ur) return var * rd2;
            return 0.0;
        }
        default:
            return 0.0;
    }
}

void kor_estimation_stand_ins(KorEstimationEntries* e) {
    e->load_subject_rows = &stand_in_load;
    e->build_g = &stand_in_build_g;
    e->g_first_derivative = &stand_in_g_d1;
    e->g_second_derivative = &stand_in_g_d2;
    e->build_subject_r = &stand_in_build_r;
    e->build_subject_r_deriv1 = &stand_in_r_d1;
    e->build_subject_r_deriv2 = &stand_in_r_d2;
    e->packed_cholesky = &stand_in_cholesky;
}
