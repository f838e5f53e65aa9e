// The LS-means plots; see lsm_plots.h. Every text that a plot shows is a
// message of the shared LS-means catalogue.
#include "common/lsmeans/lsm_plots.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/effects/containment.h"
#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/records_output.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/collation.h"
#include "common/host/float_utils.h"
#include "common/host/graph_request.h"
#include "common/host/host_pool.h"
#include "common/host/obj_invoke.h"

namespace ovr::lsmeans {
namespace {

namespace fx = ovr::effects;

// Draws four kinds of LS-means plot: means, pairwise differences, comparisons with a control and
// analysis of means. lsmeans_plots validates the request, makes a work pool and calls run, which
// loads the estimates if needed, prepares the shared texts in a Context and picks the drawing
// function. A drawing function ties local variables to the columns of a PlotData, then repeatedly
// sets them and emits a row; the handle obtained at binding later feeds the graph request. For
// mean plots, level combinations are mapped to axis positions, slices and panels through strides.
constexpr int32_t kCatalogue = 183;
constexpr uint16_t kPropCharWidth = 289;
constexpr uint32_t kPoolGranule = 1024;
// Start value of a running minimum, and negated of a running maximum. A range still at this value
// after the loop means that no value was seen.
constexpr double kHuge = 1.7976931348623157e308;

// Plot kinds.
enum class Kind { kMean, kDiff, kControl, kAnom };

// Messages of the plots.
enum : int32_t {
    kMsgNotSignificant = 200,
    kMsgSignificant = 201,
    kMsgAnomReference = 204,
    kMsgCentreLimits = 205,
    kMsgDiffData = 206,
    kMsgIndex = 207,
    kMsgGroup = 208,
    kMsgLevel = 209,
    kMsgSecond = 210,
    kMsgFirst = 211,
    kMsgYRef = 212,
    kMsgXRef = 213,
    kMsgMin = 214,
    kMsgMax = 215,
    kMsgDiagonal = 216,
    kMsgDiffTitle = 217,
    kMsgControlData = 218,
    kMsgAnomData = 220,
    kMsgPosition = 221,
    kMsgMean = 223,
    kMsgLower = 224,
    kMsgUpper = 225,
    kMsgYLabel = 228,
    kMsgAnomTitleAdj = 230,
    kMsgAnomTitle = 231,
    kMsgControlTitleAdj = 233,
    kMsgControlTitle = 234,
    kMsgDiffLegend = 235,
    kMsgDiffLegendAdj = 236,
    kMsgControlReference = 237,
    kMsgCentreX = 238,
    kMsgCentreY = 239,
    kMsgAnomTooFew = 240,
    kMsgNothingToDraw = 241,
    kMsgNoLines = 242,
    kMsgMeanLimits = 243,
    kMsgMeanGroup = 244,
    kMsgMeanData = 245,
    kMsgNotContained = 247,
    kMsgLsMean = 248,
    kMsgMeanTitle = 249,
    kMsgPanelTitle = 253,
    kMsgComparison = 254,
    kMsgComparisonText = 255,
    kMsgPointText = 256,
    kMsgCentreText = 257,
    kMsgMeanDesc = 258,
    kMsgSlicedDesc = 259,
    kMsgPanelDesc = 260,
    kMsgDiffDesc = 261,
    kMsgControlDesc = 262,
    kMsgAnomDesc = 263,
    kMsgSliceContinuous = 264,
    kMsgSliceNoClass = 265,
    kMsgPanelContinuous = 266,
    kMsgPanelNoClass = 267,
    kMsgOneSided = 274,
    kMsgTwoSided = 275,
    kMsgAnomLabelAdj = 276,
    kMsgAnomLabel = 277,
    kMsgControlLabelAdj = 278,
    kMsgControlLabel = 279,
    kMsgPanelLabel = 280,
    kMsgSlicedLabel = 281,
    kMsgMeanLabel = 282,
    kMsgDiffLabelAdj = 283,
    kMsgDiffLabel = 284,
    kMsgLimitsSuffix = 287,
    kMsgNoAxis = 293,
};

double missing() { return missing_value(); }
// A missing value is a NaN, so ordered comparisons with it are false. Code that tracks a range or
// picks an order tests for it first.
bool is_missing(double x) { return std::isnan(x); }

// A message of the catalogue formatted into a text; trailing blanks removed.
template <class... A>
std::string text(int32_t number, A... args) {
    // Callers pass a string argument as its int32_t length followed by its pointer, in that order.
    return graph_message(kCatalogue, number, args...);
}

HostString* host_text(const std::string& s) { return hostString(s.data(), int64_t(s.size())); }

// The length is taken with strlen, so s must be a terminated string and not null.
OutputRequestArg counted(uint16_t property, const char* s) {
    return arg_counted_text(property, s, std::strlen(s));
}

// The dynamic variables of a graph request.
using Variable = GraphVariable;
Variable int_var(const char* n, int32_t v) { return graph_int(n, v); }
Variable double_var(const char* n, double v) { return graph_number(n, v); }
Variable text_var(const char* n, const std::string& v) { return graph_text(n, v); }

// One plot data object through its life: create, columns, end of columns,
// bind, rows, close and publish; then its graph.
class PlotData {
  public:
    PlotData(OutputObject* manager, int32_t label_message, const char* name) : manager_(manager) {
        OutputRequestArg create[] = {counted(kPropClassLibrary, "orx"),
                                     counted(kPropClassName, "data"),
                                     arg_pointer(kPropCreatedObject, kTagObject, nullptr),
                                     arg_int(kPropPosition, kPositionLast),
                                     arg_pointer(kPropName, kTagString, host_text(name)),
                                     arg_pointer(kPropLabel, kTagString,
                                                 hostMessageString(kCatalogue, label_message))};
        obj_invoke(manager, nullptr, kMethodCreate, 6, create);
        // The new object comes back in the third argument. If it is null, object_ stays null and
        // column, bind, row and publish return at once, so the drawing functions can run through
        // without testing for it.
        object_ = static_cast<OutputObject*>(create[2].value.ptr);
        if (object_ == nullptr) return;
        OutputRequestArg title[] = {arg_pointer(kPropAttributeName, kTagString, host_text("Title")),
                                    arg_pointer(kPropAttributeValue, kTagString,
                                                hostMessageString(kCatalogue, label_message))};
        obj_invoke(object_, nullptr, kMethodSetAttribute, 2, title);
    }

    // Kind 0 character (width), 1 integer, 2 double. The header is message
    // `header` when positive, else `header_text`.
    void column(int kind, int32_t width, void* buffer, int32_t header, const std::string& header_text,
                const char* name) {
        if (object_ == nullptr) return;
        HostString* h = header > 0 ? hostMessageString(kCatalogue, header) : host_text(header_text);
        std::vector<OutputRequestArg> a;
        if (kind == 0) {
            a = {arg_int(kPropDataKind, kDataKindChar), arg_int(kPropCharWidth, width),
                 arg_pointer(kPropDataBuffer, kTagBuffer, buffer), arg_pointer(kPropLabel, kTagString, h),
                 arg_pointer(kPropName, kTagString, host_text(name))};
        } else if (kind == 1) {
            a = {arg_int(kPropDataKind, kDataKindInt), arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
                 arg_pointer(kPropLabel, kTagString, h), arg_int(kPropFormatWidth, 8),
                 counted(kPropFormatName, "BEST"), arg_pointer(kPropName, kTagString, host_text(name))};
        } else {
            a = {arg_int(kPropDataKind, kDataKindDouble), arg_pointer(kPropDataBuffer, kTagBuffer, buffer),
                 arg_pointer(kPropLabel, kTagString, h), arg_pointer(kPropName, kTagString, host_text(name))};
        }
        // The column is tied to the buffer's address, since kMethodEmitRow carries no values: a
        // row takes what the buffers hold at that moment. The buffers must therefore stay in place
        // until the last row is out.
        obj_invoke(object_, nullptr, kMethodDefineColumn, int32_t(a.size()), a.data());
    }

