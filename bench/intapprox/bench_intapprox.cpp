// Passes of the integral approximation over 10,000 subjects of a binary
// response with a random intercept: the LAPLACE value pass from the modes of
// a nearby point, the QUAD value pass with 7 points, and the gradient passes
// (the value at the point is already known, so they time the derivative
// pass alone), and on a nested model (1,000 subjects, each with an
// intercept and 5 units of one effect within it, 4 observations per unit)
// the LAPLACE value pass beside the multilevel grid (FASTQUAD) with 7
// points, where one grid over the 6 effects would need 7^6 points; and the
// QUAD gradient with 7 points of a random intercept and slope whose G has
// rank 1. Set
// OVR_BENCH_DATA to a file name to write the data as CSV.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "common/host/tests/live_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/intapprox/intapprox.h"
#include "peltrax/intapprox/tests/ia_fixture.h"

namespace {

using namespace ovr::peltrax;

constexpr int kSubjects = 10000;
constexpr int kPerSubject = 10;

// Uniform and normal deviates of a fixed stream.
struct Stream {
    uint64_t s;
    double unif() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return double(s >> 11) * (1.0 / 9007199254740992.0);
    }
    double normal() { return std::sqrt(-2 * std::log(unif() + 1e-300)) * std::cos(6.283185307179586 * unif()); }
};

// A binary response with the logit link, 2 fixed effects and q random ones.
iatest::Model binary_model(int32_t q) {
    iatest::Model m;
    m.dist = kDistBinary;
    m.link = kLinkLogit;
    m.p = 2;
    m.q = q;
    return m;
}

iatest::Model make_model() {
    iatest::Model m = binary_model(1);
    Stream r{2026};
    auto unif = [&] { return r.unif(); };
    for (int k = 0; k < kSubjects; ++k) {
        m.counts.push_back(kPerSubject);
        const double u = std::sqrt(-2 * std::log(unif() + 1e-300)) * std::cos(6.283185307179586 * unif());
        for (int j = 0; j < kPerSubject; ++j) {
            const double x = unif() * 2 - 1;
            const double eta = -0.4 + 0.9 * x + u;
            m.x.push_back(1.0);
            m.x.push_back(x);
            m.z.push_back(1.0);
            m.y.push_back(unif() < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0);
        }
    }
    if (const char* path = std::getenv("OVR_BENCH_DATA")) {
        std::ofstream out(path);
        out << "s,x,y\n";
        out.precision(17);
        for (size_t i = 0; i < m.y.size(); ++i) out << i / kPerSubject + 1 << ',' << m.x[2 * i + 1] << ',' << m.y[i] << '\n';
    }
    return m;
}

constexpr int kNestedSubjects = 1000;
constexpr int kUnits = 5;
constexpr int kPerUnit = 4;

iatest::Model make_nested_model() {
    iatest::Model m = binary_model(1 + kUnits);
    Stream r{7};
    auto unif = [&] { return r.unif(); };
    auto normal = [&] { return r.normal(); };
    for (int k = 0; k < kNestedSubjects; ++k) {
        m.counts.push_back(kUnits * kPerUnit);
        const double b = normal();
        for (int u = 0; u < kUnits; ++u) {
            const double e = 0.7 * normal();
            for (int j = 0; j < kPerUnit; ++j) {
                const double x = unif() * 2 - 1;
                m.x.push_back(1.0);
                m.x.push_back(x);
                m.z.push_back(1.0);
                for (int c = 0; c < kUnits; ++c) m.z.push_back(c == u ? 1.0 : 0.0);
                m.y.push_back(unif() < 1.0 / (1.0 + std::exp(0.4 - 0.9 * x - b - e)) ? 1.0 : 0.0);
            }
        }
    }
    return m;
}

int32_t nested_units(PelFitContext*, int32_t* level, int32_t* replicate) {
    level[0] = replicate[0] = 0;
    for (int c = 0; c < kUnits; ++c) {
        level[1 + c] = 1;
        replicate[1 + c] = c;
    }
    return 2;
}

const iatest::Model& nested_model() {
    static const iatest::Model m = make_nested_model();
    return m;
}

