// The PELTRAX matrix library on two large structures: a 500 x 500 five-point
// grid (n = 250,000) and a crossed random-effects pattern of 4,114 columns from
// 73,421 synthetic rows (Z'Z + I of students, instructors and departments).
// Beside each phase, where installed, the reference sparse Cholesky library:
// its analysis and simplicial LDL' under our order, its solve, and its
// approximate-minimum-degree order as the yardstick of fill.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "host/testkit/test_host.h"
#include "peltrax/sparse/smat.h"

#ifdef OVR_BENCH_WITH_CHOLMOD
#include <cholmod.h>
#endif

namespace {

using namespace ovr::peltrax;

// Passed as the second argument of every smat_assemble call here. A NaN compares unequal to every
// number, so it cannot equal a stored entry.
double missing() { return std::numeric_limits<double>::quiet_NaN(); }

// One test structure in two stages. BM_Order winds `pristine` back to its assembled state on each
// pass, while the symbolic, numeric and solve benchmarks share `factored`, so each has to leave it
// in a state the next can use.
struct Problem {
    SMatrix pristine{};  // assembled, state 1
    SMatrix factored{};  // a full copy, factored
    // Own copy of the permutation found by smat_factor, handed to the reference library so that
    // both sides factor under the same order.
    std::vector<int32_t> order;
    int64_t fill = 0;  // entries of L with the diagonal
#ifdef OVR_BENCH_WITH_CHOLMOD
    cholmod_sparse* a = nullptr;
    int64_t amd_fill = 0;
#endif
};

// Everything the benchmarks share. The matrices are created with a pointer to `settings`, and one
// `cc` serves all the reference calls, so the object stays at one address for the whole run.
struct World {
    host::testkit::TestHost host;
    SMatrixSettings settings{};
    Problem grid, crossed;
#ifdef OVR_BENCH_WITH_CHOLMOD
    cholmod_common cc{};
#endif
    World();
};

// Grid node (r, c) has index v = r * 500 + c, so (2, 3) is 1003, its right neighbour 1004 and the
// node below it 1503. Only the upper triangle is entered. The diagonal of 4.01 exceeds the at most
// four off-diagonal ones in size, which makes the matrix positive definite.
void build_grid(World& w, SMatrix* m) {
    const int32_t side = 500, n = side * side;
    smat_create(&w.settings, m, kSmatSymmetric, kSmatTreeRows);
    smat_set_size(m, n, n);
    for (int32_t r = 0; r < side; ++r)
        for (int32_t c = 0; c < side; ++c) {
            int32_t v = r * side + c;
            smat_set_element(m, v, v, 4.01, 0);
            // Without the bound, v + 1 at c = 499 would be the first node of the next grid row and
            // add a false edge.
            if (c + 1 < side) smat_set_element(m, v, v + 1, -1.0, 0);
            if (r + 1 < side) smat_set_element(m, v, v + side, -1.0, 0);
        }
    smat_assemble(m, missing());
}

// Columns 0 to 2971 are students, 2972 to 4099 instructors and 4100 to 4113 departments.
void build_crossed(World& w, SMatrix* m) {
    const int32_t students = 2972, instructors = 1128, departments = 14, rows = 73421;
    const int32_t n = students + instructors + departments;
    smat_create(&w.settings, m, kSmatSymmetric, kSmatTreeRows);
    smat_set_size(m, n, n);
    for (int32_t i = 0; i < n; ++i) smat_set_element(m, i, i, 1.0, 1);
    // A fixed seed repeats the same pattern from run to run with a given standard library.
    std::mt19937_64 rng(73421);
    std::uniform_int_distribution<int32_t> s_of(0, students - 1), d_of(0, instructors - 1);
    for (int32_t k = 0; k < rows; ++k) {
        int32_t s = s_of(rng);
        int32_t d = students + d_of(rng);
        // The department follows from the instructor: d = 2987 is instructor 15, 15 % 14 = 1, so e
        // = 4101. Each instructor thus belongs to a single department.
        int32_t e = students + instructors + (d - students) % departments;
        // A row with three ones adds 1 to three diagonal and three off-diagonal entries. Since s <
        // d < e, all of them fall in the upper triangle.
        for (int32_t v : {s, d, e}) smat_set_element(m, v, v, 1.0, 1);
        smat_set_element(m, s, d, 1.0, 1);
        smat_set_element(m, s, e, 1.0, 1);
        smat_set_element(m, d, e, 1.0, 1);
    }
    smat_assemble(m, missing());
}

#ifdef OVR_BENCH_WITH_CHOLMOD
// The upper triangle by columns of an assembled (state 1) matrix.
cholmod_sparse* to_reference(const SMatrix* m, cholmod_common* cc) {
    const int32_t n = m->rows;
    // Counts are stored one place to the right, so that the running sum below turns count[j] into
    // the start of column j. Columns with 1 and 2 entries give {0, 1, 2}, then {0, 1, 3}.
    std::vector<int32_t> count(n + 1, 0);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t p = m->row_start[i]; p < m->row_start[i + 1]; ++p) count[m->col_index[p] + 1] += 1;
    for (int32_t j = 0; j < n; ++j) count[j + 1] += count[j];
    // The three ones ask for sorted columns, packed storage and a symmetric matrix held by its
    // upper triangle, which the fill below has to honour.
    cholmod_sparse* a = cholmod_allocate_sparse(n, n, m->entry_count, 1, 1, 1, CHOLMOD_REAL, cc);
    auto* ap = static_cast<int*>(a->p);
    auto* ai = static_cast<int*>(a->i);
    auto* ax = static_cast<double*>(a->x);
    // The column starts are saved before the fill, because the next loop advances count[] as its
    // write position.
    for (int32_t j = 0; j <= n; ++j) ap[j] = count[j];
    for (int32_t i = 0; i < n; ++i)  // rows ascend, so each column's rows ascend
        for (int32_t p = m->row_start[i]; p < m->row_start[i + 1]; ++p) {
            int32_t q = count[m->col_index[p]]++;
            ai[q] = i;
            ax[q] = m->entry_value[p];
        }
    return a;
}

