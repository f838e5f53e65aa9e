// Fast numeric factor: the columns of a factor pattern grouped into
// fundamental supernodes (consecutive columns whose rows nest exactly), each
// factored as one dense trapezoid with level-3 BLAS, updated left-looking from
// its descendants through relative row maps. The result is written back into
// the ordinary factor layout, so every other routine reads it unchanged.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "common/numeric/blas_wrappers.h"
#include "korvel/matrix/sparse_matrix.h"
#include "korvel/matrix/sparse_supernodes_internal.h"

namespace korvel::matrix {

namespace {

namespace blas = ovr::numeric::blas;

constexpr int32_t kPanel = 32;
// Products of fewer multiply-adds than this are done in plain loops.
constexpr int64_t kBlasWork = 8192;

struct Shape {
    int32_t count = 0;
    int64_t rows = 0;
    int64_t values = 0;
    int64_t update = 0;
    int64_t panel = 0;    // largest h x w
    int64_t height = 0;   // largest h
};

// Supernode partition of a factor pattern; fills first (when given).
Shape partition(int32_t n, const int32_t* fp, int32_t* first) {
    Shape s;
    int32_t j = 0;
    while (j < n) {
        int32_t e = j + 1;
        while (e < n) {
            const int32_t len = fp[e - 1 + 1] - fp[e - 1];
            // Column e joins when it is the parent of column e-1 and holds
            // exactly the rows of column e-1 below e.
            if (len == 0 || fp[fp[e - 1]] != e || fp[e + 1] - fp[e] != len - 1) break;
            ++e;
        }
        if (first) first[s.count] = j;
        const int64_t w = e - j;
        const int64_t h = w + (fp[e] - fp[e - 1]);
        s.rows += h;
        s.values += h * w;
        s.update = std::max(s.update, (h - w) * (h - w));
        s.panel = std::max(s.panel, h * w);
        s.height = std::max(s.height, h);
        ++s.count;
        j = e;
    }
    if (first) first[s.count] = n;
    return s;
}

std::size_t align8(std::size_t b) { return (b + 7) & ~std::size_t{7}; }

std::size_t layout_bytes(int32_t n, const Shape& s) {
    std::size_t b = align8(sizeof(KorSparseSupernodes));
    b += align8(sizeof(int32_t) * (s.count + 1));  // first
    b += align8(sizeof(int32_t) * n);              // of_column
    b += sizeof(int64_t) * (s.count + 1) * 2;      // row_start, value_start
    b += align8(sizeof(int32_t) * s.rows);         // rows
    b += sizeof(double) * (s.values + s.update);   // block, update
    b += sizeof(double) * (2 * s.panel + s.height * kAdjointPanel);  // panels, scratch
    b += align8(sizeof(int32_t) * (static_cast<std::size_t>(n) + 3 * s.count + s.height));  // map, lists
    return b;
}

// Right-looking blocked Cholesky of the h x w trapezoid at x (leading dimension
// h). Negligible pivots zero their column; a negative or NaN pivot stops with
// false. last_negligible receives the last negligible column, else -1.
bool factor_trapezoid(double* x, int32_t h, int32_t w, double tolerance, int32_t* last_negligible) {
    *last_negligible = -1;
    for (int32_t c0 = 0; c0 < w; c0 += kPanel) {
        const int32_t c1 = std::min(w, c0 + kPanel);
        for (int32_t c = c0; c < c1; ++c) {
            double* xc = x + static_cast<int64_t>(c) * h;
            for (int32_t k = c0; k < c; ++k) {
                const double* xk = x + static_cast<int64_t>(k) * h;
                const double d = xk[c];
                if (d == 0.0) continue;
                for (int32_t r = c; r < h; ++r) xc[r] -= xk[r] * d;
            }
            const double b = xc[c];
            if (b > tolerance) {
                const double l = std::sqrt(b);
                const double inv = 1.0 / l;
                xc[c] = l;
                for (int32_t r = c + 1; r < h; ++r) xc[r] *= inv;
            } else if (b < -tolerance || std::isnan(b)) {
                return false;
            } else {
                for (int32_t r = c; r < h; ++r) xc[r] = 0.0;
                *last_negligible = c;
            }
        }
        if (c1 >= w) break;
        const int32_t pw = c1 - c0;
        double* panel = x + static_cast<int64_t>(c0) * h;
        double* trail = x + static_cast<int64_t>(c1) * h + c1;
        const int32_t tw = w - c1;
        blas::dsyrk(blas::Layout::ColMajor, blas::Uplo::Lower, blas::Trans::No, tw, pw, -1.0,
                    panel + c1, h, 1.0, trail, h);
        if (h > w)
            blas::dgemm(blas::Layout::ColMajor, blas::Trans::No, blas::Trans::Yes, h - w, tw, pw,
                        -1.0, panel + w, h, panel + c1, h, 1.0, trail + (w - c1), h);
    }
    return true;
}

void link(KorSparseSupernodes* p, int32_t k, int32_t target) {
    p->list_next[k] = p->list_head[target];
    p->list_head[target] = k;
}

// Subtract the contribution of descendant k to supernode j.
void update_from(KorSparseSupernodes* p, int32_t k, int32_t j) {
    const int32_t f = p->first[j];
    const int32_t l = p->first[j + 1];
    const int64_t hj = p->row_start[j + 1] - p->row_start[j];
    double* xj = p->block + p->value_start[j];
    const int32_t* rk = p->rows + p->row_start[k];
    const int32_t hk = static_cast<int32_t>(p->row_start[k + 1] - p->row_start[k]);
    const int32_t wk = p->first[k + 1] - p->first[k];
    const double* xk = p->block + p->value_start[k];
    const int32_t top = p->cursor[k];
    int32_t q = top;
    while (q < hk && rk[q] < l) ++q;
    const int32_t kc = q - top;  // columns of j touched
    const int32_t m = hk - top;  // rows of the product
    // The places in j's rows of k's rows from top on, once for all columns:
    // both lists ascend, so when the last lies m - 1 after the first they
    // are consecutive and the columns are subtracted as they stand.
    int32_t* rel = p->relative;
    for (int32_t ii = 0; ii < m; ++ii) rel[ii] = p->map[rk[top + ii]];
    const bool consecutive = rel[m - 1] - rel[0] == m - 1;
    if (static_cast<int64_t>(m) * kc * wk < kBlasWork) {
        for (int32_t jj = 0; jj < kc; ++jj) {
            double* col = xj + static_cast<int64_t>(rk[top + jj] - f) * hj;
            for (int32_t ii = jj; ii < m; ++ii) {
                double s = 0.0;
                for (int32_t t = 0; t < wk; ++t)
                    s += xk[top + ii + static_cast<int64_t>(t) * hk] *
                         xk[top + jj + static_cast<int64_t>(t) * hk];
                col[rel[ii]] -= s;
            }
        }
    } else {
        double* c = p->update;
        const double* a = xk + top;
        blas::dsyrk(blas::Layout::ColMajor, blas::Uplo::Lower, blas::Trans::No, kc, wk, 1.0, a, hk,
                    0.0, c, m);
        if (m > kc)
            blas::dgemm(blas::Layout::ColMajor, blas::Trans::No, blas::Trans::Yes, m - kc, kc, wk,
                        1.0, a + kc, hk, a, hk, 0.0, c + kc, m);
        for (int32_t jj = 0; jj < kc; ++jj) {
            double* col = xj + static_cast<int64_t>(rk[top + jj] - f) * hj;
            const double* cc = c + static_cast<int64_t>(jj) * m;
            if (consecutive) {
                double* to = col + rel[0];
                for (int32_t ii = jj; ii < m; ++ii) to[ii] -= cc[ii];
            } else {
                for (int32_t ii = jj; ii < m; ++ii) col[rel[ii]] -= cc[ii];
            }
        }
    }
    p->cursor[k] = q;
    if (q < hk) link(p, k, p->of_column[rk[q]]);
}

// Position of row t in factor column c (rows ascending), or -1.
int32_t find_sorted(const int32_t* fp, int32_t c, int32_t t) {
    const int32_t* b = fp + fp[c];
    const int32_t* e = fp + fp[c + 1];
    const int32_t* it = std::lower_bound(b, e, t);
    return (it != e && *it == t) ? static_cast<int32_t>(it - fp) : -1;
}

}  // namespace

int32_t sparse_supernode_partition(int32_t n, const int32_t* factor_pattern, int32_t* first) {
    return n > 0 ? partition(n, factor_pattern, first).count : 0;
}

std::size_t sparse_supernodes_bytes(int32_t n, const int32_t* factor_pattern) {
    if (n <= 0) return align8(sizeof(KorSparseSupernodes));
    return layout_bytes(n, partition(n, factor_pattern, nullptr));
}

KorSparseSupernodes* sparse_supernodes_build(int32_t n, const int32_t* factor_pattern, void* memory,
                                             std::size_t bytes) {
    const int32_t* fp = factor_pattern;
    const Shape s = n > 0 ? partition(n, fp, nullptr) : Shape{};
    if (memory == nullptr ||
        bytes < (n > 0 ? layout_bytes(n, s) : align8(sizeof(KorSparseSupernodes))))
        return nullptr;
    char* at = static_cast<char*>(memory);
    auto take = [&](std::size_t b) {
        char* r = at;
        at += align8(b);
        return r;
    };
    auto* p = new (take(sizeof(KorSparseSupernodes))) KorSparseSupernodes{};
    p->n = n;
    p->count = s.count;
    if (n <= 0) return p;
    p->first = reinterpret_cast<int32_t*>(take(sizeof(int32_t) * (s.count + 1)));
    p->of_column = reinterpret_cast<int32_t*>(take(sizeof(int32_t) * n));
    p->row_start = reinterpret_cast<int64_t*>(take(sizeof(int64_t) * (s.count + 1)));
    p->value_start = reinterpret_cast<int64_t*>(take(sizeof(int64_t) * (s.count + 1)));
    p->rows = reinterpret_cast<int32_t*>(take(sizeof(int32_t) * s.rows));
    p->block = reinterpret_cast<double*>(take(sizeof(double) * s.values));
    p->update = reinterpret_cast<double*>(take(sizeof(double) * s.update));
    p->update_doubles = s.update;
    p->panel = reinterpret_cast<double*>(take(sizeof(double) * s.panel));
    p->panel2 = reinterpret_cast<double*>(take(sizeof(double) * s.panel));
    p->scratch = reinterpret_cast<double*>(take(sizeof(double) * s.height * kAdjointPanel));
    p->map = reinterpret_cast<int32_t*>(
        take(sizeof(int32_t) * (static_cast<std::size_t>(n) + 3 * s.count + s.height)));
    p->list_head = p->map + n;
    p->list_next = p->list_head + s.count;
    p->cursor = p->list_next + s.count;
    p->relative = p->cursor + s.count;
    partition(n, fp, p->first);
    int64_t rpos = 0, vpos = 0;
    for (int32_t j = 0; j < s.count; ++j) {
        const int32_t f = p->first[j], l = p->first[j + 1];
        for (int32_t c = f; c < l; ++c) p->of_column[c] = j;
        p->row_start[j] = rpos;
        p->value_start[j] = vpos;
        for (int32_t c = f; c < l; ++c) p->rows[rpos++] = c;
        for (int32_t k = fp[l - 1]; k < fp[l]; ++k) p->rows[rpos++] = fp[k];
        const int64_t h = rpos - p->row_start[j];
        vpos += h * (l - f);
    }
    p->row_start[s.count] = rpos;
    p->value_start[s.count] = vpos;
    return p;
}

int32_t sparse_supernodes_count(const KorSparseSupernodes* plan) { return plan ? plan->count : 0; }

void sparse_advise_large_pages(void* block, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kLarge = std::uintptr_t{1} << 21;
    if (block == nullptr || bytes < 2 * kLarge) return;
    const std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(block) + kLarge - 1) & ~(kLarge - 1);
    const std::uintptr_t e = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kLarge - 1);
    if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

