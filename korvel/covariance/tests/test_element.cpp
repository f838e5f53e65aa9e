// Element kernels of every type and spatial subtype: first derivatives
// against central differences of the value, second derivatives against
// central differences of the first, and the closed-form values.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "korvel/covariance/tests/cov_test_support.h"

namespace kor_cov_test {
namespace {

// Runs each structure through one path: a Case row names the type, order, subtype and parameter
// values, bind_case turns it into a bound context, and value, d1 and d2 ask the kernels for one
// element or derivative of it. The tests change parameters in place between calls, so the three
// helpers mark the covariance cache stale every time. Data that the context reaches through raw
// pointers sits in globals or function statics and so outlives each fixture. The row table drives
// the difference checks, while the later tests pin single values, limits and exact derivatives.
// The constant here is the subtype for an unbanded structure, where no lag is cut off.
constexpr std::int32_t kNoBand = INT32_MAX;

struct Case {
    std::string name;
    std::uint32_t type;
    std::int32_t order;
    // Meaning depends on type: the band count for UN and TOEP (2 keeps the diagonal and lag 1),
    // the spatial function for SP, the number of factors for FA and of matrices for LIN.
    std::int32_t subtype;
    // When true, params[0] is the variance and the structure's own parameters follow it. SP(EXP)
    // is {2.0, 2.0} with it and {2.0}, the range alone, without.
    bool variance;
    std::vector<double> params;
    // May be null. Otherwise it runs after the fixture is bound and fills in the pointers and
    // counts that make_structure is not given.
    std::function<void(CovFixture&, KorCovStructure&)> setup;
};

// Coordinates of four points in the plane (one row per observation).
std::vector<double> g_points = {0.0, 0.0, 1.0, 0.5, 0.3, 1.7, 2.2, 1.1};
std::vector<double> g_lin;
// Holds one pointer per set of matrices, and ldata_index picks the entry.
std::vector<double*> g_lin_sets;
std::vector<double> g_covariates = {0.3, -0.2, 1.1, 0.4, -0.5, 0.8, 0.2, 0.6};
std::vector<double> g_means = {2.0, 0.5, 3.0, 1.5};
std::vector<double> g_weights = {1.5, 0.5, 2.0, 1.0};
// Smallest and largest distance for SP(LEAR). The six distances between g_points run from about
// 1.12 to 2.46, so they all lie inside 0.5 to 3.0.
double g_lear[2] = {0.5, 3.0};

// The structure borrows g_points and g_lear and does not own them, so neither may be resized or
// replaced while a bound case is in use.
auto spatial(std::int32_t coords) {
    return [coords](CovFixture&, KorCovStructure& s) {
        s.coord_count = coords;
        s.coords = g_points.data();
        s.lear_range = g_lear;
    };
}

// Mode 0 switches weighting off, although the weight array is bound in every mode. The count is
// the number of effects, and g_covariates has room for two effects at four observations.
auto local(std::int32_t count, std::int32_t mode) {
    return [count, mode](CovFixture& f, KorCovStructure& s) {
        s.effect_count = count;
        s.coords = g_covariates.data();
        f.ctx.pom_means = g_means.data();
        f.ctx.obs_weights = g_weights.data();
        f.ctx.has_weight = mode != 0;
        f.ctx.weight_mode = mode;
    };
}

// The two orders must multiply to the order in the Case row, as 2 x 3 = 6 does. The second factor
// varies fastest: with orders 2 and 3, position 3 is (1,0) and position 1 is (0,1), so element
// (3,1) of UN x AR(1) is 0.3 * -0.5.
auto product(std::int32_t na, std::int32_t nb) {
    return [na, nb](CovFixture&, KorCovStructure& s) {
        s.product_order_a = na;
        s.product_order_b = nb;
    };
}

// Number of specific variances that lead the parameter list: 3 gives each row its own, 1 shares
// one, 0 has none. The loadings follow by rows of a lower triangle, which for order 3 and two
// factors makes 1 + 2 + 2 = 5 values.
auto factor(std::int32_t diag) {
    return [diag](CovFixture&, KorCovStructure& s) { s.fa_diag_count = diag; };
}

// Each matrix is a packed lower triangle of six values. Element (2,1) is entry 2*3/2 + 1 = 4, so
// it is 0.1 in M_0 and 0.4 in M_1.
void lin_matrices(CovFixture& f, KorCovStructure& s) {
    g_lin = {1.0, 0.5, 1.0, 0.2, 0.1, 1.0,   // M_0
             2.0, -0.3, 1.5, 0.0, 0.4, 0.7};  // M_1
    // Must follow the assignment to g_lin, which can move its storage and would leave an earlier
    // pointer dangling.
    g_lin_sets = {g_lin.data()};
    f.ctx.ldata_matrices = g_lin_sets.data();
    s.ldata_index = 0;
}

// The values stay away from points where a function has a kink, because a difference taken across
// one matches neither side. SP(LIN) with rho 0.2 reaches zero at distance 5 and SP(SPH) at 3, both
// beyond the largest distance of about 2.46.
std::vector<Case> cases() {
    std::vector<Case> c = {
        {"VC", kCovVc, 3, 1, false, {2.0}, nullptr},
        {"CS", kCovCs, 3, 1, true, {2.0, 0.5}, nullptr},
        {"UN", kCovUn, 3, kNoBand, false, {2.0, 0.3, 1.5, 0.2, 0.1, 1.2}, nullptr},
        {"UN(2)", kCovUn, 3, 2, false, {2.0, 0.3, 1.5, 0.2, 0.1, 1.2}, nullptr},
        {"AR(1)", kCovAr1, 4, 1, true, {2.0, 0.6}, nullptr},
        {"AR(1) negative", kCovAr1, 4, 1, true, {2.0, -0.5}, nullptr},
        {"ARH(1)", kCovArh1, 4, 1, false, {1.0, 2.0, 3.0, 1.5, 0.4}, nullptr},
        {"TOEP", kCovToep, 4, kNoBand, true, {2.0, 0.5, 0.3, 0.1}, nullptr},
        {"TOEP(2)", kCovToep, 4, 2, true, {2.0, 0.5}, nullptr},
        {"SP(POW)", kCovSp, 4, kSpPow, true, {2.0, 0.7}, spatial(2)},
        {"SP(SPH)", kCovSp, 4, kSpSph, true, {2.0, 3.0}, spatial(2)},
        {"SP(EXP)", kCovSp, 4, kSpExp, true, {2.0, 2.0}, spatial(2)},
        {"SP(GAU)", kCovSp, 4, kSpGau, true, {2.0, 2.0}, spatial(2)},
        {"SP(LIN)", kCovSp, 4, kSpLin, true, {2.0, 0.2}, spatial(2)},
        {"SP(LINL)", kCovSp, 4, kSpLinl, true, {2.0, 0.2}, spatial(2)},
        {"SP(POWA)", kCovSp, 4, kSpPowa, true, {2.0, 0.6, 0.8}, spatial(2)},
        {"SP(EXPA)", kCovSp, 4, kSpExpa, true, {2.0, 0.6, 0.8, 1.2, 0.9}, spatial(2)},
        {"SP(MATERN)", kCovSp, 4, kSpMatern, true, {2.0, 1.5, 0.8}, spatial(2)},
        {"SP(MATHSW)", kCovSp, 4, kSpMathsw, true, {2.0, 1.5, 1.3}, spatial(2)},
        {"SP(LEAR)", kCovSp, 4, kSpLear, true, {2.0, 0.7, 0.5}, spatial(2)},
        {"SP(EXPGA)", kCovSp, 4, kSpExpga, true, {2.0, 2.5, 1.5, 0.4}, spatial(2)},
        {"SP(GAUGA)", kCovSp, 4, kSpGauga, true, {2.0, 2.5, 1.5, 0.4}, spatial(2)},
        {"SP(SPHGA)", kCovSp, 4, kSpSphga, true, {2.0, 4.0, 1.5, 0.4}, spatial(2)},
        {"SP(EXP) no variance", kCovSp, 4, kSpExp, false, {2.0}, spatial(2)},
        {"LOCAL=ADD", kCovLocalAdd, 1, 0, false, {1.7}, local(1, 0)},
        {"LOCAL=EXP", kCovLocalExp, 2, 0, true, {2.0, 0.4, -0.3}, local(2, 0)},
        {"LOCAL=EXP NONLOCALW", kCovLocalExp, 2, 0, true, {2.0, 0.4, -0.3}, local(2, 2)},
        {"LOCAL=POM LOCALW", kCovPom, 1, 1, true, {2.0, 0.7}, local(1, 1)},
        {"LOCAL=QUAD", kCovLocalQuad, 2, 0, true, {2.0, 0.4, -0.3}, local(2, 0)},
        {"ARMA(1,1)", kCovArma11, 4, 1, true, {2.0, 0.6, 0.3}, nullptr},
        {"ARMA(1,1) negative", kCovArma11, 4, 1, true, {2.0, -0.4, 0.3}, nullptr},
        {"FA(2)", kCovFa, 3, 2, false, {0.5, 0.6, 0.7, 1.0, 0.3, 0.8, 0.5, -0.4}, factor(3)},
        {"FA1(2)", kCovFa, 3, 2, false, {0.5, 1.0, 0.3, 0.8, 0.5, -0.4}, factor(1)},
        {"FA0(2)", kCovFa, 3, 2, false, {1.0, 0.3, 0.8, 0.5, -0.4}, factor(0)},
        {"LIN(2)", kCovLin, 3, 2, false, {1.5, 0.5}, lin_matrices},
        {"HF", kCovHf, 3, 1, false, {1.0, 2.0, 3.0, 0.3}, nullptr},
        {"CSH", kCovCsh, 3, 1, false, {1.0, 2.0, 3.0, 0.3}, nullptr},
        {"TOEPH", kCovToeph, 3, kNoBand, false, {1.0, 2.0, 3.0, 0.4, 0.2}, nullptr},
        {"ARMAH(1,1)", kCovArmah11, 4, 1, false, {1.0, 2.0, 3.0, 1.5, 0.6, 0.3}, nullptr},
        {"ANTE(1)", kCovAnte1, 3, 1, false, {1.0, 2.0, 3.0, 0.5, 0.4}, nullptr},
        {"UNR", kCovUnr, 3, kNoBand, false, {1.0, 2.0, 3.0, 0.1, 0.2, 0.3}, nullptr},
        {"UN x AR(1)", kCovUnAr, 6, 1, false, {2.0, 0.3, 1.5, -0.5}, product(2, 3)},
        {"UN x CS", kCovUnCs, 6, 1, false, {2.0, 0.3, 1.5, 0.4}, product(2, 3)},
        {"UN x UN", kCovUnUn, 4, 1, false, {2.0, 0.3, 1.5, 1.0, 0.2, 0.7}, product(2, 2)},
    };
    return c;
}

// bind_case copies s into f.structures, and the kernels read that copy. A test that adjusts the
// structure afterwards must therefore change f.structures[0], not s.
struct Bound {
    CovFixture f;
    KorCovStructure s{};
};

void bind_case(const Case& c, Bound& b) {
    b.f.params = c.params;
    // The 0 is the index in params where this structure's parameters start.
    b.s = make_structure(c.type, c.order, c.subtype, 0, c.variance);
    b.f.structures = {b.s};
    b.f.bind();
    // Passes the stored element, not b.s, because the vector already holds its own copy.
    if (c.setup) c.setup(b.f, b.f.structures[0]);
}

// The pair a, c is passed twice, first as positions in the structure and then as observations. The
// two coincide here; LocalWeightsAreReadAtTheObservation separates them.
double value(Bound& b, int a, int c) {
    b.f.ctx.cov_cache_stale = 1;
    return kor_cov_element(&b.f.ctx, &b.f.structures[0], a, c, a, c, 0, 0);
}

double d1(Bound& b, int p, int a, int c) {
    b.f.ctx.cov_cache_stale = 1;
    return kor_cov_element_deriv1(&b.f.ctx, &b.f.structures[0], p, a, c, a, c, 0, 0);
}

// Calls in these tests pass the larger parameter index first, as p1.
double d2(Bound& b, int p1, int p2, int a, int c) {
    b.f.ctx.cov_cache_stale = 1;
    return kor_cov_element_deriv2(&b.f.ctx, &b.f.structures[0], p1, p2, a, c, a, c, 0, 0);
}

TEST(CovElement, DerivativesAgreeWithCentralDifferences) {
    for (const Case& c : cases()) {
        Bound b;
        bind_case(c, b);
        const int np = static_cast<int>(c.params.size());
        // For the LOCAL= types the order counts effects, not positions, so the loop runs over the
        // four observations instead. The range test relies on these type codes being numbered in
        // one run.
        const int n = c.type >= kCovLocalAdd && c.type <= kCovLocalQuad ? 4 : c.order;
        for (int a = 0; a < n; ++a) {
            for (int bb = 0; bb <= a; ++bb) {
                for (int p = 0; p < np; ++p) {
                    const double x = b.f.params[p];
                    // The step is relative for large parameters and absolute for small ones: 3.0
                    // moves by 3e-6, but 0.1 by 1e-6, so a parameter near zero still gets a usable
                    // step.
                    const double h = 1e-6 * std::max(1.0, std::fabs(x));
                    b.f.params[p] = x + h;
                    const double up = value(b, a, bb);
                    std::vector<double> d1_up(np);
                    // All first derivatives are collected while p is displaced, so a single shift
                    // supplies the differences for the value and for every second derivative that
                    // involves p.
                    for (int q = 0; q < np; ++q) d1_up[q] = d1(b, q, a, bb);
                    b.f.params[p] = x - h;
                    const double dn = value(b, a, bb);
                    std::vector<double> d1_dn(np);
                    for (int q = 0; q < np; ++q) d1_dn[q] = d1(b, q, a, bb);
                    // Puts back the saved value instead of subtracting h, so no rounding builds
                    // up, and does so before the analytic derivatives are taken at the centre
                    // point.
                    b.f.params[p] = x;
                    const double fd = (up - dn) / (2 * h);
                    // The tolerance is absolute near zero and relative for large derivatives: 1e-6
                    // at 0, 5e-6 at 4.
                    EXPECT_NEAR(d1(b, p, a, bb), fd, 1e-6 * (1 + std::fabs(fd)))
                        << c.name << " (" << a << "," << bb << ") p=" << p;
                    // Starts at p because mixed derivatives are symmetric: three parameters need 6
                    // pairs, not 9.
                    for (int q = p; q < np; ++q) {
                        const double fd2 = (d1_up[q] - d1_dn[q]) / (2 * h);
                        EXPECT_NEAR(d2(b, q, p, a, bb), fd2, 2e-5 * (1 + std::fabs(fd2)))
                            << c.name << " (" << a << "," << bb << ") p1=" << q << " p2=" << p;
                    }
                }
            }
        }
    }
}

// Values with a closed form.
TEST(CovElement, ClosedFormValues) {
    struct V {
        Case c;
        int a, b;
        double expected;
    };
    // Points 0 and 2 are 2 apart. With range 2 the exponential gives exp(-2/2) and the Gaussian
    // exp(-4/4), so both rows expect this number.
    const double e1 = std::exp(-1.0);
    // Points (0,0), (1,0) and (2,0) on a line for the spatial cases.
    static std::vector<double> line = {0.0, 0.0, 1.0, 0.0, 2.0, 0.0};
    // Needs no capture because line is static, which also keeps the borrowed pointer valid after
    // the lambda returns.
    auto on_line = [](CovFixture&, KorCovStructure& s) {
        s.coord_count = 2;
        s.coords = line.data();
    };
    // Worked rows: HF is (1 + 4)/2 - 0.5 = 2.0, CSH is sqrt(1*4) * 0.3 = 0.6, and ANTE(1) at lag 2
    // multiplies both correlations, 0.5 * 0.4 = 0.2. SP(SPH) at half its range is 1 - 1.5*0.5 +
    // 0.5*0.125 = 0.3125. SP(LIN) at distance 2 would be 1 - 0.6*2 = -0.2 and is held at 0. ARMA
    // at lag 1 is 2.0 * 0.3, without the 0.9, which enters from lag 2 on.
    const std::vector<V> table = {
        {{"CS diag", kCovCs, 3, 1, true, {2.0, 0.5}, nullptr}, 1, 1, 2.5},
        {{"CS off", kCovCs, 3, 1, true, {2.0, 0.5}, nullptr}, 2, 0, 0.5},
        {{"HF", kCovHf, 2, 1, false, {1.0, 4.0, 0.5}, nullptr}, 1, 0, 2.0},
        {{"CSH", kCovCsh, 2, 1, false, {1.0, 4.0, 0.3}, nullptr}, 1, 0, 0.6},
        {{"ANTE(1)", kCovAnte1, 3, 1, false, {1, 1, 1, 0.5, 0.4}, nullptr}, 2, 0, 0.2},
        {{"AR(1) lag 3", kCovAr1, 4, 1, true, {1.0, -0.5}, nullptr}, 3, 0, -0.125},
        {{"AR(1) lag 3 scaled", kCovAr1, 4, 1, true, {3.0, -0.5}, nullptr}, 0, 3, -0.375},
        {{"AR(1) tiny rho", kCovAr1, 4, 1, true, {3.0, 1e-13}, nullptr}, 2, 0, 0.0},
        {{"ARMA lag 1", kCovArma11, 3, 1, true, {2.0, 0.9, 0.3}, nullptr}, 1, 0, 0.6},
        {{"TOEP(2) lag 2", kCovToep, 4, 2, true, {2.0, 0.5}, nullptr}, 2, 0, 0.0},
        {{"TOEP(2) lag 3", kCovToep, 4, 2, true, {2.0, 0.5}, nullptr}, 3, 0, 0.0},
        {{"TOEP(2) lag 1", kCovToep, 4, 2, true, {2.0, 0.5}, nullptr}, 3, 2, 0.5},
        {{"SP(SPH) N=1/2", kCovSp, 3, kSpSph, false, {2.0}, on_line}, 1, 0, 0.3125},
        {{"SP(SPH) N=1", kCovSp, 3, kSpSph, false, {2.0}, on_line}, 2, 0, 0.0},
        {{"SP(EXP)", kCovSp, 3, kSpExp, false, {2.0}, on_line}, 2, 0, e1},
        {{"SP(GAU)", kCovSp, 3, kSpGau, false, {2.0}, on_line}, 2, 0, e1},
        {{"SP(LIN) beyond", kCovSp, 3, kSpLin, false, {0.6}, on_line}, 2, 0, 0.0},
        {{"FA(2) (2,2)", kCovFa, 3, 2, false, {0.5, 0.6, 0.7, 1.0, 0.3, 0.8, 0.5, -0.4},
          factor(3)}, 2, 2, 0.5 * 0.5 + 0.4 * 0.4 + 0.7},
        {{"FA(2) (0,2)", kCovFa, 3, 2, false, {0.5, 0.6, 0.7, 1.0, 0.3, 0.8, 0.5, -0.4},
          factor(3)}, 0, 2, 1.0 * 0.5},
        {{"UN x CS (1,2)", kCovUnCs, 4, 1, false, {2.0, 0.3, 1.5, 0.4}, product(2, 2)}, 1, 2,
         0.3 * 0.4},
        {{"UN x CS (1,3)", kCovUnCs, 4, 1, false, {2.0, 0.3, 1.5, 0.4}, product(2, 2)}, 1, 3,
         0.3},
        {{"UN x AR(1) negative", kCovUnAr, 6, 1, false, {2.0, 0.3, 1.5, -0.5}, product(2, 3)},
         0, 2, 2.0 * 0.25},
        {{"UN x AR(1) lag 1", kCovUnAr, 6, 1, false, {2.0, 0.3, 1.5, -0.5}, product(2, 3)},
         3, 1, 0.3 * -0.5},
        {{"ARMAH(1,1)", kCovArmah11, 3, 1, false, {1.0, 4.0, 9.0, 0.5, 0.3}, nullptr}, 2, 0,
         3.0 * 0.3 * 0.5},
        {{"LIN(2)", kCovLin, 3, 2, false, {1.5, 0.5}, lin_matrices}, 2, 1, 1.5 * 0.1 + 0.5 * 0.4},
    };
    for (const V& v : table) {
        Bound b;
        bind_case(v.c, b);
        EXPECT_TRUE(near(value(b, v.a, v.b), v.expected, 1e-14, 1e-15))
            << v.c.name << ": " << value(b, v.a, v.b) << " vs " << v.expected;
    }
}

TEST(CovElement, CapsAndZeroMeans) {
    // exp(710) exceeds the largest double, whose logarithm is about 709.78, so the exponential
    // element must come back as DBL_MAX and not as infinity.
    static std::vector<double> x = {710.0, 0.0};
    static std::vector<double> m = {0.0, 0.0};
    Bound b;
    bind_case({"EXP", kCovLocalExp, 1, 0, false, {1.0}, nullptr}, b);
    b.f.structures[0].coords = x.data();
    EXPECT_EQ(value(b, 0, 0), DBL_MAX);
    Bound pom;
    bind_case({"POM", kCovPom, 1, 1, false, {0.0}, nullptr}, pom);
    pom.f.ctx.pom_means = m.data();
    // A zero mean raised to the power 0 counts as 1, while with the power 0.5 below it gives 0.
    EXPECT_EQ(value(pom, 0, 0), 1.0);
    pom.f.params[0] = 0.5;
    EXPECT_EQ(value(pom, 0, 0), 0.0);
}

// The weight and the POM mean of a LOCAL= element belong to the observation,
// not to its position in the structure.
TEST(CovElement, LocalWeightsAreReadAtTheObservation) {
    // Weights and covariates differ at every index, so reading the wrong one shows: observation 2
    // gives 2*3*9 = 54, observation 1 would give 2*2*4 = 16 and position 0 only 2.
    static std::vector<double> w = {1.0, 4.0, 9.0};
    static std::vector<double> x = {1.0, 2.0, 3.0};
    Bound b;
    bind_case({"ADD", kCovLocalAdd, 1, 0, false, {2.0}, nullptr}, b);
    b.f.structures[0].coords = x.data();
    b.f.ctx.obs_weights = w.data();
    b.f.ctx.has_weight = 1;
    b.f.ctx.weight_mode = 2;
    // Position 0 (the structure has one position), observation 2.
    EXPECT_DOUBLE_EQ(kor_cov_element(&b.f.ctx, &b.f.structures[0], 0, 0, 2, 2, 0, 1), 2.0 * 3.0 * 9.0);
    // Observation 1 with an offset of 1 reaches the same entry as observation 2 with offset 0, so
    // the result is again 54.
    EXPECT_DOUBLE_EQ(kor_cov_element(&b.f.ctx, &b.f.structures[0], 0, 0, 1, 1, 1, 1), 2.0 * 3.0 * 9.0);
}

TEST(CovElement, Mivque0ReadsFa0AsUnstructured) {
    Bound b;
    bind_case({"FA0(3)", kCovFa, 3, 3, false, {1, 2, 3, 4, 5, 6}, factor(0)}, b);
    b.f.ctx.mivque0_start = 1;
    // Read as a packed triangle, (2,1) is entry 4, the value 5. As FA0 loadings the same numbers
    // would give 4*2 + 5*3 = 23, so the two readings cannot be confused.
    EXPECT_EQ(value(b, 2, 1), 5.0);
    EXPECT_EQ(d1(b, 4, 2, 1), 1.0);
}

// The Matern structures against the closed form at smoothness 1/2 and the
// anisotropic ones at angle 0 and scale 1, both isotropic exponentials.
TEST(CovElement, MaternAndAnisotropyReduceToKnownForms) {
    // Starts at 1 because point 0 is the reference, and at distance 0 every form gives 1 whatever
    // its range.
    for (int a = 1; a < 4; ++a) {
        const double dx = g_points[2 * a] - g_points[0];
        const double dy = g_points[2 * a + 1] - g_points[1];
        const double D = std::hypot(dx, dy);
        Bound m;
        bind_case({"MATERN", kCovSp, 4, kSpMatern, false, {1.7, 0.5}, spatial(2)}, m);
        EXPECT_TRUE(near(value(m, a, 0), std::exp(-D / 1.7), 1e-10));
        Bound h;
        bind_case({"MATHSW", kCovSp, 4, kSpMathsw, false, {1.7, 0.5}, spatial(2)}, h);
        // This parameterization scales the distance by 2*sqrt(smoothness), so at 1/2 it decays
        // faster than the Matern form above for the same range.
        EXPECT_TRUE(near(value(h, a, 0), std::exp(-2 * D * std::sqrt(0.5) / 1.7), 1e-10));
        Bound g;
        bind_case({"EXPGA", kCovSp, 4, kSpExpga, false, {1.7, 1.0, 0.0}, spatial(2)}, g);
        EXPECT_TRUE(near(value(g, a, 0), std::exp(-D / 1.7), 1e-14));
        Bound u;
        bind_case({"GAUGA", kCovSp, 4, kSpGauga, false, {1.7, 1.0, 0.0}, spatial(2)}, u);
        // The range is squared together with the distance: point 1 has D*D = 1.25, giving
        // exp(-1.25/2.89), about 0.65.
        EXPECT_TRUE(near(value(u, a, 0), std::exp(-D * D / (1.7 * 1.7)), 1e-14));
    }
}

// Derivatives the structures fix exactly.
TEST(CovElement, ExactDerivatives) {
    Bound cs;
    bind_case({"CS", kCovCs, 3, 1, true, {2.0, 0.5}, nullptr}, cs);
    // The variance enters only the diagonal, hence 1 there and 0 off it, while the covariance
    // enters every element.
    EXPECT_EQ(d1(cs, 0, 1, 1), 1.0);
    EXPECT_EQ(d1(cs, 0, 2, 1), 0.0);
    EXPECT_EQ(d1(cs, 1, 2, 1), 1.0);
    Bound hf;
    bind_case({"HF", kCovHf, 2, 1, false, {1.0, 4.0, 0.5}, nullptr}, hf);
    // The element is (p0 + p1)/2 - p2, so its derivatives are 0.5, 0.5 and -1 whatever the values.
    EXPECT_EQ(d1(hf, 0, 1, 0), 0.5);
    EXPECT_EQ(d1(hf, 1, 1, 0), 0.5);
    EXPECT_EQ(d1(hf, 2, 1, 0), -1.0);
    Bound arma;
    bind_case({"ARMA", kCovArma11, 3, 1, true, {2.0, -0.4, 0.3}, nullptr}, arma);
    // At lag 2 the element is 2.0 * 0.3 * -0.4, and each derivative drops its own factor. The
    // negative rho must keep its sign.
    EXPECT_EQ(d1(arma, 1, 2, 0), 2.0 * 0.3);
    EXPECT_EQ(d1(arma, 2, 2, 0), 2.0 * -0.4);
    EXPECT_EQ(value(arma, 1, 0), 2.0 * 0.3);
    Bound unr;
    bind_case({"UNR", kCovUnr, 3, INT32_MAX, false, {1.0, 2.0, 3.0, 0.1, 0.2, 0.3}, nullptr}, unr);
    // Swapping row and column must change neither the value nor the derivative, bit for bit.
    EXPECT_EQ(value(unr, 1, 2), value(unr, 2, 1));
    EXPECT_EQ(d1(unr, 5, 2, 1), d1(unr, 5, 1, 2));
    Bound quad;
    bind_case({"QUAD", kCovLocalQuad, 2, 0, true, {2.0, 0.4, -0.3}, local(2, 0)}, quad);
    // The variance is a plain factor of the element, so its derivative is the element divided by
    // 2.0.
    EXPECT_DOUBLE_EQ(d1(quad, 0, 1, 1), value(quad, 1, 1) / 2.0);
    // SP(LIN) beyond 1/rho: value and derivatives 0.
    Bound lin;
    // Zero is reached at 1/0.9, about 1.11, and points 0 and 3 are about 2.46 apart, well past it.
    bind_case({"LIN", kCovSp, 4, kSpLin, true, {2.0, 0.9}, spatial(2)}, lin);
    EXPECT_EQ(value(lin, 3, 0), 0.0);
    EXPECT_EQ(d1(lin, 1, 3, 0), 0.0);
    EXPECT_EQ(d2(lin, 1, 0, 3, 0), 0.0);
    // SP(LEAR) with dmin = dmax: the exponent is dmin at every distance.
    static double same[2] = {1.5, 1.5};
    Bound lear;
    bind_case({"LEAR", kCovSp, 4, kSpLear, false, {0.7, 0.5}, spatial(2)}, lear);
    // Replaces the g_lear pointer set during binding, so it has to come after bind_case. Here dmax
    // - dmin is 0, and points 1 and 3, at different distances from point 0, must still both give
    // 0.7^1.5, about 0.586.
    lear.f.structures[0].lear_range = same;
    EXPECT_DOUBLE_EQ(value(lear, 1, 0), std::pow(0.7, 1.5));
    EXPECT_DOUBLE_EQ(value(lear, 3, 0), std::pow(0.7, 1.5));
}

}  // namespace
}  // namespace kor_cov_test
