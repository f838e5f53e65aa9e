/*
 * Hands out objects whose leading words are function pointers: a shared extension object opens
 * sessions, and preparing a variable yields a handle that formats numbers or text.
 * prepareVariableFormat copies the variable's format into a new handle, enters it in the registry
 * and writes handle and id into the variable's descriptor. Handles and prepared ids are released
 * separately, the first through the handle's own entry, the second by id. The registry's mutex
 * guards both sets and the id counter, while formatting takes no lock. Hooks clear both sets when
 * a step ends, so a handle must not be used after its step.
 */
#include "host/formats/format_extension.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "host/core/kernel.h"
#include "host/core/step_runner.h"
#include "host/data/data_set.h"
#include "host/data/formats.h"

namespace host::formats {
namespace {

inline constexpr int kObjectWords = 16;
inline constexpr int32_t kFormatFailed = -1;
inline constexpr uint32_t kHandleMagic = 0x544D4648;  // "HFMT"

using host::data::FormatKind;
using host::data::FormatSpec;

// A format handle: entry words first, then what it needs to format on its own
// (no shared state, so handles may be used by several threads at once).
struct FormatHandle {
    void* words[kObjectWords] = {};
    uint32_t magic = kHandleMagic;
    bool numeric = true;
    FormatSpec spec;
    // Used when neither the request nor the variable's format gives a width.
    int32_t defaultWidth = 0;
};

struct Registry {
    std::mutex mutex;
    // Raised before use, so the first id is 1 and 0 is free to mean failure. It is not reset
    // between steps, so ids are not reused.
    int64_t nextId = 0;
    std::set<int64_t> prepared;
    // Owns the handles: whoever takes one out under the mutex deletes it.
    std::set<FormatHandle*> handles;
};
Registry& registry() {
    static Registry r;
    return r;
}

// UTF-16 units to bytes and back (the host's session text is single-byte).
void narrowInto(const char16_t* text, int64_t n, std::string* out) {
    out->resize(size_t(n));
    // Keeps the low byte of each unit, so U+0141 becomes 0x41. n counts units, not bytes.
    for (int64_t i = 0; i < n; ++i) (*out)[size_t(i)] = char(text[i] & 0xFF);
}

int32_t handleFormat(void* object, HostFormatRequest* rq) {
    auto* h = static_cast<FormatHandle*>(object);
    if (!h || h->magic != kHandleMagic || !rq || !rq->output || rq->output_capacity <= 0)
        return kFormatFailed;
    // Set before the checks below, so a request they refuse reports no output.
    rq->output_length = 0;
    const bool wide = (rq->flags & kFormatWideText) != 0;
    const bool text = (rq->flags & kFormatInputText) != 0;
    // Equal flags mean a mismatch: text sent to a numeric handle (true, true) or a number sent to
    // a text handle (false, false).
    if (text == h->numeric || !rq->input || rq->input_length < 0) return kFormatFailed;
    std::string out;
    if (h->numeric) {
        if (rq->input_length != int64_t(sizeof(double))) return kFormatFailed;
        double value;
        std::memcpy(&value, rq->input, sizeof value);
        // A copy, so the request's width and decimals apply to this call only and calls on other
        // threads see the handle unchanged.
        FormatSpec spec = h->spec;
        if (rq->width > 0) spec.width = rq->width;
        // For these two kinds the request's decimals replace the variable's own, even when they
        // are 0; other kinds keep what the format holds.
        if (spec.kind == FormatKind::kFixed || spec.kind == FormatKind::kProb)
            spec.decimals = rq->decimals;
        out = host::data::format_with(spec, value, h->defaultWidth);
    } else {
        std::string bytes;
        if (wide)
            narrowInto(static_cast<const char16_t*>(rq->input), rq->input_length, &bytes);
        else
            bytes.assign(static_cast<const char*>(rq->input), size_t(rq->input_length));
        // The request's width wins, then the format's, then the default. With 0 in the request and
        // a format width of 1, w is 1 and "ab" comes out as "a".
        int32_t w = rq->width > 0 ? rq->width : h->spec.width > 0 ? h->spec.width : h->defaultWidth;
        w = std::clamp(w, 1, host::data::kMaxCharWidth);
        out.assign(size_t(w), ' ');
        host::data::format_text(bytes, w, out.data());
    }
    // Capacity counts output units, bytes or UTF-16 units as the flag says. Text that does not fit
    // is refused whole, with nothing written.
    if (int64_t(out.size()) > rq->output_capacity) return kFormatFailed;
    if (wide) {
        auto* o = static_cast<char16_t*>(rq->output);
        // The unsigned cast stops sign extension: byte 0xE9 must become 0x00E9, not 0xFFE9.
        for (size_t i = 0; i < out.size(); ++i) o[i] = static_cast<unsigned char>(out[i]);
    } else {
        std::memcpy(rq->output, out.data(), out.size());
    }
    rq->output_length = int32_t(out.size());
    return 0;
}

int32_t handleRelease(void* object) {
    auto* h = static_cast<FormatHandle*>(object);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The lookup uses only the address, so a second release of the same handle is refused without
    // reading freed memory.
    if (!h || r.handles.erase(h) == 0) return kFormatFailed;  // not ours, or released already
    delete h;
    return 0;
}

// ---- sessions and the extension --------------------------------------------------------

struct Session {
    void* words[kObjectWords] = {};
    void* hostObject = nullptr;
};

struct HostObjectWord {
    uint64_t tag = 0x4F464D54534F48ull;  // the object of hostExt0Slot412
};

int32_t sessionClose(void* s) {
    delete static_cast<Session*>(s);
    return 0;
}
int32_t sessionAttach(void* s, void* object) {
    // Compares addresses, so only the one static object of formatHostObject is accepted.
    if (!s || object != formatHostObject()) return kFormatFailed;
    static_cast<Session*>(s)->hostObject = object;
    return 0;
}
// Each call allocates a session of its own. It is not in the registry, so the end of a step does
// not free it; the caller ends it through its close entry.
void* extensionSession(void*) {
    auto* s = new Session;
    s->words[kFormatSessionClose] =
        reinterpret_cast<void*>(static_cast<FormatSessionCloseFn>(&sessionClose));
    s->words[kFormatSessionAttach] =
        reinterpret_cast<void*>(static_cast<FormatSessionAttachFn>(&sessionAttach));
    return s;
}
int32_t extensionRelease(void*) { return 0; }

struct ExtensionObject {
    void* words[kObjectWords] = {};
};

// What a step leaves behind goes when the step ends.
void dropLeftovers(int32_t) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The set holds plain pointers, so deleting their targets during the walk is fine as long as
    // it is cleared before the lock goes.
    for (FormatHandle* h : r.handles) delete h;
    r.handles.clear();
    r.prepared.clear();
}
void registerBeforeStep(int32_t) { registerExtension("qxefmt", &createFormatExtension); }

// Exists for its initialiser, which installs both hooks during static initialisation, before a
// step can run.
const bool g_hooked = [] {
    addStepBeginHook(&registerBeforeStep);
    addStepEndHook(StepEndPhase::Pools, &dropLeftovers);
    return true;
}();

// The order is the interface: position plus one is the descriptor's format index, so BEST is 1 and
// PROB is 5.
constexpr std::string_view kIndexNames[] = {"BEST", "F", "E", "$", "PROB"};

}  // namespace

