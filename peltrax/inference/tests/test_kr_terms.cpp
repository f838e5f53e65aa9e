// The Kenward-Roger adjusted covariance and the df of rows from the terms of
// each subject, against pbkrtest on an unbalanced REML fit of the sleep
// study (reference/kr_terms_sleepstudy.R): the subjects' A_s = Z'V^-1X and
// B_s = Z'V^-1Z are formed densely at lme4's estimates and fed with
// pbkrtest's W. Phi_A, dPhi/dtheta_i, the df of a single row, of two rows
// together and their F scale all agree. With R = phi I the residual scale
// enters through the G-side terms alone; a plain cross-check moves every
// term by central differences of Phi in the parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "peltrax/inference/kr_terms.h"
#include "peltrax/inference/random_rows_df.h"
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

// Satterthwaite-type df from the derivatives of Phi: one row by the closed
// form 2 v^2 / g'W g, several rows as the same df formed over the rows'
// covariance L Phi L' and its derivatives L D_j L' (another route).
TEST(KenwardRogerTerms, SatterthwaiteRowsDfFromTheDerivativesOfPhi) {
    KrCase s;
    KrTerms t;
    ASSERT_TRUE(kr_adjusted_terms(s.in, &t));
    const int params = 4;
    auto form = [](const double* a, const double* x, const double* y) {
        return x[0] * a[0] * y[0] + x[1] * a[2] * y[1] + a[1] * (x[0] * y[1] + x[1] * y[0]);
    };
    for (const std::vector<double>& l : {std::vector<double>{0, 1}, std::vector<double>{1, 5}}) {
        const KrRowsDf df = satterthwaite_rows_df(t, s.phi.data(), 2, params, s.in.w, l.data(), 1, 1e6);
        const double v = form(s.phi.data(), l.data(), l.data());
        std::vector<double> g(static_cast<size_t>(params));
        for (int j = 0; j < params; ++j) g[size_t(j)] = form(t.derivs.data() + 3 * j, l.data(), l.data());
        double h = 0;
        for (int i = 0; i < params; ++i)
            for (int j = 0; j < params; ++j) {
                const int a = std::max(i, j), b = std::min(i, j);
                h += g[size_t(i)] * s.in.w[a * (a + 1) / 2 + b] * g[size_t(j)];
            }
        ASSERT_EQ(df.row_df.size(), 1u);
        EXPECT_NEAR(df.row_df[0], 2 * v * v / h, 1e-9 * df.row_df[0]);
        EXPECT_EQ(df.joint_df, df.row_df[0]);
        EXPECT_EQ(df.f_scale, 1.0);
    }
    const std::vector<double> l{1, 0, 1, 5};
    const KrRowsDf df = satterthwaite_rows_df(t, s.phi.data(), 2, params, s.in.w, l.data(), 2, 1e6);
    RandomRowsTerms rt;
    auto cross = [&](const double* a) {
        return std::vector<double>{form(a, &l[0], &l[0]), form(a, &l[2], &l[0]), form(a, &l[2], &l[2])};
    };
    rt.cov = cross(s.phi.data());
    for (int j = 0; j < params; ++j) {
        const std::vector<double> d = cross(t.derivs.data() + 3 * j);
        rt.derivs.insert(rt.derivs.end(), d.begin(), d.end());
    }
    const RandomRowsDf want = random_rows_satterthwaite(rt, 2, params, s.in.w, 1e6);
    ASSERT_EQ(df.row_df.size(), 2u);
    for (int r = 0; r < 2; ++r) EXPECT_NEAR(df.row_df[size_t(r)], want.row_df[size_t(r)], 1e-9 * want.row_df[size_t(r)]);
    EXPECT_NEAR(df.joint_df, want.joint_df, 1e-9 * want.joint_df);
    EXPECT_GT(df.joint_df, 1.0);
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

namespace {

// The subjects' sums for a structure that is not linear in its parameters:
// a random intercept with AR(1) residuals by the days apart,
// V_s = s2b J + s2 rho^|t_i - t_j|, theta = (s2b, rho, s2), on the same
// subjects. The derivatives of Phi against central differences of Phi, and
// the second-derivative term R_ij = X'V^-1 V_ij V^-1 X (what the sums fold
// into Q_ij as -R_ij / 4) against central differences of P_i, whose
// derivative by theta_j is Q_ij + Q_ji - R_ij.
struct Ar1Model {
    Fit fit;
    // V, its first (3) and second (3 x 3) derivatives of subject s, dense by rows.
    void matrices(int s, const double th[3], std::vector<double>* v, std::vector<std::vector<double>>* d1,
                  std::vector<std::vector<double>>* d2) const {
        const std::vector<double>& t = fit.days[size_t(s)];
        const size_t n = t.size();
        v->assign(n * n, 0.0);
        d1->assign(3, std::vector<double>(n * n, 0.0));
        d2->assign(9, std::vector<double>());
        (*d2)[4].assign(n * n, 0.0);  // rho, rho
        (*d2)[5].assign(n * n, 0.0);  // rho, s2
        (*d2)[7].assign(n * n, 0.0);  // s2, rho
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) {
                const double k = std::fabs(t[i] - t[j]);
                const double rk = std::pow(th[1], k);
                const double r1 = k == 0 ? 0.0 : k * std::pow(th[1], k - 1);
                const double r2 = k < 2 ? 0.0 : k * (k - 1) * std::pow(th[1], k - 2);
                const size_t at = i * n + j;
                (*v)[at] = th[0] + th[2] * rk;
                (*d1)[0][at] = 1;
                (*d1)[1][at] = th[2] * r1;
                (*d1)[2][at] = rk;
                (*d2)[4][at] = th[2] * r2;
                (*d2)[5][at] = (*d2)[7][at] = r1;
            }
    }
    KrSums sums(const double th[3], bool second, Mat* phi, const double* second_form_w = nullptr) const {
        KrSums out;
        kr_sums_begin(&out, 2, 3);
        if (second_form_w != nullptr) kr_sums_want_second_form(&out, second_form_w);
        Mat info(2, std::vector<double>(2, 0.0));
        for (int s = 0; s < fit.subjects; ++s) {
            const std::vector<double>& t = fit.days[size_t(s)];
            const size_t n = t.size();
            std::vector<double> v;
            std::vector<std::vector<double>> d1, d2;
            matrices(s, th, &v, &d1, &d2);
            Mat vm(n, std::vector<double>(n));
            for (size_t i = 0; i < n; ++i)
                for (size_t j = 0; j < n; ++j) vm[i][j] = v[i * n + j];
            const Mat vi = inftest::inverse(vm);
            std::vector<double> vinv(n * n), x(n * 2);
            for (size_t i = 0; i < n; ++i) {
                x[i * 2] = 1;
                x[i * 2 + 1] = t[i];
                for (size_t j = 0; j < n; ++j) vinv[i * n + j] = vi[i][j];
            }
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 2; ++c)
                    for (size_t i = 0; i < n; ++i)
                        for (size_t j = 0; j < n; ++j)
                            info[size_t(r)][size_t(c)] += x[i * 2 + size_t(r)] * vi[i][j] * x[j * 2 + size_t(c)];
            const double* first[3] = {d1[0].data(), d1[1].data(), d1[2].data()};
            std::vector<const double*> sec(9, nullptr);
            for (size_t k = 0; k < 9 && second; ++k) sec[k] = d2[k].empty() ? nullptr : d2[k].data();
            kr_sums_add_subject(&out, int32_t(n), x.data(), vinv.data(), first, sec.data());
        }
        *phi = inftest::inverse(info);
        return out;
    }
};

