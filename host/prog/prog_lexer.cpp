/*
 * Turns statement text into tokens in one left-to-right pass, each with the line and column where
 * it starts. Every turn of the main loop skips white space or a comment, or recognises one token
 * by its first character, and the order of those tests matters because a dot or a slash can open
 * different things. Tokens are appended to the caller's vector, closed by an End token on success.
 * On failure the error is filled in, and the tokens found so far remain without an End.
 */
#include "host/prog/prog_lexer.h"

#include <cctype>
#include <charconv>

#include "host/prog/prog_value.h"

namespace host::prog {
namespace {

// The cast is needed because the character tests are undefined for negative char values.
bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Two-character operators, longest match first.
constexpr const char* kTwoCharOps[] = {"**", "<=", ">=", "^=", "~=", "<>", "><", "||", "!!"};

}  // namespace

bool tokenize(const std::string& text, int first_line, std::vector<Token>& out, LexError& error) {
    size_t i = 0;
    const size_t n = text.size();
    int line = first_line;
    size_t line_start = 0;
    // Columns count from 1 and are measured from line_start, so every branch that passes a newline
    // must move line_start along with line.
    auto column = [&](size_t pos) { return static_cast<int>(pos - line_start) + 1; };

    while (i < n) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            line_start = ++i;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const size_t start = i;
            const int start_line = line;
            i += 2;
            while (i + 1 < n && !(text[i] == '*' && text[i + 1] == '/')) {
                if (text[i] == '\n') {
                    ++line;
                    line_start = i + 1;
                }
                ++i;
            }
            // The loop stops with i + 1 < n only at a closing mark, so reaching the end means
            // there was none.
            if (i + 1 >= n) {
                error = {"unterminated comment", start_line, column(start)};
                return false;
            }
            i += 2;
            continue;
        }
        Token t;
        // The position is taken before scanning, because a quoted string may run over several
        // lines and should be reported where it opens.
        t.line = line;
        t.column = column(i);
        if (name_start(c)) {
            const size_t s = i;
            while (i < n && name_char(text[i])) ++i;
            t.kind = Tok::Name;
            t.text = text.substr(s, i - s);
            // A name of exactly 32 characters still passes.
            if (t.text.size() > 32) {
                error = {"the name " + t.text.substr(0, 32) + "... is longer than 32 characters", t.line,
                         t.column};
                return false;
            }
            out.push_back(std::move(t));
            continue;
        }
        // This test must come before the missing-value branch, so that ".5" is a number and not a
        // missing value followed by 5.
        if (digit(c) || (c == '.' && i + 1 < n && digit(text[i + 1]))) {
            const size_t s = i;
            while (i < n && (digit(text[i]) || text[i] == '.')) ++i;
            if (i < n && (text[i] == 'e' || text[i] == 'E')) {
                size_t j = i + 1;
                if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
                // The exponent is taken only if a digit follows. "1e5" is one number, while "2e"
                // gives the number 2 and then the name e.
                if (j < n && digit(text[j])) {
                    i = j;
                    while (i < n && digit(text[i])) ++i;
                }
            }
            double v = 0.0;
            const auto r = std::from_chars(text.data() + s, text.data() + i, v);
            // Digits and dots were gathered without counting the dots, so the conversion must use
            // up the whole span. "1.2.3" stops after "1.2" and is rejected, as is a value outside
            // the range of double.
            if (r.ec != std::errc() || r.ptr != text.data() + i) {
                error = {"invalid number " + text.substr(s, i - s), t.line, t.column};
                return false;
            }
            t.kind = Tok::Number;
            t.num = v;
            t.text = text.substr(s, i - s);
            out.push_back(std::move(t));
            continue;
        }
        if (c == '.') {
            // ".", "._" and ".A" to ".Z" are missing values.
            t.kind = Tok::Missing;
            // The character after the underscore or letter must not continue a name. ".A" is a
            // special missing value, but ".AB" becomes a plain missing value and then the name AB.
            if (i + 1 < n && text[i + 1] == '_' && !(i + 2 < n && name_char(text[i + 2]))) {
                t.num = std::bit_cast<double>(kMissingUnderscoreBits);
                t.text = "._";
                i += 2;
            } else if (i + 1 < n && std::isalpha(static_cast<unsigned char>(text[i + 1])) &&
                       !(i + 2 < n && name_char(text[i + 2]))) {
                // Letters are folded to upper case, so ".a" and ".A" give the same token.
                const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 1])));
                t.num = special_missing(letter);
                t.text = std::string(".") + letter;
                i += 2;
            } else {
                t.num = missing_value();
                t.text = ".";
                ++i;
            }
            out.push_back(std::move(t));
            continue;
        }
        if (c == '\'' || c == '"') {
            // Quoted text; a doubled quote stands for one quote.
            std::string s;
            size_t j = i + 1;
            bool closed = false;
            while (j < n) {
                if (text[j] == c) {
                    // Only the quote character that opened the string is special. 'it''s' yields
                    // it's, and a double quote inside single quotes is ordinary text.
                    if (j + 1 < n && text[j + 1] == c) {
                        s.push_back(c);
                        j += 2;
                        continue;
                    }
                    closed = true;
                    break;
                }
                // Line breaks stay part of the string, but later tokens still need the right
                // position.
                if (text[j] == '\n') {
                    ++line;
                    line_start = j + 1;
                }
                s.push_back(text[j++]);
            }
            if (!closed) {
                error = {"unterminated quoted string", t.line, t.column};
                return false;
            }
            i = j + 1;
            t.kind = Tok::String;
            t.text = std::move(s);
            out.push_back(std::move(t));
            continue;
        }
        t.kind = Tok::Op;
        bool two = false;
        if (i + 1 < n) {
            // Pairs are tried before single characters, otherwise "**" would come out as two "*"
            // tokens.
            for (const char* op : kTwoCharOps) {
                if (text[i] == op[0] && text[i + 1] == op[1]) {
                    t.text = op;
                    i += 2;
                    two = true;
                    break;
                }
            }
        }
        if (!two) {
            static const std::string kSingles = "+-*/()[]{},;=<>^~&|!$:";
            if (kSingles.find(c) == std::string::npos) {
                error = {std::string("unexpected character '") + c + "'", t.line, t.column};
                return false;
            }
            t.text = std::string(1, c);
            ++i;
        }
        // Both spellings of this operator leave here as "||", so later code has one form to
        // handle.
        if (t.text == "!!") t.text = "||";
        out.push_back(std::move(t));
    }
    // The End token carries the position just past the last character, which gives errors about
    // missing text a place to point to.
    Token end;
    end.kind = Tok::End;
    end.line = line;
    end.column = column(i);
    out.push_back(std::move(end));
    return true;
}

}  // namespace host::prog
