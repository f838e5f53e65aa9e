// The parser's host services driven as a procedure drives them, inside a step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/core/log.h"
#include "host/core/services.h"
#include "host/core/step_runner.h"
#include "host/parser/node_dump.h"
#include "host/parser/parse_session.h"
#include "host/parser/parser_hooks.h"
#include "korvel_tables.h"
#include "peltrax_tables.h"

namespace host::parser {
namespace {

namespace abi = ovr::abi;

// The hooks below are plain functions with no object to write to, so they report through this
// shared log. Both tests that compare it clear it first.
std::vector<std::string> g_events;

// Puts an empty statement list into the step's task record through statement_area->inner. The
// record is static so that it outlives this call. There is only one, so a second call wipes the
// list that an earlier call returned.
abi::StatementListRecord* start_list(void* step_record) {
    static abi::StatementListRecord list;
    list = abi::StatementListRecord{};
    auto* task = static_cast<HostTaskRecord*>(step_record);
    task->statement_area->inner->statement_list = reinterpret_cast<::StatementListRecord*>(&list);
    return &list;
}

// Fetches the current statement input through the host service, since the callback's own argument
// goes unused, and logs the statement's first word.
int32_t stmt_cb(void*) {
    auto* in = static_cast<abi::StatementInputRecord*>(
        host_svc::hostExt40Slot31(nullptr, nullptr, nullptr, nullptr));
    g_events.push_back(std::string("stmt:") + in->statement_word);
    return 0;
}
void proc_cb(void*) { g_events.push_back("proc"); }

// An effect callback that peeks at the next token and reads the current one.
void effect_cb(void* parse, const abi::TokenRecord* tok, const abi::ParseActionRecord* a, void*) {
    // Code 1 comes once for each variable of an effect, so a*b logs A and then B. Other codes
    // would add entries the expected list does not hold.
    if (a->code != 1) return;
    char buf[34];
    // The limit of 33 stays within the 34-byte buffer. The string is built from the returned
    // length n, so it does not rely on a terminator.
    int n = host_svc::hostTokenText(const_cast<abi::TokenRecord*>(tok), buf, 33, 102);
    // Looking ahead must not consume the token: B still gets its own call after A has seen the *
    // that stands between them.
    auto* next = static_cast<abi::TokenRecord*>(
        host_svc::hostNextToken(nullptr, const_cast<abi::TokenRecord*>(tok), parse, nullptr));
    g_events.push_back("name:" + std::string(buf, n) +
                       " next:" + std::string(next->text, next->length));
}

void record_program(void*, const ProgramStatement& s) { g_events.push_back("prog:" + s.text); }

TEST(ParserServices, CompileRoadRunsCallbacksAndHandsOverStatements) {
    g_events.clear();
    set_program_compiler({nullptr, record_program, nullptr});
    std::string dump;
    StepResult r = runStep(
        "PELTRAX", "peltrax method=rspl; model y = a*b; z = 1;\nrun;", [&](void*, void* rec) {
            abi::StatementListRecord* list = start_list(rec);
            list->effect_action = effect_cb;
            // The statement callback runs for PELTRAX before the procedure callback, which runs
            // once. The effect actions for a*b follow the MODEL callback, and z = 1 reaches both
            // the statement callback and the program compiler.
            int status = host_svc::hostProgCompile(
                const_cast<abi::GrammarDescriptor*>(&peltrax_grammar::kGrammarTemplate), list, 0,
                reinterpret_cast<void*>(&proc_cb), 0, reinterpret_cast<void*>(&stmt_cb), nullptr, 1,
                nullptr);
            EXPECT_EQ(status, 0);
            // Dumped before the second compile, so the expected text describes the first parse
            // alone.
            dump = dump_statements(*list);
            // Submitted text is compiled by the next compile, without callbacks.
            const char gen[] = "_mu_ = 1; _variance_ = 2;";
            // The length leaves out the terminating null: gen holds 25 characters and sizeof gen
            // is 26.
            host_svc::hostSubmitStatement(host_svc::hostGetStatementInput(nullptr, nullptr), gen,
                                          sizeof gen - 1);
            EXPECT_EQ(host_svc::hostProgCompile(
                          const_cast<abi::GrammarDescriptor*>(&peltrax_grammar::kGrammarTemplate),
                          list, 0, reinterpret_cast<void*>(&proc_cb), 0,
                          reinterpret_cast<void*>(&stmt_cb), nullptr, 1, nullptr),
                      0);
        });
    // The compiler hooks outlast the step, so they are reset to keep record_program out of later
    // tests.
    set_program_compiler({});
    EXPECT_EQ(r.status, 0);
    // Without a data set the response is an unresolved name: code -2 (first name).
    EXPECT_EQ(dump, "PELTRAX s6=1\nMODEL s2=codes(-2) s5=effects[0]\n");
    // The last two entries have no stmt: line before them, which shows that submitted text skips
    // the statement callback.
    std::vector<std::string> want = {"stmt:PELTRAX",  "proc",          "stmt:MODEL",
                                     "name:A next:*", "name:B next:;", "stmt:Z",
                                     "prog:z = 1",    "prog:_mu_ = 1", "prog:_variance_ = 2"};
    EXPECT_EQ(g_events, want);
}

// Entry 1 serves KORVEL, MODEL and RANDOM, and entry 2 serves RUN, as the expected events show.
// The table is global, so the test empties it before filling these two.
StatementHookEntry g_table[kHookEntries];
// Logs the upper-cased token beside the captured source text, which keeps its case: KORVEL against
// korvel. At this point the capture holds just the statement's first word.
int32_t walk_start(void*, void*, void* token, void*) {
    const auto* t = static_cast<const abi::TokenRecord*>(token);
    auto* in = static_cast<StatementInput*>(host_svc::hostGetStatementInput(nullptr, nullptr));
    g_events.push_back("start:" + std::string(t->upper) +
                       " captured:" + std::string(in->capture->text));
    return 0;
}
int32_t walk_end(void*, void*, void*, void*) {
    g_events.push_back("end");
    return 0;
}
int32_t walk_run(void*, void*, void*, void*) {
    g_events.push_back("run");
    return 0;
}
// The token hook reads its token through hostReadToken and may mark it a name.
void* token_hook(void* stream, void* a, void* b) {
    // The hook stands in for the normal read, so it has to fetch the token itself and return it.
    // The result is tested for null before its text is used.
    auto* t = static_cast<abi::TokenRecord*>(host_svc::hostReadToken(stream, a, b, 0));
    if (t && std::string(t->upper) == "INTERCEPT") {
        // Both fields are set before hostTokenAsName is called. INTERCEPT then arrives at
        // effect_cb as a name, like the variable S after it.
        t->class_word = 1;
        t->extra = 1;  // read it as a name
        host_svc::hostTokenAsName(stream, t, b);
    }
    return t;
}

TEST(ParserServices, WalkRoadCallsHooksAndFillsTheCaptureBuffer) {
    g_events.clear();
    for (auto& e : g_table) e = {};
    g_table[1].start = walk_start;
    g_table[1].end = walk_end;
    g_table[2].start = walk_run;
    std::string dump;
    char text[kCaptureCapacity] = {};
    // The record points at the local text array, so both are declared outside the step and stay
    // valid while hooks read the capture.
    CaptureBufferRecord buffer{0, kCaptureCapacity, nullptr, text};
    StepResult r = runStep(
        "KORVEL", "korvel; model y = a; random intercept / subject=s; run;", [&](void*, void* rec) {
            abi::StatementListRecord* list = start_list(rec);
            list->effect_action = effect_cb;
            host_svc::hostStatementCaptureBuffer(nullptr, &buffer);
            void* h = host_svc::hostParseStatements(
                const_cast<abi::GrammarDescriptor*>(&korvel_grammar::kGrammarTemplate),
                reinterpret_cast<void*>(&token_hook), 0, 0);
            // The walk is what fires the hooks. Name events fall between a statement's start and
            // end entries, so effect actions run during the walk.
            EXPECT_EQ(host_svc::hostWalkStatements(h, g_table), 0);
            dump = dump_statements(*list);
        });
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> want = {"start:KORVEL captured:korvel",
                                     "end",
                                     "start:MODEL captured:model",
                                     "name:A next:;",
                                     "end",
                                     "start:RANDOM captured:random",
                                     "name:INTERCEPT next:/",
                                     "name:S next:;",
                                     "end",
                                     "run"};
    EXPECT_EQ(g_events, want);
}

TEST(ParserServices, DescriptorCountsCheck) {
    // The service takes the address of the descriptor pointer and returns 0 when all three counts
    // agree with that grammar.
    void* d = const_cast<abi::GrammarDescriptor*>(&peltrax_grammar::kGrammarTemplate);
    // 19 special terminals, 1053 terminals, 7476 bytes of terminal words.
    EXPECT_EQ(host_svc::hostExt40Slot309(19, 1053, 7476, &d), 0);
    // One byte too many in the word total is enough for a nonzero result.
    EXPECT_NE(host_svc::hostExt40Slot309(19, 1053, 7477, &d), 0);
    void* k = const_cast<abi::GrammarDescriptor*>(&korvel_grammar::kGrammarTemplate);
    // The PELTRAX counts must not match the KORVEL grammar.
    EXPECT_NE(host_svc::hostExt40Slot309(19, 1053, 7476, &k), 0);
}

TEST(ParserServices, ListServices) {
    abi::OptionSlot slot{};
    StepResult r = runStep("PELTRAX", "peltrax;", [&](void*, void* rec) {
        start_list(rec);
        // Each add returns the zero-based index of the new element, so the first gives 0 and the
        // last 24, and the count is then 25.
        for (int i = 0; i < 25; ++i) EXPECT_EQ(host_svc::hostParseArrayAdd(&slot, 4, i * 10), i);
        EXPECT_EQ(host_svc::hostParsedListCount(&slot), 25);
        // Element 24 was stored as 24 * 10 = 240. The cast to int32_t fits the element size of 4
        // passed to the add.
        EXPECT_EQ(static_cast<int32_t*>(slot.list)[24], 240);
    });
    EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace host::parser
