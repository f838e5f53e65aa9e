/*
 * Runs the parses of a step and keeps what they produce until the step ends. compile_statements
 * and walk_statements each choose an environment, through which the engine reports tokens,
 * statements and messages; run_parse checks the grammar, runs the engine and stores its arena.
 * State is held in one StepParsing object reached through step(), so text submitted or handles
 * made in one call are seen by later ones. end_step_parsing must come last, since nodes and
 * handles die with it.
 */
#include "host/parser/parse_session.h"

#include <algorithm>
#include <cstring>

#include "host/core/host_runtime.h"
#include "host/core/log.h"
#include "host/core/step_runner.h"
#include "host/parser/parser_hooks.h"

namespace host::parser {

namespace abi = ovr::abi;

namespace {

struct StepParsing {
    StatementInput input;
    std::vector<std::unique_ptr<ParseArena>> arenas;  // the nodes live for the step
    // Held by pointer so that the addresses given out by make_walk_handle stay valid when the
    // vector grows.
    std::vector<std::unique_ptr<WalkHandle>> handles;
    std::unique_ptr<ParseArena> spare;  // lists grown outside a parse
    Engine* active = nullptr;
};

StepParsing& step() {
    static StepParsing s;
    return s;
}

// Sets the active engine for the lifetime of a parse, and restores it.
class ActiveEngine {
  public:
    // previous_ is read before active is overwritten, so if a parse starts inside another, the
    // outer engine is active again when the inner one ends.
    explicit ActiveEngine(Engine* e) : previous_(step().active) { step().active = e; }
    ~ActiveEngine() { step().active = previous_; }
    ActiveEngine(const ActiveEngine&) = delete;
    ActiveEngine& operator=(const ActiveEngine&) = delete;

  private:
    Engine* previous_;
};

// What every host parse shares: data-set names and the log.
class HostEnvironment : public ParseEnvironment {
  public:
    explicit HostEnvironment(abi::StatementListRecord* list) : list_(list) {}
    int find_variable(std::string_view name) override {
        const DataServices& d = data_services();
        return d.find_variable && list_->data_set ? d.find_variable(list_->data_set, name) : 0;
    }
    void* data_set(const DataSetRef& ref, std::string& error) override {
        // Cleared first, so a null result with an empty error means that no open service is
        // registered or that the service gave no reason.
        error.clear();
        const DataServices& d = data_services();
        return d.open ? d.open(ref, error) : nullptr;
    }
    void by_variables(Engine&, const std::vector<std::pair<std::string, bool>>& by,
                      bool notsorted) override {
        const DataServices& d = data_services();
        // A BY list that set_by refuses is counted in parse_status; no message is written here.
        if (d.set_by && list_->data_set && !d.set_by(list_->data_set, by, notsorted))
            list_->parse_status = static_cast<int16_t>(list_->parse_status + 1);
    }
    void* default_data_set() override {
        const DataServices& d = data_services();
        return d.default_input ? d.default_input() : nullptr;
    }
    void message(const Diagnostic& d) override {
        hostLog().write((d.severity == 'E'   ? "ERROR: "
                         : d.severity == 'W' ? "WARNING: "
                                             : "NOTE: ") +
                        d.text);
    }

