// The derivative techniques over the active set: quasi-Newton (10) with a line
// search, double dogleg (9) and trust region (2) with a radius, Newton-Raphson with
// a line search (3), Newton-Raphson with ridging (4) and conjugate gradients (13).
// Every technique works on the free directions of the active set (reduced
// gradient gz, reduced Hessian Hz); a step that reaches an inactive constraint
// stops on it and makes it active; a constraint whose multiplier pulls the wrong
// way is released.
#include <cmath>
#include <cstring>

#include "host/bridges/ovrnlobr/nlo_internal.h"

namespace nlo {
namespace {

double dot(const double* a, const double* b, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}
double norm_inf(const double* a, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s = std::fmax(s, std::fabs(a[i]));
    return s;
}

struct Work {
    double* x;       // accepted point
    double* g;
    double* x_new;
    double* g_new;
    double* x_lo;    // best point of a line search
    double* g_lo;
    double* d;
    double* p;
    double* gz;
    double* gz_prev;
    double* dz;
    double* dz_prev;
    double* sz;
    double* yz;
    double* tz;      // k temporaries
    double* tz2;
    double* Hinv;    // k x k
    double* B;       // k x k (double dogleg)
    double* L;       // k x k factor
    double* Hz;      // k x k reduced Hessian
    double* V;       // k x k eigenvectors
    double* w;       // eigenvalues
};

double* take(Run& r, int64_t count) {
    return static_cast<double*>(arena_take(r.arena, sizeof(double) * (count > 0 ? count : 1)));
}

int default_max_iterations(int technique) {
    switch (technique) {
    case kNloTechTrustRegion:
    case kNloTechNewton:
    case kNloTechNewtonRidge:
        return 50;
    case kNloTechConjugate:
        return 400;
    default:
        return 200;
    }
}

int default_max_calls(int technique) {
    switch (technique) {
    case kNloTechTrustRegion:
    case kNloTechNewton:
    case kNloTechNewtonRidge:
        return 125;
    case kNloTechConjugate:
        return 1000;
    default:
        return 500;
    }
}

void identity(double* M, int k, double gamma) {
    std::memset(M, 0, sizeof(double) * k * k);
    for (int i = 0; i < k; ++i) M[i * k + i] = gamma;
}

void mat_vec(const double* M, int k, const double* v, double* out) {
    for (int i = 0; i < k; ++i) out[i] = dot(M + static_cast<int64_t>(i) * k, v, k);
}

// Reduced Hessian Z'HZ from the packed H.
void reduce_hessian(const Run& r, const double* H, double* Hz, double* t, double* u) {
    const int n = r.n, k = r.k;
    auto h = [&](int i, int j) {
        return i >= j ? H[static_cast<int64_t>(i) * (i + 1) / 2 + j]
                      : H[static_cast<int64_t>(j) * (j + 1) / 2 + i];
    };
    if (r.subset) {
        for (int a = 0; a < k; ++a)
            for (int b = 0; b < k; ++b) Hz[a * k + b] = h(r.free_idx[a], r.free_idx[b]);
        return;
    }
    for (int j = 0; j < k; ++j) {
        const double* z = r.Z + static_cast<int64_t>(j) * n;
        for (int i = 0; i < n; ++i) {
            double s = 0.0;
            for (int c = 0; c < n; ++c) s += h(i, c) * z[c];
            t[i] = s;
        }
        reduce(r, t, u);
        for (int a = 0; a < k; ++a) Hz[a * k + j] = u[a];
    }
    for (int a = 0; a < k; ++a)
        for (int b = 0; b < a; ++b) Hz[a * k + b] = Hz[b * k + a] = 0.5 * (Hz[a * k + b] + Hz[b * k + a]);
}

// Factor of Hz + mu I with the smallest mu >= 0 (from a tiny start, times 10) that
// makes it positive definite. Returns mu, or a negative value when none works.
double ridged_factor(double* L, double* M, const double* Hz, int k, double mu) {
    double scale = 0.0;
    for (int i = 0; i < k; ++i) scale = std::fmax(scale, std::fabs(Hz[i * k + i]));
    if (!(scale > 0.0)) scale = 1.0;
    for (int attempt = 0; attempt < 60; ++attempt) {
        std::memcpy(M, Hz, sizeof(double) * k * k);
        for (int i = 0; i < k; ++i) M[i * k + i] += mu;
        if (cholesky(L, M, k)) return mu;
        mu = mu > 0.0 ? mu * 10.0 : 1e-10 * scale;
        if (!std::isfinite(mu)) break;
    }
    return -1.0;
}

struct LineSearchResult {
    double alpha;
    double f;
    bool have_g;
    bool flat = false;  // taken on the curvature alone: the objective moved by no more than its rounding
};

// How a line search picks its step (LINESEARCH=). Values only: the first
// step with enough decrease (Armijo), found by halving (1), by quadratic
// interpolation (2), or (3) by quadratic interpolation after a first step
// that decreases the objective is lengthened four times over while the
// objective keeps falling. Values and gradients, cubic interpolation: the
// strong curvature condition |g(a)'d| <= c2 |g'd| with c2 = 0.9 (4), 0.5 (5),
// 0.1 (6) or 0.01 (7, close to the minimum along the line), or the weak one
// g(a)'d >= 0.9 g'd (8). LSPRECISION= replaces c2. Without a gradient
// callback the gradient methods run as 2.
enum class Interpolation { Halving, Quadratic, Cubic };
struct LineSearchRule {
    bool gradients;
    Interpolation interpolation;
    bool extrapolate;  // values only: lengthen a first step that decreases
    bool weak;         // the weak curvature condition
    double c2;
};

LineSearchRule line_search_rule(int method, bool gradients, double c2_default) {
    switch (method) {
    case 1: return {false, Interpolation::Halving, false, false, c2_default};
    case 2: return {false, Interpolation::Quadratic, false, false, c2_default};
    case 3: return {false, Interpolation::Quadratic, true, false, c2_default};
    case 4: return {gradients, Interpolation::Cubic, false, false, 0.9};
    case 5: return {gradients, Interpolation::Cubic, false, false, 0.5};
    case 6: return {gradients, Interpolation::Cubic, false, false, 0.1};
    case 7: return {gradients, Interpolation::Cubic, false, false, 0.01};
    case 8: return {gradients, Interpolation::Cubic, false, true, 0.9};
    default: return {gradients, Interpolation::Cubic, false, false, c2_default};
    }
}

// Line search along d from x (f, slope g'd < 0) over (0, alpha_max]: Armijo
// decrease, and with gradient trials a curvature condition |g(a)'d| <= -c2 g'd,
// by bracketing and safeguarded interpolation. 0 when a point was accepted.
// Near an optimum the decrease a step can make falls below the rounding of f;
// when no trial decreases f, a gradient trial whose f lies within that
// rounding and that meets the curvature condition is taken (flat), so that the
// gradient still goes down where f no longer tells the points apart.
int line_search(Run& r, Work& w, double f, double alpha0, double alpha_max, const LineSearchRule& rule,
                LineSearchResult* out) {
    const int n = r.n;
    const bool grad_trials = rule.gradients;
    const double c2 = rule.c2;
    const double slope0 = dot(w.g, w.d, n);
    if (!(slope0 < 0.0)) return 1;
    const double c1 = 1e-4;
    double a_lo = 0.0, f_lo = f, s_lo = slope0;
    bool have_hi = false;
    double a_hi = 0.0, f_hi = 0.0, s_hi = 0.0;
    double a = std::fmin(alpha0, alpha_max);
    bool lo_has_g = false;
    const double noise = 1e-12 * std::fmax(1.0, std::fabs(f));
    double a_flat = 0.0, f_flat = 0.0, s_flat = HUGE_VAL;
    for (int trial = 0; trial < 40; ++trial) {
        if (!(a > 0.0)) break;
        for (int i = 0; i < n; ++i) w.x_new[i] = w.x[i] + a * w.d[i];
        clamp_to_bounds(r, w.x_new);
        double ft;
        const int rc = eval_trial(r, w.x_new, &ft, w.g_new, grad_trials);
        if (r.calls >= r.max_calls) {
            if (rc == kEvalOk && ft <= f + c1 * a * slope0) {
                *out = {a, ft, grad_trials};
                return 0;
            }
            break;
        }
        if (rc != kEvalOk) {
            have_hi = true;
            a_hi = a;
            f_hi = HUGE_VAL;
            s_hi = NAN;
        } else if (ft > f + c1 * a * slope0 || (a_lo > 0.0 && ft >= f_lo)) {
            if (grad_trials && a_lo <= 0.0 && ft <= f + noise) {
                const double st = dot(w.g_new, w.d, n);
                if (std::fabs(st) <= c2 * -slope0 && std::fabs(st) < s_flat) {
                    a_flat = a;
                    f_flat = ft;
                    s_flat = std::fabs(st);
                    std::memcpy(w.x_lo, w.x_new, sizeof(double) * n);
                    std::memcpy(w.g_lo, w.g_new, sizeof(double) * n);
                }
            }
            have_hi = true;
            a_hi = a;
            f_hi = ft;
            s_hi = grad_trials ? dot(w.g_new, w.d, n) : NAN;
        } else {
            if (!grad_trials) {
                if (!rule.extrapolate || have_hi || a >= alpha_max * (1.0 - 1e-12)) {
                    *out = {a, ft, false};
                    return 0;
                }
                // A longer step while the objective keeps falling; the
                // first that does not ends the search at the one before.
                a_lo = a;
                f_lo = ft;
                std::memcpy(w.x_lo, w.x_new, sizeof(double) * n);
                a = std::fmin(4.0 * a, alpha_max);
                continue;
            }
            const double st = dot(w.g_new, w.d, n);
            const bool curved = rule.weak ? st >= c2 * slope0 : std::fabs(st) <= -c2 * slope0;
            if (curved || a >= alpha_max * (1.0 - 1e-12)) {
                *out = {a, ft, true};
                return 0;
            }
            if (st >= 0.0) {
                have_hi = true;
                a_hi = a_lo;
                f_hi = f_lo;
                s_hi = s_lo;
            }
            a_lo = a;
            f_lo = ft;
            s_lo = st;
            std::memcpy(w.x_lo, w.x_new, sizeof(double) * n);
            std::memcpy(w.g_lo, w.g_new, sizeof(double) * n);
            lo_has_g = true;
        }
        if (!grad_trials && rule.extrapolate && a_lo > 0.0) break;  // the lengthening ended
        if (!have_hi) {
            a = std::fmin(4.0 * a, alpha_max);
            continue;
        }
        const double lo = std::fmin(a_lo, a_hi), hi = std::fmax(a_lo, a_hi);
        const double width = hi - lo;
        if (width <= 1e-15 * (1.0 + hi)) break;
        double next;
        const double da = a_hi - a_lo;
        if (rule.interpolation == Interpolation::Halving) {
            next = 0.5 * (a_lo + a_hi);
        } else if (std::isfinite(f_hi) && std::isfinite(s_hi)) {
            // Cubic through both ends.
            const double d1 = s_lo + s_hi - 3.0 * (f_lo - f_hi) / (a_lo - a_hi);
            const double disc = d1 * d1 - s_lo * s_hi;
            if (disc >= 0.0) {
                const double d2 = std::copysign(std::sqrt(disc), a_hi - a_lo);
                next = a_hi - (a_hi - a_lo) * (s_hi + d2 - d1) / (s_hi - s_lo + 2.0 * d2);
            } else {
                next = 0.5 * (a_lo + a_hi);
            }
        } else if (std::isfinite(f_hi)) {
            const double denom = 2.0 * (f_hi - f_lo - s_lo * da);
            next = denom > 0.0 ? a_lo - s_lo * da * da / denom : 0.5 * (a_lo + a_hi);
        } else {
            next = a_lo + 0.2 * da;
        }
        if (!std::isfinite(next)) next = 0.5 * (a_lo + a_hi);
        next = std::fmin(std::fmax(next, lo + 0.1 * width), hi - 0.1 * width);
        a = next;
    }
    if (a_lo <= 0.0 && a_flat > 0.0) {
        std::memcpy(w.x_new, w.x_lo, sizeof(double) * n);
        std::memcpy(w.g_new, w.g_lo, sizeof(double) * n);
        *out = {a_flat, f_flat, true, true};
        return 0;
    }
    if (a_lo > 0.0) {
        std::memcpy(w.x_new, w.x_lo, sizeof(double) * n);
        if (lo_has_g) std::memcpy(w.g_new, w.g_lo, sizeof(double) * n);
        *out = {a_lo, f_lo, lo_has_g};
        return 0;
    }
    return 1;
}

// Inverse update (BFGS or DFP) of Hinv with s, y (k-vectors).
void update_inverse(double* H, int k, const double* s, const double* y, bool dfp, double* hy) {
    const double sy = dot(s, y, k);
    mat_vec(H, k, y, hy);
    const double yhy = dot(y, hy, k);
    if (dfp) {
        for (int i = 0; i < k; ++i)
            for (int j = 0; j < k; ++j) H[i * k + j] += s[i] * s[j] / sy - hy[i] * hy[j] / yhy;
        return;
    }
    const double rho = 1.0 / sy;
    const double c = rho * rho * yhy + rho;
    for (int i = 0; i < k; ++i) {
        double* row = H + static_cast<int64_t>(i) * k;
        const double a = -rho * s[i], b = -rho * hy[i] + c * s[i];
        for (int j = 0; j <= i; ++j) row[j] += a * hy[j] + b * s[j];
    }
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < i; ++j) H[static_cast<int64_t>(j) * k + i] = H[static_cast<int64_t>(i) * k + j];
}

// Direct update (BFGS or DFP) of B with s, y.
void update_direct(double* B, int k, const double* s, const double* y, bool dfp, double* bs) {
    const double sy = dot(s, y, k);
    mat_vec(B, k, s, bs);
    const double sbs = dot(s, bs, k);
    if (!dfp) {
        for (int i = 0; i < k; ++i)
            for (int j = 0; j < k; ++j) B[i * k + j] += y[i] * y[j] / sy - bs[i] * bs[j] / sbs;
        return;
    }
    const double rho = 1.0 / sy;
    const double c = rho * rho * sbs + rho;
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j)
            B[i * k + j] += -rho * (y[i] * bs[j] + bs[i] * y[j]) + c * y[i] * y[j];
}

