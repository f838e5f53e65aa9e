// Published tables as data sets: the MAKE requests of a step (a table of the
// requested name appends its rows to the step's output data set) and, with
// `ovr --save-tables`, every table of a run as its own data set in the output
// directory. Numbers are written at full precision, never as the listing
// formats them.
#pragma once

#include <string>
#include <vector>

#include "host/out/table_model.h"

namespace host::data {
class OutputDataSet;
}

namespace host::out {

class OutputSession;

// The cells of one row that a data set's variables are bound to; they live as
// long as the data set takes rows.
struct TableRowCells {
    std::vector<double> numbers;     // one per numeric column
    std::vector<std::string> texts;  // one per character column, padded to its length
    std::vector<int> slot;           // column -> index into numbers or texts
    std::vector<int> length;         // column -> character length (0: numeric)
};

// Appends the rows of `t` to `out` through `cells`. The first table defines the
// variables (one per column, numeric or character, named as the columns) and
// binds them to `cells`; a later table must have the same columns. False with
// `error` set otherwise.
bool append_table_rows(const Table& t, host::data::OutputDataSet& out, TableRowCells& cells,
                       std::string* error);

// The member name a saved table gets: "s<step>_<table>", "_g<group>" within a
// BY group (groups numbered from 1 in the order the step meets them), and
// "_<n>" for the n-th table of the same name within one group (n from 2).
std::string saved_table_member(int step, const std::string& table, int group, int repeat);

// What the host does with a table when it is published: MAKE requests of the
// session and, when the run saves tables, a data set of its own. Failures are
// written to the log; the table itself is published regardless.
void table_published(OutputSession& session, const Table& t);

}  // namespace host::out
