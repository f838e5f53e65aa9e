/*
 * Writes result tables through the host's output manager by sending it requests made of property
 * arguments. A table goes through a fixed sequence: create it, define its columns over
 * caller-owned buffers, end the columns, bind a template, emit rows, then close, which also
 * publishes it. The writer holds a single current table, so tables are written one after another.
 * Without a manager or table object the table calls do nothing, and callers need not test for
 * output themselves. The rest chooses number formats for matrix columns and reports how the fit
 * converged, both as a table and in the log.
 */
#include "korvel/records/kor_table_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/host/obj_invoke.h"
#include "korvel/records/kor_memory.h"

namespace {

constexpr int32_t kMsgProcedureTitle = 5;
constexpr int32_t kMsgConvergenceLabel = 59;
constexpr int32_t kMsgScoringDone = 60;
constexpr int32_t kMsgScoringNotDone = 61;
constexpr int32_t kMsgConvergenceFirst = 65;

// Only a negative status is passed on for checking; zero and positive values count as success.
void checked(int32_t status) {
    if (status < 0) check_host_status(HostStatus(status));
}

HostString* text_string(const char* s) { return hostString(s, int64_t(std::strlen(s))); }

OutputRequestArg string_arg(uint16_t property, HostString* s) {
    return arg_pointer(property, kTagString, s);
}

OutputRequestArg text_arg(uint16_t property, const char* text) {
    return arg_counted_text(property, text, std::strlen(text));
}

HostString* message(int32_t number) { return hostMessageString(0, number); }

void define_column(KorTable* t, OutputRequestArg* args, int32_t count) {
    if (t && t->object) checked(obj_invoke(t->object, nullptr, kMethodDefineColumn, count, args));
}

}  // namespace

// The writer is returned even when the root or the manager could not be made. Its manager then
// stays unset, which is what the other functions test before they send anything.
KorTableWriter* kor_tbl_open(KorFitContext*) {
    auto* w = static_cast<KorTableWriter*>(kor_alloc(procedure_pool(), 1, sizeof(KorTableWriter)));
    w->iter_row = static_cast<double*>(kor_alloc(procedure_pool(), 4, sizeof(double)));
    checked(hostOutputInit(&w->root, 0));
    if (!w->root) return w;
    OutputRequestArg create[] = {text_arg(kPropClassLibrary, "orx"),
                                 text_arg(kPropClassName, "manager"),
                                 arg_pointer(kPropCreatedObject, kTagObject, nullptr),
                                 arg_int(kPropMessageCatalogue, kCatalogueKorvel)};
    checked(obj_invoke(w->root, nullptr, kMethodCreate, 4, create));
    // The host puts the new object into the argument that was sent as null, so index 2 must follow
    // that argument if the list is reordered.
    w->manager = static_cast<OutputObject*>(create[2].value.ptr);
    if (!w->manager) return w;
    OutputRequestArg setup[] = {arg_int(kPropProp440, 1), arg_out_slot(kPropManagerSlot, 0),
                                arg_int(kPropPosition, kPositionLast), arg_int(kPropProp280, 1),
                                string_arg(kPropTitleText, message(kMsgProcedureTitle))};
    checked(obj_invoke(w->manager, nullptr, kMethodSetupManager, 5, setup));
    return w;
}

void kor_tbl_make_output(KorTableWriter* w, const char* name, int32_t length, HostDataSet* data) {
    if (!w || !w->manager) return;
    OutputRequestArg make[] = {arg_counted_text(kPropName, name, uint64_t(std::max(length, 0))),
                               arg_pointer(kPropBuffer307, kTagBuffer, data)};
    checked(obj_invoke(w->manager, nullptr, kMethodNamedBuffer, 2, make));
}

