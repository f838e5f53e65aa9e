// Graph requests (2826, 4660), data-set views (708, 494), combined data
// objects (943) and the string service's text request (644).
#include <algorithm>
#include <cstring>
#include <map>

#include "host/out/graph_render.h"
#include "host/out/handlers.h"
#include "host/out/output_session.h"
#include "host/out/request_args.h"
#include "host/text/string_object.h"

namespace host::out {
namespace {

// Answers requests that draw graphs, make and release views of tables, join two tables and copy
// out a text. Each handler wraps its arguments in a Request, which looks up entries and keeps the
// failure status that the handler returns. Data objects pass between the handlers: a view or a
// joined table made here can later be given to the graph handler, which gets at the rows through
// data_of. Template, option and graphics-off messages go to the session's document log, while
// malformed arguments are reported through the Request.
constexpr uint64_t kMaxGraphDataObjects = 64;
// Bounds both the list of role names and a nested list of name/value entries.
constexpr uint64_t kMaxNameValueEntries = 256;

// The table behind a data object: a bound table, a view (its rows) or a table.
std::shared_ptr<const Table> data_of(const ObjectState& s) {
    // The result can be null, for a kind that holds no rows or an object without a table, so
    // callers must test it. For a view the rows are copied into a new table that only the returned
    // pointer owns.
    switch (s.kind) {
        case ObjectKind::kPublished:
        case ObjectKind::kTable:
            return s.table;
        case ObjectKind::kView:
            if (!s.view.table) return nullptr;
            return copy_rows(*s.view.table, s.view.rows);
        default:
            return nullptr;
    }
}

// The data objects of a 2829 entry: one object, or a counted array of them.
bool graph_data(Request& rq, OutputRequestArg& e, std::vector<ObjectState*>* out) {
    // An entry that is itself an object wins; otherwise its pointer is read as an array whose
    // length is in text_length.
    if (ObjectState* s = rq.object_of(e)) {
        out->push_back(s);
        return true;
    }
    void* const* list = nullptr;
    if (e.value.ptr != nullptr)
        list = static_cast<void* const*>(e.value.ptr);
    else if (e.text != nullptr)
        list = reinterpret_cast<void* const*>(e.text);
    // A length of 0 means one element, not an empty array. The limit is tested before the array is
    // read.
    uint64_t n = e.text_length == 0 ? 1 : e.text_length;
    if (list == nullptr || n > kMaxGraphDataObjects) {
        rq.fail(kOutputBadArgument, "property 2829 does not hold data objects");
        return false;
    }
    for (uint64_t i = 0; i < n; ++i) {
        // Each pointer is looked up in the session before use, so one the session does not know
        // fails the request. Objects found earlier stay in *out, and callers stop on false.
        ObjectState* s = rq.session().lookup(list[i]);
        if (s == nullptr) {
            rq.fail(kOutputNotAnObject, "entry " + std::to_string(i) +
                                            " of property 2829 is not a data object of this run");
            return false;
        }
        out->push_back(s);
    }
    return true;
}

// Walks the entries in order and gathers template variables, ignoring properties it does not know,
// so a handler can pass its whole argument array. A name entry (311) is remembered until the value
// entry (287) after it: 311 "A" then 287 "5" sets A to 5. A variable given twice keeps the later
// value. A nested list is read by a recursive call with its own pending name, so a pair cannot
// span the edge of a list.
bool variables(Request& rq, OutputRequestArg* entries, int32_t n, DynamicVariables* vars,
               int depth) {
    std::string name;
    bool have = false;
    for (int32_t i = 0; i < n; ++i) {
        OutputRequestArg& e = entries[i];
        std::string v;
        if (e.property == kPropAttributeName) {
            if (!rq.text_of(e, &name)) return false;
            have = true;
        } else if (e.property == kPropAttributeValue) {
            if (!have) {
                rq.fail(kOutputBadArgument, "a value (287) comes without a variable name (311)");
                return false;
            }
            if (!rq.value_text(e, &v)) return false;
            (*vars)[name] = v;
            // The name is used up, so a second value without a new name is refused.
            have = false;
        } else if (e.property == kPropRoleX || e.property == kPropRoleY) {
            // The axis roles reach the template as variables of their own.
            if (!rq.text_of(e, &v)) return false;
            (*vars)[e.property == kPropRoleX ? "_ROLEX" : "_ROLEY"] = v;
        } else if (e.property == kPropRoles) {
            // The role names: "_ROLE1", "_ROLE2", ... and their count.
            auto* const* list = static_cast<void* const*>(e.value.ptr);
            // A null list is refused even when its length is 0.
            if (list == nullptr || e.text_length > kMaxNameValueEntries) {
                rq.fail(kOutputBadArgument, "property 2978 does not hold a list of role names");
                return false;
            }
            for (uint64_t k = 0; k < e.text_length; ++k) {
                // A copy of the entry is made to look like a single string argument, so text_of
                // can read each name and the caller's entry stays unchanged. Two names X and Z
                // give _ROLE1=X, _ROLE2=Z and _NROLES=2.
                OutputRequestArg role = e;
                role.tag = kTagString;
                role.value.ptr = list[k];
                role.text_length = 0;
                if (!rq.text_of(role, &v)) return false;
                (*vars)["_ROLE" + std::to_string(k + 1)] = v;
            }
            (*vars)["_NROLES"] = std::to_string(e.text_length);
        } else if (e.property == kPropPanelVariable || e.property == kPropProp4661) {
            if (!rq.value_text(e, &v)) return false;
            (*vars)[e.property == kPropPanelVariable ? "_PANELVAR" : "_PANEL"] = v;
        } else if (e.property == kPropNameValueList) {
            if (e.tag != kTagArgList) {
                rq.wrong_tag(e, "28 (list of entries)");
                return false;
            }
            // Lists nest one level deep only, which bounds the recursion. An empty list may have a
            // null pointer, and the length limit keeps the cast to int32_t below exact.
            if (depth > 0 || e.text_length > kMaxNameValueEntries ||
                (e.text_length > 0 && e.value.ptr == nullptr)) {
                rq.fail(kOutputBadArgument,
                        "property 174 does not hold a list of name/value entries");
                return false;
            }
            if (!variables(rq, static_cast<OutputRequestArg*>(e.value.ptr),
                           static_cast<int32_t>(e.text_length), vars, depth + 1))
                return false;
        }
    }
    return true;
}

// Returns null when the request has failed; the caller then returns rq.status().
ObjectState* source_object(Request& rq, uint16_t property) {
    ObjectState* s = nullptr;
    if (!rq.get_object(property, true, &s)) return nullptr;
    if (s->kind != ObjectKind::kPublished && s->kind != ObjectKind::kTable &&
        s->kind != ObjectKind::kView) {
        rq.fail(kOutputBadArgument,
                "property " + std::to_string(property) + " is not a published table");
        return nullptr;
    }
    return s;
}

}  // namespace

// Arguments and variables are read before the graphics setting is tested, so a malformed request
// fails even with graphics off. The template is looked up next, then the tables are resolved, and
// one graph or a series of panel graphs is published.
OVR_OUT_HANDLER(handle_graph) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    OutputSession& session = rq.session();
    std::string path, name, label, description;
    if (!rq.get_text(kPropTemplatePath, true, &path)) return rq.status();
    // The results of the optional texts are not tested one by one; a bad entry shows in the status
    // check after them.
    rq.get_text(kPropName, false, &name);
    rq.get_text(kPropLabel, false, &label);
    rq.get_text(kPropGraphDescription, false, &description);
    if (rq.status() != 0) return rq.status();
    if (name.empty()) name = "Graph";

