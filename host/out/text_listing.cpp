// Text listing renderer; see text_listing.h.
#include "host/out/text_listing.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "host/out/table_model.h"
#include "host/out/table_template.h"

namespace host::out {
namespace {

// One visible column as it will be printed. The index is the column's place in the table, which
// differs from its place in the layout vector once a hidden column has been skipped. The width
// counts code points, not bytes.
struct ColumnLayout {
    std::size_t index = 0;
    int width = 0;
    char justify = 'l';
    bool text = false;  // a character column, which may wrap at blanks
    std::string header;
    std::vector<std::string> cells;
};

// The narrowest a wrapped text column is made.
constexpr int kNarrowestWrap = 20;

// `s` cut into lines of at most `width` characters, at blanks where it can
// be and inside a word only when the word alone is wider.
std::vector<std::string> wrap_text(std::string_view s, int width) {
    // The width must be at least 1, or the loop that cuts long words would make no progress. The
    // caller keeps to this: a cell is wider than its column only after narrowing, and narrowing
    // leaves 20 or more.
    std::vector<std::string> lines;
    std::string line;
    auto flush = [&] {
        lines.push_back(line);
        line.clear();
    };
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        std::string_view word = s.substr(i, j - i);
        i = j;
        // Trailing blanks leave an empty word, which ends the loop without adding a line.
        if (word.empty()) break;
        const int need = text_width(word) + (line.empty() ? 0 : 1);
        // The blank before the word counts as well: with width 10, "alpha" (5) and "beta" (4 + 1)
        // fill the line exactly and stay together, while "gamma" (5 + 1) would start a new one.
        if (!line.empty() && text_width(line) + need > width) flush();
        while (text_width(word) > width) {  // a word wider than the column
            if (!line.empty()) flush();
            std::size_t cut = 0;
            // Counts characters while the inner loop takes a lead byte with its continuation
            // bytes, so a UTF-8 character is not split between two lines.
            for (int n = 0; cut < word.size() && n < width; ++n)
                do ++cut;
                while (cut < word.size() && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80);
            lines.emplace_back(word.substr(0, cut));
            word.remove_prefix(cut);
        }
        if (word.empty()) continue;
        if (!line.empty()) line += ' ';
        line.append(word);
    }
    // Empty or blank input still gives one empty line.
    if (!line.empty() || lines.empty()) flush();
    return lines;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// A table wider than the line whose excess one text column could take up:
// that column (the widest such) is narrowed to what the line leaves it, and
// its values wrap, in place of splitting the table into panels.
void narrow_widest_text_column(std::vector<ColumnLayout>& cols, int line_size) {
    // Starts one gap below zero because n columns have n - 1 gaps between them: widths 10 and 5
    // give -2 + 12 + 7 = 17.
    int total = -kColumnGap;
    for (const ColumnLayout& c : cols) total += c.width + kColumnGap;
    if (total <= line_size) return;
    ColumnLayout* widest = nullptr;
    for (ColumnLayout& c : cols)
        if (c.text && c.justify == 'l' && (widest == nullptr || c.width > widest->width)) widest = &c;
    if (widest == nullptr) return;
    const int room = line_size - (total - widest->width);
    // Headers are not wrapped, so the column may not become narrower than its own. On this return
    // the widths stay as they are and make_panels() splits the table.
    if (room < std::max(kNarrowestWrap, text_width(widest->header))) return;
    // A column of single words (names, such as the effect "A*B*C*D") has
    // nothing to wrap at: one wider than the room keeps the column whole,
    // and the table goes into panels, rather than cut every long name.
    bool blanks = false, wider = false;
    // Blanks around a value are left out of both tests: they are no place to break, and
    // wrap_text() drops them anyway.
    for (const std::string& cell : widest->cells) {
        const std::string_view v = trim_blanks(cell);
        blanks = blanks || v.find(' ') != std::string_view::npos;
        wider = wider || text_width(v) > room;
    }
    if (wider && !blanks) return;
    widest->width = room;
}

void put_padded(std::string& line, std::string_view s, int width, char justify) {
    // Text wider than the column gets no padding and is written whole. When centring, an odd blank
    // goes to the right: a pad of 5 becomes 2 and 3.
    int pad = std::max(0, width - text_width(s));
    int left = justify == 'r' ? pad : justify == 'c' ? pad / 2 : 0;
    line.append(static_cast<std::size_t>(left), ' ');
    line.append(s);
    line.append(static_cast<std::size_t>(pad - left), ' ');
}

// Pads right-justified numbers with blanks after the last digit so that the
// decimal points of a column line up (numbers shown in their default form).
void align_decimal_points(std::vector<std::string>& cells) {
    // Characters from the point to the end, so "12.50" gives 3. Values with an exponent, without a
    // point, or with no digit after it give 0.
    auto fraction = [](const std::string& s) -> std::size_t {
        if (s.find('E') != std::string::npos) return 0;
        auto p = s.find('.');
        if (p == std::string::npos || p + 1 == s.size() ||
            !std::isdigit(static_cast<unsigned char>(s[p + 1])))
            return 0;
        return s.size() - p;
    };
    std::size_t widest = 0;
    for (const std::string& s : cells) widest = std::max(widest, fraction(s));
    if (widest == 0) return;
    // With "1.5", "12" and "3.125" the widest fraction is 4, so 2, 4 and 0 blanks are added; right
    // justification then puts the points under each other. Values with an exponent are left alone.
    for (std::string& s : cells) {
        if (s.find('E') != std::string::npos) continue;
        s.append(widest - fraction(s), ' ');
    }
}

void trim_right(std::string& s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
}

std::vector<std::vector<std::size_t>> make_panels(const std::vector<ColumnLayout>& cols,
                                                  const std::vector<std::size_t>& ids,
                                                  int line_size) {
    // The panels hold positions in `cols`, while `ids` holds table column numbers; that is why the
    // search below compares cols[i].index and not i.
    int total = 0;
    for (const ColumnLayout& c : cols) total += c.width + kColumnGap;
    total -= kColumnGap;
    std::vector<std::vector<std::size_t>> panels;
    if (total <= line_size || cols.size() <= 1) {
        std::vector<std::size_t> all;
        for (std::size_t i = 0; i < cols.size(); ++i) all.push_back(i);
        panels.push_back(std::move(all));
        return panels;
    }
    std::vector<std::size_t> id_pos;
    std::vector<std::size_t> rest;
    int id_width = 0;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (std::find(ids.begin(), ids.end(), cols[i].index) != ids.end()) {
            id_pos.push_back(i);
            id_width += cols[i].width + kColumnGap;
        } else {
            rest.push_back(i);
        }
    }
    std::size_t k = 0;
    while (k < rest.size()) {
        std::vector<std::size_t> panel = id_pos;
        int w = id_width;
        do {
            panel.push_back(rest[k]);
            w += cols[rest[k]].width + kColumnGap;
            ++k;
        } while (k < rest.size() && w + cols[rest[k]].width <= line_size);
        panels.push_back(std::move(panel));
    }
    return panels;
}

}  // namespace

