// Element values: independent references (nlme corMatrix, ARMAacf, toeplitz,
// kronecker and Lambda Lambda' + Psi from R, tests/data/covariance_oracles.R),
// closed forms of the catalogue's edge cases, and the faults mended in the
// element formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "peltrax/covariance/cov_element.h"
#include "peltrax/covariance/tests/cov_fixture.h"

namespace {

using namespace ovr::peltrax;
using pcov_test::CovEnv;
using pcov_test::make_record;

// case -> (i, j) -> value.
std::map<std::string, std::map<std::pair<int, int>, double>> read_oracles() {
    std::map<std::string, std::map<std::pair<int, int>, double>> m;
    std::ifstream in("tests/data/covariance_oracles.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream s(line);
        std::string name, i, j, v;
        std::getline(s, name, ',');
        std::getline(s, i, ',');
        std::getline(s, j, ',');
        std::getline(s, v, ',');
        name = name.substr(1, name.size() - 2);
        m[name][{std::stoi(i), std::stoi(j)}] = std::stod(v);
    }
    return m;
}

const std::vector<double> kPlane = {0.0, 0.0, 1.0, 0.5, 2.5, 1.0, 0.3, 2.0};

struct OracleCase {
    const char* name;
    RandomEffectRecord rec;
    std::vector<double> theta;
};

TEST(ElementValues, MatchIndependentReferences) {
    const auto ref = read_oracles();
    ASSERT_EQ(ref.size(), 13u) << "covariance_oracles.csv not found or incomplete";
    auto sp = [](int32_t kind) {
        RandomEffectRecord r = make_record(kCovSP, 4, kind, true);
        r.coord_count = 2;
        r.coords = kPlane.data();
        return r;
    };
    auto prod = [](int32_t type, int32_t na, int32_t nb) {
        RandomEffectRecord r = make_record(type, na * nb);
        r.factor_a = na;
        r.factor_b = nb;
        return r;
    };
    RandomEffectRecord fa = make_record(kCovFA, 4, 2);
    fa.fa_diagonal = 4;
    // ARMA(1,1) with phi 0.6, theta 0.3: gamma is the lag-one correlation.
    const double gamma = (1 + 0.6 * 0.3) * (0.6 + 0.3) / (1 + 2 * 0.6 * 0.3 + 0.3 * 0.3);
    const std::vector<OracleCase> cases = {
        {"AR1", make_record(kCovAR1, 5, 1, true), {2.0, 0.6}},
        {"AR1neg", make_record(kCovAR1, 5, 1, true), {1.5, -0.55}},
        {"CS", make_record(kCovCS, 4, 0, true), {2.0 * 0.65, 2.0 * 0.35}},
        {"UNR", make_record(kCovUNR, 3, 3), {1, 2, 3, .5, .3, .4}},
        {"EXP", sp(kSpEXP), {2.0, 1.3}},
        {"GAU", sp(kSpGAU), {2.0, 1.6}},
        {"SPH", sp(kSpSPH), {2.0, 2.0}},
        {"LIN", sp(kSpLIN), {2.0, 1.0 / 2.5}},
        {"ARMA", make_record(kCovARMA11, 5, 1, true), {2.0, 0.6, gamma}},
        {"TOEP", make_record(kCovTOEP, 4, 3, true), {2.0, 0.5, 0.2}},
        {"FA", fa, {1, 2, 3, 4, .9, .4, .8, -.3, .5, .6, .2, .7}},
        {"UNxAR1", prod(kCovUNxAR1, 2, 3), {2, .5, 3, 0.6}},
        {"UNxUN", prod(kCovUNxUN, 2, 2), {2, .5, 3, 1, .3, 2}},
    };
    CovEnv env;
    for (const OracleCase& c : cases) {
        const auto it = ref.find(c.name);
        ASSERT_NE(it, ref.end()) << c.name;
        EXPECT_EQ(static_cast<int>(it->second.size()), c.rec.order * (c.rec.order + 1) / 2)
            << c.name;
        for (const auto& [ij, v] : it->second) {
            std::vector<double> th = c.theta;
            const double got = cov_element(&env.ctx, &c.rec, th.data(), ij.first, ij.second,
                                           ij.first, ij.second, 0);
            EXPECT_NEAR(got, v, 1e-13 * std::max(1.0, std::fabs(v)))
                << c.name << " (" << ij.first << "," << ij.second << ")";
        }
    }
}

TEST(ElementValues, CatalogueEdgeCases) {
    CovEnv env;
    auto el = [&](const RandomEffectRecord& r, std::vector<double> th, int i, int j) {
        return cov_element(&env.ctx, &r, th.data(), i, j, i, j, 0);
    };
    // AR(1), rho -0.5 with a variance of 3: (0, 3) is -0.125 * 3; a rho
    // within the tolerance gives zeros off the diagonal.
    const RandomEffectRecord ar = make_record(kCovAR1, 4, 1, true);
    EXPECT_NEAR(el(ar, {3.0, -0.5}, 0, 3), -0.375, 1e-15);
    EXPECT_EQ(el(ar, {3.0, 1e-13}, 0, 1), 0.0);
    EXPECT_EQ(el(ar, {3.0, 1e-13}, 2, 2), 3.0);
    // CS without a variance of its own (residual side, the scale profiled):
    // I + theta J, so that a covariance of 0 leaves the unit diagonal.
    const RandomEffectRecord cs = make_record(kCovCS, 3);
    EXPECT_EQ(el(cs, {0.4}, 1, 1), 1.4);
    EXPECT_EQ(el(cs, {0.4}, 2, 0), 0.4);
    EXPECT_EQ(el(cs, {0.0}, 0, 0), 1.0);
    // UN (x) AR(1) with rho -0.5: the AR factor at distance 3 is +0.125.
    RandomEffectRecord p = make_record(kCovUNxAR1, 4);
    p.factor_a = 1;
    p.factor_b = 4;
    EXPECT_NEAR(el(p, {2.0, -0.5}, 0, 3), 2.0 * 0.125, 1e-15);
    // TOEP(2) of order 4: only the diagonal and the first off-diagonal.
    const RandomEffectRecord toep = make_record(kCovTOEP, 4, 2, true);
    EXPECT_EQ(el(toep, {2.0, 0.7}, 1, 0), 0.7);
    EXPECT_EQ(el(toep, {2.0, 0.7}, 2, 0), 0.0);
    EXPECT_EQ(el(toep, {2.0, 0.7}, 3, 0), 0.0);
    // UNR: (0, 2) and (2, 0) use the correlation of (3, 1), the second one.
    const RandomEffectRecord unr = make_record(kCovUNR, 3, 3);
    const std::vector<double> unr_th = {1, 4, 9, .5, .3, .4};
    EXPECT_NEAR(el(unr, unr_th, 0, 2), 3.0 * 0.3, 1e-15);
    EXPECT_EQ(el(unr, unr_th, 0, 2), el(unr, unr_th, 2, 0));
    // Codes without an element formula give zeros.
    for (int32_t code : {8, 9, 10, 11, 12, 19, 26}) {
        const RandomEffectRecord r = make_record(code, 3);
        EXPECT_EQ(el(r, {1, 2, 3, 4, 5, 6}, 1, 1), 0.0) << code;
        EXPECT_EQ(el(r, {1, 2, 3, 4, 5, 6}, 2, 0), 0.0) << code;
    }
    // HF closed form.
    const RandomEffectRecord hf = make_record(kCovHF, 3);
    EXPECT_EQ(el(hf, {1, 2, 3, 0.4}, 2, 0), 2.0 - 0.4);
    // ANTE(1): sqrt(v0 v3) rho0 rho1 rho2.
    const RandomEffectRecord ante = make_record(kCovANTE1, 4, 1);
    EXPECT_NEAR(el(ante, {1, 2, 3, 4, .5, .6, .7}, 3, 0), 2.0 * .5 * .6 * .7, 1e-15);
}

TEST(ElementValues, SpatialEdgeCases) {
    CovEnv env;
    // Rows: the origin, a point 3 away, a point 0.5 away, the origin again.
    const std::vector<double> pts = {0, 0, 3, 0, 0.5, 0, 0, 0};
    auto sp = [&](int32_t kind, std::vector<double> th, int i, int j) {
        RandomEffectRecord r = make_record(kCovSP, 4, kind, true);
        r.coord_count = 2;
        r.coords = pts.data();
        return cov_element(&env.ctx, &r, th.data(), i, j, i, j, 0);
    };
    // SPH: beyond the range 0; the same place gives the whole variance.
    EXPECT_EQ(sp(kSpSPH, {2.0, 2.0}, 1, 0), 0.0);
    EXPECT_EQ(sp(kSpSPH, {2.0, 2.0}, 3, 0), 2.0);
    EXPECT_NEAR(sp(kSpSPH, {2.0, 2.0}, 2, 0), 2.0 * (1 - 1.5 * .25 + .5 * .25 * .25 * .25), 1e-15);
    // LIN and LINL are clipped at 0.
    EXPECT_EQ(sp(kSpLIN, {2.0, 0.5}, 1, 0), 0.0);
    EXPECT_EQ(sp(kSpLINL, {2.0, 1.0}, 1, 0), 0.0);
    EXPECT_NEAR(sp(kSpLINL, {2.0, 1.0}, 2, 0), 2.0 * (1 - std::log(0.5)), 1e-15);
    // A range below the tolerance: zeros at positive distances.
    for (int32_t kind : {kSpSPH, kSpEXP, kSpGAU}) {
        EXPECT_EQ(sp(kind, {2.0, 1e-13}, 2, 0), 0.0) << kind;
        EXPECT_EQ(sp(kind, {2.0, 1e-13}, 1, 1), 2.0) << kind;
    }
    // The kinds without a formula are 0 at positive distances.
    for (int32_t kind : {7, 12, 13, 14}) {
        EXPECT_EQ(sp(kind, {2.0, 1.0, 1.0}, 2, 0), 0.0) << kind;
        EXPECT_EQ(sp(kind, {2.0, 1.0, 1.0}, 2, 2), 2.0) << kind;
    }
}

// The faults of the element formulas, mended: each case shows the sound value.
TEST(ElementValues, MendedFormulas) {
    CovEnv env;
    // SPH at a scaled distance in (0, 1.1e-16) carries the variance.
    {
        const std::vector<double> pts = {0, 0, 1e-17, 0};
        RandomEffectRecord r = make_record(kCovSP, 2, kSpSPH, true);
        r.coord_count = 2;
        r.coords = pts.data();
        std::vector<double> th = {5.0, 1.0};
        EXPECT_EQ(cov_element(&env.ctx, &r, th.data(), 0, 1, 0, 1, 0), 5.0);
    }
    // ARMA(1,1) at lag 0 with a variance is the variance, not its square.
    {
        const RandomEffectRecord r = make_record(kCovARMA11, 3, 1, true);
        std::vector<double> th = {3.0, 0.5, 0.4};
        EXPECT_EQ(cov_element(&env.ctx, &r, th.data(), 1, 1, 1, 1, 0), 3.0);
        EXPECT_EQ(cov_element_derivative(&env.ctx, &r, th.data(), 0, 1, 1, 1, 1, 0), 1.0);
    }
    // CHOL(q) with q < n is cut at the band, as its derivatives are.
    {
        const RandomEffectRecord r = make_record(kCovCHOL, 3, 2);
        std::vector<double> th = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(cov_element(&env.ctx, &r, th.data(), 2, 0, 2, 0, 0), 0.0);
        EXPECT_EQ(cov_element(&env.ctx, &r, th.data(), 2, 1, 2, 1, 0), 2 * 4 + 3 * 5);
        const RandomEffectRecord full = make_record(kCovCHOL, 3, 3);
        EXPECT_EQ(cov_element(&env.ctx, &full, th.data(), 2, 0, 2, 0, 0), 4.0);
    }
    // UN (x) AR(1): the rho derivatives of |rho|^t carry the sign of rho.
    {
        RandomEffectRecord r = make_record(kCovUNxAR1, 3);
        r.factor_a = 1;
        r.factor_b = 3;
        std::vector<double> th = {2.0, -0.5};
        EXPECT_EQ(cov_element_derivative(&env.ctx, &r, th.data(), 1, 1, 0, 1, 0, 0), -2.0);
        EXPECT_NEAR(cov_element_derivative(&env.ctx, &r, th.data(), 1, 2, 0, 2, 0, 0), -2.0, 1e-15);
        EXPECT_NEAR(cov_element_second_derivative(&env.ctx, &r, th.data(), 0, 1, 2, 0, 2, 0, 0),
                    -1.0, 1e-15);
    }
    // A product whose factor orders were never set reads each row as a level
    // of the first factor instead of dividing by an order of 0.
    for (int32_t type : {kCovUNxAR1, kCovUNxCS, kCovUNxUN}) {
        SCOPED_TRACE(type);
        const RandomEffectRecord r = make_record(type, 2);
        std::vector<double> th = {3.0, 0.5, 2.0, 0.25};
        EXPECT_TRUE(std::isfinite(cov_element(&env.ctx, &r, th.data(), 1, 0, 1, 0, 0)));
        EXPECT_TRUE(std::isfinite(cov_element_derivative(&env.ctx, &r, th.data(), 1, 1, 0, 1, 0, 0)));
        EXPECT_TRUE(std::isfinite(cov_element_second_derivative(&env.ctx, &r, th.data(), 0, 1, 1, 0, 1, 0, 0)));
    }
}

TEST(ElementValues, StartingValuesReadCholAndSquareFa0AsUn) {
    CovEnv env;
    std::vector<double> th = {4, 1, 9, 2, 3, 16};
    const RandomEffectRecord chol = make_record(kCovCHOL, 3, 3);
    const RandomEffectRecord fa0 = make_record(kCovFA, 3, 3);
    RandomEffectRecord fa0_narrow = make_record(kCovFA, 3, 2);
    env.ctx.starting = 1;
    for (const RandomEffectRecord* r : {&chol, &fa0}) {
        EXPECT_EQ(cov_element(&env.ctx, r, th.data(), 2, 1, 2, 1, 0), 3.0);
        EXPECT_EQ(cov_element_derivative(&env.ctx, r, th.data(), 4, 2, 1, 2, 1, 0), 1.0);
    }
    // FA0 with fewer factors than the order keeps its own formula.
    EXPECT_EQ(cov_element(&env.ctx, &fa0_narrow, th.data(), 0, 0, 0, 0, 0), 16.0);
    env.ctx.starting = 0;
    EXPECT_EQ(cov_element(&env.ctx, &chol, th.data(), 2, 1, 2, 1, 0), 1 * 2 + 9 * 3);
}

}  // namespace
