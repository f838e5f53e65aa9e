// Drawing graph cells and primitives; see graph_draw.h.
#include "host/out/graph_draw.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <tuple>

#include "host/out/graph_stats.h"

namespace host::out::graph {
namespace {

// Indexes past the end of the palette start again from its first colour.
const char* colour(const GraphPrimitive& p, std::size_t i) {
    (void)p;
    return kPalette[i % kPaletteSize];
}

// Appends a colour to `tail`, which must therefore end in an open property such as "stroke:" or
// "fill:". A valid color= argument wins for every k, so all groups of that primitive then share
// one colour; otherwise k picks from the palette.
std::string style_of(const GraphPrimitive& p, std::size_t k, const std::string& tail) {
    auto it = p.args.find("color");
    std::string c = colour(p, k);
    if (it != p.args.end()) {
        // The argument goes straight into a style string, so only letters, digits and '#' are let
        // through, at most 20 of them; a quote or semicolon would end the property. Anything else
        // falls back to the palette.
        bool ok = !it->second.empty() && it->second.size() <= 20;
        for (char ch : it->second)
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '#') ok = false;
        if (ok) c = it->second;
    }
    return tail + c;
}

// A colour from dark blue (t = 0, the smallest z) to pale yellow (t = 1).
std::string ramp(double t) {
    // Clamping keeps each channel between its two end values, so two hex digits are enough and the
    // text fits the 8 bytes with its terminator. Halfway, t = 0.5 gives #899799.
    t = std::clamp(t, 0.0, 1.0);
    static const double lo[3] = {0x1d, 0x3f, 0x7a}, hi[3] = {0xf6, 0xef, 0xb8};
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<int>(lo[0] + t * (hi[0] - lo[0])),
                  static_cast<int>(lo[1] + t * (hi[1] - lo[1])), static_cast<int>(lo[2] + t * (hi[2] - lo[2])));
    return buf;
}

// The contours of z over its grid: each grid point shades the rectangle
// half way to its neighbours by its z, then every level is traced through
// the grid cells whose four corners have values (marching squares; a cell
// whose corners alternate about the level joins its crossings in edge order).
void draw_contour(SvgWriter& w, const Frame& f, const Prepared& d) {
    // grid_z is stored row by row along x: the value at column i, row j is at j * nx + i.
    const std::size_t nx = d.grid_x.size(), ny = d.grid_y.size();
    // The range starts inverted. If every z is NaN it stays so, and no rectangle is drawn.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double z : d.grid_z)
        if (!std::isnan(z)) {
            lo = std::min(lo, z);
            hi = std::max(hi, z);
        }
    // The border between grid point k and its neighbour. On a grid of 0, 10, 30 the point 10
    // covers 5 to 20, while 0 covers only 0 to 5, since an outermost point has no neighbour to
    // share with.
    auto edge = [](const std::vector<double>& g, std::size_t k, bool upper) {
        if (upper) return k + 1 < g.size() ? (g[k] + g[k + 1]) / 2 : g[k];
        return k > 0 ? (g[k - 1] + g[k]) / 2 : g[k];
    };
    w.raw_group_begin("contour-fill");
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) {
            const double z = d.grid_z[j * nx + i];
            if (std::isnan(z)) continue;
            const double x0 = f.px(edge(d.grid_x, i, false)), x1 = f.px(edge(d.grid_x, i, true));
            // Screen y grows downwards, so the upper data edge gives the smaller y0 and the height
            // stays positive.
            const double y0 = f.py(edge(d.grid_y, j, true)), y1 = f.py(edge(d.grid_y, j, false));
            // When all z are equal the range is zero; the test picks the lowest colour instead of
            // dividing by it.
            w.rect(x0, y0, x1 - x0, y1 - y0,
                   "stroke:none;fill:" + ramp(hi > lo ? (z - lo) / (hi - lo) : 0.0));
        }
    w.raw_group_end();
    w.raw_group_begin("contour-lines");
    const std::string style = d.prim->args.count("color") ? style_of(*d.prim, 0, "stroke-width:1;stroke:")
                                                          : std::string("stroke-width:1;stroke:#333");
    for (double level : d.levels) {
        // Written as j + 1 < ny, because ny - 1 would wrap round for an empty grid.
        for (std::size_t j = 0; j + 1 < ny; ++j)
            for (std::size_t i = 0; i + 1 < nx; ++i) {
                // The corners run round the cell, so that edge e joins corner e to corner e + 1
                // and the fourth edge closes the loop. The three arrays must keep the same order.
                const double xs[4] = {d.grid_x[i], d.grid_x[i + 1], d.grid_x[i + 1], d.grid_x[i]};
                const double ys[4] = {d.grid_y[j], d.grid_y[j], d.grid_y[j + 1], d.grid_y[j + 1]};
                const double zs[4] = {d.grid_z[j * nx + i], d.grid_z[j * nx + i + 1],
                                      d.grid_z[(j + 1) * nx + i + 1], d.grid_z[(j + 1) * nx + i]};
                if (std::isnan(zs[0]) || std::isnan(zs[1]) || std::isnan(zs[2]) || std::isnan(zs[3])) continue;
                std::vector<std::pair<double, double>> cut;
                for (int e = 0; e < 4; ++e) {
                    const int a = e, b = (e + 1) % 4;
                    // A corner exactly on the level counts as below it. An edge is crossed only
                    // when its ends fall on different sides, so their z differ and the division
                    // that follows cannot be by zero.
                    if ((zs[a] > level) == (zs[b] > level)) continue;
                    // Linear interpolation along the edge: from z = 2 to z = 6, level 3 is crossed
                    // at t = 0.25.
                    const double t = (level - zs[a]) / (zs[b] - zs[a]);
                    cut.emplace_back(xs[a] + t * (xs[b] - xs[a]), ys[a] + t * (ys[b] - ys[a]));
                }
                // A walk round a closed cell changes sides an even number of times, so there are
                // 0, 2 or 4 crossings and they pair off without a remainder.
                for (std::size_t k = 0; k + 1 < cut.size(); k += 2)
                    w.line(f.px(cut[k].first), f.py(cut[k].second), f.px(cut[k + 1].first),
                           f.py(cut[k + 1].second), style);
            }
    }
    w.raw_group_end();
}

