// Satterthwaite-type and Kenward-Roger-type denominator degrees of freedom of
// the rows of a linear-combination record.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/numeric/df_kernels.h"
#include "common/numeric/eigen_symmetric.h"
#include "common/numeric/packed_kernels.h"
#include "common/numeric/sweep_select.h"
#include "peltrax/inference/lcomb.h"

namespace ovr::peltrax {
namespace {

// Share of the largest eigenvalue magnitude of L C L' at or below which an
// eigenvalue counts as zero. Relative, so that the df of a model do not move
// when its response is rescaled.
constexpr double kEigenZeroShare = 1.110223024625157e-12;

// h(b) = g' W g with g_j = b' D_j b over the covariance parameters.
double variance_of_form(const PelLCombRecord* r, const double* b) {
    const int32_t c = r->covparm_count;
    // Without covariance parameters, their derivatives or their covariance the result is 0. The
    // one-row branches below test for that 0 and return a df of 0 (then clipped) instead of
    // dividing by it.
    if (c <= 0 || r->covparm_derivs == nullptr || r->covparm_asycov == nullptr) return 0.0;
    std::vector<double> local;
    double* g = r->covparm_work;
    // The gradient goes into the record's covparm_work when there is one, overwriting it. The
    // fallback vector is declared outside this block because g still points into it in the final
    // form.
    if (g == nullptr) {
        local.assign(size_t(c), 0.0);
        g = local.data();
    }
    for (int32_t j = 0; j < c; ++j)
        g[j] = numeric::packed_quad_form(b, r->covparm_derivs[j], r->column_count, 1);
    return numeric::packed_quad_form(g, r->covparm_asycov, c, 1);
}

double bounded(const PelLCombRecord* r, double v) { return numeric::df_clip(v, r->df_limit); }

// Row i of the packed lower triangle starts at i(i+1)/2, so entry (2,1) is element 4. Both halves
// are written, since the dense products read the full n x n matrix.
void unpack(const double* packed, int32_t n, double* dense) {
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j)
            dense[int64_t(i) * n + j] = dense[int64_t(j) * n + i] = packed[int64_t(i) * (i + 1) / 2 + j];
}

}  // namespace

// Needs L C L' in variance_out, packed and not yet swept. Several rows are rotated to the
// eigenvectors of that matrix; each rotated row gets its own variance of the variance, and the
// pairs are pooled into one df.
double lcomb_satterthwaite_df(PelLCombRecord* r) {
    const int32_t k = r->row_count;
    const int32_t m = r->column_count;
    if (k <= 0) return bounded(r, 0.0);
    if (k == 1) {
        const double v = r->variance_out[0];
        const double h = variance_of_form(r, r->coef_rows);
        // A variance of 4 with h = 2 gives 2 * 16 / 2 = 16 df.
        return bounded(r, h == 0.0 ? 0.0 : 2.0 * v * v / h);
    }
    const int64_t kk = int64_t(k) * (k + 1) / 2;
    // The decomposition works on a copy, because several_rows still sweeps the matrix in
    // variance_out afterwards.
    std::vector<double> a(r->variance_out, r->variance_out + kk);
    std::vector<double> w(static_cast<size_t>(k)), z(size_t(k) * k),
        work(size_t(k) * std::max<int32_t>(numeric::kSymEigenWorkPerN, m));
    if (numeric::sym_eigen(k, a.data(), w.data(), k, z.data(), work.data()) > 0) return bounded(r, 0.0);
    double largest = 0.0;
    // Magnitudes are compared, as rounding can turn a zero eigenvalue slightly negative.
    for (double d : w) largest = std::max(largest, std::fabs(d));
    std::vector<double> b(static_cast<size_t>(m)), h(static_cast<size_t>(k));
    for (int32_t i = 0; i < k; ++i) {
        // b is row i of the rotated L: the rows of L weighted by eigenvector i, which lies in row
        // i of z. It must be cleared for each i because the loop below accumulates.
        std::fill(b.begin(), b.end(), 0.0);
        for (int32_t s = 0; s < k; ++s) {
            const double e = z[size_t(i) * k + s];
            if (e == 0.0) continue;
            const double* ls = r->coef_rows + int64_t(s) * m;
            for (int32_t c = 0; c < m; ++c) b[size_t(c)] += e * ls[c];
        }
        h[size_t(i)] = variance_of_form(r, b.data());
    }
    return bounded(r, numeric::satterthwaite_eigen_df(k, w.data(), h.data(), kEigenZeroShare * largest,
                                                      r->tolerance));
}

