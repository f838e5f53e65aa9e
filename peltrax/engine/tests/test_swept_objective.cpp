// The whole joint-equations route against the explicit-V route: the same
// terms for every structure, the same derivatives after either, and the
// random-effects solutions of the sleep-deprivation study against an
// independent mixed-model package.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <string>

#include "peltrax/engine/engine_kernels.h"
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
};

const Case kCases[] = {
    {"VC q=2, phi I, REML", kGVC, kRScaled, 2, true},
    {"UN q=2, phi I, ML", kGUN, kRScaled, 2, false},
    {"CS q=3, phi I, REML", kGCS, kRScaled, 3, true},
    {"UN q=2, AR(1), REML", kGUN, kRAR1, 2, true},
    {"VC q=1, AR(1), ML", kGVC, kRAR1, 1, false},
};

// Sizes the solution store for the whole joint matrix.
void joint_layout(EngineEnv& env) {
    const int64_t N = env.model.p + static_cast<int64_t>(env.model.subjects.size()) * env.model.q;
    env.ctx.joint_order = N;
    env.ctx.joint_solution_offset = N * (N + 1) / 2;
    env.ctx.joint_packed_size = (N + 1) * (N + 2) / 2;
    env.xy_swept.assign(static_cast<size_t>(env.ctx.joint_packed_size), 0.0);
    env.ctx.xy_swept = env.xy_swept.data();
    env.ctx.xy_swept_len = env.ctx.joint_packed_size;
    env.ctx.full_joint_solution = 1;
}

double rel(double a, double b) { return std::fabs(a - b) / std::max(1.0, std::fabs(b)); }

TEST(SweptObjective, SameTermsAndDerivativesAsExplicitV) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EngineEnv mem(small_model(c.g, c.r, c.q, 7), c.restricted);
        ASSERT_EQ(mem.objective_status(), 0);
        EngineEnv sw(small_model(c.g, c.r, c.q, 7), c.restricted);
        joint_layout(sw);
        ASSERT_EQ(lmm_objective_swept(&sw.ctx), 0);
        EXPECT_LT(rel(sw.terms.resid_quad, mem.terms.resid_quad), 1e-10);
        EXPECT_LT(rel(sw.terms.logdet_v, mem.terms.logdet_v), 1e-10);
        EXPECT_LT(rel(sw.terms.logdet_fixed, mem.terms.logdet_fixed), 1e-10);
        // The fixed-effects solution and (X'V^-1X)^- agree.
        for (int i = 0; i < 3; ++i) EXPECT_LT(rel(sw.xy_swept[i], mem.xy_swept[i]), 1e-10);
        for (int i = 0; i < 2; ++i)
            EXPECT_LT(rel(sw.xy_swept[sw.ctx.joint_solution_offset + i], mem.xy_swept[3 + i]), 1e-10);
        // Derivative passes read the joint layout after the swept route.
        sw.objective_params = sw.params;
        const std::vector<double> gm = mem.gradient(), gs = sw.gradient();
        const std::vector<double> hm = mem.hessian(), hs = sw.hessian();
        for (size_t i = 0; i < gm.size(); ++i) EXPECT_LT(rel(gs[i], gm[i]), 1e-10);
        for (size_t i = 0; i < hm.size(); ++i) EXPECT_LT(rel(hs[i], hm[i]), 1e-9);
        // With the whole joint matrix asked for, an in-memory evaluation
        // writes the fixed-effects solution at the joint matrix's solution
        // row: a store sized for [X y] alone (as a group starts) grows to
        // hold it rather than being written beyond its end, with the
        // solution and (X'V^-1X)^- of the usual layout.
        EngineEnv grown(small_model(c.g, c.r, c.q, 7), c.restricted);
        joint_layout(grown);
        const int64_t small = grown.ctx.xy_packed_size;
        grown.ctx.xy_swept = static_cast<double*>(engine_alloc(grown.ctx.procedure_pool, 8 * small, true));
        grown.ctx.xy_swept_len = small;
        const int p = grown.model.p;
        ASSERT_LT(small, grown.ctx.joint_solution_offset + p);
        ASSERT_EQ(grown.objective_status(), 0);
        ASSERT_GE(grown.ctx.xy_swept_len, grown.ctx.joint_solution_offset + p);
        for (int i = 0; i < p * (p + 1) / 2; ++i) EXPECT_LT(rel(grown.ctx.xy_swept[i], mem.xy_swept[i]), 1e-12);
        for (int i = 0; i < p; ++i)
            EXPECT_LT(rel(grown.ctx.xy_swept[grown.ctx.joint_solution_offset + i], mem.xy_swept[p * (p + 1) / 2 + i]),
                      1e-12);
    }
}