    std::vector<ObjectState*> objects;
    // Objects are collected in argument order, whichever of the two properties brings them. The
    // order matters: the panel split below works on the first.
    for (int32_t i = 0; i < rq.count(); ++i) {
        OutputRequestArg& e = rq.entry(i);
        if (e.property == kPropGraphData && !graph_data(rq, e, &objects)) return rq.status();
        if (e.property == kPropBuffer307) {
            ObjectState* s = rq.object_of(e);
            if (s == nullptr)
                return rq.fail(kOutputNotAnObject, "property 307 is not a data object of this run");
            objects.push_back(s);
        }
    }
    GraphInput in;
    if (!variables(rq, args, rq.count(), &in.vars, 0)) return rq.status();
    in.title = label.empty() ? description : label;
    // Graphics being off counts as success with a log line, as does an absent template below; an
    // invalid template returns an error code.
    if (!session.settings().graphics_enabled()) {
        session.document().log(OutMessage::kGraphicsOff, {name});
        return 0;
    }
    const GraphTemplate* g = nullptr;
    std::string error;
    switch (session.templates().graph(path, &g, &error)) {
        case TemplateLookup::kAbsent:
            session.document().log(OutMessage::kNoGraphTemplate, {path, name});
            return 0;
        case TemplateLookup::kInvalid:
            session.document().log(OutMessage::kTemplateInvalid, {path, error});
            return kOutputTemplateInvalid;
        case TemplateLookup::kFound:
            break;
    }
    // GraphInput holds bare pointers, so keep owns the tables until the last graph is drawn.
    // Without it, the row copies made for views would be gone before rendering.
    std::vector<std::shared_ptr<const Table>> keep;
    for (ObjectState* s : objects) {
        auto t = data_of(*s);
        if (!t)
            return rq.fail(kOutputBadArgument,
                           std::string(object_kind_name(s->kind)) + " holds no graph data");
        keep.push_back(t);
        in.data.push_back(t.get());
    }
    // Renders and publishes one graph; the renderer's notes are logged even if publishing then
    // fails. An empty result from publish_graph counts as failure.
    auto publish = [&](const GraphInput& graph) {
        std::vector<std::string> notes;
        std::string svg = render_graph_svg(*g, graph, &notes);
        for (const std::string& n : notes) session.document().log(OutMessage::kGraphNote, {name, n});
        return !session.document().publish_graph(name, label.empty() ? description : label, svg).empty();
    };
    // The observation-plot form with a panel setting: one graph per run of
    // that many levels of the panel column, in the order the levels first
    // appear in the data.
    int32_t per = 0;
    std::string column;
    if (rq.method() == kMethodRenderGraphAlt && rq.get_int(kPropProp4661, false, &per) && per > 0 &&
        rq.get_text(kPropPanelVariable, false, &column) && !in.data.empty()) {
        const Table& t = *in.data.front();
        const int c = t.column_index(column);
        if (c < 0) return rq.fail(kOutputBadArgument, "the graph data have no panel column " + column);
        std::vector<std::vector<std::size_t>> chunks;
        std::map<std::string, std::size_t> rank;
        for (std::size_t r = 0; r < t.row_count(); ++r) {
            // A new level gets the number of levels seen so far as its rank; for a known level
            // emplace inserts nothing and returns the old rank. With per = 2 and levels appearing
            // as C, A, B, the ranks are 0, 1, 2, so C and A share graph 0 and B goes to graph 1.
            const std::size_t k = rank.emplace(t.cell_text(std::size_t(c), r), rank.size()).first->second;
            // Ranks rise by one at a time, so this adds at most one chunk, which receives a row at
            // once; no chunk stays empty.
            if (k / std::size_t(per) >= chunks.size()) chunks.resize(k / std::size_t(per) + 1);
            chunks[k / std::size_t(per)].push_back(r);
        }
        // A table without rows gives no chunks, so nothing is published and the request still
        // succeeds. If one graph fails, those before it have already been published.
        for (const std::vector<std::size_t>& rows : chunks) {
            // Only the first table is cut down to the chunk's rows; further data objects go whole
            // into each graph. kept must live until publish returns, because part holds a bare
            // pointer to it.
            GraphInput part = in;
            auto kept = copy_rows(t, rows);
            part.data.front() = kept.get();
            // The observation count follows the chunk, but only if the request supplied one.
            if (part.vars.count("_NOBS") != 0) part.vars["_NOBS"] = std::to_string(rows.size());
            if (!publish(part)) return kOutputWriteFailed;
        }
        return 0;
    }
    return publish(in) ? 0 : kOutputWriteFailed;
}

