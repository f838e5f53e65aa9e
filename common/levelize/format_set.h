// Format sets: the host formats of a list of data-set variables, prepared once
// and applied by several worker threads at once, each through a reader of its
// own (the threaded level-table build formats raw CLASS values this way).
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"

namespace ovr::levelize {

struct FormatSet;

// One reader per thread: the raw value to format goes in `number` or, for a
// character variable, into rawBuffer with rawLength; format_class_value leaves
// the text at `output` (outputLength bytes).
struct FormatReader {
    char* output;  // the formatted-text area: rawBuffer + largestRawLength
    int32_t outputLength;
    double number;           // raw numeric value
    char* rawBuffer;         // largestRawLength + largestWidth bytes
    int32_t rawLength;       // raw character length
    char* workBuffer;        // 2 x largestWidth bytes
    char* conversionBuffer;  // 2 x max(largestWidth, largestRawLength); character sets only
    void** formatHandles;    // one per variable
    FormatSet* set;          // the owner
    void* outputConverter;   // made on demand by format_class_value
    void* inputConverter;
};

struct FormatSet {
    int64_t encoding;  // the session's encoding ("QXNLS.ZRB_SESSION_CEI")
    int32_t readerCount;
    int32_t variableCount;
    int32_t largestWidth;
    int32_t largestRawLength;
    int32_t* types;         // kHostVarNumeric / kHostVarCharacter
    int32_t* widths;        // formatted width used for each variable
    int32_t* formatWidths;  // width of the variable's format as the host reports it
    int32_t* decimals;
    int32_t* variableNumbers;
    HostDataSet* dataSet;
    void* pool;             // "Format pool", freed as a whole
    void* formatExtension;  // qxefmt
    void* nlsObject;        // makes the encoding converters
    FormatReader* readers;  // readerCount of them
    void* formatSession;
};

// create_format_set statuses.
inline constexpr int32_t kFormatSetOk = 0;
inline constexpr int32_t kFormatSetNoResource = 1;
inline constexpr int32_t kFormatSetBadArguments = 2;
inline constexpr int32_t kFormatSetNoEncoding = 3;

// Width modes: the format's width (else 12 for numbers and the default width
// for text), with the variable's length as raw length; the format's width with
// the default formatted width as raw length; any other value is the width
// itself (0: 16).
inline constexpr int32_t kWidthOfFormat = -1;
inline constexpr int32_t kWidthOfFormatDefaultRaw = -2;
inline constexpr int32_t kWidthUnformattedNumber = 12;
inline constexpr int32_t kWidthWhenZero = 16;

// format_class_value results.
inline constexpr int32_t kFormatValueOk = 0;
inline constexpr int32_t kFormatValueNoSet = 1;
inline constexpr int32_t kFormatValueBadIndex = 2;
inline constexpr int32_t kFormatValueNoText = 3;
inline constexpr int32_t kFormatValueConversion = 4;

// Prepares the formats of the variables with readerCount readers; null with
// *status set on failure (nothing is reported).
FormatSet* create_format_set(HostDataSet* dataSet, const int32_t* variableNumbers,
                             int32_t variableCount, int32_t readerCount, int32_t* status,
                             int32_t widthMode);
// Releases everything and clears the pointer; a null set does nothing.
void free_format_set(FormatSet** set);
// Formats the reader's raw value of variable j of its set.
int32_t format_class_value(FormatReader* reader, int32_t j);

}  // namespace ovr::levelize
