// The factor pattern and values against the reference sparse Cholesky library
// given our elimination order (simplicial LL'): the same column counts exactly
// and the same entries to 1e-12 relative, L being unique for a given order.
#include <cholmod.h>
#include <gtest/gtest.h>

#include "korvel/matrix/tests/sparse_test_support.h"

namespace korvel::matrix::test {
namespace {

// Factors each test matrix twice, once with the library under test and once with CHOLMOD under the
// same elimination order, and compares the results column by column. The input is rewritten as a
// lower triangle in compressed columns, and the order from the analysis is handed over as a fixed
// permutation. Structure is compared exactly and values within a tolerance, after allowing for the
// reciprocal diagonal kept apart on our side.
TEST(SparseCholmod, ColumnCountsAndEntriesMatchForOurOrder) {
    std::vector<SparseInput> inputs;
    for (const auto& t : pattern_table())
        inputs.push_back(make_input(t.n, t.pairs, 101u, t.name == "random"));
    int32_t nc = 0;
    const Pairs cp = crossed_pairs(80, 30, 2, 600, 3u, &nc);
    inputs.push_back(make_input(nc, cp, 5u));
    for (const auto& in : inputs) {
        const int32_t n = in.n;
        const Analysis a = analyse(in);
        std::vector<double> fv(a.factor_pattern.size()), work(n);
        std::vector<int32_t> cursor(n);
        ASSERT_EQ(sparse_numeric_factor(1, n, 1e-12, in.pattern.data(), a.factor_pattern.data(),
                                        a.position.data(), cursor.data(), in.values.data(),
                                        fv.data(), work.data()),
                  0);
        cholmod_common c;
        cholmod_start(&c);
        // These settings must follow cholmod_start, which resets them to defaults. Postordering
        // would change the given permutation, and without final_ll the simplicial result would be
        // LDL', whose entries are scaled differently.
        c.nmethods = 1;
        c.method[0].ordering = CHOLMOD_GIVEN;
        c.postorder = 0;
        c.supernodal = CHOLMOD_SIMPLICIAL;
        c.final_ll = 1;
        const int32_t nnz = in.pattern[n] - in.pattern[0];
        // The flags declare unsorted rows, packed columns and, with -1, a symmetric matrix stored
        // by its lower triangle. Rows are appended as met, so they cannot be declared sorted.
        cholmod_sparse* A = cholmod_allocate_sparse(n, n, nnz + n, 0, 1, -1, CHOLMOD_REAL, &c);
        auto* ap = static_cast<int*>(A->p);
        auto* ai = static_cast<int*>(A->i);
        auto* ax = static_cast<double*>(A->x);
        // Lower triangle by columns from either stored triangle.
        std::vector<std::vector<std::pair<int, double>>> cols(n);
        for (int32_t j = 0; j < n; ++j) {
            cols[j].push_back({j, in.values[j]});
            for (int32_t k = in.pattern[j]; k < in.pattern[j + 1]; ++k) {
                const int32_t r = in.pattern[k];
                cols[std::min(r, j)].push_back({std::max(r, j), in.values[k]});
            }
        }
        int k = 0;
        for (int32_t j = 0; j < n; ++j) {
            ap[j] = k;
            for (auto [r, v] : cols[j]) {
                ai[k] = r;
                ax[k++] = v;
            }
        }
        ap[n] = k;
        std::vector<int> perm(a.order.begin(), a.order.end());
        cholmod_factor* L = cholmod_analyze_p(A, perm.data(), nullptr, 0, &c);
        ASSERT_NE(L, nullptr);
        ASSERT_TRUE(cholmod_factorize(A, L, &c));
        // A matrix that is not positive definite still lets cholmod_factorize return true, so the
        // status is checked as well.
        ASSERT_EQ(c.status, CHOLMOD_OK);
        ASSERT_FALSE(L->is_super);
        const auto* lp = static_cast<const int*>(L->p);
        const auto* li = static_cast<const int*>(L->i);
        const auto* lnz = static_cast<const int*>(L->nz);
        const auto* lx = static_cast<const double*>(L->x);
        const auto* lperm = static_cast<const int*>(L->Perm);
        for (int32_t j = 0; j < n; ++j) ASSERT_EQ(lperm[j], a.order[j]);
        const auto& fp = a.factor_pattern;
        for (int32_t j = 0; j < n; ++j) {
            // The count comes from nz because simplicial columns may have spare room between them.
            // It includes the diagonal, which our pattern leaves out.
            ASSERT_EQ(lnz[j] - 1, fp[j + 1] - fp[j]) << "n " << n << " column " << j;
            EXPECT_EQ(li[lp[j]], j);
            EXPECT_LT(rel_diff(lx[lp[j]], 1.0 / fv[j]), 1e-12);
            for (int32_t t = 1; t < lnz[j]; ++t) {
                // Entry 0 of a CHOLMOD column is the diagonal, so its entry t matches our entry t
                // - 1.
                EXPECT_EQ(li[lp[j] + t], fp[fp[j] + t - 1]);
                EXPECT_NEAR(lx[lp[j] + t], fv[fp[j] + t - 1],
                            1e-12 * (1 + std::fabs(lx[lp[j] + t])));
            }
        }
        cholmod_free_factor(&L, &c);
        cholmod_free_sparse(&A, &c);
        cholmod_finish(&c);
    }
}

}  // namespace
}  // namespace korvel::matrix::test
