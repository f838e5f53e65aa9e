// Names of the covariance parameters and the CovParms table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_setup_state.h"

#include "korvel/covariance/kor_cov_services.h"
#include "korvel/estimation/kor_cov_binding.h"
#include "korvel/estimation/kor_covparms.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_lcomb.h"
#include "korvel/records/kor_table_writer.h"

namespace {

// Ties a structure back to the statement it came from by two keys, the repeated flag against
// r_side and the ordinal against statement_index. The result points into the setup's own list.
// Null without a context, a setup or a match, so callers test it before use.
const KorCovStatement* statement_of(KorFitContext* ctx, const KorCovStructure& c) {
    KorSetupState* st = ctx != nullptr ? kor_setup(ctx) : nullptr;
    if (st == nullptr) return nullptr;
    for (const KorCovStatement& k : st->statements)
        if (k.repeated == (c.r_side != 0) && k.ordinal == c.statement_index) return &k;
    return nullptr;
}

// Name of the covered effect l of record c ("Residual" for the residual pseudo-effect).
std::string effect_name(KorFitContext* ctx, const KorCovStructure& c, int32_t l) {
    // A null list, an index past the list and a negative entry all mean the residual, so this test
    // comes before the statement lookup. An effect that no statement names gives an empty string
    // instead.
    if (c.effects == nullptr || l >= c.effect_count || c.effects[l] < 0) return "Residual";
    const KorCovStatement* k = statement_of(ctx, c);
    if (k != nullptr)
        for (const KorEffectRef& r : k->effects)
            if (r.entry == c.effects[l]) return r.name;
    return "";
}

const char* spatial_label(int32_t subtype) {
    // Indexed directly by subtype, so the order must stay in step with the kSp constants that
    // parameter_label compares with the same field. Slots 0 and 7 are empty, and a subtype outside
    // 1 to 15 also gives an empty label.
    static const char* const names[] = {"",           "SP(POW)",   "SP(SPH)",   "SP(EXP)",
                                        "SP(GAU)",    "SP(LIN)",   "SP(LINL)",  "",
                                        "SP(POWA)",   "SP(EXPA)",  "SP(MATERN)", "SP(MATHSW)",
                                        "SP(LEAR)",   "SP(EXPGA)", "SP(GAUGA)", "SP(SPHGA)"};
    return subtype >= 1 && subtype <= 15 ? names[subtype] : "";
}

// "UN(i,j)" of packed position l.
std::string un_label(int32_t l) {
    // Finds the last row whose first packed position, row * (row + 1) / 2, is not past l. For l =
    // 4 the loop stops at row 2, which starts at position 3, so the label is "UN(3,2)".
    int32_t row = 0;
    while ((row + 1) * (row + 2) / 2 <= l) ++row;
    return "UN(" + std::to_string(row + 1) + "," + std::to_string(l - row * (row + 1) / 2 + 1) + ")";
}

// A parameter of LOCAL=EXP or LOCAL=QUAD: its prefix, then "Variance" for
// the structure's own variance, else the covariate that holds column m of
// the list (with the column's number within an effect of several columns).
std::string local_label(KorFitContext* ctx, const KorCovStructure& c, bool variance, int32_t m) {
    const bool exp = c.type_code == kCovLocalExp;
    const std::string prefix = exp ? "EXP " : "QUAD ";
    if (variance) return prefix + "Variance";
    const KorSetupState* st = ctx != nullptr ? kor_setup(ctx) : nullptr;
    if (st == nullptr) return prefix;
    // Walks the covariates in list order and takes each one's column count off m until m falls
    // inside an effect. With counts 1 and 3, m = 2 passes the first effect, becomes 1 and gives
    // the second effect's name followed by " 2".
    for (const KorEffectRef& r : exp ? st->local_exp : st->local_quad) {
        // An entry that indexes no model effect is passed over without using up columns, so m
        // keeps its value for the next covariate.
        if (r.entry < 0 || size_t(r.entry) >= st->model.effects.size()) continue;
        const int32_t count = st->model.effects[size_t(r.entry)].combination_count;
        // Only the first 16 bytes of the name are kept. The column number is added after the cut,
        // so columns of one long-named effect still differ.
        if (m < count) return prefix + r.name.substr(0, 16) + (count > 1 ? " " + std::to_string(m + 1) : "");
        m -= count;
    }
    return prefix;
}

// The parameter of a LOCAL=ADD record: "ADD" and the covariate of its column.
std::string add_label(KorFitContext* ctx, const KorCovStructure& c) {
    const KorSetupState* st = ctx != nullptr ? kor_setup(ctx) : nullptr;
    if (st == nullptr || c.effects == nullptr) return "ADD";
    // The column comes from the record's first effect entry and not from a parameter index, which
    // is why parameter_label passes no l here. It is then counted down over the covariates as in
    // local_label.
    int32_t m = c.effects[0];
    for (const KorEffectRef& r : st->local_add) {
        if (r.entry < 0 || size_t(r.entry) >= st->model.effects.size()) continue;
        const int32_t count = st->model.effects[size_t(r.entry)].combination_count;
        if (m < count) return "ADD " + r.name.substr(0, 16) + (count > 1 ? " " + std::to_string(m + 1) : "");
        m -= count;
    }
    return "ADD";
}

// Label of local parameter l of record c.
std::string parameter_label(KorFitContext* ctx, const KorCovStructure& c, int32_t l) {
    // Only the types whose parameter count includes it list the structure's own variance.
    const uint32_t type = c.type_code;
    // For a type not in this list has_variance does not shift the labels, since its parameters
    // start at local index 0 without a variance of their own.
    const bool listed = type == kCovCs || type == kCovAr1 || type == kCovToep || type == kCovSp ||
                        type == kCovArma11 || type == kCovLocalExp || type == kCovLocalQuad ||
                        type == kCovPom;
    const int32_t v = c.has_variance && listed ? 1 : 0;
    const int32_t n = c.order;
    // For an AR(1) record with its own variance, l = 0 is "Variance" and l = 1 has m = 0, the
    // correlation. Without that variance, l = 0 is already the correlation.
    const int32_t m = l - v;  // position after the structure's own variance
    // The LOCAL types leave before the plain "Variance" return below, so that their own variance
    // keeps its prefix, as in "EXP Variance".
    if (type == kCovLocalExp || type == kCovLocalQuad) return local_label(ctx, c, v == 1 && l == 0, m);
    if (type == kCovLocalAdd) return add_label(ctx, c);
    if (v == 1 && l == 0) return "Variance";
    // The heterogeneous types below put their n variances first, so l < n gives Var(1) to Var(n)
    // and l - n counts the parameters after them.
    auto var = [&](int32_t i) { return "Var(" + std::to_string(i + 1) + ")"; };
    switch (c.type_code) {
        case kCovVc:
            return effect_name(ctx, c, 0);
        case kCovCs:
            return "CS";
        case kCovUn:
            return un_label(l);
        case kCovAr1:
            return "AR(1)";
        case kCovArh1:
            return l < n ? var(l) : "ARH(1)";
        case kCovToep:
            // Bands are numbered from 2 because band 1 is the diagonal: the first parameter after
            // the variance, m = 0, is "TOEP(2)".
            return "TOEP(" + std::to_string(m + 2) + ")";
        case kCovSp:
            // The range tests here and below rely on the order of the kSp constants, so a new
            // subtype must be placed with care. Position m = 0 falls through to the name of the
            // spatial type itself.
            if (c.subtype >= kSpMatern && c.subtype <= kSpLear && m == 1)
                return c.subtype == kSpLear ? "Decay" : "Smoothness";
            if (c.subtype >= kSpExpga && m >= 1) return m == 1 ? "Scale" : "Angle";
            return spatial_label(c.subtype);
        case kCovArma11:
            return m == 0 ? "Rho" : "Gamma";
        case kCovPom:
            return "POM";
        case kCovLin:
            return "LIN(" + std::to_string(l + 1) + ")";
        case kCovHf:
            return l < n ? var(l) : "HF";
        case kCovCsh:
            return l < n ? var(l) : "CSH";
        case kCovToeph:
            return l < n ? var(l) : "TOEPH(" + std::to_string(l - n + 2) + ")";
        case kCovArmah11:
            return l < n ? var(l) : (l == n ? "RHO" : "GAMMA");
        case kCovAnte1:
            return l < n ? var(l) : "Rho(" + std::to_string(l - n + 1) + ")";
        case kCovUnr: {
            if (l < n) return var(l);
            // Counts k down over the pairs (2,1), (3,1), (3,2), (4,1) and so on, and stops at
            // zero. With n = 4 and l = 7, k starts at 3 and the fourth pair gives "Corr(4,1)". An
            // l past the last pair gives an empty string.
            int32_t k = l - n;  // the correlations (i, j), i > j, by rows
            for (int32_t i = 1; i < n; ++i)
                for (int32_t j = 0; j < i; ++j, --k)
                    if (k == 0)
                        return "Corr(" + std::to_string(i + 1) + "," + std::to_string(j + 1) + ")";
            return "";
        }
        case kCovFa: {  // "FA(i)" of D, then "FA(i,j)" of the loadings by rows
            const int32_t f = c.fa_diag_count;
            if (l < f) return "FA(" + std::to_string(l + 1) + ")";
            // The loadings of the first q rows form a packed triangle of top entries; after it
            // each row is full with q entries, and o counts from there. With q = 2 and f = 3, l =
            // 3 to 5 are FA(1,1), FA(2,1) and FA(2,2), l = 6 is FA(3,1) and l = 8 is FA(4,1).
            const int32_t q = c.subtype, top = q * (q + 1) / 2, o = l - f - top;
            // Must stay ahead of the last return, which divides by q.
            if (q <= 0) return "";
            // Reuses the packed numbering of un_label and swaps its "UN" for "FA".
            if (l - f < top) return "FA" + un_label(l - f).substr(2);
            return "FA(" + std::to_string(q + o / q + 1) + "," + std::to_string(o % q + 1) + ")";
        }
        case kCovUnAr:
        case kCovUnCs:
        case kCovUnUn: {
            // The unstructured factor of order product_order_a fills the first na positions. With
            // order 2 na is 3, so l = 3 is the first parameter of the second factor.
            const int32_t na = c.product_order_a * (c.product_order_a + 1) / 2;
            // The effect's name is put before the first parameter of a factor only; the factor's
            // other rows show the bare UN(i,j).
            const std::string first = l == 0 ? effect_name(ctx, c, 0) + " " : "";
            if (l < na) return first + un_label(l);
            if (c.type_code == kCovUnUn)
                return (l == na ? effect_name(ctx, c, 1) + " " : "") + un_label(l - na);
            return c.type_code == kCovUnAr ? "AR(1)" : "Corr";
        }
        default:
            return "";
    }
}

// Finds the structure whose half-open range, first_param up to first_param + param_count, holds a.
// The scan runs from the last structure back, so the later one wins where ranges overlap, and a
// structure without parameters never matches. ctx must not be null; the callers test it first.
const KorCovStructure* owner_record(const KorFitContext* ctx, int32_t a) {
    for (int32_t i = ctx->n_cov_structures - 1; i >= 0; --i) {
        const KorCovStructure& c = ctx->cov_structures[i];
        if (c.first_param <= a && a < c.first_param + c.param_count) return &c;
    }
    return nullptr;
}

// The name of the SUBJECT= effect of parameter a's structure, or "".
std::string subject_name(const KorEstimationState* s, int32_t a) {
    KorFitContext* ctx = s->cov_context;
    // The profiled residual variance is a parameter of the estimation and not one of the
    // context's, so it is turned away before its index is looked up among the structures' ranges.
    if (ctx == nullptr || (s->residual_profiled && a == s->residual_index)) return "";
    const KorCovStructure* c = owner_record(ctx, a);
    const KorCovStatement* k = c != nullptr ? statement_of(ctx, *c) : nullptr;
    return k != nullptr && k->has_subject ? k->subject.name : "";
}

// The GROUP= level of parameter a's structure: the effect's name and the
// level's label ("Sex Female"), "Group %d" for an effect with a continuous
// variable, "" without GROUP=.
std::string group_name(const KorEstimationState* s, int32_t a) {
    KorFitContext* ctx = s->cov_context;
    if (ctx == nullptr || (s->residual_profiled && a == s->residual_index)) return "";
    const KorCovStructure* c = owner_record(ctx, a);
    if (c == nullptr || c->group_entry < 0) return "";
    const KorCovStatement* k = statement_of(ctx, *c);
    const KorSetupState* st = kor_setup(ctx);
    if (k == nullptr || !k->has_group || st == nullptr) return "";
    // Levels are stored from 0 and shown from 1, so level 0 reads "Group 1".
    if (k->group.continuous || k->group.entry < 0) return "Group " + std::to_string(c->group_level + 1);
    char label[80] = {};
    // The service gets one byte less than the buffer, and its returned length is clamped to the
    // same range. A negative return thus becomes an empty label, and a length beyond the buffer
    // cannot make the string below read past it.
    const int32_t n = std::clamp(kor_cov_services()->effect_level_label(label, int32_t(sizeof label) - 1, &st->model,
                                                                        k->group.entry, c->group_level, 0),
                                 0, int32_t(sizeof label) - 1);
    return k->group.name + " " + std::string(label, size_t(n));
}

// The one source of the displayed names: column widths, row names and the choice of limits in
// confidence_limits all come from it. A parameter that no structure owns counts as the residual.
// Changing the text "Residual" would also change which limits such a parameter gets.
std::string covparm_text(const KorEstimationState* s, int32_t a) {
    KorFitContext* ctx = s->cov_context;
    if (ctx == nullptr || (s->residual_profiled && a == s->residual_index)) return "Residual";
    const KorCovStructure* c = owner_record(ctx, a);
    if (c == nullptr) return "Residual";
    if (c->is_residual && c->type_code == kCovVc) return kor_is_residual_variance(ctx, *c) ? "Residual" : "Variance";
    // Labels are numbered within the structure, so the estimation's index is first made local.
    // With first_param = 3, parameter 4 is local parameter 1.
    return parameter_label(ctx, *c, a - c->first_param);
}

// A parameter with a finite lower bound (variances; correlations and
// covariances are free below or bounded on both sides).
bool bounded_below(const KorEstimationState* s, int32_t a) {
    // The test is for a bound at or above zero, so a correlation bounded below by -1 counts as
    // free. Without a bounds array no parameter is bounded.
    return s->lower_bounds != nullptr && s->lower_bounds[a] >= 0.0;
}

}  // namespace

