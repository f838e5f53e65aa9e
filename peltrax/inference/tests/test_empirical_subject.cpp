// The empirical covariance by subjects against clubSandwich's cluster-robust
// covariances of a linear regression with six clusters of unequal size
// (reference/cluster_sandwich.R): CR0 (kind 0), CR1p (kind 1, m/(m - p)),
// CR2 (kind 2, the inverse square root of I - H) and CR3 (kind 3, the factor
// of V - X Sigma X'); and the failure of a subject whose V is singular.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "peltrax/inference/empirical.h"
#include "peltrax/inference/tests/reference_csv.h"

namespace {

using namespace ovr::peltrax;

TEST(EmpiricalBySubjects, MatchesClusterRobustCovariances) {
    auto ref = inftest::read_reference("tests/reference/cluster_sandwich.csv", 1);
    const std::vector<double>& cl = ref["cluster"];
    const std::vector<double>& x = ref["x"];
    const std::vector<double>& y = ref["y"];
    const std::vector<double>& b = ref["coef"];
    const size_t n = x.size();
    ASSERT_EQ(n, 21u);
    // Sigma = (X'X)^-1 with V = I.
    double s0 = 0, s1 = 0, s2 = 0;
    for (double xi : x) {
        s0 += 1;
        s1 += xi;
        s2 += xi * xi;
    }
    const double det = s0 * s2 - s1 * s1;
    const std::vector<double> sigma{s2 / det, -s1 / det, s0 / det};
    const char* types[] = {"CR0", "CR1p", "CR2", "CR3"};
    for (int32_t kind = 0; kind < 4; ++kind) {
        SCOPED_TRACE(types[kind]);
        EmpiricalMeat e;
        empirical_begin(&e, kind, 2, sigma.data(), 1e-12, 0);
        size_t first = 0;
        while (first < n) {
            size_t last = first;
            while (last < n && cl[last] == cl[first]) ++last;
            const int32_t m = int32_t(last - first);
            std::vector<double> rows, v(size_t(m) * (m + 1) / 2, 0.0), r;
            for (size_t i = first; i < last; ++i) {
                rows.push_back(1.0);
                rows.push_back(x[i]);
                r.push_back(y[i] - b[0] - b[1] * x[i]);
            }
            for (int32_t i = 0; i < m; ++i) v[size_t(i) * (i + 1) / 2 + i] = 1.0;
            SubjectScoreInput in;
            in.kind = kind;
            in.n = m;
            in.p = 2;
            in.x = rows.data();
            in.v = v.data();
            in.resid = r.data();
            in.sigma = sigma.data();
            double g[2];
            ASSERT_EQ(subject_score(in, g), kSubjectScoreOk);
            empirical_add_score(&e, g);
            first = last;
        }
        std::vector<double> got(3);
        empirical_finish(&e, 6.0, 2.0, got.data());
        const std::vector<double>& want = ref[types[kind]];
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(got[size_t(j)], want[size_t(j)], 1e-10 * std::fabs(want[size_t(j)])) << j;
    }
}

TEST(EmpiricalBySubjects, SingularCovarianceFailsTheSubject) {
    const std::vector<double> rows{1, 0.5, 1, 1.5}, v{1, 1, 1}, r{0.2, -0.1}, sigma{1, 0, 1};
    for (int32_t kind : {0, 2, 3, 4}) {
        SubjectScoreInput in;
        in.kind = kind;
        in.n = 2;
        in.p = 2;
        in.x = rows.data();
        in.v = v.data();  // [[1, 1], [1, 1]]
        in.resid = r.data();
        in.sigma = sigma.data();
        double g[2];
        EXPECT_EQ(subject_score(in, g), kSubjectScoreFailed) << kind;
    }
}

}  // namespace
