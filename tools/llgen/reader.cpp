/*
 * Turns grammar text into a Grammar by recursive descent with one token of lookahead. Lexer cuts
 * the text into tokens with line numbers, and Reader holds the current token in tok_ and fills g_
 * as it meets directives and rules. Names, words and actions are replaced by indexes while
 * parsing, so the terminal list has to be loaded before the first rule, while nonterminals may be
 * used ahead of their definition and are checked at the end. Errors leave as GrammarError with
 * source name and line.
 */
#include "tools/llgen/reader.h"

#include <cctype>
#include <string_view>

namespace llgen {
namespace {

// For a Word, text holds the unescaped characters without quotes; for a Directive it includes the
// leading '%'. The number field is set for Number tokens alone, and a default Tok is the end
// marker.
struct Tok {
    enum Kind { End, Directive, Ident, Word, Number, Punct } kind = End;
    std::string text;
    long number = 0;
    int line = 0;
};

// Keeps a reference to the text, so the string passed in must outlive the lexer; the source name
// is copied.
class Lexer {
  public:
    Lexer(const std::string& text, const std::string& source) : s_(text), source_(source) {}

    Tok next() {
        skip();
        Tok t;
        // Taken after skip(), so it is the line where the token starts, not where the previous one
        // ended.
        t.line = line_;
        if (p_ >= s_.size()) return t;
        char c = s_[p_];
        if (c == '%' || std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t b = p_++;
            while (p_ < s_.size() &&
                   (std::isalnum(static_cast<unsigned char>(s_[p_])) || s_[p_] == '_'))
                ++p_;
            t.kind = c == '%' ? Tok::Directive : Tok::Ident;
            t.text = s_.substr(b, p_ - b);
            return t;
        }
        if (c == '"') {
            ++p_;
            t.kind = Tok::Word;
            while (p_ < s_.size() && s_[p_] != '"') {
                if (s_[p_] == '\n') fail("line break inside a quoted word", line_);
                // A backslash makes the next character literal, so a\"b inside quotes yields a"b
                // and does not end the word.
                if (s_[p_] == '\\' && p_ + 1 < s_.size()) ++p_;
                t.text += s_[p_++];
            }
            if (p_ >= s_.size()) fail("unterminated quoted word", t.line);
            ++p_;
            return t;
        }
        // A minus sign belongs to a number only when a digit follows directly; otherwise it
        // becomes punctuation.
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            (c == '-' && p_ + 1 < s_.size() &&
             std::isdigit(static_cast<unsigned char>(s_[p_ + 1])))) {
            size_t b = p_++;
            while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
            t.kind = Tok::Number;
            t.text = s_.substr(b, p_ - b);
            t.number = std::stol(t.text);
            return t;
        }
        t.kind = Tok::Punct;
        t.text = std::string(1, c);
        ++p_;
        return t;
    }

    [[noreturn]] void fail(const std::string& what, int line) const {
        throw GrammarError(source_ + ":" + std::to_string(line) + ": " + what);
    }

  private:
    void skip() {
        while (p_ < s_.size()) {
            char c = s_[p_];
            if (c == '\n') {
                ++line_;
                ++p_;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++p_;
            } else if (c == '#') {
                while (p_ < s_.size() && s_[p_] != '\n') ++p_;
            } else {
                break;
            }
        }
    }

    const std::string& s_;
    std::string source_;
    size_t p_ = 0;
    int line_ = 1;
};

class Reader {
  public:
    Reader(const std::string& text, const std::string& source, const FileLoader& load)
        : lex_(text, source), load_(load) {
        g_.source_name = source;
        // Loads the first token, since run() and the parsing methods expect tok_ to hold the next
        // unread one.
        advance();
    }

    Grammar run() {
        while (tok_.kind != Tok::End) {
            if (tok_.kind == Tok::Directive) {
                directive();
            } else if (tok_.kind == Tok::Ident) {
                rule();
            } else {
                lex_.fail("expected a rule or a directive, found '" + tok_.text + "'", tok_.line);
            }
        }
        // Definedness can be judged only after the last rule because forward references are
        // allowed. For an undefined nonterminal, line still holds the place of its first mention.
        for (const Nonterminal& n : g_.nonterminals)
            if (!n.defined)
                lex_.fail("nonterminal '" + n.name + "' is used but never defined", n.line);
        if (g_.nonterminals.empty()) lex_.fail("the grammar has no rules", 1);
        // Moves the grammar out of the member, so a Reader can be run once.
        return std::move(g_);
    }

