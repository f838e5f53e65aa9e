// Correlation matrices of the element kernels against nlme's corMatrix
// (tests/data/nlme_correlations.csv, made by tests/data/nlme_correlations.R).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "korvel/covariance/tests/cov_test_support.h"

namespace kor_cov_test {
namespace {

using Matrix = std::map<std::pair<int, int>, double>;

// Each CSV line is split into matrix name, row, column and value; the header line is read and
// dropped, and the 1-based indices become 0-based keys. A file that cannot be opened records a
// failure here and yields an empty map, on which the test then stops.
std::map<std::string, Matrix> read_oracle() {
    std::map<std::string, Matrix> out;
    std::ifstream in("tests/data/nlme_correlations.csv");
    EXPECT_TRUE(in.good());
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string name, r, c, v;
        std::getline(ss, name, ',');
        std::getline(ss, r, ',');
        std::getline(ss, c, ',');
        std::getline(ss, v, ',');
        out[name][{std::stoi(r) - 1, std::stoi(c) - 1}] = std::stod(v);
    }
    return out;
}

std::vector<double> g_xy = {0.0, 0.0, 1.0, 0.5, 0.3, 1.7, 2.2, 1.1};

struct OracleCase {
    std::string oracle;
    std::uint32_t type;
    std::int32_t subtype;
    std::vector<double> params;
    bool spatial;
};

TEST(CovOracles, CorrelationsMatchNlme) {
    auto oracle = read_oracle();
    ASSERT_FALSE(oracle.empty());
    // The ARMA oracle supplies its own second parameter: the (0,1) correlation goes in as gamma,
    // so the longer lags do the testing. The UNR correlations are fed in too, behind four unit
    // variances, which makes that case a check of the order in which the kernel reads them, row by
    // row below the diagonal.
    const double gamma = oracle["ARMA"][{0, 1}];
    const Matrix& unr = oracle["UNR"];
    const std::vector<OracleCase> setups = {
        {"AR1", kCovAr1, 1, {0.6}, false},
        {"AR1neg", kCovAr1, 1, {-0.5}, false},
        {"CS", kCovCs, 1, {1.0, 0.3}, false},
        {"UNR", kCovUnr, INT32_MAX,
         {1, 1, 1, 1, unr.at({1, 0}), unr.at({2, 0}), unr.at({2, 1}), unr.at({3, 0}),
          unr.at({3, 1}), unr.at({3, 2})}, false},
        {"EXP", kCovSp, kSpExp, {2.0}, true},
        {"GAU", kCovSp, kSpGau, {2.0}, true},
        {"SPH", kCovSp, kSpSph, {3.0}, true},
        {"LIN", kCovSp, kSpLin, {0.2}, true},
        {"POW", kCovAr1, 1, {0.7}, false},
        {"ARMA", kCovArma11, 1, {0.6, gamma}, false},
    };
    for (const OracleCase& s : setups) {
        CovFixture f;
        f.params = s.params;
        KorCovStructure st = make_structure(s.type, 4, s.subtype, 0, s.type == kCovCs);
        if (s.spatial) {
            // The eight numbers of g_xy are two coordinates for each of the four sites.
            st.coord_count = 2;
            st.coords = g_xy.data();
        }
        f.structures = {st};
        f.bind();
        const Matrix& m = oracle.at(s.oracle);
        for (int a = 0; a < 4; ++a) {
            for (int b = 0; b < 4; ++b) {
                const double v = kor_cov_element(&f.ctx, &f.structures[0], a, b, a, b, 0, 1);
                // CS is compared as a covariance: its two parameters add up on the diagonal, 1.0 +
                // 0.3 = 1.3, where a correlation matrix holds 1. Off the diagonal the nlme
                // correlation is used as it stands.
                const double want = s.oracle == "CS" && a == b ? 1.0 + 0.3 : m.at({a, b});
                EXPECT_TRUE(near(v, want, 1e-13, 1e-15)) << s.oracle << " (" << a << "," << b
                                                          << "): " << v << " vs " << want;
            }
        }
    }
}

}  // namespace
}  // namespace kor_cov_test
