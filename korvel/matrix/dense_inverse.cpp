/*
 * Inverts triangles and forms triangular products in place, working in blocks of at most 96
 * columns so that most of the work on large orders goes to matrix-matrix BLAS calls. Each routine
 * overwrites its input while still reading parts of it, so the direction of the block loop and the
 * order of the calls inside it are what keep the result right. The symmetric inverse chains three
 * steps on one array: factor A = LL', invert L, then form inv(L)'inv(L).
 */
#include "korvel/matrix/dense_inverse.h"

#include "common/numeric/blas_wrappers.h"
#include "korvel/matrix/dense_cholesky.h"

namespace blas = ovr::numeric::blas;
using blas::Diag;
using blas::Side;
using blas::Trans;
using blas::Uplo;

namespace {

constexpr int32_t kBlock = 96;
constexpr blas::Layout kCol = blas::Layout::ColMajor;

// A non-owning view of a column-major array. Passing at(s, s) with the same ld gives a view of a
// diagonal block, and the 64-bit ld keeps offsets from overflowing.
struct Mat {
    double* a;
    int64_t ld;
    double* at(int64_t i, int64_t j) const { return a + i + j * ld; }
    double& operator()(int64_t i, int64_t j) const { return a[i + j * ld]; }
};

void inverse_lower(int32_t n, Mat A) {
    const int32_t ld = int32_t(A.ld);
    // Blocks run from the bottom right, so the triangle below the current block is already
    // inverted. With n 200 they start at 104, 8 and 0, and the short block comes last.
    for (int32_t end = n; end > 0;) {
        const int32_t w = end < kBlock ? end : kBlock;
        const int32_t s = end - w;
        const int32_t m = n - s - w;
        // The panel below becomes -inv(L22) L21 inv(L11). The first call needs the trailing
        // triangle inverted, the second needs L11 still as the factor, so both must precede the
        // loop that inverts the diagonal block.
        if (m > 0) {
            blas::dtrmm(kCol, Side::Left, Uplo::Lower, Trans::No, Diag::NonUnit, m, w, 1.0,
                        A.at(s + w, s + w), ld, A.at(s + w, s), ld);
            blas::dtrsm(kCol, Side::Right, Uplo::Lower, Trans::No, Diag::NonUnit, m, w, -1.0,
                        A.at(s, s), ld, A.at(s + w, s), ld);
        }
        // Within the block, columns go right to left: column k is multiplied by the inverse
        // already formed to its right, then by -1/L(k, k). Rows below the block were finished
        // above.
        for (int32_t k = s + w - 1; k >= s; --k) {
            A(k, k) = 1.0 / A(k, k);
            if (k < s + w - 1) {
                const int32_t len = s + w - 1 - k;
                blas::dtrmv(kCol, Uplo::Lower, Trans::No, Diag::NonUnit, len, A.at(k + 1, k + 1),
                            ld, A.at(k + 1, k), 1);
                const double d = -A(k, k);
                for (int32_t r = 0; r < len; ++r) A(k + 1 + r, k) *= d;
            }
        }
        end = s;
    }
}

void inverse_upper(int32_t n, Mat A) {
    const int32_t ld = int32_t(A.ld);
    for (int32_t s = 0; s < n; s += kBlock) {
        const int32_t w = n - s < kBlock ? n - s : kBlock;
        for (int32_t k = s; k < s + w; ++k) {
            A(k, k) = 1.0 / A(k, k);
            if (k > s) {
                blas::dtrmv(kCol, Uplo::Upper, Trans::No, Diag::NonUnit, k - s, A.at(s, s), ld,
                            A.at(s, k), 1);
                const double d = -A(k, k);
                for (int32_t r = s; r < k; ++r) A(r, k) *= d;
            }
        }
        const int32_t s2 = s + kBlock;
        // Prepares the next block column: the leading s2 x s2 triangle is already the inverse,
        // while the diagonal block at s2 is still the factor that the solve needs. The next pass
        // inverts that block.
        if (s2 < n) {
            const int32_t w2 = n - s2 < kBlock ? n - s2 : kBlock;
            blas::dtrmm(kCol, Side::Left, Uplo::Upper, Trans::No, Diag::NonUnit, s2, w2, -1.0,
                        A.at(0, 0), ld, A.at(0, s2), ld);
            blas::dtrsm(kCol, Side::Right, Uplo::Upper, Trans::No, Diag::NonUnit, s2, w2, 1.0,
                        A.at(s2, s2), ld, A.at(0, s2), ld);
        }
    }
}

// Replaces row i of L by row i of L'L (or column i of U by that of UU'), using only later rows or
// columns that still hold the factor, hence the ascending i. For L with rows (2) and (3, 4), row 0
// becomes 4 + 9 = 13 and row 1 is scaled by 4 to (12, 16).
void ltl_unblocked(bool lower, int32_t n, Mat A) {
    const int32_t ld = int32_t(A.ld);
    for (int32_t i = 0; i < n; ++i) {
        // Saved because the diagonal is overwritten before the matrix-vector product uses it as
        // the scale of the old row.
        const double d = A(i, i);
        if (i < n - 1) {
            const int32_t len = n - i - 1;
            if (lower) {
                A(i, i) = d * d + blas::ddot(len, A.at(i + 1, i), 1, A.at(i + 1, i), 1);
                blas::dgemv(kCol, Trans::Yes, len, i, 1.0, A.at(i + 1, 0), ld, A.at(i + 1, i), 1,
                            d, A.at(i, 0), ld);
            } else {
                A(i, i) = d * d + blas::ddot(len, A.at(i, i + 1), ld, A.at(i, i + 1), ld);
                blas::dgemv(kCol, Trans::No, i, len, 1.0, A.at(0, i + 1), ld, A.at(i, i + 1), ld, d,
                            A.at(0, i), 1);
            }
        } else if (lower) {
            blas::dscal(n, d, A.at(n - 1, 0), ld);
        } else {
            blas::dscal(n, d, A.at(0, n - 1), 1);
        }
    }
}

// The mirror case: column i of LL' needs the columns to its left unchanged, so i descends. For the
// rows (2) and (3, 4) the result is 25 at the bottom right, then column 0 scaled by 2 to (4, 6).
void llt_unblocked(int32_t n, Mat A) {
    const int32_t ld = int32_t(A.ld);
    for (int32_t i = n - 1; i >= 1; --i) {
        const double d = A(i, i);
        A(i, i) = d * d + blas::ddot(i, A.at(i, 0), ld, A.at(i, 0), ld);
        if (i < n - 1)
            blas::dgemv(kCol, Trans::No, n - i - 1, i, 1.0, A.at(i + 1, 0), ld, A.at(i, 0), ld, d,
                        A.at(i + 1, i), 1);
    }
    if (n > 0) blas::dscal(n, A(0, 0), A.at(0, 0), 1);
}

}  // namespace

