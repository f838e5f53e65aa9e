// The data pass for constructed variables: sorted values for percentile knots,
// polynomial statistics, LAG subject tables, MULTIMEMBER unions, and the column
// counts and value buffers of every constructed variable.
#pragma once

#include <cstdint>
#include <vector>

#include "common/levelize/level_context.h"

namespace ovr::levelize {

// Results of levelization_data_pass.
inline constexpr int32_t kPassOk = 0;
inline constexpr int32_t kPassNoObservations = 3;
inline constexpr int32_t kPassPolynomialError = 4;
inline constexpr int32_t kPassLagError = 5;

// The sorted values of the spline variables that need percentile knots.
struct SortedValueFiles {
    std::vector<int32_t> variables;           // continuous index of each marked variable
    std::vector<int32_t> ordinal;             // per continuous variable: its marked ordinal or -1
    std::vector<std::vector<double>> values;  // per marked variable, ascending
    std::vector<std::vector<double>> frequencies;  // with FREQ: per value
    double observations = 0;
    double frequencyTotal = 0;  // 0 without a FREQ variable
    bool withFreq = false;
};

int32_t levelization_data_pass(LevelContext* ctx);

// Percentile knot for fraction q of one marked variable (type-2 quantile of the
// values, each value counted by its frequency).
double percentile_knot(const SortedValueFiles& files, int32_t ordinal, double q);

// Places the knots of a spline and sets its column count; 0 done, 1 knot error.
int32_t place_spline_knots(ConstructedVar* spline, ModelDesc* model, const SortedValueFiles& files);

}  // namespace ovr::levelize