void* createFormatExtension() {
    static ExtensionObject ext = [] {
        ExtensionObject e;
        e.words[kExtensionRelease] =
            reinterpret_cast<void*>(static_cast<ExtensionReleaseFn>(&extensionRelease));
        e.words[kFormatExtensionSession] =
            reinterpret_cast<void*>(static_cast<FormatExtensionSessionFn>(&extensionSession));
        return e;
    }();
    return &ext;
}

void* formatHostObject() {
    static HostObjectWord object;
    return &object;
}

int64_t prepareVariableFormat(void* dataSet, int32_t number) {
    host::data::DataSet* ds = host::data::DataSet::from_handle(dataSet);
    host::data::Variable* v = ds ? ds->var(number) : nullptr;
    if (!v) return 0;
    auto* h = new FormatHandle;
    h->words[kFormatHandleRelease] =
        reinterpret_cast<void*>(static_cast<FormatHandleReleaseFn>(&handleRelease));
    h->words[kFormatHandleFormat] =
        reinterpret_cast<void*>(static_cast<FormatHandleFormatFn>(&handleFormat));
    h->numeric = v->is_numeric();
    if (v->format_attached) {
        h->spec = v->format;
    } else {
        h->spec.kind = h->numeric ? FormatKind::kBest : FormatKind::kChar;
        // Width 0 leaves the choice to the request or to defaultWidth.
        h->spec.width = 0;
    }
    h->defaultWidth = v->default_width();
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.handles.insert(h);
    // An id that is still prepared is kept, so a second preparation adds a handle under the same
    // id. If the first gave 1, the second gives 1 too; after id 1 is released, the next gives a
    // fresh one.
    if (v->desc.format_id == 0 || r.prepared.count(v->desc.format_id) == 0) {
        v->desc.format_id = ++r.nextId;
        r.prepared.insert(v->desc.format_id);
    }
    // Replaces the pointer to an earlier handle without freeing it; that handle stays in the
    // registry until it is released or the step ends.
    v->desc.format_handle = h;
    return v->desc.format_id;
}

bool releasePreparedFormat(int64_t id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.prepared.erase(id) != 0;
}

const char* formatNameOfIndex(int32_t index) {
    static const auto names = [] {
        std::array<std::string, std::size(kIndexNames)> padded;
        for (size_t i = 0; i < padded.size(); ++i) {
            padded[i].assign(size_t(kHostFormatNameBytes), ' ');
            padded[i].replace(0, kIndexNames[i].size(), kIndexNames[i]);
        }
        return padded;
    }();
    // Index 5 reads names[4]; 0 and 6 give null. The pointers stay valid because the array is
    // static.
    if (index < 1 || size_t(index) > names.size()) return nullptr;
    return names[size_t(index - 1)].c_str();
}

int64_t livePreparedFormats() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return int64_t(r.prepared.size());
}

int64_t liveFormatHandles() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return int64_t(r.handles.size());
}

}  // namespace host::formats
