// Data-set views of published tables: the rows that an option text selects,
// "where=(NAME = INTEGER)" or "firstobs=N obs=M", or every row in the order
// of a numeric column, "order=(NAME)" or "order=(DESCENDING NAME)" (the
// record sort of the data-set services: missing values first when ascending,
// ties kept in table order). No other text is accepted.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace host::out {

class Table;

struct ViewOption {
    enum class Kind { kAll, kWhere, kRange, kOrder } kind = Kind::kAll;
    std::string column;      // kWhere, kOrder
    bool descending = false; // kOrder
    long long value = 0;     // kWhere
    long long firstobs = 1;  // kRange, 1-based
    long long obs = 0;       // kRange, last observation (inclusive)
};

// Parses an option text; an empty text selects every row. False with a
// reason for anything else.
bool parse_view_option(std::string_view text, ViewOption* out, std::string* error);

struct DataView {
    std::shared_ptr<const Table> table;
    std::vector<std::size_t> rows;
};

// The rows of `t` the option selects. False when the where column does not
// exist or is not numeric.
bool select_rows(const Table& t, const ViewOption& opt, std::vector<std::size_t>* rows,
                 std::string* error);

// A copy of the selected rows (for graphs drawn over a view).
std::shared_ptr<Table> copy_rows(const Table& t, const std::vector<std::size_t>& rows);

// The rows of `a` followed by those of `b`, with a's columns; b's columns are
// matched by name and cells missing from b are missing values or blanks.
std::shared_ptr<Table> concatenate(const Table& a, const Table& b, std::string name);

}  // namespace host::out
