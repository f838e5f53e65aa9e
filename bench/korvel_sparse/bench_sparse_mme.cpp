// One REML evaluation's sparse work on the lecture-evaluation equations
// (order 4,117): ordering + symbolic factor once, then per evaluation the
// numeric factor with its log-determinant, and the selected inverse through
// the adjoint pass. Side by side with the reference sparse Cholesky library
// when it is installed (its AMD ordering and supernodal factor).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/korvel_sparse/insteval_mme.h"
#include "common/host/host_context.h"
#include "host/core/name_value_store.h"
#include "host/testkit/test_host.h"
#include "korvel/matrix/sparse_matrix.h"
#include "korvel/matrix/sparse_supernodal_factor.h"

#ifdef KORVEL_BENCH_CHOLMOD
#include <cholmod.h>
#endif
// OpenBLAS keeps this count for the whole process, so a benchmark that raises it sets it back to 1
// after its loop; otherwise the ones that run next would inherit its threads.
extern "C" void openblas_set_num_threads(int);

namespace {

using namespace korvel::matrix;

// One instance, made by problem(), serves all the benchmarks here. With ok false the vectors stay
// empty, so each benchmark tests it first. BM_OrderAndSymbolic writes the ordering arrays anew
// while it runs, and benchmarks after it read what its last pass left.
struct Problem {
    bool ok = false;
    korvel::bench::Mme mme;
    std::vector<double> working;  // with the reciprocal variances added
    // position maps a column of mme to its elimination step, and order is the permutation handed
    // to CHOLMOD. entry_row and entry_next are working lists that analyse grows on demand;
    // factor_pattern is cut to the length in use.
    std::vector<int32_t> order, position, count, head, entry_row, entry_next, factor_pattern;
    std::vector<uint64_t> order_work;
    int32_t room = 0;
};

// Returns the length of the factor's pattern. The room the ordering needs is not known beforehand,
// so it is tried with a guess and repeated with twice the room until it returns 0.
int32_t analyse(Problem& p) {
    const int32_t n = p.mme.n;
    // pattern[0] is n + 1, so the difference counts the stored off-diagonal entries: with n = 3,
    // pattern[0] = 4 and pattern[3] = 6 there are 2, and the first try gets room 4.
    int32_t room = 2 * (p.mme.pattern[n] - p.mme.pattern[0]);
    for (;;) {
        p.entry_row.resize(room);
        p.entry_next.resize(room);
        // The ordering takes the room by address, so it gets a copy; a retry then doubles the size
        // the two lists really have.
        int32_t r = room;
        if (sparse_order_mindeg(n, &r, p.mme.pattern.data(), p.order.data(), p.position.data(),
                                p.count.data(), p.head.data(), p.entry_row.data(),
                                p.entry_next.data(), 0, p.order_work.data()) == 0) {
            room = r;
            break;
        }
        room *= 2;
    }
    // The pattern first gets as much room as the lists. The symbolic step takes room by address,
    // and the second resize cuts the vector to what it left there, so factor_pattern.size() is
    // also the right length for the factor's values.
    p.factor_pattern.resize(room);
    sparse_symbolic_factor(n, &room, p.order.data(), p.position.data(), p.count.data(),
                           p.head.data(), p.entry_row.data(), p.entry_next.data(),
                           p.factor_pattern.data());
    p.factor_pattern.resize(room);
    return room;
}

// The static local is built on the first call only. Benchmarks call this before their timed loop,
// so reading the data and the first analysis stay out of the measurements.
Problem& problem() {
    static Problem p = [] {
        Problem q;
        q.ok = korvel::bench::build_insteval_mme(korvel::bench::insteval_path(), &q.mme);
        if (!q.ok) return q;
        const int32_t n = q.mme.n;
        q.working = q.mme.values;
        // The first n entries of values are the diagonal, so this adds 1 to the random effects'
        // diagonal alone. The two fixed effects in front and the response at the end keep their
        // sums of squares.
        for (int32_t j = 0; j < q.mme.random_count; ++j) q.working[q.mme.random_first + j] += 1.0;
        q.order.resize(n);
        q.position.resize(n);
        q.count.resize(n);
        q.head.resize(n);
        // The work size is in bytes and the vector in 8-byte words; the + 1 covers the remainder
        // the division drops, so 20 bytes get 3 words.
        q.order_work.resize(sparse_order_mindeg_work_bytes(n) / 8 + 1);
        analyse(q);
        return q;
    }();
    return p;
}

void BM_OrderAndSymbolic(benchmark::State& state) {
    Problem& p = problem();
    if (!p.ok) return state.SkipWithError("insteval.csv not found (set OVR_INSTEVAL_CSV)");
    int32_t len = 0;
    for (auto _ : state) len = analyse(p);
    state.counters["n"] = p.mme.n;
    state.counters["nnzA"] = p.mme.pattern[p.mme.n] - p.mme.pattern[0];
    // The pattern starts with n + 1 pointers, which are taken off here. What remains are the
    // off-diagonal entries, counted the same way as nnzA.
    state.counters["nnzL"] = len - p.mme.n - 1;
}
BENCHMARK(BM_OrderAndSymbolic)->Unit(benchmark::kMillisecond);

// Both variants factor the same values with the same pattern, order and tolerance, so their times
// compare directly. The supernode plan is built before the loop in either case, since the counter
// at the end reads it; its cost is not timed.
void factor_bench(benchmark::State& state, bool supernodal) {
    Problem& p = problem();
    if (!p.ok) return state.SkipWithError("insteval.csv not found (set OVR_INSTEVAL_CSV)");
    const int32_t n = p.mme.n;
    std::vector<double> fv(p.factor_pattern.size()), work(n);
    std::vector<int32_t> cursor(n);
    std::vector<uint64_t> mem(sparse_supernodes_bytes(n, p.factor_pattern.data()) / 8 + 1);
    // The plan is built in the memory of mem, so mem must outlive each use of plan.
    KorSparseSupernodes* plan =
        sparse_supernodes_build(n, p.factor_pattern.data(), mem.data(), mem.size() * 8);
    double logdet = 0;
    int32_t rc = 0;
    openblas_set_num_threads(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        rc = supernodal
                 ? sparse_numeric_factor_supernodal(
                       plan, 1, n, 1e-10, p.mme.pattern.data(), p.factor_pattern.data(),
                       p.position.data(), cursor.data(), p.working.data(), fv.data(), work.data())
                 : sparse_numeric_factor(1, n, 1e-10, p.mme.pattern.data(), p.factor_pattern.data(),
                                         p.position.data(), cursor.data(), p.working.data(),
                                         fv.data(), work.data());
        // Passing n - 1 leaves the last pivot out of the sum; the printed label counts that one as
        // the response's. The log-determinant is part of the timed work.
        logdet = sparse_factor_logdet(n - 1, fv.data(), 1e-10, nullptr);
        benchmark::DoNotOptimize(logdet);
    }
    openblas_set_num_threads(1);
    // rc holds the status of the last pass only.
    state.counters["rc"] = rc;
    state.counters["supernodes"] = sparse_supernodes_count(plan);
    std::printf("logdet(C without response) %.12f\n", logdet);
}
void BM_FactorSupernodal(benchmark::State& state) { factor_bench(state, true); }
void BM_FactorLeftLooking(benchmark::State& state) { factor_bench(state, false); }
// (BLAS threads)
BENCHMARK(BM_FactorSupernodal)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
// Iterations(2) fixes the run at two passes instead of letting the library repeat until its
// minimum time is reached.
BENCHMARK(BM_FactorLeftLooking)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

// The tile-task factor on host threads: (threads, tile size).
void BM_FactorTiledThreaded(benchmark::State& state) {
    Problem& p = problem();
    if (!p.ok) return state.SkipWithError("insteval.csv not found (set OVR_INSTEVAL_CSV)");
    // These statics are set up once and shared by all argument pairs. Order matters in the
    // initializer: the host is bound first, and the allocator is initialized before the handle is
    // created from it.
    static host::testkit::TestHost host;
    static KorMatAllocator allocator{};
    static KorMatLibHandle* handle = [] {
        bind_host(host.object(), nullptr);
        // A fixed count of 8, whatever the machine has, which is above the largest thread argument
        // of 4.
        int64_t cores = 8;
        ::host::nameValueStore().set(u"host.cpucorecount", kNameValueInt64, &cores, sizeof cores);
        kor_allocator_init(&allocator, procedure_pool());
        return matlib_handle_create(&allocator, nullptr, nullptr);
    }();
    const int32_t n = p.mme.n;
    // The lower triangle in step order.
    std::vector<std::vector<std::pair<int32_t, double>>> cols(n);
    // Each entry is stored once in mme, but the ordering may swap which of its two indices comes
    // first. The smaller step becomes the column and the larger the row: indices at steps 7 and 3
    // give row 7 of column 3. Rows stay in order of arrival within a column, so they are not
    // sorted and the diagonal need not lead.
    for (int32_t c = 0; c < n; ++c) {
        cols[p.position[c]].push_back({p.position[c], p.working[c]});
        for (int32_t k = p.mme.pattern[c]; k < p.mme.pattern[c + 1]; ++k) {
            const int32_t a = p.position[p.mme.pattern[k]], b = p.position[c];
            cols[std::min(a, b)].push_back({std::max(a, b), p.working[k]});
        }
    }
    // Flattens the columns: column j occupies start[j] up to start[j + 1], and the leading 0 makes
    // start n + 1 long.
    std::vector<int32_t> start{0}, rows;
    std::vector<double> values;
    for (auto& col : cols) {
        for (auto [r, v] : col) {
            rows.push_back(r);
            values.push_back(v);
        }
        start.push_back(static_cast<int32_t>(rows.size()));
    }
    // input only holds pointers into the three vectors, so they must not grow or go away while the
    // factor uses them.
    const SupernodalInput input{start.data(), rows.data(), values.data()};
    KorSupernodalFactor* f = nullptr;
    // The benchmark's arguments are threads, then tile size, but the build takes them the other
    // way round: range(1) before range(0).
    if (supernodal_factor_build(&allocator, n, p.factor_pattern.data(),
                                static_cast<int32_t>(state.range(1)),
                                static_cast<int32_t>(state.range(0)), 1e-10, &f) != 0)
        return state.SkipWithError("no storage for the factor");
    int32_t rc = 0, rank = 0;
    double logdet = 0;
    for (auto _ : state) {
        rc = supernodal_factor_threaded(handle, f, &input);
        // This sum takes in the response as well, so the printed value differs in meaning from the
        // one factor_bench prints.
        supernodal_logdet_rank(f, &rank, nullptr, &logdet);
        benchmark::DoNotOptimize(logdet);
    }
    state.counters["rc"] = rc;
    state.counters["supernodes"] = f->supernodeCount;
    state.counters["tiles"] = f->counterCount;
    std::printf("logdet(C with response) %.12f rank %d\n", logdet, rank);
    supernodal_factor_release(&allocator, &f);
}
BENCHMARK(BM_FactorTiledThreaded)
    ->Args({1, 64})
    ->Args({2, 64})
    ->Args({4, 64})
    ->Args({1, 128})
    ->Args({2, 128})
    ->Unit(benchmark::kMillisecond);

// The numeric factor is computed once, untimed; the loop measures only the adjoint pass over it,
// with the refill of its input.
void BM_SelectedInverse(benchmark::State& state) {
    Problem& p = problem();
    if (!p.ok) return state.SkipWithError("insteval.csv not found (set OVR_INSTEVAL_CSV)");
    const int32_t n = p.mme.n;
    std::vector<double> fv(p.factor_pattern.size()), work(n), f(fv.size());
    std::vector<int32_t> cursor(n);
    std::vector<uint64_t> mem(sparse_supernodes_bytes(n, p.factor_pattern.data()) / 8 + 1);
    KorSparseSupernodes* plan =
        sparse_supernodes_build(n, p.factor_pattern.data(), mem.data(), mem.size() * 8);
    sparse_numeric_factor_supernodal(plan, 1, n, 1e-10, p.mme.pattern.data(),
                                     p.factor_pattern.data(), p.position.data(), cursor.data(),
                                     p.working.data(), fv.data(), work.data());
    for (auto _ : state) {
        // The adjoint works in place on f, so each pass must clear it and seed the n diagonal
        // places again from the factor. Without this the second pass would start from the first
        // one's result.
        std::fill(f.begin(), f.end(), 0.0);
        for (int32_t j = 0; j < n; ++j) f[j] = 2.0 * fv[j];
        if (state.range(0))
            sparse_factor_adjoint_supernodal(plan, n, 1e-10, p.factor_pattern.data(), fv.data(),
                                             f.data());
        else
            sparse_factor_adjoint(n, 1e-10, p.factor_pattern.data(), fv.data(), f.data());
        benchmark::DoNotOptimize(f.data());
    }
}
// 0: pattern walks, 1: through the supernode plan
BENCHMARK(BM_SelectedInverse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#ifdef KORVEL_BENCH_CHOLMOD
// Holds the same matrix, reciprocal variances included, in CHOLMOD's form: each column has its
// diagonal first and then the entries below it. Construct it only after problem().ok has been
// checked.
struct Cholmod {
    cholmod_common c;
    cholmod_sparse* a = nullptr;
    Cholmod() {
        cholmod_start(&c);
        Problem& p = problem();
        const int32_t n = p.mme.n;
        const int32_t nnz = p.mme.pattern[n] - p.mme.pattern[0];
        // The flags promise sorted and packed columns, and -1 says that only the lower triangle is
        // stored. Sorting holds because the rows of mme are sorted and contain only indices above
        // j, which follow the diagonal.
        a = cholmod_allocate_sparse(n, n, nnz + n, 1, 1, -1, CHOLMOD_REAL, &c);
        auto* ap = static_cast<int*>(a->p);
        auto* ai = static_cast<int*>(a->i);
        auto* ax = static_cast<double*>(a->x);
        int k = 0;
        for (int32_t j = 0; j < n; ++j) {
            ap[j] = k;
            ai[k] = j;
            ax[k++] = p.working[j];
            for (int32_t q = p.mme.pattern[j]; q < p.mme.pattern[j + 1]; ++q) {
                ai[k] = p.mme.pattern[q];
                ax[k++] = p.working[q];
            }
        }
        ap[n] = k;
    }
    // The matrix is freed through c, so c has to be finished last.
    ~Cholmod() {
        cholmod_free_sparse(&a, &c);
        cholmod_finish(&c);
    }
};

void BM_CholmodAnalyzeAmd(benchmark::State& state) {
    if (!problem().ok) return state.SkipWithError("insteval.csv not found");
    Cholmod ch;
    // With one method allowed, CHOLMOD uses method[0] alone instead of trying several orderings
    // and keeping the best.
    ch.c.nmethods = 1;
    ch.c.method[0].ordering = CHOLMOD_AMD;
    double lnz = 0;
    for (auto _ : state) {
        cholmod_factor* l = cholmod_analyze(ch.a, &ch.c);
        lnz = ch.c.lnz;
        cholmod_free_factor(&l, &ch.c);
    }
    state.counters["nnzL"] = lnz - problem().mme.n;  // without the diagonal
}
BENCHMARK(BM_CholmodAnalyzeAmd)->Unit(benchmark::kMillisecond);

void BM_CholmodFactorize(benchmark::State& state) {
    if (!problem().ok) return state.SkipWithError("insteval.csv not found");
    openblas_set_num_threads(static_cast<int>(state.range(0)));
    Cholmod ch;
    ch.c.nmethods = 1;
    ch.c.method[0].ordering = state.range(1) ? CHOLMOD_GIVEN : CHOLMOD_AMD;
    // Postordering would rearrange the given permutation, so it is switched off for our order;
    // that keeps the elimination sequence the one analyse found.
    ch.c.postorder = state.range(1) ? 0 : 1;
    ch.c.supernodal = state.range(2) ? CHOLMOD_SIMPLICIAL : CHOLMOD_SUPERNODAL;
    std::vector<int> perm(problem().order.begin(), problem().order.end());
    // The analysis is done once outside the loop, and each pass refills the same factor l
    // numerically.
    cholmod_factor* l = state.range(1) ? cholmod_analyze_p(ch.a, perm.data(), nullptr, 0, &ch.c)
                                       : cholmod_analyze(ch.a, &ch.c);
    for (auto _ : state) cholmod_factorize(ch.a, l, &ch.c);
    state.counters["status"] = ch.c.status;
    cholmod_free_factor(&l, &ch.c);
    openblas_set_num_threads(1);
}
// (BLAS threads, 0 = its own AMD order / 1 = our order, 0 = supernodal / 1 = simplicial)
BENCHMARK(BM_CholmodFactorize)
    ->Args({1, 0, 0})
    ->Args({2, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
