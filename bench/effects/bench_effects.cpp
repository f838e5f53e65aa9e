// Design rows of a data pass and Type 3 hypothesis rows of a 630-column model.
#include <benchmark/benchmark.h>

#include <random>
#include <thread>

#include "bench/effects/persistent_runner.h"
#include "common/effects/design_row.h"
#include "common/effects/design_row_stream.h"
#include "common/effects/effect_list_build.h"
#include "common/effects/hypothesis.h"
#include "common/effects/tests/fake_levels.h"
#include "common/numeric/sweep_packed.h"

namespace ovr::effects {
namespace {

using testkit::Observation;

// Times a data pass that builds one design row per observation, once with a caller-owned row and
// once through a stream, and the building of Type 3 hypothesis rows, serial and with four workers.
// Models and data sit in function-local statics, built on first use before a timed loop starts and
// shared by later benchmarks. In the data pass the context carries the levels: an observation is
// classified into it first, and the row is then formed from the context alone.
constexpr int kObservations = 1000000;

// Intercept and A*B*x with A of 50 and B of 40 levels.
struct AbxModel {
    ModelDesc md;
    EffectTerm* term = nullptr;
    std::vector<Observation> data;
    AbxModel() {
        md = testkit::make_model({{"A", 50}, {"B", 40}}, {"x"});
        term = testkit::make_term({0, 1}, {}, {0});
        build_effect_entries(md, term, false, false, {});
        std::mt19937 gen(1);
        std::uniform_int_distribution<int> a(0, 49), b(0, 39);
        std::normal_distribution<double> x(0, 1);
        data.reserve(kObservations);
        // Initialisers in braces are evaluated left to right, so the generator is drawn in the
        // fixed order x, a, b.
        for (int i = 0; i < kObservations; ++i) data.push_back({{x(gen)}, {a(gen), b(gen)}});
        testkit::levelize(md, data);
    }
    ~AbxModel() { delete term; }
};

AbxModel& abx() {
    static AbxModel m;
    return m;
}

// Classification of each observation plus its full design row (whole-row clear).
void BM_DesignRowFull(benchmark::State& state) {
    AbxModel& m = abx();
    DesignContext ctx(&m.md);
    std::vector<double> row(static_cast<std::size_t>(m.md.column_count));
    for (auto _ : state) {
        for (const Observation& o : m.data) {
            testkit::classify(ctx, o);
            design_row(ctx, nullptr, nullptr, row.data());
            benchmark::DoNotOptimize(row.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kObservations);
    state.counters["columns"] = m.md.column_count;
}
BENCHMARK(BM_DesignRowFull)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same rows through the stream that clears only the previous row's columns.
void BM_DesignRowStream(benchmark::State& state) {
    AbxModel& m = abx();
    DesignContext ctx(&m.md);
    // Kept over the passes: the first row of a new pass clears the columns left by the last row of
    // the pass before.
    DesignRowStream stream(ctx);
    for (auto _ : state) {
        for (const Observation& o : m.data) {
            testkit::classify(ctx, o);
            benchmark::DoNotOptimize(stream.next());
        }
    }
    state.SetItemsProcessed(state.iterations() * kObservations);
}
BENCHMARK(BM_DesignRowStream)->Unit(benchmark::kMillisecond)->Iterations(3);

// Intercept, A, B, A*B (A of 20 and B of 29 levels: 630 columns; 19 and 29:
// 600); one observation per cell plus extra ones on the diagonal.
struct Type3Setup {
    ModelDesc md;
    std::vector<EffectTerm*> terms;
    DependencyRecord dep;
    Type3Setup(int32_t la, int32_t lb) {
        md = testkit::make_model({{"A", la}, {"B", lb}}, {});
        terms = {testkit::make_term({0}), testkit::make_term({1}), testkit::make_term({0, 1})};
        // Just the head of the chain is passed on, so the links set the model order: effects 1, 2
        // and 3 in the benchmark arguments are A, B and A*B.
        terms[0]->next = terms[1];
        terms[1]->next = terms[2];
        build_effect_entries(md, terms[0], false, false, {});
        std::vector<Observation> data;
        // Cell (a, b) gets 1 + (a + b) % 3 observations: (0, 0) one, (0, 1) two, (0, 2) three, (1,
        // 2) one again. No cell is empty and the design is unbalanced.
        for (int a = 0; a < la; ++a)
            for (int b = 0; b < lb; ++b)
                for (int r = 0; r < 1 + (a + b) % 3; ++r) data.push_back({{}, {a, b}});
        testkit::levelize(md, data);
        const int32_t n = md.column_count;
        std::vector<double> M(std::size_t(n) * std::size_t(n + 1) / 2, 0.0);
        DesignContext ctx(&md);
        std::vector<double> row(static_cast<std::size_t>(n));
        for (const Observation& o : data) {
            testkit::classify(ctx, o);
            design_row(ctx, nullptr, nullptr, row.data());
            // Adds the lower triangle of X'X, c <= r, skipping the rows of the triangle where this
            // design row is zero.
            for (int32_t r = 0; r < n; ++r)
                if (row[std::size_t(r)] != 0)
                    for (int32_t c = 0; c <= r; ++c)
                        M[std::size_t(numeric::packed_index(r, c))] +=
                            row[std::size_t(r)] * row[std::size_t(c)];
        }
        // With 20 * 29 = 580 filled cells the rank is 580, so 50 of the 630 columns depend on
        // others. run_type3 passes D and pivot from dep on to the hypothesis context.
        sweep_all_with_dependencies(M, n, 1e-9, dep);
    }
    ~Type3Setup() {
        for (EffectTerm* t : terms) delete t;
    }
};

Type3Setup& type3_setup(int32_t columns) {
    // The first call builds both sizes, whichever is asked for. A value other than 600 gets the
    // 630-column model, so a new size in the arguments needs its own setup here.
    static Type3Setup s630(20, 29), s600(19, 29);
    return columns == 600 ? s600 : s630;
}

// Arguments: the tested effect (1 A, 3 A*B) and the number of columns.
void run_type3(benchmark::State& state, int threads) {
    Type3Setup& s = type3_setup(int32_t(state.range(1)));
    // The workers start before the timing and live through the loop. In the serial case one worker
    // exists but stays idle, because ctx.runner keeps its default.
    bench::PersistentRunner pool(threads > 1 ? threads : 1);
    ContainmentCache cache(s.md);
    const int32_t effect = int32_t(state.range(0));
    for (auto _ : state) {
        HypothesisContext ctx;
        ctx.md = &s.md;
        ctx.containment = &cache;
        ctx.matrix = s.dep.D;
        ctx.flags = s.dep.pivot;
        ctx.tolerance = 1e-9;
        if (threads > 1) ctx.runner = pool.runner();
        auto rows = hypothesis_matrices(kHypothesisType3, effect, ctx);
        benchmark::DoNotOptimize(rows);
    }
    state.counters["columns"] = s.md.column_count;
}

void BM_Type3Serial(benchmark::State& state) { run_type3(state, 1); }
void BM_Type3Threaded(benchmark::State& state) { run_type3(state, 4); }
BENCHMARK(BM_Type3Serial)
    ->Args({1, 630})
    ->Args({3, 630})
    ->Args({1, 600})
    ->Args({2, 600})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Type3Threaded)
    ->Args({1, 630})
    ->Args({3, 630})
    ->Args({1, 600})
    ->Args({2, 600})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovr::effects

BENCHMARK_MAIN();