int32_t kor_cov_parameter_label(KorFitContext* ctx, const KorCovStructure* s, int32_t index, char* buf,
                                int32_t size) {
    if (size <= 0) return 0;
    const std::string text = s == nullptr ? std::string("Residual") : parameter_label(ctx, *s, index);
    // Leaves room for the terminator and returns the length actually copied. With size 5,
    // "Residual" becomes "Resi" and 4 is returned. With size 0 or less buf is not touched.
    const int32_t n = std::min<int32_t>(static_cast<int32_t>(text.size()), size - 1);
    std::memcpy(buf, text.data(), static_cast<std::size_t>(n));
    buf[n] = '\0';
    return n;
}

std::string kor_covparm_subject(const KorEstimationState* s, int32_t a) { return subject_name(s, a); }

int32_t kor_covparm_name(const KorEstimationState* s, int32_t a, char* buffer, int32_t length) {
    if (length <= 0) return 0;
    // The field is padded with blanks and has no terminator, so a reader must go by length.
    std::memset(buffer, ' ', static_cast<std::size_t>(length));
    const std::string text = covparm_text(s, a);
    const int32_t used = std::min<int32_t>(static_cast<int32_t>(text.size()), length);
    std::memcpy(buffer, text.data(), static_cast<std::size_t>(used));
    // Counts the whole name even when the buffer held only part of it, so a result above length +
    // 1 tells the caller that the name was cut.
    return static_cast<int32_t>(text.size()) + 1;
}