// A tick's text. Powers of e, which no short decimal writes exactly, show
// three significant digits (0.0498, 0.368, 1, 2.72, 20.1), or the nearest
// whole number from 100 on (148, 1097); other axes six digits.
std::string tick_text(double v, double log_base) {
    // An exact comparison of doubles: the frame must carry this very constant as its log base to
    // get the short texts.
    if (log_base != std::numbers::e) return format_short(v, 6);
    // Seven digits can write whole numbers below 1e7; from there on the three-digit form applies
    // again.
    if (std::abs(v) >= 100 && std::abs(v) < 1e7) return format_short(std::round(v), 7);
    return format_short(v, 3);
}

}  // namespace

// The vertical axis shows either texts (ytext) or numeric ticks, the horizontal one categories,
// texts or numeric ticks, in that order of preference. Grid lines are drawn as part of the
// vertical axis, and the frame outline goes over them.
void draw_axes(SvgWriter& w, const Frame& f, const std::string& xlabel, const std::string& ylabel) {
    if (!f.ytext.empty()) {
        // Texts down the vertical axis; the grid runs across the numbers.
        double last = -1e300;
        for (const auto& [y, label] : f.ytext) {
            const double yy = f.py(y);
            // Drops labels more than half a pixel outside the frame or less than 11 pixels below
            // the last one drawn. The difference is signed, so ytext must run from top to bottom:
            // a label higher than the last would be dropped too.
            if (yy < f.top - 0.5 || yy > f.bottom + 0.5 || yy - last < 11) continue;
            // Only a drawn label moves the mark. With labels at 100, 108 and 116 pixels the second
            // is dropped and the third is drawn.
            last = yy;
            w.line(f.left - 4, yy, f.left, yy, "stroke:#333;stroke-width:1");
            w.text(f.left - 6, yy + 3.5, label, "end", kTickSize);
        }
        for (double x : f.xt.values) {
            // Grid lines that would fall on the frame's own left or right edge are left out.
            const double xx = f.px(x);
            if (xx > f.left + 0.5 && xx < f.right - 0.5)
                w.line(xx, f.top, xx, f.bottom, "stroke:#e3e7ec;stroke-width:1");
        }
    }
    // With texts on the axis the loop runs over an empty list, as the block above has already
    // drawn the labels.
    for (double y : f.ytext.empty() ? f.yt.values : std::vector<double>{}) {
        double yy = f.py(y);
        w.line(f.left, yy, f.right, yy, "stroke:#e3e7ec;stroke-width:1");
        w.line(f.left - 4, yy, f.left, yy, "stroke:#333;stroke-width:1");
        w.text(f.left - 6, yy + 3.5, tick_text(y, f.ylog), "end", kTickSize);
    }
    if (f.categorical) {
        // Category i sits at data position i, the same convention the boxes and bars use for their
        // centres.
        for (std::size_t i = 0; i < f.categories.size(); ++i)
            w.text(f.px(static_cast<double>(i)), f.bottom + 14, f.categories[i], "middle",
                   kTickSize);
    } else if (!f.xtext.empty()) {
        double last = -1e300;
        // Labels must come in increasing x, since the distance to the last drawn one is signed.
        // Widths are estimated at 6.2 pixels a character: on a spaced text axis a 10-character
        // label needs 68 pixels from the previous position, elsewhere 4 are enough.
        for (const auto& [x, label] : f.xtext) {
            double xx = f.px(x);
            // On a text axis a label keeps clear of the one before it.
            const double gap = f.spaced_text ? 6.2 * static_cast<double>(label.size()) + 6 : 4;
            if (xx < f.left - 0.5 || xx > f.right + 0.5 || xx - last < gap) continue;
            last = xx;
            w.line(xx, f.bottom, xx, f.bottom + 4, "stroke:#333;stroke-width:1");
            w.text(xx, f.bottom + 15, label, "middle", kTickSize);
        }
    } else {
        for (double x : f.xt.values) {
            double xx = f.px(x);
            w.line(xx, f.bottom, xx, f.bottom + 4, "stroke:#333;stroke-width:1");
            w.text(xx, f.bottom + 15, tick_text(x, f.xlog), "middle", kTickSize);
        }
    }
    w.rect(f.left, f.top, f.right - f.left, f.bottom - f.top,
           "fill:none;stroke:#333;stroke-width:1");
    if (!xlabel.empty())
        w.text((f.left + f.right) / 2, f.bottom + 32, xlabel, "middle", kLabelSize);
    if (!ylabel.empty()) {
        // Beside the widest text tick, or at the cell's edge.
        double x = f.left - 44, y = (f.top + f.bottom) / 2;
        // Labels of up to three characters leave the title 44 pixels out; nine characters need 20
        // + 55.8, so it moves to 75.8 pixels left of the frame.
        for (const auto& [at, label] : f.ytext) x = std::min(x, f.left - 20 - 6.2 * static_cast<double>(label.size()));
        w.text(x, y, ylabel, "middle", kLabelSize, -90);
    }
}

