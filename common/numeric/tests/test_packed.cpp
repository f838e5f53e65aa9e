// Tests of the packed symmetric and triangular kernels against dense products.
#include <gtest/gtest.h>

#include <cmath>

#include "common/numeric/packed_kernels.h"
#include "common/numeric/tests/test_packed_support.h"

namespace ovr::numeric {
namespace {

using namespace testing;

// Multiplies an r x k matrix by a k x c one, both stored by rows. A vector has the same layout as
// one row or one column, so the 1 x n vectors drawn below can be passed as n x 1.
Dense matmul(const Dense& a, const Dense& b, int r, int k, int c) {
    // The product is accumulated with +=, so every entry must start at zero.
    Dense out(static_cast<std::size_t>(r) * c, 0.0);
    for (int i = 0; i < r; ++i)
        for (int l = 0; l < k; ++l)
            for (int j = 0; j < c; ++j) out[i * c + j] += a[i * k + l] * b[l * c + j];
    return out;
}

// The result is a separate r-by-c swap of the input, with entry (i, j) at j * r + i; the input is
// left as it was.
Dense transpose(const Dense& a, int r, int c) {
    Dense t(a.size());
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < c; ++j) t[j * r + i] = a[i * c + j];
    return t;
}

// Dense lower-triangular matrix from packed storage.
Dense lower_dense(const std::vector<double>& p, int n) {
    // Only j <= i is written below, so this fill supplies the zeros above the diagonal that the
    // dense products rely on.
    Dense l(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) l[i * n + j] = p[pidx(i, j)];
    return l;
}

// GoogleTest builds a fresh fixture for each test, so the generator restarts from its seed and no
// test sees another's changes. Members are initialised in declaration order: rng must stay ahead
// of the matrices that draw from it, and reordering those matrices changes their values.
class PackedKernels : public ::testing::Test {
  protected:
    static constexpr int n = 6, r = 4;
    std::mt19937_64 rng{7};
    Dense a = random_spd(n, rng), b = random_spd(n, rng);
    std::vector<double> pa = to_packed(a, n), pb = to_packed(b, n);
    Dense p = random_dense(r, n, rng);  // dense r x n
    Dense x = random_dense(n, 3, rng);  // dense n x 3
    // Keeps the lower triangle of a random matrix and lifts each diagonal entry to at least 2 in
    // place of its random value. For example, -0.5 becomes 2.5, so no pivot is near zero when L is
    // used.
    std::vector<double> l = [&] {
        std::vector<double> t = to_packed(random_dense(n, n, rng), n);
        for (int i = 0; i < n; ++i) t[pidx(i, i)] = 2.0 + std::fabs(t[pidx(i, i)]);
        return t;
    }();
    // expect_close scales this by the largest reference entry when that exceeds 1, while
    // EXPECT_NEAR takes it as an absolute bound.
    static constexpr double tol = 1e-11;
};

TEST_F(PackedKernels, FormsAndTraces) {
    const Dense v = random_dense(1, n, rng), w = random_dense(1, n, rng);
    const Dense av = matmul(a, v, n, n, 1);
    double vav = 0.0, wav = 0.0, tr = 0.0, trab = 0.0;
    for (int i = 0; i < n; ++i) {
        vav += v[i] * av[i];
        wav += w[i] * av[i];
        tr += a[i * n + i];
        // The trace of AB is the sum of a(i,j) * b(j,i), so the full product is not needed.
        for (int j = 0; j < n; ++j) trab += a[i * n + j] * b[j * n + i];
    }
    EXPECT_NEAR(packed_quad_form(v.data(), pa.data(), n, 1), vav, tol);
    EXPECT_NEAR(dense_quad_form(v.data(), a.data(), n, 1), vav, tol);
    EXPECT_NEAR(packed_bilinear_form(w.data(), v.data(), pa.data(), n), wav, tol);
    EXPECT_NEAR(packed_bilinear_strided(w.data(), v.data(), pa.data(), n, 1, 1), wav, tol);
    EXPECT_NEAR(packed_trace(pa.data(), n), tr, tol);
    EXPECT_NEAR(packed_trace_product(pa.data(), pb.data(), n), trab, 1e-10);
    std::vector<double> y(n);
    packed_times_vector_strided(v.data(), pa.data(), y.data(), 1, n);
    expect_close(y, av, tol);

    // Quadratic forms of the rows of X' (3 vectors of length n).
    const Dense xt = transpose(x, n, 3);
    const Dense xax = matmul(matmul(xt, a, 3, n, n), x, 3, n, 3);
    // Three vectors give 3 * 4 / 2 = 6 packed entries. Starting from ones instead of zeros makes
    // the first call, with a last argument of 0, prove that it overwrites.
    std::vector<double> out(6, 1.0), work(n);
    packed_quad_forms(pa.data(), n, xt.data(), 3, out.data(), work.data(), 0);
    expect_close(out, to_packed(xax, 3), tol);
    // With a last argument of 1 the forms are added to what the previous call left in out, hence
    // the doubled reference. The order of the two calls matters.
    packed_quad_forms(pa.data(), n, xt.data(), 3, out.data(), work.data(), 1);
    std::vector<double> twice = to_packed(xax, 3);
    for (double& t : twice) t *= 2.0;
    expect_close(out, twice, tol);
    // A single vector yields a single packed entry, so a plain double can be the target; the
    // initial 10 must survive in the sum.
    double one = 10.0;
    packed_quad_forms(pa.data(), n, xt.data(), 1, &one, work.data(), 1);
    EXPECT_NEAR(one, 10.0 + xax[0], tol);
    // Entries 0, 4 and 8 are the diagonal of the 3 x 3 reference. This kernel takes x itself, n x
    // 3 by rows, and not its transpose.
    EXPECT_NEAR(packed_quad_form_sum(x.data(), pa.data(), n, 3), xax[0] + xax[4] + xax[8], tol);
}

TEST_F(PackedKernels, Congruences) {
    const Dense pap = matmul(matmul(p, a, r, n, n), transpose(p, r, n), r, n, r);
    std::vector<double> out(r * (r + 1) / 2, 0.0);
    Dense pz = p;
    for (int j = 0; j < n; ++j) pz[2 * n + j] = 0.0;  // a row of zeros
    packed_congruence(p.data(), pa.data(), out.data(), r, n, 0);
    expect_close(out, to_packed(pap, r), tol);
    // out still holds PAP' from the call above, and -1 subtracts the same product, so everything
    // must cancel to zero.
    packed_congruence(p.data(), pa.data(), out.data(), r, n, -1);
    for (double v : out) EXPECT_NEAR(v, 0.0, tol);

    // P'AP with P n x r dense.
    const Dense q = transpose(p, r, n);  // n x r
    // q is P transposed, so q'Aq equals PAP' and the earlier reference serves again.
    std::vector<double> outt(r * (r + 1) / 2), work(n);
    packed_congruence_t(q.data(), pa.data(), outt.data(), n, r, work.data(), 0);
    expect_close(outt, to_packed(pap, r), tol);

    const Dense ld = lower_dense(l, n);
    Dense work2(n * n);
    // The kernel overwrites its packed argument with the result, so each in-place call here starts
    // from its own copy of A.
    std::vector<double> lal = pa;
    lower_congruence_inplace(l.data(), lal.data(), n, work2.data());
    expect_close(lal, to_packed(matmul(matmul(ld, a, n, n, n), transpose(ld, n, n), n, n, n), n),
                 tol);
    std::vector<double> ltal = pa;
    lower_t_congruence_inplace(l.data(), ltal.data(), n, work2.data());
    const Dense ltal_ref = matmul(matmul(transpose(ld, n, n), a, n, n, n), ld, n, n, n);
    expect_close(ltal, to_packed(ltal_ref, n), tol);

    // Profiles: a banded L (bandwidth 2) with exact zeros outside.
    std::vector<double> band = l;
    std::vector<std::int32_t> profile(n);
    // The profile counts the entries kept in each row, ending at the diagonal: 1, 2, then 3 from
    // row 2 on. In row 5 columns 3 to 5 stay and 0 to 2 are cleared, so the zeros agree with the
    // profile.
    for (int i = 0; i < n; ++i) {
        profile[i] = std::min(i + 1, 3);
        for (int j = 0; j <= i - 3; ++j) band[pidx(i, j)] = 0.0;
    }
    std::vector<double> full = pa, prof = pa, tfull = pa, tprof = pa;
    // The kernel without a profile, run on the same banded matrix, is the reference for the
    // profiled one, which allows a tighter tolerance than the dense comparison.
    lower_congruence_inplace(band.data(), full.data(), n, work2.data());
    lower_congruence_profiled(band.data(), prof.data(), n, work2.data(), profile.data());
    expect_close(prof, full, 1e-13);
    lower_t_congruence_inplace(band.data(), tfull.data(), n, work2.data());
    lower_t_congruence_profiled(band.data(), tprof.data(), n, work2.data(), profile.data());
    expect_close(tprof, tfull, 1e-13);

    // B is replaced by ABA, which is symmetric because A and B are, so it still fits packed
    // storage.
    std::vector<double> q2 = pb;
    packed_sandwich_inplace(pa.data(), q2.data(), n, work2.data());
    expect_close(q2, to_packed(matmul(matmul(a, b, n, n, n), a, n, n, n), n), 1e-10);
}

TEST_F(PackedKernels, TriangularProductsAndInverse) {
    const Dense ld = lower_dense(l, n);
    std::vector<double> llt = l, ltl = l;
    lower_times_lower_t_inplace(llt.data(), n);
    expect_close(llt, to_packed(matmul(ld, transpose(ld, n, n), n, n, n), n), tol);
    lower_t_times_lower_inplace(ltl.data(), n);
    expect_close(ltl, to_packed(matmul(transpose(ld, n, n), ld, n, n, n), n), tol);

    // 2x2 closed form ((a,0),(b,c)) -> ((1/a,0),(-b/(ac),1/c)).
    std::vector<double> t{2.0, 3.0, 4.0};
    double w2[2];
    EXPECT_EQ(lower_invert_inplace(t.data(), 2, w2, 0.0), 0);
    EXPECT_DOUBLE_EQ(t[0], 0.5);
    EXPECT_DOUBLE_EQ(t[1], -3.0 / 8.0);
    EXPECT_DOUBLE_EQ(t[2], 0.25);
    // The last pivot equals the tolerance exactly and must already be reported, so the limit
    // itself counts as too small.
    std::vector<double> s{2.0, 3.0, 1e-9};
    EXPECT_EQ(lower_invert_inplace(s.data(), 2, w2, 1e-9), 1);

    // Inverting a Cholesky factor of A, then L'^-1... gives A^-1.
    Dense chol = a;
    int nn = n, info = 0;
    // A is symmetric, so passing it by rows to a column-major routine changes nothing. LAPACK
    // leaves the other triangle untouched, which is why only j <= i is copied out afterwards.
    dpotrf_("U", &nn, chol.data(), &nn, &info);  // column-major upper = row-major lower
    std::vector<double> lf(n * (n + 1) / 2);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) lf[pidx(i, j)] = chol[i * n + j];
    std::vector<double> work(n);
    EXPECT_EQ(lower_invert_inplace(lf.data(), n, work.data(), 0.0), 0);
    lower_t_times_lower_inplace(lf.data(), n);
    expect_close(lf, to_packed(lapack_spd_inverse(a, n), n), 1e-10);
}