int64_t sparse_relaxed_pattern(int32_t n, const int32_t* factor_pattern, double zero_fraction,
                               int32_t* out, int64_t room) {
    const int32_t* fp = factor_pattern;
    if (n <= 0) {
        if (out != nullptr && room >= 1) out[0] = 1;
        return 1;
    }
    std::vector<int32_t> first(static_cast<std::size_t>(n) + 1);
    const int32_t count = partition(n, fp, first.data()).count;
    auto below = [&](int32_t c) { return int64_t(fp[c + 1] - fp[c]); };
    auto parent = [&](int32_t c) { return below(c) > 0 ? fp[fp[c]] : n; };
    // Runs of supernodes [first[j], last + 1), grown from the last supernode
    // backwards: the supernode before a run joins it when the run's last
    // column is an ancestor of its columns (then the rows of that column hold
    // every row below the run of all of them, and the padded pattern is
    // closed) and the padded run keeps enough true entries.
    std::vector<int32_t> end(static_cast<std::size_t>(n));  // last column + 1 of each column's run
    int32_t run_first = n, run_end = n;
    int64_t held = 0;  // true entries of the run (off the diagonal)
    auto close = [&]() {
        for (int32_t c = run_first; c < run_end; ++c) end[size_t(c)] = run_end;
    };
    for (int32_t j = count - 1; j >= 0; --j) {
        const int32_t f = first[j], l = first[j + 1];
        int64_t own = 0;
        for (int32_t c = f; c < l; ++c) own += below(c);
        bool join = run_end > l;
        if (join) {
            // Climb from the supernode's last column: the run is reached
            // through its columns, or the parent lies beyond it.
            int32_t c = l - 1;
            while (c < run_first) c = parent(c);
            join = c < run_end;
        }
        if (join) {
            // Padded: column c holds the columns after it in the run and the
            // rows of the run's last column.
            const int64_t w = run_end - f;
            const int64_t padded = w * (w - 1) / 2 + w * below(run_end - 1);
            join = double(padded - held - own) <= zero_fraction * double(padded);
        }
        if (!join) {
            close();
            run_end = l;
            held = 0;
        }
        run_first = f;
        held += own;
    }
    close();
    int64_t length = int64_t(n) + 1;
    for (int32_t c = 0; c < n; ++c) {
        const int32_t e = end[size_t(c)];
        length += (e - 1 - c) + below(e - 1);
    }
    if (out == nullptr || room < length) return length;
    int64_t at = int64_t(n) + 1;
    out[0] = n + 1;
    for (int32_t c = 0; c < n; ++c) {
        const int32_t e = end[size_t(c)];
        for (int32_t r = c + 1; r < e; ++r) out[at++] = r;
        for (int32_t k = fp[e - 1]; k < fp[e]; ++k) out[at++] = fp[k];
        out[c + 1] = static_cast<int32_t>(at);
    }
    return length;
}