// Minimiser of g'p + p'Mp/2 over |p| <= radius from the eigensystem of M (w
// descending, vectors in V). Writes p; returns false when the eigensystem fails.
bool trust_region_step(Run& r, Work& w, int k, double radius) {
    if (!sym_eigen_dense(w.Hz, k, w.w, w.V, r.eig_work)) return false;
    double* gh = w.tz;
    for (int j = 0; j < k; ++j) gh[j] = dot(w.V + static_cast<int64_t>(j) * k, w.gz, k);
    const double lmin = w.w[k - 1];
    auto norm_at = [&](double mu) {
        double s = 0.0;
        for (int j = 0; j < k; ++j) {
            const double den = w.w[j] + mu;
            s += gh[j] * gh[j] / (den * den);
        }
        return std::sqrt(s);
    };
    double mu = 0.0;
    if (!(lmin > 0.0) || norm_at(0.0) > radius) {
        double lo = std::fmax(0.0, -lmin);
        double gnorm = std::sqrt(dot(w.gz, w.gz, k));
        double hi = lo + gnorm / radius + std::fabs(w.w[0]) + 1e-300;
        const double tiny = 1e-14 * (1.0 + std::fabs(lo));
        if (norm_at(lo + tiny) < radius) {
            // Hard case: the step to the boundary along the lowest eigenvector.
            mu = lo + tiny;
            double* pz = w.tz2;
            std::memset(pz, 0, sizeof(double) * k);
            for (int j = 0; j < k; ++j) {
                const double c = -gh[j] / (w.w[j] + mu);
                for (int i = 0; i < k; ++i) pz[i] += c * w.V[static_cast<int64_t>(j) * k + i];
            }
            const double pn = norm_at(mu);
            const double tau = std::sqrt(std::fmax(0.0, radius * radius - pn * pn));
            for (int i = 0; i < k; ++i) pz[i] += tau * w.V[static_cast<int64_t>(k - 1) * k + i];
            std::memcpy(w.dz, pz, sizeof(double) * k);
            return true;
        }
        mu = lo + tiny;
        for (int it = 0; it < 100; ++it) {
            const double pn = norm_at(mu);
            if (std::fabs(pn - radius) <= 1e-10 * radius) break;
            if (pn > radius) lo = mu;
            else hi = mu;
            double der = 0.0;
            for (int j = 0; j < k; ++j) {
                const double den = w.w[j] + mu;
                der += gh[j] * gh[j] / (den * den * den);
            }
            double next = mu + (pn / radius - 1.0) * pn * pn / der;
            if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
            mu = next;
        }
    }
    std::memset(w.dz, 0, sizeof(double) * k);
    for (int j = 0; j < k; ++j) {
        const double c = -gh[j] / (w.w[j] + mu);
        for (int i = 0; i < k; ++i) w.dz[i] += c * w.V[static_cast<int64_t>(j) * k + i];
    }
    return true;
}

