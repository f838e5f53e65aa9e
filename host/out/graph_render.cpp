// Graph drawing; see graph_render.h.
#include "host/out/graph_render.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <numbers>

#include "host/out/graph_draw.h"
#include "host/out/graph_prepare.h"
#include "host/out/svg_writer.h"

namespace host::out {
namespace {

using namespace graph;

// A cell's axis setting as a number: literal or through a variable.
bool axis_value(const GraphCell& cell, const Resolver& R, const char* key, double* out) {
    auto it = cell.axes.find(key);
    if (it == cell.axes.end()) return false;
    std::string v = it->second;
    if (!v.empty() && v[0] == '$') {
        auto var = R.input().vars.find(v.substr(1));
        if (var == R.input().vars.end()) return false;
        v = var->second;
    }
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (end == v.c_str() || !std::isfinite(d)) return false;
    *out = d;
    return true;
}

// The base of a logarithmic y axis (ylog=E, 2 or 10, or a variable holding
// one of them); 0 for a linear axis.
double log_base(const GraphCell& cell, const Resolver& R) {
    auto it = cell.axes.find("ylog");
    if (it == cell.axes.end()) return 0;
    std::string v = it->second;
    if (!v.empty() && v[0] == '$') {
        auto var = R.input().vars.find(v.substr(1));
        if (var == R.input().vars.end()) return 0;
        v = var->second;
    }
    if (iequals(v, "E")) return std::numbers::e;
    if (v == "2") return 2;
    if (v == "10") return 10;
    return 0;
}

// An axis label: the text with its variables replaced, or, for "@NAME", the
// header of the data's column NAME (its name when it has no header; nothing
// when no data object has it).
std::string axis_label(const std::string& text, const Resolver& R) {
    if (text.size() < 2 || text[0] != '@') return interpolate(text, R.input().vars);
    const std::string name = text.substr(1);
    for (const Table* t : R.input().data) {
        const int i = t->column_index(name);
        if (i < 0) continue;
        const Column& c = t->columns[static_cast<std::size_t>(i)];
        std::string label = c.label.empty() ? c.name : c.label;
        while (!label.empty() && label.back() == ' ') label.pop_back();
        return label;
    }
    return {};
}

// Ticks of a logarithmic axis: the powers of the base from the one at or
// below the smallest positive value to the one at or above the largest
// (1 to the base when the range holds no positive value).
Ticks log_ticks(const Range& r, double base) {
    Ticks t;
    const double lb = std::log(base);
    double lo = r.empty() || !(r.hi > 0) ? 1 : r.lo > 0 ? r.lo : r.positive_lo;
    double hi = r.empty() || !(r.hi > 0) ? base : r.hi;
    auto k0 = std::floor(std::log(lo) / lb + 1e-9), k1 = std::ceil(std::log(hi) / lb - 1e-9);
    if (k1 <= k0) k1 = k0 + 1;
    // A very wide range keeps about eight ticks, at multiples of their step
    // (so that 1 is one of them when it lies in the range).
    k0 = std::max(k0, -300.0), k1 = std::min(k1, 300.0);
    const double every = std::max(1.0, std::ceil((k1 - k0) / 8));
    k0 = std::floor(k0 / every) * every, k1 = std::ceil(k1 / every) * every;
    t.lo = std::pow(base, k0);
    t.hi = std::pow(base, k1);
    t.step = every;
    for (double k = k0; k <= k1 + 1e-9; k += every) t.values.push_back(std::pow(base, k));
    return t;
}

// Moves an axis end out by half a step when the data come within 2% of it.
void pad_axis_ends(Ticks* t, const Range& r, bool lower, bool upper) {
    const double near = 0.02 * (t->hi - t->lo);
    if (lower && r.lo - t->lo <= near) t->lo -= 0.5 * t->step;
    if (upper && t->hi - r.hi <= near) t->hi += 0.5 * t->step;
}

// The range of a text axis over the positions `r` of `count` texts: half a
// step beyond the first and the last, or, with offsetmin= and offsetmax=,
// those fractions of the axis left blank before the first text and after
// the last (a short panel keeps the spacing of full ones). The first text
// sits at the upper end when `first_high`.
void text_axis_range(const GraphCell& cell, const Resolver& R, const Range& r, std::size_t count,
                     bool first_high, Ticks* t) {
    const double span = r.hi - r.lo;
    double before = span > 0 ? 0.5 * span / std::max<double>(1, static_cast<double>(count) - 1) : 0.5;
    double after = before;
    double omin = 0, omax = 0;
    if (span > 0 && axis_value(cell, R, "offsetmin", &omin) && axis_value(cell, R, "offsetmax", &omax) &&
        omin >= 0 && omax >= 0 && omin + omax < 1) {
        const double scale = span / (1 - omin - omax);
        before = omin * scale;
        after = omax * scale;
    }
    t->lo = r.lo - (first_high ? after : before);
    t->hi = r.hi + (first_high ? before : after);
}

// Exchanges the axes of the marks of a swapped cell: the x values (the
// positions of a text axis negated, so that the first text comes at the
// top) become those of the vertical axis. False for the marks such a cell
// does not draw.
bool swap_axes(Prepared& d) {
    switch (d.prim->kind) {
        case PrimitiveKind::kScatter:
        case PrimitiveKind::kSeries:
            std::swap(d.s.x, d.s.y);
            if (d.text_axis)
                for (double& y : d.s.y) y = -y;
            break;
        case PrimitiveKind::kBars:
            if (d.text_axis)
                for (double& x : d.s.x) x = -x;
            break;
        case PrimitiveKind::kRefLine:
        case PrimitiveKind::kInset:
        case PrimitiveKind::kLegend:
            break;
        default:
            return false;
    }
    d.swapped = true;
    return true;
}

// The positions of a mark's x texts: its x values, or in a swapped cell
// the vertical ones.
const std::vector<double>& text_positions(const Prepared& d) {
    return d.swapped && d.prim->kind != PrimitiveKind::kBars ? d.s.y : d.s.x;
}

void draw_cell(SvgWriter& w, const GraphCell& cell, const Resolver& R, double x0, double y0,
               double cw, double ch) {
    const bool swap = !cell.swap.empty() && R.set(cell.swap);
    std::vector<Prepared> prepared;
    for (const GraphPrimitive& p : cell.primitives) {
        Prepared d;
        if (!prepare(R, p, &d)) continue;
        if (swap && !swap_axes(d)) {
            R.note(p, "not drawn with the axes exchanged");
            continue;
        }
        prepared.push_back(std::move(d));
    }
    Range xr, yr;
    bool categorical = false;
    std::vector<std::string> cats;
    for (const Prepared& d : prepared) extend(d, xr, yr, &categorical, &cats);
    // The settings of the template's x and y axes; swapped, the y settings
    // belong to the horizontal axis.
    const char* xmin = swap ? "ymin" : "xmin";
    const char* xmax = swap ? "ymax" : "xmax";
    const char* ymin = swap ? "xmin" : "ymin";
    const char* ymax = swap ? "xmax" : "ymax";
    double v = 0;
    if (axis_value(cell, R, xmin, &v)) xr.lo = v, xr.positive_lo = v > 0 ? v : xr.positive_lo;
    if (axis_value(cell, R, xmax, &v)) xr.hi = v;
    if (axis_value(cell, R, ymin, &v)) yr.lo = v, yr.positive_lo = v > 0 ? v : yr.positive_lo;
    if (axis_value(cell, R, ymax, &v)) yr.hi = v;
    auto eq = cell.axes.find("equal");
    if (eq != cell.axes.end() && iequals(eq->second, "yes") && !xr.empty() && !yr.empty()) {
        xr.lo = yr.lo = std::min(xr.lo, yr.lo);
        xr.hi = yr.hi = std::max(xr.hi, yr.hi);
    }
    Frame f;
    auto& texts = swap ? f.ytext : f.xtext;
    for (const Prepared& d : prepared) {
        const std::vector<double>& at = text_positions(d);
        for (std::size_t i = 0; i < d.xtext.size() && i < at.size(); ++i)
            if (present(at[i])) {
                texts.emplace_back(at[i], d.xtext[i]);
                f.spaced_text = f.spaced_text || d.text_axis;
            }
    }
    // Left to right, or down the vertical axis from the top.
    std::stable_sort(texts.begin(), texts.end(),
                     [swap](const auto& a, const auto& b) { return swap ? a.first > b.first : a.first < b.first; });
    // One tick per position: the rows of a text share theirs.
    texts.erase(std::unique(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                texts.end());
    double title_h = cell.title.empty() ? 10 : 26;
    // Room for the widest text down the vertical axis and its label.
    double widest = 0;
    for (const auto& [at, label] : f.ytext) widest = std::max(widest, 6.2 * static_cast<double>(label.size()));
    f.left = x0 + std::max(64.0, widest + 12 + (axis_label(cell.xlabel, R).empty() ? 0 : 22));
    f.right = x0 + cw - 14;
    f.top = y0 + title_h;
    f.bottom = y0 + ch - 44;
    f.categorical = categorical;
    // A box or bar is drawn over its categories, ignoring numeric x.
    if (categorical) {
        for (auto it = prepared.begin(); it != prepared.end();) {
            auto k = it->prim->kind;
            bool ok = k == PrimitiveKind::kBox || k == PrimitiveKind::kBar ||
                      k == PrimitiveKind::kInset ||
                      (k == PrimitiveKind::kRefLine && it->prim->args.count("y"));
            it = ok ? it + 1 : prepared.erase(it);
        }
    }
    f.categories = cats;
    if (!f.xtext.empty() && !xr.empty()) {
        text_axis_range(cell, R, xr, f.xtext.size(), false, &f.xt);
    } else {
        f.xt = nice_ticks(xr.empty() ? 0 : xr.lo, xr.empty() ? 1 : xr.hi, 5);
    }
    auto xint = cell.axes.find("xinteger");
    if (xint != cell.axes.end() && f.xtext.empty() && !xr.empty() && R.set(xint->second) && f.xt.step < 1) {
        // Whole numbers only: a step of one over the data's range.
        f.xt.values.clear();
        for (double v = std::ceil(f.xt.lo); v <= f.xt.hi + 1e-9; v += 1) f.xt.values.push_back(v);
        f.xt.step = 1;
    }
    (swap ? f.xlog : f.ylog) = log_base(cell, R);
    if (swap) {
        if (f.xlog > 0) f.xt = log_ticks(xr, f.xlog);
        if (!f.ytext.empty() && !yr.empty()) {
            text_axis_range(cell, R, yr, f.ytext.size(), true, &f.yt);
        } else {
            f.yt = nice_ticks(yr.empty() ? 0 : yr.lo, yr.empty() ? 1 : yr.hi, 5);
        }
    } else {
        f.yt = f.ylog > 0 ? log_ticks(yr, f.ylog) : nice_ticks(yr.empty() ? 0 : yr.lo, yr.empty() ? 1 : yr.hi, 5);
    }
    // Marks that fall on or near the end of a numeric axis would sit on the frame: that end
    // moves out by half a tick step. Ends the user set, the baseline of bars and
    // histograms, and the bin edges of a histogram stay where they are.
    bool baseline = false, binned = false;
    for (const Prepared& d : prepared) {
        baseline = baseline || d.prim->kind == PrimitiveKind::kHistogram ||
                   d.prim->kind == PrimitiveKind::kBar;
        binned = binned || d.prim->kind == PrimitiveKind::kHistogram;
    }
    if (!categorical && f.xtext.empty() && !xr.empty() && !binned && f.xlog == 0)
        pad_axis_ends(&f.xt, xr, !cell.axes.count(xmin), !cell.axes.count(xmax));
    if (!yr.empty() && f.ylog == 0 && f.ytext.empty())
        pad_axis_ends(&f.yt, yr, !cell.axes.count(ymin) && !baseline, !cell.axes.count(ymax));
    if (!cell.title.empty())
        w.text(x0 + cw / 2, y0 + 17, interpolate(cell.title, R.input().vars), "middle", 12, 0,
               "bold");
    std::string xl = axis_label(cell.xlabel, R);
    std::string yl = axis_label(cell.ylabel, R);
    for (const Prepared& d : prepared) {
        if (yl.empty() && d.prim->kind == PrimitiveKind::kHistogram) yl = "Percent";
        if (xl.empty() && d.prim->kind == PrimitiveKind::kQQ) xl = "Quantile";
    }
    if (swap) std::swap(xl, yl);
    if (cell.frame.empty() || R.set(cell.frame)) draw_axes(w, f, xl, yl);
    for (const Prepared& d : prepared) draw_primitive(w, f, d);
    for (const Prepared& d : prepared) {
        if (d.prim->kind != PrimitiveKind::kLegend) continue;
        for (const Prepared& src : prepared)
            if (grouped(src)) {
                draw_legend(w, f, d, src);
                break;
            }
    }
}

}  // namespace

std::string interpolate(std::string_view text, const DynamicVariables& vars) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '$' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        std::size_t j = i + 1;
        bool braced = text[j] == '{';
        if (braced) ++j;
        std::size_t start = j;
        while (j < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_'))
            ++j;
        const std::size_t end = j;
        // ${NAME:d}: a number shown with d significant digits (1 to 17).
        int digits = 0;
        if (braced && j < text.size() && text[j] == ':') {
            std::size_t k = j + 1;
            while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k])) && k - j <= 2)
                digits = digits * 10 + (text[k++] - '0');
            if (k > j + 1 && digits >= 1 && digits <= 17) j = k;
            else digits = 0;
        }
        if (end == start || (braced && (j >= text.size() || text[j] != '}'))) {
            out += text[i];
            continue;
        }
        auto it = vars.find(std::string(text.substr(start, end - start)));
        if (it != vars.end()) {
            char* stop = nullptr;
            const double v = digits > 0 ? std::strtod(it->second.c_str(), &stop) : 0.0;
            if (digits > 0 && stop != it->second.c_str() && *stop == '\0' && std::isfinite(v))
                out += format_short(v, digits);
            else
                out += it->second;
        }
        i = braced ? j : j - 1;
    }
    return out;
}

