/*
 * Tests the scanner that cuts program text into statements of tokens. A test builds a Scanner over
 * a text and calls next_statement, which fills a token vector and returns true, or fills a
 * ScanError and returns false. The shape helper turns a token vector into one line of text, so
 * that kinds and texts can be compared together. The other tests check positions and number
 * values, the message and column of each fault, and that scanning can go on after a faulty
 * statement.
 */
#include "host/parser/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host::parser {
namespace {

// Kinds as letters: w word, i int, n number, s string, l name literal,
// d date, m missing, o operator, ; end, $ end of input.
std::string shape(const std::vector<ScanToken>& toks) {
    std::string s;
    for (const ScanToken& t : toks) {
        // Stays "?" for a kind the switch does not list, so such a token shows up as a mismatch.
        const char* k = "?";
        switch (t.kind) {
            case ScanKind::Word:
                k = "w";
                break;
            case ScanKind::Int:
                k = "i";
                break;
            case ScanKind::Number:
                k = "n";
                break;
            case ScanKind::String:
                k = "s";
                break;
            case ScanKind::NameLiteral:
                k = "l";
                break;
            case ScanKind::DateLiteral:
                k = "d";
                break;
            case ScanKind::TimeLiteral:
                k = "t";
                break;
            case ScanKind::DateTimeLiteral:
                k = "D";
                break;
            case ScanKind::Missing:
                k = "m";
                break;
            case ScanKind::Operator:
                k = "o";
                break;
            case ScanKind::EndStatement:
                k = ";";
                break;
            case ScanKind::EndInput:
                k = "$";
                break;
        }
        if (!s.empty()) s += ' ';
        s += k;
        s += ':';
        s += t.text;
    }
    return s;
}

TEST(Scanner, TokenKinds) {
    struct Case {
        const char* text;
        // A minus sign is an operator, so -3 gives o:- and i:3. A period followed by a letter or
        // underscore is a missing value (.A), but between two names it is an operator (lib.ds).
        // Comments, including a whole statement that starts with *, leave no token. Text that ends
        // without a semicolon still succeeds and closes with the $$$ token.
        const char* shape;
    } cases[] = {
        {"model y = a*b / noint;", "w:model w:y o:= w:a o:* w:b o:/ w:noint ;:;"},
        {"x = 1 2.5 1e3 .5 -3;", "w:x o:= i:1 n:2.5 n:1e3 n:.5 o:- i:3 ;:;"},
        {"a='it''s' \"q\" 'ab c'n '01jan2020'd '10:00't '01jan2020:10:00'dt;",
         "w:a o:= s:it's s:q l:ab c d:01jan2020 t:10:00 D:01jan2020:10:00 ;:;"},
        {"if a ** 2 <= b >= c ^= d ~= e <> f >< g || h !! i;",
         "w:if w:a o:** i:2 o:<= w:b o:>= w:c o:^= w:d o:~= w:e o:<> w:f o:>< w:g o:|| w:h o:!! "
         "w:i ;:;"},
        {"x = . .A ._ lib.ds;", "w:x o:= o:. m:.A m:._ w:lib o:. w:ds ;:;"},
        {"/* c */ a /* d\n e */ b;", "w:a w:b ;:;"},
        {"* a comment statement; a;", "w:a ;:;"},
        {"a b", "w:a w:b $:$$$"},
    };
    for (const Case& c : cases) {
        Scanner s(c.text);
        std::vector<ScanToken> toks;
        ScanError err;
        // ASSERT, because the tokens are not worth comparing when the scan failed.
        ASSERT_TRUE(s.next_statement(toks, err)) << c.text << ": " << err.what;
        EXPECT_EQ(shape(toks), c.shape) << c.text;
    }
}

TEST(Scanner, NumbersAndPositions) {
    Scanner s("a\n  b = 12.5e-1;");
    std::vector<ScanToken> toks;
    ScanError err;
    ASSERT_TRUE(s.next_statement(toks, err));
    // Token 1 is b, on the second line after two blanks. Lines and columns both count from 1.
    EXPECT_EQ(toks[1].line, 2);
    EXPECT_EQ(toks[1].column, 3);
    // Token 3 is the number: 12.5e-1 is 1.25.
    EXPECT_DOUBLE_EQ(toks[3].number, 1.25);
    EXPECT_EQ(s.line_text(2), "  b = 12.5e-1;");
}

// The reported column is where the faulty token begins, not where scanning stopped: an unclosed
// quote in "a = 'open;" is placed at 5. The long name has 33 characters, one more than the limit.
TEST(Scanner, BadInputNamesTheFault) {
    struct Case {
        const char* text;
        const char* fragment;
        int column;
    } cases[] = {
        {"a = 'open;", "quoted string that begins here is not terminated", 5},
        {"a /* open", "comment that begins here is not terminated", 3},
        {"abcdefghijabcdefghijabcdefghijabc = 1;", "longer than 32 characters", 1},
        {"a = # ;", "The character # is not valid", 5},
        {"a = 'x'q;", "suffix Q is not recognised", 5},
        {"a = \x01;", "byte 0x1 is not valid", 5},
    };
    for (const Case& c : cases) {
        Scanner s(c.text);
        std::vector<ScanToken> toks;
        ScanError err;
        EXPECT_FALSE(s.next_statement(toks, err)) << c.text;
        EXPECT_NE(err.what.find(c.fragment), std::string::npos) << err.what;
        EXPECT_EQ(err.column, c.column) << c.text;
    }
}

TEST(Scanner, NestingLimitAndRecovery) {
    // Opens 65 parentheses, one beyond the limit of 64. The second statement nests three deep and
    // must scan normally.
    std::string deep = "x = " + std::string(kMaxParenDepth + 1, '(') + "1" +
                       std::string(kMaxParenDepth + 1, ')') + "; y = (((1)));";
    Scanner s(deep);
    std::vector<ScanToken> toks;
    ScanError err;
    EXPECT_FALSE(s.next_statement(toks, err));
    EXPECT_NE(err.what.find("nested more than 64 levels"), std::string::npos);
    // The scanner resumes after the faulty statement.
    ASSERT_TRUE(s.next_statement(toks, err));
    // The same vector is used again, so finding y in front also shows that no tokens of the failed
    // statement remain.
    EXPECT_EQ(toks.front().text, "y");
}

}  // namespace
}  // namespace host::parser
