// Rows kept in utility files: dense and index/value forms, their edge cases,
// file failures, and the work-file objective that forms each subject's
// cross-products once and reads them back at later evaluations.
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "peltrax/engine/tests/engine_fixture.h"

using namespace peng_test;
using namespace ovr::peltrax;

namespace {

// Utility files in memory: bytes, a position, and a count of operations
// after which they fail (negative: never).
struct FakeFile {
    std::vector<char> bytes;
    int64_t at = 0;
    int64_t fail_after = -1;
    bool step() { return fail_after < 0 || fail_after-- > 0; }
};

int32_t fk_seek(HostUtilFile* f, double at) {
    auto* k = reinterpret_cast<FakeFile*>(f);
    if (!k->step()) return 1;
    k->at = static_cast<int64_t>(at);
    return 0;
}
int32_t fk_read(HostUtilFile* f, void* b, int64_t n) {
    auto* k = reinterpret_cast<FakeFile*>(f);
    if (!k->step() || k->at + n > static_cast<int64_t>(k->bytes.size())) return 1;
    std::memcpy(b, k->bytes.data() + k->at, static_cast<size_t>(n));
    k->at += n;
    return 0;
}
int32_t fk_write(HostUtilFile* f, const void* b, int64_t n) {
    auto* k = reinterpret_cast<FakeFile*>(f);
    if (!k->step()) return 1;
    if (k->at + n > static_cast<int64_t>(k->bytes.size())) k->bytes.resize(static_cast<size_t>(k->at + n));
    std::memcpy(k->bytes.data() + k->at, b, static_cast<size_t>(n));
    k->at += n;
    return 0;
}

struct Files {
    explicit Files(EngineEnv& env) {
        for (int i = 0; i < 4; ++i) env.ctx.row_files[i] = reinterpret_cast<HostUtilFile*>(&f[i]);
        env.ctx.work_row_index = &index;
        env.ctx.sparse_threshold = 0.5;
        env.calls.file_seek = fk_seek;
        env.calls.file_read = fk_read;
        env.calls.file_write = fk_write;
    }
    FakeFile f[4];
    WorkRowIndex index{};
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(WorkRows, DenseAndPairForms) {
    EngineEnv env(small_model(kGVC, kRScaled, 1, 1), true);  // p = 2: leading part of 3
    Files files(env);
    const double miss = engine_missing();
    struct Row {
        std::vector<double> row;  // 3 leading values, then the tail
        int32_t form;             // expected: -1 dense, else pairs
    } rows[] = {
        {{1, 2, 3, 4, 5}, -1},
        {{0, 0, 7, 4, 5}, 1},      // two zeros of three: pairs
        {{0, 0, 0, 9, 8}, 0},      // all zero: no pair, the tail only
        {{0, miss, 0, 1, 2}, 1},   // a missing value is a pair
    };
    for (int s = 0; s < 4; ++s) ASSERT_EQ(write_work_row(&env.ctx, 0, rows[s].row.data(), s, 40), 0);
    for (int s = 0; s < 4; ++s) EXPECT_EQ(files.index.row_form_main[s], rows[s].form) << s;
    // Two passes over the subjects read the same rows (subject 0 rewinds).
    for (int pass = 0; pass < 2; ++pass)
        for (int s = 0; s < 4; ++s) {
            std::vector<double> back(5, -1.0);
            ASSERT_EQ(read_work_row(&env.ctx, 0, back.data(), s, 40, 0), 0);
            for (int i = 0; i < 5; ++i) EXPECT_TRUE(same_bits(back[i], rows[s].row[i])) << s << " " << i;
        }
    // A share of zeros equal to the threshold is stored densely.
    env.ctx.sparse_threshold = 2.0 / 3.0;
    const double row[5] = {0, 0, 7, 4, 5};
    ASSERT_EQ(write_work_row(&env.ctx, 0, row, 0, 40), 0);
    EXPECT_EQ(files.index.row_form_main[0], -1);
    // Kind 1 with the pairs kept: the leading part of dst stays as it was.
    env.ctx.sparse_threshold = 0.5;
    ASSERT_EQ(write_work_row(&env.ctx, 1, rows[1].row.data(), 0, 40), 0);
    std::vector<double> dst(5, -3.0);
    ASSERT_EQ(read_work_row(&env.ctx, 1, dst.data(), 0, 40, 1), 0);
    EXPECT_EQ(dst[0], -3.0);
    EXPECT_EQ(dst[2], -3.0);
    EXPECT_EQ(dst[3], 4.0);
    EXPECT_EQ(files.index.pair_values[0], 7.0);
    EXPECT_EQ(files.index.pair_indices[0], 2);
}

TEST(WorkRows, FileFailuresAreReported) {
    for (int op = 0; op < 3; ++op) {
        EngineEnv env(small_model(kGVC, kRScaled, 1, 1), true);
        Files files(env);
        const double row[5] = {0, 0, 7, 4, 5};
        if (op == 0) files.f[kRowFileMain].fail_after = 1;  // the rewind works, the write not
        ASSERT_EQ(write_work_row(&env.ctx, 0, row, 0, 40), op == 0 ? kEngineFileFailed : 0);
        if (op == 0) continue;
        files.f[op == 1 ? kRowFileMain : kRowFileMainIndex].fail_after = 1;
        double back[5];
        EXPECT_EQ(read_work_row(&env.ctx, 0, back, 0, 40, 0), kEngineFileFailed);
    }
}

int g_loads = 0;

TEST(WorkRows, StoredCrossProductsGiveTheSameObjective) {
    for (bool restricted : {true, false}) {
        DenseModel m = small_model(kGUN, kRScaled, 2, 4);
        m.profiled = true;
        m.theta.pop_back();
        EngineEnv env(m, restricted);
        Files files(env);
        env.ctx.processing_mode = 1;
        env.ctx.re_packed_size = 3;
        static EngineCallees base;
        base = env.calls;
        env.calls.load_subject = [](PelFitContext* ctx, int32_t i) {
            ++g_loads;
            return base.load_subject(ctx, i);
        };
        g_loads = 0;
        EngineEnv ref0(m, restricted);
        EXPECT_NEAR(env.criterion(), ref0.criterion(), 1e-10 * std::fabs(ref0.criterion()));
        EXPECT_EQ(env.ctx.rows_ready, 1);
        const int loads = g_loads;
        // New parameters: the stored rows serve, no subject is loaded again.
        std::vector<double> t = env.model.theta;
        t[0] *= 1.7;
        t[1] *= -0.5;
        env.set_theta(t);
        DenseModel m2 = m;
        m2.theta = t;
        EngineEnv ref(m2, restricted);
        const double want = ref.criterion();
        EXPECT_NEAR(env.criterion(), want, 1e-10 * std::fabs(want));
        EXPECT_EQ(g_loads, loads);
        // A row that cannot be read back fails the evaluation.
        files.f[kRowFileMain].fail_after = 2;
        EXPECT_EQ(env.objective_status(), kEngineFileFailed);
    }
}

// The per-subject route without row files, counting the subjects it loads.
EngineCallees g_counted_base;
void per_subject_route_counting_loads(EngineEnv& env) {
    env.ctx.processing_mode = 1;
    env.ctx.re_packed_size = 3;
    g_counted_base = env.calls;
    env.calls.load_subject = [](PelFitContext* ctx, int32_t i) {
        ++g_loads;
        return g_counted_base.load_subject(ctx, i);
    };
}

// The fixed-effects and random-effects solutions (q = 2) about which the
// pseudo-data of env are formed.
struct Solutions {
    explicit Solutions(EngineEnv& env)
        : beta(size_t(env.ctx.fixed_count), 0.25), u(size_t(env.ctx.subject_count) * 2, 0.0) {
        env.ctx.fixed_solution = beta.data();
        env.ctx.re_solution = u.data();
        env.ctx.re_solution_length = int64_t(u.size());
    }
    std::vector<double> beta, u;
};

// The objective, gradient and Hessian of env equal those of ref.
void expect_same_terms(EngineEnv& env, EngineEnv& ref) {
    const double want = ref.criterion();
    EXPECT_NEAR(env.criterion(), want, 1e-10 * std::fabs(want));
    const std::vector<double> g = env.gradient(), gr = ref.gradient();
    const std::vector<double> h = env.hessian(), hr = ref.hessian();
    ASSERT_EQ(g.size(), gr.size());
    ASSERT_EQ(h.size(), hr.size());
    for (size_t j = 0; j < g.size(); ++j) EXPECT_NEAR(g[j], gr[j], 1e-9 * (1.0 + std::fabs(gr[j]))) << j;
    for (size_t j = 0; j < h.size(); ++j) EXPECT_NEAR(h[j], hr[j], 1e-9 * (1.0 + std::fabs(hr[j]))) << j;
}

// Without row files the subjects' cross-products are kept in memory while
// the fixed-effects and random-effects solutions about which the
// pseudo-data were formed stay as they are: the objective, gradient and
// Hessian at new parameters equal the in-memory route's without loading a
// subject again; a moved solution (fixed or random) has every subject's
// rows loaded again, and the terms follow the subjects' new pseudo-data.
TEST(WorkRows, KeptCrossProductsFollowThePseudoData) {
    for (bool restricted : {true, false}) {
        SCOPED_TRACE(restricted);
        DenseModel m = small_model(kGUN, kRScaled, 2, 4);
        m.profiled = true;
        m.theta.pop_back();
        EngineEnv env(m, restricted);
        per_subject_route_counting_loads(env);
        Solutions sol(env);
        std::vector<double>& beta = sol.beta;
        std::vector<double>& u = sol.u;
        auto same_as_in_memory = [&](const DenseModel& model, const std::vector<double>& theta) {
            DenseModel mm = model;
            mm.theta = theta;
            EngineEnv ref(mm, restricted);
            env.set_theta(theta);
            expect_same_terms(env, ref);
        };
        g_loads = 0;
        same_as_in_memory(m, m.theta);
        const int subjects = env.ctx.subject_count;
        EXPECT_EQ(g_loads, subjects);
        std::vector<double> t = m.theta;
        t[0] *= 1.7;
        t[1] *= -0.5;
        same_as_in_memory(m, t);
        EXPECT_EQ(g_loads, subjects);
        // New pseudo-data come with a moved fixed-effects solution, and then
        // with a moved random-effects solution of one subject.
        for (int step = 0; step < 2; ++step) {
            for (double& y : env.model.subjects[0].y) y += 0.5;
            if (step == 0) beta[0] = 0.5;
            else u[1] = -0.3;
            same_as_in_memory(env.model, t);
            EXPECT_EQ(g_loads, subjects * (2 + step));
        }
        // A gradient asked for at new parameters evaluates the objective of
        // its own route first, from the kept cross-products.
        std::vector<double> t2 = t;
        t2[2] *= 1.3;
        DenseModel m2 = env.model;
        m2.theta = t2;
        EngineEnv ref(m2, restricted);
        env.set_theta(t2);
        const std::vector<double> g = env.gradient(), gr = ref.gradient();
        ASSERT_EQ(g.size(), gr.size());
        for (size_t j = 0; j < g.size(); ++j) EXPECT_NEAR(g[j], gr[j], 1e-9 * (1.0 + std::fabs(gr[j]))) << j;
        EXPECT_EQ(g_loads, subjects * 3);
        EXPECT_EQ(env.ctx.pass_kind, 1);
        env.ctx.fixed_solution = nullptr;
        env.ctx.re_solution = nullptr;
    }
}

// With too little memory for the subjects' cross-products they go to the row
// files, written once per pseudo-data and read back in subject order: the
// objective, gradient and Hessian equal the in-memory route's at every
// parameter and pseudo-data, no subject is loaded again while the
// pseudo-data stay, a moved solution has every subject loaded (and its row
// rewritten) again, and a row that cannot be read back fails the evaluation
// with the file status. With the memory the files stay empty.
TEST(WorkRows, CrossProductsGoToTheRowFilesWhenMemoryIsShort) {
    for (int32_t memory : {int32_t{1} << 30, 0}) {
        SCOPED_TRACE(memory);
        g_memory_kb = memory;
        DenseModel m = small_model(kGUN, kRScaled, 2, 4);
        m.profiled = true;
        m.theta.pop_back();
        EngineEnv env(m, true);
        Files files(env);
        per_subject_route_counting_loads(env);
        Solutions sol(env);
        std::vector<double>& beta = sol.beta;
        const int subjects = env.ctx.subject_count;
        auto same_as_in_memory = [&](const std::vector<double>& theta) {
            DenseModel mm = env.model;
            mm.theta = theta;
            EngineEnv ref(mm, true);
            env.set_theta(theta);
            expect_same_terms(env, ref);
        };
        g_loads = 0;
        same_as_in_memory(m.theta);
        EXPECT_EQ(g_loads, subjects);
        EXPECT_EQ(files.f[kRowFileMain].bytes.empty(), memory > 0);
        std::vector<double> t = m.theta;
        t[0] *= 1.7;
        t[1] *= -0.5;
        same_as_in_memory(t);
        EXPECT_EQ(g_loads, subjects);
        for (double& y : env.model.subjects[1].y) y -= 0.75;
        beta[1] = -0.4;
        same_as_in_memory(t);
        EXPECT_EQ(g_loads, 2 * subjects);
        if (memory == 0) {
            files.f[kRowFileMain].fail_after = 2;
            t[0] *= 1.1;
            env.set_theta(t);
            EXPECT_EQ(env.objective_status(), kEngineFileFailed);
        }
        env.ctx.fixed_solution = nullptr;
        env.ctx.re_solution = nullptr;
    }
    g_memory_kb = int32_t{1} << 30;
}

// R with parameters of its own (AR(1)): the block route forms each subject's
// cross-products anew from the inverse factor of its R at every evaluation
// and gives the in-memory route's objective, gradient and Hessian (the
// derivatives run in memory), at the start and at moved parameters, for VC,
// UN and CS G blocks under REML and ML. An R that is not positive definite
// has the evaluation made in memory, which judges V: the same status and the
// same once-per-fit message as the in-memory route.
TEST(WorkRows, BlockRouteWithRSideParameters) {
    for (GType g : {kGVC, kGUN, kGCS}) {
        for (bool restricted : {true, false}) {
            SCOPED_TRACE(std::to_string(int(g)) + (restricted ? " REML" : " ML"));
            DenseModel m = small_model(g, kRAR1, 2, 11);
            EngineEnv env(m, restricted);
            env.ctx.processing_mode = 2;
            env.ctx.processing_submode = 3;
            env.ctx.r_param_count = m.r_params();
            env.ctx.re_packed_size = 3;
            std::vector<double> beta(size_t(env.ctx.fixed_count), 0.25);
            env.ctx.fixed_solution = beta.data();
            for (double rho : {0.45, -0.3, 0.8}) {
                std::vector<double> t = m.theta;
                t.back() = rho;
                t[0] *= 1.0 + rho;
                DenseModel mm = m;
                mm.theta = t;
                EngineEnv ref(mm, restricted);
                env.set_theta(t);
                expect_same_terms(env, ref);
                env.set_theta(t);
                EXPECT_EQ(env.objective_status(), 0);
                EXPECT_EQ(env.ctx.pass_kind, 1);
            }
            std::vector<double> bad = m.theta;
            bad.back() = 1.5;
            DenseModel mb = m;
            mb.theta = bad;
            EngineEnv ref(mb, restricted);
            for (EngineEnv* e : {&env, &ref}) {
                e->messages.clear();
                e->optim.subject_message_done = 0;
                e->optim.pseudo_data_fit = restricted ? 1 : 0;
                for (int k = 0; k < 2; ++k) {
                    e->set_theta(bad);
                    EXPECT_EQ(e->objective_status(), kEngineNotPositiveDefinite);
                }
            }
            ASSERT_EQ(env.messages.size(), 1u);
            ASSERT_EQ(ref.messages.size(), 1u);
            EXPECT_EQ(env.messages[0].number, restricted ? kMsgVNotPdPseudo : kMsgVNotPd);
            EXPECT_EQ(env.messages[0].number, ref.messages[0].number);
            EXPECT_EQ(env.messages[0].text, ref.messages[0].text);
            env.ctx.fixed_solution = nullptr;
        }
    }
}

// A G that cannot be inverted (a variance at 0, a rank-one UN) is absorbed
// through its factor by the per-subject route: the objective, gradient and
// Hessian equal the in-memory route's and no subject is loaded again for the
// derivatives; a G with a negative direction is evaluated in memory.
TEST(WorkRows, SingularGIsAbsorbedThroughItsFactor) {
    struct Case {
        const char* name;
        GType g;
        std::vector<double> theta;
        bool in_memory;
    } cases[] = {
        {"VC, one variance 0", kGVC, {0.0, 0.8}, false},
        {"VC, both variances 0", kGVC, {0.0, 0.0}, false},
        {"UN of rank one", kGUN, {1.0, 1.0, 1.0}, false},
        {"VC with a small negative variance", kGVC, {-0.05, 0.8}, true},
    };
    for (const Case& c : cases) {
        for (bool restricted : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (restricted ? ", REML" : ", ML"));
            DenseModel m = small_model(c.g, kRScaled, 2, 4);
            m.profiled = true;
            m.theta = c.theta;
            EngineEnv ref(m, restricted);
            EngineEnv env(m, restricted);
            per_subject_route_counting_loads(env);
            std::vector<double> beta(size_t(env.ctx.fixed_count), 0.25);
            env.ctx.fixed_solution = beta.data();
            g_loads = 0;
            expect_same_terms(env, ref);
            if (!c.in_memory) {
                EXPECT_EQ(g_loads, env.ctx.subject_count);
            } else {
                EXPECT_GT(g_loads, env.ctx.subject_count);
            }
            env.ctx.fixed_solution = nullptr;
        }
    }
}

}  // namespace

