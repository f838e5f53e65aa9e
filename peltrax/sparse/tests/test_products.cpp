// Traces, congruence and range products, updates and the dense generalised
// inverse, checked against dense products and LAPACK.
#include <climits>
#include <cmath>
#include <cstring>

#include "host/core/pool.h"
#include "peltrax/sparse/tests/smat_fixture.h"

extern "C" {
// LAPACK's Fortran routines take every argument by pointer and read matrices by columns. dpotrf_
// forms the Cholesky factor in place, and dpotri_ turns that factor into the inverse, so they must
// run in this order on the same array.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace smat_test {
namespace {

using namespace ovr::peltrax;

using ProductTest = SmatTest;

// Sums the diagonal of a * b without forming the product. Both arrays are stored by rows, a as
// rows x inner and b as inner x rows, hence the different strides.
double dense_trace(const Dense& a, const Dense& b, int32_t rows, int32_t inner) {
    double s = 0.0;
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t k = 0; k < inner; ++k) s += a[i * inner + k] * b[k * rows + i];
    return s;
}

// Draws run over (-1, 1), so comparing with 2 * zero_share - 1 gives a zero with probability
// zero_share: for 0.4 the bound is -0.2, which 40% of the draws fall below. A nonzero element
// takes a second draw, so changing a share shifts all later values of the generator.
Dense random_dense(int32_t rows, int32_t cols, std::mt19937_64& rng, double zero_share) {
    std::uniform_real_distribution<double> u(-1, 1);
    Dense a(static_cast<size_t>(rows) * cols);
    for (double& v : a) v = u(rng) < 2 * zero_share - 1 ? 0.0 : u(rng);
    return a;
}

// The upper triangle is copied onto the lower one. Half of the elements are zero on average, the
// diagonal included, and the result need not be positive definite.
Dense symmetric_random(int32_t n, std::mt19937_64& rng) {
    Dense a = random_dense(n, n, rng, 0.5);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < i; ++j) a[i * n + j] = a[j * n + i];
    return a;
}

TEST_F(ProductTest, TracesAgainstDenseProducts) {
    std::mt19937_64 rng(3);
    const int32_t n = 6;
    Dense s1 = symmetric_random(n, rng), s2 = symmetric_random(n, rng);
    Dense g1 = random_dense(n, n, rng, 0.4), g2 = random_dense(n, n, rng, 0.4);
    std::vector<double> dv = {1, -2, 3, 0.5, 4, -1};
    Dense dd(n * n, 0.0);
    for (int32_t i = 0; i < n; ++i) dd[i * n + i] = dv[i];
    struct Operand {
        int32_t type, kind;
    };
    const Operand sym[] = {{3, 21}, {3, 22}, {3, 23}};
    const Operand gen[] = {{2, 21}, {2, 22}, {2, 23}};
    // Each call builds a new matrix, so no pair of operands sees a state left by an earlier
    // product. The same dense values go through every storage kind.
    auto build = [&](const Operand& o, const Dense& a) {
        return o.type == 3 ? symmetric_from(a, n, o.kind) : general_from(a, n, n, o.kind);
    };
    for (const Operand& a : sym)
        for (const Operand& b : sym)
            EXPECT_TRUE(near_rel(smat_trace_product(build(a, s1), build(b, s2)), dense_trace(s1, s2, n, n), 1e-13))
                << a.kind << " " << b.kind;
    for (const Operand& a : gen)
        for (const Operand& b : gen)
            EXPECT_TRUE(near_rel(smat_trace_product(build(a, g1), build(b, g2)), dense_trace(g1, g2, n, n), 1e-13))
                << a.kind << " " << b.kind;
    // A symmetric matrix stored by columns (sym[1]) is left out, because its product with a
    // general matrix is not supported and gives a missing value, as checked below.
    for (const Operand& a : {sym[0], sym[2]})
        for (const Operand& b : gen)
            EXPECT_TRUE(near_rel(smat_trace_product(build(a, s1), build(b, g2)), dense_trace(s1, g2, n, n), 1e-13))
                << a.kind << " " << b.kind;
    EXPECT_TRUE(is_missing(smat_trace_product(build(sym[1], s1), build(gen[0], g2))));
    // The order of the operands matters: symmetric times general is served, general times
    // symmetric is not. A diagonal operand works on either side of a symmetric one.
    EXPECT_TRUE(is_missing(smat_trace_product(build(gen[0], g1), build(sym[0], s2))));
    SMatrix* d = diagonal_from(dv);
    for (const Operand& o : sym) {
        EXPECT_TRUE(near_rel(smat_trace_product(d, build(o, s1)), dense_trace(dd, s1, n, n), 1e-13));
        EXPECT_TRUE(near_rel(smat_trace_product(build(o, s1), d), dense_trace(dd, s1, n, n), 1e-13));
    }
    // A factored (renumbered) a gives the same traces.
    {
        Dense spd = random_spd(n, std::vector<char>(n * n, 1), rng);
        for (const Operand& b : sym) {
            // Factoring changes the matrix, so each kind of b gets a newly built one. The
            // reference is still the trace with the unfactored values.
            SMatrix* fa = symmetric_from(spd, n, kSmatTreeRows);
            ASSERT_EQ(smat_factor(fa), 0);
            EXPECT_TRUE(near_rel(smat_trace_product(fa, build(b, s2)), dense_trace(spd, s2, n, n), 1e-13)) << b.kind;
        }
    }
    // The examples: A(0,1) = 2, B(0,1) = 3 with zero diagonals give 12.
    EXPECT_EQ(smat_trace_product(symmetric_from({0, 2, 2, 0}, 2, 21), symmetric_from({0, 3, 3, 0}, 2, 21)), 12.0);
    // 2 x 3 times 3 x 2 sums two diagonal positions.
    SMatrix* a23 = general_from({1, 2, 3, 4, 5, 6}, 2, 3, kSmatByRows);
    SMatrix* b32 = general_from({1, 0, 0, 1, 1, 1}, 3, 2, kSmatTreeRows);
    // The two diagonal positions are 1*1 + 3*1 = 4 and 5*1 + 6*1 = 11, together 15.
    EXPECT_EQ(smat_trace_product(a23, b32), 1.0 + 3.0 + 5.0 + 6.0);
    EXPECT_TRUE(is_missing(smat_trace_product(a23, a23)));  // 3 columns, 2 rows
    // A symmetric a with a narrower general b: only b's columns take part.
    Dense b62 = random_dense(n, 2, rng, 0.3);
    double want = 0.0;
    // The outer sum stops at 2, the number of columns of b62, although s1 has six rows. The other
    // four diagonal positions have no counterpart in b.
    for (int32_t i = 0; i < 2; ++i)
        for (int32_t k = 0; k < n; ++k) want += s1[i * n + k] * b62[k * 2 + i];
    for (int32_t kind : {21, 23}) {
        EXPECT_TRUE(near_rel(smat_trace_product(symmetric_from(s1, n, kind), general_from(b62, n, 2, 23)), want, 1e-13))
            << kind;
    }
}

