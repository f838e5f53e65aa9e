// Starting values of the PARMS statement: its values (one value per
// covariance parameter, or one parenthesized list per parameter whose every
// combination is a point) or the points of its PDATA= data set. When there
// is more than one point, the objective is evaluated at each, the points are
// listed in the ParmSearch table, and the fit starts from the best.
#pragma once

#include <cstdint>

struct KorEstimationState;
struct KorFitContext;
namespace ovr::abi {
struct StatementNode;
}

// The points of one PARMS statement, `m` values each, stored point after
// point in `values` (pool memory of the estimation).
struct KorParmsPoints {
    int32_t m = 0;
    int64_t count = 0;
    double* values = nullptr;
    uint8_t* missing = nullptr;  // per point: some value is missing (not evaluated)
};

// The points of the statement's values: a plain list gives one point, the
// parenthesized lists give their cartesian product in odometer order (the
// last parameter fastest). Lists whose number differs from m issue 337/162
// and end the step with 1012. Returns false when the statement has no values.
bool kor_parms_statement_points(KorEstimationState* s, const ovr::abi::StatementNode* node,
                                int32_t m, KorParmsPoints* out);

// The points of a PDATA= data set: the variables CovP1 .. CovPm give one
// point per record; else a variable Estimate (or Est) gives m records per
// point. Messages: 337/160 (neither layout), 140 (not numeric), 152 (cannot
// be read) end the step with 1012; 156 notes a point with a missing value;
// a data set without a complete point (153, or 166 inside a point) returns
// false.
bool kor_parms_data_points(KorEstimationState* s, void* data_set, int32_t m, KorParmsPoints* out);

// Evaluates the objective at every point (the search leaves the fit's
// flags as it found them), writes the ParmSearch table unless `noprint`,
// and returns the best point (the last of equal ones), or null with
// message 337/171 when no point gives a usable objective. With `profile`
// a point's values fix the ratios of the parameters to the residual
// variance, and the residual variance is the one that maximises the
// likelihood at those ratios (the Variance column shows it); the point
// returned is the profiled one.
const double* kor_parms_search(KorEstimationState* s, KorFitContext* ctx, const KorParmsPoints& points,
                               bool noprint, bool profile);

// The point with its residual variance profiled out: the objective at the
// point gives r'V^-1 r, whose ratio to the objective's N turns the given
// residual variance into the best one at the same ratios; the scale
// parameters are rescaled with it. False (the point unchanged) when the
// point has no usable objective or no positive residual variance.
bool kor_profile_residual(KorEstimationState* s, double* point);
// The same for the fit's single starting point, evaluated as a trial point
// of the search (the fit's flags are left as they were).
bool kor_profile_start(KorEstimationState* s, double* point);