// The derivatives of fits whose R has parameters of its own run over each
// subject's rows whitened by the inverse factor of R, with q-order Woodbury
// terms in place of V: the gradient and the Hessian (observed and expected,
// REML and ML, scale profiled or not, a masked parameter) equal the
// in-memory route's, which forms and inverts each V; the pass is the route's
// own (no fall-back) in both modes of R-side parameters (4 as 2), and a
// model without G blocks gets the plain sums over R's blocks.
TEST(WorkRows, BlockRouteDerivativesEqualTheInMemoryRoute) {
    struct Case {
        GType g;
        bool profiled;
        bool scoring;
        int masked;  // position masked '0', or -1
    };
    const Case cases[] = {{kGVC, false, false, -1}, {kGUN, false, false, -1}, {kGCS, false, false, -1},
                          {kGUN, true, false, -1},  {kGCS, false, true, -1},  {kGUN, true, true, -1},
                          {kGVC, false, false, 1},  {kGNone, false, false, -1}, {kGNone, true, false, -1}};
    for (const Case& k : cases) {
        for (bool restricted : {true, false}) {
            const int32_t mode = restricted == k.scoring ? 4 : 2;
            SCOPED_TRACE("mode " + std::to_string(mode) + " G " + std::to_string(int(k.g)) +
                         (k.profiled ? " profiled" : "") +
                         (k.scoring ? " scoring" : "") + " masked " + std::to_string(k.masked) +
                         (restricted ? " REML" : " ML"));
            DenseModel m = small_model(k.g, kRAR1, 2, 23);
            if (k.profiled) {
                m.profiled = true;
                m.theta.erase(m.theta.end() - 2);
            }
            std::vector<double> t = m.theta;
            t.back() = 0.55;
            m.theta = t;
            EngineEnv env(m, restricted), ref(m, restricted);
            std::string mask(size_t(m.params()), '1');
            if (k.masked >= 0) {
                mask[size_t(k.masked)] = '0';
            }
            for (EngineEnv* e : {&env, &ref}) {
                e->ctx.scoring = k.scoring ? 1 : 0;
                e->ctx.deriv_mask = mask.data();
                e->ctx.r_param_count = m.r_params();
            }
            env.ctx.processing_mode = mode;
            env.ctx.processing_submode = mode == 2 ? 3 : 7;
            const double want = ref.criterion();
            EXPECT_NEAR(env.criterion(), want, 1e-10 * std::fabs(want));
            const std::vector<double> g = env.gradient();
            EXPECT_EQ(env.ctx.pass_kind, 2);
            const std::vector<double> h = env.hessian();
            EXPECT_EQ(env.ctx.pass_kind, 2);
            const std::vector<double> gr = ref.gradient(), hr = ref.hessian();
            EXPECT_EQ(ref.ctx.pass_kind, 0);
            double gscale = 1.0, hscale = 1.0;
            for (double v : gr) gscale = std::max(gscale, std::fabs(v));
            for (double v : hr) hscale = std::max(hscale, std::fabs(v));
            for (size_t j = 0; j < g.size(); ++j) EXPECT_NEAR(g[j], gr[j], 1e-10 * gscale) << j;
            for (size_t j = 0; j < h.size(); ++j) EXPECT_NEAR(h[j], hr[j], 1e-10 * hscale) << j;
            if (k.masked >= 0) {
                EXPECT_EQ(g[size_t(k.masked)], 0.0);
            }
            env.ctx.deriv_mask = nullptr;
            ref.ctx.deriv_mask = nullptr;
        }
    }
}

