// Reverse (adjoint) and forward (tangent) differentiation of the sparse
// Cholesky factor through its stored values.
//
// Both passes visit every pair of entries j <= k of a column and need the
// element (r_k, r_j) of the factor. The reference forms scan column r_j from
// its start for every pair; the plain forms walk column r_j once per j, in step
// with the ascending rows r_k (column r_j holds every row of column i below
// r_j), and where column r_j holds exactly those rows (columns of one
// supernode) run the pairs as vector loops with split sums: the same results
// to rounding.
#include <algorithm>

#include "common/numeric/blas_wrappers.h"
#include "korvel/matrix/sparse_matrix.h"
#include "korvel/matrix/sparse_supernodes_internal.h"

namespace korvel::matrix {
namespace {

// Position of element (r, c), r > c, by a scan of column c; -1 when absent.
int32_t lookup_scan(const int32_t* fp, int32_t c, int32_t r) {
    for (int32_t p = fp[c]; p < fp[c + 1]; ++p) {
        if (fp[p] == r) return p;
        if (fp[p] > r) return -1;
    }
    return -1;
}

// Cursor over column c for ascending targets.
struct ColumnWalk {
    const int32_t* fp;
    int32_t p;
    int32_t end;
    int32_t find(int32_t r) {
        while (p < end && fp[p] < r) ++p;
        return (p < end && fp[p] == r) ? p : -1;
    }
};

template <bool kFast>
void adjoint_pass(int32_t last, double tolerance, const int32_t* fp, const double* fv, double* f,
                  const char* signs) {
    const int32_t n = fp[0] - 1;
    for (int32_t i = last; i >= 0; --i) {
        if (i >= n) continue;  // not a column of the factor (slot n holds 0)
        const bool negative = signs != nullptr && signs[i] == '1';
        const double v = negative ? -fv[i] : fv[i];
        if (!negative && v < tolerance) continue;
        const int32_t b = fp[i];
        const int32_t e = fp[i + 1];
        for (int32_t j = b; j < e; ++j) {
            const int32_t rj = fp[j];
            auto pair = [&](int32_t k, double c) {
                if (c == 0.0) return;
                if (negative) {
                    f[k] += fv[j] * c;
                    f[j] += fv[k] * c;
                } else {
                    f[k] -= fv[j] * c;
                    f[j] -= fv[k] * c;
                }
            };
            pair(j, f[rj]);
            if (kFast && fp[rj + 1] - fp[rj] == e - j - 1) {
                // Column r_j holds exactly the rows of column i below r_j
                // (columns of one supernode): element (r_k, r_j) is at a fixed
                // offset.
                const double* fc = f + fp[rj] - (j + 1);
                const double lj = negative ? -fv[j] : fv[j];
                double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
                int32_t k = j + 1;
                for (; k + 4 <= e; k += 4) {
                    f[k] -= lj * fc[k];
                    f[k + 1] -= lj * fc[k + 1];
                    f[k + 2] -= lj * fc[k + 2];
                    f[k + 3] -= lj * fc[k + 3];
                    s0 += fv[k] * fc[k];
                    s1 += fv[k + 1] * fc[k + 1];
                    s2 += fv[k + 2] * fc[k + 2];
                    s3 += fv[k + 3] * fc[k + 3];
                }
                for (; k < e; ++k) {
                    f[k] -= lj * fc[k];
                    s0 += fv[k] * fc[k];
                }
                const double s = (s0 + s1) + (s2 + s3);
                f[j] = negative ? f[j] + s : f[j] - s;
                continue;
            }
            ColumnWalk walk{fp, fp[rj], fp[rj + 1]};
            for (int32_t k = j + 1; k < e; ++k) {
                const int32_t p = kFast ? walk.find(fp[k]) : lookup_scan(fp, rj, fp[k]);
                if (p >= 0) pair(k, f[p]);
            }
        }
        for (int32_t j = b; j < e; ++j) {
            f[j] *= v;
            if (negative)
                f[i] += fv[j] * f[j];
            else
                f[i] -= fv[j] * f[j];
        }
        f[i] = 0.5 * v * f[i];
    }
}

template <bool kFast>
void tangent_pass(int32_t n, double tolerance, const int32_t* fp, const double* fv, const double* f,
                  double* t, double* a, const char* signs) {
    for (int32_t i = 0; i < n; ++i) {
        const bool negative = signs != nullptr && signs[i] == '1';
        const double v = negative ? -fv[i] : fv[i];
        if (!negative && v < tolerance) continue;
        const double sg = negative ? -1.0 : 1.0;
        t[i] = 0.5 * v * t[i];
        a[i] = -2.0 * sg * t[i] * f[i];
        const int32_t b = fp[i];
        const int32_t e = fp[i + 1];
        for (int32_t j = b; j < e; ++j) {
            t[j] = sg * (t[j] - t[i] * fv[j]) * v;
            if (f[j] != 0.0) {
                a[j] = -sg * t[i] * f[j];
                a[i] -= sg * t[j] * f[j];
            }
        }
        for (int32_t j = b; j < e; ++j) {
            const int32_t rj = fp[j];
            ColumnWalk walk{fp, fp[rj], fp[rj + 1]};
            if (kFast && fp[rj + 1] - fp[rj] == e - j - 1) {
                // Column r_j holds exactly the rows of column i below r_j.
                {
                    const double d = f[rj];
                    t[rj] -= sg * (fv[j] * t[j] + t[j] * fv[j]);
                    if (d != 0.0) {
                        a[j] -= sg * t[j] * d;
                        a[j] -= sg * t[j] * d;
                    }
                }
                double* tc = t + fp[rj] - (j + 1);
                const double* fc = f + fp[rj] - (j + 1);
                const double lj = sg * fv[j], tj = sg * t[j];
                double acc = 0.0;
                for (int32_t k = j + 1; k < e; ++k) {
                    tc[k] -= lj * t[k] + tj * fv[k];
                    a[k] -= tj * fc[k];
                    acc += t[k] * fc[k];
                }
                a[j] -= sg * acc;
                continue;
            }
            for (int32_t k = j; k < e; ++k) {
                int32_t target;
                if (k == j)
                    target = rj;
                else
                    target = kFast ? walk.find(fp[k]) : lookup_scan(fp, rj, fp[k]);
                double d = 0.0;
                if (target >= 0) {
                    t[target] -= sg * (fv[j] * t[k] + t[j] * fv[k]);
                    d = f[target];
                }
                if (d != 0.0) {
                    a[j] -= sg * t[k] * d;
                    a[k] -= sg * t[j] * d;
                }
            }
        }
    }
}

}  // namespace

int32_t sparse_factor_adjoint(int32_t last, double tolerance, const int32_t* factor_pattern,
                              const double* factor_values, double* f) {
    adjoint_pass<true>(last, tolerance, factor_pattern, factor_values, f, nullptr);
    return 0;
}

int32_t sparse_factor_adjoint_signed(int32_t last, double tolerance, const int32_t* factor_pattern,
                                     const double* factor_values, double* f, const char* signs) {
    adjoint_pass<true>(last, tolerance, factor_pattern, factor_values, f, signs);
    return 0;
}

int32_t sparse_factor_tangent(int32_t n, double tolerance, const int32_t* factor_pattern,
                              const double* factor_values, const double* f, double* t, double* a) {
    tangent_pass<true>(n, tolerance, factor_pattern, factor_values, f, t, a, nullptr);
    return 0;
}

int32_t sparse_factor_tangent_signed(int32_t n, double tolerance, const int32_t* factor_pattern,
                                     const double* factor_values, const double* f, double* t,
                                     double* a, const char* signs) {
    tangent_pass<true>(n, tolerance, factor_pattern, factor_values, f, t, a, signs);
    return 0;
}

int32_t sparse_factor_adjoint_reference(int32_t last, double tolerance,
                                        const int32_t* factor_pattern, const double* factor_values,
                                        double* f, const char* signs) {
    adjoint_pass<false>(last, tolerance, factor_pattern, factor_values, f, signs);
    return 0;
}

int32_t sparse_factor_tangent_reference(int32_t n, double tolerance, const int32_t* factor_pattern,
                                        const double* factor_values, const double* f, double* t,
                                        double* a, const char* signs) {
    tangent_pass<false>(n, tolerance, factor_pattern, factor_values, f, t, a, signs);
    return 0;
}

namespace {

// Relative indices of one supernode J for the column-by-column adjoint and
// tangent steps: for every ancestor K
// that J's rows below its own columns reach, the place in K's row list of each
// J row from K's first one on. The pairs of a column of J then read element
// (r_k, r_j) as base(r_j) + rel[slice[t_j] + t_k] (t the places in J's
// list): one contiguous load in place of a map lookup, with the same element
// and so the same result. The slices live in the plan's update buffer (at
// most (h-w)(h-w+1)/2 entries), their starts in its row map.
struct SupernodeIndex {
    KorSparseSupernodes* plan;
    int32_t current = -1;
    int32_t* rel() const { return reinterpret_cast<int32_t*>(plan->update); }
    // slice[t] for t >= w: start of t's slice, less the place of the slice's
    // first row.
    const int32_t* prepare(int32_t J) {
        int32_t* slice = plan->map;
        if (J == current) return slice;
        current = J;
        const int32_t* rows = plan->rows + plan->row_start[J];
        const int32_t w = plan->first[J + 1] - plan->first[J];
        const int32_t h = static_cast<int32_t>(plan->row_start[J + 1] - plan->row_start[J]);
        int32_t* out = rel();
        int32_t used = 0;
        for (int32_t t = w; t < h;) {
            const int32_t K = plan->of_column[rows[t]];
            const int32_t* krows = plan->rows + plan->row_start[K];
            int32_t at = rows[t] - plan->first[K];  // rows[t] is a column of K
            const int32_t start = used;
            for (int32_t u = t; u < h; ++u) {
                while (krows[at] < rows[u]) ++at;
                out[used++] = at;
            }
            int32_t e = t;
            while (e < h && rows[e] < plan->first[K + 1]) slice[e++] = start - t;
            t = e;
        }
        return slice;
    }
};

}  // namespace

namespace {

namespace blas = ovr::numeric::blas;

// Supernodes narrower than this go column by column.
constexpr int32_t kBlockedWidth = 4;

// One column i of supernode J by the relative indices (the plain pass's
// steps 1 to 3).
void adjoint_column(KorSparseSupernodes* plan, SupernodeIndex& index, int32_t i,
                    const int32_t* fp, const double* fv, double* f) {
    const int32_t* rel = index.rel();
    const double v = fv[i];
    const int32_t J = plan->of_column[i];
    const int32_t w = plan->first[J + 1] - plan->first[J];
    const int32_t* slice = index.prepare(J);
    const int32_t b = fp[i];
    const int32_t e = fp[i + 1];
    // Place in J's row list of the entry at pattern position k: k + shift.
    const int32_t shift = i - plan->first[J] + 1 - b;
    for (int32_t j = b; j < e; ++j) {
        const int32_t rj = fp[j];
        const double lj = fv[j];
        const double cd = f[rj];
        if (cd != 0.0) {
            f[j] -= lj * cd;
            f[j] -= lj * cd;
        }
        if (j + 1 == e) break;
        const int32_t K = plan->of_column[rj];
        const double* fc = f + fp[rj] - (rj - plan->first[K]) - 1;
        double s0 = 0.0, s1 = 0.0;
        int32_t k = j + 1;
        if (j + shift < w) {
            // r_j is a column of J itself: its rows are J's list.
            const double* fk = fc + shift;
            for (; k + 2 <= e; k += 2) {
                const double c0 = fk[k];
                const double c1 = fk[k + 1];
                f[k] -= lj * c0;
                f[k + 1] -= lj * c1;
                s0 += fv[k] * c0;
                s1 += fv[k + 1] * c1;
            }
            for (; k < e; ++k) {
                const double c0 = fk[k];
                f[k] -= lj * c0;
                s0 += fv[k] * c0;
            }
        } else {
            const int32_t* q = rel + slice[j + shift] + shift;
            for (; k + 2 <= e; k += 2) {
                const double c0 = fc[q[k]];
                const double c1 = fc[q[k + 1]];
                f[k] -= lj * c0;
                f[k + 1] -= lj * c1;
                s0 += fv[k] * c0;
                s1 += fv[k + 1] * c1;
            }
            for (; k < e; ++k) {
                const double c0 = fc[q[k]];
                f[k] -= lj * c0;
                s0 += fv[k] * c0;
            }
        }
        f[j] -= s0 + s1;
    }
    for (int32_t j = b; j < e; ++j) {
        f[j] *= v;
        f[i] -= fv[j] * f[j];
    }
    f[i] = 0.5 * v * f[i];
}

// out (rows x cols, leading dimension ldo) -= (T + T') B for T lower
// triangular of order rows (its diagonal so counted twice), B rows x cols;
// tmp holds rows x kAdjointPanel.
void subtract_symmetric_product(int32_t rows, int32_t cols, const double* t, int32_t ldt,
                                const double* b, int32_t ldb, double* out, int32_t ldo,
                                double* tmp) {
    for (int32_t c0 = 0; c0 < cols; c0 += kAdjointPanel) {
        const int32_t cw = std::min(kAdjointPanel, cols - c0);
        for (int pass = 0; pass < 2; ++pass) {
            for (int32_t c = 0; c < cw; ++c)
                std::copy(b + int64_t(c0 + c) * ldb, b + int64_t(c0 + c) * ldb + rows,
                          tmp + int64_t(c) * rows);
            blas::dtrmm(blas::Layout::ColMajor, blas::Side::Left, blas::Uplo::Lower,
                        pass == 0 ? blas::Trans::No : blas::Trans::Yes, blas::Diag::NonUnit, rows,
                        cw, 1.0, t, ldt, tmp, rows);
            for (int32_t c = 0; c < cw; ++c) {
                double* o = out + int64_t(c0 + c) * ldo;
                const double* x = tmp + int64_t(c) * rows;
                for (int32_t r = 0; r < rows; ++r) o[r] -= x[r];
            }
        }
    }
}

// Column c of supernode J in the factor layout into column c of the h x w
// column-major block out (zero above the diagonal); the diagonal from diag(c).
template <typename Diagonal>
void gather_block(const KorSparseSupernodes* plan, int32_t J, const int32_t* fp,
                  const double* values, double* out, Diagonal diag) {
    const int32_t f0 = plan->first[J];
    const int32_t w = plan->first[J + 1] - f0;
    const int32_t h = static_cast<int32_t>(plan->row_start[J + 1] - plan->row_start[J]);
    for (int32_t c = 0; c < w; ++c) {
        double* oc = out + int64_t(c) * h;
        std::fill(oc, oc + c, 0.0);
        oc[c] = diag(c);
        std::copy(values + fp[f0 + c], values + fp[f0 + c + 1], oc + c + 1);
    }
}

// The lower triangle of the h x w block x back into the factor layout.
void scatter_block(const KorSparseSupernodes* plan, int32_t J, const int32_t* fp, const double* x,
                   double* values) {
    const int32_t f0 = plan->first[J];
    const int32_t w = plan->first[J + 1] - f0;
    const int32_t h = static_cast<int32_t>(plan->row_start[J + 1] - plan->row_start[J]);
    for (int32_t c = 0; c < w; ++c) {
        const double* xc = x + int64_t(c) * h;
        values[f0 + c] = xc[c];
        std::copy(xc + c + 1, xc + h, values + fp[f0 + c]);
    }
}

// visit(a, b, position) for every element (rows[w + a], rows[w + b]), a >= b,
// of the ancestors that supernode J updates: its place in the factor layout.
template <typename Visit>
void visit_ancestor_elements(KorSparseSupernodes* plan, int32_t J, const int32_t* fp,
                             Visit visit) {
    const int32_t w = plan->first[J + 1] - plan->first[J];
    const int32_t* rows = plan->rows + plan->row_start[J];
    const int32_t h = static_cast<int32_t>(plan->row_start[J + 1] - plan->row_start[J]);
    int32_t* place = plan->map;
    for (int32_t t = w; t < h;) {
        const int32_t K = plan->of_column[rows[t]];
        const int32_t* krows = plan->rows + plan->row_start[K];
        int32_t at = rows[t] - plan->first[K];
        for (int32_t u = t; u < h; ++u) {
            while (krows[at] < rows[u]) ++at;
            place[u] = at;
        }
        for (; t < h && rows[t] < plan->first[K + 1]; ++t) {
            const int32_t rb = rows[t];
            visit(t - w, t - w, rb);
            const int32_t base = fp[rb] - (rb - plan->first[K]) - 1;
            for (int32_t u = t + 1; u < h; ++u) visit(u - w, t - w, base + place[u]);
        }
    }
}

// The adjoint of the ancestors' elements as a lower triangle of order m
// (leading dimension m) in the plan's update buffer.
double* gather_ancestor_adjoint(KorSparseSupernodes* plan, int32_t J, const int32_t* fp,
                                const double* f) {
    const int32_t m = static_cast<int32_t>(plan->row_start[J + 1] - plan->row_start[J]) -
                      (plan->first[J + 1] - plan->first[J]);
    double* g = plan->update;
    visit_ancestor_elements(plan, J, fp,
                            [&](int32_t a, int32_t b, int64_t at) { g[int64_t(b) * m + a] = f[at]; });
    return g;
}

// Supernode J as dense blocks: L and the adjoint gathered into h x w
// column-major blocks (l in the plan's block storage of J, x in its panel),
// the updates J sent to its ancestors taken back with the adjoint of their
// elements, then the trapezoid's factorisation taken back panel by panel from
// the last, and the adjoint scattered to the factor layout. map is a scratch
// of the plan's row map.
void adjoint_supernode(KorSparseSupernodes* plan, int32_t J, const int32_t* fp, const double* fv,
                       double* f) {
    const int32_t f0 = plan->first[J];
    const int32_t w = plan->first[J + 1] - f0;
    const int32_t h = static_cast<int32_t>(plan->row_start[J + 1] - plan->row_start[J]);
    const int32_t m = h - w;
    double* l = plan->block + plan->value_start[J];
    double* x = plan->panel;
    double* tmp = plan->scratch;
    gather_block(plan, J, fp, fv, l, [&](int32_t c) { return 1.0 / fv[f0 + c]; });
    gather_block(plan, J, fp, f, x, [&](int32_t c) { return f[f0 + c]; });
    if (m > 0) {
        const double* g = gather_ancestor_adjoint(plan, J, fp, f);
        subtract_symmetric_product(m, w, g, m, l + w, h, x + w, h, tmp);
    }
    for (int32_t c1 = w; c1 > 0;) {
        const int32_t c0 = ((c1 - 1) / kAdjointPanel) * kAdjointPanel;
        const int32_t pw = c1 - c0;
        double* lp = l + int64_t(c0) * h;
        double* xp = x + int64_t(c0) * h;
        if (c1 < w) {
            // The update of the trailing columns c1..w-1 by this panel.
            const int32_t tw = w - c1;
            const double* xt = x + int64_t(c1) * h + c1;
            subtract_symmetric_product(tw, pw, xt, h, lp + c1, h, xp + c1, h, tmp);
            if (m > 0) {
                blas::dgemm(blas::Layout::ColMajor, blas::Trans::Yes, blas::Trans::No, tw, pw, m,
                            -1.0, xt + tw, h, lp + w, h, 1.0, xp + c1, h);
                blas::dgemm(blas::Layout::ColMajor, blas::Trans::No, blas::Trans::No, m, pw, tw,
                            -1.0, xt + tw, h, lp + c1, h, 1.0, xp + w, h);
            }
        }
        // Rows below the panel's square: L = X L_pp^-T.
        const int32_t below = h - c1;
        if (below > 0) {
            blas::dtrsm(blas::Layout::ColMajor, blas::Side::Right, blas::Uplo::Lower,
                        blas::Trans::No, blas::Diag::NonUnit, below, pw, 1.0, lp + c0, h,
                        xp + c1, h);
            blas::dgemm(blas::Layout::ColMajor, blas::Trans::Yes, blas::Trans::No, pw, pw, below,
                        1.0, xp + c1, h, lp + c1, h, 0.0, tmp, pw);
            for (int32_t c = 0; c < pw; ++c)
                for (int32_t r = c; r < pw; ++r) xp[int64_t(c) * h + c0 + r] -= tmp[int64_t(c) * pw + r];
        }
        // The panel's square, column by column from its last.
        for (int32_t c = pw - 1; c >= 0; --c) {
            double* xc = xp + int64_t(c) * h + c0;
            const double* lc = lp + int64_t(c) * h + c0;
            for (int32_t j = c + 1; j < pw; ++j) {
                const double* xj = xp + int64_t(j) * h + c0;
                const double lj = lc[j];
                double acc = 2.0 * lj * xj[j];
                for (int32_t k = j + 1; k < pw; ++k) {
                    xc[k] -= lj * xj[k];
                    acc += lc[k] * xj[k];
                }
                xc[j] -= acc;
            }
            const double v = 1.0 / lc[c];
            double d = xc[c];
            for (int32_t r = c + 1; r < pw; ++r) {
                xc[r] *= v;
                d -= lc[r] * xc[r];
            }
            xc[c] = 0.5 * v * d;
        }
        c1 = c0;
    }
    scatter_block(plan, J, fp, x, f);
}

}  // namespace

int32_t sparse_factor_adjoint_supernodal(KorSparseSupernodes* plan, int32_t last, double tolerance,
                                         const int32_t* factor_pattern, const double* factor_values,
                                         double* f) {
    const int32_t* fp = factor_pattern;
    const double* fv = factor_values;
    const int32_t n = fp[0] - 1;
    if (plan == nullptr || plan->n != n) return sparse_factor_adjoint(last, tolerance, fp, fv, f);
    SupernodeIndex index{plan};
    const int32_t top = std::min(last, n - 1);
    for (int32_t J = top >= 0 ? plan->of_column[top] : -1; J >= 0; --J) {
        const int32_t f0 = plan->first[J];
        const int32_t end = std::min(plan->first[J + 1] - 1, top);
        // Whole supernodes with every pivot kept go by blocks.
        bool blocked = end == plan->first[J + 1] - 1 && end - f0 + 1 >= kBlockedWidth;
        for (int32_t c = f0; blocked && c <= end; ++c) blocked = !(fv[c] < tolerance);
        if (blocked) {
            adjoint_supernode(plan, J, fp, fv, f);
            index.current = -1;  // the plan's row map and update buffer were used
            continue;
        }
        for (int32_t i = end; i >= f0; --i)
            if (!(fv[i] < tolerance)) adjoint_column(plan, index, i, fp, fv, f);
    }
    return 0;
}

namespace {

// One column i by the relative indices of its supernode (the plain pass's
// steps 1 to 3).
void tangent_column(KorSparseSupernodes* plan, SupernodeIndex& index, int32_t i, const int32_t* fp,
                    const double* fv, const double* f, double* t, double* a) {
    const int32_t* rel = index.rel();
    const double v = fv[i];
    t[i] = 0.5 * v * t[i];
    a[i] = -2.0 * t[i] * f[i];
    const int32_t b = fp[i];
    const int32_t e = fp[i + 1];
    for (int32_t j = b; j < e; ++j) {
        t[j] = (t[j] - t[i] * fv[j]) * v;
        if (f[j] != 0.0) {
            a[j] = -t[i] * f[j];
            a[i] -= t[j] * f[j];
        }
    }
    const int32_t J = plan->of_column[i];
    const int32_t own = plan->first[J + 1];
    const int32_t* slice = index.prepare(J);
    // Place in J's row list of the entry at pattern position k: k + shift.
    const int32_t shift = i - plan->first[J] + 1 - b;
    for (int32_t j = b; j < e; ++j) {
        const int32_t rj = fp[j];
        const double lj = fv[j], tj = t[j];
        t[rj] -= lj * tj + tj * lj;
        const double d = f[rj];
        if (d != 0.0) {
            a[j] -= tj * d;
            a[j] -= tj * d;
        }
        if (j + 1 == e) break;
        if (rj < own) {
            // r_j is a column of J itself: its rows are J's list, so element
            // (r_k, r_j) lies at a fixed offset from k.
            const int32_t at = fp[rj] - (rj - plan->first[J]) - 1 + shift;
            double* tc = t + at;
            const double* fc = f + at;
            double acc = 0.0;
#pragma GCC ivdep
            for (int32_t k = j + 1; k < e; ++k) {
                tc[k] -= lj * t[k] + tj * fv[k];
                a[k] -= tj * fc[k];
                acc += t[k] * fc[k];
            }
            a[j] -= acc;
            continue;
        }
        const int32_t K = plan->of_column[rj];
        const int32_t base = fp[rj] - (rj - plan->first[K]) - 1;
        double* tc = t + base;
        const double* fc = f + base;
        const int32_t* q = rel + slice[j + shift] + shift;
        double acc = 0.0;
        for (int32_t k = j + 1; k < e; ++k) {
            const int32_t at = q[k];
            tc[at] -= lj * t[k] + tj * fv[k];
            a[k] -= tj * fc[at];
            acc += t[k] * fc[at];
        }
        a[j] -= acc;
    }
}

// Supernode J as dense blocks. The tangent of its trapezoid panel by panel
// from the first: the panel's square column by column, the rows below it from
// X = L L_pp' (dL = (dX - L dL_pp') L_pp^-T), then the change of the trailing
// columns; its ancestors' elements lose the change of L_B L_B'. The products
// with the adjoint come out in closed form: column c of a is -S dL_c, with S
// the adjoint on J's rows made symmetric with its diagonal doubled.
void tangent_supernode(KorSparseSupernodes* plan, int32_t J, const int32_t* fp, const double* fv,
                       const double* f, double* t, double* a) {
    const int32_t f0 = plan->first[J];
    const int32_t w = plan->first[J + 1] - f0;
    const int32_t h = static_cast<int32_t>(plan->row_start[J + 1] - plan->row_start[J]);
    const int32_t m = h - w;
    namespace b = blas;
    constexpr auto kCol = b::Layout::ColMajor;
    double* l = plan->block + plan->value_start[J];
    double* x = plan->panel;
    double* tmp = plan->scratch;
    gather_block(plan, J, fp, fv, l, [&](int32_t c) { return 1.0 / fv[f0 + c]; });
    gather_block(plan, J, fp, t, x, [&](int32_t c) { return t[f0 + c]; });
    for (int32_t c0 = 0; c0 < w; c0 += kAdjointPanel) {
        const int32_t c1 = std::min(w, c0 + kAdjointPanel);
        const int32_t pw = c1 - c0;
        double* lp = l + int64_t(c0) * h;
        double* xp = x + int64_t(c0) * h;
        // Earlier panels' products left values above the square's diagonal.
        for (int32_t c = 1; c < pw; ++c) std::fill(xp + int64_t(c) * h + c0, xp + int64_t(c) * h + c0 + c, 0.0);
        for (int32_t c = 0; c < pw; ++c) {
            double* xc = xp + int64_t(c) * h + c0;
            const double* lc = lp + int64_t(c) * h + c0;
            const double v = fv[f0 + c0 + c];
            xc[c] = 0.5 * v * xc[c];
            for (int32_t r = c + 1; r < pw; ++r) xc[r] = (xc[r] - xc[c] * lc[r]) * v;
            for (int32_t j = c + 1; j < pw; ++j) {
                double* xj = xp + int64_t(j) * h + c0;
                const double lj = lc[j], tj = xc[j];
                for (int32_t k = j; k < pw; ++k) xj[k] -= lj * xc[k] + tj * lc[k];
            }
        }
        const int32_t below = h - c1;
        if (below == 0) continue;
        b::dgemm(kCol, b::Trans::No, b::Trans::Yes, below, pw, pw, -1.0, lp + c1, h, xp + c0, h, 1.0,
                 xp + c1, h);
        b::dtrsm(kCol, b::Side::Right, b::Uplo::Lower, b::Trans::Yes, b::Diag::NonUnit, below, pw,
                 1.0, lp + c0, h, xp + c1, h);
        // The trailing columns, a panel's width at a time, from their
        // diagonal down.
        for (int32_t q0 = c1; q0 < w; q0 += kAdjointPanel) {
            const int32_t qw = std::min(kAdjointPanel, w - q0);
            double* target = x + int64_t(q0) * h + q0;
            b::dgemm(kCol, b::Trans::No, b::Trans::Yes, h - q0, qw, pw, -1.0, xp + q0, h, lp + q0, h,
                     1.0, target, h);
            b::dgemm(kCol, b::Trans::No, b::Trans::Yes, h - q0, qw, pw, -1.0, lp + q0, h, xp + q0, h,
                     1.0, target, h);
        }
    }
    if (m > 0) {
        // The ancestors' elements lose dL_B L_B' + L_B dL_B'.
        double* u = plan->update;
        b::dgemm(kCol, b::Trans::No, b::Trans::Yes, m, m, w, 1.0, x + w, h, l + w, h, 0.0, u, m);
        b::dgemm(kCol, b::Trans::No, b::Trans::Yes, m, m, w, 1.0, l + w, h, x + w, h, 1.0, u, m);
        visit_ancestor_elements(plan, J, fp,
                                [&](int32_t ra, int32_t rb, int64_t at) { t[at] -= u[int64_t(rb) * m + ra]; });
    }
    // S on J's own rows (full, its diagonal doubled) and below them.
    double* s = plan->panel2;
    gather_block(plan, J, fp, f, s, [&](int32_t c) { return 2.0 * f[f0 + c]; });
    for (int32_t c = 0; c < w; ++c)
        for (int32_t r = c + 1; r < w; ++r) s[int64_t(r) * h + c] = s[int64_t(c) * h + r];
    double* g = nullptr;
    if (m > 0) {
        g = gather_ancestor_adjoint(plan, J, fp, f);
        for (int32_t c = 0; c < m; ++c) {
            g[int64_t(c) * m + c] *= 2.0;
            for (int32_t r = c + 1; r < m; ++r) g[int64_t(r) * m + c] = g[int64_t(c) * m + r];
        }
    }
    for (int32_t q0 = 0; q0 < w; q0 += kAdjointPanel) {
        const int32_t qw = std::min(kAdjointPanel, w - q0);
        const double* dq = x + int64_t(q0) * h;  // rows above q0 are zero
        const int32_t depth = w - q0;
        b::dgemm(kCol, b::Trans::No, b::Trans::No, w, qw, depth, -1.0, s + int64_t(q0) * h, h,
                 dq + q0, h, 0.0, tmp, h);
        if (m > 0) {
            b::dgemm(kCol, b::Trans::Yes, b::Trans::No, w, qw, m, -1.0, s + w, h, dq + w, h, 1.0,
                     tmp, h);
            b::dgemm(kCol, b::Trans::No, b::Trans::No, m, qw, depth, -1.0, s + int64_t(q0) * h + w,
                     h, dq + q0, h, 0.0, tmp + w, h);
            b::dgemm(kCol, b::Trans::No, b::Trans::No, m, qw, m, -1.0, g, m, dq + w, h, 1.0, tmp + w,
                     h);
        }
        for (int32_t c = 0; c < qw; ++c) {
            const double* oc = tmp + int64_t(c) * h;
            const int32_t col = q0 + c;
            a[f0 + col] = oc[col];
            std::copy(oc + col + 1, oc + h, a + fp[f0 + col]);
        }
    }
    scatter_block(plan, J, fp, x, t);
}

}  // namespace

int32_t sparse_factor_tangent_supernodal(KorSparseSupernodes* plan, int32_t n, double tolerance,
                                         const int32_t* factor_pattern, const double* factor_values,
                                         const double* f, double* t, double* a) {
    const int32_t* fp = factor_pattern;
    const double* fv = factor_values;
    if (plan == nullptr || plan->n != n)
        return sparse_factor_tangent(n, tolerance, fp, fv, f, t, a);
    SupernodeIndex index{plan};
    for (int32_t J = 0; J < plan->count; ++J) {
        const int32_t f0 = plan->first[J], end = plan->first[J + 1];
        bool blocked = end - f0 >= kBlockedWidth;
        for (int32_t c = f0; blocked && c < end; ++c) blocked = !(fv[c] < tolerance);
        if (blocked) {
            tangent_supernode(plan, J, fp, fv, f, t, a);
            index.current = -1;  // the plan's row map and update buffer were used
            continue;
        }
        for (int32_t i = f0; i < end; ++i)
            if (!(fv[i] < tolerance)) tangent_column(plan, index, i, fp, fv, f, t, a);
    }
    return 0;
}

}  // namespace korvel::matrix
