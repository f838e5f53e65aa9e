// The objective, gradient and Hessian of the linear model against an
// explicit dense V factored by LAPACK, finite differences, and the criteria
// of an independent mixed-model package on the sleep-deprivation study.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <string>

#include "peltrax/engine/tests/engine_fixture.h"

using namespace peng_test;
using namespace ovr::peltrax;

namespace {

struct Case {
    const char* name;
    GType g;
    RType r;
    int q;
    bool restricted;
    bool profiled;
};

const Case kCases[] = {
    {"VC q=2, phi I, REML", kGVC, kRScaled, 2, true, false},
    {"UN q=2, phi I, ML", kGUN, kRScaled, 2, false, false},
    {"CS q=3, phi I, REML", kGCS, kRScaled, 3, true, false},
    {"UN q=2, AR(1), REML", kGUN, kRAR1, 2, true, false},
    {"VC q=1, AR(1), ML", kGVC, kRAR1, 1, false, false},
    {"UN q=2, profiled, REML", kGUN, kRScaled, 2, true, true},
    {"CS q=2, AR(1) profiled, ML", kGCS, kRAR1, 2, false, true},
};

// theta holds the G parameters first, then the residual scale, then for AR(1) the correlation.
// Profiling removes the entry at g_params(): with UN and q = 2 the three G entries stay and index
// 3 goes. After that the last AR(1) entry is the correlation, set here to 0.45. The fixed seed
// makes repeated calls build the same data, on which the finite differences depend.
DenseModel model_of(const Case& c, uint32_t seed = 7) {
    DenseModel m = small_model(c.g, c.r, c.q, seed);
    if (c.profiled) {
        m.profiled = true;
        m.theta.erase(m.theta.begin() + m.g_params());  // the residual scale
        if (c.r == kRAR1) m.theta.back() = 0.45;
    }
    return m;
}

// Builds a new environment for each point, so no stored solution from another point can enter the
// difference.
double crit_at(const Case& c, const std::vector<double>& t) {
    EngineEnv env(model_of(c), c.restricted);
    env.set_theta(t);
    return env.criterion();
}

TEST(LinearObjective, MatchesDenseReferenceForEveryStructure) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EngineEnv env(model_of(c), c.restricted);
        const double ref = reference_criterion(env.model, c.restricted);
        EXPECT_NEAR(env.criterion(), ref, 1e-10 * std::fabs(ref));
        // Valid once criterion() has run. The last entry of the packed triangle is the response's
        // own diagonal element, which becomes the residual quadratic form when the fixed effects
        // are eliminated.
        EXPECT_EQ(env.xy_store[env.ctx.xy_packed_size - 1], env.terms.resid_quad);
        EXPECT_EQ(env.ctx.xy_store_state, 1);
        // The solution store holds the GLS solution and the parameters are kept.
        EXPECT_EQ(env.objective_params, env.params);
    }
}

TEST(LinearObjective, GradientAndHessianMatchFiniteDifferences) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EngineEnv env(model_of(c), c.restricted);
        const std::vector<double> t0 = env.model.theta;
        int32_t st = -1;
        const std::vector<double> g = env.gradient(&st);
        ASSERT_EQ(st, 0);
        const std::vector<double> H = env.hessian(&st);
        ASSERT_EQ(st, 0);
        const int n = static_cast<int>(t0.size());
        for (int j = 0; j < n; ++j) {
            // The step grows with the parameter but does not fall below 1e-5: a parameter of 4
            // gives h = 4e-5, one of 0.2 gives 1e-5.
            const double h = 1e-5 * std::max(1.0, std::fabs(t0[j]));
            std::vector<double> up = t0, dn = t0;
            up[j] += h;
            dn[j] -= h;
            const double fd = (crit_at(c, up) - crit_at(c, dn)) / (2 * h);
            EXPECT_NEAR(g[j], fd, 2e-6 * std::max(1.0, std::fabs(fd))) << "gradient " << j;
            // Hessian column j by central differences of the analytic gradient.
            EngineEnv eu(model_of(c), c.restricted), ed(model_of(c), c.restricted);
            // Both environments must be moved before gradient() runs. No objective call precedes
            // it, so the gradient pass has to evaluate the objective at the new point by itself.
            eu.set_theta(up);
            ed.set_theta(dn);
            const std::vector<double> gu = eu.gradient(), gd = ed.gradient();
            for (int k = 0; k < n; ++k) {
                const double fdh = (gu[k] - gd[k]) / (2 * h);
                // H stores the lower triangle, so the larger index picks the row: j = 1, k = 2
                // reads 2 * 3 / 2 + 1 = 4. Each off-diagonal entry is thus compared twice, once
                // with the differences for j and once with those for k.
                const double an = H[j >= k ? j * (j + 1) / 2 + k : k * (k + 1) / 2 + j];
                EXPECT_NEAR(an, fdh, 2e-6 * std::max(1.0, std::fabs(fdh))) << "hessian " << j << "," << k;
            }
        }
    }
}

