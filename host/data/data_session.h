// The data side of a run and of its steps: libraries (WORK is the --data
// directory, more from --lib NAME=DIR, all read-only), the output directory,
// the last data set used, and per step the data sets, records and output
// data sets handed to the modules.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/data/csv_load.h"
#include "host/data/data_set.h"
#include "host/data/diagnostic.h"
#include "host/data/output_data_set.h"
#include "host/data/records.h"
#include "host/data/safe_open.h"

namespace host::data {

inline constexpr const char* kWorkLibrary = "WORK";

// Splits "lib.member" or "member" (library WORK). False when either part is
// not a valid name.
bool split_data_set_name(std::string_view text, std::string* lib, std::string* member);

class DataSession {
  public:
    // Throws DataError when a directory cannot be opened, a library name is
    // invalid, or the output directory is a data directory.
    DataSession(const std::string& data_dir, const std::string& out_dir,
                const std::vector<std::pair<std::string, std::string>>& libs = {},
                CsvLimits limits = {});

    // The directory of a library (upper-case name); throws when undefined.
    const Directory& library(std::string_view name, std::string_view option) const;
    const Directory& out_directory() const { return out_; }
    const CsvLimits& limits() const { return limits_; }

    // The last input data set opened ("" when none): the default DATA=.
    const std::string& last_used() const { return last_used_; }
    void set_last_used(std::string name) { last_used_ = std::move(name); }

  private:
    std::map<std::string, Directory> libs_;
    Directory out_;
    CsvLimits limits_;
    std::string last_used_;
};

class StepData {
  public:
    explicit StepData(DataSession& session) : session_(session) {}
    ~StepData();
    StepData(const StepData&) = delete;
    StepData& operator=(const StepData&) = delete;

    // Opens an input data set by its (one- or two-level) name; an empty name
    // means the last data set used. Throws DataError naming `option`.
    DataSet& open_input(std::string_view name, std::string_view option);
    // Creates an output data set in the output directory. Throws DataError.
    OutputDataSet& create_output(std::string_view name, std::string_view option);
    Record& open_record(DataSet& ds, int32_t fields);

    // Temporary data sets: written like output data sets but kept in memory;
    // once opened for reading the same handle reads them as input data sets.
    OutputDataSet& create_temporary(std::string_view name);
    // Opens a temporary data set for reading (or replaces what it reads by
    // `rows` when given). Null when the handle is not a temporary data set.
    DataSet* read_temporary(const void* handle, std::unique_ptr<DataSet> rows = nullptr);
    bool release_temporary(const void* handle);

    // A data set the host made itself (a view): kept until released or the
    // step ends.
    DataSet& adopt(std::unique_ptr<DataSet> ds);
    bool release_input(const void* handle);
    // Releases a record handle; false when it is not one of this step's.
    bool release_record(const void* handle);

    // Ends the step: commits every output data set when `ok`, else removes
    // their temporary files. Returns false (and the diagnostics) when a
    // commit failed. With `keep_defined` (a failed step whose procedure
    // ended it with a BY group's data or model status) the data sets whose
    // variables were defined are committed all the same, each with a
    // warning naming it and `status`.
    bool finish(bool ok, std::vector<Diagnostic>* errors, bool keep_defined = false, int32_t status = 0);
    // Whether a step that ended with `status` keeps its defined data sets:
    // a BY group's data or model status (above the warning, below 1000)
    // leaves the other groups' rows sound; a memory failure (1016, and every
    // status from 1000 on) or a failed host request (120) does not.
    static bool keeps_defined_outputs(int32_t status);

    const std::vector<std::unique_ptr<DataSet>>& inputs() const { return inputs_; }
    const std::vector<std::unique_ptr<OutputDataSet>>& outputs() const { return outputs_; }

  private:
    DataSession& session_;
    std::vector<std::unique_ptr<DataSet>> inputs_;
    std::vector<std::unique_ptr<OutputDataSet>> outputs_;
    std::vector<std::unique_ptr<Record>> records_;
    struct Temporary {
        std::unique_ptr<OutputDataSet> writer;  // owns the handle modules hold
        std::unique_ptr<DataSet> reader;
    };
    std::vector<Temporary> temporaries_;
    bool finished_ = false;
};

}  // namespace host::data
