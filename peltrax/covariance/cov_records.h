// The records the PELTRAX covariance structures read and write: the
// covariance fields of a RANDOM statement's effect record, the covariance
// settings and scratch of the fit (a sub-record of the fit context), and the
// Matern cache of an SP(MAT) record.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"
#include "common/host/avl_tree.h"

namespace ovr::peltrax {

// Covariance type codes of the TYPE= option.
enum CovType : int32_t {
    kCovVC = 1,
    kCovCS = 2,
    kCovUN = 3,
    kCovAR1 = 4,
    kCovARH1 = 5,
    kCovTOEP = 6,
    kCovSP = 7,
    kCovARMA11 = 13,
    kCovFA = 14,
    kCovLIN = 15,
    kCovHF = 16,
    kCovCSH = 17,
    kCovTOEPH = 18,
    kCovARMAH11 = 19,
    kCovANTE1 = 20,
    kCovUNR = 21,
    kCovUNxAR1 = 22,
    kCovUNxCS = 23,
    kCovUNxUN = 24,
    kCovRSMOOTH = 25,
    kCovCHOL = 27,
    kCovPSPLINE = 28,
};

// Spatial kinds of SP (the record's band field).
enum SpatialKind : int32_t {
    kSpPOW = 1,
    kSpSPH = 2,
    kSpEXP = 3,
    kSpGAU = 4,
    kSpLIN = 5,
    kSpLINL = 6,
    kSpPOWA = 8,
    kSpEXPA = 9,
    kSpMAT = 10,
    kSpLEAR = 11,
    kSpEXPGA = 12,
    kSpGAUGA = 13,
    kSpSPHGA = 14,
};

inline constexpr int32_t kNoBand = 2147483647;
// A scaled SP(SPH) distance below this counts as a coincident pair.
inline constexpr double kSphZero = 1.110223024625157e-16;
// The default covariance tolerance and its lower limit.
inline constexpr double kCovTolDefault = 1.110223024625157e-12;
inline constexpr double kCovTolMin = 1.110223024625157e-16;
// Scaled Matern distances below this are evaluated at it.
inline constexpr double kMaternMinScaled = 1e-7;

struct MaternCache;
struct RadialSmootherSettings;
struct PSplineSettings;

// The Matern correlation and its derivatives in range a and smoothness nu.
struct MaternResult {
    double value;
    double d_nu, d_a;
    double d_nu_nu, d_a_nu, d_a_a;
};

// One node of the Matern cache, sized by the order it holds: the header and
// key always, then 1, 3 or 6 values.
struct MaternCacheNode {
    AvlNode links;
    int16_t order;
    double key[2];     // smoothness, scaled distance
    double values[6];  // M; dM/dnu, dM/dx; d2M/dnu2, d2M/dnu dx, d2M/dx2
};

struct MaternCache {
    uint8_t enabled;
    uint8_t reset_needed;
    int64_t bytes_used;
    int64_t capacity;
    int32_t last_node_size;
    double* last_params;  // (range, smoothness) per GROUP= level
    AvlNode* root;
    int64_t nodes;        // nodes in the tree
    HostPool* node_pool;  // nodes come from here (the fit's pool when null)
    MaternResult result;  // the result of the last successful call
};

// The covariance fields of one effect record of a RANDOM statement. The
// records of one statement share the statement's values; the last record of
// the statement carries its G stores.
struct RandomEffectRecord {
    int32_t type;          // CovType
    int32_t band;          // band q, factors q, LIN matrices, or spatial kind
    int32_t order;         // block order n
    int32_t fa_diagonal;   // FA family: 0, 1 or n diagonal values
    uint8_t has_variance;  // leading-variance flag
    uint8_t r_side;
    uint8_t opens_statement;
    uint8_t closes_statement;
    uint8_t diagonal;     // the G store holds only the diagonal
    int32_t coord_count;  // SP: coordinates per row
    int32_t factor_a;     // direct products: orders of the two factors
    int32_t factor_b;
    uint8_t factor_a_fastest;  // the first factor's level runs fastest in the rows
    const double* coords;               // SP: rows of coord_count doubles
    const double* const* lin_matrices;  // LIN: packed n(n+1)/2 per matrix
    MaternCache* matern;
    const double* lear_range;  // SP(LEAR): dmin, dmax
    double coord_spread;       // SP: diagonal of the box the data's coordinates span
    // G side.
    int32_t store_order;         // h
    int32_t struct_order;        // ns
    int32_t group_count;         // ng
    int32_t param_count;         // over every group
    int32_t first_param;         // offset in the covariance-parameter vector
    int32_t replicates_subject;  // replicates with a SUBJECT= effect
    int32_t replicates_none;     // replicates without one
    const int32_t* vc_rows;      // VC: cumulative rows of the statement's effects (opening record)
    double* g_primary;
    double* g_secondary;
    // Smoother statements.
    RadialSmootherSettings* radial;
    PSplineSettings* pspline;
    // R side, for the loaded subject.
    int32_t r_block_count;  // blocks of the subject (sizes below when 2 or more)
    const int32_t* r_block_sizes;
    const int32_t* row_group;     // GROUP= level per row, null without GROUP=
    const int32_t* row_position;  // level of the record's effect per row
    // The block of each row when the blocks are levels read with the rows
    // (null: the blocks above); rows of different blocks do not covary.
    const int32_t* row_block;
};

// A correlation structure of the R side (no variance of its own: the scale
// is profiled or the rows carry their own variances) has a unit diagonal,
// which is the scale's. Several of them on the same rows share that one
// unit: the units past the first that their sum puts on R's diagonal, to be
// taken off again (0 with one such structure or none).
inline int32_t shared_unit_diagonals(const RandomEffectRecord* records, int32_t count) {
    int32_t units = 0;
    for (int32_t r = 0; r < count; ++r) {
        const RandomEffectRecord& rec = records[r];
        const bool correlation = rec.type == kCovCS || rec.type == kCovAR1 || rec.type == kCovTOEP ||
                                 rec.type == kCovSP || rec.type == kCovARMA11;
        if (rec.r_side && rec.closes_statement && !rec.has_variance && correlation) ++units;
    }
    return units > 1 ? units - 1 : 0;
}

// Whether rows a and b of the loaded subject lie in one block of the record.
inline bool same_row_block(const RandomEffectRecord& rec, int64_t a, int64_t b) {
    return rec.row_block == nullptr || rec.row_block[a] == rec.row_block[b];
}

struct CovWorkspace;

// The utility-file services the covariance routines use (the host's by
// default; tests install fakes).
struct CovFileOps {
    int32_t (*create)(HostUtilFile** file, const UtilFileSpec* spec, int64_t zero);
    int32_t (*seek)(HostUtilFile* file, double offset);
    int32_t (*read)(HostUtilFile* file, void* buffer, int64_t bytes);
    int32_t (*write)(HostUtilFile* file, const void* buffer, int64_t bytes);
};

// Classes of a covariance parameter that are not a structure's own.
inline constexpr int32_t kParmResidual = 1;
inline constexpr int32_t kParmScale = 26;

// One covariance parameter, in the order of the covariance-parameter vector.
struct CovParmDescriptor {
    CovParmDescriptor* next;
    CovParmDescriptor* previous;
    int32_t slice_index;         // index within its record's parameter slice
    int32_t group;               // GROUP= level
    int32_t position;            // index in the covariance-parameter vector
    int32_t param_class;         // the type code, kParmResidual or kParmScale
    RandomEffectRecord* record;  // the statement's first record; null for Residual and Scale
    const char* label;           // "CovParm" text, 16 characters at most
    uint8_t r_side;              // an R-side parameter (Residual and Scale too)
    uint8_t variance;            // the parameter is a variance
    uint8_t profiled;            // the residual variance the fit profiles out
    int32_t scale_type;          // follows phi: 0 not, 1 proportionally, 2 as its root
};

// The covariance settings and scratch of one fit. One per fit context, used
// by one thread.
struct PelCovContext {
    uint8_t starting;   // starting values are being computed
    uint8_t no_second;  // second derivatives are suppressed
    int32_t debug_level;
    double tol;           // covariance tolerance
    double tol_chol;      // Cholesky tolerance
    double floor;         // variance floor
    double* powa_log;     // scratch of at least c doubles (SP(POWA))
    HostPool* pool;       // the procedure pool
    HostPool* long_pool;  // the long-lived pool: bases kept over a BY group
    // Issues a message of the procedure's catalogue without arguments; null
    // issues it through the host.
    void (*message)(int32_t number);
    // Ends the step with the status; never returns in the procedure. Null
    // ends it through the host.
    void (*stop)(int32_t status);

