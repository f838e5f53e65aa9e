// Agreement with an independent sparse LDL' (built only where that library is
// installed): analysed with our order as the given permutation, without
// post-ordering, simplicial. The factor has the same entry count, and D, L and
// the log-determinant agree to 1e-12 relative on positive definite matrices.
#include <cholmod.h>

#include <cmath>
#include <map>

#include "peltrax/sparse/tests/smat_fixture.h"

namespace smat_test {
namespace {

using namespace ovr::peltrax;

// common_ carries CHOLMOD's settings and workspace from one call to the next. It is started and
// finished once per test, and compare passes it to each CHOLMOD call.
class CholmodAgreement : public SmatTest {
  protected:
    CholmodAgreement() { cholmod_start(&common_); }
    ~CholmodAgreement() override { cholmod_finish(&common_); }

    // Factors the compressed matrix with the reference under m's order and
    // compares the factors.
    void compare(SMatrix* m) {
        const int32_t n = m->rows;
        // Factored first, because the comparison needs the order that this call chooses.
        ASSERT_EQ(smat_factor(m), 0);
        std::vector<std::map<int32_t, double>> upper(n);
        // The entries are read from a second matrix, assembled anew, in the original numbering.
        // The permutation passed to CHOLMOD below refers to that numbering.
        SMatrix* copy = make(kSmatSymmetric, kSmatTreeRows);
        ASSERT_EQ(smat_copy(m, copy, 1), 0);
        ASSERT_EQ(smat_assemble(copy, missing()), 0);
        // Turns stored rows into columns. The map keeps the row numbers of each column ascending,
        // as the sorted flag given to cholmod_allocate_sparse promises.
        for (int32_t i = 0; i < n; ++i)
            for (int32_t p = copy->row_start[i]; p < copy->row_start[i + 1]; ++p)
                upper[copy->col_index[p]][i] = copy->entry_value[p];  // column j holds rows i <= j
        size_t nnz = 0;
        for (auto& c : upper) nnz += c.size();
        // The three ones say sorted, packed and upper triangle stored, so CHOLMOD takes the lower
        // half as the mirror image.
        cholmod_sparse* a = cholmod_allocate_sparse(n, n, nnz, 1, 1, 1, CHOLMOD_REAL, &common_);
        auto* ap = static_cast<int*>(a->p);
        auto* ai = static_cast<int*>(a->i);
        auto* ax = static_cast<double*>(a->x);
        size_t q = 0;
        for (int32_t j = 0; j < n; ++j) {
            ap[j] = static_cast<int>(q);
            for (auto [i, v] : upper[j]) {
                ai[q] = i;
                ax[q++] = v;
            }
        }
        ap[n] = static_cast<int>(q);
        // One method with the given ordering, and no postordering, keeps column k the same vertex
        // in both factors. A simplicial LDL' result is what the pointer reads below rely on.
        common_.nmethods = 1;
        common_.method[0].ordering = CHOLMOD_GIVEN;
        common_.postorder = 0;
        common_.supernodal = CHOLMOD_SIMPLICIAL;
        common_.final_ll = 0;
        std::vector<int> perm(m->order, m->order + n);
        cholmod_factor* f = cholmod_analyze_p(a, perm.data(), nullptr, 0, &common_);
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(cholmod_factorize(a, f, &common_));
        ASSERT_EQ(common_.status, CHOLMOD_OK);
        const int* lp = static_cast<int*>(f->p);
        const int* li = static_cast<int*>(f->i);
        // Columns may have unused room behind them, so their length comes from nz and not from the
        // next start.
        const int* lnz = static_cast<int*>(f->nz);
        const double* lx = static_cast<double*>(f->x);
        int64_t count = 0;
        double logdet = 0.0;
        for (int32_t k = 0; k < n; ++k) {
            count += lnz[k];
            // The first entry of a simplicial LDL' column is the pivot, stored in place of the
            // unit diagonal, so the loop over L starts one later.
            double d = lx[lp[k]];
            logdet += std::log(d);
            EXPECT_TRUE(near_rel(1.0 / m->pivot_inverse[k], d, 1e-12)) << "D " << k;
            std::map<int32_t, double> col;
            for (int p = lp[k] + 1; p < lp[k] + lnz[k]; ++p) col[li[p]] = lx[p];
            ASSERT_EQ(static_cast<int32_t>(col.size()), m->factor_start[k + 1] - m->factor_start[k]) << k;
            for (int32_t p = m->factor_start[k]; p < m->factor_start[k + 1]; ++p) {
                // Values are indexed by factor_start and row numbers by subscript_start, with the
                // same offset into the column. The values hold L with its sign reversed, hence the
                // minus below.
                int32_t r = m->subscripts[m->subscript_start[k] + p - m->factor_start[k]];
                auto it = col.find(r);
                ASSERT_NE(it, col.end()) << "row " << r << " of column " << k;
                EXPECT_TRUE(near_rel(-m->factor_values[p], it->second, 1e-12));
            }
        }
        // CHOLMOD counts the n diagonal entries, while factor_start[n] counts only those below the
        // diagonal.
        EXPECT_EQ(count, n + int64_t{m->factor_start[n]});
        EXPECT_TRUE(near_rel(m->log_det, logdet, 1e-12));
        cholmod_free_factor(&f, &common_);
        cholmod_free_sparse(&a, &common_);
    }

    cholmod_common common_{};
};

TEST_F(CholmodAgreement, RandomPositiveDefiniteMatrices) {
    std::mt19937_64 rng(4242);
    for (auto [n, p] : {std::pair{50, 0.1}, {150, 0.02}, {300, 0.01}, {80, 0.5}}) {
        std::vector<char> pat = random_pattern(n, p, rng);
        compare(symmetric_from(random_spd(n, pat, rng), n, kSmatTreeRows, pat));
    }
}

TEST_F(CholmodAgreement, FivePointGrid) {
    const int32_t side = 40, n = side * side;
    SMatrix* m = make(kSmatSymmetric, kSmatTreeRows);
    ASSERT_EQ(smat_set_size(m, n, n), 0);
    for (int32_t r = 0; r < side; ++r)
        for (int32_t c = 0; c < side; ++c) {
            int32_t v = r * side + c;
            // A vertex has at most four neighbours of -1, so 4.01 leaves the matrix strictly
            // diagonally dominant and positive definite. Each edge is entered once, from its lower
            // end: 1600 diagonal and 3120 edge entries.
            smat_set_element(m, v, v, 4.01, 0);
            if (c + 1 < side) smat_set_element(m, v, v + 1, -1.0, 0);
            if (r + 1 < side) smat_set_element(m, v, v + side, -1.0, 0);
        }
    ASSERT_EQ(smat_assemble(m, missing()), 0);
    compare(m);
}

}  // namespace
}  // namespace smat_test