TEST(SweptObjective, SleepStudyRandomEffectSolutions) {
    std::map<std::string, double> ref;
    std::ifstream in("tests/data/sleep_reference.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        const size_t comma = line.find(',');
        std::string key = line.substr(0, comma);
        key.erase(std::remove(key.begin(), key.end(), '"'), key.end());
        ref[key] = std::stod(line.substr(comma + 1));
    }
    ASSERT_FALSE(ref.empty());
    DenseModel m = sleep_model("tests/data");
    m.theta = {ref.at("reml_g11"), ref.at("reml_g21"), ref.at("reml_g22"), ref.at("reml_sigma2")};
    EngineEnv env(m, true);
    joint_layout(env);
    std::vector<double> fixed(2), re(36);
    env.ctx.fixed_solution = fixed.data();
    env.ctx.re_solution = re.data();
    env.optim.normal_linear_fit = 1;
    ASSERT_EQ(lmm_objective_swept(&env.ctx), 0);
    const double n = 180, p = 2;
    const double crit = (n - p) * 1.8378770664093453 + env.terms.logdet_v + env.terms.logdet_fixed +
                        env.terms.resid_quad;
    EXPECT_NEAR(crit, ref.at("reml_crit"), 1e-6);
    EXPECT_NEAR(fixed[0], ref.at("reml_b0"), 1e-6);
    EXPECT_NEAR(fixed[1], ref.at("reml_b1"), 1e-7);
    char key[32];
    for (int s = 0; s < 18; ++s)
        for (int k = 0; k < 2; ++k) {
            std::snprintf(key, sizeof key, "reml_u%02d_%d", s, k);
            EXPECT_NEAR(re[s * 2 + k], ref.at(key), 1e-6) << key;
        }
}

int g_swept_loads = 0;
int32_t (*g_swept_load)(PelFitContext*, int32_t) = nullptr;
int32_t counting_swept_load(PelFitContext* ctx, int32_t i) {
    ++g_swept_loads;
    return g_swept_load(ctx, i);
}

