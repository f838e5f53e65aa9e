// Residual panels of a fitted BY group: for each PLOTS= residual request of
// a variant (marginal or conditional; raw, studentized or Pearson residuals)
// a hidden "Residuals" data object with the observations that have both a
// prediction and a residual, and one graph through the panel template
// (residuals by predicted value, histogram with the normal density, normal
// quantiles, box plot with the number of observations and the residual SD).
#include "korvel/driver/kor_residual_graphs.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/host/abi/output_object.h"
#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/host/obj_invoke.h"
#include "korvel/driver/kor_driver.h"
#include "korvel/driver/kor_plot_requests.h"
#include "korvel/driver/kor_table_writer.h"
#include "korvel/inference/kor_predicted_residuals.h"

namespace {

constexpr int32_t kMsgObservation = 1150;
constexpr int32_t kMsgPredicted = 1151;
constexpr int32_t kMsgResidual = 1152;
constexpr int32_t kMsgTitleFirst = 1153;  // (raw, studentized, Pearson) x (marginal, conditional)

HostString* text(const std::string& s) { return hostString(s.c_str(), int64_t(s.size())); }

OutputRequestArg name_arg(const char* name) { return arg_pointer(kPropAttributeName, kTagString, text(name)); }

std::string message_text(int32_t number, const std::string& argument) {
    char buffer[256] = {};
    int32_t n = argument.empty()
                    ? hostFormatMessage(buffer, int32_t(sizeof buffer) - 1, kCatalogueKorvel, number)
                    : hostFormatMessage(buffer, int32_t(sizeof buffer) - 1, kCatalogueKorvel, number,
                                        int32_t(argument.size()), argument.c_str());
    if (n < 0) n = 0;
    if (n > int32_t(sizeof buffer) - 1) n = int32_t(sizeof buffer) - 1;
    std::string out(buffer, size_t(n));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Position of a residual kind in the titles and graph names.
int32_t kind_of(int32_t code) {
    switch (code) {
        case kPlotResidualPanel: return 0;
        case kPlotStudentPanel: return 1;
        case kPlotPearsonPanel: return 2;
        default: return -1;
    }
}

void panel(KorFitContext* ctx, const KorPredictions& v, int32_t kind, int32_t variant) {
    static const char* const kGraphNames[] = {"ResidualPanel", "StudentPanel", "PearsonPanel"};
    KorTableWriter* w = ctx->table_writer;
    const std::vector<double>& r = kind == 0 ? v.resid : (kind == 1 ? v.student : v.pearson);
    // The rows that have both values, and their summary.
    std::vector<size_t> rows;
    double sum = 0, sum2 = 0;
    for (size_t i = 0; i < r.size() && i < v.pred.size(); ++i) {
        if (!std::isfinite(r[i]) || !std::isfinite(v.pred[i])) continue;
        rows.push_back(i);
        sum += r[i];
    }
    // No graph for residuals that are missing everywhere.
    if (rows.empty()) return;
    const double mean = sum / double(rows.size());
    for (size_t i : rows) sum2 += (r[i] - mean) * (r[i] - mean);
    const double sd = rows.size() > 1 ? std::sqrt(sum2 / double(rows.size() - 1)) : 0.0;

    double observation = 0, predicted = 0, residual = 0;
    KorTable* t = kor_tbl_new_table(w, nullptr, kMsgResidual, "Residuals");
    kor_tbl_add_num_column(w, t, &observation, kMsgObservation, "Observation");
    kor_tbl_add_num_column(w, t, &predicted, kMsgPredicted, "Pred");
    kor_tbl_add_num_column(w, t, &residual, kMsgResidual, "Resid");
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, "Vell.Korvel.Phantom.Residuals");
    void* data = t->published;
    for (size_t i : rows) {
        observation = double(i + 1);
        predicted = v.pred[i];
        residual = r[i];
        kor_tbl_emit_row(w, t);
    }
    kor_tbl_close_table(w, t);
    if (data == nullptr || w->manager == nullptr) return;

    const std::string title =
        message_text(kMsgTitleFirst + 2 * kind + variant, kor_setup(ctx)->response_name);
    char sd_text[32];
    std::snprintf(sd_text, sizeof sd_text, "%.4g", sd);
    OutputRequestArg g[] = {arg_pointer(kPropName, kTagString, text(kGraphNames[kind])),
                            arg_pointer(kPropLabel, kTagString, text(title)),
                            arg_pointer(kPropTemplatePath, kTagString, text("Vell.Korvel.Graphics.ResidualPanel")),
                            arg_pointer(kPropGraphData, kTagGraphData, data),
                            name_arg("_TITLE"),
                            arg_pointer(kPropAttributeValue, kTagString, text(title)),
                            name_arg("_PREDICTED"),
                            arg_pointer(kPropAttributeValue, kTagString, text("Pred")),
                            name_arg("_RESIDUAL"),
                            arg_pointer(kPropAttributeValue, kTagString, text("Resid")),
                            name_arg("_NOBS"),
                            arg_int(kPropAttributeValue, int32_t(rows.size())),
                            name_arg("_RESSD"),
                            arg_pointer(kPropAttributeValue, kTagString, text(sd_text))};
    const int32_t status = obj_invoke(w->manager, nullptr, kMethodRenderGraph, int32_t(sizeof g / sizeof g[0]), g);
    if (status < 0) check_host_status(HostStatus(status));
}

}  // namespace

void kor_residual_graphs(KorFitContext* ctx, int32_t variant) {
    KorPlotRequests* requests = ctx->plot_requests;
    if (requests == nullptr || ctx->table_writer == nullptr || ctx->table_writer->manager == nullptr ||
        ctx->setup == nullptr || ctx->estimation == nullptr)
        return;
    const int32_t wanted = variant == 1 ? kPlotConditional : kPlotMarginal;
    bool computed = false;
    KorPredictions values;
    for (KorPlotRequest* r = requests->first; r != nullptr; r = r->next) {
        const int32_t kind = kind_of(r->code);
        if (kind < 0 || r->variant != wanted || r->suppressed) continue;
        if (!computed) {
            if (kor_prediction_values(ctx, variant, &values) != 0) return;
            computed = true;
        }
        panel(ctx, values, kind, variant);
    }
}
