// What the result-table writers share: special missing values, message
// texts measured and formatted into blank-filled column buffers, and the
// procedure-pool blocks of a table's buffers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/host/abi/service_stubs.h"

#include "peltrax/records/fit_context.h"

namespace ovr::effects {
struct ModelVarEntry;
}  // namespace ovr::effects

namespace ovr::peltrax {

inline constexpr uint64_t kMissingOrdinary = 0xFFFFD10000000000ull;       // .
inline constexpr uint64_t kMissingNotApplicable = 0xFFFFD20000000000ull;  // ._
inline constexpr uint64_t kMissingPlusInfinity = 0xFFFFB60000000000ull;   // .I
inline constexpr uint64_t kMissingMinusInfinity = 0xFFFFB20000000000ull;  // .M

inline double special_missing(uint64_t bits) { return std::bit_cast<double>(bits); }
// Any double whose exponent bits are all ones (the missing values, NaN, infinities).
inline bool not_a_number(double x) {
    return (std::bit_cast<uint64_t>(x) & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;
}
inline double shown(double x) { return not_a_number(x) ? special_missing(kMissingOrdinary) : x; }

// The response variable's name ("" when it has none).
const char* response_name(PelFitContext* ctx);
// A data-set variable's name by its number; `fallback` when it has none.
std::string variable_name(PelFitContext* ctx, int32_t number, const char* fallback);

// A catalogue-839 message's text with its arguments, as the host formats it.
template <typename... Args>
std::string message_text(int32_t number, Args... args) {
    char scratch[512];
    const int32_t n = hostFormatMessage(scratch, int32_t(sizeof scratch), kCataloguePeltrax, number, args...);
    return std::string(scratch, size_t(n > 0 ? n : 0));
}

// The label of the scale row of scale parameter k: "Scale", or for a model
// whose distribution is taken from the data "Scale (name)" with the name of
// the distribution that owns it.
std::string scale_row_label(const PelFitContext* ctx, int32_t k);

// Length of a catalogue-839 message text as the host holds it (0 when absent).
int32_t message_length(int32_t number);
// Formats message `number` of catalogue 839 with its arguments into `buffer`,
// blank-filled to `width`; returns the text length (at most width).
template <typename... Args>
int32_t format_message(char* buffer, int32_t width, int32_t number, Args... args) {
    if (width <= 0) return 0;
    std::memset(buffer, ' ', size_t(width));
    return hostFormatMessage(buffer, width, kCataloguePeltrax, number, args...);
}
// The length message `number` takes with its arguments (a scratch formatting).
template <typename... Args>
int32_t formatted_length(int32_t number, Args... args) {
    char scratch[512];
    return hostFormatMessage(scratch, int32_t(sizeof scratch), kCataloguePeltrax, number, args...);
}
// "%*s" of a text into a blank-filled buffer; returns the length copied.
int32_t put_text(char* buffer, int32_t width, const char* text, int32_t length);

// A statement option slot that was given, or null.
const abi::OptionSlot* given_option(const abi::StatementNode* n, int k);
// The numbers of the BY variables in the input data set, in BY order.
std::vector<int32_t> by_variable_numbers(const PelFitContext* ctx);
// Defines a numeric output variable of length 8 bound to `value`, with a
// label of `label_length` bytes when given; the host's answer (negative on
// failure, kHostStatusRenamed under the status mask when it renamed it).
int32_t add_numeric_variable(void* record, const std::string& name, double* value, const char* label = nullptr,
                             int32_t label_length = 0);

// Table buffers from the procedure pool (1016 when the pool has none).
char* text_buffer(PelFitContext* ctx, int32_t width);
double* number_row(PelFitContext* ctx, int32_t count);
void release_block(void* block);

// The positions of a multinomial response's estimates, in the order the fit
// keeps them: an ordinal model's intercept once per cut-point (the levels
// but the last), then the design columns after it; a nominal model's design
// columns each once per level but the reference one. Each with its design
// column and response level (-1 none). Empty for any other response.
struct LayoutPosition {
    int32_t column;
    int32_t level;
};
std::vector<LayoutPosition> multinomial_positions(const PelFitContext* ctx, int32_t p);

// A row x over the design columns laid over those positions for the
// response function of `level` (-1: none): each position of that level, or
// of every level, takes its column's coefficient; the others 0.
void layout_row(const double* x, const std::vector<LayoutPosition>& positions, int32_t level, double* y);

// The response-level column of a multinomial response's tables, defined
// from the response variable (its name, format and label) with the template
// column "VarID" (the level's text) or, for a numeric response, "NumVarID"
// (its value). Nothing for another response.
struct ResponseLevelColumn {
    const effects::ModelVarEntry* response = nullptr;
    HostDataSet* input = nullptr;  // the data set the response comes from
    char* text = nullptr;
    int32_t width = 1;
    double value = 0;

    explicit ResponseLevelColumn(PelFitContext* ctx);
    ~ResponseLevelColumn();
    ResponseLevelColumn(const ResponseLevelColumn&) = delete;
    ResponseLevelColumn& operator=(const ResponseLevelColumn&) = delete;
    void add(OutputTableContext* out);
    // The cells of level l; blank and missing for -1.
    void put(int32_t l);
};

// The "Row%d" columns of a "Coef" table bound to `row`, one per element, the
// "printeffect" attribute, the end of the columns and the template.
void end_coef_columns(OutputTableContext* out, std::vector<double>& row);

// The "Col%d" columns of a matrix of order n bound to `row`, the end of the
// columns and the template `path`.
void end_matrix_columns(OutputTableContext* out, double* row, int32_t n, const char* path);

}  // namespace ovr::peltrax
