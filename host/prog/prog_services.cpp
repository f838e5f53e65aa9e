// The host's services of extension 148: creating, compiling, declaring,
// differentiating, running and listing programming statements.
#include <algorithm>
#include <cstring>

#include "common/host/abi/records_data.h"
#include "host/core/log.h"
#include "host/core/services.h"
#include "host/prog/prog_host.h"
#include "host/text/string_object.h"

using host::prog::HostProgramImpl;
using host::prog::program_of;

namespace host::prog {

HostProgramImpl* create_program(HostProgram* record);
void free_program(HostProgram* record);

namespace {

// hostProgReportError gets only a code and no program, so the message of the latest run on this
// thread is kept here for it. It must therefore be called on the thread that ran the statements,
// before another run there replaces the text.
thread_local std::string t_last_error;

// Both run services go through here, so they share one order: module-set texts in, inputs
// refreshed, statements run, texts published. The message is overwritten after each run whatever
// the status, so text from an earlier run does not linger.
int32_t run_once(HostProgramImpl& p) {
    // A module may set a character variable through its symbol's value, as
    // it sets a numeric one; the current observation's inputs then win.
    p.absorb_texts();
    p.refresh_inputs();
    const int status = p.engine.run();
    p.publish_texts();
    t_last_error = p.engine.last_run().first_error;
    return status;
}

// A title is either a string object, recognised first, or a zero-terminated C string; another kind
// of pointer must not be passed. Null gives an empty title.
std::string title_text(const void* title) {
    if (!title) return {};
    if (host::text::isStringObject(title)) return std::string(host::text::stringText(title));
    return std::string(static_cast<const char*>(title));
}

void list(const std::string& title, const std::string& body) {
    host::hostLog().write(title);
    host::hostLog().write(body.empty() ? std::string("(none)") : body);
}

// The engine symbols of a module array.
std::vector<int> symbols_of_array(HostProgramImpl& p, const ProgramArray* a) {
    // A null array gives an empty list. An array with a count but no items gives one -1 per
    // position (count 3 gives -1, -1, -1), which hostProgDerive then refuses.
    std::vector<int> out;
    if (!a) return out;
    for (int32_t k = 0; k < a->count; ++k) out.push_back(a->items ? p.symbol_of(a->items[k]) : -1);
    return out;
}

}  // namespace
}  // namespace host::prog

