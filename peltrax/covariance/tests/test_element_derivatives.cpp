// Every structure's first and second element derivatives against central
// finite differences of the element (and of the first derivative), over every
// element of a small block and every parameter or pair of parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "peltrax/covariance/cov_element.h"
#include "peltrax/covariance/tests/cov_fixture.h"

namespace {

using namespace ovr::peltrax;
using pcov_test::CovEnv;
using pcov_test::make_record;

// One structure under test. The length of theta decides how many parameters are differentiated, so
// it must match what the record's type, order and band expect. When the record has its own
// variance, that value comes first in theta. An empty coords means the structure is not given
// point coordinates.
struct Case {
    std::string name;
    RandomEffectRecord rec;
    std::vector<double> theta;
    std::vector<double> coords;  // rows of rec.coord_count
    double rel = 1e-6;           // tolerance of the first derivatives
};

// Four points in the plane: distances from 0.5 to 3.
const std::vector<double> kPlane = {0.0, 0.0, 1.0, 0.5, 2.5, 1.0, 0.3, 2.0};
// Points whose coordinate differences include 0, 1 and 2.
const std::vector<double> kGrid = {0.0, 0.0, 1.0, 2.0, 3.0, 2.0, 0.5, 3.0};
// The pair {dmin, dmax} by which SP(LEAR) rescales distances. It is fixed here, not computed from
// the points; the distances within kPlane, about 1.118 to 2.693, lie strictly inside it.
const double kLear[2] = {0.5, 4.0};

// Builds a spatial case over four points. The flag g says whether theta starts with a variance.
// The points stay in the Case and the record has no pointer to them yet; bind sets that once the
// Case has stopped moving.
Case sp(const std::string& name, int32_t kind, bool g, std::vector<double> theta,
        std::vector<double> coords = kPlane, double rel = 1e-6) {
    Case c{name, make_record(kCovSP, 4, kind, g), std::move(theta), std::move(coords), rel};
    c.rec.coord_count = 2;
    return c;
}

std::vector<Case> cases() {
    std::vector<Case> v;
    v.push_back({"VC", make_record(kCovVC, 4), {2.5}, {}});
    v.push_back({"CS", make_record(kCovCS, 4, 0, true), {2.0, 0.7}, {}});
    v.push_back({"CS no variance", make_record(kCovCS, 4), {0.7}, {}});
    // All six packed entries are supplied although the band is 2. Parameter 3 is entry (2,0),
    // which lies outside the band, so its difference and its derivative should both vanish.
    v.push_back({"UN(2)", make_record(kCovUN, 3, 2), {2, .3, 3, .2, .4, 4}, {}});
    v.push_back({"AR(1)", make_record(kCovAR1, 5, 1, true), {2.0, 0.6}, {}});
    v.push_back({"AR(1) negative", make_record(kCovAR1, 5, 1, true), {1.5, -0.55}, {}});
    v.push_back({"AR(1) no variance", make_record(kCovAR1, 5, 1), {0.4}, {}});
    v.push_back({"ARH(1)", make_record(kCovARH1, 4, 1), {1, 2, 3, 1.5, -0.6}, {}});
    v.push_back({"TOEP(3)", make_record(kCovTOEP, 4, 3, true), {2.0, 0.5, 0.2}, {}});
    v.push_back({"ARMA(1,1)", make_record(kCovARMA11, 5, 1, true), {2.0, 0.6, 0.8}, {}});
    v.push_back({"ARMA(1,1) no variance", make_record(kCovARMA11, 5, 1), {-0.5, 0.7}, {}});
    {
        // The three factor-analytic cases share the same eight trailing values and differ in how
        // many diagonal parameters precede them: 4, 1 or none, giving 12, 9 and 8 parameters.
        Case c{"FA(2)", make_record(kCovFA, 4, 2), {}, {}};
        c.rec.fa_diagonal = 4;
        c.theta = {1, 2, 3, 4, .9, .4, .8, -.3, .5, .6, .2, .7};
        v.push_back(c);
        Case c1{"FA1(2)", make_record(kCovFA, 4, 2), {}, {}};
        c1.rec.fa_diagonal = 1;
        c1.theta = {1.5, .9, .4, .8, -.3, .5, .6, .2, .7};
        v.push_back(c1);
        Case c0{"FA0(2)", make_record(kCovFA, 4, 2), {}, {}};
        c0.theta = {.9, .4, .8, -.3, .5, .6, .2, .7};
        v.push_back(c0);
    }
    v.push_back({"HF", make_record(kCovHF, 3), {1, 2, 3, 0.4}, {}});
    v.push_back({"CSH", make_record(kCovCSH, 3), {1, 2, 3, 0.4}, {}});
    v.push_back({"TOEPH(3)", make_record(kCovTOEPH, 4, 3), {1, 2, 3, 4, .5, .2}, {}});
    v.push_back({"ANTE(1)", make_record(kCovANTE1, 4, 1), {1, 2, 3, 4, .5, .6, .7}, {}});
    v.push_back({"UNR", make_record(kCovUNR, 3, 3), {1, 2, 3, .5, .3, .4}, {}});
    v.push_back({"UNR(2)", make_record(kCovUNR, 3, 2), {1, 2, 3, .5, .3, .4}, {}});
    {
        // Direct products: the order must equal factor_a times factor_b, here 2 * 3 = 6. Theta
        // holds the packed 2 by 2 unstructured factor (2, .5, 3) and then the parameters of the
        // second factor.
        Case c{"UN@AR(1)", make_record(kCovUNxAR1, 6), {2, .5, 3, 0.6}, {}};
        c.rec.factor_a = 2;
        c.rec.factor_b = 3;
        v.push_back(c);
        Case cn = c;
        cn.name = "UN@AR(1) negative";
        cn.theta = {2, .5, 3, -0.6};
        v.push_back(cn);
        Case cs{"UN@CS", make_record(kCovUNxCS, 6), {2, .5, 3, 0.4}, {}};
        cs.rec.factor_a = 2;
        cs.rec.factor_b = 3;
        v.push_back(cs);
        Case cu{"UN@UN", make_record(kCovUNxUN, 4), {2, .5, 3, 1, .3, 2}, {}};
        cu.rec.factor_a = 2;
        cu.rec.factor_b = 2;
        v.push_back(cu);
    }
    v.push_back({"CHOL", make_record(kCovCHOL, 3, 3), {1.2, .3, .9, -.4, .5, 1.1}, {}});
    v.push_back({"CHOL(2)", make_record(kCovCHOL, 3, 2), {1.2, .3, .9, -.4, .5, 1.1}, {}});
    v.push_back(sp("SP(POW)", kSpPOW, true, {2.0, 0.6}));
    // The spherical form drops to zero beyond its range. The largest distance in kPlane is
    // sqrt(2.5^2 + 1^2) = 2.693, just inside 2.7, and the step of 2.7e-5 does not carry the range
    // across it. Moving either value could put a difference across the boundary.
    v.push_back(sp("SP(SPH)", kSpSPH, true, {2.0, 2.7}));
    v.push_back(sp("SP(EXP)", kSpEXP, true, {2.0, 1.3}));
    v.push_back(sp("SP(EXP) no variance", kSpEXP, false, {1.3}));
    v.push_back(sp("SP(GAU)", kSpGAU, true, {2.0, 1.6}));
    v.push_back(sp("SP(LIN)", kSpLIN, true, {2.0, 0.2}));
    v.push_back(sp("SP(LINL)", kSpLINL, true, {2.0, 0.3}));
    // Points 1 and 2 of kGrid share their second coordinate, so a difference of exactly 0 in one
    // direction is exercised off the diagonal, which kPlane never provides.
    v.push_back(sp("SP(POWA)", kSpPOWA, true, {2.0, 0.6, 0.7}, kGrid));
    v.push_back(sp("SP(EXPA)", kSpEXPA, true, {2.0, 0.5, 0.8, 1.3, 0.9}, kGrid));
    v.push_back(sp("SP(LEAR)", kSpLEAR, true, {2.0, 0.6, 0.8}));
    v.push_back(sp("SP(LEAR) negative", kSpLEAR, false, {-0.55, 1.3}));
    v.push_back(sp("SP(MAT)", kSpMAT, true, {2.0, 2.0, 0.7}, kPlane, 2e-5));
    return v;
}

int32_t param_count(const Case& c) { return static_cast<int32_t>(c.theta.size()); }

// Owns the storage that the records only point to, so it has to outlive every element call of a
// test.
class ElementDerivatives : public ::testing::Test {
  protected:
    CovEnv env;
    MaternCache matern{};
    std::vector<double> lin0 = {1, .5, 2, 0, .3, 1};
    std::vector<double> lin1 = {0, 1, 0, .2, 0, 0};
    // Members are initialised in declaration order, so lin0 and lin1 must stay declared above this
    // array of pointers into them.
    const double* lin[2] = {lin0.data(), lin1.data()};

