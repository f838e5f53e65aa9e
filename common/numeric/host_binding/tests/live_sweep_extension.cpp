// The host's sweep extension qxswp reached by name from module code, as the
// procedures drive it: a job over a packed matrix sweeps ranges and single
// pivots, reporting each pivot to the worker before applying it.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "common/host/host_context.h"
#include "common/numeric/sweep_blocked.h"
#include "common/numeric/sweep_packed.h"
#include "common/numeric/tests/test_packed_support.h"
#include "host/core/name_value_store.h"
#include "host/testkit/test_host.h"

namespace ovr::numeric {
namespace {

using namespace testing;
using host::testkit::TestHost;

// What the worker saw of one pivot at the time of the call.
struct Report {
    int pivot;
    char mark;
    double diagonal;
    char pivot_char;
    // Equality is exact on the doubles too, so a reported diagonal must match the reference
    // without any tolerance.
    bool operator==(const Report&) const = default;
};

// Holds pointers, not copies, so the worker reads the live matrix and marks at the moment of the
// call; both must outlive the job's sweeps.
struct Watch {
    const std::vector<double>* matrix;
    const std::string* pivots;
    std::vector<Report> reports;
};

// The context is the Watch given in the job block. Since the worker runs before the pivot is
// applied, it records the diagonal and the mark from before the sweep.
void watch_worker(void* context, int32_t pivot, char mark) {
    auto* w = static_cast<Watch*>(context);
    w->reports.push_back(
        Report{pivot, mark, (*w->matrix)[packed_index(pivot, pivot)], (*w->pivots)[pivot]});
}

// The loader sits in a numbered slot of the host kernel and is cast to that slot's function type;
// the name goes with an explicit length. The tests release the result through
// kSweepExtensionRelease.
void* load_sweep_extension() {
    HostKernel* k = g_host.kernel;
    return reinterpret_cast<KernelExtensionLoadFn>(k->slot[kKernelExtensionLoad])(
        k, kSweepExtensionName, kSweepExtensionNameLength, 0);
}

// A job through the extension object's slots.
struct Job {
    void* object;
    explicit Job(void* extension, const SweepJobBlock& block)
        : object(slot_entry<SweepJobCreateFn>(extension, kSweepExtensionCreateJob)(extension, 0,
                                                                                   &block)) {}
    ~Job() {
        if (object) slot_entry<SweepJobReleaseFn>(object, kSweepJobRelease)(object);
    }
    // The order is taken from the length of pivots, so the matrix must hold n(n + 1)/2 packed
    // values: 11325 for n = 150. The job sweeps these buffers in place, so neither may be resized
    // while it is in use.
    int32_t set_matrix(std::vector<double>& a, std::string& pivots) {
        const SweepMatrixBlock d{static_cast<int32_t>(pivots.size()), 0, a.data(), nullptr,
                                 pivots.data()};
        return slot_entry<SweepJobSetMatrixFn>(object, kSweepJobSetMatrix)(
            object, kSweepSetMatrixZero, kSweepSetMatrixOne, &d, 0, 0);
    }
    // Both ends are inclusive. The result is the number of pivots swept, without singular ones, or
    // kSweepJobRefused: 0 to 149 with one singular pivot gives 149.
    int32_t sweep(int32_t first, int32_t last) {
        return slot_entry<SweepJobSweepRangeFn>(object, kSweepJobSweepRange)(object, 0, first,
                                                                             last);
    }
};

// The module's serial sweep of pivots first..last with the extension's rule
// for singular pivots (row and column zeroed), recording what a worker sees:
// a run long enough goes in panels, as the extension takes it.
std::vector<Report> serial_reference(std::vector<double>& a, std::string& pivots, int first,
                                     int last, double tol) {
    const int n = static_cast<int>(pivots.size());
    // Panels are used only if the run length and the order both reach their minimum. The reference
    // has to divide the work as the extension does, since another order of operations could round
    // differently and break the bitwise comparison.
    if (last - first + 1 >= kSweepBlockedMinPivots && n >= kSweepBlockedMinOrder) {
        struct Seen {
            std::string* pivots;
            std::vector<Report> reports;
        } seen{&pivots, {}};
        SweepRunOptions o;
        o.tol = tol;
        o.context = &seen;
        o.before_pivot = [](void* c, const double* m, int, int k) {
            auto* s = static_cast<Seen*>(c);
            s->reports.push_back(Report{k, kSweepWorkerMarkSwept, m[packed_index(k, k)], (*s->pivots)[k]});
        };
        o.on_refused = [](void* c, double* m, int order, int k) {
            auto* s = static_cast<Seen*>(c);
            // Reported first, since the loop below zeroes the diagonal it records.
            s->reports.push_back(Report{k, kSweepWorkerMarkSingular, m[packed_index(k, k)], (*s->pivots)[k]});
            // Only one triangle is stored, so the larger index goes first: for k = 9, entry 4 is
            // at packed_index(9, 4) and entry 12 at packed_index(12, 9).
            for (int j = 0; j < order; ++j) m[j >= k ? packed_index(j, k) : packed_index(k, j)] = 0.0;
        };
        SweepBlockWork work;
        // The blocked sweep takes a half-open range, hence last + 1.
        EXPECT_EQ(sweep_range_blocked(a.data(), n, first, last + 1, pivots.data(), o, &work), kSweepDone);
        return seen.reports;
    }
    std::vector<double> work(n);
    std::vector<Report> reports;
    for (int k = first; k <= last; ++k) {
        // Read before the call, because sweep_kernel overwrites the diagonal.
        const double d = a[packed_index(k, k)];
        if (sweep_kernel(a.data(), k, n, pivots.data(), work.data(), tol) == kSweepDone) {
            // The mark is put down as unswept without a look at pivots, so this path fits only
            // pivots that were unswept on entry; the undo in the single-pivot test is compared
            // with a report built there instead.
            reports.push_back(Report{k, kSweepWorkerMarkSwept, d, kPivotUnswept});
            continue;
        }
        reports.push_back(Report{k, kSweepWorkerMarkSingular, d, kPivotUnswept});
        for (int j = 0; j < n; ++j) a[j >= k ? packed_index(j, k) : packed_index(k, j)] = 0.0;
    }
    return reports;
}

// Cross products of n columns, column 9 the difference of columns 2 and 4.
std::vector<double> test_matrix(int n) {
    std::mt19937_64 rng(41);
    // With more rows than columns, the planted column 9 is the only expected dependency. The order
    // must be above 9.
    const int rows = n + 30;
    Dense x = random_dense(rows, n, rng);
    for (int r = 0; r < rows; ++r) x[r * n + 9] = x[r * n + 2] - x[r * n + 4];
    return to_packed(gram(x, rows, n), n);
}

class SweepExtensionByName : public ::testing::Test {
  protected:
    void SetUp() override {
        bind_host(host_.object(), nullptr);
        const int64_t cores = 4;
        host::nameValueStore().set(u"host.cpucorecount", kNameValueInt64, &cores, sizeof cores);
    }
    TestHost host_;
};

TEST_F(SweepExtensionByName, SweepsARangeOnItsThreadsAsTheSerialSweepDoes) {
    const int n = 150;
    const double tol = 1e-9;
    const std::vector<double> a0 = test_matrix(n);
    const auto r = host_.runStep([&] {
        void* ext = load_sweep_extension();
        ASSERT_NE(ext, nullptr);
        std::vector<double> a = a0, ref = a0;
        std::string pivots(n, '0'), ref_pivots(n, '0');
        Watch watch{&a, &pivots, {}};
        {
            // The inner block releases the job before the results are compared and the extension
            // is released.
            Job job(ext, SweepJobBlock{tol, &watch, &watch_worker, nullptr});
            ASSERT_NE(job.object, nullptr);
            ASSERT_EQ(job.set_matrix(a, pivots), 0);
            EXPECT_EQ(job.sweep(0, n - 1), n - 1);  // all but the dependent column
        }
        const auto expected = serial_reference(ref, ref_pivots, 0, n - 1, tol);
        EXPECT_EQ(watch.reports, expected);  // once per pivot, in order, before it is applied
        EXPECT_EQ(watch.reports[9].mark, kSweepWorkerMarkSingular);
        EXPECT_TRUE(bitwise_equal(a, ref));
        EXPECT_EQ(pivots, ref_pivots);
        EXPECT_EQ(pivots[9], kPivotUnswept);
        // The zeros set when pivot 9 was refused survive pivots 10 to 149: a later sweep changes
        // these entries by a product with the entry linking 9 to its pivot, which is zero.
        for (int j = 0; j < n; ++j)
            EXPECT_EQ(a[j >= 9 ? packed_index(j, 9) : packed_index(9, j)], 0.0);
        EXPECT_EQ(slot_entry<SweepExtensionReleaseFn>(ext, kSweepExtensionRelease)(ext), 0);
    });
    EXPECT_EQ(r.status, 0);
}

TEST_F(SweepExtensionByName, SinglePivotRangesInterleavedWithOwnWorkMatchOneRange) {
    const int n = 100;
    const double tol = 1e-9;
    const std::vector<double> a0 = test_matrix(n);
    const auto r = host_.runStep([&] {
        void* ext = load_sweep_extension();
        ASSERT_NE(ext, nullptr);
        std::vector<double> a = a0, ref = a0;
        std::string pivots(n, '0'), ref_pivots(n, '0');
        Watch watch{&a, &pivots, {}};
        Job job(ext, SweepJobBlock{tol, &watch, &watch_worker, nullptr});
        ASSERT_EQ(job.set_matrix(a, pivots), 0);
        // A first pivot above the last is an empty range and gives 0, not a refusal. With order
        // 100 the last valid pivot is 99. None of these three calls may reach the worker.
        EXPECT_EQ(job.sweep(5, 4), 0);                 // empty range
        EXPECT_EQ(job.sweep(0, n), kSweepJobRefused);  // past the order
        EXPECT_EQ(job.sweep(-1, 3), kSweepJobRefused);
        EXPECT_TRUE(watch.reports.empty());
        std::vector<double> work(n);
        // Pivots 0, 3, 6, ... after the others: 9 then finds 2 and 4 swept
        // and is singular.
        std::vector<int> order;
        // For n = 100 the order begins 98, 97, 95 and ends 6, 3, 0.
        for (int k = n - 1; k >= 0; --k)
            if (k % 3 != 0) order.push_back(k);
        for (int k = n - 1; k >= 0; --k)
            if (k % 3 == 0) order.push_back(k);
        for (int k : order) {
            // The caller's own use of the matrix between pivots sees each sweep done.
            const auto expected = serial_reference(ref, ref_pivots, k, k, tol);
            // A one-pivot range returns 1 if the pivot was swept and 0 if it was singular.
            EXPECT_EQ(job.sweep(k, k), expected[0].mark == kSweepWorkerMarkSwept ? 1 : 0);
            EXPECT_EQ(watch.reports.back(), expected[0]);
            ASSERT_TRUE(bitwise_equal(a, ref)) << "after pivot " << k;
        }
        EXPECT_EQ(pivots[9], kPivotUnswept);
        // find returns the first '0', so this also shows that pivots 0 to 8 are swept.
        EXPECT_EQ(pivots.find('0'), 9u);
        // Sweeping a pivot again undoes it: its mark is set back.
        EXPECT_EQ(job.sweep(n - 1, n - 1), 1);
        EXPECT_EQ(pivots[n - 1], kPivotUnswept);
        // ref is not swept again, so it still holds the diagonal from before the undo; the
        // reported mark is the swept one, because the worker is called first.
        EXPECT_EQ(watch.reports.back(), (Report{n - 1, kSweepWorkerMarkSwept,
                                                ref[packed_index(n - 1, n - 1)], kPivotSwept}));
        slot_entry<SweepExtensionReleaseFn>(ext, kSweepExtensionRelease)(ext);
    });
    EXPECT_EQ(r.status, 0);
}

TEST_F(SweepExtensionByName, JobWithoutWorkerAndRefusedArguments) {
    const int n = 80;
    std::mt19937_64 rng(3);
    const std::vector<double> a0 = to_packed(random_spd(n, rng), n);
    const auto r = host_.runStep([&] {
        void* ext = load_sweep_extension();
        ASSERT_NE(ext, nullptr);
        EXPECT_EQ(slot_entry<SweepJobCreateFn>(ext, kSweepExtensionCreateJob)(ext, 0, nullptr),
                  nullptr);
        std::vector<double> a = a0;
        std::string pivots(n, '0');
        Job job(ext, SweepJobBlock{0.0, nullptr, nullptr, nullptr});
        // The refusals leave the job usable: after a sweep without a matrix and a matrix of order
        // 0, it still takes the real one.
        EXPECT_EQ(job.sweep(0, 0), kSweepJobRefused);  // no matrix yet
        std::string none;
        std::vector<double> empty;
        EXPECT_EQ(job.set_matrix(empty, none), kSweepJobRefused);
        ASSERT_EQ(job.set_matrix(a, pivots), 0);
        // A positive definite matrix has no singular pivot even at tolerance 0, so the count is
        // the full 80.
        EXPECT_EQ(job.sweep(0, n - 1), n);
        // Every pivot swept: the packed inverse, against LAPACK.
        expect_close(to_dense(a, n), lapack_spd_inverse(to_dense(a0, n), n), 1e-9);
        slot_entry<SweepExtensionReleaseFn>(ext, kSweepExtensionRelease)(ext);
    });
    EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace ovr::numeric
