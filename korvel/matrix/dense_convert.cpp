/*
 * Moves a dense column-major matrix between full, packed and tiled layouts inside the same array,
 * and supplies the small copy, mirror, clear and update loops that work on blocks. Compacting
 * conversions walk the columns upwards and expanding ones walk them downwards, so data still to be
 * read is not overwritten. The tiled conversions also gather one panel at a time in the caller's
 * scratch, because a panel's elements change order. Nothing is kept between calls, and offsets are
 * formed in 64 bits.
 */
#include "korvel/matrix/dense_convert.h"

#include <cstring>

namespace {

// Width of the tile that starts at e: b, or what is left of n for the last one. With n 5 and b 2
// the widths are 2, 2 and 1.
int32_t width(int32_t n, int32_t b, int32_t e) { return n - e < b ? n - e : b; }

}  // namespace

void full_to_row_panels(int32_t n, int32_t b, double* a, int32_t* length, double* scratch) {
    if (n < 1 || b < 1) {
        if (length) *length = 0;
        return;
    }
    int64_t pos = 0;
    // Each panel is shorter than the full columns it replaces, so writing it ends before the next
    // panel's first source element. With n 5 and b 2 the panels take 10, 6 and 1 doubles and start
    // at 0, 10 and 16.
    for (int32_t e = 0; e < n; e += b) {
        const int32_t wt = width(n, b, e);
        const int64_t cols = n - e;
        for (int64_t c = 0; c < cols; ++c)
            for (int32_t k = 0; k < wt; ++k)
                scratch[k + c * wt] = c >= k ? a[(e + c) + int64_t(e + k) * n] : 0.0;
        std::memmove(a + pos, scratch, size_t(wt * cols) * sizeof(double));
        pos += wt * cols;
    }
    if (length) *length = int32_t(pos);
}

void row_panels_to_full(int32_t n, int32_t b, double* a, double* scratch) {
    if (n < 1 || b < 1) return;
    // Panel starts, then the panels from the last to the first through the
    // scratch (every destination lies at or after the panel's own start).
    const int32_t panels = (n + b - 1) / b;
    for (int32_t t = panels - 1; t >= 0; --t) {
        const int64_t e = int64_t(t) * b;
        // Closed form of the running position used by the forward conversion: with n 5 and b 2,
        // panel 2 has e = 4 and starts at 20 - 4 = 16.
        const int64_t start = e * n - int64_t(b) * e * (t - 1) / 2;
        const int32_t wt = width(n, b, int32_t(e));
        const int64_t cols = n - e;
        std::memcpy(scratch, a + start, size_t(wt * cols) * sizeof(double));
        // Only rows e and below are written, so elements above the diagonal tile keep leftover
        // packed data.
        for (int32_t k = 0; k < wt; ++k)
            for (int64_t r = e; r < n; ++r) a[r + (e + k) * n] = scratch[k + (r - e) * wt];
    }
}

void full_to_packed(int32_t n, int32_t lower, double* a) {
    // Column 0 is already in place. Ascending order is required because each column moves towards
    // the front: with n 4 and the lower form, column 2 moves from offset 10 to 7.
    for (int64_t j = 1; j < n; ++j) {
        if (lower)
            std::memmove(a + j * n - j * (j - 1) / 2, a + j + j * n, size_t(n - j) * sizeof(double));
        else
            std::memmove(a + j * (j + 1) / 2, a + j * n, size_t(j + 1) * sizeof(double));
    }
}

void packed_to_full(int32_t n, int32_t lower, double* a) {
    // The reverse moves go towards the back, so the last column must leave first or its packed
    // data would be overwritten.
    for (int64_t j = n - 1; j >= 1; --j) {
        if (lower)
            std::memmove(a + j + j * n, a + j * n - j * (j - 1) / 2, size_t(n - j) * sizeof(double));
        else
            std::memmove(a + j * n, a + j * (j + 1) / 2, size_t(j + 1) * sizeof(double));
    }
}

