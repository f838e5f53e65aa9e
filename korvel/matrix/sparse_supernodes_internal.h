// The supernode plan of a factor pattern, shared by the supernodal factor and
// the supernodal adjoint passes.
#pragma once

#include <cstdint>

namespace korvel::matrix {

// Supernode s holds columns first[s] .. first[s+1]-1; its row list starts with
// those columns, and column c of it has exactly the rows of the list after c.
struct KorSparseSupernodes {
    int32_t n;
    int32_t count;         // S
    int32_t* first;        // S + 1: first column of each supernode
    int32_t* of_column;    // n: supernode of each column
    int64_t* row_start;    // S + 1: start of each supernode's row list
    int32_t* rows;         // own columns first, then the rows below
    int64_t* value_start;  // S + 1: start of each dense block (h x w, column-major)
    double* block;         // the dense blocks
    double* update;        // product buffer of one descendant update
    int64_t update_doubles;
    double* panel;         // one supernode's adjoint block (largest h x w)
    double* panel2;        // a second such block
    double* scratch;       // products of the blocked adjoint (largest h x kAdjointPanel)
    int32_t* map;        // n: row -> place in the current supernode's rows
    int32_t* list_head;  // S: descendants waiting to update a supernode
    int32_t* list_next;  // S
    int32_t* cursor;     // S: first row of a supernode not yet used for updates
    int32_t* relative;   // largest h: places in the updated supernode of one update's rows
};

// Column width of the panels of the blocked adjoint.
constexpr int32_t kAdjointPanel = 48;

// The fundamental supernodes of a factor pattern: their count S, and (when
// first is given) their first columns in first[0..S], first[S] = n.
int32_t sparse_supernode_partition(int32_t n, const int32_t* factor_pattern, int32_t* first);

}  // namespace korvel::matrix
