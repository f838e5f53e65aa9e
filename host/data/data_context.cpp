/*
 * Ties the run's data session and the current step's data to the step runner, and turns data
 * errors into log messages and null results for callers. The state lives in function-local
 * statics: the session is opened on first need and lasts across steps, while the step's data is
 * made on first need inside an active step and destroyed when it ends. Handles given out point
 * into objects the step owns, so they die with the step or on release. A step must have begun
 * before a data set can be opened, created or adopted.
 */
#include "host/data/data_context.h"

#include <memory>

#include "common/host/abi/host_status.h"

#include "host/core/issue_message.h"
#include "host/core/log.h"
#include "host/core/run_config.h"
#include "host/core/step_runner.h"
#include "host/messages/catalogue.h"

namespace host::data {

namespace {

// Status 0 and this one count as success when a step ends.
constexpr int32_t kWarningStatus = 4;

std::unique_ptr<DataSession>& session_slot() {
    static std::unique_ptr<DataSession> s;
    return s;
}
// Remembers a failed opening, so that the error is reported once and not by each later call in the
// run.
bool& session_failed() {
    static bool failed = false;
    return failed;
}
std::unique_ptr<StepData>& step_slot() {
    static std::unique_ptr<StepData> s;
    return s;
}
// Kept apart from step_slot(), because a step can be active without having touched data yet.
bool& step_active() {
    static bool active = false;
    return active;
}
ByGroupListener& by_group_listener() {
    static ByGroupListener listener = nullptr;
    return listener;
}

// The step runner calls these at every step.
void on_step_begin(int32_t) { begin_data_step(); }
void on_step_end(int32_t status) { end_data_step(status); }
// The constructor registers both hooks while static objects are initialised, so no explicit call
// is needed to connect steps to their data.
struct Registration {
    Registration() {
        host::addStepBeginHook(&on_step_begin);
        host::addStepEndHook(host::StepEndPhase::Output, &on_step_end);
    }
};
const Registration kRegistration;

}  // namespace

// The argument list must match what the message number expects, so the branches pick its shape.
// The pointers refer into `d`, which must live until the message has been issued.
void report(const Diagnostic& d) {
    const int32_t number = int32_t(d.number);
    if (!host::msg::messageText(kDataCatalogue, number)) {
        // The catalogue has no text for it yet: the plain text, as an error.
        host::hostLog().write("ERROR: " + d.text());
        return;
    }
    const auto len = int32_t(d.subject.size());
    const void* subject = d.subject.data();
    const void* detail = d.detail.c_str();
    // The first match decides the shape, so this specific number is tested before the general
    // groups.
    if (d.number == DataMsg::kColumnReadAsText) {
        host::issueMessage(kDataCatalogue, number,
                           {len, subject, static_cast<const void*>(d.context.c_str()), d.line, detail});
    } else if (message_has_count(d.number)) {
        host::issueMessage(kDataCatalogue, number, {len, subject, d.line});
    } else if (message_has_position(d.number)) {
        host::issueMessage(kDataCatalogue, number, {len, subject, d.line, d.column, detail});
    } else if (message_has_observation(d.number)) {
        host::issueMessage(kDataCatalogue, number, {len, subject, d.line, detail});
    } else {
        host::issueMessage(kDataCatalogue, number, {len, subject, detail});
    }
}

DataSession* session() {
    auto& s = session_slot();
    if (s) return s.get();
    if (session_failed()) return nullptr;
    const host::RunConfig& rc = host::runConfig();
    std::vector<std::pair<std::string, std::string>> libs(rc.libraries.begin(), rc.libraries.end());
    try {
        s = std::make_unique<DataSession>(rc.dataDir, rc.outDir, libs);
    } catch (const DataError& e) {
        session_failed() = true;
        report(e.diag);
        return nullptr;
    }
    return s.get();
}

// The step's data goes first because it holds a reference to the session. Destroying it unfinished
// discards its pending output data sets.
void reset_session() {
    step_slot().reset();
    step_active() = false;
    session_slot().reset();
    session_failed() = false;
}

StepData* current_step() {
    // Made on first use, so a step that reads no data needs no data directory.
    auto& st = step_slot();
    // If the session cannot be opened, the slot stays empty and later calls return null without a
    // second message.
    if (!st && step_active()) {
        if (DataSession* s = session()) st = std::make_unique<StepData>(*s);
    }
    return st.get();
}

void begin_data_step() {
    // A step still open is closed as failed with status 5: outputs whose variables were defined
    // are committed with a warning, the others are discarded.
    if (step_active()) end_data_step(kWarningStatus + 1);
    step_active() = true;
}

void end_data_step(int32_t status) {
    step_active() = false;
    auto& st = step_slot();
    if (!st) return;
    std::vector<Diagnostic> errors;
    const bool ok = status == 0 || status == kWarningStatus;
    // For example, status 8 is not ok but keeps the defined outputs, while 1016 discards them all.
    st->finish(ok, &errors, StepData::keeps_defined_outputs(status), status);
    for (const Diagnostic& d : errors) {
        report(d);
        // An output data set the step made but could not write is lost output.
        if (d.number != DataMsg::kKeptAfterFailure) host::raiseStepOutputStatus(kStepError);
    }
    // Frees the step's inputs too, so handles obtained during the step are invalid from here on.
    st.reset();
}

namespace {

// What reading the file changed of the user's values: NA cells taken as
// missing, and columns that mix numbers with text and so were read as text.
void report_reading_notes(const DataSet& ds) {
    if (ds.na_cells > 0) {
        Diagnostic d;
        d.number = DataMsg::kNaReadAsMissing;
        d.subject = ds.display_name();
        // The line member carries the number of cells here, not a position in the file.
        d.line = ds.na_cells;
        report(d);
    }
    for (const auto& v : ds.vars) {
        // Zero means the column was not turned into text; otherwise this is the row reported with
        // the offending value.
        if (v->text_row == 0) continue;
        Diagnostic d;
        d.number = DataMsg::kColumnReadAsText;
        d.subject = v->name;
        d.context = ds.display_name();
        d.line = v->text_row;
        d.detail = quoted_text(v->text_value);
        report(d);
    }
}

}  // namespace

HostDataSet* open_option_data_set(std::string_view name, std::string_view option) {
    StepData* st = current_step();
    if (!st) return nullptr;
    try {
        DataSet& ds = st->open_input(name, option);
        report_reading_notes(ds);
        // The handle is a member of the data set, which the step holds through a pointer, so
        // opening more data sets does not move it.
        return &ds.handle;
    } catch (const DataError& e) {
        report(e.diag);
        return nullptr;
    }
}

HostDataSet* create_output_data_set(std::string_view name, std::string_view option) {
    StepData* st = current_step();
    if (!st) return nullptr;
    try {
        return &st->create_output(name, option).handle;
    } catch (const DataError& e) {
        report(e.diag);
        return nullptr;
    }
}

// All names are resolved to variable numbers before the cursor is touched, so an unknown name
// leaves the earlier BY setting in place. An unrecognised handle gives false without a message.
bool set_by_variables(HostDataSet* h, const std::vector<std::pair<std::string, bool>>& by,
                      bool notsorted) {
    DataSet* ds = DataSet::from_handle(h);
    if (!ds) return false;
    std::vector<ByKey> keys;
    for (const auto& [name, descending] : by) {
        const int32_t n = ds->find(name);
        if (n == 0) {
            Diagnostic d;
            d.number = DataMsg::kUnknownVariable;
            d.subject = name;
            d.detail = ds->display_name();
            report(d);
            return false;
        }
        keys.push_back(ByKey{n, descending});
    }
    ds->cursor.set_by(std::move(keys), notsorted);
    return true;
}

// Takes ownership in any case: when no step data is available, the data set is destroyed on
// return.
HostDataSet* adopt_data_set(std::unique_ptr<DataSet> ds) {
    StepData* st = current_step();
    if (!st || !ds) return nullptr;
    return &st->adopt(std::move(ds)).handle;
}

// Searches the step's opened and adopted data sets; the handle of an output data set gives false.
bool release_data_set(HostDataSet* h) {
    StepData* st = current_step();
    return st && st->release_input(h);
}

void set_by_group_listener(ByGroupListener listener) { by_group_listener() = listener; }

// Repeated warnings are flushed even without a listener, and before it runs, so they precede
// whatever it writes for the new group.
void by_group_begun(HostDataSet* ds) {
    host::flushRepeatedWarnings();
    if (ByGroupListener listener = by_group_listener()) listener(ds);
}

std::string by_line(HostDataSet* h) {
    DataSet* ds = DataSet::from_handle(h);
    return ds ? ds->cursor.by_values_text(*ds) : std::string();
}

}  // namespace host::data