// The expected (scoring) form: with y drawn from the model, the average of
// the observed Hessian is the expected one; checked here through its closed
// form for REML, tr(P V_j P V_k), built from the dense V.
TEST(LinearObjective, ScoringFormIsTraceOfProjectedDerivatives) {
    const Case c{"UN AR(1)", kGUN, kRAR1, 2, true, false};
    // Without restriction P is just V^-1, so the same trace serves ML. It has no factor 1/2, as
    // fits a criterion of minus twice the log likelihood.
    for (bool restricted : {true, false}) {
        EngineEnv env(model_of(c), restricted);
        env.ctx.scoring = 1;
        env.ctx.scoring_reml_minus = 1;
        int32_t st = -1;
        const std::vector<double> H = env.hessian(&st);
        ASSERT_EQ(st, 0);
        // Dense P = V^-1 - V^-1 X (X'V^-1X)^-1 X'V^-1 over the whole data.
        const DenseModel& m = env.model;
        const int N = m.total_rows(), p = m.p, np = m.params();
        std::vector<double> Vinv(static_cast<size_t>(N) * N, 0.0), X(static_cast<size_t>(N) * p);
        int off = 0;
        // Keeps the first stacked row of each subject with a pointer into env.model, so that the
        // derivative blocks later land on the same rows as the blocks of V^-1.
        std::vector<std::pair<int, const Subject*>> where;
        for (const Subject& s : m.subjects) {
            std::vector<double> V = m.v(s);
            // Gauss-Jordan on the small block
            const int n = s.n;
            std::vector<double> I(static_cast<size_t>(n) * n, 0.0);
            for (int a = 0; a < n; ++a) I[a * n + a] = 1.0;
            // No row exchanges are needed: V is positive definite, so every pivot is positive. piv
            // and f are copied out first because the loops overwrite the entries they come from.
            for (int k = 0; k < n; ++k) {
                const double piv = V[k * n + k];
                for (int b = 0; b < n; ++b) { V[k * n + b] /= piv; I[k * n + b] /= piv; }
                for (int a = 0; a < n; ++a) {
                    if (a == k) continue;
                    const double f = V[a * n + k];
                    for (int b = 0; b < n; ++b) { V[a * n + b] -= f * V[k * n + b]; I[a * n + b] -= f * I[k * n + b]; }
                }
            }
            // Copies the inverse into its diagonal block. The entries between subjects stay 0,
            // because subjects are independent and V is block diagonal.
            for (int a = 0; a < n; ++a) {
                for (int b = 0; b < n; ++b) Vinv[(off + a) * N + off + b] = I[a * n + b];
                for (int k = 0; k < p; ++k) X[(off + a) * p + k] = s.X[a * p + k];
            }
            where.push_back({off, &s});
            off += n;
        }
        std::vector<double> P = Vinv;
        if (restricted) {
            // VX is V^-1 X and M is X'V^-1X. V^-1 is symmetric, so the rows of VX also supply
            // X'V^-1 in the product below.
            std::vector<double> VX(static_cast<size_t>(N) * p, 0.0), M(p * p, 0.0);
            for (int a = 0; a < N; ++a)
                for (int k = 0; k < p; ++k)
                    for (int b = 0; b < N; ++b) VX[a * p + k] += Vinv[a * N + b] * X[b * p + k];
            for (int i = 0; i < p; ++i)
                for (int j = 0; j < p; ++j)
                    for (int a = 0; a < N; ++a) M[i * p + j] += X[a * p + i] * VX[a * p + j];
            // Closed-form inverse of a 2 by 2 matrix, which ties this test to models with p = 2.
            const double det = M[0] * M[3] - M[1] * M[2];
            const double Mi[4] = {M[3] / det, -M[1] / det, -M[2] / det, M[0] / det};
            for (int a = 0; a < N; ++a)
                for (int b = 0; b < N; ++b) {
                    double x = 0.0;
                    for (int i = 0; i < p; ++i)
                        for (int j = 0; j < p; ++j) x += VX[a * p + i] * Mi[i * p + j] * VX[b * p + j];
                    P[a * N + b] -= x;
                }
        }
        std::vector<std::vector<double>> PD(np, std::vector<double>(static_cast<size_t>(N) * N, 0.0));
        for (int j = 0; j < np; ++j) {
            // The derivative of the whole V in parameter j, zero between subjects; P times it
            // becomes PD[j].
            std::vector<double> D(static_cast<size_t>(N) * N, 0.0);
            for (auto& w : where) {
                std::vector<double> d = m.dv(*w.second, j);
                for (int a = 0; a < w.second->n; ++a)
                    for (int b = 0; b < w.second->n; ++b) D[(w.first + a) * N + w.first + b] = d[a * w.second->n + b];
            }
            for (int a = 0; a < N; ++a)
                for (int b = 0; b < N; ++b) {
                    double x = 0.0;
                    for (int k = 0; k < N; ++k) x += P[a * N + k] * D[k * N + b];
                    PD[j][a * N + b] = x;
                }
        }
        // The fixed-only form (used for starting values) is the same matrix.
        EngineEnv fo(model_of(c), restricted);
        fo.ctx.fixed_only_pass = 1;
        const std::vector<double> Hf = fo.hessian(&st);
        ASSERT_EQ(st, 0);
        for (int j = 0; j < np; ++j)
            for (int k = 0; k <= j; ++k) {
                // tr(A B) is the sum of A[a][b] * B[b][a], so the trace needs no further N by N
                // product. It is symmetric in j and k, so k <= j is enough.
                double t = 0.0;
                for (int a = 0; a < N; ++a)
                    for (int b = 0; b < N; ++b) t += PD[j][a * N + b] * PD[k][b * N + a];
                EXPECT_NEAR(H[j * (j + 1) / 2 + k], t, 1e-9 * std::max(1.0, std::fabs(t)))
                    << (restricted ? "REML " : "ML ") << j << "," << k;
                EXPECT_NEAR(Hf[j * (j + 1) / 2 + k], t, 1e-9 * std::max(1.0, std::fabs(t)));
            }
    }
}

