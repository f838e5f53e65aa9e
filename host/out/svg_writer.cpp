// SVG builder and axis ticks; see svg_writer.h.
#include "host/out/svg_writer.h"

#include <cmath>

#include "host/out/html_report.h"
#include "host/out/number_format.h"

namespace host::out {
namespace {

// Builds an SVG document as one growing string and works out round axis ticks for plots. The
// SvgWriter constructor opens the document and paints a white background, the shape methods append
// elements in call order, so later ones are drawn over earlier ones, and finish() adds the closing
// tag. Coordinates go through num() to keep them short. Text, class names and tips are escaped,
// while style, anchor and weight are inserted as given and must already suit a quoted attribute.
std::string num(double v) { return format_short(v, 6); }

double nice_number(double x, bool round) {
    double e = std::floor(std::log10(x));
    double f = x / std::pow(10.0, e);
    double nf;
    if (round) {
        nf = f < 1.5 ? 1 : f < 2.25 ? 2 : f < 3.5 ? 2.5 : f < 7.5 ? 5 : 10;
    } else {
        nf = f <= 1 ? 1 : f <= 2 ? 2 : f <= 2.5 ? 2.5 : f <= 5 ? 5 : 10;
    }
    return nf * std::pow(10.0, e);
}

}  // namespace

std::string svg_escape(std::string_view s) { return html_escape(s); }

// For 3 to 47 with target 5, the span 44 is raised to 50 and the step becomes 10. The bounds then
// move outward to 0 and 50, giving six ticks.
Ticks nice_ticks(double lo, double hi, int target) {
    Ticks t;
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
        lo = 0;
        hi = 1;
    }
    if (hi < lo) std::swap(lo, hi);
    // A span this small would give no usable step. Equal bounds of 5 widen to 4.5 and 5.5; at zero
    // a tenth of the value would widen nothing, so 1 is used.
    if (hi - lo < 1e-12 * std::max(1.0, std::fabs(hi))) {
        double pad = lo == 0 ? 1 : std::fabs(lo) * 0.1;
        lo -= pad;
        hi += pad;
    }
    double range = nice_number(hi - lo, false);
    double step = nice_number(range / std::max(1, target), true);
    t.step = step;
    // The small tolerance absorbs division error. 0.6 / 0.2 comes out just under 3, and a bare
    // floor would start the axis one step too low.
    t.lo = std::floor(lo / step + 1e-9) * step;
    t.hi = std::ceil(hi / step - 1e-9) * step;
    int n = static_cast<int>(std::llround((t.hi - t.lo) / step));
    // Each tick is computed from its index, so rounding errors do not add up; the cap limits the
    // list to 101 values.
    for (int i = 0; i <= n && i <= 100; ++i) {
        double v = t.lo + i * step;
        // Rounding can leave a tiny remainder where zero is meant, which would show up in a tick
        // label.
        if (std::fabs(v) < step * 1e-9) v = 0;
        t.values.push_back(v);
    }
    return t;
}

SvgWriter::SvgWriter(double width, double height) {
    out_ = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" +
           num(height) + "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
           "\" font-family=\"DejaVu Sans, Arial, sans-serif\">\n";
    rect(0, 0, width, height, "fill:#fff;stroke:none");
}

void SvgWriter::rect(double x, double y, double w, double h, std::string_view style) {
    out_ += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" +
            num(h) + "\" style=\"" + std::string(style) + "\"/>\n";
}

void SvgWriter::line(double x1, double y1, double x2, double y2, std::string_view style) {
    out_ += "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" +
            num(y2) + "\" style=\"" + std::string(style) + "\"/>\n";
}

void SvgWriter::circle(double cx, double cy, double r, std::string_view style) {
    out_ += "<circle cx=\"" + num(cx) + "\" cy=\"" + num(cy) + "\" r=\"" + num(r) + "\" style=\"" +
            std::string(style) + "\"/>\n";
}

namespace {
// Extra values in the longer list are ignored. The lists {1, 3} and {2, 4} give "1,2 3,4".
std::string points(const std::vector<double>& xs, const std::vector<double>& ys) {
    std::string p;
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        if (i > 0) p += ' ';
        p += format_short(xs[i], 6) + "," + format_short(ys[i], 6);
    }
    return p;
}
}  // namespace

void SvgWriter::polyline(const std::vector<double>& xs, const std::vector<double>& ys,
                         std::string_view style) {
    out_ += "<polyline points=\"" + points(xs, ys) + "\" style=\"" + std::string(style) + "\"/>\n";
}

// SVG closes a polygon by itself, so the first point need not be repeated at the end.
void SvgWriter::polygon(const std::vector<double>& xs, const std::vector<double>& ys,
                        std::string_view style) {
    out_ += "<polygon points=\"" + points(xs, ys) + "\" style=\"" + std::string(style) + "\"/>\n";
}

void SvgWriter::text(double x, double y, std::string_view s, std::string_view anchor, double size,
                     double rotate, std::string_view weight) {
    out_ += "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" text-anchor=\"" + std::string(anchor) +
            "\" font-size=\"" + num(size) + "\"";
    if (weight != "normal") out_ += " font-weight=\"" + std::string(weight) + "\"";
    // Rotation is about the text's own anchor point, so the label turns in place and does not
    // swing around the drawing's origin.
    if (rotate != 0)
        out_ += " transform=\"rotate(" + num(rotate) + " " + num(x) + " " + num(y) + ")\"";
    out_ += ">" + svg_escape(s) + "</text>\n";
}

void SvgWriter::raw_group_begin(std::string_view cls) {
    out_ += "<g class=\"" + svg_escape(cls) + "\">\n";
}

// The title must come first inside the group, and the group stays open until raw_group_end() is
// called.
void SvgWriter::tip_group_begin(std::string_view tip) {
    out_ += "<g class=\"tip\"><title>" + svg_escape(tip) + "</title>\n";
}

void SvgWriter::raw_group_end() { out_ += "</g>\n"; }

// Returns a copy with the closing tag and leaves the buffer as it was; groups still open are not
// closed here.
std::string SvgWriter::finish() { return out_ + "</svg>\n"; }

}  // namespace host::out
