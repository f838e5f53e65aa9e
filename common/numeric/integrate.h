// Adaptive integration of a scalar function over a finite interval: 15-point
// Gauss-Kronrod pieces after a cubic change of variable that vanishes at the ends of
// each transform interval (so end-point singularities are never evaluated), the piece
// with the largest error bisected first.
#pragma once

#include <cstdint>

namespace ovr::numeric {

using ScalarFunction = double (*)(double x, void* data);

// One table entry: lower end, upper end, error estimate (positive: may still be
// bisected; zero or negative: finished), integral, transform interval D < E.
inline constexpr int kPieceFields = 6;
inline constexpr int kPieceLower = 0;
inline constexpr int kPieceUpper = 1;
inline constexpr int kPieceError = 2;
inline constexpr int kPieceIntegral = 3;
inline constexpr int kPieceD = 4;
inline constexpr int kPieceE = 5;
// Scratch doubles after the entries.
inline constexpr int kPieceScratch = 16;

// Table size in doubles for a given limit of pieces.
constexpr int integrate_table_size(int limit) { return kPieceFields * limit + kPieceScratch; }

// Statuses: 0 both tolerances met, 1 only the absolute, 2 only the relative, 3 neither
// (these four describe which bound held when the loop stopped); 4 too many bisections
// that did not reduce the error; 5 no free entry; 6 a piece too small to split still
// has too large an error; 7 bad arguments; 8 breakpoints that do not span [a, b].
inline constexpr std::int32_t kIntegrateBisectionsFailed = 4;
inline constexpr std::int32_t kIntegrateTableFull = 5;
inline constexpr std::int32_t kIntegratePieceTooSmall = 6;
inline constexpr std::int32_t kIntegrateBadArguments = 7;
inline constexpr std::int32_t kIntegrateBadBreakpoints = 8;

// pieces: in, 1 to start from [a, b] halved, or the number of caller-given pieces whose
// pieces + 1 breakpoints are in the lower-end fields of entries 0 .. pieces; out, the
// pieces used. restart != 0 continues from the result, error and table of an earlier
// call. table holds integrate_table_size(limit) doubles.
std::int32_t integrate_adaptive(ScalarFunction f, void* data, double a, double b, double tolerance,
                                double* result, double* error, std::int32_t* pieces,
                                std::int32_t restart, double* table, std::int32_t limit,
                                double* minimum, double* maximum, std::int32_t* evaluations);

// One piece [lower, upper] with transform interval (d, e); minimum and maximum of the
// raw function values are updated.
void gauss_kronrod15_mapped(ScalarFunction f, void* data, double lower, double upper, double d,
                            double e, double* result, double* error, double* abs_integral,
                            double* spread, double* minimum, double* maximum, double* scratch);

}  // namespace ovr::numeric
