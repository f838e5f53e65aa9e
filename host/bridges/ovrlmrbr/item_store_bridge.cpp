#include "host/bridges/ovrlmrbr/item_store_bridge.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include "common/host/abi/records_parser.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/host/step_startup.h"
#include "common/levelize/level_context.h"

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
    // The output data set of STORE OUT=: one row per item (per element of
    // a typed item), written at each run or store.
    HostDataSet* out;
    void* out_record;
    double cells[kItemStoreNumericColumns];
    char statement_cell[kCaptureCapacity];
    ItemStoreRow* rows;
    int32_t row_count;
    int32_t row_capacity;
    int32_t rows_written;
    uint8_t out_failed;
};

const char* const kColumnNames[kItemStoreColumns] = {"Group", "Item", "Flag", "Element", "Value", "Statement"};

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

// Keeps one row for the output data set; false when the memory is exhausted.
bool keep_row(BridgeState* s, int32_t code, int32_t flag, int32_t element, double value,
              const char* statement = nullptr) {
    if (s->row_count == s->row_capacity) {
        const int32_t cap = s->row_capacity ? s->row_capacity * 2 : 64;
        auto* grown = static_cast<ItemStoreRow*>(pool_alloc_zeroed(procedure_pool(), int64_t(cap) * int64_t(sizeof(ItemStoreRow))));
        if (!grown) return false;
        if (s->rows) {
            std::memcpy(grown, s->rows, size_t(s->row_count) * sizeof(ItemStoreRow));
            pool_release(procedure_pool(), s->rows);
        }
        s->rows = grown;
        s->row_capacity = cap;
    }
    s->rows[s->row_count++] = {double(s->ledger.groups), double(code), double(flag), double(element), value,
                               statement};
    return true;
}

// The output data set STORE OUT= named (the parser created it). Of several
// STORE statements the last counts, as it does for the store's name; a note
// says so.
HostDataSet* store_output() {
    StatementListRecord* list = statement_list();
    HostDataSet* out = nullptr;
    int32_t statements = 0;
    for (auto* n = list ? reinterpret_cast<const ovr::abi::StatementNode*>(list->first) : nullptr; n; n = n->next) {
        if (std::strncmp(n->keyword, "STORE", 5) != 0 && std::strncmp(n->keyword, "ITEMSTORE", 9) != 0) continue;
        ++statements;
        if (!n->options || n->slot_count < 2) continue;
        const ovr::abi::OptionSlot& o = n->options[1];
        if (o.present && o.value.handle) out = static_cast<HostDataSet*>(o.value.handle);
    }
    if (statements > 1) hostIssueMessage(kCatalogueKorvel, kBridgeMsgLastStore, statements);
    return out;
}

