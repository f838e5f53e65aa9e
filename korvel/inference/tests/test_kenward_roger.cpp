// Kenward-Roger against pbkrtest (tests/data/make_kr_oracles.R, REML fits of
// sleepstudy and orthodont): the adjusted covariance from Phi, P_i, Q_ij and W,
// then the denominator df and F scaling of several L from the adjusted
// covariance, Phi and the derivative matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "korvel/estimation/kor_kenward_roger.h"
#include "korvel/estimation/kor_lcomb.h"

namespace {

// The indices may come in either order, so a caller can ask for an element above the diagonal. Row
// i of the packed lower triangle starts at i(i + 1)/2: pk(2, 1) = 3 + 1 = 4, and pk(1, 2) takes
// the other branch to the same 4.
inline int64_t pk(int64_t i, int64_t j) {
    return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

// (case, quantity) -> full matrix by (i, j).
using Matrix = std::map<std::pair<int, int>, double>;
// The first line is dropped as the header; every later line must hold five cells, as std::stoi and
// std::stod throw on text that is no number. A file that does not open leaves the map empty, which
// shows up later as a throw from get().
std::map<std::string, Matrix> load() {
    std::map<std::string, Matrix> out;
    std::ifstream f(OVR_INFERENCE_DATA_DIR "/kr_oracles.csv");
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
        std::stringstream ss(line);
        std::string c, q, i, j, v;
        std::getline(ss, c, ',');
        std::getline(ss, q, ',');
        std::getline(ss, i, ',');
        std::getline(ss, j, ',');
        std::getline(ss, v, ',');
        out[c + "/" + q][{std::stoi(i), std::stoi(j)}] = std::stod(v);
    }
    return out;
}
// Parsed on first use and then shared by the tests of the process. The references that get() hands
// out stay valid because this map is never changed afterwards.
const std::map<std::string, Matrix>& oracles() {
    static const std::map<std::string, Matrix> o = load();
    return o;
}
bool has(const std::string& key) { return oracles().count(key) != 0; }
// Throws on an unknown key, so a missing oracle fails the test instead of comparing against an
// empty matrix.
const Matrix& get(const std::string& key) { return oracles().at(key); }
// Counts rows from the largest first index. For a square matrix this is its order, but for an L it
// is the number of rows, not of fixed effects.
int order(const Matrix& m) {
    int n = 0;
    for (const auto& [ij, v] : m) n = std::max(n, ij.first + 1);
    return n;
}
// Reads the lower triangle alone, which loses nothing for a symmetric matrix. Q_ij with i != j
// need not be symmetric, so Fit overwrites what this returns for it.
std::vector<double> packed_of(const Matrix& m) {
    const int n = order(m);
    std::vector<double> p(size_t(n) * (n + 1) / 2);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) p[size_t(pk(i, j))] = m.at({i, j});
    return p;
}

// The model's pieces as the estimation leaves them after the fit.
struct Fit {
    // p is the order of Phi and k the order of W, that is, the number of covariance parameters.
    int p = 0, k = 0;
    std::vector<double> phi, w;
    std::vector<std::vector<double>> pm, comb;
    explicit Fit(const std::string& c) {
        phi = packed_of(get(c + "/phi"));
        p = order(get(c + "/phi"));
        w = packed_of(get(c + "/w"));
        k = order(get(c + "/w"));
        for (int i = 0; i < k; ++i) pm.push_back(packed_of(get(c + "/p" + std::to_string(i))));
        // One matrix for each pair i >= j, stored at pk(i, j): k = 4 gives 10 of them.
        comb.resize(size_t(k) * (k + 1) / 2);
        for (int i = 0; i < k; ++i)
            for (int j = 0; j <= i; ++j) {
                const std::string key = c + "/q" + std::to_string(i) + "_" + std::to_string(j);
                std::vector<double> q = packed_of(get(key));
                // Combined matrices without second derivatives: Q_ii, and
                // Q_ij + Q_ji = 2 sym(Q_ij) packed (the lower triangle of Q_ij + Q_ij').
                if (i != j) {
                    // The full matrix is needed here because both triangles enter the sum. Element
                    // (1, 0) becomes Q(1, 0) + Q(0, 1), and a diagonal element is doubled.
                    const Matrix& full = get(key);
                    for (int a = 0; a < p; ++a)
                        for (int b = 0; b <= a; ++b)
                            q[size_t(pk(a, b))] = full.at({a, b}) + full.at({b, a});
                }
                comb[size_t(pk(i, j))] = q;
            }
    }
};

