// Ordering, symbolic and numeric factorisation and solves, checked against
// dense references: boolean elimination for the fill, dense LDL' of P M P' for
// the factor, a minimum-degree check for the order.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <tuple>

#include "common/host/host_pool.h"
#include "peltrax/sparse/tests/smat_fixture.h"

namespace smat_test {
namespace {

using namespace ovr::peltrax;

// Position p of the result names the original row eliminated at step p.
std::vector<int32_t> order_of(const SMatrix* m) { return {m->order, m->order + m->rows}; }

// Column k of the factor: its row subscripts.
std::vector<int32_t> factor_rows(const SMatrix* m, int32_t k) {
    std::vector<int32_t> rows;
    // Row numbers are found by offset from subscript_start, as columns may share stored
    // subscripts, while factor_start counts the values column by column.
    for (int32_t p = m->factor_start[k]; p < m->factor_start[k + 1]; ++p)
        rows.push_back(m->subscripts[m->subscript_start[k] + p - m->factor_start[k]]);
    return rows;
}

using FactorTest = SmatTest;

// In the tridiagonal case both ends have degree 1 and the last row goes first. That makes row n -
// 2 the new end, and so on down. The diagonal case is all ties. Reversal is its own inverse, so
// both arrays hold the same numbers.
TEST_F(FactorTest, PatternsWithoutFillAreOrderedLastRowFirst) {
    const int32_t n = 6;
    for (bool tridiagonal : {false, true}) {
        Dense a(n * n, 0.0);
        for (int32_t i = 0; i < n; ++i) {
            a[i * n + i] = 4.0;
            if (tridiagonal && i + 1 < n) a[i * n + i + 1] = a[(i + 1) * n + i] = -1.0;
        }
        SMatrix* m = symmetric_from(a, n, kSmatTreeRows);
        int32_t entries = m->entry_count;
        ASSERT_EQ(smat_order(m), 0);
        // For tree rows these tests see state 1 once assembled, 2 once ordered, 3 when the
        // symbolic phase fails, 4 when the numeric phase fails and 5 once factored.
        EXPECT_EQ(m->state, 2);
        // The diagonal pattern has 6 entries and gives 24 + 18 = 42 units. The tridiagonal one has
        // 11 and gives 24 + 33 = 57.
        EXPECT_EQ(m->work_capacity, 4 * n + 3 * entries);
        for (int32_t p = 0; p < n; ++p) {
            EXPECT_EQ(m->order[p], n - 1 - p) << tridiagonal;
            EXPECT_EQ(m->inverse_order[p], n - 1 - p) << tridiagonal;
        }
        // Comparing the pointer and not the contents shows that the second call kept the array.
        int32_t* before = m->order;
        EXPECT_EQ(smat_order(m), 0);  // already ordered: nothing done
        EXPECT_EQ(m->order, before);
        ASSERT_EQ(smat_factor(m), 0);
        // Without fill, each tridiagonal column but the last has one entry below the diagonal, 5
        // in all.
        EXPECT_EQ(m->factor_start[n], tridiagonal ? n - 1 : 0);
    }
}

TEST_F(FactorTest, OrderingRefusesOtherMatricesAndStates) {
    SMatrix* general = make(kSmatGeneral, kSmatTreeRows);
    smat_set_size(general, 2, 2);
    EXPECT_EQ(smat_order(general), kSmatKindUnsupported);
    SMatrix* packed = make(kSmatSymmetric, kSmatByRows);
    smat_set_size(packed, 2, 2);
    EXPECT_EQ(smat_order(packed), kSmatKindUnsupported);
    SMatrix* open = make(kSmatSymmetric, kSmatTreeRows);
    smat_set_size(open, 2, 2);
    EXPECT_EQ(smat_order(open), kSmatWrongState);
    // A work area that would pass 2147483647 units is refused; the matrix stays assembled.
    SMatrix* big = symmetric_from({2, 1, 1, 2}, 2, kSmatTreeRows);
    // Only the number is changed and no memory of that size stands behind it, so the refusal has
    // to come before the area is used.
    big->work_capacity = 1073741822;
    EXPECT_EQ(smat_order(big), kSmatTooMany);
    EXPECT_EQ(big->state, 1);
    // The stored entries are (0,0), (0,1) and (1,1), so an end of 3 and a second column index of 1
    // mean the structure was left as it was.
    EXPECT_EQ(big->row_start[2], 3);
    EXPECT_EQ(big->col_index[1], 1);
    SMatrix* freed = make(kSmatSymmetric, kSmatTreeRows);
    // Only the contents are released here. The struct stays in owned_ and the fixture frees it
    // again at the end.
    smat_free(freed);
    EXPECT_EQ(smat_order(freed), kSmatNoType);
    // Both later phases refuse a matrix that has not been assembled, let alone ordered.
    EXPECT_EQ(smat_permute(open), kSmatWrongState);
    EXPECT_EQ(smat_symbolic(open), kSmatWrongState);
}

// The order is a minimum-degree order, the symbolic structure is the boolean
// elimination's, and L, D and the log-determinant equal those of a dense LDL'
// of the permuted matrix; solves leave residuals at rounding level.
void check_against_references(SmatTest& t, SMatrix* m, const Dense& a, const std::vector<char>& pat, int32_t n,
                              std::mt19937_64& rng) {
    ASSERT_EQ(smat_factor(m), 0);
    ASSERT_EQ(m->state, 5);
    std::vector<int32_t> order = order_of(m);
    // The sorted order must read 0 to n - 1 before anything else is checked, because the
    // references use its entries as indices.
    std::vector<int32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(m->inverse_order[order[i]], i);
    int32_t step = -1;
    EXPECT_TRUE(is_minimum_degree(pat, n, order, &step)) << "n " << n << " step " << step;

    auto structure = elimination_structure(pat, n, order);
    int64_t fill = 0;
    for (int32_t k = 0; k < n; ++k) {
        fill += static_cast<int64_t>(structure[k].size());
        // Both lists must agree in sequence, so this also requires the library's subscripts to
        // ascend within a column. It stops on a mismatch, since the value checks below look up l
        // by these rows.
        ASSERT_EQ(factor_rows(m, k), structure[k]) << "n " << n << " column " << k;
    }
    EXPECT_EQ(m->factor_start[n], fill);

    Dense l;
    std::vector<double> d;
    ASSERT_TRUE(dense_ldlt(a, n, order, l, d, m->settings->pivot_tolerance));
    double logdet = 0.0;
    for (int32_t k = 0; k < n; ++k) {
        // No zero test is needed: the matrix is positive definite and each pivot is expected to be
        // accepted.
        logdet += std::log(d[k]);
        EXPECT_TRUE(near_rel(m->pivot_inverse[k], 1.0 / d[k], 1e-12));
        std::vector<int32_t> rows = factor_rows(m, k);
        for (size_t q = 0; q < rows.size(); ++q) {
            // factor_values holds the negated entries of L.
            double got = -m->factor_values[m->factor_start[k] + q];
            EXPECT_TRUE(near_rel(got, l[rows[q] * n + k], 1e-12)) << "L(" << rows[q] << "," << k << ")";
        }
    }
    EXPECT_EQ(m->nonsingular_count, n);
    EXPECT_EQ(m->definite, 1);
    EXPECT_TRUE(near_rel(m->log_det, logdet, 1e-12));
    // Exact equality is right here, as a factored matrix should hand back its stored value without
    // recomputing it.
    EXPECT_EQ(smat_log_det(m), m->log_det);

    std::vector<double> b(2 * n), x(2 * n);
    std::uniform_real_distribution<double> u(-1, 1);
    for (double& v : b) v = u(rng);
    // The two right-hand sides lie one after the other, n values each. The residual uses the
    // unpermuted a, so it also shows that the solve undoes the permutation.
    ASSERT_EQ(smat_solve(m, b.data(), x.data(), 2), 0);
    for (int32_t r = 0; r < 2; ++r)
        for (int32_t i = 0; i < n; ++i) {
            double s = 0.0;
            for (int32_t j = 0; j < n; ++j) s += a[i * n + j] * x[r * n + j];
            EXPECT_NEAR(s, b[r * n + i], 1e-10);
        }
    (void)t;
}

TEST_F(FactorTest, RandomMatricesMatchDenseReferences) {
    std::mt19937_64 rng(20261214);
    struct Case {
        int32_t n;
        double density;
    };
    // The ends of the range are covered: a single row, patterns with every pair joined, and sparse
    // ones up to 200 rows. Three draws of each of the ten cases make 30 matrices from one
    // generator.
    const Case cases[] = {{1, 0.0}, {2, 1.0}, {5, 0.5}, {12, 0.2}, {30, 0.1}, {40, 0.3}, {60, 0.05}, {120, 0.03},
                          {200, 0.015}, {25, 1.0}};
    for (const Case& c : cases) {
        for (int rep = 0; rep < 3; ++rep) {
            std::vector<char> pat = random_pattern(c.n, c.density, rng);
            Dense a = random_spd(c.n, pat, rng);
            // A failed ASSERT inside the helper leaves only the helper, so the loop goes on with
            // the next matrix.
            check_against_references(*this, symmetric_from(a, c.n, kSmatTreeRows, pat), a, pat, c.n, rng);
        }
    }
}

// The inverse on the factor's pattern against the columns of the inverse by
// solves: every visited entry agrees, the diagonal and every entry of the
// matrix's own pattern are visited, and nothing is visited twice.
TEST_F(FactorTest, SelectedInverseMatchesTheInverseOnThePattern) {
    std::mt19937_64 rng(1215);
    struct Visits {
        int32_t n;
        std::vector<double> value;
        std::vector<int32_t> count;
    };
    // Captures nothing and reaches its results through data. Entries are recorded under (i, j)
    // just as reported; the checks below accept either triangle.
    auto visit = [](void* data, int32_t i, int32_t j, double v) {
        auto* s = static_cast<Visits*>(data);
        const int64_t at = int64_t(i) * s->n + j;
        s->value[size_t(at)] = v;
        ++s->count[size_t(at)];
    };
    std::vector<std::pair<int32_t, std::vector<char>>> patterns;
    for (auto [n, density] : {std::pair{1, 0.0}, {2, 1.0}, {12, 0.2}, {60, 0.05}, {120, 0.03}, {25, 1.0}})
        patterns.push_back({n, random_pattern(n, density, rng)});
    {
        // Persons crossed with items, every person answering most items.
        const int32_t persons = 50, items = 8, n = persons + items;
        std::vector<char> pat(size_t(n) * n, 0);
        for (int32_t i = 0; i < n; ++i) pat[size_t(i) * n + i] = 1;
        // Persons take rows 0 to 49 and items rows 50 to 57. Entries join only a person with an
        // item, about four in five of them, so any coupling within a group comes from fill.
        for (int32_t a = 0; a < persons; ++a)
            for (int32_t b = 0; b < items; ++b)
                if (rng() % 5 != 0) pat[size_t(a) * n + persons + b] = pat[size_t(persons + b) * n + a] = 1;
        patterns.push_back({n, pat});
    }
    for (const auto& [n, pat] : patterns) {
        Dense a = random_spd(n, pat, rng);
        SMatrix* m = symmetric_from(a, n, kSmatTreeRows, pat);
        Visits v{n, std::vector<double>(size_t(n) * n, 0.0), std::vector<int32_t>(size_t(n) * n, 0)};
        // The refused call gets the same v as the real one. If it visited anything, the count for
        // that entry would pass 1 and the check below would fail.
        EXPECT_EQ(smat_selected_inverse(m, visit, &v), kSmatWrongState);  // not factored yet
        ASSERT_EQ(smat_factor(m), kSmatOk);
        ASSERT_EQ(smat_selected_inverse(m, visit, &v), kSmatOk);
        Dense e(size_t(n), 0.0), x(size_t(n), 0.0);
        // Solving with unit vector j gives column j of the inverse. The one is set back to zero so
        // that the next column starts from a clean vector.
        for (int32_t j = 0; j < n; ++j) {
            e[size_t(j)] = 1.0;
            ASSERT_EQ(smat_solve_factored(m, e.data(), x.data(), 1), kSmatOk);
            e[size_t(j)] = 0.0;
            for (int32_t i = 0; i < n; ++i) {
                const int32_t lo = std::min(i, j), hi = std::max(i, j);
                // An entry may be reported in either triangle, so both cells are added. On the
                // diagonal they are the same cell and must be counted once.
                const int32_t c = v.count[size_t(hi) * n + lo] + (i != j ? v.count[size_t(lo) * n + hi] : 0);
                EXPECT_LE(c, 1) << n << " " << i << " " << j;
                if (pat[size_t(i) * n + j]) EXPECT_EQ(c, 1) << n << " " << i << " " << j;
                // Positions outside the matrix's own pattern may go unvisited, and those have no
                // value to compare.
                if (c == 0) continue;
                const double z = v.count[size_t(hi) * n + lo] ? v.value[size_t(hi) * n + lo] : v.value[size_t(lo) * n + hi];
                EXPECT_NEAR(z, x[size_t(i)], 1e-12 * (1.0 + std::fabs(x[size_t(i)]))) << n << " " << i << " " << j;
            }
        }
    }
}

// Structured patterns exercise mass elimination and the prototype, duplicate
// and outmatched short cuts: a grid, and crossed factors (Z'Z + I of students,
// instructors and the departments the instructors belong to).
TEST_F(FactorTest, GridAndCrossedPatternsMatchDenseReferences) {
    std::mt19937_64 rng(515);
    {
        const int32_t side = 13, n = side * side;
        std::vector<char> pat(n * n, 0);
        for (int32_t v = 0; v < n; ++v) {
            pat[v * n + v] = 1;
            // The column test stops the end of one grid row from joining the start of the next: v
            // = 12 gives 12 + 1 = 13, which is not below 13.
            if (v % side + 1 < side) pat[v * n + v + 1] = pat[(v + 1) * n + v] = 1;
            if (v + side < n) pat[v * n + v + side] = pat[(v + side) * n + v] = 1;
        }
        Dense a = random_spd(n, pat, rng);
        check_against_references(*this, symmetric_from(a, n, kSmatTreeRows, pat), a, pat, n, rng);
    }
    for (auto [students, instructors, departments, rows] :
         {std::tuple{120, 40, 5, 900}, {150, 30, 3, 400}, {60, 60, 4, 2000}}) {
        const int32_t n = students + instructors + departments;
        Dense a(n * n, 0.0);
        // Starting from the identity and adding only outer products of a vector with itself keeps
        // the matrix positive definite.
        for (int32_t i = 0; i < n; ++i) a[i * n + i] = 1.0;
        for (int32_t k = 0; k < rows; ++k) {
            int32_t s = static_cast<int32_t>(rng() % students);
            int32_t d = students + static_cast<int32_t>(rng() % instructors);
            // The department depends on the instructor alone. In the first case instructor row 127
            // has index 7, and 7 % 5 = 2 gives department row 162.
            int32_t e = students + instructors + (d - students) % departments;
            // Each record adds 1 to all nine cells of its student, instructor and department,
            // which is the outer product of one row of Z.
            for (int32_t u : {s, d, e})
                for (int32_t v : {s, d, e}) a[u * n + v] += 1.0;
        }
        std::vector<char> pat(n * n);
        // The sums only grow from zero by whole ones, so nothing cancels and a nonzero value marks
        // exactly the entries in use.
        for (int32_t i = 0; i < n * n; ++i) pat[i] = a[i] != 0.0;
        check_against_references(*this, symmetric_from(a, n, kSmatTreeRows, pat), a, pat, n, rng);
    }
}

TEST_F(FactorTest, DenseThreeByThreeSharesSubscripts) {
    Dense a = {4, 1, 1, 1, 4, 1, 1, 1, 4};
    SMatrix* m = symmetric_from(a, 3, kSmatTreeRows);
    ASSERT_EQ(smat_factor(m), 0);
    // All three vertices tie at each step, and the last row goes first as in the patterns without
    // fill.
    EXPECT_EQ(order_of(m), (std::vector<int32_t>{2, 1, 0}));
    EXPECT_EQ(m->factor_start[1] - m->factor_start[0], 2);
    EXPECT_EQ(m->factor_start[2] - m->factor_start[1], 1);
    EXPECT_EQ(m->factor_start[3] - m->factor_start[2], 0);
    EXPECT_EQ(m->factor_start[3], 3);
    // Column 1's subscript is found inside column 0's block: two stored subscripts.
    EXPECT_EQ(m->subscript_start[1], m->subscript_start[0] + 1);
    // The determinant is 64 + 2 - 12 = 54.
    EXPECT_TRUE(near_rel(m->log_det, std::log(4.0 * 4 * 4 + 2 - 3 * 4), 1e-14));
}

TEST_F(FactorTest, PivotRules) {
    struct Case {
        const char* name;
        double diag, off;
        int32_t status, nonsingular;
        int16_t definite;
        double log_det;  // NaN: missing
    };
    const double nan = std::nan("");
    // With diagonal 1 the second pivot is 1 - off * off: 0, -3, -0.00005 and -0.0002 for the first
    // four cases. Rejected pivots are left out of the log-determinant, so one accepted pivot of 1
    // gives log 1 = 0, and the zero matrix gives an empty sum.
    const Case cases[] = {
        {"all ones: second pivot rejected", 1.0, 1.0, 0, 1, 1, 0.0},
        {"indefinite: pivot -3", 1.0, 2.0, kSmatNotDefinite, 0, 0, nan},
        {"pivot -0.00005 treated as zero", 1.0, std::sqrt(1.00005), 0, 1, 1, 0.0},
        {"pivot -0.0002 fails", 1.0, std::sqrt(1.0002), kSmatNotDefinite, 0, 0, nan},
        {"zero row rejected", 0.0, 0.0, 0, 0, 1, 0.0},
        {"NaN pivot fails", nan, 0.0, kSmatNotDefinite, 0, 0, nan},
    };
    for (const Case& c : cases) {
        Dense a = {c.diag, c.off, c.off, c.diag};
        // The explicit pattern stores the off-diagonal entry even where it is zero, so each case
        // has the same structure.
        SMatrix* m = symmetric_from(a, 2, kSmatTreeRows, {1, 1, 1, 1});
        EXPECT_EQ(smat_factor(m), c.status) << c.name;
        EXPECT_EQ(m->definite, c.definite) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(m->nonsingular_count, c.nonsingular) << c.name;
            // Reached only with status 0, so the NaN entries of the table are never compared.
            EXPECT_EQ(m->log_det, c.log_det) << c.name;
        } else {
            // A numeric failure leaves the matrix at the state before it, with the symbolic
            // structure done.
            EXPECT_EQ(m->state, 4) << c.name;
            EXPECT_TRUE(is_missing(smat_log_det(m))) << c.name;
        }
    }
}

TEST_F(FactorTest, SingularSystemGetsTheGeneralisedInverseSolution) {
    Dense a = {1, 1, 1, 1};
    SMatrix* m = symmetric_from(a, 2, kSmatTreeRows);
    double b[2] = {2, 2}, x[2] = {-7, -7};
    ASSERT_EQ(smat_solve(m, b, x, 1), 0);
    EXPECT_EQ(order_of(m), (std::vector<int32_t>{1, 0}));
    // Row 1 is eliminated first with pivot 1. Row 0 is then left with pivot 0 and is rejected,
    // which fixes its unknown at 0. The other becomes 2, and 0 + 2 = 2 meets both equations.
    EXPECT_EQ(x[0], 0.0);
    EXPECT_EQ(x[1], 2.0);
    // nrhs 0 factors (already done) and writes nothing.
    double y[2] = {5, 5};
    EXPECT_EQ(smat_solve(m, b, y, 0), 0);
    EXPECT_EQ(y[0], 5.0);
    // The solution may not overwrite the right-hand side, so passing the same array twice is
    // refused.
    EXPECT_EQ(smat_solve(m, b, b, 1), kSmatOutOfRange);
}

TEST_F(FactorTest, NrhsZeroStillFactorsAndLeavesX) {
    Dense a = {2, 1, 1, 2};
    SMatrix* m = symmetric_from(a, 2, kSmatTreeRows);
    double b[2] = {1, 1}, x[2] = {9, 9};
    EXPECT_EQ(smat_solve(m, b, x, 0), 0);
    // The matrix was only assembled before, so state 5 shows that the solve itself ran the
    // factorisation. The nines in x would reveal any write.
    EXPECT_EQ(m->state, 5);
    EXPECT_EQ(x[0], 9.0);
    EXPECT_EQ(x[1], 9.0);
    EXPECT_EQ(smat_solve_factored(m, b, x, 0), 0);
    EXPECT_EQ(x[0], 9.0);
}

// X'X of collinear columns: M G M = M through the solves, rank n - 1, and the
// log-determinant is that of the nonzero pivots.
TEST_F(FactorTest, RankDeficientGramMatrix) {
    std::mt19937_64 rng(7);
    for (int32_t n : {3, 8, 20}) {
        Dense a = collinear_gram(n, 3 * n, rng);
        SMatrix* m = symmetric_from(a, n, kSmatTreeRows);
        ASSERT_EQ(smat_factor(m), 0);
        // The dependent column leaves one pivot that is zero apart from rounding, and the relative
        // tolerance has to reject it.
        EXPECT_EQ(m->nonsingular_count, n - 1);
        std::vector<double> col(n), g(n);
        for (int32_t j = 0; j < n; ++j) {
            // A column of M lies in its range, so even a singular solve must reproduce it. Doing
            // so for each column amounts to M G M = M.
            for (int32_t i = 0; i < n; ++i) col[i] = a[i * n + j];
            ASSERT_EQ(smat_solve(m, col.data(), g.data(), 1), 0);
            for (int32_t i = 0; i < n; ++i) {
                double s = 0.0;
                for (int32_t k = 0; k < n; ++k) s += a[i * n + k] * g[k];
                EXPECT_TRUE(near_rel(s, col[i], 1e-9)) << n << " " << i << " " << j;
            }
        }
        Dense l;
        std::vector<double> d;
        ASSERT_TRUE(dense_ldlt(a, n, order_of(m), l, d, settings_.pivot_tolerance));
        double logdet = 0.0;
        for (double v : d)
            if (v != 0.0) logdet += std::log(v);
        EXPECT_TRUE(near_rel(m->log_det, logdet, 1e-10));
    }
}

// A work area too small for the subscripts grows and the phase runs again:
// the factor is the same, bit for bit.
TEST_F(FactorTest, SymbolicPhaseGrowsItsWorkArea) {
    std::mt19937_64 rng(99);
    const int32_t n = 80;
    std::vector<char> pat = random_pattern(n, 0.08, rng);
    Dense a = random_spd(n, pat, rng);
    SMatrix* ref = symmetric_from(a, n, kSmatTreeRows, pat);
    SMatrix* m = symmetric_from(a, n, kSmatTreeRows, pat);
    ASSERT_EQ(smat_factor(ref), 0);
    // Ordered by hand, because ordering sets the work area's size. The small one has to be put in
    // between this phase and the rest.
    ASSERT_EQ(smat_order(m), 0);
    // Room for the permutation's scratch and only a few subscripts.
    int32_t small = 5 * n + 4 + m->entry_count / 2;
    pool_release(m->pool, m->work);
    // Capacity counts units of 8 bytes. The block comes from the matrix's own pool, as the one it
    // replaces was released there.
    m->work = pool_alloc_zeroed(m->pool, int64_t{small} * 8);
    m->work_capacity = small;
    ASSERT_EQ(smat_factor(m), 0);
    // Shows that the growth really happened; otherwise the comparisons with ref would prove
    // nothing about it.
    EXPECT_GT(m->work_capacity, small);
    ASSERT_EQ(m->factor_start[n], ref->factor_start[n]);
    // Compared as bytes and without a tolerance: the same input must go through the same
    // arithmetic after the restart.
    EXPECT_EQ(std::memcmp(m->factor_values, ref->factor_values, sizeof(double) * ref->factor_start[n]), 0);
    EXPECT_EQ(std::memcmp(m->pivot_inverse, ref->pivot_inverse, sizeof(double) * n), 0);
    EXPECT_EQ(m->log_det, ref->log_det);
}

TEST_F(FactorTest, StructuresFromOutsideWithTwoEntriesOnOnePosition) {
    Dense a = {4, 1, 1, 1, 4, 1, 1, 1, 4};
    // Row 0 holds column 1 twice: the ordering refuses it.
    SMatrix* twice = symmetric_from(a, 3, kSmatTreeRows);
    // Row 0 holds columns 0, 1 and 2. Changing its third entry to 1 makes the duplicate without
    // altering the number of entries.
    twice->col_index[twice->row_start[0] + 2] = 1;
    EXPECT_EQ(smat_factor(twice), kSmatDuplicate);
    EXPECT_EQ(twice->state, 1);
    // The refusal left the matrix assembled, so it can be used again, now with a column beyond the
    // three that exist.
    twice->col_index[twice->row_start[0] + 2] = 7;
    EXPECT_EQ(smat_factor(twice), kSmatOutOfRange);
    // Row 1 holds (1, 0) beside row 0's (0, 1): the permutation puts both on one
    // position and the symbolic phase stops.
    SMatrix* mirrored = symmetric_from(a, 3, kSmatTreeRows);
    // Row 1 holds columns 1 and 2, and its second entry becomes 0. No single row has a repeat, so
    // the ordering lets it pass and the clash shows only later, hence state 3 and not 1.
    mirrored->col_index[mirrored->row_start[1] + 1] = 0;
    EXPECT_EQ(smat_factor(mirrored), kSmatDuplicate);
    EXPECT_EQ(mirrored->state, 3);
    EXPECT_TRUE(is_missing(smat_log_det(mirrored)));
}

TEST_F(FactorTest, DiagonalType) {
    SMatrix* m = diagonal_from({4, 0, 9});
    ASSERT_EQ(smat_factor(m), 0);
    // A diagonal matrix keeps square roots as its factor, and the zero stays 0 and counts as
    // rejected.
    EXPECT_EQ(m->factor_copy[0], 2.0);
    EXPECT_EQ(m->factor_copy[1], 0.0);
    EXPECT_EQ(m->factor_copy[2], 3.0);
    EXPECT_EQ(m->nonsingular_count, 2);
    // Only 4 and 9 enter: log 4 + log 9 = log 36.
    EXPECT_TRUE(near_rel(m->log_det, std::log(36.0), 1e-15));
    double b[3] = {8, 5, 27}, x[3];
    ASSERT_EQ(smat_solve(m, b, x, 1), 0);
    EXPECT_EQ(x[0], 2.0);
    // The rejected element gives 0, whatever its right-hand side, here 5.
    EXPECT_EQ(x[1], 0.0);
    EXPECT_EQ(x[2], 3.0);
    ASSERT_EQ(smat_solve_factored(m, b, x, 1), 0);
    EXPECT_EQ(x[0], 2.0);
    EXPECT_EQ(x[2], 3.0);

    SMatrix* neg = diagonal_from({4, -1, 9});
    double y[3] = {-5, -5, -5};
    EXPECT_EQ(smat_solve(neg, b, y, 1), kSmatNotDefinite);
    // The solve writes as it goes: 8 / 4 = 2, then 0 at the negative element, where it stops. The
    // last value keeps its -5, so a failed solve can leave x partly written.
    EXPECT_EQ(y[0], 2.0);
    EXPECT_EQ(y[1], 0.0);
    EXPECT_EQ(y[2], -5.0);
    EXPECT_EQ(neg->definite, 0);
    EXPECT_EQ(smat_factor(neg), kSmatNotDefinite);
    EXPECT_TRUE(is_missing(smat_log_det(neg)));

    SMatrix* nan = diagonal_from({1, std::nan(""), 1});
    EXPECT_EQ(smat_factor(nan), kSmatNotDefinite);
    EXPECT_TRUE(is_missing(smat_log_det(nan)));
}

// An element entered into a factored dense or diagonal matrix discards the factor.
TEST_F(FactorTest, EnteringAnElementDiscardsAStaleFactor) {
    SMatrix* d = diagonal_from({4, 9});
    ASSERT_EQ(smat_factor(d), 0);
    ASSERT_EQ(smat_set_element(d, 1, 1, 16.0, 0), 0);
    EXPECT_EQ(d->state, 1);
    // The log-determinant factors again by itself: 4 * 16 = 64, where the old factor would have
    // given 36.
    EXPECT_TRUE(near_rel(smat_log_det(d), std::log(64.0), 1e-15));
    double b[2] = {4, 16}, x[2];
    // Works without another smat_factor because the call above has just renewed the factor.
    ASSERT_EQ(smat_solve_factored(d, b, x, 1), 0);
    EXPECT_EQ(x[1], 1.0);

    SMatrix* p = symmetric_from({4, 2, 2, 3}, 2, kSmatByRows);
    ASSERT_EQ(smat_factor(p), 0);
    // Clearing the off-diagonal leaves diag(4, 3), whose determinant is 12; before the change it
    // was 4 * 3 - 2 * 2 = 8.
    ASSERT_EQ(smat_set_element(p, 0, 1, 0.0, 0), 0);
    EXPECT_EQ(p->state, 1);
    EXPECT_TRUE(near_rel(smat_log_det(p), std::log(12.0), 1e-15));
    SMatrix* id = diagonal_from({1, 1});
    // The inverse of diag(4, 3) has trace 1/4 + 1/3. The inverse before the change had trace 7/8,
    // so a stale factor would show.
    EXPECT_TRUE(near_rel(smat_trace_inv_product(p, id, 0), 0.25 + 1.0 / 3.0, 1e-15));
}

TEST_F(FactorTest, StatusesOfTheDriverAndSolves) {
    // A zeroed struct that never went through smat_create. It is not in owned_, so the fixture
    // does not free it.
    SMatrix none{};
    double b[2] = {1, 1}, x[2];
    EXPECT_EQ(smat_factor(&none), 0);  // no entries: nothing done
    EXPECT_TRUE(is_missing(smat_log_det(&none)));
    SMatrix* open = make(kSmatSymmetric, kSmatTreeRows);
    smat_set_size(open, 2, 2);
    // The driver reports a status of its own here, where smat_order answers kSmatWrongState for
    // the same kind of matrix.
    EXPECT_EQ(smat_factor(open), kSmatNotAssembled);
    EXPECT_EQ(smat_solve(open, b, x, 1), kSmatNotAssembled);
    EXPECT_TRUE(is_missing(smat_log_det(open)));
    SMatrix* g = general_from({1, 2, 3, 4}, 2, 2, kSmatTreeRows);
    // This matrix was not assembled either, so the unsupported type is reported ahead of the
    // missing assembly.
    EXPECT_EQ(smat_factor(g), kSmatUnsupported);
    EXPECT_TRUE(is_missing(smat_log_det(g)));
    EXPECT_EQ(smat_solve(g, b, x, 1), kSmatUnsupported);
    SMatrix* s = symmetric_from({2, 1, 1, 2}, 2, kSmatTreeRows);
    // Unlike smat_solve, this call does not factor an assembled matrix on demand.
    EXPECT_EQ(smat_solve_factored(s, b, x, 1), kSmatWrongState);
    ASSERT_EQ(smat_factor(s), 0);
    ASSERT_EQ(smat_factor(s), 0);  // already factored
    EXPECT_EQ(smat_solve_factored(s, b, b, 1), kSmatOutOfRange);
}

}  // namespace
}  // namespace smat_test