// Writes the rows kept since the last call; the variables are defined once.
int32_t write_rows(BridgeState* s) {
    if (!s->out || s->out_failed) return s->out_failed ? 1 : 0;
    if (!s->out_record) {
        void* rec = nullptr;
        bool ok = hostDefineOutVar(s->out, kItemStoreColumns, 0, &rec) == 0 && rec;
        for (int32_t k = 0; ok && k < kItemStoreColumns; ++k) {
            HostVarDescriptor d{};
            hostInitVariableDescriptor(&d);
            d.name = kColumnNames[k];
            d.name_length = int16_t(std::strlen(kColumnNames[k]));
            const bool text = k == kItemStoreNumericColumns;
            d.type = text ? kHostVarCharacter : kHostVarNumeric;
            d.length = text ? int32_t(sizeof s->statement_cell) : 8;
            void* cell = text ? static_cast<void*>(s->statement_cell) : static_cast<void*>(&s->cells[k]);
            ok = (uint32_t(hostWriteObs(rec, &d, 0, cell, 0, nullptr, nullptr)) & kHostStatusMask) ==
                 kHostStatusOk;
        }
        ok = ok && hostOutDataSetClose(rec, nullptr) == 0;
        if (!ok) {
            s->out_failed = 1;
            return 1;
        }
        s->out_record = rec;
    }
    for (; s->rows_written < s->row_count; ++s->rows_written) {
        const ItemStoreRow& r = s->rows[s->rows_written];
        const double v[kItemStoreNumericColumns] = {r.group, r.code, r.flag, r.element, r.value};
        std::memcpy(s->cells, v, sizeof v);
        std::memset(s->statement_cell, 0, sizeof s->statement_cell);
        if (r.statement)
            std::memcpy(s->statement_cell, r.statement, strnlen(r.statement, sizeof s->statement_cell - 1));
        if (hostOutRecordRelease(s->out_record, 0, nullptr) != 0) {
            s->out_failed = 1;
            return 1;
        }
    }
    return 0;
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

bool same_word(const char* text, size_t n, const char* word) {
    if (std::strlen(word) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
    return true;
}

// The name that OUT= or OUTSTORE= gives in a STORE or ITEMSTORE statement's
// text (words separated by blanks, "=" joined to its neighbours), with the
// parts of a two-level name joined again; empty when there is none.
std::string store_name_in(const char* text) {
    const size_t first = std::strcspn(text, " ;");
    if (!same_word(text, first, "STORE") && !same_word(text, first, "ITEMSTORE")) return {};
    for (const char* w = text + first; *w;) {
        while (*w == ' ') ++w;
        const size_t len = std::strcspn(w, " ;=");
        if (w[len] == '=' && (same_word(w, len, "OUT") || same_word(w, len, "OUTSTORE"))) {
            std::string name;
            const char* p = w + len + 1;
            for (;;) {
                const size_t n = std::strcspn(p, " ;");
                name.append(p, n);
                p += n;
                const char* q = p;
                while (*q == ' ') ++q;
                const bool dot_next = *q == '.' || (!name.empty() && name.back() == '.');
                if (!dot_next || !*q || *q == ';') break;
                p = q;
            }
            return name;
        }
        w += len;
        if (*w) ++w;
    }
    return {};
}

// With the captured statements (KORVEL): the statements are kept for the
// output data set and the store's name comes from STORE OUT=. With a title
// (PELTRAX): the creator title, and the store is the data set that STORE
// OUT= names.
int32_t op_initialise(ItemStoreBridge* b, int64_t, const char* title) {
    BridgeState* s = state_of(b);
    if (!s) return 1;
    if (title) {
        s->model.creator_title = title;
        s->out = store_output();
        return 0;
    }
    const StatementCapture* cap = b->captured;
    if (!cap) return 1;
    for (const CapturedStatement* c = cap->first; c; c = c->next) {
        ++s->ledger.statements;
        const size_t length = strnlen(c->text, size_t(std::max(c->length, 0)));
        auto* copy = static_cast<char*>(pool_alloc_zeroed(procedure_pool(), int64_t(length) + 1));
        if (!copy) return 1;
        std::memcpy(copy, c->text, length);
        if (!keep_row(s, 0, 0, s->ledger.statements, double(length), copy)) return 1;
        const std::string out = store_name_in(copy);
        if (out.empty()) continue;
        if (!safe_name(out.data(), out.size())) {
            hostIssueMessage(kCatalogueKorvel, kBridgeMsgBadName, int32_t(out.size()), out.data());
            b->status = kItemStoreRefused;
            return 1;
        }
        std::memcpy(s->ledger.store_name, out.data(), out.size());
        s->ledger.store_name[out.size()] = '\0';
    }
    if (s->ledger.store_name[0] == '\0') {
        hostIssueMessage(kCatalogueKorvel, kBridgeMsgNoName);
        b->status = kItemStoreRefused;
        return 1;
    }
    s->out = store_output();
    return 0;
}

int32_t op_typed_item(ItemStoreBridge* b, const ItemDescriptor* item) {
    BridgeState* s = state_of(b);
    if (!s || !item) return 1;
    note_code(s, item->item_code);
    const auto* values = item->element_size == 8 ? static_cast<const double*>(item->elements) : nullptr;
    if (!values || item->count <= 0) return keep_row(s, item->item_code, 0, 0, NAN) ? 0 : 1;
    for (int32_t i = 0; i < item->count; ++i)
        if (!keep_row(s, item->item_code, 0, i + 1, values[i])) return 1;
    return 0;
}

// The degrees-of-freedom terms (item 21): flag 0 holds the method code, the
// record's flag byte and its three ints (the order d of the matrices,
// d(d+1)/2 and the count m of covariance parameters); flag 1 the m packed
// matrices of the first pointer, one after another, when the ints size them.
int32_t ddfm_terms_rows(BridgeState* s, const ItemStoreDdfmTerms* t) {
    const double head[] = {double(t->kind), double(t->first_order), double(t->words[0]), double(t->words[1]),
                           double(t->words[2])};
    for (int32_t i = 0; i < 5; ++i)
        if (!keep_row(s, kItemDdfmTerms, 0, i + 1, head[i])) return 1;
    const int32_t cells = t->words[1], count = t->words[2];
    const auto* const* matrices = static_cast<const double* const*>(t->pointer_a);
    if (matrices == nullptr || cells <= 0 || count <= 0 || int64_t(t->words[0]) * (t->words[0] + 1) / 2 != cells)
        return 0;
    for (int32_t m = 0; m < count; ++m)
        for (int32_t i = 0; i < cells && matrices[m] != nullptr; ++i)
            if (!keep_row(s, kItemDdfmTerms, 1, m * cells + i + 1, matrices[m][i])) return 1;
    return 0;
}

// The trials and offset variables the procedure put in the two descriptor
// slots of its levelization context for the hand-over: one row each
// (items 26 and 27), the variable's number in the data set (missing for one
// the programming statements compute) and its name.
int32_t role_rows(BridgeState* s) {
    const auto* levels = static_cast<const ovr::levelize::LevelContext*>(s->model.level_context);
    if (levels == nullptr) return 0;
    const struct {
        const ovr::levelize::VarValueSlot* slot;
        int32_t code;
    } roles[] = {{levels->extraVarA, kItemTrialsVariable}, {levels->extraVarB, kItemOffsetVariable}};
    for (const auto& r : roles) {
        const HostVarDescriptor* d = r.slot != nullptr ? r.slot->var : nullptr;
        if (d == nullptr || d->name == nullptr) continue;
        const size_t n = size_t(std::max<int16_t>(d->name_length, 0));
        auto* name = static_cast<char*>(pool_alloc_zeroed(procedure_pool(), int64_t(n) + 1));
        if (!name) return 1;
        std::memcpy(name, d->name, n);
        if (!keep_row(s, r.code, 0, 1, d->var_number >= 1 ? double(d->var_number) : NAN, name)) return 1;
    }
    return 0;
}

// An item added by code: its elements, as many as the procedure's shape
// gives for the code (one for a response profile with flag 1) (a mask's characters as 1 and 0); the code alone when
// the shape gives none or the item has no value.
int32_t op_add_item(ItemStoreBridge* b, int32_t code, const void* value, int32_t flag) {
    BridgeState* s = state_of(b);
    if (!s) return 1;
    note_code(s, code);
    if (code == kItemDdfmTerms && value) return ddfm_terms_rows(s, static_cast<const ItemStoreDdfmTerms*>(value));
    bool bytes = false;
    int64_t n = value ? item_store_elements(s->model.shape, code, &bytes) : 0;
    // The response profile added by code with flag 1 is one value, the
    // mean of the response.
    if (value && code == kItemResponseProfile && flag == 1) n = 1;
    if (n <= 0) return keep_row(s, code, flag, 0, NAN) ? 0 : 1;
    for (int64_t i = 0; i < n && i < 2147483647; ++i) {
        const double v = bytes ? (static_cast<const char*>(value)[i] == '1' ? 1.0 : 0.0)
                               : static_cast<const double*>(value)[i];
        if (!keep_row(s, code, flag, int32_t(i + 1), v)) return 1;
    }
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
    if (role_rows(s) != 0 || write_rows(s) != 0) {
        b->status = kItemStoreRefused;
        return 1;
    }
    if (s->ledger.store_name[0])
        hostIssueMessage(kCatalogueKorvel, kBridgeMsgStored, int32_t(std::strlen(s->ledger.store_name)),
                         s->ledger.store_name, s->ledger.items);
    return 0;
}

int32_t op_store(ItemStoreBridge* b) {
    BridgeState* s = state_of(b);
    if (!s || s->closed) return 1;
    return role_rows(s) != 0 ? 1 : write_rows(s);
}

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