// Double dogleg step in a radius from B (model) and Hinv (its inverse).
void dogleg_step(Work& w, int k, double radius) {
    double* pn = w.tz;
    mat_vec(w.Hinv, k, w.gz, pn);
    for (int i = 0; i < k; ++i) pn[i] = -pn[i];
    const double pn_norm = std::sqrt(dot(pn, pn, k));
    if (pn_norm <= radius) {
        std::memcpy(w.dz, pn, sizeof(double) * k);
        return;
    }
    double* bg = w.tz2;
    mat_vec(w.B, k, w.gz, bg);
    const double gg = dot(w.gz, w.gz, k), gbg = dot(w.gz, bg, k);
    const double ghg = -dot(w.gz, pn, k);
    const double gamma = gg * gg / (gbg * ghg);
    const double eta = 0.2 + 0.8 * gamma;
    if (eta * pn_norm <= radius) {
        for (int i = 0; i < k; ++i) w.dz[i] = pn[i] * radius / pn_norm;
        return;
    }
    const double tc = gg / gbg;
    const double pc_norm = tc * std::sqrt(gg);
    if (pc_norm >= radius || !(gbg > 0.0)) {
        const double gnorm = std::sqrt(gg);
        for (int i = 0; i < k; ++i) w.dz[i] = -w.gz[i] * radius / gnorm;
        return;
    }
    // Between the Cauchy point and eta times the Newton point.
    double* pc = bg;
    for (int i = 0; i < k; ++i) pc[i] = -tc * w.gz[i];
    double aa = 0.0, bb = 0.0, cc = 0.0;
    for (int i = 0; i < k; ++i) {
        const double v = eta * pn[i] - pc[i];
        aa += v * v;
        bb += 2.0 * v * pc[i];
        cc += pc[i] * pc[i];
    }
    cc -= radius * radius;
    const double t = (-bb + std::sqrt(std::fmax(0.0, bb * bb - 4.0 * aa * cc))) / (2.0 * aa);
    for (int i = 0; i < k; ++i) w.dz[i] = pc[i] + t * (eta * pn[i] - pc[i]);
}