// After an evaluation from the subjects' cross-products (mode 1 with a
// SUBJECT= effect, the cross-products kept in memory; mode 2 with R of
// parameters of its own, formed from the rows at each evaluation), the
// whole joint matrix is assembled from each subject's cross-products with
// its random effects absorbed on its own: every element of the swept matrix
// (the generalized inverse of the joint equations and the solutions), the
// terms and the linear fit's solutions equal those of the sweep of the whole
// matrix formed from the rows, 1e-10; from kept cross-products no subject is
// loaded. A G that cannot be inverted is left to the whole sweep.
TEST(SweptObjective, AssembledFromTheSubjectsCrossProducts) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const DenseModel m = small_model(c.g, c.r, c.q, 7);
        EngineEnv ref(m, c.restricted), env(m, c.restricted);
        joint_layout(ref);
        const int64_t N = ref.ctx.joint_order;
        std::vector<double> fixed(size_t(m.p), 0.25), re(size_t(N - m.p), 0.0);
        std::vector<double> fixed_ref(size_t(m.p)), re_ref(size_t(N - m.p));
        env.ctx.fixed_solution = fixed.data();
        env.ctx.re_solution = re.data();
        env.ctx.re_solution_length = N - m.p;
        ref.ctx.fixed_solution = fixed_ref.data();
        ref.ctx.re_solution = re_ref.data();
        ref.ctx.re_solution_length = N - m.p;
        env.optim.normal_linear_fit = ref.optim.normal_linear_fit = 1;
        env.ctx.has_subject_effect = 1;
        const bool r_side = c.r == kRAR1;
        env.ctx.processing_mode = r_side ? 2 : 1;
        env.ctx.processing_submode = r_side ? 3 : 1;
        env.ctx.r_param_count = m.r_params() * (r_side ? 1 : 0);
        ASSERT_EQ(env.objective_status(), 0);
        EXPECT_EQ(env.ctx.pass_kind, 1);
        if (r_side) env.ctx.pass_kind = 2;  // after a derivative pass over R's blocks
        ASSERT_EQ(lmm_objective_swept(&ref.ctx), 0);
        g_swept_load = env.calls.load_subject;
        env.calls.load_subject = counting_swept_load;
        g_swept_loads = 0;
        ASSERT_EQ(lmm_objective_swept(&env.ctx), 0);
        EXPECT_EQ(g_swept_loads, r_side ? int(m.subjects.size()) : 0);
        ASSERT_EQ(env.ctx.joint_order, N);
        double scale = 1.0;
        for (int64_t i = 0; i < ref.ctx.joint_packed_size; ++i) scale = std::max(scale, std::fabs(ref.ctx.xy_swept[i]));
        for (int64_t i = 0; i < ref.ctx.joint_packed_size; ++i)
            EXPECT_NEAR(env.ctx.xy_swept[i], ref.ctx.xy_swept[i], 1e-10 * scale) << i;
        EXPECT_LT(rel(env.terms.resid_quad, ref.terms.resid_quad), 1e-10);
        EXPECT_LT(rel(env.terms.logdet_v, ref.terms.logdet_v), 1e-10);
        EXPECT_LT(rel(env.terms.logdet_fixed, ref.terms.logdet_fixed), 1e-10);
        for (int j = 0; j < m.p; ++j) EXPECT_LT(rel(fixed[size_t(j)], fixed_ref[size_t(j)]), 1e-10) << j;
        for (int64_t j = 0; j < N - m.p; ++j) EXPECT_NEAR(re[size_t(j)], re_ref[size_t(j)], 1e-10) << j;
        EXPECT_EQ(last_fixed_solution(&env.ctx), env.ctx.xy_swept + env.ctx.joint_solution_offset);
        EXPECT_EQ(assemble_joint_from_rows(&env.ctx), 0);
        env.ctx.fixed_solution = nullptr;
        env.ctx.re_solution = nullptr;
        ref.ctx.fixed_solution = nullptr;
        ref.ctx.re_solution = nullptr;
    }
    // A variance at 0: G^-1 does not exist and the assembly leaves the
    // matrix to the whole sweep, which fails it as before.
    DenseModel m = small_model(kGVC, kRScaled, 2, 7);
    m.theta[0] = 0.0;
    EngineEnv env(m, true);
    EXPECT_EQ(assemble_joint_from_rows(&env.ctx), kEngineRetryInMemory);
}

TEST(SweptObjective, FailuresAndEmptySubjects) {
    // A subject without rows adds nothing: the terms equal the explicit-V ones
    // (small_model has one) — covered above; an R that is not positive
    // definite fails the route.
    EngineEnv env(small_model(kGUN, kRAR1, 2, 7), true);
    joint_layout(env);
    std::vector<double> t = env.model.theta;
    t.back() = 1.5;  // |rho| > 1: R not positive definite
    env.set_theta(t);
    EXPECT_EQ(lmm_objective_swept(&env.ctx), kEngineInternal);
    EXPECT_EQ(env.ctx.single_obs_mode, 0);
}

}  // namespace

namespace {

// The per-subject route (q-order terms, no V formed) against the explicit-V
// route: same gradient and Hessian, observed and expected, REML and ML; a
// model with R-side parameters falls back to the explicit route.
TEST(SubjectRoute, SameDerivativesAsExplicitV) {
    struct Row {
        GType g;
        RType r;
        int q;
        bool profiled;
    } rows[] = {{kGVC, kRScaled, 2, true}, {kGUN, kRScaled, 2, true}, {kGCS, kRScaled, 3, true},
                {kGUN, kRAR1, 2, false}};
    for (const Row& row : rows)
        for (bool restricted : {true, false})
            for (int scoring : {0, 1}) {
                SCOPED_TRACE(testing::Message() << row.g << " " << row.r << " reml " << restricted
                                                << " scoring " << scoring);
                DenseModel m = small_model(row.g, row.r, row.q, 7);
                if (row.profiled) {
                    m.profiled = true;
                    m.theta.pop_back();
                }
                EngineEnv mem(m, restricted), sub(m, restricted);
                sub.ctx.processing_mode = 1;
                mem.ctx.scoring = sub.ctx.scoring = scoring;
                const std::vector<double> gm = mem.gradient(), gs = sub.gradient();
                const std::vector<double> hm = mem.hessian(), hs = sub.hessian();
                for (size_t i = 0; i < gm.size(); ++i)
                    EXPECT_NEAR(gs[i], gm[i], 1e-10 * std::max(1.0, std::fabs(gm[i])));
                for (size_t i = 0; i < hm.size(); ++i)
                    EXPECT_NEAR(hs[i], hm[i], 1e-10 * std::max(1.0, std::fabs(hm[i])));
                EXPECT_EQ(sub.ctx.pass_kind, row.profiled ? 1 : 0);
            }
}

}  // namespace

