// The host's packed sweep against the numeric library's sweep: the same
// input must give the same bits, the same mask and the same status.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/numeric/sweep_packed.h"
#include "host/ext/sweep_packed.h"

namespace {

// Random Gram matrices from fixed seeds and a few hand-written odd ones go through both sweeps in
// lockstep. Each side works on its own copy of the matrix, mask and scratch vector, and the two
// are compared after each pivot, so a difference shows at the pivot where it starts. The last test
// needs no reference: it sweeps some pivots twice and expects the starting matrix back up to
// rounding.
struct Matrix {
    int n;
    std::vector<double> a;  // packed
};

// X'X of a random rows x n matrix whose last columns repeat earlier ones up
// to a perturbation eps (eps = 0: exactly singular).
Matrix random_gram(int n, int rows, int dependent, double eps, std::mt19937_64& rng) {
    std::normal_distribution<double> z;
    std::vector<double> x(static_cast<std::size_t>(rows) * n);
    for (double& v : x) v = z(rng);
    for (int d = 0; d < dependent; ++d) {
        const int col = n - 1 - d;
        // With n = 20 and dependent = 4, column 19 follows column 0 and column 16 follows column
        // 3. Keep 2 * dependent <= n, or a source column is itself one that gets overwritten.
        for (int r = 0; r < rows; ++r) x[r * n + col] = x[r * n + d] * 0.5 + eps * z(rng);
    }
    Matrix m{n, std::vector<double>(static_cast<std::size_t>(n) * (n + 1) / 2)};
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = 0.0;
            for (int r = 0; r < rows; ++r) s += x[r * n + i] * x[r * n + j];
            // Lower triangle by rows: entry (2, 1) lands at 2 * 3 / 2 + 1 = 4.
            m.a[i * (i + 1) / 2 + j] = s;
        }
    return m;
}

void expect_same_sequence(const Matrix& m, const std::vector<int>& pivots, double tol) {
    std::vector<double> host_a = m.a, module_a = m.a;
    std::string host_mask(m.n, '0'), module_mask(m.n, '0');
    std::vector<double> w1(m.n), w2(m.n);
    for (int k : pivots) {
        const int hs = host::sweep_packed(host_a.data(), k, m.n, host_mask.data(), w1.data(), tol);
        const int ms =
            ovr::numeric::sweep_kernel(module_a.data(), k, m.n, module_mask.data(), w2.data(), tol);
        // A failed ASSERT leaves only this helper; the calling test goes on with its next
        // tolerance.
        ASSERT_EQ(hs, ms) << "pivot " << k;
        ASSERT_EQ(host_mask, module_mask);
        // Bytes are compared because == would reject equal NaNs and accept 0.0 for -0.0.
        ASSERT_EQ(std::memcmp(host_a.data(), module_a.data(), host_a.size() * sizeof(double)), 0)
            << "pivot " << k << " n " << m.n << " tol " << tol;
    }
}

TEST(HostSweepPacked, StatusCodesMatchTheModule) {
    // The sequence helper compares raw status numbers, which is meaningful only while these
    // constants agree.
    EXPECT_EQ(host::kSweepPackedDone, ovr::numeric::kSweepDone);
    EXPECT_EQ(host::kSweepPackedRefused, ovr::numeric::kSweepRefused);
    EXPECT_EQ(host::kSweepPackedInvalid, ovr::numeric::kSweepInvalidPivot);
}

TEST(HostSweepPacked, AgreesBitForBitOnRandomInputs) {
    std::mt19937_64 rng(41);
    for (int n : {1, 2, 5, 33, 120}) {
        const Matrix m = random_gram(n, n + 4, 0, 0.0, rng);
        std::vector<int> pivots;
        // With 3n draws from n pivots some must repeat, so pivots already swept are visited again.
        for (int i = 0; i < 3 * n; ++i) pivots.push_back(static_cast<int>(rng() % n));
        for (double tol : {0.0, 1e-9, -1e-9}) expect_same_sequence(m, pivots, tol);
    }
}

TEST(HostSweepPacked, AgreesBitForBitOnNearSingularInputs) {
    std::mt19937_64 rng(43);
    for (double eps : {0.0, 1e-14, 1e-8}) {
        const Matrix m = random_gram(20, 25, 4, eps, rng);
        std::vector<int> all;
        for (int i = 0; i < 20; ++i) all.push_back(i);
        for (double tol : {0.0, 1e-10, 1e-6, -1e-10}) expect_same_sequence(m, all, tol);
    }
}

TEST(HostSweepPacked, AgreesOnOddInputs) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Values run (0,0), (1,0), (1,1), (2,0) and so on, so the infinity is off the diagonal. In the
    // order 2 case 1e-160 squared is 1e-320, a subnormal.
    const Matrix cases[] = {
        {3, {nan, 1.0, 2.0, 0.5, 1.0, 3.0}},  {3, {1.0, inf, 2.0, 0.5, 1.0, 3.0}},
        {3, {-4.0, 1.0, 2.0, 0.5, 1.0, 3.0}}, {3, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
        {2, {1e-300, 1e-160, 1e-300}},
    };
    // For order 2 the third pivot becomes 2 % 2 = 0, which keeps it in range.
    for (const Matrix& m : cases)
        for (double tol : {0.0, -1e-12, 1e-12}) expect_same_sequence(m, {0, 1, 2 % m.n, 0}, tol);
    // Invalid pivots and null arguments.
    std::vector<double> a{1.0};
    std::string mask = "0";
    double w[1];
    // Order 1 has pivot 0 only, so 1 is the first index past the end.
    EXPECT_EQ(host::sweep_packed(a.data(), 1, 1, mask.data(), w, 0.0), host::kSweepPackedInvalid);
    EXPECT_EQ(host::sweep_packed(a.data(), -1, 1, mask.data(), w, 0.0), host::kSweepPackedInvalid);
    EXPECT_EQ(host::sweep_packed(a.data(), 0, 1, mask.data(), nullptr, 0.0),
              host::kSweepPackedInvalid);
    EXPECT_EQ(host::sweep_packed(a.data(), 0, 0, mask.data(), w, 0.0), host::kSweepPackedInvalid);
}

TEST(HostSweepPacked, SecondSweepUndoes) {
    std::mt19937_64 rng(47);
    const Matrix m = random_gram(9, 15, 0, 0.0, rng);
    std::vector<double> a = m.a;
    std::string mask(9, '0');
    std::vector<double> w(9);
    for (int k : {4, 1, 7}) host::sweep_packed(a.data(), k, 9, mask.data(), w.data(), 0.0);
    EXPECT_EQ(mask, "010010010");
    // The pivots are undone in reverse order.
    for (int k : {7, 1, 4}) host::sweep_packed(a.data(), k, 9, mask.data(), w.data(), 0.0);
    EXPECT_EQ(mask, "000000000");
    // Rounding keeps the return from being exact, so the bound scales with the first diagonal
    // entry.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], m.a[i], 1e-11 * std::fabs(m.a[0]));
}

}  // namespace
