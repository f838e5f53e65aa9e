// The covariance-parameter estimates of a fit with their standard errors,
// Wald Z tests and Wald confidence limits.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/host/graph_request.h"
#include "common/numeric/distributions.h"
#include "common/numeric/normal.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/records/fit_records.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/inference/inference.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

int32_t text_width(const char* t) { return t != nullptr ? int32_t(std::strlen(t)) : 0; }

// Texts of the likelihood limits: their heading, and the parts of the
// table's title.
constexpr int32_t kMsgLikelihoodLimits = 853;
constexpr int32_t kMsgRestrictedLikelihood = 854;
constexpr int32_t kMsgPseudo = 855;
constexpr int32_t kMsgRestrictedPseudo = 856;
constexpr int32_t kMsgEstimatedHead = 859;
constexpr int32_t kMsgProfileHead = 860;
constexpr int32_t kMsgEstimatedKind = 862;
constexpr int32_t kMsgProfileKind = 863;
// The ratio column, its note and the note's explanation under the title.
constexpr int32_t kMsgRatioEstimate = 861;
constexpr int32_t kMsgNote = 841;
constexpr int32_t kMsgRatioNote = 891;

// The last part of the title of likelihood limits: what the objective is.
// None after the Laplace approximation and quadrature (a likelihood); a
// pseudo-likelihood fit of a linear model maximises the (restricted)
// likelihood itself.
int32_t objective_title(const PelFitContext* ctx) {
    if (ctx->method_code == kMethodLaplace) return 0;
    if (ctx->normal_linear) return ctx->restricted ? kMsgRestrictedLikelihood : 0;
    if (ctx->method_code == 1) return ctx->restricted ? kMsgRestrictedPseudo : kMsgPseudo;
    return 0;
}

// Whether a parameter's Wald test is one-sided: its lower bound in the
// optimisation is exactly 0, or it is the residual variance. A Scale whose
// bound is a floor at or above 0 (the negative binomial's under the Laplace
// approximation) is one-sided on every road. Without the optimisation's
// bounds the row's own mark stands.
bool one_sided(const PelFitContext* ctx, const PelCovParmRow& r) {
    const std::string name = r.name != nullptr ? r.name : "";
    if (name == "Residual" || name == "Residual (VC)") return true;
    const OptimState* os = ctx->optim;
    const int32_t at = (ctx->fixed_effects_optimized ? ctx->optimized_fixed_count : 0) + r.index;
    if (os == nullptr || os->lower == nullptr || r.index < 0 || at >= os->param_count) return r.one_sided != 0;
    const double lower = os->lower[at];
    return lower == 0.0 || (name == "Scale" && lower > 0.0);
}

}  // namespace

