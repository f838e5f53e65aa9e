// The cursor of a pass over a data set, and its BY groups: runs of equal
// BY values, checked for order unless NOTSORTED is given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/data/diagnostic.h"

namespace host::data {

class DataSet;

struct ByKey {
    int32_t var = 0;  // 1-based variable number
    bool descending = false;
};

class Cursor {
  public:
    // BY variables of the pass; resets the pass to before the first group.
    void set_by(std::vector<ByKey> keys, bool notsorted);
    const std::vector<ByKey>& by() const { return keys_; }
    bool notsorted() const { return notsorted_; }

    // Makes the next BY group current (without BY variables: the whole data
    // set, once). False at the end, or on unsorted data (then *error is set).
    bool next_group(const DataSet& ds, Diagnostic* error);
    // Back to before the first group.
    void restart() {
        started_ = false;
        group_number_ = 0;
    }
    // The whole data set as one pass (option data sets, direct reads).
    void whole(int64_t nobs) {
        group_start_ = 0;
        group_end_ = nobs;
        row_ = -1;
    }
    // Before the first observation of the current group.
    void rewind_group() { row_ = group_start_ - 1; }
    // Advances within the group; false at its end (no observation current then).
    bool next_row() {
        if (row_ + 1 < group_end_) {
            ++row_;
            return true;
        }
        row_ = group_end_;
        return false;
    }
    bool has_current() const { return row_ >= group_start_ && row_ < group_end_; }
    int64_t row() const { return row_; }
    int64_t group_start() const { return group_start_; }
    int64_t group_end() const { return group_end_; }
    int64_t group_number() const { return group_number_; }

    // "x=1 g=A" for the current group's first observation ("" without BY).
    std::string by_values_text(const DataSet& ds) const;

  private:
    std::vector<ByKey> keys_;
    bool notsorted_ = false;
    bool started_ = false;
    int64_t group_number_ = 0;
    int64_t group_start_ = 0;
    int64_t group_end_ = 0;
    int64_t row_ = -1;
};

// Three-way comparison of rows a and b on the keys, ignoring direction:
// returns the raw sign and, through *key, the index of the first differing key.
int compare_rows(const DataSet& ds, const std::vector<ByKey>& keys, int64_t a, int64_t b,
                 size_t* key);

}  // namespace host::data
