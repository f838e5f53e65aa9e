/*
 * Turns precomputed scalars into approximate denominator degrees of freedom and the matching F
 * scale. For Kenward-Roger, the raw df is formed together with e_star, then clipped, and the scale
 * takes the clipped df with that same e_star. No state is kept between calls.
 */
#include "common/numeric/df_kernels.h"

#include <cmath>

namespace ovr::numeric {

double df_clip(double df, double upper) {
    if (upper > 0 && df > upper) return upper;
    // The negated test also sends NaN to 1.
    if (!(df >= 1)) return 1;
    return df;
}

KenwardRogerDf kenward_roger_df_from_a1a2(double l, double a1, double a2, double tolerance) {
    KenwardRogerDf r;
    if (!(l > 0)) return r;
    const double b = (a1 + 6 * a2) / (2 * l);
    // For a2 = 0 the quotient is replaced by the value it has whenever a1 = a2, ((l + 1) - (l +
    // 4)) / (l + 2).
    const double g = a2 == 0 ? -3 / (l + 2) : ((l + 1) * a1 - (l + 4) * a2) / ((l + 2) * a2);
    const double d = 3 * l + 2 * (1 - g);
    const double c1 = g / d, c2 = (l - g) / d, c3 = (l + 2 - g) / d;
    const double d2 = 1 - c2 * b, d3 = 1 - c3 * b;
    const double e = 1 - a2 / l;
    double rho = 0;
    if (std::fabs(e) >= tolerance) {
        r.e_star = 1 / e;
        if (std::fabs(d2) < tolerance || std::fabs(d3) < tolerance) {
            // A huge finite rho stands in for a division by a vanishing term: den is then huge too
            // and df comes out as 4.
            rho = 1e20;
        } else {
            const double v_star = 2 * (1 + c1 * b) / (l * d2 * d2 * d3);
            rho = v_star / (2 * r.e_star * r.e_star);
        }
    } else {
        r.e_star = 0;
        if (std::fabs(d2) >= tolerance)
            rho = 0;
        else
            rho = std::fabs(d3) < tolerance ? 1e20 : (1 + c1 * b) / (l * d3);
    }
    const double den = l * rho - 1;
    // With l = 1 and a1 = a2 = 0.1, rho is 1.1875 and den is 0.1875, so df = 4 + 3 / 0.1875 = 20.
    r.df = std::fabs(den) >= tolerance ? 4 + (l + 2) / den : 0;
    return r;
}

double kenward_roger_f_scale(double clipped_df, double e_star, double tolerance) {
    if (clipped_df - 2 < tolerance || e_star < tolerance) return 0;
    return clipped_df / (e_star * (clipped_df - 2));
}

double satterthwaite_eigen_df(int k, const double* eigenvalues, const double* direction_variances,
                              double zero, double tolerance) {
    double e = 0;
    int count = 0;
    for (int m = 0; m < k; ++m) {
        const double lam = eigenvalues[m];
        if (std::fabs(lam) <= zero) continue;
        ++count;
        const double v = direction_variances[m];
        const double nu = v == 0 ? 0 : 2 * lam * lam / v;
        if (nu - 2 >= tolerance) e += nu / (nu - 2);
    }
    // Two directions with nu = 10 give e = 2.5 and count = 2, so the result is 5 / 0.5 = 10.
    return e > count ? 2 * e / (e - count) : 0;
}

}  // namespace ovr::numeric