// dptr points into the buffers of d. Moving the struct keeps those buffers and the pointers good;
// a copy would still point at the source's matrices.
struct Adjusted {
    std::vector<double> phi_a, phi;
    std::vector<std::vector<double>> d;
    std::vector<double*> dptr;
};

Adjusted adjust(const Fit& f) {
    Adjusted out;
    // phi_a goes in as Phi and is adjusted in place, while phi starts as zeros and receives the
    // unadjusted Phi. The P_i are likewise replaced by their derivative matrices, so all of them
    // are copies and the Fit stays as loaded.
    out.phi_a = f.phi;
    out.phi.assign(f.phi.size(), 0.0);
    out.d = f.pm;
    for (auto& d : out.d) out.dptr.push_back(d.data());
    std::vector<const double*> cptr;
    for (const auto& c : f.comb) cptr.push_back(c.data());
    // Room for k + 1 full p by p matrices and one packed triangle: p = 2 and k = 4 need 5 * 4 + 3
    // = 23 doubles.
    std::vector<double> work(size_t(f.k + 1) * f.p * f.p + f.phi.size());
    KorKenwardRogerInput in;
    in.order = f.p;
    in.parm_count = f.k;
    in.w = f.w.data();
    in.phi = out.phi_a.data();
    in.p = out.dptr.data();
    in.combined = cptr.data();
    in.unadjusted = out.phi.data();
    in.work = work.data();
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(kor_kenward_roger_adjust(&in), 0);
    return out;
}

class KenwardRoger : public ::testing::TestWithParam<const char*> {};

TEST_P(KenwardRoger, AdjustedCovarianceMatchesVcovAdj) {
    const std::string c = GetParam();
    const Fit f(c);
    const Adjusted a = adjust(f);
    const std::vector<double> want = packed_of(get(c + "/phi_adj"));
    for (size_t x = 0; x < want.size(); ++x) {
        // The tolerance is relative, with a small absolute floor so that an element at or near
        // zero is not held to exact agreement.
        EXPECT_NEAR(a.phi_a[x], want[x], 1e-9 * std::fabs(want[x]) + 1e-13)
            << c << " element " << x;
        EXPECT_EQ(a.phi[x], f.phi[x]) << "the unadjusted covariance is kept";
    }
}

TEST_P(KenwardRoger, DfAndFScaleMatchPbkrtest) {
    const std::string c = GetParam();
    const Fit f(c);
    Adjusted a = adjust(f);
    std::vector<double> b(static_cast<size_t>(f.p));
    // The oracle stores beta as a single row, hence the fixed first index 0.
    for (int j = 0; j < f.p; ++j) b[size_t(j)] = get(c + "/beta").at({0, j});
    int cases = 0;
    // The L matrices are numbered from 0 without gaps, and the first missing number ends the loop.
    for (int n = 0; has(c + "/l" + std::to_string(n)); ++n, ++cases) {
        const std::string s = std::to_string(n);
        const Matrix& lm = get(c + "/l" + s);
        // This k is the number of rows of L; the number of covariance parameters is f.k.
        const int k = order(lm);
        std::vector<double> l(size_t(k) * f.p);
        for (int i = 0; i < k; ++i)
            for (int j = 0; j < f.p; ++j) l[size_t(i) * f.p + j] = lm.at({i, j});
        KorLComb r;
        r.rows = k;
        r.columns = f.p;
        r.l = l.data();
        r.cov = a.phi_a.data();
        r.unadjusted_cov = a.phi.data();
        r.solution = b.data();
        r.derivs = a.dptr.data();
        r.w = f.w.data();
        r.parm_count = f.k;
        r.df_method = 1;
        r.df_upper = 1000;
        r.single_row = k == 1;
        r.ndf = k;
        const double want_df = get(c + "/ddf" + s).at({0, 0});
        const double want_scale = get(c + "/fscale" + s).at({0, 0});
        // The df routine itself, then through the statistics (F scaled).
        const double df = kenward_roger_df(&r);
        EXPECT_NEAR(df, want_df, 1e-8 * want_df) << c << " L" << s;
        if (k > 1)
            EXPECT_NEAR(r.f_scale, want_scale, 1e-8) << c << " L" << s;
        else
            EXPECT_EQ(r.f_scale, 0) << "one row is never scaled";
        // Clears what the direct call left behind, so the F checked below depends on the scale
        // that the statistics work out themselves.
        r.f_scale = 0;
        // The record only points at these buffers, so they must outlive the call. The second is a
        // packed triangle over the rows of L: two rows need 3 elements.
        std::vector<double> est(static_cast<size_t>(k)), lcl(static_cast<size_t>(k) * (k + 1) / 2);
        r.estimates = est.data();
        r.lcl = lcl.data();
        kor_lcomb_statistics(&r);
        EXPECT_NEAR(r.ddf, want_df, 1e-8 * want_df) << c << " L" << s;
        if (k > 1) {
            EXPECT_NEAR(r.t_or_f, get(c + "/f" + s).at({0, 0}), 1e-8 * r.t_or_f) << c << " L" << s;
            EXPECT_EQ(r.ndf, k);
        }
    }
    // Without this count the test would pass with no L at all, because the loop would simply not
    // run.
    EXPECT_EQ(cases, 5);
}

