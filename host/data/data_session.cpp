/*
 * Resolves data set names to directories and owns what a step reads and writes. The session opens
 * its directories once and then remembers the last input used; each step's data borrows that
 * session and must not outlive it. Inputs, outputs, records and temporaries are held through
 * pointers, so that their handles keep their addresses as the lists grow, and release calls find
 * an object by comparing handle addresses. Finishing the step decides whether each output is
 * committed or aborted.
 */
#include "host/data/data_session.h"

#include <algorithm>

#include "host/data/names.h"

namespace host::data {

// Splits at the first dot. The library is put in upper case but the member keeps its spelling:
// "mylib.Sales" gives MYLIB and Sales. Both results are written even when the answer is false.
bool split_data_set_name(std::string_view text, std::string* lib, std::string* member) {
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
        *lib = kWorkLibrary;
        *member = std::string(text);
    } else {
        *lib = upper_name(text.substr(0, dot));
        *member = std::string(text.substr(dot + 1));
    }
    return is_valid_name(*lib) && is_valid_name(*member);
}

DataSession::DataSession(const std::string& data_dir, const std::string& out_dir,
                         const std::vector<std::pair<std::string, std::string>>& libs,
                         CsvLimits limits)
    : limits_(limits) {
    // WORK goes in first, so a --lib entry named work, in any case, is refused below as already
    // defined.
    libs_.emplace(kWorkLibrary, Directory::open(data_dir, "--data"));
    for (const auto& [name, dir] : libs) {
        if (!is_valid_name(name)) fail(DataMsg::kInvalidName, name, "--lib");
        const std::string up = upper_name(name);
        if (libs_.count(up))
            fail(DataMsg::kInvalidName, name, "--lib (the library is already defined)");
        libs_.emplace(up, Directory::open(dir, "--lib " + up));
    }
    // Opened after the libraries, so a bad library name or data directory stops the run before an
    // output directory is created.
    out_ = Directory::open_or_create(out_dir, "--out");
    for (const auto& [name, dir] : libs_) {
        if (dir.path() == out_.path()) fail(DataMsg::kOutputIntoInput, out_.path(), name);
    }
}

const Directory& DataSession::library(std::string_view name, std::string_view option) const {
    auto it = libs_.find(upper_name(name));
    if (it == libs_.end()) fail(DataMsg::kUnknownLibrary, upper_name(name), std::string(option));
    return it->second;
}

// A step dropped without finish(), for instance by an exception, aborts its outputs, and no
// diagnostics are collected.
StepData::~StepData() {
    if (!finished_) finish(false, nullptr);
}

DataSet& StepData::open_input(std::string_view name, std::string_view option) {
    std::string text(name);
    if (text.empty()) {
        // The remembered name has the form LIB.MEMBER, so it passes through the same split and
        // lookup as a name the user gave.
        text = session_.last_used();
        if (text.empty())
            fail(DataMsg::kInvalidName, "",
                 std::string(option) + " (no data set has been used yet)");
    }
    std::string lib, member;
    if (!split_data_set_name(text, &lib, &member))
        fail(DataMsg::kInvalidName, text, std::string(option));
    const Directory& dir = session_.library(lib, option);
    std::unique_ptr<DataSet> ds = load_member(dir, lib, member, option, session_.limits());
    // Set after the load has succeeded, so a failed open leaves the previous default in place.
    session_.set_last_used(lib + "." + upper_name(member));
    inputs_.push_back(std::move(ds));
    return *inputs_.back();
}

OutputDataSet& StepData::create_output(std::string_view name, std::string_view option) {
    std::string lib, member;
    if (!split_data_set_name(name, &lib, &member))
        fail(DataMsg::kInvalidName, std::string(name), std::string(option));
    // For outputs WORK stands for the output directory, not the --data one: "RES" and "work.RES"
    // both go to --out.
    if (lib != kWorkLibrary) {
        fail(DataMsg::kOutputFailed, std::string(name),
             "library " + lib + " is read-only; output data sets go to the output directory");
    }
    // Two outputs of one name would be committed to the same place, so the second is refused. The
    // comparison is names_equal(), not plain string equality.
    for (const auto& o : outputs_) {
        if (names_equal(o->member(), member)) {
            fail(DataMsg::kOutputFailed, std::string(name),
                 "the step already writes a data set of that name");
        }
    }
    outputs_.push_back(std::make_unique<OutputDataSet>(member, &session_.out_directory()));
    return *outputs_.back();
}