  protected:
    abi::StatementListRecord* list_;
};

// The token hook a procedure gave for a grammar (hostParseStatements) before
// its statements are compiled, or null: the hook then sees every token of the
// compile as it sees them in a walk.
WalkHandle* hooked_handle(const abi::GrammarDescriptor* grammar) {
    // The first handle made for this very grammar record wins; descriptors are compared by
    // address, not content.
    for (const std::unique_ptr<WalkHandle>& h : step().handles)
        if (h->grammar == grammar && h->token_hook) return h.get();
    return nullptr;
}

// A token as the procedure's token hook hands it back.
void take_hooked_token(WalkHandle* handle, abi::TokenRecord& t) {
    if (!handle || !handle->token_hook) return;
    auto* back = static_cast<abi::TokenRecord*>(handle->token_hook(handle, nullptr, nullptr));
    // Only the class word and the extra field are taken over, so a separate record cannot change
    // the token's text. When the hook hands back the same record, its changes are already in
    // place.
    if (back && back != &t) {
        t.class_word = back->class_word;
        t.extra = back->extra;
    }
}

class CompileEnvironment : public HostEnvironment {
  public:
    CompileEnvironment(abi::StatementListRecord* list, ProcCallbackFn proc_cb,
                       ProgramCallbackFn stmt_cb, void* program, WalkHandle* hooked = nullptr)
        : HostEnvironment(list), proc_cb_(proc_cb), stmt_cb_(stmt_cb), program_(program), hooked_(hooked) {}
    void token_read(Engine&, abi::TokenRecord& t) override { take_hooked_token(hooked_, t); }
    void statement_started(Engine&) override {
        if (stmt_cb_) stmt_cb_(program_);
    }
    void proc_statement_ended(Engine&) override {
        if (proc_cb_) proc_cb_(program_);
    }
    void program_statement(Engine&, const ProgramStatement& s) override {
        const ProgramCompiler& c = program_compiler();
        if (c.statement) c.statement(program_, s);
    }

  private:
    ProcCallbackFn proc_cb_;
    ProgramCallbackFn stmt_cb_;
    void* program_;
    WalkHandle* hooked_;
};

class WalkEnvironment : public HostEnvironment {
  public:
    WalkEnvironment(abi::StatementListRecord* list, WalkHandle* handle,
                    const StatementHookEntry* table)
        : HostEnvironment(list), handle_(handle), table_(table) {}
    void token_read(Engine&, abi::TokenRecord& t) override { take_hooked_token(handle_, t); }
    void statement_started(Engine& e) override {
        // The word is captured before the hook runs, so the hook can read it. The buffer is
        // fetched again afterwards because the hook may have attached, dropped or emptied it.
        capture_first_word(e);
        call(abi::kHookEntryStatement, true, e);
        // Statement capture: the rest of a statement whose first word is
        // still in the buffer is offered to the procedure.
        const CaptureBufferRecord* b = statement_input().capture;
        if (b && b->length > 0 &&
            (statement_input().states >> abi::kStatementCaptureState) & 1)
            call(abi::kHookEntryContinue, true, e);
    }
    void statement_ended(Engine& e) override { call(abi::kHookEntryStatement, false, e); }
    void input_ended(Engine& e, std::string_view word) override {
        call(word == "RUN" ? abi::kHookEntryRun : abi::kHookEntryEnd, true, e);
    }

  private:
    void call(int entry, bool start, Engine& e) {
        if (!table_) return;
        const StatementHookEntry& h = table_[entry];
        StatementHookFn fn = start ? h.start : h.end;
        if (fn)
            fn(&statement_input(), handle_, e.current_token(), const_cast<StatementHookEntry*>(&h));
    }
    // The statement's first word, as written, into the attached buffer.
    void capture_first_word(Engine& e) {
        CaptureBufferRecord* b = statement_input().capture;
        const abi::TokenRecord* t = e.current_token();
        if (!b || !b->text || !t) return;
        int cap = std::min(b->capacity, kCaptureCapacity);
        if (cap <= 0) return;
        // One byte is kept for the NUL: with cap at 9, at most 8 characters are copied. The test
        // of cap must come first, as clamp needs cap - 1 to be at least 0.
        int n = std::clamp<int>(t->length, 0, cap - 1);
        std::memcpy(b->text, t->text, static_cast<size_t>(n));
        b->text[n] = '\0';
        b->length = n;
    }

