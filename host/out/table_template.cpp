// Table template parser; see table_template.h for the language.
#include "host/out/table_template.h"

#include <cctype>
#include <charconv>

#include "host/out/table_model.h"
#include "host/out/template_lexer.h"

namespace host::out {
namespace {

// Builds a TableTemplate from template text. Each line is tokenized and handled by its first word;
// a column line goes to parse_column, which checks its settings one by one with the small value
// parsers. The first bad line ends the parse: the helpers say only what is wrong, and
// parse_table_template adds the source name and line number. The result is reset at the start and
// filled line by line, so after a failure it holds what came before the bad line.
bool parse_int(std::string_view s, int lo, int hi, int* out) {
    int v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parse_yes_no(std::string_view s, bool* out) {
    if (iequals(s, "yes") || s == "1") {
        *out = true;
        return true;
    }
    if (iequals(s, "no") || s == "0") {
        *out = false;
        return true;
    }
    return false;
}

// toks[0] is the keyword itself, toks[1] the bare column name, and the rest must be key=value
// pairs. A setting given twice keeps its last value.
bool parse_column(const std::vector<TemplateToken>& toks, TemplateColumn* col, std::string* why) {
    if (toks.size() < 2 || !toks[1].key.empty()) {
        *why = "'column' needs a column name";
        return false;
    }
    col->name = toks[1].value;
    for (std::size_t k = 2; k < toks.size(); ++k) {
        const TemplateToken& t = toks[k];
        if (t.key.empty()) {
            *why = "unexpected '" + t.value + "' in 'column " + col->name + "'";
            return false;
        }
        if (iequals(t.key, "format")) {
            col->format = parse_format(t.value);
            if (!col->format) {
                *why = "format '" + t.value + "' of column " + col->name + " is not a known format";
                return false;
            }
        } else if (iequals(t.key, "header")) {
            col->header = t.value;
        } else if (iequals(t.key, "width")) {
            if (!parse_int(t.value, 1, kMaxFormatWidth, &col->width)) {
                *why = "width of column " + col->name + " must be 1 to 64";
                return false;
            }
        } else if (iequals(t.key, "just")) {
            // The length test comes first because just="" arrives as an empty value, which must
            // not be indexed. The letter is then stored in lower case.
            if (t.value.size() != 1 ||
                std::string_view("lrcLRC").find(t.value[0]) == std::string_view::npos) {
                *why = "just of column " + col->name + " must be l, r or c";
                return false;
            }
            col->justify = static_cast<char>(std::tolower(static_cast<unsigned char>(t.value[0])));
        } else if (iequals(t.key, "print")) {
            bool b = true;
            if (!parse_yes_no(t.value, &b)) {
                *why = "print of column " + col->name + " must be yes or no";
                return false;
            }
            // Stays unset when no print setting is given; column_hidden hides only on an explicit
            // no.
            col->print = b;
        } else {
            *why = "unknown column setting '" + t.key + "'";
            return false;
        }
    }
    return true;
}

}  // namespace

// With two entries of the same name the first wins. The pointer goes into `columns` and is lost
// when that vector grows or is replaced.
const TemplateColumn* TableTemplate::find(std::string_view column_name) const {
    for (const TemplateColumn& c : columns)
        if (iequals(c.name, column_name)) return &c;
    return nullptr;
}

bool parse_table_template(std::string_view text, std::string_view where, TableTemplate* out,
                          std::string* error) {
    *out = TableTemplate{};
    auto lines = split_lines(text);
    std::vector<TemplateToken> toks;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string why;
        auto fail = [&](const std::string& msg) {
            *error = std::string(where) + ":" + std::to_string(n + 1) + ": " + msg;
            return false;
        };
        if (!tokenize_template_line(lines[n], &toks, &why)) return fail(why);
        // Blank and comment-only lines give no tokens but still count in the line numbers of
        // messages.
        if (toks.empty()) continue;
        const TemplateToken& head = toks[0];
        if (!head.key.empty() || head.quoted) return fail("a line must start with a keyword");
        if (iequals(head.value, "column")) {
            TemplateColumn col;
            if (!parse_column(toks, &col, &why)) return fail(why);
            out->columns.push_back(std::move(col));
        } else if (iequals(head.value, "title") || iequals(head.value, "footnote")) {
            // A second title replaces the first, while each footnote line adds one.
            if (toks.size() != 2 || !toks[1].key.empty())
                return fail("'" + head.value + "' takes one quoted text");
            (iequals(head.value, "title") ? out->title : out->footnotes.emplace_back()) =
                toks[1].value;
        } else if (iequals(head.value, "id")) {
            // Several id lines add up. The names are not checked against any column here;
            // Table::id_columns skips those it cannot match.
            if (toks.size() < 2) return fail("'id' needs at least one column name");
            for (std::size_t k = 1; k < toks.size(); ++k) {
                if (!toks[k].key.empty()) return fail("'id' takes column names only");
                out->id_columns.push_back(toks[k].value);
            }
        } else {
            return fail("unknown keyword '" + head.value + "'");
        }
    }
    return true;
}

}  // namespace host::out
