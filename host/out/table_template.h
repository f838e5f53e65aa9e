// Table templates: optional host files that set titles, column formats,
// headers, widths and the columns repeated in every panel of a wide table.
//
//   # Covariance parameter estimates
//   title "Covariance Parameter Estimates"
//   column Estimate format=10.4
//   column ProbZ format=PROB6.4 header="Pr > Z"
//   column Subject width=10 just=l
//   column Hidden print=no
//   id CovParm Subject
//   footnote "Estimates are REML."
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/out/number_format.h"

namespace host::out {

struct TemplateColumn {
    std::string name;
    std::optional<NumberFormat> format;
    std::string header;
    int width = 0;     // minimum display width
    char justify = 0;  // 'l', 'r', 'c'
    std::optional<bool> print;
};

struct TableTemplate {
    std::string path;
    std::string title;
    std::vector<std::string> footnotes;
    std::vector<TemplateColumn> columns;
    std::vector<std::string> id_columns;

    const TemplateColumn* find(std::string_view column_name) const;
};

// Parses template text. On failure returns false and sets `error` to
// "<where>:<line>: <what is wrong>".
bool parse_table_template(std::string_view text, std::string_view where, TableTemplate* out,
                          std::string* error);

}  // namespace host::out
