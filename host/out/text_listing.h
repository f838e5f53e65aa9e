// The aligned text listing of a table: BY line, titles, aligned columns
// (wrapped into panels with the row-label columns repeated when the table is
// wider than the line), footnotes.
#pragma once

#include <string>
#include <string_view>

namespace host::out {

class Table;

struct ListingOptions {
    int line_size = 100;  // characters per line
};

constexpr int kColumnGap = 2;

// Display width of UTF-8 text (one position per code point).
int text_width(std::string_view s);

// A text centred in the line.
std::string centred(std::string_view s, int line_size);

std::string render_listing(const Table& t, const ListingOptions& opt);

// The line that introduces a BY group: the text centred between dashes.
std::string render_by_line(std::string_view by_text, int line_size);

}  // namespace host::out