namespace smat_test {
namespace {

using namespace ovr::peltrax;

// Disconnected structures: components interleaved in the order keep their
// own subscripts and factors.
TEST_F(SmatTest, DisconnectedStructuresKeepTheirSubscripts) {
    std::mt19937_64 rng(31);
    for (int rep = 0; rep < 300; ++rep) {
        // Sizes run from 5 to 24, with up to 2, 3 or 4 labels and densities from 0.2 to 0.6. The
        // labels are random, so the components lie interleaved among the rows.
        const int32_t n = 5 + rep % 20;
        std::vector<int32_t> label(n);
        for (int32_t i = 0; i < n; ++i) label[i] = static_cast<int32_t>(rng() % (2 + rep % 3));
        std::vector<char> pat = random_pattern(n, 0.2 + 0.1 * (rep % 5), rng);
        // Clearing every pair with different labels drops both mirrored cells and leaves the
        // diagonal, so the pattern stays symmetric.
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < n; ++j)
                if (label[i] != label[j]) pat[i * n + j] = 0;
        Dense a = random_spd(n, pat, rng);
        SMatrix* m = symmetric_from(a, n, kSmatTreeRows, pat);
        ASSERT_EQ(smat_factor(m), 0);
        std::vector<int32_t> order(m->order, m->order + n);
        auto structure = elimination_structure(pat, n, order);
        Dense l;
        std::vector<double> d;
        ASSERT_TRUE(dense_ldlt(a, n, order, l, d, settings_.pivot_tolerance));
        for (int32_t k = 0; k < n; ++k) {
            // The length is checked before the subscripts, because the loop below indexes
            // structure[k] by the library's own count.
            ASSERT_EQ(m->factor_start[k + 1] - m->factor_start[k], static_cast<int32_t>(structure[k].size()));
            for (int32_t p = m->factor_start[k]; p < m->factor_start[k + 1]; ++p) {
                // Reads through subscript_start, so a column that wrongly shared another
                // component's subscripts would show a foreign row here.
                int32_t r = m->subscripts[m->subscript_start[k] + p - m->factor_start[k]];
                ASSERT_EQ(r, structure[k][p - m->factor_start[k]]) << rep << " column " << k;
                EXPECT_TRUE(near_rel(-m->factor_values[p], l[r * n + k], 1e-12));
            }
        }
    }
}

}  // namespace
}  // namespace smat_test