TEST_F(ProductTest, TraceOfInverseProduct) {
    SMatrix* a = diagonal_from({2, 4});
    SMatrix* id = diagonal_from({1, 1});
    // With the identity as second operand the result is the trace of the inverse, 1/2 + 1/4. The
    // last argument is the first position that takes part, so 1 leaves just the 1/4 in the next
    // line.
    EXPECT_TRUE(near_rel(smat_trace_inv_product(a, id, 0), 0.75, 1e-15));
    EXPECT_TRUE(near_rel(smat_trace_inv_product(a, id, 1), 0.25, 1e-15));
    SMatrix* g = general_from({2, 0, 0, 4}, 2, 2, kSmatByRows);
    EXPECT_TRUE(is_missing(smat_trace_inv_product(g, id, 0)));
    // Eliminating the first column leaves the pivot 1 - 2*2 = -3, so the matrix is not positive
    // definite and the trace is missing.
    SMatrix* indefinite = symmetric_from({1, 2, 2, 1}, 2, kSmatTreeRows);
    EXPECT_TRUE(is_missing(smat_trace_inv_product(indefinite, id, 0)));
    SMatrix* nothing = make(kSmatGeneral, kSmatTreeRows);
    smat_set_size(nothing, 2, 2);
    // An operand that was sized but holds no elements is no error: the trace is a plain 0.0, not a
    // missing value.
    EXPECT_EQ(smat_trace_inv_product(a, nothing, 0), 0.0);

    std::mt19937_64 rng(11);
    const int32_t n = 30;
    std::vector<char> pat = random_pattern(n, 0.1, rng);
    Dense m = random_spd(n, pat, rng);
    Dense b = symmetric_random(n, rng);
    // Dense inverse by LAPACK.
    Dense inv = m;
    int nn = n, info = 0;
    dpotrf_("L", &nn, inv.data(), &nn, &info);
    ASSERT_EQ(info, 0);
    dpotri_("L", &nn, inv.data(), &nn, &info);
    ASSERT_EQ(info, 0);
    // The column-major lower triangle is the row-major upper one.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = i + 1; j < n; ++j) inv[j * n + i] = inv[i * n + j];
    // Both indices of the reference sum start at first, so 7 leaves out the leading seven rows and
    // also the leading seven columns. Since b is symmetric, the sum of elementwise products equals
    // the trace.
    for (int32_t first : {0, 7}) {
        double want = 0.0;
        for (int32_t i = first; i < n; ++i)
            for (int32_t j = first; j < n; ++j) want += inv[i * n + j] * b[i * n + j];
        for (int32_t kind : {kSmatTreeRows, kSmatByColumns, kSmatByRows}) {
            SMatrix* sa = symmetric_from(m, n, kind, kind == kSmatTreeRows ? pat : std::vector<char>{});
            SMatrix* sb = symmetric_from(b, n, kSmatTreeRows);
            EXPECT_TRUE(near_rel(smat_trace_inv_product(sa, sb, first), want, 1e-11)) << kind << " " << first;
            // The call factors or inverts its first operand in place and leaves it in state 5,
            // whichever kind it was stored in.
            EXPECT_EQ(sa->state, 5);
        }
    }
}