namespace {

int32_t g_runs = 0;
int32_t counting_runner(ThreadRunSpec* spec) {
    ++g_runs;
    return local_runner(spec);
}

}  // namespace

// The models of the per-subject route with kept cross-products: a profiled
// scale, R = I, the pseudo-data about beta = 0.25 and u = 0; the memory the
// host reports (kilobytes) decides whether they stay in memory or go to the
// row files.
struct KeptModel {
    const char* name;
    GType g;
    int q;
};
const KeptModel kKeptModels[] = {{"UN q=2", kGUN, 2}, {"VC q=1", kGVC, 1}, {"CS q=3", kGCS, 3}};

DenseModel kept_model(const KeptModel& c) {
    DenseModel m = small_model(c.g, kRScaled, c.q, 9);
    m.profiled = true;
    m.theta.pop_back();
    return m;
}

struct KeptFit {
    KeptFit(const KeptModel& c, int32_t memory)
        : model((g_memory_kb = memory, kept_model(c))), env(model, true), files(env) {
        per_subject_route_counting_loads(env);
        env.ctx.re_packed_size = c.q * (c.q + 1) / 2;
        beta.assign(size_t(env.ctx.fixed_count), 0.25);
        u0.assign(size_t(env.ctx.subject_count) * c.q, 0.0);
        env.ctx.fixed_solution = beta.data();
        env.ctx.re_solution = u0.data();
        env.ctx.re_solution_length = int64_t(u0.size());
    }
    DenseModel model;
    EngineEnv env;
    Files files;
    std::vector<double> beta, u0;
};

// The random-effects solutions from the subjects' kept cross-products,
// spread over chunks (the main thread reads each subject's cross-products,
// the workers solve): to the bit those of the serial form, whether the
// cross-products are kept in memory or in the row files, for every chunk
// size (subjects split over fills, a subject without rows among them); each
// subject is read once per pass, the run takes place, and the chunks'
// buffers are given back.
TEST(WorkRows, ThreadedSolutionsFromCrossProductsEqualTheSerialOnes) {
    for (const KeptModel& c : kKeptModels)
        for (int32_t memory : {int32_t{1} << 30, 0}) {
            SCOPED_TRACE(std::string(c.name) + (memory == 0 ? ", row files" : ", memory"));
            KeptFit fit(c, memory);
            EngineEnv& env = fit.env;
            const DenseModel& m = fit.model;
            Files& files = fit.files;
            (void)files;
            std::vector<double>& u0 = fit.u0;
            ASSERT_EQ(env.objective_status(), 0);
            ASSERT_NE(env.subject.crossproducts, nullptr);
            const std::vector<double> b = {1.9, 0.45};
            std::vector<double> serial(u0.size(), -7.0);
            ASSERT_EQ(re_solutions_from_crossproducts(&env.ctx, b.data(), serial.data(), int64_t(serial.size())), 0);
            // In the row files each subject with rows has its swept block in
            // "UTWTRS", which the solutions read.
            const size_t qq = size_t(c.q * (c.q + 1) / 2);
            EXPECT_EQ(files.f[kRowFileSwept].bytes.size(), memory == 0 ? 4 * qq * 8 : 0u);
            // Independent truth: (G^-1 + Z'R^-1Z)^-1 Z'R^-1 (y - X b) = G Z'V^-1 (y - X b).
            for (int32_t s = 0; s < env.ctx.subject_count; ++s) {
                const Subject& sub = m.subjects[size_t(s)];
                if (sub.n == 0) continue;
                const std::vector<double> V = m.v(sub);
                std::vector<double> e(size_t(sub.n));
                for (int a = 0; a < sub.n; ++a) e[size_t(a)] = sub.y[size_t(a)] - sub.X[size_t(2 * a)] * b[0] -
                                                                 sub.X[size_t(2 * a + 1)] * b[1];
                // Solve V w = e by Gaussian elimination.
                std::vector<double> A = V, w = e;
                const int n = sub.n;
                for (int k = 0; k < n; ++k)
                    for (int i = k + 1; i < n; ++i) {
                        const double f = A[size_t(i * n + k)] / A[size_t(k * n + k)];
                        for (int j = k; j < n; ++j) A[size_t(i * n + j)] -= f * A[size_t(k * n + j)];
                        w[size_t(i)] -= f * w[size_t(k)];
                    }
                for (int i = n - 1; i >= 0; --i) {
                    double x = w[size_t(i)];
                    for (int j = i + 1; j < n; ++j) x -= A[size_t(i * n + j)] * w[size_t(j)];
                    w[size_t(i)] = x / A[size_t(i * n + i)];
                }
                std::vector<double> G(size_t(c.q * (c.q + 1) / 2));
                ASSERT_EQ(env.calls.g_matrix(&env.ctx, nullptr, G.data()), 0);
                for (int k = 0; k < c.q; ++k) {
                    double want = 0.0;
                    for (int l = 0; l < c.q; ++l) {
                        double zw = 0.0;
                        for (int a = 0; a < n; ++a) zw += sub.Z[size_t(a * c.q + l)] * w[size_t(a)];
                        want += G[size_t(k >= l ? k * (k + 1) / 2 + l : l * (l + 1) / 2 + k)] * zw;
                    }
                    EXPECT_NEAR(serial[size_t(s * c.q + k)], want, 1e-10 * (1.0 + std::fabs(want))) << s << " " << k;
                }
            }
            env.calls.run_threads = counting_runner;
            for (int32_t per_chunk : {0, 1, 7}) {
                SCOPED_TRACE(per_chunk);
                Chunks ch(3, per_chunk);
                env.ctx.obs_chunks = &ch.set;
                const int32_t loads = g_loads;
                const int32_t runs = g_runs;
                std::vector<double> threaded(u0.size(), -7.0);
                ASSERT_EQ(re_solutions_from_crossproducts(&env.ctx, b.data(), threaded.data(),
                                                          int64_t(threaded.size())), 0);
                EXPECT_EQ(g_runs, runs + 1);
                EXPECT_EQ(g_loads, loads);  // the kept cross-products serve
                for (size_t k = 0; k < serial.size(); ++k) EXPECT_TRUE(same_bits(threaded[k], serial[k])) << k;
                for (const ObsChunk& chunk : ch.chunks) {
                    EXPECT_EQ(chunk.buffer, nullptr);
                    EXPECT_EQ(chunk.aux_buffer, nullptr);
                }
                env.ctx.obs_chunks = nullptr;
            }
            env.ctx.fixed_solution = nullptr;
            env.ctx.re_solution = nullptr;
        }
    g_memory_kb = int32_t{1} << 30;
}