std::map<std::string, double> sleep_reference() {
    std::map<std::string, double> out;
    std::ifstream in("tests/data/sleep_reference.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        std::string key = line.substr(0, comma);
        key.erase(std::remove(key.begin(), key.end(), '"'), key.end());
        out[key] = std::stod(line.substr(comma + 1));
    }
    return out;
}

TEST(LinearObjective, SleepStudyCriteriaAtTheReferenceOptimum) {
    const std::map<std::string, double> ref = sleep_reference();
    ASSERT_FALSE(ref.empty());
    for (const char* tag : {"reml", "ml"}) {
        SCOPED_TRACE(tag);
        const std::string t = tag;
        DenseModel m = sleep_model("tests/data");
        ASSERT_EQ(m.total_rows(), 180);
        m.theta = {ref.at(t + "_g11"), ref.at(t + "_g21"), ref.at(t + "_g22"), ref.at(t + "_sigma2")};
        EngineEnv env(m, t == "reml");
        EXPECT_NEAR(env.criterion(), ref.at(t + "_crit"), 1e-6);
        // With two fixed effects the packed store holds their 2 by 2 block in entries 0 to 2. The
        // response row starts at 2 * 3 / 2 = 3, so entries 3 and 4 are the coefficients, valid
        // once criterion() has run.
        EXPECT_NEAR(env.xy_swept[3], ref.at(t + "_b0"), 1e-6);
        EXPECT_NEAR(env.xy_swept[4], ref.at(t + "_b1"), 1e-7);
        // At the optimum the gradient vanishes (to the optimiser's precision),
        // and the Hessian is positive definite.
        const std::vector<double> g = env.gradient();
        for (double x : g) EXPECT_LT(std::fabs(x), 2e-4);
        const std::vector<double> H = env.hessian();
        // Tests the leading 2 by 2 block, for g11 and g21, by its principal minors; H[0], H[1] and
        // H[2] are its packed entries.
        EXPECT_GT(H[0], 0.0);
        EXPECT_GT(H[0] * H[2] - H[1] * H[1], 0.0);
    }
}

TEST(LinearObjective, SleepStudyProfiledCriterionAtAFixedPoint) {
    const std::map<std::string, double> ref = sleep_reference();
    for (const char* tag : {"reml", "ml"}) {
        SCOPED_TRACE(tag);
        const std::string t = tag;
        DenseModel m = sleep_model("tests/data");
        m.profiled = true;
        // Relative factor (1, 0.1, 0.3): G / sigma^2 = Lambda Lambda'.
        m.theta = {1.0, 0.1, 0.1};
        // Lambda has rows (1, 0) and (0.1, 0.3), so the relative G has the entries 1, 0.1 and 0.01
        // + 0.09 = 0.1, the three values in theta. No residual scale follows them, because it is
        // profiled out.
        EngineEnv env(m, t == "reml");
        EXPECT_NEAR(env.criterion(), ref.at(t + "_fixed_theta_crit"), 1e-7);
    }
}

}  // namespace
