// The knot tables of the smoothers: the nodes of the k-d tree the knots of
// a radial smoother came from (kdTree), and the knots' coordinates of a
// radial smoother or the knot vector of a P-spline (KnotInfo), one table per
// statement that asks for it.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/host/abi/service_stubs.h"
#include "peltrax/covariance/smoothers.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

// Passed as the size to smoother_effect_name, so a name in a label or in the Effect column has at
// most 40 characters.
constexpr int32_t kNameLimit = 40;
constexpr int32_t kLabelTree = 297;
constexpr int32_t kLabelKnots = 306;
constexpr int32_t kLabelSplineKnots = 308;

// The closing record of every RSMOOTH statement with its knots, and the
// record of every PSPLINE statement with its knot vector.
std::vector<const RandomEffectRecord*> smoother_statements(const PelFitContext* ctx) {
    std::vector<const RandomEffectRecord*> out;
    for (int32_t k = 0; k < ctx->re_record_count && ctx->re_records != nullptr; ++k) {
        const RandomEffectRecord* r = ctx->re_records[k];
        if (r == nullptr) continue;
        // Only records passing these tests reach write_knot_tables, which dereferences r->radial
        // or r->pspline without testing it again.
        if ((r->type == kCovRSMOOTH && r->closes_statement && r->radial != nullptr && r->radial->knot_count > 0) ||
            (r->type == kCovPSPLINE && r->pspline != nullptr && r->pspline->knots != nullptr))
            out.push_back(r);
    }
    return out;
}

std::string smoother_name(int32_t type, const char* const* names, int32_t count) {
    char buffer[kNameLimit + 1];
    // The returned count is one more than the text's length and the buffer is blank-padded, so the
    // string takes n - 1 characters: a count of 13 gives a 12-character name.
    const int32_t n = smoother_effect_name(buffer, kNameLimit, type, names, count);
    return std::string(buffer, size_t(std::max(n - 1, 0)));
}

// The table's label: message `number` with the smoother's name.
std::string label_text(int32_t number, const std::string& name) {
    std::vector<char> text(size_t(message_length(number)) + name.size() + 8, ' ');
    const int32_t n = format_message(text.data(), int32_t(text.size()), number, int32_t(name.size()), name.c_str());
    std::string out(text.data(), size_t(std::max(n, 0)));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Columns are bound to the addresses of local variables and tbl_emit_row is given no values, so
// the loop must set node, left, right, split and value before each row. The locals have to stay in
// place until the table is closed.
void write_tree(PelFitContext* ctx, const RadialSmootherSettings& sm) {
    OutputTableContext* out = ctx->output;
    const std::string name = smoother_name(kCovRSMOOTH, sm.names, sm.nvars);
    const std::string label = label_text(kLabelTree, name);
    // Eight is the length of TERMINAL, which is copied whole into this column: names of 2 and 3
    // characters leave the width at 8, one of 12 makes it 12.
    int32_t split_width = 8;
    for (int32_t j = 0; j < sm.nvars; ++j) split_width = std::max(split_width, int32_t(std::strlen(sm.names[j])));
    std::vector<char> effect(name.size() + 1, ' '), split(size_t(split_width) + 1, ' ');
    int32_t node = 0, left = 0, right = 0;
    double value = 0;
    tbl_new_table(out, label.c_str(), int32_t(label.size()), "kdTree", 0);
    tbl_add_text_column(out, int32_t(name.size()), effect.data(), 236, "Effect");
    tbl_add_int_column(out, &node, 298, "Node");
    tbl_add_int_column(out, &left, 299, "Left");
    tbl_add_int_column(out, &right, 300, "Right");
    tbl_add_text_column(out, split_width, split.data(), 301, "Split");
    tbl_add_num_column(out, &value, 302, "SplitValue");
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.kdTree");
    std::memcpy(effect.data(), name.data(), name.size());
    for (int32_t k = 0; k < sm.tree_nodes; ++k) {
        node = k;
        // Without the reset, a short name would keep the tail of a longer one from the row before.
        std::fill(split.begin(), split.end(), ' ');
        const int32_t c = sm.tree_coord[k];
        // A coordinate outside 0 to nvars - 1 marks a node that does not split: with two
        // variables, 0 and 1 are splits and -1 is terminal.
        if (c < 0 || c >= sm.nvars) {
            left = right = -1;
            std::memcpy(split.data(), "TERMINAL", 8);
            value = special_missing(kMissingNotApplicable);
        } else {
            left = sm.tree_left[k];
            right = sm.tree_right[k];
            const size_t n = std::min(std::strlen(sm.names[c]), size_t(split_width));
            std::memcpy(split.data(), sm.names[c], n);
            value = sm.tree_value[k];
        }
        tbl_emit_row(out);
    }
    tbl_close_table(out);
}

// One row per knot: its number and its d coordinates. A column is headed by
// its variable's label, or its name.
void write_knots(PelFitContext* ctx, const std::string& label, int32_t d, const char* const* names,
                 const char* const* headers, const double* knots, int32_t count) {
    OutputTableContext* out = ctx->output;
    int32_t knot = 0;
    // Sized before the columns are added, since each column is given the address of its element;
    // resizing the vector later could leave those addresses dangling.
    std::vector<double> coords(size_t(d), 0.0);
    tbl_new_table(out, label.c_str(), int32_t(label.size()), "KnotInfo", 0);
    tbl_add_int_column(out, &knot, 307, "Knot");
    for (int32_t j = 0; j < d; ++j) {
        const char* header = headers != nullptr && headers[j] != nullptr ? headers[j] : names[j];
        tbl_add_num_column_titled(out, &coords[size_t(j)], header, int32_t(std::strlen(header)), names[j], "NumVar");
    }
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.KnotInfo");
    for (int32_t k = 0; k < count; ++k) {
        knot = k + 1;
        // Coordinates are stored knot by knot: with d = 3, the knot at k = 1 takes entries 3, 4
        // and 5. The cast makes the product 64-bit.
        for (int32_t j = 0; j < d; ++j) coords[size_t(j)] = knots[int64_t(k) * d + j];
        tbl_emit_row(out);
    }
    tbl_close_table(out);
}

}  // namespace

// The code selects which kind of table is written, once for each statement that asks for it, in
// record order.
void write_knot_tables(PelFitContext* ctx, int32_t code) {
    for (const RandomEffectRecord* r : smoother_statements(ctx)) {
        if (r->type == kCovPSPLINE) {
            const PSplineSettings& ps = *r->pspline;
            // A P-spline has no tree here, so a kdTree request passes it by; its name is required
            // because it forms the label and names the column.
            if (code != kTableKnotInfo || !ps.print_knots || ps.name == nullptr) continue;
            const std::string name = smoother_name(kCovPSPLINE, &ps.name, 1);
            write_knots(ctx, label_text(kLabelSplineKnots, name), 1, &ps.name, &ps.header, ps.knots, ps.knot_count);
            continue;
        }
        const RadialSmootherSettings& sm = *r->radial;
        if (code == kTableKdTree && sm.print_tree && sm.tree_nodes > 0) write_tree(ctx, sm);
        if (code == kTableKnotInfo && sm.print_knots)
            write_knots(ctx, label_text(kLabelKnots, smoother_name(kCovRSMOOTH, sm.names, sm.nvars)), sm.nvars,
                        sm.names, sm.headers, sm.knots, sm.knot_count);
    }
}

}  // namespace ovr::peltrax