namespace {

// One block of 18 rows (no SUBJECT= effect): the rows of small_model's
// subjects together, with the random-effects columns of kind `g` common to
// every row, or (crossed) the indicators of two crossed factors of 3 and 4
// levels with a variance per column.
DenseModel one_block_model(GType g, bool crossed) {
    DenseModel m = small_model(g, kRScaled, crossed ? 1 : (g == kGUN ? 2 : 3), 7);
    m.profiled = true;
    m.theta.pop_back();
    Subject all{0, {}, {}, {}};
    for (const Subject& s : m.subjects) {
        all.n += s.n;
        all.X.insert(all.X.end(), s.X.begin(), s.X.end());
        all.y.insert(all.y.end(), s.y.begin(), s.y.end());
        all.Z.insert(all.Z.end(), s.Z.begin(), s.Z.end());
    }
    if (crossed) {
        m.q = 7;
        m.theta.clear();
        for (int u = 0; u < 7; ++u) m.theta.push_back(0.5 + 0.15 * u);
        all.Z.assign(size_t(all.n) * 7, 0.0);
        for (int a = 0; a < all.n; ++a) {
            all.Z[size_t(a) * 7 + a % 3] = 1.0;
            all.Z[size_t(a) * 7 + 3 + (a * 5) % 4] = 1.0;
        }
    }
    m.subjects = {all};
    return m;
}

// The fixed-effects and random-effects solutions about which the whole
// data's pseudo-data are formed.
struct WholeSolutions {
    explicit WholeSolutions(EngineEnv& env) : beta(size_t(env.ctx.fixed_count), 0.25), u(size_t(env.ctx.re_count), 0.0) {
        env.ctx.fixed_solution = beta.data();
        env.ctx.re_solution = u.data();
        env.ctx.re_solution_length = int64_t(u.size());
    }
    std::vector<double> beta, u;
};

void whole_data_route_counting_loads(EngineEnv& env) {
    per_subject_route_counting_loads(env);
    env.ctx.processing_submode = 2;
}

}  // namespace

// Without a SUBJECT= effect the work-file route forms the whole data's
// cross-products once per pseudo-data, absorbs the fixed effects and keeps
// the absorbed matrix in "UTWTRS" (Z'R^-1Z in "UTWTR"): the objective,
// gradient and Hessian equal the in-memory route's (V of the 18 rows formed
// and factored) to 1e-10 at the start and at moved parameters, where the
// rows are read back and no row is loaded; moved pseudo-data have the rows
// loaded and stored again. The stored Z'R^-1Z is Z'Z (R = I).
TEST(WholeData, RouteEqualsTheInMemoryRoute) {
    const struct {
        GType g;
        bool crossed;
    } cases[] = {{kGVC, false}, {kGUN, false}, {kGCS, false}, {kGAR1, false}, {kGVC, true}};
    for (const auto& k : cases)
        for (bool restricted : {true, false}) {
            SCOPED_TRACE(std::to_string(k.g) + (k.crossed ? " crossed" : "") + (restricted ? " REML" : " ML"));
            const DenseModel m = one_block_model(k.g, k.crossed);
            EngineEnv env(m, restricted);
            Files files(env);
            whole_data_route_counting_loads(env);
            WholeSolutions sol(env);
            auto same_terms = [&](const std::vector<double>& theta) {
                DenseModel mm = env.model;
                mm.theta = theta;
                EngineEnv ref(mm, restricted);
                env.set_theta(theta);
                const double want = ref.criterion();
                EXPECT_NEAR(env.criterion(), want, 1e-10 * std::fabs(want));
                EXPECT_NEAR(env.criterion(), reference_criterion(mm, restricted), 1e-10 * std::fabs(want));
                EXPECT_EQ(env.ctx.pass_kind, 1);
                const std::vector<double> g = env.gradient(), gr = ref.gradient();
                const std::vector<double> h = env.hessian(), hr = ref.hessian();
                for (size_t j = 0; j < g.size(); ++j) EXPECT_NEAR(g[j], gr[j], 1e-10 * (1.0 + std::fabs(gr[j]))) << j;
                for (size_t j = 0; j < h.size(); ++j) EXPECT_NEAR(h[j], hr[j], 1e-10 * (1.0 + std::fabs(hr[j]))) << j;
                // The derivatives came from the stored rows, not the fallback.
                EXPECT_EQ(env.ctx.pass_kind, 1);
            };
            g_loads = 0;
            same_terms(m.theta);
            EXPECT_EQ(g_loads, 1);
            EXPECT_EQ(env.ctx.rows_ready, 1);
            const int q = m.q, n = m.subjects[0].n;
            std::vector<double> zz(size_t(q) * (q + 1) / 2, -1.0);
            ASSERT_EQ(read_work_row(&env.ctx, 2, zz.data(), 0, 8 * int64_t(zz.size()), 0), 0);
            for (int a = 0; a < q; ++a)
                for (int b = 0; b <= a; ++b) {
                    double x = 0.0;
                    for (int r = 0; r < n; ++r) x += m.subjects[0].Z[size_t(r) * q + a] * m.subjects[0].Z[size_t(r) * q + b];
                    EXPECT_NEAR(zz[size_t(a) * (a + 1) / 2 + b], x, 1e-12 * (1.0 + std::fabs(x)));
                }
            std::vector<double> t = m.theta;
            for (size_t j = 0; j < t.size(); ++j) t[j] *= j % 2 == 0 ? 1.6 : 0.7;
            same_terms(t);
            EXPECT_EQ(g_loads, 1);
            for (double& y : env.model.subjects[0].y) y += 0.5;
            sol.beta[0] = 0.75;
            same_terms(t);
            EXPECT_EQ(g_loads, 2);
            env.ctx.fixed_solution = nullptr;
            env.ctx.re_solution = nullptr;
        }
}