    // Must follow the last column call and precede the first row, because it ends the column list.
    // The resulting handle is kept twice: in published_ for publish, and in the caller's slot for
    // the graph request.
    void bind(const char* data_template, void** handle_slot) {
        if (object_ == nullptr) return;
        obj_invoke(object_, nullptr, kMethodEndColumns, 0, nullptr);
        OutputRequestArg bind[] = {arg_pointer(kPropTemplateObject, kTagObject, nullptr),
                                   arg_pointer(kPropTemplateObject, kTagObject, object_),
                                   counted(kPropTemplatePath, data_template),
                                   arg_flag(kPropTemplateSlot, 1),
                                   arg_pointer(kPropStoredPath, kTagObject, handle_slot)};
        obj_invoke(manager_, nullptr, kMethodBindTemplate, 5, bind);
        // The handle can come back in two places. The first argument is the default, but if the
        // call replaced the slot address in the fifth argument, that value wins.
        published_ = bind[0].value.ptr;
        if (bind[4].value.ptr != handle_slot) published_ = bind[4].value.ptr;
        *handle_slot = published_;
    }

    void row() {
        if (object_ != nullptr) obj_invoke(object_, nullptr, kMethodEmitRow, 0, nullptr);
    }

    // Closes the rows before publishing the handle that bind stored, so bind must have run.
    // Graphing is a separate step because some plots publish their data and then have too little
    // to draw.
    void publish() {
        if (object_ == nullptr) return;
        obj_invoke(object_, nullptr, kMethodClose, 0, nullptr);
        OutputRequestArg a[] = {arg_pointer(kPropTemplateObject, kTagObject, published_)};
        obj_invoke(manager_, nullptr, kMethodPublish, 1, a);
    }

    void graph(const char* name, const std::string& label, const std::string& description,
               const std::string& path, void* handle, const std::vector<Variable>& vars) const {
        GraphRequest g;
        g.name = name;
        g.label = label;
        g.has_description = true;
        g.description = description;
        g.template_path = path;
        g.data = handle;
        g.variables = vars;
        send_graph_request(manager_, g, false);
    }

  private:
    OutputObject* manager_;
    OutputObject* object_ = nullptr;
    void* published_ = nullptr;
};

// A blank-filled character buffer of a fixed width.
class Cell {
  public:
    // One byte more than the width is allocated, and a width below 1 becomes 1. The vector is not
    // resized afterwards, which keeps the address handed to a column valid.
    explicit Cell(int32_t width) : b_(size_t(std::max(width, 1)) + 1, ' ') {}
    // Blanks out the old text first, so a shorter text leaves no remains: in a cell of width 5,
    // "ab" becomes "ab" and three blanks. Text longer than the width is cut.
    void set(const std::string& s) {
        std::fill(b_.begin(), b_.end(), ' ');
        std::memcpy(b_.data(), s.data(), std::min(s.size(), b_.size() - 1));
    }
    void clear() { set(std::string()); }
    char* data() { return b_.data(); }
    int32_t width() const { return int32_t(b_.size()) - 1; }

