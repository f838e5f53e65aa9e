/*
 * Splits a data set into runs of equal BY values, one run for each successful next_group call. A
 * call starts at the end of the previous group, checks the order across that one boundary, then
 * extends the run with compare_rows. Groups are half-open ranges of 0-based rows, so the values 1,
 * 1, 2 give 0 to 2, then 2 to 3.
 */
#include "host/data/by_groups.h"

#include "host/data/data_set.h"
#include "host/text/missing_kinds.h"

namespace host::data {

void Cursor::set_by(std::vector<ByKey> keys, bool notsorted) {
    keys_ = std::move(keys);
    notsorted_ = notsorted;
    restart();
}

int compare_rows(const DataSet& ds, const std::vector<ByKey>& keys, int64_t a, int64_t b,
                 size_t* key) {
    for (size_t k = 0; k < keys.size(); ++k) {
        const Variable* v = ds.var(keys[k].var);
        // A key without a variable counts as equal, so *key is only set to one whose variable
        // exists.
        if (!v) continue;
        int c;
        if (v->is_numeric()) {
            c = text::compare_numeric(v->num[size_t(a)], v->num[size_t(b)]);
        } else {
            const int r = v->chr.at(size_t(a)).compare(v->chr.at(size_t(b)));
            c = r < 0 ? -1 : (r > 0 ? 1 : 0);
        }
        if (c != 0) {
            if (key) *key = k;
            return c;
        }
    }
    return 0;
}

bool Cursor::next_group(const DataSet& ds, Diagnostic* error) {
    const int64_t n = ds.nobs;
    int64_t start;
    if (!started_) {
        started_ = true;
        start = 0;
        // Without keys the whole set is one group, even with no rows; the next call ends the pass.
        if (keys_.empty()) {
            whole(n);
            group_number_ = 1;
            return true;
        }
    } else {
        if (keys_.empty()) return false;
        start = group_end_;
    }
    if (start >= n) {
        // An empty range at n leaves no current row and makes a repeated call end here again.
        group_start_ = group_end_ = row_ = n;
        return false;
    }
    // The step from the previous group to this one must keep the order.
    size_t key = 0;
    if (start > 0 && !notsorted_) {
        const int c = compare_rows(ds, keys_, start - 1, start, &key);
        // The sign compares previous with current: 5 then 3 gives 1, wrong when ascending but
        // right when descending.
        const bool wrong = keys_[key].descending ? c < 0 : c > 0;
        if (wrong) {
            const Variable* v = ds.var(keys_[key].var);
            if (error) {
                error->number = DataMsg::kNotSorted;
                error->subject = ds.display_name();
                error->line = start + 1;
                error->column = 0;
                error->detail = "BY variable " + v->name + " is not in " +
                                (keys_[key].descending ? "descending" : "ascending") +
                                " order (value " + v->formatted(start) + " follows " +
                                v->formatted(start - 1) + ")";
            }
            group_start_ = group_end_ = row_ = n;
            return false;
        }
    }
    int64_t end = start + 1;
    while (end < n && compare_rows(ds, keys_, end - 1, end, &key) == 0) ++end;
    group_start_ = start;
    group_end_ = end;
    // One before the group, because next_row steps forward first.
    row_ = start - 1;
    ++group_number_;
    return true;
}

std::string Cursor::by_values_text(const DataSet& ds) const {
    std::string s;
    if (group_start_ >= group_end_) return s;
    for (const ByKey& k : keys_) {
        const Variable* v = ds.var(k.var);
        if (!v) continue;
        if (!s.empty()) s += ' ';
        s += v->name + "=" + v->formatted(group_start_);
    }
    return s;
}

}  // namespace host::data
