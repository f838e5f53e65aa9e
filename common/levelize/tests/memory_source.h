// An in-memory data set behind the callbacks of a levelization context, for the
// tests and the benchmark: columns of numbers or texts, each with an optional
// format, and the letter protocol of the observation-values callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/levelize/column_access.h"
#include "common/levelize/level_context.h"

namespace ovr::levelize::testing {

using FormatFn = std::string (*)(double value);

struct MemColumn {
    std::string name;
    std::string label;
    bool numeric = true;
    int32_t length = 8;
    std::vector<double> numbers;
    std::vector<std::string> texts;
    FormatFn format = nullptr;  // numeric: a format of its own (else the default)
    HostVarDescriptor desc{};
};

class MemorySource {
  public:
    int32_t addNumeric(const std::string& name, std::vector<double> values,
                       FormatFn format = nullptr);
    int32_t addText(const std::string& name, std::vector<std::string> values, int32_t length);
    MemColumn& column(int32_t c) { return *columns_[size_t(c)]; }
    HostVarDescriptor* var(int32_t c) { return &columns_[size_t(c)]->desc; }
    int64_t rows() const;

    // Binds the context's callbacks to this source. Class and continuous
    // variables come from the model's entries (matched by descriptor); responses,
    // weights and FREQ from the context's entries.
    void attach(LevelContext* ctx);

    // The formatted text of a numeric value by the column's format: the default
    // is the shortest decimal form, right-aligned in the width.
    std::string formatNumber(int32_t column, double value, int32_t width) const;
    std::string formatText(const std::string& value, int32_t width) const;
    int32_t columnOf(const HostVarDescriptor* var) const;

    int64_t row = -1;
    int32_t failFormatAfter = -1;  // the formatter fails from this call on (>= 0)
    // From this call on (>= 0) the formatter ends the step through exitStep.
    int32_t exitFormatAfter = -1;
    void (*exitStep)(int32_t status) = nullptr;
    std::atomic<int64_t> formatCalls{0};
    // Column access for the block reads of the level-table pass (attach sets it
    // in the context; a test may clear it to take the observation callbacks).
    ColumnAccess access;

  private:
    std::vector<std::unique_ptr<MemColumn>> columns_;
    std::pair<MemorySource*, LevelContext*> formatState_{};
};

// The default numeric format: integers without decimals, otherwise up to 12
// significant digits.
std::string default_number_text(double value);

}  // namespace ovr::levelize::testing