double normal_quantile(double p) {
    // Rational approximation with one Newton step on the error function.
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                               -2.759285104469687e+02, 1.383577518672690e+02,
                               -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                               -1.556989798598866e+02, 6.680131188771972e+01,
                               -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                               -2.400758277161838e+00, -2.549732539343734e+00,
                               4.374664141464968e+00,  2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
    if (!(p > 0 && p < 1)) return std::numeric_limits<double>::quiet_NaN();
    double x;
    if (p < 0.02425) {
        double q = std::sqrt(-2 * std::log(p));
        x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
    } else if (p > 1 - 0.02425) {
        double q = std::sqrt(-2 * std::log(1 - p));
        x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
    } else {
        double q = p - 0.5, r = q * q;
        x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
            (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
    }
    double e = 0.5 * std::erfc(-x / std::sqrt(2.0)) - p;
    double u = e * std::sqrt(2 * std::numbers::pi) * std::exp(x * x / 2);
    return x - u / (1 + x * u / 2);
}

// A size or lattice setting given through a variable: its whole value
// within [lo, hi], else `fallback`.
int resolved(const std::string& var, const DynamicVariables& vars, int lo, int hi, int fallback) {
    if (var.empty()) return fallback;
    auto it = vars.find(var.substr(1));
    if (it == vars.end()) return fallback;
    char* end = nullptr;
    const double d = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str() || !std::isfinite(d) || d != std::floor(d)) return fallback;
    return static_cast<int>(std::clamp(d, double(lo), double(hi)));
}

