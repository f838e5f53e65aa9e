// Likelihood graphics of a PARMS grid; see kor_likelihood_graphics.h.
#include "korvel/estimation/kor_likelihood_graphics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/host/abi/service_stubs.h"
#include "common/host/graph_request.h"
#include "korvel/estimation/kor_covparms.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_messages.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_table_writer.h"

namespace {

// The tolerance is absolute, not relative to the size of the values: 1e-14 and 5e-14 fall into one
// group, while 1.0 and 1.001 stay apart.
constexpr double kSameValue = 1.110223024625157e-13;
// Plays two parts: the mark of a grid point without an objective, and the starting value of each
// minimum search, where it means that nothing usable has been found yet.
constexpr double kUnusable = 1.7976931348623157e308;
constexpr int32_t kMsgGroupLabel = 1037;
constexpr int32_t kMsgObjectiveLabel = 1038;
constexpr int32_t kMsgContourLabel = 1039;
constexpr int32_t kMsgObjectiveTitle = 1064;
constexpr int32_t kMsgContourTitle = 1065;
constexpr int32_t kMsgM2ResLogLike = 114;
constexpr int32_t kMsgM2LogLike = 115;
// A profile needs two distinct values; a contour four of each parameter and
// twelve distinct pairs.
constexpr size_t kProfileRows = 2;
constexpr size_t kContourValues = 4;
constexpr size_t kContourRows = 12;

// NaN and the infinities fail isfinite, and the strict bounds also reject plus and minus the
// largest double, so a usable value can never equal kUnusable.
bool usable(double f) { return std::isfinite(f) && f < kUnusable && f > -kUnusable; }

// Runs of positions of `order` whose value at column c lies within the
// tolerance of the run's first one: calls visit(first, last) per run.
template <class Visit>
void runs(const double* points, int32_t stride, const std::vector<int64_t>& order, size_t from, size_t to,
          int32_t c, Visit visit) {
    // The positions from..to must already be sorted by column c, since only neighbours are joined.
    size_t first = from;
    while (first < to) {
        // Later values are compared with this head and not with their neighbour, so a run cannot
        // drift: with 0, 0.8e-13 and 1.6e-13 the second value joins the first and the third opens
        // a new run.
        const double head = points[order[first] * stride + c];
        size_t last = first + 1;
        while (last < to && std::fabs(points[order[last] * stride + c] - head) < kSameValue) ++last;
        // The end of the run is fixed before the visit and the scan resumes there, so visit may
        // reorder the positions inside its own run, as the nested sort by the second parameter
        // does.
        visit(first, last);
        first = last;
    }
}

// The label of parameter a: its name, then the SUBJECT= effect of its
// structure (not for the residual variance).
std::string parameter_label(const KorEstimationState* s, int32_t a) {
    // The buffer starts out blank and the trailing blanks are trimmed afterwards, so the label
    // ends at the last nonblank character of the name.
    std::vector<char> name(128, ' ');
    kor_covparm_name(s, a, name.data(), int32_t(name.size()));
    std::string label(name.begin(), name.end());
    while (!label.empty() && label.back() == ' ') label.pop_back();
    const std::string subject = kor_covparm_subject(s, a);
    // The subject is added whole or not at all: a name of 120 characters takes a subject of 7 (128
    // with the blank), but one of 8 is dropped.
    if (!subject.empty() && label.size() + 1 + subject.size() <= 128) label += " " + subject;
    return label;
}

// Writes one LikPlt table of the rows; returns its published handle (null
// when the table could not be made).
void* likplt_table(KorTableWriter* w, const std::vector<std::array<double, 3>>& rows, int32_t i, int32_t j,
                   bool ml) {
    // The columns are tied to the addresses of these cells, so the array has to outlive the last
    // emitted row, and its order must match the row triples: x, objective, y.
    double cells[3] = {};
    char x_name[24] = {}, y_name[24] = {};
    // Parameters count from 0 here and from 1 in the column names: i = 0 gives CovPi1. For a
    // profile j is -1, and y_name goes unused because its column is not added.
    std::snprintf(x_name, sizeof x_name, "CovPi%d", i + 1);
    std::snprintf(y_name, sizeof y_name, "CovPj%d", j + 1);
    KorTable* t = kor_tbl_new_table(w, "LikPlt", 0, "LikPlt");
    kor_tbl_add_num_column_t(w, t, &cells[0], kMsgCovPColumn, i + 1, x_name, "CovP");
    kor_tbl_add_num_column(w, t, &cells[1], ml ? kMsgM2LogLike : kMsgM2ResLogLike,
                           ml ? "M2LogLike" : "M2ResLogLike");
    if (j >= 0) kor_tbl_add_num_column_t(w, t, &cells[2], kMsgCovPColumn, j + 1, y_name, "CovP");
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, "Vell.Korvel.Phantom.LikPlt");
    // Read while the table is still open, so that t is not touched after the close. An empty row
    // set still yields a handle, which is why callers test the row count as well.
    void* data = t->published;
    for (const auto& r : rows) {
        std::copy(r.begin(), r.end(), cells);
        kor_tbl_emit_row(w, t);
    }
    kor_tbl_close_table(w, t);
    return data;
}

}  // namespace

