// Reordering the observations of a data set by keys (stable; missing values
// first, DESCENDING keys reversed), and copying a range of them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/data/by_groups.h"
#include "host/data/data_set.h"

namespace host::data {

// Sorts the rows in place. Keys name 1-based variables; false when a key
// names no variable (nothing changes then).
bool sort_rows(DataSet& ds, const std::vector<ByKey>& keys);

// A new data set with the same variables and rows [first, first + count)
// (cut to the rows that exist).
std::unique_ptr<DataSet> copy_rows(const DataSet& ds, int64_t first, int64_t count);

}  // namespace host::data
