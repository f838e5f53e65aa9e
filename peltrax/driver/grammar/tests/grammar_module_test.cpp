/*
 * Checks the built-in grammar tables and the statement search on fixed inputs, without starting a
 * host. One test pins header values and sample words of the descriptor. Another starts in the
 * prediction table's first row, follows a predicted alternative to its first nonterminal, and
 * reads the actions at the start of that nonterminal's alternative. The last links a few nodes by
 * hand and searches them by keyword.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "common/host/find_statements.h"
#include "peltrax_tables.h"

namespace {

using ovr::abi::GrammarDescriptor;
using ovr::abi::StatementNode;

// Terminals count from 1, so t uses offset entry t - 1. Each word is stored as a length byte
// followed by its characters, and the view points into the table itself.
std::string_view word(const GrammarDescriptor& d, int t) {
    const uint8_t* p = d.words + d.word_offset[t - 1];
    return {reinterpret_cast<const char*>(p + 1), *p};
}

TEST(PeltraxGrammar, DescriptorTemplate) {
    const GrammarDescriptor& d = peltrax_grammar::kGrammarTemplate;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&d);
    EXPECT_EQ(d.version, 1);
    EXPECT_EQ(d.columns, 1054);
    EXPECT_EQ(d.terminals, 1053);
    EXPECT_EQ(d.entries16, 0);  // the 32-bit form
    EXPECT_EQ(d.rows16, nullptr);
    EXPECT_NE(d.rows32, nullptr);
    EXPECT_EQ(d.entries32, static_cast<uint32_t>(peltrax_grammar::kPredictionEntries));
    EXPECT_EQ(d.const127, 127);
    EXPECT_EQ(d.const63, 63);
    EXPECT_EQ(d.special_terminals, 19u);
    for (size_t i = 136; i < 192; ++i) EXPECT_EQ(bytes[i], 0) << i;
    for (size_t i = 196; i < 316; ++i) EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(word(d, 1), "ENDJB");
    EXPECT_EQ(word(d, 375), "PELTRAX");
    EXPECT_EQ(word(d, 1053), "$$$");
    EXPECT_EQ(d.terminal_class[1052], 127);
    EXPECT_EQ(d.terminal_class[1], 50);
    for (int t = 1; t <= 1053; ++t) EXPECT_EQ(d.word_order[t - 1], t);
}

// The procedure statement's cell: only "PELTRAX" predicts its alternative,
// which begins with actions 1 and 3(75).
TEST(PeltraxGrammar, ProcedureStatementCell) {
    const GrammarDescriptor& d = peltrax_grammar::kGrammarTemplate;
    const int T = d.terminals;
    // Find the start symbol's first alternative and its first symbol.
    int filled = 0;
    for (int t = 1; t <= T; ++t) {
        int v = d.predict[d.rows32[0] + t];
        // A nonzero cell is a signed alternative number counted from 1. The alt_lhs test drops a
        // cell whose alternative belongs to another nonterminal.
        if (v == 0 || d.alt_lhs[std::abs(v) - 1] != 0) continue;
        const int16_t* rhs = d.rhs + d.alt_start[std::abs(v) - 1];
        // rhs[0] is the symbol count and the symbols are stored last to first. Nonterminals are
        // coded from T + 1, so 1054 gives 0, while terminal 375 gives -679.
        int proc_nt = rhs[rhs[0]] - (T + 1);  // first symbol, stored last
        if (proc_nt < 0) continue;            // the generated-text alternative
        for (int u = 1; u <= T; ++u) {
            long i = d.rows32[proc_nt] + u;
            if (i < 0 || i >= static_cast<long>(d.entries32)) continue;
            int w = d.predict[i];
            if (w == 0 || d.alt_lhs[std::abs(w) - 1] != proc_nt) continue;
            ++filled;
            EXPECT_EQ(u, 375);
            const int16_t* alt = d.rhs + d.alt_start[std::abs(w) - 1];
            int n = alt[0];
            ASSERT_GE(n, 3);
            EXPECT_EQ(alt[n], 375);  // "PELTRAX" first
            // Actions are negative codes, -1 standing for index 0. In the reversed array the first
            // action sits just below the terminal.
            int a1 = -alt[n - 1] - 1, a3 = -alt[n - 2] - 1;
            EXPECT_EQ(d.action_code[a1], 1);
            EXPECT_EQ(d.action_code[a3], 3);
            EXPECT_EQ(d.action_args[d.action_arg_index[a3] + 1], 75);
        }
        // Another column may predict the same alternative, and going on would count its cell
        // twice.
        break;
    }
    EXPECT_EQ(filled, 1);
}

TEST(FindStatements, CountsByPrefix) {
    StatementNode nodes[6] = {};
    const char* keys[6] = {"PELTRAX", "MODEL", "LSMEANS", "LSMESTIMATE", "MODEL", "EFFECT "};
    for (int i = 0; i < 6; ++i) {
        std::strcpy(nodes[i].keyword, keys[i]);
        nodes[i].next = i < 5 ? &nodes[i + 1] : nullptr;
    }
    StatementNode* last = nullptr;
    EXPECT_EQ(find_statements_in(nodes, "MODEL", &last), 2);
    EXPECT_EQ(last, &nodes[4]);
    // LSMEAN begins LSMEANS but not LSMESTIMATE, so one node matches.
    EXPECT_EQ(find_statements_in(nodes, "LSMEAN", &last), 1);
    EXPECT_EQ(last, &nodes[2]);
    EXPECT_EQ(find_statements_in(nodes, "LSMEST", &last), 1);
    EXPECT_EQ(last, &nodes[3]);
    // Without a match the output pointer keeps the caller's value.
    StatementNode* unchanged = &nodes[0];
    EXPECT_EQ(find_statements_in(nodes, "COVTEST", &unchanged), 0);
    EXPECT_EQ(unchanged, &nodes[0]);
    EXPECT_EQ(find_statements_in(nodes, nullptr, &last), 6);
    EXPECT_EQ(last, &nodes[5]);
    EXPECT_EQ(find_statements_in(nodes, "", &last), 6);
    EXPECT_EQ(find_statements_in(nodes, "EFFECT ", &last), 1);
    EXPECT_EQ(find_statements_in(nodes, "ABCDEFGHIJABCDEFGHIJABCDEFGHIJAB", &last), 0);
}

}  // namespace