namespace {

// One model and one point through every objective route it admits: explicit
// V, subject cross-products with the random effects absorbed, and the whole
// joint matrix give the same terms.
TEST(ObjectiveRoutes, EveryRouteGivesTheSameTerms) {
    struct Row {
        GType g;
        RType r;
        int q;
    } rows[] = {{kGVC, kRScaled, 2}, {kGUN, kRAR1, 2}, {kGCS, kRScaled, 3}};
    for (const Row& row : rows)
        for (bool restricted : {true, false}) {
            SCOPED_TRACE(testing::Message() << row.g << " " << row.r << " reml " << restricted);
            DenseModel m = small_model(row.g, row.r, row.q, 5);
            EngineEnv mem(m, restricted), sub(m, restricted), sw(m, restricted);
            ASSERT_EQ(mem.objective_status(), 0);
            sub.ctx.processing_mode = 1;
            ASSERT_EQ(sub.objective_status(), 0);
            EXPECT_EQ(sub.ctx.pass_kind, 1);
            joint_layout(sw);
            ASSERT_EQ(lmm_objective_swept(&sw.ctx), 0);
            for (EngineEnv* e : {&sub, &sw}) {
                EXPECT_LT(rel(e->terms.resid_quad, mem.terms.resid_quad), 1e-10);
                EXPECT_LT(rel(e->terms.logdet_v, mem.terms.logdet_v), 1e-10);
                EXPECT_LT(rel(e->terms.logdet_fixed, mem.terms.logdet_fixed), 1e-10);
            }
            for (int i = 0; i < 5; ++i) EXPECT_LT(rel(sub.xy_swept[i], mem.xy_swept[i]), 1e-10);
            // A G that cannot be inverted is retried with V formed.
            EngineEnv retry(m, restricted);
            retry.ctx.processing_mode = 3;
            retry.calls.g_inverse = [](PelFitContext*, double*, double*) { return int32_t{1}; };
            ASSERT_EQ(retry.objective_status(), 0);
            EXPECT_EQ(retry.ctx.pass_kind, 0);
            EXPECT_LT(rel(retry.terms.resid_quad, mem.terms.resid_quad), 1e-12);
        }
}

}  // namespace

namespace {

// Work blocks not asked to be zeroed may hold anything: what an earlier
// sweep's pivot marks left (every byte the mark of a swept pivot) or bytes
// that read as NaN. The terms, gradient and Hessian of the explicit-V and
// subject routes are those of clean blocks.
TEST(ObjectiveRoutes, LeftoverBytesInWorkBlocksChangeNothing) {
    struct Row {
        GType g;
        RType r;
        int q;
    } rows[] = {{kGVC, kRScaled, 2}, {kGUN, kRScaled, 2}, {kGCS, kRScaled, 3}};
    for (const Row& row : rows)
        for (int mode : {0, 1})
            for (uint8_t byte : {uint8_t('1'), uint8_t(0xFF)}) {
                SCOPED_TRACE(testing::Message() << row.g << " mode " << mode << " byte " << int(byte));
                DenseModel m = small_model(row.g, row.r, row.q, 5);
                EngineEnv clean(m, true), dirty(m, true);
                clean.ctx.processing_mode = dirty.ctx.processing_mode = mode;
                dirty.pool.dirty = 1;
                dirty.pool.dirty_byte = byte;
                ASSERT_EQ(clean.objective_status(), 0);
                ASSERT_EQ(dirty.objective_status(), 0);
                EXPECT_EQ(dirty.terms.resid_quad, clean.terms.resid_quad);
                EXPECT_EQ(dirty.terms.logdet_v, clean.terms.logdet_v);
                EXPECT_EQ(dirty.terms.logdet_fixed, clean.terms.logdet_fixed);
                const std::vector<double> gc = clean.gradient(), gd = dirty.gradient();
                const std::vector<double> hc = clean.hessian(), hd = dirty.hessian();
                EXPECT_EQ(gd, gc);
                EXPECT_EQ(hd, hc);
            }
}

}  // namespace