void write_cov_parms(PelFitContext* ctx, int32_t optimised) {
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || s->cov_parms == nullptr || s->cov_parm_count <= 0 || s->cov_values == nullptr) return;
    PelLabelArea* a = label_area(ctx);
    const int32_t n = s->cov_parm_count;
    int32_t name_width = 1, subject_width = 0, group_width = 0;
    bool any_one = false, any_two = false;
    std::vector<uint8_t> sided(size_t(n), 0);
    for (int32_t k = 0; k < n; ++k) {
        const PelCovParmRow& r = s->cov_parms[k];
        name_width = std::max(name_width, text_width(r.name));
        subject_width = std::max(subject_width, text_width(r.subject));
        group_width = std::max(group_width, text_width(r.group));
        sided[size_t(k)] = one_sided(ctx, r);
        (sided[size_t(k)] ? any_one : any_two) = true;
    }
    name_width = std::min(name_width, a->name_size);
    subject_width = std::min(subject_width, a->name_size);
    group_width = std::min(group_width, a->name_size);
    const bool tests = optimised && s->wald_z;
    const bool limits = optimised && s->wald_cl;
    // Likelihood-ratio limits (COVTEST CL(TYPE=PLR | ELR)), formed here once
    // per table; the fit is left as it was.
    CovparmLrRequest lr_request = covtest_lr_requests(ctx);
    const bool lr = optimised && (lr_request.wanted || lr_request.both_types);
    CovparmLrLimits lr_limits;
    if (lr && covparm_profile_bounds(ctx, lr_request, &lr_limits) != 0) lr_limits = CovparmLrLimits{};
    const bool lr_columns = lr && lr_request.wanted;
    if (lr_request.alpha_outside) lr_request.alpha = 0.05;
    // Profile limits of a fit whose scale is profiled are searched over the
    // parameters' ratios to the scale: the ratio itself is shown beside
    // them, and a note marks the rows whose limits are ratios.
    bool any_ratio = false;
    for (int32_t k = 0; k < n; ++k) any_ratio = any_ratio || s->cov_parms[k].scale_kind != 0;
    const bool ratio_column = lr_columns && lr_request.profile && s->ratio_scale > 0 && any_ratio;
    const bool has_se_column = ctx->method != kMethodComposite;
    const bool gradient = optimised && s->cov_gradient != nullptr;
    const double missing = special_missing(kMissingOrdinary);
    char* name = text_buffer(ctx, name_width);
    char* subject = subject_width > 0 ? text_buffer(ctx, subject_width) : nullptr;
    char* group = group_width > 0 ? text_buffer(ctx, group_width) : nullptr;
    double estimate = 0, std_err = 0, z = 0, prob = 0, lower = 0, upper = 0, grad = 0;
    double alpha = s->covparm_alpha > 0 && s->covparm_alpha < 1 ? s->covparm_alpha : s->alpha;
    double lr_lower = 0, lr_lower_p = 0, lr_upper = 0, lr_upper_p = 0, ratio = 0;
    char note[2] = {' ', 0};
    if (lr_columns && !limits) alpha = lr_request.alpha;
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, 450, "CovParms", 0);
    tbl_add_text_column(out, name_width, name, 451, "CovParm");
    if (subject != nullptr) tbl_add_text_column(out, subject_width, subject, 452, "Subject");
    if (group != nullptr) tbl_add_text_column(out, group_width, group, 453, "Group");
    tbl_add_num_column(out, &estimate, 454, "Estimate");
    if (has_se_column) tbl_add_num_column(out, &std_err, 455, "StdErr");
    if (tests) {
        tbl_add_num_column(out, &z, 373, "ZValue");
        tbl_add_num_column(out, &prob, any_two && any_one ? 375 : any_one ? 377 : 374, "ProbZ");
    }
    if (limits || lr_columns) tbl_add_num_column(out, &alpha, 242, "Alpha");
    if (limits) {
        tbl_add_num_column(out, &lower, 849, "LowerWaldCL");
        tbl_add_num_column(out, &upper, 850, "UpperWaldCL");
    }
    if (ratio_column) tbl_add_num_column(out, &ratio, kMsgRatioEstimate, "RatioEstimate");
    if (lr_columns) {
        // The limits of a side not asked for stay missing in the table's
        // data and are not printed.
        auto lr_column = [out](double* value, int32_t header, const char* column, bool shown) {
            if (shown) tbl_add_num_column(out, value, header, column);
            else tbl_add_num_column_attrs2(out, value, nullptr, header, 0, column, column, "prt", 0);
        };
        lr_column(&lr_lower, 851, "LowerLRCL", lr_request.sides <= 0);
        lr_column(&lr_lower_p, 857, "probLRLower", lr_request.sides <= 0);
        lr_column(&lr_upper, 852, "UpperLRCL", lr_request.sides >= 0);
        lr_column(&lr_upper_p, 858, "probLRUpper", lr_request.sides >= 0);
    }
    if (ratio_column) tbl_add_text_column(out, 1, note, kMsgNote, "Note");
    if (gradient) tbl_add_num_column(out, &grad, 245, "Gradient");
    tbl_set_int_attr(out, "prtWHead", limits ? 1 : 0);
    tbl_set_int_attr(out, "prtLRHead", lr_columns ? 1 : 0);
    tbl_set_int_attr(out, "prtLRLHead", lr_columns && lr_request.sides <= 0 ? 1 : 0);
    tbl_set_int_attr(out, "prtLRUHead", lr_columns && lr_request.sides >= 0 ? 1 : 0);
    if (limits) {
        // The confidence level of the Wald limits, in 10 characters.
        char level[11];
        std::snprintf(level, sizeof level, "%.75f", (1 - alpha) * 100);
        tbl_set_text_attr(out, "conflevel", level, int32_t(std::strlen(level)));
    }
    if (lr_columns) {
        // The heading of the likelihood limits and the columns it spans:
        // from the lower limit (the upper one when only upper limits are
        // asked for) to the last p-value.
        const char* start = ratio_column ? "RatioEstimate" : lr_request.sides > 0 ? "UpperLRCL" : "LowerLRCL";
        const char* end = lr_request.sides < 0 ? "probLRLower" : "probLRUpper";
        tbl_set_value_attr(out, "lrstart", hostString(start, -1));
        tbl_set_value_attr(out, "lrend", hostString(end, -1));
        tbl_set_value_attr(out, "LRHeadText",
                           hostMessageStringF(0, lr_request.profile ? kMsgProfileHead : kMsgEstimatedHead,
                                              100 * (1 - lr_request.alpha)));
    }
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.CovParms");
    for (int32_t k = 0; k < n; ++k) {
        const PelCovParmRow& r = s->cov_parms[k];
        put_text(name, name_width, r.name, text_width(r.name));
        if (subject != nullptr) put_text(subject, subject_width, r.subject, text_width(r.subject));
        if (group != nullptr) put_text(group, group_width, r.group, text_width(r.group));
        estimate = s->cov_values[r.index];
        std_err = optimised ? 0.0 : missing;
        z = prob = lower = upper = missing;
        grad = gradient ? shown(s->cov_gradient[r.index]) : missing;
        lr_lower = lr_lower_p = lr_upper = lr_upper_p = missing;
        if (lr_columns && size_t(r.index) < lr_limits.lower.size()) {
            lr_lower = lr_limits.lower[size_t(r.index)];
            lr_lower_p = lr_limits.lower_p[size_t(r.index)];
            lr_upper = lr_limits.upper[size_t(r.index)];
            lr_upper_p = lr_limits.upper_p[size_t(r.index)];
        }
        if (ratio_column) {
            const double phi = r.scale_kind == 1 ? s->ratio_scale : std::sqrt(s->ratio_scale);
            note[0] = r.scale_kind != 0 ? 'R' : ' ';
            ratio = r.ratio_one               ? 1.0
                    : r.scale_kind == 0       ? special_missing(kMissingNotApplicable)
                    : std::isfinite(estimate) ? estimate / phi
                                              : estimate;
        }
        if (optimised && r.has_se) {
            const double var = s->asy_cov != nullptr ? s->asy_cov[numeric::packed_index(r.index, r.index)] : missing;
            std_err = !not_a_number(var) && var > s->small_tolerance ? std::sqrt(var) : missing;
            if (!not_a_number(std_err) && std_err > 0 && !not_a_number(estimate)) {
                z = estimate / std_err;
                if (sided[size_t(k)]) {
                    // A variance bounded by 0: half the chi-square tail, and
                    // limits from the chi-square with 2 Z^2 degrees of freedom.
                    prob = 0.5 * numeric::chisq_upper_prob(z * z, 1);
                    const double nu = 2 * z * z;
                    double q_low, q_high;
                    if (estimate > 0 && numeric::chisq_quantile(1 - alpha / 2, nu, &q_high) == 0 &&
                        numeric::chisq_quantile(alpha / 2, nu, &q_low) == 0 && q_low > 0) {
                        lower = nu * estimate / q_high;
                        upper = nu * estimate / q_low;
                    }
                } else {
                    prob = 2 * numeric::normal_cdf(-std::fabs(z));
                    const double q = numeric::normal_quantile(1 - alpha / 2);
                    lower = estimate - q * std_err;
                    upper = estimate + q * std_err;
                }
            }
        } else if (optimised) {
            std_err = 0;
        }
        tbl_emit_row(out);
    }
    // With likelihood limits the table is published under a title that
    // names the kind of limits and the objective they come from.
    if (lr_columns) {
        // "kind Likelihood Confidence Limits of the objective", and under it
        // the explanation of the ratio note; either alone when the other is
        // not wanted.
        const int32_t source = objective_title(ctx);
        std::string title_text;
        if (source != 0)
            title_text = graph_message(kCataloguePeltrax, lr_request.profile ? kMsgProfileKind : kMsgEstimatedKind) +
                         " " + graph_message(kCataloguePeltrax, kMsgLikelihoodLimits) + " " +
                         graph_message(kCataloguePeltrax, source);
        if (ratio_column)
            title_text += (title_text.empty() ? "" : "\n") + graph_message(kCataloguePeltrax, kMsgRatioNote);
        HostString* title = title_text.empty() ? nullptr : hostString(title_text.data(), int32_t(title_text.size()));
        tbl_close_table_titled(out, title, 'c');
    } else {
        tbl_close_table(out);
    }
    release_block(name);
    release_block(subject);
    release_block(group);
}