// Makes a view, a table plus a list of selected row numbers, from a table or another view. The out
// entry is written last, so a failed request leaves it untouched.
OVR_OUT_HANDLER(handle_view) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    ObjectState* src = source_object(rq, kPropStoredPath);
    if (src == nullptr) return rq.status();
    OutputRequestArg* out = rq.find(kPropBuffer321);
    if (out == nullptr) return rq.missing(kPropBuffer321);
    if (out->tag != kTagBuffer && out->tag != kTagObject)
        return rq.wrong_tag(*out, "17 (data set, out)");
    std::string option;
    if (rq.find(kPropDataSetOption) != nullptr && !rq.get_text(kPropDataSetOption, true, &option))
        return rq.status();
    ViewOption opt;
    std::string error;
    if (!parse_view_option(option, &opt, &error)) {
        rq.session().document().log(OutMessage::kBadViewOption, {option, error});
        return kOutputBadOptionText;
    }
    std::shared_ptr<const Table> table =
        src->kind == ObjectKind::kView ? src->view.table : src->table;
    if (!table) return rq.fail(kOutputBadArgument, "the published table holds no rows");
    std::vector<std::size_t> rows;
    // For a view of a view, the chosen rows are first copied to a table of their own. The option
    // then selects only among them, and the new row numbers refer to the copy: if the source view
    // holds rows 4, 7 and 9, they become 0, 1 and 2.
    if (src->kind == ObjectKind::kView) {
        auto copy = copy_rows(*table, src->view.rows);
        table = copy;
    }
    // An option that parses can still fail against this table, and is reported in the same way.
    if (!select_rows(*table, opt, &rows, &error)) {
        rq.session().document().log(OutMessage::kBadViewOption, {option, error});
        return kOutputBadOptionText;
    }
    ObjectBox* box = rq.session().make(ObjectKind::kView);
    box->state->name = table->name;
    // The view shares ownership of the table, so it does not depend on the source object keeping
    // it.
    box->state->view.table = table;
    box->state->view.rows = std::move(rows);
    out->value.ptr = box;
    return 0;
}