// These settings stay in the shared `cc` after the call. A single method with the given ordering
// stops the library from trying orders of its own, and switching off postordering keeps the
// permutation as supplied.
void given_order_settings(cholmod_common* cc) {
    cc->nmethods = 1;
    cc->method[0].ordering = CHOLMOD_GIVEN;
    cc->postorder = 0;
    cc->supernodal = CHOLMOD_SIMPLICIAL;
    cc->final_ll = 0;
}

// Runs the analysis only. ColCount holds the entries of each column of L with its diagonal, so the
// sum compares directly with Problem::fill.
int64_t fill_under(cholmod_sparse* a, int* perm, cholmod_common* cc) {
    given_order_settings(cc);
    cholmod_factor* f = cholmod_analyze_p(a, perm, nullptr, 0, cc);
    int64_t total = 0;
    const int* counts = static_cast<int*>(f->ColCount);
    for (size_t j = 0; j < f->n; ++j) total += counts[j];
    cholmod_free_factor(&f, cc);
    return total;
}
#endif

// Leaves `pristine` assembled and `factored` factored, then takes the order and the fill from the
// latter.
void prepare(World& w, Problem& p, void (*build)(World&, SMatrix*)) {
    build(w, &p.pristine);
    smat_create(&w.settings, &p.factored, kSmatSymmetric, kSmatTreeRows);
    smat_copy(&p.pristine, &p.factored, 1);
    smat_assemble(&p.factored, missing());
    smat_factor(&p.factored);
    const int32_t n = p.factored.rows;
    p.order.assign(p.factored.order, p.factored.order + n);
    // factor_start[n] counts the entries off the diagonal, so the n diagonal ones are added.
    p.fill = n + int64_t{p.factored.factor_start[n]};
#ifdef OVR_BENCH_WITH_CHOLMOD
    // Reads the assembled row arrays of `pristine`, so it runs here, before BM_Order can change
    // that matrix.
    p.a = to_reference(&p.pristine, &w.cc);
    std::vector<int> amd(n);
    cholmod_amd(p.a, nullptr, 0, amd.data(), &w.cc);
    p.amd_fill = fill_under(p.a, amd.data(), &w.cc);
#endif
}

World::World() {
    // The host is bound and the settings and `cc` are initialised before prepare, which uses them
    // all.
    bind_host(host.object(), nullptr);
    smat_settings_init(&settings, nullptr);
#ifdef OVR_BENCH_WITH_CHOLMOD
    cholmod_start(&cc);
#endif
    prepare(*this, grid, build_grid);
    prepare(*this, crossed, build_crossed);
}

// Built on first use and never deleted, so nothing is torn down at exit. The first call pays for
// building and factoring both problems, which is why the benchmarks reach it before their timed
// loops.
World& world() {
    static World* w = new World();
    return *w;
}

Problem& problem(int64_t which) { return which == 0 ? world().grid : world().crossed; }

void label(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "grid 500x500" : "crossed 4114"); }

void BM_Order(benchmark::State& state) {
    Problem& p = problem(state.range(0));
    SMatrix* m = &p.pristine;
    for (auto _ : state) {
        state.PauseTiming();
        // Drops the previous pass's work area and sets the state back to assembled, outside the
        // timing, so that every pass orders from the start.
        pool_release(m->pool, m->work);
        m->work = nullptr;
        m->work_capacity = 0;
        m->state = 1;
        state.ResumeTiming();
        benchmark::DoNotOptimize(smat_order(m));
    }
    label(state);
    // This fill comes from the factorization in prepare, not from the order computed in the loop
    // above.
    state.counters["fill"] = static_cast<double>(p.fill);
#ifdef OVR_BENCH_WITH_CHOLMOD
    state.counters["fill_amd"] = static_cast<double>(p.amd_fill);
    // Above 1 means more fill than the minimum-degree order gives: 1.1 is ten percent more.
    state.counters["fill_ratio"] = static_cast<double>(p.fill) / static_cast<double>(p.amd_fill);
#endif
}

