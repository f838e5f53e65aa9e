/*
 * Tests how variable lists are expanded, and checks the parser's message table against its text
 * file. numbered_range works from two names alone, while select_variables picks from a data set's
 * variables by position, type or prefix. Both return an empty result and set an error text when
 * the request cannot be met. The message test reads the file line by line and looks up each number
 * in the table.
 */
#include "host/parser/variable_lists.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/parser/diagnostics.h"

namespace host::parser {
namespace {

std::string names(const std::vector<VariableInfo>& v) {
    std::string s;
    for (const VariableInfo& x : v) s += (s.empty() ? "" : " ") + x.name;
    return s;
}

TEST(VariableLists, NumberedRanges) {
    std::string err;
    EXPECT_EQ(numbered_range("x1", "x3", err), (std::vector<std::string>{"x1", "x2", "x3"}));
    // A range may run downwards, and the names then come in that order.
    EXPECT_EQ(numbered_range("x3", "x1", err), (std::vector<std::string>{"x3", "x2", "x1"}));
    // Leading zeros are kept, so the number after 08 is written 09 and not 9.
    EXPECT_EQ(numbered_range("v08", "v10", err), (std::vector<std::string>{"v08", "v09", "v10"}));
    EXPECT_TRUE(err.empty());
    EXPECT_TRUE(numbered_range("x1", "y3", err).empty());
    EXPECT_NE(err.find("same prefix"), std::string::npos);
    // Cleared so that the next check cannot pass on the text of the previous error.
    err.clear();
    EXPECT_TRUE(numbered_range("x1", "x999999", err).empty());
    EXPECT_NE(err.find("too many names"), std::string::npos);
}

TEST(VariableLists, SelectionsFromADataSet) {
    // Each entry is a name, its position and whether it is a character variable: id and c are the
    // two character ones.
    const std::vector<VariableInfo> vars = {{"id", 1, true}, {"ab1", 2, false}, {"ab2", 3, false},
                                            {"c", 4, true},  {"d", 5, false},   {"abx", 6, false}};
    struct Case {
        ListType type;
        const char* first;
        const char* last;
        // Names match in any case, but results keep the data set's spelling: AB1 finds ab1. The
        // ends of a typed range only mark positions and need not have that type, so the numeric
        // range from id to d leaves out id and c and gives ab1 ab2 d.
        const char* want;
    } cases[] = {
        {ListType::NumberedRange, "AB1", "ab2", "ab1 ab2"},
        {ListType::NameRange, "ab2", "d", "ab2 c d"},
        {ListType::NumericRange, "id", "d", "ab1 ab2 d"},
        {ListType::CharacterRange, "id", "d", "id c"},
        {ListType::Prefix, "AB", "", "ab1 ab2 abx"},
        {ListType::AllNumeric, "", "", "ab1 ab2 d abx"},
        {ListType::AllCharacter, "", "", "id c"},
        {ListType::All, "", "", "id ab1 ab2 c d abx"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(names(select_variables(vars, c.type, c.first, c.last, err)), c.want) << c.first;
        EXPECT_TRUE(err.empty()) << err;
    }
    std::string err;
    // d stands at position 5 and id at 1, so a range by position cannot run from d to id.
    EXPECT_TRUE(select_variables(vars, ListType::NameRange, "d", "id", err).empty());
    EXPECT_NE(err.find("runs backwards"), std::string::npos);
    err.clear();
    // ab3 is not in the data set, and the error must name it.
    EXPECT_TRUE(select_variables(vars, ListType::NumberedRange, "ab1", "ab3", err).empty());
    EXPECT_NE(err.find("ab3"), std::string::npos);
}

// The texts the parser formats are the ones listed for the host's catalogue.
TEST(ParserMessages, TableMatchesTheMessageList) {
    std::ifstream in(OVR_SOURCE_DIR "/host/messages/parser_messages.txt");
    ASSERT_TRUE(in) << "parser_messages.txt not found";
    std::string line;
    size_t count = 0;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with # are not messages and are not counted.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        int cat = -1, number = 0;
        char sev = 0;
        std::string sig;
        s >> cat >> number >> sev >> sig;
        std::string rest;
        std::getline(s, rest);
        // The text runs from the first quote to the last, so escaped quotes inside it do not end
        // it.
        size_t q1 = rest.find('"'), q2 = rest.rfind('"');
        // The two are equal when the line has only one quote or none at all, which leaves no text
        // to read.
        ASSERT_NE(q1, q2) << line;
        std::string text;
        for (size_t i = q1 + 1; i < q2; ++i) {
            // A backslash is dropped and the character after it is taken as it stands, so \"
            // becomes a plain quote.
            if (rest[i] == '\\' && i + 1 < q2) ++i;
            text += rest[i];
        }
        bool found = false;
        for (const MessageText& m : parser_message_texts())
            if (m.number == number) {
                found = true;
                EXPECT_EQ(cat, kParserCatalogue);
                EXPECT_EQ(sev, m.severity) << number;
                EXPECT_EQ(sig, m.signature) << number;
                EXPECT_EQ(text, m.text) << number;
            }
        EXPECT_TRUE(found) << number;
        ++count;
    }
    // The loop shows that each line of the file has a table entry. Equal counts cover the other
    // direction, an entry with no line, as long as no number is repeated.
    EXPECT_EQ(count, parser_message_texts().size());
}

}  // namespace
}  // namespace host::parser
