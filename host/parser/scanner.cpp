/*
 * Splits program text into tokens, one statement per next_statement call. Each round skips blanks
 * and comments, then scan_token picks a reader from the first character and stamps the token with
 * its line, column and offset. Readers look ahead with local indexes and move only through
 * advance, which keeps the line count in step with the position. A lexical error ends the call
 * with false and leaves the position past the next semicolon or at the end of the text, so the
 * next call starts on a fresh statement.
 */
#include "host/parser/scanner.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace host::parser {
namespace {

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string upper_of(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// Two-character operators, then the single characters that stand alone.
constexpr std::string_view kPairs[] = {"**", "<=", ">=", "^=", "~=", "<>", "><",
                                       "||", "!!", "^<", "^>", "~<", "~>", "@@"};
constexpr std::string_view kSingles = "()*+,-./:<=>@[]^{|}~&!$%";

}  // namespace

Scanner::Scanner(std::string_view text, int first_line)
    : text_(text), line_(first_line), first_line_(first_line) {
    // Entry k is the offset at which line first_line_ + k begins; a text of "a", a newline and "b"
    // gives 0 and 2.
    line_starts_.push_back(0);
    for (size_t i = 0; i < text_.size(); ++i)
        if (text_[i] == '\n') line_starts_.push_back(i + 1);
}

std::string_view Scanner::line_text(int line) const {
    size_t k = static_cast<size_t>(line - first_line_);
    if (line < first_line_ || k >= line_starts_.size()) return {};
    size_t b = line_starts_[k];
    size_t e = k + 1 < line_starts_.size() ? line_starts_[k + 1] - 1 : text_.size();
    if (e > b && text_[e - 1] == '\r') --e;
    return text_.substr(b, e - b);
}

void Scanner::advance(size_t n) {
    for (size_t i = 0; i < n && pos_ < text_.size(); ++i, ++pos_)
        if (text_[pos_] == '\n') {
            ++line_;
            line_start_ = pos_ + 1;
        }
}

bool Scanner::skip_blanks(ScanError& error) {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            advance(1);
        } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
            // Saved before moving, so the error points to the opening of the comment and not to
            // the end of the text.
            int line = line_;
            int column = static_cast<int>(pos_ - line_start_) + 1;
            size_t end = text_.find("*/", pos_ + 2);
            if (end == std::string_view::npos) {
                error = {line, column, "The comment that begins here is not terminated."};
                advance(text_.size() - pos_);
                return false;
            }
            advance(end + 2 - pos_);
        } else {
            break;
        }
    }
    return true;
}

void Scanner::skip_to_semicolon() {
    while (pos_ < text_.size() && text_[pos_] != ';') {
        // A quoted part is skipped whole, so the semicolon in 'a;b' does not end the statement. A
        // doubled quote needs no case of its own: it closes one part and opens the next.
        if (text_[pos_] == '\'' || text_[pos_] == '"') {
            size_t end = text_.find(text_[pos_], pos_ + 1);
            if (end == std::string_view::npos) {
                advance(text_.size() - pos_);
                return;
            }
            advance(end + 1 - pos_);
        } else {
            advance(1);
        }
    }
    advance(1);
}

