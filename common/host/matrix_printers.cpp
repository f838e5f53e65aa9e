/*
 * Formats matrices and vectors as text lines and sends them to the host log. The labelled printers
 * go through format_matrix_values with a fixed element format; the ruled ones go through
 * log_formatted_row with the caller's format and bracket their lines with hostLogBlockMode calls.
 * Each line of values is built whole in a local buffer sized by the number of values, and text
 * that would not fit is cut off.
 */
#include "common/host/matrix_printers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/host/abi/service_stubs.h"

namespace {

// The log line of one row of a labelled matrix: five blanks, then the
// values; formatted here so that the host sees one counted text.
void log_row(const double* values, int64_t n, int64_t stride) {
    std::vector<char> line(static_cast<std::size_t>(n) * 24 + 6);
    // Copies the terminator too, since format_matrix_values appends at the end of the string it
    // finds.
    std::memcpy(line.data(), "     ", 6);
    const int64_t length =
        format_matrix_values(line.data(), static_cast<int64_t>(line.size()), values, n, stride);
    hostLogPrintf("%*s", static_cast<int32_t>(length), line.data());
}

}  // namespace

int64_t format_matrix_values(char* out, int64_t capacity, const double* values, int64_t n,
                             int64_t stride) {
    if (capacity <= 0) return 0;
    int64_t length = static_cast<int64_t>(std::strlen(out));
    for (int64_t i = 0; i < n && length + 1 < capacity; ++i) {
        const int written = std::snprintf(out + length, static_cast<std::size_t>(capacity - length),
                                          " %10.6f ", values[i * stride]);
        if (written < 0) break;
        length += written;
        // snprintf returns the full length even when it cuts the text. With capacity 20, two
        // 12-character values add up to 24, which is set back to 19 and ends the loop.
        if (length >= capacity) length = capacity - 1;
    }
    out[length] = '\0';
    return length;
}

void print_packed_full(const char* label, const double* packed, int32_t n) {
    hostLogPrintf("%s =", label);
    std::vector<double> row(n > 0 ? static_cast<std::size_t>(n) : 1);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            // The lower triangle is stored by rows, so element (1, 2) is read as (2, 1) at 2 * 3 /
            // 2 + 1 = 4.
            const int64_t r = i >= j ? i : j;
            const int64_t c = i >= j ? j : i;
            row[static_cast<std::size_t>(j)] = packed[r * (r + 1) / 2 + c];
        }
        log_row(row.data(), n, 1);
    }
}

void print_dense_labeled(const char* label, const double* matrix, int32_t rows, int32_t columns) {
    hostLogPrintf("%s =", label);
    // The row index is widened before the multiplication, so the offset of a large matrix does not
    // overflow 32 bits.
    for (int32_t i = 0; i < rows; ++i)
        log_row(matrix + static_cast<int64_t>(i) * columns, columns, 1);
}

void print_vector_labeled(const char* label, const double* vector, int32_t n) {
    std::vector<char> line(static_cast<std::size_t>(n > 0 ? n : 0) * 24 + 1);
    line[0] = '\0';
    const int64_t length =
        format_matrix_values(line.data(), static_cast<int64_t>(line.size()), vector, n, 1);
    hostLogPrintf("%s =%*s", label, static_cast<int32_t>(length), line.data());
}

namespace {

constexpr const char* kRule =
    " -------------------------------------------------------------------- ";

// One ruled line: a blank, then the values with the caller's format.
void log_formatted_row(const char* format, const double* values, int64_t n) {
    std::vector<char> line(static_cast<std::size_t>(n) * 40 + 2);
    line[0] = ' ';
    std::size_t length = 1;
    // Each call passes a single double, so the format must take exactly that.
    for (int64_t i = 0; i < n; ++i) {
        const int written =
            std::snprintf(line.data() + length, line.size() - length, format, values[i]);
        if (written < 0) break;
        length = std::min(line.size() - 1, length + static_cast<std::size_t>(written));
    }
    line[length] = '\0';
    hostLogPrintf("%s", line.data());
}

}  // namespace

int32_t print_packed_lower(const char* element_format, const double* packed, int64_t len) {
    // Inverts len = n(n + 1) / 2 and rounds down: 6 gives (7 - 1) / 2 = 3, and 7 also gives 3,
    // leaving the last value unprinted.
    const int64_t n =
        len > 0
            ? static_cast<int64_t>((std::sqrt(8.0 * static_cast<double>(len) + 1.0) - 1.0) * 0.5)
            : 0;
    hostLogBlockMode(0, -1);
    hostLogPrintf("%s", kRule);
    // Row i follows the i(i + 1) / 2 values of the rows above it: row 2 starts at index 3.
    for (int64_t i = 0; i < n; ++i)
        log_formatted_row(element_format, packed + i * (i + 1) / 2, i + 1);
    hostLogPrintf("%s", kRule);
    hostLogBlockMode(0, 0);
    return 0;
}

int32_t print_row_blocks(const char* element_format, const double* values, int32_t count,
                         int32_t n) {
    hostLogBlockMode(0, -1);
    hostLogPrintf("%s", kRule);
    for (int32_t i = 0; i < count; ++i) {
        if (n > 0)
            log_formatted_row(element_format, values + static_cast<int64_t>(i) * n, n);
        else
            hostLogPrintf("%s", "");
    }
    hostLogPrintf("%s", kRule);
    hostLogBlockMode(0, 0);
    return 0;
}