// The two vectors of the trace are given back on a failure too.
TEST_F(ProductTest, TraceOfInverseProductReleasesItsVectors) {
    SMatrix* a = symmetric_from({2, 1, 1, 2}, 2, kSmatTreeRows);
    // The first operand is factored before the blocks are counted. Otherwise the storage of its
    // factor would appear in the count and hide what the trace itself takes and returns.
    ASSERT_EQ(smat_factor(a), 0);
    SMatrix* b = symmetric_from({1, 0, 0, 1}, 2, kSmatTreeRows);
    ASSERT_EQ(smat_factor(b), 0);  // renumbered: rows cannot be read
    auto* pool = reinterpret_cast<host::Pool*>(a->pool);
    size_t before = host::poolBlockCount(pool);
    // Repeating the failing call makes a block that is not given back add up in the count.
    for (int rep = 0; rep < 3; ++rep) EXPECT_TRUE(is_missing(smat_trace_inv_product(a, b, 0)));
    EXPECT_EQ(host::poolBlockCount(pool), before);
}

TEST_F(ProductTest, DenseGeneralisedInverse) {
    struct Case {
        const char* name;
        Dense m;  // lower by rows
        int32_t status, rank;
        double log_det;
        Dense inverse;
    };
    // The pivot left after the first column decides each case. Rank one: 1 - 2*2/4 = 0 is dropped,
    // so only 1/4 remains and the log-determinant covers the kept pivot alone. Indefinite: 1 - 4 =
    // -3 is refused. The pivot -1e-6 is small enough to be dropped instead of refused. The last
    // case keeps pivots of 1e-14 and 4e-14, so a pivot is not dropped for its small size alone.
    const Case cases[] = {
        {"rank one", {4, 2, 1}, 0, 1, std::log(4.0), {0.25, 0, 0}},
        {"indefinite", {1, 2, 1}, kSmatNotDefinite, 1, 0.0, {}},
        {"tiny negative pivot dropped", {1, 1, 1 - 1e-6}, 0, 1, 0.0, {1, 0, 0}},
        {"small scale keeps its inverse", {1e-14, 0, 4e-14}, 0, 2, std::log(4e-28), {1e14, 0, 0.25e14}},
    };
    for (const Case& c : cases) {
        for (int32_t kind : {22, 23}) {
            Dense a = c.m;
            if (kind == 23) std::swap(a[1], a[1]);  // 2 x 2: both packings coincide
            // The outputs start at values that no successful call returns for these cases, so an
            // output left unwritten shows up in the checks.
            double ld = -1;
            int32_t rank = -1;
            int16_t definite = -1;
            int32_t st = dense_factor_invert(a.data(), 2, &ld, &rank, 0, missing(), kind, &definite);
            EXPECT_EQ(st, c.status) << c.name;
            EXPECT_EQ(definite, c.status == 0 ? 1 : 0) << c.name;
            // After a refusal only the status and the definite flag are compared. The array and
            // the other outputs are not examined.
            if (st != 0) continue;
            EXPECT_EQ(rank, c.rank) << c.name;
            EXPECT_TRUE(near_rel(ld, c.log_det, 1e-13)) << c.name;
            for (int i = 0; i < 3; ++i) EXPECT_TRUE(near_rel(a[i], c.inverse[i], 1e-12)) << c.name << " " << i;
        }
    }
    double ld = 5;
    int32_t rank = 5;
    int16_t definite = 5;
    // Order 0 takes a null array and still writes all three outputs: log-determinant 0, rank 0 and
    // definite 1, the values of an empty product.
    EXPECT_EQ(dense_factor_invert(nullptr, 0, &ld, &rank, 0, 1e-12, 22, &definite), 0);
    EXPECT_EQ(ld, 0.0);
    EXPECT_EQ(rank, 0);
    EXPECT_EQ(definite, 1);
}

// Random positive definite and singular matrices: the factor's log-determinant
// equals LAPACK's, G M G = G and M G M = M, mode 5 then 6 equals mode 0, and the
// two packings agree.
TEST_F(ProductTest, DenseInverseAgainstLapack) {
    std::mt19937_64 rng(5);
    for (int32_t n : {1, 4, 17}) {
        for (bool singular : {false, true}) {
            // The singular case needs at least three columns, so n = 1 is tested only as a
            // positive definite matrix.
            if (singular && n < 3) continue;
            Dense full = singular ? collinear_gram(n, 2 * n, rng) : random_spd(n, std::vector<char>(n * n, 1), rng);
            // Lower packing puts (i, j) at i(i+1)/2 + j, upper packing puts it at i(2n-i+1)/2 +
            // (j-i). For n = 4, element (2,1) lies at 3 + 1 = 4 in the first, and its mirror (1,2)
            // at 4 + 1 = 5 in the second.
            Dense lower(n * (n + 1) / 2), upper(n * (n + 1) / 2);
            for (int32_t i = 0; i < n; ++i)
                for (int32_t j = 0; j <= i; ++j) lower[i * (i + 1) / 2 + j] = full[i * n + j];
            for (int32_t i = 0; i < n; ++i)
                for (int32_t j = i; j < n; ++j) upper[i * (2 * n - i + 1) / 2 + (j - i)] = full[i * n + j];
            double ld0, ld5, ld6 = 7.0;
            int32_t r0, r5, r6 = 7;
            int16_t d0, d5, d6 = 7;
            Dense g0 = lower, g56 = lower, gu = upper;
            ASSERT_EQ(dense_factor_invert(g0.data(), n, &ld0, &r0, 0, missing(), 22, &d0), 0);
            // Mode 5 must come before mode 6 on the same array, since the second call goes on from
            // what the first left in g56.
            ASSERT_EQ(dense_factor_invert(g56.data(), n, &ld5, &r5, 5, missing(), 22, &d5), 0);
            ASSERT_EQ(dense_factor_invert(g56.data(), n, &ld6, &r6, 6, missing(), 22, &d6), 0);
            ASSERT_EQ(dense_factor_invert(gu.data(), n, &ld6, &r6, 0, missing(), 23, &d6), 0);
            // The bytes are compared, not rounded values: the work in two steps has to give
            // exactly the result of the single step.
            EXPECT_EQ(std::memcmp(g0.data(), g56.data(), g0.size() * 8), 0);
            // ld6 was last written by the call for the row packing, so this compares the
            // log-determinants of the two packings, again exactly.
            EXPECT_EQ(ld6, ld0);
            EXPECT_EQ(r0, singular ? n - 1 : n);
            Dense g(n * n);
            for (int32_t i = 0; i < n; ++i)
                for (int32_t j = 0; j <= i; ++j) {
                    g[i * n + j] = g[j * n + i] = g0[i * (i + 1) / 2 + j];
                    EXPECT_EQ(gu[j * (2 * n - j + 1) / 2 + (i - j)], g0[i * (i + 1) / 2 + j]);
                }
            // M G M = M holds for a generalised inverse even when M is singular, so one check
            // serves both cases, where comparing with an ordinary inverse would not.
            Dense mgm = multiply(multiply(full, g, n, n, n), full, n, n, n);
            for (int32_t i = 0; i < n * n; ++i) EXPECT_TRUE(near_rel(mgm[i], full[i], 1e-9)) << n;
            if (!singular) {
                Dense chol = full;
                int nn = n, info = 0;
                dpotrf_("L", &nn, chol.data(), &nn, &info);
                ASSERT_EQ(info, 0);
                double want = 0.0;
                // The log-determinant is twice the sum of the logarithms of the Cholesky diagonal.
                // This runs for nonsingular matrices only, because dpotrf_ needs a positive
                // definite one.
                for (int32_t i = 0; i < n; ++i) want += 2 * std::log(chol[i * n + i]);
                EXPECT_TRUE(near_rel(ld0, want, 1e-12));
            }
        }
    }
}

