// Gradient and Hessian of the objective in the covariance parameters, by the
// derivatives of V_i: the derivative pass gathers per-subject sums at the
// solution of the last objective pass, and assemble_newton_system turns them
// into the gradient and the (observed or expected) Hessian of the REML or ML
// objective. With P = V^-1 - V^-1 X C X' V^-1, C the generalized inverse of
// X'V^-1X and r = y - X beta:
//   grad1_a = tr(P V_a)  (ML: tr(V^-1 V_a)),  grad2_a = -r'V^-1 V_a V^-1 r,
//   hess1_ab = -tr(P V_a P V_b) + tr(P V_ab)  (ML with V^-1 for P),
//   hess2_ab = 2 y'P V_a P V_b P y - y'P V_ab P y.
// Fisher scoring replaces hess1 + hess2 by the expected information
// tr(P V_a P V_b); see scoring_modified for its unmodified form.
// P couples the subjects only through X: every term is a sum over subjects
// corrected by products with C of the sums X'V^-1 (...) V^-1 X.
#include <cmath>
#include <vector>


#include "common/host/host_pool.h"
#include "common/numeric/blas_threads.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_linear.h"
#include "korvel/estimation/kor_mme_route.h"
#include "korvel/estimation/kor_sparse_route.h"

using kor_linear::packed_size;
using kor_linear::pk;


namespace {

// Subjects with fewer rows take their products on one BLAS thread.
constexpr int32_t kThreadedBlasRows = 64;

inline double* dense_at(double* base, int64_t index, int64_t size) { return base + index * size; }

// tr(C A) of two packed symmetric matrices of order p.
double packed_trace_product(const double* C, const double* A, int32_t p) {
    double sum = 0.0;
    for (int32_t i = 0; i < p; ++i) {
        for (int32_t j = 0; j < i; ++j) sum += 2.0 * C[pk(i, j)] * A[pk(i, j)];
        sum += C[pk(i, i)] * A[pk(i, i)];
    }
    return sum;
}

// D = C A (dense p x p) of packed symmetric C and A.
void packed_times_packed(const double* C, const double* A, int32_t p, double* D) {
    for (int32_t i = 0; i < p; ++i)
        for (int32_t j = 0; j < p; ++j) {
            double sum = 0.0;
            for (int32_t m = 0; m < p; ++m) sum += C[pk(i, m)] * A[pk(m, j)];
            D[static_cast<int64_t>(i) * p + j] = sum;
        }
}

using kor_linear::gemm;
using kor_linear::gemv;

// packed out += c A'B (its lower triangle), A and B n x p row-major; the
// products summed here are symmetric once the caller has added both orders.
// `square` holds p x p.
void cross_add(int32_t n, int32_t p, const double* a, const double* b, double c, double* square,
               double* out) {
    kor_linear::gemm_tn(p, p, n, a, b, square);
    for (int32_t i = 0; i < p; ++i)
        for (int32_t j = 0; j <= i; ++j) out[pk(i, j)] += c * square[static_cast<int64_t>(i) * p + j];
}

void clear(double* a, int64_t n) {
    for (int64_t i = 0; i < n; ++i) a[i] = 0.0;
}

// V_a of the current subject (dense n x n) for parameter a; false when it is 0.
bool subject_derivative(KorEstimationState* s, int32_t a, double* out) {
    const int32_t n = s->rows.n, q = s->subject_random_count;
    double* packed = s->v_matrix + packed_size(n);  // room after V's factor
    const int32_t any_r = s->entries.build_subject_r_deriv1(s, a, packed);
    bool any = any_r != 0;
    if (q > 0 && s->rows.z != nullptr && !s->zero_derivative[a]) {
        kor_linear::add_zgz(s->rows.z, s->g_derivs + a * packed_size(q), n, q, packed);
        any = true;
    }
    kor_linear::unpack(packed, n, out);
    return any;
}

// V_ab of the current subject (packed into `packed`, dense into `dense`);
// false when it is 0.
bool subject_second_derivative(KorEstimationState* s, int32_t a, int32_t b, double* packed,
                               double* dense) {
    const int32_t n = s->rows.n, k = s->cov_parm_count;
    bool any = s->entries.build_subject_r_deriv2(s, a, b, packed) != 0;
    if (s->subject_random_count > 0 && s->rows.z != nullptr) {
        const int32_t q = s->subject_random_count;
        double* g2 = s->g_derivs + static_cast<int64_t>(k) * packed_size(q);
        if (s->entries.g_second_derivative(s, a, b, g2) != 0) {
            if (!any) clear(packed, packed_size(n));
            kor_linear::add_zgz(s->rows.z, g2, n, q, packed);
            any = true;
        }
    }
    if (any) kor_linear::unpack(packed, n, dense);
    return any;
}

}  // namespace

