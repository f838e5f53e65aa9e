// The threaded sweep extension: ranges and single pivots, the worker
// protocol, singular pivots, and agreement with the one-pivot service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "common/numeric/sweep_blocked.h"
#include "common/numeric/sweep_packed.h"
#include "host/ext/sweep_extension.h"
#include "host/ext/sweep_packed.h"

extern "C" void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);

namespace {

// Packed X'X (+ shift on the diagonal) of a random (n+4) x n matrix whose
// last `dependent` columns copy earlier ones.
std::vector<double> gram(int n, int dependent, double shift, std::mt19937_64& rng,
                         std::vector<double>* dense = nullptr) {
    std::normal_distribution<double> z;
    const int rows = n + 4;
    std::vector<double> x(static_cast<std::size_t>(rows) * n);
    for (double& v : x) v = z(rng);
    for (int d = 0; d < dependent; ++d)
        for (int r = 0; r < rows; ++r) x[r * n + n - 1 - d] = x[r * n + d];
    std::vector<double> p(static_cast<std::size_t>(n) * (n + 1) / 2);
    if (dense) dense->assign(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = i == j ? shift : 0.0;
            for (int r = 0; r < rows; ++r) s += x[r * n + i] * x[r * n + j];
            p[static_cast<std::size_t>(i) * (i + 1) / 2 + j] = s;
            if (dense) (*dense)[i * n + j] = (*dense)[j * n + i] = s;
        }
    return p;
}

struct Report {
    int pivot;
    char mark;
    double diagonal;
    std::thread::id thread;
};

struct Recorder {
    const double* matrix;
    std::vector<Report> reports;
};

void record(void* context, int pivot, char mark) {
    auto* r = static_cast<Recorder*>(context);
    r->reports.push_back({pivot, mark, r->matrix[static_cast<std::size_t>(pivot) * (pivot + 3) / 2],
                          std::this_thread::get_id()});
}

void zero_row_and_column(double* a, int n, int k) {
    for (int j = 0; j < n; ++j)
        a[j >= k ? static_cast<std::size_t>(j) * (j + 1) / 2 + k : static_cast<std::size_t>(k) * (k + 1) / 2 + j] =
            0.0;
}

// The one-pivot reference: the service per pivot, zeroing the row and column
// of a refused pivot.
int one_pivot_sweep(std::vector<double>& a, std::string& mask, int n, int first, int last, double tol) {
    std::vector<double> work(n);
    int swept = 0;
    for (int k = first; k <= last; ++k) {
        if (host::sweep_packed(a.data(), k, n, mask.data(), work.data(), tol) ==
            host::kSweepPackedDone) {
            ++swept;
            continue;
        }
        for (int j = 0; j < n; ++j)
            a[j >= k ? static_cast<std::size_t>(j) * (j + 1) / 2 + k
                     : static_cast<std::size_t>(k) * (k + 1) / 2 + j] = 0.0;
    }
    return swept;
}

// The serial reference of a range: the numeric library's blocked sweep on one
// thread where the extension takes that road, else the one-pivot service.
int serial_sweep(std::vector<double>& a, std::string& mask, int n, int first, int last, double tol) {
    if (last - first + 1 < ovr::numeric::kSweepBlockedMinPivots || n < ovr::numeric::kSweepBlockedMinOrder)
        return one_pivot_sweep(a, mask, n, first, last, tol);
    ovr::numeric::SweepRunOptions o;
    o.tol = tol;
    o.on_refused = [](void*, double* m, int order, int k) { zero_row_and_column(m, order, k); };
    ovr::numeric::SweepBlockWork work;
    EXPECT_EQ(ovr::numeric::sweep_range_blocked(a.data(), n, first, last + 1, mask.data(), o, &work),
              ovr::numeric::kSweepDone);
    int swept = 0;
    for (int k = first; k <= last; ++k) swept += mask[k] == '1';
    return swept;
}

// Entries of two packed matrices agree within rel times the largest entry.
void expect_close(const std::vector<double>& a, const std::vector<double>& b, double rel) {
    double big = 0.0;
    for (double v : b) big = std::max(big, std::fabs(v));
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], rel * big) << i;
}

