// Costs of the optimiser bridge, through the loaded module.
//   BM_QuanewIteration/n: wall time per quasi-Newton iteration with a trivial
//     objective (the bridge's own overhead); target <= 50 us at n = 100.
//   BM_TestSetEvaluations: callbacks to converge per problem, with R's optim BFGS
//     and nlminb counts (reference_counts.csv) as counters; target <= 1.5x.
//   BM_LogisticNrridg: 50 parameters, 10^5 rows, NRRIDG with the caller's
//     Hessian; counter bridge_share = time outside the callbacks / total.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "common/host/tests/live_host.h"
#include "host/bridges/ovrnlobr/tests/nlo_caller.h"

namespace {

using namespace nlotest;

// A separable quadratic with spread curvatures: the quasi-Newton run keeps
// iterating, and each evaluation costs O(n).
int g_n = 0;
// Weighted squares around x = 1, read through g_n because the callback takes only x, so g_n must
// be set before a run. The weights cycle through 1 to 17, and from the zero start with n = 10 the
// value is 1 + 2 + ... + 10 = 55.
double quad_f(const double* x) {
    double s = 0.0;
    for (int i = 0; i < g_n; ++i) s += (1.0 + i % 17) * (x[i] - 1.0) * (x[i] - 1.0);
    return s;
}
void quad_g(const double* x, double* g) {
    for (int i = 0; i < g_n; ++i) g[i] = 2.0 * (1.0 + i % 17) * (x[i] - 1.0);
}

// Only c.run() lies between the two clock readings, so the cost of configure stays out of
// us_per_iteration, though it is part of the time the library itself reports.
void BM_QuanewIteration(benchmark::State& state) {
    g_n = static_cast<int>(state.range(0));
    Problem p{"Quadratic", g_n, quad_f, quad_g, nullptr, std::vector<double>(g_n, 0.0), {}, {}, {}, 0.0, {}, {}, 0};
    double iterations = 0.0, seconds = 0.0;
    live::run_step([&] {
        Caller c;
        if (c.load() != 0) return;
        for (auto _ : state) {
            c.configure(p, kNloTechQuasiNewton);
            // The cap bounds one run at 20 iterations, and the three convergence criteria are set
            // to zero so that they do not end it early. These settings come after configure and
            // are repeated for each run.
            c.bridge.problem->max_iterations = 20;
            c.bridge.problem->criteria[kNloAbsGConv] = 0.0;
            c.bridge.problem->criteria[kNloGConv] = 0.0;
            c.bridge.problem->criteria[kNloFConv] = 0.0;
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(c.run());
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // Adds the count the run reports rather than assuming 20, so a run that stops sooner
            // still gives a correct average.
            iterations += c.bridge.run_state->iterations;
        }
        c.close();
    });
    // Two runs of 20 iterations taking 0.002 s together give 1e6 * 0.002 / 40 = 50 us. The test on
    // iterations avoids a division by zero when nothing ran.
    state.counters["us_per_iteration"] = iterations > 0 ? 1e6 * seconds / iterations : 0.0;
}
BENCHMARK(BM_QuanewIteration)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Maps the first field of each row to the numbers after it, skipping the header row. If the file
// can't be opened the map is empty, and the caller then leaves the reference counters out. A field
// that isn't a number makes std::stod throw.
std::map<std::string, std::vector<double>> read_counts() {
    std::map<std::string, std::vector<double>> m;
    std::ifstream in(OVR_NLO_COUNTS);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string name, v;
        std::getline(ss, name, ',');
        while (std::getline(ss, v, ',')) m[name].push_back(std::stod(v));
    }
    return m;
}

// Fixes the dimension at 10, giving the argument-free signature that the makers table needs.
Problem xrosen10() { return extended_rosenbrock(10); }

void BM_TestSetEvaluations(benchmark::State& state) {
    // The benchmark argument indexes this table, so its length must match the DenseRange(0, 4)
    // registration below.
    Problem (*makers[])() = {rosenbrock, xrosen10, wood, beale, powell_singular};
    Problem p = makers[state.range(0)]();
    state.SetLabel(p.name);
    const auto ref = read_counts();
    double calls = 0.0;
    live::run_step([&] {
        Caller c;
        if (c.load() != 0) return;
        for (auto _ : state) {
            c.configure(p, kNloTechQuasiNewton);
            benchmark::DoNotOptimize(c.run());
            // Assigned, not summed: the counter shows the last run's objective plus gradient
            // callbacks.
            calls = c.counts.objective + c.counts.gradient;
        }
        c.close();
    });
    state.counters["bridge_calls"] = calls;
    if (ref.count(p.name)) {
        const auto& r = ref.at(p.name);
        // Rows need at least three numbers, since index 0 is used for optim and index 2 for
        // nlminb. With 60 calls against an nlminb count of 40 the ratio is 1.5.
        state.counters["optim_bfgs_fn"] = r[0];
        state.counters["nlminb_fn"] = r[2];
        state.counters["ratio_to_nlminb"] = calls / r[2];
    }
}
BENCHMARK(BM_TestSetEvaluations)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

