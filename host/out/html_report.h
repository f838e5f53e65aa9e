// HTML rendering: escaping, one table as an HTML fragment, and the page
// around the fragments (static CSS, no scripts).
#pragma once

#include <string>
#include <string_view>

namespace host::out {

class Table;

// Escapes &, <, >, " and ' and drops control characters other than tab.
std::string html_escape(std::string_view s);

std::string render_table_html(const Table& t);
std::string html_page_begin(std::string_view title);
std::string html_page_end();

}  // namespace host::out