namespace {

// Dense solution of A x = b (A n x n by rows, overwritten) by elimination
// with partial pivoting.
std::vector<double> dense_solve(std::vector<double> A, std::vector<double> b) {
    const size_t n = b.size();
    for (size_t k = 0; k < n; ++k) {
        size_t piv = k;
        for (size_t i = k + 1; i < n; ++i)
            if (std::fabs(A[i * n + k]) > std::fabs(A[piv * n + k])) piv = i;
        for (size_t j = 0; j < n; ++j) std::swap(A[k * n + j], A[piv * n + j]);
        std::swap(b[k], b[piv]);
        for (size_t i = k + 1; i < n; ++i) {
            const double f = A[i * n + k] / A[k * n + k];
            for (size_t j = k; j < n; ++j) A[i * n + j] -= f * A[k * n + j];
            b[i] -= f * b[k];
        }
    }
    for (size_t k = n; k-- > 0;) {
        for (size_t j = k + 1; j < n; ++j) b[k] -= A[k * n + j] * b[j];
        b[k] /= A[k * n + k];
    }
    return b;
}

// The generalized least-squares solution b and u = G Z'V^-1 (y - X b) of a
// one-block model, V formed and solved densely.
void dense_solutions(const DenseModel& m, std::vector<double>* b, std::vector<double>* u) {
    const Subject& s = m.subjects[0];
    const int n = s.n, p = m.p, q = m.q;
    const std::vector<double> V = m.v(s);
    std::vector<double> Vx(static_cast<size_t>(n) * p, 0.0), Vy;
    for (int j = 0; j < p; ++j) {
        std::vector<double> col(static_cast<size_t>(n), 0.0);
        for (int r = 0; r < n; ++r) col[size_t(r)] = s.X[size_t(r) * p + j];
        const std::vector<double> x = dense_solve(V, col);
        for (int r = 0; r < n; ++r) Vx[size_t(r) * p + j] = x[size_t(r)];
    }
    Vy = dense_solve(V, s.y);
    std::vector<double> XVX(static_cast<size_t>(p) * p, 0.0), XVy(static_cast<size_t>(p), 0.0);
    for (int a = 0; a < p; ++a) {
        for (int c = 0; c < p; ++c)
            for (int r = 0; r < n; ++r) XVX[size_t(a) * p + c] += s.X[size_t(r) * p + a] * Vx[size_t(r) * p + c];
        for (int r = 0; r < n; ++r) XVy[size_t(a)] += s.X[size_t(r) * p + a] * Vy[size_t(r)];
    }
    *b = dense_solve(XVX, XVy);
    std::vector<double> res(static_cast<size_t>(n), 0.0);
    for (int r = 0; r < n; ++r) {
        res[size_t(r)] = s.y[size_t(r)];
        for (int a = 0; a < p; ++a) res[size_t(r)] -= s.X[size_t(r) * p + a] * (*b)[size_t(a)];
    }
    const std::vector<double> Vr = dense_solve(V, res);
    std::vector<double> zr(static_cast<size_t>(q), 0.0);
    for (int k = 0; k < q; ++k)
        for (int r = 0; r < n; ++r) zr[size_t(k)] += s.Z[size_t(r) * q + k] * Vr[size_t(r)];
    // G from the model's own V of unit rows: G_kl = V(e_k, e_l) is not at
    // hand, so G is formed from theta as the fixture does (VC: diagonal).
    u->assign(size_t(q), 0.0);
    for (int k = 0; k < q; ++k) (*u)[size_t(k)] = m.theta[size_t(k)] * zr[size_t(k)];
}

}  // namespace

// The solutions of the whole-data route are read off its swept matrix (no
// evaluation of its own when the parameters have not moved): the fixed
// effects and every random effect equal the GLS solution and G Z'V^-1 (y -
// X b) with V formed and solved densely, 1e-10, also with a variance at 0,
// where G is taken through its factor (and its random effect is 0). The
// criterion and gradient then equal the in-memory route's. A kind-3 row that
// cannot be read back, or a kind-2 row that cannot be written, fails the
// evaluation with the file status.
TEST(WholeData, SolutionsAndSemidefiniteG) {
    for (bool zero_variance : {false, true}) {
        SCOPED_TRACE(zero_variance);
        DenseModel m = one_block_model(kGVC, true);
        if (zero_variance) m.theta[4] = 0.0;
        EngineEnv env(m, true);
        Files files(env);
        whole_data_route_counting_loads(env);
        WholeSolutions sol(env);
        EngineEnv ref(m, true);
        EXPECT_NEAR(env.criterion(), ref.criterion(), 1e-10 * std::fabs(ref.criterion()));
        const std::vector<double> g = env.gradient(), gr = ref.gradient();
        for (size_t j = 0; j < g.size(); ++j) EXPECT_NEAR(g[j], gr[j], 1e-10 * (1.0 + std::fabs(gr[j]))) << j;
        // A linear fit's solutions: the objective and the swept objective
        // write them where the pseudo-data's solutions are kept.
        env.optim.normal_linear_fit = 1;
        EXPECT_NEAR(env.criterion(), ref.criterion(), 1e-10 * std::fabs(ref.criterion()));
        g_loads = 0;
        ASSERT_EQ(lmm_objective_swept(&env.ctx), 0);
        EXPECT_EQ(g_loads, 0);
        std::vector<double> b, u;
        dense_solutions(m, &b, &u);
        for (int j = 0; j < m.p; ++j) EXPECT_NEAR(sol.beta[size_t(j)], b[size_t(j)], 1e-10 * (1.0 + std::fabs(b[size_t(j)])));
        for (int k = 0; k < m.q; ++k) EXPECT_NEAR(sol.u[size_t(k)], u[size_t(k)], 1e-10 * (1.0 + std::fabs(u[size_t(k)]))) << k;
        if (zero_variance) {
            EXPECT_EQ(sol.u[4], 0.0);
        }
        env.ctx.fixed_solution = nullptr;
        env.ctx.re_solution = nullptr;
    }
    for (int fault = 0; fault < 2; ++fault) {
        const DenseModel m = one_block_model(kGUN, false);
        EngineEnv env(m, false);
        Files files(env);
        whole_data_route_counting_loads(env);
        WholeSolutions sol(env);
        if (fault == 0) {
            files.f[kRowFileMain].fail_after = 1;  // the rewind works, the kind-2 write not
            EXPECT_EQ(env.objective_status(), kEngineFileFailed);
        } else {
            ASSERT_EQ(env.objective_status(), 0);
            files.f[kRowFileSwept].fail_after = 1;
            std::vector<double> t = m.theta;
            t[0] *= 1.3;
            env.set_theta(t);
            EXPECT_EQ(env.objective_status(), kEngineFileFailed);
        }
        env.ctx.fixed_solution = nullptr;
        env.ctx.re_solution = nullptr;
    }
}

namespace {

// One subject whose R is block-diagonal, AR(1) within each block (one block
// without rows), and whose random effects cross the blocks: a G-side effect
// without SUBJECT= beside an R-side one with its own blocks. Crossed: seven
// one-hot columns of two crossed factors (VC); else the q = 2 columns of the
// small model.
DenseModel blocks_of_r_model(GType g, bool crossed, bool profiled) {
    DenseModel m = small_model(g, kRAR1, 2, 31);
    if (profiled) {
        m.profiled = true;
        m.theta.erase(m.theta.end() - 2);
    }
    Subject all{0, {}, {}, {}};
    for (const Subject& s : m.subjects) {
        m.r_blocks.push_back(s.n);
        all.n += s.n;
        all.X.insert(all.X.end(), s.X.begin(), s.X.end());
        all.y.insert(all.y.end(), s.y.begin(), s.y.end());
        all.Z.insert(all.Z.end(), s.Z.begin(), s.Z.end());
    }
    if (crossed) {
        m.theta.erase(m.theta.begin(), m.theta.begin() + m.g_params());
        m.q = 7;
        m.theta.insert(m.theta.begin(), {0.5, 0.65, 0.8, 0.95, 1.1, 1.25, 1.4});
        all.Z.assign(size_t(all.n) * 7, 0.0);
        for (int a = 0; a < all.n; ++a) {
            all.Z[size_t(a) * 7 + a % 3] = 1.0;
            all.Z[size_t(a) * 7 + 3 + (a * 5) % 4] = 1.0;
        }
    }
    m.subjects = {all};
    return m;
}

int g_block_selections = 0;
int32_t (*g_select_block)(PelFitContext*, int32_t, int64_t*) = nullptr;
int32_t counting_block_selection(PelFitContext* ctx, int32_t b, int64_t* rows) {
    ++g_block_selections;
    return g_select_block(ctx, b, rows);
}

}  // namespace

