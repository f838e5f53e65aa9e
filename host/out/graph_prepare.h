// The data side of graph drawing: each primitive's columns resolved through
// the dynamic variables, its values prepared (bins, quantiles, categories),
// and the extent it adds to its cell's axes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "host/out/graph_render.h"
#include "host/out/number_format.h"

namespace host::out::graph {

struct ColumnRef {
    const Table* table = nullptr;
    int index = -1;
};

struct Series {
    std::vector<double> x, y, y2;
    std::vector<std::string> group;  // parallel to x (may be empty)
};

// One primitive with its data resolved.
struct Prepared {
    const GraphPrimitive* prim = nullptr;
    Series s;
    std::vector<std::string> categories;          // box and bar
    std::vector<std::vector<double>> cat_values;  // per category
    std::vector<std::vector<std::string>> cat_labels;  // per category, parallel (box datalabel=)
    bool filled = true;                           // box fill= (boxes hollow while unset)
    std::vector<double> bins;                     // histogram edges
    std::vector<double> heights;                  // histogram percents / bar values
    double mean = 0, sd = 0;
    double ref = 0;
    std::vector<std::string> texts;
    std::vector<std::string> labels;  // point labels (datalabel=)
    std::vector<std::string> xtext;   // text at each x (xtext=), shown as the x ticks
    std::vector<std::string> tips;    // data tip of each point (tips=)
    bool text_axis = false;           // x from a character column
    bool swapped = false;             // drawn in a cell with its axes exchanged
    // Interval bars: caps at the ends (serif= other than NONE), filled bars
    // (display=BAR) of a width (size=, of the spacing of the positions) and
    // arrowheads at ends cut by the axis (clipcap=).
    bool bar_serif = true, bar_filled = false, clip_cap = false;
    double bar_size = 0.4;
    // Contours: the distinct x and y values in ascending order, z on that
    // grid (x fastest; NaN where no row gives a value) and the levels.
    std::vector<double> grid_x, grid_y, grid_z, levels;
};

class Resolver {
  public:
    Resolver(const GraphInput& in, std::vector<std::string>* notes) : in_(in), notes_(notes) {}

    // The column name a primitive argument stands for; empty when unset.
    std::string name_of(const GraphPrimitive& p, const char* key) const {
        auto it = p.args.find(key);
        if (it == p.args.end()) return {};
        const std::string& v = it->second;
        if (v.empty() || v[0] != '$') return v;
        auto var = in_.vars.find(v.substr(1));
        if (var == in_.vars.end()) {
            note(p, "dynamic variable " + v.substr(1) + " is not set");
            return {};
        }
        return var->second;
    }

    ColumnRef column(const GraphPrimitive& p, const std::string& name) const {
        for (const Table* t : in_.data) {
            int i = t->column_index(name);
            if (i >= 0) return {t, i};
        }
        note(p, "no data column " + name);
        return {};
    }

    bool numbers(const GraphPrimitive& p, const char* key, std::vector<double>* out,
                 const Table** table) const {
        std::string n = name_of(p, key);
        if (n.empty()) return false;
        ColumnRef c = column(p, n);
        if (c.table == nullptr) return false;
        if (*table != nullptr && *table != c.table) {
            note(p, "columns of one primitive must come from one data object");
            return false;
        }
        *table = c.table;
        out->clear();
        for (std::size_t r = 0; r < c.table->row_count(); ++r)
            out->push_back(c.table->numeric_value(static_cast<std::size_t>(c.index), r));
        return true;
    }

    bool texts(const GraphPrimitive& p, const char* key, std::vector<std::string>* out,
               const Table** table) const {
        std::string n = name_of(p, key);
        if (n.empty()) return false;
        ColumnRef c = column(p, n);
        if (c.table == nullptr) return false;
        if (*table != nullptr && *table != c.table) {
            note(p, "columns of one primitive must come from one data object");
            return false;
        }
        *table = c.table;
        out->clear();
        for (std::size_t r = 0; r < c.table->row_count(); ++r)
            out->push_back(c.table->cell_text(static_cast<std::size_t>(c.index), r));
        return true;
    }

