// HTML rendering; see html_report.h.
#include "host/out/html_report.h"

#include "host/out/table_model.h"

namespace host::out {
namespace {

// The sheet is written into the page itself, because the policy set in html_page_begin allows
// inline styles and no external ones. Class names must match those written by render_table_html,
// such as "n" for right-justified cells.
constexpr std::string_view kStyle =
    R"(body{font-family:"DejaVu Sans",Arial,sans-serif;margin:24px;color:#111;background:#fff}
h1.proc{font-size:1.15em;text-align:center;margin:28px 0 8px}
div.by{margin:22px 0 6px;padding:4px 8px;background:#eef2f7;border-left:4px solid #4a6fa5;font-weight:bold}
section.output{margin:14px 0 22px;overflow-x:auto}
section.group{margin:8px 0;padding-left:4px}
h2.group{font-size:1em;color:#345;margin:18px 0 4px}
table.result{border-collapse:collapse;margin:0 auto;font-size:0.9em}
p.title{font-weight:bold;text-align:center;margin:6px 0;position:sticky;left:0}
table.result th{background:#e8ecf2;border:1px solid #b8c2cf;padding:3px 8px;font-weight:bold}
table.result td{border:1px solid #d3d9e1;padding:2px 8px;white-space:pre-wrap}
table.result td.n{text-align:right;font-variant-numeric:tabular-nums;white-space:pre}
table.result td.c{text-align:center}
p.footnote{font-size:0.85em;text-align:center;margin:4px 0}
p.text{margin:4px 0;white-space:pre-wrap}
figure.graph{margin:16px auto;text-align:center}
figure.graph figcaption{font-size:0.85em;color:#333}
)";

}  // namespace

// Works in one pass over the input, so the "&" of an inserted entity is not escaped again: a<b
// becomes a&lt;b. Both quote characters are covered, which makes the result usable inside
// attribute values too.
std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // Newline is kept as well as tab. The cast matters where char is signed: bytes of
                // 0x80 and above would be negative there, and UTF-8 text would be dropped.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') break;
                out += c;
        }
    }
    return out;
}

// Builds one section holding by line, titles, table and footnotes. Text from the table goes
// through html_escape, while the markup around it is added raw. A table without rows still gets
// its header and an empty body.
std::string render_table_html(const Table& t) {
    std::string h;
    h += "<section class=\"output\">\n";
    if (!t.by_line.empty()) h += "<div class=\"by\">" + html_escape(t.by_line) + "</div>\n";
    // The titles stand above the table rather than in a caption: a caption is
    // as wide as its table, so it wraps over a narrow table and scrolls out of
    // sight with a wide one. Sticky, they stay in view while the table scrolls.
    auto titles = t.titles();
    if (!titles.empty()) {
        h += "<p class=\"title\">";
        for (std::size_t i = 0; i < titles.size(); ++i) {
            if (i > 0) h += "<br>";
            h += html_escape(titles[i]);
        }
        h += "</p>\n";
    }
    h += "<table class=\"result\">\n";
    // Header and body both walk this list, so they agree in number and order of cells. It holds
    // original column indexes: with column 1 of three hidden it is 0, 2, and the second cell shown
    // reads column 2.
    std::vector<std::size_t> visible;
    for (std::size_t i = 0; i < t.columns.size(); ++i)
        if (!t.column_hidden(t.columns[i])) visible.push_back(i);
    h += "<thead><tr>";
    for (std::size_t i : visible)
        h += "<th scope=\"col\">" + html_escape(t.effective_header(t.columns[i])) + "</th>";
    h += "</tr></thead>\n<tbody>\n";
    for (std::size_t r = 0; r < t.row_count(); ++r) {
        h += "<tr>";
        for (std::size_t i : visible) {
            char j = t.effective_justify(t.columns[i]);
            // Right justification selects class "n" and centring "c"; any other value leaves a
            // plain cell.
            h += j == 'r' ? "<td class=\"n\">" : j == 'c' ? "<td class=\"c\">" : "<td>";
            h += html_escape(t.cell_text(i, r));
            h += "</td>";
        }
        h += "</tr>\n";
    }
    h += "</tbody>\n</table>\n";
    for (const std::string& n : t.footnotes())
        h += "<p class=\"footnote\">" + html_escape(n) + "</p>\n";
    h += "</section>\n";
    return h;
}

// Leaves the body element open. The caller appends the fragments and finishes with html_page_end.
std::string html_page_begin(std::string_view title) {
    std::string h = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Everything is blocked except inline styles and images embedded as data, so a script, a
    // linked style sheet or a remote image added to the page would not load.
    h += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
         "'unsafe-inline'; img-src data:\">\n";
    h += "<title>" + html_escape(title) + "</title>\n<style>\n";
    h += kStyle;
    h += "</style>\n</head>\n<body>\n";
    return h;
}

std::string html_page_end() { return "</body>\n</html>\n"; }

}  // namespace host::out