// Sorts positions instead of the points themselves, cuts them into runs of equal x (and of equal y
// inside these when j is given) and reduces each run to its smallest usable objective. A negative
// j asks for a profile, and bad arguments give an empty result. As an example, the points (1, 10),
// (1, 8), (2, missing), (3, 9) give the rows (1, 8, 0) and (3, 9, 0).
std::vector<std::array<double, 3>> kor_likelihood_profile_rows(const double* points, int64_t n, int32_t stride,
                                                                int32_t i, int32_t j) {
    std::vector<std::array<double, 3>> rows;
    const int32_t m = stride - 1;
    if (points == nullptr || n <= 0 || i < 0 || i >= m || j >= m) return rows;
    std::vector<int64_t> order;
    // A NaN coordinate would break the strict weak ordering that the sort needs, so such points
    // are left out first. A NaN objective does no harm here and is passed over in emit.
    for (int64_t p = 0; p < n; ++p)
        if (!std::isnan(points[p * stride + i]) && (j < 0 || !std::isnan(points[p * stride + j])))
            order.push_back(p);
    auto by = [&](int32_t c) {
        return [points, stride, c](int64_t a, int64_t b) { return points[a * stride + c] < points[b * stride + c]; };
    };
    std::stable_sort(order.begin(), order.end(), by(i));
    // One row per group with a usable objective: the group's first values
    // and its smallest objective.
    auto emit = [&](size_t first, size_t last, int32_t inner) {
        double best = kUnusable;
        for (size_t k = first; k < last; ++k) {
            const double f = points[order[k] * stride + m];
            if (usable(f)) best = std::min(best, f);
        }
        // A group whose points all lack an objective leaves no row, so row counts further on mean
        // values with a usable objective.
        if (best == kUnusable) return;
        const double* head = points + order[first] * stride;
        rows.push_back({head[i], best, inner >= 0 ? head[inner] : 0.0});
    };
    runs(points, stride, order, 0, order.size(), i, [&](size_t first, size_t last) {
        if (j < 0) {
            emit(first, last, -1);
            return;
        }
        // Only the positions of this x run are reordered, which keeps the outer order by i intact
        // and gives the inner call to runs the sorted input it relies on.
        std::stable_sort(order.begin() + std::ptrdiff_t(first), order.begin() + std::ptrdiff_t(last), by(j));
        runs(points, stride, order, first, last, j, [&](size_t a, size_t b) { emit(a, b, j); });
    });
    return rows;
}

