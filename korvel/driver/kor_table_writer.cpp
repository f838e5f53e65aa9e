/*
 * Builds output tables by sending arrays of tagged arguments to host output objects: the root
 * object creates a manager, the manager creates tables, and a table takes column definitions and
 * rows. Columns are given the addresses of the caller's variables, so emitting a row passes no
 * values. Created objects and template handles come back through slots in the argument arrays and
 * are kept in the writer and the table. Where no manager or table object exists, the table calls
 * do nothing, so callers can run the same sequence unconditionally. The convergence report at the
 * end runs that whole sequence for one row and also writes a log line.
 */
#include "korvel/driver/kor_table_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/host/obj_invoke.h"
#include "korvel/driver/kor_driver.h"

namespace {

constexpr int32_t kMsgProcedureTitle = 5;
constexpr int32_t kMsgConvergenceLabel = 59;
constexpr int32_t kMsgScoringDone = 60;
constexpr int32_t kMsgScoringNotDone = 61;
// Base of the reason messages: the convergence code is added to it, so code 4 selects message 69.
constexpr int32_t kMsgConvergenceFirst = 65;

// Only negative statuses reach check_host_status; zero and positive ones pass silently.
void checked(int32_t status) {
    if (status < 0) check_host_status(HostStatus(status));
}

// Measures with strlen, so s must be non-null and terminated.
HostString* text_string(const char* s) { return hostString(s, int64_t(std::strlen(s))); }

OutputRequestArg string_arg(uint16_t property, HostString* s) {
    return arg_pointer(property, kTagString, s);
}

OutputRequestArg text_arg(uint16_t property, const char* text) {
    return arg_counted_text(property, text, std::strlen(text));
}

HostString* message(int32_t number) { return hostMessageString(0, number); }

// Every column definition goes through here, so the test for a missing table object is made once
// and the callers build their arguments regardless.
void define_column(KorTable* t, OutputRequestArg* args, int32_t count) {
    if (t && t->object) checked(obj_invoke(t->object, nullptr, kMethodDefineColumn, count, args));
}

}  // namespace

KorTableWriter* kor_tbl_open(KorFitContext*) {
    auto* w = static_cast<KorTableWriter*>(kor_alloc(procedure_pool(), 1, sizeof(KorTableWriter)));
    // Allocated ahead of the early returns, so the row buffer is set even when no manager can be
    // created.
    w->iter_row = static_cast<double*>(kor_alloc(procedure_pool(), 4, sizeof(double)));
    checked(hostOutputInit(&w->root, 0));
    if (!w->root) return w;
    OutputRequestArg create[] = {text_arg(kPropClassLibrary, "orx"),
                                 text_arg(kPropClassName, "manager"),
                                 arg_pointer(kPropCreatedObject, kTagObject, nullptr),
                                 arg_int(kPropMessageCatalogue, kCatalogueKorvel)};
    checked(obj_invoke(w->root, nullptr, kMethodCreate, 4, create));
    // The create call leaves the new object in the third argument, which went in as null; reading
    // it by index ties this line to the order of the array.
    w->manager = static_cast<OutputObject*>(create[2].value.ptr);
    if (!w->manager) return w;
    OutputRequestArg setup[] = {arg_int(kPropProp440, 1), arg_out_slot(kPropManagerSlot, 0),
                                arg_int(kPropPosition, kPositionLast), arg_int(kPropProp280, 1),
                                string_arg(kPropTitleText, message(kMsgProcedureTitle))};
    checked(obj_invoke(w->manager, nullptr, kMethodSetupManager, 5, setup));
    return w;
}