// Resets and reuses the writer's one table record, so the previous table must be closed first or
// its object is lost without being published. The label text wins over label_message when both are
// given. The result is never null, but its object is null when there is no manager.
KorTable* kor_tbl_new_table(KorTableWriter* w, const char* label, int32_t label_message,
                            const char* name) {
    w->current = KorTable{};
    w->table = &w->current;
    if (!w->manager) return w->table;
    HostString* lab = label ? text_string(label) : message(label_message);
    OutputRequestArg create[] = {text_arg(kPropClassLibrary, "orx"),
                                 text_arg(kPropClassName, "data"),
                                 arg_pointer(kPropCreatedObject, kTagObject, nullptr),
                                 arg_int(kPropPosition, kPositionLast),
                                 string_arg(kPropName, text_string(name)),
                                 string_arg(kPropLabel, lab)};
    checked(obj_invoke(w->manager, nullptr, kMethodCreate, 6, create));
    w->current.object = static_cast<OutputObject*>(create[2].value.ptr);
    if (w->current.object) {
        // The label is also set as the table's Title attribute, from the same host string.
        OutputRequestArg title[] = {string_arg(kPropAttributeName, text_string("Title")),
                                    string_arg(kPropAttributeValue, lab)};
        checked(obj_invoke(w->current.object, nullptr, kMethodSetAttribute, 2, title));
    }
    return w->table;
}

void kor_tbl_add_text_column(KorTableWriter*, KorTable* t, int32_t width, char* buffer,
                             int32_t header_message, const char* name) {
    OutputRequestArg args[] = {arg_int(kPropDataKind, kDataKindChar), arg_int(kPropCharLength, width),
                               arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
                               string_arg(kPropLabel, message(header_message)),
                               string_arg(kPropName, text_string(name))};
    define_column(t, args, 5);
}

void kor_tbl_add_num_column(KorTableWriter*, KorTable* t, double* buffer, int32_t header_message,
                            const char* name) {
    OutputRequestArg args[] = {arg_int(kPropDataKind, kDataKindDouble),
                               arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
                               string_arg(kPropLabel, message(header_message)),
                               string_arg(kPropName, text_string(name))};
    define_column(t, args, 4);
}

// The width picks the column's kind: above 0 buffer is read as that many characters, otherwise as
// a double.
void kor_tbl_add_titled_column(KorTableWriter*, KorTable* t, int32_t width, void* buffer, const char* header,
                               const char* name) {
    OutputRequestArg num[] = {arg_int(kPropDataKind, kDataKindDouble), arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
                              string_arg(kPropLabel, text_string(header)), string_arg(kPropName, text_string(name))};
    OutputRequestArg text[] = {arg_int(kPropDataKind, kDataKindChar), arg_int(kPropCharLength, width),
                               arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
                               string_arg(kPropLabel, text_string(header)), string_arg(kPropName, text_string(name))};
    if (width > 0)
        define_column(t, text, 5);
    else
        define_column(t, num, 4);
}

void kor_tbl_add_num_column_t(KorTableWriter*, KorTable* t, double* buffer, int32_t header_message,
                              int32_t argument, const char* name, const char*, int32_t decimals, int32_t width) {
    char header[64] = {};
    const int32_t n = hostFormatMessage(header, int32_t(sizeof header) - 1, kCatalogueKorvel,
                                        header_message, argument);
    // The returned length is clamped before it is used as an index, so a negative result gives an
    // empty header and a long one ends at the last byte.
    header[std::clamp(n, 0, int32_t(sizeof header) - 1)] = '\0';
    // The two format arguments must stay last: negative decimals send only the first four, which
    // leaves the column without an explicit width and decimals.
    OutputRequestArg args[] = {arg_int(kPropDataKind, kDataKindDouble),
                               arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
                               string_arg(kPropLabel, text_string(header)),
                               string_arg(kPropName, text_string(name)),
                               arg_int(kPropFormatWidth, std::max(width, 1)),
                               arg_int(kPropDecimals, decimals)};
    define_column(t, args, decimals >= 0 ? 6 : 4);
}

