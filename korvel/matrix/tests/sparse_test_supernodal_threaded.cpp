// The supernodal factor in tile storage, factored by its task graph on host
// threads: the builder's supernodes and counters, the factor against a dense
// Cholesky of the same order for every tile size and thread count, repeated
// runs, singular and failing pivots, interrupts, refused threads, the
// log-determinant and rank in all three storages, and release.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "korvel/matrix/dense_cholesky.h"
#include "korvel/matrix/kor_threads.h"
#include "korvel/matrix/sparse_supernodal_factor.h"
#include "korvel/matrix/tests/matrix_test_host.h"
#include "korvel/matrix/tests/sparse_test_support.h"

namespace {

using namespace korvel::matrix::test;
using kortest::MatrixHost;

// The permuted lower triangle of an input matrix, by columns in step order.
struct Lower {
    std::vector<int32_t> start, row;
    std::vector<double> value;
    // The result only points into the vectors, so the Lower has to outlive it and must not be
    // changed while it is in use.
    SupernodalInput input() const { return {start.data(), row.data(), value.data()}; }
};

Lower lower_in_steps(const SparseInput& in, const Analysis& a) {
    const int32_t n = in.n;
    std::vector<std::vector<std::pair<int32_t, double>>> cols(n);
    for (int32_t c = 0; c < n; ++c) {
        // The first n values are the diagonal. Each goes to the column of its own step, though not
        // always first there: an entry from an earlier c may already have been pushed, so rows
        // within a column are unsorted.
        cols[a.position[c]].push_back({a.position[c], in.values[c]});
        for (int32_t k = in.pattern[c]; k < in.pattern[c + 1]; ++k) {
            const int32_t p = a.position[in.pattern[k]], q = a.position[c];
            // The smaller step is the column and the larger the row, which puts the entry below
            // the diagonal whichever way the order turned it. Steps 5 and 2 give row 5 of column
            // 2.
            cols[std::min(p, q)].push_back({std::max(p, q), in.values[k]});
        }
    }
    Lower l;
    l.start.push_back(0);
    for (auto& col : cols) {
        for (auto [r, v] : col) {
            l.row.push_back(r);
            l.value.push_back(v);
        }
        // Closes the column just copied. Together with the leading 0 this makes n + 1 offsets, and
        // an empty range would be valid.
        l.start.push_back(static_cast<int32_t>(l.row.size()));
    }
    return l;
}

// L = U' of a factored record, dense row-major in step order.
std::vector<double> factor_of(const KorSupernodalFactor* f) {
    const int32_t n = f->order;
    std::vector<double> l(size_t(n) * n, 0.0);
    // Starts from zero, so positions outside the supernodes' rows stay 0 and are compared with the
    // dense factor as well.
    for (int32_t s = 0; s < f->supernodeCount; ++s) {
        const SupernodeShape sh = supernode_shape(f, s);
        // The global steps of this supernode's rows. Tile row k begins b * k places into the list,
        // so one list serves all its panels.
        const int32_t* rows = f->rowIndex + f->rowStart[s];
        for (int32_t k = 0; k <= sh.K; ++k) {
            const int32_t wk = sh.width(k);
            const double* panel = supernode_panel(f, s, k);
            for (int32_t i = 0; i < wk; ++i) {
                const int32_t j = f->supernodeStart[s] + sh.b * k + i;
                // A panel holds U by columns, wk values each, and c counts from the panel's own
                // diagonal. Starting at c = i skips the part below U's diagonal. With b = wk = 2,
                // k = 1, i = 0 and c = 1, the value panel[2] goes to row rows[3] of the
                // supernode's third column.
                for (int32_t c = i; c < sh.h - sh.b * k; ++c)
                    l[size_t(rows[sh.b * k + c]) * n + j] = panel[i + size_t(wk) * c];
            }
        }
    }
    return l;
}

// The handle is built on the host's allocator. TearDown runs before the fixture's members are
// destroyed, so the host is still there when the handle goes.
class SupernodalThreaded : public ::testing::Test {
  protected:
    void SetUp() override {
        MatrixHost::set_core_count(8);
        h = matlib_handle_create(host.allocator(), nullptr, nullptr);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override { matlib_handle_destroy(&h); }

    // The thread count and tile size are fixed when the record is built, so each combination needs
    // a new one. The caller owns the result, must test it for null and must release it with the
    // same allocator.
    KorSupernodalFactor* build(const Analysis& a, int32_t b, int32_t threads) {
        KorSupernodalFactor* f = nullptr;
        EXPECT_EQ(supernodal_factor_build(host.allocator(), a.n, a.factor_pattern.data(), b,
                                          threads, 1e-10, &f),
                  0);
        return f;
    }

    MatrixHost host;
    KorMatLibHandle* h = nullptr;
};

std::vector<NamedPattern> larger_patterns() {
    auto t = pattern_table();
    int32_t n1 = 0, n2 = 0;
    // The generator reports its column count through the pointer, so it has to run in a statement
    // of its own. Called inside the braces after n1, it would leave the entry with the old value
    // 0.
    Pairs c1 = crossed_pairs(40, 25, 3, 300, 5u, &n1);
    t.push_back({"crossed-wide", n1, c1});
    Pairs c2 = crossed_pairs(90, 30, 20, 500, 9u, &n2);
    t.push_back({"crossed-dense-tail", n2, c2});
    t.push_back({"random-large", 120, random_pairs(120, 400, 3u)});
    return t;
}

TEST_F(SupernodalThreaded, FactorEqualsTheDenseCholeskyForEveryTileSizeAndThreadCount) {
    for (const auto& p : larger_patterns()) {
        const SparseInput in = make_input(p.n, p.pairs, 17u);
        const Analysis a = analyse(in);
        const Lower low = lower_in_steps(in, a);
        const SupernodalInput input = low.input();
        const auto ref = dense_cholesky_steps(in, a, 1e-10);
        double ref_logdet = 0;
        // With A = LL' the determinant is the squared product of L's diagonal, hence the factor 2
        // on each logarithm.
        for (int32_t j = 0; j < p.n; ++j) ref_logdet += 2 * std::log(ref[size_t(j) * p.n + j]);
        for (int32_t b : {1, 2, 3, 8, 32}) {
            // Holds the first one-thread result for this tile size. The thread loop must therefore
            // begin with 1, or the comparison below would index an empty vector.
            std::vector<double> serial;
            for (int32_t threads : {1, 2, 4}) {
                SCOPED_TRACE(p.name + " b=" + std::to_string(b) + " T=" + std::to_string(threads));
                KorSupernodalFactor* f = build(a, b, threads);
                ASSERT_NE(f, nullptr);
                // Two runs on one record: the second restores its counters.
                for (int run = 0; run < 2; ++run) {
                    ASSERT_EQ(supernodal_factor_threaded(h, f, &input), 0);
                    // The phase has to be back at -1 after every run; the tests of failing runs
                    // ask for the same.
                    EXPECT_EQ(f->phase, -1);
                    const auto l = factor_of(f);
                    double worst = 0;
                    for (size_t e = 0; e < l.size(); ++e)
                        worst = std::max(
                            worst, std::fabs(l[e] - ref[e]) / std::max(1.0, std::fabs(ref[e])));
                    EXPECT_LT(worst, 1e-12);
                    if (threads == 1 && run == 0) serial = l;
                    for (size_t e = 0; e < l.size(); ++e)
                        ASSERT_NEAR(l[e], serial[e], 1e-13 * std::max(1.0, std::fabs(serial[e])));
                    // Every tile of the graph was reached: its counter ran out.
                    for (int32_t s = 0; s < f->supernodeCount; ++s) {
                        const SupernodeShape sh = supernode_shape(f, s);
                        for (int32_t k = 0; k <= sh.K; ++k)
                            for (int32_t m = k; m < sh.R; ++m) {
                                // Counters form a grid of R per panel, and only tiles with m >= k
                                // are looked at. With R = 5, tile (1, 3) is counter 8.
                                const int32_t c = f->tileCounters[s][k * sh.R + m];
                                ASSERT_TRUE(c == 0 || c == -2) << s << " " << k << " " << m;
                            }
                    }
                    int32_t rank = -1;
                    double logdet = 0;
                    // Filled with 9, so a flag that the call fails to write cannot pass for a 1.
                    std::vector<unsigned char> flags(p.n, 9);
                    ASSERT_EQ(supernodal_logdet_rank(f, &rank, flags.data(), &logdet), 0);
                    EXPECT_EQ(rank, p.n);
                    EXPECT_NEAR(logdet, ref_logdet, 1e-11 * std::max(1.0, std::fabs(ref_logdet)));
                    for (unsigned char c : flags) EXPECT_EQ(c, 1);
                }
                // The release takes the address of the pointer and must set it to null, which
                // keeps a stale record from being used afterwards.
                supernodal_factor_release(host.allocator(), &f);
                EXPECT_EQ(f, nullptr);
            }
        }
    }
}

TEST_F(SupernodalThreaded, BuilderGroupsColumnsIntoFundamentalSupernodes) {
    // In the natural order a chain's column holds only the next row: only the
    // last two columns nest, and the first column is the one leaf. A dense
    // matrix is one supernode; a diagonal one keeps n, all of them leaves.
    struct Case {
        const char* name;
        int32_t n;
        Pairs pairs;
        int32_t supernodes;
        int32_t leaves;
    };
    const Case cases[] = {
        {"diagonal", 6, {}, 6, 6},
        {"chain", 9, chain_pairs(9), 8, 1},
        {"dense",
         5,
         {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {2, 1}, {3, 1}, {4, 1}, {3, 2}, {4, 2}, {4, 3}},
         1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SparseInput in = make_input(c.n, c.pairs, 3u);
        // The order is imposed through the analysis. A minimum-degree order could renumber the
        // columns, and the expected counts hold for the natural one.
        std::vector<int32_t> natural(c.n);
        for (int32_t j = 0; j < c.n; ++j) natural[j] = j;
        const Analysis a = analyse(in, true, natural.data());
        KorSupernodalFactor* f = build(a, 2, 1);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->supernodeCount, c.supernodes);
        EXPECT_EQ(f->leafCount, c.leaves);
        for (int32_t j = 0; j < c.n; ++j) {
            // The two tables must agree: supernode s owns the columns from supernodeStart[s] up to
            // but not including supernodeStart[s + 1]. In the chain of 9, supernodes 0 to 6 own
            // one column each and supernode 7 owns columns 7 and 8.
            const int32_t s = f->columnSupernode[j];
            EXPECT_GE(j, f->supernodeStart[s]);
            EXPECT_LT(j, f->supernodeStart[s + 1]);
        }
        supernodal_factor_release(host.allocator(), &f);
    }
}

// A matrix whose last pivot is 0 within rounding: A less L_nn^2 e_n e_n'.
struct Singular {
    SparseInput in;
    Analysis a;
    Lower low;
};
Singular singular_matrix() {
    int32_t n = 0;
    Pairs p = crossed_pairs(10, 6, 2, 30, 4u, &n);
    Singular s{make_input(n, p, 8u), {}, {}};
    s.a = analyse(s.in);
    const auto ref = dense_cholesky_steps(s.in, s.a, 1e-10);
    const double last = ref[size_t(n - 1) * n + n - 1];
    // Step n - 1 is mapped back to its original column before the diagonal is changed. The last
    // pivot is that diagonal less the squares along its row, which equals last * last, so
    // subtracting this leaves about 0. Earlier steps do not read this entry, and the pattern is
    // unchanged, so the analysis still holds.
    s.in.values[s.a.order[n - 1]] -= last * last;
    // Has to follow the change above, since the lower triangle copies the values.
    s.low = lower_in_steps(s.in, s.a);
    return s;
}

TEST_F(SupernodalThreaded, ASingularPivotIsMarkedOrFailsUnderStrictPivots) {
    const Singular sg = singular_matrix();
    const SupernodalInput input = sg.low.input();
    for (int32_t threads : {1, 3}) {
        for (int32_t strict : {0, 1}) {
            SCOPED_TRACE("T=" + std::to_string(threads) + " strict=" + std::to_string(strict));
            // Strictness belongs to the handle and not to the record, so it is set before each
            // run.
            h->strictPivots = strict;
            KorSupernodalFactor* f = build(sg.a, 4, threads);
            ASSERT_NE(f, nullptr);
            const int32_t rc = supernodal_factor_threaded(h, f, &input);
            EXPECT_EQ(f->phase, -1);
            // Strict pivots turn the near-zero pivot into code 5. Otherwise the run succeeds and
            // the pivot is only marked.
            if (strict) {
                EXPECT_EQ(rc, 5);
            } else {
                ASSERT_EQ(rc, 0);
                int32_t rank = 0;
                double logdet = 0;
                std::vector<unsigned char> flags(sg.in.n);
                ASSERT_EQ(supernodal_logdet_rank(f, &rank, flags.data(), &logdet), 0);
                EXPECT_EQ(rank, sg.in.n - 1);
                // Flags are in step order: the changed column is order[n - 1] in the input, yet
                // its mark appears at n - 1.
                EXPECT_EQ(flags[sg.in.n - 1], 0);
                // The marked pivot has to be left out of the sum, as the logarithm of a zero pivot
                // would make it infinite.
                EXPECT_TRUE(std::isfinite(logdet));
            }
            supernodal_factor_release(host.allocator(), &f);
        }
    }
    h->strictPivots = 0;
}

TEST_F(SupernodalThreaded, AnOverflowingPivotEndsWith8) {
    const SparseInput in0 = make_input(30, random_pairs(30, 60, 2u), 5u);
    SparseInput in = in0;
    // Index 7 is below n = 30, so this is a diagonal value. 1e40 is still an ordinary finite
    // double, so the code 8 does not depend on an infinity in the input.
    in.values[7] = 1e40;
    const Analysis a = analyse(in);
    const Lower low = lower_in_steps(in, a);
    const SupernodalInput input = low.input();
    for (int32_t threads : {1, 4}) {
        KorSupernodalFactor* f = build(a, 3, threads);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(supernodal_factor_threaded(h, f, &input), 8) << threads;
        supernodal_factor_release(host.allocator(), &f);
    }
}

// A crossed design of some hundred columns, analysed and laid out in steps.
struct Crossed {
    int32_t n = 0;
    SparseInput in;
    Analysis a;
    Lower low;
    // The steps build on each other: the pairs set n, the input needs n, the analysis needs the
    // input, and the lower triangle needs both. SupernodalInput values made from low point into
    // this object, so it must stay alive during the runs.
    Crossed() {
        Pairs p = crossed_pairs(30, 20, 3, 150, 6u, &n);
        in = make_input(n, p, 2u);
        a = analyse(in);
        low = lower_in_steps(in, a);
    }
};

TEST_F(SupernodalThreaded, AnInterruptedCallerEndsWith13AndTheNextRunIsClean) {
    const Crossed c;
    const SparseInput& in = c.in;
    const Analysis& a = c.a;
    const SupernodalInput input = c.low.input();
    const auto ref = dense_cholesky_steps(in, a, 1e-10);
    for (int32_t threads : {1, 4}) {
        KorSupernodalFactor* f = build(a, 4, threads);
        ASSERT_NE(f, nullptr);
        void* task = kor_current_task();
        // The interrupt is set on the calling task before the run starts, so it is already pending
        // when the factorisation first looks.
        kor_interrupt_task(task);
        EXPECT_EQ(supernodal_factor_threaded(h, f, &input), 13) << threads;
        EXPECT_EQ(f->phase, -1);
        // Cleared by hand, so that the second run starts with no interrupt pending.
        static_cast<int64_t*>(task)[kTaskInterruptWord] = 0;
        // The same record is used again without a rebuild, which shows that the interrupted run
        // left nothing behind that spoils the next result.
        ASSERT_EQ(supernodal_factor_threaded(h, f, &input), 0) << threads;
        const auto l = factor_of(f);
        for (size_t e = 0; e < l.size(); ++e)
            ASSERT_NEAR(l[e], ref[e], 1e-12 * std::max(1.0, std::fabs(ref[e])));
        supernodal_factor_release(host.allocator(), &f);
    }
}

// The replacement is reached through a plain function pointer and cannot carry state, so the real
// function and the number of starts still allowed are globals.
KernelStartThreadFn g_realStart = nullptr;
int g_startsLeft = 0;
void* refusing_start(HostKernel* k, void* block, int64_t a, int64_t b) {
    // The count drops on every call. With 2 left, two starts go through, the third is refused, and
    // so are all later ones, because the count stays at or below 0.
    if (g_startsLeft-- <= 0) return nullptr;
    return g_realStart(k, block, a, b);
}

TEST_F(SupernodalThreaded, ARefusedThreadStartEndsWith1WithEveryThreadJoined) {
    const Crossed c;
    const Analysis& a = c.a;
    const SupernodalInput input = c.low.input();
    HostKernel* k = g_host.kernel;
    // The host's function table is shared, so the real entry is saved here and put back at the end
    // of the test.
    g_realStart = reinterpret_cast<KernelStartThreadFn>(k->slot[kKernelStartThread]);
    k->slot[kKernelStartThread] = reinterpret_cast<void*>(&refusing_start);
    // 4 threads start 3 assembly and then 3 worker threads: refuse the k-th.
    for (int started = 0; started < 6; ++started) {
        KorSupernodalFactor* f = build(a, 4, 4);
        ASSERT_NE(f, nullptr);
        // Values 0 to 2 refuse a start during assembly, 3 to 5 one among the workers, so both
        // groups are hit at each position.
        g_startsLeft = started;
        EXPECT_EQ(supernodal_factor_threaded(h, f, &input), 1) << started;
        EXPECT_EQ(f->phase, -1);
        // Four threads need only three handles, because the calling thread is the fourth. Null
        // handles show that the threads already started were joined and their slots cleared.
        for (int32_t t = 0; t < 3; ++t) EXPECT_EQ(f->threadHandles[t], nullptr);
        supernodal_factor_release(host.allocator(), &f);
    }
    k->slot[kKernelStartThread] = reinterpret_cast<void*>(g_realStart);
}

KernelCreateLockFn g_realLock = nullptr;
// Refuses every lock, unlike the counted thread starts: the first request made during the run
// already fails.
void* refusing_lock(HostKernel*, int64_t, int64_t, int64_t) { return nullptr; }

TEST_F(SupernodalThreaded, ALockRefusedAfterAssemblyStartedEndsWith1AfterTheJoin) {
    // The driver's own locks are created while the assembly threads run: a
    // refusal must still wait for them before the call returns.
    const Crossed c;
    const SupernodalInput input = c.low.input();
    HostKernel* k = g_host.kernel;
    g_realLock = reinterpret_cast<KernelCreateLockFn>(k->slot[kKernelCreateLock]);
    for (int32_t threads : {1, 4}) {
        KorSupernodalFactor* f = build(c.a, 4, threads);
        ASSERT_NE(f, nullptr);
        // Replaced only after the build, so the refusal strikes the run alone, and put back
        // straight after it because the second run needs real locks.
        k->slot[kKernelCreateLock] = reinterpret_cast<void*>(&refusing_lock);
        EXPECT_EQ(supernodal_factor_threaded(h, f, &input), 1) << threads;
        k->slot[kKernelCreateLock] = reinterpret_cast<void*>(g_realLock);
        EXPECT_EQ(f->phase, -1);
        // With one thread the bound gives no rounds, as no handle is in use; with four it checks
        // handles 0 to 2.
        for (int32_t t = 0; t + 1 < threads; ++t) EXPECT_EQ(f->threadHandles[t], nullptr);
        // The record is whole: the next run factors.
        EXPECT_EQ(supernodal_factor_threaded(h, f, &input), 0) << threads;
        supernodal_factor_release(host.allocator(), &f);
    }
}

TEST_F(SupernodalThreaded, AFailedBuildLeavesNothingAllocated) {
    int32_t n = 0;
    Pairs p = crossed_pairs(12, 7, 2, 40, 7u, &n);
    const SparseInput in = make_input(n, p, 2u);
    const Analysis a = analyse(in);
    int32_t failures = 0;
    // Moves the point of failure through the build one allocation at a time. Once the limit lies
    // beyond the last allocation, the build succeeds and its record is released.
    for (int64_t after = 0; after < 40; ++after) {
        KorSupernodalFactor* f = nullptr;
        MatrixHost::fail_allocations_after(after);
        const int32_t rc =
            supernodal_factor_build(host.allocator(), n, a.factor_pattern.data(), 3, 2, 1e-10, &f);
        // The value -1 turns the failures off again, so only the build itself runs under the
        // limit.
        MatrixHost::fail_allocations_after(-1);
        if (rc != 0) {
            ++failures;
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(f, nullptr);
        } else {
            supernodal_factor_release(host.allocator(), &f);
        }
    }
    // Guards the test itself: if the switch had no effect, each build would succeed and the loop
    // would have checked nothing.
    EXPECT_GT(failures, 10);
    // An order of 0 and a tile size of 0 are refused with the same code 1, though allocation works
    // here. Releasing a null record is allowed and returns 0.
    KorSupernodalFactor* f = nullptr;
    EXPECT_EQ(
        supernodal_factor_build(host.allocator(), 0, a.factor_pattern.data(), 3, 2, 1e-10, &f), 1);
    EXPECT_EQ(
        supernodal_factor_build(host.allocator(), n, a.factor_pattern.data(), 0, 2, 1e-10, &f), 1);
    EXPECT_EQ(supernodal_factor_release(host.allocator(), &f), 0);
}

// Hand-made records of the two other storages the log-determinant reads.
TEST(SupernodalLogdet, ColumnAndPlainSupernodalStoragesAndTheMarker) {
    // The marker stands in the place of a pivot. Such a column gets flag 0 and adds nothing to the
    // rank or the sum.
    const double M = kSingularMarker;
    struct Case {
        const char* name;
        int32_t tiled, storage;
        std::vector<int32_t> starts;  // supernodeStart
        std::vector<int64_t> rowStart, valueOffset;
        std::vector<double> values;
        int32_t rc, rank;
        double logdet;
        std::vector<unsigned char> flags;
    };
    // In column storage rowStart gives the place of each column's diagonal: {2, 0, 1} reads M, 4
    // and 2, so the rank is 2 and the sum 2 log 8. In plain storage a diagonal step is h + 1:
    // supernode 0 with h = 3 reads values[0] = 2 and values[4] = 3, supernode 1 reads values[6] =
    // 5, and 2 * 3 * 5 = 30. The 9s lie off the diagonal and must not count.
    const Case cases[] = {
        // Column storage: one position per column.
        {"columns",
         0,
         2,
         {0, 3},
         {2, 0, 1},
         {0},
         {4.0, 2.0, M},
         0,
         2,
         2 * std::log(8.0),
         {0, 1, 1}},
        {"columns-all-marked", 0, 2, {0, 2}, {0, 1}, {0}, {M, M}, 0, 0, 0.0, {0, 0}},
        // Plain supernodes: supernode 0 is 3 x 2 (h = 3), supernode 1 is 1 x 1.
        {"plain",
         0,
         0,
         {0, 2, 3},
         {0, 3, 4},
         {0, 6},
         {2, 9, 9, 9, 3, 9, 5},
         0,
         3,
         2 * std::log(30.0),
         {1, 1, 1}},
        {"plain-marked",
         0,
         0,
         {0, 2, 3},
         {0, 3, 4},
         {0, 6},
         {M, 9, 9, 9, 3, 9, 5},
         0,
         2,
         2 * std::log(15.0),
         {0, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Value-initialised, so fields not set below are zero or null. The table is const and the
        // casts only fit the record's pointer types, so the call must not write through them.
        KorSupernodalFactor f{};
        f.tiled = c.tiled;
        f.storageKind = c.storage;
        f.supernodeCount = static_cast<int32_t>(c.starts.size()) - 1;
        f.order = c.starts.back();
        f.supernodeStart = const_cast<int32_t*>(c.starts.data());
        f.rowStart = const_cast<int64_t*>(c.rowStart.data());
        f.valueOffset = const_cast<int64_t*>(c.valueOffset.data());
        f.values = const_cast<double*>(c.values.data());
        int32_t rank = -1;
        double logdet = -1;
        std::vector<unsigned char> flags(f.order, 7);
        ASSERT_EQ(supernodal_logdet_rank(&f, &rank, flags.data(), &logdet), c.rc);
        EXPECT_EQ(rank, c.rank);
        EXPECT_NEAR(logdet, c.logdet, 1e-12 * std::max(1.0, std::fabs(c.logdet)));
        EXPECT_EQ(flags, c.flags);
        // Without flags the same rank and log-determinant.
        ASSERT_EQ(supernodal_logdet_rank(&f, &rank, nullptr, &logdet), c.rc);
        EXPECT_EQ(rank, c.rank);
    }
}

TEST(SupernodalLogdet, ASumReachingTheMarkerGives8AndWritesNothing) {
    // An infinite pivot makes the running sum reach the marker in both
    // supernodal storages; the column storage never answers 8.
    const int32_t S = 3;
    std::vector<int32_t> starts(S + 1);
    std::vector<int64_t> rowStart(S + 1), offset(S);
    // Every supernode is a single 1 x 1 column, so starts, row starts and value offsets all equal
    // the index. One set of arrays therefore fits the tiled, plain and column storages.
    for (int32_t s = 0; s <= S; ++s) starts[s] = rowStart[s] = s;
    for (int32_t s = 0; s < S; ++s) offset[s] = s;
    std::vector<double> values = {2.0, INFINITY, 3.0};
    for (int32_t tiled : {0, 1}) {
        KorSupernodalFactor f{};
        f.tiled = tiled;
        f.tileSize = 4;
        f.supernodeCount = S;
        f.order = S;
        f.supernodeStart = starts.data();
        f.rowStart = rowStart.data();
        f.valueOffset = offset.data();
        f.values = values.data();
        // Start values that a real answer could not leave in rank; they must survive, since
        // outputs may be written only on success.
        int32_t rank = -5;
        double logdet = -5;
        EXPECT_EQ(supernodal_logdet_rank(&f, &rank, nullptr, &logdet), 8) << tiled;
        EXPECT_EQ(rank, -5);
        EXPECT_EQ(logdet, -5);
        // The same record is now read as column storage. The infinite pivot is not the marker, so
        // it counts as an ordinary column and the rank is the full 3.
        f.tiled = 0;
        f.storageKind = 2;
        EXPECT_EQ(supernodal_logdet_rank(&f, &rank, nullptr, &logdet), 0);
        EXPECT_EQ(rank, S);
    }
}

}  // namespace
