// What covariance structures read from outside the model's design: the
// coordinates of TYPE=SP (per level of a G-side effect, per row of the loaded
// subject on the R side) and the coefficient matrices of TYPE=LIN from the
// LDATA= data set.
#pragma once

#include <cstdint>
#include <vector>

#include "peltrax/covariance/cov_records.h"
#include "peltrax/covariance/smoothers.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/level_coords.h"

namespace ovr::peltrax {

struct RandomEffectsSetup;

// The coordinates of one SP statement.
struct CoordinateSource {
    RandomEffectRecord* record;  // the statement's closing record
    int32_t statement;
    int32_t count;               // coordinates per row
    const int32_t* at;           // their positions among the continuous values
    uint8_t r_side;
    int32_t row_offset;          // R side: first coordinate among a row's R-side coordinates
};

// A record of `count` doubles bound to the variables `vars` of an option's
// data set (LDATA=, KNOTMETHOD=), the data set rewound for reading it
// observation by observation. A data set that cannot be readied ends the
// step after 839/92 naming the option.
void* open_variable_record(PelFitContext* ctx, HostDataSet* ds, const int32_t* vars, int32_t count,
                           const char* option);

// The coefficient matrices of a TYPE=LIN statement of order m with q
// matrices, read from its LDATA= data set into packed lower triangles (null
// for m = 0). A layout or data-set fault ends the step; a missing Parm, Row
// or Col in an observation stops the reading, raises the status and gives
// null (the group is not fitted).
double** read_ldata_matrices(PelFitContext* ctx, HostDataSet* ds, int32_t m, int32_t q);

// The knots of an RSMOOTH statement over the used observations of the group
// (the k-d tree, the equally spaced grid or the knot data set of its
// options) and their basis transform; `vars` are the positions of its d
// variables among the continuous values, `names` their names. Null after
// the failure's message, with the group's status raised (it is skipped).
RadialSmootherSettings* build_radial_knots(PelFitContext* ctx, GroupData* d, const RandomStatement& rs,
                                           const int32_t* vars, int32_t dims, const char* const* names);

// The smallest and largest distance between two distinct points of an
// SP(LEAR) statement over the whole group, kept as its records' lear_range:
// R side, the rows of each subject (`points` holds the coordinates of every
// used record); G side, the levels of the effect. 1 when the index file
// cannot be read.
int32_t lear_distance_range(PelFitContext* ctx, GroupData* d, const RandomEffectRecord* records,
                            const CoordinateSource& src, const std::vector<double>& points);

// The coordinates of the levels of the G-side SP statements (one work record
// per statement, `work_statement` its statement) from one pass over the
// group's used records, each level by its statement's rule: the first, the
// last or the mean of its observations' coordinate values. The pass's
// scratch (the value counts of the mean rule) comes from a host pool named
// "WORKPOOL", made for the pass and destroyed before it returns; a pool or
// an allocation that fails ends the step (1016). 0, or 1 when a record
// cannot be read.
int32_t create_work_pool(PelFitContext* ctx, GroupData* d, RandomEffectsSetup* s, LevelCoordWork* work,
                         const int32_t* work_statement, int32_t count);

// The coordinate sources of the group's SP statements, and the G-side
// coordinates of every level from the used observations by the statement's
// rule (first, last or mean of the level's observations). 0; 1 when the
// work file cannot be read.
int32_t attach_coordinates(PelFitContext* ctx, GroupData* d, RandomEffectsSetup* s);

// R-side values of one data work-file record: `width` values (the GROUP=
// levels, the row's position in its subject, the SP coordinates) into out.
void record_coordinates(const PelFitContext* ctx, const RandomEffectsSetup* s, const double* record,
                        int32_t position, double* out);

// Points each R-side SP record at its coordinate rows in `rows` (capacity
// rows of the width of every R-side source, the sources one after another)
// and copies the subject's n rows of per-row coordinates `packed` (width
// each) there.
void place_row_coordinates(const RandomEffectsSetup* s, int64_t capacity, const double* packed, int64_t n,
                           double* rows);

}  // namespace ovr::peltrax
