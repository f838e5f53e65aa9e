/*
 * Builds the procedure's output tables by sending requests to the host's output objects, and hands
 * any negative status from a checked request to the procedure's exit. The handle carries the state
 * between calls: the manager is created under the root, the current table under the manager, and
 * binding a template yields the object that is published. Columns are defined over buffers of the
 * caller; emitting a row sends no values, so the caller fills those buffers before each row. The
 * template must be bound before the table is closed, because closing publishes the object that the
 * binding stored.
 */
#include "peltrax/driver/table_layer.h"

#include <cstring>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/obj_invoke.h"
#include "peltrax/driver/driver.h"

namespace ovr::peltrax {
namespace {

// The catalogue of the manager's messages (0 in a string request).
constexpr int32_t kOwnCatalogue = 0;
constexpr int32_t kManagerTitleMessage = 3;

// Zero and positive statuses pass. A negative one is reported to the host first and then becomes
// the status of the exit. A handle without an owner exits with a null program.
void checked(OutputTableContext* h, int32_t status) {
    if (status >= 0) return;
    hostReportReturnCode(0, status);
    exit_procedure(status, 0, h->owner != nullptr ? h->owner->program : nullptr);
}

// The arguments are taken by value, so anything the host writes into them is lost on return.
// Requests whose reply is needed, such as the created object, therefore call obj_invoke on a
// vector of their own. An empty list goes out as count 0 with a null pointer.
int32_t invoke(OutputTableContext* h, OutputObject* object, uint32_t method, std::vector<OutputRequestArg> args) {
    const int32_t s = obj_invoke(object, nullptr, method, int32_t(args.size()), args.empty() ? nullptr : args.data());
    checked(h, s);
    return s;
}

OutputRequestArg str(uint16_t property, HostString* s) { return arg_pointer(property, kTagString, s); }
// The length is measured here, so the text must be non-null and zero-terminated.
OutputRequestArg text(uint16_t property, const char* t) { return arg_counted_text(property, t, std::strlen(t)); }
// The pointer starts null and is filled by the host; the caller reads it back from the same
// position of its argument vector.
OutputRequestArg object_out(uint16_t property) { return arg_pointer(property, kTagObject, nullptr); }
// A null text becomes an empty string with the explicit length 0, so callers may pass a null name
// or label; other texts go with length -1.
HostString* whole(const char* t) { return hostString(t != nullptr ? t : "", t != nullptr ? -1 : 0); }
HostString* message(int32_t number) { return hostMessageString(kOwnCatalogue, number); }

}  // namespace

void tbl_create_manager(OutputTableContext* h) {
    // The created object is read back as element 2, so a change to the order of this list must
    // change that index too.
    std::vector<OutputRequestArg> create = {text(kPropClassLibrary, "orx"), text(kPropClassName, "manager"),
                                            object_out(kPropCreatedObject), arg_int(kPropMessageCatalogue, 839)};
    checked(h, obj_invoke(h->root, nullptr, kMethodCreate, int32_t(create.size()), create.data()));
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

// The reply is element 0 of the list, and the caller's pointer is written only after the status
// has been checked.
void tbl_new_output_object(OutputTableContext* h, OutputObject** out, const char* name, int32_t label_message) {
    std::vector<OutputRequestArg> args = {object_out(kPropCreatedObject), str(kPropName, whole(name)),
                                          str(kPropLabel, message(label_message)), arg_out_slot(kPropOutSlot435, 0)};
    checked(h, obj_invoke(h->manager, nullptr, kMethodCreateNamed, int32_t(args.size()), args.data()));
    *out = static_cast<OutputObject*>(args[0].value.ptr);
}

// The meaning of length_or_message depends on the label. With a label, a nonzero value is its
// length; without one, 12 takes message 12 as both label and title, and -12 takes message 12 as
// label only. With 0 the label is used whole, or is empty when null, and no title is set.
void tbl_new_table(OutputTableContext* h, const char* label, int32_t length_or_message, const char* name,
                   int32_t option) {
    // Stays null in the branches that give only a label, which is what suppresses the Title
    // attribute below.
    HostString* title = nullptr;
    HostString* l;
    if (label != nullptr && length_or_message != 0) {
        l = hostString(label, length_or_message);
        title = l;
    } else if (label == nullptr && length_or_message > 0) {
        l = message(length_or_message);
        title = l;
    } else if (label == nullptr && length_or_message < 0) {
        l = message(-length_or_message);
    } else {
        l = whole(label);
    }
    std::vector<OutputRequestArg> create = {text(kPropClassLibrary, "orx"),  text(kPropClassName, "data"),
                                            object_out(kPropCreatedObject),  arg_int(kPropPosition, kPositionLast),
                                            str(kPropName, whole(name)),     str(kPropLabel, l)};
    checked(h, obj_invoke(h->manager, nullptr, kMethodCreate, int32_t(create.size()), create.data()));
    // Replaces the current table, on which the attribute, column and row calls work from here on.
    h->table = static_cast<OutputObject*>(create[2].value.ptr);
    if (title != nullptr)
        invoke(h, h->table, kMethodSetAttribute, {str(kPropAttributeName, whole("Title")), str(kPropAttributeValue, title)});
    // Option -1 sets property 332 alone. Another nonzero value, say 5, sets 336 to 1 and passes
    // the 5 in 333; 0 sends no request, so these properties are left untouched.
    if (option == -1) {
        OutputRequestArg a = arg_int(kPropTable332, 1);
        checked(h, obj_default_request(h->table, kOutputSetProperties, 1, &a));
    } else if (option != 0) {
        OutputRequestArg a[2] = {arg_int(kPropTable336, 1), arg_int(kPropTable333, option)};
        checked(h, obj_default_request(h->table, kOutputSetProperties, 2, a));
    }
}

void tbl_set_int_attr(OutputTableContext* h, const char* name, int32_t value) {
    invoke(h, h->table, kMethodSetAttribute, {str(kPropAttributeName, whole(name)), arg_int(kPropAttributeValue, value)});
}

void tbl_set_text_attr(OutputTableContext* h, const char* name, const char* t, int32_t length) {
    invoke(h, h->table, kMethodSetAttribute,
           {str(kPropAttributeName, whole(name)), str(kPropAttributeValue, hostStringFormat("%*s", -1, length, t))});
}

// The column keeps to the address of the buffer, not a copy made here, so the buffer must stay
// alive until the last row is emitted and hold width characters.
void tbl_add_text_column(OutputTableContext* h, int32_t width, char* buffer, int32_t header_message,
                         const char* name) {
    invoke(h, h->table, kMethodDefineColumn,
           {arg_int(kPropDataKind, kDataKindChar), arg_int(kPropCharLength, width),
            arg_pointer(kPropDataBuffer, kTagBuffer, buffer), str(kPropLabel, message(header_message)),
            str(kPropName, whole(name))});
}

void tbl_add_text_column_titled(OutputTableContext* h, int32_t width, char* buffer, const char* header,
                                int32_t header_length, const char* name) {
    invoke(h, h->table, kMethodDefineColumn,
           {arg_int(kPropDataKind, kDataKindChar), arg_int(kPropCharLength, width),
            arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
            str(kPropLabel, hostStringFormat("%*s", -1, header_length, header)), str(kPropName, whole(name))});
}

void tbl_add_num_column_titled(OutputTableContext* h, double* buffer, const char* header, int32_t header_length,
                               const char* name, const char* template_column) {
    invoke(h, h->table, kMethodDefineColumn,
           {arg_int(kPropDataKind, kDataKindDouble), arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
            str(kPropLabel, hostStringFormat("%*s", -1, header_length, header)), str(kPropName, whole(name)),
            str(kPropTemplatePath, whole(template_column))});
}

// The list is built step by step because the label is left out altogether when the header message
// is 0, rather than sent as an empty one. Values are shown with format BEST and width 8.
void tbl_add_int_column(OutputTableContext* h, int32_t* buffer, int32_t header_message, const char* name) {
    std::vector<OutputRequestArg> args = {arg_int(kPropDataKind, kDataKindInt),
                                          arg_pointer(kPropDataBuffer, kTagBuffer, buffer)};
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

// A header_arg of 0 or more is formatted into the message, so 0 is a real argument; a negative one
// means that the message takes none.
void tbl_add_num_column_templated(OutputTableContext* h, double* buffer, int32_t header_message, int32_t header_arg,
                                  const char* name, const char* template_column) {
    HostString* header = header_arg >= 0 ? hostMessageStringF(kCataloguePeltrax, header_message, header_arg)
                                         : message(header_message);
    invoke(h, h->table, kMethodDefineColumn,
           {arg_int(kPropDataKind, kDataKindDouble), arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
            str(kPropLabel, header), str(kPropName, whole(name)), str(kPropTemplatePath, whole(template_column))});
}

void tbl_end_columns(OutputTableContext* h) { invoke(h, h->table, kMethodEndColumns, {}); }

void tbl_bind_template(OutputTableContext* h, const char* path) {
    // Both object arguments carry the same property: the first is the empty place for the reply,
    // the second the table being bound. Element 0 is read back, so their order matters.
    std::vector<OutputRequestArg> args = {object_out(kPropTemplateObject),
                                          arg_pointer(kPropTemplateObject, kTagObject, h->table),
                                          str(kPropTemplatePath, whole(path))};
    checked(h, obj_invoke(h->manager, nullptr, kMethodBindTemplate, int32_t(args.size()), args.data()));
    h->published = static_cast<OutputObject*>(args[0].value.ptr);
}

void tbl_emit_row(OutputTableContext* h) { invoke(h, h->table, kMethodEmitRow, {}); }

// The table is closed before the manager is asked to publish, and the publish request names the
// bound object, not the table. Neither pointer is cleared here.
void tbl_close_table(OutputTableContext* h) {
    invoke(h, h->table, kMethodClose, {});
    invoke(h, h->manager, kMethodPublish, {arg_pointer(kPropTemplateObject, kTagObject, h->published)});
}

// With a text, length_or_message is its length; with a null text it is a message number. The line
// goes to the manager, so no table has to be open.
void tbl_text_line(OutputTableContext* h, int32_t length_or_message, const char* t, int32_t log_mode) {
    HostString* line;
    if (t != nullptr) {
        line = hostStringFormat("%*s", -1, length_or_message, t);
        // Only the sign of log_mode counts for a text: negative logs it with the %3z prefix,
        // positive logs it plain, and 0 leaves the log alone. For a message, any nonzero mode
        // issues it.
        if (log_mode < 0) hostLogPrintf("%3z%*s", length_or_message, t);
        if (log_mode > 0) hostLogPrintf("%*s", length_or_message, t);
    } else {
        line = message(length_or_message);
        if (log_mode != 0) hostIssueMessage(kCataloguePeltrax, length_or_message);
    }
    invoke(h, h->manager, kMethodTextLine,
           {arg_int(kPropProp371, 1), arg_flag(kPropProp273, 'c'), str(kPropTitleText, line)});
}

void tbl_release_manager(OutputTableContext* h) {
    OutputObject* m = h->manager;
    if (m == nullptr) return;
    // The pointer is cleared before the release, so a second call, even one made during the
    // release, finds null and returns. The release status is not checked, so a failure here does
    // not start an exit.
    h->manager = nullptr;
    obj_default_request(m, kOutputRelease, 0, nullptr);
}

}  // namespace ovr::peltrax