// Finds the decimals that show the values to 8 significant digits. For 12.5 and 0.125 the texts
// need 1 and 3 decimals and the largest value has 2 integer digits, so the result is min(3, 6) = 3
// and the width 1 + 2 + 1 + 3 = 7. Non-finite values are passed over.
int32_t kor_matrix_decimals(const double* values, int64_t n, int32_t* width) {
    constexpr int32_t kDigits = 8;
    double largest = 0;
    int32_t needed = 0;
    bool any = false;
    for (int64_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (!std::isfinite(v)) continue;
        any = true;
        largest = std::max(largest, std::fabs(v));
        char text[40];
        std::snprintf(text, sizeof text, "%.*g", kDigits, v);
        // A value printed with an exponent has no usable count of decimals, but it has already
        // counted towards the largest.
        if (std::strchr(text, 'e') != nullptr) continue;
        if (const char* point = std::strchr(text, '.')) needed = std::max(needed, int32_t(std::strlen(point + 1)));
    }
    // Returns -1 for no fixed format, when nothing is finite or the largest magnitude is outside
    // [1e-4, 1e8). The width is then left untouched, so the caller must have set it beforehand.
    if (!any || (largest != 0 && (largest >= 1e8 || largest < 1e-4))) return -1;
    const int32_t int_digits = largest < 1 ? 1 : int32_t(std::floor(std::log10(largest))) + 1;
    // The largest value limits the decimals for all: with 12345.5 and 0.0001234, 7 are needed but
    // only 8 - 5 = 3 are given.
    const int32_t d = largest == 0 ? 0 : std::min(needed, std::max(0, kDigits - int_digits));
    // Sign, the digits before the point, the point and the decimals.
    if (width != nullptr) *width = 1 + int_digits + (d > 0 ? 1 + d : 0);
    return d;
}

// Gives each column of a symmetric matrix, stored as a packed lower triangle, its own decimals and
// width. A column without a fixed format keeps -1 and width 0.
void kor_matrix_column_formats(const double* packed, int32_t n, std::vector<int32_t>* decimals,
                               std::vector<int32_t>* widths) {
    decimals->assign(size_t(std::max(n, 0)), -1);
    widths->assign(size_t(std::max(n, 0)), 0);
    std::vector<double> column(size_t(std::max(n, 0)));
    std::vector<bool> zero(size_t(std::max(n, 0)), false);
    int32_t most = -1;
    for (int32_t j = 0; j < n; ++j) {
        bool all_zero = true;
        for (int32_t i = 0; i < n; ++i) {
            // Elements above the diagonal are read from their mirror image: row 1, column 2
            // becomes a = 2, b = 1, at index 3 + 1 = 4. The 64-bit type keeps the product from
            // overflowing for large n.
            const int64_t a = std::max(i, j), b = std::min(i, j);
            column[size_t(i)] = packed[a * (a + 1) / 2 + b];
            all_zero &= column[size_t(i)] == 0;
        }
        zero[size_t(j)] = all_zero;
        if (all_zero) continue;
        (*decimals)[size_t(j)] = kor_matrix_decimals(column.data(), n, &(*widths)[size_t(j)]);
        most = std::max(most, (*decimals)[size_t(j)]);
    }
    // Needs the finished maximum, hence a second pass. Zero and whole-number columns take the most
    // decimals found elsewhere. With most = 2, a zero column gets width 0 + 2 + 3 = 5 (sign,
    // digit, point, decimals), and a whole-number column of width 3 grows by 3 to 6. If no column
    // has decimals, zero columns keep -1.
    for (int32_t j = 0; j < n; ++j)
        if ((zero[size_t(j)] || (*decimals)[size_t(j)] == 0) && most > 0) {
            (*widths)[size_t(j)] += most + (zero[size_t(j)] ? 3 : 1);
            (*decimals)[size_t(j)] = most;
        }
}

void kor_tbl_add_int_column(KorTableWriter*, KorTable* t, int32_t* buffer, int32_t header_message,
                            const char* name) {
    OutputRequestArg args[] = {arg_int(kPropDataKind, kDataKindInt),
                               arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
                               string_arg(kPropLabel, message(header_message)),
                               arg_int(kPropFormatWidth, 8),
                               string_arg(kPropFormatName, text_string("BEST")),
                               string_arg(kPropName, text_string(name))};
    define_column(t, args, 6);
}

void kor_tbl_end_columns(KorTableWriter*, KorTable* t) {
    if (t && t->object) checked(obj_invoke(t->object, nullptr, kMethodEndColumns, 0, nullptr));
}