    // Call this on the Case that will be used, after its container has finished growing: the
    // record receives a pointer into that Case's own coords, and a copy made later would still
    // point at the original. The cases share one Matern cache, so it is switched off again each
    // time.
    void bind(Case& c) {
        if (!c.coords.empty()) c.rec.coords = c.coords.data();
        c.rec.lear_range = kLear;
        matern.enabled = 0;
        c.rec.matern = &matern;
    }
    double elem(const Case& c, std::vector<double>& th, int i, int j) {
        return cov_element(&env.ctx, &c.rec, th.data(), i, j, i, j, 0);
    }
    double d1(const Case& c, std::vector<double>& th, int k, int i, int j) {
        return cov_element_derivative(&env.ctx, &c.rec, th.data(), k, i, j, i, j, 0);
    }
};

TEST_F(ElementDerivatives, FirstAndSecondAgreeWithFiniteDifferences) {
    std::vector<Case> all = cases();
    {
        // Added here, not in cases(), because its known matrices belong to the fixture.
        Case c{"LIN(2)", make_record(kCovLIN, 3, 2), {1.5, 0.7}, {}};
        c.rec.lin_matrices = lin;
        all.push_back(c);
    }
    int checked = 0;
    for (Case& c : all) {
        bind(c);
        const int n = c.rec.order;
        const int p = param_count(c);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j <= i; ++j) {
                for (int k = 0; k < p; ++k) {
                    std::vector<double> th = c.theta;
                    // The step is relative for large parameters and absolute for small ones: 3e-5
                    // at theta = 3, but 1e-5 at theta = 0.2.
                    const double h = 1e-5 * std::max(1.0, std::fabs(th[k]));
                    th[k] = c.theta[k] + h;
                    const double up = elem(c, th, i, j);
                    th[k] = c.theta[k] - h;
                    const double down = elem(c, th, i, j);
                    // Restored from c.theta, not by subtracting h, so no rounding remains. The
                    // analytic derivative and the inner loop over l both need the unshifted point.
                    th[k] = c.theta[k];
                    const double fd = (up - down) / (2 * h);
                    const double got = d1(c, th, k, i, j);
                    EXPECT_TRUE(pcov_test::near(got, fd, c.rel, c.rel))
                        << c.name << " d/dtheta" << k << " at (" << i << "," << j << "): " << got
                        << " vs " << fd;
                    // Symmetric in i and j.
                    EXPECT_EQ(got, d1(c, th, k, j, i)) << c.name;
                    // Only pairs with l >= k are differenced; the swapped order is covered by the
                    // exact comparison below.
                    for (int l = k; l < p; ++l) {
                        const double hl = 1e-5 * std::max(1.0, std::fabs(th[l]));
                        th[l] = c.theta[l] + hl;
                        const double u1 = d1(c, th, k, i, j);
                        th[l] = c.theta[l] - hl;
                        const double d1v = d1(c, th, k, i, j);
                        th[l] = c.theta[l];
                        const double fd2 = (u1 - d1v) / (2 * hl);
                        const double got2 = cov_element_second_derivative(
                            &env.ctx, &c.rec, th.data(), k, l, i, j, i, j, 0);
                        // Second derivatives get ten times the case's tolerance, for example 2e-4
                        // for SP(MAT) and 1e-5 for most others.
                        EXPECT_TRUE(pcov_test::near(got2, fd2, 10 * c.rel, 10 * c.rel))
                            << c.name << " d2/dtheta" << k << "dtheta" << l << " at (" << i << ","
                            << j << "): " << got2 << " vs " << fd2;
                        EXPECT_EQ(got2, cov_element_second_derivative(&env.ctx, &c.rec, th.data(),
                                                                      l, k, i, j, i, j, 0))
                            << c.name;
                        ++checked;
                    }
                }
                // Beyond the structure's parameters: nothing.
                std::vector<double> th = c.theta;
                // The extra value keeps index p inside the vector, even if the callee reads theta
                // at that index.
                th.push_back(0.5);
                EXPECT_EQ(d1(c, th, p, i, j), 0.0) << c.name;
                EXPECT_EQ(
                    cov_element_second_derivative(&env.ctx, &c.rec, th.data(), 0, p, i, j, i, j, 0),
                    0.0)
                    << c.name;
            }
        }
    }
    // Guards against loops that silently check nothing. FA(2) alone gives 10 elements * 78 pairs =
    // 780, and FA1(2) another 10 * 45 = 450.
    EXPECT_GT(checked, 1000);
}

}  // namespace