// Besides returning the df this sets f_scale, which the callers multiply into the statistic; 0
// there means no scaling.
double lcomb_kenward_roger_df(PelLCombRecord* r) {
    const int32_t k = r->row_count;
    const int32_t m = r->column_count;
    const double* phi = r->model_based_cov != nullptr ? r->model_based_cov : r->estimates_cov;
    const int64_t kk = int64_t(k) * (k + 1) / 2;
    // The vectors are built before k is tested, so their sizes are kept at 1 or more.
    std::vector<double> t(static_cast<size_t>(std::max<int64_t>(kk, 1))), rowwork(static_cast<size_t>(std::max(m, 1)));
    if (k <= 0) {
        r->f_scale = 0.0;
        return bounded(r, 0.0);
    }
    // L Phi L' is formed here and not taken from variance_out, because phi can be the model-based
    // covariance while variance_out is built from estimates_cov.
    numeric::packed_quad_forms(phi, m, r->coef_rows, k, t.data(), rowwork.data(), 0);
    if (k == 1) {
        r->f_scale = 0.0;
        const double h = variance_of_form(r, r->coef_rows);
        return bounded(r, h == 0.0 ? 0.0 : 2.0 * t[0] * t[0] / h);
    }
    std::vector<char> mask(size_t(k), '0');
    std::vector<double> sw(static_cast<size_t>(2 * k));
    const char options[] = {numeric::kSelectResetMask, numeric::kSelectCopyDiagonal,
                            numeric::kSelectZeroUnswept, 0};
    // Turns t in place into a generalized inverse and returns its rank l. Linearly dependent rows
    // do not add to l: two identical rows count as one.
    const int l = numeric::sweep_select_pivots(t.data(), 0, k - 1, k, mask.data(), sw.data(),
                                               sw.data() + k, r->tolerance, nullptr, options, nullptr, 0);
    numeric::KenwardRogerDf kr;
    if (l > 0) {
        // Theta = L' T^- L, dense m x m.
        const size_t mm = size_t(m) * m;
        std::vector<double> tinv(size_t(k) * k), tl(size_t(k) * m), theta(mm);
        unpack(t.data(), k, tinv.data());
        numeric::dense_multiply(tinv.data(), r->coef_rows, tl.data(), k, k, m);
        std::vector<double> lt(size_t(m) * k);
        numeric::transpose_copy(r->coef_rows, lt.data(), k, m);
        numeric::dense_multiply(lt.data(), tl.data(), theta.data(), m, k, m);
        const int32_t c = r->covparm_count;
        std::vector<double> td(size_t(c) * mm), d(mm), tdt(mm);
        std::vector<double> tr(static_cast<size_t>(c));
        for (int32_t i = 0; i < c; ++i) {
            unpack(r->covparm_derivs[i], m, d.data());
            // Each product Theta D_i is kept, taking c * m * m doubles, because the trace of every
            // pair (i, j) needs two of them.
            numeric::dense_multiply(theta.data(), d.data(), td.data() + size_t(i) * mm, m, m, m);
            double s = 0.0;
            for (int32_t a = 0; a < m; ++a) s += td[size_t(i) * mm + size_t(a) * m + a];
            tr[size_t(i)] = s;
        }
        double a1 = 0.0, a2 = 0.0;
        for (int32_t i = 0; i < c; ++i) {
            const double* tdi = td.data() + size_t(i) * mm;
            for (int32_t j = 0; j <= i; ++j) {
                // Only pairs with j <= i are visited, so f counts the others twice. For c = 2 the
                // pairs (0,0), (1,0) and (1,1) get weights 1, 2 and 1.
                const double w = r->covparm_asycov[int64_t(i) * (i + 1) / 2 + j];
                const double* tdj = td.data() + size_t(j) * mm;
                // tr(Theta D_i Theta D_j)
                double s = 0.0;
                // The trace of a product needs only its diagonal, so m * m multiplications do and
                // the product is not formed.
                for (int32_t a = 0; a < m; ++a)
                    for (int32_t b = 0; b < m; ++b) s += tdi[size_t(a) * m + b] * tdj[size_t(b) * m + a];
                const double f = i == j ? 1.0 : 2.0;
                a1 += f * w * tr[size_t(i)] * tr[size_t(j)];
                a2 += f * w * s;
            }
        }
        kr = numeric::kenward_roger_df_from_a1a2(double(l), a1, a2, r->tolerance);
    }
    // The scale is worked out from the clipped df, so that it belongs to the df the F test will
    // use.
    const double v = bounded(r, kr.df);
    r->f_scale = numeric::kenward_roger_f_scale(v, kr.e_star, r->tolerance);
    return v;
}

}  // namespace ovr::peltrax
