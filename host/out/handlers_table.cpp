// Requests of tables and factoids: columns, attributes, rows, template
// binding and publishing.
#include <cstring>

#include "host/out/handlers.h"
#include "host/out/output_session.h"
#include "host/out/request_args.h"
#include "host/out/table_data_sets.h"
#include "host/out/table_model.h"
#include "host/text/string_object.h"

namespace host::out {
namespace {

constexpr int32_t kKindOneChar = 1;
constexpr int32_t kKindHostString = 66;
constexpr int32_t kMaxCharWidth = 32767;

// Passed to emit_row as the reader for host string cells. The object is checked before its text is
// read, and the text is copied into out; false means that it is not a string object.
bool read_host_string(const void* object, std::string* out) {
    if (!host::text::isStringObject(object)) return false;
    *out = std::string(host::text::stringText(object));
    return true;
}

// Attribute pairs (311 name, 287 value) of a request, in order.
bool attribute_pairs(Request& rq, std::vector<std::pair<std::string, std::string>>* pairs) {
    // Names and values must alternate: a name followed by another name, a value without a name, or
    // a name left over at the end each fail. Entries with other properties may stand in between
    // and are skipped. On failure the reason is already in the request's status, so callers return
    // that.
    std::string name;
    bool have_name = false;
    for (int32_t i = 0; i < rq.count(); ++i) {
        OutputRequestArg& e = rq.entry(i);
        if (e.property == kPropAttributeName) {
            if (have_name) {
                rq.fail(kOutputBadArgument, "attribute " + name + " (311) has no value (287)");
                return false;
            }
            if (!rq.text_of(e, &name)) return false;
            have_name = true;
        } else if (e.property == kPropAttributeValue) {
            if (!have_name) {
                rq.fail(kOutputBadArgument, "a value (287) comes without an attribute name (311)");
                return false;
            }
            std::string v;
            if (!rq.value_text(e, &v)) return false;
            pairs->emplace_back(name, v);
            // The name is used up here, so each value needs its own name, unlike in the set
            // request of handle_default.
            have_name = false;
        }
    }
    if (have_name) {
        rq.fail(kOutputBadArgument, "attribute " + name + " (311) has no value (287)");
        return false;
    }
    return true;
}

}  // namespace

// Builds the column in a local object and adds it to the table as the last step, so a request that
// fails leaves the columns unchanged. What the request states comes first, the variable descriptor
// fills the gaps, and built-in defaults come last.
OVR_OUT_HANDLER(handle_define_column) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    ObjectState& s = rq.target();
    if (s.columns_ended)
        return rq.fail(kOutputBadState, "a column is defined after the end of the columns (298)");
    // A column added now would have no cells for the rows already emitted.
    if (s.table->row_count() > 0)
        return rq.fail(kOutputBadState, "a column is defined after rows were emitted");

