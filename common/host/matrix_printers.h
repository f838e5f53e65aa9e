// Debug printers of packed and dense matrices and of vectors, shared by both
// procedures. They write to the host log (each element as " %10.6f ") and
// return nothing.
#pragma once

#include <cstdint>

// "label =" then the packed symmetric matrix of order n as a full square,
// one log line per row, each row indented by five blanks.
void print_packed_full(const char* label, const double* packed, int32_t n);
// "label =" then a dense matrix stored by rows, one log line per row,
// indented as above.
void print_dense_labeled(const char* label, const double* matrix, int32_t rows, int32_t columns);
// One log line: "label =" followed by the n values.
void print_vector_labeled(const char* label, const double* vector, int32_t n);

// Ruled forms: a rule line, the values, a rule line, as one bracketed block
// of log lines; each value written with the caller's element format (for
// example "%-6g "). print_packed_lower writes the packed lower triangle of
// len stored values row by row (the largest whole triangle that len holds);
// print_row_blocks writes count rows of n values (empty lines when n is 0).
// Both return 0.
int32_t print_packed_lower(const char* element_format, const double* packed, int64_t len);
int32_t print_row_blocks(const char* element_format, const double* values, int32_t count,
                         int32_t n);

// The line the printers write for n values (for callers that gather text):
// " %10.6f " per value, appended to out (capacity bytes, always terminated).
// Returns the length of out afterwards.
int64_t format_matrix_values(char* out, int64_t capacity, const double* values, int64_t n,
                             int64_t stride);