// Logistic regression with 50 columns.
constexpr int kCols = 50;
constexpr int kRowsBig = 100000;
// Design matrix by rows, 100000 x 50 doubles or 40 MB, and the 0/1 responses. BM_LogisticNrridg
// fills both before the callbacks read them.
std::vector<double> g_X, g_yv;
double g_callback_seconds = 0.0;
// Adds its own lifetime to g_callback_seconds on destruction. Each callback declares it first, so
// it covers the whole body, including the return.
struct Timer {
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    ~Timer() {
        g_callback_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};
// Computes -2 log likelihood and, where g or h is not null, its gradient and Hessian in the same
// pass over the rows. f must not be null, so callers that want only derivatives pass a local and
// drop it.
void logit_all(const double* b, double* f, double* g, double* h) {
    double s = 0.0;
    if (g) std::memset(g, 0, sizeof(double) * kCols);
    // The Hessian is the lower triangle packed by rows, 50 * 51 / 2 = 1275 values; element (2, 1)
    // is at 2 * 3 / 2 + 1 = 4.
    if (h) std::memset(h, 0, sizeof(double) * kCols * (kCols + 1) / 2);
    for (int i = 0; i < kRowsBig; ++i) {
        const double* x = &g_X[static_cast<size_t>(i) * kCols];
        double eta = 0.0;
        for (int j = 0; j < kCols; ++j) eta += b[j] * x[j];
        const double m = 1.0 / (1.0 + std::exp(-eta));
        s += g_yv[i] * eta - std::log1p(std::exp(eta));
        if (g)
            for (int j = 0; j < kCols; ++j) g[j] += -2.0 * (g_yv[i] - m) * x[j];
        if (h) {
            const double w = 2.0 * m * (1.0 - m);
            for (int a = 0; a < kCols; ++a)
                for (int c = 0; c <= a; ++c) h[a * (a + 1) / 2 + c] += w * x[a] * x[c];
        }
    }
    *f = -2.0 * s;
}
double big_f(const double* b) {
    Timer t;
    double f;
    logit_all(b, &f, nullptr, nullptr);
    return f;
}
void big_g(const double* b, double* g) {
    Timer t;
    double f;
    logit_all(b, &f, g, nullptr);
}
void big_h(const double* b, double* h) {
    Timer t;
    double f;
    logit_all(b, &f, nullptr, h);
}

void BM_LogisticNrridg(benchmark::State& state) {
    // The data are built on the first call and kept in the globals, so later calls reuse them.
    if (g_X.empty()) {
        g_X.resize(static_cast<size_t>(kRowsBig) * kCols);
        g_yv.resize(kRowsBig);
        for (int i = 0; i < kRowsBig; ++i) {
            double eta = 0.0;
            for (int j = 0; j < kCols; ++j) {
                // Column 0 is the intercept, and the sines fill the others without a random
                // generator, so the data are the same in each process.
                const double v = j == 0 ? 1.0 : std::sin(0.37 * i * (j + 1) + j);
                g_X[static_cast<size_t>(i) * kCols + j] = v;
                eta += v * (j % 5 - 2) * 0.1;
            }
            // Multiples of the golden ratio's fraction spread u evenly over [0, 1). Comparing u
            // with the model probability yields a response of 1 at about the right rate.
            const double u = std::fmod(i * 0.6180339887498949, 1.0);
            g_yv[i] = u < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
        }
    }
    Problem p{"Logistic50", kCols, big_f, big_g, big_h, std::vector<double>(kCols, 0.0), {}, {}, {}, 0.0, {}, {}, 0};
    double total = 0.0, inside = 0.0;
    live::run_step([&] {
        Caller c;
        if (c.load() != 0) return;
        c.give_hessian = true;
        for (auto _ : state) {
            c.configure(p, kNloTechNewtonRidge);
            // Cleared after configure and read after run, so the callback time covers the same
            // span as the total.
            g_callback_seconds = 0.0;
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(c.run());
            total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            inside += g_callback_seconds;
        }
        c.close();
    });
    // With 10 s in total and 9.5 s inside callbacks the share is 0.05.
    state.counters["bridge_share"] = total > 0.0 ? (total - inside) / total : 0.0;
}
BENCHMARK(BM_LogisticNrridg)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
