// PELTRAX covariance structures: element throughput, V of many small
// subjects built and factored (beside LAPACK's dpotrf on the same matrices),
// V^-1 by the update formula against sweeping V, and the Matern cache.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "peltrax/covariance/cov_element.h"
#include "peltrax/covariance/cov_workspace.h"
#include "peltrax/covariance/tests/cov_fixture.h"

// Times the covariance code at several levels: single elements, the V matrix of one subject built
// and factored, its inverse, and a spatial structure with a cache. subject_model sets up the small
// mixed model that the V benchmarks share, while the element benchmarks call cov_element directly
// on hand-made records. LAPACK's dpotrf, declared here, is the yardstick for the factor step.
// Benchmarks whose results could be kept in the workspace or cache change the subject number,
// invalidate or request a reset in each round.
extern "C" void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);

namespace {

using namespace ovr::peltrax;
using pcov_test::make_record;
using pcov_test::Model;

void BM_Element(benchmark::State& state) {
    const int32_t kind = static_cast<int32_t>(state.range(0));
    pcov_test::CovEnv env;
    const int n = 200;
    std::vector<double> coords(2 * n);
    for (int i = 0; i < n; ++i) {
        // Places the points on a grid 17 wide: point 20 is at (3, 1). Only the spatial case needs
        // coordinates, but all three get them.
        coords[2 * i] = i % 17;
        coords[2 * i + 1] = i / 17;
    }
    RandomEffectRecord r = kind == 0   ? make_record(kCovAR1, n, 1, true)
                           : kind == 1 ? make_record(kCovUN, n, n)
                                       : make_record(kCovSP, n, kSpEXP, true);
    r.coord_count = 2;
    r.coords = coords.data();
    // Sized for the unstructured case, which has a parameter for each of the 200 * 201 / 2 = 20100
    // lower-triangle elements.
    std::vector<double> th(static_cast<size_t>(n) * (n + 1) / 2, 0.3);
    th[0] = 2.0;
    // The second parameter is a correlation for AR(1), so it must stay below 1 there.
    th[1] = kind == 0 ? 0.6 : 3.0;
    double sink = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) sink += cov_element(&env.ctx, &r, th.data(), i, j, i, j, 0);
    }
    benchmark::DoNotOptimize(sink);
    // One item is one element, so each round counts 20100 of them.
    state.SetItemsProcessed(state.iterations() * n * (n + 1) / 2);
    state.SetLabel(kind == 0 ? "AR(1)" : kind == 1 ? "UN" : "SP(EXP)");
}
BENCHMARK(BM_Element)->Arg(0)->Arg(1)->Arg(2);

// One subject of 8 rows: UN(2) G with random intercept and slope, AR(1) R.
void subject_model(Model& m, int n) {
    // The G record takes the first three entries of params, and the R record the last two through
    // first_param = 3. Changing the size of G means moving that offset.
    RandomEffectRecord un = make_record(kCovUN, 2, 2);
    un.store_order = un.struct_order = 2;
    un.group_count = 1;
    un.param_count = 3;
    un.replicates_none = 1;
    m.add_g(un);
    RandomEffectRecord ar = make_record(kCovAR1, n, 1, true);
    ar.group_count = 1;
    ar.param_count = 2;
    ar.first_param = 3;
    m.add_r(ar);
    m.params = {2.0, 0.4, 1.0, 1.3, 0.5};
    m.scales.assign(n, 1.0);
    std::vector<double> z(2 * n);
    for (int i = 0; i < n; ++i) {
        // Row i of z holds the intercept 1 and the slope value 0.1 * i, two entries a row.
        z[2 * i] = 1.0;
        z[2 * i + 1] = 0.1 * i;
    }
    m.z = {z};
    // Comes last, after the records, parameters, scales and z are in place.
    m.bind(n);
}

void BM_BuildAndFactorV(benchmark::State& state) {
    Model m;
    subject_model(m, 8);
    int32_t a = 0;
    for (auto _ : state) {
        // The counter runs from 0 to 9999 and starts again. The model's data stay the same, so
        // each round has equal work.
        factor_v_subject(&m.ctx(), a);
        m.ctx().current_subject = ++a;  // a new subject each time
        if (a == 10000) a = 0;
        benchmark::DoNotOptimize(m.ctx().ws->v_log_det);
    }
}
BENCHMARK(BM_BuildAndFactorV);

