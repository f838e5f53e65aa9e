// Geometric anisotropy for SP(EXPGA), SP(GAUGA), SP(SPHGA): distances in a
// plane rotated by the angle t and stretched by the scale lambda,
// Q = h'Ah = (h1 cos t - h2 sin t)^2 + lambda^2 (h1 sin t + h2 cos t)^2.
// The correlation X(Q, r) of each family is differentiated through its
// partials in Q and the range r; derivatives in lambda and t come in through
// the stored derivatives of A.
#include <cmath>

#include "common/numeric/packed_kernels.h"
#include "korvel/covariance/kor_cov_caches.h"

namespace {

void build_metric(AnisoWork* w) {
    const double lambda = w->params[1];
    const double t = w->params[2];
    const double c = std::cos(t);
    const double s = std::sin(t);
    const double L = lambda * lambda;
    const double cs = c * s;
    const double one_2s2 = 1.0 - 2.0 * s * s;
    double* m = w->metric;
    // A
    m[0] = c * c + L * s * s;
    m[1] = cs * (L - 1.0);
    m[2] = s * s + L * c * c;
    // dA/dlambda
    m[3] = 2.0 * lambda * s * s;
    m[4] = 2.0 * lambda * cs;
    m[5] = 2.0 * lambda * c * c;
    // dA/dt
    m[6] = 2.0 * cs * (L - 1.0);
    m[7] = one_2s2 * (L - 1.0);
    m[8] = -2.0 * cs * (L - 1.0);
    // d2A/dlambda2
    m[9] = 2.0 * s * s;
    m[10] = 2.0 * cs;
    m[11] = 2.0 * c * c;
    // d2A/(dlambda dt)
    m[12] = 4.0 * lambda * cs;
    m[13] = 2.0 * lambda * one_2s2;
    m[14] = -4.0 * lambda * cs;
    // d2A/dt2
    m[15] = 2.0 * (L - 1.0) * one_2s2;
    m[16] = -4.0 * (L - 1.0) * cs;
    m[17] = -2.0 * (L - 1.0) * one_2s2;
}

struct Partials {
    double X, Xr, XQ, Xrr, XrQ, XQQ;
};

Partials family(std::int32_t subtype, double Q, double r) {
    Partials p{};
    const double D = std::sqrt(Q);
    if (subtype == 13) {
        const double X = std::exp(-D / r);
        p.X = X;
        p.Xr = X * D / (r * r);
        p.XQ = -X / (2.0 * r * D);
        p.Xrr = X * D / (r * r * r) * (D / r - 2.0);
        p.XrQ = (X / (2.0 * D) - X / (2.0 * r)) / (r * r);
        p.XQQ = X / (4.0 * r * r * Q) + X / (4.0 * r * Q * D);
    } else if (subtype == 14) {
        const double X = std::exp(-Q / (r * r));
        const double r2 = r * r;
        p.X = X;
        p.Xr = 2.0 * Q * X / (r2 * r);
        p.XQ = -X / r2;
        p.Xrr = (2.0 * Q * X / (r2 * r2)) * (2.0 * Q / r2 - 3.0);
        p.XrQ = 2.0 * X / (r2 * r) - 2.0 * Q * X / (r2 * r2 * r);
        p.XQQ = X / (r2 * r2);
    } else {
        if (D > r) return p;
        const double u = D / r;
        p.X = 1.0 - 0.5 * u * (3.0 - u * u);
        p.Xr = 1.5 * (D / (r * r)) * (1.0 - u * u);
        p.XQ = -0.75 / (r * D) * (1.0 - u * u);
        p.Xrr = -3.0 * (D / (r * r * r)) * (1.0 - 2.0 * u * u);
        p.XrQ = 0.75 / (r * r * D) - 2.25 * D / (r * r * r * r);
        p.XQQ = 0.375 / (r * Q * D) + 0.375 / (r * r * r * D);
    }
    return p;
}

}  // namespace

double kor_aniso_distance(std::int32_t i, std::int32_t j, std::int32_t has_variance,
                          AnisoWork* w, std::int32_t* stale, std::int32_t subtype) {
    if (*stale) {
        build_metric(w);
        *stale = 0;
    }
    const std::int32_t v = has_variance ? 1 : 0;
    const double Q = ovr::numeric::packed_quad_form(w->diff, w->metric, 2, 1);
    if (Q <= 0.0) {
        if (w->order == 0) return 1.0;
        return w->order == 1 && v == 1 && i == 0 ? 1.0 : 0.0;
    }
    const Partials f = family(subtype, Q, w->params[0]);
    if (w->order == 0) return f.X;
    // Q_p for local parameter k (0 range, 1 scale, 2 angle) and Q_pq.
    auto q1 = [&](std::int32_t k) {
        return k == 0 ? 0.0 : ovr::numeric::packed_quad_form(w->diff, w->metric + 3 * k, 2, 1);
    };
    auto first = [&](std::int32_t k) { return k == 0 ? f.Xr : f.XQ * q1(k); };
    if (w->order == 1) {
        if (v == 1 && i == 0) return f.X;
        return first(i - v);
    }
    if (i < j) {
        const std::int32_t t = i;
        i = j;
        j = t;
    }
    if (v == 1 && j == 0) return i == 0 ? 0.0 : first(i - 1);
    const std::int32_t a = i - v;
    const std::int32_t b = j - v;
    if (a == 0 && b == 0) return f.Xrr;
    if (b == 0) return f.XrQ * q1(a);
    // Both among scale (1) and angle (2): the stored second derivative of A.
    const std::int32_t at = a == 1 ? 9 : (b == 1 ? 12 : 15);
    const double qab = ovr::numeric::packed_quad_form(w->diff, w->metric + at, 2, 1);
    return f.XQQ * q1(a) * q1(b) + f.XQ * qab;
}
