// The ID statement's variables as label columns of a graphics data object:
// "L1", "L2", ... headed by each variable's label (its name without one),
// numeric or text as the variable is, and their values read back from the
// BY group's observations so that each row of the object carries those of
// its own observation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HostDataSet;
struct HostVarDescriptor;

namespace ovr {

struct IdLabelColumn {
    std::string name;    // "L1", ...
    std::string header;  // the variable's label, else its name
    int32_t variable = 0;
    int32_t width = 0;   // 0 numeric, else the text width
    HostVarDescriptor* descriptor = nullptr;
    double number = 0;       // the cell of the row being emitted
    std::vector<char> text;  // width + 1 bytes, blank-filled
};

class IdLabelColumns {
  public:
    // The first `max_columns` of the `count` variables numbered `vars` that
    // the data set holds.
    IdLabelColumns(HostDataSet* data, const int32_t* vars, int32_t count, int32_t max_columns);
    std::vector<IdLabelColumn>& columns() { return columns_; }
    bool empty() const { return columns_.empty(); }
    // Reads the values of the group's first `observations` observations
    // from the group's start (fewer when the group ends before).
    void read_group(int64_t observations);
    // The cells of observation `k` of the group (0-based); missing or blank
    // for one that was not read.
    void set_row(int64_t k);

  private:
    HostDataSet* data_;
    std::vector<IdLabelColumn> columns_;
    int64_t read_ = 0;
    std::vector<double> numbers_;  // observation by observation, the numeric columns
    std::vector<char> texts_;      // observation by observation, the text columns
    int32_t numeric_count_ = 0, text_bytes_ = 0;
};

}  // namespace ovr
