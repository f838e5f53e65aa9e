// A small SVG builder: shapes, escaped text, and nice axis ticks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host::out {

// Escapes text for SVG (same rules as HTML).
std::string svg_escape(std::string_view s);

struct Ticks {
    double lo = 0, hi = 1, step = 0.2;
    std::vector<double> values;
};

// Round-number ticks (1, 2, 2.5, 5 times a power of ten) covering [lo, hi]
// with about `target` intervals. A degenerate range is widened.
Ticks nice_ticks(double lo, double hi, int target = 5);

class SvgWriter {
  public:
    SvgWriter(double width, double height);
    void rect(double x, double y, double w, double h, std::string_view style);
    void line(double x1, double y1, double x2, double y2, std::string_view style);
    void circle(double cx, double cy, double r, std::string_view style);
    void polyline(const std::vector<double>& xs, const std::vector<double>& ys,
                  std::string_view style);
    void polygon(const std::vector<double>& xs, const std::vector<double>& ys,
                 std::string_view style);
    // anchor: "start", "middle" or "end"; rotate in degrees about (x, y).
    void text(double x, double y, std::string_view s, std::string_view anchor, double size,
              double rotate = 0, std::string_view weight = "normal");
    void raw_group_begin(std::string_view cls);
    // A group whose title is the tip a viewer shows over its shapes.
    void tip_group_begin(std::string_view tip);
    void raw_group_end();
    std::string finish();

  private:
    std::string out_;
};

}  // namespace host::out