// The record is given the address of `ds`, so the data set should not be released while the record
// is in use.
Record& StepData::open_record(DataSet& ds, int32_t fields) {
    records_.push_back(std::make_unique<Record>(&ds, fields));
    return *records_.back();
}

bool StepData::release_record(const void* handle) {
    auto it = std::find_if(records_.begin(), records_.end(),
                           [&](const std::unique_ptr<Record>& r) { return &r->handle == handle; });
    if (it == records_.end()) return false;
    records_.erase(it);
    return true;
}

OutputDataSet& StepData::create_temporary(std::string_view name) {
    if (!is_valid_name(name))
        fail(DataMsg::kInvalidName, std::string(name), "a temporary data set");
    Temporary t;
    // A null directory marks the writer as one kept in memory. It sits in its own list, so
    // finish() does not commit it.
    t.writer = std::make_unique<OutputDataSet>(std::string(name), nullptr);
    temporaries_.push_back(std::move(t));
    return *temporaries_.back().writer;
}

// Given rows replace the current reader; without them the first call builds a reader from what was
// written, and later calls reuse it. Replacing destroys the old reader, so pointers returned for
// it become invalid.
DataSet* StepData::read_temporary(const void* handle, std::unique_ptr<DataSet> rows) {
    for (Temporary& t : temporaries_) {
        if (&t.writer->handle != handle) continue;
        if (rows) {
            t.reader = std::move(rows);
        } else if (!t.reader) {
            t.reader = t.writer->to_data_set();
            // Leaving here keeps the handle as it was, since it is switched over further down.
            if (!t.reader) return nullptr;
        }
        t.reader->member = t.writer->member();
        // From now on the handle the module holds reads these rows.
        t.writer->handle.kind = kHandleKindInput;
        t.writer->handle.host = t.reader.get();
        // Clears the observation pointer left from the handle's previous use, which does not
        // belong to the rows now being read.
        t.writer->handle.current_observation = nullptr;
        // Done on every successful call, so a reused reader is also set to cover all its rows
        // again.
        t.reader->cursor.whole(t.reader->nobs);
        return t.reader.get();
    }
    return nullptr;
}

// Destroys writer and reader together. The handle is part of the writer, so it must not be used
// afterwards.
bool StepData::release_temporary(const void* handle) {
    auto it = std::find_if(temporaries_.begin(), temporaries_.end(),
                           [&](const Temporary& t) { return &t.writer->handle == handle; });
    if (it == temporaries_.end()) return false;
    temporaries_.erase(it);
    return true;
}

// The pointer must not be null, as it is dereferenced at once. Adopted data sets join the inputs,
// so release_input() serves both.
DataSet& StepData::adopt(std::unique_ptr<DataSet> ds) {
    inputs_.push_back(std::move(ds));
    return *inputs_.back();
}

bool StepData::release_input(const void* handle) {
    auto it = std::find_if(inputs_.begin(), inputs_.end(),
                           [&](const std::unique_ptr<DataSet>& d) { return &d->handle == handle; });
    if (it == inputs_.end()) return false;
    inputs_.erase(it);
    return true;
}

// True for 5 to 999 except 120: 8 gives true, while 4, 120 and 1016 give false. Status 4 needs no
// exception here because end_data_step() already treats it as success.
bool StepData::keeps_defined_outputs(int32_t status) { return status > 4 && status < 1000 && status != 120; }

bool StepData::finish(bool ok, std::vector<Diagnostic>* errors, bool keep_defined, int32_t status) {
    // Set before any commit, so the destructor does not process the outputs a second time.
    finished_ = true;
    bool all = true;
    for (auto& o : outputs_) {
        // Applies to failed steps alone; an output whose variables were not defined is aborted
        // even when keep_defined is set.
        const bool kept = !ok && keep_defined && o->defined();
        if (kept && errors) errors->push_back({DataMsg::kKeptAfterFailure, o->member(), 0, 0, std::to_string(status), {}});
        if (ok || kept) {
            Diagnostic d;
            if (!o->commit(&d)) {
                // One failed commit does not stop the loop: the remaining outputs are still
                // committed, and the failure shows in the result.
                all = false;
                // A data set whose file could not even be created was
                // reported then: its error names the file and the reason.
                if (errors && !d.subject.empty()) errors->push_back(d);
            }
        } else {
            o->abort();
        }
    }
    // Records and temporaries go now, while the inputs stay until the step's data is destroyed.
    records_.clear();
    temporaries_.clear();
    return all;
}

}  // namespace host::data
