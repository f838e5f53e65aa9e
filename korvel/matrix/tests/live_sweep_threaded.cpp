// The threaded sweep road through the host's sweep extension decides rank and
// log-determinant as the serial road does, also for badly scaled matrices on
// which an absolute tolerance would keep a dependent column.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "common/host/host_context.h"
#include "common/numeric/tests/test_packed_support.h"
#include "host/core/name_value_store.h"
#include "host/testkit/test_host.h"
#include "korvel/matrix/kor_sweep_packed.h"

namespace {

using namespace ovr::numeric;
using namespace ovr::numeric::testing;
using host::testkit::TestHost;

// Compares a sweep run through a loaded extension with the serial sweep on the same packed matrix.
// The loader fetches the extension through the kernel's slot table, so the host must be bound
// first, and the test does its work inside a host step. Each road gets its own copy of the matrix,
// and the returned counts, pivot strings, log-determinants and swept entries are then compared.
void* load_sweep_extension() {
    HostKernel* k = g_host.kernel;
    return reinterpret_cast<KernelExtensionLoadFn>(k->slot[kKernelExtensionLoad])(
        k, kSweepExtensionName, kSweepExtensionNameLength, 0);
}

// Columns of very different scales, column 7 a combination of columns 2 and 5.
std::vector<double> scaled_matrix(int n) {
    // A fixed seed gives the same matrix on each run.
    std::mt19937_64 rng(5);
    const int rows = 3 * n;
    Dense x = random_dense(rows, n, rng);
    for (int r = 0; r < rows; ++r) {
        // The factors run from 1e-3 for c % 7 = 0 to 1e3 for c % 7 = 6.
        for (int c = 0; c < n; ++c) x[r * n + c] *= std::pow(10.0, (c % 7) - 3);
        // Written after the scaling loop, so the combination holds for the final columns 2 and 5
        // with exactly these coefficients.
        x[r * n + 7] = 1e3 * x[r * n + 2] - 2e-2 * x[r * n + 5];
    }
    return to_packed(gram(x, rows, n), n);
}

TEST(SweepThreadedRoad, EqualsTheSerialRoad) {
    TestHost host;
    bind_host(host.object(), nullptr);
    const int64_t cores = 4;
    host::nameValueStore().set(u"host.cpucorecount", kNameValueInt64, &cores, sizeof cores);
    const int n = 40;
    const std::vector<double> a0 = scaled_matrix(n);
    const auto r = host.runStep([&] {
        void* ext = load_sweep_extension();
        // A failed assertion leaves only the lambda, and the checks after the step still run.
        ASSERT_NE(ext, nullptr);
        for (const int flag : {1, 0}) {
            // Fresh copies for each flag, because the sweeps work in place.
            std::vector<double> a = a0, b = a0, work(n), diag(n);
            std::string pa(n, '0'), pb(n, '0');
            double la = 0, lb = 0;
            KorSweepBinding threaded{ext, 10};
            const int32_t ra = kor_sweep_packed_with(threaded, a.data(), 0, n - 1, n, pa.data(),
                                                     work.data(), diag.data(), 1e-9, &la, flag);
            const int32_t rb = sweep_packed_logdet(b.data(), 0, n - 1, n, pb.data(), work.data(),
                                                   diag.data(), 1e-9, &lb, flag);
            EXPECT_EQ(ra, rb);
            // Checked against a fixed number as well, 38 for n = 40, so two roads that are wrong
            // in the same way do not pass.
            EXPECT_EQ(ra, n - 2);
            EXPECT_EQ(pa, pb);
            EXPECT_NEAR(la, lb, 1e-9 * std::fabs(lb));
            double scale = 0;
            for (double v : b) scale = std::max(scale, std::fabs(v));
            // The tolerance is relative to each entry, with a small floor taken from the largest
            // one for entries that cancel to nearly zero. A scale of 1e6 gives a floor of 1e-13.
            for (std::size_t i = 0; i < a.size(); ++i)
                EXPECT_NEAR(a[i], b[i], 1e-7 * (std::fabs(b[i]) + 1e-12 * scale)) << i;
        }
        EXPECT_EQ(slot_entry<SweepExtensionReleaseFn>(ext, kSweepExtensionRelease)(ext), 0);
    });
    EXPECT_EQ(r.status, 0);
}

}  // namespace
