/*
 * Times an estimability check beside a plain matrix product of the same size, a simulated p-value
 * at several sample and thread counts, and a small bounded quadratic minimization. Inputs are
 * constants or come from generators with fixed seeds, and they are prepared outside the timed
 * loops. The minimization goes through the optimizer extension's slot tables: the benchmark fills
 * the options, registers a callback for value and gradient, and then resets, prepares and runs the
 * same object in each pass.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/optimizer_extension.h"
#include "common/host/host_context.h"
#include "common/lsmeans/chibar.h"
#include "common/lsmeans/coef_request.h"
#include "common/numeric/blas_wrappers.h"
#include "host/ext/optimizer_extension.h"
#include "host/testkit/test_host.h"

namespace {

using namespace ovr;

constexpr int kRows = 1000;
constexpr int kCols = 1331;

// Random coefficient rows with an identity H. Each benchmark that uses it keeps its own static
// copy, built once.
struct Estimability {
    effects::CoefRows rows{nullptr, kRows, kCols};
    std::vector<double> H;
    std::vector<int32_t> flags;
    Estimability() : H(std::size_t(kCols) * kCols, 0.0), flags(kRows) {
        std::mt19937 gen(3);
        std::normal_distribution<double> z;
        for (double& v : rows.data) v = z(gen);
        for (int i = 0; i < kCols; ++i)
            for (int j = i; j < kCols; ++j) H[std::size_t(i) * kCols + j] = i == j ? 1.0 : 0.0;
    }
};

// Identity H: every row passes, so every element is compared.
void BM_check_estimable(benchmark::State& state) {
    static Estimability e;
    for (auto _ : state)
        benchmark::DoNotOptimize(lsmeans::check_estimable(e.rows, e.H.data(), 1e-4, e.flags.data()));
}
BENCHMARK(BM_check_estimable)->Unit(benchmark::kMillisecond);

// The same product as one general matrix multiply.
void BM_dgemm_same_product(benchmark::State& state) {
    static Estimability e;
    std::vector<double> C(std::size_t(kRows) * kCols);
    for (auto _ : state) {
        // All three matrices are row-major, so each leading dimension is the column count. With
        // beta 0 the product overwrites C, and no clearing is needed between passes.
        numeric::blas::dgemm(numeric::blas::Layout::RowMajor, numeric::blas::Trans::No,
                             numeric::blas::Trans::No, kRows, kCols, kCols, 1.0, e.rows.data.data(),
                             kCols, e.H.data(), kCols, 0.0, C.data(), kCols);
        benchmark::DoNotOptimize(C.data());
    }
}
BENCHMARK(BM_dgemm_same_product)->Unit(benchmark::kMillisecond);

// k = 5, the LSMESTIMATE default of 20,571 samples; then 10^6 samples.
void BM_chibar(benchmark::State& state) {
    static host::testkit::TestHost host;
    bind_host(host.object(), nullptr);
    // The covariance is the lower triangle packed by rows, 5 * 6 / 2 = 15 numbers; the diagonal is
    // 1.0, 1.5, 0.8, 1.2, 0.9.
    const std::vector<double> V = {1.0, 0.3, 1.5, -0.2, 0.4, 0.8, 0.1, 0.0, 0.2, 1.2,
                                   0.2, 0.1, 0.0, 0.3, 0.9};
    const std::vector<double> y = {0.4, -0.3, 0.9, -0.2, 0.5};
    for (auto _ : state) {
        host.runStep([&] {
            // The request is built anew in each pass with the same seed, so the passes repeat the
            // same simulation.
            lsmeans::ChibarRequest rq;
            rq.estimates = y.data();
            rq.covariance = V.data();
            rq.dimension = 5;
            rq.seed = 11;
            rq.sample_size = double(state.range(0));
            rq.threads = int32_t(state.range(1));
            benchmark::DoNotOptimize(lsmeans::simulate_lsmestimate_p(&rq));
        });
    }
}
BENCHMARK(BM_chibar)
    ->Args({20571, 1})
    ->Args({1000000, 1})
    ->Args({1000000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Computes f = (1 - x)'A(1 - x) and its gradient -2A(1 - x) in one call; the gradient formula
// relies on A being symmetric. With n = 1, A = 2 and x = 0, s is 2, f is 2 and the gradient is -4.
int32_t qp_value(BoxMinObject* o) {
    const auto& A = *static_cast<const std::vector<double>*>(o->options->user);
    const int n = o->options->n;
    const double* x = o->options->x;
    double f = 0;
    for (int i = 0; i < n; ++i) {
        double s = 0;
        for (int j = 0; j < n; ++j) s += A[std::size_t(i * n + j)] * (1.0 - x[j]);
        f += (1.0 - x[i]) * s;
        o->result->gradient[i] = -2 * s;
    }
    o->result->minimum = f;
    return 0;
}

void BM_box_qp10(benchmark::State& state) {
    // The upper bound 0.5 shuts out the free minimum at x = 1, so at least one bound is active at
    // the solution.
    const int n = 10;
    std::vector<double> A(std::size_t(n * n)), x(static_cast<std::size_t>(n), 0.0), lo(std::size_t(n), -1.0),
        hi(std::size_t(n), 0.5);
    std::mt19937 gen(5);
    std::normal_distribution<double> z;
    std::vector<double> M(std::size_t(n * n));
    for (double& v : M) v = z(gen);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // A becomes M'M / n plus 0.1 on the diagonal, which makes it symmetric and positive
            // definite, so the minimum is unique.
            double s = i == j ? 0.1 : 0.0;
            for (int k = 0; k < n; ++k) s += M[std::size_t(k * n + i)] * M[std::size_t(k * n + j)] / n;
            A[std::size_t(i * n + j)] = s;
        }
    void* iface = host::ext::createOptimizerExtension();
    BoxMinObject* o = slot_entry<BoxMinCreateFn>(iface, kOptimizerInterfaceCreate)(iface, 0);
    o->options->bounded = 1;
    o->options->n = n;
    o->options->gradient_given = 1;
    // The options hold plain pointers to these local vectors and to A, so they must stay in place
    // until the object is released.
    o->options->x = x.data();
    o->options->lower = lo.data();
    o->options->upper = hi.data();
    o->options->user = &A;
    // The slot is an untyped pointer, so the compiler does not check that qp_value has the
    // signature the optimizer calls.
    o->callbacks[kOptimizerCallbackGradient] = reinterpret_cast<void*>(&qp_value);
    slot_entry<BoxMinOpFn>(o->ops, kOptimizerOpApply)(o);
    for (auto _ : state) {
        // x is both the starting point and where the run moves to; without the reset, later passes
        // would start at the solution and measure almost nothing.
        std::fill(x.begin(), x.end(), 0.0);
        slot_entry<BoxMinOpFn>(o->ops, kOptimizerOpPrepare)(o);
        benchmark::DoNotOptimize(slot_entry<BoxMinOpFn>(o->ops, kOptimizerOpRun)(o));
    }
    // The count is that of the last run, and has to be read before the object is released. The
    // object then goes before the interface that created it.
    state.counters["iterations"] = o->result->iterations;
    slot_entry<BoxMinReleaseFn>(o->ops, kOptimizerOpRelease)(&o);
    slot_entry<BoxMinInterfaceReleaseFn>(iface, kOptimizerInterfaceRelease)(iface);
}
BENCHMARK(BM_box_qp10)->Unit(benchmark::kMicrosecond);

}  // namespace
