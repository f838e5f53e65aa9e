// The table model: columns bound to caller buffers, rows copied from those
// buffers at emit time, attributes, and the formats each cell is shown with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/out/number_format.h"

namespace host::out {

struct TableTemplate;
struct TemplateColumn;

enum class CellKind : std::uint8_t {
    kInt32,       // a 32-bit integer buffer
    kDouble,      // a double buffer
    kChars,       // a character field of a fixed width
    kHostString,  // a buffer holding a host string object; its text is copied
};

// Reads the text of a host string object; false when the object is not one.
using StringReader = bool (*)(const void* object, std::string* out);

struct CaseLess {
    bool operator()(std::string_view a, std::string_view b) const;
};
bool iequals(std::string_view a, std::string_view b);

struct Column {
    std::string name;
    std::string label;            // header; the name when empty
    std::string template_column;  // the template's column this one follows
    CellKind kind = CellKind::kDouble;
    int width = 0;  // character width of kChars
    const void* buffer = nullptr;
    std::optional<NumberFormat> format;  // set on the column itself
    bool hidden = false;                 // prt=0
    char justify = 0;                    // 'l', 'r', 'c' or 0 for the kind's default
    std::map<std::string, std::string, CaseLess> attributes;

    // Stored cells (one vector used, by kind).
    std::vector<std::int32_t> ints;
    std::vector<double> doubles;
    std::string chars;               // kChars: width bytes per row
    std::vector<std::string> texts;  // kHostString

    bool numeric() const { return kind == CellKind::kInt32 || kind == CellKind::kDouble; }
    std::string header() const { return label.empty() ? name : label; }
};

class Table {
  public:
    std::string name;
    std::string label;
    std::string by_line;
    std::string template_path;
    std::vector<Column> columns;
    std::map<std::string, std::string, CaseLess> attributes;
    std::vector<std::string> extra_titles;  // from title objects at publish
    const TableTemplate* tmpl = nullptr;    // bound template (may be null)

    std::size_t row_count() const { return rows_; }

    // Copies every bound buffer into a new row. Strings of host-string
    // columns are read with `reader`. False (and no row) when a buffer is
    // missing or a host-string cell is not a string object.
    bool emit_row(StringReader reader, std::string* error);

    // Appends a row of already-made values (tests, benchmarks, views).
    void append_int(std::size_t col, std::int32_t v) { columns[col].ints.push_back(v); }

    // The title lines: "Title" attribute, then the template's title, then
    // the label; plus any title objects.
    std::vector<std::string> titles() const;
    std::vector<std::string> footnotes() const;

    // The text of one cell as the table shows it (not padded).
    std::string cell_text(std::size_t col, std::size_t row) const;
    // The format a numeric column uses: column, then template, then default.
    std::optional<NumberFormat> effective_format(const Column& c) const;
    char effective_justify(const Column& c) const;
    std::string effective_header(const Column& c) const;
    bool column_hidden(const Column& c) const;
    // The template's entry for a column (by name, then template column).
    const TemplateColumn* template_entry(const Column& c) const;
    // Columns repeated at the left of every panel of a wrapped listing.
    std::vector<std::size_t> id_columns() const;
    int column_index(std::string_view name) const;
    // A numeric value of a cell (NaN for text), for graphs and views.
    double numeric_value(std::size_t col, std::size_t row) const;
    void set_row_count(std::size_t n) { rows_ = n; }

  private:
    // Decimals shared by the cells of a double column shown without a format
    // (-1: each cell in its own default form); computed once per column.
    int shared_decimals(std::size_t col) const;

    std::size_t rows_ = 0;
    mutable std::vector<int> shared_decimals_;
    mutable std::size_t shared_for_rows_ = static_cast<std::size_t>(-1);
};

}  // namespace host::out
