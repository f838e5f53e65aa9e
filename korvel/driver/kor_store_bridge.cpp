// The STORE statement and the item-store bridge. A walk of the step's
// statements, with hooks of its own around the grammar's, collects the text of
// every statement as written and notes a STORE or ITEMSTORE statement; the
// bridge is loaded for STORE, ITEMSTORE or a post-fitting statement carrying
// the item-store marker, and initialised with the collected texts for STORE.
#include "korvel/driver/kor_store_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/host/abi/host_status.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/host/step_startup.h"
#include "korvel/driver/grammar/kor_parse_hooks.h"
#include "korvel/driver/kor_driver.h"

namespace abi = ovr::abi;

namespace {

constexpr double kItemStoreMarker = 13165;
constexpr int kMarkerSlot = 1;
// Either this kind or the class word below ends the reading of a statement in
// kor_capture_statement_text; the terminator hook tests the class word alone.
constexpr int16_t kTokenKindEnd = -69;
constexpr int16_t kClassNoFurtherToken = -1;
// Matched as prefixes of a statement's keyword, so LSMEAN also covers LSMEANS.
const char* const kMarkerWords[] = {"TEST",        "LSMEAN", "SHOW",       "SCORE", "ESTIMATE",
                                    "LSMESTIMATE", "SLICE",  "EFFECTPLOT", "CODE"};

// The hook context while the walk runs. Its first word is 0, so the token
// hook leaves every token as it is.
struct KorCaptureNode {
    // Must stay the first member, since this is the word the token hook reads; nothing in the walk
    // assigns it.
    int32_t name_length;
    uint8_t store_flag;  // a STORE or ITEMSTORE statement was seen
    uint8_t captured;    // the current statement's text is in the list already
    void* input;
    void* parse;
    KorFitContext* ctx;
    void* previous;  // the hook context around the walk
    StatementCapture* capture;
    // May be null, in which case forward has nothing to call and the walk only collects.
    const abi::StatementHookEntry* caller;
    abi::StatementHookEntry* own;
    // May be null; parse_status then keeps its value and the walk counts as failed.
    uint8_t* error_flag;
};

// The hooks get no pointer to the node, so they find it through the statement list. The cast holds
// only while load_store_bridge has its node installed there.
KorCaptureNode* current_node() {
    StatementListRecord* list = statement_list();
    return list ? static_cast<KorCaptureNode*>(list->hook_context) : nullptr;
}

bool in_error() {
    StatementListRecord* list = statement_list();
    return list && list->parse_status != 0;
}

// With an error flag, statements in error set it and are forgiven.
void note_errors(KorCaptureNode* node) {
    StatementListRecord* list = statement_list();
    if (!node->error_flag || !list || list->parse_status == 0) return;
    *node->error_flag = 1;
    // Clearing the status also makes in_error false for the rest of the hook, so with an error
    // flag the text of a statement in error is still appended.
    list->parse_status = 0;
}

const abi::TokenRecord* current_token(const KorCaptureNode* node) {
    return static_cast<const abi::TokenRecord*>(
        hostExt40Slot31(node->input, node->parse, nullptr, nullptr));
}

// Compares the upper-case form over its full length, so STORE matches neither ITEMSTORE nor a
// longer word that starts with it.
bool token_is(const abi::TokenRecord* t, const char* word) {
    const size_t n = std::strlen(word);
    return t && t->upper && t->length == int16_t(n) && std::memcmp(t->upper, word, n) == 0;
}

// Calls the caller's hook of entry `e` (start or end) with the walk's
// previous hook context current.
int32_t forward(KorCaptureNode* node, int e, bool start, void* a, void* b, void* c, void* d) {
    if (!node->caller) return 0;
    abi::StatementHookFn fn = start ? node->caller[e].start : node->caller[e].end;
    if (!fn) return 0;
    StatementListRecord* list = statement_list();
    list->hook_context = node->previous;
    const int32_t r = fn(a, b, c, d);
    // The caller's hook may change the word of its entry. The walk runs on the own table, so the
    // word is copied there after the call for these two entries.
    if (e == abi::kHookEntryStatement || e == abi::kHookEntryOther) node->own[e].word = node->caller[e].word;
    // Without this the next hook would read the caller's context as a KorCaptureNode.
    list->hook_context = node;
    return r;
}

// The text block is allocated with kCaptureCapacity bytes, so a larger capacity in the record is
// cut to that and a negative one counts as 0.
int32_t capacity_of(const CaptureBuffer* b) { return std::clamp(b->capacity, 0, kCaptureCapacity); }

// The buffer's text as a captured statement.
void add_statement(StatementCapture* cap, const char* text, int32_t length) {
    // Gives the text exactly one closing semicolon: "RUN" of length 3 and "RUN;" of length 4 both
    // end up with a total of 4. One more byte is allocated for the NUL.
    const bool ends = length > 0 && text[length - 1] == ';';
    const int32_t total = length + (ends ? 0 : 1);
    auto* s = static_cast<CapturedStatement*>(pool_allocate(static_cast<HostPool*>(cap->pool),
                                                            sizeof(CapturedStatement), kPoolZeroed));
    auto* t = static_cast<char*>(pool_allocate(static_cast<HostPool*>(cap->pool), total + 1, kPoolOrdinary));
    if (!s || !t) hostExitStep(1016, 0);
    std::memcpy(t, text, size_t(length));
    if (!ends) t[length] = ';';
    t[total] = '\0';
    s->text = t;
    s->length = total;
    (cap->last ? cap->last->next : cap->first) = s;
    // The list is kept in walk order; first is set by the first statement only, last by each one.
    cap->last = s;
    ++cap->count;
}

// --------------------------------------------------------------- hooks ---

int32_t store_start_hook(void* a, void* b, void* c, void* d) {
    KorCaptureNode* node = current_node();
    if (!node) return 0;
    node->captured = 0;
    const abi::TokenRecord* tok = current_token(node);
    // Only the first statement is read here, while the list is still empty. Later ones are read by
    // the continue hook or taken from the buffer by the end hooks. The buffer's length is passed
    // as the place where the keyword already there ends.
    StatementCapture* cap = node->capture;
    if (cap && cap->count == 0 && tok &&
        kor_capture_statement_text(cap, tok, cap->buffer->length, node->parse) != 0)
        node->captured = 1;
    if (token_is(tok, "STORE") || token_is(tok, "ITEMSTORE")) node->store_flag = 1;
    return forward(node, abi::kHookEntryStatement, true, a, b, c, d);
}

// Runs for the continue entry and reads a statement whatever the count. Unlike the start hook it
// neither sets store_flag nor forwards to the caller.
int32_t store_continue_hook(void*, void*, void*, void*) {
    KorCaptureNode* node = current_node();
    if (!node) return 0;
    node->captured = 0;
    const abi::TokenRecord* tok = current_token(node);
    StatementCapture* cap = node->capture;
    if (cap && tok && kor_capture_statement_text(cap, tok, cap->buffer->length, node->parse) != 0)
        node->captured = 1;
    return 0;
}

// RUN, QUIT or a lone ";": the word is a statement of its own.
int32_t store_terminator_hook(void* a, void* b, void* c, void* d) {
    KorCaptureNode* node = current_node();
    if (!node) return 0;
    const abi::TokenRecord* tok = current_token(node);
    if (!tok || tok->class_word == kClassNoFurtherToken) return 0;  // the end of the text
    if (StatementCapture* cap = node->capture; cap && tok->length > 0) {
        CaptureBuffer* buf = cap->buffer;
        const int32_t room = capacity_of(buf) - 2;  // ";" and the NUL stay inside
        // With a capacity of 256 the room is 254: the word fills at most places 0 to 253, the
        // semicolon goes to 254 and the NUL to 255.
        const int32_t n = std::clamp<int32_t>(tok->length, 0, std::max(room, 0));
        std::memcpy(buf->text, tok->text, size_t(n));
        int32_t len = n;
        // A lone semicolon is already complete and gets no second one.
        if (!token_is(tok, ";") && len < capacity_of(buf) - 1) buf->text[len++] = ';';
        buf->text[len] = '\0';
        buf->length = len;
        kor_capture_append(cap);
    }
    // This hook serves both the end and the run entry, so the word decides which of the caller's
    // entries is called: a semicolon and QUIT go to the end entry, RUN to its own.
    if (token_is(tok, ";") || token_is(tok, "QUIT"))
        return forward(node, abi::kHookEntryEnd, true, a, b, c, d);
    if (token_is(tok, "RUN")) return forward(node, abi::kHookEntryRun, true, a, b, c, d);
    return 0;
}

int32_t store_end_hook(void* a, void* b, void* c, void* d) {
    KorCaptureNode* node = current_node();
    if (!node) return 0;
    note_errors(node);
    // A text that the start or continue hook has read is in the list already; otherwise the buffer
    // holds what the host wrote for this statement.
    if (!in_error() && node->capture && !node->captured) kor_capture_append(node->capture);
    return forward(node, abi::kHookEntryStatement, false, a, b, c, d);
}

int32_t store_other_end_hook(void* a, void* b, void* c, void* d) {
    KorCaptureNode* node = current_node();
    if (!node) return 0;
    node->captured = 0;
    note_errors(node);
    // No captured test is needed here, as no reading hook takes the text of these statements
    // first.
    if (!in_error() && node->capture) kor_capture_append(node->capture);
    return forward(node, abi::kHookEntryOther, false, a, b, c, d);
}

// -------------------------------------------------------------- bridge ---

bool begins(const char* keyword, const char* word) {
    return std::strncmp(keyword, word, std::strlen(word)) == 0;
}

bool has_marker(const abi::StatementNode* n) {
    bool listed = false;
    for (const char* w : kMarkerWords) listed |= begins(n->keyword, w);
    if (!listed) return false;
    const abi::OptionSlot* s = kor_option(n, kMarkerSlot);
    // The fraction is dropped before the comparison, so 13165.7 matches and 13166 does not; a
    // missing or infinite value never matches.
    return s && std::isfinite(s->value.number) && std::trunc(s->value.number) == kItemStoreMarker;
}

// Wraps a routine so that the host can call it. On failure the result is null, which leaves that
// table slot empty.
HostCallable callable(void* routine) {
    HostCallable h = nullptr;
    return hostMakeCallable(routine, &h, current_task_handle(), g_host.load_context) == 0 ? h : nullptr;
}

void fill_own_table(abi::StatementHookEntry* own) {
    // Slots without a hook stay null, which release_own_table relies on. This also clears the
    // words, so the caller's words must be copied after this call.
    std::memset(own, 0, sizeof(abi::StatementHookEntry) * abi::kStatementHookEntries);
    auto set = [](abi::StatementHookFn& slot, abi::StatementHookFn fn) {
        slot = reinterpret_cast<abi::StatementHookFn>(callable(reinterpret_cast<void*>(fn)));
    };
    set(own[abi::kHookEntryEnd].start, store_terminator_hook);
    set(own[abi::kHookEntryStatement].end, store_end_hook);
    set(own[abi::kHookEntryStatement].start, store_start_hook);
    set(own[abi::kHookEntryRun].start, store_terminator_hook);
    set(own[abi::kHookEntryOther].end, store_other_end_hook);
    set(own[abi::kHookEntryContinue].start, store_continue_hook);
}

void release_own_table(abi::StatementHookEntry* own) {
    for (int e = 0; e < abi::kStatementHookEntries; ++e)
        for (abi::StatementHookFn* slot : {&own[e].start, &own[e].end})
            if (*slot) {
                hostRelease(reinterpret_cast<void*>(*slot));
                *slot = nullptr;
            }
}

// One table shared by all callers. Entries that kor_grammar_hook_table does not set stay zero, and
// each call writes the same two hooks again.
abi::StatementHookEntry g_grammar_hooks[abi::kStatementHookEntries];

}  // namespace