namespace {

// SP(LEAR) elements in closed form: sigma^2 |rho|^t, times cos(pi t) for a
// negative rho, with t = dmin + delta (d - dmin) / (dmax - dmin); a range of
// one distance only takes t = dmin.
TEST(LearElements, ClosedForm) {
    CovEnv env;
    const double wide[2] = {0.5, 4.0}, single[2] = {1.2, 1.2};
    struct Row {
        const double* range;
        std::vector<double> theta;  // variance, rho, delta
    } rows[] = {{wide, {2.0, 0.6, 0.8}}, {wide, {1.5, -0.55, 1.3}}, {single, {2.0, 0.6, 0.8}}};
    for (const Row& r : rows) {
        RandomEffectRecord rec = make_record(kCovSP, 4, kSpLEAR, true);
        rec.coord_count = 2;
        rec.coords = kPlane.data();
        rec.lear_range = r.range;
        std::vector<double> th = r.theta;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                const double dx = kPlane[size_t(2 * i)] - kPlane[size_t(2 * j)];
                const double dy = kPlane[size_t(2 * i + 1)] - kPlane[size_t(2 * j + 1)];
                const double d = std::sqrt(dx * dx + dy * dy);
                const double R = r.range[1] - r.range[0];
                // With points 0 and 1 and the first row, d = 1.118 and t = 0.5 + 0.8 * 0.618 / 3.5
                // = 0.641, so the element is 2 * 0.6^0.641 = 1.441. A range of one distance would
                // divide by zero, hence the separate branch, where delta has no effect.
                const double t = R > 0 ? r.range[0] + th[2] * (d - r.range[0]) / R : r.range[0];
                double want = th[0];
                // The diagonal is the variance alone. The formula would not give that at d = 0,
                // where t is 0.386 in the first row and not 0.
                if (i != j) {
                    want *= std::pow(std::fabs(th[1]), t);
                    // A negative rho has no real power at fractional t. The cosine supplies the
                    // sign instead, and agrees with rho^t at whole t.
                    if (th[1] < 0) want *= std::cos(M_PI * t);
                }
                EXPECT_NEAR(cov_element(&env.ctx, &rec, th.data(), i, j, i, j, 0), want, 1e-14) << i << "," << j;
            }
    }
}

}  // namespace