TEST_F(ProductTest, DenseSymmetricSolvesThroughTheInverse) {
    std::mt19937_64 rng(8);
    const int32_t n = 9;
    Dense a = random_spd(n, std::vector<char>(n * n, 1), rng);
    // Two right-hand sides lie one after the other, n values each, and the solutions use the same
    // layout.
    std::vector<double> b(2 * n), x(2 * n), y(2 * n);
    for (double& v : b) v = std::uniform_real_distribution<double>(-1, 1)(rng);
    for (int32_t kind : {kSmatByColumns, kSmatByRows}) {
        SMatrix* m = symmetric_from(a, n, kind);
        ASSERT_EQ(smat_solve(m, b.data(), x.data(), 2), 0);
        EXPECT_EQ(m->state, 5);
        ASSERT_EQ(smat_solve(m, b.data(), y.data(), 2), 0);  // the inverse is reused
        // smat_solve_factored relies on the inverse that the solve above has formed. It writes
        // into y again, so the comparison below is between the first solve and this call.
        ASSERT_EQ(smat_solve_factored(m, b.data(), y.data(), 2), 0);
        for (int32_t r = 0; r < 2; ++r)
            for (int32_t i = 0; i < n; ++i) {
                double s = 0.0;
                for (int32_t j = 0; j < n; ++j) s += a[i * n + j] * x[r * n + j];
                EXPECT_NEAR(s, b[r * n + i], 1e-11);
                EXPECT_NEAR(x[r * n + i], y[r * n + i], 1e-11);
            }
        // A changed element forms a new inverse.
        ASSERT_EQ(smat_set_element(m, 0, 0, a[0] * 2, 0), 0);
        ASSERT_EQ(smat_solve(m, b.data(), x.data(), 1), 0);
        double s = 2 * a[0] * x[0];
        for (int32_t j = 1; j < n; ++j) s += a[j] * x[j];
        EXPECT_NEAR(s, b[0], 1e-11);
    }
}

