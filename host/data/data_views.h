// Data sets made by the host itself: built column by column (for views of
// published tables), and views restricted by data-set options.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/data/data_set.h"

namespace host::data {

// Builds a data set by columns. Throws DataError for a bad or repeated name,
// or columns of different lengths.
class DataSetBuilder {
  public:
    explicit DataSetBuilder(std::string member);
    DataSetBuilder& numeric(std::string name, std::vector<double> values, std::string label = {});
    DataSetBuilder& text(std::string name, const std::vector<std::string>& values,
                         std::string label = {});
    std::unique_ptr<DataSet> finish();

  private:
    Variable& add(std::string name, std::string label, int64_t rows);
    std::unique_ptr<DataSet> ds_;
    int64_t rows_ = -1;
};

// A copy of `src` restricted by data-set options: "firstobs=N" (the first
// observation, 1-based), "obs=N" (the last one), "where=(NAME = VALUE)"
// (VALUE a number or a quoted text). Throws DataError for options it does
// not know.
std::unique_ptr<DataSet> make_view(const DataSet& src, std::string_view options);

}  // namespace host::data
