// Host services of the statement parser (extension 40) and the parsing part of
// the program compile service.
#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "host/core/log.h"
#include "host/core/services.h"
#include "host/core/step_runner.h"
#include "host/parser/parse_session.h"
#include "host/parser/parser_hooks.h"
#include "host/parser/statement_lists.h"
#include "host/parser/variable_lists.h"

namespace {

using host::parser::active_engine;
namespace abi = ovr::abi;

constexpr int32_t kTextWritten = 100;
constexpr int32_t kTextUpper = 102;
constexpr int32_t kFormVariables = 3;
constexpr int32_t kFormNames = 7;

// Parsing state is per step.
struct StepEndRegistration {
    // Constructing the global below registers the hook during static initialisation, so no
    // start-up call is needed. The hook ignores its argument and drops the parsing state when a
    // step reaches the Pools phase of its end.
    StepEndRegistration() {
        host::addStepEndHook(host::StepEndPhase::Pools,
                             [](int32_t) { host::parser::end_step_parsing(); });
    }
} g_step_end_registration;

// A prepared list expansion (hostExt40Slot240), used by hostExt40Slot239.
struct ListRequest {
    // Used when hostExt40Slot239 gets a null data set of its own.
    void* data_set = nullptr;
    int32_t form = 0;
    int32_t type = 0;
    std::string first, last;
};
// One request is shared by all callers: hostExt40Slot240 overwrites it and returns the same
// address, so a request must be expanded before the next one is prepared.
ListRequest g_list_request;

// Makes an owned copy, so the request does not depend on the caller's buffer. A null pointer or a
// length of 0 or less gives an empty string.
std::string text_of(const char* p, int32_t n) {
    return p && n > 0 ? std::string(p, static_cast<size_t>(n)) : "";
}

}  // namespace

