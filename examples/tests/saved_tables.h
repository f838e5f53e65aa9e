// Reading the tables and references of the example tests: CSV files as the
// host writes them (a header row, quoted texts with doubled quotes, numbers
// in their shortest exact form).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace examples_test {

using Row = std::vector<std::string>;

inline std::vector<Row> read_csv(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        Row row;
        std::string cell;
        bool quoted = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                row.push_back(cell);
                cell.clear();
            } else {
                cell += c;
            }
        }
        row.push_back(cell);
        rows.push_back(row);
    }
    return rows;
}

inline std::string trim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    return s;
}

// A saved table: its cells by column name.
struct Table {
    std::vector<std::string> columns;
    std::vector<Row> rows;
    bool exists = false;

    int col(const std::string& name) const {
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (columns[i] == name) return int(i);
        return -1;
    }
    // The trimmed cell, or "<none>" when the row or the column is missing.
    std::string cell(std::size_t row, const std::string& name) const {
        const int c = col(name);
        return c < 0 || row >= rows.size() ? std::string("<none>") : trim(rows[row][std::size_t(c)]);
    }
};

inline Table load_table(const std::filesystem::path& p) {
    Table t;
    if (!std::filesystem::exists(p)) return t;
    std::vector<Row> all = read_csv(p);
    if (all.empty()) return t;
    t.exists = true;
    t.columns = all.front();
    t.rows.assign(all.begin() + 1, all.end());
    return t;
}

// Reference values (model, quantity, name) -> value of the given files.
inline std::map<std::string, double> load_references(const std::vector<std::filesystem::path>& files) {
    std::map<std::string, double> ref;
    for (const auto& p : files) {
        std::vector<Row> all = read_csv(p);
        for (std::size_t i = 1; i < all.size(); ++i)
            if (all[i].size() >= 4 && all[i][3] != "NA") ref[all[i][0] + "|" + all[i][1] + "|" + all[i][2]] = std::stod(all[i][3]);
    }
    return ref;
}

// One reference value (NaN, after reporting it, when the file has none).
inline double reference_value(const std::map<std::string, double>& all, const std::string& model,
                              const std::string& quantity, const std::string& name) {
    const auto it = all.find(model + "|" + quantity + "|" + name);
    if (it == all.end()) {
        ADD_FAILURE() << "no reference value " << model << " " << quantity << " " << name;
        return std::nan("");
    }
    return it->second;
}

// One reference value of a reference file, the file read once per process.
inline double reference_in(const std::filesystem::path& file, const std::string& model, const std::string& quantity,
                           const std::string& name = "") {
    static std::map<std::string, std::map<std::string, double>> files;
    auto it = files.find(file.string());
    if (it == files.end()) it = files.emplace(file.string(), load_references({file})).first;
    return reference_value(it->second, model, quantity, name);
}

// A fit whose ConvergenceStatus reports convergence and whose FitStatistics
// lead with -2 log L within `tolerance` of `want`.
inline void expect_converged_fit(const Table& convergence, const Table& fit, double want, double tolerance) {
    ASSERT_TRUE(convergence.exists) << "no ConvergenceStatus";
    EXPECT_EQ(convergence.cell(0, "Status"), "0") << convergence.cell(0, "Reason");
    ASSERT_TRUE(fit.exists) << "no FitStatistics";
    EXPECT_EQ(fit.cell(0, "Descr"), "-2 Log Likelihood");
    const std::string value = fit.cell(0, "Value");
    ASSERT_NE(value, "<none>");
    EXPECT_LT(std::fabs(std::stod(value) - want), tolerance);
}

// |got - want| / |want|.
inline double relative_difference(double got, double want) {
    return std::fabs(got - want) / std::max(std::fabs(want), 1e-300);
}

// A table saved by step `step` of a run whose output folder is `out`.
inline Table step_table(const std::filesystem::path& out, int step, const std::string& name) {
    return load_table(out / ("s" + std::to_string(step) + "_" + name + ".csv"));
}

// A saved table's numeric cell; NaN for a missing or empty one.
inline double table_number(const Table& t, std::size_t row, const std::string& column) {
    const std::string cell = t.cell(row, column);
    return cell == "<none>" || cell.empty() || cell == "." ? std::nan("") : std::stod(cell);
}