bool Scanner::scan_string(ScanToken& t, ScanError& error) {
    char q = text_[pos_];
    std::string body;
    size_t p = pos_ + 1;
    for (;;) {
        if (p >= text_.size()) {
            error = {t.line, t.column, "The quoted string that begins here is not terminated."};
            advance(text_.size() - pos_);
            return false;
        }
        if (text_[p] == q) {
            // A doubled quote stands for one: 'it''s' gives the body it's.
            if (p + 1 < text_.size() && text_[p + 1] == q) {
                body += q;
                p += 2;
                continue;
            }
            break;
        }
        body += text_[p++];
    }
    ++p;  // closing quote
    t.kind = ScanKind::String;
    // A suffix letter right after the quote makes a literal of another kind.
    size_t e = p;
    while (e < text_.size() && is_name_char(text_[e])) ++e;
    // The whole run of name characters after the quote is the suffix, so '5'data is refused for
    // the suffix DATA and not read as a date literal followed by a word.
    std::string suffix = upper_of(text_.substr(p, e - p));
    if (suffix == "N")
        t.kind = ScanKind::NameLiteral;
    else if (suffix == "D")
        t.kind = ScanKind::DateLiteral;
    else if (suffix == "T")
        t.kind = ScanKind::TimeLiteral;
    else if (suffix == "DT")
        t.kind = ScanKind::DateTimeLiteral;
    else if (!suffix.empty()) {
        error = {t.line, t.column, "The literal suffix " + suffix + " is not recognised."};
        advance(e - pos_);
        return false;
    }
    if (t.kind != ScanKind::String) p = e;
    t.text = body;
    t.upper = upper_of(body);
    advance(p - pos_);
    return true;
}

void Scanner::scan_number(ScanToken& t) {
    size_t p = pos_;
    bool real = false;
    while (p < text_.size() && is_digit(text_[p])) ++p;
    // A dot before a name is left alone: 1.x gives the integer 1, then a dot, then x. An e is let
    // through for the exponent, so 1.e5 is one number.
    if (p < text_.size() && text_[p] == '.' &&
        !(p + 1 < text_.size() && is_name_start(text_[p + 1]) && text_[p + 1] != 'e' &&
          text_[p + 1] != 'E')) {
        real = true;
        ++p;
        while (p < text_.size() && is_digit(text_[p])) ++p;
    }
    if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
        size_t q = p + 1;
        if (q < text_.size() && (text_[q] == '+' || text_[q] == '-')) ++q;
        // Without a digit after it the e is not part of the number: 2e+ gives the integer 2 and
        // leaves e+ for the next tokens.
        if (q < text_.size() && is_digit(text_[q])) {
            real = true;
            p = q;
            while (p < text_.size() && is_digit(text_[p])) ++p;
        }
    }
    t.text = std::string(text_.substr(pos_, p - pos_));
    t.upper = upper_of(t.text);
    t.kind = real ? ScanKind::Number : ScanKind::Int;
    t.number = std::strtod(t.text.c_str(), nullptr);
    // A double holds integers of up to 15 digits exactly; longer ones, such as 1234567890123456
    // with its 16, are marked as plain numbers.
    if (!real && t.text.size() > 15) t.kind = ScanKind::Number;
    advance(p - pos_);
}

