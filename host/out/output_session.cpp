// One step's output objects; see output_session.h.
#include "host/out/output_session.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/host/abi/host_status.h"
#include "host/core/step_runner.h"
#include "host/messages/catalogue.h"
#include "host/out/out_messages.h"

namespace host::out {
namespace {

// Holds the objects of the step being run and connects them to the document they publish into. One
// session at a time is current through g_current, and the free functions here, like state_of,
// reach objects only through it. make() registers each object by address, and lookup() is the one
// way back from a caller's pointer to its state. finish() ends the step, and the destructor calls
// it too, so a session closes its groups and writes the document even when nobody ended it
// explicitly.
OutputSession* g_current = nullptr;
int g_manager_catalogue = 0;

// Catalogue 0 resolves through the output manager's catalogue first.
std::optional<std::string> manager_catalogue_text(int number) {
    // The zero check also keeps a catalogue 0 lookup from being answered by asking for catalogue 0
    // again.
    if (g_manager_catalogue == 0) return std::nullopt;
    return host::msg::messageText(g_manager_catalogue, number);
}

}  // namespace

void set_manager_catalogue(int catalogue) {
    g_manager_catalogue = catalogue;
    host::msg::setCatalogueZeroLookup(catalogue != 0 ? &manager_catalogue_text : nullptr);
}

int manager_catalogue() { return g_manager_catalogue; }

OutputSession::OutputSession(OutputDocument& doc)
    : doc_(doc), templates_(doc.settings().template_dir) {
    root_ = make(ObjectKind::kRoot);
}

OutputSession::~OutputSession() { finish(); }

// The box is what callers hold and the state is what the host works on; the session owns both
// until it is destroyed. The map is keyed by the box's address while root() hands out the address
// of its header, so the header must stay at the start of ObjectBox.
ObjectBox* OutputSession::make(ObjectKind kind) {
    auto state = std::make_unique<ObjectState>();
    state->kind = kind;
    state->session = this;
    auto box = std::make_unique<ObjectBox>();
    box->header.cls = &class_record(kind)->record;
    box->state = state.get();
    live_[box.get()] = state.get();
    ObjectBox* raw = box.get();
    boxes_.push_back(std::move(box));
    states_.push_back(std::move(state));
    return raw;
}

// The pointer serves only as a map key and is not dereferenced, so a foreign or null pointer
// simply yields null.
ObjectState* OutputSession::lookup(const void* object) const {
    auto it = live_.find(object);
    return it == live_.end() ? nullptr : it->second;
}

ObjectState* OutputSession::state_of(const OutputObject* object) {
    if (g_current == nullptr || object == nullptr) return nullptr;
    return g_current->lookup(object);
}

void OutputSession::finish() {
    if (finished_) return;
    // Set before the work starts, so a second call, such as the destructor's after an explicit
    // finish, neither repeats the warnings nor writes the document again.
    finished_ = true;
    for (auto& s : states_) {
        if (s->kind == ObjectKind::kGroup && s->group_open) {
            s->group_open = false;
            doc_.end_group();
        }
    }
    // A MAKE request for a table the step never made (a misspelt name, a
    // table its statements do not ask for) leaves no data set: say so.
    for (const MakeRequest& mk : makes_) {
        if (mk.met) continue;
        doc_.log(OutMessage::kMakeNotCreated, {mk.table_name});
        host::raiseStepOutputStatus(kStepWarning);
    }
    // The listing and report are rewritten at every step's end: a failed write loses output.
    if (doc_.has_output() && !doc_.flush()) host::raiseStepOutputStatus(kStepError);
    // Clearing the current session also resets the manager catalogue to 0. A session that is no
    // longer current leaves both as they are.
    if (g_current == this) set_current_session(nullptr);
}

void set_current_session(OutputSession* session) {
    g_current = session;
    if (session == nullptr) set_manager_catalogue(0);
}

OutputSession* current_session() { return g_current; }

const DataView* data_view_of(const void* object) {
    if (g_current == nullptr) return nullptr;
    ObjectState* s = g_current->lookup(object);
    return s != nullptr && s->kind == ObjectKind::kView && !s->released ? &s->view : nullptr;
}

int32_t output_init(void* handle, int64_t reserved) {
    (void)reserved;
    if (handle == nullptr || g_current == nullptr) return kOutputBadArgument;
    OutputObject* root = g_current->root();
    std::memcpy(handle, &root, sizeof root);
    return 0;
}

}  // namespace host::out

namespace host::out {

// Without a BY line the group is 0. If the step saves Means under "sex=1", then MEANS under
// "sex=1", then Means under "sex=2", the results are {1,1}, {1,2} and {2,1}.
std::pair<int, int> OutputSession::note_saved_table(const std::string& name,
                                                    const std::string& by_line) {
    int group = 0;
    if (!by_line.empty()) {
        auto it = std::find(saved_groups_.begin(), saved_groups_.end(), by_line);
        if (it == saved_groups_.end()) it = saved_groups_.insert(saved_groups_.end(), by_line);
        group = int(it - saved_groups_.begin()) + 1;
    }
    std::string key = name;
    // Folding ASCII letters to upper case makes names that differ only in case share one counter.
    for (char& ch : key) ch = char(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    return {group, ++saved_counts_[{group, key}]};
}

}  // namespace host::out