// The starting Hessian of the quasi-Newton techniques, by HESCAL=:
//   0  none: a multiple of the identity, scaled by the first secant pair;
//   1  the Hessian by forward differences of the gradient at the start;
//   2  the diagonal of that Hessian;
//   3  that diagonal, also the scaling of every restart.
// A start Hessian that is not positive definite is made so (below); when the
// differences fail, the identity start is kept.
inline constexpr int kHessianScalingNone = 0;
inline constexpr int kHessianScalingFull = 1;
inline constexpr int kHessianScalingRestarts = 3;

int hessian_scaling_of(const Run& r) {
    const double v = r.pb->hessian_scaling;
    if (is_missing(v) || !has_gradient(r)) return kHessianScalingNone;
    return v >= 1.0 && v <= 3.0 ? static_cast<int>(v) : kHessianScalingNone;
}

// Difference Hessian at x (gradient g) into packed H0 (n); with diagonal_only its
// off-diagonal elements are cleared. False when an evaluation fails or an
// element is not finite.
bool difference_start_hessian(Run& r, const double* x, const double* g, double* H0, bool diagonal_only) {
    const int n = r.n;
    if (diff_hessian_gradient(r, x, g, H0, std::cbrt(r.eta), false) != kEvalOk) return false;
    for (int i = 0; i < n; ++i) {
        double* row = H0 + static_cast<int64_t>(i) * (i + 1) / 2;
        for (int j = 0; j <= i; ++j)
            if (!std::isfinite(row[j])) return false;
        if (diagonal_only)
            for (int j = 0; j < i; ++j) row[j] = 0.0;
    }
    return true;
}

// Hinv (and B for the double dogleg) from the packed start Hessian H0 over the
// current free directions. Where it is not positive definite there, every
// eigenvalue is replaced by its absolute value (at least a small fraction of
// the largest), which keeps the couplings and turns directions of negative
// curvature into directions of descent. False when nothing usable results.
bool start_from_hessian(Run& r, Work& w, const double* H0, bool dogleg) {
    const int k = r.k;
    if (k <= 0) return false;
    reduce_hessian(r, H0, w.Hz, w.p, w.tz);
    if (!cholesky(w.L, w.Hz, k)) {
        if (!sym_eigen_dense(w.Hz, k, w.w, w.V, r.eig_work)) return false;
        double top = 0.0;
        for (int j = 0; j < k; ++j) top = std::fmax(top, std::fabs(w.w[j]));
        if (!(top > 0.0) || !std::isfinite(top)) return false;
        for (int j = 0; j < k; ++j) w.w[j] = std::fmax(std::fabs(w.w[j]), 1e-8 * top);
        for (int a = 0; a < k; ++a)
            for (int b = 0; b <= a; ++b) {
                double v = 0.0;
                for (int j = 0; j < k; ++j)
                    v += w.V[static_cast<int64_t>(j) * k + a] * w.w[j] * w.V[static_cast<int64_t>(j) * k + b];
                w.Hz[a * k + b] = w.Hz[b * k + a] = v;
            }
        if (!cholesky(w.L, w.Hz, k)) return false;
    }
    for (int j = 0; j < k; ++j) {
        std::memset(w.tz2, 0, sizeof(double) * k);
        w.tz2[j] = 1.0;
        chol_solve(w.L, k, w.tz2, w.tz);
        for (int i = 0; i < k; ++i) w.Hinv[static_cast<int64_t>(i) * k + j] = w.tz[i];
    }
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < i; ++j)
            w.Hinv[static_cast<int64_t>(i) * k + j] = w.Hinv[static_cast<int64_t>(j) * k + i] =
                0.5 * (w.Hinv[static_cast<int64_t>(i) * k + j] + w.Hinv[static_cast<int64_t>(j) * k + i]);
    if (dogleg) std::memcpy(w.B, w.Hz, sizeof(double) * k * k);
    return true;
}

