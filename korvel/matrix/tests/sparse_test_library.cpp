// Library routines of the sparse and compressed-column storage that the
// procedure does not call: the assembly from triplets, the signed tangent,
// the split of a permuted pattern into its triangles and the packed copy of
// an upper triangle, each against a dense computation or a direct count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "korvel/matrix/sparse_csc.h"
#include "korvel/matrix/tests/sparse_test_support.h"

namespace korvel::matrix::test {
namespace {

// Dense n x n symmetric matrix of one-array storage (diagonal at 0..n-1,
// off-diagonal entries below it by columns).
std::vector<double> dense_of(int32_t n, const std::vector<int32_t>& pattern, const std::vector<double>& values) {
    std::vector<double> d(size_t(n) * size_t(n), 0.0);
    for (int32_t c = 0; c < n; ++c) {
        d[size_t(c) * n + c] = values[size_t(c)];
        for (int32_t p = pattern[size_t(c)]; p < pattern[size_t(c) + 1]; ++p) {
            const int32_t r = pattern[size_t(p)];
            d[size_t(r) * n + c] = d[size_t(c) * n + r] = values[size_t(p)];
        }
    }
    return d;
}

struct Triplets {
    std::vector<int32_t> row, column;
    std::vector<double> value;
    void add(int32_t r, int32_t c, double v) {
        row.push_back(r);
        column.push_back(c);
        value.push_back(v);
    }
};

// A random symmetric matrix of each pattern as lower-triangle triplets in a
// shuffled order: the assembled matrix equals the dense one, rows sorted
// within each column; the two-half form repeats the off-diagonal values; a
// refill with new values changes the values alone.
TEST(SparseLibrary, AssembleTripletsEqualsTheDenseMatrix) {
    for (const NamedPattern& t : pattern_table()) {
        const int32_t n = t.n;
        std::mt19937 gen(17u);
        std::uniform_real_distribution<double> u(-1, 1);
        std::vector<double> want(size_t(n) * size_t(n), 0.0);
        Triplets tr;
        std::map<std::pair<int32_t, int32_t>, bool> seen;
        for (int32_t i = 0; i < n; ++i) {
            const double v = 4 + u(gen);
            want[size_t(i) * n + i] = v;
            tr.add(i, i, v);
        }
        for (auto [a, b] : t.pairs) {
            const int32_t r = std::max(a, b), c = std::min(a, b);
            if (r == c || !seen.emplace(std::make_pair(r, c), true).second) continue;
            const double v = u(gen);
            want[size_t(r) * n + c] = want[size_t(c) * n + r] = v;
            tr.add(r, c, v);
        }
        std::vector<size_t> order(tr.row.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::shuffle(order.begin(), order.end(), gen);
        Triplets sh;
        for (size_t k : order) sh.add(tr.row[k], tr.column[k], tr.value[k]);
        const int32_t m = int32_t(sh.row.size());
        const int32_t off = m - n;
        for (const int32_t half_form : {1, 2}) {
            std::vector<int32_t> pattern(size_t(n) + 1 + size_t(off));
            std::vector<double> values(size_t(n) + 1 + size_t(off) * (half_form == 2 ? 2 : 1));
            ASSERT_EQ(sparse_assemble_triplets(2, half_form, n, m, sh.row.data(), sh.column.data(), sh.value.data(),
                                               pattern.data(), values.data()),
                      0)
                << t.name;
            EXPECT_EQ(values[size_t(n)], off) << t.name;
            EXPECT_EQ(dense_of(n, pattern, values), want) << t.name;
            for (int32_t c = 0; c < n; ++c)
                EXPECT_TRUE(std::is_sorted(pattern.begin() + pattern[size_t(c)], pattern.begin() + pattern[size_t(c) + 1]))
                    << t.name << " column " << c;
            if (half_form == 2)
                for (int32_t k = 0; k < off; ++k)
                    EXPECT_EQ(values[size_t(n) + 1 + size_t(k)], values[size_t(n) + 1 + size_t(off + k)]) << t.name;
            // The pattern alone is the same pattern.
            std::vector<int32_t> bare(pattern.size());
            ASSERT_EQ(sparse_assemble_triplets(0, half_form, n, m, sh.row.data(), sh.column.data(), sh.value.data(),
                                               bare.data(), nullptr),
                      0);
            EXPECT_EQ(bare, pattern) << t.name;
            // Refill with doubled values: the dense matrix doubles.
            std::vector<double> twice = sh.value;
            for (double& v : twice) v *= 2;
            ASSERT_EQ(sparse_assemble_triplets(1, half_form, n, m, sh.row.data(), sh.column.data(), twice.data(),
                                               pattern.data(), values.data()),
                      0);
            std::vector<double> doubled = want;
            for (double& v : doubled) v *= 2;
            EXPECT_EQ(dense_of(n, pattern, values), doubled) << t.name;
        }
    }
}

// The refusals: a triplet above the diagonal, a duplicate, a refill entry
// outside the pattern and a zero diagonal.
TEST(SparseLibrary, AssembleTripletsRefusals) {
    const struct {
        const char* name;
        int32_t mode;
        std::vector<int32_t> row, column;
        std::vector<double> value;
        int32_t result;
    } cases[] = {
        {"above the diagonal", 2, {0, 1, 0}, {0, 1, 1}, {1, 1, 0.5}, 1},
        {"duplicate", 2, {0, 1, 1, 1}, {0, 1, 0, 0}, {1, 1, 0.5, 0.5}, 2},
        {"zero diagonal of a column with entries", 2, {0, 1, 2, 1}, {0, 1, 2, 0}, {0, 1, 1, 0.5}, -1},
        {"refill outside the pattern", 1, {0, 1, 2, 2}, {0, 1, 2, 0}, {1, 1, 1, 0.5}, 3},
    };
    for (const auto& c : cases) {
        const int32_t n = 3;
        // The pattern a refill works on: one entry (1, 0).
        std::vector<int32_t> pattern = {4, 5, 5, 5, 1};
        std::vector<double> values = {1, 1, 1, 1, 0.5};
        pattern.resize(16, 0);
        values.resize(16, 0.0);
        EXPECT_EQ(sparse_assemble_triplets(c.mode, 1, n, int32_t(c.row.size()), c.row.data(), c.column.data(),
                                           c.value.data(), pattern.data(), values.data()),
                  c.result)
            << c.name;
    }
}

// The signed tangent equals the column-scanning reference for sign masks
// with and without negative pivots, and the plain tangent for a mask of
// zeros.
TEST(SparseLibrary, SignedTangentEqualsTheReference) {
    for (const NamedPattern& t : pattern_table()) {
        SparseInput in = make_input(t.n, t.pairs, 5u);
        const Analysis a = analyse(in);
        std::vector<double> fv(a.factor_pattern.size(), 0.0), work(size_t(t.n));
        std::vector<int32_t> cursor(size_t(t.n));
        sparse_numeric_factor(1, t.n, 1e-12, in.pattern.data(), a.factor_pattern.data(), a.position.data(),
                              cursor.data(), in.values.data(), fv.data(), work.data());
        std::mt19937 gen(9u);
        std::uniform_real_distribution<double> u(-1, 1);
        std::vector<double> f(fv.size()), dir(fv.size());
        for (size_t k = 0; k < fv.size(); ++k) {
            f[k] = u(gen);
            dir[k] = u(gen);
        }
        f[size_t(t.n)] = dir[size_t(t.n)] = 0;
        std::string alternate(size_t(t.n), '0');
        for (size_t i = 0; i < alternate.size(); i += 2) alternate[i] = '1';
        for (const std::string& signs : {std::string(size_t(t.n), '0'), alternate}) {
            // A negative pivot is stored with its sign.
            std::vector<double> sv = fv;
            for (int32_t i = 0; i < t.n; ++i)
                if (signs[size_t(i)] == '1') sv[size_t(i)] = -sv[size_t(i)];
            std::vector<double> tan = dir, acc(fv.size(), 0.0), tref = dir, aref(fv.size(), 0.0);
            sparse_factor_tangent_signed(t.n, 1e-12, a.factor_pattern.data(), sv.data(), f.data(), tan.data(),
                                         acc.data(), signs.c_str());
            sparse_factor_tangent_reference(t.n, 1e-12, a.factor_pattern.data(), sv.data(), f.data(), tref.data(),
                                            aref.data(), signs.c_str());
            for (size_t k = 0; k < tan.size(); ++k) {
                EXPECT_NEAR(tan[k], tref[k], 1e-12 * (1 + std::fabs(tref[k]))) << t.name << " " << signs << " " << k;
                EXPECT_NEAR(acc[k], aref[k], 1e-12 * (1 + std::fabs(aref[k]))) << t.name << " " << signs << " " << k;
            }
            if (signs.find('1') != std::string::npos) continue;
            std::vector<double> plain = dir, aplain(fv.size(), 0.0);
            sparse_factor_tangent(t.n, 1e-12, a.factor_pattern.data(), fv.data(), f.data(), plain.data(),
                                  aplain.data());
            EXPECT_EQ(tan, plain) << t.name;
            EXPECT_EQ(acc, aplain) << t.name;
        }
    }
}

// A 5 x 5 symmetric matrix held in both triangles (compressed columns).
struct Both5 {
    static constexpr int32_t n = 5;
    std::vector<double> dense = {4, 1, 0, 2, 0,  //
                                 1, 5, 3, 0, 0,  //
                                 0, 3, 6, 0, 1,  //
                                 2, 0, 0, 7, 4,  //
                                 0, 0, 1, 4, 8};
    std::vector<int32_t> starts, rows;
    std::vector<double> values;
    Both5() {
        starts.push_back(0);
        for (int32_t c = 0; c < n; ++c) {
            for (int32_t r = 0; r < n; ++r)
                if (dense[size_t(r) * n + c] != 0) {
                    rows.push_back(r);
                    values.push_back(dense[size_t(r) * n + c]);
                }
            starts.push_back(int32_t(rows.size()));
        }
    }
};

// The strict triangles of P A P' by pattern: every entry of the permuted
// dense matrix above (below) the diagonal, column by column, and nothing
// else; mode 0 leaves the lower record alone.
TEST(SparseLibrary, SplitTrianglesOfThePermutedPattern) {
    const Both5 a;
    const std::vector<std::vector<int32_t>> perms = {{0, 1, 2, 3, 4}, {4, 2, 0, 3, 1}, {3, 4, 1, 0, 2}};
    for (const std::vector<int32_t>& perm : perms) {
        std::vector<int32_t> inv(5);
        for (int32_t k = 0; k < 5; ++k) inv[size_t(perm[size_t(k)])] = k;
        for (const int32_t mode : {0, 1}) {
            std::vector<int32_t> us(6), ur(a.rows.size()), ls(6, -7), lr(a.rows.size(), -7);
            KorCscRecord up{0, 0, us.data(), ur.data(), nullptr}, lo{0, -7, ls.data(), lr.data(), nullptr};
            csc_split_triangles_permuted(5, a.starts.data(), a.rows.data(), mode, &up, &lo, perm.data(), inv.data());
            int32_t want_up = 0, want_lo = 0;
            for (int32_t k = 0; k < 5; ++k) {
                std::vector<int32_t> above, below, got_up(ur.begin() + us[size_t(k)], ur.begin() + us[size_t(k) + 1]);
                for (int32_t r = 0; r < 5; ++r) {
                    if (a.dense[size_t(perm[size_t(r)]) * 5 + size_t(perm[size_t(k)])] == 0) continue;
                    if (r < k) above.push_back(r);
                    if (r > k) below.push_back(r);
                }
                want_up += int32_t(above.size());
                want_lo += int32_t(below.size());
                std::sort(got_up.begin(), got_up.end());
                EXPECT_EQ(got_up, above) << "column " << k;
                if (mode == 1) {
                    std::vector<int32_t> got_lo(lr.begin() + ls[size_t(k)], lr.begin() + ls[size_t(k) + 1]);
                    std::sort(got_lo.begin(), got_lo.end());
                    EXPECT_EQ(got_lo, below) << "column " << k;
                }
            }
            EXPECT_EQ(up.count, want_up);
            EXPECT_EQ(lo.count, mode == 1 ? want_lo : -7);
            if (mode == 0) EXPECT_EQ(ls[0], -7);
        }
    }
}

// The packed copy of the upper triangle (column i holds rows 0..i) equals
// the dense matrix's upper triangle; entries below the diagonal in the input
// are left out and missing ones are 0.
TEST(SparseLibrary, UpperTriangleToPacked) {
    const Both5 a;
    std::vector<double> packed(15, -1.0);
    csc_upper_to_packed(5, a.starts.data(), a.rows.data(), a.values.data(), packed.data());
    for (int32_t i = 0, k = 0; i < 5; ++i)
        for (int32_t r = 0; r <= i; ++r, ++k) EXPECT_EQ(packed[size_t(k)], a.dense[size_t(r) * 5 + size_t(i)]) << r << "," << i;
    // Only the upper triangle stored: the same result.
    std::vector<int32_t> s = {0}, rws;
    std::vector<double> v;
    for (int32_t c = 0; c < 5; ++c) {
        for (int32_t p = a.starts[size_t(c)]; p < a.starts[size_t(c) + 1]; ++p)
            if (a.rows[size_t(p)] <= c) {
                rws.push_back(a.rows[size_t(p)]);
                v.push_back(a.values[size_t(p)]);
            }
        s.push_back(int32_t(rws.size()));
    }
    std::vector<double> again(15, -1.0);
    csc_upper_to_packed(5, s.data(), rws.data(), v.data(), again.data());
    EXPECT_EQ(again, packed);
}

}  // namespace
}  // namespace korvel::matrix::test
