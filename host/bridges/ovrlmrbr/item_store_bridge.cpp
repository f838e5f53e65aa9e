#include "host/bridges/ovrlmrbr/item_store_bridge.h"

#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"

namespace {

// The bridge's own state, kept in the procedure pool; its address sits in
// the record's private bytes.
struct BridgeState {
    ItemStoreLedger ledger;  // first: see item_store_bridge.h
    ItemStoreOps ops;
    ItemStoreModelRecord model;
    double result[kItemStoreResultCount];
    ItemStoreModelSub sub;
    ItemStoreProcBlock proc;
    uint8_t closed;
};

BridgeState* state_of(const ItemStoreBridge* b) {
    BridgeState* s = nullptr;
    std::memcpy(&s, b->bridge_private, sizeof s);
    return s;
}

// A store name becomes a file name: letters, digits and underscores, not
// starting with a digit, at most 32 characters.
bool safe_name(const char* s, size_t n) {
    if (n == 0 || n > 32) return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

void note_code(BridgeState* s, int32_t code) {
    ItemStoreLedger& l = s->ledger;
    l.last_codes[l.items % 16] = code;
    ++l.items;
}

void op_close(ItemStoreBridge* b, int64_t, int64_t, int64_t) {
    BridgeState* s = state_of(b);
    if (!s) return;
    ++s->ledger.closes;
    if (!s->closed && s->ledger.store_name[0])
        hostIssueMessage(kCatalogueKorvel, kBridgeMsgClosed, int32_t(std::strlen(s->ledger.store_name)),
                         s->ledger.store_name);
    s->closed = 1;
}

// With the captured statements (KORVEL): the store's name from STORE OUT=.
// With a title (PELTRAX): the creator title.
int32_t op_initialise(ItemStoreBridge* b, int64_t, const char* title) {
    BridgeState* s = state_of(b);
    if (!s) return 1;
    if (title) {
        s->model.creator_title = title;
        return 0;
    }
    const StatementCapture* cap = b->captured;
    if (!cap) return 1;
    for (const CapturedStatement* c = cap->first; c; c = c->next) {
        ++s->ledger.statements;
        const char* out = std::strstr(c->text, "OUT=");
        if (!out || (std::strncmp(c->text, "STORE", 5) != 0 && std::strncmp(c->text, "ITEMSTORE", 9) != 0))
            continue;
        out += 4;
        size_t n = 0;
        while (out[n] && out[n] != ';' && out[n] != ' ') ++n;
        if (!safe_name(out, n)) {
            hostIssueMessage(kCatalogueKorvel, kBridgeMsgBadName, int32_t(n), out);
            b->status = kItemStoreRefused;
            return 1;
        }
        std::memcpy(s->ledger.store_name, out, n);
        s->ledger.store_name[n] = '\0';
    }
    if (s->ledger.store_name[0] == '\0') {
        hostIssueMessage(kCatalogueKorvel, kBridgeMsgNoName);
        b->status = kItemStoreRefused;
        return 1;
    }
    return 0;
}

int32_t op_typed_item(ItemStoreBridge* b, const ItemDescriptor* item) {
    BridgeState* s = state_of(b);
    if (!s || !item) return 1;
    note_code(s, item->item_code);
    return 0;
}

int32_t op_add_item(ItemStoreBridge* b, int32_t code, const void*, int32_t) {
    BridgeState* s = state_of(b);
    if (!s) return 1;
    note_code(s, code);
    return 0;
}

int32_t op_finish(ItemStoreBridge* b, int32_t) { return state_of(b) ? 0 : 1; }

int32_t op_begin_group(ItemStoreBridge* b) {
    BridgeState* s = state_of(b);
    if (!s) return 1;
    ++s->ledger.groups;
    return 0;
}

int32_t op_run(ItemStoreBridge* b, int64_t) {
    BridgeState* s = state_of(b);
    if (!s || s->closed) return 1;
    ++s->ledger.runs;
    if (s->ledger.store_name[0])
        hostIssueMessage(kCatalogueKorvel, kBridgeMsgStored, int32_t(std::strlen(s->ledger.store_name)),
                         s->ledger.store_name, s->ledger.items);
    return 0;
}

int32_t op_store(ItemStoreBridge* b) { return state_of(b) ? 0 : 1; }

}  // namespace

int32_t item_store_bridge_entry(ItemStoreBridge* b, void*) {
    if (!b) return 1;
    auto* s = static_cast<BridgeState*>(pool_alloc_zeroed(procedure_pool(), sizeof(BridgeState)));
    if (!s) return 1;
    std::memcpy(b->bridge_private, &s, sizeof s);
    s->ops.close = op_close;
    s->ops.initialise = op_initialise;
    s->ops.typed_item = op_typed_item;
    s->ops.run = op_run;
    s->ops.add_item = op_add_item;
    s->ops.finish = op_finish;
    s->ops.begin_group = op_begin_group;
    s->ops.store = op_store;
    s->model.result_block = s->result;
    s->model.peltrax_sub = &s->sub;
    b->ops = &s->ops;
    b->model_record = &s->model;
    b->proc_block = &s->proc;
    return 0;
}

const ItemStoreLedger* item_store_ledger(const ItemStoreBridge* b) {
    const BridgeState* s = b ? state_of(b) : nullptr;
    return s ? &s->ledger : nullptr;
}
