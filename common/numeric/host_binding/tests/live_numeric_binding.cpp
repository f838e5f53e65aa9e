// The numeric library bound to the real host: the packed sweep through the
// host's service, the threaded sweep and the Type 3 elimination on the host's
// thread pools, and the host reports (log text, notice 0/211, message 172/600).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/host/host_context.h"
#include "common/host/thread_options.h"
#include "common/numeric/host_binding/numeric_host_binding.h"
#include "common/numeric/sweep_packed.h"
#include "common/numeric/sweep_select.h"
#include "common/numeric/sweep_service.h"
#include "common/numeric/tests/test_packed_support.h"
#include "common/numeric/vector_kernels.h"
#include "host/core/macro_vars.h"
#include "host/core/name_value_store.h"
#include "host/testkit/test_host.h"

namespace ovr::numeric {
namespace {

using namespace testing;
using host::testkit::TestHost;

// Extension and slot number under which the spy records a packed sweep. The service test counts
// calls by this pair, so a module sweep that went round the host would lower the count.
constexpr int kSweepPackedExt = 11, kSweepPackedSlot = 2;
constexpr int kNoticeExt = 0, kNoticeSlot = 211;

// Writes a count as a 64-bit integer; the type tag and the byte size have to agree with int64_t.
void set_count(const char16_t* key, int64_t n) {
    host::nameValueStore().set(key, kNameValueInt64, &n, sizeof n);
}

// Binding installs process-wide hooks (the sweep service, the processor count source and the
// default runner), so the fixture clears them after each test; otherwise they would outlive the
// host_ they lead to.
class NumericBinding : public ::testing::Test {
  protected:
    void SetUp() override {
        // bind_numeric_to_host takes no host argument, so the host object is bound first.
        bind_host(host_.object(), nullptr);
        bind_numeric_to_host();
    }
    void TearDown() override {
        set_packed_sweep_service(nullptr);
        set_host_cpu_count_source(nullptr);
        set_default_parallel_runner(ParallelRunner{});
    }
    TestHost host_;
};

// Every pivot of a matrix with one dependent column, swept in order through a
// sweep function, then pivot 3 swept again (undone).
std::vector<double> sweep_all(PackedSweepFn fn, const std::vector<double>& a0, int n,
                              std::string* mask, std::vector<int>* statuses) {
    std::vector<double> a = a0, work(n);
    mask->assign(n, '0');
    // Entry k of statuses belongs to pivot k; the repeated sweep of pivot 3 adds one more, so
    // order 7 gives 8 entries. The order must be above 3.
    for (int k = 0; k < n; ++k)
        statuses->push_back(fn(a.data(), k, n, mask->data(), work.data(), 1e-9));
    statuses->push_back(fn(a.data(), 3, n, mask->data(), work.data(), 1e-9));
    return a;
}

// A 7x7 cross-product matrix whose column 5 is the sum of columns 1 and 2.
std::vector<double> dependent_matrix(int* order) {
    std::mt19937_64 rng(17);
    const int rows = 20, cols = 7;
    Dense x = random_dense(rows, cols, rng);
    // Once columns 1 and 2 are swept, the diagonal left for column 5 is only rounding noise, which
    // the tolerance 1e-9 refuses. With 20 random rows for 7 columns, no other dependency is
    // expected.
    for (int r = 0; r < rows; ++r) x[r * cols + 5] = x[r * cols + 1] + x[r * cols + 2];
    *order = cols;
    return to_packed(gram(x, rows, cols), cols);
}

// Both runs start from the same matrix and differ only in the function pointer, so a difference in
// the matrix, the mask or the statuses points to the route through the host.
TEST_F(NumericBinding, ModuleSweepThroughTheHostServiceEqualsTheModuleKernelBitForBit) {
    int n = 0;
    const std::vector<double> a0 = dependent_matrix(&n);
    host_.spy().install();
    const auto r = host_.runStep([&] {
        // A kernel chosen from other CPU flags might round differently, so the two words must
        // agree before results are compared bit for bit.
        EXPECT_EQ(cpu_capability_word(), g_host.cpu_flags);
        std::string host_mask, module_mask;
        std::vector<int> host_status, module_status;
        const auto via_host = sweep_all(packed_sweep_service(), a0, n, &host_mask, &host_status);
        // The kernel is called directly here, so these 8 sweeps do not appear in the spy's count.
        const auto via_module = sweep_all(&sweep_kernel, a0, n, &module_mask, &module_status);
        EXPECT_TRUE(bitwise_equal(via_host, via_module));
        EXPECT_EQ(host_mask, module_mask);
        EXPECT_EQ(host_status, module_status);
        EXPECT_EQ(host_status[5], kSweepRefused);  // the dependent column
        EXPECT_EQ(host_mask, "1110101");           // pivot 3 undone, 5 refused
        // The selection sweep with rank and log-determinant through the service.
        std::vector<double> g = a0, diag(n), work(n);
        std::string mask(n, '0');
        double logdet = 0;
        // The range 0 to n - 1 includes both ends. Seven candidates with one dependent give rank
        // 6, and the call count below shows that only six of them became service calls.
        EXPECT_EQ(sweep_select_pivots(g.data(), 0, n - 1, n, mask.data(), diag.data(), work.data(),
                                      1e-9, &logdet, "zd0", nullptr, 0),
                  6);
    });
    EXPECT_EQ(r.status, 0);
    // Every module sweep reached the host: 8 + 6 calls to 11/2.
    EXPECT_EQ(host_.spy().callsTo(kSweepPackedExt, kSweepPackedSlot).size(), 14u);
}

// The second setting shows that the count is read anew and that a stored 0 is raised to 1.
TEST_F(NumericBinding, ProcessorCountComesFromHostCpuCount) {
    set_count(u"host.cpucount", 5);
    EXPECT_EQ(host_cpu_count(), 5);
    set_count(u"host.cpucount", 0);
    EXPECT_EQ(host_cpu_count(), 1);
}

TEST_F(NumericBinding, ThreadedSweepOnHostPoolsEqualsSerialSweepBitForBit) {
    std::mt19937_64 rng(5);
    const int n = 300;
    const std::vector<double> a0 = to_packed(random_spd(n, rng), n);
    set_count(u"host.cpucorecount", 4);
    host_.spy().install();
    const auto r = host_.runStep([&] {
        host::macroVariables().setNumber("_testthread", 1);
        const int threads = host_core_count();
        // A failed ASSERT returns from the lambda only; the checks after runStep still run.
        ASSERT_EQ(threads, 4);
        ASSERT_EQ(thread_test_switch(nullptr, 0), 1);
        std::vector<double> threaded = a0, serial = a0, work(n);
        std::string tmask(n, '0'), smask(n, '0');
        // The pool is declared before the work block and so outlives it, since w is set up with
        // the pool's runner.
        HostPoolRunner pool(threads);
        SweepWork w;
        sweep_setup(threads, n, 0, true, &w, pool.runner());
        // If setup had fallen back to serial, the comparison would pass without testing a thread.
        ASSERT_FALSE(w.serial);
        // The list takes the first, last and middle pivots and sweeps 7 twice, so an undo is
        // covered too; at the end 0, 42, 150 and 299 are marked as swept.
        for (int k : {0, 7, 299, 150, 7, 42}) {
            EXPECT_EQ(host_sweep(threaded.data(), k, tmask.data(), 1e-12, &w), kSweepDone);
            EXPECT_EQ(sweep_kernel(serial.data(), k, n, smask.data(), work.data(), 1e-12),
                      kSweepDone);
        }
        sweep_release(&w);
        EXPECT_FALSE(pool.create_failed());
        EXPECT_TRUE(bitwise_equal(threaded, serial));
        EXPECT_EQ(tmask, smask);
        // The module-wide runner (a pool per run) through the selection sweep,
        // with the host's processor count.
        set_count(u"host.cpucount", 3);
        std::vector<double> sel_t = a0, sel_s = a0, diag(n);
        std::string mt(n, '0'), ms(n, '0');
        double ldt = 0, lds = 0;
        // The two selections get the same input and differ in their last argument: -1 here takes
        // the module-wide runner, 0 below gives the serial reference.
        const int rt = sweep_select_pivots(sel_t.data(), 0, 40, n, mt.data(), diag.data(),
                                           work.data(), 1e-9, &ldt, "d0", nullptr, -1);
        const int rs = sweep_select_pivots(sel_s.data(), 0, 40, n, ms.data(), diag.data(),
                                           work.data(), 1e-9, &lds, "d0", nullptr, 0);
        // Pivots 0 to 40 inclusive are 41, and a positive definite matrix gives no dependent one
        // to refuse.
        EXPECT_EQ(rt, 41);
        EXPECT_EQ(rt, rs);
        EXPECT_EQ(ldt, lds);
        EXPECT_TRUE(bitwise_equal(sel_t, sel_s));
    });
    EXPECT_EQ(r.status, 0);
    // One notice per sweep carried out through host_sweep.
    EXPECT_EQ(host_.spy().callsTo(kNoticeExt, kNoticeSlot).size(), 6u);
}

// A 1x1 matrix has 0 as its only valid pivot, so 3 and -1 test both sides of the range.
TEST_F(NumericBinding, InvalidPivotIsLoggedAndChangesNothing) {
    const auto r = host_.runStep([&] {
        std::vector<double> a = {4.0};
        std::string mask = "0";
        SweepWork w;
        sweep_setup(1, 1, 0, false, &w, ParallelRunner{});
        EXPECT_EQ(host_sweep(a.data(), 3, mask.data(), 0.0, &w), kSweepInvalidPivot);
        EXPECT_EQ(host_sweep(a.data(), -1, mask.data(), 0.0, &w), kSweepInvalidPivot);
        EXPECT_EQ(a[0], 4.0);
        EXPECT_EQ(mask, "0");
        // A refused pivot leaves the work block usable: sweeping pivot 0 turns 4 into 1/4 = 0.25.
        EXPECT_EQ(host_sweep(a.data(), 0, mask.data(), 0.0, &w), kSweepDone);
        EXPECT_EQ(a[0], 0.25);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(host_.logContains("sweep: invalid k: 3"));
    EXPECT_TRUE(host_.logContains("sweep: invalid k: -1"));
}

TEST_F(NumericBinding, KdTreeDepthTextGoesToTheHostLog) {
    host_.runStep([] {
        KdTreeIndex index;
        log_kdtree_to_host(&index);
        index.log_internal_error(kKdTreeDepthText);
    });
    EXPECT_TRUE(host_.logContains(kKdTreeDepthText));
}

// ---- Type 3 elimination: one tested effect, random rows ----
struct Rows {
    int n = 0;
    int tested[2] = {0, 0};  // first column, count
    std::vector<std::vector<double>> storage;
    // These pointers lead into storage, and the record of effect into tested, so a filled Rows
    // must stay where it is; a copy would still point at the original.
    std::vector<double*> rows;
    std::vector<std::int32_t> flags;
    EliminationEffect effect{};
};

// The record is the tested pair set by fill: first column, then count. A query of another kind
// gets 0.
int rows_columns(const EliminationEffect* e, int what) {
    const int* fc = static_cast<const int*>(e->record);
    return what == kEffectFirstColumn ? fc[0] : what == kEffectColumnCount ? fc[1] : 0;
}
Rows& rows_of(EliminationContext* c) { return *static_cast<Rows*>(c->owner); }
std::int32_t* rows_flags(EliminationContext* c) { return rows_of(c).flags.data(); }
double rows_tol(EliminationContext*) { return 1e-10; }
int rows_counts(EliminationContext* c, int what) {
    return what == kCountColumns ? rows_of(c).n : what == kCountEffects ? 1 : 0;
}
int rows_option(EliminationContext*, int) { return 0; }
int rows_contains(EliminationContext*, int, int) { return kContainsUnrelated; }

// The generator is seeded anew on each call, so Rows filled with the same n hold identical numbers
// and can be compared bit for bit.
void fill(Rows& m, int n) {
    std::mt19937_64 rng(23);
    std::normal_distribution<double> z;
    m.n = n;
    m.tested[0] = 10;
    m.tested[1] = 8;
    m.storage.assign(n, std::vector<double>(n));
    m.rows.resize(n);
    for (int i = 0; i < n; ++i) {
        for (double& v : m.storage[i]) v = z(rng);
        m.rows[i] = m.storage[i].data();
    }
    m.flags.assign(n, 1);
    m.effect = EliminationEffect{&rows_columns, nullptr, m.tested};
}

// The context only refers to m and threads, so both must outlive it. A null threads is used for
// the serial run.
EliminationContext context_of(Rows& m, EliminationThreads* threads) {
    return EliminationContext{&rows_flags, &rows_tol,    &m,           m.rows.data(),
                              &m.effect,   &rows_counts, &rows_option, &rows_contains,
                              nullptr,     threads};
}

TEST_F(NumericBinding, Type3EliminationOnHostPoolsEqualsSerialBitForBit) {
    const int n = 360;
    Rows serial, threaded, module_wide, failed;
    fill(serial, n);
    fill(threaded, n);
    fill(module_wide, n);
    fill(failed, n);
    set_count(u"host.cpucorecount", 4);
    const auto r = host_.runStep([&] {
        EliminationContext sc = context_of(serial, nullptr);
        eliminate_dependent_columns(kEliminateType3, &sc, 0);

        HostPoolRunner pool(host_core_count());
        EliminationThreads th;
        th.runner = pool.runner();
        th.threads = host_core_count();
        th.force = true;
        EliminationContext tc = context_of(threaded, &th);
        host_eliminate_dependent_columns(kEliminateType3, &tc, 0);
        EXPECT_FALSE(th.pool_failed);
        EXPECT_FALSE(pool.create_failed());

        // The module-wide runner: one pool for the run.
        EliminationThreads wth;
        wth.runner = default_parallel_runner();
        wth.threads = 3;
        wth.force = true;
        EliminationContext wc = context_of(module_wide, &wth);
        host_eliminate_dependent_columns(kEliminateType3, &wc, 0);
        EXPECT_EQ(wth.runner.run, default_parallel_runner().run);
        // Has to stand before the refused pool below, which puts this very text in the same log.
        EXPECT_FALSE(host_.logContains("could not be started"));

        // A pool the host refuses to create: reported, and the run goes on serially.
        HostPoolRunner refused(1 << 20);
        EliminationThreads fth;
        fth.runner = refused.runner();
        // The elimination still asks for only 4 threads; it is the pool's size, 1 << 20 = 1048576,
        // that the host refuses.
        fth.threads = 4;
        fth.force = true;
        EliminationContext fc = context_of(failed, &fth);
        host_eliminate_dependent_columns(kEliminateType3, &fc, 0);
        EXPECT_TRUE(refused.create_failed());
    });
    EXPECT_EQ(r.status, 0);
    // The elimination changes the rows in place. The run with the refused pool must end with the
    // same bits as the serial one, not with a partial result.
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(bitwise_equal(threaded.storage[i], serial.storage[i])) << "row " << i;
        EXPECT_TRUE(bitwise_equal(module_wide.storage[i], serial.storage[i])) << "row " << i;
        EXPECT_TRUE(bitwise_equal(failed.storage[i], serial.storage[i])) << "row " << i;
    }
    EXPECT_EQ(threaded.flags, serial.flags);
    EXPECT_EQ(module_wide.flags, serial.flags);
    EXPECT_EQ(failed.flags, serial.flags);
    EXPECT_TRUE(host_.logContains("could not be started; the work goes on in one thread"));
}

}  // namespace
}  // namespace ovr::numeric
