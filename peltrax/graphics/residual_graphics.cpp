// Residual graphics; see residual_graphics.h. The values arrive in the
// records the output pass wrote ("UTOUT"); nothing is computed here.
#include "peltrax/graphics/residual_graphics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/host/abi/host_status.h"
#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/records_output.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/abi/output_object.h"
#include "common/host/float_utils.h"
#include "common/host/graph_request.h"
#include "common/host/host_pool.h"
#include "common/host/id_label_columns.h"
#include "common/host/obj_invoke.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/records/table_layer.h"

namespace ovr::peltrax {
namespace {

// Headers and labels (catalogue 0).
constexpr int32_t kMsgLinearPredictor = 311;
constexpr int32_t kMsgMean = 354;
constexpr int32_t kMsgPredictedMean = 313;
constexpr int32_t kMsgPredictedLinear = 355;
constexpr int32_t kMsgResidual = 319;
constexpr int32_t kMsgResidualPlots = 1000;
constexpr int32_t kMsgResidualsObject = 1001;
constexpr int32_t kMsgObservationNumber = 1058;
constexpr int32_t kMsgMarginal = 1259;
constexpr int32_t kMsgConditional = 1260;
// Texts of catalogue 839.
constexpr int32_t kMsgForResponse = 1085;
constexpr int32_t kMsgPanelWord = 1177;
constexpr int32_t kMsgNoFiniteValues = 724;
constexpr int32_t kMsgHistogramWord = 1198;
constexpr int32_t kMsgDataScale = 1178;
// Descriptions and title words of the separate plots (catalogue 0).
constexpr int32_t kMsgByPredictedDescription = 1069;
constexpr int32_t kMsgHistogramDescription = 1070;
constexpr int32_t kMsgQQDescription = 1071;
constexpr int32_t kMsgBoxDescription = 1072;
constexpr int32_t kMsgDistributionOf = 1012;
constexpr int32_t kMsgQQOf = 1013;
// ID variables that label the rows of "Residuals", at most.
constexpr int32_t kMaxIdColumns = 20;

// Position of a plot kind in the tables of names and messages.
int32_t family_of(int32_t plot_kind) {
    // The result indexes kFamily, kDescriptionMessage and the columns of the message tables in
    // panel_texts, so all of them must keep the order raw, studentized, Pearson. For another plot
    // kind the result is -1, and residual_graphics then skips the drawing, though the request's
    // columns are already in the table.
    switch (plot_kind) {
        case kPlotResidualPanel: return 0;
        case kPlotStudentPanel: return 1;
        case kPlotPearsonPanel: return 2;
        default: return -1;
    }
}

const std::string kTemplates = "Vell.Peltrax.Graphics.";

// Names of the graphs of each residual family (raw, studentized, Pearson).
struct Family {
    // Names the single graph of a packed panel, and also the output group that holds the four
    // plots of an unpacked one.
    const char* panel;
    // Put in front of a plot's suffix: "Student" and "QQplot" give "StudentQQplot".
    const char* prefix;
};
constexpr Family kFamily[] = {{"ResidualPanel", "Residual"}, {"StudentPanel", "Student"}, {"PearsonPanel", "Pearson"}};
// Indexed by family. Besides being the panel description off the data scale, these label the
// output group of an unpacked panel.
constexpr int32_t kDescriptionMessage[] = {1003, 1004, 1005};

// The label, titles and description of a panel: marginal or conditional;
// the data-scale (S) and plain (W) cases name the response in both. The
// titles (of the panel, histogram, Q-Q and box plots, and of the plot by
// predicted value) say "on the Data Scale" where S puts the residuals
// there, as the box plots by effect do.
struct PanelTexts {
    std::string label, title, by_predicted_title, description;
    // The labels of the four plots of an unpacked panel.
    std::string by_predicted_label, histogram_label, qq_label, box_label;
};

// First label message of each graph: the panel, and the plots by predicted
// value, histogram, Q-Q plot and box plot; six families of three messages
// follow each (conditional, then marginal, for raw, studentized and Pearson
// residuals).
enum LabelStart : int32_t { kPanelLabels = 1159, kByPredictedLabels = 1179, kHistogramLabels = 1199,
                            kQQLabels = 1219, kBoxLabels = 1239 };

// The data scale outranks plain: when both are set, the data-scale wording is used. In the title
// tables the first index is 0 for marginal and 1 for conditional, the reverse of the label
// messages, where the conditional ones come first.
PanelTexts panel_texts(int32_t family, bool conditional, bool data_scale, bool plain, const std::string& response) {
    static const int32_t kDescriptionData[] = {1257, 1258, 1273};
    static const int32_t kSwTitle[2][3] = {{1267, 1268, 1269}, {1261, 1262, 1263}};
    static const int32_t kSwTitleByPredicted[2][3] = {{1270, 1271, 1272}, {1264, 1265, 1266}};
    static const int32_t kPTitle[2][3] = {{1006, 1007, 1008}, {1093, 1094, 1095}};
    static const int32_t kPTitleByPredicted[2][3] = {{1009, 1010, 1011}, {1096, 1097, 1098}};
    const int c = conditional ? 1 : 0;
    // The label of a graph: the response named (and the data scale) in the
    // S and W cases, "for" the response after the residual's name otherwise.
    const auto label = [&](LabelStart start) {
        // For a marginal studentized panel the base is 1159 + 6 * 1 + 3 = 1168; the plain wording
        // is then message 1169 and the data-scale wording 1170.
        const int32_t base = start + 6 * family + (conditional ? 0 : 3);
        return data_scale ? graph_message_text(kCataloguePeltrax, base + 2, response)
               : plain    ? graph_message_text(kCataloguePeltrax, base + 1, response)
                          : graph_message(kCataloguePeltrax, base) + " " +
                             graph_message_text(kCataloguePeltrax, kMsgForResponse, response);
    };
    PanelTexts t;
    t.label = label(kPanelLabels);
    t.by_predicted_label = label(kByPredictedLabels);
    t.histogram_label = label(kHistogramLabels) + " " + graph_message(kCataloguePeltrax, kMsgHistogramWord);
    t.qq_label = label(kQQLabels);
    t.box_label = label(kBoxLabels);
    const auto title = [&](const int32_t (&sw)[2][3], const int32_t (&p)[2][3]) {
        // Without the data scale or plain labels the title comes from catalogue 0 and does not
        // name the response.
        if (!data_scale && !plain) return graph_message(0, p[c][family]);
        std::string text = graph_message_text(kCataloguePeltrax, sw[c][family], response);
        if (data_scale) text += " " + graph_message(kCataloguePeltrax, kMsgDataScale);
        return text;
    };
    t.title = title(kSwTitle, kPTitle);
    t.by_predicted_title = title(kSwTitleByPredicted, kPTitleByPredicted);
    t.description =
        graph_message(kCataloguePeltrax, data_scale ? kDescriptionData[family] : kDescriptionMessage[family]);
    return t;
}

// Takes the place of a graph whose column has no finite value: the caller issues this with the
// panel title and goes on to the next request. The text is passed as a length followed by its
// pointer.
void no_graph(const std::string& title) {
    hostIssueMessage(kCataloguePeltrax, kMsgNoFiniteValues, int32_t(title.size()), title.c_str());
}


// One column of "Residuals": a (kind, variant) pair with its buffer.
struct ValueColumn {
    int32_t kind;  // 1 predicted, or a residual kind
    // Two bits: 1 marks the conditional form, 2 the mean scale for a predicted value or the data
    // scale for a residual.
    int32_t variant;
    // The table column is bound to this address, and each emitted row takes what stands here. The
    // vector holding the columns must therefore not grow or move once they are added to the table.
    double value = 0;
    // The column's name in the published table; the graphs receive it as a variable to find their
    // data.
    std::string name;
};

// Finds the column or appends it. Columns are only added at the end, so an index handed out
// earlier stays valid, and two requests that share a predicted value share one column. The name
// joins prefix and variant, so raw residuals of variant 2 become "Resid2".
int32_t column_index(std::vector<ValueColumn>& cols, int32_t kind, int32_t variant) {
    for (size_t i = 0; i < cols.size(); ++i)
        if (cols[i].kind == kind && cols[i].variant == variant) return int32_t(i);
    static const char* const kPrefix[] = {"Mu", "Resid", "Student", "Pearson"};
    // Every kind other than predicted, raw and studentized takes the Pearson prefix.
    const int32_t p = kind == 1 ? 0 : kind == kResidualRaw ? 1 : kind == kResidualStudent ? 2 : 3;
    cols.push_back({kind, variant, 0.0, std::string(kPrefix[p]) + std::to_string(variant)});
    return int32_t(cols.size()) - 1;
}

// Accepts null, so callers can close a group that was not opened.
void close_object(OutputObject* o) {
    if (o != nullptr) obj_invoke(o, nullptr, kMethodClose, 0, nullptr);
}

// Rows emitted for one record: its frequency, clamped to the 32-bit range
// and truncated; none for a missing or non-positive one.
int32_t row_repeats(double frequency) {
    // A frequency of 2.7 gives 2 rows and 0.5 gives none; an infinite one also gives none, as it
    // fails the finite test before the clamp.
    if (!std::isfinite(frequency) || frequency < 1) return 0;
    // The bound is tested before the cast because converting a double outside the int32_t range is
    // undefined.
    return frequency >= 2147483647.0 ? 2147483647 : int32_t(frequency);
}

}  // namespace

// Picks the response's name for titles and labels. A classification response with a valid index
// takes the name of its class variable; otherwise a non-empty response_name is used, and
// "Response" remains when neither applies. A trials name is appended to whichever was chosen, so
// events y and trials n read "y/n". The context must not be null.
std::string graph_response_text(const PelFitContext* ctx) {
    std::string r = "Response";
    const ResponseSpec* spec = ctx->response;
    if (spec != nullptr && spec->is_class && ctx->model != nullptr && spec->class_index >= 0 &&
        size_t(spec->class_index) < ctx->model->class_vars.size())
        r = ctx->model->class_vars[size_t(spec->class_index)].name;
    else if (ctx->response_name != nullptr && *ctx->response_name != '\0')
        r = ctx->response_name;
    if (ctx->has_trials && ctx->trials_name != nullptr) r += std::string("/") + ctx->trials_name;
    return r;
}

// Builds the table column of a computed ID variable: an 8-byte numeric shown with the BEST format
// in width 6. value_at is the index of its value within a plot record. The column's own name is
// left open, since residual_graphics can number it only after all ID columns are sorted.
ComputedIdColumn computed_id_column(const GraphicsRequests::ComputedId& id, std::size_t value_at) {
    ComputedIdColumn c;
    c.header = id.name;
    c.value_at = value_at;
    hostInitVariableDescriptor(&c.descriptor);
    c.descriptor.type = kHostVarNumeric;
    c.descriptor.length = c.descriptor.length2 = 8;
    c.descriptor.format_name = "BEST";
    // The length of the format name "BEST"; it has to change together with the name.
    c.descriptor.format_name_length = c.descriptor.format_name_length2 = 4;
    c.descriptor.format_width = c.descriptor.explicit_format_width = 6;
    c.descriptor.format_decimals = 99;
    c.descriptor.format_attribute = 1;
    return c;
}

// One instance for the whole process, made at the first call. Callers get a reference, so a change
// such as that of settle_residual_requests is seen by all later readers.
GraphicsRequests& graphics_requests() {
    static GraphicsRequests r;
    return r;
}

// Describes the layout and the record count of the plot file. residual_graphics relies on it to
// find each value within a record.
PlotDataRequest& plot_data_request() {
    static PlotDataRequest r;
    return r;
}

// Fixes the conditional bit of requests that left the choice to the model, and keeps the scale
// bit. With random effects variant 2 becomes 3; without them variant 3 becomes 2. A null context
// counts as having none. The slots are computed from the variants, so this has to run before they
// are stored for the plot file; a later change would make residual_graphics refuse the file with
// 36. Running it again for the same model changes nothing.
void settle_residual_requests(const PelFitContext* ctx) {
    const bool g_side = ctx != nullptr && ctx->method_code != -1;
    for (ResidualPlotRequest& r : graphics_requests().residual)
        if (r.conditional_by_model) {
            r.predicted_variant = (r.predicted_variant & 2) | (g_side ? 1 : 0);
            r.residual_variant = (r.residual_variant & 2) | (g_side ? 1 : 0);
        }
    for (BoxPlotRequest& r : graphics_requests().box)
        if (r.conditional_by_model) r.residual_variant = (r.residual_variant & 2) | (g_side ? 1 : 0);
}

// Lists the values a plot record begins with, each once, at the place where it is first named.
// residual_graphics copies record values to its columns by position, so this order and the order
// of its column_index calls must agree: predicted before residual, request by request.
std::vector<int32_t> residual_plot_slots(const GraphicsRequests& g) {
    std::vector<int32_t> slots;
    auto add = [&](int32_t kind, int32_t variant) {
        // Each kind spans four slots, one per variant from 0 to 3: kind 1 with variant 3 is slot
        // 3, and kind 2 with variant 1 is slot 5.
        const int32_t slot = 4 * (kind - 1) + variant;
        if (std::find(slots.begin(), slots.end(), slot) == slots.end()) slots.push_back(slot);
    };
    for (const ResidualPlotRequest& r : g.residual) {
        add(1, r.predicted_variant);
        add(r.residual_kind, r.residual_variant);
    }
    // The box plots come after all residual requests, so that the leading slots match the columns
    // of the "Residuals" table one to one.
    for (const BoxPlotRequest& r : g.box) add(r.residual_kind, r.residual_variant);
    // A pseudo statistic keeps only the conditional bit, so box plots that differ just in scale
    // share its slot.
    for (const BoxPlotRequest& r : g.box)
        if (r.pseudo) add(kStatPseudoKind, r.residual_variant & 1);
    return slots;
}

// True for a normal or lognormal distribution with the identity link and no assigned variance. It
// affects wording only: panel_texts then names the response inside the label and title messages.
bool plain_residual_labels(const PelFitContext* ctx) {
    return (ctx->dist == kDistNormal || ctx->dist == kDistLognormal) && ctx->link == kLinkIdentity &&
           !(ctx->specials != nullptr && ctx->specials->variance_assigned);
}

// Publishes the "Residuals" table from the plot file, then sends the graphs, which refer to that
// table's columns by name. Returns 0 when done or when nothing was requested, and 36 when the
// context, the output manager or the plot file is absent or the file's layout does not fit the
// requests. A graph without finite values is reported by a message and does not change the result.
int32_t residual_graphics(PelFitContext* ctx) {
    const GraphicsRequests& g = graphics_requests();
    if (ctx == nullptr) return 36;
    if (!g.graphics_on) return 0;
    // Called before the test for residual requests, because box plots by effect may be asked for
    // on their own.
    effect_box_plots(ctx);
    if (g.residual.empty()) return 0;
    OutputTableContext* out = ctx->output;
    if (out == nullptr || out->manager == nullptr) return 36;
    const PlotDataRequest& pd = plot_data_request();
    HostUtilFile* file = ctx->work_files != nullptr ? ctx->work_files->files[kPlotFileSlot] : nullptr;
    // The stored slots must equal those of the present requests; otherwise record values would
    // land in the wrong columns.
    if (file == nullptr || pd.slots != residual_plot_slots(g)) return 36;

    // The value columns, once per (kind, variant), in the order the
    // requests first name them: the order of the record's values.
    std::vector<ValueColumn> cols;
    // Each request adds at most two columns.
    cols.reserve(2 * g.residual.size());
    struct Drawn {
        int32_t predicted, residual;
    };
    // Runs parallel to g.residual: entry i holds the column indexes of request i. Every request
    // gets an entry, even one that is not drawn later.
    std::vector<Drawn> drawn;
    for (const ResidualPlotRequest& r : g.residual) {
        const int32_t a = column_index(cols, 1, r.predicted_variant);
        const int32_t c = column_index(cols, r.residual_kind, r.residual_variant);
        drawn.push_back({a, c});
    }
    // The box plots' residuals follow in the records.
    if (cols.size() > pd.slots.size()) return 36;

    OutputObject* group = nullptr;
    tbl_new_output_object(out, &group, "ResidualPlots", kMsgResidualPlots);
    int32_t observation = 0;
    tbl_new_table(out, nullptr, -kMsgResidualsObject, "Residuals", 0);
    tbl_add_int_column(out, &observation, kMsgObservationNumber, "Obs");
    // Taken by reference, since the table binds the address of the element's value and not that of
    // a copy.
    for (ValueColumn& c : cols) {
        const int32_t header =
            c.kind == 1 ? (c.variant >= 2 ? kMsgMean : kMsgLinearPredictor) : kMsgResidual;
        tbl_add_num_column(out, &c.value, header, c.name.c_str());
    }
    // The ID variables, read again with the group's observations: each row
    // carries those of its own observation.
    // Computed ones carry their values in the records; all take the ID
    // statement's order, named L1, L2, ...
    IdLabelColumns ids(ctx->input, g.id_vars.data(), int32_t(g.id_vars.size()), kMaxIdColumns);
    // Filled completely before pointers to its elements are taken below; a later push_back could
    // move them.
    std::vector<ComputedIdColumn> computed;
    for (size_t k = 0; k < g.computed_ids.size(); ++k)
        computed.push_back(computed_id_column(g.computed_ids[k], plot_record_computed_at(pd) + k));
    // Merges both sources of ID columns for sorting. Exactly one of the two pointers is set.
    struct Placed {
        int32_t position;
        IdLabelColumn* data_set;
        ComputedIdColumn* own;
    };
    std::vector<Placed> placed;
    for (IdLabelColumn& c : ids.columns()) {
        // Looks the variable up in the request's list to get its place in the ID statement;
        // without a recorded position it takes 0 and sorts to the front.
        const auto at = std::find(g.id_vars.begin(), g.id_vars.end(), c.variable) - g.id_vars.begin();
        placed.push_back({size_t(at) < g.id_positions.size() ? g.id_positions[size_t(at)] : 0, &c, nullptr});
    }
    for (size_t k = 0; k < computed.size(); ++k) placed.push_back({g.computed_ids[k].position, nullptr, &computed[k]});
    // The sort is stable, so columns with equal positions keep their order, those from the data
    // set before computed ones.
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.position < b.position; });
    // The limit applies to both sources together and after sorting, so the columns latest in the
    // statement are the ones dropped.
    if (placed.size() > size_t(kMaxIdColumns)) placed.resize(size_t(kMaxIdColumns));
    // The computed columns that made it into the table; only these are refreshed for each record.
    std::vector<ComputedIdColumn*> shown;
    for (size_t k = 0; k < placed.size(); ++k) {
        const std::string name = "L" + std::to_string(k + 1);
        if (IdLabelColumn* c = placed[k].data_set; c != nullptr) {
            c->name = name;
            // Width 0 marks a numeric variable, bound to its number; other widths bind the text
            // buffer. The cast gives both branches one pointer type.
            tbl_add_renamed_variable_column(out, c->width == 0 ? static_cast<void*>(&c->number) : c->text.data(),
                                            c->descriptor, c->width, c->header, c->name.c_str());
        } else {
            ComputedIdColumn* own = placed[k].own;
            own->name = name;
            tbl_add_renamed_variable_column(out, &own->number, &own->descriptor, 0, own->header, own->name.c_str());
            shown.push_back(own);
        }
    }
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.Phantom.Residuals");
    if (!ids.empty()) ids.read_group(ctx->data != nullptr ? ctx->data->obs_read : 0);
    // The graphs take this as their data. When it is null, the table is still written but no graph
    // is sent.
    void* data = out->published;
    // Finite values per column, counted by record and not by row: a record with frequency 3 adds
    // one. They decide below whether a graph has anything to show.
    std::vector<int64_t> finite(cols.size(), 0);
    int64_t emitted = 0;
    // The records are read in blocks; a file shorter than its count gives
    // the records it holds, read one at a time, and the rows end there.
    const size_t width = plot_record_values(pd);
    const int64_t bytes = int64_t(8 * width);
    constexpr int64_t kBlockRecords = 4096;
    std::vector<double> block;
    // With 10000 records the blocks hold 4096, 4096 and 1808.
    for (int64_t first = 0; first < pd.record_count; first += kBlockRecords) {
        const int64_t wanted = std::min(kBlockRecords, pd.record_count - first);
        block.resize(size_t(wanted) * width);
        int64_t got = wanted;
        if (hostUtilSeek(file, double(first) * double(bytes)) < 0 ||
            hostUtilRead(file, block.data(), wanted * bytes) < 0) {
            // After a failed block read, counting starts again at the block's first record,
            // because it is not known how much of the block was filled. The loop stops at the
            // first record that cannot be read, and got is then the number of usable ones.
            got = 0;
            while (got < wanted && hostUtilSeek(file, double(first + got) * double(bytes)) >= 0 &&
                   hostUtilRead(file, block.data() + size_t(got) * width, bytes) >= 0)
                ++got;
        }
        for (int64_t j = 0; j < got; ++j) {
            const double* record = block.data() + size_t(j) * width;
            for (size_t i = 0; i < cols.size(); ++i) {
                // Goes into the buffer bound to the column; a value that is not finite is replaced
                // by the host's missing value.
                cols[i].value = record[i];
                if (std::isfinite(cols[i].value)) ++finite[i];
                else cols[i].value = missing_value();
            }
            // The frequency follows the slot values, and the observation number follows it.
            const double frequency = record[pd.slots.size()];
            if (!std::isfinite(frequency)) continue;
            const double obs = record[pd.slots.size() + 1];
            // A missing or out-of-range number becomes 0. The range is tested before the cast, and
            // NaN fails the first comparison.
            observation = obs >= 1 && obs < 2147483647.0 ? int32_t(obs) : 0;
            // Observations count from 1 and the rows of the ID values from 0, so observation 1
            // selects row 0.
            if (!ids.empty()) ids.set_row(int64_t(observation) - 1);
            for (ComputedIdColumn* c : shown)
                c->number = std::isfinite(record[c->value_at]) ? record[c->value_at] : missing_value();
            // The same buffers are emitted once per unit of frequency, so a record with frequency
            // 3 gives three equal rows.
            for (int32_t n = row_repeats(frequency); n > 0; --n, ++emitted) tbl_emit_row(out);
        }
        // A short block means the file has ended early; later blocks are not tried.
        if (got < wanted) break;
    }
    tbl_close_table(out);

    OutputObject* sub = nullptr;
    if (emitted > 0 && data != nullptr) {
        const std::string T = graph_response_text(ctx);
        const bool plain = plain_residual_labels(ctx);
        // Conditional requests exist only with G-side random effects.
        const bool g_side = ctx->method_code != -1;
        // Equal to neither 0 nor 1, so the first drawn request opens a group.
        int32_t open_conditional = -1;
        for (size_t i = 0; i < g.residual.size(); ++i) {
            const ResidualPlotRequest& r = g.residual[i];
            const int32_t f = family_of(r.plot_kind);
            if (f < 0) continue;
            const int32_t conditional = g_side && (r.residual_variant & 1) != 0 ? 1 : 0;
            // A new group starts whenever the kind changes from one request to the next. Requests
            // in the order marginal, conditional, marginal therefore give three groups, not two.
            if (conditional != open_conditional) {
                close_object(sub);
                sub = nullptr;
                if (conditional) tbl_new_output_object(out, &sub, "Conditional", kMsgConditional);
                else tbl_new_output_object(out, &sub, "Marginal", kMsgMarginal);
                open_conditional = conditional;
            }
            const PanelTexts t = panel_texts(f, conditional != 0, r.residual_variant >= 2, plain, T);
            // The column names tie the graph to the table; drawn gives the columns because
            // requests may share them.
            const std::string& resid = cols[size_t(drawn[i].residual)].name;
            const std::string& pred = cols[size_t(drawn[i].predicted)].name;
            const std::string axis =
                graph_message(0, r.predicted_variant >= 2 ? kMsgPredictedMean : kMsgPredictedLinear);
            const std::string residual_label = graph_message(0, kMsgResidual);
            const bool residuals_drawn = finite[size_t(drawn[i].residual)] > 0;
            if (!r.unpack) {
                // The packed panel is one graph, so it is dropped as a whole when either of its
                // columns has no finite value.
                if (!residuals_drawn || finite[size_t(drawn[i].predicted)] == 0) {
                    no_graph(t.title);
                    continue;
                }
                // All three families use the same template; the variables tell it which columns,
                // title and labels to use.
                send_graph_request(out->manager,
                                   {.name = kFamily[f].panel,
                                    .label = t.label + " " + graph_message(kCataloguePeltrax, kMsgPanelWord),
                                    .has_description = true,
                                    .description = t.description,
                                    .template_path = kTemplates + "ResidualPanel",
                                    .data = data,
                                    .variables = {graph_text("_TITLE", t.title), graph_text("_LABEL", residual_label),
                                                  graph_text("_RESIDUAL", resid), graph_text("_PREDICTED", pred),
                                                  graph_text("_SLABEL", axis)}});
                continue;
            }
            // The four plots of the panel on their own, in a group of theirs.
            if (!residuals_drawn) {
                no_graph(t.title);
                continue;
            }
            OutputObject* parts = nullptr;
            tbl_new_output_object(out, &parts, kFamily[f].panel, kDescriptionMessage[f]);
            const std::string prefix = kFamily[f].prefix;
            // The four plots share the group's data object and the label of
            // the residual axis.
            const auto send = [&](const std::string& suffix, const std::string& label, const std::string& description,
                                  const char* shape, std::vector<GraphVariable> variables) {
                send_graph_request(out->manager, {.name = prefix + suffix,
                                                  .label = label,
                                                  .has_description = true,
                                                  .description = description,
                                                  .template_path = kTemplates + shape,
                                                  .data = data,
                                                  .variables = std::move(variables)});
            };
            send("ByPredicted", t.by_predicted_label, graph_message(0, kMsgByPredictedDescription), "ResidualByPredicted",
                 {graph_text("_TITLE", t.by_predicted_title), graph_text("_RESIDUAL", resid), graph_text("_PREDICTED", pred),
                  graph_text("_SLABEL", axis), graph_text("_LABEL", residual_label)});
            // The title is the panel's title with a phrase in front; the Q-Q plot below builds its
            // title the same way.
            send("Histogram", t.histogram_label,
                 graph_message(0, kMsgHistogramDescription), "ResidualHistogram",
                 {graph_text("_TITLE", graph_message(0, kMsgDistributionOf) + " " + t.title),
                  graph_text("_RESIDUAL", resid), graph_text("_LABEL", residual_label)});
            send("QQplot", t.qq_label, graph_message(0, kMsgQQDescription), "ResidualQQ",
                 {graph_text("_TITLE", graph_message(0, kMsgQQOf) + " " + t.title), graph_text("_RESIDUAL", resid),
                  graph_text("_LABEL", residual_label)});
            send("Boxplot", t.box_label, graph_message(0, kMsgBoxDescription), "ResidualBoxplot",
                 {graph_text("_TITLE", t.title), graph_text("_RESIDUAL", resid)});
            // Closed before the next request, so that its graphs do not fall into this group.
            close_object(parts);
        }
    }
    // The inner group is closed before the outer one; it is still null when no request was drawn.
    close_object(sub);
    close_object(group);
    return 0;
}

}  // namespace ovr::peltrax
