// Requests of the root object, the output manager, groups and the direct
// class operations (set, get, release, close group).
#include <cstring>

#include "host/out/handlers.h"
#include "host/out/output_session.h"
#include "host/out/request_args.h"
#include "host/out/table_model.h"

namespace host::out {
namespace {

// Ends the document group that handle_create_group began. The flag is tested on entry and cleared
// before the call, so a group that is closed and later released ends once. On other kinds of
// object this does nothing, which lets callers skip the kind check.
void close_group(ObjectState& s) {
    if (s.kind == ObjectKind::kGroup && s.group_open) {
        s.group_open = false;
        s.session->document().end_group();
    }
}

// A factoid is shown when it is closed: one line per label and value.
void show_factoid(ObjectState& s) {
    // Both handle_close and the release path of handle_default come here, and this flag keeps the
    // second call from publishing the factoid again. It is set before the next test, so an empty
    // or phantom factoid also counts as closed.
    if (s.closed) return;
    s.closed = true;
    if (s.phantom || s.lines.empty()) return;
    // The lines go into a fresh two-column table. The factoid's own table only lends its by line
    // and attributes and is not changed.
    Table t;
    t.name = s.name;
    t.label = s.label;
    t.by_line = s.table ? s.table->by_line : std::string();
    if (s.table) t.attributes = s.table->attributes;
    Column label, value;
    label.name = "Label";
    label.label = " ";
    label.kind = CellKind::kHostString;
    value.name = "Value";
    value.label = " ";
    value.kind = CellKind::kHostString;
    value.justify = 'r';
    for (const FactoidLine& l : s.lines) {
        label.texts.push_back(l.label);
        value.texts.push_back(l.value);
    }
    t.columns.push_back(std::move(label));
    t.columns.push_back(std::move(value));
    // The cells were pushed straight into the columns without emit_row, so the row count must be
    // set by hand: three lines give two columns of three texts and a count of 3.
    t.set_row_count(s.lines.size());
    s.session->document().publish_table(t);
}

}  // namespace

// Tells the direct operations apart by the request code in value. Entries are handled in order and
// the first bad one ends the request, so entries before it have already taken effect.
OVR_OUT_HANDLER(handle_default) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    ObjectState& s = rq.target();
    switch (value) {
        case kOutputSetProperties: {
            // Holds the last attribute name (311) seen, so a name must come before its value
            // (287). It is not cleared after use: a second value without a new name overwrites the
            // same attribute.
            std::string pending_name;
            for (int32_t i = 0; i < rq.count(); ++i) {
                OutputRequestArg& e = rq.entry(i);
                std::string text;
                if (e.property == kPropAttributeName) {
                    if (!rq.text_of(e, &pending_name)) return rq.status();
                    continue;
                }
                if (!rq.value_text(e, &text)) return rq.status();
                // Name "align" followed by value "left" stores align=left. A property with another
                // number, say 500, is stored under "#500", so it cannot meet a plain attribute
                // name by chance.
                std::string key = e.property == kPropAttributeValue
                                      ? pending_name
                                      : "#" + std::to_string(e.property);
                if (key.empty())
                    return rq.fail(kOutputBadArgument,
                                   "property 287 without an attribute name (311)");
                // An object without a table still has its entries read and checked, but nothing is
                // stored.
                if (s.table) s.table->attributes[key] = text;
            }
            return 0;
        }
        case kOutputGetProperties:
            for (int32_t i = 0; i < rq.count(); ++i) {
                OutputRequestArg& e = rq.entry(i);
                if (e.property != kPropGraphicsEnabled)
                    return rq.fail(kOutputBadArgument,
                                   "property " + std::to_string(e.property) + " cannot be read");
                int32_t on = s.session->settings().graphics_enabled() ? 1 : 0;
                // The caller's tag chooses the way back: an output slot is written through
                // put_slot, an integer entry is overwritten in place.
                if (e.tag == kTagOutSlot)
                    rq.put_slot(e, on);
                else if (e.tag == kTagInt)
                    e.value.i32 = on;
                else
                    return rq.wrong_tag(e, "13 (output slot)");
            }
            return 0;
        case kOutputRelease:
        case kOutputClassRequest:
            // Release and class request wind the object up alike. An open group is ended and a
            // factoid that was never closed is shown now, so its lines are not lost.
            close_group(s);
            if (s.kind == ObjectKind::kFactoid) show_factoid(s);
            s.released = true;
            return 0;
        default:
            return rq.fail(kOutputBadArgument,
                           "request code " + std::to_string(value) + " is not known");
    }
}