// Needs pos_ to be on a character, which next_statement ensures by testing for the end first.
bool Scanner::scan_token(ScanToken& t, ScanError& error) {
    char c = text_[pos_];
    t.line = line_;
    t.column = static_cast<int>(pos_ - line_start_) + 1;
    t.offset = static_cast<int>(pos_);
    if (is_name_start(c)) {
        size_t e = pos_;
        while (e < text_.size() && is_name_char(text_[e])) ++e;
        if (e - pos_ > kMaxNameLength) {
            error = {t.line, t.column,
                     "The name " + std::string(text_.substr(pos_, kMaxNameLength)) +
                         "... is longer than 32 characters."};
            advance(e - pos_);
            return false;
        }
        t.kind = ScanKind::Word;
        t.text = std::string(text_.substr(pos_, e - pos_));
        t.upper = upper_of(t.text);
        advance(e - pos_);
        return true;
    }
    if (is_digit(c) || (c == '.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]))) {
        scan_number(t);
        return true;
    }
    if (c == '\'' || c == '"') return scan_string(t, error);
    if (c == ';') {
        t.kind = ScanKind::EndStatement;
        t.text = t.upper = ";";
        advance(1);
        return true;
    }
    // A special missing value: .A to .Z or ._, not part of a two-level name.
    if (c == '.' && pos_ + 1 < text_.size() &&
        (std::isalpha(static_cast<unsigned char>(text_[pos_ + 1])) || text_[pos_ + 1] == '_') &&
        !(pos_ + 2 < text_.size() && is_name_char(text_[pos_ + 2])) && !t.adjacent) {
        // The dot must not touch the token before it: in a.b it is an operator, while in "x = .A"
        // it begins a missing value. In .AB it is an operator too, as another name character
        // follows.
        t.kind = ScanKind::Missing;
        t.text = std::string(text_.substr(pos_, 2));
        t.upper = upper_of(t.text);
        advance(2);
        return true;
    }
    // Pairs go first, or <= would come out as two tokens.
    for (std::string_view op : kPairs)
        if (text_.substr(pos_, 2) == op) {
            t.kind = ScanKind::Operator;
            t.text = t.upper = std::string(op);
            advance(2);
            return true;
        }
    if (kSingles.find(c) != std::string_view::npos) {
        t.kind = ScanKind::Operator;
        t.text = t.upper = std::string(1, c);
        advance(1);
        return true;
    }
    // Printable characters are quoted in the message and others shown in hexadecimal, so byte 7
    // reads 0x7.
    unsigned char u = static_cast<unsigned char>(c);
    char code[8];
    auto res = std::to_chars(code, code + sizeof code, static_cast<unsigned>(u), 16);
    error = {t.line, t.column,
             std::isprint(u) ? std::string("The character ") + c + " is not valid here."
                             : "The byte 0x" + std::string(code, res.ptr) + " is not valid here."};
    advance(1);
    return false;
}

// True means that out ends in a semicolon token or, when the text runs out, in an EndInput token:
// "run" without a semicolon gives the word and then EndInput. After false, out holds only what was
// read before the error.
bool Scanner::next_statement(std::vector<ScanToken>& out, ScanError& error) {
    out.clear();
    int depth = 0;
    bool comment_statement = false;
    for (;;) {
        size_t before = pos_;
        if (!skip_blanks(error)) return false;
        // Adjacent means that no blank or comment stood between this token and the one before; the
        // first token of a statement never is.
        bool adjacent = pos_ == before && !out.empty();
        if (pos_ >= text_.size()) {
            ScanToken t;
            t.kind = ScanKind::EndInput;
            t.text = t.upper = "$$$";
            t.line = line_;
            t.column = static_cast<int>(pos_ - line_start_) + 1;
            t.offset = static_cast<int>(pos_);
            out.push_back(std::move(t));
            return true;
        }
        // A statement that begins with "*" is a comment up to its ";".
        if (out.empty() && text_[pos_] == '*' && !comment_statement) {
            comment_statement = true;
            // The first semicolon ends it, even one inside quotes.
            size_t p = pos_;
            while (p < text_.size() && text_[p] != ';') ++p;
            if (p >= text_.size()) {
                error = {line_, static_cast<int>(pos_ - line_start_) + 1,
                         "The comment statement is not ended by a semicolon."};
                advance(p - pos_);
                return false;
            }
            advance(p + 1 - pos_);
            comment_statement = false;
            continue;
        }
        ScanToken t;
        t.adjacent = adjacent;
        if (!scan_token(t, error)) {
            skip_to_semicolon();
            return false;
        }
        if (t.kind == ScanKind::Operator) {
            if (t.text == "(" || t.text == "[" || t.text == "{") {
                // One count serves the three bracket kinds; it limits nesting and does not check
                // that they match.
                if (++depth > kMaxParenDepth) {
                    error = {t.line, t.column,
                             "Parentheses are nested more than " + std::to_string(kMaxParenDepth) +
                                 " levels deep."};
                    skip_to_semicolon();
                    return false;
                }
            } else if (t.text == ")" || t.text == "]" || t.text == "}") {
                --depth;
            }
        }
        bool end = t.kind == ScanKind::EndStatement;
        out.push_back(std::move(t));
        if (end) return true;
    }
}

}  // namespace host::parser