TEST_F(PackedKernels, ProductsAgainstDense) {
    const Dense ld = lower_dense(l, n);
    Dense out(n * n);
    // The product of two symmetric matrices is in general not symmetric, so the output is a full n
    // x n array.
    packed_product_dense(pa.data(), pb.data(), out.data(), n);
    expect_close(out, matmul(a, b, n, n, n), tol);
    std::vector<double> sq(n * (n + 1) / 2), sp(sq.size());
    packed_square(pa.data(), sq.data(), n);
    expect_close(sq, to_packed(matmul(a, a, n, n, n), n), tol);
    packed_sym_product(pa.data(), pb.data(), sp.data(), n);
    // The packed result is AB + BA, which is symmetric because BA is the transpose of AB.
    Dense ab = matmul(a, b, n, n, n), ba = matmul(b, a, n, n, n);
    for (std::size_t i = 0; i < ab.size(); ++i) ab[i] += ba[i];
    expect_close(sp, to_packed(ab, n), tol);
    packed_times_lower(pa.data(), l.data(), out.data(), n);
    expect_close(out, matmul(a, ld, n, n, n), tol);

    Dense ax(n * 3), lx(n * 3), pa_(r * n), pl(r * n), plt(r * n);
    packed_times_dense(pa.data(), x.data(), ax.data(), n, 3);
    expect_close(ax, matmul(a, x, n, n, 3), tol);
    lower_times_dense(l.data(), x.data(), lx.data(), n, 3);
    expect_close(lx, matmul(ld, x, n, n, 3), tol);
    dense_times_packed(p.data(), pa.data(), pa_.data(), r, n);
    expect_close(pa_, matmul(p, a, r, n, n), tol);
    dense_times_lower(p.data(), l.data(), pl.data(), r, n);
    expect_close(pl, matmul(p, ld, r, n, n), tol);
    dense_times_lower_t(p.data(), l.data(), plt.data(), r, n);
    expect_close(plt, matmul(p, transpose(ld, n, n), r, n, n), tol);
    Dense px(r * 3);
    dense_multiply(p.data(), x.data(), px.data(), r, n, 3);
    expect_close(px, matmul(p, x, r, n, 3), tol);
}

