// The REML fit of a random intercept and slope (UN) per subject by the
// default road (MIVQUE0, then the bounded fit) on the dense per-subject
// route: S subjects of 10 observations, subject by subject or in whole
// passes over the subjects held in memory (second argument 1; one thread,
// the fake host has none to give). The data are deterministic
// (lme4_timing.R builds the same data for the side-by-side timing).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "common/host/host_context.h"
#include "common/host/tests/fake_host.h"
#include "korvel/estimation/kor_cov_binding.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_pass_threads.h"
#include "korvel/records/kor_fit_context.h"

namespace {

KorPassThreads* g_runner = nullptr;
int32_t whole_pass(KorEstimationState* s, int32_t pass) { return kor_pass_threads_run(g_runner, s, pass); }
int32_t plenty_of_memory(int32_t* kilobytes, int64_t) {
    *kilobytes = 1 << 30;
    return 0;
}

struct Data {
    std::vector<double> x, z, y;
    std::vector<KorMemorySubject> subjects;
    KorMemorySubjects view;
};

// y_ij = 250 + 10 t + u0_i + u1_i t + e_ij, t = j, with deterministic
// pseudo-random effects and errors.
void make_data(Data& d, int s_count) {
    const int n = 10;
    d.x.resize(static_cast<std::size_t>(s_count) * n * 2);
    d.z.resize(d.x.size());
    d.y.resize(static_cast<std::size_t>(s_count) * n);
    for (int i = 0; i < s_count; ++i) {
        const double u0 = 25.0 * std::sin(1.3 * (i + 1)), u1 = 6.0 * std::cos(2.1 * (i + 1));
        for (int j = 0; j < n; ++j) {
            const std::size_t r = static_cast<std::size_t>(i) * n + j;
            const double e = 25.0 * std::sin(3.7 * (i + 1) + 7.9 * (j + 1));
            d.x[2 * r] = d.z[2 * r] = 1.0;
            d.x[2 * r + 1] = d.z[2 * r + 1] = j;
            d.y[r] = 250.0 + 10.0 * j + u0 + u1 * j + e;
        }
    }
    for (int i = 0; i < s_count; ++i) {
        KorMemorySubject sub;
        sub.n = n;
        sub.x = d.x.data() + static_cast<std::size_t>(i) * n * 2;
        sub.z = d.z.data() + static_cast<std::size_t>(i) * n * 2;
        sub.y = d.y.data() + static_cast<std::size_t>(i) * n;
        d.subjects.push_back(sub);
    }
    d.view.subject_count = s_count;
    d.view.subjects = d.subjects.data();
}

void BM_RemlFitUnstructured(benchmark::State& state) {
    const int s_count = static_cast<int>(state.range(0));
    Data d;
    make_data(d, s_count);
    FakeHost host;
    host.install_recorders();
    FAKE_SET(host, hostAvailableMemory, &plenty_of_memory);
    const bool whole = state.range(1) != 0;
    KorEstStructure un;
    un.type = kCovUn;
    un.order = 2;
    un.parm_count = 3;
    // The covariance record of the same structure: G of one subject.
    KorCovStructure record{};
    record.type_code = kCovUn;
    record.order = 2;
    record.param_count = 3;
    record.subtype = kCovNoBandLimit;
    record.subject_count = 1;
    record.columns_per_subject = 2;
    record.has_variance = 1;
    record.group_entry = record.group_effect = record.subject_entry = -1;
    double m2ll = 0;
    for (auto _ : state) {
        FakePool pool;
        KorEstimationState s;
        kor_estimation_memory_entries(&s.entries);
        s.pool = pool.pool();
        s.driver = &d.view;
        s.fixed_count = 2;
        s.subject_random_count = 2;
        s.cov_parm_count = 4;
        s.residual_index = 3;
        s.subject_count = s_count;
        s.observation_count = s_count * 10;
        s.max_subject_rows = 10;
        s.structure_count = 1;
        s.structures = &un;
        kor_estimation_alloc(&s);
        KorFitContext ctx{};
        ctx.n_cov_structures = 1;
        ctx.cov_structures = &record;
        ctx.n_cov_params = 3;
        ctx.n_z_columns_per_subject = 2;
        ctx.profile_kind = 2;
        ctx.singular_tol = ctx.singchol_tol = ctx.singres_tol = 1.110223024625157e-12;
        kor_bind_cov_structures(&s, &ctx, 1);
        KorEstimationEntries r{};
        if (whole && kor_cov_rows_only_r(&s, &r)) {
            KorPassThreadSettings settings;
            settings.chol_tolerance = s.chol_tolerance;
            settings.build_subject_r = r.build_subject_r;
            settings.build_subject_r_deriv1 = r.build_subject_r_deriv1;
            settings.build_subject_r_deriv2 = r.build_subject_r_deriv2;
            g_runner = kor_pass_threads_create(&s, settings);
            if (g_runner != nullptr) s.entries.whole_pass = &whole_pass;
        }
        kor_init_covparms(&s, nullptr);
        kor_run_fit(&s);
        kor_pass_threads_destroy(g_runner);
        g_runner = nullptr;
        m2ll = kor_minus_two_log_likelihood(&s);
        benchmark::DoNotOptimize(m2ll);
    }
    state.counters["m2ll"] = m2ll;
}
BENCHMARK(BM_RemlFitUnstructured)
    ->Args({18, 0})
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