void BM_FactorOnlyVersusDpotrf(benchmark::State& state) {
    Model m;
    subject_model(m, 8);
    build_v_subject(&m.ctx(), 0);
    const int n = 8;
    // Saves the built V, 8 * 9 / 2 = 36 packed values, since the factor step works in place on the
    // workspace matrix.
    const std::vector<double> packed(m.ctx().ws->subject_matrix, m.ctx().ws->subject_matrix + 36);
    const std::vector<double> dense = pcov_test::unpack(packed.data(), n);
    std::vector<double> work(64);
    for (auto _ : state) {
        if (state.range(0) == 0) {
            // Both branches restore their input inside the timed loop, 36 values here and 64 for
            // dpotrf, so each figure includes a small copy.
            std::copy(packed.begin(), packed.end(), m.ctx().ws->subject_matrix);
            int32_t flags = 0;
            double ld = 0;
            // Also returns the log determinant, which dpotrf doesn't compute.
            cov_factor_logdet(&m.ctx(), m.ctx().ws->subject_matrix, n, false, &flags, &ld);
            benchmark::DoNotOptimize(ld);
        } else {
            work = dense;
            int info = 0;
            dpotrf_("L", &n, work.data(), &n, &info);
            benchmark::DoNotOptimize(work.data());
        }
    }
    state.SetLabel(state.range(0) == 0 ? "procedure A" : "dpotrf");
}
BENCHMARK(BM_FactorOnlyVersusDpotrf)->Arg(0)->Arg(1);

void BM_InverseV(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Model m;
    subject_model(m, n);
    // Selects the route once, before timing: nonzero sweeps V itself, zero uses the update
    // formula.
    m.ctx().ws->direct_v_sweep = state.range(1) != 0 ? 1 : 0;
    for (auto _ : state) {
        // Marks the last round's results as stale, so that the inverse is worked out again.
        cov_workspace_invalidate(m.ctx().ws);
        invert_v_subject(&m.ctx(), 0);
        benchmark::DoNotOptimize(m.ctx().ws->subject_matrix[0]);
    }
    state.SetLabel(state.range(1) != 0 ? "sweep of V" : "update formula");
}
BENCHMARK(BM_InverseV)->Args({50, 0})->Args({50, 1})->Args({200, 0})->Args({200, 1});

// SP(MAT) R on a 30 x 30 lattice, with and without the cache.
void BM_MaternLattice(benchmark::State& state) {
    // 900 points make 405450 pairs in the lower triangle, but at most 30 * 31 / 2 = 465 distinct
    // distances, because only the sizes of the two coordinate gaps matter.
    const int side = 30, n = side * side;
    std::vector<double> coords(2 * n);
    for (int i = 0; i < n; ++i) {
        coords[2 * i] = i % side;
        coords[2 * i + 1] = i / side;
    }
    pcov_test::CovEnv env;
    MaternCache cache{};
    double kept[2] = {0, 0};
    cache.enabled = state.range(0) != 0 ? 1 : 0;
    cache.capacity = int64_t{1} << 30;
    // The cache holds a pointer to this local array, which must live as long as the cache is used.
    cache.last_params = kept;
    RandomEffectRecord r = make_record(kCovSP, n, kSpMAT, true);
    r.coord_count = 2;
    r.coords = coords.data();
    r.matern = &cache;
    std::vector<double> th = {2.0, 4.0, 0.8};
    for (auto _ : state) {
        // Requested at the start of a round, so the cached figure includes filling the cache.
        cache.reset_needed = 1;
        double s = 0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) s += cov_element(&env.ctx, &r, th.data(), i, j, i, j, 0);
        benchmark::DoNotOptimize(s);
    }
    // Needs env's pool, so it has to run before env goes out of scope.
    matern_cache_clear(&cache, &env.pool.base);
    state.SetLabel(cache.enabled ? "cached" : "uncached");
}
// A single round each, with the cached case first.
BENCHMARK(BM_MaternLattice)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
