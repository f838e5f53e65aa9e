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

// The sorted values of the spline variables that need percentile knots. Sweep 1
// writes each variable's values (8 bytes, followed with a FREQ variable by the
// frequency, 8 bytes) to a utility file and the host's sort writes them in
// ascending order to a second file, so the values never have to fit in memory.
// The knot placement reads the sorted files; the files are closed with the record.
struct SortedValueFiles {
    int32_t status = 0;                  // of the last utility-file request
    std::vector<int32_t> variables;      // continuous index of each marked variable
    std::vector<int32_t> ordinal;        // per continuous variable: its marked ordinal or -1
    std::vector<HostUtilFile*> unsorted; // per marked variable
    std::vector<HostUtilFile*> sorted;   // per marked variable
    double observations = 0;
    double frequencyTotal = 0;  // 0 without a FREQ variable
    bool withFreq = false;

    // With FREQ the pairs of a sorted file are read in sequence; the position,
    // the running frequency sum and the last pair read carry over from one knot
    // to the next of the same variable.
    struct Cursor {
        int64_t read = 0;   // pairs read so far
        double run = 0;     // their frequency sum
        double value = 0;   // the last pair read
        double frequency = 0;
        std::vector<double> block;  // pairs read ahead
        size_t next = 0;            // next pair of the block
    };
    std::vector<Cursor> cursors;

    SortedValueFiles() = default;
    SortedValueFiles(const SortedValueFiles&) = delete;
    SortedValueFiles& operator=(const SortedValueFiles&) = delete;
    ~SortedValueFiles() { close(); }
    void close();
    // The value at 1-based position k of a marked variable's sorted values, each
    // value counted by its frequency; positions beyond the ends give the first or
    // the last value. NaN after a failed read (status then holds the host's result).
    double value_at(int32_t ordinal, double k);
};

int32_t levelization_data_pass(LevelContext* ctx);

// Percentile knot for fraction q of one marked variable (type-2 quantile of the
// values, each value counted by its frequency).
double percentile_knot(SortedValueFiles& files, int32_t ordinal, double q);

// Places the knots of a spline and sets its column count; 0 done, 1 knot error.
int32_t place_spline_knots(ConstructedVar* spline, ModelDesc* model, SortedValueFiles& files);

}  // namespace ovr::levelize
