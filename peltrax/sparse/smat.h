// The PELTRAX matrix library: general, symmetric and diagonal matrices in
// per-row tree storage (compressed rows once a symmetric matrix is assembled) or
// dense arrays, with a minimum-degree ordering, a sparse LDL' factorisation
// whose rejected pivots give a generalised inverse, solves, traces and products.
//
// Every operation returns a status (0 success, 1 a matrix without type, 101 to
// 124 errors, see the kSmat* codes) or, for those returning a double, the
// ordinary missing value on failure. Arrays come from each matrix's own host
// pool; an allocation the host cannot serve ends the step with 1016.
//
// The ordering, symbolic, numeric and solve loops use no threads, no BLAS and
// no reassociated sums: the order, the rejected pivots and every bit of the
// factor are the same on every machine.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"
#include "common/host/avl_tree.h"

namespace ovr::peltrax {

// Type codes.
inline constexpr int16_t kSmatEmpty = 1;
inline constexpr int16_t kSmatGeneral = 2;
inline constexpr int16_t kSmatSymmetric = 3;
inline constexpr int16_t kSmatDiagonal = 6;
// Storage kinds.
inline constexpr int16_t kSmatKindNone = 1;
inline constexpr int16_t kSmatTreeRows = 21;
inline constexpr int16_t kSmatByColumns = 22;
inline constexpr int16_t kSmatByRows = 23;
// Layouts of smat_to_array.
inline constexpr int32_t kSmatUpperByRows = 0;
inline constexpr int32_t kSmatUpperByColumns = 1;
inline constexpr int32_t kSmatFull = 2;

// Statuses.
inline constexpr int32_t kSmatOk = 0;
inline constexpr int32_t kSmatNoType = 1;
inline constexpr int32_t kSmatNoPool = 101;
inline constexpr int32_t kSmatWrongState = 102;
inline constexpr int32_t kSmatNotDefinite = 103;
inline constexpr int32_t kSmatOutOfRange = 104;
inline constexpr int32_t kSmatTooMany = 105;
inline constexpr int32_t kSmatDuplicate = 106;
inline constexpr int32_t kSmatTypeMismatch = 110;
inline constexpr int32_t kSmatNotSquare = 111;
inline constexpr int32_t kSmatKindUnsupported = 112;
inline constexpr int32_t kSmatNotAssembled = 113;
inline constexpr int32_t kSmatKindNotAllowed = 116;
inline constexpr int32_t kSmatBadPosition = 117;
inline constexpr int32_t kSmatRenumbered = 118;
inline constexpr int32_t kSmatNotOpen = 119;
inline constexpr int32_t kSmatDimensions = 121;
inline constexpr int32_t kSmatBadSize = 122;
inline constexpr int32_t kSmatUnsupported = 124;

inline constexpr double kSmatDefaultTolerance = 1.110223024625157e-12;  // 10000 * 2^-53
inline constexpr double kSmatDropTolerance = 1.491668147e-154;
inline constexpr double kSmatNegativePivot = -0.0001;
inline constexpr int32_t kSmatNodeSize = 40;
inline constexpr int32_t kSmatNodesPerRow = 20;

struct SMatrixSettings {
    void* owner_data;
    double screen_tolerance;
    double spare_tolerance;
    double pivot_tolerance;
    double drop_tolerance;
};

// The element node of every row tree.
struct TreeEntryNode {
    AvlNode avl;
    int32_t column;
    double value;
};
static_assert(offsetof(TreeEntryNode, column) == 24);
static_assert(sizeof(TreeEntryNode) == kSmatNodeSize);
inline constexpr int32_t kSmatKeyOffset = static_cast<int32_t>(offsetof(TreeEntryNode, column));

// Allocated zero-filled by the caller. Node-block sizes are 64-bit: a block of
// 20 nodes per row passes 2^31 bytes from 2,684,355 rows on.
struct SMatrix {
    SMatrixSettings* settings;
    HostPool* pool;
    HostPool* build_pool;
    TreeEntryNode* spare_node;
    char* next_node;
    int32_t rows;
    int32_t columns;
    int32_t entry_count;
    int32_t nonsingular_count;
    int32_t node_size;
    int32_t nodes_per_block;
    int64_t block_bytes;
    int64_t block_used;
    int16_t type;
    int16_t kind;
    int16_t state;
    int16_t definite;
    double log_det;
    double dense_count;
    union {
        AvlNode** row_trees;  // general tree rows
        double* values;       // column-wise, row-wise, diagonal
        int32_t work_capacity;  // symmetric tree rows: cells of work
    };
    union {
        int32_t* row_start;   // symmetric tree rows
        double* factor_copy;  // column-wise, row-wise, diagonal
    };
    union {
        int32_t* col_index;   // symmetric tree rows
        uint8_t owns_values;  // column-wise, row-wise, diagonal
    };
    int32_t* order;
    int32_t* inverse_order;
    int32_t ints_per_cell;
    double* entry_value;
    void* work;
    int32_t* subscript_start;
    int32_t* factor_start;
    int32_t* subscripts;
    double* solve_work;
    double* pivot_inverse;
    double* factor_values;
    AvlNode** build_trees;
    // Dense symmetric kinds: the generalised inverse formed by smat_solve, beside
    // the factor; inverse_formed is cleared by sizing and element entry.
    double* dense_inverse;
    uint8_t inverse_formed;
};

int32_t smat_settings_init(SMatrixSettings* settings, void* owner_data);
int32_t smat_create(SMatrixSettings* settings, SMatrix* m, int32_t type, int32_t kind);
int32_t smat_set_size(SMatrix* m, int32_t rows, int32_t columns);
int32_t smat_free(SMatrix* m);

int32_t smat_set_element(SMatrix* m, int32_t row, int32_t column, double value, int32_t add);
int32_t smat_assemble(SMatrix* m, double tolerance);

double smat_get_element(const SMatrix* m, int32_t row, int32_t column);
int32_t smat_to_array(const SMatrix* m, double* out, int32_t layout);
int32_t smat_copy(SMatrix* source, SMatrix* target, int32_t values_only);
int32_t smat_convert(SMatrix* source, SMatrix* target, int32_t keep_open);

int32_t smat_is_diagonal(const SMatrix* m, double tolerance);
double smat_trace_product(SMatrix* a, SMatrix* b);
double smat_trace_inv_product(SMatrix* a, SMatrix* b, int32_t first);

int32_t smat_order(SMatrix* m);
int32_t smat_permute(SMatrix* m);
int32_t smat_symbolic(SMatrix* m);
int32_t smat_factor(SMatrix* m);
double smat_log_det(SMatrix* m);

// Refactoring with new values (symmetric compressed kind). An assembled
// matrix holds entry_count values; smat_entry_positions gives the row and
// column (row <= column) of each in the matrix's current layout (ask once
// smat_factor has ordered it). smat_refactor takes a value per position in
// that layout and factors again with the ordering and symbolic factor kept.
int32_t smat_entry_positions(const SMatrix* m, int32_t* rows, int32_t* columns);
int32_t smat_refactor(SMatrix* m, const double* values);

int32_t smat_solve(SMatrix* m, const double* b, double* x, int32_t nrhs);
// The entries of the inverse on the pattern of the factor (symmetric
// compressed kind, factored, every pivot taken): visit(row, column, value)
// for the diagonal and each lower entry of the factor's pattern, rows and
// columns in the matrix's own numbering. The pattern holds the matrix's own
// entries, so these are every entry of the inverse that a trace against a
// matrix of that pattern reads. kSmatOk, or a state or pool status.
int32_t smat_selected_inverse(SMatrix* m, void (*visit)(void* data, int32_t row, int32_t column, double value),
                              void* data);
int32_t smat_solve_factored(SMatrix* m, const double* b, double* x, int32_t nrhs);

int32_t smat_get_row(const SMatrix* m, int32_t row, double* dst, int32_t start);
int32_t smat_get_diagonal(const SMatrix* m, double* dst, int32_t first, int32_t last);

int32_t smat_congruence(SMatrix* m, SMatrix* b, SMatrix* c, int32_t accumulate);
int32_t smat_congruence_packed(const SMatrix* m, const double* b, double* out, int32_t count,
                               int32_t start, int32_t end);
int32_t smat_range_product(const SMatrix* a, const double* x, double* y, int32_t row_first,
                           int32_t row_last, int32_t col_first, int32_t col_last, int32_t count,
                           int32_t accumulate);
int32_t smat_add_scaled(SMatrix* c, SMatrix* b, double a);
int32_t smat_add_outer(SMatrix* c, const double* x, const int32_t* positions, int32_t n, double a);

// Packed Cholesky with rank detection and, for mode 0 (and every mode below 6
// but 5), the generalised inverse in place; mode 5 factors only; mode 6 and
// above invert a factor from mode 5. Kind 23: upper triangle by rows, any other:
// lower triangle by rows. Returns 0 or 103.
int32_t dense_factor_invert(double* values, int32_t n, double* log_det, int32_t* nonsingular_count,
                            int32_t mode, double tolerance, int32_t kind, int16_t* definite);

}  // namespace ovr::peltrax