const abi::StatementHookEntry* kor_grammar_hook_table() {
    g_grammar_hooks[abi::kHookEntryStatement].end = kor_statement_end_hook;
    g_grammar_hooks[abi::kHookEntryStatement].start = kor_statement_start_hook;
    return g_grammar_hooks;
}

// ------------------------------------------------------------- capture ---

StatementCapture* kor_capture_open(void* input) {
    auto* cap = static_cast<StatementCapture*>(pool_alloc_zeroed(procedure_pool(), sizeof(StatementCapture)));
    if (!cap) return nullptr;
    HostPool* pool = nullptr;
    if (hostPoolNew(&pool, 0, 1024, kPoolNewOrdinary, procedure_pool()) != 0 || !pool) {
        pool_release(procedure_pool(), cap);
        return nullptr;
    }
    cap->pool = pool;
    cap->input = input ? input : hostGetStatementInput(nullptr, nullptr);
    // The state found here decides what close does: capture is switched on only if it was off, and
    // only then switched off again, so a capture that was already on is left alone.
    cap->saved_state = hostStatementInputOption(cap->input, abi::kStatementCaptureState);
    if (cap->saved_state == 0) hostStatementInputSetState(cap->input, abi::kStatementCaptureState, 1);
    // The record comes from the capture's own pool but the text from the procedure pool, so close
    // has to release the text separately.
    auto* buf = static_cast<CaptureBuffer*>(pool_alloc_zeroed(pool, sizeof(CaptureBuffer)));
    auto* text = static_cast<char*>(pool_alloc_zeroed(procedure_pool(), kCaptureCapacity));
    if (!buf || !text) hostExitStep(1016, 0);
    buf->pool = procedure_pool();
    buf->text = text;
    buf->capacity = kCaptureCapacity;
    cap->buffer = buf;
    // The buffer is attached last, once its text and capacity are set, because the host may write
    // into it from here on.
    hostStatementCaptureBuffer(cap->input, buf);
    return cap;
}

