// Entry points of the neighbours the covariance routines call, in one table:
// the threaded packed sweep and the threaded packed Cholesky of the matrix
// library, the level texts of an effect, the table layer, and the stop of the
// step with a catalogue message; tests may replace any entry.
#pragma once

#include <cstdint>

#include "korvel/covariance/kor_cov_records.h"

namespace ovr::effects {
struct ModelDesc;
}

// Arguments of a message that stops the step (those its text takes).
struct KorCovMessageArgs {
    double g[2];
    std::int32_t i;
    const char* text;  // a name (length text_length) and a fixed text
    std::int32_t text_length;
    const char* option;
};

struct KorCovServices {
    // (ctx, A, first, count, n, pivots, work, saved diagonal, tolerance,
    //  &log-determinant, mode) -> pivots taken.
    std::int32_t (*sweep_packed_threaded)(KorFitContext*, double*, std::int32_t, std::int32_t,
                                          std::int32_t, char*, double*, double*, double, double*,
                                          std::int32_t);
    // (ctx, A, n, &rank or null, pivots or null, &log-determinant or null);
    // the result is not tested.
    std::int32_t (*packed_cholesky)(KorFitContext*, double*, std::int32_t, std::int32_t*, char*,
                                    double*);
    // (buffer, size, model, effect, level, 0) -> length.
    std::int32_t (*effect_level_label)(char*, std::int32_t, const ovr::effects::ModelDesc*, std::int32_t,
                                       std::int32_t, std::int32_t);
    // The table layer: (writer, title, title length, name, properties).
    void (*tbl_new_table)(void*, const char*, std::int32_t, const char*, std::int32_t);
    // (writer, buffer, header message, name).
    void (*tbl_add_num_column)(void*, double*, std::int32_t, const char*);
    // (writer, buffer, header text or null, length or message, message argument, name, template).
    void (*tbl_add_num_column_t)(void*, double*, const char*, std::int32_t, std::int32_t,
                                 const char*, const char*);
    void (*tbl_end_columns)(void*);
    void (*tbl_bind_template)(void*, const char*);
    void (*tbl_emit_row)(void*);
    void (*tbl_close_table)(void*);
    // Formats catalogue-337 message `number` with a counted text into buffer;
    // returns the length written.
    std::int32_t (*format_message)(char*, std::int32_t, std::int32_t, std::int32_t, const char*);
    // Work storage of the tables: (bytes) -> block (a null block stops the
    // step with 1016); (block) releases it.
    void* (*allocate)(std::int64_t);
    void (*release)(void*);
    // Issues message 337/number with its arguments and ends the step with
    // status; does not return.
    void (*stop)(std::int32_t number, std::int32_t status, const KorCovMessageArgs*);
};

// The table in use.
KorCovServices* kor_cov_services();

// The neighbours' own routines.
KorCovServices kor_cov_default_services();

// Catalogue-337 numbers the covariance routines issue.
inline constexpr std::int32_t kMsgGdataMissingVariable = 90;
inline constexpr std::int32_t kMsgNotNumeric = 140;
inline constexpr std::int32_t kMsgLdataMissingVariable = 143;
inline constexpr std::int32_t kMsgEstimateMissing = 151;
inline constexpr std::int32_t kMsgCannotPrepare = 152;
inline constexpr std::int32_t kMsgTooFewObservations = 154;
inline constexpr std::int32_t kMsgMissingValue = 155;
inline constexpr std::int32_t kMsgSizeBytes = 349;
inline constexpr std::int32_t kMsgSizeCount = 351;
inline constexpr std::int32_t kMsgMaternFailed = 913;
inline constexpr std::int32_t kStatusError = 1012;
inline constexpr std::int32_t kStatusNoMemory = 1016;

// Stops the step with 337/349 (status 1016) when n(n+1)/2 in doubles exceeds
// the largest 32-bit count.
void kor_cov_check_packed_size(double n, std::int32_t status);
