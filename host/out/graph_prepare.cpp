// Preparing the data of graph primitives; see graph_prepare.h.
#include "host/out/graph_prepare.h"

#include <map>
#include <numbers>

#include "host/out/graph_stats.h"
#include "host/out/svg_writer.h"

namespace host::out::graph {

// Keeps the order of first appearance, which a sort would lose: B, A, B gives B, A. The box and
// bar data of prepare rely on this, since the index of a text in the result is the index of its
// category in cat_values and heights. Each text is looked up by a linear scan, so the cost grows
// with rows times distinct texts.
std::vector<std::string> distinct(const std::vector<std::string>& v) {
    std::vector<std::string> d;
    for (const std::string& s : v)
        if (std::find(d.begin(), d.end(), s) == d.end()) d.push_back(s);
    return d;
}

namespace {

// The data tip of each row: the x and y columns, then the columns that the
// tips= variables name (blank ones and columns not in the data left out),
// one "name = value" line each.
void tips(const Resolver& R, const GraphPrimitive& p, const Table* t, Prepared* out) {
    // The caller must have read x and y first, because that is what sets t, and t is dereferenced
    // here without a check.
    std::vector<std::string> names = {R.name_of(p, "x"), R.name_of(p, "y")};
    const std::string list = interpolate(p.args.at("tips"), R.input().vars);
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && list[i] == ' ') ++i;
        std::size_t j = i;
        while (j < list.size() && list[j] != ' ') ++j;
        // The test drops the empty piece that trailing blanks leave behind: "a  b " yields a and b
        // only.
        if (j > i) names.push_back(list.substr(i, j - i));
        i = j;
    }
    std::vector<int> columns;
    std::vector<std::string> shown;
    for (const std::string& n : names) {
        const int c = t->column_index(n);
        // Repeats are found by column index, so naming the x column again in tips= adds no second
        // line.
        if (c < 0 || std::find(columns.begin(), columns.end(), c) != columns.end()) continue;
        columns.push_back(c);
        shown.push_back(t->columns[static_cast<std::size_t>(c)].name);
    }
    // One entry per table row, so a row's tip is found by the row's own index. It stays empty when
    // no name matched a column.
    out->tips.assign(t->row_count(), std::string());
    for (std::size_t r = 0; r < t->row_count(); ++r)
        for (std::size_t k = 0; k < columns.size(); ++k) {
            std::string v = t->cell_text(static_cast<std::size_t>(columns[k]), r);
            while (!v.empty() && v.front() == ' ') v.erase(v.begin());
            while (!v.empty() && v.back() == ' ') v.pop_back();
            // The line break goes before each line but the first, so a tip has none at its end: "x
            // = 1", break, "y = 2".
            out->tips[r] += (k == 0 ? "" : "\n") + shown[k] + " = " + v;
        }
}

