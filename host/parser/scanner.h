// Scanner of the statement languages: splits a step's text into statements
// and each statement into tokens. A whole statement is tokenised before it
// is parsed, so every look-ahead is available.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host::parser {

inline constexpr size_t kMaxNameLength = 32;
inline constexpr size_t kMaxProgramBytes = size_t{16} << 20;  // programs must be smaller
inline constexpr int kMaxParenDepth = 64;

enum class ScanKind : uint8_t {
    Word,             // a name or keyword
    Int,              // digits only
    Number,           // digits with a point or an exponent
    String,           // 'text' or "text"
    NameLiteral,      // 'text'n
    DateLiteral,      // 'text'd
    TimeLiteral,      // 'text't
    DateTimeLiteral,  // 'text'dt
    Missing,          // .A to .Z or ._
    Operator,         // punctuation and operators
    EndStatement,     // ;
    EndInput,         // end of the step
};

struct ScanToken {
    ScanKind kind;
    std::string text;   // as written (string contents without quotes)
    std::string upper;  // upper case
    double number = 0;
    int line = 0;
    int column = 0;
    int offset = 0;         // offset in the program text
    bool adjacent = false;  // no blank between this token and the previous one
};

struct ScanError {
    int line = 0;
    int column = 0;
    std::string what;  // names the fault
};

// Reads statements one by one from a program text.
class Scanner {
  public:
    explicit Scanner(std::string_view text, int first_line = 1);

    // Tokenises the next statement into `out` (ending with EndStatement, or
    // with EndInput at the end of the text). Returns false with `error` set on
    // bad input; the scanner then skips to the next ";".
    bool next_statement(std::vector<ScanToken>& out, ScanError& error);

    bool at_end() const { return pos_ >= text_.size(); }
    // The program line holding `line`, without its line break.
    std::string_view line_text(int line) const;

  private:
    bool skip_blanks(ScanError& error);
    bool scan_token(ScanToken& t, ScanError& error);
    bool scan_string(ScanToken& t, ScanError& error);
    void scan_number(ScanToken& t);
    void advance(size_t n);
    void skip_to_semicolon();

    std::string_view text_;
    size_t pos_ = 0;
    int line_;
    size_t line_start_ = 0;
    std::vector<size_t> line_starts_;
    int first_line_;
};

}  // namespace host::parser