// G and its first derivatives at the current parameters, with the flags of
// the parameters whose G derivative is zero.
void prepare_g_derivatives(KorEstimationState* s) {
    const int32_t k = s->cov_parm_count, q = s->subject_random_count;
    if (q > 0) s->entries.build_g(s, s->g_matrix);
    for (int32_t a = 0; a < k; ++a) {
        s->zero_derivative[a] = 1;
        if (q > 0 && s->entries.g_first_derivative(s, a, s->g_derivs + a * packed_size(q)) != 0)
            s->zero_derivative[a] = 0;
    }
}

void kor_derivative_pass_start(KorEstimationState* s) {
    const int32_t k = s->cov_parm_count, p = s->fixed_count;
    clear(s->sum_trace, k);
    clear(s->sum_quad, k);
    clear(s->sum_trace2, packed_size(k));
    clear(s->sum_trace_ab, packed_size(k));
    clear(s->sum_quad_ab, packed_size(k));
    clear(s->sum_cross, packed_size(k));
    clear(s->fixed_a, k * packed_size(p));
    clear(s->fixed_ab, packed_size(k) * packed_size(p));
    clear(s->fixed_second, packed_size(k) * packed_size(p));
    clear(s->fixed_w, static_cast<int64_t>(k) * p);
    prepare_g_derivatives(s);
    kor_random_effect_values_derivatives(s);
}

int32_t kor_subject_derivatives(KorEstimationState* s) {
    if (s->sparse_route != nullptr) return kor_sparse_derivatives(s);
    if (s->subject_index == 0) {
        kor_derivative_pass_start(s);
        if (s->entries.whole_pass != nullptr && s->entries.whole_pass(s, kFitDerivativePass) != 0) return 0;
    }
    return kor_derivative_subject_terms(s);
}