TEST_F(PackedKernels, TransposeCopyIncludingInPlace) {
    Dense t(n * r);
    transpose_copy(p.data(), t.data(), r, n);
    // Transposing only moves values, without arithmetic, so exact equality is required.
    EXPECT_EQ(t, transpose(p, r, n));
    for (auto [rows, cols] : {std::pair{3, 5}, std::pair{4, 4}, std::pair{1, 7}, std::pair{6, 2}}) {
        Dense m = random_dense(rows, cols, rng);
        const Dense expect = transpose(m, rows, cols);
        // Source and destination are the same buffer, and for non-square shapes the entries change
        // stride as well as place: in the 3 x 5 case entry (1, 0) moves from index 5 to index 1.
        transpose_copy(m.data(), m.data(), rows, cols);
        EXPECT_EQ(m, expect) << rows << "x" << cols;
    }
}

TEST_F(PackedKernels, UpdatesAndIndices) {
    std::vector<double> cp(n * (n + 1) / 2, 0.0), g(r * (r + 1) / 2, 0.0);
    // P'P pairs the columns and has n(n+1)/2 = 21 packed entries; the row version below gives PP'
    // with r(r+1)/2 = 10.
    cross_product_packed(p.data(), r, n, cp.data());
    expect_close(cp, to_packed(gram(p, r, n), n), tol);
    packed_add_row_gram(p.data(), r, n, g.data());
    expect_close(g, to_packed(matmul(p, transpose(p, r, n), r, n, r), r), tol);

    const double xv[] = {0.0, 2.0, -1.0};
    std::vector<double> a3(6, 0.0);
    // A zero weight returns 0 and must leave a3 at zero, or the exact comparison after the next
    // update would fail.
    EXPECT_EQ(packed_rank1_update(xv, 3, 0.0, a3.data()), 0);
    EXPECT_EQ(packed_rank1_update(xv, 3, 0.5, a3.data()), 1);
    // With weight 0.5 the entries are 0.5 * 2 * 2 = 2 at (1,1), 0.5 * -1 * 2 = -1 at (2,1) and 0.5
    // * 1 = 0.5 at (2,2).
    EXPECT_EQ(a3, (std::vector<double>{0, 0, 2, 0, -1, 0.5}));
    const double zero[] = {0.0, 0.0, 0.0};
    EXPECT_EQ(packed_add_outer(zero, 3, a3.data()), 1);
    EXPECT_EQ(a3, (std::vector<double>{0, 0, 2, 0, -1, 0.5}));
    // Length 0 returns 1 even though the weight is 0, so the empty case takes precedence over the
    // zero weight.
    EXPECT_EQ(packed_rank1_update(xv, 0, 0.0, a3.data()), 1);
    std::vector<double> d(6, 0.0);
    const double yv[] = {1.0, 3.0};
    dense_rank1_update(xv, yv, d.data(), 3, 2);
    EXPECT_EQ(d, (std::vector<double>{0, 0, 2, 6, -1, -3}));

    const std::int64_t expect[][2] = {{0, 0}, {1, 0}, {1, 1}, {2, 0}};
    for (int k = 0; k < 4; ++k) {
        std::int64_t row = -1, col = -1;
        // The column pointer comes before the row pointer, and the row is also the return value.
        EXPECT_EQ(packed_index_to_row_col(k, &col, &row), expect[k][0]);
        EXPECT_EQ(row, expect[k][0]);
        EXPECT_EQ(col, expect[k][1]);
    }
    // 5000050000 = 100000 * 100001 / 2 is the first entry of row 100000, and the index before it
    // is the diagonal of row 99999. Both exceed 32 bits. Placing the former in row 99999 would
    // give column 100000, which the col <= row check rejects.
    for (std::int64_t k : {1000000007LL, 5000050000LL - 1, 5000050000LL}) {
        std::int64_t row, col;
        packed_index_to_row_col(k, &col, &row);
        EXPECT_EQ(lower_tri_index(row, col), k);
        EXPECT_LE(col, row);
    }
    EXPECT_EQ(lower_tri_index(2, 5), lower_tri_index(5, 2));
    // 5 * 6 / 2 + 2 = 17.
    EXPECT_EQ(lower_tri_index(5, 2), 17);
}

}  // namespace
}  // namespace ovr::numeric