// The grid of a contour plot: the distinct x and y values of the rows that
// have all three values, z at each (the smallest when rows repeat a point),
// and the levels: round numbers over z's range, about levels= of them (8).
bool contour_grid(const Resolver& R, const GraphPrimitive& p, Prepared* out) {
    // The rows arrive with z in s.y2. The arrays are read by a common row index, so x, y and z
    // must be equally long.
    std::vector<double> xs, ys;
    for (std::size_t r = 0; r < out->s.x.size(); ++r)
        if (present(out->s.x[r]) && present(out->s.y[r]) && present(out->s.y2[r])) {
            xs.push_back(out->s.x[r]);
            ys.push_back(out->s.y[r]);
        }
    // Sorting comes first because unique drops only neighbouring duplicates, and the binary
    // searches below need sorted values too.
    for (std::vector<double>* v : {&xs, &ys}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    // A grid cell needs two values in each direction. On failure the reason goes to R.note and the
    // primitive is dropped.
    if (xs.size() < 2 || ys.size() < 2) {
        R.note(p, "fewer than two distinct x or y values");
        return false;
    }
    const std::size_t nx = xs.size(), ny = ys.size();
    // The product is taken in double so that it cannot wrap around. 2000 by 2000 still passes,
    // 2001 by 2000 does not.
    if (double(nx) * double(ny) > 4e6) {
        R.note(p, "a grid of more than 4000000 points");
        return false;
    }
    // NaN marks a grid point that no row supplies. The fill loop also uses it to tell a first
    // value from a repeat.
    out->grid_z.assign(nx * ny, std::numeric_limits<double>::quiet_NaN());
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t r = 0; r < out->s.x.size(); ++r) {
        const double z = out->s.y2[r];
        if (!present(out->s.x[r]) || !present(out->s.y[r]) || !present(z)) continue;
        // The search always hits an exact match, because xs and ys were built from these same rows
        // under the same test.
        const auto i = static_cast<std::size_t>(std::lower_bound(xs.begin(), xs.end(), out->s.x[r]) - xs.begin());
        const auto j = static_cast<std::size_t>(std::lower_bound(ys.begin(), ys.end(), out->s.y[r]) - ys.begin());
        // Rows of the grid run along x: with nx = 3, the point i = 2, j = 1 is at 1 * 3 + 2 = 5.
        double& cell = out->grid_z[j * nx + i];
        if (std::isnan(cell) || z < cell) cell = z;
        lo = std::min(lo, z);
        hi = std::max(hi, z);
    }
    double wanted = 8;
    // Without levels= the count stays 8, since scalar is then not called. A value that cannot be
    // read gets the same note as one out of range, and a fraction is cut off below, so 7.9 asks
    // for 7.
    if (p.args.count("levels") && (!R.scalar(p, "levels", &wanted) || wanted < 1 || wanted > 50)) {
        R.note(p, "levels= must be 1 to 50");
        return false;
    }
    const Ticks t = nice_ticks(lo, hi, static_cast<int>(wanted));
    // Ticks on or outside the extremes of z are left out. When all z are equal no level remains,
    // yet the grid still counts as prepared.
    for (double v : t.values)
        if (v > lo && v < hi) out->levels.push_back(v);
    // The axes are moved out last, as the searches above still need them.
    out->grid_x = std::move(xs);
    out->grid_y = std::move(ys);
    return true;
}

// A text x axis: each distinct text at 1, 2, ... in the order of its first
// row, so that the rows of one text share its position; the texts are the
// ticks.
bool text_positions(const Resolver& R, const GraphPrimitive& p, Prepared* out, const Table** t) {
    if (!R.texts(p, "x", &out->xtext, t)) return false;
    out->text_axis = true;
    // Blanks are trimmed at both ends before positions are given out, so "A " and " A" count as
    // one text.
    for (std::string& x : out->xtext) {
        while (!x.empty() && x.back() == ' ') x.pop_back();
        while (!x.empty() && x.front() == ' ') x.erase(x.begin());
    }
    out->s.x.clear();
    std::map<std::string, double> position;
    for (const std::string& x : out->xtext) {
        // The size is read before the insertion, so the first text gets 1. For a known text
        // emplace changes nothing and returns the old entry: B, A, B gives 1, 2, 1.
        auto at = position.emplace(x, static_cast<double>(position.size() + 1)).first;
        out->s.x.push_back(at->second);
    }
    return true;
}

}  // namespace

