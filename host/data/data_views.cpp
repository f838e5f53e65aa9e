/*
 * Builds data sets from whole columns and makes restricted copies of existing ones. DataSetBuilder
 * checks and appends each column through add, and finish then sets the row count, descriptors and
 * cursor and gives ownership away, so the builder cannot be used afterwards. make_view reads its
 * options from left to right, copies the requested row range and, when there is a condition,
 * copies the matching rows once more. Errors leave through fail as exceptions.
 */
#include "host/data/data_views.h"

#include <algorithm>
#include <charconv>

#include "host/data/csv_cell.h"
#include "host/data/diagnostic.h"
#include "host/data/names.h"
#include "host/data/sort_rows.h"

namespace host::data {

namespace {
constexpr const char* kViewWhat = "a data-set view";
}

DataSetBuilder::DataSetBuilder(std::string member) : ds_(std::make_unique<DataSet>()) {
    ds_->member = upper_name(member);
}

Variable& DataSetBuilder::add(std::string name, std::string label, int64_t rows) {
    if (!is_valid_name(name) || ds_->find(name) != 0) fail(DataMsg::kInvalidName, name, kViewWhat);
    // rows_ starts at -1, so the first column sets the row count, zero included, and later ones
    // must match it.
    if (rows_ >= 0 && rows != rows_) {
        fail(DataMsg::kOutputFailed, ds_->member, "column " + name + " has another number of rows");
    }
    rows_ = rows;
    auto v = std::make_unique<Variable>();
    v->name = std::move(name);
    v->label = std::move(label);
    ds_->vars.push_back(std::move(v));
    // The reference stays valid while more columns are added, since vars holds pointers and not
    // the variables themselves.
    return *ds_->vars.back();
}

DataSetBuilder& DataSetBuilder::numeric(std::string name, std::vector<double> values,
                                        std::string label) {
    Variable& v = add(std::move(name), std::move(label), int64_t(values.size()));
    v.type = VarType::kNumeric;
    v.length = 8;
    // NaN passes through x != x, so missing cells do not spoil a column of whole numbers. The
    // bounds are strict: 9999999 qualifies and 10000000 does not.
    v.integer_valued = std::all_of(values.begin(), values.end(), [](double x) {
        return x != x || (x == double(int64_t(x)) && x > -1e7 && x < 1e7);
    });
    v.num = std::move(values);
    return *this;
}

DataSetBuilder& DataSetBuilder::text(std::string name, const std::vector<std::string>& values,
                                     std::string label) {
    Variable& v = add(std::move(name), std::move(label), int64_t(values.size()));
    v.type = VarType::kCharacter;
    // Starts at 1 so that a column without rows or with only blank values still gets a length of
    // one.
    size_t longest = 1;
    for (const std::string& s : values) {
        std::string_view t = s;
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        longest = std::max(longest, t.size());
        v.chr.push(t);
    }
    v.length = int32_t(std::min<size_t>(longest, size_t(kMaxCharWidth)));
    return *this;
}

std::unique_ptr<DataSet> DataSetBuilder::finish() {
    // With no columns added rows_ is still -1, which becomes zero observations.
    ds_->nobs = std::max<int64_t>(rows_, 0);
    // Has to wait until now, because numeric and text set type and length only after add has
    // returned.
    ds_->refresh_descriptors();
    ds_->cursor.whole(ds_->nobs);
    return std::move(ds_);
}

std::unique_ptr<DataSet> make_view(const DataSet& src, std::string_view opts) {
    int64_t first = 1, last = src.nobs;
    int32_t where_var = 0;
    std::string where_text;
    double where_num = 0;
    bool where_is_text = false;
    // Never returns, since fail throws; the parsing below relies on this and carries on without a
    // return of its own.
    auto bad = [&](std::string_view what) {
        fail(DataMsg::kOutputFailed, src.display_name(),
             "the view option " + quoted_text(what) + " is not understood");
    };
    // Each pass consumes one option from the front of opts. "firstobs=3 obs=5" sets first to 3 and
    // last to 5, in either order.
    while (!(opts = trim_blanks(opts)).empty()) {
        const size_t eq = opts.find('=');
        if (eq == std::string_view::npos) bad(opts);
        const std::string key = lower_name(trim_blanks(opts.substr(0, eq)));
        opts.remove_prefix(eq + 1);
        opts = trim_blanks(opts);
        if (key == "firstobs" || key == "obs") {
            size_t n = 0;
            while (n < opts.size() && opts[n] >= '0' && opts[n] <= '9') ++n;
            int64_t v = 0;
            // n is 0 for a sign or a missing number, and from_chars reports a value too large for
            // int64_t.
            if (n == 0 || std::from_chars(opts.data(), opts.data() + n, v).ec != std::errc())
                bad(opts);
            (key == "obs" ? last : first) = v;
            opts.remove_prefix(n);
        } else if (key == "where") {
            if (opts.empty() || opts[0] != '(') bad(opts);
            const size_t close = opts.find(')');
            if (close == std::string_view::npos) bad(opts);
            const std::string_view cond = opts.substr(1, close - 1);
            opts.remove_prefix(close + 1);
            const size_t ceq = cond.find('=');
            if (ceq == std::string_view::npos) bad(cond);
            where_var = src.find(trim_blanks(cond.substr(0, ceq)));
            if (where_var == 0) {
                fail(DataMsg::kUnknownVariable, std::string(trim_blanks(cond.substr(0, ceq))),
                     src.display_name());
            }
            std::string_view value = trim_blanks(cond.substr(ceq + 1));
            // The size test keeps a lone quote from serving as both the opening and the closing
            // one.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                where_is_text = true;
                where_text = std::string(value.substr(1, value.size() - 2));
            } else if (!parse_number_cell(value, &where_num)) {
                bad(value);
            }
            // Equality here means a mismatch: a quoted value against a numeric variable, or a
            // number against a character one.
            if (where_is_text == src.var(where_var)->is_numeric()) bad(cond);
        } else {
            bad(key);
        }
    }
    first = std::max<int64_t>(first, 1);
    last = std::min<int64_t>(last, src.nobs);
    // Turns the 1-based inclusive range into a 0-based start and a count: 3 to 5 becomes start 2
    // and count 3.
    auto view = copy_rows(src, first - 1, last - first + 1);
    if (where_var == 0) return view;
    // Keep the rows whose value equals the condition's.
    std::vector<int64_t> keep;
    const Variable& w = *view->var(where_var);
    for (int64_t r = 0; r < view->nobs; ++r) {
        // Text is compared byte by byte, so case matters. A NaN cell equals no number and is
        // dropped.
        const bool match =
            where_is_text ? w.chr.at(size_t(r)) == where_text : w.num[size_t(r)] == where_num;
        if (match) keep.push_back(r);
    }
    // An empty copy supplies the same variables in the same order, which the pairing by j below
    // needs.
    auto out = copy_rows(*view, 0, 0);
    for (size_t j = 0; j < view->vars.size(); ++j) {
        Variable& dst = *out->vars[j];
        const Variable& s = *view->vars[j];
        for (int64_t r : keep) {
            if (s.is_numeric()) {
                dst.num.push_back(s.num[size_t(r)]);
            } else {
                dst.chr.push(s.chr.at(size_t(r)));
            }
        }
    }
    // Pushing values changes only the columns, so the row count and cursor must be set again.
    out->nobs = int64_t(keep.size());
    out->cursor.whole(out->nobs);
    return out;
}

}  // namespace host::data
