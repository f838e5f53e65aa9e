// The Kenward-Roger adjusted covariance and the df of rows from the terms of
// each subject, against pbkrtest on an unbalanced REML fit of the sleep
// study (reference/kr_terms_sleepstudy.R): the subjects' A_s = Z'V^-1X and
// B_s = Z'V^-1Z are formed densely at lme4's estimates and fed with
// pbkrtest's W. Phi_A, dPhi/dtheta_i, the df of a single row, of two rows
// together and their F scale all agree. With R = phi I the residual scale
// enters through the G-side terms alone; a plain cross-check moves every
// term by central differences of Phi in the parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "peltrax/inference/kr_terms.h"
#include "peltrax/inference/tests/dense_inverse.h"
#include "peltrax/inference/tests/reference_csv.h"

namespace {

using namespace ovr::peltrax;
using Mat = std::vector<std::vector<double>>;

using inftest::inverse;

// The fit's subjects: rows (1, Days) for both X and Z.
struct Fit {
    std::vector<std::vector<double>> days;  // per subject
    int subjects = 0;
    Fit() {
        std::ifstream in("tests/reference/kr_terms_sleepstudy_data.csv");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::stringstream ss(line);
            std::string a, b;
            std::getline(ss, a, ',');
            std::getline(ss, b, ',');
            const int s = std::stoi(a);
            if (s >= int(days.size())) days.resize(size_t(s) + 1);
            days[size_t(s)].push_back(std::stod(b));
        }
        subjects = int(days.size());
    }
    // A_s, B_s (2 x 2 each) and Phi = (sum X'V^-1X)^-1 at G and phi.
    void terms(const double g[3], double phi, std::vector<double>* a, std::vector<double>* b,
               Mat* phi_cov) const {
        a->assign(size_t(subjects) * 4, 0.0);
        b->assign(size_t(subjects) * 4, 0.0);
        Mat info(2, std::vector<double>(2, 0.0));
        for (int s = 0; s < subjects; ++s) {
            const std::vector<double>& t = days[size_t(s)];
            const size_t n = t.size();
            Mat v(n, std::vector<double>(n, 0.0));
            for (size_t i = 0; i < n; ++i)
                for (size_t j = 0; j < n; ++j)
                    v[i][j] = g[0] + g[1] * (t[i] + t[j]) + g[2] * t[i] * t[j] + (i == j ? phi : 0.0);
            const Mat vi = inverse(v);
            // Z = X here: A = B = X'V^-1X of the subject.
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 2; ++c) {
                    double sum = 0;
                    for (size_t i = 0; i < n; ++i)
                        for (size_t j = 0; j < n; ++j)
                            sum += (r == 0 ? 1.0 : t[i]) * vi[i][j] * (c == 0 ? 1.0 : t[j]);
                    (*a)[size_t(s) * 4 + size_t(r) * 2 + size_t(c)] = sum;
                    (*b)[size_t(s) * 4 + size_t(r) * 2 + size_t(c)] = sum;
                    info[size_t(r)][size_t(c)] += sum;
                }
        }
        *phi_cov = inverse(info);
    }
};

std::vector<double> packed(const Mat& m) {
    std::vector<double> out;
    for (size_t i = 0; i < m.size(); ++i)
        for (size_t j = 0; j <= i; ++j) out.push_back(m[i][j]);
    return out;
}

struct KrCase {
    Fit fit;
    std::map<std::string, std::vector<double>> ref =
        inftest::read_reference("tests/reference/kr_terms_sleepstudy.csv", 1);
    std::vector<double> a, b, g, phi;
    std::vector<std::vector<double>> dg{std::vector<double>{1, 0, 0, 0}, std::vector<double>{0, 1, 1, 0},
                                        std::vector<double>{0, 0, 0, 1}};
    std::vector<const double*> dgp;
    KrInput in;
    KrCase() {
        const std::vector<double>& th = ref["theta"];
        Mat pc;
        fit.terms(th.data(), th[3], &a, &b, &pc);
        phi = packed(pc);
        g = {th[0], th[1], th[1], th[2]};
        dgp = {dg[0].data(), dg[1].data(), dg[2].data(), nullptr};
        in.p = 2;
        in.q = 2;
        in.subjects = fit.subjects;
        in.a = a.data();
        in.b = b.data();
        in.g = g.data();
        in.phi = phi.data();
        in.residual = th[3];
        in.params = 4;
        in.dg = dgp.data();
        in.w = ref["w"].data();
    }
};

