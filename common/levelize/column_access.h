// Random access to the columns of an input held in memory: the raw values of a
// variable for a run of observations, and the formatted value of a CLASS
// variable at one observation. A source that offers it lets the level-table
// pass read whole blocks of observations, and lets its workers read disjoint
// ranges themselves instead of the main thread reading every observation.
#pragma once

#include <cstdint>

#include "common/levelize/model_desc.h"

namespace ovr::levelize {

// Rows are the observations the context's callbacks deliver after a rewind,
// numbered from 0. Every routine answers false when it cannot serve the
// variable, and must be safe to call from several threads at once.
struct ColumnAccess {
    void* state = nullptr;
    int64_t rows = 0;
    // The raw numeric values of a variable for rows first .. first + count - 1.
    bool (*numbers)(void* state, const HostVarDescriptor* var, int64_t first, int32_t count,
                    double* out) = nullptr;
    // The raw character values, each blank-padded or cut to width, row after row.
    bool (*texts)(void* state, const HostVarDescriptor* var, int64_t first, int32_t count,
                  char* out, int32_t width) = nullptr;
    // The formatted value of a CLASS variable at a row, as the "c" letter of the
    // observation-values callback delivers it (width bytes, blank-padded).
    bool (*formatted)(void* state, const ModelVarEntry& entry, int64_t row, char* out,
                      int32_t width) = nullptr;
};

}  // namespace ovr::levelize