// Without a SUBJECT= effect and with R-side parameters, the whole data's
// cross-products are formed from R's blocks at every evaluation, one block
// loaded at a time, and swept in full; the gradient and Hessian passes go
// over the blocks too (twice each), never loading the whole data's rows:
// the criterion equals the dense reference, and the objective, gradient and
// Hessian (observed and expected, REML and ML, scale profiled or not, a G
// with second derivatives) equal the in-memory route's, which forms V of
// all rows, to 1e-10 in processing mode 2 and its variant mode 4, with a
// positive and a negative correlation. The fixed-effects solution
// is read where the evaluation left it, the whole matrix's response row. An
// R that is not positive definite is judged in memory.
TEST(WholeData, BlocksOfRWithParametersOfTheirOwn) {
    const struct {
        GType g;
        bool crossed;
        bool profiled;
        bool scoring;
    } cases[] = {{kGVC, true, false, false}, {kGUN, false, false, false}, {kGCS, false, true, false},
                 {kGVC, true, true, true},   {kGAR1, false, false, false}};
    for (const auto& k : cases)
        for (bool restricted : {true, false})
            for (int32_t mode : {2, 4}) {
                SCOPED_TRACE(std::to_string(k.g) + (k.crossed ? " crossed" : "") + (k.profiled ? " profiled" : "") +
                             (k.scoring ? " scoring" : "") + (restricted ? " REML" : " ML") + " mode " +
                             std::to_string(mode));
                const DenseModel m = blocks_of_r_model(k.g, k.crossed, k.profiled);
                EngineEnv env(m, restricted);
                g_select_block = env.calls.select_subject_block;
                env.calls.select_subject_block = counting_block_selection;
                const int64_t packed_size = env.ctx.re_packed_size;
                per_subject_route_counting_loads(env);
                env.ctx.re_packed_size = packed_size;
                env.ctx.processing_mode = mode;
                env.ctx.processing_submode = mode == 2 ? 4 : 8;
                env.ctx.r_param_count = m.r_params();
                env.ctx.scoring = k.scoring ? 1 : 0;
                for (double rho : {restricted ? -0.3 : 0.45}) {
                    std::vector<double> t = m.theta;
                    t.back() = rho;
                    DenseModel mm = m;
                    mm.theta = t;
                    EngineEnv ref(mm, restricted);
                    ref.ctx.r_param_count = m.r_params();
                    ref.ctx.scoring = env.ctx.scoring;
                    env.set_theta(t);
                    g_block_selections = 0;
                    g_loads = 0;
                    const double want = ref.criterion();
                    EXPECT_NEAR(env.criterion(), want, 1e-10 * std::fabs(want));
                    EXPECT_NEAR(want, reference_criterion(mm, restricted), 1e-10 * std::fabs(want));
                    EXPECT_EQ(env.ctx.pass_kind, 2);
                    EXPECT_EQ(g_block_selections, int(m.r_blocks.size()));
                    const double* b = last_fixed_solution(&env.ctx);
                    const double* br = last_fixed_solution(&ref.ctx);
                    ASSERT_NE(b, nullptr);
                    EXPECT_EQ(b, env.ctx.xy_swept + env.ctx.joint_solution_offset);
                    for (int j = 0; j < m.p; ++j) EXPECT_NEAR(b[j], br[j], 1e-10 * (1.0 + std::fabs(br[j]))) << j;
                    const std::vector<double> g = env.gradient(), gr = ref.gradient();
                    const std::vector<double> h = env.hessian(), hr = ref.hessian();
                    EXPECT_EQ(env.ctx.pass_kind, 2);
                    // The derivative passes too take R's blocks one at a
                    // time (twice each), never the whole data's rows.
                    EXPECT_EQ(g_block_selections, 5 * int(m.r_blocks.size()));
                    EXPECT_EQ(g_loads, 0);
                    double gscale = 1.0, hscale = 1.0;
                    for (double v : gr) gscale = std::max(gscale, std::fabs(v));
                    for (double v : hr) hscale = std::max(hscale, std::fabs(v));
                    for (size_t j = 0; j < g.size(); ++j) EXPECT_NEAR(g[j], gr[j], 1e-10 * gscale) << j;
                    for (size_t j = 0; j < h.size(); ++j) EXPECT_NEAR(h[j], hr[j], 1e-10 * hscale) << j;
                }
                // An R that is not positive definite (|rho| > 1) has the
                // evaluation made in memory, which judges V: the same status
                // and once-per-fit message as the in-memory route.
                std::vector<double> bad = m.theta;
                bad.back() = 1.5;
                DenseModel mb = m;
                mb.theta = bad;
                EngineEnv ref(mb, restricted);
                for (EngineEnv* e : {&env, &ref}) {
                    e->messages.clear();
                    e->optim.subject_message_done = 0;
                    for (int rep = 0; rep < 2; ++rep) {
                        e->set_theta(bad);
                        EXPECT_EQ(e->objective_status(), kEngineNotPositiveDefinite);
                    }
                }
                ASSERT_EQ(env.messages.size(), 1u);
                ASSERT_EQ(ref.messages.size(), 1u);
                EXPECT_EQ(env.messages[0].number, ref.messages[0].number);
                EXPECT_EQ(env.messages[0].text, ref.messages[0].text);
            }
}

namespace {

// Long subjects (60 rows each) with a random intercept and slope, whose R
// is AR(1) within each of eight blocks of rows (one block without rows).
DenseModel long_subjects_model(GType g, int count) {
    DenseModel m = small_model(g, kRAR1, 2, 47);
    m.r_blocks = {6, 0, 9, 5, 12, 8, 10, 10};
    std::mt19937 gen(47);
    std::normal_distribution<double> nd(0.0, 1.0);
    m.subjects.clear();
    for (int i = 0; i < count; ++i) {
        Subject s{60, {}, {}, {}};
        for (int a = 0; a < s.n; ++a) {
            const double t = 0.1 * a - 3.0;
            s.X.insert(s.X.end(), {1.0, t + 0.3 * nd(gen)});
            s.Z.insert(s.Z.end(), {1.0, t + 0.2 * nd(gen)});
            s.y.push_back(2.0 + 0.5 * t + 1.3 * nd(gen));
        }
        m.subjects.push_back(s);
    }
    return m;
}

// m with R's correlation (its last parameter) at rho.
DenseModel with_correlation(const DenseModel& m, double rho) {
    DenseModel moved = m;
    moved.theta.back() = rho;
    return moved;
}

}  // namespace

// Subjects made of R's blocks in processing mode 2: the objective, gradient
// and Hessian take each subject's blocks one at a time, so that they hold no
// matrix of a subject's order. Under a pool that grants the blocks' arrays
// but refuses any array of a quarter of n^2 doubles (n = 60, a subject's
// rows), they equal the in-memory route's, which forms V of all of a
// subject's rows, for one and two subjects, VC and UN G blocks, REML and ML.
TEST(WorkRows, BlockRouteTakesEachSubjectBlockByBlock) {
    const struct {
        int subjects;
        GType g;
    } cases[] = {{1, kGVC}, {1, kGUN}, {2, kGVC}, {2, kGUN}};
    for (const auto& k : cases) {
        for (bool restricted : {true, false}) {
            SCOPED_TRACE(std::to_string(k.subjects) + " subjects, G " + std::to_string(int(k.g)) +
                         (restricted ? " REML" : " ML"));
            const DenseModel m = long_subjects_model(k.g, k.subjects);
            EngineEnv env(m, restricted);
            env.ctx.processing_mode = 2;
            env.ctx.processing_submode = 3;
            env.ctx.has_subject_effect = 1;
            env.ctx.r_param_count = m.r_params();
            env.ctx.re_packed_size = 3;
            const int64_t n = m.subjects[0].n;
            env.pool.refuse_above = 8 * n * n / 4;
            std::vector<double> beta(size_t(env.ctx.fixed_count), 0.25);
            env.ctx.fixed_solution = beta.data();
            for (double rho : {0.45, -0.3}) {
                const DenseModel mm = with_correlation(m, rho);
                EngineEnv ref(mm, restricted);
                ref.ctx.r_param_count = m.r_params();
                env.set_theta(mm.theta);
                expect_same_terms(env, ref);
                EXPECT_EQ(env.ctx.pass_kind, 2);
                EXPECT_NEAR(ref.criterion(), reference_criterion(mm, restricted),
                            1e-10 * std::fabs(ref.criterion()));
            }
            EXPECT_GT(env.pool.largest_asked, 0);
            EXPECT_LE(env.pool.largest_asked, env.pool.refuse_above);
            env.ctx.fixed_solution = nullptr;
        }
    }
}