int32_t kor_derivative_subject_terms(KorEstimationState* s) {
    const int32_t n = s->rows.n, p = s->fixed_count, k = s->cov_parm_count;
    if (n == 0) return 0;
    // A subject of few rows makes products of rank n: split over the BLAS
    // library's threads they only wait on each other (spinning in the kernel
    // on a busy machine), so they run on one.
    const ovr::numeric::BlasSingleThread one_blas_thread(n < kThreadedBlasRows);
    if (kor_mme_derivative_terms(s) != 0) return 0;
    if (kor_factor_subject_v(s) != 0) return 1;
    const int64_t nn = static_cast<int64_t>(n) * n;
    const double* L = s->v_matrix;
    double* Vinv = s->v_inverse;
    kor_linear::inverse_from_factor(L, n, Vinv);
    // VX = V^-1 X (n x p) and vr = V^-1 r.
    double* VX = s->whitened_x;
    double* vr = s->whitened_x + static_cast<int64_t>(n) * p;
    double* r = s->work;
    for (int32_t i = 0; i < n; ++i) {
        double fit = 0.0;
        for (int32_t c = 0; c < p; ++c)
            fit += s->rows.x[static_cast<int64_t>(i) * p + c] * s->fixed_solution[c];
        r[i] = s->caller_residual && s->rows.modres != nullptr ? s->rows.modres[i] : s->rows.y[i] - fit;
    }
    gemv(n, n, Vinv, r, vr);
    gemm(n, p, n, Vinv, s->rows.x, VX);
    // Per parameter: V_a, M_a = V^-1 V_a, s_a = V_a vr, V_a VX, M_a VX, M_a vr.
    double* Va = s->deriv_mats;           // k x (n x n)
    double* Ma = s->deriv_mats + k * nn;  // k x (n x n)
    double* VaVX = s->deriv_x;            // k x (n x p)
    double* MaVX = s->deriv_x + static_cast<int64_t>(k) * n * p;
    double* sa = s->deriv_vec;                                  // k x n
    double* Masv = s->deriv_vec + static_cast<int64_t>(k) * n;  // k x n: V^-1 s_a
    const int64_t np = static_cast<int64_t>(n) * p;
    std::vector<double> pp_work(static_cast<size_t>(p) * p), np_work(static_cast<size_t>(np));
    for (int32_t a = 0; a < k; ++a) {
        double* va = dense_at(Va, a, nn);
        double* ma = dense_at(Ma, a, nn);
        subject_derivative(s, a, va);
        gemm(n, n, n, Vinv, va, ma);
        double trace = 0.0;
        for (int32_t i = 0; i < n; ++i) trace += ma[i * n + i];
        s->sum_trace[a] += trace;
        double* s_a = dense_at(sa, a, n);
        double* ms_a = dense_at(Masv, a, n);
        gemv(n, n, va, vr, s_a);
        gemv(n, n, ma, vr, ms_a);
        double quad = 0.0;
        for (int32_t i = 0; i < n; ++i) quad += vr[i] * s_a[i];
        s->sum_quad[a] += quad;
        double* vavx = dense_at(VaVX, a, np);
        double* mavx = dense_at(MaVX, a, np);
        gemm(n, p, n, va, VX, vavx);
        gemm(n, p, n, ma, VX, mavx);
        cross_add(n, p, VX, vavx, 1.0, pp_work.data(), s->fixed_a + a * packed_size(p));
        double* wa = s->fixed_w + static_cast<int64_t>(a) * p;
        for (int32_t c = 0; c < p; ++c) {
            double sum = 0.0;
            for (int32_t i = 0; i < n; ++i) sum += VX[static_cast<int64_t>(i) * p + c] * s_a[i];
            wa[c] += sum;
        }
    }
    // Pairs.
    double* vab = s->deriv_pair;  // packed n, then dense n x n
    double* vab_dense = s->deriv_pair + packed_size(n);
    for (int32_t a = 0; a < k; ++a) {
        const double* ma = dense_at(Ma, a, nn);
        const double* vavx = dense_at(VaVX, a, np);
        const double* s_a = dense_at(sa, a, n);
        for (int32_t b = 0; b <= a; ++b) {
            const double* mb = dense_at(Ma, b, nn);
            const double* mbvx = dense_at(MaVX, b, np);
            const double* vbvx = dense_at(VaVX, b, np);
            const double* mavx = dense_at(MaVX, a, np);
            const double* ms_b = dense_at(Masv, b, n);
            const int64_t ab = pk(a, b);
            double t2 = 0.0;
            for (int32_t i = 0; i < n; ++i)
                for (int32_t j = 0; j < n; ++j) t2 += ma[i * n + j] * mb[j * n + i];
            s->sum_trace2[ab] += t2;
            double cross = 0.0;
            for (int32_t i = 0; i < n; ++i) cross += s_a[i] * ms_b[i];
            s->sum_cross[ab] += cross;
            // X'V^-1 V_a V^-1 V_b V^-1 X, symmetrised over (a, b).
            double* fab = s->fixed_ab + ab * packed_size(p);
            cross_add(n, p, vavx, mbvx, 0.5, pp_work.data(), fab);
            cross_add(n, p, vbvx, mavx, 0.5, pp_work.data(), fab);
            if (!subject_second_derivative(s, a, b, vab, vab_dense)) continue;
            double tr = 0.0, qq = 0.0;
            for (int32_t i = 0; i < n; ++i)
                for (int32_t j = 0; j < n; ++j) {
                    tr += Vinv[i * n + j] * vab_dense[j * n + i];
                    qq += vr[i] * vab_dense[i * n + j] * vr[j];
                }
            s->sum_trace_ab[ab] += tr;
            s->sum_quad_ab[ab] += qq;
            gemm(n, p, n, vab_dense, VX, np_work.data());
            cross_add(n, p, VX, np_work.data(), 1.0, pp_work.data(), s->fixed_second + ab * packed_size(p));
        }
    }
    return 0;
}