namespace {

// Wald test of parameter a from the asymptotic covariance: its standard error,
// z and the normal tail, one-sided for a parameter bounded below (a variance
// cannot be negative), two-sided otherwise; missing without a positive variance.
// out[3] is the normal density of the estimate at its value (ORD).
void wald_test(const KorEstimationState* s, int32_t a, double estimate, double* out) {
    // The diagonal of the packed lower triangle: a * (a + 1) / 2 + a equals a * (a + 3) / 2, so a
    // = 2 reads element 5. The cast keeps the product in 64 bits.
    const double v = s->asymptotic_cov[static_cast<int64_t>(a) * (a + 3) / 2];
    // Written as a negated comparison so that a NaN variance also takes the missing branch.
    if (!(v > 0.0) || !std::isfinite(v)) {
        out[0] = out[1] = out[2] = out[3] = std::nan("");
        return;
    }
    out[0] = std::sqrt(v);
    out[1] = estimate / out[0];
    // The one-sided value is the upper tail of z itself, so a negative z gives more than 0.5; the
    // two-sided one uses |z|. At z = 1.96 they are about 0.025 and 0.05.
    out[2] = bounded_below(s, a) ? 0.5 * std::erfc(out[1] / std::sqrt(2.0))
                                 : std::erfc(std::fabs(out[1]) / std::sqrt(2.0));
    // The density at the estimate of a normal with mean 0 and the standard error as its deviation;
    // the constant is 1 / sqrt(2 pi). An estimate of 0 with standard error 2 gives about 0.199.
    out[3] = 0.3989422804014327 / out[0] * std::exp(-out[1] * out[1] / 2);
}

// RATIO: each parameter against the residual variance, on the scale it is
// profiled with (variances and covariances divided by it, correlations as
// they are); without profiling, divided by the last parameter.
double ratio_to_residual(const KorEstimationState* s, const double* estimates, int32_t a) {
    const int32_t k = s->cov_parm_count;
    if (s->residual_profiled && s->scale_parms != nullptr && s->residual_index >= 0) {
        const double sigma2 = estimates[s->residual_index];
        if (a == s->residual_index) return 1.0;
        // The factor depends on the parameter's scale: with a residual variance of 2, a variance
        // of 6 shows 3 and a correlation stays as it is. A residual variance below the small
        // tolerance gives missing and not a huge ratio.
        return sigma2 >= s->small_tolerance ? estimates[a] * kor_cov_scale_ratio(s->scale_parms[a], sigma2)
                                            : std::nan("");
    }
    if (a == k - 1) return 1.0;
    // Without profiling every parameter is divided alike, correlations too, as no scales are
    // consulted here.
    return estimates[k - 1] >= s->small_tolerance ? estimates[a] / estimates[k - 1] : std::nan("");
}

// Confidence limits of parameter a at level 1 - alpha: for a variance (a
// parameter bounded below, the residual variance, or a moment estimate of
// a variance component, which comes with its own degrees of freedom) those
// of a scaled chi-square with df degrees of freedom (2 Z^2 when none are
// given), otherwise the normal limits of the Wald statistic; missing
// without a positive variance.
void confidence_limits(const KorEstimationState* s, int32_t a, const double* estimates, double alpha,
                       double df, double* lower, double* upper) {
    KorLComb r{};
    r.solution = estimates;
    r.cov = s->asymptotic_cov;
    r.columns = s->cov_parm_count;
    // The residual is recognised by its displayed name, which also covers a residual that has no
    // lower bound set. Positive degrees of freedom are enough by themselves to choose the
    // chi-square limits.
    const bool variance = bounded_below(s, a) || df > 0 || covparm_text(s, a) == "Residual";
    r.df_method = variance ? 2 : 0;
    r.ddf = df;
    r.alpha = alpha;
    r.limits_wanted = 1;
    r.tolerance = 0;
    // Both limits start as missing, so they stay missing if the row statistics leave them unset.
    r.lower = r.upper = kor_missing();
    kor_lcomb_row_stats(&r, a);
    *lower = r.lower;
    *upper = r.upper;
}

}  // namespace