  private:
    void advance() { tok_ = lex_.next(); }

    bool is_punct(char c) const { return tok_.kind == Tok::Punct && tok_.text[0] == c; }

    void expect_punct(char c) {
        if (!is_punct(c))
            lex_.fail(std::string("expected '") + c + "', found '" + tok_.text + "'", tok_.line);
        advance();
    }

    long number() {
        if (tok_.kind != Tok::Number)
            lex_.fail("expected a number, found '" + tok_.text + "'", tok_.line);
        long v = tok_.number;
        advance();
        return v;
    }

    std::string word() {
        if (tok_.kind != Tok::Word)
            lex_.fail("expected a quoted word, found '" + tok_.text + "'", tok_.line);
        std::string w = tok_.text;
        advance();
        return w;
    }

    void directive() {
        std::string d = tok_.text;
        // Saved before advancing, because tok_ may already be on a later line when an argument
        // proves wrong.
        int line = tok_.line;
        advance();
        if (d == "%terminals") {
            std::string path = word();
            // The word list gets its own lexer with path as source name, so errors in it point
            // into that file and not into the grammar.
            read_terminals(load_(path), path, g_);
        } else if (d == "%rows") {
            long bits = number();
            if (bits != 16 && bits != 32) lex_.fail("%rows must be 16 or 32", line);
            g_.row_bits = static_cast<int>(bits);
        } else if (d == "%namespace") {
            std::string ns;
            // There is no '::' token: a::b arrives as a, ':', ':', b and is joined again without
            // spaces. Reading stops at the first token that is neither an identifier nor a colon.
            while (tok_.kind == Tok::Ident || is_punct(':')) {
                ns += tok_.text;
                advance();
            }
            g_.name_space = ns;
        } else if (d == "%fixed") {
            long n = number();
            // Stored unchecked, as are the %expect counts; comparing them with the terminal list
            // is left to analyse().
            g_.fixed.push_back({static_cast<int>(n), word()});
        } else if (d == "%expect") {
            if (tok_.kind != Tok::Ident) lex_.fail("expected a count name after %expect", line);
            std::string what = tok_.text;
            advance();
            g_.expect[what] = number();
        } else if (d == "%class") {
            if (tok_.kind != Tok::Ident) lex_.fail("expected a nonterminal after %class", line);
            // Creates the entry if the name is new, so %class may stand before the rule it refers
            // to.
            int nt = nonterminal(tok_.text, line);
            advance();
            g_.nonterminals[nt].symbol_class = static_cast<int>(number());
        } else {
            lex_.fail("unknown directive " + d, line);
        }
    }

    int terminal(const std::string& w, int line) {
        auto it = g_.terminal_by_word.find(w);
        if (it == g_.terminal_by_word.end())
            lex_.fail("\"" + w + "\" is not a terminal word", line);
        return it->second;
    }

    // Returns the index of the name, adding an undefined entry on first mention. Indexes therefore
    // follow the order of first mention, not of definition. The push_back can reallocate
    // g_.nonterminals, so no reference into it may be held across a call.
    int nonterminal(const std::string& name, int line) {
        auto it = g_.nonterminal_by_name.find(name);
        if (it != g_.nonterminal_by_name.end()) return it->second;
        int n = static_cast<int>(g_.nonterminals.size());
        Nonterminal nt;
        nt.name = name;
        nt.line = line;
        g_.nonterminals.push_back(nt);
        g_.nonterminal_by_name[name] = n;
        return n;
    }

    // Actions with the same code and arguments share one index: a second @4 reuses the first,
    // while @4(1) gets its own entry.
    int action(ActionKey key) {
        auto it = g_.action_index.find(key);
        if (it != g_.action_index.end()) return it->second;
        int n = static_cast<int>(g_.actions.size());
        g_.actions.push_back(key);
        g_.action_index[key] = n;
        return n;
    }

    static bool is_nonterminal_name(const std::string& s) {
        return std::islower(static_cast<unsigned char>(s[0])) != 0;
    }