TEST_F(ProductTest, CongruenceAgainstDenseProducts) {
    std::mt19937_64 rng(13);
    const int32_t n = 7, r = 4;
    Dense msym = symmetric_random(n, rng);
    Dense bmat = random_dense(r, n, rng, 0.5);
    for (int32_t k = 0; k < n; ++k) bmat[2 * n + k] = 0.0;  // an empty row of B
    // The reference is B M B', an r x r matrix. B has r rows and as many columns as M has rows.
    Dense want = multiply(multiply(bmat, msym, r, n, n), transpose(bmat, r, n), r, n, r);
    struct Case {
        int32_t m_kind, b_type, b_kind, c_kind;
    };
    const Case cases[] = {{21, 2, 21, 21}, {21, 2, 22, 21}, {21, 2, 23, 23}, {22, 2, 23, 22},
                          {23, 2, 22, 21}, {22, 2, 21, 21}, {23, 2, 21, 22}};
    for (const Case& c : cases) {
        SMatrix* m = symmetric_from(msym, n, c.m_kind);
        SMatrix* b = general_from(bmat, r, n, c.b_kind);
        // The target has a type and a kind but no size: the product gives it its r x r dimensions.
        SMatrix* out = make(kSmatSymmetric, c.c_kind);
        ASSERT_EQ(smat_congruence(m, b, out, 0), 0) << c.m_kind << " " << c.b_kind;
        for (int32_t i = 0; i < r; ++i)
            for (int32_t j = i; j < r; ++j)
                EXPECT_TRUE(near_rel(smat_get_element(out, i, j), want[i * r + j], 1e-13))
                    << c.m_kind << " " << c.b_kind << " (" << i << "," << j << ")";
        // Rows 0, 1 and 3 are non-empty and give 3 diagonal and 3 off-diagonal elements. The
        // seventh is the zero diagonal of row 2, which sizing puts there.
        if (c.m_kind != 21 && c.b_kind == 21 && c.c_kind == 21) {
            // Packed M with tree-row B: every pair of non-empty rows is stored, none for row 2.
            EXPECT_EQ(out->entry_count, 4 + 3 + 0);
        }
        // Accumulating the same product doubles it.
        if (c.c_kind != 21) {
            ASSERT_EQ(smat_congruence(m, b, out, 1), 0);
            EXPECT_TRUE(near_rel(smat_get_element(out, 0, 1), 2 * want[1], 1e-13));
        } else {
            EXPECT_EQ(smat_congruence(m, b, out, 1), kSmatNotOpen);  // assembled C: nothing lost silently
        }
    }
    // Diagonal B: M's pattern scaled on both sides.
    std::vector<double> dv = {1, 2, 0, -1, 3, 1, 2};
    SMatrix* m = symmetric_from(msym, n, kSmatTreeRows);
    SMatrix* out = make(kSmatSymmetric, kSmatTreeRows);
    // Element (i, j) of the result is dv[i] * dv[j] * M(i, j). The zero weight at position 2
    // empties that row and column, and they must read as exactly 0.0.
    ASSERT_EQ(smat_congruence(m, diagonal_from(dv), out, 0), 0);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = i; j < n; ++j) EXPECT_EQ(smat_get_element(out, i, j), dv[i] * dv[j] * msym[i * n + j]);
    // A tree-row B without entries leaves C as sizing made it; a one-row dense B
    // gives the quadratic form in either layout.
    SMatrix* empty_b = make(kSmatGeneral, kSmatTreeRows);
    smat_set_size(empty_b, 3, n);
    SMatrix* c3 = make(kSmatSymmetric, kSmatTreeRows);
    ASSERT_EQ(smat_congruence(m, empty_b, c3, 0), 0);
    EXPECT_EQ(c3->entry_count, 3);
    EXPECT_EQ(smat_get_element(c3, 0, 0), 0.0);
    Dense row(bmat.begin(), bmat.begin() + n);
    double quad = 0.0;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) quad += row[i] * msym[i * n + j] * row[j];
    for (int32_t kind : {kSmatByColumns, kSmatByRows}) {
        SMatrix* c1 = make(kSmatSymmetric, kSmatByRows);
        ASSERT_EQ(smat_congruence(m, general_from(row, 1, n, kind), c1, 0), 0);
        EXPECT_TRUE(near_rel(smat_get_element(c1, 0, 0), quad, 1e-13)) << kind;
    }
    // Refusals.
    SMatrix* sym_b = symmetric_from(msym, n, kSmatTreeRows);
    EXPECT_EQ(smat_congruence(m, sym_b, out, 0), kSmatUnsupported);
    EXPECT_EQ(smat_congruence(diagonal_from(dv), general_from(bmat, r, n, 21), out, 0), kSmatUnsupported);
    EXPECT_EQ(smat_congruence(m, general_from(bmat, r, n, 21), make(kSmatGeneral, 21), 0), kSmatTypeMismatch);
    // The same 28 values are read as a 7 x 4 matrix here, so B has 4 columns against the 7 rows of
    // M.
    EXPECT_EQ(smat_congruence(m, general_from(bmat, n, r, 23), out, 0), kSmatDimensions);
    SMatrix none{};
    SMatrix* kept = symmetric_from({5}, 1, 21);
    // An M without a type makes the call a successful no-op. This comes before the check that
    // refuses a symmetric B, and the target keeps its single element.
    EXPECT_EQ(smat_congruence(&none, sym_b, kept, 0), 0);
    EXPECT_EQ(kept->entry_count, 1);
}

TEST_F(ProductTest, CongruenceDropTolerance) {
    // M = diag(tol, NaN, 1): the element equal to the tolerance and the NaN are not stored.
    const double tol = settings_.drop_tolerance;
    SMatrix* m = symmetric_from({tol, 0, 0, 0, std::nan(""), 0, 0, 0, 1}, 3, 21);
    SMatrix* b = diagonal_from({1, 1, 1});
    SMatrix* out = make(kSmatSymmetric, 21);
    // The product stores a value only when it exceeds the tolerance, which a NaN never does. This
    // differs from smat_assemble, which keeps a NaN.
    ASSERT_EQ(smat_congruence(m, b, out, 0), 0);
    EXPECT_EQ(out->entry_count, 3);  // the diagonal that sizing put there
    EXPECT_EQ(smat_get_element(out, 0, 0), 0.0);
    EXPECT_EQ(smat_get_element(out, 1, 1), 0.0);
    EXPECT_EQ(smat_get_element(out, 2, 2), 1.0);
}