int32_t sparse_numeric_factor_supernodal(KorSparseSupernodes* plan, int32_t scatter, int32_t n,
                                         double tolerance, const int32_t* pattern,
                                         const int32_t* factor_pattern, const int32_t* position,
                                         int32_t* cursor, const double* values,
                                         double* factor_values, double* work) {
    if (n <= 0) return 0;
    const int32_t* fp = factor_pattern;
    double* fv = factor_values;
    if (scatter) {
        for (int32_t k = 0; k < fp[n]; ++k) fv[k] = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t s = position[i];
            fv[s] = values[i];
            for (int32_t k = pattern[i]; k < pattern[i + 1]; ++k) {
                const int32_t pr = position[pattern[k]];
                const int32_t at = find_sorted(fp, std::min(s, pr), std::max(s, pr));
                if (at >= 0) fv[at] = values[k];
            }
        }
    }
    KorSparseSupernodes* p = plan;
    if (p == nullptr || p->n != n)
        return sparse_numeric_factor(0, n, tolerance, pattern, fp, position, cursor, values, fv,
                                     work);
    for (int32_t j = 0; j < p->count; ++j) p->list_head[j] = -1;
    int32_t result = 0;
    for (int32_t j = 0; j < p->count; ++j) {
        const int32_t f = p->first[j], l = p->first[j + 1];
        const int32_t w = l - f;
        const int32_t* rj = p->rows + p->row_start[j];
        const int32_t h = static_cast<int32_t>(p->row_start[j + 1] - p->row_start[j]);
        double* x = p->block + p->value_start[j];
        std::memset(x, 0, sizeof(double) * static_cast<std::size_t>(h) * w);
        for (int32_t i = 0; i < h; ++i) p->map[rj[i]] = i;
        for (int32_t c = 0; c < w; ++c) {
            double* xc = x + static_cast<int64_t>(c) * h;
            xc[c] = fv[f + c];
            for (int32_t k = fp[f + c]; k < fp[f + c + 1]; ++k) xc[p->map[fp[k]]] = fv[k];
        }
        for (int32_t k = p->list_head[j]; k >= 0;) {
            const int32_t next = p->list_next[k];
            update_from(p, k, j);
            k = next;
        }
        int32_t negligible = -1;
        if (!factor_trapezoid(x, h, w, tolerance, &negligible)) {
            // A negative or NaN pivot: the plain factor, from the scattered
            // values still in place, gives the code and the values.
            return sparse_numeric_factor(0, n, tolerance, pattern, fp, position, cursor, values, fv,
                                         work);
        }
        if (negligible >= 0) result = f + negligible + 1;
        p->cursor[j] = w;
        if (h > w) link(p, j, p->of_column[rj[w]]);
    }
    for (int32_t j = 0; j < p->count; ++j) {
        const int32_t f = p->first[j], l = p->first[j + 1];
        const int32_t h = static_cast<int32_t>(p->row_start[j + 1] - p->row_start[j]);
        const double* x = p->block + p->value_start[j];
        for (int32_t c = 0; c < l - f; ++c) {
            const double* xc = x + static_cast<int64_t>(c) * h;
            fv[f + c] = xc[c] > 0.0 ? 1.0 / xc[c] : 0.0;
            double* out = fv + fp[f + c];
            const int32_t len = fp[f + c + 1] - fp[f + c];
            for (int32_t t = 0; t < len; ++t) out[t] = xc[c + 1 + t];
        }
    }
    return result;
}

}  // namespace korvel::matrix
