// The PELTRAX road through the module's real stubs: descriptor from the
// long-lived pool, the host's compile with both callbacks, then the search
// of the statement nodes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/step_startup.h"
#include "host/testkit/test_host.h"
#include "common/host/find_statements.h"
#include "peltrax/driver/grammar/grammar_descriptor.h"
#include "peltrax_tables.h"

namespace {

namespace abi = ovr::abi;

// Global because the two callbacks are plain functions that can't capture anything. It outlives a
// test, so the test that reads it clears it first.
std::vector<std::string> g_calls;

// Asks the host for the statement now being read and logs its word. A null record is logged as
// "?", so it shows up as a mismatch in the list rather than a crash.
int32_t statement_callback(void*) {
    auto* in = static_cast<abi::StatementInputRecord*>(hostExt40Slot31(nullptr, nullptr, nullptr, nullptr));
    g_calls.push_back(in ? in->statement_word : "?");
    return 0;
}
void proc_callback(void*) { g_calls.push_back("proc"); }

TEST(PeltraxRoad, CompileThenFindStatements) {
    host::testkit::TestHost host;
    bind_host(host.object(), nullptr);
    g_calls.clear();
    // The compile result starts at -1 so that a step whose body never ran can't pass for a
    // successful 0.
    int32_t models = 0, lsm = 0, all = 0, compile = -1;
    std::string last_keyword;
    bool same_template = false;
    host::StepResult r = host.runStep(
        [&] {
            begin_procedure_step();
            StatementListRecord* list = current_task_record()->statement_area->inner->statement_list;
            abi::GrammarDescriptor* d = build_grammar_descriptor();
            // Compared before the compile, so the check covers what the builder made and nothing
            // the compile may write into it.
            same_template = std::memcmp(d, &peltrax_grammar::kGrammarTemplate, sizeof *d) == 0;
            compile = hostProgCompile(d, list, 0, reinterpret_cast<void*>(&proc_callback), 0,
                                      reinterpret_cast<void*>(&statement_callback), nullptr, 1, nullptr);
            abi::StatementNode* last = nullptr;
            models = find_statements("MODEL", &last);
            last_keyword = last ? last->keyword : "";
            // The keyword matches as a prefix: LSMEAN finds LSMEANS but not LSMESTIMATE, which
            // differs at the fifth letter, hence a count of 1.
            lsm = find_statements("LSMEAN", &last);
            all = find_statements(nullptr, &last);
        },
        "peltrax; class a; model y = a; lsmeans a; model y = a / noint; lsmestimate a 'x' 1;");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_template);
    EXPECT_EQ(compile, 0);
    EXPECT_EQ(models, 2);
    EXPECT_EQ(last_keyword, "MODEL");
    EXPECT_EQ(lsm, 1);
    EXPECT_EQ(all, 5);  // the procedure node takes the CLASS statement
    // CLASS has no node of its own, yet its callback still runs, so seven calls stand against five
    // nodes.
    std::vector<std::string> want = {"PELTRAX", "proc", "CLASS", "MODEL", "LSMEANS", "MODEL", "LSMESTIMATE"};
    EXPECT_EQ(g_calls, want);
}

TEST(PeltraxRoad, SyntaxErrorsCountInTheStatementList) {
    host::testkit::TestHost host;
    bind_host(host.object(), nullptr);
    int16_t status = 0;
    host::StepResult r = host.runStep(
        [&] {
            begin_procedure_step();
            StatementListRecord* list = current_task_record()->statement_area->inner->statement_list;
            hostProgCompile(build_grammar_descriptor(), list, 0, nullptr, 0, nullptr, nullptr, 1, nullptr);
            status = list->parse_status;
        },
        "peltrax;\nmodel y = a / nosuch;");
    EXPECT_EQ(r.status, 0);
    // The error is counted in the list only; the step itself still ends with status 0.
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(host.logContains("ERROR: NOSUCH is not a valid option of the MODEL statement (line 2, column 15)."));
    EXPECT_TRUE(host.logContains("NOTE: Line 2: model y = a / nosuch;"));
}

}  // namespace