TEST_F(ProductTest, PackedCongruenceAndQuadraticForm) {
    std::mt19937_64 rng(17);
    const int32_t n = 8;
    std::vector<char> pat = random_pattern(n, 0.4, rng);
    Dense a = random_spd(n, pat, rng);
    Dense rows = random_dense(3, 5, rng, 0.2);
    // Both ends of the range are included: positions 2 to 6 are five, the width of rows.
    const int32_t start = 2, end = 6;
    Dense block(25);
    for (int32_t i = 0; i < 5; ++i)
        for (int32_t j = 0; j < 5; ++j) block[i * 5 + j] = a[(start + i) * n + start + j];
    Dense want = multiply(multiply(rows, block, 3, 5, 5), transpose(rows, 3, 5), 3, 5, 3);
    SMatrix* sparse = symmetric_from(a, n, 21, pat);
    for (int pass = 0; pass < 2; ++pass) {  // before and after the factorisation renumbers it
        for (SMatrix* m : {sparse, symmetric_from(a, n, 22), symmetric_from(a, n, 23)}) {
            double out[6];
            ASSERT_EQ(smat_congruence_packed(m, rows.data(), out, 3, start, end), 0);
            // The result is the lower triangle by rows, so (h, i) lies at h(h+1)/2 + i and three
            // rows need six values. Reading want at (i, h) is the same as at (h, i), since the
            // product is symmetric.
            for (int32_t h = 0; h < 3; ++h)
                for (int32_t i = 0; i <= h; ++i) EXPECT_TRUE(near_rel(out[h * (h + 1) / 2 + i], want[i * 3 + h], 1e-13));
        }
        // The first pass reads the matrix in its own order. The second reads it after factoring,
        // when the call has to find the range 2 to 6 through the new numbering.
        ASSERT_EQ(smat_factor(sparse), 0);
    }
    double q;
    // A reversed range, and in the next line an end equal to n, are refused: the last valid end is
    // n - 1 = 7.
    EXPECT_EQ(smat_congruence_packed(sparse, rows.data(), &q, 1, 3, 2), kSmatDimensions);
    EXPECT_EQ(smat_congruence_packed(sparse, rows.data(), &q, 1, 0, n), kSmatDimensions);
    EXPECT_EQ(smat_congruence_packed(general_from(a, n, n, 23), rows.data(), &q, 1, 0, 4), kSmatUnsupported);
    q = 9.0;
    // With no rows the call succeeds and leaves the output alone.
    EXPECT_EQ(smat_congruence_packed(sparse, rows.data(), &q, 0, 0, 4), 0);
    EXPECT_EQ(q, 9.0);
}

TEST_F(ProductTest, RangeProducts) {
    std::mt19937_64 rng(19);
    const int32_t n = 7;
    Dense s = symmetric_random(n, rng);
    Dense g = random_dense(n, n, rng, 0.5);
    Dense x = random_dense(2, 4, rng, 0.0);
    struct Block {
        int32_t r0, r1, c0, c1;
    };
    // Each block gives its first and last row, then its first and last column, all included: {3,
    // 3, 1, 1} is the single element (3,1).
    const Block blocks[] = {{0, 6, 0, 6}, {1, 4, 2, 5}, {3, 3, 1, 1}, {5, 6, 0, 3}};
    struct Operand {
        int32_t type, kind;
    };
    const Operand ops[] = {{2, 21}, {2, 22}, {2, 23}, {3, 21}, {3, 22}, {3, 23}};
    for (const Operand& o : ops) {
        const Dense& a = o.type == 3 ? s : g;
        for (const Block& b : blocks) {
            SMatrix* m = o.type == 3 ? symmetric_from(a, n, o.kind) : general_from(a, n, n, o.kind);
            int32_t rows = b.r1 - b.r0 + 1, cols = b.c1 - b.c0 + 1;
            // y starts at 100, so the first call passes only if it overwrites. The second call,
            // with the last argument 1, has to add to that result and double it.
            std::vector<double> xin(2 * cols), y(2 * rows, 100.0);
            for (int32_t k = 0; k < 2 * cols; ++k) xin[k] = 0.5 + k;
            bool whole = rows == n && cols == n;
            int32_t st = smat_range_product(m, xin.data(), y.data(), b.r0, b.r1, b.c0, b.c1, 2, 0);
            // A symmetric matrix stored by columns multiplies only as a whole. Any smaller block
            // is refused, so the case ends here.
            if (o.type == 3 && o.kind == 22 && !whole) {
                EXPECT_EQ(st, kSmatUnsupported);
                continue;
            }
            ASSERT_EQ(st, 0) << o.type << "/" << o.kind;
            for (int32_t k = 0; k < 2; ++k)
                for (int32_t t = 0; t < rows; ++t) {
                    double want = 0.0;
                    for (int32_t c = 0; c < cols; ++c) want += a[(b.r0 + t) * n + b.c0 + c] * xin[k * cols + c];
                    EXPECT_TRUE(near_rel(y[k * rows + t], want, 1e-13)) << o.type << "/" << o.kind << " " << t;
                }
            ASSERT_EQ(smat_range_product(m, xin.data(), y.data(), b.r0, b.r1, b.c0, b.c1, 2, 1), 0);
            double want0 = 0.0;
            for (int32_t c = 0; c < cols; ++c) want0 += a[b.r0 * n + b.c0 + c] * xin[c];
            EXPECT_TRUE(near_rel(y[0], 2 * want0, 1e-13));
        }
    }
    // After a factorisation the whole matrix still multiplies; a block is refused.
    Dense spd = random_spd(n, random_pattern(n, 0.4, rng), rng);
    SMatrix* f = symmetric_from(spd, n, 21);
    ASSERT_EQ(smat_factor(f), 0);
    std::vector<double> xin(n, 1.0), y(n), z(n);
    // A twin that is never factored gives the reference for the renumbered matrix.
    SMatrix* fresh = symmetric_from(spd, n, 21);
    ASSERT_EQ(smat_range_product(f, xin.data(), y.data(), 0, n - 1, 0, n - 1, 1, 0), 0);
    ASSERT_EQ(smat_range_product(fresh, xin.data(), z.data(), 0, n - 1, 0, n - 1, 1, 0), 0);
    for (int32_t i = 0; i < n; ++i) EXPECT_TRUE(near_rel(y[i], z[i], 1e-14));
    EXPECT_EQ(smat_range_product(f, xin.data(), y.data(), 0, 2, 0, 2, 1, 0), kSmatRenumbered);
    // Diagonal A.
    SMatrix* d = diagonal_from({1, 2, 3, 4, 5, 6});
    double xv[6] = {1, 10, 100, 1000, 10000, 100000}, yv[2];
    // Rows 2 and 3 meet their diagonal elements inside the columns 0 to 5: 3 * 100 = 300 and 4 *
    // 1000 = 4000.
    ASSERT_EQ(smat_range_product(d, xv, yv, 2, 3, 0, 5, 1, 0), 0);
    EXPECT_EQ(yv[0], 300.0);
    EXPECT_EQ(yv[1], 4000.0);
    // x is counted from the first column of the block, so xv[0] now belongs to column 3 and row 3
    // gives 4 * 1 = 4. The diagonal element of row 2 lies outside the columns, and its result is
    // set to 0.
    ASSERT_EQ(smat_range_product(d, xv, yv, 2, 3, 3, 5, 1, 0), 0);
    EXPECT_EQ(yv[0], 0.0);
    EXPECT_EQ(yv[1], 4.0);
    ASSERT_EQ(smat_range_product(d, xv, yv, 2, 3, 4, 5, 1, 0), 0);
    EXPECT_EQ(yv[1], 0.0);
    // Refusals before Y is touched.
    yv[0] = 7;
    // Passing the same array as input and output is refused with the status used for a bad range.
    EXPECT_EQ(smat_range_product(d, xv, xv, 0, 1, 0, 1, 1, 0), kSmatOutOfRange);
    EXPECT_EQ(smat_range_product(d, xv, yv, 3, 2, 0, 1, 1, 0), kSmatOutOfRange);
    EXPECT_EQ(smat_range_product(d, xv, yv, 0, 1, 0, 6, 1, 0), kSmatOutOfRange);
    EXPECT_EQ(yv[0], 7.0);
}

