// A data set held in memory by column: its variables with their host
// descriptors, its observations, and the cursor of the current pass.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/host/abi/records_data.h"
#include "host/data/by_groups.h"
#include "host/data/formats.h"

namespace host::data {

// Kinds of data-set handles this host hands out.
inline constexpr uint8_t kHandleKindInput = 1;
inline constexpr uint8_t kHandleKindOutput = 2;

enum class VarType : uint8_t { kNumeric = kHostVarNumeric, kCharacter = kHostVarCharacter };

// Character values of one column in one arena (trailing blanks removed).
class CharColumn {
  public:
    void push(std::string_view s) {
        arena_.append(s);
        offsets_.push_back(arena_.size());
    }
    std::string_view at(size_t i) const {
        return {arena_.data() + offsets_[i], size_t(offsets_[i + 1] - offsets_[i])};
    }
    size_t size() const { return offsets_.size() - 1; }
    void clear() {
        arena_.clear();
        offsets_.assign(1, 0);
    }
    void reserve(size_t rows, size_t bytes) {
        offsets_.reserve(rows + 1);
        arena_.reserve(bytes);
    }

  private:
    std::string arena_;
    std::vector<uint64_t> offsets_{0};
};

struct Variable {
    std::string name;
    std::string label;
    VarType type = VarType::kNumeric;
    int32_t length = 8;
    FormatSpec format;             // the format used for formatted values
    bool format_attached = false;  // given by the sidecar (else the default)
    bool integer_valued = false;   // every value is a whole number of at most 8 digits
    // A column read as text although other cells hold numbers: the first row
    // (1-based data row) whose text is not a number, and that text. Row 0
    // when the column is numeric or holds no numbers at all.
    int64_t text_row = 0;
    std::string text_value;
    std::vector<double> num;
    CharColumn chr;

    // The host descriptor; its texts point into this object.
    HostVarDescriptor desc{};
    std::string format_name;

    bool is_numeric() const { return type == VarType::kNumeric; }
    // Width of the default format: 12 numeric, 8 for whole numbers, the length for text.
    int default_width() const;
    // The formatted value of row `row`, left-justified without padding.
    std::string formatted(int64_t row) const;
    // Fills `desc` from the fields above; `number` is 1-based.
    void refresh_descriptor(int32_t number);
};

class DataSet {
  public:
    std::string library = "WORK";
    std::string member;
    std::string file;  // where it came from, for messages
    std::vector<std::unique_ptr<Variable>> vars;
    int64_t nobs = 0;
    int64_t na_cells = 0;  // cells of numeric columns that held NA, read as missing

    HostDataSet handle{};  // what modules see
    Cursor cursor;

    DataSet();
    DataSet(const DataSet&) = delete;
    DataSet& operator=(const DataSet&) = delete;

    int32_t var_count() const { return int32_t(vars.size()); }
    // 1-based number of the variable, 0 when there is none (case ignored).
    int32_t find(std::string_view name) const;
    // 1-based; null when out of range.
    Variable* var(int32_t number) const;
    // "WORK.X" style name for messages.
    std::string display_name() const;
    // Recomputes every descriptor (after variables were added or changed).
    void refresh_descriptors();

    // Value getters at the cursor. False when no observation is current or
    // the variable does not exist.
    bool get_number(int32_t var, double* out) const;
    // The formatted value left-justified, blank-padded to `width` bytes.
    bool get_formatted(int32_t var, int32_t width, char* out) const;
    // The stored text of a character variable (numeric: the formatted value).
    bool get_text(int32_t var, std::string_view* out) const;

    // From a data-set handle given to a module; null when it is not one of ours.
    static DataSet* from_handle(const void* handle);

  private:
    mutable std::string text_scratch_;
};

}  // namespace host::data
