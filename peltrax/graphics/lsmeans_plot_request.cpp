// The LS-means plot request of PELTRAX; see lsmeans_plot_request.h.
#include "peltrax/graphics/lsmeans_plot_request.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/host/abi/lsmeans_sim_extension.h"
#include "common/host/abi/service_stubs.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/graphics/residual_graphics.h"

namespace ovr::peltrax {

namespace {
// Catalogue 839 also holds the work pool message below; the two texts differ by message number
// alone.
constexpr int32_t kCatalogueInverseLinked = 839;
constexpr int32_t kMsgInverseLinked = 1084;
}  // namespace
namespace {

constexpr int32_t kCatalogue = 839;
constexpr int32_t kMsgNoPool = 709;
constexpr uint32_t kPoolGranule = 1024;
constexpr char kPrefix[] = "Vell.Peltrax.Graphics";

// The label of an input variable (by its data-set number), empty for a
// computed one or one without a label.
std::string input_label(const PelFitContext* ctx, int32_t var) {
    // Data-set variable numbers start at 1, so a smaller number means there is no input column to
    // ask about, and the answer is an empty label.
    if (ctx == nullptr || ctx->input == nullptr || var < 1) return {};
    HostVarDescriptor* d = nullptr;
    if (hostGetVariableDescriptor(ctx->input, var, &d) != 0) return {};
    return ovr::lsmeans::variable_label_text(d);
}

// The response's label: events/trials joins the two labels with "/", each
// falling back to its name, when at least one exists; empty without labels.
std::string response_label(const PelFitContext* ctx) {
    if (ctx == nullptr) return {};
    const ResponseSpec* spec = ctx->response;
    // A CLASS response is looked up in the model's own variable list, with the index checked
    // against its size first. Any other response goes through the input data set by its number.
    if (spec != nullptr && spec->is_class && ctx->model != nullptr && spec->class_index >= 0 &&
        size_t(spec->class_index) < ctx->model->class_vars.size())
        return ovr::lsmeans::variable_label_text(ctx->model->class_vars[size_t(spec->class_index)].var);
    const std::string events = input_label(ctx, ctx->response_var);
    if (!ctx->has_trials || ctx->trials_name == nullptr) return events;
    const std::string trials = input_label(ctx, ctx->trials_var);
    // Two missing labels give an empty result, so the request later carries a null label rather
    // than a pair of names. With one label present the other side is filled in: an events label
    // "Cured" and an unlabelled trials variable n give "Cured/n".
    if (events.empty() && trials.empty()) return {};
    const std::string name = ctx->response_name != nullptr ? ctx->response_name : "";
    return (events.empty() ? name : events) + "/" + (trials.empty() ? std::string(ctx->trials_name) : trials);
}

// Inverse-linked means are named as such (839/1084 around the text).
std::string inverse_linked(const std::string& text) {
    char buffer[512];
    const int32_t length = hostFormatMessage(buffer, int32_t(sizeof buffer), kCatalogueInverseLinked,
                                             kMsgInverseLinked, int32_t(text.size()), text.c_str());
    // A formatter result of zero or less keeps the plain text, so the plot still has a response
    // name.
    if (length <= 0) return text;
    // The length is capped at the 512 bytes of the buffer, so a longer reported length cannot read
    // past it. Trailing blanks are then cut off.
    std::string r(buffer, size_t(std::min<int32_t>(length, int32_t(sizeof buffer))));
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return r;
}

}  // namespace

// Translates one LSMEANS statement and effect into an LsmPlotRequest and hands it to the shared
// plots. The kind decides the plot code, the texts and the source of the numbers: the values array
// for means, the scratch file for the other kinds. The request holds bare pointers into local
// strings and vectors, so these must stay alive and unchanged until lsmeans_plots returns.
int32_t request_lsmeans_plots(PelFitContext* ctx, double* values, int32_t kind, const PelLsmPlotStatement& stmt,
                              const ovr::effects::EffectEntry& effect) {
    namespace ls = ovr::lsmeans;
    // From here on each return has to destroy the pool. When it cannot be made, the fit's running
    // status is raised to at least 4 and a higher status is kept.
    HostPool* pool = hostPoolCreate(0, kPoolGranule, 2);
    if (pool == nullptr) {
        hostIssueMessage(kCatalogue, kMsgNoPool);
        if (ctx != nullptr) ctx->running_status = std::max(ctx->running_status, 4);
        return 35;
    }
    // The mean branch further down reads stmt.mean_plot without another test, so a null record has
    // to be turned away here.
    if (kind == kLsmKindMean && stmt.mean_plot == nullptr) {
        hostPoolDestroy(pool);
        return 36;
    }
    // n is the number of levels and also the distance between the estimates and their limits in
    // the values array. The combination count stands in when the effect has no level table.
    const int32_t n = effect.level_table_rows > 0 ? effect.level_table_rows : effect.combination_count;
    ls::LsmPlotRequest rq;
    rq.nlevels = n;
    rq.alpha = stmt.alpha;
    rq.control_level = stmt.control_level;
    rq.adjustment = stmt.adjust != nullptr ? stmt.adjust->adjust : ls::kLsmNoAdjustment;
    const bool exact = stmt.adjust != nullptr && stmt.adjust->exact != 0;
    switch (kind) {
        case kLsmKindAnom:
            // An adjustment record brings its own plot code; the default for the kind applies
            // without one. The same choice is made for the next two kinds.
            rq.plot_code = stmt.adjust != nullptr ? stmt.adjust->kind : ls::kLsmPlotAnom;
            rq.adjustment_variant = exact ? 0 : 1;
            break;
        case kLsmKindDiff:
            rq.plot_code = stmt.adjust != nullptr ? stmt.adjust->kind : ls::kLsmPlotDiff;
            rq.adjustment_variant = exact ? 0 : 1;
            rq.order_pairs = stmt.diff_abs;
            // Leaving out the lines also switches the center points on, even when the statement
            // did not ask for them.
            rq.center_points = stmt.diff_center || stmt.diff_nolines;
            rq.no_lines = stmt.diff_nolines;
            break;
        case kLsmKindControl:
            rq.plot_code = stmt.adjust != nullptr ? stmt.adjust->kind : stmt.statement_code;
            rq.adjustment_variant = exact ? 0 : 2;
            break;
        default:
            rq.plot_code = ls::kLsmPlotMean;
            break;
    }
    std::string response = ctx != nullptr ? graph_response_text(ctx) : std::string();
    // The difference plot shows names only.
    std::string label = kind == kLsmKindDiff ? std::string() : response_label(ctx);
    // Both texts are wrapped, but an empty label stays empty so that it is still passed as null
    // below.
    if (kind == kLsmKindMean && stmt.inverse_linked) {
        response = inverse_linked(response);
        if (!label.empty()) label = inverse_linked(label);
    }
    // The control and analysis-of-means plots name their level axis by the label
    // of the effect's one CLASS variable.
    const std::string variable = (kind == kLsmKindAnom || kind == kLsmKindControl) && stmt.model != nullptr
                                     ? ls::effect_variable_label(*stmt.model, effect)
                                     : std::string();
    rq.effect_name = effect.name.c_str();
    rq.response_name = response.c_str();
    rq.response_label = label.empty() ? nullptr : label.c_str();
    rq.variable_label = variable.empty() ? nullptr : variable.c_str();
    // The level labels: the levels of every CLASS variable of the effect.
    std::vector<std::string> texts;
    std::vector<ls::LsmLevelLabel> labels;
    if (kind != kLsmKindMean && n > 0 && stmt.model != nullptr) {
        std::vector<int32_t> all(effect.class_vars.begin(), effect.class_vars.end());
        // Both vectors get their full size before the loop. Each label entry points at the
        // characters of its string, and a later growth of texts could move them.
        texts.resize(size_t(n));
        labels.resize(size_t(n));
        for (int32_t i = 0; i < n; ++i) {
            texts[size_t(i)] = ls::plot_level_label(*stmt.model, i, effect, all);
            labels[size_t(i)] = {0, int64_t(texts[size_t(i)].size()), texts[size_t(i)].data()};
        }
        rq.level_labels = labels.data();
    }
    if (kind == kLsmKindMean) {
        rq.estimates = values;
        // The limits follow the n estimates in the same array: with n = 3, values[0] to values[2]
        // are estimates and the limits start at values[3].
        if (values != nullptr && (stmt.mean_plot->show_limits || stmt.mean_plot->show_band)) rq.limits = values + n;
        rq.mean_options = stmt.mean_plot;
    } else {
        rq.values_file = stmt.scratch_file;
    }
    rq.output_manager = ctx != nullptr && ctx->output != nullptr ? ctx->output->manager : nullptr;
    rq.template_prefix = kPrefix;
    const int32_t status = ls::lsmeans_plots(&rq);
    hostPoolDestroy(pool);
    return status;
}

}  // namespace ovr::peltrax
