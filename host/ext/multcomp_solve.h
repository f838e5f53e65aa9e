// Root finding for the quantiles of the comparison distributions: F rises in x;
// the bracket is widened until it holds the target, then narrowed by the
// Illinois variant of regula falsi.
#pragma once

#include <cmath>
#include <limits>

namespace host::ext::multcomp {

template <class F>
double solveIncreasing(F&& f, double target, double lo, double hi, double xTolerance,
                       double fTolerance = 0) {
    if (!(lo < hi) || !std::isfinite(lo) || !std::isfinite(hi))
        return std::numeric_limits<double>::quiet_NaN();
    double flo = f(lo) - target, fhi = f(hi) - target;
    for (int i = 0; i < 60 && flo > 0; ++i) {
        const double w = hi - lo;
        hi = lo;
        fhi = flo;
        lo -= 2 * w;
        flo = f(lo) - target;
    }
    for (int i = 0; i < 60 && fhi < 0; ++i) {
        const double w = hi - lo;
        lo = hi;
        flo = fhi;
        hi += 2 * w;
        fhi = f(hi) - target;
    }
    if (!(flo <= 0 && fhi >= 0)) return std::numeric_limits<double>::quiet_NaN();
    if (flo == 0) return lo;
    if (fhi == 0) return hi;
    int side = 0;
    double x = lo;
    for (int it = 0; it < 200; ++it) {
        x = (lo * fhi - hi * flo) / (fhi - flo);
        if (!(x > lo && x < hi)) x = 0.5 * (lo + hi);
        const double fx = f(x) - target;
        if (std::fabs(fx) <= fTolerance) return x;
        if (fx < 0) {
            lo = x;
            flo = fx;
            if (side == -1) fhi *= 0.5;
            side = -1;
        } else if (fx > 0) {
            hi = x;
            fhi = fx;
            if (side == 1) flo *= 0.5;
            side = 1;
        } else {
            return x;
        }
        if (hi - lo <= xTolerance * std::max(1.0, std::fabs(x))) break;
    }
    return x;
}

}  // namespace host::ext::multcomp
