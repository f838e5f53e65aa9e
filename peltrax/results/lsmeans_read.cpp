// The LSMEANS statements of a step read into their records: the
// differences and their kind, the adjustment (which may correct DIFF=),
// LINES, STEPDOWN, the slices, odds, margins, AT values, COV, CORR and E and
// the plots. Each conflict is noted once per step (`notes`).

#include "peltrax/results/lcomb_internal.h"

namespace ovr::peltrax {
namespace lcomb {
namespace {

// The comparisons (kind 1 all pairs, 2 with the average, 3 on with a
// control) that adjustment `method` cannot make, corrected to those it
// makes: TUKEY all pairs, DUNNETT with a control. The correction's message,
// 0 when none was needed.
int32_t corrected_comparisons(int32_t method, int32_t* kind) {
    if (method == 1 && *kind != 1) {
        *kind = 1;
        return kMsgTukeyPairs;
    }
    if (method == 6 && *kind <= 2) {
        *kind = 3;
        return kMsgDunnettControl;
    }
    return 0;
}

void note_correction(PelFitContext* ctx, int32_t message) {
    if (message == 0) return;
    hostIssueMessage(kCataloguePeltrax, message);
    ctx->running_status = std::max(ctx->running_status, 4);
}

}  // namespace

LsmStatement read_lsmeans(PelFitContext* ctx, const abi::StatementNode* n, LsmNotes* notes) {
    const fx::ModelDesc& md = *ctx->model;
    LsmStatement st;
    st.node = n;
    st.effects = node_terms(ctx, n, kLsmEffects);
    // SLICE: the LS-means of its effect sliced by SLICEBY=, tested within
    // each slice unless NOF, compared within each slice with DIFF (whose
    // DIFF= type is the type of the comparisons); no differences of the
    // whole effect and no plots.
    const bool slice = std::strncmp(n->keyword, "SLICE", 5) == 0;
    if (slice) {
        const std::vector<const fx::EffectTerm*> by = node_terms(ctx, n, kLsmSlices);
        if (!abi::node_flag(n, kSliceFlagNoF)) st.slices = by;
        if (abi::node_flag(n, kLsmFlagDiff)) st.slicediffs = by;
        // MEANS, and the requests that only the LS-means' table answers
        // (COV, CORR, ILINK), print the LS-means.
        st.show_means = abi::node_flag(n, kSliceFlagMeans) || abi::node_flag(n, kLsmFlagCov) ||
                        abi::node_flag(n, kLsmFlagCorr) || abi::node_flag(n, kLsmFlagIlink);
        if (abi::node_flag(n, kSliceFlagPlots))
            hostIssueMessage(kCataloguePeltrax, kMsgOptionWithoutEffect, "SLICE / PLOTS=");
        // Without SLICEBY= (or with NOF and no DIFF) and without MEANS or E
        // the statement would print nothing.
        if (st.slices.empty() && st.slicediffs.empty() && !st.show_means && !abi::node_flag(n, kLsmFlagE)) {
            hostIssueMessage(kCataloguePeltrax, kMsgSliceAsksNothing);
            ctx->running_status = std::max(ctx->running_status, 4);
        }
    } else {
        st.slices = node_terms(ctx, n, kLsmSlices);
        st.slicediffs = node_terms(ctx, n, kLsmSliceDiffs);
        st.diff = abi::node_flag(n, kLsmFlagDiff);
        st.plots = statement_plots(n);
    }
    st.cl = abi::node_flag(n, kLsmFlagCl);
    st.ilink = abi::node_flag(n, kLsmFlagIlink);
    double x = 0;
    const bool kind_given = !slice && slot_value(n, kLsmDiffKind, &x) && x >= 1 && x <= 5;
    if (kind_given) st.diff_kind = int32_t(x);
    st.control = slot_texts(n, kLsmControlLevels);
    const std::vector<double> adjust = slot_list(n, kLsmAdjust);
    if (!adjust.empty()) {
        st.adjust = int32_t(adjust.front());
        // The method decides the comparisons DIFF= leaves open and
        // corrects those it cannot make: NELSON against the average,
        // DUNNETT against a control, TUKEY all pairs.
        const int32_t method = -st.adjust;
        int32_t corrected = 0;
        if (slice) {
            // The comparisons within slices are adjusted; none else is made.
        } else if (!kind_given) {
            if (method == 6) st.diff_kind = 3;
            if (method == 8) st.diff_kind = 2;
        } else if (method == 8 && st.diff_kind != 2) {
            corrected = kMsgNelsonAnom;
            st.diff_kind = 2;
        } else {
            corrected = corrected_comparisons(method, &st.diff_kind);
        }
        note_correction(ctx, corrected);
        // ADJUST= asks for the differences, unless it serves SLICEDIFF=.
        if (!slice && (st.slicediffs.empty() || abi::node_flag(n, kLsmFlagDiff))) st.diff = true;
    }
    // LINES groups the LS-means by their all-pairs differences, which it
    // asks for.
    st.lines = abi::node_flag(n, kLsmFlagLines) && st.diff_kind == 1;
    if (abi::node_flag(n, kLsmFlagLines) && !st.lines && !notes->lines) {
        hostIssueMessage(kCataloguePeltrax, kMsgLinesPairs);
        notes->lines = true;
    }
    if (st.lines) st.diff = true;
    if (slot_value(n, kLsmDf, &x) && !std::isnan(x)) {
        st.df_given = true;
        st.df = x;
    }
    if (slot_value(n, kLsmAlpha, &x) && !std::isnan(x)) {
        st.cl = true;
        st.alpha = x > 0 && x < 1 ? x : 0.05;
    }
    if (slot_value(n, kLsmSingular, &x) && x > 0 && x < 1) st.singular = x;
    st.ftest = abi::node_flag(n, kLsmFlagFtest);
    st.chisq = abi::node_flag(n, kLsmFlagChisq);
    // SLICEDIFFTYPE= gives the type (ANOM reads as all pairs); without
    // it ADJUST=DUNNETT compares with a control, any other all pairs.
    const int type_slot = slice ? kLsmDiffKind : kLsmSliceDiffType;
    const bool type_given = slot_value(n, type_slot, &x) && x >= 1 && x <= 5;
    st.slicediff_type = type_given ? (x == 2 ? 1 : int32_t(x)) : -st.adjust == 6 ? 3 : 1;
    st.slicediff_control = slot_texts(n, slice ? kLsmControlLevels : kLsmSliceDiffControl);
    const bool slicediffs = !st.slicediffs.empty();
    // ADJDFE=ROW: the adjustment reads the df of each difference.
    st.row_df = abi::node_flag(n, kLsmFlagRowDf);
    // STEPDOWN: not with NELSON, nor under DDFM=SATTERTHWAITE or
    // KENWARDROGER unless each difference brings its own df (then the
    // statement is not adjusted at all); alone it steps down Bonferroni.
    if (abi::node_flag(n, kLsmFlagStepdown)) {
        const bool nelson = -st.adjust == 8;
        if (nelson || (ctx->ddfm >= kDdfmSatterthwaite && !st.row_df)) {
            hostIssueMessage(kCataloguePeltrax, nelson ? kMsgStepdownNelson : kMsgStepdownDf);
            ctx->running_status = std::max(ctx->running_status, 4);
            st.adjust = 0;
        } else {
            if (st.adjust == 0) st.adjust = -2;
            st.stepdown = read_stepdown(n, st.cl);
            if (slice && abi::node_flag(n, kSliceFlagStepdownLogical)) st.stepdown.type = kStepDownLogical;
            if (!slicediffs && !slice) st.diff = true;
            if (st.cl && !notes->stepdown_cl) {
                hostIssueMessage(kCataloguePeltrax, kMsgStepdownCl);
                notes->stepdown_cl = true;
            }
        }
    }
    check_plot_requests(ctx, n, &st, notes->plots);
    st.adjust_slicediffs = st.adjust != 0 && slicediffs;
    // The method corrects the simple differences it cannot make, as it
    // corrects DIFF=: TUKEY compares all pairs, DUNNETT with a control.
    if (st.adjust_slicediffs) note_correction(ctx, corrected_comparisons(-st.adjust, &st.slicediff_type));
    // NELSON compares with the average, which simple differences have
    // not: they stay unadjusted.
    if (st.adjust_slicediffs && -st.adjust == 8) {
        if (!notes->nelson_slices) hostIssueMessage(kCataloguePeltrax, kMsgNelsonSlices);
        notes->nelson_slices = true;
        st.adjust_slicediffs = false;
        ctx->running_status = std::max(ctx->running_status, 4);
    }
    // ODDS and ODDSRATIO (or the MODEL statement's odds ratios) with the
    // logit and cumulative logit links only.
    const bool own_odds = abi::node_flag(n, kLsmFlagOdds) || abi::node_flag(n, kLsmFlagOddsRatio);
    const bool logit = ctx->link == kLinkLogit || ctx->link == kLinkCumLogit;
    if (logit) {
        st.odds = abi::node_flag(n, kLsmFlagOdds);
        st.odds_ratio = abi::node_flag(n, kLsmFlagOddsRatio) ||
                        (ctx->fit_requests != nullptr && ctx->fit_requests->oddsratio);
    } else if (own_odds && !notes->odds_link) {
        hostIssueMessage(kCataloguePeltrax, kMsgOddsLink);
        ctx->running_status = std::max(ctx->running_status, 4);
        notes->odds_link = true;
    }
    // BYLEVEL and OBSMARGINS: the margins of the input data (another
    // data set's are not read here); AT: covariate values, not with
    // BYLEVEL.
    st.bylevel = abi::node_flag(n, kLsmFlagBylevel);
    st.obs_margins = abi::node_flag(n, kLsmFlagObsMargins) || st.bylevel;
    // OBSMARGINS= another data set: its margins (BYLEVEL keeps those of
    // the input data).
    if (const abi::OptionSlot* o = slot_of(n, kLsmMarginsData);
        o != nullptr && abi::node_flag(n, kLsmFlagObsMargins) && !st.bylevel) {
        auto* d = static_cast<HostDataSet*>(o->value.handle);
        if (d != nullptr && d != ctx->input) st.margins_data = d;
    }
    st.cov = abi::node_flag(n, kLsmFlagCov);
    st.corr = abi::node_flag(n, kLsmFlagCorr);
    st.coef = abi::node_flag(n, kLsmFlagE);
    if (slot_value(n, kLsmAnomWeight, &x) && (x == 1 || x == 2)) st.anom_weight = int32_t(x);
    if (abi::node_flag(n, kLsmFlagAt)) {
        const std::vector<std::string> names = ls::options::slot_variable_names(ctx->input, n, kLsmAtNames);
        const std::vector<double> values = slot_list(n, kLsmAtValues);
        int32_t refused = 0;
        if (st.bylevel) refused = kMsgAtWithBylevel;
        else if (md.cont_vars.empty()) refused = kMsgAtNoCovariate;
        if (refused != 0) {
            hostIssueMessage(kCataloguePeltrax, refused);
        } else if (names.size() != values.size()) {
            hostIssueMessage(kCataloguePeltrax, kMsgAtCounts, int32_t(names.size()), int32_t(values.size()));
            refused = kMsgAtCounts;
        } else {
            // A name outside the model, or one found without a
            // variable number, leaves the statement without AT values.
            for (const std::string& name : names) {
                int32_t index = -1;
                const int32_t number = ls::find_model_variable(md, name, &index);
                if (number < 0) {
                    hostIssueMessage(kCataloguePeltrax, kMsgAtNotInModel, "LSMEANS", int32_t(name.size()),
                                     name.c_str());
                    refused = kMsgAtNotInModel;
                } else if (number == 0 || index < 0) {
                    hostIssueMessage(kCataloguePeltrax, kMsgAtNoCovariate);
                    refused = kMsgAtNoCovariate;
                }
            }
        }
        if (refused != 0) {
            ctx->running_status = std::max(ctx->running_status, 4);
        } else if (!names.empty()) {
            st.at = true;
            st.factors = effect_values_at(ctx, names, values, &st.covariates);
            st.weights = constructed_weights(ctx, &st.covariates);
        }
    }
    return st;
}

}  // namespace lcomb
}  // namespace ovr::peltrax