void covparms_table(KorEstimationState* s, KorTableWriter* w, const double* estimates, bool wald) {
    if (w == nullptr) return;
    // The standard errors, tests and limits all read the asymptotic covariance, so they need a
    // finished fit and the matrix besides the caller's request.
    const bool final_statistics = wald && s->fit_done && s->asymptotic_cov != nullptr;
    const KorFitContext* ctx = s->cov_context;
    // From here wald means that the test columns are shown. A context can switch them off through
    // covtest_kind, while a record without a context keeps them. The limits do not depend on that
    // switch, but they do need a context.
    wald = final_statistics && (ctx == nullptr || ctx->covtest_kind != 0);
    const bool limits = final_statistics && ctx != nullptr && ctx->cl_kind != 0;
    // A level outside the open interval from 0 to 1, or no context, falls back to 0.05.
    const double alpha = ctx != nullptr && ctx->alpha > 0 && ctx->alpha < 1 ? ctx->alpha : 0.05;
    const int32_t k = s->cov_parm_count;
    // All widths are measured before any column is added, because the columns are bound to buffers
    // of fixed size. The name width starts at 1 so that its buffer is never empty; a subject or
    // group length of 0 leaves that column out.
    int32_t width = 1, subject_length = 0, group_length = 0;
    for (int32_t a = 0; a < k; ++a) {
        width = std::max(width, static_cast<int32_t>(covparm_text(s, a).size()));
        subject_length = std::max(subject_length, static_cast<int32_t>(subject_name(s, a).size()));
        group_length = std::max(group_length, static_cast<int32_t>(group_name(s, a).size()));
    }
    std::vector<char> group_text(static_cast<std::size_t>(std::max(group_length, 1)), ' ');
    std::vector<char> name(static_cast<std::size_t>(width), ' ');
    const int32_t subject_width = std::max(subject_length, 1);
    std::vector<char> subject_text(static_cast<std::size_t>(subject_width), ' ');
    double estimate = 0;
    // The title follows fit_done, so a call before the fit ends is labelled as starting values.
    // Then come the steps the table needs in order: add columns, end them, bind the template, emit
    // rows, close.
    KorTable* t = kor_tbl_new_table(
        w, nullptr, s->fit_done ? kMsgCovParmsLabel : kMsgCovParmsLabelStart, "CovParms");
    kor_tbl_add_text_column(w, t, width, name.data(), kMsgCovParmHeader, "CovParm");
    if (subject_length > 0)
        kor_tbl_add_text_column(w, t, subject_width, subject_text.data(), kMsgSubjectHeader,
                                "Subject");
    if (group_length > 0)
        kor_tbl_add_text_column(w, t, group_length, group_text.data(), kMsgGroupHeader, "Group");
    const bool ratio = ctx != nullptr && ctx->print_ratio && k > 0;
    double ratio_cell = 0;
    if (ratio) kor_tbl_add_num_column(w, t, &ratio_cell, kMsgRatioHeader, "Ratio");
    // Columns are given the address of a cell, and kor_tbl_emit_row takes no values. Each row is
    // therefore written into these variables first, and they must stay in place until the table is
    // closed.
    kor_tbl_add_num_column(w, t, &estimate, kMsgEstimateHeader, "Estimate");
    double test[4] = {};
    if (wald) {
        // The header of the probability column depends on how many rows are one-sided: with k = 3,
        // three bounded parameters give the one-sided header, one or two the mixed one, none the
        // two-sided one.
        int32_t bounded = 0;
        for (int32_t a = 0; a < k; ++a) bounded += bounded_below(s, a) ? 1 : 0;
        kor_tbl_add_num_column(w, t, &test[0], kMsgStdErrHeader, "StdErr");
        kor_tbl_add_num_column(w, t, &test[1], kMsgZValueHeader, "ZValue");
        kor_tbl_add_num_column(w, t, &test[2],
                               bounded == k ? kMsgProbZOneSided
                                            : (bounded > 0 ? kMsgProbZMixed : kMsgProbZTwoSided),
                               "ProbZ");
        if (ctx != nullptr && ctx->ord) kor_tbl_add_num_column(w, t, &test[3], kMsgOrdZHeader, "OrdZ");
    }
    // The first cell keeps alpha for the whole table; only the two limits are rewritten for each
    // row.
    double cl[3] = {alpha, 0, 0};
    if (limits) {
        kor_tbl_add_num_column(w, t, &cl[0], kMsgAlphaHeader, "Alpha");
        kor_tbl_add_num_column(w, t, &cl[1], kMsgLowerHeader, "Lower");
        kor_tbl_add_num_column(w, t, &cl[2], kMsgUpperHeader, "Upper");
    }
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, "Vell.Korvel.CovParms");
    for (int32_t a = 0; a < k; ++a) {
        kor_covparm_name(s, a, name.data(), width);
        // Blanks first, or a short subject would keep the tail of a longer one from the row
        // before. The copy fits because the width is the maximum over the same names; the group
        // text below works the same way.
        std::fill(subject_text.begin(), subject_text.end(), ' ');
        const std::string subject = subject_name(s, a);
        std::memcpy(subject_text.data(), subject.data(), subject.size());
        std::fill(group_text.begin(), group_text.end(), ' ');
        const std::string group = group_name(s, a);
        std::memcpy(group_text.data(), group.data(), group.size());
        estimate = estimates[a];
        if (ratio) ratio_cell = ratio_to_residual(s, estimates, a);
        if (wald) wald_test(s, a, estimate, test);
        if (limits)
            confidence_limits(s, a, estimates, alpha, ctx->covparm_df != nullptr ? ctx->covparm_df[a] : 0.0,
                              &cl[1], &cl[2]);
        kor_tbl_emit_row(w, t);
    }
    kor_tbl_close_table(w, t);
}

