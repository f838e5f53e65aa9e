// The drawing side of graphs: a cell's frame with its axes, and each
// prepared primitive drawn into it.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "host/out/graph_prepare.h"
#include "host/out/svg_writer.h"

namespace host::out::graph {

inline constexpr const char* kPalette[] = {"#2f5d9a", "#c0392b", "#2a9d5c",
                                           "#8e44ad", "#d68910", "#17a2b8"};
inline constexpr int kPaletteSize = 6;
inline constexpr double kTitleSize = 14;
inline constexpr double kLabelSize = 11;
inline constexpr double kTickSize = 10;

struct Frame {
    double left, right, top, bottom;
    Ticks xt, yt;
    bool categorical = false;
    std::vector<std::string> categories;
    std::vector<std::pair<double, std::string>> xtext;  // text ticks in place of numbers
    bool spaced_text = false;  // text ticks kept apart by their own width (a text axis)
    double px(double x) const {
        if (categorical) {
            double slot =
                (right - left) / static_cast<double>(std::max<std::size_t>(1, categories.size()));
            return left + slot * (x + 0.5);
        }
        if (xlog > 0) {
            const double lo = std::log(xt.lo), hi = std::log(xt.hi);
            const double v = x > 0 ? std::log(x) : lo;
            return left + (v - lo) / (hi - lo) * (right - left);
        }
        return left + (x - xt.lo) / (xt.hi - xt.lo) * (right - left);
    }
    // Above 0: the x axis is logarithmic (as ylog below).
    double xlog = 0;
    // Text ticks of the vertical axis (a swapped cell's text axis).
    std::vector<std::pair<double, std::string>> ytext;
    // Above 0: the y axis is logarithmic (yt holds the range, not its logarithms);
    // a value that is not positive sits at the bottom.
    double ylog = 0;
    double py(double y) const {
        if (ylog > 0) {
            const double lo = std::log(yt.lo), hi = std::log(yt.hi);
            const double v = y > 0 ? std::log(y) : lo;
            return bottom - (v - lo) / (hi - lo) * (bottom - top);
        }
        return bottom - (y - yt.lo) / (yt.hi - yt.lo) * (bottom - top);
    }
    double slot() const {
        return (right - left) / static_cast<double>(std::max<std::size_t>(1, categories.size()));
    }
};

void draw_axes(SvgWriter& w, const Frame& f, const std::string& xlabel, const std::string& ylabel);
void draw_primitive(SvgWriter& w, const Frame& f, const Prepared& d);
// The legend box: the groups of `source` with their colours.
void draw_legend(SvgWriter& w, const Frame& f, const Prepared& legend, const Prepared& source);

}  // namespace host::out::graph