void kor_tbl_bind_template(KorTableWriter* w, KorTable* t, const char* path) {
    if (!t || !t->object || !w->manager) return;
    // The same property is sent twice: the first, null, receives the bound object, and the second
    // passes the table in.
    OutputRequestArg bind[] = {arg_pointer(kPropTemplateObject, kTagObject, nullptr),
                               arg_pointer(kPropTemplateObject, kTagObject, t->object),
                               string_arg(kPropTemplatePath, text_string(path))};
    checked(obj_invoke(w->manager, nullptr, kMethodBindTemplate, 3, bind));
    t->published = bind[0].value.ptr;
    w->published = t->published;
}

// No values are passed here: the row comes from the buffers given when the columns were defined,
// so they must be filled first and still be alive.
void kor_tbl_emit_row(KorTableWriter*, KorTable* t) {
    if (t && t->object) checked(obj_invoke(t->object, nullptr, kMethodEmitRow, 0, nullptr));
}

// The table object is closed before its bound form is published. Both pointers are needed until
// then, so they are cleared only at the end.
void kor_tbl_close_table(KorTableWriter* w, KorTable* t) {
    if (!t || !t->object) return;
    checked(obj_invoke(t->object, nullptr, kMethodClose, 0, nullptr));
    if (w->manager) {
        OutputRequestArg publish[] = {arg_pointer(kPropTemplateObject, kTagObject, t->published)};
        checked(obj_invoke(w->manager, nullptr, kMethodPublish, 1, publish));
    }
    // A closed table is forgotten, so that a second close publishes nothing.
    t->object = nullptr;
    t->published = nullptr;
    if (w->table == t) w->table = nullptr;
}

// The buffer is padded with blanks and gets no terminator here, so callers must use the returned
// length, which is kept within 0 to width.
int32_t kor_format_message(char* buf, int32_t width, int32_t number) {
    std::memset(buf, ' ', size_t(width));
    const int32_t n = hostFormatMessage(buf, width, kCatalogueKorvel, number);
    return std::clamp(n, 0, width);
}

void kor_convergence_status_table(KorFitContext* ctx, int32_t code) {
    KorTableWriter* w = ctx->table_writer;
    if (ctx->scoring_iterations > -1) {
        const int32_t n = int32_t(ctx->scoring_iterations);
        hostIssueMessage(kCatalogueKorvel, n <= ctx->iteration_count ? kMsgScoringDone : kMsgScoringNotDone,
                         n);
    }
    // Codes 0 and 4 give status 0, codes 1 to 3 give 1, and codes from 5 up give 2. The reason
    // text is chosen by the code itself, so code 4 reads message 69 although its status equals
    // that of code 0.
    int32_t status = code == 0 || code == 4 ? 0 : (code <= 3 ? 1 : 2);
    int32_t pdg = ctx->pd_g, pdh = ctx->pd_h;
    HostString* reason = message(code + kMsgConvergenceFirst);
    if (w && w->manager) {
        KorTable* t = kor_tbl_new_table(w, nullptr, kMsgConvergenceLabel, "ConvergenceStatus");
        // This column's buffer holds a pointer to a host string, not characters. Like status, pdg
        // and pdh, reason is a local, which works because the table is emitted and closed before
        // the function returns.
        OutputRequestArg r[] = {arg_int(kPropDataKind, kTagString),
                                arg_pointer(kPropDataBuffer, kTagBuffer, &reason),
                                string_arg(kPropName, text_string("Reason"))};
        define_column(t, r, 3);
        kor_tbl_add_int_column(w, t, &status, 0, "Status");
        kor_tbl_add_int_column(w, t, &pdg, 0, "pdG");
        kor_tbl_add_int_column(w, t, &pdh, 0, "pdH");
        kor_tbl_end_columns(w, t);
        kor_tbl_bind_template(w, t, "Vell.Korvel.ConvergenceStatus");
        kor_tbl_emit_row(w, t);
        kor_tbl_close_table(w, t);
    }
    // The log line is written even when there is no output manager. The text is printed with an
    // explicit length because line is not terminated, and only status 0 uses the format with the
    // extra prefix.
    char line[100];
    const int32_t n = kor_format_message(line, int32_t(sizeof line), code + kMsgConvergenceFirst);
    hostLogPrintf(status == 0 ? "%3z%*s" : "%*s", n, line);
}