// A G whose elements are not linear in its parameters (AR(1): s2 rho^|a-b|)
// has second derivatives d2G: the per-subject route's observed Hessian takes
// tr(M d2G), u'd2G u and tr(F'd2G F) for them, and equals the in-memory
// route's (d2V formed) and central differences of the gradient, under REML
// and ML; the scoring form has no second-derivative terms and equals the
// in-memory scoring form.
TEST(WorkRows, NonLinearGInTheSubjectRouteHessian) {
    for (bool restricted : {true, false})
        for (bool scoring : {false, true}) {
            SCOPED_TRACE(std::string(restricted ? "REML" : "ML") + (scoring ? " scoring" : ""));
            DenseModel m = small_model(kGAR1, kRScaled, 3, 5);
            m.profiled = true;
            m.theta.pop_back();
            EngineEnv env(m, restricted), ref(m, restricted);
            env.ctx.processing_mode = 1;
            env.ctx.processing_submode = 1;
            env.ctx.re_packed_size = 6;
            env.ctx.scoring = ref.ctx.scoring = scoring ? 1 : 0;
            ASSERT_EQ(env.objective_status(), 0);
            ASSERT_EQ(ref.objective_status(), 0);
            int32_t st = -1;
            const std::vector<double> h = env.hessian(&st);
            ASSERT_EQ(st, 0);
            EXPECT_EQ(env.ctx.pass_kind, 1);
            const std::vector<double> hr = ref.hessian();
            for (size_t k = 0; k < h.size(); ++k) EXPECT_NEAR(h[k], hr[k], 1e-9 * (1.0 + std::fabs(hr[k]))) << k;
            if (scoring) continue;
            const int c = m.params();
            const double step = 1e-5;
            for (int a = 0; a < c; ++a) {
                std::vector<double> tp = m.theta, tm = m.theta;
                tp[size_t(a)] += step;
                tm[size_t(a)] -= step;
                DenseModel mp = m, mm = m;
                mp.theta = tp;
                mm.theta = tm;
                EngineEnv ep(mp, restricted), em(mm, restricted);
                ep.ctx.processing_mode = em.ctx.processing_mode = 1;
                ep.ctx.re_packed_size = em.ctx.re_packed_size = 6;
                ASSERT_EQ(ep.objective_status(), 0);
                ASSERT_EQ(em.objective_status(), 0);
                const std::vector<double> gp = ep.gradient(), gm = em.gradient();
                for (int b = 0; b <= a; ++b) {
                    const double fd = (gp[size_t(b)] - gm[size_t(b)]) / (2.0 * step);
                    EXPECT_NEAR(h[size_t(a * (a + 1) / 2 + b)], fd, 1e-5 * (1.0 + std::fabs(fd))) << a << " " << b;
                }
            }
        }
}

namespace {

// The inverse of the mixed-model equations [X'R^-1X X'R^-1Z; Z'R^-1X
// Z'R^-1Z + G^-1] of the whole data, dense (order p + S q), R_s = V_s - Z_s G
// Z_s' and every inverse by Gauss-Jordan elimination.
std::vector<double> dense_inverse(std::vector<double> A, int n) {
    std::vector<double> I(size_t(n) * n, 0.0);
    for (int i = 0; i < n; ++i) I[size_t(i * n + i)] = 1.0;
    for (int k = 0; k < n; ++k) {
        int piv = k;
        for (int i = k + 1; i < n; ++i)
            if (std::fabs(A[size_t(i * n + k)]) > std::fabs(A[size_t(piv * n + k)])) piv = i;
        for (int j = 0; j < n; ++j) {
            std::swap(A[size_t(k * n + j)], A[size_t(piv * n + j)]);
            std::swap(I[size_t(k * n + j)], I[size_t(piv * n + j)]);
        }
        const double d = A[size_t(k * n + k)];
        for (int j = 0; j < n; ++j) {
            A[size_t(k * n + j)] /= d;
            I[size_t(k * n + j)] /= d;
        }
        for (int i = 0; i < n; ++i) {
            if (i == k) continue;
            const double f = A[size_t(i * n + k)];
            if (f == 0.0) continue;
            for (int j = 0; j < n; ++j) {
                A[size_t(i * n + j)] -= f * A[size_t(k * n + j)];
                I[size_t(i * n + j)] -= f * I[size_t(k * n + j)];
            }
        }
    }
    return I;
}

std::vector<double> mixed_model_inverse(const DenseModel& m, const std::vector<double>& Gp) {
    const int p = m.p, q = m.q, S = int(m.subjects.size()), N = p + S * q;
    std::vector<double> G(size_t(q * q));
    for (int a = 0; a < q; ++a)
        for (int b = 0; b < q; ++b) G[size_t(a * q + b)] = Gp[size_t(a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a)];
    const std::vector<double> Gi = dense_inverse(G, q);
    std::vector<double> M(size_t(N) * N, 0.0);
    for (int s = 0; s < S; ++s) {
        const Subject& sub = m.subjects[size_t(s)];
        for (int a = 0; a < q; ++a)
            for (int b = 0; b < q; ++b) M[size_t((p + s * q + a) * N + p + s * q + b)] += Gi[size_t(a * q + b)];
        const int n = sub.n;
        if (n == 0) continue;
        std::vector<double> R = m.v(sub);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                for (int a = 0; a < q; ++a)
                    for (int b = 0; b < q; ++b)
                        R[size_t(i * n + j)] -= sub.Z[size_t(i * q + a)] * G[size_t(a * q + b)] * sub.Z[size_t(j * q + b)];
        const std::vector<double> Ri = dense_inverse(R, n);
        // The subject's columns of [X Z] in the joint order.
        auto col = [&](int i, int c) {
            if (c < p) return sub.X[size_t(i * p + c)];
            const int k = c - p - s * q;
            return k >= 0 && k < q ? sub.Z[size_t(i * q + k)] : 0.0;
        };
        for (int c = 0; c < N; ++c)
            for (int d = 0; d < N; ++d) {
                if ((c >= p && (c - p) / q != s) || (d >= p && (d - p) / q != s)) continue;
                double x = 0.0;
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < n; ++j) x += col(i, c) * Ri[size_t(i * n + j)] * col(j, d);
                M[size_t(c * N + d)] += x;
            }
    }
    return dense_inverse(M, N);
}

}  // namespace