int32_t kor_capture_statement_text(StatementCapture* cap, const abi::TokenRecord* token, int32_t p,
                                   void* parse) {
    if (!cap || !cap->buffer || !cap->buffer->text) return 0;
    CaptureBuffer* b = cap->buffer;
    char* out = b->text;
    const int32_t capacity = capacity_of(b);
    p = std::clamp(p, 0, capacity);
    // Everything from p on becomes blank, so put can leave a blank behind a token just by moving
    // pos on. With "STORE" in the buffer p is 5, place 5 stays blank and the first token starts at
    // 6.
    std::memset(out + p, ' ', size_t(capacity - p));
    // A blank at p separates the text already there (the keyword) from the
    // first token.
    int32_t pos = p > 0 ? std::min(p + 1, capacity) : 0;
    int32_t depth = 0;
    bool pending = false;  // the blank after the last token
    // Takes back the blank after the previous token, so the next one is written directly against
    // it.
    auto drop_pending = [&] {
        if (pending) --pos;
        pending = false;
    };
    auto put = [&](const abi::TokenRecord* t, bool blank_after) {
        std::memcpy(out + pos, t->text, size_t(t->length));
        pos += t->length;
        pending = blank_after;
        if (blank_after) ++pos;  // the buffer holds blanks already
    };
    const abi::TokenRecord* t = token;
    for (;;) {
        // The current token is passed as the place for the next one too; getting the same token
        // back means there was no advance and ends the loop.
        auto* next = static_cast<const abi::TokenRecord*>(
            hostNextToken(cap->input, const_cast<abi::TokenRecord*>(t), parse, const_cast<abi::TokenRecord*>(t)));
        if (!next || next == t || next->kind == kTokenKindEnd || next->class_word == kClassNoFurtherToken) break;
        t = next;
        const int32_t length = t->length;
        if (length <= 0) continue;
        // Keeps one byte for the NUL: with a capacity of 256 and pos at 250, a token of 5
        // characters ends at 255 and fits, one of 6 is left out.
        if (pos + length >= capacity) break;  // this token and the rest are left out
        if (length == 1) {
            const char c = t->upper[0];
            if (c == ';') {
                drop_pending();
                put(t, false);
                break;
            }
            if (c == '(') {
                drop_pending();
                ++depth;
                put(t, false);
            } else if (c == ')') {
                // An inner closing parenthesis joins the text before it, while the outermost one
                // keeps the blank before it and gets one after: the tokens a ( b ) give "a(b )".
                // An unmatched one resets the depth to 0 instead of leaving it negative.
                if (--depth <= 0) {
                    depth = 0;
                    put(t, true);
                } else {
                    drop_pending();
                    put(t, false);
                }
            } else if (c == '=' || c == '>' || c == '<') {
                // Closes up both sides: STORE followed by out, =, x and a semicolon becomes "STORE
                // out=x;", 12 characters long.
                drop_pending();
                put(t, false);
            } else {
                put(t, true);
            }
        } else {
            put(t, true);
        }
    }
    // A blank after the last token written is no part of the text; the NUL
    // stays inside the buffer.
    drop_pending();
    // Matters when p was already at the capacity, since pos then starts there and the NUL would
    // land one past the end.
    pos = std::min(pos, capacity - 1);
    if (pos <= 0) return 0;
    out[pos] = '\0';
    b->length = pos;
    // Has to come before the buffer is emptied, because the append copies the text from it.
    kor_capture_append(cap);
    b->length = 0;
    out[0] = '\0';
    return pos;
}

