// The STORE statement and the item-store bridge: the bridge is loaded when a
// STORE or ITEMSTORE statement is present or a post-fitting statement carries
// the item-store marker; with STORE it is initialised with the texts of the
// step's statements.
#include <cmath>
#include <cstring>
#include <string>

#include "common/host/abi/item_store_bridge.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/host/step_startup.h"
#include "korvel/driver/kor_driver.h"

namespace abi = ovr::abi;

namespace {

constexpr double kItemStoreMarker = 13165;
constexpr int kStoreOutSlot = 1;
const char* const kMarkerWords[] = {"TEST",   "LSMEAN", "SHOW",       "SCORE", "ESTIMATE",
                                    "LSMESTIMATE", "SLICE", "EFFECTPLOT", "CODE"};

bool begins(const char* keyword, const char* word) {
    return std::strncmp(keyword, word, std::strlen(word)) == 0;
}

bool is_store(const abi::StatementNode* n) { return begins(n->keyword, "STORE") || begins(n->keyword, "ITEMSTORE"); }

bool has_marker(const abi::StatementNode* n) {
    bool listed = false;
    for (const char* w : kMarkerWords) listed |= begins(n->keyword, w);
    if (!listed) return false;
    const abi::OptionSlot* s = kor_option(n, 1);
    return s && std::isfinite(s->value.number) && std::trunc(s->value.number) == kItemStoreMarker;
}

// The text of one statement as the bridge keeps it: its keyword, the OUT=
// name of a STORE statement, and one ";". A text never exceeds the capture
// buffer's capacity (the NUL included).
std::string statement_text(const abi::StatementNode* n) {
    std::string t = n->keyword;
    if (is_store(n)) {
        const abi::OptionSlot* out = kor_option(n, kStoreOutSlot);
        if (out && out->list) t += std::string(" OUT=") + static_cast<const char*>(out->list);
    }
    if (t.size() > size_t(kCaptureCapacity) - 2) t.resize(size_t(kCaptureCapacity) - 2);
    return t + ";";
}

StatementCapture* capture_statements(const abi::StatementNode* first, HostPool** pool_out) {
    HostPool* pool = nullptr;
    if (hostPoolNew(&pool, 0, 1024, kPoolNewZeroing, procedure_pool()) != 0 || !pool) return nullptr;
    *pool_out = pool;
    auto* cap = static_cast<StatementCapture*>(pool_alloc_zeroed(pool, sizeof(StatementCapture)));
    if (!cap) return nullptr;
    cap->pool = pool;
    for (const abi::StatementNode* n = first ? first->next : nullptr; n; n = n->next) {
        const std::string t = statement_text(n);
        auto* s = static_cast<CapturedStatement*>(pool_alloc_zeroed(pool, sizeof(CapturedStatement)));
        auto* text = static_cast<char*>(pool_alloc_zeroed(pool, int64_t(t.size()) + 1));
        if (!s || !text) return cap;
        std::memcpy(text, t.data(), t.size());
        s->text = text;
        s->length = int32_t(t.size());
        (cap->last ? cap->last->next : cap->first) = s;
        cap->last = s;
        ++cap->count;
    }
    return cap;
}

}  // namespace

ItemStoreBridge* load_store_bridge(KorFitContext*) {
    StatementListRecord* list = statement_list();
    const auto* first = list ? reinterpret_cast<const abi::StatementNode*>(list->first) : nullptr;
    bool store = false, marker = false;
    for (const abi::StatementNode* n = first; n; n = n->next) {
        store |= is_store(n);
        marker |= has_marker(n);
    }
    if (!store && !marker) return nullptr;
    auto* b = static_cast<ItemStoreBridge*>(kor_alloc(procedure_pool(), 1, sizeof(ItemStoreBridge)));
    ItemStoreEntry entry = nullptr;
    int32_t scratch = 0;
    bool failed = hostLoadModule(&b->module, kItemStoreModuleName, kItemStoreLoadKind, 1, nullptr, 1) != 0 ||
                  !b->module || hostModuleInterface(b->module, reinterpret_cast<void**>(&entry)) != 0;
    if (!failed && entry) failed = entry(b, &scratch) != 0;
    if (failed) hostLogPrintf("Failed to load %s bridge.", kItemStoreModuleName);
    if (!b->ops) hostExitStep(kStepError, 0);
    if (store) {
        HostPool* pool = nullptr;
        b->captured = capture_statements(first, &pool);
        const int32_t s = b->ops->initialise ? b->ops->initialise(b, -1, nullptr) : 1;
        b->captured = nullptr;
        if (pool) hostPoolDestroy(pool);
        if (s != 0) {
            if (b->ops->close) b->ops->close(b, 0, 0, 0);
            hostExitStep(kStepError, 0);
        }
    }
    return b;
}
