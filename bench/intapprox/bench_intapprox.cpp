// Passes of the integral approximation over 10,000 subjects of a binary
// response with a random intercept: the LAPLACE value pass from the modes of
// a nearby point, the QUAD value pass with 7 points, and the gradient passes
// (the value at the point is already known, so they time the derivative
// pass alone). Set OVR_BENCH_DATA to a file name to write the data as CSV.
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

iatest::Model make_model() {
    iatest::Model m;
    m.dist = kDistBinary;
    m.link = kLinkLogit;
    m.p = 2;
    m.q = 1;
    uint64_t s = 2026;
    auto unif = [&] {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return double(s >> 11) * (1.0 / 9007199254740992.0);
    };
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

const iatest::Model& model() {
    static const iatest::Model m = make_model();
    return m;
}

// request 1: values at two points in turn (each pass starts from the other
// point's modes); request 2: gradients at one point.
void run(benchmark::State& state, int32_t method, int32_t points, int32_t request) {
    iatest::install(&model());
    live::run_step([&] {
        PelFitContext* ctx = iatest::make_context(model(), method, points);
        const std::vector<double> a = {-0.4, 0.9, 1.0}, b = {-0.4, 0.9, 1.01};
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

BENCHMARK(BM_LaplaceValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaplaceGradient)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quad7Value)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quad7Gradient)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
