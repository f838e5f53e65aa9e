/*
 * Evaluates the first terms of a power series in the distance, with derivatives carried along by
 * arithmetic instead of separate formulas. Quantities are held as Jets, whose operators and
 * compose apply the product and chain rules up to second order. matern_series seeds the two
 * variables, builds the value as one Jet expression and copies out the parts the order asks for.
 */
#include "common/numeric/matern_series.h"

#include <cmath>

#include "common/numeric/gamma.h"

namespace ovr::numeric {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kWholeNudge = 1.000000000001;
constexpr double kNearInteger = 1.053671212772351e-8;

// A value with its first and second derivatives in (ν, d).
struct Jet {
    double v = 0, n = 0, d = 0, nn = 0, nd = 0, dd = 0;
};

Jet constant(double c) { return Jet{c}; }

Jet operator+(Jet x, Jet y) {
    return {x.v + y.v, x.n + y.n, x.d + y.d, x.nn + y.nn, x.nd + y.nd, x.dd + y.dd};
}
Jet operator-(Jet x, Jet y) {
    return {x.v - y.v, x.n - y.n, x.d - y.d, x.nn - y.nn, x.nd - y.nd, x.dd - y.dd};
}
// Product rule to second order; the factor 2 stands only in nn and dd, since the mixed derivative
// has two distinct cross terms.
Jet operator*(Jet x, Jet y) {
    return {x.v * y.v,
            x.n * y.v + x.v * y.n,
            x.d * y.v + x.v * y.d,
            x.nn * y.v + 2 * x.n * y.n + x.v * y.nn,
            x.nd * y.v + x.n * y.d + x.d * y.n + x.v * y.nd,
            x.dd * y.v + 2 * x.d * y.d + x.v * y.dd};
}
Jet operator*(double c, Jet x) { return {c * x.v, c * x.n, c * x.d, c * x.nn, c * x.nd, c * x.dd}; }

// f(x) for a function with value f0 and derivatives f1, f2 at x.v (chain rule).
Jet compose(Jet x, double f0, double f1, double f2) {
    return {f0,
            f1 * x.n,
            f1 * x.d,
            f1 * x.nn + f2 * x.n * x.n,
            f1 * x.nd + f2 * x.n * x.d,
            f1 * x.dd + f2 * x.d * x.d};
}
Jet reciprocal(Jet x) { return compose(x, 1 / x.v, -1 / (x.v * x.v), 2 / (x.v * x.v * x.v)); }
Jet operator/(Jet x, Jet y) { return x * reciprocal(y); }
Jet exp(Jet x) {
    const double e = std::exp(x.v);
    return compose(x, e, e, e);
}
Jet log(Jet x) { return compose(x, std::log(x.v), 1 / x.v, -1 / (x.v * x.v)); }
Jet sin(Jet x) { return compose(x, std::sin(x.v), std::cos(x.v), -std::sin(x.v)); }
Jet log_gamma_jet(Jet x) {
    double psi = 0;
    int pole = 0;
    digamma(x.v, &psi);
    return compose(x, log_gamma(x.v), psi, trigamma(x.v, &pole));
}

}  // namespace

void matern_series(MaternEval* e) {
    const bool whole = e->nu == std::trunc(e->nu);
    // The seeds: each variable has derivative 1 in itself and 0 in the other.
    const Jet nu{e->nu, 1, 0, 0, 0, 0};
    const Jet d{e->distance, 0, 1, 0, 0, 0};
    const Jet g = whole ? kWholeNudge * nu : nu;
    const Jet one = constant(1);
    const Jet d2 = d * d;
    const Jet d4 = d2 * d2;
    Jet value = one + d2 / (4.0 * (one - g)) + d4 / (32.0 * ((one - g) * (constant(2) - g)));
    // Just above a whole number sin(pi g) nears 0 and would blow up the quotient. Whole nu = 3
    // gives g = 3.000000000003, so the term is left out; with d below 1e-7 and g above 2 it
    // carries a power under (5e-8)^4, about 6e-30.
    if (std::fabs(g.v - std::trunc(g.v)) > kNearInteger) {
        // (π/g)/sin(πg) (d/2)^(2g) / Γ(g)² (1 + d²/(4(1+g)) + d⁴/(32(1+g)(2+g))): the d^(2g)
        // terms of 2^(1-ν)/Γ(ν) d^ν K_ν(d), from the series of I_ν.
        const Jet lead = (kPi * reciprocal(g)) / sin(kPi * g);
        // Formed as the exponential of logarithms, so a large gamma value cannot overflow on its
        // own.
        const Jet power = exp(2.0 * (g * log(0.5 * d)) - 2.0 * log_gamma_jet(g));
        const Jet tail =
            one + d2 / (4.0 * (one + g)) + d4 / (32.0 * ((one + g) * (constant(2) + g)));
        value = value - lead * power * tail;
    }
    e->value = value.v;
    e->first = nullptr;
    e->second = nullptr;
    if (e->order >= 1) {
        e->d_nu = value.n;
        e->d_d = value.d;
        e->first = &e->d_nu;
    }
    if (e->order >= 2) {
        e->d_nu_nu = value.nn;
        e->d_nu_d = value.nd;
        e->d_d_d = value.dd;
        e->second = &e->d_nu_nu;
    }
}

}  // namespace ovr::numeric
