// Record handles: a declared list of fields, each receiving one variable's
// value of the current observation when the record is loaded. A record stays
// usable after its declaration is closed, until it is released.
#pragma once

#include <cstdint>
#include <vector>

#include "common/host/abi/records_data.h"

namespace host::data {

class DataSet;
struct Variable;

class Record {
  public:
    Record(DataSet* ds, int32_t capacity);
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    HostRecordHandle handle{};

    // Declares a field: the value of variable `var` (1-based) goes to `storage`
    // when given, else to the record's buffer at `offset`. Kind 4 is the
    // formatted text (left-justified, blank-padded to `length`); any other
    // kind the stored value (a double, or the text blank-padded to `length`).
    // Non-zero when the variable does not exist or the field is malformed.
    int32_t declare(int32_t var, int64_t offset, void* storage, int32_t length, int32_t kind);
    void close() { closed_ = true; }
    bool closed() const { return closed_; }
    // Copies the current observation into the fields; `buffer` (when not
    // null) replaces the record's buffer for offset fields. Non-zero when no
    // observation is current.
    int32_t load(void* buffer);

    DataSet* data_set() const { return ds_; }
    size_t field_count() const { return fields_.size(); }
    static Record* from_handle(const void* handle);

  private:
    struct Field {
        const Variable* v;
        int32_t var;
        int64_t offset;
        void* storage;
        int32_t length;
        int32_t kind;
        int32_t number_bytes;  // bytes of a stored numeric value to copy; 0 otherwise
    };
    DataSet* ds_;
    int32_t capacity_;
    bool closed_ = false;
    std::vector<Field> fields_;
    std::vector<char> own_;
};

}  // namespace host::data
