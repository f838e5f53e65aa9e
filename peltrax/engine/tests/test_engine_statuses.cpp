// Statuses and messages of the linearised engine: modes outside the table,
// subjects whose V is not positive definite, fixed-effects columns that
// become singular, rounding-level residual forms, and storage failures.
#include <cmath>
#include <limits>

#include "peltrax/engine/tests/engine_fixture.h"

using namespace peng_test;
using namespace ovr::peltrax;

namespace {

DenseModel base() { return small_model(kGUN, kRScaled, 2, 11); }

TEST(EngineStatuses, ProcessingModes) {
    struct Row {
        int32_t mode;
        int32_t status;
    } rows[] = {{-1, 0}, {5, kEngineInternal}, {7, kEngineInternal}, {-2, kEngineInternal}};
    for (const Row& r : rows) {
        EngineEnv env(base(), true);
        env.ctx.processing_mode = r.mode;
        EXPECT_EQ(env.objective_status(), r.status) << "mode " << r.mode;
    }
    // The other modes give the same criterion: 1 and 3 through the subjects'
    // cross-products, 2 and 4 with V formed.
    EngineEnv a(base(), true);
    const double ca = a.criterion();
    for (int32_t mode : {1, 2, 3, 4}) {
        EngineEnv b(base(), true);
        b.ctx.processing_mode = mode;
        EXPECT_NEAR(b.criterion(), ca, 1e-12 * std::fabs(ca)) << "mode " << mode;
    }
}

TEST(EngineStatuses, SubjectMessageOncePerFit) {
    EngineEnv env(base(), true);
    env.fail_subject = 2;
    env.optim.iteration = 4;
    EXPECT_EQ(env.objective_status(), kEngineNotPositiveDefinite);
    EXPECT_EQ(env.objective_status(), kEngineNotPositiveDefinite);
    ASSERT_EQ(env.messages.size(), 1u);
    EXPECT_EQ(env.messages[0].number, kMsgVNotPd);
    EXPECT_EQ(env.messages[0].value, 5);
    EXPECT_EQ(env.messages[0].text, "Subject 3");
    // A doubly iterative fit names its iteration with the other text.
    EngineEnv pseudo(base(), true);
    pseudo.fail_subject = 0;
    pseudo.optim.pseudo_data_fit = 1;
    EXPECT_EQ(pseudo.objective_status(), kEngineNotPositiveDefinite);
    ASSERT_EQ(pseudo.messages.size(), 1u);
    EXPECT_EQ(pseudo.messages[0].number, kMsgVNotPdPseudo);
    // Without subject messages the status stays.
    EngineEnv quiet(base(), true);
    quiet.fail_subject = 0;
    quiet.ctx.subject_messages = 0;
    EXPECT_EQ(quiet.objective_status(), kEngineNotPositiveDefinite);
    EXPECT_TRUE(quiet.messages.empty());
    // The objective keeps its last good parameters after a failure.
    EXPECT_EQ(quiet.objective_params[0], 0.0);
}

// A trial point of the optimiser's step fails the same way but quietly (the
// step is cut short); the message waits for a point that is no trial.
TEST(EngineStatuses, TrialPointFailsQuietly) {
    EngineEnv env(base(), true);
    env.fail_subject = 2;
    OptimizerProblem problem{};
    problem.trial_point = 1;
    env.ctx.optimizer.problem = &problem;
    EXPECT_EQ(env.objective_status(), kEngineNotPositiveDefinite);
    EXPECT_TRUE(env.messages.empty());
    problem.trial_point = 0;
    EXPECT_EQ(env.objective_status(), kEngineNotPositiveDefinite);
    ASSERT_EQ(env.messages.size(), 1u);
    EXPECT_EQ(env.messages[0].number, kMsgVNotPd);
    env.ctx.optimizer.problem = nullptr;
}

TEST(EngineStatuses, DerivativePassesStopAtAnUninvertedV) {
    for (int request : {2, 3}) {
        EngineEnv env(base(), true);
        ASSERT_EQ(env.objective_status(), 0);
        env.fail_subject = 3;  // V fails after the objective succeeded
        int32_t st = -1;
        if (request == 2) {
            env.gradient(&st);
        } else {
            env.hessian(&st);
        }
        EXPECT_EQ(st, request == 2 ? kEngineGradientFailed : kEngineHessianFailed);
        ASSERT_EQ(env.messages.size(), 1u);
        EXPECT_EQ(env.messages[0].number, kMsgVNotPd);
    }
}

TEST(EngineStatuses, SingularFixedColumns) {
    // A third column equal to the sum of the first two.
    DenseModel m = base();
    m.p = 3;
    for (Subject& s : m.subjects) {
        std::vector<double> X;
        for (int a = 0; a < s.n; ++a) {
            X.push_back(s.X[a * 2]);
            X.push_back(s.X[a * 2 + 1]);
            X.push_back(s.X[a * 2] + s.X[a * 2 + 1]);
        }
        s.X = X;
    }
    {
        EngineEnv env(m, true);
        EXPECT_EQ(env.objective_status(), kEngineSingular);
        ASSERT_EQ(env.messages.size(), 1u);
        EXPECT_EQ(env.messages[0].number, kMsgFixedColumnSingular);
        EXPECT_EQ(env.messages[0].value, 3);
    }
    {
        // A column the design already found dependent: no message, success,
        // and the log determinant covers the two columns taken.
        EngineEnv env(m, true);
        char mask[] = {'1', '1', '0'};
        env.ctx.fixed_pivot_mask = mask;
        EXPECT_EQ(env.objective_status(), 0);
        EXPECT_TRUE(env.messages.empty());
        DenseModel two = base();
        EngineEnv ref(two, true);
        ASSERT_EQ(ref.objective_status(), 0);
        EXPECT_NEAR(env.terms.logdet_fixed, ref.terms.logdet_fixed, 1e-10);
        EXPECT_NEAR(env.terms.resid_quad, ref.terms.resid_quad, 1e-9);
    }
    {
        // A multinomial model reports once, without a column.
        EngineEnv env(m, true);
        env.ctx.dist = kDistMultinomial;
        EXPECT_EQ(env.objective_status(), kEngineSingular);
        ASSERT_EQ(env.messages.size(), 1u);
        EXPECT_EQ(env.messages[0].number, kMsgMultinomialSingular);
    }
}

TEST(EngineStatuses, NoFixedEffectsGivesPlainQuadraticForm) {
    DenseModel m = base();
    m.p = 0;
    for (Subject& s : m.subjects) s.X.clear();
    EngineEnv env(m, true);
    ASSERT_EQ(env.objective_status(), 0);
    EXPECT_EQ(env.terms.logdet_fixed, 0.0);
    EXPECT_NEAR(env.criterion(), reference_criterion(env.model, true), 1e-10 * 100);
    int32_t st = -1;
    env.gradient(&st);
    EXPECT_EQ(st, 0);
}

TEST(EngineStatuses, StorageFailureIsReported) {
    EngineEnv env(base(), true);
    env.pool.fail_after = 0;
    EXPECT_EQ(env.objective_status(), kEngineNoStorage);
    EngineEnv g(base(), true);
    ASSERT_EQ(g.objective_status(), 0);
    g.pool.fail_after = 1;
    int32_t st = -1;
    g.hessian(&st);
    EXPECT_EQ(st, kEngineNoStorage);
    EXPECT_EQ(g.pool.live, 0);
}

TEST(EngineStatuses, StaleParametersAreReevaluated) {
    EngineEnv env(base(), true);
    ASSERT_EQ(env.objective_status(), 0);
    const double q0 = env.terms.resid_quad;
    std::vector<double> t = env.model.theta;
    t[0] *= 2.0;
    env.set_theta(t);
    env.gradient();
    // The gradient pass evaluated the objective at the new parameters first.
    EXPECT_NE(env.terms.resid_quad, q0);
    EXPECT_EQ(env.objective_params, env.params);
    EngineEnv fresh(env.model, true);
    EXPECT_NEAR(fresh.criterion(), reference_criterion(env.model, true), 1e-8);
    EXPECT_NEAR(env.terms.resid_quad, fresh.terms.resid_quad, 1e-10 * fresh.terms.resid_quad);
}

// The set-up of a restricted derivative pass leaves the factor L of
// (X'V^-1X)^- in the fixed-effects block of xy_store (state 2; L L' equals
// the generalized inverse the objective left in the solution store) and the
// fixed-effects solution in place. When the parameters moved and the
// objective evaluated again fails, the parameters of the last evaluation are
// poisoned, so that the next pass evaluates afresh.
TEST(EngineStatuses, DerivativePassSetUp) {
    EngineEnv env(base(), true);
    ASSERT_EQ(env.objective_status(), 0);
    const int p = env.model.p;
    const std::vector<double> inverse(env.xy_swept.begin(), env.xy_swept.begin() + p * (p + 1) / 2);
    const std::vector<double> b(env.xy_store.begin() + p * (p + 1) / 2, env.xy_store.begin() + p * (p + 1) / 2 + p);
    EXPECT_EQ(env.ctx.xy_store_state, 1);
    int32_t status = -1;
    env.gradient(&status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(env.ctx.xy_store_state, 2);
    const double* L = env.xy_store.data();
    for (int i = 0; i < p; ++i)
        for (int j = 0; j <= i; ++j) {
            double x = 0.0;
            for (int k = 0; k <= j; ++k) x += L[i * (i + 1) / 2 + k] * L[j * (j + 1) / 2 + k];
            EXPECT_NEAR(x, inverse[size_t(i * (i + 1) / 2 + j)], 1e-12 * (1.0 + std::fabs(x))) << i << " " << j;
        }
    for (int i = 0; i < p; ++i) EXPECT_EQ(env.xy_store[size_t(p * (p + 1) / 2 + i)], b[size_t(i)]);
    std::vector<double> t = env.model.theta;
    t[0] *= 1.5;
    env.set_theta(t);
    env.fail_v = true;
    env.gradient(&status);
    EXPECT_EQ(status, kEngineGradientFailed);
    for (double v : env.objective_params) EXPECT_EQ(v, -std::numeric_limits<double>::max());
    env.fail_v = false;
    env.gradient(&status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(env.objective_params, env.params);
}

}  // namespace

namespace {

struct Records {
    std::vector<std::vector<double>> rows;
    int fail_at = -1;
};
Records* g_records = nullptr;

int32_t keep_record(PelFitContext*, HostUtilFile*, const void* record, int64_t bytes) {
    if (static_cast<int>(g_records->rows.size()) == g_records->fail_at) return kEngineFileFailed;
    const double* v = static_cast<const double*>(record);
    g_records->rows.emplace_back(v, v + bytes / 8);
    return 0;
}

TEST(EngineStatuses, SubjectGradientRecordsSumToTheGradient) {
    for (bool profiled : {false, true}) {
        SCOPED_TRACE(profiled ? "profiled" : "plain");
        DenseModel m = base();
        if (profiled) {
            m.profiled = true;
            m.theta.pop_back();
        }
        EngineEnv env(m, true);
        Records rec;
        g_records = &rec;
        const int32_t c = env.model.params();
        std::vector<double> buffer(static_cast<size_t>(c + 3), 0.0);
        SubjectGradientSpec spec{buffer.data(), c + 2, buffer.data(), 8 * (c + 3), 0, nullptr};
        env.ctx.subject_gradient_spec = &spec;
        env.ctx.subject_gradients = 1;
        env.ctx.profiled_param_count = profiled ? 1 : 0;
        env.calls.write_record = keep_record;
        int32_t st = -1;
        const std::vector<double> g = env.gradient(&st);
        ASSERT_EQ(st, 0);
        // One record per subject with rows (one of the five has none).
        ASSERT_EQ(rec.rows.size(), 4u);
        EXPECT_EQ(spec.records_written, 4);
        for (int j = 0; j < c; ++j) {
            double s = 0.0;
            for (const auto& r : rec.rows) s += r[j];
            EXPECT_NEAR(s, g[j], 1e-10 * std::max(1.0, std::fabs(g[j])));
        }
        for (const auto& r : rec.rows) {
            // The profiled parameter's slot holds 0; slots beyond stay missing.
            if (profiled) {
                EXPECT_EQ(r[c], 0.0);
            } else {
                EXPECT_TRUE(std::isnan(r[c + 1]));
            }
            EXPECT_TRUE(std::isnan(r[c + 2]) || r[c + 2] == 0.0);
        }
    }
    // A record that cannot be written fails the pass.
    for (int request : {2, 3}) {
        EngineEnv env(base(), true);
        Records rec;
        rec.fail_at = 2;
        g_records = &rec;
        std::vector<double> buffer(8, 0.0);
        SubjectGradientSpec spec{buffer.data(), 4, buffer.data(), 64, 0, nullptr};
        env.ctx.subject_gradient_spec = &spec;
        env.ctx.subject_gradients = 1;
        env.calls.write_record = keep_record;
        int32_t st = -1;
        if (request == 2) {
            env.gradient(&st);
        } else {
            env.hessian(&st);
        }
        EXPECT_EQ(st, request == 2 ? kEngineGradientFailed : kEngineHessianFailed);
        EXPECT_EQ(spec.records_written, 2);
    }
}

}  // namespace

namespace {

EngineEnv* g_block_env = nullptr;

// All rows in one subject, read as sub-subject blocks of three rows.
int32_t three_row_blocks(PelFitContext*, int32_t) {
    return (g_block_env->model.subjects[0].n + 2) / 3;
}
int32_t select_three(PelFitContext*, int32_t b, int64_t* rows) {
    EngineEnv* e = g_block_env;
    const Subject& s = e->model.subjects[0];
    const int first = 3 * b;
    *rows = std::min(3, s.n - first);
    e->current = 0;
    e->subject.subject_rows = *rows;
    e->subject.subject_response = s.y.data() + first;
    e->subject.subject_x_rows = s.X.data() + first * e->model.p;
    e->subject.subject_z_rows = s.Z.data() + first * e->model.q;
    return 0;
}

DenseModel one_subject() {
    DenseModel m = small_model(kGUN, kRAR1, 2, 13);
    Subject all{0, {}, {}, {}};
    for (const Subject& s : m.subjects) {
        all.n += s.n;
        all.X.insert(all.X.end(), s.X.begin(), s.X.end());
        all.Z.insert(all.Z.end(), s.Z.begin(), s.Z.end());
        all.y.insert(all.y.end(), s.y.begin(), s.y.end());
    }
    m.subjects = {all};
    return m;
}

TEST(EngineStatuses, SingleBlockPassEqualsTheSubjectRoute) {
    const DenseModel m = one_subject();
    EngineEnv plain(m, true), block(m, true);
    g_block_env = &block;
    const int n = m.subjects[0].n;
    std::vector<double> resp(n), xs(n * m.p), zs(n * m.q);
    block.ctx.single_block = 1;
    block.ctx.all_response = resp.data();
    block.ctx.x_all = xs.data();
    block.ctx.z_all = zs.data();
    block.calls.subject_block_list = three_row_blocks;
    block.calls.select_subject_block = select_three;
    EXPECT_NEAR(block.criterion(), plain.criterion(), 1e-12 * std::fabs(plain.criterion()));
    EXPECT_EQ(block.ctx.rows_loaded, n);
    EXPECT_EQ(resp, m.subjects[0].y);
    const std::vector<double> gp = plain.gradient(), gb = block.gradient();
    const std::vector<double> hp = plain.hessian(), hb = block.hessian();
    for (size_t i = 0; i < gp.size(); ++i) EXPECT_NEAR(gb[i], gp[i], 1e-10 * std::max(1.0, std::fabs(gp[i])));
    for (size_t i = 0; i < hp.size(); ++i) EXPECT_NEAR(hb[i], hp[i], 1e-10 * std::max(1.0, std::fabs(hp[i])));
    // V not positive definite: the pass over the blocks stops before using
    // it, for the objective's factor and for the derivatives' inverse alike.
    block.fail_v = true;
    block.optim.subject_message_done = 0;
    EXPECT_EQ(pass_over_subjects(&block.ctx, 7, 1, 1, 0), kEngineNotPositiveDefinite);
    EXPECT_EQ(pass_over_subjects(&block.ctx, 5, 1, 1, 1), kEngineNotPositiveDefinite);
    ASSERT_FALSE(block.messages.empty());
    EXPECT_EQ(block.messages[0].number, kMsgVNotPd);
    int32_t st = -1;
    block.gradient(&st);
    EXPECT_NE(st, 0);
}

}  // namespace