// Returns false when the primitive is disabled or its data cannot be used, and out may then be
// partly filled. Pass a fresh out, since several fields are appended to rather than replaced. What
// a field such as ref, s.y or texts holds depends on the kind, so extend must read it by the same
// kind.
bool prepare(const Resolver& R, const GraphPrimitive& p, Prepared* out) {
    // Only the address is kept, so p must outlive out; grouped and extend reach the kind and
    // arguments through it.
    out->prim = &p;
    if (!R.enabled(p)) return false;
    const Table* t = nullptr;
    switch (p.kind) {
        case PrimitiveKind::kScatter:
        case PrimitiveKind::kSeries:
        case PrimitiveKind::kStep:
        case PrimitiveKind::kNeedle: {
            // A text x column becomes positions 1, 2, ... in s.x, so the code after this can treat
            // both sorts of axis as numbers.
            if (R.text_column(p, "x")) {
                if (!text_positions(R, p, out, &t) || !R.numbers(p, "y", &out->s.y, &t)) return false;
            } else if (!R.numbers(p, "x", &out->s.x, &t) || !R.numbers(p, "y", &out->s.y, &t)) {
                return false;
            }
            if (p.args.count("tips")) tips(R, p, t, out);
            if (p.args.count("group") && !R.texts(p, "group", &out->s.group, &t)) return false;
            if (p.args.count("datalabel") && !R.texts(p, "datalabel", &out->labels, &t))
                return false;
            // On a text axis xtext already holds the axis texts, and they win over xtext=.
            if (p.args.count("xtext") && out->xtext.empty() && !R.texts(p, "xtext", &out->xtext, &t))
                return false;
            // Without base= ref keeps its initial value, and extend takes it into the y range
            // either way.
            if (p.kind == PrimitiveKind::kNeedle && p.args.count("base") &&
                !R.scalar(p, "base", &out->ref))
                return false;
            // The entry is added only when markers= is given, so an empty texts means it was not.
            if (p.kind == PrimitiveKind::kNeedle && p.args.count("markers"))
                out->texts.push_back(R.name_of(p, "markers"));
            return true;
        }
        case PrimitiveKind::kBars: {
            // s.x holds the position along the axis even when it was read from y=; extend looks at
            // the arguments again to tell which axis that is. Lower and upper ends go to s.y and
            // s.y2.
            const char* at = p.args.count("x") ? "x" : "y";
            const bool text = at[0] == 'x' && R.text_column(p, "x");
            if ((text ? !text_positions(R, p, out, &t) : !R.numbers(p, at, &out->s.x, &t)) ||
                !R.numbers(p, "lower", &out->s.y, &t) ||
                !R.numbers(p, "upper", &out->s.y2, &t))
                return false;
            if (p.args.count("group") && !R.texts(p, "group", &out->s.group, &t)) return false;
            // Anything but NONE, in any case of letters, turns the serif on; without serif= the
            // initial setting stays.
            if (p.args.count("serif")) out->bar_serif = !iequals(R.value(p.args.at("serif")), "NONE");
            if (p.args.count("display")) out->bar_filled = iequals(R.value(p.args.at("display")), "BAR");
            if (p.args.count("clipcap")) out->clip_cap = R.set(p.args.at("clipcap"));
            if (p.args.count("size")) {
                const std::string v = R.value(p.args.at("size"));
                char* end = nullptr;
                const double size = std::strtod(v.c_str(), &end);
                // The whole text must be a number above 0 and up to 1. "0.5" is taken, while
                // "0.5px", "2" or an empty text leave bar_size as it was, without failing the
                // primitive.
                if (end != v.c_str() && *end == '\0' && size > 0 && size <= 1) out->bar_size = size;
            }
            return true;
        }
        case PrimitiveKind::kLineParm: {
            double x0 = 0, y0 = 0, slope = 0;
            if (!R.scalar(p, "x", &x0) || !R.scalar(p, "y", &y0) || !R.scalar(p, "slope", &slope))
                return false;
            // The line is kept as one point, with its slope in ref.
            out->s.x = {x0};
            out->s.y = {y0};
            out->ref = slope;
            return true;
        }
        case PrimitiveKind::kLegend: {
            auto it = p.args.find("title");
            // An entry is pushed even without a title, so texts[0] exists for each prepared
            // legend.
            out->texts.push_back(it == p.args.end() ? std::string()
                                                    : interpolate(it->second, R.input().vars));
            return true;
        }
        case PrimitiveKind::kRefLine:
            return R.scalar(p, p.args.count("x") ? "x" : "y", &out->ref);
        case PrimitiveKind::kBand:
            if (!R.numbers(p, "x", &out->s.x, &t) || !R.numbers(p, "lower", &out->s.y, &t) ||
                !R.numbers(p, "upper", &out->s.y2, &t))
                return false;
            return !p.args.count("group") || R.texts(p, "group", &out->s.group, &t);
        case PrimitiveKind::kHistogram: {
            std::vector<double> raw, v;
            if (!R.numbers(p, "x", &raw, &t)) return false;
            // Missing values go first, so the percentages below are shares of the values present.
            for (double x : raw)
                if (present(x)) v.push_back(x);
            // This must come before minmax_element, whose result cannot be dereferenced for an
            // empty range.
            if (v.empty()) {
                R.note(p, "no values");
                return false;
            }
            mean_sd(v, &out->mean, &out->sd);
            auto mm = std::minmax_element(v.begin(), v.end());
            // The wanted count grows with the logarithm of the sample: 100 values give ceil(6.64)
            // + 1 = 8. Small samples ask for at least 4.
            int k = static_cast<int>(std::ceil(std::log2(static_cast<double>(v.size())))) + 1;
            Ticks edges = nice_ticks(*mm.first, *mm.second, std::max(4, k));
            out->bins = edges.values;
            // bins holds edges, so there is one height fewer than edges.
            out->heights.assign(out->bins.size() - 1, 0.0);
            for (double x : v) {
                auto b = static_cast<std::size_t>((x - edges.lo) / edges.step);
                // A value on the last edge would land one past the end and is put in the last bin:
                // with edges 0, 2, ... 10 the value 10 gives 5 and is clamped to 4. Each value
                // adds its share of 100, so the heights sum to 100.
                out->heights[std::min(b, out->heights.size() - 1)] +=
                    100.0 / static_cast<double>(v.size());
            }
            out->s.x = std::move(v);
            return true;
        }
        case PrimitiveKind::kQQ: {
            std::vector<double> raw, v;
            if (!R.numbers(p, "y", &raw, &t)) return false;
            for (double y : raw)
                if (present(y)) v.push_back(y);
            if (v.size() < 2) {
                R.note(p, "fewer than two values");
                return false;
            }
            // The i-th smallest value is paired with the i-th normal quantile, so the sort must
            // come before the loop.
            std::sort(v.begin(), v.end());
            mean_sd(v, &out->mean, &out->sd);
            const double n = static_cast<double>(v.size());
            // The offsets keep each probability strictly between 0 and 1, where the quantile is
            // finite. For two values they are 0.625 / 2.25 = 0.278 and 1.625 / 2.25 = 0.722,
            // symmetric about one half.
            for (std::size_t i = 0; i < v.size(); ++i)
                out->s.x.push_back(
                    normal_quantile((static_cast<double>(i) + 1 - 0.375) / (n + 0.25)));
            out->s.y = std::move(v);
            return true;
        }
        case PrimitiveKind::kBox:
        case PrimitiveKind::kBar: {
            std::vector<double> vals;
            std::vector<std::string> cats;
            const char* value_key = p.kind == PrimitiveKind::kBox ? "y" : "response";
            // Without a value column each row counts as 1, so the height of a bar is the number of
            // its rows.
            bool has_values = p.args.count(value_key) > 0;
            if (has_values && !R.numbers(p, value_key, &vals, &t)) return false;
            bool has_cats = p.args.count("category") > 0;
            if (has_cats && !R.texts(p, "category", &cats, &t)) return false;
            // Labels of the outliers: the texts of the column datalabel=
            // names; a variable that names no column (blank) asks for none.
            std::vector<std::string> labels;
            if (p.kind == PrimitiveKind::kBox && p.args.count("datalabel") &&
                !R.name_of(p, "datalabel").empty() && !R.texts(p, "datalabel", &labels, &t))
                return false;
            if (p.kind == PrimitiveKind::kBox && p.args.count("fill"))
                out->filled = R.set(p.args.at("fill"));
            std::size_t n = has_values ? vals.size() : cats.size();
            // Without category= all rows share one empty category, so the loop below needs no
            // special case.
            if (!has_cats) cats.assign(n, "");
            out->categories = distinct(cats);
            out->cat_values.assign(out->categories.size(), {});
            // cat_labels stays empty when no labels were asked for; otherwise it runs parallel to
            // cat_values.
            out->cat_labels.assign(labels.empty() ? 0 : out->categories.size(), {});
            out->heights.assign(out->categories.size(), 0.0);
            for (std::size_t r = 0; r < n; ++r) {
                auto c = static_cast<std::size_t>(
                    std::find(out->categories.begin(), out->categories.end(), cats[r]) -
                    out->categories.begin());
                double v = has_values ? vals[r] : 1.0;
                // The skip comes before both pushes, so the k-th label of a category belongs to
                // its k-th value. A category whose values are all missing keeps its place with
                // height 0.
                if (!present(v)) continue;
                out->cat_values[c].push_back(v);
                if (!labels.empty()) {
                    std::string label = r < labels.size() ? labels[r] : std::string();
                    while (!label.empty() && label.back() == ' ') label.pop_back();
                    while (!label.empty() && label.front() == ' ') label.erase(label.begin());
                    out->cat_labels[c].push_back(std::move(label));
                }
                // Heights are sums, not means: values 2 and 3 in one category give 5.
                out->heights[c] += v;
            }
            return true;
        }
        case PrimitiveKind::kContour: {
            if (!R.numbers(p, "x", &out->s.x, &t) || !R.numbers(p, "y", &out->s.y, &t) ||
                !R.numbers(p, "z", &out->s.y2, &t))
                return false;
            return contour_grid(R, p, out);
        }
        case PrimitiveKind::kInset:
            for (const std::string& s : p.texts)
                out->texts.push_back(interpolate(s, R.input().vars));
            return true;
    }
    return false;
}