namespace host_svc {

// Copies at most `size` bytes and returns the full length, or -1 when the text did not fit or an
// argument is bad. For a 5-byte token, size 8 gives 5 bytes and a terminator, size 5 gives 5 bytes
// without one, and size 3 gives the first 3 bytes and -1.
int32_t hostTokenText(void* token, char* buffer, int32_t size, int32_t mode) {
    const auto* t = static_cast<const abi::TokenRecord*>(token);
    if (!t || !buffer || size <= 0) return -1;
    // Any mode other than kTextUpper selects the text as written.
    const char* src = mode == kTextUpper ? t->upper : t->text;
    int32_t n = t->length;
    int32_t copied = std::min(n, size);
    std::memcpy(buffer, src, static_cast<size_t>(copied));
    if (copied < size) buffer[copied] = '\0';
    return n <= size ? n : -1;
}

// Returns 0 on success and 1 on a null argument, in which case `*value` is left untouched.
int32_t hostTokenNumber(void* token, double* value, int64_t, int64_t) {
    const auto* t = static_cast<const abi::TokenRecord*>(token);
    if (!t || !value) return 1;
    *value = t->number;
    return 0;
}

void* hostExt40Slot31(void*, void*, void*, void*) {
    host::parser::Engine* e = active_engine();
    return e ? e->input_record() : nullptr;
}

// The token is read afresh from its class word and its word at byte 64 (see
// parse_actions.md), so nothing needs to change here.
int32_t hostTokenAsName(void*, void* token, void*) { return token ? 0 : 1; }

void* hostNextToken(void*, void* token, void*, void*) {
    host::parser::Engine* e = active_engine();
    return e ? e->next_token(static_cast<const abi::TokenRecord*>(token)) : nullptr;
}

// States are bits of one 64-bit word, which hostStatementInputOption reads back: turning on state
// 3 ors in 8, turning it off clears that bit alone.
int32_t hostStatementInputSetState(void*, int32_t state, int32_t on) {
    // A shift by a negative count or by 64 and more is undefined, so the range is checked before
    // the bit is built.
    if (state < 0 || state >= 64) return 1;
    uint64_t bit = uint64_t{1} << state;
    host::parser::StatementInput& in = host::parser::statement_input();
    in.states = on ? (in.states | bit) : (in.states & ~bit);
    return 0;
}

// A number outside 0 to 63 reads as off, because the result has no separate value for an error.
int32_t hostStatementInputOption(void*, int32_t option) {
    if (option < 0 || option >= 64) return 0;
    return (host::parser::statement_input().states >> option) & 1 ? 1 : 0;
}

void* hostReadToken(void*, void*, void*, int64_t) {
    host::parser::Engine* e = active_engine();
    return e ? e->read_token() : nullptr;
}

// Successive calls are joined without a separator, so the caller supplies any blanks or semicolons
// between pieces. Length 0 succeeds and adds nothing.
int32_t hostSubmitStatement(void*, const char* text, int32_t length) {
    if (!text || length < 0) return 1;
    host::parser::statement_input().submitted.append(text, static_cast<size_t>(length));
    return 0;
}

int32_t hostSubmitChar(void*, const char*, int32_t) { return 0; }
int32_t hostStatementInputBusy(void*) { return 0; }
void* hostGetStatementInput(void*, void*) { return &host::parser::statement_input(); }

int32_t hostConsumeToken(void*) {
    host::parser::Engine* e = active_engine();
    if (!e) return 1;
    e->consume_token();
    return 0;
}

// Keeps the pointer and not a copy, so the buffer must outlive its use as the capture target.
int32_t hostStatementCaptureBuffer(void*, void* buffer) {
    host::parser::statement_input().capture =
        static_cast<host::parser::CaptureBufferRecord*>(buffer);
    return 0;
}

// Returns the index of the new entry, -2 for a null slot or a size of 0 or less, and -1 when no
// engine is active and the step's statement list already has a parse error.
int32_t hostParseArrayAdd(void* array, int32_t bytes, int64_t value) {
    auto* slot = static_cast<abi::OptionSlot*>(array);
    if (!slot || bytes <= 0) return -2;
    host::parser::Engine* e = active_engine();
    int32_t i;
    // An active engine adds the entry itself; otherwise it goes into the step's arena.
    if (e) {
        i = e->list_add(slot, bytes);
    } else {
        abi::StatementListRecord* list = host::parser::step_statement_list();
        if (list && list->parse_status) return -1;
        i = host::parser::StatementLists(host::parser::step_arena()).add_entry(*slot, bytes);
    }
    // The value is stored for 4-byte entries alone, cut to 32 bits. For other sizes the caller
    // fills the entry through the returned index.
    if (i >= 0 && bytes == 4) static_cast<int32_t*>(slot->list)[i] = static_cast<int32_t>(value);
    return i;
}

int32_t hostParsedListCount(void* list) {
    auto* slot = static_cast<abi::OptionSlot*>(list);
    return slot && slot->present ? slot->value.count : 0;
}

// The result points into the name block and has no terminator: the byte after a name can be the
// length byte of the next one. Callers therefore need `length`, which is set to 0 when there is no
// such name.
const char* hostParsedListItem(void* list, int32_t index, void* length) {
    auto* slot = static_cast<abi::OptionSlot*>(list);
    std::string_view name;
    if (!slot || !host::parser::chained_name(static_cast<const abi::NameListBlock*>(slot->list),
                                             index, name)) {
        if (length) *static_cast<int32_t*>(length) = 0;
        return nullptr;
    }
    if (length) *static_cast<int32_t*>(length) = static_cast<int32_t>(name.size());
    return name.data();
}

// (data set or null, list slot, form, 0, first text, first length, second
// text or null, second length, list type) -> the request for hostExt40Slot239.
void* hostExt40Slot240(void* data_set, void*, int32_t form, va_list ap) {
    (void)va_arg(ap, int64_t);
    // va_arg takes arguments off in sequence, so these reads must keep the order and types that
    // the caller passed.
    const char* t1 = va_arg(ap, const char*);
    int32_t l1 = va_arg(ap, int32_t);
    const char* t2 = va_arg(ap, const char*);
    int32_t l2 = va_arg(ap, int32_t);
    int32_t type = va_arg(ap, int32_t);
    g_list_request = ListRequest{data_set, form, type, text_of(t1, l1), text_of(t2, l2)};
    return &g_list_request;
}

// (statement list, data set or null, 0, first text, first length, second
// text, second length, list slot, 0, list type, request) -> 0, or non-zero
// with a message when the list cannot be expanded.
int32_t hostExt40Slot239(void*, void* data_set, va_list ap) {
    (void)va_arg(ap, int64_t);
    (void)va_arg(ap, const char*);
    (void)va_arg(ap, int32_t);
    (void)va_arg(ap, const char*);
    (void)va_arg(ap, int32_t);
    // The texts and lengths before the slot are read merely to step over them; the request already
    // holds its own copies.
    auto* slot = va_arg(ap, abi::OptionSlot*);
    (void)va_arg(ap, int64_t);
    (void)va_arg(ap, int32_t);
    auto* request = va_arg(ap, ListRequest*);
    if (!slot || !request) return 1;
    host::parser::Engine* engine = active_engine();
    // New entries must live as long as the nodes that point to them, hence the arena of the
    // running engine when there is one.
    host::parser::StatementLists lists(engine ? engine->arena() : host::parser::step_arena());
    std::string error;
    auto type = static_cast<host::parser::ListType>(request->type);
    // This form builds its names from the two texts alone and needs no data set; the other forms
    // choose among the variables of one.
    if (request->form == kFormNames) {
        for (const std::string& n :
             host::parser::numbered_range(request->first, request->last, error))
            lists.append_name(*slot, n);
    } else {
        const host::parser::DataServices& d = host::parser::data_services();
        void* ds = data_set ? data_set : request->data_set;
        // Without a variables service or a data set the selection runs over an empty list.
        std::vector<host::parser::VariableInfo> vars =
            d.variables && ds ? d.variables(ds) : std::vector<host::parser::VariableInfo>{};
        for (const host::parser::VariableInfo& v :
             host::parser::select_variables(vars, type, request->first, request->last, error)) {
            // Set inside the loop, so a slot for which nothing was selected keeps its previous
            // type.
            slot->type = abi::kListVariables;
            lists.append_code(*slot, v.number);
        }
    }
    // Tested after the loops, so entries appended before this point stay in the slot even when 1
    // is returned.
    if (!error.empty()) {
        host::hostLog().write("ERROR: The variable list cannot be expanded: " + error + ".");
        return 1;
    }
    (void)kFormVariables;
    return 0;
}

// (special terminals, terminals, bytes of terminal words, &descriptor): 0 when
// the descriptor has those counts.
int32_t hostExt40Slot309(int32_t specials, int32_t terminals, int32_t word_bytes,
                         void** descriptor) {
    const auto* d = descriptor ? static_cast<const abi::GrammarDescriptor*>(*descriptor) : nullptr;
    // A count of 0 terminals must be refused here, as the next line indexes with terminals - 1.
    if (!d || !d->words || !d->word_offset || d->terminals == 0) return 1;
    const int32_t last = d->word_offset[d->terminals - 1];
    // A word is a length byte followed by its characters, so the end of the last word is the total
    // size: offset 20 with length 4 gives 20 + 1 + 4 = 25 bytes.
    const int32_t bytes = last + 1 + d->words[last];
    return static_cast<int32_t>(d->special_terminals) == specials && d->terminals == terminals &&
                   bytes == word_bytes
               ? 0
               : 1;
}

// Makes the handle that hostWalkStatements takes; the table of statement hooks is supplied with
// that second call.
void* hostParseStatements(void* grammar, void* hook, int64_t, int64_t) {
    return host::parser::make_walk_handle(static_cast<const abi::GrammarDescriptor*>(grammar),
                                          reinterpret_cast<host::parser::TokenHookFn>(hook));
}

int32_t hostWalkStatements(void* handle, void* table) {
    return host::parser::walk_statements(
        static_cast<host::parser::WalkHandle*>(handle),
        static_cast<const host::parser::StatementHookEntry*>(table));
}

int32_t hostProgCompile(void* grammar, void* list, int64_t, void* proc_cb, int64_t, void* stmt_cb,
                        void*, int32_t, HostProgram* program) {
    return host::parser::compile_statements(
        static_cast<const abi::GrammarDescriptor*>(grammar),
        static_cast<abi::StatementListRecord*>(list),
        reinterpret_cast<host::parser::ProcCallbackFn>(proc_cb),
        reinterpret_cast<host::parser::ProgramCallbackFn>(stmt_cb), program);
}

}  // namespace host_svc
