// Random-effects solutions by subject from the residuals of the pseudo-data,
// u_s = G Z_s'V_s^-1 (y_s - X_s b), against the solutions of the whole
// joint-equations matrix swept in full and against lme4's solutions of the
// sleep-deprivation study.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "peltrax/engine/engine.h"
#include "peltrax/engine/tests/engine_fixture.h"
#include "peltrax/estimation/estimation.h"

using namespace peng_test;
using namespace ovr::peltrax;

namespace {

// The joint matrix of [X Z y] swept in full, laid out for the whole route.
struct Joint {
    std::vector<double> store;
    int64_t N = 0;
};

Joint swept_joint(const DenseModel& m, bool restricted) {
    EngineEnv env(m, restricted);
    Joint j;
    j.N = m.p + int64_t(m.subjects.size()) * m.q;
    env.ctx.joint_order = j.N;
    env.ctx.joint_solution_offset = j.N * (j.N + 1) / 2;
    env.ctx.joint_packed_size = (j.N + 1) * (j.N + 2) / 2;
    env.xy_swept.assign(size_t(env.ctx.joint_packed_size), 0.0);
    env.ctx.xy_swept = env.xy_swept.data();
    env.ctx.xy_swept_len = env.ctx.joint_packed_size;
    env.ctx.full_joint_solution = 1;
    EXPECT_EQ(lmm_objective_swept(&env.ctx), 0);
    j.store.assign(env.ctx.xy_swept, env.ctx.xy_swept + env.ctx.joint_packed_size);
    return j;
}

double at(const Joint& j, int64_t a, int64_t b) {
    return a >= b ? j.store[size_t(a * (a + 1) / 2 + b)] : j.store[size_t(b * (b + 1) / 2 + a)];
}

double rel(double a, double b) { return std::fabs(a - b) / std::max(1.0, std::fabs(b)); }

struct Case {
    const char* name;
    GType g;
    RType r;
    int q;
};

const Case kCases[] = {
    {"VC q=1, phi I", kGVC, kRScaled, 1},
    {"UN q=2, phi I", kGUN, kRScaled, 2},
    {"CS q=3, AR(1)", kGCS, kRAR1, 3},
};

TEST(RandomEffectSolutions, BySubjectEqualsTheWholeJointSolution) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const DenseModel m = small_model(c.g, c.r, c.q, 11);
        const Joint j = swept_joint(m, true);
        EngineEnv env(m, true);
        ASSERT_EQ(env.objective_status(), 0);
        const int64_t s = int64_t(m.subjects.size());
        std::vector<double> re(size_t(s * m.q), -7.0);
        env.ctx.re_solution = re.data();
        env.ctx.re_solution_length = int64_t(re.size());
        double* b = env.ctx.xy_store + env.ctx.xy_response_offset;
        ASSERT_EQ(predict_re_solutions(&env.ctx, b, 0), 0);
        for (int64_t k = 0; k < s * m.q; ++k) EXPECT_LT(rel(re[size_t(k)], at(j, j.N, m.p + k)), 1e-9) << k;
        EXPECT_EQ(env.ctx.single_obs_mode, 0);
    }
}

// With the subjects' cross-products kept by a derivative pass of the
// per-subject route, the solutions come from them, (G^-1 + Z'R^-1Z)^-1
// Z'R^-1(y - X b), and equal those from each subject's V; no V is factored (a V that would fail
// does not fail them).
TEST(RandomEffectSolutions, FromKeptCrossProductsEqualThoseFromEachV) {
    for (const Case& c : kCases) {
        if (c.r != kRScaled) continue;
        {
            SCOPED_TRACE(c.name);
            DenseModel m = small_model(c.g, c.r, c.q, 11);
            m.profiled = true;
            m.theta.pop_back();
            const int64_t s = int64_t(m.subjects.size());
            EngineEnv ref(m, true), sub(m, true);
            ASSERT_EQ(ref.objective_status(), 0);
            std::vector<double> expect(size_t(s * m.q), -7.0), got(size_t(s * m.q), -7.0);
            ref.ctx.re_solution = expect.data();
            ref.ctx.re_solution_length = int64_t(expect.size());
            double* b = ref.ctx.xy_store + ref.ctx.xy_response_offset;
            ASSERT_EQ(predict_re_solutions(&ref.ctx, b, 0), 0);

            sub.ctx.processing_mode = 1;
            std::vector<double> fixed(size_t(m.p), 0.0);
            sub.ctx.fixed_solution = fixed.data();
            sub.ctx.re_solution = got.data();
            sub.ctx.re_solution_length = int64_t(got.size());
            ASSERT_EQ(sub.objective_status(), 0);
            int32_t st = -1;
            sub.gradient(&st);
            ASSERT_EQ(st, 0);
            ASSERT_NE(sub.subject.crossproducts, nullptr);
            sub.fail_v = true;
            ASSERT_EQ(predict_re_solutions(&sub.ctx, b, 0), 0);
            for (int64_t k = 0; k < s * m.q; ++k) EXPECT_LT(rel(got[size_t(k)], expect[size_t(k)]), 1e-10) << k;
            // Without fixed effects taken off: the same against each V.
            std::vector<double> plain(got.size());
            ref.ctx.re_solution = plain.data();
            ASSERT_EQ(predict_re_solutions(&ref.ctx, nullptr, 0), 0);
            ASSERT_EQ(predict_re_solutions(&sub.ctx, nullptr, 0), 0);
            for (int64_t k = 0; k < s * m.q; ++k) EXPECT_LT(rel(got[size_t(k)], plain[size_t(k)]), 1e-10) << k;
        }
    }
}

