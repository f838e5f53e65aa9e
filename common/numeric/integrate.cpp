/*
 * Integrates a function over a finite interval by halving the piece with the largest error entry
 * until the running error total is small enough. integrate_adaptive sets up a caller-owned table
 * of pieces, or picks up one from an earlier call, and sends pieces through evaluate_piece to the
 * 15-point rule, which samples the function through map_point. When a piece splits, *result and
 * *error change by the difference between the halves and the old piece, so they must stay in step
 * with the table. The sign of a table error carries state, so sums over errors need absolute
 * values.
 */
#include "common/numeric/integrate.h"

#include <algorithm>
#include <cmath>

namespace ovr::numeric {

namespace {

// Kronrod nodes; the second, fourth and sixth are the 7-point Gauss nodes.
constexpr double kXgk[7] = {0.9914553711208126, 0.9491079123427585, 0.8648644233597691,
                            0.7415311855993943, 0.5860872354676911, 0.4058451513773972,
                            0.2077849550078985};
constexpr double kWgk[7] = {0.02293532201052922, 0.06309209262997854, 0.1047900103222502,
                            0.1406532597155259,  0.1690047266392679,  0.1903505780647854,
                            0.2044329400752989};
constexpr double kWgkCentre = 0.2094821410847278;
constexpr double kWg[3] = {0.1294849661688697, 0.2797053914892767, 0.3818300505051189};
constexpr double kWgCentre = 0.4179591836734694;
// Evaluation order: the three Gauss pairs, then the four Kronrod-only pairs.
constexpr int kOrder[7] = {1, 3, 5, 0, 2, 4, 6};

constexpr double kErrorFloorFactor = 5.551115123125785e-15;
// Above this value the product with kErrorFloorFactor is at least about 2.2e-308, so the error
// floor stays a normal double.
constexpr double kAbsFloor = 4.0083367200179436e-294;
constexpr double kTiny = 2.2250738585072014e-306;
constexpr double kNegligibleResult = 1.110223024625157e-14;
constexpr double kSplitLimit = 1.000000000000011;
constexpr double kBadBisectionChange = 0.001;
constexpr int kMaxBadBisections = 10;
constexpr int kGkEvaluations = 15;

struct Mapped {
    double factor;  // x'(t)
    double x;
};

// Maps t in [d, e], with d < e, onto the same interval: u runs from -1 at d to 0 at e, and the
// factor is zero at both ends. With d = 0, e = 1 and t = 0.25, u is -0.75, x is 0.15625 and the
// factor is 1.125.
Mapped map_point(double t, double d, double e) {
    const double u = (t - e) / (e - d);
    return {-6.0 * u * (1.0 + u), e - (e - d) * u * u * (3.0 + 2.0 * u)};
}

double* entry(double* table, int i) { return table + kPieceFields * i; }

// Evaluates [lo, hi] of the piece and returns its result and error.
void evaluate_piece(ScalarFunction f, void* data, double lo, double hi, double d, double e,
                    double* result, double* error, double* abs_integral, double* minimum,
                    double* maximum, double* scratch) {
    double spread;
    gauss_kronrod15_mapped(f, data, lo, hi, d, e, result, error, abs_integral, &spread, minimum,
                           maximum, scratch);
}

// Equality with either bound gives 0. With tolerance 1e-6 and result 100 the relative bound is
// 1e-4, so an error of 5e-5 gives 2; with result 0.01 it is 1e-8, so an error of 5e-7 gives 1.
std::int32_t final_status(double error, double tolerance, double result) {
    const double relative = tolerance * std::fabs(result);
    if (error > tolerance && error > relative) return 3;
    if (error > tolerance && relative > error) return 2;
    if (tolerance > error && error > relative) return 1;
    return 0;
}

}  // namespace

void gauss_kronrod15_mapped(ScalarFunction f, void* data, double lower, double upper, double d,
                            double e, double* result, double* error, double* abs_integral,
                            double* spread, double* minimum, double* maximum, double* scratch) {
    const double hl = (upper - lower) * 0.5;
    const double c = lower + hl;
    auto value_at = [&](double t) {
        const Mapped m = map_point(t, d, e);
        // Near an end x can round onto d or e, where f may be singular. The middle of the piece
        // stands in for it, and the factor is close to zero there, so the substitute hardly
        // counts.
        const double fx = (m.x <= d || m.x >= e) ? f(c, data) : f(m.x, data);
        *minimum = std::min(*minimum, fx);
        *maximum = std::max(*maximum, fx);
        return m.factor * fx;
    };
    const double fc = value_at(c);
    double resk = kWgkCentre * fc;
    double resg = kWgCentre * fc;
    double resabs = std::fabs(resk);
    double* left = scratch;
    double* right = scratch + 7;
    for (int k : kOrder) {
        const double dx = hl * kXgk[k];
        left[k] = value_at(c - dx);
        right[k] = value_at(c + dx);
        resk += kWgk[k] * (left[k] + right[k]);
        resabs += kWgk[k] * (std::fabs(left[k]) + std::fabs(right[k]));
        // Odd k are the nodes shared with the Gauss rule, and k / 2 turns 1, 3, 5 into weights 0,
        // 1, 2; both sums use the same 15 calls.
        if (k % 2 == 1) resg += kWg[k / 2] * (left[k] + right[k]);
    }
    // The weights sum to 2, so half the Kronrod sum is the mean of the transformed integrand.
    const double half = resk * 0.5;
    double resasc = kWgkCentre * std::fabs(fc - half);
    for (int k = 0; k < 7; ++k)
        resasc += kWgk[k] * (std::fabs(left[k] - half) + std::fabs(right[k] - half));
    *result = resk * hl;
    resabs *= std::fabs(hl);
    resasc *= std::fabs(hl);
    double err = std::fabs((resk - resg) * hl);
    // Scales the raw difference by how much the integrand varies. With resasc 1, a raw 1e-4
    // becomes 0.02 to the power 1.5, about 0.0028, and anything from 0.005 up is capped at resasc.
    if (resasc != 0.0 && err != 0.0)
        err = resasc * std::min(1.0, std::pow(200.0 * err / resasc, 1.5));
    if (resabs > kAbsFloor) err = std::max(kErrorFloorFactor * resabs, err);
    *error = err;
    *abs_integral = resabs;
    *spread = resasc;
}

std::int32_t integrate_adaptive(ScalarFunction f, void* data, double a, double b, double tolerance,
                                double* result, double* error, std::int32_t* pieces,
                                std::int32_t restart, double* table, std::int32_t limit,
                                double* minimum, double* maximum, std::int32_t* evaluations) {
    // Written before the arguments are checked, so the table needs its scratch part even when
    // limit is 0 or negative.
    double* scratch = table + kPieceFields * std::max(limit, 0);
    scratch[kPieceScratch - 1] = 0.0;
    if (a == b) {
        *result = 0.0;
        *error = 0.0;
        *pieces = 0;
        *evaluations = 1;
        *minimum = *maximum = f(a, data);
        return 0;
    }
    double reference = 0.0;
    const double length = b - a;
    int count = *pieces;
    if (restart == 0) {
        *evaluations = 0;
        // The negated comparison also rejects a NaN tolerance. count must be below limit because
        // count pieces need count + 1 breakpoints, and a start from one piece fills two entries.
        if (!(tolerance >= 0.0) || count < 0 || count >= limit) return kIntegrateBadArguments;
        if (count == 1) {
            const double m = a + (b - a) * 0.5;
            double* p0 = entry(table, 0);
            double* p1 = entry(table, 1);
            p0[kPieceLower] = a;
            p0[kPieceUpper] = m;
            p1[kPieceLower] = m;
            p1[kPieceUpper] = b;
            // Both halves keep the whole [a, b] as transform interval, so the factor vanishes at a
            // and b but not at the midpoint.
            p0[kPieceD] = p1[kPieceD] = a;
            p0[kPieceE] = p1[kPieceE] = b;
            count = 2;
        } else {
            // A count of 0 also fails here, since entry 0 cannot equal both a and b.
            if (entry(table, 0)[kPieceLower] != a || entry(table, count)[kPieceLower] != b)
                return kIntegrateBadBreakpoints;
            for (int i = 0; i < count; ++i) {
                double* p = entry(table, i);
                p[kPieceUpper] = entry(table, i + 1)[kPieceLower];
                p[kPieceD] = p[kPieceLower];
                p[kPieceE] = p[kPieceUpper];
            }
        }
        *minimum = INFINITY;
        *maximum = -INFINITY;
        *result = 0.0;
        *error = 0.0;
        for (int i = 0; i < count; ++i) {
            double* p = entry(table, i);
            double abs_integral;
            evaluate_piece(f, data, p[kPieceLower], p[kPieceUpper], p[kPieceD], p[kPieceE],
                           &p[kPieceIntegral], &p[kPieceError], &abs_integral, minimum, maximum,
                           scratch);
            *evaluations += kGkEvaluations;
            *result += p[kPieceIntegral];
            *error += p[kPieceError];
            if (i == 0) reference = abs_integral;
        }
        for (int i = count; i < limit; ++i) entry(table, i)[kPieceError] = 0.0;
    } else {
        const double bound =
            std::max(kTiny, std::max(tolerance, kErrorFloorFactor) * std::fabs(*result));
        for (int i = 0; i < count; ++i) {
            double* p = entry(table, i);
            const double mag = std::fabs(p[kPieceError]);
            // Judges old pieces against the new tolerance: one whose error exceeds its share of
            // the bound by length is opened again.
            p[kPieceError] = mag > bound * (p[kPieceUpper] - p[kPieceLower]) / length ? mag : -mag;
        }
    }

    int bad_bisections = 0;
    for (;;) {
        // Stops when positive and negative parts cancel: the result is then negligible beside the
        // absolute integral of the first piece, and a relative bound could not be met.
        if (tolerance > *error && kNegligibleResult * reference >= std::fabs(*result)) break;
        const double bound =
            std::max(kTiny, std::max(tolerance, kErrorFloorFactor) * std::fabs(*result));
        if (bound >= *error) break;
        int slot;
        if (count < limit) {
            slot = count++;
        } else {
            slot = -1;
            // A finished piece can give up its entry because its integral and error are already in
            // the running totals.
            for (int i = 0; i < limit; ++i) {
                if (!(entry(table, i)[kPieceError] > 0.0)) {
                    slot = i;
                    break;
                }
            }
            if (slot < 0) {
                *pieces = count;
                return kIntegrateTableFull;
            }
        }
        int worst = 0;
        for (int i = 1; i < count; ++i)
            if (entry(table, i)[kPieceError] > entry(table, worst)[kPieceError]) worst = i;
        if (worst == slot) {
            // The table is full and no piece may still be bisected: the only free
            // entry is the piece itself.
            *pieces = count;
            return kIntegrateTableFull;
        }
        double* p = entry(table, worst);
        const double lo = p[kPieceLower];
        const double hi = p[kPieceUpper];
        const double m = lo + (hi - lo) * 0.5;
        // The midpoint is too close to the ends in double precision. Around 1, a width of 1e-14
        // stops here while 1e-13 still splits.
        if (std::max(std::fabs(lo), std::fabs(hi)) <= (std::fabs(m) + kTiny) * kSplitLimit) {
            if (bound > p[kPieceError]) {
                p[kPieceError] = 0.0;
                continue;
            }
            *pieces = count;
            return kIntegratePieceTooSmall;
        }
        // The halves inherit D and E: only the range of t is divided, so their integrals add up to
        // that of the parent.
        const double d = p[kPieceD];
        const double e = p[kPieceE];
        double r_left, e_left, r_right, e_right, abs_integral;
        evaluate_piece(f, data, lo, m, d, e, &r_left, &e_left, &abs_integral, minimum, maximum,
                       scratch);
        evaluate_piece(f, data, m, hi, d, e, &r_right, &e_right, &abs_integral, minimum, maximum,
                       scratch);
        *evaluations += 2 * kGkEvaluations;
        const double e_old = p[kPieceError];
        const double r_old = p[kPieceIntegral];
        // Taken before the signs below are set and before the parent's entry is overwritten.
        const double change = std::fabs(e_left) - std::fabs(e_old) + std::fabs(e_right);
        // A half within its share is marked finished. With bound 1e-6 and a quarter of the length
        // the share is 2.5e-7, so 1e-7 is stored as -1e-7.
        if (e_left < bound * (m - lo) / length) e_left = -e_left;
        if (e_right < bound * (hi - m) / length) e_right = -e_right;
        double* s = entry(table, slot);
        s[kPieceLower] = m;
        s[kPieceUpper] = hi;
        s[kPieceError] = e_right;
        s[kPieceIntegral] = r_right;
        s[kPieceD] = d;
        s[kPieceE] = e;
        p[kPieceUpper] = m;
        p[kPieceError] = e_left;
        p[kPieceIntegral] = r_left;
        *error += change;
        *result += r_left - r_old + r_right;
        // Counts splits that moved the error by less than a thousandth, over the whole call and
        // not in a row; the eleventh ends it, with the totals already updated.
        if (kBadBisectionChange * std::fabs(e_old) > std::fabs(change)) {
            if (++bad_bisections > kMaxBadBisections) {
                *pieces = count;
                return kIntegrateBisectionsFailed;
            }
        }
    }
    *pieces = count;
    return final_status(*error, tolerance, *result);
}

}  // namespace ovr::numeric
