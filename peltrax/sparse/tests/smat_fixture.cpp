/*
 * Builds library matrices from dense row-major arrays and recomputes, by plain and slow dense
 * methods, what the library ought to produce. A test usually draws a pattern, fills it with
 * random_spd, and enters the upper triangle through symmetric_from. The order the library then
 * chooses is handed to dense_ldlt, elimination_structure and is_minimum_degree, which use no
 * library call and so can disagree with it. Matrices come from make, which ties them to the one
 * settings_ object and records them in owned_ for release.
 */
#include "peltrax/sparse/tests/smat_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "common/host/host_context.h"
#include "host/core/pool.h"

namespace smat_test {

using namespace ovr::peltrax;

SmatTest::SmatTest() {
    bind_host(host_.object(), nullptr);
    // Blocks not asked to be zeroed are filled with a pattern: reads of unset memory show.
    host::setPoolSettings({-1, true});
    smat_settings_init(&settings_, nullptr);
}

SmatTest::~SmatTest() {
    // smat_free needs the struct that make allocated, so it runs before delete. A test may already
    // have freed a matrix itself, and that matrix passes through here a second time.
    for (SMatrix* m : owned_) {
        smat_free(m);
        delete m;
    }
    // The pool settings live outside the fixture object, so without this reset the fill pattern
    // would carry over into later tests.
    host::setPoolSettings({});
}

SMatrix* SmatTest::make(int32_t type, int32_t kind) {
    auto* m = new SMatrix{};
    // Recorded before creation, so a matrix whose smat_create fails is still released. The EXPECT
    // below does not stop the test either, so callers get the pointer in both cases.
    owned_.push_back(m);
    EXPECT_EQ(smat_create(&settings_, m, type, kind), 0);
    return m;
}

SMatrix* SmatTest::symmetric_from(const Dense& a, int32_t n, int32_t kind, const std::vector<char>& pattern) {
    SMatrix* m = make(kSmatSymmetric, kind);
    EXPECT_EQ(smat_set_size(m, n, n), 0);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = i; j < n; ++j) {
            // With a pattern, a flagged entry is stored even when its value is zero, so the
            // structure follows the flags and not the numbers.
            bool keep = pattern.empty() ? a[i * n + j] != 0.0 : pattern[i * n + j] != 0;
            // The diagonal is entered whatever its value, so a zero row still has one stored
            // entry.
            if (keep || i == j) {
                EXPECT_EQ(smat_set_element(m, i, j, a[i * n + j], 0), 0);
            }
        }
    EXPECT_EQ(smat_assemble(m, missing()), 0);
    return m;
}

SMatrix* SmatTest::general_from(const Dense& a, int32_t rows, int32_t cols, int32_t kind) {
    SMatrix* m = make(kSmatGeneral, kind);
    EXPECT_EQ(smat_set_size(m, rows, cols), 0);
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < cols; ++j)
            if (a[i * cols + j] != 0.0) {
                EXPECT_EQ(smat_set_element(m, i, j, a[i * cols + j], 0), 0);
            }
    // Returned without a call to smat_assemble, unlike symmetric_from.
    return m;
}

SMatrix* SmatTest::diagonal_from(const std::vector<double>& d, int32_t kind) {
    SMatrix* m = make(kSmatDiagonal, kind);
    int32_t n = static_cast<int32_t>(d.size());
    EXPECT_EQ(smat_set_size(m, n, n), 0);
    // Zeros are entered too, so {4, 0, 9} has three stored elements.
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(smat_set_element(m, i, i, d[i], 0), 0);
    return m;
}

double missing() {
    // Exponent bits all ones with a nonzero fraction make this a NaN. It never compares equal,
    // even to itself, which is why tests go through is_missing. Copying the bits keeps this exact
    // pattern.
    uint64_t bits = 0xffffd10000000000ULL;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

bool is_missing(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // Only the exponent is looked at, so every NaN passes, whatever its payload, and so do the
    // infinities.
    return (bits & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL;
}

std::vector<char> random_pattern(int32_t n, double p, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<char> pat(static_cast<size_t>(n) * n, 0);
    for (int32_t i = 0; i < n; ++i) {
        pat[i * n + i] = 1;
        // One draw decides both mirrored cells, which keeps the pattern symmetric. With p = 0 no
        // draw is below p and only the diagonal remains.
        for (int32_t j = i + 1; j < n; ++j)
            if (u(rng) < p) pat[i * n + j] = pat[j * n + i] = 1;
    }
    return pat;
}

Dense random_spd(int32_t n, const std::vector<char>& pattern, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Dense a(static_cast<size_t>(n) * n, 0.0);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = i + 1; j < n; ++j)
            if (pattern[i * n + j]) a[i * n + j] = a[j * n + i] = u(rng);
    // Runs after all off-diagonal values are set, since it sums whole rows. Off-diagonals 0.5 and
    // -0.25 give s = 1.75 and a diagonal between 1.75 and 3.5, so each diagonal exceeds the
    // absolute sum of its row by at least about 1.
    for (int32_t i = 0; i < n; ++i) {
        double s = 1.0;
        for (int32_t j = 0; j < n; ++j)
            if (j != i) s += std::fabs(a[i * n + j]);
        a[i * n + i] = s * (1.0 + 0.5 * (u(rng) + 1.0));
    }
    return a;
}

Dense collinear_gram(int32_t n, int32_t r, std::mt19937_64& rng) {
    std::normal_distribution<double> z(0.0, 1.0);
    Dense x(static_cast<size_t>(r) * n);
    for (int32_t i = 0; i < r; ++i) {
        for (int32_t j = 0; j < n - 1; ++j) x[i * n + j] = z(rng);
        // Needs n of at least 3, so that columns 0 and 1 are both drawn ones, and r of at least n
        // - 1 to reach rank n - 1.
        x[i * n + n - 1] = x[i * n + 0] + x[i * n + 1];
    }
    return multiply(transpose(x, r, n), x, n, r, n);
}

Dense multiply(const Dense& a, const Dense& b, int32_t rows, int32_t inner, int32_t cols) {
    Dense c(static_cast<size_t>(rows) * cols, 0.0);
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t k = 0; k < inner; ++k) {
            double v = a[i * inner + k];
            // A zero factor skips the whole row of b, so a NaN or infinity there does not spread
            // through it.
            if (v == 0.0) continue;
            for (int32_t j = 0; j < cols; ++j) c[i * cols + j] += v * b[k * cols + j];
        }
    return c;
}

