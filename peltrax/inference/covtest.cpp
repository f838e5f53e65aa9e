// COVTEST statements after a pseudo-likelihood fit: each test fixes some
// covariance parameters, refits the final linear mixed model under that
// restriction through the optimiser (or evaluates it once when nothing is
// left free), and compares the restricted -2 log likelihood with the full
// one, with a chi-square or chi-bar-square p-value. The fit is put back as it
// was after every test. This file writes the table Covtests and runs the
// statements.
#include "peltrax/inference/covtest_internal.h"

namespace ovr::peltrax {
namespace covtest_detail {

namespace {

// Messages and texts of this part.
constexpr int32_t kMsgChiSq = 829;
constexpr int32_t kMsgDf = 239;
constexpr int32_t kMsgEstimateHeader = 1996;
constexpr int32_t kMsgLabel = 232;
constexpr int32_t kMsgNoTestOne = 738;
constexpr int32_t kMsgNoTestSeveral = 739;
constexpr int32_t kMsgNotBuilt = 1931;
constexpr int32_t kMsgNote = 841;
constexpr int32_t kMsgParmsHeader = 256;
constexpr int32_t kMsgProbChiSq = 830;
constexpr int32_t kMsgTable = 824;

}  // namespace

std::vector<std::string> Covtests::estimate_headers() const {
    const size_t q = parms_.size();
    std::vector<std::string> names(q), subjects(q), groups(q);
    for (size_t k = 0; k < q; ++k) names[k] = parms_[k].label.empty() ? std::to_string(k + 1) : parms_[k].label;
    const PelFitSummary* s = ctx_->fit_summary;
    for (int32_t i = 0; s != nullptr && s->cov_parms != nullptr && i < s->cov_parm_count; ++i) {
        const PelCovParmRow& r = s->cov_parms[i];
        if (r.index < 0 || size_t(r.index) >= q) continue;
        if (r.name != nullptr && r.name[0] != '\0') names[size_t(r.index)] = r.name;
        if (r.subject != nullptr) subjects[size_t(r.index)] = r.subject;
        if (r.group != nullptr) groups[size_t(r.index)] = r.group;
    }
    for (std::string& t : names)
        while (!t.empty() && t.back() == ' ') t.pop_back();
    return covtest_parameter_labels(names, subjects, groups);
}

void Covtests::open_table() {
    OutputTableContext* out = ctx_->output;
    row_.label.assign(size_t(label_width_) + 1, ' ');
    tbl_new_table(out, nullptr, kMsgTable, "Covtests", 0);
    tbl_add_text_column(out, label_width_, row_.label.data(), kMsgLabel, "Label");
    tbl_add_num_column(out, &row_.df, kMsgDf, "DF");
    // -2 log L of a linear model (or of the integral approximation), else
    // of the pseudo-likelihood; restricted or not.
    tbl_add_num_column(out, &row_.objective, texts().objective_header, "Objective");
    tbl_add_num_column(out, &row_.chisq, kMsgChiSq, "ChiSq");
    tbl_add_num_column(out, &row_.prob, kMsgProbChiSq, "ProbChiSq");
    if (!all_classical_) tbl_add_text_column(out, 2, row_.note, kMsgNote, "Note");
    // PARMS: the values of the restriction; ESTIMATES: the estimates after
    // the refit; one column per covariance parameter.
    const size_t q = parms_.size();
    row_.parms.assign(q, missing());
    row_.estimates.assign(q, missing());
    for (size_t k = 0; any_parms_ && k < q; ++k)
        tbl_add_num_column_templated(out, &row_.parms[k], kMsgParmsHeader, int32_t(k) + 1,
                                     ("CovP" + std::to_string(k + 1)).c_str(), "NumPrm");
    const std::vector<std::string> headers = any_estimates_ ? estimate_headers() : std::vector<std::string>{};
    for (size_t k = 0; any_estimates_ && k < q; ++k) {
        char buffer[128];
        const int32_t len = std::clamp<int32_t>(
            hostFormatMessage(buffer, int32_t(sizeof buffer), kCat, kMsgEstimateHeader, headers[k].c_str()), 0,
            int32_t(sizeof buffer) - 1);
        tbl_add_num_column_t(out, &row_.estimates[k], buffer, len, -1, ("Est" + std::to_string(k + 1)).c_str(),
                             "NumEst");
    }
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.Covtests");
    table_open_ = true;
}

// The footnote explains the notes the rows used (and that the bounds were
// not in force under NOBOUND); the second line of the title says what the
// tests are based on.
void Covtests::close_table() {
    OutputTableContext* out = ctx_->output;
    const std::vector<int32_t> lines = covtest_footnotes(notes_used_, ctx_->no_bounds != 0);
    for (size_t i = 0; i < lines.size(); ++i) {
        char buffer[256];
        const int32_t len = std::clamp<int32_t>(hostFormatMessage(buffer, int32_t(sizeof buffer), kCat, lines[i]), 0,
                                                int32_t(sizeof buffer) - 1);
        tbl_set_text_attr(out, ("Footnote" + std::to_string(i + 1)).c_str(), buffer, len);
    }
    const int32_t part = texts().title_part;
    if (part == 0) {
        tbl_close_table(out);
        return;
    }
    char buffer[256];
    const int32_t len =
        std::clamp<int32_t>(hostFormatMessage(buffer, int32_t(sizeof buffer), kCat, part), 0, int32_t(sizeof buffer) - 1);
    tbl_close_table_titled(out, hostString(buffer, len), 'c');
}

void Covtests::emit(const std::string& label) {
    std::fill(row_.label.begin(), row_.label.end(), ' ');
    std::copy_n(label.begin(), std::min<size_t>(label.size(), size_t(label_width_)), row_.label.begin());
    tbl_emit_row(ctx_->output);
}

int32_t Covtests::run() {
    describe();
    const int32_t c = ctx_->covparm_count;
    if (c <= 0 || ctx_->optim == nullptr || ctx_->optim->params == nullptr || ctx_->optimizer.ops == nullptr ||
        ctx_->optimizer.callbacks == nullptr || ctx_->optimizer.run_state == nullptr)
        return 0;
    // Every label fits the column.
    all_classical_ = true;
    for (const abi::StatementNode* n = ctx_->counts->first_node; n != nullptr; n = n->next) {
        if (std::strcmp(n->keyword, "COVTEST") != 0) continue;
        // A composite fit's rows always say why they have no p-value.
        all_classical_ = all_classical_ && abi::node_flag(n, kFlagClassical) && !composite();
        any_parms_ = any_parms_ || abi::node_flag(n, kFlagParms);
        any_estimates_ = any_estimates_ || abi::node_flag(n, kFlagEstimates);
        const std::vector<std::string> texts = so::slot_texts_or_value(n, kSlotLabel);
        if (!texts.empty()) label_width_ = std::max<int32_t>(label_width_, int32_t(texts[0].size()));
        const int32_t kind = kind_of(n);
        if (kind == kKindTestData) {
            const abi::OptionSlot* slot = so::slot_of(n, kSlotTestData);
            label_width_ = std::max<int32_t>(
                label_width_, std::min<int32_t>(int32_t(data_set_label(slot != nullptr ? slot->value.handle : nullptr).size()), 64));
        }
        if (kKindLabel[kind] != 0) {
            char buffer[128];
            const int32_t len = hostFormatMessage(buffer, int32_t(sizeof buffer), kCat, kKindLabel[kind]);
            label_width_ = std::max<int32_t>(label_width_, std::min<int32_t>(len, 64));
        }
    }

    FitSnapshot saved;
    std::vector<double> current;
    evaluate_at_estimates(&saved, &current);
    int32_t statements = 0;
    for (const abi::StatementNode* n = ctx_->counts->first_node; n != nullptr; n = n->next) {
        if (std::strcmp(n->keyword, "COVTEST") != 0) continue;
        ++statements;
        const int32_t kind = kind_of(n);
        double x = 0;
        tol_ = so::slot_value(n, kSlotTolerance, &x) && std::isfinite(x) && x >= 0 ? x : kDefaultTolerance;
        max_iter_ = so::slot_value(n, kSlotMaxIter, &x) && std::isfinite(x) ? x : std::nan("");
        no_notes_ = abi::node_flag(n, kFlagNoNotes);
        estimates_ = abi::node_flag(n, kFlagEstimates);
        std::vector<Test> tests;
        if (!build(n, kind, &tests) || tests.empty()) continue;
        if (!table_open_) open_table();
        const std::vector<std::string> texts = so::slot_texts_or_value(n, kSlotLabel);
        std::string label;
        if (!texts.empty()) {
            label = texts[0];
        } else if (kind == kKindTestData) {
            const abi::OptionSlot* slot = so::slot_of(n, kSlotTestData);
            label = data_set_label(slot != nullptr ? slot->value.handle : nullptr);
        } else if (kKindLabel[kind] != 0) {
            char buffer[128];
            const int32_t len = hostFormatMessage(buffer, int32_t(sizeof buffer), kCat, kKindLabel[kind]);
            label.assign(buffer, size_t(std::clamp<int32_t>(len, 0, int32_t(sizeof buffer) - 1)));
        }
        for (Test& t : tests) {
            run_test(n, kind, &t, saved, current);
            emit(label);
        }
    }
    saved.restore(ctx_);
    if (table_open_) {
        close_table();
    } else if (statements > 0) {
        hostIssueMessage(kCat, statements == 1 ? kMsgNoTestOne : kMsgNoTestSeveral);
    }
    return 0;
}

}  // namespace covtest_detail

using namespace covtest_detail;

CovtestWaldRequests covtest_wald_requests(const PelFitContext* ctx) {
    CovtestWaldRequests r;
    if (ctx == nullptr || ctx->counts == nullptr) return r;
    for (const abi::StatementNode* n = ctx->counts->first_node; n != nullptr; n = n->next) {
        if (std::strcmp(n->keyword, "COVTEST") != 0) continue;
        r.z = r.z || abi::node_flag(n, kFlagWald);
        double type = kClTypeWald;
        so::slot_value(n, kSlotClType, &type);
        // ALPHA= without CL asks for the Wald limits at its level.
        double alpha = 0.05;
        const bool alpha_given = so::slot_value(n, kSlotAlpha, &alpha) && !std::isnan(alpha);
        const bool cl = abi::node_flag(n, kFlagCl);
        r.cl = r.cl || (cl && type == kClTypeWald) || (alpha_given && !cl);
        if (alpha_given) r.alpha = alpha > 0 && alpha < 1 ? alpha : 0.05;
    }
    return r;
}

void covtest_summary_requests(const PelFitContext* ctx, PelFitSummary* s) {
    const CovtestWaldRequests wald = covtest_wald_requests(ctx);
    s->wald_z = wald.z;
    s->wald_cl = wald.cl;
    s->covparm_alpha = wald.alpha;
}

int32_t covtest_statements(PelFitContext* ctx) {
    if (ctx == nullptr || ctx->random_count == 0 || ctx->counts == nullptr || ctx->data == nullptr ||
        ctx->data->random == nullptr || ctx->fit_summary == nullptr)
        return 0;
    // After the Laplace approximation and quadrature the objective is the
    // marginal likelihood itself: the refits maximise it over the fixed
    // effects and the free covariance parameters.
    const bool integral = ctx->method_code == kMethodLaplace || ctx->method_code == kMethodQuad;
    if (ctx->method_code != kPseudoLikelihoodCode && ctx->method_code != kMethodComposite && !integral) {
        hostIssueMessage(kCat, kMsgNotBuilt);
        return 0;
    }
    Covtests tests(ctx, integral);
    return tests.run();
}

}  // namespace ovr::peltrax
