// Columns of small tables for the renderer tests: doubles, 32-bit integers,
// and texts blank-padded to a width.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/out/table_model.h"

namespace host::out::test_columns {

inline Column double_column(const std::string& name, const std::vector<double>& v) {
    Column c;
    c.name = name;
    c.kind = CellKind::kDouble;
    c.doubles = v;
    return c;
}

inline Column int_column(const std::string& name, const std::vector<int32_t>& v) {
    Column c;
    c.name = name;
    c.kind = CellKind::kInt32;
    c.ints = v;
    return c;
}

inline Column text_column(const std::string& name, int width, const std::vector<std::string>& cells) {
    Column c;
    c.name = name;
    c.kind = CellKind::kChars;
    c.width = width;
    for (std::string s : cells) {
        s.resize(static_cast<std::size_t>(width), ' ');
        c.chars += s;
    }
    return c;
}

}  // namespace host::out::test_columns
