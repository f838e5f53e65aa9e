/*
 * Holds the texts of the parser's messages and turns a message number with its arguments into
 * finished text. make_diagnostic() finds the number in the table and puts the arguments, which
 * arrive as strings, in place of the directives in order.
 */
#include "host/parser/diagnostics.h"

namespace host::parser {

const std::vector<MessageText>& parser_message_texts() {
    // Built on the first call and kept from then on, so the returned reference stays valid. The
    // third field has one letter for each directive of the text, s for %s and i for %d; keep the
    // two in step when a text changes.
    static const std::vector<MessageText> texts = {
        {kMsgSyntaxError, 'E', "s,s,i,i",
         "Syntax error in the %s statement at \"%s\" (line %d, column %d)."},
        {kMsgExpected, 'N', "s", "Expected one of: %s."},
        {kMsgProgramLine, 'N', "i,s", "Line %d: %s"},
        {kMsgScanError, 'E', "s,i,i,s", "In the %s statement (line %d, column %d): %s"},
        {kMsgUnknownOption, 'E', "s,s,i,i",
         "%s is not a valid option of the %s statement (line %d, column %d)."},
        {kMsgOutOfRange, 'E', "s,s,s,s",
         "The value %s of %s is out of range: it must lie between %s and %s."},
        {kMsgProgramTooLarge, 'E', "i,i",
         "The program has %d bytes; programs must be smaller than %d bytes."},
        {kMsgTooDeep, 'E', "s,i", "The %s statement at line %d is nested too deeply."},
        {kMsgBadGrammar, 'E', "s", "The procedure's grammar cannot be used: %s."},
        {kMsgTooManyErrors, 'E', "i",
         "%d statements are in error; the remaining statements are not checked."},
        {kMsgNotAllowedHere, 'E', "s,i",
         "%s does not begin a statement of this procedure (line %d)."},
        {kMsgSlotOutOfRange, 'E', "i,s",
         "Internal error: option slot %d is outside the %s statement's record."},
        {kMsgDataSetName, 'E', "s,s", "The data set %s named in the %s statement cannot be used."},
        {kMsgUnexpectedEnd, 'E', "s,i", "The %s statement at line %d is not ended by a semicolon."},
        {kMsgUnknownValue, 'E', "s,s,s,i,i",
         "%s is not a valid value of %s in the %s statement (line %d, column %d)."},
        {kMsgVariableList, 'E', "s,s", "The variable list of the %s statement cannot be expanded: %s."},
    };
    return texts;
}

Diagnostic make_diagnostic(int number, std::vector<std::string> args) {
    Diagnostic d;
    d.number = number;
    d.args = std::move(args);
    for (const MessageText& m : parser_message_texts()) {
        if (m.number != number) continue;
        d.severity = m.severity;
        size_t k = 0;
        for (const char* p = m.text; *p; ++p) {
            if (p[0] == '%' && (p[1] == 's' || p[1] == 'd')) {
                if (k < d.args.size()) d.text += d.args[k++];
                ++p;
            } else {
                d.text += *p;
            }
        }
        return d;
    }
    // An unknown number still gives a usable message, with the default severity E.
    d.text = "message " + std::to_string(number);
    return d;
}

}  // namespace host::parser
