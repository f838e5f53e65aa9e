// The data-set service inside the running host: the run's data session (from
// --data, --out and --lib), the current step's data, and the calls the
// statement parser and the output system make to hand data sets to a step.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/host/abi/records_data.h"
#include "host/data/data_session.h"

namespace host::data {

// The run's session, opened on first use from the run's settings; null (and
// a message in the log) when a directory cannot be used.
DataSession* session();
// Forgets the session (tests, or a new run in the same process).
void reset_session();

// The current step's data (made on first use); null between steps, or when
// the data session cannot be opened (after a message).
StepData* current_step();
// Step boundaries (registered with the step runner at start-up; callable
// directly by tests). A step whose status is 0 or 4 keeps its output data sets.
void begin_data_step();
void end_data_step(int32_t status);

// Writes a diagnostic to the log as an error message.
void report(const Diagnostic& d);

// For the statement parser: the data set an option names (DATA=, PDATA=, ...;
// an empty name is the last data set used). Null after a message in the log.
HostDataSet* open_option_data_set(std::string_view name, std::string_view option);
// The output data set an option names (OUT=, OUTP=, ...). Null after a message.
HostDataSet* create_output_data_set(std::string_view name, std::string_view option);
// The BY variables of an input data set: names with their DESCENDING marks.
// False after a message naming a variable that does not exist.
bool set_by_variables(HostDataSet* ds, const std::vector<std::pair<std::string, bool>>& by,
                      bool notsorted);
// For the output system: hands a data set it built (a view of a published
// table, see data_views.h) to the step; null between steps. Released with
// release_data_set or at the step's end.
HostDataSet* adopt_data_set(std::unique_ptr<DataSet> ds);
bool release_data_set(HostDataSet* ds);

// "x=1 g=A": the current BY group's values, for BY lines.
std::string by_line(HostDataSet* ds);

// For the output system: called with an input data set each time it moves to
// its next BY group, so that the group's values can head the tables the group
// publishes. One listener; null removes it.
using ByGroupListener = void (*)(HostDataSet* ds);
void set_by_group_listener(ByGroupListener listener);
// Tells the listener, if any, that ds has moved to its next BY group.
void by_group_begun(HostDataSet* ds);

}  // namespace host::data