void asymptotic_covariance_tables(KorEstimationState* s, KorTableWriter* w, bool covariance,
                                  bool correlation) {
    const int32_t k = s->cov_parm_count;
    if (w == nullptr || k <= 0 || s->asymptotic_cov == nullptr || !s->fit_done) return;
    int32_t width = 1;
    for (int32_t a = 0; a < k; ++a) width = std::max(width, static_cast<int32_t>(covparm_text(s, a).size()));
    std::vector<char> name(static_cast<std::size_t>(width), ' ');
    // One cell for the row number and k for the matrix row. The columns point into this vector, so
    // it must not be resized before the table is closed.
    std::vector<double> cells(static_cast<std::size_t>(k) + 1);
    // The matrix, then its correlations: a parameter whose variance is at
    // most the small tolerance gets a zero row and column.
    const int64_t size = static_cast<int64_t>(k) * (k + 1) / 2;
    // A copy, because the correlation pass scales it in place and the record's covariance must
    // stay as it is.
    std::vector<double> m(s->asymptotic_cov, s->asymptotic_cov + size);
    // Position of (i, j) in the packed lower triangle, with the indices swapped above the
    // diagonal, so full symmetric rows can be read: (1, 3) reads 3 * 4 / 2 + 1 = 7.
    const auto at = [](int32_t i, int32_t j) { return i >= j ? int64_t(i) * (i + 1) / 2 + j : int64_t(j) * (j + 1) / 2 + i; };
    // The covariance pass must come first, since the correlation pass overwrites m.
    for (const bool corr : {false, true}) {
        if (corr ? !correlation : !covariance) continue;
        if (corr) {
            std::vector<double> scale(static_cast<std::size_t>(k));
            for (int32_t i = 0; i < k; ++i) {
                // Clamped at zero so that a slightly negative variance gives a zero scale and not
                // the NaN of a negative root.
                const double d = std::sqrt(std::max(m[size_t(at(i, i))], 0.0));
                scale[size_t(i)] = d > std::sqrt(s->small_tolerance) ? 1.0 / d : 0.0;
            }
            // Variances 4 and 9 give scales 1/2 and 1/3, so a covariance of 3 becomes the
            // correlation 0.5 and the diagonal becomes 1. A zero scale clears its whole row and
            // column, the diagonal too.
            for (int32_t i = 0; i < k; ++i)
                for (int32_t j = 0; j <= i; ++j) m[size_t(at(i, j))] *= scale[size_t(i)] * scale[size_t(j)];
        }
        KorTable* t = kor_tbl_new_table(w, nullptr, corr ? kMsgAsyCorrLabel : kMsgAsyCovLabel,
                                        corr ? "AsyCorr" : "AsyCov");
        kor_tbl_add_num_column(w, t, &cells[0], kMsgRowHeader, "Row");
        kor_tbl_add_text_column(w, t, width, name.data(), kMsgCovParmHeader, "CovParm");
        for (int32_t j = 0; j < k; ++j) {
            char column[24] = {};
            std::snprintf(column, sizeof column, "CovP%d", j + 1);
            kor_tbl_add_num_column_t(w, t, &cells[size_t(j) + 1], kMsgCovPColumn, j + 1, column, "CovP");
        }
        kor_tbl_end_columns(w, t);
        kor_tbl_bind_template(w, t, corr ? "Vell.Korvel.AsyCorr" : "Vell.Korvel.AsyCov");
        for (int32_t i = 0; i < k; ++i) {
            cells[0] = i + 1;
            kor_covparm_name(s, i, name.data(), width);
            for (int32_t j = 0; j < k; ++j) {
                const double v = m[size_t(at(i, j))];
                // Only the shown cell is set to 0; m keeps its value. The same cut applies to the
                // correlations.
                cells[size_t(j) + 1] = std::fabs(v) < s->small_tolerance ? 0.0 : v;
            }
            kor_tbl_emit_row(w, t);
        }
        kor_tbl_close_table(w, t);
    }
}