TEST(KenwardRogerTerms, AdjustedCovarianceAndDerivativesMatchPbkrtest) {
    KrCase s;
    ASSERT_EQ(s.fit.subjects, 18);
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(s.phi[k], s.ref["phi"][k], 1e-7 * std::fabs(s.ref["phi"][0]));
    KrTerms t;
    ASSERT_TRUE(kr_adjusted_terms(s.in, &t));
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(t.adjusted[k], s.ref["adj"][k], 1e-7 * std::fabs(s.ref["adj"][0]));
        // pbkrtest's P_i is -X'V^-1 V_i V^-1 X: Phi P_i Phi = -dPhi/dtheta_i.
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(t.derivs[size_t(i) * 3 + k], -s.ref["d" + std::to_string(i)][k], 1e-9)
                << "parameter " << i;
    }
}

// dPhi/dtheta_i by central differences of the dense Phi, the residual scale
// among them.
TEST(KenwardRogerTerms, DerivativesAreThoseOfPhi) {
    KrCase s;
    KrTerms t;
    ASSERT_TRUE(kr_adjusted_terms(s.in, &t));
    const std::vector<double> th = s.ref["theta"];
    for (int i = 0; i < 4; ++i) {
        std::vector<double> up(th), down(th);
        const double h = 1e-4 * std::fabs(th[size_t(i)]);
        up[size_t(i)] += h;
        down[size_t(i)] -= h;
        std::vector<double> a, b;
        Mat pu, pd;
        s.fit.terms(up.data(), up[3], &a, &b, &pu);
        s.fit.terms(down.data(), down[3], &a, &b, &pd);
        const std::vector<double> u = packed(pu), d = packed(pd);
        for (size_t k = 0; k < 3; ++k)
            EXPECT_NEAR(t.derivs[size_t(i) * 3 + k], (u[k] - d[k]) / (2 * h), 1e-6 * std::fabs(t.derivs[size_t(i) * 3]) + 1e-10)
                << "parameter " << i << " cell " << k;
    }
}

TEST(KenwardRogerTerms, RowsDfAndFScaleMatchPbkrtest) {
    KrCase s;
    KrTerms t;
    ASSERT_TRUE(kr_adjusted_terms(s.in, &t));
    struct Case {
        const char* name;
        std::vector<double> l;
        int k;
    } cases[] = {{"kr_days", {0, 1}, 1}, {"kr_both", {1, 0, 0, 1}, 2}, {"kr_contrast", {1, 1, 1, 3}, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KrRowsDf df = kr_rows_df(t, s.phi.data(), 2, 4, s.in.w, c.l.data(), c.k, 1e6);
        const std::vector<double>& want = s.ref[c.name];
        EXPECT_NEAR(df.joint_df, want[0], 1e-6);
        EXPECT_NEAR(df.f_scale, want[1], 1e-8);
        ASSERT_EQ(df.row_df.size(), size_t(c.k));
    }
}

TEST(KenwardRogerTerms, InputsThatDoNotFitAreRefused) {
    KrCase s;
    KrTerms t;
    KrInput bad = s.in;
    bad.residual = 0;
    EXPECT_FALSE(kr_adjusted_terms(bad, &t));
    bad = s.in;
    bad.w = nullptr;
    EXPECT_FALSE(kr_adjusted_terms(bad, &t));
    // Phi not positive definite.
    std::vector<double> neg{-1, 0, 1};
    bad = s.in;
    bad.phi = neg.data();
    EXPECT_FALSE(kr_adjusted_terms(bad, &t));
}

}  // namespace