void kor_likelihood_graphics(KorEstimationState* s, KorFitContext* ctx, const double* points, int64_t n,
                             int32_t m) {
    KorTableWriter* w = ctx->table_writer;
    if (w == nullptr || w->manager == nullptr || points == nullptr || n <= 1 || m <= 0) return;
    const bool ml = s->method != kMethodReml;
    const std::string objective = ml ? "M2LogLike" : "M2ResLogLike";
    const int32_t stride = m + 1;
    const std::string group_label = graph_message(kCatalogueKorvel, kMsgGroupLabel);
    OutputObject* group = open_graph_group(w->manager, "Likelihood",
                                           hostString(group_label.data(), int64_t(group_label.size())), false);
    // The best objective of the grid, the reference line of the profiles.
    double best = kUnusable;
    // If no point is usable, best keeps the largest double, but then the profiles have no rows
    // either and no graph carries it.
    for (int64_t p = 0; p < n; ++p)
        if (usable(points[p * stride + m])) best = std::min(best, points[p * stride + m]);
    std::vector<std::string> labels(static_cast<size_t>(m));
    std::vector<size_t> counts(static_cast<size_t>(m), 0);
    int32_t profiles = 0, contours = 0;
    for (int32_t l = 0; l < m; ++l) {
        labels[size_t(l)] = parameter_label(s, l);
        const auto rows = kor_likelihood_profile_rows(points, n, stride, l, -1);
        // Stored before the skip below, because the contour pass needs the count even when this
        // parameter gets no graph.
        counts[size_t(l)] = rows.size();
        void* data = likplt_table(w, rows, l, -1, ml);
        if (rows.size() < kProfileRows || data == nullptr) continue;
        const std::string& label = labels[size_t(l)];
        const int32_t size = int32_t(label.size());
        GraphRequest g;
        // The counter moves only for graphs that are sent, so the names have no gaps and need not
        // match the parameter number: if the first parameter has a single value, the second
        // becomes Objective1 with x column CovPi2.
        g.name = "Objective" + std::to_string(++profiles);
        g.label = graph_message(kCatalogueKorvel, kMsgObjectiveLabel, size, label.c_str());
        g.template_path = "Vell.Korvel.Graphics.Objective";
        g.data = data;
        char x_name[24] = {};
        // Has to be spelled exactly as in likplt_table, since the graph finds its x column by this
        // name.
        std::snprintf(x_name, sizeof x_name, "CovPi%d", l + 1);
        g.variables = {graph_text("_TITLE", graph_message(kCatalogueKorvel, kMsgObjectiveTitle, size, label.c_str())),
                       graph_text("_OBJFUN", objective), graph_number("_OBJFUNBEST", best),
                       graph_text("_COVP0", x_name), graph_text("_XLABEL0", label)};
        send_graph_request(w->manager, g);
    }
    // Contours over the pairs whose parameters both have four or more values.
    const auto wide = std::count_if(counts.begin(), counts.end(), [](size_t c) { return c >= kContourValues; });
    for (int32_t i = 0; wide >= 2 && i < m; ++i)
        for (int32_t j = i + 1; j < m; ++j) {
            if (counts[size_t(i)] < kContourValues || counts[size_t(j)] < kContourValues) continue;
            const auto rows = kor_likelihood_profile_rows(points, n, stride, i, j);
            void* data = likplt_table(w, rows, i, j, ml);
            // Two parameters with four values each on a full grid give 16 pairs; if five of these
            // have no usable objective, 11 rows remain and the contour is skipped.
            if (rows.size() < kContourRows || data == nullptr) continue;
            const std::string &a = labels[size_t(i)], &b = labels[size_t(j)];
            const int32_t na = int32_t(a.size()), nb = int32_t(b.size());
            GraphRequest g;
            g.name = "ObjContour" + std::to_string(++contours);
            g.label = graph_message(kCatalogueKorvel, kMsgContourLabel, na, a.c_str(), nb, b.c_str());
            g.template_path = "Vell.Korvel.Graphics.ObjContour";
            g.data = data;
            char x_name[24] = {}, y_name[24] = {};
            std::snprintf(x_name, sizeof x_name, "CovPi%d", i + 1);
            std::snprintf(y_name, sizeof y_name, "CovPj%d", j + 1);
            g.variables = {graph_text("_TITLE", graph_message(kCatalogueKorvel, kMsgContourTitle, na, a.c_str(), nb,
                                                               b.c_str())),
                           graph_text("_OBJFUN", objective), graph_text("_X0", x_name), graph_text("_XLABEL0", a),
                           graph_text("_Y0", y_name), graph_text("_YLABEL0", b)};
            send_graph_request(w->manager, g);
        }
    // The early return lies before the group is opened and the loops only skip ahead, so an opened
    // group always reaches this close.
    close_graph_group(group);
}
