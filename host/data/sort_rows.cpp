/*
 * Sorting works on a list of row numbers: the list is ordered by comparing rows through the data
 * set, and then each column is rebuilt in that order. Copying builds a separate data set column by
 * column, so a caller can sort the copy and leave the source as it was.
 */
#include "host/data/sort_rows.h"

#include <algorithm>
#include <numeric>

namespace host::data {

namespace {

// order[i] is the old row that lands at position i: {2, 0, 1} turns 10, 20, 30 into 30, 10, 20. A
// new column is filled because writing in place would overwrite values still to be read.
void permute(Variable& v, const std::vector<int64_t>& order) {
    if (v.is_numeric()) {
        std::vector<double> n(order.size());
        for (size_t i = 0; i < order.size(); ++i) n[i] = v.num[size_t(order[i])];
        v.num = std::move(n);
    } else {
        CharColumn c;
        for (int64_t r : order) c.push(v.chr.at(size_t(r)));
        v.chr = std::move(c);
    }
}

}  // namespace

bool sort_rows(DataSet& ds, const std::vector<ByKey>& keys) {
    // All keys are checked before anything moves, so a false return leaves the rows untouched.
    for (const ByKey& k : keys) {
        if (!ds.var(k.var)) return false;
    }
    std::vector<int64_t> order(size_t(ds.nobs));
    std::iota(order.begin(), order.end(), int64_t(0));
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        size_t key = 0;
        const int c = compare_rows(ds, keys, a, b, &key);
        // Equal rows must compare as not less, which lets the stable sort keep their old order.
        if (c == 0) return false;
        // key is the index of the key that decided the comparison, so each key applies its own
        // direction.
        return keys[key].descending ? c > 0 : c < 0;
    });
    // The columns may change only now, as the comparison above reads them.
    for (auto& v : ds.vars) permute(*v, order);
    ds.cursor.set_by(ds.cursor.by(), ds.cursor.notsorted());
    ds.cursor.whole(ds.nobs);
    return true;
}

std::unique_ptr<DataSet> copy_rows(const DataSet& ds, int64_t first, int64_t count) {
    auto out = std::make_unique<DataSet>();
    out->library = ds.library;
    out->member = ds.member;
    out->file = ds.file;
    first = std::clamp<int64_t>(first, 0, ds.nobs);
    // With 5 rows, first 3 and count 10 give last 5, so two rows; a negative count gives none.
    const int64_t last = std::clamp<int64_t>(first + std::max<int64_t>(count, 0), first, ds.nobs);
    for (const auto& src : ds.vars) {
        auto v = std::make_unique<Variable>();
        v->name = src->name;
        v->label = src->label;
        v->type = src->type;
        v->length = src->length;
        v->format = src->format;
        v->format_attached = src->format_attached;
        v->integer_valued = src->integer_valued;
        for (int64_t r = first; r < last; ++r) {
            if (v->is_numeric()) {
                v->num.push_back(src->num[size_t(r)]);
            } else {
                v->chr.push(src->chr.at(size_t(r)));
            }
        }
        out->vars.push_back(std::move(v));
    }
    out->nobs = last - first;
    out->refresh_descriptors();
    out->cursor.whole(out->nobs);
    return out;
}

}  // namespace host::data