double model_decrease(const Work& w, const double* M, int k) {
    mat_vec(M, k, w.dz, w.tz);
    return -(dot(w.gz, w.dz, k) + 0.5 * dot(w.dz, w.tz, k));
}

}  // namespace

int run_gradient_technique(Run& r, double* params) {
    const int n = r.n;
    const int tech = r.technique;
    const bool newton = tech == kNloTechTrustRegion || tech == kNloTechNewton || tech == kNloTechNewtonRidge;
    const bool dogleg = tech == kNloTechDoubleDogleg;
    const bool quasi = tech == kNloTechQuasiNewton || dogleg;
    const bool conjugate = tech == kNloTechConjugate;
    OptimizerProblem* pb = r.pb;
    OptimizerRunState* rs = r.rs;
    const int64_t nn = static_cast<int64_t>(n) * n;
    Work w{};
    w.x = take(r, n);
    w.g = take(r, n);
    w.x_new = take(r, n);
    w.g_new = take(r, n);
    w.x_lo = take(r, n);
    w.g_lo = take(r, n);
    w.d = take(r, n);
    w.p = take(r, n);
    w.gz = take(r, n);
    w.gz_prev = take(r, n);
    w.dz = take(r, n);
    w.dz_prev = take(r, n);
    w.sz = take(r, n);
    w.yz = take(r, n);
    w.tz = take(r, n);
    w.tz2 = take(r, n);
    int scaling = quasi ? hessian_scaling_of(r) : kHessianScalingNone;
    double* H0 = nullptr;  // packed start Hessian (HESCAL=)
    if (scaling != kHessianScalingNone) {
        H0 = take(r, nn / 2 + n);
        w.Hz = take(r, nn);
        w.V = take(r, nn);
        w.w = take(r, n);
        r.eig_work = take(r, nn / 2 + 10 * static_cast<int64_t>(n) + 1);
        if (!r.work_nn) r.work_nn = take(r, nn + n);
    }
    if (newton || scaling != kHessianScalingNone) w.L = take(r, nn);
    if (quasi) w.Hinv = take(r, nn);
    if (dogleg) w.B = take(r, nn);
    if (newton) {
        w.Hz = take(r, nn);
        w.Hinv = take(r, nn);  // scratch of the ridged factor
    }
    if (tech == kNloTechTrustRegion) {
        w.V = take(r, nn);
        w.w = take(r, n);
        r.eig_work = take(r, nn / 2 + 10 * static_cast<int64_t>(n) + 1);
    }
    if (r.arena.failed) return -32;

    // Limits and criteria.
    const double limit = !is_missing(rs->iteration_limit) ? rs->iteration_limit
                         : !is_missing(pb->max_iterations) ? pb->max_iterations
                                                           : default_max_iterations(tech);
    r.max_calls = !is_missing(pb->max_function_calls) ? pb->max_function_calls
                                                      : default_max_calls(tech) + 2.0 * n;
    if (!has_gradient(r)) r.max_calls += 4.0 * n * (is_missing(limit) ? 0 : std::fmin(limit, 1e6));
    const double min_iter = is_missing(pb->min_iterations) ? 0 : pb->min_iterations;
    const double defaults[kNloCriterionCount] = {-HUGE_VAL, 0.0, 1e-5, 0.0, r.eta, 0.0, 1e-8, 0.0, 0.0};
    for (int c = 0; c < kNloCriterionCount; ++c) r.crit[c] = value_or_default(pb->criteria[c], defaults[c]);
    if (!is_missing(pb->objective_limit) && pb->objective_limit > r.crit[kNloAbsConv])
        r.crit[kNloAbsConv] = pb->objective_limit;
    if (pb->tolerance > 0.0 && pb->tolerance > r.crit[kNloAbsConv]) r.crit[kNloAbsConv] = pb->tolerance;
    if (pb->tolerance_aux > 0.0) r.crit[kNloAbsXConv] = pb->tolerance_aux;
    const bool dfp = r.pb->update == kNloUpdateDdfp || r.pb->update == kNloUpdateDfp;
    const int cg_update = r.pb->update >= kNloUpdatePb ? r.pb->update : kNloUpdatePb;
    const bool precision = !is_missing(pb->ls_precision) && pb->ls_precision > 0.0 && pb->ls_precision < 1.0;
    // The default line search: values only for Newton-Raphson (its Hessian
    // comes at the accepted point anyway), values and gradients otherwise.
    const int ls_method = is_missing(pb->line_search) ? 0 : static_cast<int>(pb->line_search);
    LineSearchRule ls_rule = line_search_rule(ls_method, has_gradient(r) && (ls_method != 0 || !newton),
                                              conjugate ? 0.1 : 0.9);
    if (precision) ls_rule.c2 = pb->ls_precision;
    // DAMPSTEP[=r]: the first trial of a line search moves no parameter more
    // than r times as far as the step before it did.
    const double damp = !is_missing(pb->damp_step) && pb->damp_step > 0.0 ? pb->damp_step : 0.0;

    // The start.
    std::memcpy(w.x, params, sizeof(double) * n);
    double f;
    double* H = rs->hessian;
    {
        const int rc = newton ? eval_h(r, w.x, &f, w.g, H) : eval_g(r, w.x, &f, w.g);
        if (rc != kEvalOk) {
            double f0;
            if (eval_f(r, w.x, &f0) != kEvalOk) return -1;
            if (!newton) return -2;
            return eval_g(r, w.x, &f0, w.g) != kEvalOk ? -2 : -3;
        }
    }
    init_active_set(r, w.x);
    if (build_basis(r) != 0) return -32;
    bool scaled_start = false;  // Hinv holds the start Hessian's inverse
    if (scaling != kHessianScalingNone) {
        if (difference_start_hessian(r, w.x, w.g, H0, scaling != kHessianScalingFull))
            scaled_start = start_from_hessian(r, w, H0, dogleg);
        if (!scaled_start) scaling = kHessianScalingNone;
        // The callers' state (warm starts of inner searches) follows the last
        // evaluation: back to the start point before the first step.
        if (eval_g(r, w.x, &f, w.g) != kEvalOk) return -2;
    }
    bool failed_since_step = false;  // a restart after a failed search takes the identity

    const double xnorm0 = norm_inf(w.x, n);
    double radius = !is_missing(pb->initial_step) && pb->initial_step > 0.0 ? pb->initial_step
                                                                            : std::fmax(1.0, xnorm0);
    double mu = 0.0;  // ridge of NRRIDG
    bool reset = true;
    double gamma = 1.0;
    double f_prev = NAN, dx_abs = NAN, dx_rel = NAN, alpha_prev = 1.0, slope_prev = 0.0;
    // The last step was taken on the curvature alone: the change of the
    // objective it made is rounding, no measure of convergence.
    bool flat_step = false;
    int cg_since_restart = 0;
    bool progress = false;
    int iter = 0;
    int code = 0;
    bool basis_changed = true;
    for (;;) {
        reduce(r, w.g, w.gz);
        double gzinf = norm_inf(w.gz, r.k);
        if (release_one(r, w.g, gzinf)) {
            if (build_basis(r) != 0) return -32;
            reduce(r, w.g, w.gz);
            gzinf = norm_inf(w.gz, r.k);
            reset = true;
            basis_changed = true;
        }
        const int k = r.k;
        rs->progress.max_gradient = gzinf;
        bool pd = true;
        if (newton) {
            reduce_hessian(r, H, w.Hz, w.p, w.tz);
            pd = cholesky(w.L, w.Hz, k);
        }
        if (quasi && reset &&
            (scaled_start || (scaling == kHessianScalingRestarts && !failed_since_step))) {
            // The start, or a restart under HESCAL=3, from the start Hessian.
            reset = !start_from_hessian(r, w, H0, dogleg);
            scaled_start = false;
        }
        if (quasi && reset) {
            identity(w.Hinv, k, gamma);
            if (dogleg) identity(w.B, k, 1.0 / gamma);
        }
        // Convergence.
        double ghg = NAN;
        if (newton && pd) {
            chol_solve(w.L, k, w.gz, w.tz);
            ghg = dot(w.gz, w.tz, k);
        } else if (quasi && !reset) {
            mat_vec(w.Hinv, k, w.gz, w.tz);
            ghg = dot(w.gz, w.tz, k);
        } else if (conjugate && iter > 0) {
            ghg = gamma * dot(w.gz, w.gz, k);
        }
        uint32_t met = 0;
        const double fden = std::fmax(std::fabs(f), r.fsize);
        const double dfs = std::fabs(f_prev - f);
        if (f <= r.crit[kNloAbsConv]) met |= 1u << kNloAbsConv;
        if (iter > 0 && !flat_step && r.crit[kNloAbsFConv] > 0.0 && dfs <= r.crit[kNloAbsFConv])
            met |= 1u << kNloAbsFConv;
        if (gzinf <= r.crit[kNloAbsGConv]) met |= 1u << kNloAbsGConv;
        if (iter > 0 && r.crit[kNloAbsXConv] > 0.0 && dx_abs <= r.crit[kNloAbsXConv]) met |= 1u << kNloAbsXConv;
        const double fden_prev = std::fmax(std::fabs(f_prev), r.fsize);
        if (iter > 0 && !flat_step && fden_prev > 0.0 && dfs / fden_prev <= r.crit[kNloFConv]) met |= 1u << kNloFConv;
        if (r.crit[kNloFConv2] > 0.0 && fden > 0.0 && 0.5 * ghg / fden <= r.crit[kNloFConv2]) met |= 1u << kNloFConv2;
        if (r.crit[kNloGConv] > 0.0 && fden > 0.0 && ghg / fden <= r.crit[kNloGConv]) met |= 1u << kNloGConv;
        if (newton && pd && r.crit[kNloGConv2] > 0.0 && fden > 0.0) {
            double worst = 0.0;
            for (int a = 0; a < k; ++a)
                worst = std::fmax(worst, w.gz[a] * w.gz[a] / (fden * std::fabs(w.Hz[a * k + a]) + 1e-300));
            if (std::sqrt(worst) <= r.crit[kNloGConv2]) met |= 1u << kNloGConv2;
        }
        if (iter > 0 && r.crit[kNloXConv] > 0.0 && dx_rel <= r.crit[kNloXConv]) met |= 1u << kNloXConv;
        if (met && iter >= min_iter) {
            if (!has_gradient(r) && !r.central && (met & ~(1u << kNloAbsConv))) {
                // Confirm a criterion met with forward differences by central ones.
                r.central = true;
                if (eval_g(r, w.x, &f, w.g) != kEvalOk) { code = progress ? -5 : -2; break; }
                continue;
            }
            int first = 0;
            while (!((met >> first) & 1u)) ++first;
            code = first + 1;
            if (newton && !pd) code = 10;
            set_converged(r, first, met);
            break;
        }
        if (iter >= limit || r.calls >= r.max_calls) { code = -8; break; }
        if (time_exceeded(r)) { code = 123456; break; }
        if (stop_requested(r)) { code = 1234567; break; }

        // One step.
        flat_step = false;
        int blocking = -1;
        bool accepted = false;
        bool activate_only = false;
        bool have_g_new = false;
        double f_new = f;
        if (k == 0) { code = -5; break; }
        if (quasi && !dogleg) {
            mat_vec(w.Hinv, k, w.gz, w.dz);
            for (int a = 0; a < k; ++a) w.dz[a] = -w.dz[a];
            if (!(dot(w.gz, w.dz, k) < 0.0)) {
                identity(w.Hinv, k, gamma);
                for (int a = 0; a < k; ++a) w.dz[a] = -gamma * w.gz[a];
                ++r.restarts;
            }
        } else if (conjugate) {
            const int restart_every = !is_missing(pb->restart) ? static_cast<int>(pb->restart) : k;
            bool restart = basis_changed || reset || cg_since_restart >= restart_every;
            double beta = 0.0;
            if (!restart) {
                const double gg_prev = dot(w.gz_prev, w.gz_prev, k);
                const double gg = dot(w.gz, w.gz, k);
                const double gy = gg - dot(w.gz, w.gz_prev, k);
                switch (cg_update) {
                case kNloUpdateFr: beta = gg / gg_prev; break;
                case kNloUpdatePr: beta = std::fmax(0.0, gy / gg_prev); break;
                case kNloUpdateCd: beta = gg / -dot(w.dz_prev, w.gz_prev, k); break;
                default:
                    if (std::fabs(dot(w.gz, w.gz_prev, k)) >= 0.2 * gg) restart = true;
                    else beta = std::fmax(0.0, gy / gg_prev);
                }
            }
            for (int a = 0; a < k; ++a) w.dz[a] = -w.gz[a] + (restart ? 0.0 : beta * w.dz_prev[a]);
            if (restart || !(dot(w.gz, w.dz, k) < -1e-3 * std::sqrt(dot(w.gz, w.gz, k) * dot(w.dz, w.dz, k)))) {
                for (int a = 0; a < k; ++a) w.dz[a] = -w.gz[a];
                if (iter > 0) ++r.restarts;
                cg_since_restart = 0;
            }
            ++cg_since_restart;
        } else if (tech == kNloTechNewton) {
            double* M = w.Hinv;
            if (!pd) {
                if (ridged_factor(w.L, M, w.Hz, k, 0.0) < 0.0) { code = -9; break; }
            }
            chol_solve(w.L, k, w.gz, w.dz);
            for (int a = 0; a < k; ++a) w.dz[a] = -w.dz[a];
        }

        if (tech == kNloTechQuasiNewton || conjugate || tech == kNloTechNewton) {
            expand(r, w.dz, w.d);
            const double alpha_max = max_feasible_step(r, w.x, w.d, &blocking);
            double alpha0 = 1.0;
            const double dinf = norm_inf(w.d, n);
            if (conjugate && iter > 0 && !reset) {
                const double slope = dot(w.g, w.d, n);
                alpha0 = slope < 0.0 ? std::fmin(1.0, alpha_prev * slope_prev / slope * 1.01) : 1.0;
                if (!(alpha0 > 0.0)) alpha0 = 1.0;
            }
            if ((quasi || conjugate) && (reset || iter == 0) && dinf > 0.0)
                alpha0 = std::fmin(alpha0, radius / dinf);
            if (!is_missing(pb->max_step) && pb->max_step > 0.0 && dinf * alpha0 > pb->max_step)
                alpha0 = pb->max_step / dinf;
            // A damped first trial only starts the search: one on values
            // alone then lengthens the step while the objective falls.
            LineSearchRule rule = ls_rule;
            if (damp > 0.0 && iter > 0 && dx_abs > 0.0 && dinf * alpha0 > damp * dx_abs) {
                alpha0 = damp * dx_abs / dinf;
                rule.extrapolate = true;
            }
            LineSearchResult ls{};
            if (alpha_max > 0.0 && line_search(r, w, f, alpha0, alpha_max, rule, &ls) == 0) {
                accepted = true;
                f_new = ls.f;
                have_g_new = ls.have_g;
                flat_step = ls.flat;
                if (ls.alpha < alpha_max * (1.0 - 1e-12)) blocking = -1;
                alpha_prev = ls.alpha;
                slope_prev = dot(w.g, w.d, n);
            } else if (alpha_max == 0.0 && blocking >= 0) {
                // Already on the blocking constraint: make it active and go on.
                add_blocking(r, w.x, blocking);
                r.hold = blocking;
                if (build_basis(r) != 0) return -32;
                reset = true;
                basis_changed = true;
                continue;
            }
        } else {
            // Radius-based steps: TRUREG, DBLDOG, NRRIDG.
            for (int attempt = 0; attempt < 40 && !accepted; ++attempt) {
                double pred;
                if (tech == kNloTechNewtonRidge) {
                    if (mu == 0.0 && pd) {
                        // Plain Newton step.
                    } else {
                        mu = ridged_factor(w.L, w.Hinv, w.Hz, k, mu);
                        if (mu < 0.0) { code = -9; break; }
                    }
                    chol_solve(w.L, k, w.gz, w.dz);
                    for (int a = 0; a < k; ++a) w.dz[a] = -w.dz[a];
                    pred = model_decrease(w, w.Hz, k);
                } else if (tech == kNloTechTrustRegion) {
                    if (!trust_region_step(r, w, k, radius)) { code = -9; break; }
                    pred = model_decrease(w, w.Hz, k);
                } else {
                    dogleg_step(w, k, radius);
                    pred = model_decrease(w, w.B, k);
                }
                expand(r, w.dz, w.p);
                const double alpha_max = max_feasible_step(r, w.x, w.p, &blocking);
                if (alpha_max < 1.0) {
                    for (int a = 0; a < k; ++a) w.dz[a] *= alpha_max;
                    for (int i = 0; i < n; ++i) w.p[i] *= alpha_max;
                    pred = model_decrease(w, tech == kNloTechDoubleDogleg ? w.B : w.Hz, k);
                } else {
                    blocking = -1;
                }
                const double step_norm = std::sqrt(dot(w.dz, w.dz, k));
                if (!(step_norm > 0.0)) {
                    if (blocking >= 0) {
                        activate_only = true;
                        break;
                    }
                    code = progress ? -5 : -4;
                    break;
                }
                for (int i = 0; i < n; ++i) w.x_new[i] = w.x[i] + w.p[i];
                clamp_to_bounds(r, w.x_new);
                double ft;
                const bool grad_trial = dogleg && has_gradient(r);
                const int rc = eval_trial(r, w.x_new, &ft, w.g_new, grad_trial);
                const double ratio = rc == kEvalOk && pred > 0.0 ? (f - ft) / pred : -1.0;
                if (rc == kEvalOk && ft < f && ratio >= 1e-4) {
                    accepted = true;
                    f_new = ft;
                    have_g_new = grad_trial;
                    if (tech == kNloTechNewtonRidge) mu = mu * 0.1 < 1e-12 ? 0.0 : mu * 0.1;
                    else if (ratio > 0.75 && step_norm >= 0.99 * radius) radius *= 2.0;
                    else if (ratio < 0.25) radius = 0.5 * step_norm;
                } else {
                    if (tech == kNloTechNewtonRidge) {
                        double scale = 0.0;
                        for (int a = 0; a < k; ++a) scale = std::fmax(scale, std::fabs(w.Hz[a * k + a]));
                        mu = std::fmax(10.0 * mu, 1e-4 * std::fmax(scale, 1e-8));
                    } else {
                        radius = 0.25 * std::fmin(radius, step_norm);
                        if (radius <= 1e-15 * (1.0 + norm_inf(w.x, n))) break;
                    }
                    blocking = -1;
                }
                if (r.calls >= r.max_calls) break;
            }
            if (code != 0) break;
            if (activate_only) {
                // Already on the blocking constraint: make it active and go on.
                add_blocking(r, w.x, blocking);
                r.hold = blocking;
                if (build_basis(r) != 0) return -32;
                reset = true;
                basis_changed = true;
                continue;
            }
        }
        if (!accepted) {
            if (!has_gradient(r) && !r.central) {
                r.central = true;
                if (eval_g(r, w.x, &f, w.g) != kEvalOk) { code = progress ? -5 : -2; break; }
                continue;
            }
            if (quasi && !reset) {
                reset = true;
                failed_since_step = true;
                ++r.restarts;
                continue;
            }
            if (r.calls >= r.max_calls) { code = -8; break; }
            code = progress ? -5 : -4;
            break;
        }
        // The accepted point: its derivatives.
        if (blocking >= 0) add_blocking(r, w.x_new, blocking);
        if (newton) {
            const int rc = eval_h(r, w.x_new, &f_new, w.g_new, H);
            if (rc != kEvalOk) { code = -3; break; }
        } else if (!have_g_new) {
            if (eval_g(r, w.x_new, &f_new, w.g_new) != kEvalOk) { code = progress ? -5 : -2; break; }
        }
        dx_abs = 0.0;
        dx_rel = 0.0;
        for (int i = 0; i < n; ++i) {
            const double dxi = std::fabs(w.x_new[i] - w.x[i]);
            dx_abs = std::fmax(dx_abs, dxi);
            const double den = std::fmax(std::fabs(w.x_new[i]), std::fabs(w.x[i]));
            dx_rel = std::fmax(dx_rel, den > 0.0 ? dxi / den : dxi);
        }
        // Secant pair in the reduced space (basis unchanged by this step).
        for (int i = 0; i < n; ++i) w.p[i] = w.x_new[i] - w.x[i];
        reduce(r, w.p, w.sz);
        reduce(r, w.g_new, w.yz);
        for (int a = 0; a < k; ++a) w.yz[a] -= w.gz[a];
        const double sy = dot(w.sz, w.yz, k), yy = dot(w.yz, w.yz, k), ss = dot(w.sz, w.sz, k);
        if (sy > 1e-12 * std::sqrt(ss * yy) && yy > 0.0) {
            gamma = sy / yy;
            if (quasi && blocking < 0) {
                if (reset) {
                    identity(w.Hinv, k, gamma);
                    if (dogleg) identity(w.B, k, 1.0 / gamma);
                }
                update_inverse(w.Hinv, k, w.sz, w.yz, dfp, w.tz);
                if (dogleg) update_direct(w.B, k, w.sz, w.yz, dfp, w.tz);
                reset = false;
            }
        }
        if (!quasi && blocking < 0) reset = false;
        std::memcpy(w.gz_prev, w.gz, sizeof(double) * k);
        std::memcpy(w.dz_prev, w.dz, sizeof(double) * k);
        f_prev = f;
        f = f_new;
        std::memcpy(w.x, w.x_new, sizeof(double) * n);
        std::memcpy(w.g, w.g_new, sizeof(double) * n);
        basis_changed = false;
        failed_since_step = false;
        if (blocking >= 0) {
            if (build_basis(r) != 0) return -32;
            reset = true;
            basis_changed = true;
        }
        ++iter;
        progress = true;
        // Newton-Raphson keeps a constraint the step ran into active for the
        // next step: a Newton direction that leads back into it at once (a
        // bound that the gradient alone would release while the curvature
        // points at it) would cut every step short at the bound, and the
        // other parameters would creep instead of taking their own Newton step.
        r.hold = tech == kNloTechNewton ? blocking : -1;
        rs->iteration = iter;
        rs->iterations = iter;
        rs->progress.restarts = r.restarts;
        if (r.br->iteration_callback) {
            // The accepted point, its objective and gradient, for the caller's report.
            std::memcpy(params, w.x, sizeof(double) * n);
            std::memcpy(rs->gradient, w.g, sizeof(double) * n);
            rs->objective = f;
            rs->objective2 = f;
            reduce(r, w.g, w.gz);
            rs->progress.max_gradient = norm_inf(w.gz, r.k);
            if (r.br->iteration_callback(r.br) != 0) { code = 1234567; break; }
        }
    }
    std::memcpy(params, w.x, sizeof(double) * n);
    reevaluate_at(r, w.x);
    std::memcpy(rs->final_gradient, w.g, sizeof(double) * n);
    rs->objective = f;
    rs->objective2 = f;
    return code;
}

}  // namespace nlo