// Kinds not listed count as ungrouped even when s.group is filled, as prepare can do for a needle.
bool grouped(const Prepared& d) {
    switch (d.prim->kind) {
        case PrimitiveKind::kScatter:
        case PrimitiveKind::kSeries:
        case PrimitiveKind::kStep:
        case PrimitiveKind::kBars:
        case PrimitiveKind::kBand:
            return !d.s.group.empty();
        default:
            return false;
    }
}

// Only widens what the caller passes in, so calling it for one primitive after another gathers
// their common ranges and categories. It needs a d that prepare has filled.
void extend(const Prepared& d, Range& xr, Range& yr, bool* categorical,
            std::vector<std::string>* cats) {
    const GraphPrimitive& p = *d.prim;
    switch (p.kind) {
        case PrimitiveKind::kBars: {
            // A swapped cell turns the direction round: bars given by x= are vertical, but
            // horizontal once swapped, and then s.x widens the y range.
            bool vertical = (p.args.count("x") > 0) != d.swapped;
            for (double x : d.s.x) (vertical ? xr : yr).add(x);
            for (double y : d.s.y) (vertical ? yr : xr).add(y);
            for (double y : d.s.y2) (vertical ? yr : xr).add(y);
            break;
        }
        case PrimitiveKind::kNeedle:
            for (double x : d.s.x) xr.add(x);
            for (double y : d.s.y) yr.add(y);
            // The base end of the needles must be in range too, even when all values lie far from
            // it.
            yr.add(d.ref);
            break;
        case PrimitiveKind::kLineParm:
        case PrimitiveKind::kLegend:
            break;
        case PrimitiveKind::kScatter:
        case PrimitiveKind::kSeries:
        case PrimitiveKind::kStep:
        case PrimitiveKind::kQQ:
            for (double x : d.s.x) xr.add(x);
            for (double y : d.s.y) yr.add(y);
            if (p.kind == PrimitiveKind::kQQ) {
                // The ends of the line mean + sd * x are included. This has to follow the loop
                // over s.x, as it reads the x range gathered so far.
                yr.add(d.mean + d.sd * xr.lo);
                yr.add(d.mean + d.sd * xr.hi);
            }
            break;
        case PrimitiveKind::kRefLine:
            ((p.args.count("y") > 0) != d.swapped ? yr : xr).add(d.ref);
            break;
        case PrimitiveKind::kBand:
            for (double x : d.s.x) xr.add(x);
            for (double y : d.s.y) yr.add(y);
            for (double y : d.s.y2) yr.add(y);
            break;
        case PrimitiveKind::kHistogram:
            for (double b : d.bins) xr.add(b);
            // Bars of a histogram rise from 0, so 0 belongs to the range whatever the heights are.
            yr.add(0);
            for (double h : d.heights) yr.add(h);
            // Makes room for the peak of a normal curve scaled to percent per bin: width 2 and sd
            // 2 give 200 / (2 * 2.507) = 39.9. The test avoids dividing by a zero sd and needs two
            // edges for the width.
            if (d.sd > 0 && d.bins.size() > 1)
                yr.add(100.0 * (d.bins[1] - d.bins[0]) / (d.sd * std::sqrt(2 * std::numbers::pi)));
            break;
        case PrimitiveKind::kBox:
        case PrimitiveKind::kBar:
            *categorical = true;
            // Categories already known from another primitive are not repeated, and new ones go at
            // the end, so earlier ones keep their index.
            for (const std::string& c : d.categories)
                if (std::find(cats->begin(), cats->end(), c) == cats->end()) cats->push_back(c);
            if (p.kind == PrimitiveKind::kBar) {
                // Bars need 0 in range as their base; boxes take only the range of their values.
                yr.add(0);
                for (double h : d.heights) yr.add(h);
            } else {
                for (const auto& v : d.cat_values)
                    for (double y : v) yr.add(y);
            }
            break;
        case PrimitiveKind::kContour:
            // The grid is used rather than s.x and s.y, so a row left out for a missing z does not
            // widen the axes.
            for (double x : d.grid_x) xr.add(x);
            for (double y : d.grid_y) yr.add(y);
            break;
        case PrimitiveKind::kInset:
            break;
    }
}

}  // namespace host::out::graph