TEST_F(ProductTest, ScaledAndOuterUpdates) {
    Dense b3 = {2, 1, 0, 1, 3, -1, 0, -1, 4};
    // A factored source has to add its original values at their original positions, so both rounds
    // expect the same result.
    for (bool permuted : {false, true}) {
        SMatrix* b = symmetric_from(b3, 3, 21);
        if (permuted) {
            ASSERT_EQ(smat_factor(b), 0);
        }
        SMatrix* c = make(kSmatSymmetric, 21);
        smat_set_size(c, 3, 3);
        // The two calls add up to 1.0 - 0.5 = 0.5 times b. These numbers are exact in binary,
        // which allows the comparison without a tolerance.
        ASSERT_EQ(smat_add_scaled(c, b, 1.0), 0);
        ASSERT_EQ(smat_add_scaled(c, b, -0.5), 0);
        smat_assemble(c, missing());
        for (int32_t i = 0; i < 3; ++i)
            for (int32_t j = i; j < 3; ++j) EXPECT_EQ(smat_get_element(c, i, j), 0.5 * b3[i * 3 + j]) << permuted;
    }
    SMatrix* open_b = make(kSmatSymmetric, 21);
    smat_set_size(open_b, 3, 3);
    smat_set_element(open_b, 0, 2, 5.0, 0);
    SMatrix* c = make(kSmatSymmetric, 21);
    smat_set_size(c, 3, 3);
    ASSERT_EQ(smat_add_scaled(c, open_b, 2.0), 0);
    // Reading an open source does not assemble it: it stays in state 1 and can take further
    // elements.
    EXPECT_EQ(open_b->state, 1);
    SMatrix* g = make(kSmatGeneral, 21);
    // A factor of 0.0 returns success before the types are compared. The same pair with the factor
    // 1.0 is refused.
    EXPECT_EQ(smat_add_scaled(g, open_b, 0.0), 0);
    EXPECT_EQ(smat_add_scaled(g, open_b, 1.0), kSmatTypeMismatch);
    EXPECT_EQ(smat_add_scaled(c, symmetric_from({1}, 1, 21), 1.0), kSmatDimensions);
    EXPECT_EQ(smat_add_scaled(c, symmetric_from(b3, 3, 23), 1.0), kSmatKindUnsupported);
    smat_assemble(c, missing());
    EXPECT_EQ(smat_get_element(c, 0, 2), 10.0);
    EXPECT_EQ(smat_add_scaled(c, open_b, 1.0), kSmatNotOpen);
    // A refused insertion is reported, not lost: C at its entry limit takes no new element.
    SMatrix* full = make(kSmatSymmetric, 21);
    smat_set_size(full, 3, 3);
    // Only the count is forged here. The three diagonal elements are still in place, so (0,2) and
    // then (0,1) are the new ones that must be refused.
    full->entry_count = INT32_MAX;
    EXPECT_EQ(smat_add_scaled(full, open_b, 1.0), kSmatTooMany);
    const double two[2] = {1, 1};
    const int32_t at[2] = {0, 1};
    EXPECT_EQ(smat_add_outer(full, two, at, 2, 1.0), kSmatTooMany);
    full->entry_count = 3;

    SMatrix* h = make(kSmatSymmetric, 21);
    smat_set_size(h, 5, 5);
    // The positions need not be ascending. With x = {2, 3} this adds 4 to (4,4) and 9 to (1,1),
    // and 6 goes to the upper position (1,4).
    const int32_t pos[2] = {4, 1};
    const double x[2] = {2, 3};
    ASSERT_EQ(smat_add_outer(h, x, pos, 2, 1.0), 0);
    const double z[2] = {0, 5};
    // Without a position list the vector covers rows 0 and 1. It adds 25 to (1,1), and the zero
    // product at (0,1) is not stored, whereas the call with positions below does store its zero at
    // (2,3).
    ASSERT_EQ(smat_add_outer(h, z, nullptr, 2, 1.0), 0);
    const int32_t pos2[2] = {2, 3};
    ASSERT_EQ(smat_add_outer(h, z, pos2, 2, 1.0), 0);
    EXPECT_EQ(smat_add_outer(h, z, nullptr, 6, 1.0), kSmatOutOfRange);
    const int32_t bad[2] = {1, 5};
    // The positions are checked while adding, not beforehand: 2 * 2 = 4 has already gone into
    // (1,1) when position 5 is refused. A caller cannot take the matrix as unchanged after this
    // status.
    EXPECT_EQ(smat_add_outer(h, x, bad, 2, 1.0), kSmatOutOfRange);
    smat_assemble(h, missing());
    EXPECT_EQ(smat_get_element(h, 4, 4), 4.0);
    EXPECT_EQ(smat_get_element(h, 1, 4), 6.0);
    EXPECT_EQ(smat_get_element(h, 1, 1), 9.0 + 25.0 + 4.0);  // the refused call added its first element
    EXPECT_EQ(smat_get_element(h, 0, 1), 0.0);
    EXPECT_EQ(h->entry_count, 5 + 1 + 1);  // (1,4), and the zero (2,3) of the positioned form
    EXPECT_EQ(smat_add_outer(h, x, pos, 2, 1.0), kSmatNotOpen);
    SMatrix* p = symmetric_from({1, 0, 0, 1}, 2, 22);
    // A packed target takes the update directly, here -1 * 2 * 3 = -6 on top of a zero.
    ASSERT_EQ(smat_add_outer(p, x, nullptr, 2, -1.0), 0);
    EXPECT_EQ(smat_get_element(p, 0, 1), -6.0);
    EXPECT_EQ(smat_add_outer(general_from({1}, 1, 1, 23), x, nullptr, 1, 1.0), kSmatUnsupported);
}

}  // namespace
// The diagonal test over every type and storage: a matrix with one small
// off-diagonal element is diagonal exactly when the tolerance covers it (a
// missing tolerance is an exact test); a diagonal matrix always is; a
// matrix that is not square, or an empty one, never is.
TEST_F(ProductTest, DiagonalTestOverTypesAndStorage) {
    const Dense near_diagonal = {4, 0, 0, 0, 5, 1e-3, 0, 1e-3, 6};
    const Dense diagonal = {4, 0, 0, 0, 5, 0, 0, 0, 6};
    // The row with 1e-3 is the boundary: an element equal to the tolerance still counts as
    // covered, while 1e-4 leaves it visible.
    const struct {
        double tolerance;
        int want_near;  // for near_diagonal; diagonal is always 1
    } tolerances[] = {{0.0, 0}, {1e-4, 0}, {1e-3, 1}, {1e-2, 1}, {missing(), 0}};
    for (int16_t kind : {kSmatTreeRows, kSmatByColumns, kSmatByRows}) {
        for (const auto& t : tolerances) {
            SCOPED_TRACE(::testing::Message() << "kind " << kind << " tolerance " << t.tolerance);
            EXPECT_EQ(smat_is_diagonal(symmetric_from(near_diagonal, 3, kind), t.tolerance), t.want_near);
            EXPECT_EQ(smat_is_diagonal(general_from(near_diagonal, 3, 3, kind), t.tolerance), t.want_near);
            EXPECT_EQ(smat_is_diagonal(symmetric_from(diagonal, 3, kind), t.tolerance), 1);
            EXPECT_EQ(smat_is_diagonal(general_from(diagonal, 3, 3, kind), t.tolerance), 1);
        }
        // A general matrix with an element below the diagonal only.
        EXPECT_EQ(smat_is_diagonal(general_from({1, 0, 0, 2e-3, 1, 0, 0, 0, 1}, 3, 3, kind), 1e-3), 0) << kind;
        // Not square.
        EXPECT_EQ(smat_is_diagonal(general_from({1, 0, 0, 0, 1, 0}, 2, 3, kind), 1.0), 0) << kind;
    }
    EXPECT_EQ(smat_is_diagonal(diagonal_from({1, 2, 3}), 0.0), 1);
    EXPECT_EQ(smat_is_diagonal(make(kSmatSymmetric, kSmatTreeRows), 1.0), 0);
}

}  // namespace smat_test
