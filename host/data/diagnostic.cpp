/*
 * Turns a message number and its arguments into the sentence shown in the log, and throws it as an
 * exception. fail fills a Diagnostic and throws a DataError, whose constructor calls text straight
 * away, so later changes to the diagnostic do not alter what() of the exception. The predicates
 * tell which numeric arguments go with a message number.
 */
#include "host/data/diagnostic.h"

#include <algorithm>

namespace host::data {

bool message_has_position(DataMsg m) { return m == DataMsg::kCsvError; }
bool message_has_observation(DataMsg m) { return m == DataMsg::kNotSorted; }
bool message_has_count(DataMsg m) { return m == DataMsg::kNaReadAsMissing; }

// The meaning of line depends on the number: a file line, an observation, a count of cells or a
// data row. Fields that a message does not use are ignored.
std::string Diagnostic::text() const {
    const std::string& s = subject;
    const std::string& d = detail;
    switch (number) {
        case DataMsg::kInvalidName:
            return "The name " + s + " given for " + d +
                   " is not a valid name: a name starts with a letter or an underscore and "
                   "holds at most 32 letters, digits and underscores.";
        case DataMsg::kCannotOpen:
            return "File " + s + " cannot be opened: " + d + ".";
        case DataMsg::kOutsideDirectory:
            return "File " + s + " lies outside its directory " + d + " and is not used.";
        case DataMsg::kCsvError:
            return "File " + s + ", line " + std::to_string(line) + ", column " +
                   std::to_string(column) + ": " + d + ".";
        case DataMsg::kEmptyFile:
            return "File " + s + " is empty: " + d + ".";
        case DataMsg::kUnknownLibrary:
            return "The library " + s + " named in " + d + " is not defined.";
        case DataMsg::kNotSorted:
            return "Data set " + s + " is not sorted at observation " + std::to_string(line) +
                   ": " + d + ". Sort the data or add NOTSORTED to the BY statement.";
        case DataMsg::kOutputFailed:
            return "Output data set " + s + " cannot be written: " + d + ".";
        case DataMsg::kUnknownVariable:
            return "Variable " + s + " is not in data set " + d + ".";
        case DataMsg::kOutputIntoInput:
            return "The output directory " + s + " is also a data directory (" + d +
                   "); output is never written where input data live.";
        case DataMsg::kKeptAfterFailure:
            return "Output data set " + s + " is kept although the step ended with status " + d +
                   ": it holds the rows of the BY groups that ran.";
        case DataMsg::kNaReadAsMissing:
            return "Data set " + s + ": " + std::to_string(line) +
                   " cells holding NA in numeric columns were read as missing values.";
        // The one message that reads context. fail does not set that field, so whoever raises this
        // message has to fill it in.
        case DataMsg::kColumnReadAsText:
            return "Variable " + s + " of data set " + context +
                   " is read as character, though other values are numbers: row " +
                   std::to_string(line) + " holds " + d + ", which is not a number.";
    }
    // Reached only when number holds a value outside the enumerators, for instance after a cast
    // from an integer.
    return "data set service error " + std::to_string(int32_t(number)) + ": " + s + " " + d;
}

std::string quoted_text(std::string_view text) {
    constexpr size_t kShown = 64;
    std::string r;
    r.reserve(std::min(text.size(), kShown) + 2);
    r.push_back('"');
    // substr stops at the end of a shorter text, so no length check is needed. A text of 100 bytes
    // gives 66 with its quotes, and nothing marks the cut.
    r.append(text.substr(0, kShown));
    r.push_back('"');
    return r;
}

// Callers may treat this as the end of their path, since it always leaves by exception.
void fail(DataMsg m, std::string subject, std::string detail, int64_t line, int64_t column) {
    Diagnostic d;
    d.number = m;
    d.subject = std::move(subject);
    d.detail = std::move(detail);
    d.line = line;
    d.column = column;
    throw DataError(std::move(d));
}

}  // namespace host::data