// Values at two points in turn on the nested model.
void run_nested(benchmark::State& state, int32_t method, bool fast) {
    iatest::install(&nested_model());
    intapprox_neighbours().column_units = &nested_units;
    live::run_step([&] {
        PelFitContext* ctx = iatest::make_context(nested_model(), method, fast ? 7 : 0);
        intapprox_new_state(ctx)->fast_quadrature = fast ? 1 : 0;
        const std::vector<double> a = {-0.4, 0.9, 0.8}, b = {-0.4, 0.9, 0.81};
        double f = 0;
        iatest::evaluate(ctx, a, 1, &f);
        bool flip = false;
        for (auto _ : state) {
            flip = !flip;
            iatest::evaluate(ctx, flip ? b : a, 1, &f);
            benchmark::DoNotOptimize(f);
        }
        state.counters["objective"] = f;
    });
    iatest::install(nullptr);
}

const iatest::Model& model() {
    static const iatest::Model m = make_model();
    return m;
}

// The same responses with a random slope on x beside the intercept (UN).
const iatest::Model& slope_model() {
    static const iatest::Model m = [] {
        iatest::Model s = model();
        s.q = 2;
        s.unstructured = true;
        s.z.clear();
        for (size_t i = 0; i < s.y.size(); ++i) {
            s.z.push_back(1.0);
            s.z.push_back(s.x[2 * i + 1]);
        }
        return s;
    }();
    return m;
}

// Gradients of the QUAD objective with 7 points at a G of rank 1 (the
// slope 0.3 times the intercept).
void BM_Quad7GradientRank1(benchmark::State& state) {
    iatest::install(&slope_model());
    live::run_step([&] {
        PelFitContext* ctx = iatest::make_context(slope_model(), kMethodQuad, 7);
        const std::vector<double> a = {-0.4, 0.9, 1.0, 0.3, 0.09};
        double f = 0;
        std::vector<double> g;
        iatest::evaluate(ctx, a, 1, &f);
        for (auto _ : state) {
            iatest::evaluate(ctx, a, 2, &f, &g);
            benchmark::DoNotOptimize(f);
        }
        state.counters["objective"] = f;
    });
    iatest::install(nullptr);
}

// request 1: values at two points in turn (each pass starts from the other
// point's modes); request 2: gradients at one point. `variance` is the
// random intercept's; `forced` takes the form without G^-1.
void run(benchmark::State& state, int32_t method, int32_t points, int32_t request, double variance = 1.0,
         bool forced = false) {
    iatest::install(&model());
    live::run_step([&] {
        PelFitContext* ctx = iatest::make_context(model(), method, points);
        intapprox_state(ctx)->force_g_free = forced ? 1 : 0;
        const std::vector<double> a = {-0.4, 0.9, variance}, b = {-0.4, 0.9, variance + 0.01};
        double f = 0;
        std::vector<double> g;
        iatest::evaluate(ctx, a, 1, &f);
        bool flip = false;
        for (auto _ : state) {
            if (request == 1) {
                flip = !flip;
                iatest::evaluate(ctx, flip ? b : a, 1, &f);
            } else {
                iatest::evaluate(ctx, a, 2, &f, &g);
            }
            benchmark::DoNotOptimize(f);
        }
        state.counters["objective"] = f;
    });
    iatest::install(nullptr);
}

void BM_LaplaceValue(benchmark::State& s) { run(s, kMethodLaplace, 0, 1); }
void BM_LaplaceGradient(benchmark::State& s) { run(s, kMethodLaplace, 0, 2); }
void BM_Quad7Value(benchmark::State& s) { run(s, kMethodQuad, 7, 1); }
void BM_Quad7Gradient(benchmark::State& s) { run(s, kMethodQuad, 7, 2); }
// Without G^-1: forced on the same G, and a variance of 0.
void BM_Quad7GradientWithoutGInverse(benchmark::State& s) { run(s, kMethodQuad, 7, 2, 1.0, true); }
void BM_Quad7GradientAtZeroVariance(benchmark::State& s) { run(s, kMethodQuad, 7, 2, 0.0); }

void BM_NestedLaplaceValue(benchmark::State& s) { run_nested(s, kMethodLaplace, false); }
void BM_NestedFastQuad7Value(benchmark::State& s) { run_nested(s, kMethodQuad, true); }

BENCHMARK(BM_LaplaceValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaplaceGradient)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quad7Value)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quad7Gradient)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quad7GradientWithoutGInverse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quad7GradientAtZeroVariance)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quad7GradientRank1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedLaplaceValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedFastQuad7Value)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