void full_to_column_tiles(int32_t n, int32_t b, double* a, int32_t* length, double* scratch) {
    if (n < 1 || b < 1) {
        if (length) *length = 0;
        return;
    }
    int64_t pos = 0;
    for (int32_t e = 0; e < n; e += b) {
        const int32_t wt = width(n, b, e);
        int64_t s = 0;
        for (int32_t k = 0; k < wt; ++k)
            for (int32_t r = 0; r < wt; ++r) scratch[s++] = a[(e + r) + int64_t(e + k) * n];
        // Each tile below is stored contiguously with its own height as leading dimension, unlike
        // the row panels, where one panel is a single run of rows.
        for (int32_t u = e + wt; u < n; u += b) {
            const int32_t ht = width(n, b, u);
            for (int32_t k = 0; k < wt; ++k)
                for (int32_t r = 0; r < ht; ++r) scratch[s++] = a[(u + r) + int64_t(e + k) * n];
        }
        std::memmove(a + pos, scratch, size_t(s) * sizeof(double));
        pos += s;
    }
    if (length) *length = int32_t(pos);
}

void mirror_upper_to_lower(int32_t n, double* a, int32_t ld) {
    for (int64_t j = 1; j < n; ++j)
        for (int64_t i = 0; i < j; ++i) a[j + i * ld] = a[i + j * ld];
}

void mirror_lower_to_upper(int32_t n, double* a, int32_t ld) {
    for (int64_t j = 1; j < n; ++j)
        for (int64_t i = 0; i < j; ++i) a[i + j * ld] = a[j + i * ld];
}

void copy_block(int32_t m, int32_t n, const double* src, int32_t src_ld, double* dst, int32_t dst_ld) {
    // A negative m would turn into a huge byte count in the size_t cast.
    if (m < 1) return;
    for (int64_t j = 0; j < n; ++j)
        std::memcpy(dst + j * dst_ld, src + j * src_ld, size_t(m) * sizeof(double));
}

void copy_block_transposed(int32_t m, int32_t n, const double* src, int32_t src_ld, double* dst,
                           int32_t dst_ld) {
    for (int64_t j = 0; j < n; ++j)
        for (int64_t i = 0; i < m; ++i) dst[j + i * dst_ld] = src[i + j * src_ld];
}

void copy_lower_triangle(int32_t n, const double* src, int32_t src_ld, double* dst, int32_t dst_ld) {
    for (int64_t j = 0; j < n; ++j)
        std::memcpy(dst + j + j * dst_ld, src + j + j * src_ld, size_t(n - j) * sizeof(double));
}

void copy_upper_triangle(int32_t n, const double* src, int32_t src_ld, double* dst, int32_t dst_ld) {
    for (int64_t j = 0; j < n; ++j)
        std::memcpy(dst + j * dst_ld, src + j * src_ld, size_t(j + 1) * sizeof(double));
}

void set_identity(int32_t n, double* a, int32_t ld) {
    for (int64_t j = 0; j < n; ++j) {
        std::memset(a + j * ld, 0, size_t(n) * sizeof(double));
        a[j + j * ld] = 1.0;
    }
}

void zero_block(int32_t m, int32_t n, double* a, int32_t ld) {
    if (m < 1) return;
    for (int64_t j = 0; j < n; ++j) std::memset(a + j * ld, 0, size_t(m) * sizeof(double));
}

void subtract_block(int32_t m, int32_t n, const double* a, int32_t a_ld, double* b, int32_t b_ld) {
    for (int64_t j = 0; j < n; ++j)
        for (int64_t i = 0; i < m; ++i) b[i + j * b_ld] -= a[i + j * a_ld];
}

void lower_rank1_update(int32_t n, double x, double* v, double* a, int32_t ld) {
    for (int64_t j = 0; j < n; ++j) {
        const double f = x * v[j];
        for (int64_t i = j; i < n; ++i) a[i + j * ld] -= f * v[i];
    }
    // v is scaled only after the update, which needs the old values. With x 0.5 and v 2 the
    // element drops by 2 and v becomes 1.
    for (int64_t i = 0; i < n; ++i) v[i] *= x;
}