    // The model.
    RandomEffectRecord* records;
    int32_t record_count;
    const double* params;        // the covariance-parameter vector
    int32_t q;                   // random-effect columns per subject
    int32_t largest_subject;     // rows of the largest subject
    uint8_t has_subject_effect;  // replicate counts of models with SUBJECT=
    uint8_t r_side;              // R-side structures are filled
    uint8_t g_diag_option;
    uint8_t g_diag_result;  // written by build_g
    uint8_t all_diagonal;   // every G structure is diagonal
    char* pivot_mask;       // q characters
    uint8_t* zero_derivative;
    // The subject's random-effects block of the joint equations (caller's
    // storage): W (q(q+1)/2), its cross-products with the fixed-effect columns
    // (q x fixed_columns by rows) and with the response (q).
    double* random_block;
    double* random_cross_x;
    double* random_cross_y;
    int32_t fixed_columns;  // per covariance parameter: its derivative block is all 0
    CovWorkspace* ws;

    // The loaded subject.
    int32_t current_subject;
    int32_t subject_obs_count;
    const double* row_pseudo_scale;
    const double* row_phi_term;  // half the scale derivative of the variance over the variance
    // With several scales added to the rows' variances, each row's scale
    // (-1 none); a Scale parameter differentiates its own rows only. Null
    // with one scale.
    const int32_t* row_scale_index;
    // Each row's second derivative of its variance in its added scale (a
    // beta's 1 / (1 + k) is not linear); null when every one is linear.
    const double* row_scale_curvature;
    // Loads subject a into the fields above (the data pass's loader).
    void (*load_subject)(PelCovContext* ctx, int32_t a);
    // Blocked subjects: a subject is read as a sequence of sub-subject
    // blocks. subject_block_list gives the count of subject a's blocks,
    // select_subject_block loads block b into the fields above and gives its
    // observation count. block_mode is set while a walk assembles a subject.
    uint8_t blocked;
    uint8_t block_mode;
    int32_t subject_total_rows;  // observations of the whole blocked subject
    int32_t largest_block;
    int32_t current_block;
    int64_t block_start_row;
    int32_t (*subject_block_list)(PelCovContext* ctx, int32_t a);
    int32_t (*select_subject_block)(PelCovContext* ctx, int32_t b);
    // R kept for the derivative passes: the keep-R flag, the file "UTRMAT  "
    // and the (subject, block) whose R it holds (-1 before the first).
    uint8_t keep_r;
    HostUtilFile* r_file;
    int32_t r_file_subject;
    int32_t r_file_block;
    const CovFileOps* file_ops;  // null: the host's
    // The scale: the current scale value, the scale-vector flag and the
    // tolerance of a scale at or below the variance floor.
    double scale;
    // Multinomial responses: the category count (0 otherwise), the category
    // probabilities (categories - 1 per observation) and the cumulative-link,
    // WEIGHT and method settings that choose the block.
    int32_t categories;
    const double* row_mean;
    uint8_t cumulative;
    uint8_t weighted;
    int32_t method;
    uint8_t scale_vector;
    // Per-observation scale of the OUTPUT variances: the number of
    // distribution scale parameters, the fit's distribution and link codes,
    // how R is blocked, the profiled residual scale and the residual-parameter
    // mode; set_distribution_scale sets `scale` for a distribution code.
    int32_t dist_scale_count;
    int32_t dist;
    int32_t link;
    int32_t block_mode_kind;
    double profiled_scale;
    int32_t residual_mode;
    void (*set_distribution_scale)(PelCovContext* ctx, int32_t dist);
    uint8_t nonpositive_scale_ok;
};

}  // namespace ovr::peltrax
