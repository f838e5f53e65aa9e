// Helpers shared by the numeric library's tests: reference tables and one
// relative/absolute comparison.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ovr::numeric::testing {

// A reference table read from tests/data (paths relative to the test's working
// directory, the library folder). Numeric cells only; the header names the columns.
struct ReferenceTable {
    std::vector<std::string> columns;
    std::vector<std::map<std::string, double>> rows;
};

inline ReferenceTable read_reference(const std::string& name) {
    ReferenceTable table;
    std::ifstream in("tests/data/" + name);
    EXPECT_TRUE(in.good()) << "cannot open tests/data/" << name;
    std::string line;
    auto split = [](const std::string& s) {
        std::vector<std::string> cells;
        std::stringstream ss(s);
        std::string cell;
        while (std::getline(ss, cell, ',')) {
            if (!cell.empty() && cell.front() == '"') cell = cell.substr(1, cell.size() - 2);
            cells.push_back(cell);
        }
        return cells;
    };
    if (!std::getline(in, line)) return table;
    table.columns = split(line);
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const auto cells = split(line);
        std::map<std::string, double> row;
        for (std::size_t i = 0; i < cells.size() && i < table.columns.size(); ++i) {
            row[table.columns[i]] = std::strtod(cells[i].c_str(), nullptr);
        }
        table.rows.push_back(row);
    }
    EXPECT_FALSE(table.rows.empty()) << name << " holds no rows";
    return table;
}

// |actual - expected| <= rel * |expected| + abs.
inline ::testing::AssertionResult near_rel(double actual, double expected, double rel,
                                           double abs = 0.0) {
    const double err = std::fabs(actual - expected);
    if (err <= rel * std::fabs(expected) + abs) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << std::setprecision(17) << "actual " << actual << " expected " << expected << " (error "
           << err << ", relative " << err / std::fabs(expected) << ")";
}

}  // namespace ovr::numeric::testing
