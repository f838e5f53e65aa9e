// Whole passes over subjects held in memory: the objective, gradient and
// Hessian equal those of the subject-by-subject walk (to rounding), and are
// the same bits for 1, 2, 3 and 8 threads; a subject whose V is not positive
// definite sends the pass back to the walk, with its note.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "korvel/estimation/kor_pass_threads.h"
#include "korvel/estimation/tests/estimation_fixture.h"

namespace {

using namespace kor_test;

// Repeated measures: subject i has 1 + (i mod 10) rows at t = 0, 1, ...,
// y = 250 + b0 + (10 + b1) t + e, from a fixed linear congruential stream.
void longitudinal(Model& m, int32_t subjects, bool weighted) {
    // The seed is fixed and unsigned arithmetic wraps modulo 2^64, so two calls with the same
    // arguments build the same data.
    uint64_t state = 70;
    const auto uniform = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The top 53 bits over 2^53 fit a double exactly and give a value in [0, 1).
        return double(state >> 11) / 9007199254740992.0;
    };
    // Box-Muller from two draws. Since a draw can be 0 but not 1, 1 - uniform() lies in (0, 1] and
    // the logarithm stays finite.
    const auto normal = [&] { return std::sqrt(-2.0 * std::log(1.0 - uniform())) * std::cos(6.283185307179586 * uniform()); };
    m.p = 2;
    m.q = 2;
    m.weighted = weighted;
    m.subjects.assign(size_t(subjects), {});
    for (int32_t i = 0; i < subjects; ++i) {
        auto& sub = m.subjects[size_t(i)];
        const double b0 = 25.0 * normal(), b1 = 6.0 * normal();
        // Subject 0 has the single row t = 0 and subject 9 has ten, so subjects of unequal size
        // alternate; 1500 subjects give 150 * 55 = 8250 rows.
        for (int32_t t = 0; t <= i % 10; ++t) {
            sub.x.insert(sub.x.end(), {1.0, double(t)});
            sub.z.insert(sub.z.end(), {1.0, double(t)});
            sub.y.push_back(250.0 + b0 + (10.0 + b1) * t + 25.0 * normal());
            // Weights fall in [0.5, 1.5). Their draws come from the same stream, so a weighted
            // data set differs from an unweighted one in its y values too.
            sub.w.push_back(weighted ? 0.5 + uniform() : 1.0);
        }
    }
    // The three parameters of the 2 x 2 UN matrix take positions 0 to 2, which puts the residual
    // variance at 3, the last entry of each theta below.
    KorEstStructure st;
    st.type = kCovUn;
    st.order = 2;
    st.parm_count = 3;
    m.structures = {st};
    m.cov_parms = 4;
    m.residual_index = 3;
}

// The host's memory report: plenty.
int32_t plenty_of_memory(int32_t* kilobytes, int64_t) {
    *kilobytes = 1 << 30;
    return 0;
}

// Holds copies, because the next evaluation on the same record overwrites its arrays.
struct Result {
    double objective = 0;
    std::vector<double> gradient, hessian, solution;
};

// Global because the whole_pass entry is a plain function pointer whose arguments are only the
// record and the pass.
KorPassThreads* g_runner = nullptr;
int32_t g_whole_passes = 0;

int32_t runner_pass(KorEstimationState* s, int32_t pass) {
    const int32_t done = kor_pass_threads_run(g_runner, s, pass);
    // A pass the runner declines adds 0, so the counter tells whole passes from those left to the
    // walk.
    g_whole_passes += done;
    return done;
}

Result evaluate(KorEstimationState& s, const std::vector<double>& theta) {
    for (size_t i = 0; i < theta.size(); ++i) s.cov_parms[i] = theta[i];
    Result r;
    r.objective = kor_objective_at_params(&s);
    EXPECT_EQ(kor_derivatives_at_params(&s), 0);
    const int32_t k = s.cov_parm_count;
    r.gradient.assign(s.gradient, s.gradient + k);
    r.hessian.assign(s.hessian, s.hessian + k * (k + 1) / 2);
    r.solution.assign(s.fixed_solution, s.fixed_solution + s.fixed_count);
    return r;
}

// Puts a runner of `threads` threads in front of the record's passes.
void install_runner(KorEstimationState& s, int32_t threads) {
    // A failed ASSERT leaves only this helper, not the calling test, so the entry is set last,
    // once a runner exists.
    KorEstimationEntries r{};
    ASSERT_TRUE(kor_cov_rows_only_r(&s, &r));
    KorPassThreadSettings settings;
    settings.threads = threads;
    settings.chol_tolerance = s.chol_tolerance;
    settings.build_subject_r = r.build_subject_r;
    settings.build_subject_r_deriv1 = r.build_subject_r_deriv1;
    settings.build_subject_r_deriv2 = r.build_subject_r_deriv2;
    // Frees the runner of the previous thread count; on the first call of a test the pointer is
    // null.
    kor_pass_threads_destroy(g_runner);
    g_runner = kor_pass_threads_create(&s, settings);
    ASSERT_NE(g_runner, nullptr);
    s.entries.whole_pass = &runner_pass;
}