// Sweeps every pivot of m through a job of the extension; the count swept,
// or -1 when the matrix is refused.
int sweep_all(host::SweepExtension* ext, std::vector<double>& m, std::string& mask, double tol) {
    const int n = static_cast<int>(mask.size());
    host::SweepJobParameters params;
    params.tolerance = tol;
    host::SweepJob* job = host::sweep_job_create(ext, &params);
    host::SweepMatrixDescription desc;
    desc.order = n;
    desc.matrix = m.data();
    desc.pivots = mask.data();
    const int swept = host::sweep_job_set_matrix(job, &desc) == 0 ? host::sweep_job_sweep(job, 0, n - 1) : -1;
    host::sweep_job_release(job);
    return swept;
}

int all_cores_free() { return 1 << 20; }
int no_core_free() { return 0; }

class SweepExtensionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ext = host::sweep_extension_open(4);
        ASSERT_NE(ext, nullptr);
        // The threaded road whatever the machine is doing meanwhile.
        host::sweep_extension_set_core_probe(ext, &all_cores_free);
    }
    void TearDown() override { host::sweep_extension_close(ext); }
    host::SweepExtension* ext = nullptr;
};

// With a free core for each thread the panels of order 700 are updated on
// the threads; on a busy machine everything runs in the caller's thread. The
// numbers are the serial service's either way.
TEST_F(SweepExtensionTest, RangeEqualsSerialServiceBitForBit) {
  for (const bool busy : {false, true}) {
    host::sweep_extension_set_core_probe(ext, busy ? &no_core_free : &all_cores_free);
    const long shared_before = host::sweep_extension_threaded_sweeps(ext);
    std::mt19937_64 rng(201);
    for (int n : {5, 90, 257, 700}) {  // 700: panels updated on the threads
        for (int dependent : {0, 3}) {
            const std::vector<double> a = gram(n, dependent, 0.0, rng);
            for (double tol : {1e-8, -1e-8}) {
                std::vector<double> ref = a, m = a;
                std::string ref_mask(n, '0'), mask(n, '0');
                const int expect = serial_sweep(ref, ref_mask, n, 0, n - 1, tol);
                EXPECT_EQ(sweep_all(ext, m, mask, tol), expect);
                EXPECT_EQ(mask, ref_mask);
                EXPECT_EQ(std::memcmp(m.data(), ref.data(), m.size() * sizeof(double)), 0) << n;
                if (dependent == 0) {
                    // Panels or not, the sweep of a well-conditioned matrix is the
                    // same up to rounding.
                    std::vector<double> one = a;
                    std::string one_mask(n, '0');
                    EXPECT_EQ(one_pivot_sweep(one, one_mask, n, 0, n - 1, tol), expect);
                    EXPECT_EQ(one_mask, mask);
                    expect_close(m, one, 1e-9);
                }
                if (n > 2 * dependent) {
                    EXPECT_EQ(expect, n - dependent);
                }
            }
        }
    }
    const long shared = host::sweep_extension_threaded_sweeps(ext) - shared_before;
    if (busy) {
        EXPECT_EQ(shared, 0);
    } else {
        EXPECT_EQ(shared, 8);  // order 700: two dependence patterns, two tolerances
    }
  }
}

// Threads of this process (entries of /proc/self/task).
int process_threads() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// The thread count once it equals `want`, or after two seconds the count as
// it stands: a thread of the library or of an earlier test may still be
// starting or ending when the count is read on a busy machine.
int threads_settled_at(int want) {
    int n = process_threads();
    for (int i = 0; i < 200 && n != want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = process_threads();
    }
    return n;
}

// The extension starts its threads with the first sweep that shares its work:
// opening it and sweeping below the threaded order start none.
TEST(SweepExtensionThreads, StartedByTheFirstSharedSweepOnly) {
    const int before = process_threads();
    host::SweepExtension* ext = host::sweep_extension_open(4);
    ASSERT_NE(ext, nullptr);
    host::sweep_extension_set_core_probe(ext, &all_cores_free);
    std::mt19937_64 rng(202);
    EXPECT_EQ(threads_settled_at(before), before);
    for (const auto& [n, added] : {std::pair{40, 0}, std::pair{700, 3}, std::pair{700, 3}}) {
        std::vector<double> m = gram(n, 0, 0.0, rng);
        std::string mask(n, '0');
        EXPECT_EQ(sweep_all(ext, m, mask, 1e-8), n);
        EXPECT_EQ(threads_settled_at(before + added), before + added) << n;
    }
    host::sweep_extension_close(ext);
    EXPECT_EQ(threads_settled_at(before), before);
}