Dense transpose(const Dense& a, int32_t rows, int32_t cols) {
    Dense t(static_cast<size_t>(rows) * cols);
    // The result has rows of length rows: element (0, 2) of a 2 x 3 array moves from index 2 to
    // index 4.
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < cols; ++j) t[j * rows + i] = a[i * cols + j];
    return t;
}

bool dense_ldlt(const Dense& m, int32_t n, const std::vector<int32_t>& order, Dense& l, std::vector<double>& d,
                double tol) {
    Dense a(static_cast<size_t>(n) * n);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) a[i * n + j] = m[order[i] * n + order[j]];
    l.assign(static_cast<size_t>(n) * n, 0.0);
    d.assign(n, 0.0);
    for (int32_t k = 0; k < n; ++k) {
        double dk = a[k * n + k];
        // The copy a is never updated. Each pivot is its original diagonal less the contributions
        // of the earlier columns, so all ones of size 2 give pivots 1 and 1 - 1 = 0.
        for (int32_t j = 0; j < k; ++j) dk -= l[k * n + j] * l[k * n + j] * d[j];
        l[k * n + k] = 1.0;
        // The bound scales with the original diagonal, not the reduced one. A rejected pivot
        // leaves d[k] and the column below it at zero, so it adds nothing to later columns. The
        // negated test lets a NaN pivot through into d and l.
        if (!(dk <= std::fabs(a[k * n + k]) * tol)) {
            d[k] = dk;
            for (int32_t i = k + 1; i < n; ++i) {
                double s = a[i * n + k];
                for (int32_t j = 0; j < k; ++j) s -= l[i * n + j] * l[k * n + j] * d[j];
                l[i * n + k] = s / dk;
            }
        } else if (dk < -1e-4) {
            return false;
        }
    }
    return true;
}

std::vector<std::vector<int32_t>> elimination_structure(const std::vector<char>& pattern, int32_t n,
                                                        const std::vector<int32_t>& order) {
    std::vector<std::set<int32_t>> adj(n);
    std::vector<int32_t> pos(n);
    for (int32_t p = 0; p < n; ++p) pos[order[p]] = p;
    // Rows are renumbered to their positions in the order, so "later" below simply means a larger
    // number.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j)
            if (i != j && pattern[i * n + j]) adj[pos[i]].insert(pos[j]);
    std::vector<std::vector<int32_t>> cols(n);
    for (int32_t k = 0; k < n; ++k) {
        // By the time column k is reached, all fill from earlier columns is in its set. The set
        // iterates in ascending order, so the result can be compared directly with a sorted
        // subscript list.
        for (int32_t r : adj[k])
            if (r > k) cols[k].push_back(r);
        // Eliminating k joins its later neighbours pairwise: if column 0 holds {1, 2}, the edge
        // 1-2 is added and column 1 then holds 2.
        for (size_t a = 0; a < cols[k].size(); ++a)
            for (size_t b = a + 1; b < cols[k].size(); ++b) {
                adj[cols[k][a]].insert(cols[k][b]);
                adj[cols[k][b]].insert(cols[k][a]);
            }
    }
    return cols;
}

bool is_minimum_degree(const std::vector<char>& pattern, int32_t n, const std::vector<int32_t>& order, int32_t* step) {
    std::vector<std::set<int32_t>> adj(n);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j)
            if (i != j && pattern[i * n + j]) adj[i].insert(j);
    std::vector<char> gone(n, 0);
    for (int32_t p = 0; p < n; ++p) {
        int32_t v = order[p];
        size_t smallest = SIZE_MAX;
        for (int32_t w = 0; w < n; ++w)
            if (!gone[w]) smallest = std::min(smallest, adj[w].size());
        // Ties are accepted, as any vertex of smallest degree will do. The gone test catches a
        // vertex listed twice. On the path 0-1-2, starting with 1 fails at step 0, because its
        // degree is 2 and the ends have 1.
        if (gone[v] || adj[v].size() != smallest) {
            *step = p;
            return false;
        }
        std::vector<int32_t> nb(adj[v].begin(), adj[v].end());
        for (int32_t a : nb) {
            // Removing v from its neighbours keeps each set's size equal to the degree among the
            // vertices still left.
            adj[a].erase(v);
            for (int32_t b : nb)
                if (a != b) adj[a].insert(b);
        }
        adj[v].clear();
        gone[v] = 1;
    }
    return true;
}

::testing::AssertionResult near_rel(double a, double b, double tol) {
    // The scale comes from b alone, so the reference value belongs there. A NaN on either side
    // makes the comparison false and is reported as a failure.
    if (std::fabs(a - b) <= tol * std::max(1.0, std::fabs(b))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " vs " << b << " (tolerance " << tol << ")";
}

}  // namespace smat_test