  private:
    std::vector<char> b_;
};

// What every plot of one call shares.
struct Context {
    LsmPlotRequest* rq = nullptr;
    Kind kind = Kind::kMean;
    int32_t n = 0;
    std::string adjustment;  // name, empty when none applies
    std::string y_label, short_label;
    std::string path;        // graph template
    std::string effect, response;
};

// The label of level i as a string, empty when there is none. Only a negative index is caught
// here; the caller must keep i below the number of labels.
std::string label_of(const LsmPlotRequest& rq, int32_t i) {
    if (rq.level_labels == nullptr || i < 0) return std::string();
    const LsmLevelLabel& l = rq.level_labels[i];
    if (l.text == nullptr || l.length <= 0) return std::string();
    return std::string(l.text, size_t(l.length));
}

// The message number of the adjustment's name. Codes -1 to -5 have one name for all plots, while
// code 0 depends on the plot kind and the variant: for a control plot variant 2 gives 271 and
// other variants 140. A result of 0 means no name, and run then leaves the adjustment text empty.
int32_t adjustment_message(const LsmPlotRequest& rq, Kind kind) {
    switch (rq.adjustment) {
        case -5: return 168;
        case -4: return 172;
        case -3: return 75;
        case -2: return 170;
        case -1: return 169;
        case 0:
            if (kind == Kind::kDiff) return rq.adjustment_variant == 0 ? 162 : 163;
            if (kind == Kind::kControl) return rq.adjustment_variant == 2 ? 271 : 140;
            if (kind == Kind::kAnom) return rq.adjustment_variant == 0 ? 179 : 270;
            return 0;
        default: return 0;
    }
}

// Reads `count` doubles at a byte offset; false when the seek or read fails.
bool read_values(HostUtilFile* f, double offset, double* out, int64_t count) {
    // With nothing to read the seek is still done, so an unusable file is reported even for zero
    // values.
    if (count <= 0) return hostUtilSeek(f, offset) == 0;
    return hostUtilSeek(f, offset) == 0 && hostUtilRead(f, out, 8 * count) == 0;
}

// The confidence level in percent: alpha 0.05 gives 95.
double confidence(double alpha) { return (1.0 - alpha) * 100.0; }

// ---- The difference plot ----------------------------------------------------------------

int32_t diff_plot(Context& c) {
    LsmPlotRequest& rq = *c.rq;
    const int32_t n = c.n;
    // Without lines the centre points are the only marks left for the pairs, so they are forced
    // on. This changes the caller's request.
    if (rq.no_lines) rq.center_points = 1;
    const bool lines = !rq.no_lines, centre = rq.center_points != 0;
    int32_t w = 1;
    for (int32_t i = 0; i < n; ++i) w = std::max<int32_t>(w, int32_t(label_of(rq, i).size()));
    const std::string not_sig = text(kMsgNotSignificant), sig = text(kMsgSignificant);
    // Column widths must be fixed before any row is known, so the messages are formatted once with
    // a long sample number and an empty label. The widest level label is added to that length; a
    // text that still exceeds its cell is cut.
    const int32_t point_extra = int32_t(text(kMsgPointText, -1.2345e+300, 0, "").size());
    const int32_t centre_width =
        int32_t(text(kMsgCentreText, -1.2345e+300, -1.2345e+300, -1.2345e+300).size()) + 9;

    int32_t index = 0;
    Cell group(static_cast<int32_t>(std::max(not_sig.size(), sig.size()))), level(w), id_comp(2 * w + 5),
        id_ref(w + point_extra), id_mx(w + point_extra), id_my(w + point_extra), id_cb(centre_width);
    // One data object serves several layers of the graph. Each kind of row fills its own columns
    // and leaves the others missing, which is why values are reset to missing after the rows that
    // use them.
    double lsm = missing(), lsm_ = missing(), yvl = missing(), xvl = missing(), yhl = missing(),
           xhl = missing(), lsm1 = missing(), lsm2 = missing(), vmin = missing(), vmax = missing(),
           cx = missing(), cy = missing();
    PlotData d(rq.output_manager, kMsgDiffData, "DiffPlotData");
    d.column(1, 0, &index, kMsgIndex, "", "Index");
    d.column(0, group.width(), group.data(), kMsgGroup, "", "Group");
    d.column(0, level.width(), level.data(), kMsgLevel, "", "Level");
    // The line columns exist only when lines are drawn, and the centre columns below only when
    // centres are. The row code sets the variables in either case, which has no effect without a
    // column.
    if (lines) {
        d.column(2, 0, &lsm, kMsgFirst, "", "lsm");
        d.column(2, 0, &lsm_, kMsgSecond, "", "lsm_");
    }
    d.column(2, 0, &yvl, kMsgYRef, "", "yvl");
    d.column(2, 0, &xvl, kMsgXRef, "", "xvl");
    d.column(2, 0, &yhl, kMsgYRef, "", "yhl");
    d.column(2, 0, &xhl, kMsgXRef, "", "xhl");
    d.column(2, 0, &lsm1, kMsgDiagonal, "", "lsm1");
    d.column(2, 0, &lsm2, kMsgDiagonal, "", "lsm2");
    d.column(2, 0, &vmin, kMsgMin, "", "min");
    d.column(2, 0, &vmax, kMsgMax, "", "max");
    if (lines) d.column(0, id_comp.width(), id_comp.data(), kMsgComparison, "", "id_comp");
    d.column(0, id_ref.width(), id_ref.data(), kMsgMean, "", "id_ref");
    if (centre) {
        d.column(2, 0, &cx, kMsgCentreX, "", "lsm_x");
        d.column(2, 0, &cy, kMsgCentreY, "", "lsm_y");
        d.column(0, id_mx.width(), id_mx.data(), kMsgLsMean, "", "id_mx");
        d.column(0, id_my.width(), id_my.data(), kMsgLsMean, "", "id_my");
        d.column(0, id_cb.width(), id_cb.data(), kMsgCentreLimits, "", "id_cb");
    }
    d.bind("Vell.Graphics.Phantom.DiffPlotData", &rq.data_handle);

    double lowest = kHuge, highest = -kHuge;
    const double* m = rq.estimates;
    // One pass over the pair records; `in_group` picks the pairs drawn.
    auto pass = [&](bool significant) -> int32_t {
        int32_t drawn = 0;
        // Skips the n estimates at the start of the file. The second pass needs this seek too, to
        // return to the first record.
        if (hostUtilSeek(rq.values_file, 8.0 * n) != 0) return -1;
        for (int32_t i = 0; i + 1 < n; ++i)
            for (int32_t j = i + 1; j < n; ++j) {
                double lim[2];
                if (hostUtilRead(rq.values_file, lim, 16) != 0) return -1;
                // A pair lacking either limit is drawn in neither group.
                if (is_missing(lim[0]) || is_missing(lim[1])) continue;
                // A pair is significant when its interval lies wholly on one side of zero: (0.4,
                // 3.6) is, (-0.3, 1.1) is not. A limit of exactly zero counts as not significant.
                const bool away = (lim[0] < 0 && lim[1] < 0) || (lim[0] > 0 && lim[1] > 0);
                if (away != significant) continue;
                int32_t a = i, b = j;
                // With ordered pairs the smaller mean goes to the first coordinate, so the points
                // fall on one side of the diagonal. The limits in lim still describe level i minus
                // level j, so the centre text below has to turn them round after a swap.
                if (rq.order_pairs && !is_missing(m[i]) && !is_missing(m[j]) && m[i] > m[j]) std::swap(a, b);
                const double h = (lim[1] - lim[0]) / 2, m1 = m[a], m2 = m[b];
                const std::string la = label_of(rq, a), lb = label_of(rq, b);
                id_comp.set(text(kMsgComparisonText, int32_t(lb.size()), lb.data(), int32_t(la.size()), la.data()));
                // The two ends of a segment centred on (m1, m2) and perpendicular to the diagonal.
                // Half of the half-width h goes to each coordinate, so that their difference moves
                // by h. With means 5 and 3 and limits (0.4, 3.6), h is 1.6 and the ends are (4.2,
                // 3.8) and (5.8, 2.2); their differences are 0.4 and 3.6, the limits themselves.
                for (int k = 0; k < 2; ++k) {
                    const double s = k == 0 ? 1 : -1;
                    lsm = is_missing(m1) ? missing() : m1 - s * h / 2;
                    lsm_ = is_missing(m2) ? missing() : m2 + s * h / 2;
                    if (!is_missing(lsm)) {
                        lowest = std::min(lowest, lsm);
                        highest = std::max(highest, lsm);
                    }
                    if (!is_missing(lsm_)) {
                        lowest = std::min(lowest, lsm_);
                        highest = std::max(highest, lsm_);
                    }
                    d.row();
                }
                // The third row of a pair has no end point, which separates its segment from that
                // of the next pair. It carries the centre point when centres are wanted and both
                // means are present.
                lsm = lsm_ = missing();
                id_comp.clear();
                if (centre && !is_missing(m1) && !is_missing(m2)) {
                    cx = m1;
                    cy = m2;
                    id_mx.set(text(kMsgPointText, m1, int32_t(la.size()), la.data()));
                    id_my.set(text(kMsgPointText, m2, int32_t(lb.size()), lb.data()));
                    // True when the pair was not swapped. After a swap the difference changes
                    // sign, so the limits are negated and exchanged: (0.4, 3.6) becomes (-3.6,
                    // -0.4).
                    const bool own = b >= a;
                    id_cb.set(text(kMsgCentreText, m1 - m2, own ? lim[0] : -lim[1], own ? lim[1] : -lim[0]));
                }
                d.row();
                cx = cy = missing();
                id_mx.clear();
                id_my.clear();
                id_cb.clear();
                ++drawn;
            }
        return drawn;
    };
    index = 2;
    group.set(not_sig);
    const int32_t first = pass(false);
    if (first < 0) return 5;
    // When no pair falls in this group, one row without points still brings its index and text
    // into the data.
    if (first == 0) d.row();
    index = 1;
    group.set(sig);
    if (pass(true) < 0) return 5;

    // The range comes from the segment ends found in both passes, so it can be set only now. It
    // bounds the reference lines and fills the min and max columns of the rows that follow.
    vmin = lowest < kHuge ? lowest : missing();
    vmax = highest > -kHuge ? highest : missing();
    // Four rows per level: the lower ends of its vertical and horizontal reference lines, their
    // upper ends, an empty row that parts them from the next level's, and the labelled point on
    // the diagonal. With range 2.2 to 5.8, a mean of 3 gives a vertical line at 3 from 2.2 to 5.8
    // and a horizontal one likewise.
    for (int32_t i = 0; i < n; ++i) {
        const std::string l = label_of(rq, i);
        level.clear();
        lsm1 = lsm2 = missing();
        xvl = m[i];
        yvl = vmin;
        yhl = m[i];
        xhl = vmin;
        id_ref.set(text(kMsgPointText, m[i], int32_t(l.size()), l.data()));
        d.row();
        yvl = vmax;
        xhl = vmax;
        d.row();
        id_ref.clear();
        yvl = xvl = yhl = xhl = missing();
        d.row();
        lsm1 = lsm2 = m[i];
        level.set(l);
        d.row();
    }
    d.publish();
    // If no segment end was found, the data object is published but no graph is requested, and the
    // status is still 0.
    if (!(lowest < kHuge && highest > -kHuge)) return 0;

    const std::string& r = c.response;
    const std::string& e = c.effect;
    const std::string& adj = c.adjustment;
    const bool none = rq.adjustment == kLsmNoAdjustment;
    const std::string title = text(kMsgDiffTitle, int32_t(r.size()), r.data(), int32_t(e.size()), e.data());
    const std::string label =
        none ? text(kMsgDiffLabel, int32_t(r.size()), r.data(), int32_t(e.size()), e.data(), rq.alpha)
             : text(kMsgDiffLabelAdj, int32_t(r.size()), r.data(), int32_t(e.size()), e.data(),
                    int32_t(adj.size()), adj.data(), rq.alpha);
    const std::string legend = none ? text(kMsgDiffLegend, rq.alpha)
                                    : text(kMsgDiffLegendAdj, rq.alpha, int32_t(adj.size()), adj.data());
    d.graph("DiffPlot", label, text(kMsgDiffDesc, int32_t(e.size()), e.data()), c.path, rq.data_handle,
            {text_var("_Title", title), text_var("_LegTitle", legend), int_var("_cpoint", centre ? 1 : 0),
             int_var("_lines", rq.no_lines ? 0 : 1)});
    return 0;
}

// ---- The control and analysis-of-means plots --------------------------------------------

int32_t reference_plot(Context& c) {
    LsmPlotRequest& rq = *c.rq;
    const bool control = c.kind == Kind::kControl;
    const int32_t n = c.n;
    const double* m = rq.estimates;
    // The records in level order (the control's skipped): lower, upper per level.
    std::vector<double> lo(size_t(std::max(n, 1)), missing()), up(size_t(std::max(n, 1)), missing());
    // The limit records follow the n estimates, which run has already loaded from the start of the
    // file.
    if (hostUtilSeek(rq.values_file, 8.0 * n) != 0) return 5;
    for (int32_t i = 0; i < n; ++i) {
        // The file has no record for the control, so nothing may be read for it; a read here would
        // shift the later levels by one. With four levels and control 1, the three records belong
        // to levels 0, 2 and 3.
        if (control && i == rq.control_level) continue;
        double lim[2];
        if (hostUtilRead(rq.values_file, lim, 16) != 0) return 5;
        lo[size_t(i)] = lim[0];
        up[size_t(i)] = lim[1];
    }
    // The reference value is the control's mean, or the overall mean if the request supplies it.
    // Otherwise it is worked out from the first level with a mean and both limits: the limits
    // surround mean minus reference, so mean 12 with limits (1, 3) gives 12 - 2 = 10. This relies
    // on limits that are symmetric about the difference.
    double r = missing();
    if (control) {
        r = m[rq.control_level];
    } else if (rq.anom_mean != nullptr) {
        r = *rq.anom_mean;
    } else {
        for (int32_t i = 0; i < n; ++i)
            if (!is_missing(lo[size_t(i)]) && !is_missing(up[size_t(i)]) && !is_missing(m[i])) {
                r = m[i] - (lo[size_t(i)] + up[size_t(i)]) / 2;
                break;
            }
    }
    // Reached when no level had the numbers to derive a reference from; the plot cannot be placed
    // without one.
    if (is_missing(r)) return 6;

    // Collected over the levels that have a mean, leaving out the control. The two flags tell
    // one-sided from two-sided limits, and only is meaningful when present is 1.
    bool any_lower = false, any_upper = false;
    int32_t present = 0, only = -1, w = 1;
    for (int32_t i = 0; i < n; ++i) {
        if (control && i == rq.control_level) continue;
        w = std::max<int32_t>(w, int32_t(label_of(rq, i).size()));
        if (is_missing(m[i])) continue;
        any_lower = any_lower || !is_missing(lo[size_t(i)]);
        any_upper = any_upper || !is_missing(up[size_t(i)]);
        ++present;
        only = i;
    }
    // Moves a level's limits from the difference to the scale of the means. The lower decision
    // limit uses the upper confidence limit: with reference 10, mean 12 and limits (1, 3) the
    // decision limits are 9 and 11, and the mean lies outside them just as the interval excludes
    // zero. If no level has an upper limit, the value rests on the reference.
    auto ldl = [&](int32_t i) { return !any_upper ? r : is_missing(up[size_t(i)]) ? missing() : m[i] - up[size_t(i)]; };
    // The counterpart for the upper decision limit, which uses the lower confidence limit in the
    // same way.
    auto udl = [&](int32_t i) { return !any_lower ? r : is_missing(lo[size_t(i)]) ? missing() : m[i] - lo[size_t(i)]; };

    const std::string& e = c.effect;
    const std::string& resp = c.response;
    const std::string& adj = c.adjustment;
    const bool none = rq.adjustment == kLsmNoAdjustment;
    const std::string control_label = control ? label_of(rq, rq.control_level) : std::string();
    std::string title, label, reference, description, cl;
    if (control) {
        title = none ? text(kMsgControlTitle) : text(kMsgControlTitleAdj, int32_t(adj.size()), adj.data());
        label = none ? text(kMsgControlLabel, int32_t(resp.size()), resp.data(), int32_t(control_label.size()),
                            control_label.data(), int32_t(e.size()), e.data(), rq.alpha)
                     : text(kMsgControlLabelAdj, int32_t(resp.size()), resp.data(), int32_t(control_label.size()),
                            control_label.data(), int32_t(e.size()), e.data(), int32_t(adj.size()), adj.data(),
                            rq.alpha);
        reference = text(kMsgControlReference, int32_t(control_label.size()), control_label.data(), r);
        description = text(kMsgControlDesc, int32_t(e.size()), e.data());
    } else {
        title = none ? text(kMsgAnomTitle) : text(kMsgAnomTitleAdj, int32_t(adj.size()), adj.data());
        label = none ? text(kMsgAnomLabel, int32_t(resp.size()), resp.data(), int32_t(e.size()), e.data(), rq.alpha)
                     : text(kMsgAnomLabelAdj, int32_t(resp.size()), resp.data(), int32_t(e.size()), e.data(),
                            int32_t(adj.size()), adj.data(), rq.alpha);
        reference = text(kMsgAnomReference, r);
        description = text(kMsgAnomDesc, int32_t(e.size()), e.data());
    }
    // Both sides present give the two-sided text and one side the one-sided text. With no limits
    // cl stays empty.
    if (any_lower && any_upper)
        cl = text(kMsgTwoSided, confidence(rq.alpha));
    else if (any_lower || any_upper)
        cl = text(kMsgOneSided, confidence(rq.alpha));

    double position = 0, mean = 0, lower = 0, upper = 0;
    Cell level(w);
    PlotData d(rq.output_manager, control ? kMsgControlData : kMsgAnomData,
               control ? "ControlPlotData" : "AnomPlotData");
    d.column(2, 0, &position, kMsgPosition, "", "Position");
    // The levels' axis: the label of the effect's one CLASS variable when the request has it.
    const std::string axis = rq.variable_label != nullptr && *rq.variable_label != '\0' ? rq.variable_label : e;
    // Header number 0 makes the column use the given text instead of a catalogue message.
    d.column(0, level.width(), level.data(), 0, axis, "Level");
    d.column(2, 0, &mean, kMsgMean, "", "Mean");
    d.column(2, 0, &lower, kMsgLower, "", "LDL");
    d.column(2, 0, &upper, kMsgUpper, "", "UDL");
    d.bind(control ? "Vell.Graphics.Phantom.ControlPlotData" : "Vell.Graphics.Phantom.AnomPlotData",
           &rq.data_handle);
    int32_t rows = 0;
    // A single compared level gets an extra, unlabelled row at position 0.5. The loop then adds 1
    // and puts the labelled row at 1.5, so the mean and its limits extend over a stretch of the
    // axis instead of one point.
    if (control && present == 1) {
        position = 0.5;
        level.clear();
        mean = m[only];
        lower = ldl(only);
        upper = udl(only);
        d.row();
    }
    for (int32_t i = 0; i < n; ++i) {
        // Levels without a mean are passed over before position is raised, so the drawn levels are
        // numbered without gaps.
        if ((control && i == rq.control_level) || is_missing(m[i])) continue;
        position += 1;
        level.set(label_of(rq, i));
        mean = m[i];
        lower = ldl(i);
        upper = udl(i);
        d.row();
        ++rows;
    }
    d.publish();
    // Analysis of means needs two drawn levels, a control plot only one. Falling short leads to a
    // message and status 0, not an error; the data object has been published by then, but no graph
    // follows.
    if (!control && rows < 2) {
        hostIssueMessage(kCatalogue, kMsgAnomTooFew, int32_t(e.size()), e.data());
        return 0;
    }
    if (rows == 0) {
        hostIssueMessage(kCatalogue, kMsgNothingToDraw, int32_t(e.size()), e.data());
        return 0;
    }
    // The label for LDL depends on any_upper and that for UDL on any_lower, because each decision
    // limit is computed from the opposite confidence limit. An empty label marks a side without
    // limits.
    d.graph(control ? "ControlPlot" : "AnomPlot", label, description, c.path, rq.data_handle,
            {text_var("_Title", title), double_var("_reference", r), text_var("_Ylabel", c.y_label),
             text_var("_Slabel", c.short_label), text_var("_refstr", reference), text_var("_clstr", cl),
             text_var("_LDLlabel", any_upper ? "'LDL'" : ""), text_var("_UDLlabel", any_lower ? "'UDL'" : "")});
    return 0;
}

// ---- The mean plot ----------------------------------------------------------------------

// The heapsort of the plain layout over compare_missing_aware: a child
// replaces its sibling only when strictly greater, and an element moves down
// only while strictly smaller than the chosen child.
void sort_levels(std::vector<int32_t>& idx, const double* m) {
    // Sorts the indices by ascending mean and leaves m alone: means 5, 3, 4 give the order 1, 2,
    // 0. A heapsort is not stable, so the order of equal means follows from the exact moves made
    // here; another algorithm could arrange ties differently.
    const int64_t n = int64_t(idx.size());
    auto less = [&](int32_t a, int32_t b) { return compare_missing_aware(m[a], m[b]) < 0; };
    auto sift = [&](int64_t root, int64_t end) {
        while (2 * root + 1 < end) {
            int64_t child = 2 * root + 1;
            if (child + 1 < end && less(idx[size_t(child)], idx[size_t(child + 1)])) ++child;
            if (!less(idx[size_t(root)], idx[size_t(child)])) return;
            std::swap(idx[size_t(root)], idx[size_t(child)]);
            root = child;
        }
    };
    // First builds a heap with the largest mean at the root, then repeatedly moves the root behind
    // the shrinking heap and repairs what is left.
    for (int64_t s = n / 2 - 1; s >= 0; --s) sift(s, n);
    for (int64_t end = n - 1; end > 0; --end) {
        std::swap(idx[0], idx[size_t(end)]);
        sift(0, end);
    }
}

bool has_var(const std::vector<int32_t>& v, int32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// An unknown variable or a negative count gives 0. That zero carries through the products of level
// counts, which is why the vectors sized from them take at least one element.
int32_t level_count(const fx::ModelDesc& md, int32_t var) {
    return var >= 0 && size_t(var) < md.class_vars.size() ? std::max(md.class_vars[size_t(var)].level_count, 0) : 0;
}

// Checks a slice or panel effect: 1 accepted, 0 dropped, -1 rejected.
int32_t check_by_effect(const fx::ModelDesc& md, const fx::EffectEntry& e, const fx::EffectEntry& by, bool panel) {
    const std::string& en = e.name;
    const std::string& bn = by.name;
    const int32_t no_class = panel ? kMsgPanelNoClass : kMsgSliceNoClass;
    // A continuous variable cannot split the plot, so the effect is rejected with a message. A
    // second message follows if it has no CLASS variable either.
    if (!by.cont_vars.empty()) {
        hostIssueMessage(kCatalogue, panel ? kMsgPanelContinuous : kMsgSliceContinuous, int32_t(en.size()),
                         en.data(), int32_t(bn.size()), bn.data());
        if (by.class_vars.empty())
            hostIssueMessage(kCatalogue, no_class, int32_t(en.size()), en.data(), int32_t(bn.size()), bn.data());
        return -1;
    }
    // An effect with constructed parts contains a plain CLASS effect whose
    // variables are among its own CLASS variables (the containment test of
    // mixed kinds needs the fit's test records, which a plot does not have).
    bool contained = e.construct_ref_count() > 0
                         ? by.construct_refs.empty()
                         : fx::effect_containment(md, e, by) == 1 || fx::effect_containment(md, e, by) == 0;
    // Whatever the test above said, every CLASS variable of the slice or panel effect must occur
    // in the plotted effect: for A*B, A passes but A*C does not. An effect with no CLASS variables
    // passes this loop and is dealt with at the end.
    for (int32_t v : by.class_vars) contained = contained && has_var(e.class_vars, v);
    if (contained && e.construct_ref_count() > 0) {
        // An effect with constructed parts must also be found by its term.
        int32_t index = -1, count = 0;
        contained = e.term != nullptr && fx::find_effect(*e.term, md, nullptr, &index, &count) == 1;
    }
    if (!contained) {
        const char* how = panel ? "paneled" : "sliced";
        hostIssueMessage(kCatalogue, kMsgNotContained, int32_t(bn.size()), bn.data(), int32_t(en.size()), en.data(),
                         int32_t(std::strlen(how)), how);
        if (by.class_vars.empty())
            hostIssueMessage(kCatalogue, no_class, int32_t(en.size()), en.data(), int32_t(bn.size()), bn.data());
        return -1;
    }
    // Without CLASS variables there is nothing to split by. This only drops the slice or panel
    // with a message, and the plot goes on without it.
    if (by.class_vars.empty()) {
        hostIssueMessage(kCatalogue, no_class, int32_t(en.size()), en.data(), int32_t(bn.size()), bn.data());
        return 0;
    }
    return 1;
}

// The values of one slice, indexed by axis position. When there are panels the three vectors are
// emptied after each panel, while the label stays.
struct Slice {
    std::vector<double> means, lowers, uppers;  // over the positions; empty until used
    std::string label;
};

int32_t mean_plot(Context& c) {
    LsmPlotRequest& rq = *c.rq;
    LsmMeanPlotOptions* o = rq.mean_options;
    if (o == nullptr || o->model == nullptr || o->effect == nullptr) return 4;
    const fx::ModelDesc& md = *o->model;
    const fx::EffectEntry& e = *o->effect;
    // An effect with constructed parts has one LS-mean per column; its CLASS
    // part alone may then carry the slices.
    const bool constructed = e.construct_ref_count() > 0 && !e.combination_table.empty();
    // The number of LS-means to plot. Estimates must hold one value, and limits one pair, for each
    // of them.
    const int32_t n = constructed ? e.combination_count
                      : e.level_table_rows > 0 ? e.level_table_rows
                                               : e.combination_count;
    const int32_t k = e.class_count();
    // At least one part of the effect must be left for the axis. A pure CLASS effect therefore
    // needs two CLASS variables for a slice and three for a panel. With constructed parts one
    // fewer is enough, as those parts can form the axis. A slice or panel that does not fit is
    // dropped silently.
    const int32_t r_min = constructed ? 0 : 1;
    const fx::EffectEntry* slice = o->slice_effect;
    const fx::EffectEntry* panel = o->panel_effect;
    if (k <= r_min) slice = nullptr;
    if (k <= r_min + 1) panel = nullptr;
    if (slice != nullptr) {
        // A rejected effect ends the plot with status 4, while a dropped one is simply ignored
        // from here on.
        const int32_t s = check_by_effect(md, e, *slice, false);
        if (s < 0) return 4;
        if (s == 0) slice = nullptr;
    }
    if (panel != nullptr) {
        const int32_t s = check_by_effect(md, e, *panel, true);
        if (s < 0) return 4;
        if (s == 0) panel = nullptr;
    }
    // When a nested effect is sliced by one of its cross_vars, means along the axis are not to be
    // connected. Joining is switched off and a band is turned into separate limits, with a
    // message. The caller's options are changed, and the graph variables pick up the new values
    // later.
    if (slice != nullptr && !e.nest_vars.empty()) {
        bool outer = false;
        for (int32_t v : slice->class_vars) outer = outer || has_var(e.cross_vars, v);
        if (outer && (o->show_band || o->join_means)) {
            hostIssueMessage(kCatalogue, kMsgNoLines, int32_t(slice->name.size()), slice->name.data(),
                             int32_t(e.name.size()), e.name.data());
            o->join_means = 0;
            if (o->show_band) {
                o->show_limits = 1;
                o->show_band = 0;
            }
        }
    }
    // A panel effect without a slice effect: one unnamed slice.
    const bool paneled = panel != nullptr;
    const bool plain = slice == nullptr && !paneled;
    const bool limits = (o->show_limits || o->show_band) && rq.limits != nullptr;
    const double* m = rq.estimates;

    // Selection vectors and strides.
    std::vector<int32_t> axis(static_cast<size_t>(k)), sv(static_cast<size_t>(k), -1), pv(static_cast<size_t>(k), -1);
    // Assigns each CLASS variable to the slice, the panel or, if neither has it, the axis; -1
    // marks a variable that is not selected. For A*B*C sliced by B and paneled by C, only A stays
    // on the axis.
    for (int32_t j = 0; j < k; ++j) {
        const int32_t var = e.class_vars[size_t(j)];
        const bool in_slice = slice != nullptr && has_var(slice->class_vars, var);
        const bool in_panel = panel != nullptr && has_var(panel->class_vars, var);
        axis[size_t(j)] = in_slice || in_panel ? -1 : var;
        if (in_slice) sv[size_t(j)] = var;
        if (in_panel) pv[size_t(j)] = var;
    }
    // The stride calculation below overwrites the three vectors. The copies keep the plain
    // selection, which the labels and the axis title still need.
    const std::vector<int32_t> axis_mask = axis, slice_mask = sv, panel_mask = pv;
    // Each count is the product of the level counts of the selected variables, and 1 if none is
    // selected. With 3, 2 and 4 levels for axis, slice and panel there are 3 positions, 2 slices
    // and 4 panels.
    int32_t positions = 1, slices = 1, panels = 1;
    for (int32_t j = 0; j < k; ++j) {
        const int32_t var = e.class_vars[size_t(j)];
        if (axis[size_t(j)] >= 0) positions *= level_count(md, var);
        if (sv[size_t(j)] >= 0) slices *= level_count(md, var);
        if (pv[size_t(j)] >= 0) panels *= level_count(md, var);
    }
    plot_position_strides(md, e, &axis);
    plot_position_strides(md, e, &sv);
    plot_position_strides(md, e, &pv);
    // The constructed parts multiply the positions: the CLASS positions repeat
    // once per level of the constructed part.
    int32_t class_positions = 0;
    // Here class_positions stays 0 when no CLASS variable is on the axis, which position_of tests
    // for. The levels of the constructed part are the combinations divided by the CLASS
    // combinations: 12 over 3 gives 4, and with 3 CLASS positions the axis has 12.
    if (constructed) {
        for (int32_t j = 0; j < k; ++j)
            if (axis_mask[size_t(j)] >= 0) class_positions = std::max(class_positions, 1) * level_count(md, e.class_vars[size_t(j)]);
        positions = std::max(class_positions, 1) * (n / std::max(e.class_combinations, 1));
    }
    // The CLASS position varies fastest within each constructed level: with 3 CLASS positions,
    // CLASS position 2 at constructed level 1 lands on 2 + 3 * 1 = 5.
    auto position_of = [&](int32_t a) {
        int32_t part = 0;
        const int32_t p = plot_position_index(a, e, axis, &part);
        if (!constructed) return p;
        return class_positions == 0 ? part : p + class_positions * part;
    };

    // Texts.
    std::string axis_text;
    // The axis title lists the constructed parts first and then the CLASS variables, the same
    // order that plot_level_label uses for the labels.
    if (constructed)
        for (int32_t ref : e.construct_refs)
            if (ref >= 0 && size_t(ref) < md.constructs.size()) {
                if (!axis_text.empty()) axis_text += ' ';
                axis_text += md.constructs[size_t(ref)].name;
            }
    for (int32_t j = 0; j < k; ++j)
        if (axis_mask[size_t(j)] >= 0) {
            if (!axis_text.empty()) axis_text += ' ';
            axis_text += md.class_vars[size_t(e.class_vars[size_t(j)])].name;
        }
    // Slice and panel together have used up every variable, so there is no axis. Leaving here,
    // before the graph group is opened, means there is nothing to close.
    if (!plain && axis_text.empty()) {
        hostIssueMessage(kCatalogue, kMsgNoAxis, int32_t(e.name.size()), e.name.data());
        return 0;
    }
    const std::string& r = c.response;
    const std::string& en = e.name;
    const std::string sn = slice != nullptr ? slice->name : std::string();
    const std::string pn = panel != nullptr ? panel->name : std::string();
    const std::string cl = limits ? text(kMsgMeanLimits, confidence(rq.alpha)) : std::string();
    auto with_limits = [&](const std::string& label) {
        return limits ? label + " " + text(kMsgLimitsSuffix, confidence(rq.alpha)) + "." : label;
    };

    // A group supplied by the caller is used and left open. One opened here must be closed here,
    // so each return after this point has to call release_group first.
    OutputObject* group = rq.plot_group;
    if (group == nullptr) {
        group = open_graph_group(rq.output_manager, "LSMeanPlots", hostMessageString(kCatalogue, kMsgMeanGroup),
                                 true, false);
    }
    auto release_group = [&] {
        if (group != rq.plot_group) close_graph_group(group);
    };

    // Position and slice labels.
    std::vector<std::string> pos_label(size_t(std::max(positions, 1)));
    std::vector<Slice> sl(size_t(std::max(slices, 1)));
    std::vector<std::string> panel_label(size_t(std::max(panels, 1)));
    std::vector<int32_t> pos_of(size_t(std::max(n, 1)), 0), slice_of(size_t(std::max(n, 1)), 0),
        panel_of(size_t(std::max(n, 1)), 0);
    size_t label_width = 1, group_width = 1;
    if (!plain) {
        // The first combination that reaches a position, slice or panel supplies its label. Later
        // ones would give the same text, because the mask leaves out the variables in which they
        // differ.
        for (int32_t a = 0; a < n; ++a) {
            const int32_t p = position_of(a), s = plot_position_index(a, e, sv), q = plot_position_index(a, e, pv);
            pos_of[size_t(a)] = p;
            slice_of[size_t(a)] = s;
            panel_of[size_t(a)] = q;
            if (p >= 0 && p < positions && pos_label[size_t(p)].empty())
                pos_label[size_t(p)] = plot_level_label(md, a, e, axis_mask, true);
            if (s >= 0 && s < slices && sl[size_t(s)].label.empty() && slice != nullptr)
                sl[size_t(s)].label = plot_level_label(md, a, e, slice_mask);
            if (q >= 0 && q < panels && panel_label[size_t(q)].empty())
                panel_label[size_t(q)] = plot_level_label(md, a, e, panel_mask);
        }
        for (const auto& l : pos_label) label_width = std::max(label_width, l.size());
        for (const auto& s : sl) group_width = std::max(group_width, s.label.size());
    } else {
        // In the plain layout each combination is a position of its own, labelled with all CLASS
        // variables and any constructed parts.
        for (int32_t a = 0; a < n; ++a) {
            std::vector<int32_t> all(static_cast<size_t>(k));
            for (int32_t j = 0; j < k; ++j) all[size_t(j)] = e.class_vars[size_t(j)];
            pos_label.resize(size_t(std::max(n, 1)));
            pos_label[size_t(a)] = plot_level_label(md, a, e, all, true);
            label_width = std::max(label_width, pos_label[size_t(a)].size());
        }
    }

    // These buffers and variables are shared by the data objects of all panels. Their widths come
    // from the longest labels, so all labels must be known before the first column is defined.
    Cell group_cell(static_cast<int32_t>(group_width)), level(static_cast<int32_t>(label_width));
    int32_t index = 0, position = 0;
    double mean = 0, lcl = 0, ucl = 0;
    auto new_data = [&](PlotData& d) {
        d.column(0, group_cell.width(), group_cell.data(), plain || slice == nullptr ? kMsgGroup : 0, sn, "Group");
        d.column(1, 0, &index, kMsgIndex, "", "Index");
        d.column(1, 0, &position, kMsgPosition, "", "Position");
        d.column(0, level.width(), level.data(), 0, plain ? en : axis_text, "Level");
        d.column(2, 0, &mean, kMsgLsMean, "", "mean");
        if (limits) {
            d.column(2, 0, &lcl, kMsgLower, "", "lcl");
            d.column(2, 0, &ucl, kMsgUpper, "", "ucl");
        }
        d.bind("Vell.Graphics.Phantom.MeanPlotData", &rq.data_handle);
    };
    // Transparency grows with the number of slices, so overlapping bands stay readable: 2 slices
    // give 0.55 and 3 give 0.7. The plain layout uses 0.5.
    const double trans = plain ? 0.5 : std::max(0.0, 1.0 - 0.9 / std::max(slices, 1));
    auto vars = [&](const std::string& title) {
        std::vector<Variable> v = {text_var("_Title", title),
                                   text_var("_Ylabel", c.y_label),
                                   text_var("_Slabel", c.short_label),
                                   text_var("_LegTitle", plain ? std::string(" ") : sn),
                                   int_var("_Legend", plain || slice == nullptr ? 0 : 1),
                                   int_var("_climits", o->show_limits ? 1 : 0),
                                   int_var("_cband", o->show_band ? 1 : 0),
                                   int_var("_Lines", o->join_means ? 1 : 0),
                                   double_var("_trans", trans),
                                   text_var("_clstr", cl)};
        return v;
    };

    if (plain) {
        // Order 0 keeps the table order, 1 sorts by ascending mean and any other value by
        // descending mean. Reversing the ascending result also reverses the order of ties.
        std::vector<int32_t> order(static_cast<size_t>(n));
        for (int32_t a = 0; a < n; ++a) order[size_t(a)] = a;
        if (o->order != 0 && n != 0) {
            sort_levels(order, m);
            if (o->order != 1) std::reverse(order.begin(), order.end());
        }
        PlotData d(rq.output_manager, kMsgMeanData, "MeanPlotData");
        new_data(d);
        group_cell.set("1");
        index = 1;
        for (int32_t j = 0; j < n; ++j) {
            // Mean, limits and label are looked up by the original combination a, while position
            // counts the sorted places. Limits are stored in pairs, so combination 3 has its own
            // at 6 and 7.
            const int32_t a = order[size_t(j)];
            position = j + 1;
            mean = m[a];
            if (limits) {
                lcl = rq.limits[2 * a];
                ucl = rq.limits[2 * a + 1];
            }
            level.set(pos_label[size_t(a)]);
            d.row();
        }
        d.publish();
        d.graph("MeanPlot", with_limits(text(kMsgMeanLabel, int32_t(r.size()), r.data(), int32_t(en.size()), en.data())),
                text(kMsgMeanDesc, int32_t(en.size()), en.data()), c.path, rq.data_handle,
                vars(text(kMsgMeanTitle, int32_t(en.size()), en.data())));
        release_group();
        return 0;
    }

    // Sliced and paneled: fill the slices of one panel (all LS-means when
    // not paneled) and write their rows.
    auto fill = [&](int32_t p) {
        // Spreads the LS-means over slices and positions. The panel number is ignored when there
        // are no panels, and a combination that falls outside the computed ranges is skipped.
        for (int32_t a = 0; a < n; ++a) {
            if (paneled && panel_of[size_t(a)] != p) continue;
            const int32_t s = slice_of[size_t(a)], q = pos_of[size_t(a)];
            if (s < 0 || s >= slices || q < 0 || q >= positions) continue;
            Slice& x = sl[size_t(s)];
            // A slice gets its vectors, filled with missing values, only when its first LS-mean
            // arrives. Positions without an LS-mean thus stay missing, and a slice without any
            // stays empty, which write recognises.
            if (x.means.empty()) {
                x.means.assign(size_t(positions), missing());
                if (limits) {
                    x.lowers.assign(size_t(positions), missing());
                    x.uppers.assign(size_t(positions), missing());
                }
            }
            x.means[size_t(q)] = m[a];
            if (limits) {
                x.lowers[size_t(q)] = rq.limits[2 * a];
                x.uppers[size_t(q)] = rq.limits[2 * a + 1];
            }
        }
    };
    auto write = [&](PlotData& d) {
        int32_t written = 0;
        // Writes the rows slice by slice, with one row for each position of a slice that has
        // values. Limits are blanked wherever the mean is missing.
        for (int32_t s = 0; s < slices; ++s) {
            Slice& x = sl[size_t(s)];
            index = s + 1;
            group_cell.set(x.label);
            bool any = false;
            if (!x.means.empty())
                for (int32_t j = 0; j < positions; ++j) {
                    level.set(pos_label[size_t(j)]);
                    mean = x.means[size_t(j)];
                    lcl = limits && !is_missing(mean) ? x.lowers[size_t(j)] : missing();
                    ucl = limits && !is_missing(mean) ? x.uppers[size_t(j)] : missing();
                    position = j + 1;
                    any = any || !is_missing(mean);
                    d.row();
                    ++written;
                }
            // A slice without a single mean still gets a row of missing values, so its index and
            // label appear in the data. In a panel that row stands at position 1 with a blank
            // level. Without panels it stands at position 0 if nothing was written before, and
            // otherwise repeats the last position and level.
            if (x.means.empty() || !any) {
                mean = lcl = ucl = missing();
                if (paneled) {
                    level.clear();
                    position = 1;
                } else if (written == 0) {
                    level.clear();
                    position = 0;
                }
                d.row();
                ++written;
            }
            // The next panel must not inherit these values. Emptying the vectors also makes fill
            // start them again with missing values.
            if (paneled) {
                x.means.clear();
                x.lowers.clear();
                x.uppers.clear();
            }
        }
    };
    if (!paneled) {
        fill(-1);
        PlotData d(rq.output_manager, kMsgMeanData, "MeanPlotData");
        new_data(d);
        write(d);
        d.publish();
        d.graph("MeanPlot",
                with_limits(text(kMsgSlicedLabel, int32_t(r.size()), r.data(), int32_t(en.size()), en.data(),
                                 int32_t(sn.size()), sn.data())),
                text(kMsgSlicedDesc, int32_t(en.size()), en.data(), int32_t(sn.size()), sn.data()), c.path,
                rq.data_handle, vars(text(kMsgMeanTitle, int32_t(en.size()), en.data())));
        release_group();
        return 0;
    }
    // The common axis range of the panels.
    double lo = kHuge, hi = -kHuge;
    // The range is taken over all panels before the first is drawn, so that they share one axis
    // and can be compared. With limits it spans the limits, otherwise the means; missing values
    // are left out.
    for (int32_t a = 0; a < n; ++a) {
        const double l = limits ? rq.limits[2 * a] : m[a], u = limits ? rq.limits[2 * a + 1] : m[a];
        if (!is_missing(l)) lo = std::min(lo, l);
        if (!is_missing(u)) hi = std::max(hi, u);
    }
    const double view_min = lo < kHuge ? lo : missing(), view_max = hi > -kHuge ? hi : missing();
    for (int32_t p = 0; p < panels; ++p) {
        // Every panel is a complete data object and graph of its own. Binding replaces
        // rq.data_handle each time, so a panel's graph has to be requested before the next data
        // object is bound.
        fill(p);
        PlotData d(rq.output_manager, kMsgMeanData, "MeanPlotData");
        new_data(d);
        write(d);
        d.publish();
        const std::string& pl = panel_label[size_t(p)];
        std::vector<Variable> v = vars(text(kMsgPanelTitle, int32_t(en.size()), en.data(), int32_t(pn.size()),
                                            pn.data(), int32_t(pl.size()), pl.data()));
        v.push_back(double_var("_VIEWMIN", view_min));
        v.push_back(double_var("_VIEWMAX", view_max));
        d.graph("MeanPlot",
                with_limits(text(kMsgPanelLabel, int32_t(r.size()), r.data(), int32_t(en.size()), en.data(),
                                 int32_t(sn.size()), sn.data(), int32_t(pn.size()), pn.data(), int32_t(pl.size()),
                                 pl.data())),
                text(kMsgPanelDesc, int32_t(en.size()), en.data(), int32_t(sn.size()), sn.data(), int32_t(pn.size()),
                     pn.data(), int32_t(pl.size()), pl.data()),
                c.path, rq.data_handle, v);
    }
    release_group();
    return 0;
}

// The body of a call once its work pool exists.
int32_t run(LsmPlotRequest& rq, Kind kind, bool from_file, HostPool* pool) {
    Context c;
    c.rq = &rq;
    c.kind = kind;
    // A mean plot takes its number of LS-means from the effect, so nlevels matters only for the
    // other plots or when the effect is absent.
    c.n = kind == Kind::kMean && rq.mean_options != nullptr && rq.mean_options->effect != nullptr
              ? (rq.mean_options->effect->level_table_rows > 0 ? rq.mean_options->effect->level_table_rows
                                                                : rq.mean_options->effect->combination_count)
              : rq.nlevels;
    const int32_t n = c.n;
    if (n < 0) return 4;
    if (from_file) {
        // The buffer comes from the work pool only if the caller gave none; otherwise the values
        // read from the file overwrite the caller's buffer. At least one element is requested, so
        // n = 0 does not ask for zero bytes.
        if (rq.estimates == nullptr) {
            rq.estimates = static_cast<double*>(pool_alloc_zeroed(pool, 8 * std::max<int64_t>(n, 1)));
            if (rq.estimates == nullptr) return 2;
        }
        if (!read_values(rq.values_file, 0.0, rq.estimates, n)) return 5;
    }
    // These checks need the loaded estimates, so they cannot move up to lsmeans_plots. Without the
    // control's mean there is no reference line.
    if (kind == Kind::kControl) {
        if (rq.control_level < 0 || rq.control_level >= n) return 4;
        if (is_missing(rq.estimates[rq.control_level])) return 4;
    }
    if (kind == Kind::kMean && rq.estimates == nullptr) return 4;
    c.effect = rq.effect_name != nullptr ? rq.effect_name : "";
    c.response = rq.response_name != nullptr ? rq.response_name : "";
    const std::string label = rq.response_label != nullptr ? rq.response_label : "";
    // The axis label is built from the response label, or from the response name when there is no
    // label.
    const std::string shown = label.empty() ? c.response : label;
    c.y_label = text(kMsgYLabel, int32_t(shown.size()), shown.data());
    // The name serves as the short label only if it really is shorter than the response label:
    // name "gain" with label "Weight gain" gives "gain". In other cases the full axis label is
    // used again.
    c.short_label = !label.empty() && c.response.size() < label.size() ? c.response : c.y_label;
    const int32_t adj = adjustment_message(rq, kind);
    if (adj > 0) c.adjustment = text(adj);
    // Indexed by the numeric value of Kind, so the entries must keep the order of that
    // enumeration.
    static const char* const kNames[] = {".MeanPlot", ".DiffPlot", ".ControlPlot", ".AnomPlot"};
    const char* suffix = kNames[int(kind)];
    c.path = std::string(rq.template_prefix != nullptr ? rq.template_prefix : "Vell.Graphics") + suffix;
    switch (kind) {
        case Kind::kDiff: return diff_plot(c);
        case Kind::kControl:
        case Kind::kAnom: return reference_plot(c);
        case Kind::kMean: return mean_plot(c);
    }
    return 0;
}

}  // namespace

void plot_position_strides(const fx::ModelDesc& md, const fx::EffectEntry& e, std::vector<int32_t>* v) {
    // The result overwrites the selection in place, so the selection is read from a copy;
    // otherwise strides already written would be taken for variable numbers.
    std::vector<int32_t> in = *v;
    for (size_t j = 0; j < in.size() && j < e.class_vars.size(); ++j) {
        if (in[j] < 0) continue;
        int32_t stride = 1;
        // A stride is the product of the level counts of the selected variables with a higher
        // number, so the highest-numbered variable varies fastest. Variables 0, 1 and 2 with 2, 3
        // and 4 levels get strides 12, 4 and 1; without variable 1 they are 4, -1 and 1.
        for (size_t i = 0; i < in.size() && i < e.class_vars.size(); ++i)
            if (i != j && in[i] >= 0 && e.class_vars[i] > e.class_vars[j]) stride *= level_count(md, e.class_vars[i]);
        (*v)[j] = stride;
    }
}

namespace {

// The row of one level combination: the CLASS level indices, and the entries
// of the constructed parts before them when the effect has any. Null when the
// level lies outside the table.
const int32_t* level_row(const fx::EffectEntry& e, int32_t level, const int32_t** constructed) {
    *constructed = nullptr;
    const int32_t k = e.class_count(), c = e.construct_ref_count();
    if (level < 0) return nullptr;
    // With constructed parts a row holds their entries first and the CLASS indices after them. For
    // one constructed part, two CLASS variables and width 3, level 4 starts at 12 and its CLASS
    // indices at 13. A width too small for both parts counts as outside the table.
    if (c > 0) {
        const int32_t w = e.combination_width;
        if (w < c + k || int64_t(level + 1) * w > int64_t(e.combination_table.size())) return nullptr;
        const int32_t* row = e.combination_table.data() + size_t(level) * size_t(w);
        *constructed = row;
        return row + c;
    }
    if (int64_t(level + 1) * k > int64_t(e.level_table.size())) return nullptr;
    return e.level_table.data() + size_t(level) * size_t(k);
}

}  // namespace

int32_t plot_position_index(int32_t level, const fx::EffectEntry& e, const std::vector<int32_t>& strides,
                            int32_t* constructed_level) {
    const int32_t k = e.class_count();
    const int32_t* cons = nullptr;
    const int32_t* row = level_row(e, level, &cons);
    // Only the first constructed entry is handed back, and 0 if the effect has none.
    if (constructed_level != nullptr) *constructed_level = cons != nullptr ? cons[0] : 0;
    // A level outside the table also yields 0, which the caller cannot tell from the first
    // position.
    if (row == nullptr || (k == 0 && cons == nullptr)) return 0;
    // Sums stride times level index over the selected variables. Strides 12, 4 and 1 with indices
    // 1, 2 and 3 give 12 + 8 + 3 = 23, the last of 24 positions.
    int32_t at = 0;
    for (int32_t j = 0; j < k && size_t(j) < strides.size(); ++j)
        if (strides[size_t(j)] >= 0) at += strides[size_t(j)] * row[j];
    return at;
}

std::string variable_label_text(const HostVarDescriptor* d) {
    if (d == nullptr || d->label == nullptr || d->label_length <= 0) return {};
    // The label is counted, not terminated, and may be padded with blanks. A label made only of
    // blanks becomes empty and so counts as no label.
    std::string l(d->label, size_t(d->label_length));
    while (!l.empty() && l.back() == ' ') l.pop_back();
    return l;
}

std::string effect_variable_label(const fx::ModelDesc& md, const fx::EffectEntry& e) {
    // Only a single CLASS variable can lend its label to the whole axis. For a crossing the result
    // is empty, which callers take as no label.
    if (e.class_vars.size() != 1) return {};
    const int32_t k = e.class_vars[0];
    if (k < 0 || size_t(k) >= md.class_vars.size()) return {};
    return variable_label_text(md.class_vars[size_t(k)].var);
}

std::string plot_level_label(const fx::ModelDesc& md, int32_t level, const fx::EffectEntry& e,
                             const std::vector<int32_t>& mask, bool with_constructed) {
    const int32_t k = e.class_count();
    std::string out;
    const int32_t* cons = nullptr;
    const int32_t* row = level_row(e, level, &cons);
    if (row == nullptr) return out;
    // Joins the parts with one blank after stripping their trailing blanks, so padded level texts
    // leave no gaps.
    auto add = [&](std::string t) {
        while (!t.empty() && t.back() == ' ') t.pop_back();
        if (!out.empty()) out += ' ';
        out += t;
    };
    if (with_constructed && cons != nullptr)
        for (int32_t j = 0; j < e.construct_ref_count(); ++j) {
            const int32_t ref = e.construct_refs[size_t(j)];
            if (ref < 0 || size_t(ref) >= md.constructs.size()) continue;
            const auto& labels = md.constructs[size_t(ref)].labels;
            const int32_t lv = cons[j];
            // An index without a text adds an empty part instead of ending the label; the CLASS
            // levels below do the same.
            add(lv >= 0 && size_t(lv) < labels.size() ? labels[size_t(lv)] : std::string());
        }
    for (int32_t j = 0; j < k && size_t(j) < mask.size(); ++j) {
        // Only the sign of a mask entry counts: negative leaves the variable out, any other value
        // puts its level in.
        if (mask[size_t(j)] < 0) continue;
        const int32_t var = e.class_vars[size_t(j)];
        const int32_t lv = row[j];
        if (var < 0 || size_t(var) >= md.class_vars.size()) continue;
        const auto& texts = md.class_vars[size_t(var)].level_texts;
        add(lv >= 0 && size_t(lv) < texts.size() ? texts[size_t(lv)] : std::string());
    }
    return out;
}

// Returns 0 on success, 1 for a control plot with fewer than two levels, 2 when memory is short, 4
// for an incomplete or unsuitable request, 5 when the values file cannot be read, 6 when no
// reference value can be found and 7 for alpha out of range.
int32_t lsmeans_plots(LsmPlotRequest* rq) {
    if (rq == nullptr) return 4;
    // Any code that is not a difference, control or analysis-of-means code is taken as a mean
    // plot.
    const Kind kind = rq->plot_code == kLsmPlotDiff   ? Kind::kDiff
                      : rq->plot_code == kLsmPlotAnom ? Kind::kAnom
                      : (rq->plot_code >= -4 && rq->plot_code <= -2) ? Kind::kControl
                                                                     : Kind::kMean;
    // Comparison plots need the file in any case, since their limits are stored there. A mean plot
    // needs it only when the request brings no estimates.
    const bool from_file = kind != Kind::kMean || rq->estimates == nullptr;
    if (rq->output_manager == nullptr) return 4;
    if (kind != Kind::kMean) {
        if (rq->level_labels == nullptr) return 4;
        if (kind == Kind::kControl && rq->nlevels < 2) return 1;
    }
    // Written as a negated range test so that a NaN alpha is refused as well.
    if (!(rq->alpha >= 0.0 && rq->alpha <= 1.0)) return 7;
    if (from_file && rq->values_file == nullptr) return 4;
    HostPool* pool = hostPoolCreate(0, kPoolGranule, 2);
    if (pool == nullptr) return 2;
    // Remembered because run may point the request at pool memory. If the pointer has changed, it
    // is reset before the pool is destroyed, or the caller would be left with freed memory.
    double* caller_estimates = rq->estimates;
    const int32_t status = run(*rq, kind, from_file, pool);
    // Nothing of the pool stays reachable from the request.
    if (rq->estimates != caller_estimates) rq->estimates = nullptr;
    // The supplied overall mean holds for one call only, so a caller that reuses the request must
    // set it again.
    rq->anom_mean = nullptr;
    hostPoolDestroy(pool);
    return status;
}

}  // namespace ovr::lsmeans
