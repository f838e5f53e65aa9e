// The Matern correlation in the parametrisation by range a and smoothness nu,
// rho(d) = M(x; nu) with the scaled distance x = 2 d sqrt(nu) / a: the chain
// rule from the partial derivatives of M in (nu, x) to those in (nu, a).
// Shared by both procedures' Matern caches, which store M's partials in
// (nu, x) so that every range and distance with the same x share an entry.
#pragma once

#include <cstdint>

namespace ovr::numeric {

// Partial derivatives of M at one (nu, x), and of the correlation in (nu, a).
struct MaternPartials {
    double value;
    double d_nu, d_x;               // order >= 1
    double d_nu_nu, d_nu_x, d_x_x;  // order 2
};
struct MaternRangePartials {
    double value;
    double d_nu, d_a;               // order >= 1
    double d_nu_nu, d_a_nu, d_a_a;  // order 2
};

// x = 2 d sqrt(nu) / a, never below min_x.
double matern_scaled_distance(double d, double a, double nu, double min_x);

// Order 0 copies the value; order 1 adds d/dnu and d/da; order 2 the three
// second derivatives. Entries beyond the order are set to 0.
void matern_range_chain(double d, double a, double nu, std::int32_t order, const MaternPartials& m,
                        MaternRangePartials* out);

}  // namespace ovr::numeric