    Column c;
    VarDescriptorInfo desc;
    bool has_desc = false;
    if (OutputRequestArg* d = rq.find(kPropFormatDescriptor)) {
        if (d->tag != kTagFormat) return rq.wrong_tag(*d, "7 (variable descriptor)");
        DescriptorReader reader = rq.session().settings().read_descriptor;
        if (d->value.cptr == nullptr || reader == nullptr || !reader(d->value.cptr, &desc))
            return rq.fail(kOutputBadArgument,
                           "property 2224 does not hold a readable variable descriptor");
        has_desc = true;
    }
    int32_t kind = 0;
    // False with status 0 means the property is absent, and only then may the descriptor decide.
    // Its type 2 gives a character column, any other type a double.
    if (!rq.get_int(kPropDataKind, false, &kind)) {
        if (rq.status() != 0) return rq.status();
        if (!has_desc) return rq.missing(kPropDataKind);
        kind = desc.type == 2 ? kDataKindChar : kDataKindDouble;
    }
    int32_t width = 0;
    bool has_width = rq.get_int(kPropCharLength, false, &width);
    if (rq.status() != 0) return rq.status();
    switch (kind) {
        case kDataKindInt:
        case kDataKindInt2:
            c.kind = CellKind::kInt32;
            break;
        case kDataKindDouble:
            c.kind = CellKind::kDouble;
            break;
        case kKindOneChar:
            c.kind = CellKind::kChars;
            c.width = 1;
            break;
        case kDataKindChar:
            c.kind = CellKind::kChars;
            // The descriptor's length is used only when the request gives no width. It passes
            // through the same range check, so a length of 0 is refused as well.
            if (!has_width && has_desc) {
                width = desc.length;
                has_width = true;
            }
            if (!has_width) return rq.missing(kPropCharLength);
            if (width < 1 || width > kMaxCharWidth)
                return rq.fail(kOutputBadArgument,
                               "character width " + std::to_string(width) + " is not 1 to 32767");
            c.width = width;
            break;
        case kKindHostString:
            c.kind = CellKind::kHostString;
            break;
        default:
            return rq.fail(kOutputBadArgument,
                           "data kind " + std::to_string(kind) + " (property 103) is not known");
    }
    // The column keeps a pointer to the caller's memory, not a value. Rows are later read through
    // it, so the buffer has to stay valid while rows are emitted.
    if (!rq.get_buffer(kPropDataBuffer, true, &c.buffer)) return rq.status();
    rq.get_text(kPropName, false, &c.name);
    rq.get_text(kPropLabel, false, &c.label);
    rq.get_text(kPropTemplatePath, false, &c.template_column);
    std::string format_name;
    bool has_format_name = rq.get_text(kPropFormatName, false, &format_name);
    // The value -1 marks decimals as not given, since 0 is a valid count.
    int32_t fwidth = 0, decimals = -1;
    bool has_fwidth = rq.get_int(kPropFormatWidth, false, &fwidth);
    rq.get_int(kPropDecimals, false, &decimals);
    if (rq.status() != 0) return rq.status();
    if (has_desc) {
        if (c.name.empty()) c.name = desc.name;
        if (c.label.empty()) c.label = desc.label.empty() ? desc.name : desc.label;
        // The descriptor's format applies only if the request names none, and width or decimals
        // from the request still win. With width 10 in the request and F, 8, 2 in the descriptor,
        // the column gets F with width 10 and 2 decimals.
        if (!has_format_name && !desc.format_name.empty()) {
            format_name = desc.format_name;
            has_format_name = true;
            if (!has_fwidth) fwidth = desc.format_width;
            has_fwidth = true;
            if (decimals < 0) decimals = desc.format_decimals;
        }
    }
    // The number is the column's position counted from 1: with two columns defined, the next
    // unnamed one becomes "Col3".
    if (c.name.empty()) c.name = "Col" + std::to_string(s.table->columns.size() + 1);
    if (c.numeric() && (has_format_name || has_fwidth)) {
        // A width without a format name means fixed notation if decimals are given, otherwise
        // BEST. Width 8 with 2 decimals passes an empty name, which make_format takes as fixed.
        std::string n = has_format_name ? format_name
                                        : (decimals < 0 || decimals == kDecimalsBest ? "BEST" : "");
        c.format = make_format(n, has_fwidth ? fwidth : 0, decimals);
        if (!c.format)
            return rq.fail(kOutputBadArgument, "format " + n + std::to_string(fwidth) +
                                                   " of column " + c.name + " is not known");
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!attribute_pairs(rq, &pairs)) return rq.status();
    for (auto& [k, v] : pairs) {
        // Only the exact value "0" hides the column. The pair is stored among the attributes too,
        // and if a name is repeated the last value counts.
        if (iequals(k, "prt")) c.hidden = v == "0";
        c.attributes[k] = v;
    }
    s.table->columns.push_back(std::move(c));
    return 0;
}

// Freezes the column list: handle_define_column refuses further columns once this flag is set.
OVR_OUT_HANDLER(handle_end_columns) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    rq.target().columns_ended = true;
    return 0;
}

// Reads all pairs before storing the first, so a malformed request changes no attribute. A
// repeated name keeps its last value.
OVR_OUT_HANDLER(handle_set_attribute) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!attribute_pairs(rq, &pairs)) return rq.status();
    if (pairs.empty()) return rq.missing(kPropAttributeName);
    for (auto& [k, v] : pairs) rq.target().table->attributes[k] = v;
    return 0;
}

// Takes one row from the buffers that handle_define_column bound to the columns. The caller fills
// those buffers first and then sends this request once per row.
OVR_OUT_HANDLER(handle_emit_row) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    ObjectState& s = rq.target();
    if (s.table->columns.empty())
        return rq.fail(kOutputBadState, "a row is emitted before any column is defined");
    if (s.closed) return rq.fail(kOutputBadState, "a row is emitted after the table was closed");
    // The first row ends the columns even without an explicit request, and this holds even if
    // reading the row then fails.
    s.columns_ended = true;
    std::string error;
    if (!s.table->emit_row(&read_host_string, &error)) return rq.fail(kOutputBadArgument, error);
    return 0;
}

// Turns the value into text at once and stores it with its label. Nothing reaches the document
// until show_factoid runs on close or release.
OVR_OUT_HANDLER(handle_factoid_line) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    FactoidLine line;
    rq.get_text(kPropLabel, false, &line.label);
    OutputRequestArg* v = rq.find(kPropAttributeValue);
    if (v == nullptr) return rq.missing(kPropAttributeValue);
    std::string format_name;
    int32_t width = 0, decimals = -1;
    bool has_name = rq.get_text(kPropFormatName, false, &format_name);
    bool has_width = rq.get_int(kPropFormatWidth, false, &width);
    rq.get_int(kPropDecimals, false, &decimals);
    if (rq.status() != 0) return rq.status();
    // Numbers with a format name or a width are formatted here. A name that make_format does not
    // know falls back to the default form instead of failing, unlike in handle_define_column. For
    // example 1234.5 with width 8 and no name uses BEST and gives "1234.5".
    if ((v->tag == kTagInt || v->tag == kTagInt2 || v->tag == kTagDouble) &&
        (has_name || has_width)) {
        auto f = make_format(has_name ? format_name : "BEST", width, decimals);
        double x = v->tag == kTagDouble ? v->value.d : static_cast<double>(v->value.i32);
        line.value = f ? format_number_trimmed(x, *f) : format_default_double(x);
    } else if (v->tag == kTagDouble) {
        line.value = format_default_double(v->value.d);
    } else if (!rq.value_text(*v, &line.value)) {
        return rq.status();
    }
    rq.target().lines.push_back(std::move(line));
    return 0;
}

