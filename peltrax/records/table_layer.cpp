/*
 * Wraps the host's output requests so that a table is built through one OutputTableContext. Each
 * call packs its values into a list of OutputRequestArg and sends it to the root, the manager or
 * the current table. The handles depend on each other: the root makes the manager, the manager
 * makes the table, and binding a template yields the handle that closing publishes. So the order
 * is manager, table, attributes and columns, end of columns, template, rows, close. Apart from the
 * release of the manager, a negative status from a request is reported and ends the step, which is
 * why the builders return no status.
 */
#include "peltrax/records/table_layer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/effects/model_desc.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/host/obj_invoke.h"
#include "peltrax/records/step_services.h"

namespace ovr::peltrax {
namespace {

// The catalogue of the manager's messages (0 in a string request).
constexpr int32_t kOwnCatalogue = 0;
constexpr int32_t kManagerTitleMessage = 3;

// A status of zero or more passes. A negative one is reported first, because exit_procedure ends
// the step and nothing after it would run. The owner may be null, in which case the exit gets no
// program as its context.
void checked(OutputTableContext* h, int32_t status) {
    if (status >= 0) return;
    hostReportReturnCode(0, status);
    exit_procedure(status, 0, h->owner != nullptr ? h->owner->program : nullptr);
}

// The argument list is taken by value, so anything the host writes back into it is lost on return.
// Callers that need a created object or an answered slot therefore use obj_invoke or
// obj_default_request on a list of their own. An empty list is sent as a count of 0 with a null
// pointer.
int32_t invoke(OutputTableContext* h, OutputObject* object, uint32_t method, std::vector<OutputRequestArg> args) {
    const int32_t s = obj_invoke(object, nullptr, method, int32_t(args.size()), args.empty() ? nullptr : args.data());
    checked(h, s);
    return s;
}

OutputRequestArg str(uint16_t property, HostString* s) { return arg_pointer(property, kTagString, s); }
// Measures the text with strlen, so it must be zero-terminated and not null; here it only gets
// literals.
OutputRequestArg text(uint16_t property, const char* t) { return arg_counted_text(property, t, std::strlen(t)); }
OutputRequestArg object_out(uint16_t property) { return arg_pointer(property, kTagObject, nullptr); }
// A length of -1 makes the host string run up to the terminating zero. A null pointer becomes an
// empty string of length 0, so optional names can be passed straight through.
HostString* whole(const char* t) { return hostString(t != nullptr ? t : "", t != nullptr ? -1 : 0); }
HostString* message(int32_t number) { return hostMessageString(kOwnCatalogue, number); }

}  // namespace

// Needs h->root to be filled already, and must run before the other calls that go through
// h->manager.
void tbl_create_manager(OutputTableContext* h) {
    std::vector<OutputRequestArg> create = {text(kPropClassLibrary, "orx"), text(kPropClassName, "manager"),
                                            object_out(kPropCreatedObject), arg_int(kPropMessageCatalogue, 839)};
    checked(h, obj_invoke(h->root, nullptr, kMethodCreate, int32_t(create.size()), create.data()));
    // Index 2 is the object_out entry of the list above, where the host leaves the new object.
    // Adding or moving entries before it means changing this index too. The handle is stored
    // before the set-up request, which is sent to it.
    h->manager = static_cast<OutputObject*>(create[2].value.ptr);
    invoke(h, h->manager, kMethodSetupManager,
           {arg_int(kPropProp440, 1), arg_out_slot(kPropManagerSlot, 1), arg_int(kPropPosition, kPositionLast), arg_int(kPropProp280, 1),
            str(kPropTitleText, message(kManagerTitleMessage))});
}

int32_t tbl_manager_int_property(OutputTableContext* h, uint16_t property) {
    OutputRequestArg a = arg_out_slot(property, 0);
    const int32_t s = obj_default_request(h->manager, kOutputGetProperties, 1, &a);
    checked(h, s);
    return a.value.out.slot;  // the host answers in the slot half
}

// Makes a named object under the manager and hands it to the caller through out. Neither h->table
// nor h->published changes, so a table in progress stays current. The created object is read back
// from entry 0.
void tbl_new_output_object(OutputTableContext* h, OutputObject** out, const char* name, int32_t label_message) {
    std::vector<OutputRequestArg> args = {object_out(kPropCreatedObject), str(kPropName, whole(name)),
                                          str(kPropLabel, message(label_message)), arg_out_slot(kPropOutSlot435, 0)};
    checked(h, obj_invoke(h->manager, nullptr, kMethodCreateNamed, int32_t(args.size()), args.data()));
    *out = static_cast<OutputObject*>(args[0].value.ptr);
}

// Replaces h->table, so the column, attribute and row calls that follow go to the new table.
// h->published keeps its old value until tbl_bind_template runs, so each table must be bound
// before it is closed.
void tbl_new_table(OutputTableContext* h, const char* label, int32_t length_or_message, const char* name,
                   int32_t option) {
    HostString* title = nullptr;
    HostString* l;
    // A non-zero length next to a text lands here even when negative, so a length of -1 takes the
    // whole text and still sets "Title". One string object then serves as both label and title.
    if (label != nullptr && length_or_message != 0) {
        l = hostString(label, length_or_message);
        title = l;
    } else if (label == nullptr && length_or_message > 0) {
        l = message(length_or_message);
        title = l;
    } else if (label == nullptr && length_or_message < 0) {
        // A negative number asks for a label without a title: -12 fetches message 12 as the label
        // and leaves title null, so the "Title" request below is skipped.
        l = message(-length_or_message);
    } else {
        // Reached with a text and length 0, or with neither text nor number; the second case gives
        // an empty label.
        l = whole(label);
    }
    std::vector<OutputRequestArg> create = {text(kPropClassLibrary, "orx"),  text(kPropClassName, "data"),
                                            object_out(kPropCreatedObject),  arg_int(kPropPosition, kPositionLast),
                                            str(kPropName, whole(name)),     str(kPropLabel, l)};
    checked(h, obj_invoke(h->manager, nullptr, kMethodCreate, int32_t(create.size()), create.data()));
    h->table = static_cast<OutputObject*>(create[2].value.ptr);
    // The title is an attribute of the table itself, so it can only be sent once the table exists
    // and h->table holds it.
    if (title != nullptr)
        invoke(h, h->table, kMethodSetAttribute, {str(kPropAttributeName, whole("Title")), str(kPropAttributeValue, title)});
    if (option == -1) {
        OutputRequestArg a = arg_int(kPropTable332, 1);
        checked(h, obj_default_request(h->table, kOutputSetProperties, 1, &a));
    } else if (option != 0) {
        // Non-zero options other than -1 come here, negative ones included. With option 5,
        // property 336 becomes 1 and property 333 becomes 5.
        OutputRequestArg a[2] = {arg_int(kPropTable336, 1), arg_int(kPropTable333, option)};
        checked(h, obj_default_request(h->table, kOutputSetProperties, 2, a));
    }
}

void tbl_set_int_attr(OutputTableContext* h, const char* name, int32_t value) {
    invoke(h, h->table, kMethodSetAttribute, {str(kPropAttributeName, whole(name)), arg_int(kPropAttributeValue, value)});
}

// The text is cut out by its length through "%*s", so t need not end in a zero at that point.
// tbl_set_value_attr is the variant for a string object that already exists.
void tbl_set_text_attr(OutputTableContext* h, const char* name, const char* t, int32_t length) {
    invoke(h, h->table, kMethodSetAttribute,
           {str(kPropAttributeName, whole(name)), str(kPropAttributeValue, hostStringFormat("%*s", -1, length, t))});
}

// The host gets the address of buffer, not a value. tbl_emit_row sends no data of its own, so the
// writer must keep the buffer alive and fill it before each row. The width is the length in bytes
// given for that buffer.
void tbl_add_text_column(OutputTableContext* h, int32_t width, char* buffer, int32_t header_message,
                         const char* name) {
    invoke(h, h->table, kMethodDefineColumn,
           {arg_int(kPropDataKind, kDataKindChar), arg_int(kPropCharLength, width),
            arg_pointer(kPropDataBuffer, kTagBuffer, buffer), str(kPropLabel, message(header_message)),
            str(kPropName, whole(name))});
}

// The flag is reduced to 0 or 1 before it is sent as "prt": 3 becomes 1, while 0 and -1 both
// become 0. The column is defined in either case, so the columns of the table don't depend on
// print.
void tbl_add_text_column_shown(OutputTableContext* h, int32_t width, char* buffer, int32_t header_message,
                               const char* name, int32_t print) {
    invoke(h, h->table, kMethodDefineColumn,
           {arg_int(kPropDataKind, kDataKindChar), arg_int(kPropCharLength, width),
            arg_pointer(kPropDataBuffer, kTagBuffer, buffer), str(kPropLabel, message(header_message)),
            str(kPropName, whole(name)), str(kPropAttributeName, whole("prt")),
            arg_int(kPropAttributeValue, print > 0 ? 1 : 0)});
}

void tbl_add_text_column_titled(OutputTableContext* h, int32_t width, char* buffer, const char* header,
                                int32_t header_length, const char* name) {
    invoke(h, h->table, kMethodDefineColumn,
           {arg_int(kPropDataKind, kDataKindChar), arg_int(kPropCharLength, width),
            arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
            str(kPropLabel, hostStringFormat("%*s", -1, header_length, header)), str(kPropName, whole(name))});
}

void tbl_add_text_column_titled_shown(OutputTableContext* h, int32_t width, char* buffer, const char* header,
                                      int32_t header_length, const char* name, int32_t print) {
    invoke(h, h->table, kMethodDefineColumn,
           {arg_int(kPropDataKind, kDataKindChar), arg_int(kPropCharLength, width),
            arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
            str(kPropLabel, hostStringFormat("%*s", -1, header_length, header)), str(kPropName, whole(name)),
            str(kPropAttributeName, whole("prt")), arg_int(kPropAttributeValue, print > 0 ? 1 : 0)});
}

// No format or decimals are sent, only the path of a template column to follow. The header still
// comes from the caller, as a counted text.
void tbl_add_num_column_titled(OutputTableContext* h, double* buffer, const char* header, int32_t header_length,
                               const char* name, const char* template_column) {
    invoke(h, h->table, kMethodDefineColumn,
           {arg_int(kPropDataKind, kDataKindDouble), arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
            str(kPropLabel, hostStringFormat("%*s", -1, header_length, header)), str(kPropName, whole(name)),
            str(kPropTemplatePath, whole(template_column))});
}

void tbl_add_int_column(OutputTableContext* h, int32_t* buffer, int32_t header_message, const char* name) {
    std::vector<OutputRequestArg> args = {arg_int(kPropDataKind, kDataKindInt),
                                          arg_pointer(kPropDataBuffer, kTagBuffer, buffer)};
    // A header number of 0 leaves the label entry out altogether instead of asking for message 0.
    // The list is built step by step for this reason.
    if (header_message != 0) args.push_back(str(kPropLabel, message(header_message)));
    args.push_back(arg_int(kPropFormatWidth, 8));
    args.push_back(str(kPropFormatName, whole("BEST")));
    args.push_back(str(kPropName, whole(name)));
    invoke(h, h->table, kMethodDefineColumn, args);
}

void tbl_add_num_column(OutputTableContext* h, double* buffer, int32_t header_message, const char* name) {
    // Header 0: the template's own header (or the name).
    std::vector<OutputRequestArg> args = {arg_int(kPropDataKind, kDataKindDouble),
                                          arg_pointer(kPropDataBuffer, kTagBuffer, buffer)};
    if (header_message != 0) args.push_back(str(kPropLabel, message(header_message)));
    args.push_back(str(kPropName, whole(name)));
    invoke(h, h->table, kMethodDefineColumn, args);
}

// The label is sent unconditionally here, unlike in tbl_add_num_column, so header_message has to
// be the number of a real message.
void tbl_add_num_column_shown(OutputTableContext* h, double* buffer, int32_t header_message, const char* name,
                              int32_t print) {
    invoke(h, h->table, kMethodDefineColumn,
           {arg_int(kPropDataKind, kDataKindDouble), arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
            str(kPropLabel, message(header_message)), str(kPropName, whole(name)),
            str(kPropAttributeName, whole("prt")), arg_int(kPropAttributeValue, print > 0 ? 1 : 0)});
}

void tbl_add_num_column_templated(OutputTableContext* h, double* buffer, int32_t header_message, int32_t header_arg,
                                  const char* name, const char* template_column) {
    // Zero counts as an argument; only a negative header_arg selects the plain message. With
    // message 20 and argument 3 the header is message 20 formatted with 3, which lets numbered
    // columns share one message and one template column.
    HostString* header = header_arg >= 0 ? hostMessageStringF(kCataloguePeltrax, header_message, header_arg)
                                         : message(header_message);
    invoke(h, h->table, kMethodDefineColumn,
           {arg_int(kPropDataKind, kDataKindDouble), arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
            str(kPropLabel, header), str(kPropName, whole(name)), str(kPropTemplatePath, whole(template_column))});
}

void tbl_set_table_property(OutputTableContext* h, HostString* value) {
    OutputRequestArg a = str(kPropTable310, value);
    checked(h, obj_default_request(h->table, kOutputSetProperties, 1, &a));
}

void tbl_set_value_attr(OutputTableContext* h, const char* name, HostString* value) {
    invoke(h, h->table, kMethodSetAttribute, {str(kPropAttributeName, whole(name)), str(kPropAttributeValue, value)});
}

namespace {

// A header given as text, or as a message formatted with one integer.
HostString* header_of(const char* header, int32_t header_length, int32_t message_arg) {
    if (header != nullptr) return hostStringFormat("%*s", -1, header_length, header);
    return hostMessageStringF(kOwnCatalogue, header_length, message_arg);
}

// The five entries of a templated column of a kind.
std::vector<OutputRequestArg> templated(int32_t kind, void* buffer, HostString* header, const char* name,
                                        const char* template_column) {
    return {arg_int(kPropDataKind, kind), arg_pointer(kPropDataBuffer, kTagBuffer, buffer), str(kPropLabel, header),
            str(kPropName, whole(name)), str(kPropTemplatePath, whole(template_column))};
}

// Takes the list by value and returns it with the "prt" pair added at the end, so callers move
// their list in and assign the result back.
std::vector<OutputRequestArg> prt(std::vector<OutputRequestArg> args, int32_t print) {
    args.push_back(str(kPropAttributeName, whole("prt")));
    args.push_back(arg_int(kPropAttributeValue, print > 0 ? 1 : 0));
    return args;
}

}  // namespace

void tbl_add_text_column_t(OutputTableContext* h, int32_t width, char* buffer, const char* header,
                           int32_t header_length, const char* name, const char* template_column) {
    invoke(h, h->table, kMethodDefineColumn,
           {arg_int(kPropDataKind, kDataKindChar), arg_int(kPropCharLength, width),
            arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
            str(kPropLabel, hostStringFormat("%*s", -1, header_length, header)), str(kPropName, whole(name)),
            str(kPropTemplatePath, whole(template_column))});
}

void tbl_add_int_column_t(OutputTableContext* h, int32_t* buffer, const char* header, int32_t header_length,
                          int32_t message_arg, const char* name, const char* template_column) {
    invoke(h, h->table, kMethodDefineColumn,
           templated(kDataKindInt, buffer, header_of(header, header_length, message_arg), name, template_column));
}

void tbl_add_num_column_t(OutputTableContext* h, double* buffer, const char* header, int32_t header_length,
                          int32_t message_arg, const char* name, const char* template_column) {
    invoke(h, h->table, kMethodDefineColumn,
           templated(kDataKindDouble, buffer, header_of(header, header_length, message_arg), name, template_column));
}

// Differs from tbl_add_int_column in the data kind it sends and in having no rule for a header of
// 0: the label is part of every request.
void tbl_add_kind4_column(OutputTableContext* h, int32_t* buffer, int32_t header_message, const char* name) {
    invoke(h, h->table, kMethodDefineColumn,
           {arg_int(kPropDataKind, kDataKindInt2), arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
            str(kPropLabel, message(header_message)), arg_int(kPropFormatWidth, 8),
            str(kPropFormatName, whole("BEST")), str(kPropName, whole(name))});
}

void tbl_add_num_column_attrs(OutputTableContext* h, double* buffer, const char* header, int32_t header_length,
                              int32_t message_arg, const char* name, const char* template_column, const char* first,
                              const char* first_value, const char* second) {
    std::vector<OutputRequestArg> args =
        templated(kDataKindDouble, buffer, header_of(header, header_length, message_arg), name, template_column);
    // Both pairs use the same two property codes, so only their position ties a value to its
    // attribute. Each value must directly follow its name.
    args.push_back(str(kPropAttributeName, whole(first)));
    args.push_back(str(kPropAttributeValue, whole(first_value)));
    args.push_back(str(kPropAttributeName, whole(second)));
    args.push_back(str(kPropAttributeValue, whole(name)));
    invoke(h, h->table, kMethodDefineColumn, args);
}

// Like tbl_add_num_column_attrs, but with a single pair whose value goes as an integer, not as a
// string.
void tbl_add_num_column_attrs2(OutputTableContext* h, double* buffer, const char* header, int32_t header_length,
                               int32_t message_arg, const char* name, const char* template_column,
                               const char* attribute, int32_t value) {
    std::vector<OutputRequestArg> args =
        templated(kDataKindDouble, buffer, header_of(header, header_length, message_arg), name, template_column);
    args.push_back(str(kPropAttributeName, whole(attribute)));
    args.push_back(arg_int(kPropAttributeValue, value));
    invoke(h, h->table, kMethodDefineColumn, args);
}

// No data kind is sent in either branch; the type travels in the descriptor passed as
// kPropFormatDescriptor. The descriptor's name is used only as the label, and no kPropName entry
// is added. d must not be null.
void tbl_add_descriptor_column(OutputTableContext* h, void* buffer, HostVarDescriptor* d, int32_t width,
                               const char* template_column, int32_t print) {
    // Either of the two lengths being non-zero counts as having a format. Only without one are the
    // fallback width, and for numbers the BEST decimals, put in the list.
    const bool formatted = d->format_name_length != 0 || d->format_name_length2 != 0;
    HostString* name = hostString(d->name, d->name_length);
    std::vector<OutputRequestArg> args = {arg_pointer(kPropDataBuffer, kTagBuffer, buffer), str(kPropLabel, name)};
    if (d->type == kHostVarCharacter) {
        args.push_back(arg_pointer(kPropFormatDescriptor, kTagFormat, d));
        args.push_back(arg_int(kPropCharLength, width));
        if (!formatted) args.push_back(arg_int(kPropFormatWidth, width));
        args.push_back(str(kPropTemplatePath, whole(template_column)));
        args = prt(std::move(args), print);
        args.push_back(str(kPropAttributeName, whole("width")));
        // The "width" attribute follows the format when there is one. With width 12 and a format
        // width of 20, the character length is 12 and the attribute 20; without a format, both are
        // 12.
        args.push_back(arg_int(kPropAttributeValue, formatted ? d->format_width : width));
    } else {
        if (!formatted) args.push_back(arg_int(kPropDecimals, kDecimalsBest));
        args.push_back(arg_pointer(kPropFormatDescriptor, kTagFormat, d));
        if (!formatted) args.push_back(arg_int(kPropFormatWidth, width));
        args.push_back(str(kPropTemplatePath, whole(template_column)));
        args = prt(std::move(args), print);
    }
    invoke(h, h->table, kMethodDefineColumn, args);
}

// Here width also selects the type: above 0 it is a text column of that many bytes, otherwise
// buffer must hold a double. The descriptor is still sent for its format, while name and header
// replace the variable's own.
void tbl_add_renamed_variable_column(OutputTableContext* h, void* buffer, HostVarDescriptor* d, int32_t width,
                                     const std::string& header, const char* name) {
    std::vector<OutputRequestArg> args = {arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
                                          str(kPropLabel, hostString(header.data(), int32_t(header.size()))),
                                          str(kPropName, whole(name))};
    if (width > 0) {
        args.push_back(arg_int(kPropDataKind, kDataKindChar));
        args.push_back(arg_int(kPropCharLength, width));
    } else {
        args.push_back(arg_int(kPropDataKind, kDataKindDouble));
        args.push_back(arg_int(kPropDecimals, kDecimalsBest));
    }
    args.push_back(arg_pointer(kPropFormatDescriptor, kTagFormat, d));
    invoke(h, h->table, kMethodDefineColumn, args);
}

// Takes one of three routes: a direct definition, the data set's descriptor, or a temporary
// descriptor built from var. The last two end in tbl_add_descriptor_column, so both get the same
// handling of formats and widths.
void tbl_add_variable_column(OutputTableContext* h, const TableVariable& var, int32_t width, void* buffer,
                             HostDataSet* data, const char* template_column) {
    const bool character = var.type == 'c';
    const bool formatted = var.format_name != nullptr;
    // A plain character variable needs no descriptor, since its kind, length and name say
    // everything. This is also the one route that sends the variable's name as kPropName as well
    // as its label.
    if (character && !formatted && var.number <= 0) {
        HostString* name = hostString(var.name, var.name_length);
        invoke(h, h->table, kMethodDefineColumn,
               {arg_int(kPropDataKind, kDataKindChar), arg_int(kPropCharLength, width),
                arg_pointer(kPropDataBuffer, kTagBuffer, buffer), str(kPropLabel, name), str(kPropName, name),
                str(kPropTemplatePath, whole(template_column))});
        return;
    }
    HostVarDescriptor* d = nullptr;
    bool own = false;
    if (var.number > 0 && data != nullptr) {
        checked(h, hostGetVariableDescriptor(data, var.number, &d));
    }
    // Reached when the variable has no number, when there is no data set, or when the lookup left
    // d null. A numeric variable numbered 0 is an example.
    if (d == nullptr) {
        d = static_cast<HostVarDescriptor*>(pool_allocate(procedure_pool(), sizeof(HostVarDescriptor), kPoolZeroed));
        // The lines below write through d, so this exit must not return.
        if (d == nullptr) exit_procedure(kStepNoMemory, 0, h->owner != nullptr ? h->owner->program : nullptr);
        own = true;
        // The descriptor comes zeroed from the pool, so only fields that matter are set. Its name,
        // and its format name if any, point into var's texts without a copy, so those must outlive
        // the request.
        d->length = d->length2 = character ? width : 8;
        d->name = var.name;
        d->name_length = int16_t(var.name_length);
        d->type = character ? kHostVarCharacter : kHostVarNumeric;
        d->format_width = int16_t(formatted ? var.format_width : 8);
        d->format_decimals = formatted ? var.format_decimals : kDecimalsBest;
        // Without a format name both format lengths stay 0, and tbl_add_descriptor_column then
        // treats the variable as unformatted and uses the caller's width.
        if (formatted && var.format_name_length > 0) {
            d->format_name = var.format_name;
            d->format_name_length = d->format_name_length2 = int16_t(var.format_name_length);
        }
    }
    tbl_add_descriptor_column(h, buffer, d, width, template_column, 1);
    // Only a descriptor allocated here goes back to the pool; one found through the data set is
    // not ours to release. This has to wait until the column request, which points to it, is done.
    if (own) pool_release(procedure_pool(), d);
}

// widths, and print when given, need one entry per CLASS variable of the model. Without a context
// or a model no column is defined.
void tbl_add_class_level_columns(OutputTableContext* h, const PelFitContext* ctx, const int32_t* widths,
                                 const int32_t* print, char* char_buffer, int32_t stride, double* num_buffer) {
    const effects::ModelDesc* md = ctx != nullptr ? ctx->model : nullptr;
    if (md == nullptr) return;
    for (size_t i = 0; i < md->class_vars.size(); ++i) {
        HostVarDescriptor* d = md->class_vars[i].var;
        // A skipped variable still uses up its index, so the buffers keep a slot for it. With a
        // stride of 16, variable 2 is always at char_buffer + 32, whether or not variables 0 and 1
        // are shown.
        if (widths[i] == 0 || d == nullptr) continue;
        const int32_t show = print != nullptr ? print[i] : 1;
        if (d->type == kHostVarNumeric)
            tbl_add_descriptor_column(h, num_buffer + i, d, widths[i], "NumVar", show);
        else
            tbl_add_descriptor_column(h, char_buffer + i * size_t(stride), d, widths[i], "Var", show);
    }
}

// Slots are found by index as in tbl_add_class_level_columns, so unselected variables leave gaps
// in labels. The stride must hold the widest label of any selected variable, since that width is
// declared to the host.
void tbl_add_constructed_columns(OutputTableContext* h, const PelFitContext* ctx, const int32_t* selection,
                                 const int32_t* print, char* labels, int32_t stride) {
    const effects::ModelDesc* md = ctx != nullptr ? ctx->model : nullptr;
    if (md == nullptr) return;
    for (size_t i = 0; i < md->constructs.size(); ++i) {
        if (selection[i] == 0) continue;
        const effects::ConstructedVar& cv = md->constructs[i];
        HostString* name = hostStringFormat("%*s", -1, int32_t(cv.name.size()), cv.name.data());
        std::vector<OutputRequestArg> args = {arg_int(kPropDataKind, kDataKindChar),
                                              arg_pointer(kPropDataBuffer, kTagBuffer, labels + i * size_t(stride)),
                                              str(kPropName, name),
                                              str(kPropLabel, name),
                                              arg_int(kPropCharLength, std::max(cv.label_width_max, 1)),
                                              str(kPropTemplatePath, whole("Var"))};
        // A null print leaves "prt" out entirely, so nothing is said about printing; the CLASS
        // columns send it as 1 in that case.
        if (print != nullptr) args = prt(std::move(args), print[i]);
        invoke(h, h->table, kMethodDefineColumn, args);
    }
}

void tbl_end_columns(OutputTableContext* h) { invoke(h, h->table, kMethodEndColumns, {}); }

// Sent to the manager with the current table as an argument, so the table must exist. The
// resulting handle in h->published is what the close calls publish.
void tbl_bind_template(OutputTableContext* h, const char* path) {
    // The first two entries share one property code: entry 0 is the empty place for the answer and
    // entry 1 passes the table in. The result is read from entry 0, so their order matters.
    std::vector<OutputRequestArg> args = {object_out(kPropTemplateObject),
                                          arg_pointer(kPropTemplateObject, kTagObject, h->table),
                                          str(kPropTemplatePath, whole(path))};
    checked(h, obj_invoke(h->manager, nullptr, kMethodBindTemplate, int32_t(args.size()), args.data()));
    h->published = static_cast<OutputObject*>(args[0].value.ptr);
}

void tbl_emit_row(OutputTableContext* h) { invoke(h, h->table, kMethodEmitRow, {}); }

// The table is closed before the manager publishes it, so no row can follow. h->table and
// h->published keep their values, and tbl_new_table starts the next table.
void tbl_close_table(OutputTableContext* h) {
    invoke(h, h->table, kMethodClose, {});
    invoke(h, h->manager, kMethodPublish, {arg_pointer(kPropTemplateObject, kTagObject, h->published)});
}

void tbl_close_table_titled(OutputTableContext* h, HostString* title, char mode) {
    invoke(h, h->table, kMethodClose, {});
    OutputObject* t = nullptr;
    if (title != nullptr) {
        std::vector<OutputRequestArg> create = {text(kPropClassLibrary, "template"), text(kPropClassName, "title"),
                                                object_out(kPropCreatedObject),     arg_int(kPropPosition, kPositionLast),
                                                arg_int(kPropProp371, 0),           str(kPropTitleText, title),
                                                arg_flag(kPropProp273, uint8_t(mode))};
        checked(h, obj_invoke(h->manager, nullptr, kMethodCreate, int32_t(create.size()), create.data()));
        t = static_cast<OutputObject*>(create[2].value.ptr);
    }
    // Covers both a null title and a create request that succeeded without giving an object. The
    // table is then published just as tbl_close_table does it.
    if (t == nullptr) {
        invoke(h, h->manager, kMethodPublish, {arg_pointer(kPropTemplateObject, kTagObject, h->published)});
        return;
    }
    invoke(h, h->manager, kMethodPublish,
           {arg_pointer(kPropTemplateObject, kTagObject, h->published), arg_pointer(kPropTitleObject, kTagObject, t)});
    // The title object was created for this call alone and is released only after the publish
    // request that refers to it.
    checked(h, obj_default_request(t, kOutputRelease, 0, nullptr));
}

// Goes to the manager and not to h->table, so it needs no current table. The line is always sent
// to the output; log_mode only decides whether the log gets it too.
void tbl_text_line(OutputTableContext* h, int32_t length_or_message, const char* t, int32_t log_mode) {
    HostString* line;
    if (t != nullptr) {
        line = hostStringFormat("%*s", -1, length_or_message, t);
        if (log_mode < 0) hostLogPrintf("%3z%*s", length_or_message, t);
        if (log_mode > 0) hostLogPrintf("%*s", length_or_message, t);
    } else {
        line = message(length_or_message);
        if (log_mode != 0) hostIssueMessage(kCataloguePeltrax, length_or_message);
    }
    invoke(h, h->manager, kMethodTextLine,
           {arg_int(kPropProp371, 1), arg_flag(kPropProp273, 'c'), str(kPropTitleText, line)});
}

// The handle is cleared before the release, so a second call finds null and returns. The status is
// not checked, so a failed release does not end the step during clean-up.
void tbl_release_manager(OutputTableContext* h) {
    OutputObject* m = h->manager;
    if (m == nullptr) return;
    h->manager = nullptr;
    obj_default_request(m, kOutputRelease, 0, nullptr);
}

// A null data set, or a failure of either query, gives an empty string, never half a name. For
// example, library "WORK" and member "FIT1" give "WORK.FIT1".
std::string data_set_name(void* data_set) {
    char library[kHostLibraryNameSize + 1] = {};
    char member[2 + 256] = {};
    if (data_set == nullptr) return {};
    if (hostDataSetInfo(data_set, kInfoLibrary, library) != 0 || hostDataSetInfo(data_set, kInfoMember, member) != 0)
        return {};
    // The library name fills a field of fixed size, so the whole field is copied and its trailing
    // blanks and zeros are then removed. An all-blank field leaves an empty library part before
    // the dot.
    std::string lib(library, kHostLibraryNameSize);
    while (!lib.empty() && (lib.back() == ' ' || lib.back() == '\0')) lib.pop_back();
    int16_t n = 0;
    // The member buffer starts with a two-byte length, followed by up to 256 bytes of name. It is
    // copied out with memcpy because a char array need not be aligned for an int16_t.
    std::memcpy(&n, member, sizeof n);
    // Keeps the length within the 256 bytes reserved after the prefix: -1 becomes 0 and 300
    // becomes 256, so the string below never reads past member.
    n = std::clamp<int16_t>(n, 0, 256);
    return lib + "." + std::string(member + 2, size_t(n));
}

}  // namespace ovr::peltrax
