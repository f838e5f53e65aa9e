// The table model; see table_model.h.
#include "host/out/table_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "host/out/table_template.h"

namespace host::out {

// Stores the rows of a table and answers how each title, header and cell is to be shown. Emitting
// a row copies one value from each column's bound buffer to that column's store for its kind; the
// display methods later index those stores by row without a bounds check. Display choices follow
// one precedence: the column's own setting, then its entry in the bound template, then a default
// by cell kind. Names are matched without regard to case.
bool CaseLess::operator()(std::string_view a, std::string_view b) const {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        int x = std::tolower(static_cast<unsigned char>(a[i]));
        int y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Everything that can be refused is checked before the first append, so a false return leaves the
// stores and the row count as they were.
bool Table::emit_row(StringReader reader, std::string* error) {
    for (const Column& c : columns) {
        if (c.buffer == nullptr) {
            *error = "column " + c.name + " has no data buffer";
            return false;
        }
    }
    // Host-string cells are read first so that a bad cell leaves no partial row.
    std::vector<std::string> strings;
    for (const Column& c : columns) {
        if (c.kind != CellKind::kHostString) continue;
        const void* obj = nullptr;
        // The buffer holds a pointer to the string object, not the object itself. A null pointer
        // gives an empty cell without calling the reader.
        std::memcpy(&obj, c.buffer, sizeof obj);
        std::string text;
        if (obj != nullptr && (reader == nullptr || !reader(obj, &text))) {
            *error = "column " + c.name + " does not hold a host string";
            return false;
        }
        strings.push_back(std::move(text));
    }
    // Counts host-string columns only, in the same order as the loop above: with columns double,
    // string, int, string the two texts are strings[0] and strings[1].
    std::size_t s = 0;
    for (Column& c : columns) {
        switch (c.kind) {
            case CellKind::kInt32: {
                std::int32_t v;
                std::memcpy(&v, c.buffer, sizeof v);
                c.ints.push_back(v);
                break;
            }
            case CellKind::kDouble: {
                double v;
                std::memcpy(&v, c.buffer, sizeof v);
                c.doubles.push_back(v);
                break;
            }
            // Exactly width bytes go in, padding included, because cell_text finds row r at offset
            // r * width.
            case CellKind::kChars:
                c.chars.append(static_cast<const char*>(c.buffer),
                               static_cast<std::size_t>(c.width));
                break;
            case CellKind::kHostString:
                c.texts.push_back(std::move(strings[s++]));
                break;
        }
    }
    ++rows_;
    return true;
}

std::vector<std::string> Table::titles() const {
    std::vector<std::string> out;
    auto it = attributes.find("Title");
    if (it != attributes.end() && !it->second.empty()) {
        out.push_back(it->second);
    } else if (tmpl != nullptr && !tmpl->title.empty()) {
        out.push_back(tmpl->title);
    } else if (!label.empty()) {
        out.push_back(label);
    }
    for (const std::string& t : extra_titles)
        if (!t.empty()) out.push_back(t);
    return out;
}

// Template footnotes come first, then attributes whose names start with "Footnote". These follow
// the map's character order, so Footnote10 comes before Footnote2.
std::vector<std::string> Table::footnotes() const {
    std::vector<std::string> out;
    if (tmpl != nullptr) out = tmpl->footnotes;
    for (const auto& [k, v] : attributes)
        if (k.size() >= 8 && iequals(std::string_view(k).substr(0, 8), "Footnote") && !v.empty())
            out.push_back(v);
    return out;
}

std::optional<NumberFormat> Table::effective_format(const Column& c) const {
    if (c.format) return c.format;
    if (tmpl != nullptr) {
        const TemplateColumn* t = tmpl->find(c.name);
        // An entry found by name that sets no format still lets the template column supply one;
        // template_column_of, by contrast, stops at the entry found by name.
        if ((t == nullptr || !t->format) && !c.template_column.empty())
            t = tmpl->find(c.template_column);
        if (t != nullptr && t->format) return t->format;
    }
    // An integer column must get a format here, since cell_text dereferences the result for that
    // kind without testing it.
    if (c.kind == CellKind::kInt32) return NumberFormat{FormatKind::kBest, 8, 0};
    return std::nullopt;  // doubles: 8 significant digits
}

namespace {
const TemplateColumn* template_column_of(const TableTemplate* tmpl, const Column& c) {
    if (tmpl == nullptr) return nullptr;
    const TemplateColumn* t = tmpl->find(c.name);
    if (t == nullptr && !c.template_column.empty()) t = tmpl->find(c.template_column);
    return t;
}
}  // namespace

const TemplateColumn* Table::template_entry(const Column& c) const {
    return template_column_of(tmpl, c);
}

char Table::effective_justify(const Column& c) const {
    if (c.justify != 0) return c.justify;
    const TemplateColumn* t = template_column_of(tmpl, c);
    if (t != nullptr && t->justify != 0) return t->justify;
    return c.numeric() ? 'r' : 'l';
}

std::string Table::effective_header(const Column& c) const {
    if (!c.label.empty()) return c.label;
    const TemplateColumn* t = template_column_of(tmpl, c);
    if (t != nullptr && !t->header.empty()) return t->header;
    return c.name;
}

// Either side can hide a column, but a template's print=yes cannot show one that is hidden on the
// column itself.
bool Table::column_hidden(const Column& c) const {
    if (c.hidden) return true;
    const TemplateColumn* t = template_column_of(tmpl, c);
    return t != nullptr && t->print && !*t->print;
}

int Table::column_index(std::string_view n) const {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (iequals(columns[i].name, n)) return static_cast<int>(i);
    return -1;
}

// Ids from the template keep the template's order; names that match no column, or a hidden one,
// are dropped.
std::vector<std::size_t> Table::id_columns() const {
    std::vector<std::size_t> ids;
    if (tmpl != nullptr && !tmpl->id_columns.empty()) {
        for (const std::string& n : tmpl->id_columns) {
            int i = column_index(n);
            if (i >= 0 && !column_hidden(columns[static_cast<std::size_t>(i)]))
                ids.push_back(static_cast<std::size_t>(i));
        }
        return ids;
    }
    // By default the leading run of columns that are not doubles labels the rows.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (column_hidden(columns[i])) continue;
        if (columns[i].kind == CellKind::kDouble) break;
        ids.push_back(i);
    }
    // With columns kChars, kInt32, kDouble the ids are 0 and 1. If every column qualified,
    // repeating them all would leave nothing to divide among panels, so there are none.
    if (ids.size() == columns.size()) ids.clear();
    return ids;
}

std::string Table::cell_text(std::size_t col, std::size_t row) const {
    const Column& c = columns[col];
    switch (c.kind) {
        case CellKind::kInt32: {
            auto f = effective_format(c);
            return format_number_trimmed(static_cast<double>(c.ints[row]), *f);
        }
        case CellKind::kDouble: {
            double v = c.doubles[row];
            auto f = effective_format(c);
            // A kText format is not applied to doubles, so such a column goes on to the shared
            // decimals like one with no format.
            if (f && f->kind != FormatKind::kText) return format_number_trimmed(v, *f);
            int d = shared_decimals(col);
            if (d >= 0 && !is_missing(v))
                return format_number_trimmed(v,
                                             NumberFormat{FormatKind::kFixed, kMaxFormatWidth, d});
            return format_default_double(v);
        }
        case CellKind::kChars: {
            std::string_view s(c.chars.data() + row * static_cast<std::size_t>(c.width),
                               static_cast<std::size_t>(c.width));
            auto nul = s.find('\0');
            if (nul != std::string_view::npos) s = s.substr(0, nul);
            while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
            // Leading blanks stay only when the column's own justify is 'l'; the default 0 drops
            // them.
            if (c.justify != 'l') {
                while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
            }
            return std::string(s);
        }
        case CellKind::kHostString:
            return c.texts[row];
    }
    return {};
}

// The cache is rebuilt when the number of rows or columns changes. Values overwritten in place
// with both counts unchanged keep the decimals already worked out. -2 marks a column not yet
// computed, as -1 is a valid result.
int Table::shared_decimals(std::size_t col) const {
    constexpr int kDigits = 8;
    if (shared_for_rows_ != rows_ || shared_decimals_.size() != columns.size()) {
        shared_decimals_.assign(columns.size(), -2);
        shared_for_rows_ = rows_;
    }
    int& d = shared_decimals_[col];
    if (d != -2) return d;
    // The largest magnitude fixes the digits before the point; the column
    // shows as many decimals as its cells need within 8 significant digits.
    double largest = 0;
    int needed = 0;
    for (double v : columns[col].doubles) {
        if (is_missing(v)) continue;
        largest = std::max(largest, std::fabs(v));
        std::string s = format_default_double(v);
        if (s.find('E') != std::string::npos) continue;
        auto p = s.find('.');
        if (p != std::string::npos) needed = std::max(needed, static_cast<int>(s.size() - p - 1));
    }
    // No nonzero value was seen: the column is empty, all missing or all zero.
    if (largest == 0) {
        d = 0;
    } else if (largest >= 1e8 || largest < 1e-4) {
        d = -1;
    } else {
        // With a largest magnitude of 12345.5, log10 is about 4.09, giving 5 integer digits and
        // room for 3 decimals; if the cells need up to 6 decimals the column shows 3, if they need
        // 2 it shows 2. Below 1 the leading zero counts as one digit.
        int int_digits = largest < 1 ? 1 : static_cast<int>(std::floor(std::log10(largest))) + 1;
        d = std::min(needed, std::max(0, kDigits - int_digits));
    }
    return d;
}

double Table::numeric_value(std::size_t col, std::size_t row) const {
    const Column& c = columns[col];
    if (c.kind == CellKind::kInt32) return c.ints[row];
    if (c.kind == CellKind::kDouble) return c.doubles[row];
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace host::out
