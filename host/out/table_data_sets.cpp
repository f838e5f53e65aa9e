// Published tables as data sets; see table_data_sets.h.
#include "host/out/table_data_sets.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "common/host/abi/host_status.h"
#include "common/host/abi/records_data.h"
#include "host/core/log.h"
#include "host/core/run_config.h"
#include "host/core/step_runner.h"
#include "host/data/data_context.h"
#include "host/data/output_data_set.h"
#include "host/out/output_session.h"

namespace host::out {
namespace {

// A message text that goes inside a sentence of its own.
std::string without_full_stop(std::string text) {
    // Writes published tables into data sets: those the step requested by table name and, when the
    // run saves tables, a member of its own for each table. table_published() drives both paths
    // through append_table_rows(), which first has define() set up the variables and then writes
    // row by row. The variables are bound to buffers inside a TableRowCells, so each row is copied
    // into those buffers and then gathered. The buffers must therefore stay at the same addresses
    // for as long as the data set takes rows.
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// Text cells have a fixed length: the declared width for character columns, otherwise the longest
// value, kept between 1 and 32767. The minimum of 1 matters beyond empty columns, because define()
// uses length 0 to mark a numeric column.
int text_length(const Table& t, std::size_t c) {
    const Column& col = t.columns[c];
    if (col.kind == CellKind::kChars) return std::max(col.width, 1);
    std::size_t longest = 1;
    for (const std::string& s : col.texts) longest = std::max(longest, s.size());
    return int(std::min<std::size_t>(longest, 32767));
}

// Unnamed columns are numbered from 1, so the third becomes "Col3". Trailing blanks are dropped.
std::string column_name(const Column& c, std::size_t index) {
    std::string n = c.name.empty() ? "Col" + std::to_string(index + 1) : c.name;
    while (!n.empty() && n.back() == ' ') n.pop_back();
    return n;
}

// The first table fixes the layout of the data set. Later tables are only checked against it by
// column count and by numeric or text type; differing names or text widths are accepted.
bool define(const Table& t, host::data::OutputDataSet& out, TableRowCells& cells,
            std::string* error) {
    const std::size_t n = t.columns.size();
    if (out.defined()) {
        // Bound already: the cells keep the lengths the first table gave them.
        if (out.var_count() != int32_t(n) || cells.slot.size() != n) {
            *error = "table " + t.name + " has " + std::to_string(n) + " columns, the data set " +
                     out.member() + " " + std::to_string(out.var_count());
            return false;
        }
        for (std::size_t c = 0; c < n; ++c) {
            if (t.columns[c].numeric() != (cells.length[c] == 0)) {
                *error = "column " + t.columns[c].name + " of table " + t.name +
                         " changes its type in the data set " + out.member();
                return false;
            }
        }
        return true;
    }
    // Numbers and texts live in separate arrays, and slot gives a column's index within its own
    // array. Columns integer, text, double get slots 0, 0 and 1.
    cells.slot.assign(n, 0);
    cells.length.assign(n, 0);
    std::size_t nums = 0, texts = 0;
    for (std::size_t c = 0; c < n; ++c) {
        if (t.columns[c].numeric()) {
            cells.slot[c] = int(nums++);
        } else {
            cells.slot[c] = int(texts++);
            cells.length[c] = text_length(t, c);
        }
    }
    // Both arrays and the text cells get their final size before add_variable() below is given
    // their addresses; resizing them afterwards would leave the data set pointing at freed memory.
    cells.numbers.assign(nums, 0.0);
    cells.texts.assign(texts, std::string());
    for (std::size_t c = 0; c < n; ++c)
        if (!t.columns[c].numeric()) cells.texts[std::size_t(cells.slot[c])].assign(std::size_t(cells.length[c]), ' ');
    out.begin(int32_t(n), kHostOutUniqueNames);
    for (std::size_t c = 0; c < n; ++c) {
        const Column& col = t.columns[c];
        const std::string name = column_name(col, c);
        const std::string label = col.header();
        HostVarDescriptor d{};
        d.name = name.data();
        d.name_length = int16_t(std::min<std::size_t>(name.size(), 32767));
        d.label = label.data();
        d.label_length = int16_t(std::min<std::size_t>(label.size(), 32767));
        if (col.numeric()) {
            d.type = kHostVarNumeric;
            // Integer columns are also stored as 8-byte doubles, since the cells keep one kind of
            // number.
            d.length = d.length2 = 8;
            out.add_variable(&d, &cells.numbers[std::size_t(cells.slot[c])]);
        } else {
            d.type = kHostVarCharacter;
            d.length = d.length2 = cells.length[c];
            out.add_variable(&d, cells.texts[std::size_t(cells.slot[c])].data());
        }
    }
    host::data::Diagnostic diag;
    if (out.end_variables(&diag) != 0) {
        *error = without_full_stop(diag.text());
        return false;
    }
    return true;
}

}  // namespace

// Returns false at the first problem with the reason in *error. Rows gathered before that are not
// taken back here, so the caller decides what becomes of the data set.
bool append_table_rows(const Table& t, host::data::OutputDataSet& out, TableRowCells& cells,
                       std::string* error) {
    if (!define(t, out, cells, error)) return false;
    for (std::size_t r = 0; r < t.row_count(); ++r) {
        for (std::size_t c = 0; c < t.columns.size(); ++c) {
            const Column& col = t.columns[c];
            const std::size_t s = std::size_t(cells.slot[c]);
            switch (col.kind) {
                case CellKind::kInt32:
                    cells.numbers[s] = double(col.ints[r]);
                    break;
                case CellKind::kDouble:
                    cells.numbers[s] = col.doubles[r];
                    break;
                case CellKind::kChars: {
                    std::string& cell = cells.texts[s];
                    // Blanks are written over the old contents so that a short value does not keep
                    // the tail of the previous row. Filling in place also keeps the bound address.
                    std::fill(cell.begin(), cell.end(), ' ');
                    const std::size_t w = std::size_t(std::max(col.width, 0));
                    // Rows lie back to back, w characters each: with width 8, row 2 starts at
                    // offset 16. A later table wider than the first is cut to the cell's length.
                    std::memcpy(cell.data(), col.chars.data() + r * w, std::min(w, cell.size()));
                    break;
                }
                case CellKind::kHostString: {
                    std::string& cell = cells.texts[s];
                    std::fill(cell.begin(), cell.end(), ' ');
                    const std::string& v = col.texts[r];
                    // If the first table's longest text had 4 characters, a later "abcdef" is
                    // stored as "abcd".
                    std::memcpy(cell.data(), v.data(), std::min(v.size(), cell.size()));
                    break;
                }
            }
        }
        // The row is taken from the bound cells, so all columns must be filled before this call.
        if (out.gather_row() != 0) {
            *error = "a row of table " + t.name + " could not be written to " + out.member();
            return false;
        }
    }
    return true;
}

// Characters other than ASCII letters, digits and underscore become underscores. Step 2, table
// "Fit Stats", group 3, repeat 2 gives "s2_Fit_Stats_g3_2"; group 0 and repeat 1 add no suffix,
// leaving "s2_Fit_Stats".
std::string saved_table_member(int step, const std::string& table, int group, int repeat) {
    std::string name;
    for (char ch : table) {
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                        (ch >= '0' && ch <= '9') || ch == '_';
        name += ok ? ch : '_';
    }
    if (name.empty()) name = "table";
    std::string m = "s" + std::to_string(step) + "_" + name;
    if (group > 0) m += "_g" + std::to_string(group);
    if (repeat > 1) m += "_" + std::to_string(repeat);
    return m;
}

// Serves the matching MAKE requests first and then the optional saved copy. A failure in one
// request is logged and does not stop the others or the saving.
void table_published(OutputSession& session, const Table& t) {
    std::string error;
    for (OutputSession::MakeRequest& mk : session.make_requests()) {
        if (!iequals(mk.table_name, t.name)) continue;
        // Set before anything is written, so the session's finish() does not also warn that the
        // table was never created when only the writing failed.
        mk.met = true;
        host::data::OutputDataSet* out = host::data::OutputDataSet::from_handle(mk.data_set);
        if (out == nullptr) {
            host::hostLog().write("ERROR: The output data set requested for table " + t.name +
                          " is not an output data set.");
            continue;
        }
        // The cells stay with the request, so further tables of the same name, for instance one
        // per BY group, append to the same data set through the same bindings.
        if (!mk.cells) mk.cells = std::make_shared<TableRowCells>();
        if (!append_table_rows(t, *out, *mk.cells, &error)) {
            host::hostLog().write("ERROR: " + error + ".");
            host::raiseStepOutputStatus(kStepError);
        }
    }
    if (!runConfig().saveTables) return;
    host::data::DataSession* ds = host::data::session();
    if (ds == nullptr) return;
    // The counter moves on even if the save below fails, so a later table of the same name does
    // not reuse this member name.
    const auto [group, repeat] = session.note_saved_table(t.name, t.by_line);
    const std::string member = saved_table_member(session.step_number(), t.name, group, repeat);
    host::data::OutputDataSet out(member, &ds->out_directory());
    host::data::Diagnostic diag;
    // Each saved table is a new data set and starts with fresh cells, so its text lengths come
    // from its own values.
    TableRowCells cells;
    if (!append_table_rows(t, out, cells, &error)) {
        // The member is committed only after all rows went in; a partly written table is aborted.
        out.abort();
        host::hostLog().write("ERROR: Table " + t.name + " could not be saved: " + error + ".");
        host::raiseStepOutputStatus(kStepError);
    } else if (!out.commit(&diag)) {
        host::hostLog().write("ERROR: Table " + t.name + " could not be saved as " + member + ": " +
                              without_full_stop(diag.text()) + ".");
        host::raiseStepOutputStatus(kStepError);
    }
}

}  // namespace host::out