TEST(KenwardRogerTerms, SubjectSumsOfANonlinearStructureMeetFiniteDifferences) {
    Ar1Model m;
    ASSERT_EQ(m.fit.subjects, 18);
    const double th[3] = {1000.0, 0.65, 1400.0};
    Mat phi;
    const KrSums with = m.sums(th, true, &phi);
    const KrSums without = m.sums(th, false, &phi);
    const std::vector<double> w = {2.0, 0.1, 0.003, -50.0, 0.5, 9000.0};  // any symmetric W
    KrTerms t;
    ASSERT_TRUE(kr_sums_finish(with, packed(phi).data(), w.data(), &t));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const double h = 1e-5 * std::max(1.0, std::fabs(th[i]));
        double up[3] = {th[0], th[1], th[2]}, down[3] = {th[0], th[1], th[2]};
        up[i] += h;
        down[i] -= h;
        Mat pu, pd;
        const KrSums su = m.sums(up, false, &pu), sd = m.sums(down, false, &pd);
        // dPhi/dtheta_i.
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b <= a; ++b) {
                const double fd = (pu[size_t(a)][size_t(b)] - pd[size_t(a)][size_t(b)]) / (2 * h);
                EXPECT_NEAR(t.derivs[size_t(i) * 3 + size_t(a * (a + 1) / 2 + b)], fd, 1e-6 * std::fabs(fd) + 1e-9);
            }
        // dP_j/dtheta_i = Q_ji + Q_ij - R_ij, R_ij = -4 (Q_ij(with) - Q_ij(without)).
        for (int j = 0; j < 3; ++j)
            for (size_t e = 0; e < 4; ++e) {
                const double fd = (su.P[size_t(j)][e] - sd.P[size_t(j)][e]) / (2 * h);
                const double rij = -4 * (with.Q[size_t(i) * 3 + size_t(j)][e] - without.Q[size_t(i) * 3 + size_t(j)][e]);
                const double want = without.Q[size_t(j) * 3 + size_t(i)][e] + without.Q[size_t(i) * 3 + size_t(j)][e] - rij;
                EXPECT_NEAR(want, fd, 1e-6 * std::fabs(fd) + 1e-9) << "j " << j << " element " << e;
            }
    }
    // The pair (rho, rho) has a second derivative here: the term is not 0.
    EXPECT_GT(std::fabs(with.Q[4][3] - without.Q[4][3]), 1e-6 * std::fabs(without.Q[4][3]));
}