    // Whether the column an argument names holds texts.
    bool text_column(const GraphPrimitive& p, const char* key) const {
        std::string n = name_of(p, key);
        if (n.empty()) return false;
        for (const Table* t : in_.data) {
            int i = t->column_index(n);
            if (i >= 0) return !t->columns[static_cast<std::size_t>(i)].numeric();
        }
        return false;
    }

    // A number given literally or through a dynamic variable.
    bool scalar(const GraphPrimitive& p, const char* key, double* out) const {
        std::string v = name_of(p, key);
        if (v.empty()) return false;
        char* end = nullptr;
        *out = std::strtod(v.c_str(), &end);
        if (end == v.c_str() || *end != '\0' || !std::isfinite(*out)) {
            note(p, std::string(key) + "= is not a number: " + v);
            return false;
        }
        return true;
    }

    // A primitive with when=$VAR is drawn only while the variable is set to
    // something other than blank, "0" or a missing value.
    bool enabled(const GraphPrimitive& p) const {
        auto it = p.args.find("when");
        return it == p.args.end() || set(it->second);
    }

    // Whether a setting (literal or $VAR) is other than blank, "0" or ".";
    // "$VAR:VALUE" whether the variable holds VALUE (case aside); "!" in
    // front asks for the opposite.
    bool set(const std::string& setting) const {
        if (!setting.empty() && setting[0] == '!') return !set(setting.substr(1));
        std::string v = setting, wanted;
        bool compare = false;
        if (!v.empty() && v[0] == '$') {
            const std::size_t colon = v.find(':');
            if (colon != std::string::npos) {
                wanted = v.substr(colon + 1);
                v.resize(colon);
                compare = true;
            }
            auto var = in_.vars.find(v.substr(1));
            if (var == in_.vars.end()) return false;
            v = var->second;
        }
        while (!v.empty() && v.back() == ' ') v.pop_back();
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        if (compare) return iequals(v, wanted);
        return !(v.empty() || v == "0" || v == ".");
    }

    // A setting's value, literal or through $VAR (empty while unset), with
    // the blanks around it removed.
    std::string value(const std::string& setting) const {
        std::string v = setting;
        if (!v.empty() && v[0] == '$') {
            auto var = in_.vars.find(v.substr(1));
            v = var == in_.vars.end() ? std::string() : var->second;
        }
        while (!v.empty() && v.back() == ' ') v.pop_back();
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        return v;
    }

    void note(const GraphPrimitive& p, const std::string& what) const {
        if (notes_ != nullptr)
            notes_->push_back(std::string(primitive_name(p.kind)) + " (template line " +
                              std::to_string(p.line) + ") skipped: " + what);
    }

    const GraphInput& input() const { return in_; }

  private:
    const GraphInput& in_;
    std::vector<std::string>* notes_;
};

inline bool present(double v) { return !is_missing(v) && std::isfinite(v); }

struct Range {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    double positive_lo = std::numeric_limits<double>::infinity();  // the smallest value above 0
    void add(double v) {
        if (!present(v)) return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        if (v > 0) positive_lo = std::min(positive_lo, v);
    }
    bool empty() const { return lo > hi; }
};

std::vector<std::string> distinct(const std::vector<std::string>& v);
// Resolves and prepares one primitive; false (with a note) when it is skipped.
bool prepare(const Resolver& R, const GraphPrimitive& p, Prepared* out);
// Widens the cell's ranges by what the primitive shows; box and bar plots
// make the x axis categorical.
void extend(const Prepared& d, Range& xr, Range& yr, bool* categorical,
            std::vector<std::string>* cats);
// The group names of a grouped primitive, in their order of appearance.
bool grouped(const Prepared& d);

}  // namespace host::out::graph
