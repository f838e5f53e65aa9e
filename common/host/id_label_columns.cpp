/*
 * Picks the usable variables as columns, copies a group's values into memory and then hands them
 * out one row at a time. read_group packs numeric cells and fixed-width text cells into two flat
 * arrays, in column order within each observation; set_row finds a row by multiplying its index by
 * the per-row totals gathered in the constructor. Until read_group has run, set_row yields missing
 * or blank cells.
 */
#include "common/host/id_label_columns.h"

#include <algorithm>

#include "common/host/abi/records_data.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/data_set_reading.h"
#include "common/host/float_utils.h"

namespace ovr {

IdLabelColumns::IdLabelColumns(HostDataSet* data, const int32_t* vars, int32_t count, int32_t max_columns)
    : data_(data) {
    if (data == nullptr || vars == nullptr) return;
    // The limit counts accepted columns, and skipped variables leave no gap in the L numbers.
    for (int32_t k = 0; k < count && int32_t(columns_.size()) < max_columns; ++k) {
        HostVarDescriptor* d = nullptr;
        if (vars[k] < 1 || hostGetVariableDescriptor(data, vars[k], &d) != 0 || d == nullptr) continue;
        IdLabelColumn c;
        c.name = "L" + std::to_string(columns_.size() + 1);
        c.header = d->label != nullptr && d->label_length > 0 ? std::string(d->label, size_t(d->label_length))
                                                              : std::string(d->name, size_t(d->name_length));
        c.variable = vars[k];
        // Width 0 marks a numeric column, so a character variable gets at least 1.
        c.width = d->type == kHostVarCharacter ? std::max(d->length, 1) : 0;
        c.descriptor = d;
        c.text.assign(size_t(c.width) + 1, ' ');
        c.text.back() = '\0';
        if (c.width == 0)
            ++numeric_count_;
        else
            text_bytes_ += c.width;
        columns_.push_back(std::move(c));
    }
}

void IdLabelColumns::read_group(int64_t observations) {
    read_ = 0;
    numbers_.clear();
    texts_.clear();
    if (columns_.empty() || observations <= 0) return;
    hostDataSetRewind(data_, kHostRewindGroup);
    const double missing = missing_value();
    std::vector<char> cell;
    // The count is tested first, so no observation past the limit is consumed.
    while (read_ < observations && next_data_set_observation(data_)) {
        for (const IdLabelColumn& c : columns_) {
            if (c.width == 0) {
                double x = missing;
                if (hostGetNumValue(data_, c.variable, 0, &x) != 0) x = missing;
                numbers_.push_back(x);
            } else {
                // Blanked for each cell so that no text of the previous one can remain.
                cell.assign(size_t(c.width), ' ');
                hostGetCharValue(data_, c.variable, c.width, cell.data());
                texts_.insert(texts_.end(), cell.begin(), cell.end());
            }
        }
        ++read_;
    }
}

void IdLabelColumns::set_row(int64_t k) {
    const bool known = k >= 0 && k < read_;
    // With two numeric columns and text widths 8 and 4, observation 3 starts at number 6 and text
    // byte 36.
    size_t number = known ? size_t(k) * size_t(numeric_count_) : 0;
    size_t text = known ? size_t(k) * size_t(text_bytes_) : 0;
    for (IdLabelColumn& c : columns_) {
        if (c.width == 0) {
            c.number = known ? numbers_[number++] : missing_value();
            continue;
        }
        std::fill(c.text.begin(), c.text.end() - 1, ' ');
        if (known) {
            std::copy(texts_.begin() + int64_t(text), texts_.begin() + int64_t(text) + c.width, c.text.begin());
            text += size_t(c.width);
        }
    }
}

}  // namespace ovr