// The second form's term on the same structure, against the whole data
// written out densely (the 18 subjects' 180 rows at once): r_i =
// tr(P J P V_i) with P = V^-1 - V^-1 X Phi X'V^-1 and J = sum_ij W_ij V_ij,
// and the adjusted covariance moving by (1/4) sum_ij r_i W_ij dPhi/dtheta_j.
// Without second derivatives the term is 0.
TEST(KenwardRogerTerms, SecondFormTermMeetsTheWholeDataWrittenOut) {
    Ar1Model m;
    const double th[3] = {1000.0, 0.65, 1400.0};
    const std::vector<double> w = {2.0, 0.1, 0.003, -50.0, 0.5, 9000.0};
    const auto wij = [&](int i, int j) { return w[size_t(i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i)]; };
    Mat phi;
    const KrSums plain = m.sums(th, true, &phi);
    const KrSums second = m.sums(th, true, &phi, w.data());
    const std::vector<double> r = kr_second_form_traces(second, packed(phi).data());
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(kr_second_form_traces(plain, packed(phi).data()).empty());

    // The whole data: block-diagonal V^-1, V_i and J; X stacked.
    size_t total = 0;
    for (const std::vector<double>& t : m.fit.days) total += t.size();
    Mat vinv(total, std::vector<double>(total, 0.0)), J = vinv, X(total, std::vector<double>(2, 0.0));
    std::vector<Mat> D(3, vinv);
    size_t at = 0;
    for (int s = 0; s < m.fit.subjects; ++s) {
        std::vector<double> v;
        std::vector<std::vector<double>> d1, d2;
        m.matrices(s, th, &v, &d1, &d2);
        const size_t n = m.fit.days[size_t(s)].size();
        Mat vm(n, std::vector<double>(n));
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) vm[i][j] = v[i * n + j];
        const Mat vi = inverse(vm);
        for (size_t i = 0; i < n; ++i) {
            X[at + i] = {1.0, m.fit.days[size_t(s)][i]};
            for (size_t j = 0; j < n; ++j) {
                vinv[at + i][at + j] = vi[i][j];
                for (int k = 0; k < 3; ++k) D[size_t(k)][at + i][at + j] = d1[size_t(k)][i * n + j];
                for (int a = 0; a < 3; ++a)
                    for (int b = 0; b < 3; ++b)
                        if (!d2[size_t(a * 3 + b)].empty()) J[at + i][at + j] += wij(a, b) * d2[size_t(a * 3 + b)][i * n + j];
            }
        }
        at += n;
    }
    const auto mul = [](const Mat& a, const Mat& b) {
        Mat c(a.size(), std::vector<double>(b[0].size(), 0.0));
        for (size_t i = 0; i < a.size(); ++i)
            for (size_t k = 0; k < b.size(); ++k) {
                if (a[i][k] == 0) continue;
                for (size_t j = 0; j < b[0].size(); ++j) c[i][j] += a[i][k] * b[k][j];
            }
        return c;
    };
    const auto tr = [](const Mat& a) {
        Mat t(a[0].size(), std::vector<double>(a.size()));
        for (size_t i = 0; i < a.size(); ++i)
            for (size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
        return t;
    };
    const Mat vx = mul(vinv, X);
    Mat P = vinv;
    const Mat g = mul(mul(vx, phi), tr(vx));
    for (size_t i = 0; i < total; ++i)
        for (size_t j = 0; j < total; ++j) P[i][j] -= g[i][j];
    const Mat pjp = mul(mul(P, J), P);
    for (int i = 0; i < 3; ++i) {
        double want = 0;
        for (size_t a = 0; a < total; ++a)
            for (size_t b = 0; b < total; ++b) want += pjp[a][b] * D[size_t(i)][b][a];
        EXPECT_NEAR(r[size_t(i)], want, 1e-9 * std::fabs(want) + 1e-12) << i;
    }
    // The adjusted covariance moves by T and by nothing else.
    KrTerms t1, t2;
    ASSERT_TRUE(kr_sums_finish(plain, packed(phi).data(), w.data(), &t1));
    ASSERT_TRUE(kr_sums_finish(second, packed(phi).data(), w.data(), &t2));
    for (size_t e = 0; e < 3; ++e) {
        double want = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) want += 0.25 * r[size_t(i)] * wij(i, j) * t1.derivs[size_t(j) * 3 + e];
        EXPECT_NEAR(t2.adjusted[e] - t1.adjusted[e], want, 1e-9 * std::fabs(want) + 1e-15) << e;
        EXPECT_GT(std::fabs(want), 1e-6 * std::fabs(t1.adjusted[e])) << e;
        EXPECT_EQ(t2.derivs[size_t(e)], t1.derivs[size_t(e)]);
    }
    // A structure linear in its parameters (no second derivatives): T = 0.
    const KrSums linear = m.sums(th, false, &phi, w.data());
    for (double x : kr_second_form_traces(linear, packed(phi).data())) EXPECT_EQ(x, 0.0);
}

}  // namespace
