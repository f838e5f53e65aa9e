// The posterior sampler's inner pieces and a whole independence chain:
// - the log density of a three-component base (ig, n of order 2, iw of
//   order 2), 10^6 evaluations per iteration;
// - gamma and normal variates beside the standard library's distributions
//   over a generator with the same modulus;
// - 10,000 independence-chain draws under a flat prior for a random
//   intercept, 2,000 observations in 100 subjects (lme4_prior_timing.R
//   times 10,000 calls of lme4's REML deviance on the same data), without
//   and with the draws of the fixed and random effects.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/host/host_context.h"
#include "common/host/tests/fake_host.h"
#include "korvel/estimation/kor_cov_binding.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/prior/kor_posterior.h"
#include "korvel/prior/kor_prior_binding.h"
#include "korvel/prior/kor_prior_density.h"
#include "korvel/prior/kor_prior_variates.h"
#include "korvel/prior/tests/memory_fit.h"
#include "korvel/records/kor_fit_context.h"

namespace {

void BM_LogBaseDensity(benchmark::State& state) {
    const double mean[2] = {0.1, -0.2}, cov[3] = {2, 0.5, 1}, psi[3] = {3, 1, 2};
    KorPriorSpec spec;
    spec.items = {kor_inverse_gamma_item(3, 2), kor_normal_item(2, mean, cov), kor_wishart_item(2, 5.5, psi)};
    kor_density_layout(&spec);
    kor_density_constants(&spec, 1e-12);
    const double x[6] = {0.7, 1.1, 0.4, 1.5, 0.2, 0.9};
    for (auto _ : state) {
        double sum = 0;
        for (int i = 0; i < 1000000; ++i) sum += kor_log_density(&spec, x, 0, 1e-12);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_LogBaseDensity)->Unit(benchmark::kMillisecond);

void BM_GammaVariate(benchmark::State& state) {
    const double shape = double(state.range(0)) / 10;
    uint32_t seed = 12345;
    KorGammaCache cache;
    for (auto _ : state) benchmark::DoNotOptimize(kor_gamma_variate(&seed, shape, &cache));
}
BENCHMARK(BM_GammaVariate)->Arg(3)->Arg(25)->Arg(400);

void BM_StdGamma(benchmark::State& state) {
    std::minstd_rand gen(12345);
    std::gamma_distribution<double> g(double(state.range(0)) / 10, 1.0);
    for (auto _ : state) benchmark::DoNotOptimize(g(gen));
}
BENCHMARK(BM_StdGamma)->Arg(3)->Arg(25)->Arg(400);

void BM_NormalVariate(benchmark::State& state) {
    uint32_t seed = 12345;
    for (auto _ : state) benchmark::DoNotOptimize(kor_normal_variate(&seed));
}
BENCHMARK(BM_NormalVariate);

void BM_StdNormal(benchmark::State& state) {
    std::minstd_rand gen(12345);
    std::normal_distribution<double> g;
    for (auto _ : state) benchmark::DoNotOptimize(g(gen));
}
BENCHMARK(BM_StdNormal);

// y_ij = 10 + u_i + e_ij, 100 subjects of 20, deterministic effects.
struct Data {
    std::vector<double> x, z, y;
    std::vector<KorMemorySubject> subjects;
    KorMemorySubjects view;
    Data() {
        const int s_count = 100, n = 20;
        x.assign(size_t(s_count * n), 1.0);
        z.assign(size_t(s_count * n), 1.0);
        y.resize(size_t(s_count * n));
        for (int i = 0; i < s_count; ++i)
            for (int j = 0; j < n; ++j)
                y[size_t(i * n + j)] = 10 + 1.5 * std::sin(1.3 * (i + 1)) + std::sin(3.7 * (i + 1) + 7.9 * (j + 1));
        for (int i = 0; i < s_count; ++i) {
            KorMemorySubject sub;
            sub.n = n;
            sub.x = x.data() + i * n;
            sub.z = z.data() + i * n;
            sub.y = y.data() + i * n;
            subjects.push_back(sub);
        }
        view.subject_count = s_count;
        view.subjects = subjects.data();
    }
};

void BM_IndependenceChainRandomIntercept(benchmark::State& state) {
    Data d;
    FakeHost host;
    host.install_recorders();
    FakePool pool;
    prior_test::MemoryRandomIntercept m;
    m.fit(pool.pool(), &d.view, 1, 2000, 20);
    KorEstimationState& s = m.s;
    // With range(0) = 1 every draw also carries the fixed effects and the
    // 100 random effects drawn jointly with them.
    const bool effects = state.range(0) != 0;
    KorFitBinding fit;
    KorPosteriorTarget tg;
    if (effects)
        kor_target_from_context(&m.ctx, &fit, &tg);
    else
        kor_target_from_fit(&s, &fit, &tg);
    int64_t rows = 0;
    for (auto _ : state) {
        KorPriorOptions opt;
        opt.prior_type = kKorPriorFlat;
        opt.draw_fixed = opt.draw_random = effects;
        opt.nsample = 10000;
        uint32_t seed = 1;
        KorPosteriorReport rep;
        KorPosteriorResult res;
        kor_sample_posterior(tg, opt, &seed, rep, &res);
        rows = res.samples;
    }
    state.counters["samples"] = double(rows);
    kor_restore_fit(&fit, tg);
}
BENCHMARK(BM_IndependenceChainRandomIntercept)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