// With the prediction flag of the final solutions, each subject's V gives
// the covariance of its random effects' prediction errors, the diagonal
// block of the inverse of the whole joint equations swept in full, and the
// rows of that inverse against the fixed effects (1e-9); in both forms, and
// only while predict_by_subject is set.
TEST(RandomEffectSolutions, PredictionErrorCovarianceFromEachV) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const DenseModel m = small_model(c.g, c.r, c.q, 11);
        const Joint j = swept_joint(m, true);
        EngineEnv env(m, true);
        ASSERT_EQ(env.objective_status(), 0);
        const int64_t S = int64_t(m.subjects.size()), q = m.q, p = m.p;
        std::vector<double> re(size_t(S * q), -7.0);
        env.ctx.re_solution = re.data();
        env.ctx.re_solution_length = int64_t(re.size());
        double* b = env.ctx.xy_store + env.ctx.xy_response_offset;
        ASSERT_EQ(predict_re_solutions(&env.ctx, b, 1), 0);
        EXPECT_EQ(env.ctx.re_cov_blocks, nullptr);  // not asked for
        env.ctx.predict_by_subject = 1;
        for (uint8_t blocked : {1, 0}) {
            SCOPED_TRACE(blocked ? "blocks" : "variances");
            env.ctx.re_fixed_cov_present = blocked;
            env.ctx.re_cov_blocks = env.ctx.re_fixed_cov_blocks = nullptr;
            ASSERT_EQ(predict_re_solutions(&env.ctx, b, 1), 0);
            ASSERT_EQ(env.ctx.re_cov_ready, 1);
            for (int64_t s = 0; s < S; ++s)
                for (int64_t i = 0; i < q; ++i) {
                    const int64_t r = p + s * q + i;
                    EXPECT_LT(rel(re[size_t(s * q + i)], at(j, j.N, r)), 1e-9);
                    if (!blocked) {
                        EXPECT_LT(rel(env.ctx.re_cov_blocks[s * q + i], at(j, r, r)), 1e-9) << s << " " << i;
                        continue;
                    }
                    for (int64_t k = 0; k <= i; ++k)
                        EXPECT_LT(rel(env.ctx.re_cov_blocks[s * q * (q + 1) / 2 + i * (i + 1) / 2 + k],
                                      at(j, r, p + s * q + k)), 1e-9) << s << " " << i << " " << k;
                    for (int64_t l = 0; l < p; ++l)
                        EXPECT_LT(rel(env.ctx.re_fixed_cov_blocks[(s * q + i) * p + l], at(j, r, l)), 1e-9)
                                << s << " " << i << " " << l;
                }
        }
        env.ctx.re_cov_blocks = env.ctx.re_fixed_cov_blocks = nullptr;
    }
}

TEST(RandomEffectSolutions, SleepStudyAgreesWithLme4AndNothingWithoutColumns) {
    std::map<std::string, double> ref;
    std::ifstream in("../engine/tests/data/sleep_reference.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        const size_t comma = line.find(',');
        std::string key = line.substr(0, comma);
        key.erase(std::remove(key.begin(), key.end(), '"'), key.end());
        ref[key] = std::stod(line.substr(comma + 1));
    }
    ASSERT_FALSE(ref.empty());
    DenseModel m = sleep_model("../engine/tests/data");
    m.theta = {ref.at("reml_g11"), ref.at("reml_g21"), ref.at("reml_g22"), ref.at("reml_sigma2")};
    EngineEnv env(m, true);
    ASSERT_EQ(env.objective_status(), 0);
    std::vector<double> re(36);
    env.ctx.re_solution = re.data();
    env.ctx.re_solution_length = 36;
    ASSERT_EQ(predict_re_solutions(&env.ctx, env.ctx.xy_store + env.ctx.xy_response_offset, 0), 0);
    char key[32];
    for (int s = 0; s < 18; ++s)
        for (int k = 0; k < 2; ++k) {
            std::snprintf(key, sizeof key, "reml_u%02d_%d", s, k);
            EXPECT_NEAR(re[size_t(s * 2 + k)], ref.at(key), 1e-6) << key;
        }
    // No random-effects columns: nothing is computed.
    env.ctx.re_count = 0;
    std::fill(re.begin(), re.end(), 3.0);
    EXPECT_EQ(predict_re_solutions(&env.ctx, nullptr, 0), 0);
    EXPECT_EQ(re[0], 3.0);
}

}  // namespace
