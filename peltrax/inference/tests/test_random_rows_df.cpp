// The covariance of rows over the fixed effects and the random-effects
// solution, and its derivatives by the covariance parameters, from the
// subjects' terms, against the dense inverse of the mixed-model equations'
// matrix and its central differences: a random intercept and slope over
// three subjects of unequal size, rows that mix fixed and random parts, the
// scale profiled (V and G held divided by it) or not; the df do not move
// when the response is rescaled by 1e-6 or 1e6.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "peltrax/inference/random_rows_df.h"
#include "peltrax/inference/tests/dense_inverse.h"

namespace {

using namespace ovr::peltrax;
using Mat = std::vector<std::vector<double>>;

using inftest::inverse;

// Twelve rows stored subject after subject (starting at 0, 3 and 7), each holding an intercept and
// a time t. The random-effects design of a subject is the same two columns, so x serves as both X
// and Z. The rows must stay grouped in the order of sizes, because subject_of and the test's loop
// find a subject's rows by running sums.
struct Problem {
    std::vector<int> sizes{3, 4, 5};
    std::vector<std::vector<double>> x;  // rows: 1, t
    int p = 2, q = 2;
    Problem() {
        for (int s = 0; s < 3; ++s)
            for (int i = 0; i < sizes[size_t(s)]; ++i)
                x.push_back({1.0, 0.5 * i + 0.3 * s + 0.1 * i * i});
    }
    int subjects() const { return int(sizes.size()); }
    int n() const { return int(x.size()); }
    // Running sum of sizes: row 3 fails 3 < 3 at subject 0, then passes 3 < 7, giving subject 1. A
    // row past the end gives -1.
    int subject_of(int row) const {
        int at = 0;
        for (int s = 0; s < subjects(); ++s) {
            at += sizes[size_t(s)];
            if (row < at) return s;
        }
        return -1;
    }
    // theta: G entries (g00, g10, g11) on the data's scale, then phi.
    // The dense C = M^-1 over (b, u).
    Mat c_of(const std::vector<double>& th) const {
        // Order 2 + 3 * 2 = 8: the fixed effects first, then an intercept and slope pair for each
        // subject, so subject 1 holds columns 4 and 5. The rows in the test use this same order.
        const int m = p + subjects() * q;
        Mat M(size_t(m), std::vector<double>(size_t(m), 0.0));
        for (int r = 0; r < n(); ++r) {
            std::vector<double> w(size_t(m), 0.0);
            w[0] = x[size_t(r)][0];
            w[1] = x[size_t(r)][1];
            const int s = subject_of(r);
            w[size_t(p + s * q)] = x[size_t(r)][0];
            w[size_t(p + s * q + 1)] = x[size_t(r)][1];
            // Accumulates W'W / phi, where W joins the fixed columns with the row's own subject
            // columns; the other subjects' entries in w stay zero.
            for (int i = 0; i < m; ++i)
                for (int j = 0; j < m; ++j)
                    M[size_t(i)][size_t(j)] += w[size_t(i)] * w[size_t(j)] / th[3];
        }
        // Needs G to be nonsingular; at theta0 its determinant is 2 * 0.5 - 0.3 * 0.3 = 0.91.
        // th[1] fills both off-diagonal cells, so stepping it moves G symmetrically.
        const Mat gi = inverse({{th[0], th[1]}, {th[1], th[2]}});
        // Only the random-effects diagonal blocks receive the inverse of G; the fixed-effects
        // block stays plain X'X / phi.
        for (int s = 0; s < subjects(); ++s)
            for (int i = 0; i < q; ++i)
                for (int j = 0; j < q; ++j)
                    M[size_t(p + s * q + i)][size_t(p + s * q + j)] += gi[size_t(i)][size_t(j)];
        return inverse(M);
    }
};

// Each pass builds V per subject, reduces it to the cross products that random_rows_terms takes,
// and compares the result with c_of, which works from theta alone and never sees the held form.
// The terms then feed the df checks.
TEST(RandomRowsTerms, CovarianceAndDerivativesMatchTheDenseInverseAndItsDifferences) {
    const Problem pr;
    const std::vector<double> theta0{2.0, 0.3, 0.5, 1.7};
    const int S = pr.subjects(), p = pr.p, q = pr.q, k = 3;
    // Rows over (b, u): a fixed row, a subject's prediction, a contrast of
    // two subjects' slopes spread with weights.
    const std::vector<std::vector<double>> rows{
        {1, 2, 0, 0, 0, 0, 0, 0},
        {1, 1.5, 0, 0, 1, 1.5, 0, 0},
        {0, 0, 0, 0.5, 0, -1, 0.25, 0.5},
    };
    // The response scaled by c scales every parameter by c^2: the df stay.
    std::vector<double> df_at_one[2];
    // 1.0 has to come first: its pass fills df_at_one, which the other two scales are compared
    // with.
    for (const double c : {1.0, 1e-6, 1e6})
        for (const bool profiled : {false, true}) {
            SCOPED_TRACE(profiled ? "ratio form" : "data scale");
            SCOPED_TRACE(c);
            std::vector<double> theta(theta0);
            for (double& t : theta) t *= c * c;
            const double phi = theta[3];
            // In ratio form V and G are held divided by phi, so g00 is held as 2 / 1.7 and the
            // residual diagonal of V becomes 1.
            const double div = profiled ? phi : 1.0;  // V and G as held
            std::vector<double> g{theta[0] / div, theta[1] / div, theta[1] / div, theta[2] / div};
            // One block per subject, row-major: a collects Z'V^-1X (q x p) and b collects Z'V^-1Z
            // (q x q).
            std::vector<double> a(size_t(S) * q * p, 0.0), b(size_t(S) * q * q, 0.0);
            Mat xvx(2, std::vector<double>(2, 0.0));
            // The step adds the finished subject's size to first before s moves on; the reverse
            // order would add the next subject's size and misplace the rows.
            for (int s = 0, first = 0; s < S; first += pr.sizes[size_t(s)], ++s) {
                const int n = pr.sizes[size_t(s)];
                Mat v(size_t(n), std::vector<double>(size_t(n), 0.0));
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < n; ++j) {
                        const auto& zi = pr.x[size_t(first + i)];
                        const auto& zj = pr.x[size_t(first + j)];
                        double gz = 0;
                        for (int u = 0; u < q; ++u)
                            for (int w = 0; w < q; ++w)
                                gz += zi[size_t(u)] * g[size_t(u * q + w)] * zj[size_t(w)];
                        v[size_t(i)][size_t(j)] = gz + (i == j ? phi / div : 0.0);
                    }
                const Mat vi = inverse(v);
                for (int u = 0; u < q; ++u)
                    for (int w = 0; w < 2; ++w)
                        for (int i = 0; i < n; ++i)
                            for (int j = 0; j < n; ++j) {
                                const double t = pr.x[size_t(first + i)][size_t(u)] *
                                                 vi[size_t(i)][size_t(j)] *
                                                 pr.x[size_t(first + j)][size_t(w)];
                                a[size_t(s * q * p + u * p + w)] += t;
                                b[size_t(s * q * q + u * q + w)] += t;  // Z = X here
                                // Summed over the subjects, since X'V^-1X is shared while a and b
                                // stay separate. The same products serve because X and Z have
                                // equal columns.
                                if (u < p) xvx[size_t(u)][size_t(w)] += t;
                            }
            }
            const Mat cbd = inverse(xvx);
            // Packed lower triangle on the data's scale. With V held as V / phi, xvx is phi times
            // too large and its inverse phi times too small; multiplying by div undoes that.
            const std::vector<double> cb{cbd[0][0] * div, cbd[1][0] * div, cbd[1][1] * div};
            std::vector<double> lb, lr;
            for (const auto& r : rows) {
                lb.insert(lb.end(), r.begin(), r.begin() + p);
                lr.insert(lr.end(), r.begin() + p, r.end());
            }
            // Derivatives of the full 2 x 2 G by g00, g10 and g11; g10 sits in both off-diagonal
            // cells, hence two ones in d1. The null fourth entry belongs to phi, on which G on the
            // data's scale does not depend.
            const std::vector<double> d0{1, 0, 0, 0}, d1{0, 1, 1, 0}, d2{0, 0, 0, 1};
            const double* dg[] = {d0.data(), d1.data(), d2.data(), nullptr};
            RandomRowsInput in;
            in.k = k;
            in.p = p;
            in.q = q;
            in.subjects = S;
            in.lb = lb.data();
            in.lr = lr.data();
            in.cb = cb.data();
            in.a = a.data();
            in.b = b.data();
            in.g = g.data();
            // phi here is the divisor of the held V and G, 1 on the data scale, while residual is
            // the residual variance itself in both forms.
            in.phi = div;
            in.residual = phi;
            in.params = 4;
            in.dg = dg;
            RandomRowsTerms t;
            ASSERT_TRUE(random_rows_terms(in, &t));

            auto lcl = [&](const std::vector<double>& th, int r1, int r2) {
                const Mat c = pr.c_of(th);
                double s = 0;
                for (size_t i = 0; i < c.size(); ++i)
                    for (size_t j = 0; j < c.size(); ++j)
                        s += rows[size_t(r1)][i] * c[i][j] * rows[size_t(r2)][j];
                return s;
            };
            // Compared at c = 1 only: the tolerances have an absolute floor through max(1, ...),
            // and at c = 1e-6 the covariances shrink by 1e-12, far below it.
            for (int r1 = 0; r1 < k && c == 1.0; ++r1)
                for (int r2 = 0; r2 <= r1; ++r2) {
                    // Packed lower-triangle position: rows (2, 1) land at 2 * 3 / 2 + 1 = 4. Three
                    // rows give 6 entries, which is the stride between parameters in derivs.
                    const size_t at = size_t(r1 * (r1 + 1) / 2 + r2);
                    const double want = lcl(theta, r1, r2);
                    EXPECT_NEAR(t.cov[at], want, 1e-10 * std::max(1.0, std::fabs(want)))
                        << r1 << "," << r2;
                    for (int j = 0; j < 4; ++j) {
                        // The step is relative, 3e-6 for g10 = 0.3, so a parameter in theta0 must
                        // not be zero or the difference would divide by zero.
                        const double h = 1e-5 * std::fabs(theta[size_t(j)]);
                        std::vector<double> up(theta), down(theta);
                        up[size_t(j)] += h;
                        down[size_t(j)] -= h;
                        const double fd = (lcl(up, r1, r2) - lcl(down, r1, r2)) / (2 * h);
                        EXPECT_NEAR(t.derivs[size_t(j) * 6 + at], fd,
                                    1e-7 * std::max(1.0, std::fabs(fd)))
                            << "parameter " << j << " rows " << r1 << "," << r2;
                    }
                }

            // One row's df: 2 v^2 / (g' W g), in closed form with a diagonal W.
            std::vector<double> w{0.4, 0, 0.02, 0, 0, 0.05, 0, 0, 0, 0.3};
            // W is a covariance of parameters that scale by c^2, so it scales by c^4. So does v^2,
            // while the derivatives g do not change, which leaves 2 v^2 / (g' W g) the same.
            for (double& x : w) x *= c * c * c * c;
            const RandomRowsDf df = random_rows_satterthwaite(t, k, 4, w.data(), 1000);
            ASSERT_EQ(df.row_df.size(), size_t(k));
            for (int r = 0; r < k; ++r) {
                const size_t at = size_t(r * (r + 1) / 2 + r);
                const double v = t.cov[at];
                double gwg = 0;
                // Diagonal positions 0, 2, 5 and 9 of the packed 4 x 4 W, in the order of theta.
                const double wd[] = {w[0], w[2], w[5], w[9]};
                for (int j = 0; j < 4; ++j)
                    gwg += wd[j] * t.derivs[size_t(j) * 6 + at] * t.derivs[size_t(j) * 6 + at];
                EXPECT_NEAR(df.row_df[size_t(r)], std::clamp(2 * v * v / gwg, 1.0, 1000.0),
                            1e-9 * (2 * v * v / gwg));
            }
            // The joint df has no closed form here; it is held to the limits 1 and 1000, and below
            // to staying the same under rescaling.
            EXPECT_GE(df.joint_df, 1.0);
            EXPECT_LE(df.joint_df, 1000.0);
            std::vector<double> all(df.row_df);
            all.push_back(df.joint_df);
            // Kept separately for the two forms, so each is compared with its own values at c = 1.
            std::vector<double>& one = df_at_one[profiled ? 1 : 0];
            if (c == 1.0) one = all;
            for (size_t i = 0; i < all.size() && i < one.size(); ++i)
                EXPECT_NEAR(all[i], one[i], 1e-8 * one[i]) << i;
        }
}

// Starts from a default input and fills it step by step, expecting a refusal at each stage.
TEST(RandomRowsTerms, RefusesInputsThatDoNotFit) {
    RandomRowsInput in;
    RandomRowsTerms t;
    EXPECT_FALSE(random_rows_terms(in, &t));
    const double one = 1;
    in.k = 1;
    in.p = 1;
    in.q = 1;
    in.subjects = 1;
    // With every dimension 1 each array has a single element, so one double can stand behind all
    // six pointers.
    in.lb = in.lr = in.cb = in.a = in.b = in.g = &one;
    in.phi = 0;  // no scale
    EXPECT_FALSE(random_rows_terms(in, &t));
    in.phi = 1;
    // dg is never set in this test, so a count of 1 asks for a derivative that has not been
    // supplied.
    in.params = 1;  // parameters without their derivatives
    EXPECT_FALSE(random_rows_terms(in, &t));
}

}  // namespace
