// Errors of the data-set service: a message number of the host catalogue
// plus its arguments. The same texts live in host/messages/data_messages.txt.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace host::data {

inline constexpr int32_t kDataCatalogue = 0;

// Catalogue-0 message numbers of the data-set service.
enum class DataMsg : int32_t {
    kInvalidName = 3101,       // (ls what-name, s option)
    kCannotOpen = 3102,        // (ls file, s reason)
    kOutsideDirectory = 3103,  // (ls file, s directory)
    kCsvError = 3104,          // (ls file, l line, l column, s detail)
    kEmptyFile = 3105,         // (ls file, s detail)
    kUnknownLibrary = 3106,    // (ls library, s option)
    kNotSorted = 3107,         // (ls data set, l observation, s detail)
    kOutputFailed = 3108,      // (ls data set, s reason)
    kUnknownVariable = 3109,   // (ls variable, s data set)
    kOutputIntoInput = 3110,   // (ls directory, s option)
    kKeptAfterFailure = 3111,  // (ls data set, s status)
    kNaReadAsMissing = 3112,   // (ls data set, l cells)
    kColumnReadAsText = 3113,  // (ls variable, s data set, l row, s value)
};

// Whether a message carries a line and a column (signature ls,l,l,s) or an
// observation number (ls,l,s); the others are (ls,s).
bool message_has_position(DataMsg m);
bool message_has_observation(DataMsg m);
// Whether a message carries only a count after its subject (ls,l).
bool message_has_count(DataMsg m);

struct Diagnostic {
    DataMsg number = DataMsg::kCsvError;
    std::string subject;  // file, data set or name the message is about
    int64_t line = 0;     // line (or observation number)
    int64_t column = 0;   // 1-based column (field) number
    std::string detail;   // what is wrong, or the option / reason
    std::string context;  // the data set, for messages about one of its variables

    // The text as the log shows it (without the "ERROR: " prefix).
    std::string text() const;
};

// Thrown inside the engine; every public entry catches it and returns the diagnostic.
class DataError : public std::runtime_error {
  public:
    explicit DataError(Diagnostic d) : std::runtime_error(d.text()), diag(std::move(d)) {}
    Diagnostic diag;
};

// A user's text for a message: in double quotes, cut to 64 bytes.
std::string quoted_text(std::string_view text);

[[noreturn]] void fail(DataMsg m, std::string subject, std::string detail, int64_t line = 0,
                       int64_t column = 0);

}  // namespace host::data