// The covariance of the random effects' prediction errors with the final
// solutions, formed with them from the kept cross-products: in memory, from
// the swept blocks of the row files, and spread over chunks. Each subject's
// block is the diagonal block of the mixed-model equations' inverse (times
// the profiled scale), the cross block its rows against the fixed effects
// (1e-10); the threaded blocks are the serial ones to the bit; without the
// cross block only the variances are kept. A subject without rows keeps G.
TEST(WorkRows, PredictionErrorCovarianceIsTheMixedModelInverse) {
    for (const KeptModel& c : kKeptModels)
        for (int32_t memory : {int32_t{1} << 30, 0}) {
            SCOPED_TRACE(std::string(c.name) + (memory == 0 ? ", row files" : ", memory"));
            KeptFit fit(c, memory);
            EngineEnv& env = fit.env;
            const DenseModel& m = fit.model;
            Files& files = fit.files;
            (void)files;
            std::vector<double>& u0 = fit.u0;
            ASSERT_EQ(env.objective_status(), 0);
            const int p = env.ctx.fixed_count, q = c.q, S = env.ctx.subject_count, N = p + S * q;
            std::vector<double> Gp(size_t(q * (q + 1) / 2));
            ASSERT_EQ(env.calls.g_matrix(&env.ctx, nullptr, Gp.data()), 0);
            const std::vector<double> C = mixed_model_inverse(m, Gp);
            const double phi = env.ctx.profiled_scale > 0 ? env.ctx.profiled_scale : 1.0;
            std::vector<double> L(static_cast<size_t>(p * (p + 1) / 2)), diag(static_cast<size_t>(p));
            ASSERT_EQ(prediction_fixed_root(&env.ctx, L.data(), diag.data()), 0);
            const std::vector<double> b = {1.9, 0.45};
            std::vector<double> serial_cov, serial_cross;
            for (uint8_t blocked : {1, 0}) {
                SCOPED_TRACE(blocked ? "blocks" : "variances");
                env.ctx.re_fixed_cov_present = blocked;
                env.ctx.re_cov_blocks = env.ctx.re_fixed_cov_blocks = nullptr;
                ASSERT_TRUE(prepare_prediction_covariance(&env.ctx));
                std::vector<double> u(u0.size());
                ASSERT_EQ(re_solutions_from_crossproducts(&env.ctx, b.data(), u.data(), int64_t(u.size()), L.data()),
                          0);
                finish_prediction_covariance(&env.ctx);
                EXPECT_EQ(env.ctx.re_cov_ready, 1);
                EXPECT_EQ(env.ctx.re_cov_blocked, blocked);
                for (int s = 0; s < S; ++s)
                    for (int i = 0; i < q; ++i) {
                        const int r = p + s * q + i;
                        for (int k = 0; k <= (blocked ? i : -1); ++k) {
                            const double want = phi * C[size_t(r * N + p + s * q + k)];
                            EXPECT_NEAR(env.ctx.re_cov_blocks[s * q * (q + 1) / 2 + i * (i + 1) / 2 + k], want,
                                        1e-10 * (1 + std::fabs(want))) << s << " " << i << " " << k;
                        }
                        if (!blocked) {
                            const double want = phi * C[size_t(r * N + r)];
                            EXPECT_NEAR(env.ctx.re_cov_blocks[s * q + i], want, 1e-10 * (1 + std::fabs(want)));
                            continue;
                        }
                        for (int l = 0; l < p; ++l) {
                            const double want = phi * C[size_t(r * N + l)];
                            EXPECT_NEAR(env.ctx.re_fixed_cov_blocks[(s * q + i) * p + l], want,
                                        1e-10 * (1 + std::fabs(want))) << s << " " << i << " " << l;
                        }
                    }
                if (!blocked) continue;
                serial_cov.assign(env.ctx.re_cov_blocks, env.ctx.re_cov_blocks + S * q * (q + 1) / 2);
                serial_cross.assign(env.ctx.re_fixed_cov_blocks, env.ctx.re_fixed_cov_blocks + S * q * p);
                env.calls.run_threads = local_runner;
                for (int32_t per_chunk : {0, 1, 7}) {
                    SCOPED_TRACE(per_chunk);
                    Chunks ch(3, per_chunk);
                    env.ctx.obs_chunks = &ch.set;
                    std::fill(env.ctx.re_cov_blocks, env.ctx.re_cov_blocks + serial_cov.size(), -7.0);
                    std::fill(env.ctx.re_fixed_cov_blocks, env.ctx.re_fixed_cov_blocks + serial_cross.size(), -7.0);
                    ASSERT_EQ(re_solutions_from_crossproducts(&env.ctx, b.data(), u.data(), int64_t(u.size()),
                                                              L.data()), 0);
                    finish_prediction_covariance(&env.ctx);
                    for (size_t k = 0; k < serial_cov.size(); ++k)
                        EXPECT_TRUE(same_bits(env.ctx.re_cov_blocks[k], serial_cov[k])) << k;
                    for (size_t k = 0; k < serial_cross.size(); ++k)
                        EXPECT_TRUE(same_bits(env.ctx.re_fixed_cov_blocks[k], serial_cross[k])) << k;
                    env.ctx.obs_chunks = nullptr;
                }
            }
            env.ctx.fixed_solution = nullptr;
            env.ctx.re_solution = nullptr;
            env.ctx.re_cov_blocks = env.ctx.re_fixed_cov_blocks = nullptr;
        }
    g_memory_kb = int32_t{1} << 30;
}

// Processing mode 3 keeps no cross-products: every evaluation and every
// derivative pass forms them from the rows again, even where the memory
// would send them to the row files, and nothing is written there. Per
// subject (sub-mode 5) and over the whole data without a SUBJECT= effect
// (sub-mode 6), the objective, gradient and Hessian equal the in-memory
// route's (mode 0) and the kept route's (mode 1) to 1e-10, at the start and
// at moved parameters, for VC, UN and CS G blocks under REML and ML.
TEST(WorkRows, ModeThreeFormsTheCrossProductsAtEveryPass) {
    g_memory_kb = 0;
    for (bool whole : {false, true})
        for (GType g : {kGVC, kGUN, kGCS})
            for (bool restricted : {true, false}) {
                SCOPED_TRACE(std::string(whole ? "whole data " : "by subject ") + std::to_string(int(g)) +
                             (restricted ? " REML" : " ML"));
                DenseModel m = whole ? one_block_model(g, false) : small_model(g, kRScaled, 2, 4);
                if (!whole) {
                    m.profiled = true;
                    m.theta.pop_back();
                }
                EngineEnv three(m, restricted), one(m, restricted);
                Files f3(three), f1(one);
                per_subject_route_counting_loads(three);
                three.ctx.processing_mode = 3;
                three.ctx.processing_submode = whole ? 6 : 5;
                one.ctx.processing_mode = 1;
                one.ctx.processing_submode = whole ? 2 : 1;
                one.ctx.re_packed_size = three.ctx.re_packed_size;
                const std::vector<double> beta(size_t(m.p), 0.25);
                const int64_t re_length = whole ? m.q : int64_t(m.subjects.size()) * m.q;
                std::vector<double> b3 = beta, b1 = beta, u3(size_t(re_length), 0.0), u1 = u3;
                three.ctx.fixed_solution = b3.data();
                one.ctx.fixed_solution = b1.data();
                three.ctx.re_solution = u3.data();
                one.ctx.re_solution = u1.data();
                three.ctx.re_solution_length = one.ctx.re_solution_length = re_length;
                std::vector<double> t = m.theta;
                for (int pass = 0; pass < 2; ++pass) {
                    if (pass == 1)
                        for (size_t j = 0; j < t.size(); ++j) t[j] *= j % 2 == 0 ? 1.4 : 0.8;
                    DenseModel mm = m;
                    mm.theta = t;
                    EngineEnv ref(mm, restricted);
                    three.set_theta(t);
                    one.set_theta(t);
                    g_loads = 0;
                    const double want = ref.criterion();
                    EXPECT_NEAR(three.criterion(), want, 1e-10 * std::fabs(want));
                    EXPECT_NEAR(one.criterion(), want, 1e-10 * std::fabs(want));
                    const int32_t per_pass = whole ? 1 : three.ctx.subject_count;
                    EXPECT_EQ(g_loads, per_pass);
                    const std::vector<double> gr = ref.gradient(), hr = ref.hessian();
                    for (EngineEnv* e : {&three, &one}) {
                        const std::vector<double> gv = e->gradient(), hv = e->hessian();
                        EXPECT_EQ(e->ctx.pass_kind, 1);
                        ASSERT_EQ(gv.size(), gr.size());
                        ASSERT_EQ(hv.size(), hr.size());
                        double gscale = 1.0, hscale = 1.0;
                        for (double v : gr) gscale = std::max(gscale, std::fabs(v));
                        for (double v : hr) hscale = std::max(hscale, std::fabs(v));
                        for (size_t j = 0; j < gv.size(); ++j) EXPECT_NEAR(gv[j], gr[j], 1e-10 * gscale) << j;
                        for (size_t j = 0; j < hv.size(); ++j) EXPECT_NEAR(hv[j], hr[j], 1e-10 * hscale) << j;
                    }
                    // Both derivative passes read the rows again.
                    EXPECT_EQ(g_loads, 3 * per_pass);
                }
                for (const FakeFile& f : f3.f) EXPECT_TRUE(f.bytes.empty());
                EXPECT_FALSE(f1.f[kRowFileMain].bytes.empty() && f1.f[kRowFileSwept].bytes.empty());
                for (EngineEnv* e : {&three, &one}) {
                    e->ctx.fixed_solution = nullptr;
                    e->ctx.re_solution = nullptr;
                }
            }
    g_memory_kb = int32_t{1} << 30;
}

// Keeping the cross-products pays when some subject has at least (c+1)/2
// rows, c = p + q + 1 (its c(c+1)/2 numbers against c per row): the
// boundary on both sides for odd and even c (one row of [Z y] does not
// pay), the memory example's children (c = 9 with four rows each, and
// c = 8) and herds (c = 7, four rows), and a group without rows.
TEST(WorkRows, CrossProductsPayFromHalfTheirOrderInRows) {
    const struct {
        int32_t p, q;
        int64_t rows;
        bool pays;
    } cases[] = {{6, 2, 4, false}, {6, 2, 5, true}, {6, 1, 4, false}, {6, 1, 5, true}, {5, 1, 4, true},
                 {5, 1, 3, false}, {2, 2, 10, true}, {1, 1, 0, false}, {0, 1, 1, false},
                 {0, 1, 2, true}};
    for (const auto& k : cases) {
        PelFitContext ctx{};
        ctx.fixed_count = k.p;
        ctx.re_count = k.q;
        ctx.max_subject_rows = k.rows;
        EXPECT_EQ(crossproducts_pay(&ctx), k.pays) << k.p << " " << k.q << " " << k.rows;
    }
}