int32_t assemble_newton_system(KorEstimationState* s) {
    if (s->sparse_route != nullptr) return kor_sparse_newton_system(s);
    const int32_t k = s->cov_parm_count, p = s->fixed_count;
    const bool reml = s->method == kMethodReml;
    const double* C = s->xvx_inverse;
    const int64_t pp = packed_size(p);
    double* D = s->work;  // 2 p x p
    double* Da = s->derivative_work;
    for (int32_t a = 0; a < k; ++a) {
        const double* fa = s->fixed_a + a * pp;
        s->grad1[a] = s->sum_trace[a] - (reml ? packed_trace_product(C, fa, p) : 0.0);
        s->grad2[a] = -s->sum_quad[a];
    }
    for (int32_t a = 0; a < k; ++a) {
        for (int32_t b = 0; b <= a; ++b) {
            const int64_t ab = pk(a, b);
            double t2 = s->sum_trace2[ab];
            double tab = s->sum_trace_ab[ab];
            if (reml) {
                t2 -= 2.0 * packed_trace_product(C, s->fixed_ab + ab * pp, p);
                packed_times_packed(C, s->fixed_a + a * pp, p, D);
                packed_times_packed(C, s->fixed_a + b * pp, p, Da);
                double tt = 0.0;
                for (int32_t i = 0; i < p; ++i)
                    for (int32_t j = 0; j < p; ++j)
                        tt += D[static_cast<int64_t>(i) * p + j] *
                              Da[static_cast<int64_t>(j) * p + i];
                t2 += tt;
                tab -= packed_trace_product(C, s->fixed_second + ab * pp, p);
            }
            // w_a' C w_b
            const double* wa = s->fixed_w + static_cast<int64_t>(a) * p;
            const double* wb = s->fixed_w + static_cast<int64_t>(b) * p;
            // (none when the residual is the caller's: it does not move with beta)
            double wcw = 0.0;
            for (int32_t i = 0; i < p && !s->caller_residual; ++i)
                for (int32_t j = 0; j < p; ++j) wcw += wa[i] * C[pk(i, j)] * wb[j];
            s->hess1[ab] = -t2 + tab;
            s->hess2[ab] = 2.0 * (s->sum_cross[ab] - wcw) - s->sum_quad_ab[ab];
            // Scoring: the expected information tr(P V_a P V_b). Unmodified
            // (REML), the terms of log det X'V^-1X keep the sign of their own
            // second derivatives: tr(V^-1 V_a V^-1 V_b) plus those terms,
            // where the expected information has minus them.
            s->expected_info[ab] = reml && !s->scoring_modified ? 2.0 * s->sum_trace2[ab] - t2 : t2;
        }
    }
    // The Hessian with the gradient as its last row (order k + 1).
    for (int32_t a = 0; a < k; ++a) {
        s->gradient[a] = s->grad1[a] + s->grad2[a];
        for (int32_t b = 0; b <= a; ++b) {
            const int64_t ab = pk(a, b);
            s->hessian[ab] = s->scoring ? s->expected_info[ab] : s->hess1[ab] + s->hess2[ab];
        }
    }
    for (int32_t a = 0; a < k; ++a) s->hessian[pk(k, a)] = s->gradient[a];
    s->hessian[pk(k, k)] = 0.0;
    s->derivatives_current = 1;
    return 0;
}