void dense_triangular_inverse(char uplo, int32_t n, double* a, int32_t ld) {
    if (n < 1) return;
    if (uplo == 'L')
        inverse_lower(n, Mat{a, ld});
    else
        inverse_upper(n, Mat{a, ld});
}

void dense_ltl_product(char uplo, int32_t n, double* a, int32_t ld) {
    if (n < 1) return;
    const bool lower = uplo == 'L';
    const Mat A{a, ld};
    if (n <= kBlock) {
        ltl_unblocked(lower, n, A);
        return;
    }
    for (int32_t s = 0; s < n; s += kBlock) {
        const int32_t w = n - s < kBlock ? n - s : kBlock;
        const int32_t r = n - s - w;
        ltl_unblocked(lower, w, Mat{A.at(s, s), ld});
        if (r > 0) {
            if (lower) {
                if (s > 0)
                    blas::dgemm(kCol, Trans::Yes, Trans::No, w, s, r, 1.0, A.at(s + w, s), ld,
                                A.at(s + w, 0), ld, 1.0, A.at(s, 0), ld);
                blas::dsyrk(kCol, Uplo::Lower, Trans::Yes, w, r, 1.0, A.at(s + w, s), ld, 1.0,
                            A.at(s, s), ld);
            } else {
                if (s > 0)
                    blas::dgemm(kCol, Trans::No, Trans::Yes, s, w, r, 1.0, A.at(0, s + w), ld,
                                A.at(s, s + w), ld, 1.0, A.at(0, s), ld);
                blas::dsyrk(kCol, Uplo::Upper, Trans::No, w, r, 1.0, A.at(s, s + w), ld, 1.0,
                            A.at(s, s), ld);
            }
            // Multiplies the next block row (or column) by its own diagonal triangle now, since
            // the next pass replaces that triangle by its product. It must also follow the calls
            // above, which read the same block as the unmodified factor.
            const int32_t s2 = s + w;
            const int32_t w2 = n - s2 < kBlock ? n - s2 : kBlock;
            if (lower)
                blas::dtrmm(kCol, Side::Left, Uplo::Lower, Trans::Yes, Diag::NonUnit, w2, s2, 1.0,
                            A.at(s2, s2), ld, A.at(s2, 0), ld);
            else
                blas::dtrmm(kCol, Side::Right, Uplo::Upper, Trans::Yes, Diag::NonUnit, s2, w2, 1.0,
                            A.at(s2, s2), ld, A.at(0, s2), ld);
        }
    }
}

void dense_llt_product(int32_t n, double* a, int32_t ld) {
    if (n < 1) return;
    const Mat A{a, ld};
    if (n <= kBlock) {
        llt_unblocked(n, A);
        return;
    }
    for (int32_t end = n; end > 0;) {
        const int32_t d = end < kBlock ? end : kBlock;
        const int32_t e = end - d, b = e + d, m = n - b;
        // The rows below need the diagonal triangle as the factor, so this comes before
        // llt_unblocked. The contributions of the columns to the left, still unmodified, are added
        // afterwards.
        if (m > 0)
            blas::dtrmm(kCol, Side::Right, Uplo::Lower, Trans::Yes, Diag::NonUnit, m, d, 1.0,
                        A.at(e, e), ld, A.at(b, e), ld);
        llt_unblocked(d, Mat{A.at(e, e), ld});
        if (e > 0) {
            blas::dsyrk(kCol, Uplo::Lower, Trans::No, d, e, 1.0, A.at(e, 0), ld, 1.0, A.at(e, e), ld);
            if (m > 0)
                blas::dgemm(kCol, Trans::No, Trans::Yes, m, d, e, 1.0, A.at(b, 0), ld, A.at(e, 0), ld,
                            1.0, A.at(b, e), ld);
        }
        end = e;
    }
}

int32_t dense_spd_inverse(int32_t n, double* a, int32_t ld, double tolerance, int32_t strict) {
    if (n <= 0) return 0;
    const int32_t st = cholesky_recursive_lower(n, a, ld, tolerance, nullptr, strict);
    // A negative pivot leaves no factor to invert, in either mode.
    if (st != 0) return st;
    // A marked pivot is about 1.16e77 with zeros below it, so its reciprocal is about 8.6e-78 and
    // its row and column of the result are practically zero. That is how the generalised inverse
    // arises without a separate branch.
    dense_triangular_inverse('L', n, a, ld);
    dense_ltl_product('L', n, a, ld);
    return 0;
}