// A response in other units (y times a): Phi and the covariance parameters
// scale by a^2, P_i by a^-4, Q_ij by a^-6, W by a^4. The df and F scale stay;
// the rank of L Phi L' must not be lost to an absolute zero threshold.
TEST_P(KenwardRoger, DfDoNotDependOnTheUnitsOfTheResponse) {
    const std::string c = GetParam();
    const std::string s = "3";  // a joint test of two rows
    const Matrix& lm = get(c + "/l" + s);
    std::vector<double> l;
    for (int i = 0; i < order(lm); ++i)
        for (int j = 0; j < order(get(c + "/phi")); ++j) l.push_back(lm.at({i, j}));
    for (double a : {1e-6, 1.0, 1e6}) {
        // Loaded afresh for each a, otherwise the scalings would multiply up from one pass to the
        // next.
        Fit f(c);
        // With a = 1e-6 the elements of Phi shrink by 1e-12 and those of W by 1e-24, while P_i
        // grows by 1e24. The derivatives Phi P_i Phi keep their size, as a^2 * a^-4 * a^2 = 1.
        for (double& x : f.phi) x *= a * a;
        for (double& x : f.w) x *= a * a * a * a;
        for (auto& m : f.pm)
            for (double& x : m) x /= a * a * a * a;
        for (auto& m : f.comb)
            for (double& x : m) x /= a * a * a * a * a * a;
        Adjusted adj = adjust(f);
        KorLComb r;
        r.rows = order(lm);
        r.columns = f.p;
        r.l = l.data();
        r.cov = adj.phi_a.data();
        r.unadjusted_cov = adj.phi.data();
        r.derivs = adj.dptr.data();
        r.w = f.w.data();
        r.parm_count = f.k;
        r.df_method = 1;
        r.df_upper = 1000;
        const double df = kenward_roger_df(&r);
        EXPECT_NEAR(df, get(c + "/ddf" + s).at({0, 0}), 1e-7 * df) << c << " a = " << a;
        EXPECT_NEAR(r.f_scale, get(c + "/fscale" + s).at({0, 0}), 1e-7) << c << " a = " << a;
    }
}

// Each name is the prefix of that fit's keys in the oracle file.
INSTANTIATE_TEST_SUITE_P(Fits, KenwardRoger, ::testing::Values("sleep", "sleepu", "ortho"));

TEST(KenwardRogerSingle, SatterthwaiteTermsLeaveTheCovariance) {
    // Without combined matrices only the derivatives Phi P_i Phi are formed.
    const Fit f("sleep");
    // Phi and the P_i are passed as writable copies, so the originals in f remain for the
    // comparisons below.
    std::vector<double> phi = f.phi;
    std::vector<std::vector<double>> d = f.pm;
    std::vector<double*> dptr;
    for (auto& x : d) dptr.push_back(x.data());
    std::vector<double> work(size_t(f.k + 1) * f.p * f.p + f.phi.size());
    KorKenwardRogerInput in;
    in.order = f.p;
    in.parm_count = f.k;
    in.w = f.w.data();
    in.phi = phi.data();
    in.p = dptr.data();
    in.work = work.data();
    kor_kenward_roger_adjust(&in);
    // Exact equality: in this mode Phi must come back untouched, not merely close.
    EXPECT_EQ(phi, f.phi);
    // Phi P_0 Phi by hand (order 2).
    const auto& P = f.pm[0];
    double m[2][2], full[2][2], pp[2][2];
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            full[i][j] = f.phi[size_t(pk(i, j))];
            pp[i][j] = P[size_t(pk(i, j))];
        }
    // m = Phi P_0, which is multiplied by Phi from the right below. The hand product uses full
    // matrices, so it also checks the packed indexing.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) m[i][j] = full[i][0] * pp[0][j] + full[i][1] * pp[1][j];
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j <= i; ++j) {
            const double want = m[i][0] * full[0][j] + m[i][1] * full[1][j];
            EXPECT_NEAR(d[0][size_t(pk(i, j))], want, 1e-12 * std::fabs(want));
        }
}

}  // namespace
