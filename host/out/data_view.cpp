// Data-set views; see data_view.h.
#include "host/out/data_view.h"

#include <cctype>
#include <algorithm>
#include <charconv>
#include <cmath>

#include "host/out/number_format.h"
#include "host/out/table_model.h"
#include "host/text/missing_value.h"

namespace host::out {
namespace {

// A tiny cursor over the option text.
struct Cursor {
    // The cursor is a view and an index, cheap to copy. The parser tries each form on a copy, so a
    // failed attempt leaves the starting position intact for the next form.
    std::string_view s;
    std::size_t i = 0;
    void blanks() {
        while (i < s.size() && s[i] == ' ') ++i;
    }
    // Matches without regard to case, but only the option text is lowered, so `word` must be given
    // in lower case. No word boundary is required after the match. On failure the blanks stay
    // skipped and nothing else is consumed.
    bool literal(std::string_view word) {
        blanks();
        // The index does not pass the end of the text, so this unsigned subtraction cannot wrap.
        if (s.size() - i < word.size()) return false;
        for (std::size_t k = 0; k < word.size(); ++k)
            if (std::tolower(static_cast<unsigned char>(s[i + k])) != word[k]) return false;
        i += word.size();
        return true;
    }
    bool name(std::string* out) {
        blanks();
        std::size_t start = i;
        if (i < s.size() && (std::isalpha(static_cast<unsigned char>(s[i])) || s[i] == '_'))
            ++i;
        else
            return false;
        while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
        // Names run to 32 characters; a longer one is refused, not cut. The cursor has already
        // moved by then, so the caller must drop it.
        if (i - start > 32) return false;
        *out = std::string(s.substr(start, i - start));
        return true;
    }
    bool integer(long long* out) {
        blanks();
        std::size_t start = i;
        if (i < s.size() && s[i] == '-') ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        // from_chars reports a lone "-" as invalid and a number too large for long long as out of
        // range; both fail the test below. A leading "+" is not consumed and fails as well.
        auto r = std::from_chars(s.data() + start, s.data() + i, *out);
        return r.ec == std::errc() && r.ptr == s.data() + i && i > start;
    }
    bool done() {
        blanks();
        return i == s.size();
    }
};

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// *out is reset to "all rows" first and replaced only when a whole form has parsed, so after a
// failure it holds that default and the caller must go by the return value. *error is written only
// on failure.
bool parse_view_option(std::string_view text, ViewOption* out, std::string* error) {
    *out = ViewOption{};
    Cursor c{text};
    if (c.done()) return true;
    Cursor w = c;
    // Once "where=(" has matched, the text is committed to this form: a later mismatch gives its
    // specific message instead of trying the other forms.
    if (w.literal("where") && w.literal("=") && w.literal("(")) {
        ViewOption o;
        o.kind = ViewOption::Kind::kWhere;
        if (!w.name(&o.column)) {
            *error = "a variable name must follow \"where=(\"";
            return false;
        }
        if (!w.literal("=") || !w.integer(&o.value) || !w.literal(")") || !w.done()) {
            *error = "expected where=(NAME = INTEGER)";
            return false;
        }
        *out = o;
        return true;
    }
    Cursor k = c;
    if (k.literal("order") && k.literal("=") && k.literal("(")) {
        ViewOption o;
        o.kind = ViewOption::Kind::kOrder;
        // "descending" can be the keyword or the column's own name, so a second name decides. In
        // "order=(DESCENDING AGE)" AGE follows, so k moves past the keyword and reads AGE as the
        // column; in "order=(descending)" nothing follows, and k stays put to read "descending" as
        // the column.
        Cursor d = k;
        std::string word;
        if (d.name(&word) && iequals_ascii(word, "descending")) {
            Cursor after = d;
            std::string next;
            // The comma operator puts both assignments under the if; the flag and the cursor must
            // change together.
            if (after.name(&next)) o.descending = true, k = d;
        }
        if (!k.name(&o.column) || !k.literal(")") || !k.done()) {
            *error = "expected order=(NAME) or order=(DESCENDING NAME)";
            return false;
        }
        *out = o;
        return true;
    }
    Cursor r = c;
    ViewOption o;
    o.kind = ViewOption::Kind::kRange;
    if (r.literal("firstobs") && r.literal("=") && r.integer(&o.firstobs) && r.literal("obs") &&
        r.literal("=") && r.integer(&o.obs) && r.done()) {
        // An obs below firstobs is accepted here and selects no rows later.
        if (o.firstobs < 1 || o.obs < 0) {
            *error = "firstobs must be at least 1 and obs not negative";
            return false;
        }
        *out = o;
        return true;
    }
    *error = "only where=(NAME = INTEGER), firstobs=N obs=M and order=([DESCENDING] NAME) are accepted";
    return false;
}

// Fills *rows with 0-based row numbers. The column checks come before the first push, so a false
// return leaves *rows empty.
bool select_rows(const Table& t, const ViewOption& opt, std::vector<std::size_t>* rows,
                 std::string* error) {
    rows->clear();
    const std::size_t n = t.row_count();
    switch (opt.kind) {
        case ViewOption::Kind::kAll:
            for (std::size_t r = 0; r < n; ++r) rows->push_back(r);
            return true;
        case ViewOption::Kind::kRange: {
            // Observations are 1-based and obs is inclusive: firstobs=3 obs=10 on a table of 5
            // rows gives last = 5 and the row numbers 2, 3 and 4. The count is made signed so that
            // both sides of min have one type.
            auto last = std::min<long long>(opt.obs, static_cast<long long>(n));
            for (long long r = opt.firstobs; r <= last; ++r)
                rows->push_back(static_cast<std::size_t>(r - 1));
            return true;
        }
        case ViewOption::Kind::kOrder: {
            int col = t.column_index(opt.column);
            // The test for a negative index must come first, since the second half indexes the
            // columns with it.
            if (col < 0 || !t.columns[static_cast<std::size_t>(col)].numeric()) {
                *error = "the table has no numeric column " + opt.column;
                return false;
            }
            // The keys are read once per row, so the sort compares plain doubles instead of going
            // back to the table for each comparison.
            std::vector<double> key(n);
            for (std::size_t r = 0; r < n; ++r) {
                key[r] = t.numeric_value(static_cast<std::size_t>(col), r);
                rows->push_back(r);
            }
            // Missing values sort below every number.
            auto less = [&](std::size_t a, std::size_t b) {
                // NaN is grouped with the missing values because a NaN compared with < would break
                // the strict ordering the sort relies on. Two missing keys count as equal and keep
                // their table order.
                const bool ma = is_missing(key[a]) || std::isnan(key[a]), mb = is_missing(key[b]) || std::isnan(key[b]);
                if (ma || mb) return ma && !mb;
                return key[a] < key[b];
            };
            // Descending swaps the arguments instead of reversing the result, so ties still stay
            // in table order; missing values then come last.
            if (opt.descending)
                std::stable_sort(rows->begin(), rows->end(), [&](std::size_t a, std::size_t b) { return less(b, a); });
            else
                std::stable_sort(rows->begin(), rows->end(), less);
            return true;
        }
        case ViewOption::Kind::kWhere: {
            int col = t.column_index(opt.column);
            if (col < 0 || !t.columns[static_cast<std::size_t>(col)].numeric()) {
                *error = "the table has no numeric column " + opt.column;
                return false;
            }
            for (std::size_t r = 0; r < n; ++r) {
                double v = t.numeric_value(static_cast<std::size_t>(col), r);
                // NaN equals nothing and needs no test of its own. The comparison is exact, so 2.5
                // does not match 2.
                if (!is_missing(v) && v == static_cast<double>(opt.value)) rows->push_back(r);
            }
            return true;
        }
    }
    return false;
}

namespace {

// Copies a column's description without its cells. A descriptive field added to Column must be
// added here too, or copied tables lose it.
Column empty_like(const Column& c) {
    Column d;
    d.name = c.name;
    d.label = c.label;
    d.template_column = c.template_column;
    d.kind = c.kind;
    d.width = c.width;
    d.format = c.format;
    d.hidden = c.hidden;
    d.justify = c.justify;
    d.attributes = c.attributes;
    return d;
}

// Appends to the storage that matches from.kind, so `to` must be of the same kind, and of the same
// width for characters. The row number is not checked.
void copy_cell(const Column& from, std::size_t r, Column& to) {
    switch (from.kind) {
        case CellKind::kInt32:
            to.ints.push_back(from.ints[r]);
            break;
        case CellKind::kDouble:
            to.doubles.push_back(from.doubles[r]);
            break;
        case CellKind::kChars:
            // Character cells lie end to end in one string, each `width` long: with width 8, row 2
            // starts at offset 16.
            to.chars.append(from.chars, r * static_cast<std::size_t>(from.width),
                            static_cast<std::size_t>(from.width));
            break;
        case CellKind::kHostString:
            to.texts.push_back(from.texts[r]);
            break;
    }
}

// Appends one filler cell, so that the column stays as long as its neighbours.
void blank_cell(Column& to) {
    switch (to.kind) {
        case CellKind::kInt32:
            to.ints.push_back(0);
            break;
        case CellKind::kDouble:
            to.doubles.push_back(host::text::missingValue('.'));
            break;
        case CellKind::kChars:
            to.chars.append(static_cast<std::size_t>(to.width), ' ');
            break;
        case CellKind::kHostString:
            to.texts.emplace_back();
            break;
    }
}

// Copies one cell of another table into a column of possibly another kind.
void convert_cell(const Table& src, std::size_t col, std::size_t r, Column& to) {
    const Column& from = src.columns[col];
    // Equal kinds copy the stored cell unchanged. Character columns must also agree in width,
    // because a cell of another length would shift the rows after it.
    if (from.kind == to.kind && (to.kind != CellKind::kChars || from.width == to.width)) {
        copy_cell(from, r, to);
        return;
    }
    if (to.numeric()) {
        // A NaN becomes the ordinary missing value in a double column; an integer column drops the
        // fraction, so 2.7 is stored as 2.
        double v = src.numeric_value(col, r);
        if (to.kind == CellKind::kDouble)
            to.doubles.push_back(std::isnan(v) ? host::text::missingValue('.') : v);
        else
            to.ints.push_back(std::isfinite(v) ? static_cast<std::int32_t>(v) : 0);
        return;
    }
    std::string s = src.cell_text(col, r);
    if (to.kind == CellKind::kHostString) {
        to.texts.push_back(s);
    } else {
        // Cuts or pads to the column's width: at width 4, "ABCDE" becomes "ABCD" and "AB" gains
        // two blanks.
        s.resize(static_cast<std::size_t>(to.width), ' ');
        to.chars += s;
    }
}

}  // namespace

// Rows come out in the order given, and a number listed twice is copied twice. Each must be below
// the table's row count.
std::shared_ptr<Table> copy_rows(const Table& t, const std::vector<std::size_t>& rows) {
    auto out = std::make_shared<Table>();
    out->name = t.name;
    out->label = t.label;
    out->by_line = t.by_line;
    out->template_path = t.template_path;
    out->attributes = t.attributes;
    out->tmpl = t.tmpl;
    for (const Column& c : t.columns) {
        Column d = empty_like(c);
        for (std::size_t r : rows) copy_cell(c, r, d);
        out->columns.push_back(std::move(d));
    }
    out->set_row_count(rows.size());
    return out;
}

// Starts from a full copy of `a`, then appends b's rows column by column. Columns found only in
// `b` are dropped. The result is a new table, so `a` and `b` may be the same one.
std::shared_ptr<Table> concatenate(const Table& a, const Table& b, std::string name) {
    std::vector<std::size_t> all;
    for (std::size_t r = 0; r < a.row_count(); ++r) all.push_back(r);
    auto out = copy_rows(a, all);
    out->name = std::move(name);
    for (Column& c : out->columns) {
        int j = b.column_index(c.name);
        for (std::size_t r = 0; r < b.row_count(); ++r) {
            if (j < 0)
                blank_cell(c);
            else
                convert_cell(b, static_cast<std::size_t>(j), r, c);
        }
    }
    // Replaces the count copy_rows set, which covered a's rows only.
    out->set_row_count(a.row_count() + b.row_count());
    return out;
}

}  // namespace host::out
