/*
 * Runs small grammars through reading, analysis, table building and emission, and checks the
 * results. The grammar kSmall serves the positive tests: its tables are compared entry by entry,
 * and walk() parses token sequences with them to show that the encoding can drive a parser. Other
 * tests feed faulty grammars and look for fragments of the error message. All grammars share the
 * word list kWords, whose order fixes the terminal numbers used in the expectations.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/llgen/emit.h"
#include "tools/llgen/ll1.h"
#include "tools/llgen/reader.h"
#include "tools/llgen/tables.h"

namespace {

// Position gives the number: "ENDJB" is 1, "NAMEX" 2, "INT" 3, "=" 4, "ALPHA" 7, "MODEL" 8,
// "NOINT" 9, "/" 10 and "$$$" 11. The raw string needs its W delimiter because the quoted closing
// parenthesis would end a plain one.
const char* kWords = R"W(
"ENDJB" "NAMEX" "INT" "=" "(" ")" "ALPHA" "MODEL" "NOINT" "/" "$$$"
)W";

// Ignores the path, so the "t" in the test grammars stands for no real file.
std::string terminals_loader(const std::string&) {
    std::string s;
    // one word per line
    for (const char* p = kWords; *p; ++p) s += (*p == ' ' ? '\n' : *p);
    return s;
}

llgen::Grammar read(const std::string& text) {
    return llgen::read_grammar(text, "test.grm", terminals_loader);
}

// Nonterminals are numbered by first mention: start 0, stmts 1, stmt 2, names 3, opts 4, optlist
// 5, opt 6. With 11 terminals they are encoded as 12 to 18. Alternatives count from 0 across the
// rules, so the empty one of stmts is number 2.
const char* kSmall = R"(
%terminals "t"
%rows 16
%fixed 1 "ENDJB"
%fixed 11 "$$$"
start : stmts "$$$" ;
stmts : stmt stmts | ;
stmt <"MODEL"> : "MODEL" @3(4) NAMEX "=" names opts ENDJB @4 ;
names : NAMEX @39(1) names | ;
opts : "/" optlist | ;
optlist : opt optlist | ;
opt : "NOINT" @5(3) | "ALPHA" "=" @20(0,1) @6(2) INT ;
)";

// A reference LL(1) walk over the encoded tables: returns the actions met,
// or an empty vector with ok=false on a syntax error.
std::vector<int> walk(const llgen::Tables& t, int nonterminal_base, const std::vector<int>& input,
                      bool& ok) {
    // The base is itself the encoding of nonterminal 0, which is start in kSmall.
    std::vector<int> stack{static_cast<int>(nonterminal_base)};  // start symbol
    std::vector<int> actions;
    size_t pos = 0;
    ok = false;
    while (!stack.empty()) {
        int s = stack.back();
        stack.pop_back();
        // The input must end with the last terminal: the walk returns on reaching it at the
        // latest, which keeps pos in range.
        int look = input[pos];
        if (s < 0) {
            // Undoes encode_action: -1 is action 0, -2 is action 1. Actions consume no input.
            actions.push_back(t.action_code[-s - 1]);
        } else if (s < nonterminal_base) {
            if (s != look) return {};
            // Matching the highest terminal, "$$$" here, is the one way to succeed.
            if (look == t.terminals) {
                ok = true;
                return actions;
            }
            ++pos;
        } else {
            int a = s - nonterminal_base;
            long i = t.rows[a] + look;
            // Bases can be negative and the table ends at its last filled cell, so an index
            // outside it means an empty cell.
            if (i < 0 || i >= static_cast<long>(t.predict.size())) return {};
            int v = t.predict[i];
            if (v == 0) return {};
            // The sign tells how the alternative was chosen and does not matter here: 3 and -3
            // both mean alternative 2.
            int alt = (v < 0 ? -v : v) - 1;
            // Rows overlap, so a nonzero entry may belong to another nonterminal and then counts
            // as a syntax error.
            if (t.alt_lhs[alt] != a) return {};
            int at = t.alt_start[alt];
            // Entries are stored reversed, so the last one pushed is the leftmost symbol and is
            // popped next.
            for (int k = 1; k <= t.rhs[at]; ++k) stack.push_back(t.rhs[at + k]);
        }
    }
    return {};
}

TEST(Llgen, SmallGrammarTables) {
    llgen::Grammar g = read(kSmall);
    llgen::Analysis a = llgen::analyse(g);
    llgen::Tables t = llgen::build_tables(g, a);
    ASSERT_EQ(t.terminals, 11);
    // start : stmts "$$$" stored reversed: count 2, "$$$" (11), stmts (12 + 1).
    EXPECT_EQ(t.rhs[0], 2);
    EXPECT_EQ(t.rhs[1], 11);
    EXPECT_EQ(t.rhs[2], 13);
    // The empty alternative of stmts is the single entry 0.
    EXPECT_EQ(t.rhs[t.alt_start[2]], 0);
    EXPECT_EQ(t.alt_lhs[2], 1);
    // Words: length byte then characters, offsets per terminal.
    EXPECT_EQ(t.words[t.word_offset[7]], 5);
    EXPECT_EQ(
        std::string(t.words.begin() + t.word_offset[7] + 1, t.words.begin() + t.word_offset[7] + 6),
        "MODEL");
    // terminal_class counts from 0, so "$$$", terminal 11, is at index 10. symbol_class below is
    // indexed by the terminal number itself.
    EXPECT_EQ(t.terminal_class[10], 127);  // "$$$"
    EXPECT_EQ(t.terminal_class[1], 50);    // NAMEX
    EXPECT_EQ(t.symbol_class[1], 1);       // ENDJB
    EXPECT_EQ(t.symbol_class[3], 4);       // INT
    // Phrase of stmt: count 1, terminal 8.
    int pi = t.phrase_index[g.nonterminal_by_name.at("stmt")];
    // Index 0 would mean that no phrase was recorded.
    ASSERT_GT(pi, 0);
    EXPECT_EQ(t.phrases[pi], 1);
    EXPECT_EQ(t.phrases[pi + 1], 8);
    // Shared argument lists: @20(0,1) has two arguments.
    bool found20 = false;
    for (size_t i = 0; i < t.action_code.size(); ++i)
        if (t.action_code[i] == 20) {
            found20 = true;
            int at = t.action_arg_index[i];
            EXPECT_EQ(t.action_args[at], 2);
            EXPECT_EQ(t.action_args[at + 1], 0);
            EXPECT_EQ(t.action_args[at + 2], 1);
        } else if (t.action_code[i] == 4) {
            EXPECT_EQ(t.action_arg_index[i], -1);
        }
    // Without this check the loop would pass unnoticed if action 20 were missing.
    EXPECT_TRUE(found20);

    // MODEL y = a b / NOINT ALPHA=1 ; $$$
    bool ok = false;
    // The input reads MODEL NAMEX = NAMEX NAMEX / NOINT ALPHA = INT ENDJB $$$. Action 39 appears
    // once per name after the "=", and 4 comes last because it follows ENDJB in the rule. The name
    // list ends on "/" by choosing its empty alternative.
    std::vector<int> acts = walk(t, 12, {8, 2, 4, 2, 2, 10, 9, 7, 4, 3, 1, 11}, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(acts, (std::vector<int>{3, 39, 39, 5, 20, 6, 4}));
    // A missing "=" is a syntax error.
    walk(t, 12, {8, 2, 2, 1, 11}, ok);
    // After MODEL and NAMEX the stack holds "=" (4) but the input has NAMEX (2), so walk() returns
    // with ok still false.
    EXPECT_FALSE(ok);
}

TEST(Llgen, EmptyCellsAndOverlaidRows) {
    llgen::Grammar g = read(kSmall);
    llgen::Tables t = llgen::build_tables(g, llgen::analyse(g));
    // Every (nonterminal, terminal) pair either predicts an alternative of that
    // nonterminal or is empty; never another nonterminal's alternative.
    int filled = 0;
    for (size_t n = 0; n < g.nonterminals.size(); ++n)
        for (int term = 1; term <= 11; ++term) {
            long i = t.rows[n] + term;
            if (i < 0 || i >= static_cast<long>(t.predict.size()) || t.predict[i] == 0) continue;
            int alt = std::abs(t.predict[i]) - 1;
            // Entries of other rows seen through this row's base are not counted. If the overlay
            // had overwritten or lost a cell, the total would fall short of the number of cells.
            if (t.alt_lhs[alt] == static_cast<int>(n)) ++filled;
        }
    int cells = 0;
    for (const auto& row : llgen::analyse(g).rows) cells += static_cast<int>(row.size());
    EXPECT_EQ(filled, cells);
    // Separate full rows would take 7 * 11 = 77 entries.
    EXPECT_LT(t.predict.size(), g.nonterminals.size() * 11);  // rows share space
}

TEST(Llgen, RejectsConflicts) {
    const char* bad = R"(
%terminals "t"
start : stmt "$$$" ;
stmt : "MODEL" NAMEX | "MODEL" INT ;
)";
    try {
        llgen::Grammar g = read(bad);
        // Reading succeeds, as the grammar is well formed; the clash of two alternatives starting
        // with "MODEL" shows up in the analysis.
        llgen::analyse(g);
        FAIL() << "conflict not detected";
    } catch (const llgen::GrammarError& e) {
        std::string m = e.what();
        EXPECT_NE(m.find("not LL(1)"), std::string::npos) << m;
        EXPECT_NE(m.find("'stmt' on \"MODEL\""), std::string::npos) << m;
        EXPECT_NE(m.find("line 4"), std::string::npos) << m;
    }
}

TEST(Llgen, RejectsBadInput) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"%terminals \"t\"\n%fixed 2 \"INT\"\nstart : \"$$$\" ;", "terminal 2 must be \"INT\""},
        {"%terminals \"t\"\nstart : \"BOGUS\" \"$$$\" ;", "\"BOGUS\" is not a terminal word"},
        {"%terminals \"t\"\nstart : x \"$$$\" ;", "'x' is used but never defined"},
        {"%terminals \"t\"\nstart : \"$$$\" ;\nlost : NAMEX ;", "cannot be reached"},
        {"%terminals \"t\"\nstart : \"$$$\" ", "lacks its ';'"},
        {"%terminals \"t\"\n%expect terminals 12\nstart : \"$$$\" ;", "expected 12 terminals"},
        {"%terminals \"t\"\nstart : @3(1,2,3,4,5,6,7,8,9,10,11) \"$$$\" ;", "at most 10 arguments"},
        {"%terminals \"t\"\nstart : \"$$$\" ;\nstart : NAMEX ;", "defined twice"},
    };
    // Syntax, unknown words, undefined or repeated names and argument counts fail in read(). The
    // %fixed and %expect mismatches and the unreachable rule pass it and are left to analyse(), so
    // both calls stand in the try block.
    for (const Case& c : cases) {
        try {
            llgen::Grammar g = read(c.text);
            llgen::analyse(g);
            // Records a failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const llgen::GrammarError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(Llgen, EmitsDescriptorForms) {
    llgen::Grammar g = read(kSmall);
    llgen::Tables t = llgen::build_tables(g, llgen::analyse(g));
    llgen::EmittedSources s = llgen::emit_sources(g, t, "x_tables.h");
    EXPECT_NE(s.source.find(".rows16 = kRows"), std::string::npos);
    EXPECT_NE(s.source.find(".rows32 = nullptr"), std::string::npos);
    EXPECT_NE(s.source.find("const int16_t kRows["), std::string::npos);
    // Overrides the %rows 16 of the grammar text. The tables have to be rebuilt because
    // build_tables copies the width into them.
    g.row_bits = 32;
    t = llgen::build_tables(g, llgen::analyse(g));
    s = llgen::emit_sources(g, t, "x_tables.h");
    EXPECT_NE(s.source.find(".rows32 = kRows"), std::string::npos);
    EXPECT_NE(s.source.find(".entries16 = 0,"), std::string::npos);
    EXPECT_NE(s.source.find("const int32_t kRows["), std::string::npos);
}

}  // namespace
