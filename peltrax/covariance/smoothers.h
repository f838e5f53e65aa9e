// Radial smoothers and P-splines: the radial kernel and the basis transform
// of the knots (the symmetric inverse square root of the knots' kernel
// matrix), and the P-spline knot vector, difference penalty and transform.
#pragma once

#include <cstdint>

#include "peltrax/covariance/cov_records.h"

namespace ovr::peltrax {

inline constexpr int32_t kMsgSmootherSvdFailed = 601;
inline constexpr int32_t kMsgPenaltyEigenFailed = 578;
inline constexpr int32_t kResultWorkFailed = 37;

// The fields of an RSMOOTH statement that the kernel and the transform read
// and write.
struct RadialSmootherSettings {
    int32_t nvars;  // d
    double order;   // m (> d / 2)
    uint8_t no_log_term;
    uint8_t print_tree;   // the kdTree table after a k-d tree selection
    uint8_t print_knots;  // the KnotInfo table
    int32_t knot_count;       // K
    double* knots;            // K rows of d values
    double* basis_transform;  // packed K(K+1)/2, written
    int64_t column_offset;    // first column of the statement in the smoother row
    // The k-d tree of the knots (no nodes for other selections): per node
    // the split coordinate (-1 terminal), the children and the split value.
    int32_t tree_nodes;
    int32_t* tree_coord;
    int32_t* tree_left;
    int32_t* tree_right;
    double* tree_value;
    const char* const* names;  // the statement's effect names, d of them
    // The KnotInfo column headers: each variable's label, or its name.
    const char* const* headers;
};

struct PSplineSettings {
    double lower;
    double upper;
    double max_condition;
    int32_t interior_knots;    // R
    int32_t basis_columns;     // L = S + R + 1
    int32_t random_columns;    // n
    int32_t knot_count;        // b = R + S + max(S, 1)
    int32_t degree;            // S
    int32_t difference_order;  // t
    int32_t penalty_kind;      // 1 to 5
    int64_t column_offset;
    uint8_t print_knots;
    uint8_t eigen_warned;
    double* basis_transform;  // L x n by rows, written
    double* knots;            // b values, written
    double* scratch;
    const char* name;    // the variable's name
    const char* header;  // its label, or its name
};

// The radial kernel of a squared distance s: r^(2m-d) (with ln r for even d
// unless no_log_term), 0 below the tolerance.
double radial_kernel(double s, double w, bool log_term, double tol);
// T = Omega^(-1/2) of the knots' kernel matrix, packed; 0 or 37 (839/601
// when the singular value decomposition fails).
int32_t radial_basis_transform(PelCovContext* ctx, RadialSmootherSettings* sm);

// The knot vector over [lower, upper] into sm->knots (b values).
void pspline_knots(PelCovContext* ctx, PSplineSettings* sm, double lower, double upper);
// The difference matrix D (n x L by rows) of the smoother's kind and order.
void pspline_difference_matrix(const PSplineSettings* sm, double* D);
// The basis transform from the penalty; 0 (kind 3 whose largest eigenvalue
// cannot be computed: 839/578 once per statement, the penalty unridged).
int32_t pspline_basis_transform(PelCovContext* ctx, PSplineSettings* sm);

// The design row of an RSMOOTH (25) or PSPLINE (28) statement at the point
// whose coordinates (one value for PSPLINE) are the first entries of row;
// the row is written over them: K values, or the P-spline's random columns.
// A P-spline point outside the knot range gives zeros. ctx may be null (the
// default tolerance). Returns 0.
int32_t smoother_design_row(PelCovContext* ctx, const RandomEffectRecord* rec, double* row);

}  // namespace ovr::peltrax