// The file names of the tables a run saved in its output folder.
inline std::set<std::string> saved_table_names(const std::filesystem::path& out) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out))
        if (e.path().extension() == ".csv" && e.path().filename().string().rfind("s", 0) == 0)
            names.insert(e.path().filename().string());
    return names;
}

// A cell that is a whole number in C syntax.
inline bool number_cell(const std::string& s, double* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size();
}

// Every table saved in `got` equals the same table saved in `want`: texts
// exactly, numbers within `tolerance` relative (0: bitwise). Only the
// tables whose names contain one of `only`, when it is given.
inline void expect_same_saved_tables(const std::filesystem::path& want, const std::filesystem::path& got,
                                     double tolerance, const std::vector<std::string>& only = {},
                                     bool same_names = true) {
    const std::set<std::string> names = saved_table_names(want);
    if (same_names) {
        ASSERT_EQ(names, saved_table_names(got));
    }
    for (const std::string& name : names) {
        if (!only.empty() && std::none_of(only.begin(), only.end(), [&](const std::string& o) {
                return name.find(o) != std::string::npos;
            }))
            continue;
        const auto a = read_csv(want / name);
        const auto b = read_csv(got / name);
        ASSERT_EQ(a.size(), b.size()) << name;
        for (std::size_t r = 0; r < a.size(); ++r) {
            ASSERT_EQ(a[r].size(), b[r].size()) << name << " row " << r;
            for (std::size_t c = 0; c < a[r].size(); ++c) {
                double x = 0, y = 0;
                if (tolerance > 0 && number_cell(a[r][c], &x) && number_cell(b[r][c], &y)) {
                    const double scale = std::max(1.0, std::fabs(x));
                    EXPECT_LE(std::fabs(x - y), tolerance * scale)
                        << name << " row " << r << " column " << c << ": " << a[r][c] << " vs " << b[r][c];
                } else {
                    EXPECT_EQ(a[r][c], b[r][c]) << name << " row " << r << " column " << c;
                }
            }
        }
    }
}

// How often `what` stands in `text` (overlapping places counted).
inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// True when the listing holds `lines` as consecutive lines (each as
// centred, surrounding blanks ignored): a table's title lines.
inline bool listing_has_lines(const std::string& listing, const std::vector<std::string>& lines) {
    std::vector<std::string> all;
    std::size_t start = 0;
    while (start <= listing.size()) {
        const std::size_t end = std::min(listing.find('\n', start), listing.size());
        all.push_back(trim(listing.substr(start, end - start)));
        start = end + 1;
    }
    for (std::size_t i = 0; i + lines.size() <= all.size(); ++i)
        if (std::equal(lines.begin(), lines.end(), all.begin() + std::ptrdiff_t(i))) return true;
    return false;
}

// A table of a report's HTML as the reader sees it: the headers of the
// columns it prints and the cells of its rows (HTML entities left as they
// stand).
struct HtmlTable {
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    bool exists = false;
};

// The `occurrence`-th table (from 0) of the report whose first title line is
// `title`.
inline HtmlTable html_table(const std::string& html, const std::string& title, int occurrence = 0) {
    HtmlTable t;
    auto cells = [&](const std::string& part, const std::string& open) {
        std::vector<std::string> out;
        for (std::size_t at = part.find(open); at != std::string::npos; at = part.find(open, at)) {
            const std::size_t begin = part.find('>', at) + 1, end = part.find("</", begin);
            out.push_back(part.substr(begin, end - begin));
            at = end;
        }
        return out;
    };
    const std::string mark = "<p class=\"title\">";
    for (std::size_t at = html.find(mark); at != std::string::npos; at = html.find(mark, at + 1)) {
        const std::size_t begin = at + mark.size();
        const std::size_t end = std::min(html.find("<br>", begin), html.find("</p>", begin));
        if (html.compare(begin, end - begin, title) != 0 || occurrence-- > 0) continue;
        const std::size_t head = html.find("<thead>", end), body = html.find("<tbody>", end),
                          stop = html.find("</tbody>", end);
        if (head == std::string::npos || body == std::string::npos || stop == std::string::npos) return t;
        t.headers = cells(html.substr(head, body - head), "<th scope");
        const std::string rows = html.substr(body, stop - body);
        for (std::size_t r = rows.find("<tr>"); r != std::string::npos; r = rows.find("<tr>", r + 1))
            t.rows.push_back(cells(rows.substr(r, rows.find("</tr>", r) - r), "<td"));
        t.exists = true;
        return t;
    }
    return t;
}

}  // namespace examples_test