// Draws one prepared primitive, turning data values into pixels through the frame's px and py.
// Where rows are grouped, a group's place in distinct(d.s.group) selects its palette colour;
// draw_legend numbers the groups the same way, so both must keep using that order.
void draw_primitive(SvgWriter& w, const Frame& f, const Prepared& d) {
    const GraphPrimitive& p = *d.prim;
    switch (p.kind) {
        case PrimitiveKind::kScatter: {
            auto groups = distinct(d.s.group);
            for (std::size_t i = 0; i < d.s.x.size() && i < d.s.y.size(); ++i) {
                if (!present(d.s.x[i]) || !present(d.s.y[i])) continue;
                std::size_t g = 0;
                // Without groups every point has index 0. With them, the group list is read by row
                // number and must be as long as the points.
                if (!d.s.group.empty())
                    g = static_cast<std::size_t>(
                        std::find(groups.begin(), groups.end(), d.s.group[i]) - groups.begin());
                // This test and the one after the circle must stay alike, or a tip group would be
                // left open or closed twice.
                if (i < d.tips.size()) w.tip_group_begin(d.tips[i]);
                // color= changes the outline only; the faint fill keeps the group's palette
                // colour.
                w.circle(f.px(d.s.x[i]), f.py(d.s.y[i]), 3,
                         style_of(p, g,
                                  "fill-opacity:0.25;stroke-width:1;fill:" +
                                      std::string(kPalette[g % kPaletteSize]) + ";stroke:"));
                if (i < d.tips.size()) w.raw_group_end();
                if (i < d.labels.size()) {
                    std::string label = d.labels[i];
                    while (!label.empty() && label.back() == ' ') label.pop_back();
                    // Right of the point, or left of it where the text
                    // would run past the frame.
                    const double x = f.px(d.s.x[i]);
                    // The width is estimated at 6.2 pixels a character: with the frame's right
                    // edge at 500, a 10-character label stays on the right up to x = 433.
                    const bool right = x + 5 + 6.2 * static_cast<double>(label.size()) <= f.right;
                    if (!label.empty())
                        w.text(right ? x + 5 : x - 5, f.py(d.s.y[i]) - 5, label, right ? "start" : "end", kTickSize);
                }
            }
            break;
        }
        case PrimitiveKind::kBars: {
            auto groups = distinct(d.s.group);
            // An x= argument means the intervals stand upright, and swapped axes turn that round.
            // In both cases s.x holds the position and s.y and s.y2 the two ends.
            const bool vertical = (p.args.count("x") > 0) != d.swapped;
            // serif=NONE drops the caps; display=BAR draws each interval as a
            // filled bar, size= of the spacing of the positions wide (0.4);
            // an end beyond the axis stops at the frame, with an arrowhead
            // while clipcap= is set.
            const bool serif = d.bar_serif, bar = d.bar_filled;
            // The pixels between positions 0 and 1. With 50 of them and a bar_size of 0.4,
            // half_bar is 10 and the bar is 20 wide.
            const double unit = vertical ? std::fabs(f.px(1) - f.px(0)) : std::fabs(f.py(1) - f.py(0));
            const double half_bar = 0.5 * std::clamp(d.bar_size, 0.0, 1.0) * unit;
            const Ticks& axis = vertical ? f.yt : f.xt;
            for (std::size_t i = 0; i < d.s.x.size(); ++i) {
                if (!present(d.s.x[i]) || !present(d.s.y[i]) || !present(d.s.y2[i])) continue;
                std::size_t g = 0;
                if (!d.s.group.empty())
                    g = static_cast<std::size_t>(
                        std::find(groups.begin(), groups.end(), d.s.group[i]) - groups.begin());
                std::string st = style_of(p, g, "stroke-width:1.2;stroke:");
                // The two ends may come in either order; from here on a is the lower one.
                double a = std::min(d.s.y[i], d.s.y2[i]), b = std::max(d.s.y[i], d.s.y2[i]);
                if (b < axis.lo || a > axis.hi) continue;
                // The cuts must be noted before the ends are moved to the axis limits, which hides
                // them. An interval from 2 to 12 on an axis from 0 to 10 sets cut_b and is drawn
                // from 2 to 10.
                const bool cut_a = a < axis.lo, cut_b = b > axis.hi;
                a = std::max(a, axis.lo), b = std::min(b, axis.hi);
                // Screen coordinates: `at` across the interval, `u` and `v` its ends.
                const double at = vertical ? f.px(d.s.x[i]) : f.py(d.s.x[i]);
                const double u = vertical ? f.py(a) : f.px(a), v = vertical ? f.py(b) : f.px(b);
                // Takes each point as (along the interval, across it) and swaps the pair for
                // upright intervals, so the code below need not tell the two directions apart.
                auto seg = [&](double p0, double q0, double p1, double q1, const std::string& style) {
                    if (vertical) w.line(q0, p0, q1, p1, style);
                    else w.line(p0, q0, p1, q1, style);
                };
                if (bar) {
                    // On an upright bar the lower value has the larger screen y, so the start and
                    // length are taken without regard to direction.
                    const double lo = std::min(u, v), len = std::fabs(v - u);
                    const std::string fill = style_of(p, g, "fill-opacity:0.45;stroke:#333;stroke-width:0.8;fill:");
                    if (vertical) w.rect(at - half_bar, lo, 2 * half_bar, len, fill);
                    else w.rect(lo, at - half_bar, len, 2 * half_bar, fill);
                } else {
                    seg(u, at, v, at, st);
                }
                const double cap = bar ? half_bar : 4;
                const double ends[2] = {u, v};
                const bool cut[2] = {cut_a, cut_b};
                for (int e = 0; e < 2; ++e) {
                    if (cut[e] && d.clip_cap) {
                        // An arrowhead pointing out of the frame.
                        const double dir = (e == 0) != vertical ? 1.0 : -1.0;
                        const double tip = ends[e], back = tip + dir * 7;
                        std::vector<double> ps = {tip, back, back}, qs = {at, at - 4, at + 4};
                        if (vertical) w.polygon(qs, ps, style_of(p, g, "stroke:none;fill:"));
                        else w.polygon(ps, qs, style_of(p, g, "stroke:none;fill:"));
                    } else if (serif && !cut[e] && !bar) {
                        // A cap is drawn only at a true end of the interval; a cut end without
                        // clipcap= just stops at the frame.
                        seg(ends[e], at - cap, ends[e], at + cap, st);
                    }
                }
            }
            break;
        }
        case PrimitiveKind::kStep: {
            auto groups = distinct(d.s.group);
            // One unnamed group makes ungrouped data pass through the loop once.
            if (groups.empty()) groups.push_back("");
            for (std::size_t g = 0; g < groups.size(); ++g) {
                // Each value holds from half way after the previous point to
                // half way before the next one; a missing value breaks the line.
                std::vector<std::pair<double, double>> pts;
                // Rows with a missing y are kept on purpose, as they mark the breaks; only a
                // missing x drops a row.
                for (std::size_t i = 0; i < d.s.x.size() && i < d.s.y.size(); ++i)
                    if (present(d.s.x[i]) && (d.s.group.empty() || d.s.group[i] == groups[g]))
                        pts.emplace_back(d.s.x[i], d.s.y[i]);
                // Compares x alone, because y may be missing here and must not take part in the
                // ordering. Rows with the same x stay in table order.
                std::stable_sort(pts.begin(), pts.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                std::vector<double> xs, ys;
                auto flush = [&] {
                    // Each value adds two corners, so a single value between two gaps is still
                    // drawn as a flat piece.
                    if (xs.size() > 1)
                        w.polyline(xs, ys, style_of(p, g, "fill:none;stroke-width:1.5;stroke:"));
                    xs.clear();
                    ys.clear();
                };
                for (std::size_t i = 0; i < pts.size(); ++i) {
                    if (!present(pts[i].second)) {
                        flush();
                        continue;
                    }
                    // With points at x = 1, 2 and 4, the value at 2 holds from 1.5 to 3. The outer
                    // points reach as far outwards as inwards, giving 0.5 for the first and 5 for
                    // the last; a lone point reaches 0.5 to each side.
                    double lo = i > 0 ? (pts[i - 1].first + pts[i].first) / 2
                                      : pts[i].first - (pts.size() > 1 ? (pts[1].first - pts[0].first) / 2 : 0.5);
                    double hi = i + 1 < pts.size() ? (pts[i].first + pts[i + 1].first) / 2
                                                   : pts[i].first + (i > 0 ? (pts[i].first - pts[i - 1].first) / 2 : 0.5);
                    // The outer reach can pass the ends of the axis, so the piece is cut to the x
                    // range.
                    lo = std::max(lo, f.xt.lo);
                    hi = std::min(hi, f.xt.hi);
                    xs.push_back(f.px(lo));
                    ys.push_back(f.py(pts[i].second));
                    xs.push_back(f.px(hi));
                    ys.push_back(f.py(pts[i].second));
                }
                flush();
            }
            break;
        }
        case PrimitiveKind::kLineParm: {
            // Clipped to the frame's x range, then to its y range.
            double x0 = d.s.x[0], y0 = d.s.y[0], m = d.ref;
            // The line goes through the first point of s with slope d.ref, so that point must
            // exist. The interval a to b starts as the full x range and is narrowed to where y is
            // inside the frame.
            double a = f.xt.lo, b = f.xt.hi;
            if (m != 0) {
                // Solves for the x at which the line meets the bottom and the top. Through (0, 0)
                // with slope 2 and a y axis from 0 to 10, these are 0 and 5. A falling line meets
                // them in the other order, hence the min and max.
                double t1 = x0 + (f.yt.lo - y0) / m, t2 = x0 + (f.yt.hi - y0) / m;
                a = std::max(a, std::min(t1, t2));
                b = std::min(b, std::max(t1, t2));
            } else if (y0 < f.yt.lo || y0 > f.yt.hi) {
                // A level line outside the y range has no crossing to solve for and is not drawn.
                break;
            }
            // A line that misses the frame leaves a at or beyond b.
            if (a < b)
                w.line(f.px(a), f.py(y0 + m * (a - x0)), f.px(b), f.py(y0 + m * (b - x0)),
                       style_of(p, 0, "stroke-dasharray:2,2;stroke-width:1;stroke:"));
            break;
        }
        case PrimitiveKind::kNeedle: {
            // Stems start at the reference value, moved into the axis range: with a reference of 0
            // on an axis from 20 to 80 they start at 20.
            double base = std::min(std::max(d.ref, f.yt.lo), f.yt.hi);
            // markers=STANDARD: the stems alone (many points).
            const bool markers = d.texts.empty() || !iequals(d.texts.front(), "STANDARD");
            for (std::size_t i = 0; i < d.s.x.size() && i < d.s.y.size(); ++i) {
                if (!present(d.s.x[i]) || !present(d.s.y[i])) continue;
                double x = f.px(d.s.x[i]);
                if (i < d.tips.size()) w.tip_group_begin(d.tips[i]);
                w.line(x, f.py(base), x, f.py(d.s.y[i]), style_of(p, 0, "stroke-width:1.2;stroke:"));
                if (markers) w.circle(x, f.py(d.s.y[i]), 3, style_of(p, 0, "stroke:none;fill:"));
                if (i < d.tips.size()) w.raw_group_end();
            }
            break;
        }
        // A legend needs the groups of another primitive, so draw_legend draws it from both.
        case PrimitiveKind::kLegend:
            break;
        case PrimitiveKind::kContour:
            draw_contour(w, f, d);
            break;
        case PrimitiveKind::kSeries: {
            auto groups = distinct(d.s.group);
            if (groups.empty()) groups.push_back("");
            auto bit = p.args.find("break");
            // break=yes joins rows in table order and stops at gaps. Otherwise the points are
            // sorted by x and a missing value is simply passed over.
            if (bit != p.args.end() && iequals(bit->second, "yes")) {
                // Row order; a row with a missing value ends the piece.
                for (std::size_t g = 0; g < groups.size(); ++g) {
                    std::vector<double> xs, ys;
                    auto flush = [&] {
                        // A piece of one row has nothing to join and is not drawn.
                        if (xs.size() > 1)
                            w.polyline(xs, ys,
                                       style_of(p, g, "fill:none;stroke-width:1.5;stroke:"));
                        xs.clear();
                        ys.clear();
                    };
                    for (std::size_t i = 0; i < d.s.x.size() && i < d.s.y.size(); ++i) {
                        // Other groups' rows are skipped before the missing test, so a gap in one
                        // group does not break another group's line.
                        if (!d.s.group.empty() && d.s.group[i] != groups[g]) continue;
                        if (!present(d.s.x[i]) || !present(d.s.y[i])) {
                            flush();
                            continue;
                        }
                        xs.push_back(f.px(d.s.x[i]));
                        ys.push_back(f.py(d.s.y[i]));
                    }
                    flush();
                }
                // Leaves the switch, not a loop, so the sorted drawing below is not done as well.
                break;
            }
            for (std::size_t g = 0; g < groups.size(); ++g) {
                std::vector<std::pair<double, double>> pts;
                for (std::size_t i = 0; i < d.s.x.size() && i < d.s.y.size(); ++i)
                    if (present(d.s.x[i]) && present(d.s.y[i]) &&
                        (d.s.group.empty() || d.s.group[i] == groups[g]))
                        pts.emplace_back(d.s.x[i], d.s.y[i]);
                // Sorts by x and then by y. Missing values were left out above, which the pair
                // comparison needs.
                std::sort(pts.begin(), pts.end());
                std::vector<double> xs, ys;
                for (auto& [x, y] : pts) {
                    xs.push_back(f.px(x));
                    ys.push_back(f.py(y));
                }
                w.polyline(xs, ys, style_of(p, g, "fill:none;stroke-width:1.5;stroke:"));
            }
            break;
        }
        case PrimitiveKind::kRefLine:
            // A y= argument means a level line, and swapped axes turn it upright; d.ref is the
            // value in either case.
            if ((p.args.count("y") > 0) != d.swapped)
                w.line(f.left, f.py(d.ref), f.right, f.py(d.ref),
                       "stroke:#555;stroke-dasharray:5,3;stroke-width:1");
            else
                w.line(f.px(d.ref), f.top, f.px(d.ref), f.bottom,
                       "stroke:#555;stroke-dasharray:5,3;stroke-width:1");
            break;
        case PrimitiveKind::kBand: {
            auto groups = distinct(d.s.group);
            if (groups.empty()) groups.push_back("");
            for (std::size_t g = 0; g < groups.size(); ++g) {
                std::vector<std::tuple<double, double, double>> pts;
                for (std::size_t i = 0; i < d.s.x.size(); ++i)
                    if (present(d.s.x[i]) && present(d.s.y[i]) && present(d.s.y2[i]) &&
                        (d.s.group.empty() || d.s.group[i] == groups[g]))
                        pts.emplace_back(d.s.x[i], d.s.y[i], d.s.y2[i]);
                // The outline needs its points in x order, or its edges would cross.
                std::sort(pts.begin(), pts.end());
                std::vector<double> xs, ys;
                for (auto& [x, lo, hi] : pts) {
                    xs.push_back(f.px(x));
                    ys.push_back(f.py(lo));
                }
                // The outline goes out along the lower limits and back along the upper ones.
                // Points (1, 2, 5) and (2, 3, 6) give the corners (1, 2), (2, 3), (2, 6), (1, 5).
                for (auto it = pts.rbegin(); it != pts.rend(); ++it) {
                    xs.push_back(f.px(std::get<0>(*it)));
                    ys.push_back(f.py(std::get<2>(*it)));
                }
                w.polygon(xs, ys, style_of(p, g, "fill-opacity:0.18;stroke:none;fill:"));
            }
            break;
        }
        case PrimitiveKind::kHistogram: {
            // bins holds the edges, one more than there are heights. Adding 1 to b keeps an empty
            // list from wrapping round.
            for (std::size_t b = 0; b + 1 < d.bins.size(); ++b) {
                double x0 = f.px(d.bins[b]), x1 = f.px(d.bins[b + 1]);
                double y1 = f.py(d.heights[b]), y0 = f.py(0);
                w.rect(x0, y1, x1 - x0, y0 - y1,
                       style_of(p, 0, "fill-opacity:0.35;stroke:#333;stroke-width:0.8;fill:"));
            }
            auto nit = p.args.find("normal");
            // The normal curve is drawn unless normal=no is given.
            bool normal = nit == p.args.end() || !iequals(nit->second, "no");
            if (normal && d.sd > 0 && d.bins.size() > 1) {
                // The first bin's width stands for all, so the curve matches the bars only when
                // the bins are equally wide.
                double binw = d.bins[1] - d.bins[0];
                std::vector<double> xs, ys;
                for (int i = 0; i <= 120; ++i) {
                    double x = f.xt.lo + (f.xt.hi - f.xt.lo) * i / 120.0;
                    double z = (x - d.mean) / d.sd;
                    double dens = std::exp(-0.5 * z * z) / (d.sd * std::sqrt(2 * std::numbers::pi));
                    xs.push_back(f.px(x));
                    // Density times bin width is the share expected in a bin, and 100 makes it a
                    // percentage, the unit the heights must have too. With bins 5 wide and sd 10,
                    // the peak is about 19.9.
                    ys.push_back(f.py(100.0 * binw * dens));
                }
                w.polyline(xs, ys, "fill:none;stroke:#c0392b;stroke-width:1.5");
            }
            break;
        }
        case PrimitiveKind::kQQ: {
            for (std::size_t i = 0; i < d.s.x.size(); ++i)
                w.circle(f.px(d.s.x[i]), f.py(d.s.y[i]), 3,
                         style_of(p, 0, "fill-opacity:0.25;stroke-width:1;fill:#2f5d9a;stroke:"));
            // The reference line mean + sd * q, clipped to the frame.
            double x0 = f.xt.lo, x1 = f.xt.hi;
            // Inverts the line to find where it meets the y limits: mean 50 and sd 10 on an axis
            // from 30 to 80 keep q between -2 and 3. Without a positive sd there is nothing to
            // divide by.
            if (d.sd > 0) {
                x0 = std::max(x0, (f.yt.lo - d.mean) / d.sd);
                x1 = std::min(x1, (f.yt.hi - d.mean) / d.sd);
            }
            if (x0 < x1)
                w.line(f.px(x0), f.py(d.mean + d.sd * x0), f.px(x1), f.py(d.mean + d.sd * x1),
                       "stroke:#c0392b;stroke-width:1.2");
            break;
        }
        case PrimitiveKind::kBox: {
            // The box takes 40 percent of its slot.
            double half = f.slot() * 0.2;
            for (std::size_t c = 0; c < d.categories.size(); ++c) {
                // An empty category draws nothing but keeps its slot, since the centre comes from
                // the index c.
                if (d.cat_values[c].empty()) continue;
                BoxStats b = box_stats(d.cat_values[c]);
                double cx = f.px(static_cast<double>(c));
                std::string st = d.filled
                                     ? style_of(p, 0, "fill-opacity:0.25;stroke:#333;stroke-width:1;fill:")
                                     : std::string("fill:none;stroke:#333;stroke-width:1");
                w.rect(cx - half, f.py(b.q3), 2 * half, f.py(b.q1) - f.py(b.q3), st);
                w.line(cx - half, f.py(b.median), cx + half, f.py(b.median),
                       "stroke:#333;stroke-width:2");
                w.line(cx, f.py(b.q3), cx, f.py(b.high_whisker), "stroke:#333;stroke-width:1");
                w.line(cx, f.py(b.q1), cx, f.py(b.low_whisker), "stroke:#333;stroke-width:1");
                w.line(cx - half / 2, f.py(b.high_whisker), cx + half / 2, f.py(b.high_whisker),
                       "stroke:#333");
                w.line(cx - half / 2, f.py(b.low_whisker), cx + half / 2, f.py(b.low_whisker),
                       "stroke:#333");
                double my = f.py(b.mean);
                // A diamond, 8 pixels across, marks the mean.
                w.polygon({cx - 4, cx, cx + 4, cx}, {my, my - 4, my, my + 4},
                          "fill:#c0392b;stroke:none");
                // The values beyond the whiskers, each with its label when
                // the box has datalabel=.
                const std::vector<double>& values = d.cat_values[c];
                // k indexes the values and their labels together, so the two lists must keep the
                // same order. A missing or empty label leaves the point without text.
                for (std::size_t k = 0; k < values.size(); ++k) {
                    const double o = values[k];
                    // A value equal to a whisker end belongs to the whisker and gets no circle.
                    if (o >= b.low_whisker && o <= b.high_whisker) continue;
                    w.circle(cx, f.py(o), 3, "fill:none;stroke:#333");
                    if (c < d.cat_labels.size() && k < d.cat_labels[c].size() && !d.cat_labels[c][k].empty())
                        w.text(cx + 5, f.py(o) + 3.5, d.cat_labels[c][k], "start", kTickSize);
                }
            }
            break;
        }
        case PrimitiveKind::kBar: {
            double half = f.slot() * 0.35;
            for (std::size_t c = 0; c < d.categories.size(); ++c) {
                double cx = f.px(static_cast<double>(c));
                // Bars start at zero, or at the lower end of the axis when that lies above zero. A
                // negative height ends below the start, so the rectangle takes the smaller y and
                // the absolute difference.
                double y0 = f.py(std::max(0.0, f.yt.lo)), y1 = f.py(d.heights[c]);
                // The category index picks the colour, so bars differ in colour unless color= is
                // set.
                w.rect(cx - half, std::min(y0, y1), 2 * half, std::fabs(y0 - y1),
                       style_of(p, c, "fill-opacity:0.6;stroke:#333;stroke-width:0.8;fill:"));
            }
            break;
        }
        case PrimitiveKind::kInset: {
            double lh = 14;
            double wmax = 0;
            // The text width is an estimate of 6.2 pixels a character, not a measurement. Three
            // texts, the longest of 10 characters, give a box 74 wide and 50 high.
            for (const std::string& s : d.texts)
                wmax = std::max(wmax, 6.2 * static_cast<double>(s.size()));
            double bw = wmax + 12, bh = lh * static_cast<double>(d.texts.size()) + 8;
            auto pit = p.args.find("position");
            std::string pos = pit == p.args.end() ? "tr" : pit->second;
            // Only the left-hand and bottom codes are tested for, so an unknown position ends up
            // at the top right, like the default.
            double x = (pos == "tl" || pos == "bl") ? f.left + 6 : f.right - bw - 6;
            double y = (pos == "bl" || pos == "br") ? f.bottom - bh - 6 : f.top + 6;
            w.rect(x, y, bw, bh, "fill:#fff;fill-opacity:0.85;stroke:#999;stroke-width:0.8");
            // The baselines lie 14 pixels apart, the first 15 below the top of the box: 15, 29 and
            // 43 for three texts.
            for (std::size_t i = 0; i < d.texts.size(); ++i)
                w.text(x + 6, y + 4 + lh * static_cast<double>(i + 1) - 3, d.texts[i], "start",
                       kTickSize);
            break;
        }
    }
}

// `legend` supplies the title and the position, `source` the groups and their colours; the prim of
// both is read and must be set.
void draw_legend(SvgWriter& w, const Frame& f, const Prepared& legend, const Prepared& source) {
    auto groups = distinct(source.s.group);
    // Returns before the group is opened, so an ungrouped source leaves nothing in the drawing.
    if (groups.empty()) return;
    // The conditional yields a temporary string in both cases, and binding it to the reference
    // keeps it alive to the end of the function.
    const std::string& title = legend.texts.empty() ? std::string() : legend.texts[0];
    double lh = 14, wmax = 6.2 * static_cast<double>(title.size());
    // Group names get 18 pixels more than the title, to make room for the colour swatch at their
    // left.
    for (const std::string& g : groups) wmax = std::max(wmax, 6.2 * static_cast<double>(g.size()) + 18);
    // One line for each group and one for a title: two groups with a title need 14 * 3 + 8 = 50
    // pixels.
    double bh = lh * static_cast<double>(groups.size() + (title.empty() ? 0 : 1)) + 8;
    double bw = wmax + 12;
    auto pit = legend.prim->args.find("position");
    std::string pos = pit == legend.prim->args.end() ? "tr" : pit->second;
    double x = (pos == "tl" || pos == "bl") ? f.left + 6 : f.right - bw - 6;
    double y = (pos == "bl" || pos == "br") ? f.bottom - bh - 6 : f.top + 6;
    w.raw_group_begin("legend");
    w.rect(x, y, bw, bh, "fill:#fff;fill-opacity:0.85;stroke:#999;stroke-width:0.8");
    double ty = y + 4;
    if (!title.empty()) {
        // ty moves to the bottom of a line before that line is drawn, here and in the loop, so
        // without a title the groups begin at the top.
        ty += lh;
        w.text(x + 6, ty - 3, title, "start", kTickSize, 0, "bold");
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        ty += lh;
        // The style comes from the source's primitive, so its color= argument reaches the swatches
        // as well.
        w.rect(x + 6, ty - 11, 10, 8, style_of(*source.prim, g, "stroke:none;fill:"));
        w.text(x + 22, ty - 3, groups[g], "start", kTickSize);
    }
    w.raw_group_end();
}

}  // namespace host::out::graph