// Checks the whole request before it makes anything: class name, output entry and optional texts
// come first, so a rejected request leaves no new object in the session.
OVR_OUT_HANDLER(handle_create) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    std::string library, cls, name, label, text, path, header, second;
    rq.get_text(kPropClassLibrary, false, &library);
    if (!rq.get_text(kPropClassName, true, &cls)) return rq.status();
    OutputRequestArg* out = rq.find(kPropCreatedObject);
    if (out == nullptr) return rq.missing(kPropCreatedObject);
    if (out->tag != kTagObject) return rq.wrong_tag(*out, "12 (object)");
    // An optional read returns false both when the property is absent and when it fails. The
    // results are therefore ignored here, and the single status check after the last read catches
    // a failure.
    rq.get_text(kPropName, false, &name);
    rq.get_text(kPropLabel, false, &label);
    rq.get_text(kPropTitleText, false, &text);
    rq.get_text(kPropTemplatePath, false, &path);
    rq.get_text(kPropFactoidHeader, false, &header);
    rq.get_text(kPropGraphDescription, false, &second);
    int32_t catalogue = 0;
    rq.get_int(kPropMessageCatalogue, false, &catalogue);
    if (rq.status() != 0) return rq.status();

    ObjectKind kind;
    if (iequals(cls, "manager"))
        kind = ObjectKind::kManager;
    else if (iequals(cls, "data"))
        kind = ObjectKind::kTable;
    else if (iequals(cls, "factoid"))
        kind = ObjectKind::kFactoid;
    else if (iequals(cls, "title"))
        kind = ObjectKind::kTitle;
    else
        return rq.fail(kOutputBadArgument,
                       "class \"" + cls + "\" of library \"" + library + "\" is not known");
    if (rq.target().kind == ObjectKind::kRoot && kind != ObjectKind::kManager)
        return rq.fail(kOutputBadArgument, "the root object creates output managers only");

    ObjectBox* box = rq.session().make(kind);
    ObjectState& s = *box->state;
    s.name = name;
    // The factoid header stands in when no label is given.
    s.label = label.empty() ? header : label;
    s.text = text;
    if (kind == ObjectKind::kManager) {
        s.catalogue = catalogue;
        // Catalogue 0, which is also the value when the property is absent, leaves the current
        // catalogue as it is.
        if (catalogue != 0) set_manager_catalogue(catalogue);
    }
    // Titles and managers get no table, so code shared between kinds has to test s.table first, as
    // handle_default does.
    if (kind == ObjectKind::kTable || kind == ObjectKind::kFactoid) {
        s.table = std::make_shared<Table>();
        s.table->name = name;
        s.table->label = s.label;
        s.table->by_line = rq.session().by_line();
        s.table->template_path = path;
        s.phantom = is_phantom_path(path);
    }
    rq.put_object(*out, box);
    return 0;
}

// Sets the procedure title if one is given and reports success through the manager slot if the
// caller supplied one.
OVR_OUT_HANDLER(handle_setup_manager) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    std::string title;
    if (rq.get_text(kPropTitleText, false, &title))
        rq.session().document().set_procedure_title(title);
    int32_t ignored = 0;
    // The two values are dropped. They are read so that a failed read sets the status tested next.
    for (uint16_t p : {kPropProp440, kPropProp280}) rq.get_int(p, false, &ignored);
    if (rq.status() != 0) return rq.status();
    if (OutputRequestArg* slot = rq.find(kPropManagerSlot)) rq.put_slot(*slot, 1);
    return 0;
}

// Opens a group in the document and hands out the object that later ends it. Each begin_group here
// is matched by the end_group in close_group, which relies on group_open being set.
OVR_OUT_HANDLER(handle_create_group) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    OutputRequestArg* out = rq.find(kPropCreatedObject);
    if (out == nullptr) return rq.missing(kPropCreatedObject);
    if (out->tag != kTagObject) return rq.wrong_tag(*out, "12 (object)");
    std::string name, label;
    rq.get_text(kPropName, false, &name);
    rq.get_text(kPropLabel, false, &label);
    if (rq.status() != 0) return rq.status();
    ObjectBox* box = rq.session().make(ObjectKind::kGroup);
    box->state->name = name;
    box->state->label = label;
    box->state->group_open = true;
    // The heading falls back to the name when the label is empty.
    rq.session().document().begin_group(label.empty() ? name : label);
    rq.put_object(*out, box);
    for (uint16_t p : {kPropOutSlot435, kPropOutSlot286})
        if (OutputRequestArg* slot = rq.find(p)) rq.put_slot(*slot, 0);
    return 0;
}

OVR_OUT_HANDLER(handle_text_line) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    std::string text;
    if (!rq.get_text(kPropTitleText, true, &text)) return rq.status();
    rq.session().document().publish_text(text);
    return 0;
}

// A factoid publishes its lines on close. Other objects are only marked closed, after which
// handle_emit_row refuses further rows for a table.
OVR_OUT_HANDLER(handle_close) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    ObjectState& s = rq.target();
    if (s.kind == ObjectKind::kFactoid) {
        show_factoid(s);
        return 0;
    }
    close_group(s);
    s.closed = true;
    return 0;
}

// Registers a name together with the caller's buffer pointer in the session. Nothing is written to
// the buffer in this handler.
OVR_OUT_HANDLER(handle_make_output) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    std::string name;
    if (!rq.get_text(kPropName, true, &name)) return rq.status();
    OutputRequestArg* target = rq.find(kPropBuffer307);
    if (target == nullptr) return rq.missing(kPropBuffer307);
    if (target->tag != kTagBuffer) return rq.wrong_tag(*target, "17 (buffer)");
    rq.session().add_make_request(name, target->value.ptr);
    return 0;
}

}  // namespace host::out