void BM_Symbolic(benchmark::State& state) {
    SMatrix* m = &problem(state.range(0)).factored;
    for (auto _ : state) {
        // Winds the state back so that the symbolic phase runs again on the order already held.
        m->state = 3;
        benchmark::DoNotOptimize(smat_symbolic(m));
    }
    // The loop ends with symbolic results only. Factoring again, untimed, restores the numeric
    // factor that BM_Solve needs from the same matrix.
    smat_factor(m);
    label(state);
}

void BM_Numeric(benchmark::State& state) {
    SMatrix* m = &problem(state.range(0)).factored;
    for (auto _ : state) {
        // Winds back to the point after the symbolic phase, so that only the numeric work is
        // timed. The last pass leaves the matrix factored.
        m->state = 4;
        benchmark::DoNotOptimize(smat_factor(m));
    }
    label(state);
}

void BM_Solve(benchmark::State& state) {
    SMatrix* m = &problem(state.range(0)).factored;
    std::vector<double> b(m->rows, 1.0), x(m->rows);
    for (auto _ : state) benchmark::DoNotOptimize(smat_solve_factored(m, b.data(), x.data(), 1));
    label(state);
}

// Element entry into tree rows of 10 entries: every row filled, then updated.
void BM_SetElement(benchmark::State& state) {
    const int32_t rows = 100000, per_row = 10;
    SMatrix m{};
    smat_create(&world().settings, &m, kSmatGeneral, kSmatTreeRows);
    const int32_t add = static_cast<int32_t>(state.range(0));
    smat_set_size(&m, rows, 1000);
    for (auto _ : state) {
        // With add = 0 each pass sizes the matrix anew, untimed, so that every entry makes a node.
        // With add = 1 the nodes stay, and from the second pass on each entry is found and added
        // to.
        if (!add) {
            state.PauseTiming();
            smat_set_size(&m, rows, 1000);
            state.ResumeTiming();
        }
        // The ten columns of a row are distinct, as k * 97 reaches only 873, but not always
        // ascending: row 100 visits 700, 797, 894, 991 and then 88.
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t k = 0; k < per_row; ++k) smat_set_element(&m, r, (r * 7 + k * 97) % 1000, 1.0, add);
    }
    state.SetItemsProcessed(state.iterations() * int64_t{rows} * per_row);
    state.SetLabel(add ? "adding into existing nodes" : "new nodes after sizing");
    smat_free(&m);
}

#ifdef OVR_BENCH_WITH_CHOLMOD
void BM_ReferenceAmd(benchmark::State& state) {
    Problem& p = problem(state.range(0));
    std::vector<int> perm(p.pristine.rows);
    for (auto _ : state) cholmod_amd(p.a, nullptr, 0, perm.data(), &world().cc);
    label(state);
}

void BM_ReferenceAnalyseGivenOrder(benchmark::State& state) {
    Problem& p = problem(state.range(0));
    given_order_settings(&world().cc);
    // The factor is freed inside the loop, so the time includes its release.
    for (auto _ : state) {
        cholmod_factor* f = cholmod_analyze_p(p.a, p.order.data(), nullptr, 0, &world().cc);
        cholmod_free_factor(&f, &world().cc);
    }
    label(state);
}

struct ReferenceFactor {
    cholmod_factor* f = nullptr;
    cholmod_dense* b = nullptr;
};

// Built once per problem, with a null `f` marking one not yet built. `which` indexes the array and
// must be 0 or 1. Callers fetch it before their loops, which keeps the analysis out of the
// timings.
ReferenceFactor& reference_factor(int64_t which) {
    static ReferenceFactor r[2];
    if (r[which].f == nullptr) {
        Problem& p = problem(which);
        given_order_settings(&world().cc);
        r[which].f = cholmod_analyze_p(p.a, p.order.data(), nullptr, 0, &world().cc);
        cholmod_factorize(p.a, r[which].f, &world().cc);
        r[which].b = cholmod_ones(p.a->nrow, 1, CHOLMOD_REAL, &world().cc);
    }
    return r[which];
}

void BM_ReferenceNumeric(benchmark::State& state) {
    Problem& p = problem(state.range(0));
    ReferenceFactor& r = reference_factor(state.range(0));
    // Refactors into the same object, reusing its analysis, so the factor stays usable for
    // BM_ReferenceSolve.
    for (auto _ : state) cholmod_factorize(p.a, r.f, &world().cc);
    label(state);
}

void BM_ReferenceSolve(benchmark::State& state) {
    ReferenceFactor& r = reference_factor(state.range(0));
    // Each solve allocates a new solution, so the time includes allocating and freeing it.
    for (auto _ : state) {
        cholmod_dense* x = cholmod_solve(CHOLMOD_A, r.f, r.b, &world().cc);
        cholmod_free_dense(&x, &world().cc);
    }
    label(state);
}
#endif

BENCHMARK(BM_Order)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Symbolic)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Numeric)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Solve)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// Here the argument is the add flag, not the choice of problem.
BENCHMARK(BM_SetElement)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#ifdef OVR_BENCH_WITH_CHOLMOD
BENCHMARK(BM_ReferenceAmd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceAnalyseGivenOrder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceNumeric)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceSolve)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
