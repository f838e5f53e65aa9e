// Line tokens of the template languages.
#include "host/out/template_lexer.h"

#include <cctype>

namespace host::out {
namespace {

// Cuts template text into lines and a line into tokens with one left-to-right scan. split_lines
// returns views into the caller's text, which must outlive them, while tokens own copies.
// read_quoted shares the scan index: it is called on the opening quote and on success leaves the
// index just past the closing one. A backslash escapes only a quote or another backslash and is
// otherwise kept.
bool read_quoted(std::string_view line, std::size_t& i, std::string* out, std::string* error) {
    ++i;  // opening quote
    while (i < line.size()) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
            out->push_back(line[i + 1]);
            i += 2;
            continue;
        }
        if (c == '"') {
            ++i;
            return true;
        }
        out->push_back(c);
        ++i;
    }
    *error = "unterminated string";
    return false;
}

bool is_word_char(char c) {
    return !std::isspace(static_cast<unsigned char>(c)) && c != '=' && c != '"' && c != '#';
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The <= lets a trailing newline give a last empty line: "a\n" yields "a" and "", and empty
    // text yields one empty line.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = (nl == std::string_view::npos) ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

bool tokenize_template_line(std::string_view line, std::vector<TemplateToken>* out,
                            std::string* error) {
    out->clear();
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (c == '#') break;
        TemplateToken t;
        if (c == '"') {
            if (!read_quoted(line, i, &t.value, error)) return false;
            t.quoted = true;
        } else {
            std::size_t start = i;
            while (i < line.size() && is_word_char(line[i])) ++i;
            // Only '=' gets here with no word before it; let through, it would make a pair with an
            // empty key, which callers read as a positional token.
            if (i == start) {
                *error = "unexpected '" + std::string(1, c) + "'";
                return false;
            }
            t.value = std::string(line.substr(start, i - start));
        }
        // The '=' must touch both sides: width=10 is a pair, but in "width =10" the '=' is
        // reported as unexpected, and "width= 10" has no value.
        if (i < line.size() && line[i] == '=') {
            ++i;
            t.key = std::move(t.value);
            t.value.clear();
            t.quoted = false;
            // A quoted value may be empty, so header="" passes where a bare header= fails.
            if (i < line.size() && line[i] == '"') {
                if (!read_quoted(line, i, &t.value, error)) return false;
                t.quoted = true;
            } else {
                std::size_t start = i;
                while (i < line.size() && is_word_char(line[i])) ++i;
                if (i == start) {
                    *error = "'" + t.key + "=' has no value";
                    return false;
                }
                t.value = std::string(line.substr(start, i - start));
            }
        }
        out->push_back(std::move(t));
    }
    return true;
}

}  // namespace host::out