    void rule() {
        // Words in a rule are looked up at once by terminal(), which needs the list in place.
        if (g_.terminals.empty())
            lex_.fail("%terminals must come before the first rule", tok_.line);
        if (!is_nonterminal_name(tok_.text))
            lex_.fail("a rule name must begin with a lower-case letter: " + tok_.text, tok_.line);
        int lhs = nonterminal(tok_.text, tok_.line);
        // This reference is valid only until the next new nonterminal is added. Code after the
        // symbols start being parsed goes through g_.nonterminals[lhs] instead.
        Nonterminal& nt0 = g_.nonterminals[lhs];
        if (nt0.defined) lex_.fail("nonterminal '" + nt0.name + "' is defined twice", tok_.line);
        nt0.defined = true;
        nt0.line = tok_.line;
        advance();
        if (is_punct('<')) {
            advance();
            std::vector<int> phrase;
            while (!is_punct('>')) {
                int line = tok_.line;
                phrase.push_back(terminal(word(), line));
            }
            advance();
            g_.nonterminals[lhs].phrase = phrase;
        }
        expect_punct(':');
        // The alternatives of one rule are appended without interruption, so first_alt and
        // alt_count describe a contiguous range.
        g_.nonterminals[lhs].first_alt = static_cast<int>(g_.alternatives.size());
        for (;;) {
            Alternative alt;
            alt.lhs = lhs;
            alt.line = tok_.line;
            // An alternative that ends at once, as after the bar in "stmts : stmt stmts | ;",
            // keeps an empty symbol list and stands for the empty derivation.
            while (!is_punct('|') && !is_punct(';')) {
                // Caught here so that the message names the unfinished rule; symbol() would report
                // just an unexpected empty token.
                if (tok_.kind == Tok::End)
                    lex_.fail("rule '" + g_.nonterminals[lhs].name + "' lacks its ';'", alt.line);
                alt.symbols.push_back(symbol());
            }
            g_.alternatives.push_back(alt);
            g_.nonterminals[lhs].alt_count++;
            bool more = is_punct('|');
            // Consumes the '|' or the ';', which is why the kind of separator is remembered first.
            advance();
            if (!more) break;
        }
    }

    Symbol symbol() {
        int line = tok_.line;
        if (tok_.kind == Tok::Word) return {Symbol::Terminal, terminal(word(), line)};
        if (tok_.kind == Tok::Ident) {
            std::string name = tok_.text;
            advance();
            if (is_nonterminal_name(name)) return {Symbol::Nonterminal, nonterminal(name, line)};
            return {Symbol::Terminal, terminal(name, line)};
        }
        if (is_punct('@')) {
            advance();
            ActionKey key;
            key.code = static_cast<int>(number());
            // The code is later stored in an unsigned 16-bit table, and the arguments below in
            // signed 16-bit ones.
            if (key.code < 1 || key.code > 65535) lex_.fail("action code out of range", line);
            if (is_punct('(')) {
                advance();
                while (!is_punct(')')) {
                    long v = number();
                    if (v < -32768 || v > 32767)
                        lex_.fail("action argument out of the 16-bit range", line);
                    key.args.push_back(static_cast<int>(v));
                    // The comma is consumed if present but not demanded, so @20(0 1) reads like
                    // @20(0,1). Empty parentheses give the same key as no parentheses.
                    if (is_punct(',')) advance();
                }
                advance();
            }
            if (key.args.size() > 10) lex_.fail("an action takes at most 10 arguments", line);
            return {Symbol::Action, action(key)};
        }
        lex_.fail("unexpected '" + tok_.text + "' in a rule", line);
    }

    Lexer lex_;
    const FileLoader& load_;
    Grammar g_;
    Tok tok_;
};

}  // namespace

void read_terminals(const std::string& text, const std::string& source, Grammar& g) {
    Lexer lex(text, source);
    g.terminals.clear();
    g.terminal_by_word.clear();
    for (Tok t = lex.next(); t.kind != Tok::End; t = lex.next()) {
        if (t.kind != Tok::Word)
            lex.fail("expected a quoted terminal word, found '" + t.text + "'", t.line);
        // The upper limit comes from the emitted word table, where one byte in front of the
        // characters holds the length.
        if (t.text.empty() || t.text.size() > 255)
            lex.fail("a terminal word needs 1 to 255 characters", t.line);
        if (g.terminal_by_word.count(t.text))
            lex.fail("terminal \"" + t.text + "\" is listed twice", t.line);
        g.terminals.push_back(t.text);
        // The size is read after the push, so numbering starts at 1: the first word is terminal 1
        // and sits at terminals[0]. Users of a terminal number must subtract one to reach its
        // word.
        g.terminal_by_word[t.text] = static_cast<int>(g.terminals.size());
    }
    if (g.terminals.empty()) lex.fail("no terminal words", 1);
}

Grammar read_grammar(const std::string& text, const std::string& source, const FileLoader& load) {
    // The temporary Reader refers to text and load without copying them; both live until run() has
    // returned the Grammar.
    return Reader(text, source, load).run();
}

}  // namespace llgen