// Returns the address of the writer's single table slot, never null. Each call resets that slot,
// so the pointer describes only the latest table. Without a manager the object stays null and the
// later calls on the table do nothing.
KorTable* kor_tbl_new_table(KorTableWriter* w, const char* label, int32_t label_message,
                            const char* name) {
    w->current = KorTable{};
    w->table = &w->current;
    if (!w->manager) return w->table;
    // One string serves twice, as the table's label and as its Title attribute below.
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

void kor_tbl_add_num_column_t(KorTableWriter*, KorTable* t, double* buffer, int32_t header_message,
                              int32_t argument, const char* name, const char* template_column) {
    char header[64] = {};
    const int32_t n = hostFormatMessage(header, int32_t(sizeof header) - 1, kCatalogueKorvel,
                                        header_message, argument);
    // text_string needs a terminator, and the returned length may be negative or exceed the
    // buffer. The clamp keeps the index within 0 to 63: a length of 4 ends the text at header[4],
    // 70 ends it at header[63], and -1 gives an empty header.
    header[std::clamp(n, 0, int32_t(sizeof header) - 1)] = '\0';
    // The template's entry of `template_column` ("Row" for Row1, Row2, ...)
    // formats the column.
    OutputRequestArg args[] = {arg_int(kPropDataKind, kDataKindDouble),
                               arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
                               string_arg(kPropLabel, text_string(header)),
                               string_arg(kPropName, text_string(name)),
                               string_arg(kPropTemplatePath, text_string(template_column != nullptr ? template_column : ""))};
    // The template path must stay last in the array: without a template column the count of 4
    // drops it, and the empty string above merely keeps strlen off a null pointer.
    define_column(t, args, template_column != nullptr ? 5 : 4);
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

// The same property appears twice: the first entry receives the template handle, the second passes
// the table in, so their order matters. Closing hands the stored handle to the publish call, hence
// binding comes before closing.
void kor_tbl_bind_template(KorTableWriter* w, KorTable* t, const char* path) {
    if (!t || !t->object || !w->manager) return;
    OutputRequestArg bind[] = {arg_pointer(kPropTemplateObject, kTagObject, nullptr),
                               arg_pointer(kPropTemplateObject, kTagObject, t->object),
                               string_arg(kPropTemplatePath, text_string(path))};
    checked(obj_invoke(w->manager, nullptr, kMethodBindTemplate, 3, bind));
    t->published = bind[0].value.ptr;
    w->published = t->published;
}

// The row's values are taken from the buffers named in the column definitions, which must be
// filled and still alive at this point.
void kor_tbl_emit_row(KorTableWriter*, KorTable* t) {
    if (t && t->object) checked(obj_invoke(t->object, nullptr, kMethodEmitRow, 0, nullptr));
}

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
    // Compares addresses, so closing a table other than the writer's current one leaves the
    // current one in place.
    if (w->table == t) w->table = nullptr;
}

// Adds no terminator, so callers must use the returned length. That length is held within 0 to
// width: with a width of 100, a result of 120 gives 100 and -1 gives 0.
int32_t kor_format_message(char* buf, int32_t width, int32_t number) {
    std::memset(buf, ' ', size_t(width));
    const int32_t n = hostFormatMessage(buf, width, kCatalogueKorvel, number);
    return std::clamp(n, 0, width);
}

void kor_convergence_status_table(KorFitContext* ctx, int32_t code) {
    KorTableWriter* w = ctx->table_writer;
    // Values of 0 and above produce a note: 5 requested scoring iterations against 3 performed
    // select the not-done message, against 5 or more the done message.
    if (ctx->scoring_iterations > -1) {
        const int32_t n = int32_t(ctx->scoring_iterations);
        hostIssueMessage(kCatalogueKorvel, n <= ctx->iteration_count ? kMsgScoringDone : kMsgScoringNotDone,
                         n);
    }
    // Codes 0 and 4 give status 0, the other codes up to 3 give 1, and those from 5 upward give 2.
    int32_t status = code == 0 || code == 4 ? 0 : (code <= 3 ? 1 : 2);
    // Integer columns take the address of an int32_t, hence these local copies; they remain valid
    // because the table is closed before the function returns.
    int32_t pdg = ctx->pd_g, pdh = ctx->pd_h;
    HostString* reason = message(code + kMsgConvergenceFirst);
    if (w && w->manager) {
        KorTable* t = kor_tbl_new_table(w, nullptr, kMsgConvergenceLabel, "ConvergenceStatus");
        // The buffer is the address of the string pointer, not of characters, so this column is
        // defined directly rather than through kor_tbl_add_text_column, which needs a character
        // buffer and a width.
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
    // Outside the manager test, so the reason reaches the log even when no table can be made.
    char line[100];
    const int32_t n = kor_format_message(line, int32_t(sizeof line), code + kMsgConvergenceFirst);
    hostLogPrintf(status == 0 ? "%3z%*s" : "%*s", n, line);
}