std::string render_graph_svg(const GraphTemplate& g, const GraphInput& in,
                             std::vector<std::string>* notes) {
    Resolver R(in, notes);
    const int width = resolved(g.width_var, in.vars, 100, kMaxGraphSize, g.width);
    const int height = resolved(g.height_var, in.vars, 100, kMaxGraphSize, g.height);
    const int rows = resolved(g.rows_var, in.vars, 1, kMaxLatticeSide, g.rows_var.empty() ? g.rows : 1);
    const int columns =
        resolved(g.columns_var, in.vars, 1, kMaxLatticeSide, g.columns_var.empty() ? g.columns : 1);
    SvgWriter w(width, height);
    std::string title = interpolate(g.title, in.vars);
    if (title.empty()) title = in.title;
    double top = title.empty() ? 4 : 30;
    if (!title.empty()) w.text(width / 2.0, 20, title, "middle", kTitleSize, 0, "bold");
    const std::string subtitle = interpolate(g.subtitle, in.vars);
    if (!subtitle.empty()) {
        w.text(width / 2.0, top + 12, subtitle, "middle", kTickSize + 1);
        top += 18;
    }
    const std::string footnote = interpolate(g.footnote, in.vars);
    const double bottom = footnote.empty() ? 0 : 20;
    if (!footnote.empty()) w.text(width / 2.0, height - 7, footnote, "middle", kTickSize);
    double cw = static_cast<double>(width) / columns;
    double ch = (height - top - bottom) / rows;
    const std::size_t shown = std::min(g.cells.size(), static_cast<std::size_t>(rows * columns));
    for (std::size_t i = 0; i < shown; ++i) {
        if (!g.cells[i].when.empty() && !R.set(g.cells[i].when)) continue;
        int r = static_cast<int>(i) / columns, c = static_cast<int>(i) % columns;
        w.raw_group_begin("cell");
        draw_cell(w, g.cells[i], R, c * cw, top + r * ch, cw, ch);
        w.raw_group_end();
    }
    return w.finish();
}

}  // namespace host::out