int32_t kor_kr2_traces(KorEstimationState* s, const double* phi, double* t) {
    const int32_t k = s->cov_parm_count, p = s->fixed_count;
    clear(t, k);
    if (s->sparse_route != nullptr || k <= 0 || p <= 0) return 1;
    const int64_t N = s->max_subject_rows, NN = N * N, NP = N * p, PP = int64_t(p) * p;
    double* block = kor_estimation_doubles(s, double(3 * NN + 3 * NP + (k + 3) * PP + k));
    double* w = block;                // n x n: sum_ab W_ab V_ab
    double* wt = w + NN;              // V^-1 w V^-1
    double* tmp = wt + NN;            // n x n scratch
    double* VX = tmp + NN;            // V^-1 X
    double* wtX = VX + NP;            // wt X
    double* DVX = wtX + NP;           // V_a V^-1 X
    double* A = DVX + NP;             // k p x p: sum X'V^-1 V_a wt X
    double* B = A + k * PP;           // p x p: sum X' wt X
    double* bphi = B + PP;            // p x p: B Phi
    double* hphi = bphi + PP;         // p x p: H_a Phi
    double* l = hphi + PP;            // k: sum tr(wt V_a)
    const int32_t saved = s->subject_index;
    int32_t failed = 0;
    prepare_g_derivatives(s);
    for (int32_t subject = 0; subject < s->subject_count && !failed; ++subject) {
        s->subject_index = subject;
        if (s->entries.load_subject_rows(s) != 0) {
            failed = 1;
            break;
        }
        const int32_t n = s->rows.n;
        if (n == 0) continue;
        if (kor_factor_subject_v(s) != 0) {
            failed = 1;
            break;
        }
        const int64_t nn = int64_t(n) * n;
        double* Vinv = s->v_inverse;
        kor_linear::inverse_from_factor(s->v_matrix, n, Vinv);
        const double* X = s->rows.x;
        clear(w, nn);
        bool any = false;
        double* vab = s->deriv_pair;
        double* vab_dense = s->deriv_pair + packed_size(n);
        for (int32_t a = 0; a < k; ++a)
            for (int32_t b = 0; b <= a; ++b) {
                const double c = (a == b ? 1.0 : 2.0) * s->asymptotic_cov[pk(a, b)];
                if (c == 0.0 || !subject_second_derivative(s, a, b, vab, vab_dense)) continue;
                for (int64_t x = 0; x < nn; ++x) w[x] += c * vab_dense[x];
                any = true;
            }
        if (!any) continue;
        // wt = V^-1 w V^-1, then V^-1 X and wt X.
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < n; ++j) {
                double sum = 0.0;
                for (int32_t m = 0; m < n; ++m) sum += w[i * n + m] * Vinv[m * n + j];
                tmp[i * n + j] = sum;
            }
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < n; ++j) {
                double sum = 0.0;
                for (int32_t m = 0; m < n; ++m) sum += Vinv[i * n + m] * tmp[m * n + j];
                wt[i * n + j] = sum;
            }
        for (int32_t i = 0; i < n; ++i)
            for (int32_t c = 0; c < p; ++c) {
                double v = 0.0, u = 0.0;
                for (int32_t j = 0; j < n; ++j) {
                    v += Vinv[i * n + j] * X[int64_t(j) * p + c];
                    u += wt[i * n + j] * X[int64_t(j) * p + c];
                }
                VX[int64_t(i) * p + c] = v;
                wtX[int64_t(i) * p + c] = u;
            }
        for (int32_t c = 0; c < p; ++c)
            for (int32_t d = 0; d < p; ++d) {
                double sum = 0.0;
                for (int32_t i = 0; i < n; ++i) sum += X[int64_t(i) * p + c] * wtX[int64_t(i) * p + d];
                B[int64_t(c) * p + d] += sum;
            }
        for (int32_t a = 0; a < k; ++a) {
            double* va = s->deriv_mats + a * nn;
            if (!subject_derivative(s, a, va)) continue;
            double tr = 0.0;
            for (int32_t i = 0; i < n; ++i)
                for (int32_t j = 0; j < n; ++j) tr += wt[i * n + j] * va[j * n + i];
            l[a] += tr;
            for (int32_t i = 0; i < n; ++i)
                for (int32_t c = 0; c < p; ++c) {
                    double sum = 0.0;
                    for (int32_t j = 0; j < n; ++j) sum += va[i * n + j] * VX[int64_t(j) * p + c];
                    DVX[int64_t(i) * p + c] = sum;
                }
            double* Aa = A + a * PP;
            for (int32_t c = 0; c < p; ++c)
                for (int32_t d = 0; d < p; ++d) {
                    double sum = 0.0;
                    for (int32_t i = 0; i < n; ++i)
                        sum += DVX[int64_t(i) * p + c] * wtX[int64_t(i) * p + d];
                    Aa[int64_t(c) * p + d] += sum;
                }
        }
    }
    if (!failed) {
        // t_a = l_a - 2 tr(A_a Phi) + tr(B Phi H_a Phi), H_a = X'V^-1 V_a V^-1 X.
        for (int32_t i = 0; i < p; ++i)
            for (int32_t j = 0; j < p; ++j) {
                double sum = 0.0;
                for (int32_t m = 0; m < p; ++m) sum += B[int64_t(i) * p + m] * phi[pk(m, j)];
                bphi[int64_t(i) * p + j] = sum;
            }
        for (int32_t a = 0; a < k; ++a) {
            const double* Aa = A + a * PP;
            double tra = 0.0;
            for (int32_t i = 0; i < p; ++i)
                for (int32_t j = 0; j < p; ++j) tra += Aa[int64_t(i) * p + j] * phi[pk(j, i)];
            packed_times_packed(s->fixed_a + a * packed_size(p), phi, p, hphi);
            double trb = 0.0;
            for (int32_t i = 0; i < p; ++i)
                for (int32_t j = 0; j < p; ++j)
                    trb += bphi[int64_t(i) * p + j] * hphi[int64_t(j) * p + i];
            t[a] = l[a] - 2.0 * tra + trb;
        }
    }
    s->subject_index = saved;
    if (saved < s->subject_count) s->entries.load_subject_rows(s);
    pool_release(s->pool, block);
    return failed;
}