void write_covparm_matrix(PelFitContext* ctx, int32_t code) {
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || s->cov_parms == nullptr || s->cov_parm_count <= 0 || s->asy_cov == nullptr) return;
    PelLabelArea* a = label_area(ctx);
    const int32_t n = s->cov_parm_count;
    const bool corr = code == kTableAsyCorr;
    int32_t name_width = 1, subject_width = 0, group_width = 0;
    for (int32_t k = 0; k < n; ++k) {
        name_width = std::max(name_width, text_width(s->cov_parms[k].name));
        subject_width = std::max(subject_width, text_width(s->cov_parms[k].subject));
        group_width = std::max(group_width, text_width(s->cov_parms[k].group));
    }
    name_width = std::min(name_width, a->name_size);
    subject_width = std::min(subject_width, a->name_size);
    group_width = std::min(group_width, a->name_size);
    char* name = text_buffer(ctx, name_width);
    char* subject = subject_width > 0 ? text_buffer(ctx, subject_width) : nullptr;
    char* group = group_width > 0 ? text_buffer(ctx, group_width) : nullptr;
    double* row = number_row(ctx, n);
    int32_t row_number = 0;
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, corr ? 461 : 462, corr ? "AsyCorr" : "AsyCov", 0);
    tbl_add_int_column(out, &row_number, 265, "Row");
    tbl_add_text_column(out, name_width, name, 451, "CovParm");
    if (subject != nullptr) tbl_add_text_column(out, subject_width, subject, 452, "Subject");
    if (group != nullptr) tbl_add_text_column(out, group_width, group, 453, "Group");
    char col_name[16];
    for (int32_t k = 0; k < n; ++k) {
        std::snprintf(col_name, sizeof col_name, "CovP%d", k + 1);
        tbl_add_num_column_templated(out, &row[k], 256, k + 1, col_name, "Col");
    }
    tbl_end_columns(out);
    tbl_bind_template(out, corr ? "Vell.Peltrax.AsyCorr" : "Vell.Peltrax.AsyCov");
    auto at = [&](int32_t i, int32_t j) {
        return s->asy_cov[i >= j ? numeric::packed_index(i, j) : numeric::packed_index(j, i)];
    };
    for (int32_t k = 0; k < n; ++k) {
        const PelCovParmRow& r = s->cov_parms[k];
        row_number = k + 1;
        put_text(name, name_width, r.name, text_width(r.name));
        if (subject != nullptr) put_text(subject, subject_width, r.subject, text_width(r.subject));
        if (group != nullptr) put_text(group, group_width, r.group, text_width(r.group));
        std::fill_n(row, n, 0.0);
        const int32_t u = r.index;
        for (int32_t c = 0; c < n; ++c) {
            const int32_t v = s->cov_parms[c].index;
            double x = at(u, v);
            if (corr) {
                const double du = at(u, u), dv = at(v, v);
                x = u == v ? 1.0 : du < s->singular_tolerance || dv < s->singular_tolerance ? 0.0 : x / std::sqrt(du * dv);
            }
            row[c] = x;
        }
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    release_block(name);
    release_block(subject);
    release_block(group);
    release_block(row);
}

}  // namespace ovr::peltrax