    WalkHandle* handle_;
    const StatementHookEntry* table_;
};

int run_parse(const abi::GrammarDescriptor* grammar, abi::StatementListRecord* list,
              ParseEnvironment& env, ParseOptions options, const std::string& text) {
    std::string error;
    // The engine is built only on a grammar that passed validation; a bad one costs a message and
    // one count in parse_status.
    if (!GrammarView::validate(grammar, error)) {
        env.message(make_diagnostic(kMsgBadGrammar, {error}));
        list->parse_status = static_cast<int16_t>(list->parse_status + 1);
        return kStatusSyntaxError;
    }
    Engine engine(grammar, list, env, options);
    // The nodes stay for the step, also when a callback ends it early.
    struct KeepNodes {
        Engine& e;
        // keep is declared after the engine, so it is destroyed first and can still take the arena
        // from it; this also holds when an exception unwinds the stack.
        ~KeepNodes() { step().arenas.push_back(e.take_arena()); }
    } keep{engine};
    ActiveEngine active(&engine);
    // The step's own text counts its lines from the program line it starts on.
    return engine.parse(text, &text == &stepStatementText() ? stepFirstLine() : 1);
}

}  // namespace

StatementInput& statement_input() { return step().input; }
Engine* active_engine() { return step().active; }

abi::StatementListRecord* step_statement_list() {
    StepRecords* r = currentStepRecords();
    return r ? reinterpret_cast<abi::StatementListRecord*>(r->inner.statement_list) : nullptr;
}

int compile_statements(const abi::GrammarDescriptor* grammar, abi::StatementListRecord* list,
                       ProcCallbackFn proc_cb, ProgramCallbackFn stmt_cb, void* program) {
    if (!list) list = step_statement_list();
    if (!list) {
        hostLog().internalError("a compile without a statement list");
        return kStatusSyntaxError;
    }
    StatementInput& in = statement_input();
    // Computed before the swap below empties the submitted text, because both the compiler's begin
    // call and the choice of road depend on it.
    const bool generated = !in.submitted.empty();
    const ProgramCompiler& compiler = program_compiler();
    if (compiler.begin) compiler.begin(program, generated);
    int status;
    if (generated) {
        // Submitted text: programming statements only, no callbacks.
        std::string text;
        // Swapping empties the pending text before the parse, so it is read once, and text
        // submitted during this parse waits for the next compile.
        text.swap(in.submitted);
        CompileEnvironment env(list, nullptr, nullptr, program);
        ParseOptions o;
        o.mode = ParseMode::Generated;
        status = run_parse(grammar, list, env, o, text);
    } else {
        CompileEnvironment env(list, proc_cb, stmt_cb, program, hooked_handle(grammar));
        status = run_parse(grammar, list, env, ParseOptions{}, stepStatementText());
    }
    // Runs even when the parse returned an error.
    if (compiler.end) compiler.end(program);
    return status;
}

// The step owns the handle; the pointer is good until end_step_parsing and must not be deleted by
// the caller.
WalkHandle* make_walk_handle(const abi::GrammarDescriptor* grammar, TokenHookFn hook) {
    auto h = std::make_unique<WalkHandle>();
    h->grammar = grammar;
    h->token_hook = hook;
    step().handles.push_back(std::move(h));
    return step().handles.back().get();
}

int walk_statements(WalkHandle* handle, const StatementHookEntry* table) {
    abi::StatementListRecord* list = step_statement_list();
    if (!handle || !list) {
        hostLog().internalError("a statement walk without a parse handle or a statement list");
        return kStatusSyntaxError;
    }
    WalkEnvironment env(list, handle, table);
    if (list->first) {
        // The statements are parsed already: the walk reads them again for
        // the hooks and leaves the statement list as it is.
        Engine engine(handle->grammar, list, env, ParseOptions{});
        // Token services called by the hooks find this engine through active_engine, as in a first
        // parse.
        ActiveEngine active(&engine);
        return engine.replay(stepStatementText());
    }
    ParseOptions o;
    o.programs_allowed = false;
    o.names_shadow_keywords = true;
    return run_parse(handle->grammar, list, env, o, stepStatementText());
}

ParseArena& step_arena() {
    StepParsing& s = step();
    if (!s.spare) s.spare = std::make_unique<ParseArena>();
    return *s.spare;
}

// Nodes, handles and spare lists from the step are invalid after this call. For the capture buffer
// only the pointer is dropped. No parse may still be running: its ActiveEngine would put an old
// pointer back into active.
void end_step_parsing() {
    StepParsing& s = step();
    s.input = StatementInput{};
    s.arenas.clear();
    s.handles.clear();
    s.spare.reset();
    s.active = nullptr;
}

}  // namespace host::parser