// Only marks the view as released; its table and row list are not freed here.
OVR_OUT_HANDLER(handle_release_view) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    ObjectState* v = nullptr;
    if (!rq.get_object(kPropBuffer321, true, &v)) return rq.status();
    if (v->kind != ObjectKind::kView)
        return rq.fail(kOutputBadArgument, "property 321 is not a data-set view");
    v->released = true;
    return 0;
}

// Joins two data objects into a new one, passing them to concatenate in the order listed. Views
// may be joined as well, since data_of supplies their rows. The result has the published kind, so
// it can serve as graph data or as the source of a view.
OVR_OUT_HANDLER(handle_combine) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    std::string name;
    rq.get_text(kPropName, false, &name);
    OutputRequestArg* list = rq.find(kPropGraphData);
    if (list == nullptr) return rq.missing(kPropGraphData);
    OutputRequestArg* out = rq.find(kPropStoredPath);
    if (out == nullptr) return rq.missing(kPropStoredPath);
    std::vector<ObjectState*> objects;
    if (!graph_data(rq, *list, &objects)) return rq.status();
    if (objects.size() != 2)
        return rq.fail(kOutputBadArgument, "property 2829 must list two data objects");
    auto a = data_of(*objects[0]);
    auto b = data_of(*objects[1]);
    if (!a || !b) return rq.fail(kOutputBadArgument, "property 2829 lists an object without data");
    ObjectBox* box = rq.session().make(ObjectKind::kPublished);
    box->state->name = name;
    box->state->table = concatenate(*a, *b, name);
    box->state->phantom = true;
    box->state->published = true;
    rq.put_object(*out, box);
    return 0;
}

// Copies a text into the caller's buffer. On entry text_length is the room in the buffer; on
// return it is the number of bytes written.
OVR_OUT_HANDLER(handle_string_text) {
    (void)data;
    Request rq(object, static_cast<uint32_t>(value), count, args);
    if (!rq.valid()) return rq.status();
    std::string text;
    if (!rq.get_text(kPropProp507, true, &text)) return rq.status();
    OutputRequestArg* buf = rq.find(kPropProp646);
    if (buf == nullptr) return rq.missing(kPropProp646);
    if (buf->tag != kTagCountedText) return rq.wrong_tag(*buf, "20 (counted text buffer)");
    if (buf->text == nullptr || buf->text_length > kMaxCountedText)
        return rq.fail(kOutputBadArgument, "property 646 has no buffer");
    // A longer text is cut without an error: 12 bytes into room for 8 writes 8 and returns 0. No
    // terminating zero is added, so the caller must go by the length.
    auto n = std::min<uint64_t>(text.size(), buf->text_length);
    std::memcpy(const_cast<char*>(buf->text), text.data(), static_cast<std::size_t>(n));
    buf->text_length = n;
    return 0;
}

}  // namespace host::out
