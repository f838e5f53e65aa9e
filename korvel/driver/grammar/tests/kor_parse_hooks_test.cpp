// The KORVEL parse hooks, driven by the host's statement walk through the
// module's real service stubs.
#include "korvel/driver/grammar/kor_parse_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/step_startup.h"
#include "host/testkit/test_host.h"
#include "korvel/driver/grammar/kor_grammar_descriptor.h"

namespace {

namespace abi = ovr::abi;

// Logs of the fake operations in call order. They outlive a test, so a test clears the ones it
// checks before its walk.
std::vector<int32_t> g_widths;
std::vector<int32_t> g_variants;
int g_states[16];

void* new_parser(int32_t width, int32_t) {
    g_widths.push_back(width);
    // The hooks need a non-null state, since a null one would count as a missing MODEL. The first
    // call gives element 1, and the sixteenth wraps to element 0.
    return &g_states[g_widths.size() % 16];
}
void set_variant(void*, int32_t v) { g_variants.push_back(v); }

struct Walk {
    // Stays -1 when the step ends before the walk returns.
    int32_t status = -1;
    std::string blank;
    std::string dump_random_tokens;
};

// Parses and walks the text inside one host step, with the three KORVEL hooks installed, and
// copies out what the checks need.
host::StepResult walk(host::testkit::TestHost& host, const std::string& text, Walk& out) {
    return host.runStep(
        [&] {
            begin_procedure_step();
            StatementListRecord* list =
                current_task_record()->statement_area->inner->statement_list;
            static KorParseRecord rec;
            // Cleared for each walk: a name_length left from the last one would make the end hook
            // skip NAMELEN=, and an old model_state would hide a missing MODEL.
            rec = KorParseRecord{};
            // Set before the parse, because the token hook looks for the record while tokens are
            // read.
            list->hook_context = &rec;
            abi::StatementHookEntry table[abi::kStatementHookEntries] = {};
            table[abi::kHookEntryStatement].end = kor_statement_end_hook;
            table[abi::kHookEntryStatement].start = kor_statement_start_hook;
            void* parse = hostParseStatements(kor_build_grammar_descriptor(),
                                              reinterpret_cast<void*>(&kor_token_hook), 0, 0);
            rec.parse = parse;
            out.status = hostWalkStatements(parse, table);
            // Read after the walk, so it shows what the last statement left in the buffer.
            out.blank.assign(kor_blank_name, 5);
        },
        text);
}

TEST(KorParseHooks, EffectStatesFollowTheStatements) {
    host::testkit::TestHost host;
    bind_host(host.object(), nullptr);
    kor_set_effect_state_ops({new_parser, set_variant});
    g_widths.clear();
    g_variants.clear();
    Walk w;
    host::StepResult r =
        walk(host,
             "korvel namelen=40; model y = a; random int / subject=s; repeated / subject=s; "
             "contrast 'c' a 1;",
             w);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(w.status, 0);
    // After the procedure statement, then MODEL, RANDOM and REPEATED: all NAMELEN= wide.
    EXPECT_EQ(g_widths, (std::vector<int32_t>{40, 40, 40, 40}));
    EXPECT_EQ(g_variants, (std::vector<int32_t>{1, 2}));
    // CONTRAST keeps the blanks.
    EXPECT_EQ(w.blank, "     ");
}

TEST(KorParseHooks, DefaultWidthAndModelFirst) {
    host::testkit::TestHost host;
    bind_host(host.object(), nullptr);
    kor_set_effect_state_ops({new_parser, set_variant});
    g_widths.clear();
    Walk w;
    host::StepResult r = walk(host, "korvel; model y = a;", w);
    EXPECT_EQ(r.status, 0);
    // The first 20 comes from the end hook after the procedure statement, the second from the
    // start hook at MODEL.
    EXPECT_EQ(g_widths, (std::vector<int32_t>{20, 20}));
    EXPECT_EQ(w.blank, "MODEL");
    // A CONTRAST statement before MODEL ends the step with 2000 and message 337/322.
    Walk early;
    // The MODEL of the walk before does not count here, as the record starts empty again.
    host::StepResult r2 = walk(host, "korvel; contrast 'c' a 1;", early);
    EXPECT_EQ(r2.status, 2000);
    EXPECT_TRUE(host.logContains("337-322") || host.logContains("CONTRAST"))
        << "no message 337/322";
}

}  // namespace
