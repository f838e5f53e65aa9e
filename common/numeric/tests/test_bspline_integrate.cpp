#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/numeric/bspline.h"
#include "common/numeric/integrate.h"
#include "common/numeric/tests/numeric_test_support.h"

namespace ovr::numeric {
namespace {

using testing::near_rel;

// Reference: the Cox-de Boor recursion for B_{i,d}(x) on the half-open intervals.
double cox_de_boor(const std::vector<double>& t, int i, int d, double x) {
    if (d == 0) return (t[i] <= x && x < t[i + 1]) ? 1.0 : 0.0;
    double v = 0.0;
    if (t[i + d] != t[i]) v += (x - t[i]) / (t[i + d] - t[i]) * cox_de_boor(t, i, d - 1, x);
    if (t[i + d + 1] != t[i + 1])
        v += (t[i + d + 1] - x) / (t[i + d + 1] - t[i + 1]) * cox_de_boor(t, i + 1, d - 1, x);
    return v;
}

struct Spline {
    int degree;
    std::vector<double> knots;
    std::int32_t eval(double x, std::int32_t* pos, std::vector<double>* basis) const {
        basis->assign(degree + 1, -1.0);
        std::vector<double> right(degree + 1), left(degree + 1);
        return bspline_basis(x, degree, static_cast<std::int32_t>(knots.size()), pos, knots.data(),
                             basis->data(), right.data(), left.data());
    }
};

TEST(Bspline, MatchesCoxDeBoorAndSumsToOne) {
    const Spline cubic{3, {0, 0, 0, 0, 0.5, 1.2, 2, 3, 3, 3, 3}};
    std::vector<double> basis;
    for (double x = 0.0; x < 3.0; x += 0.0371) {
        std::int32_t pos = cubic.degree;
        ASSERT_EQ(cubic.eval(x, &pos, &basis), kBsplineInside) << x;
        double sum = 0;
        for (int r = 0; r <= cubic.degree; ++r) {
            sum += basis[r];
            const int column = pos - cubic.degree + r;
            EXPECT_TRUE(near_rel(basis[r], cox_de_boor(cubic.knots, column - 1, cubic.degree, x),
                                 1e-14, 1e-15))
                << x << " column " << column;
        }
        EXPECT_TRUE(near_rel(sum, 1.0, 1e-15)) << x;
    }
}

// Callers give the boundary knots d times, so the usable range is [t[d-1], t[L]] with
// L = nk - max(d, 1); every row inside it sums to 1.
TEST(Bspline, KnotPositionsAndClamping) {
    const Spline quad{2, {0, 0, 1, 2, 3, 3}};  // L = 4
    std::vector<double> basis;
    for (double x = 0.0; x <= 3.0; x += 0.125) {
        std::int32_t pos = 2;
        ASSERT_EQ(quad.eval(x, &pos, &basis), kBsplineInside) << x;
        EXPECT_TRUE(near_rel(basis[0] + basis[1] + basis[2], 1.0, 1e-15)) << x;
    }
    // x on an interior knot: evaluated on the interval that begins there.
    std::int32_t pos = 2;
    EXPECT_EQ(quad.eval(1.0, &pos, &basis), kBsplineInside);
    EXPECT_EQ(pos, 3);  // first knot above 1 is t[3] = 2
    // x at t[L]: not beyond it, no clamping.
    pos = 2;
    EXPECT_EQ(quad.eval(3.0, &pos, &basis), kBsplineInside);
    EXPECT_EQ(pos, 4);
    const std::vector<double> at_end = basis;
    // Above the range: clamped to t[L], the same row as at 3.
    pos = 2;
    EXPECT_EQ(quad.eval(3.5, &pos, &basis), kBsplineAbove);
    EXPECT_EQ(basis, at_end);
    // Below knot d - 1: clamped there.
    std::vector<double> at_start;
    pos = 2;
    quad.eval(0.0, &pos, &at_start);
    pos = 2;
    EXPECT_EQ(quad.eval(-2.0, &pos, &basis), kBsplineBelow);
    EXPECT_EQ(basis, at_start);
    // A position already advanced is kept (the search only moves forward).
    pos = 3;
    EXPECT_EQ(quad.eval(2.5, &pos, &basis), kBsplineInside);
    EXPECT_EQ(pos, 4);
}

TEST(Bspline, RepeatedKnotsNeverDivideByZero) {
    // With the end knot d + 1 times, x = t[L] lands on the empty interval [3, 3]: every
    // ratio has a zero denominator and the row is zero, not a division by zero.
    const Spline cubic{3, {0, 0, 0, 0, 1, 2, 3, 3, 3, 3}};
    std::vector<double> basis;
    std::int32_t pos = 3;
    EXPECT_EQ(cubic.eval(3.0, &pos, &basis), kBsplineInside);
    for (double b : basis) EXPECT_EQ(b, 0.0);
    // An interior knot of multiplicity d still gives a partition of unity around it.
    const Spline multiple{3, {0, 0, 0, 1, 1, 1, 2, 2, 2}};
    for (double x : {0.0, 0.5, 1.0, 1.5, 2.0}) {
        pos = 3;
        multiple.eval(x, &pos, &basis);
        double sum = 0;
        for (double b : basis) {
            EXPECT_GE(b, 0.0) << x;
            sum += b;
        }
        EXPECT_TRUE(near_rel(sum, 1.0, 1e-15)) << x;
    }
    const Spline step{0, {0, 1, 2}};
    pos = 0;
    EXPECT_EQ(step.eval(0.5, &pos, &basis), kBsplineInside);
    EXPECT_EQ(basis[0], 1.0);
}

// Integrands count their calls and fail the test if an end of [a, b] is evaluated.
struct Probe {
    double a, b;
    int calls = 0;
    double (*g)(double);
};

double probe(double x, void* data) {
    auto* p = static_cast<Probe*>(data);
    ++p->calls;
    EXPECT_TRUE(x > p->a && x < p->b) << "evaluated at " << x;
    return p->g(x);
}

struct IntegrationRun {
    std::int32_t status;
    double result, error, minimum, maximum;
    std::int32_t pieces, evaluations;
};

IntegrationRun integrate(Probe* p, double tolerance, int limit = 50, std::int32_t pieces = 1) {
    std::vector<double> table(integrate_table_size(limit), 0.0);
    IntegrationRun r{};
    r.pieces = pieces;
    r.status = integrate_adaptive(probe, p, p->a, p->b, tolerance, &r.result, &r.error, &r.pieces,
                                  0, table.data(), limit, &r.minimum, &r.maximum, &r.evaluations);
    return r;
}

TEST(IntegrateAdaptive, ClosedForms) {
    struct Case {
        double a, b;
        double (*g)(double);
        double exact;
    };
    const Case cases[] = {
        {0.0, 1.0, [](double x) { return x * x; }, 1.0 / 3.0},
        {0.0, 3.141592653589793, [](double x) { return std::sin(x); }, 2.0},
        {0.0, 1.0, [](double x) { return 1.0 / std::sqrt(x); }, 2.0},  // singular at a
        {0.0, 1.0, [](double x) { return std::log(x); }, -1.0},        // singular at a
        {-1.0, 1.0, [](double x) { return 1.0 / std::sqrt(1 - x * x); }, 3.141592653589793},
        {2.0, 5.0, [](double x) { return std::exp(-x); }, std::exp(-2.0) - std::exp(-5.0)},
    };
    for (const Case& c : cases) {
        Probe p{c.a, c.b, 0, c.g};
        const IntegrationRun r = integrate(&p, 1e-10);
        EXPECT_LE(r.status, 3) << c.exact;
        EXPECT_TRUE(near_rel(r.result, c.exact, 1e-9)) << c.exact;
        EXPECT_LE(std::fabs(r.result - c.exact), std::max(r.error, 1e-15) * 10) << c.exact;
        EXPECT_EQ(r.evaluations, p.calls);
        EXPECT_EQ(r.evaluations % 15, 0);
    }
}

TEST(IntegrateAdaptive, EdgeCases) {
    // a = b: one call, status 0, no pieces.
    std::vector<double> table(integrate_table_size(5), 0.0);
    double result = 9, error = 9, lo = 0, hi = 0;
    std::int32_t pieces = 1, evaluations = 0;
    EXPECT_EQ(
        integrate_adaptive([](double x, void*) { return 2 * x; }, nullptr, 1.0, 1.0, 1e-6, &result,
                           &error, &pieces, 0, table.data(), 5, &lo, &hi, &evaluations),
        0);
    EXPECT_EQ(result, 0.0);
    EXPECT_EQ(pieces, 0);
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(lo, 2.0);
    // Bad arguments and breakpoints.
    Probe p{0.0, 1.0, 0, [](double x) { return x; }};
    EXPECT_EQ(integrate(&p, -1.0).status, kIntegrateBadArguments);
    EXPECT_EQ(integrate(&p, 1e-6, 5, 5).status, kIntegrateBadArguments);
    {
        std::vector<double> t(integrate_table_size(10), 0.0);
        t[0] = 0.0;
        t[kPieceFields] = 0.5;
        t[2 * kPieceFields] = 0.9;  // last breakpoint is not b
        double res, err, mn, mx;
        std::int32_t n = 2, ev;
        EXPECT_EQ(integrate_adaptive(probe, &p, 0.0, 1.0, 1e-6, &res, &err, &n, 0, t.data(), 10,
                                     &mn, &mx, &ev),
                  kIntegrateBadBreakpoints);
        t[2 * kPieceFields] = 1.0;
        EXPECT_EQ(integrate_adaptive(probe, &p, 0.0, 1.0, 1e-6, &res, &err, &n, 0, t.data(), 10,
                                     &mn, &mx, &ev),
                  0);
        EXPECT_TRUE(near_rel(res, 0.5, 1e-14));
    }
    // Minimum and maximum of the raw values seen.
    Probe sq{0.0, 2.0, 0, [](double x) { return x * x; }};
    const IntegrationRun r = integrate(&sq, 1e-8);
    EXPECT_GT(r.minimum, 0.0);
    EXPECT_LT(r.minimum, 1e-3);
    EXPECT_GT(r.maximum, 3.99);
    EXPECT_LT(r.maximum, 4.0);
}

TEST(IntegrateAdaptive, TableLimitIsHonoured) {
    // A wildly oscillating integrand with a table of 3 entries cannot meet 1e-14.
    Probe wild{0.0, 1.0, 0, [](double x) { return std::sin(400 * x) / (x + 1e-3); }};
    const IntegrationRun r = integrate(&wild, 1e-14, 3);
    EXPECT_GE(r.status, kIntegrateBisectionsFailed);
    EXPECT_LE(r.pieces, 3);
    EXPECT_TRUE(std::isfinite(r.result));
}

}  // namespace
}  // namespace ovr::numeric