int text_width(std::string_view s) {
    // UTF-8 continuation bytes have the form 10xxxxxx; counting the other bytes counts code
    // points, so a two-byte letter adds 1.
    int n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string centred(std::string_view s, int line_size) {
    // A text of 5 in a line of 20 gets 15 / 2 = 7 blanks in front. A text longer than the line
    // gets none and is not cut.
    int pad = std::max(0, (line_size - text_width(s)) / 2);
    return std::string(static_cast<std::size_t>(pad), ' ') + std::string(s);
}

std::string render_by_line(std::string_view by_text, int line_size) {
    std::string mid = " " + std::string(by_text) + " ";
    // At least 3 dashes stand on each side, even if the line then runs over. For a text of 11 in a
    // line of 40, 40 - 13 = 27 dashes split into 13 and 14.
    int dashes = std::max(6, line_size - text_width(mid));
    int left = dashes / 2;
    return std::string(static_cast<std::size_t>(left), '-') + mid +
           std::string(static_cast<std::size_t>(dashes - left), '-');
}

std::string render_listing(const Table& t, const ListingOptions& opt) {
    std::string out;
    const int ls = std::max(20, opt.line_size);
    if (!t.by_line.empty()) out += render_by_line(t.by_line, ls) + "\n\n";
    for (const std::string& title : t.titles()) out += centred(title, ls) + "\n";
    out += "\n";

    std::vector<ColumnLayout> cols;
    const std::size_t rows = t.row_count();
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        const Column& c = t.columns[i];
        if (t.column_hidden(c)) continue;
        ColumnLayout L;
        L.index = i;
        L.header = t.effective_header(c);
        L.justify = t.effective_justify(c);
        L.width = text_width(L.header);
        if (const TemplateColumn* tc = t.template_entry(c)) L.width = std::max(L.width, tc->width);
        L.cells.reserve(rows);
        for (std::size_t r = 0; r < rows; ++r) L.cells.push_back(t.cell_text(i, r));
        // Must come before the width is measured, since it lengthens the cells. A column with a
        // format keeps its text as formatted.
        if (c.kind == CellKind::kDouble && !t.effective_format(c)) align_decimal_points(L.cells);
        // From here on no cell is wider than its column; narrowing alone can change that, so the
        // wrapping below concerns just the narrowed column.
        for (const std::string& cell : L.cells) L.width = std::max(L.width, text_width(cell));
        L.text = c.kind == CellKind::kChars;
        cols.push_back(std::move(L));
    }
    if (cols.empty()) return out;
    // Must run before make_panels(), which splits by the final widths.
    narrow_widest_text_column(cols, ls);

    auto panels = make_panels(cols, t.id_columns(), ls);
    // One indent for every panel: the widest panel is centred.
    int widest = 0;
    for (const auto& panel : panels) {
        int block = -kColumnGap;
        for (std::size_t j : panel) block += cols[j].width + kColumnGap;
        widest = std::max(widest, block);
    }
    const std::string indent(static_cast<std::size_t>(std::max(0, (ls - widest) / 2)), ' ');
    for (std::size_t p = 0; p < panels.size(); ++p) {
        const auto& panel = panels[p];
        std::string line = indent;
        for (std::size_t k = 0; k < panel.size(); ++k) {
            const ColumnLayout& c = cols[panel[k]];
            if (k > 0) line.append(kColumnGap, ' ');
            put_padded(line, c.header, c.width, c.justify == 'c' ? 'c' : c.justify);
        }
        trim_right(line);
        out += line + "\n";
        for (std::size_t r = 0; r < rows; ++r) {
            // A row takes as many lines as its most wrapped value.
            std::vector<std::vector<std::string>> parts(panel.size());
            std::size_t height = 1;
            for (std::size_t k = 0; k < panel.size(); ++k) {
                const ColumnLayout& c = cols[panel[k]];
                // A cell that fits is kept as it is, because wrap_text() would drop its leading
                // and doubled blanks.
                if (text_width(c.cells[r]) > c.width)
                    parts[k] = wrap_text(c.cells[r], c.width);
                else
                    parts[k] = {c.cells[r]};
                height = std::max(height, parts[k].size());
            }
            for (std::size_t h = 0; h < height; ++h) {
                line = indent;
                for (std::size_t k = 0; k < panel.size(); ++k) {
                    const ColumnLayout& c = cols[panel[k]];
                    if (k > 0) line.append(kColumnGap, ' ');
                    // A cell with fewer lines than the row is filled with blanks, which keeps the
                    // columns to its right in place.
                    put_padded(line, h < parts[k].size() ? parts[k][h] : std::string(), c.width, c.justify);
                }
                trim_right(line);
                out += line + "\n";
            }
        }
        out += "\n";
    }
    auto notes = t.footnotes();
    if (!notes.empty()) {
        for (const std::string& n : notes) out += n + "\n";
        out += "\n";
    }
    return out;
}

}  // namespace host::out
