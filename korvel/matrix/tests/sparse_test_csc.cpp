// Compressed-column utilities against dense arithmetic and the small cases
// whose answers are known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "korvel/matrix/sparse_csc.h"

namespace korvel::matrix {
namespace {

// Lower triangle of a 4 x 4 symmetric matrix, by columns, diagonal included.
struct Lower4 {
    std::vector<int32_t> starts = {0, 3, 5, 6, 7};
    std::vector<int32_t> rows = {0, 1, 3, 1, 2, 2, 3};
    std::vector<double> values = {4.0, -1.0, 2.0, 5.0, 0.5, 3.0, 6.0};
    double dense(int32_t r, int32_t c) const {
        if (r < c) std::swap(r, c);
        for (int32_t p = starts[c]; p < starts[c + 1]; ++p)
            if (rows[p] == r) return values[p];
        return 0.0;
    }
};

TEST(SparseCsc, PermuteExpandAndConvert) {
    const Lower4 a;
    const std::vector<int32_t> perm = {2, 0, 3, 1}, inv = {1, 3, 0, 2};
    std::vector<int32_t> s(5), r(7);
    std::vector<double> v(7);
    csc_symmetric_permute(4, a.starts.data(), a.rows.data(), a.values.data(), inv.data(), s.data(),
                          r.data(), v.data());
    for (int32_t c = 0; c < 4; ++c)
        for (int32_t p = s[c]; p < s[c + 1]; ++p) {
            EXPECT_GE(r[p], c);
            EXPECT_EQ(v[p], a.dense(perm[r[p]], perm[c]));
        }
    EXPECT_EQ(s[4], 7);
    // Extraction of the lower triangle with the same permutation: 7 entries.
    std::vector<int32_t> rs(5), rr(7);
    std::vector<double> rv(7);
    KorCscRecord rec{0, 7, rs.data(), rr.data(), rv.data()};
    EXPECT_EQ(csc_extract_lower_permuted(4, s.data(), r.data(), v.data(), &rec,
                                         std::vector<int32_t>{0, 1, 2, 3}.data(),
                                         std::vector<int32_t>{0, 1, 2, 3}.data()),
              0);
    rec.count = 6;
    EXPECT_EQ(csc_extract_upper_permuted(4, s.data(), r.data(), v.data(), &rec,
                                         std::vector<int32_t>{0, 1, 2, 3}.data(),
                                         std::vector<int32_t>{0, 1, 2, 3}.data()),
              2);  // only the 4 diagonal entries are on or above
    // Expansion through an allocator, then dense and symmetric checks.
    KorCscAllocator alloc{
        nullptr, [](void*, int64_t b, int32_t) { return std::malloc(static_cast<size_t>(b)); },
        [](void*, void* p) { std::free(p); }};
    int32_t *es = nullptr, *er = nullptr, work[4];
    double* ev = nullptr;
    ASSERT_EQ(csc_expand_symmetric(4, a.starts.data(), a.rows.data(), a.values.data(), &es, &er,
                                   &ev, work, &alloc),
              0);
    EXPECT_EQ(es[4], 10);
    EXPECT_EQ(csc_is_symmetric(4, 4, es, er, ev), 1);
    EXPECT_EQ(csc_is_symmetric(4, 4, a.starts.data(), a.rows.data(), a.values.data()), 0);
    EXPECT_EQ(csc_is_symmetric(2, 3, es, er, ev), 0);
    // Norms: the 1-norm of the symmetric matrix.
    double best = 0;
    for (int32_t c = 0; c < 4; ++c) {
        double t = 0;
        for (int32_t q = 0; q < 4; ++q) t += std::fabs(a.dense(q, c));
        best = std::max(best, t);
    }
    EXPECT_DOUBLE_EQ(csc_sym_norm1(4, a.starts.data(), a.rows.data(), a.values.data()), best);
    // An empty last column is read safely.
    const std::vector<int32_t> s2 = {0, 2, 2}, r2 = {0, 1};
    const std::vector<double> v2 = {2.0, -3.0};
    EXPECT_DOUBLE_EQ(csc_sym_norm1(2, s2.data(), r2.data(), v2.data()), 5.0);
    // Split off the diagonal of the expanded matrix, then the product.
    std::vector<double> diag(4), x = {1, -2, 0.5, 3}, y(4, 0.0);
    csc_split_upper_diagonal(4, es, er, ev, diag.data());
    csc_sym_matvec_upper(4, es, er, ev, diag.data(), x.data(), y.data());
    for (int32_t i = 0; i < 4; ++i) {
        double t = 0;
        for (int32_t j = 0; j < 4; ++j) t += a.dense(i, j) * x[j];
        EXPECT_DOUBLE_EQ(y[i], t);
    }
    alloc.release(nullptr, ev);
    std::vector<double> dense(16, 7.0), packed(10, 7.0);
    csc_lower_to_dense(4, a.starts.data(), a.rows.data(), a.values.data(), dense.data());
    EXPECT_EQ(dense[1], -1.0);
    EXPECT_EQ(dense[4], 7.0);  // above the diagonal untouched
    EXPECT_EQ(dense[2], 0.0);
}

TEST(SparseCsc, BackwardErrorAndPostorder) {
    // Compressed rows of [[2, 1], [0, 3]], x = (1, 1), b = (3, 3): exact.
    const std::vector<int32_t> s = {0, 2, 3}, idx = {0, 1, 1};
    const std::vector<double> v = {2, 1, 3};
    const double x[4] = {1, 99, 1, 99}, b[2] = {3, 3}, zero[2] = {0, 0};
    EXPECT_EQ(csc_backward_error(2, s.data(), idx.data(), v.data(), x, 2, b), 0.0);
    EXPECT_EQ(csc_backward_error(2, s.data(), idx.data(), v.data(), x, 2, zero), 0.0);
    const double b2[2] = {4, 3};  // residual 1; |x| over x[0], x[2] only
    EXPECT_DOUBLE_EQ(csc_backward_error(2, s.data(), idx.data(), v.data(), x, 2, b2),
                     1.0 / (4.0 + 3.0 * 1.0));
    // Chain 0 -> 1 -> 2 gives 2, 1, 0; two roots continue the index.
    int32_t first[5] = {1, 2, -1, 4, -1};
    const int32_t next[5] = {-1, -1, -1, -1, -1}, roots[2] = {0, 3};
    int32_t post[5], stack[5];
    forest_postorder(2, roots, first, next, post, stack);
    EXPECT_EQ(std::vector<int32_t>(post, post + 5), (std::vector<int32_t>{2, 1, 0, 4, 3}));
}

}  // namespace
}  // namespace korvel::matrix