// Stricter than ==: 0.0 and -0.0 count as different here.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The tolerance is relative to the largest magnitude in b, not to each element: with a largest
// value of 200 and tol 1e-10, every element may differ by 2e-8. This spares small elements left
// over from cancellation.
void expect_near(const std::vector<double>& a, const std::vector<double>& b, double tol, const char* what) {
    ASSERT_EQ(a.size(), b.size());
    double scale = 0;
    for (double v : b) scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tol * scale) << what << " " << i;
}

TEST(PassThreads, EqualTheWalkAndTheirOwnBitsForEveryThreadCount) {
    struct Case {
        const char* name;
        bool weighted;
        int32_t method;
        std::vector<double> theta;
    };
    const Case cases[] = {{"REML", false, kMethodReml, {600.0, -3.0, 35.0, 620.0}},
                          {"ML weighted", true, kMethodMl, {400.0, 10.0, 20.0, 500.0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        longitudinal(m, 1500, c.weighted);
        KorEstimationState& s = m.build(c.method);
        FAKE_SET(m.host, hostAvailableMemory, &plenty_of_memory);
        // Must run before a runner is installed, while the passes still go subject by subject.
        const Result walk = evaluate(s, c.theta);
        Result first;
        for (const int32_t threads : {1, 2, 3, 8}) {
            install_runner(s, threads);
            g_whole_passes = 0;
            const Result r = evaluate(s, c.theta);
            // Without this count, a runner that always fell back to the walk would pass every
            // comparison below.
            EXPECT_EQ(g_whole_passes, 2) << "an objective and a derivative pass at once";
            EXPECT_NEAR(r.objective, walk.objective, 1e-11 * std::fabs(walk.objective));
            expect_near(r.gradient, walk.gradient, 1e-10, "gradient");
            expect_near(r.hessian, walk.hessian, 1e-10, "hessian");
            expect_near(r.solution, walk.solution, 1e-11, "solution");
            // One thread comes first in the list, so its result is the reference for the other
            // counts.
            if (threads == 1) {
                first = r;
                continue;
            }
            EXPECT_EQ(std::memcmp(&r.objective, &first.objective, sizeof(double)), 0) << threads;
            EXPECT_TRUE(same_bits(r.gradient, first.gradient)) << threads;
            EXPECT_TRUE(same_bits(r.hessian, first.hessian)) << threads;
            EXPECT_TRUE(same_bits(r.solution, first.solution)) << threads;
        }
        // The entry is cleared before its runner is freed, and the pointer is nulled so that the
        // next install does not free it again.
        s.entries.whole_pass = nullptr;
        kor_pass_threads_destroy(g_runner);
        g_runner = nullptr;
    }
}

TEST(PassThreads, FewSubjectsOrAFailingSubjectWalk) {
    Model few;
    longitudinal(few, kPassMinSubjects - 1, false);
    KorEstimationState& s = few.build(kMethodReml);
    KorEstimationEntries r{};
    ASSERT_TRUE(kor_cov_rows_only_r(&s, &r));
    KorPassThreadSettings settings;
    settings.build_subject_r = r.build_subject_r;
    EXPECT_EQ(kor_pass_threads_create(&s, settings), nullptr);

    // A G far from positive definite: some V_i is not either; the whole pass
    // gives way and the walk finds no objective.
    Model m;
    longitudinal(m, 1200, false);
    KorEstimationState& t = m.build(kMethodReml);
    FAKE_SET(m.host, hostAvailableMemory, &plenty_of_memory);
    // A subject with only the row t = 0 has V = -900 + 1 = -899, so the failure appears already at
    // the first subject.
    const std::vector<double> bad = {-900.0, 0.0, 1.0, 1.0};
    for (size_t i = 0; i < bad.size(); ++i) t.cov_parms[i] = bad[i];
    const double walk = kor_objective_at_params(&t);
    install_runner(t, 3);
    g_whole_passes = 0;
    // Set again so that both evaluations start from the same parameters, whatever the first one
    // left in the record.
    for (size_t i = 0; i < bad.size(); ++i) t.cov_parms[i] = bad[i];
    const double whole = kor_objective_at_params(&t);
    EXPECT_EQ(g_whole_passes, 0);
    EXPECT_EQ(std::memcmp(&whole, &walk, sizeof(double)), 0);
    t.entries.whole_pass = nullptr;
    kor_pass_threads_destroy(g_runner);
    g_runner = nullptr;
}

}  // namespace