// Ties a table to a template and makes the object that handle_publish expects. Table, path and
// attribute pairs are checked and the template is looked up before the table is touched, so a
// failed request leaves it as it was.
OVR_OUT_HANDLER(handle_bind_template) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    // With two entries of property 0 the first receives the handle and the
    // second names the table; a single one names the table.
    std::vector<OutputRequestArg*> zeros;
    for (int32_t i = 0; i < rq.count(); ++i) {
        OutputRequestArg& e = rq.entry(i);
        if (e.property != kPropTemplateObject) continue;
        if (e.tag != kTagObject) return rq.wrong_tag(e, "12 (object)");
        zeros.push_back(&e);
    }
    // One entry of property 0 is input only. With two or more, the first is the output and the
    // last names the table.
    OutputRequestArg* out = zeros.size() >= 2 ? zeros[0] : nullptr;
    OutputRequestArg* in = zeros.empty() ? nullptr : zeros.back();
    ObjectState* table = in != nullptr ? rq.object_of(*in) : nullptr;
    if (table != nullptr && table->kind != ObjectKind::kTable) table = nullptr;
    ObjectBox* table_box = table != nullptr ? static_cast<ObjectBox*>(in->value.ptr) : nullptr;
    if (table == nullptr)
        return rq.fail(kOutputBadArgument, "no table to bind is given as property 0");
    std::string path;
    if (!rq.get_text(kPropTemplatePath, true, &path)) return rq.status();
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!attribute_pairs(rq, &pairs)) return rq.status();

    const TableTemplate* tmpl = nullptr;
    std::string error;
    // Only an invalid template stops the request. It is logged to the document and has its own
    // return code; other lookup results go on with whatever tmpl was set to, which may still be
    // null.
    if (rq.session().templates().table(path, &tmpl, &error) == TemplateLookup::kInvalid) {
        rq.session().document().log(OutMessage::kTemplateInvalid, {path, error});
        return kOutputTemplateInvalid;
    }
    for (auto& [k, v] : pairs) table->table->attributes[k] = v;
    table->table->tmpl = tmpl;
    table->table->template_path = path;
    table->phantom = is_phantom_path(path);

    ObjectBox* box = rq.session().make(ObjectKind::kPublished);
    box->state->name = table->name;
    // Both objects now share one table, so rows emitted between binding and publishing are part of
    // the published output.
    box->state->table = table->table;
    // Kept so that handle_publish can close the table object the rows came from.
    box->state->source = table_box;
    box->state->phantom = table->phantom;
    if (out != nullptr) rq.put_object(*out, box);
    if (OutputRequestArg* handle = rq.find(kPropStoredPath)) rq.put_object(*handle, box);
    if (OutputRequestArg* slot = rq.find(kPropTemplateSlot)) rq.put_slot(*slot, 1);
    return 0;
}

// Expects the object made by handle_bind_template, not the table itself. Both objects are checked
// before any state changes.
OVR_OUT_HANDLER(handle_publish) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    ObjectState* pub = nullptr;
    if (!rq.get_object(kPropTemplateObject, true, &pub)) return rq.status();
    if (pub->kind != ObjectKind::kPublished)
        return rq.fail(kOutputBadArgument,
                       "property 0 is not a table bound to a template (request 422)");
    ObjectState* title = nullptr;
    if (rq.find(kPropTitleObject) != nullptr) {
        if (!rq.get_object(kPropTitleObject, true, &title)) return rq.status();
        if (title->kind != ObjectKind::kTitle)
            return rq.fail(kOutputBadArgument, "property 378 is not a title");
    }
    // The flag belongs to the bound object, so sending the same one again fails.
    if (pub->published)
        return rq.fail(kOutputBadState, "table " + pub->name + " is published twice");
    pub->published = true;
    // Closing the source makes handle_emit_row refuse rows that would come too late to be shown.
    if (pub->source != nullptr) pub->source->state->closed = true;
    if (title != nullptr && !title->text.empty()) pub->table->extra_titles.push_back(title->text);
    // A phantom table is kept out of the document, but table_published is still called for it.
    if (!pub->phantom) rq.session().document().publish_table(*pub->table);
    table_published(rq.session(), *pub->table);
    return 0;
}

}  // namespace host::out