namespace host_svc {

using namespace host::prog;

// The arguments are optional and are copied into the program, so the caller's structure need not
// outlive the call. The record is linked to the new state and engine before sync runs.
int32_t hostProgCreate(void* args, HostProgram* program) {
    if (!program) return 1;
    HostProgramImpl* p = create_program(program);
    if (args) p->args = *static_cast<const ProgramCreateArgs*>(args);
    program->state = &p->state;
    program->engine = p;
    p->sync();
    return 0;
}

int32_t hostProgFree(HostProgram* program) {
    if (!program_of(program)) return 1;
    free_program(program);
    // Both links are cleared after the free so that the caller's record holds no pointer to the
    // released program.
    program->state = nullptr;
    program->engine = nullptr;
    return 0;
}

// Binds a name to the caller's own storage. Only 8-byte numerics are accepted; another type or
// size, an empty name or missing storage gives null, as does a refusal by the engine. The name is
// delimited by `length`, not by a terminating zero.
void* hostProgDeclareVar(const char* name, int32_t length, int32_t type, int32_t size, double* storage,
                         HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    if (!p || !name || length <= 0 || type != kProgTypeNumeric || size != 8 || !storage) return nullptr;
    const int s = p->engine.declare(std::string_view(name, static_cast<size_t>(length)), storage);
    if (s < 0) return nullptr;
    p->sync();
    return p->symbol_record(s);
}

void* hostProgFindVar(const char* name, int32_t length, HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    if (!p || !name || length <= 0) return nullptr;
    const int s = p->engine.find(std::string_view(name, static_cast<size_t>(length)));
    if (s < 0) return nullptr;
    p->sync();
    return p->symbol_record(s);
}

// Kind 1: the `number`-th (from 0) variable of the program in the order the
// statements made them, leaving out the differentiator's temporaries and
// derivative entries; null past the last. Any other kind: the variable
// bound to input variable `number`.
void* hostProgVarByIndex(int32_t number, int32_t kind, HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    if (!p) return nullptr;
    if (kind == 1) {
        if (number < 0) return nullptr;
        // `seen` advances only on symbols that pass the filter. With symbols x, a temporary, and
        // y, number 0 gives x and number 1 gives y, although y has table index 2.
        for (int i = 0, seen = 0; i < p->engine.symbol_count(); ++i) {
            const host::prog::Symbol& s = p->engine.symbol(i);
            if (s.internal || s.deriv_of >= 0) continue;
            if (seen++ == number) return p->symbol_record(i);
        }
        return nullptr;
    }
    for (int i = 0; i < p->engine.symbol_count(); ++i)
        if (p->engine.symbol(i).dataset_var == number) return p->symbol_record(i);
    return nullptr;
}

// Gives the array an empty item list owned by the program. Declaring the same array again points
// it at a fresh list, so its earlier items are no longer reached through it.
int32_t hostProgDeclareArray(void* array, int32_t n, HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    auto* a = static_cast<ProgramArray*>(array);
    if (!p || !a || n < 0) return 1;
    p->lists.emplace_back();
    std::vector<ProgramSymbol*>& items = p->lists.back();
    // At least one place is reserved so that `items` points at real storage even when n is 0.
    items.reserve(static_cast<size_t>(std::max(n, 1)));
    // The map keeps the address of the list itself, so the container `lists` must not move its
    // elements when it grows.
    p->array_storage[a] = &items;
    a->count = 0;
    a->capacity = n;
    a->items = items.data();
    return 0;
}

int32_t hostProgArrayAdd(void* array, void* variable, HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    auto* a = static_cast<ProgramArray*>(array);
    if (!p || !a) return 1;
    auto it = p->array_storage.find(a);
    // An array that was never declared is declared on its first add, with room for 4, so callers
    // may skip hostProgDeclareArray.
    if (it == p->array_storage.end()) {
        if (hostProgDeclareArray(a, 4, program) != 0) return 1;
        it = p->array_storage.find(a);
    }
    std::vector<ProgramSymbol*>& items = *it->second;
    items.push_back(static_cast<ProgramSymbol*>(variable));
    // push_back may move the buffer, so the pointer is taken again after each add, and a copy of
    // `items` kept by a caller can go stale. An array declared for 2 ends its third add with count
    // 3 and capacity 3.
    a->items = items.data();
    a->count = static_cast<int32_t>(items.size());
    a->capacity = std::max(a->capacity, a->count);
    return 0;
}

// Differentiates a list of symbols by each variable in `wrt` and fills the record at `out`. What
// `of` points to depends on the order: a ProgramArray for order 1, and for orders 2 and 3 a
// DerivativeProgram that an earlier call filled for the same program.
int32_t hostProgDerive(void* out, void* of, void* wrt, int32_t code, int32_t size, int64_t, int64_t,
                       HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    auto* d = static_cast<DerivativeProgram*>(out);
    if (!p || !d || !of || !wrt || size < static_cast<int32_t>(sizeof(DerivativeProgram))) return 1;
    // The hundreds of the code give the order: 100 to 199 is first, 200 to 299 second, 300 to 399
    // third. Codes below 100 or from 400 up are refused.
    const int order = code / 100;
    if (order < 1 || order > 3) return 1;
    std::vector<int> of_syms;
    if (order == 1) {
        of_syms = symbols_of_array(*p, static_cast<const ProgramArray*>(of));
    } else {
        const auto* prev = static_cast<const DerivativeProgram*>(of);
        // The lookup is by address, so the caller must pass the very record used before, not a
        // copy of it. That record's entries become the functions to differentiate.
        auto it = p->derivative_entries.find(prev);
        if (it == p->derivative_entries.end()) return 1;
        of_syms = it->second;
    }
    const std::vector<int> wrt_syms = symbols_of_array(*p, static_cast<const ProgramArray*>(wrt));
    // One unresolved symbol refuses the whole call before the engine is touched, so there are no
    // partial results. An empty `wrt` list is refused too, but an empty list of functions is let
    // through.
    if (std::find(of_syms.begin(), of_syms.end(), -1) != of_syms.end() ||
        std::find(wrt_syms.begin(), wrt_syms.end(), -1) != wrt_syms.end() || wrt_syms.empty())
        return 1;
    // The engine's new symbols are synced before symbol_record is asked for their records below.
    const DerivativeResult r = p->engine.derive(of_syms, wrt_syms);
    p->sync();
    p->lists.emplace_back();
    // The record list lives in the program's `lists`, which keeps the pointer stored in d->entries
    // valid after this call returns.
    std::vector<ProgramSymbol*>& entries = p->lists.back();
    for (int s : r.entries) entries.push_back(p->symbol_record(s));
    // Remembered under the record's address for a later higher-order call and for
    // hostProgListDerivative. Using the same record again replaces the earlier result.
    p->derivative_entries[d] = r.entries;
    p->results[d] = r;
    // `count` is the engine's nonzero count, not the length of `entries`. Two functions by three
    // variables give rows 2 and cols 3; at higher orders rows counts the entries of the previous
    // derivative.
    d->count = r.nonzero;
    d->rows = static_cast<int32_t>(of_syms.size());
    d->cols = static_cast<int32_t>(wrt_syms.size());
    d->order = order;
    d->code = code;
    d->entries = entries.data();
    return 0;
}

// Returns the engine's status, or 3 when the record has no program, the same value the interpreter
// returns when a run stops on a fatal error.
int32_t hostProgRun(HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    if (!p) return 3;
    return run_once(*p);
}

// Runs like hostProgRun and also hands out the error count and status, either of which may be
// null. Without a program it returns 3 and leaves both outputs untouched.
int32_t hostProgRunChecked(int64_t, int64_t, int64_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t* errors,
                           int32_t* status, HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    if (!p) return 3;
    const int32_t s = run_once(*p);
    if (errors) *errors = p->engine.last_run().errors;
    if (status) *status = s;
    return s;
}

int32_t hostProgReset(int32_t, int64_t, int32_t, HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    if (!p) return 1;
    p->engine.reset();
    return 0;
}

// Turns a run status into a log line: 3 and above is an error that stopped the statements, any
// other nonzero code a note that a missing value resulted. The return value is 0 in every case, so
// it says nothing about the run.
int32_t hostProgReportError(int32_t code) {
    if (code == 0) return 0;
    const std::string what = t_last_error.empty() ? std::string("an error") : t_last_error;
    if (code >= 3) {
        host::hostLog().write("ERROR: The programming statements stopped: " + what + ".");
    } else {
        host::hostLog().write("NOTE: Invalid operation in the programming statements: " + what +
                              "; the result is a missing value.");
    }
    return 0;
}

int32_t hostProgInfo(int32_t, int32_t* a, int32_t* b, int32_t* c, HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    // The outputs are written even when there is no program, as zeros, so a caller that ignores
    // the return value still reads defined numbers.
    if (a) *a = p ? static_cast<int32_t>(p->engine.statements().size()) : 0;
    // The second and third counts are conditions that make the statements
    // unusable; this compiler reports every such condition as a compile error.
    if (b) *b = 0;
    if (c) *c = 0;
    return p ? 0 : 1;
}

// A variable that the program does not know gives 0, the same answer as a known variable without
// the dependency.
int32_t hostProgDependsOn(void* state, void* variable, void* other, int64_t, int32_t) {
    HostProgramImpl* p = program_of_state(state);
    if (!p) return 0;
    const int a = p->symbol_of(variable), b = p->symbol_of(other);
    return a >= 0 && b >= 0 && p->engine.depends_on(a, b) ? 1 : 0;
}

int32_t hostProgHasDependencies(void* state, void* variable, int64_t, int32_t, int64_t) {
    HostProgramImpl* p = program_of_state(state);
    if (!p) return 0;
    const int a = p->symbol_of(variable);
    return a >= 0 && !p->engine.dependencies(a).empty() ? 1 : 0;
}

// Steps through the dependencies of a variable without keeping state between calls: null
// `previous` gives the first, and each later call passes the record returned last. Null marks the
// end.
void* hostProgNextDependency(void* state, void* variable, void* previous, int64_t, int32_t) {
    HostProgramImpl* p = program_of_state(state);
    if (!p) return nullptr;
    const int a = p->symbol_of(variable);
    if (a < 0) return nullptr;
    const std::vector<int> deps = p->engine.dependencies(a);
    const int prev = previous ? p->symbol_of(previous) : -1;
    // The search needs the dependencies in ascending symbol order. With {2, 5, 9}, previous 5
    // gives 9 and previous 9 gives null. A previous record that is not a known symbol searches
    // from -1 and so starts again at the first.
    auto it = previous ? std::upper_bound(deps.begin(), deps.end(), prev) : deps.begin();
    return it == deps.end() ? nullptr : p->symbol_record(*it);
}

int32_t hostProgListCode(const void* title, HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    if (!p) return 1;
    list(title_text(title), p->engine.listing());
    return 0;
}

int32_t hostProgListDerivative(void* derivative, const void* title, HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    if (!p) return 1;
    auto it = p->derivative_entries.find(static_cast<const DerivativeProgram*>(derivative));
    // Only records that hostProgDerive filled for this program can be listed.
    if (it == p->derivative_entries.end()) return 1;
    list(title_text(title), p->engine.derivative_listing(it->second));
    return 0;
}

// Listing of the symbols (LISTSYM).
int32_t hostExt148Slot42(HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    if (!p) return 1;
    std::string body;
    for (int i = 0; i < p->engine.symbol_count(); ++i) {
        const host::prog::Symbol& s = p->engine.symbol(i);
        // Only temporaries are left out, so derivative symbols do appear here, unlike in
        // hostProgVarByIndex. An input that is read shows as "x  numeric  used  input".
        if (s.internal) continue;
        body += s.name + (s.type == Type::Num ? "  numeric" : "  character") +
                ((s.flags & kProgFlagAssigned) ? "  assigned" : "") + ((s.flags & kProgFlagUsed) ? "  used" : "") +
                (s.dataset_var > 0 ? "  input" : "") + "\n";
    }
    list("Symbols", body);
    return 0;
}

// Listing of the dependencies (LISTDEP).
int32_t hostExt148Slot46(HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    if (!p) return 1;
    std::string body;
    for (int i = 0; i < p->engine.symbol_count(); ++i) {
        const host::prog::Symbol& s = p->engine.symbol(i);
        // Just the variables that the statements assign get a line. One that depends on nothing
        // still shows, as its name and a colon.
        if (s.internal || s.deriv_of >= 0 || !(s.flags & kProgFlagAssigned)) continue;
        body += s.name + ":";
        for (int d : p->engine.dependencies(i)) body += " " + p->engine.symbol(d).name;
        body += "\n";
    }
    list("Dependencies", body);
    return 0;
}

// Listing of the statements (LIST).
int32_t hostExt148Slot56(HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    if (!p) return 1;
    list("Listing of Compiled Program Code", p->engine.listing());
    return 0;
}

// Once after compiling and the listings.
int32_t hostExt148Slot57(HostProgram* program) { return program_of(program) ? 0 : 1; }

// A work pool for the statements' preparation; the caller destroys it.
int32_t hostExt148Slot10(void* pool_handle, int64_t, int64_t, int32_t, int32_t, HostProgram* program) {
    if (!program_of(program) || !pool_handle) return 1;
    *static_cast<HostPool**>(pool_handle) = hostPoolCreate(0, 1024, 0);
    return 0;
}

// The input data set of the statements: names of its variables read from it.
int32_t hostExt148Slot11(void* data_set, HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    if (!p) return 1;
    // The pointer is stored even when null, which drops the earlier data set; the loop then binds
    // nothing, and bindings already made stay.
    p->input = static_cast<HostDataSet*>(data_set);
    // Variables the statements read but never assign, and that the data set
    // has, are bound to it now.
    for (int i = 0; i < p->engine.symbol_count(); ++i) {
        host::prog::Symbol& s = p->engine.symbol(i);
        // Symbols already bound, living in the caller's storage, or made by the differentiator
        // keep their present source of values.
        if (!p->input || s.dataset_var > 0 || s.external || s.deriv_of >= 0 || s.internal) continue;
        if (s.flags & kProgFlagAssigned) continue;
        int32_t number = 0;
        if (hostFindVariable(p->input, s.name.data(), static_cast<int32_t>(s.name.size()), &number, 0) == 0 &&
            number > 0) {
            HostVarDescriptor* desc = nullptr;
            // Both sides must be numeric. A name that the data set holds as a character variable
            // stays unbound here.
            if (hostGetVariableDescriptor(p->input, number, &desc) == 0 && desc && desc->type == kHostVarNumeric &&
                s.type == Type::Num)
                s.dataset_var = number;
        }
    }
    p->sync();
    return 0;
}

int32_t hostExt148Slot14(HostProgram* program) { return program_of(program) ? 0 : 1; }

int32_t hostExt148Slot21(void* list, void* variable, HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    if (!p || !list) return 1;
    // A null variable counts as nothing to add and succeeds.
    return variable ? hostProgArrayAdd(list, variable, program) : 0;
}

int32_t hostExt148Slot24(void*) { return 0; }

// The value pointer of an array's first variable.
int32_t hostExt148Slot30(void* array, void* value_pointer, HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    const auto* a = static_cast<const ProgramArray*>(array);
    // Each link down to the first symbol is checked before it is followed, so an empty array gives
    // 1 and leaves the output unwritten.
    if (!p || !a || a->count < 1 || !a->items || !a->items[0] || !value_pointer) return 1;
    *static_cast<void**>(value_pointer) = a->items[0]->value;
    return 0;
}

int32_t hostExt148Slot50(void* data_set, void* state_area, int32_t n, HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    if (!p) return 1;
    // A null data set keeps the present one, unlike in hostExt148Slot11, and no variables are
    // bound here.
    if (data_set) p->input = static_cast<HostDataSet*>(data_set);
    // `n` counts pointers, not bytes: 3 clears three pointer-sized places.
    if (state_area && n > 0) std::memset(state_area, 0, static_cast<size_t>(n) * sizeof(void*));
    return 0;
}

int32_t hostExt148Slot51(void*, void*, HostProgram* program, void*) { return program_of(program) ? 0 : 1; }

int32_t hostExt148Slot94(int64_t, HostProgram* program) {
    HostProgramImpl* p = program_of(program);
    if (!p) return 1;
    p->engine.reset();
    return 0;
}

// A variable of the statements as text in a blank-padded buffer.
int32_t hostExt148Slot187(void* context, void* item, char* buffer, int32_t length) {
    HostProgramImpl* p = program_of_state(context);
    if (!p || !buffer || length <= 0) return 0;
    const int s = p->symbol_of(item);
    const std::string text = s >= 0 ? p->engine.symbol(s).name : std::string();
    // The name is cut to the buffer and no terminating zero is written. "rate" in 8 bytes becomes
    // "rate" and four blanks and returns 4; in 3 bytes it becomes "rat" and returns 3. An unknown
    // item gives all blanks and 0.
    const size_t n = std::min(text.size(), static_cast<size_t>(length));
    std::memcpy(buffer, text.data(), n);
    std::memset(buffer + n, ' ', static_cast<size_t>(length) - n);
    return static_cast<int32_t>(n);
}

}  // namespace host_svc