TEST(SweepExtensionProbe, MachineFreeCoresWithinProcessors) {
    const int free = host::machine_free_cores();
    EXPECT_GE(free, 0);
    EXPECT_LE(free, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

TEST_F(SweepExtensionTest, WorkerProtocolAndLogDeterminant) {
    std::mt19937_64 rng(203);
    const int n = 120;
    std::vector<double> dense;
    std::vector<double> m = gram(n, 0, 1.0, rng, &dense);
    std::string mask(n, '0');
    Recorder rec{m.data(), {}};
    host::SweepJobParameters params;
    params.tolerance = 1e-10;
    params.worker_context = &rec;
    params.worker = &record;
    host::SweepJob* job = host::sweep_job_create(ext, &params);
    host::SweepMatrixDescription desc;
    desc.order = n;
    desc.matrix = m.data();
    desc.pivots = mask.data();
    host::sweep_job_set_matrix(job, &desc);
    EXPECT_EQ(host::sweep_job_sweep(job, 0, n - 1), n);
    host::sweep_job_release(job);

    ASSERT_EQ(rec.reports.size(), static_cast<std::size_t>(n));
    double logdet = 0.0;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(rec.reports[i].pivot, i);  // in sweep order
        EXPECT_EQ(rec.reports[i].mark, host::kSweepWorkerSwept);
        EXPECT_EQ(rec.reports[i].thread, std::this_thread::get_id());
        logdet += std::log(std::fabs(rec.reports[i].diagonal));  // value before the sweep
    }
    // Reference: 2 sum ln L_ii of LAPACK's Cholesky factor.
    int info = 0, nn = n;
    dpotrf_("L", &nn, dense.data(), &nn, &info);
    ASSERT_EQ(info, 0);
    double ref = 0.0;
    for (int i = 0; i < n; ++i) ref += 2.0 * std::log(dense[i * n + i]);
    EXPECT_NEAR(logdet, ref, 1e-9 * std::fabs(ref));
}

TEST_F(SweepExtensionTest, SinglePivotRangesAndSingularPivots) {
    std::mt19937_64 rng(205);
    const int n = 100;
    const std::vector<double> a = gram(n, 2, 0.0, rng);
    std::vector<double> whole = a, single = a;
    std::string mw(n, '0'), ms(n, '0');
    Recorder rec{single.data(), {}};
    host::SweepJobParameters params;
    params.tolerance = 1e-9;
    host::SweepJob* j1 = host::sweep_job_create(ext, &params);
    params.worker_context = &rec;
    params.worker = &record;
    host::SweepJob* j2 = host::sweep_job_create(ext, &params);
    host::SweepMatrixDescription d1{n, 0, whole.data(), nullptr, mw.data()};
    host::SweepMatrixDescription d2{n, 0, single.data(), nullptr, ms.data()};
    host::sweep_job_set_matrix(j1, &d1);
    host::sweep_job_set_matrix(j2, &d2);
    EXPECT_EQ(host::sweep_job_sweep(j1, 0, n - 1), n - 2);
    int swept = 0;
    for (int k = 0; k < n; ++k) swept += host::sweep_job_sweep(j2, k, k);
    EXPECT_EQ(swept, n - 2);
    EXPECT_EQ(mw, ms);
    // The whole range goes in panels, single pivots one by one: rounding apart.
    expect_close(whole, single, 1e-9);
    // The two dependent columns are the last two: reported '1', zeroed, '0'.
    for (int k : {n - 2, n - 1}) {
        EXPECT_EQ(rec.reports[k].mark, host::kSweepWorkerSingular);
        EXPECT_EQ(ms[k], '0');
        for (int j = 0; j < n; ++j)
            EXPECT_EQ(single[j >= k ? static_cast<std::size_t>(j) * (j + 1) / 2 + k
                                    : static_cast<std::size_t>(k) * (k + 1) / 2 + j],
                      0.0);
    }
    // Bad requests.
    EXPECT_EQ(host::sweep_job_sweep(j1, -1, 3), -1);
    EXPECT_EQ(host::sweep_job_sweep(j1, 0, n), -1);
    EXPECT_EQ(host::sweep_job_sweep(j1, 5, 4), 0);  // empty range
    host::SweepJob* bare = host::sweep_job_create(ext, &params);
    EXPECT_EQ(host::sweep_job_sweep(bare, 0, 0), -1);
    host::SweepMatrixDescription bad;
    EXPECT_EQ(host::sweep_job_set_matrix(bare, &bad), -1);
    host::sweep_job_release(bare);
    host::sweep_job_release(j1);
    host::sweep_job_release(j2);
}

}  // namespace
