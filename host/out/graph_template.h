// Graph templates (.gtpl): one cell or a lattice of cells, each holding
// drawing primitives over the columns of the graph's data objects.
//
//   graph title="Residuals for $_DEPLABEL" width=800 height=640
//   lattice rows=2 columns=2
//   cell title="Residual by Predicted" xlabel="Predicted" ylabel="Residual"
//     scatter x=$_PREDICTED y=$_RESIDUAL
//     refline y=0
//   cell title="Distribution"
//     histogram x=$_RESIDUAL normal=yes
//   cell title="Q-Q Plot"
//     qq y=$_RESIDUAL
//   cell
//     box y=$_RESIDUAL
//     inset "Observations: $_NOBS"
//
// Further primitives: interval bars (`bars`), step lines (`step`), a line by
// a point and a slope (`lineparm`), needles from a base (`needle`), the
// cell's group legend (`legend`) and the contours of z over a grid of x and
// y values (`contour x= y= z= [levels=N]`). Any primitive may carry when=$VAR: it is
// drawn only when the variable is set to something other than 0 or blank
// (when=!$VAR: only while it is not). A cell with frame=$VAR draws its axes
// and frame only while the variable is set. In quoted texts "${NAME:d}"
// shows a number with d significant digits.
// Cells may fix their axis ranges (xmin= xmax= ymin= ymax=, numbers or
// variables) and ask for one common range on both axes (equal=yes).
//
// The graph's size and the lattice may come from variables (width=$W
// rows=$R; a size given as a number too keeps the number when the variable
// holds none); a cell may carry when=$VAR. A character column as x places the
// rows at 1, 2, ... with its texts as the ticks. Scatter and needle marks
// take tips="$_L1 $_L2": the columns named by the variables become each
// point's data tip; needles take markers=$VAR (no marker while it is
// "STANDARD").
//
// Values starting with '$' name dynamic variables of the graph request; in
// quoted texts "$NAME" and "${NAME}" are replaced by the variable's value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/out/table_model.h"

namespace host::out {

enum class PrimitiveKind {
    kScatter,
    kSeries,
    kRefLine,
    kBand,
    kHistogram,
    kQQ,
    kBox,
    kBar,
    kInset,
    kBars,
    kStep,
    kLineParm,
    kNeedle,
    kLegend,
    kContour
};

struct GraphPrimitive {
    PrimitiveKind kind = PrimitiveKind::kScatter;
    std::map<std::string, std::string, CaseLess> args;
    std::vector<std::string> texts;  // inset lines
    int line = 0;
};

struct GraphCell {
    std::string title, xlabel, ylabel;
    std::string when;  // $VAR: the cell is drawn only while the variable is set
    // $VAR: the axes and the frame are drawn only while the variable is set
    // (a cell of insets alone otherwise); empty: always.
    std::string frame;
    // $VAR, !$VAR or $VAR:VALUE: while on, the cell exchanges its axes: the
    // x values run down the vertical axis (a text x axis lists its texts
    // from the top), the y values along the horizontal one, and xlabel,
    // ylabel, the y range and ylog follow them (scatter, series, bars,
    // refline, inset and legend; other marks are skipped).
    std::string swap;
    // Axis settings: xmin, xmax, ymin, ymax (numbers or $variables), equal,
    // xinteger (ticks at whole numbers while set), ylog (a logarithmic y axis
    // with the base E, 2 or 10 that the value or its variable names),
    // offsetmin and offsetmax (the fractions of a text axis left blank
    // before its first text and after its last).
    std::map<std::string, std::string, CaseLess> axes;
    std::vector<GraphPrimitive> primitives;
};

struct GraphTemplate {
    std::string title;
    // A second title line under the title and a footnote under the cells;
    // either may name $variables, and a line that comes out empty is left out.
    std::string subtitle, footnote;
    int width = 640;
    int height = 480;
    int rows = 1;
    int columns = 1;
    // Settings given as $VAR, resolved when the graph is drawn: the size
    // (the numbers above when the value is not a number) and the lattice
    // (clamped to 1..6; cells beyond it are not drawn).
    std::string width_var, height_var, rows_var, columns_var;
    std::vector<GraphCell> cells;
};

constexpr int kMaxLatticeSide = 6;
constexpr int kMaxGraphSize = 4000;

bool parse_graph_template(std::string_view text, std::string_view where, GraphTemplate* out,
                          std::string* error);

const char* primitive_name(PrimitiveKind k);

}  // namespace host::out
