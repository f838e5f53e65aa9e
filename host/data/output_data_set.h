// Output data sets: variables attached from an input data set or bound to
// the caller's value cells, one row per gather, written as CSV to
// OUT/<name>.csv through a temporary file that is renamed when the step
// ends well (a failed step leaves no file). A companion "<name>.csv.meta"
// keeps types, lengths, formats and labels so the data read back exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/host/abi/records_data.h"
#include "host/data/data_set.h"
#include "host/data/diagnostic.h"
#include "host/data/safe_open.h"

namespace host::data {

class OutputDataSet {
  public:
    // `dir` may be null: rows are then kept only in memory (text()).
    OutputDataSet(std::string member, const Directory* dir);
    ~OutputDataSet();
    OutputDataSet(const OutputDataSet&) = delete;
    OutputDataSet& operator=(const OutputDataSet&) = delete;

    HostDataSet handle{};       // what modules see as the data set
    HostRecordHandle record{};  // the output record of the definitions and rows

    // Starts the definitions (room for `count` variables; `flags` bit 0x20
    // asks for unique names: a variable whose name is taken gets a number
    // added to it; without that bit it replaces the variable of its name).
    // Once the variables are defined, later calls leave them as they are.
    int32_t begin(int32_t count, int32_t flags);
    // Variables of `in`: the listed 1-based numbers, or the first `count`.
    int32_t attach(DataSet* in, const int32_t* list, int32_t count);
    // A new variable bound to `location` (a double, or text of the variable's
    // length). kHostStatusRenamed when its name had to change.
    int32_t add_variable(const HostVarDescriptor* d, const void* location);
    // Ends the definitions and opens the temporary file. Non-zero on failure (*err set).
    int32_t end_variables(Diagnostic* err);
    // Appends one row from the bound cells and the attached variables.
    int32_t gather_row();
    // At step end: flush and rename (ok) or remove the temporary file.
    bool commit(Diagnostic* err);
    void abort();

    const std::string& member() const { return member_; }
    bool defined() const { return defined_; }
    int64_t rows() const { return rows_; }
    int32_t var_count() const { return int32_t(vars_.size()); }
    // Descriptor of output variable n (1-based): the final names.
    HostVarDescriptor* descriptor(int32_t n);
    // The CSV text written so far (in-memory data sets only).
    const std::string& text() const { return buf_; }
    // The sidecar text: types, lengths, formats and labels.
    std::string meta_text() const;
    // An in-memory data set read back as an input data set (exactly: numbers
    // are written in their shortest exact form). Null for file data sets.
    std::unique_ptr<DataSet> to_data_set() const;

    static OutputDataSet* from_handle(const void* h);
    static OutputDataSet* from_record(const void* h);

  private:
    struct OutVar {
        std::unique_ptr<Variable> meta;
        DataSet* src = nullptr;
        int32_t src_var = 0;
        const void* location = nullptr;
    };
    int32_t add(std::unique_ptr<Variable> v, DataSet* src, int32_t src_var, const void* loc);
    bool flush(Diagnostic* err);
    std::string temp_name(std::string_view ext) const;

    std::string member_;
    const Directory* dir_;
    std::vector<OutVar> vars_;
    bool unique_ = false;
    bool defining_ = false;
    bool defined_ = false;
    bool failed_ = false;
    int64_t rows_ = 0;
    int fd_ = -1;
    std::string buf_;
    std::string error_;
};

// Appends a CSV field holding `text`, quoted with doubled inner quotes.
void append_quoted(std::string_view text, std::string& out);

}  // namespace host::data
