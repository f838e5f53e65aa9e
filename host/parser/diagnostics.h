// Messages of the statement parser. Texts live in
// host/messages/parser_messages.txt; this table mirrors it.
#pragma once

#include <string>
#include <vector>

namespace host::parser {

inline constexpr int kParserCatalogue = 0;

enum ParserMessage : int {
    kMsgSyntaxError = 2001,      // statement, word, line, column
    kMsgExpected = 2002,         // list of expected words
    kMsgProgramLine = 2003,      // line number, text
    kMsgScanError = 2004,        // statement, line, column, what
    kMsgUnknownOption = 2005,    // word, statement, line, column
    kMsgOutOfRange = 2006,       // value, option, low, high
    kMsgProgramTooLarge = 2007,  // bytes, limit
    kMsgTooDeep = 2008,          // statement, line
    kMsgBadGrammar = 2009,       // what
    kMsgTooManyErrors = 2010,    // count
    kMsgNotAllowedHere = 2011,   // statement (program statements in a language without them)
    kMsgSlotOutOfRange = 2012,   // slot, statement
    kMsgDataSetName = 2013,      // name, option
    kMsgUnexpectedEnd = 2014,    // statement, line
    kMsgUnknownValue = 2015,     // word, option, statement, line, column
    kMsgVariableList = 2016,     // statement, what
};

struct Diagnostic {
    int number = 0;
    char severity = 'E';            // N, W, E
    std::vector<std::string> args;  // in the order of the text's directives
    std::string text;               // formatted text
};

// Formats a parser message from its number and arguments.
Diagnostic make_diagnostic(int number, std::vector<std::string> args);

struct MessageText {
    int number;
    char severity;
    const char* signature;
    const char* text;
};
const std::vector<MessageText>& parser_message_texts();

}  // namespace host::parser