int32_t kor_capture_append(StatementCapture* cap) {
    if (!cap || !cap->buffer || !cap->buffer->text) return 0;
    const CaptureBuffer* b = cap->buffer;
    // Stops at the first NUL, so a length larger than the real text adds no bytes behind it, and
    // never reads past the capacity. An empty buffer adds no statement.
    const int32_t length = int32_t(strnlen(b->text, size_t(std::clamp(b->length, 0, capacity_of(b)))));
    if (length > 0) add_statement(cap, b->text, length);
    return 0;
}

int32_t kor_capture_close(StatementCapture* cap) {
    if (!cap) return 0;
    if (cap->saved_state == 0) hostStatementInputSetState(cap->input, abi::kStatementCaptureState, 0);
    // The host must not write into the buffer once it is gone.
    hostStatementCaptureBuffer(cap->input, nullptr);
    if (cap->buffer && cap->buffer->text) pool_release(procedure_pool(), cap->buffer->text);
    // Frees the statements, their texts and the buffer record together, so no pointer into the
    // list may be used after this.
    hostPoolDestroy(static_cast<HostPool*>(cap->pool));
    pool_release(procedure_pool(), cap);
    return 0;
}

// -------------------------------------------------------------- loading ---

ItemStoreBridge* load_store_bridge(KorFitContext* ctx, void* parse, const abi::StatementHookEntry* caller,
                                   uint8_t* error_flag) {
    StatementListRecord* list = statement_list();
    if (!list) return nullptr;
    auto* node = static_cast<KorCaptureNode*>(kor_alloc(procedure_pool(), 1, sizeof(KorCaptureNode)));
    auto* own = static_cast<abi::StatementHookEntry*>(
        kor_alloc(procedure_pool(), abi::kStatementHookEntries, sizeof(abi::StatementHookEntry)));
    node->caller = caller;
    node->own = own;
    node->parse = parse;
    node->ctx = ctx;
    node->error_flag = error_flag;
    node->input = hostGetStatementInput(nullptr, nullptr);
    // Kept so that the caller's hooks can run under their own context and so that it can be put
    // back after the walk.
    node->previous = list->hook_context;
    node->capture = kor_capture_open(node->input);
    fill_own_table(own);
    if (caller)
        for (int e = 0; e < abi::kStatementHookEntries; ++e) own[e].word = caller[e].word;

    // The node must be complete before it is installed, since the hooks reach it as soon as the
    // walk starts.
    list->hook_context = node;
    hostWalkStatements(parse, own);
    list->hook_context = node->previous;

    ItemStoreBridge* bridge = nullptr;
    // The flag is not reset here, so one already set on entry also counts as a failed walk, and no
    // bridge is loaded then.
    const bool failed_walk = list->parse_status != 0 || (error_flag && *error_flag);
    bool wanted = !failed_walk && node->store_flag;
    if (!failed_walk && !wanted) {
        // The statements are searched for the marker only when no STORE or ITEMSTORE was seen, and
        // the search stops at the first match.
        const auto* first = reinterpret_cast<const abi::StatementNode*>(list->first);
        for (const abi::StatementNode* n = first; n && !wanted; n = n->next) wanted = has_marker(n);
    }
    // Frees what the walk made; `status` ends the step afterwards when non-zero.
    auto finish = [&](int32_t status) {
        // Safe to run for every outcome of the walk, as close accepts a null capture. The bridge
        // is not among what is freed.
        kor_capture_close(node->capture);
        release_own_table(own);
        pool_release(procedure_pool(), own);
        pool_release(procedure_pool(), node);
        if (status != 0) hostExitStep(status, 0);
    };
    if (wanted) {
        bridge = static_cast<ItemStoreBridge*>(kor_alloc(procedure_pool(), 1, sizeof(ItemStoreBridge)));
        ItemStoreEntry entry = nullptr;
        int32_t scratch = 0;
        bool failed = hostLoadModule(&bridge->module, kItemStoreModuleName, kItemStoreLoadKind, 1, nullptr, 1) != 0 ||
                      !bridge->module || hostModuleInterface(bridge->module, reinterpret_cast<void**>(&entry)) != 0;
        // A module without an entry is not called and not logged as failed; the test of ops below
        // decides about it.
        if (!failed && entry) failed = entry(bridge, &scratch) != 0;
        if (failed) hostLogPrintf("Failed to load %s bridge.", kItemStoreModuleName);
        // A logged failure alone does not end the step, missing ops do. The lines below use ops
        // without a test, so they depend on finish not returning here.
        if (!bridge->ops) finish(kStepError);
        // A bridge wanted only for the marker is returned without initialise having been called.
        if (node->store_flag) {
            bridge->captured = node->capture;
            // A bridge without an initialise routine is treated like one whose initialise failed,
            // and the step ends.
            const int32_t s = bridge->ops->initialise ? bridge->ops->initialise(bridge, -1, nullptr) : 1;
            // The capture is freed by finish on either way out, so the bridge must not keep the
            // pointer.
            bridge->captured = nullptr;
            if (s != 0) {
                if (bridge->ops->close) bridge->ops->close(bridge, 0, 0, 0);
                finish(kStepError);
            }
        }
    }
    // Also reached when no bridge was wanted, and the result is then null.
    finish(0);
    return bridge;
}
