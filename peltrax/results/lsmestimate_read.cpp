// Reading an LSMESTIMATE statement: its effect, rows of coefficients over
// the effect's LS-means, divisors, labels, AT values and options, each
// invalid form named by its message.

#include "peltrax/results/lcomb_internal.h"

namespace ovr::peltrax {

namespace lcomb {

// The statement's checks raise the step's status to a warning.
void lse_warn(PelFitContext* ctx) { ctx->running_status = std::max(ctx->running_status, 4); }

}  // namespace lcomb

namespace {

// Uses the labelled message, with the length and text of the joint label, when one was read, and
// the plain message otherwise. The joint label therefore has to be stored in the statement before
// the first check that reports through here.
void lse_message(const LseStatement& st, int32_t labelled, int32_t plain) {
    if (!st.joint_label.empty())
        hostIssueMessage(kCataloguePeltrax, labelled, int32_t(st.joint_label.size()), st.joint_label.c_str());
    else
        hostIssueMessage(kCataloguePeltrax, plain);
}

// A divisor of about 0 (the statement's tolerance of singularity).
bool zero_divisor(PelFitContext* ctx, double d) {
    // A tolerance that is not positive falls back to 1e-12, so a divisor of exactly 0 is caught
    // whatever the context holds.
    const double tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12;
    // Missing values are not zero divisors; the callers treat them as 1 or skip them.
    return !not_a_number(d) && !std::isnan(d) && std::fabs(d) < tol;
}

}  // namespace

namespace lcomb {

// The statement's options, effect and rows; `valid` cleared after its
// message.
LseStatement read_lsmestimate(PelFitContext* ctx, const abi::StatementNode* n, int32_t ordinal, bool* noted_636) {
    const fx::ModelDesc& md = *ctx->model;
    // Some failed checks only clear `valid` and read on, so that later errors are reported too;
    // others return at once with the remaining fields unfilled. Callers must test `valid` before
    // using the rows.
    LseStatement st;
    st.node = n;
    st.ordinal = ordinal;
    const std::vector<double> adjust = slot_list(n, kLseAdjust);
    st.stepdown = abi::node_flag(n, kLseFlagStepdown);
    st.row_df = abi::node_flag(n, kLseFlagRowDf);
    if (!adjust.empty())
        st.adjust = int32_t(adjust.front());
    else if (st.stepdown)
        st.adjust = -2;  // STEPDOWN alone: Bonferroni
    // An adjustment of 0 means none. STEPDOWN is dropped along with it, which also keeps the note
    // on STEPDOWN with CL further down from being issued.
    if (st.adjust != 0) {
        // With `ddfm` 4 or above, step-down adjustment is accepted only when the row df flag is
        // set; otherwise both are dropped after the message, and the statement stays valid.
        if (st.stepdown && ctx->ddfm >= 4 && !st.row_df) {
            hostIssueMessage(kCataloguePeltrax, kMsgLseStepdownDf);
            st.adjust = 0;
            st.stepdown = false;
        } else {
            st.adjusted = true;
        }
    } else {
        st.stepdown = false;
    }
    double x = 0;
    st.cl = abi::node_flag(n, kLseFlagCl);
    // Giving ALPHA turns on confidence limits even when its value is out of range: 1.5 sets `cl`
    // but leaves alpha at 0.05.
    const bool alpha_given = slot_value(n, kLseAlpha, &x) && !std::isnan(x);
    if (alpha_given) st.cl = true;
    st.alpha = alpha_given && x > 0 && x < 1 ? x : 0.05;
    st.cov = abi::node_flag(n, kLseFlagCov);
    st.corr = abi::node_flag(n, kLseFlagCorr);
    st.joint = abi::node_flag(n, kLseFlagJoint);
    st.chisq = abi::node_flag(n, kLseFlagChisq);
    st.e = abi::node_flag(n, kLseFlagE);
    st.elsm = abi::node_flag(n, kLseFlagElsm);
    st.exp = abi::node_flag(n, kLseFlagExp);
    st.ilink = abi::node_flag(n, kLseFlagIlink);
    if (slot_value(n, kLseSingular, &x) && x > 0 && x < 1) st.singular = x;
    if (slot_value(n, kLseDf, &x) && !std::isnan(x) && !not_a_number(x)) {
        st.df_given = true;
        st.df = x;
    }
    const std::vector<std::string> jl = ls::options::slot_texts_or_value(n, kLseJointLabel);
    if (!jl.empty()) st.joint_label = jl.front();
    // The flag belongs to the caller, so the note comes once for as long as the caller keeps the
    // same flag, not once per statement.
    if (st.stepdown && st.cl && !*noted_636) {
        hostIssueMessage(kCataloguePeltrax, kMsgLseStepdownCl);
        *noted_636 = true;
    }
    const bool bylevel = abi::node_flag(n, kLseFlagBylevel);
    st.bylevel = bylevel;
    st.obs_margins = abi::node_flag(n, kLseFlagObsMargins);
    // AT is passed over without a message when BYLEVEL is given.
    if (abi::node_flag(n, kLseFlagAt) && !bylevel) {
        st.at_names = ls::options::slot_variable_names(ctx->input, n, kLseAtNames);
        st.at_values = slot_list(n, kLseAtValues);
        // Without a continuous variable in the model there is nothing to set: AT is not turned on,
        // but the statement itself stays valid.
        if (md.cont_vars.empty()) {
            hostIssueMessage(kCataloguePeltrax, kMsgLseAtUnusable);
            lse_warn(ctx);
        } else if (st.at_names.size() != st.at_values.size()) {
            hostIssueMessage(kCataloguePeltrax, kMsgLseAtCounts, int32_t(st.at_names.size()),
                             int32_t(st.at_values.size()));
            st.valid = false;
            return st;
        } else {
            st.at = !st.at_names.empty();
            // A name outside the model makes the statement invalid; that
            // and a name found without a variable number take AT away.
            for (const std::string& name : st.at_names) {
                int32_t index = 0;
                const int32_t number = ls::find_model_variable(md, name, &index);
                // A negative number marks a name not in the model and 0 one without a variable
                // number. The negative case gets both messages, and the loop goes on so that each
                // bad name is reported.
                if (number < 0) {
                    hostIssueMessage(kCataloguePeltrax, kMsgLseAtNotInModel, "LSMESTIMATE", int32_t(name.size()),
                                     name.c_str());
                    st.valid = false;
                }
                if (number <= 0) {
                    hostIssueMessage(kCataloguePeltrax, kMsgLseAtUnusable);
                    lse_warn(ctx);
                    st.at = false;
                }
            }
        }
    }
    const bool lower = abi::node_flag(n, kLseFlagLower), upper = abi::node_flag(n, kLseFlagUpper);
    // Both flags or neither give a two-sided test (0), LOWER alone -1 and UPPER alone 1.
    st.tails = lower == upper ? 0 : lower ? -1 : 1;

    // Rows: the coefficients after each row start, labels and divisors.
    const std::vector<double> values = slot_list(n, kLseValues);
    const std::vector<double> starts = slot_list(n, kLseRowStarts);
    // The number of row starts fixes the number of rows; everything sized by row below depends on
    // it.
    st.rows = int32_t(starts.size());
    if (st.rows == 0) {
        st.valid = false;
        return st;
    }
    st.divisors.assign(size_t(st.rows), 1.0);
    const std::vector<double> d = slot_list(n, kLseDivisors);
    if (!d.empty()) {
        auto value = [](double v) { return not_a_number(v) || std::isnan(v) ? 1.0 : v; };
        // The last divisor carries over to the rows without one: divisors 2 and 3 over four rows
        // give 2, 3, 3, 3. Its zero check is made in the next loop, which covers the divisors as
        // given.
        for (int32_t r = int32_t(d.size()); r < st.rows; ++r) st.divisors[size_t(r)] = value(d.back());
        for (size_t r = 0; r < std::min(d.size(), size_t(st.rows)); ++r) {
            if (zero_divisor(ctx, d[r])) {
                lse_message(st, kMsgLseDivisorLabelled, kMsgLseDivisor);
                st.valid = false;
                break;
            }
            st.divisors[r] = value(d[r]);
        }
    }
    const std::vector<double> rd = slot_list(n, kLseRowDivisors), rd_rows = slot_list(n, kLseRowDivisorRows);
    for (size_t i = 0; i < std::min(rd.size(), rd_rows.size()); ++i) {
        // Row numbers here count from 1. These divisors multiply those already set, so a row at 3
        // with a row divisor of 2 ends at 6. A number outside the rows or a missing divisor is
        // skipped.
        const int32_t r = int32_t(rd_rows[i]) - 1;
        if (r < 0 || r >= st.rows || not_a_number(rd[i]) || std::isnan(rd[i])) continue;
        if (zero_divisor(ctx, rd[i])) {
            lse_message(st, kMsgLseDivisorLabelled, kMsgLseDivisor);
            lse_warn(ctx);
            st.valid = false;
            continue;
        }
        st.divisors[size_t(r)] *= rd[i];
    }

    // The effect: one classification effect of the fixed model.
    const std::vector<const fx::EffectTerm*> terms = node_terms(ctx, n, kLseEffect);
    if (terms.size() != 1) {
        lse_message(st, kMsgLseEffectCountLabelled, kMsgLseEffectCount);
        lse_warn(ctx);
        st.valid = false;
        return st;
    }
    ls::CoefRequest rq;
    rq.model = ctx->model;
    rq.nentries = 1;
    ls::resolve_effect_terms(rq, terms);
    st.effect = rq.effect_index.empty() ? -1 : rq.effect_index[0];
    if (st.effect < 0) {
        lse_message(st, kMsgLseNoEffectLabelled, kMsgLseNoEffect);
        lse_warn(ctx);
        st.valid = false;
        return st;
    }
    const fx::EffectEntry& e = md.effects[size_t(st.effect)];
    // An effect with construct references passes if it counts as a classification effect; any
    // other needs CLASS variables, no continuous ones and at least one level combination.
    if (!e.construct_refs.empty()) {
        if (fx::is_non_classification_effect(md, st.effect)) {
            hostIssueMessage(kCataloguePeltrax, kMsgLseConstructed, int32_t(e.name.size()), e.name.c_str(),
                             "LSMESTIMATE");
            st.valid = false;
            return st;
        }
    } else if (e.class_vars.empty() || !e.cont_vars.empty() || e.combination_count < 1) {
        hostIssueMessage(kCataloguePeltrax, kMsgLseNotClassEffect, int32_t(e.name.size()), e.name.c_str());
        lse_warn(ctx);
        st.valid = false;
        return st;
    }
    // Only the row count is used from this result: one row per LS-mean, which gives the number of
    // columns of `k`.
    const auto m = fx::lsmeans_coef_rows(md, st.effect, effect_factors(ctx), nullptr, fx::host_message_sink());
    if (!m || m->rows <= 0) {
        st.valid = false;
        return st;
    }
    st.levels = m->rows;
    // `k` is stored row by row, `levels` entries each. Starting at zero lets a short row leave its
    // remaining coefficients at 0.
    st.k.assign(size_t(st.rows) * size_t(st.levels), 0.0);
    // Bracketed rows: each item's coefficient, and the values in 4 at its end.
    const std::vector<double> item_coefs = slot_list(n, kLseItemCoefs);
    const std::vector<double> item_starts = slot_list(n, kLseItemStarts);
    const std::vector<double> item_ends = slot_list(n, kLseItemValueEnds);
    const int32_t per_item = ls::effect_coef_count(md, e);
    bool warned = false;
    for (int32_t r = 0; r < st.rows; ++r) {
        // Starts are offsets from 0 into `values`, and the last row runs to the end. Starts 0 and
        // 3 over five values give rows of 3 and 2 values.
        const size_t from = size_t(std::max(0.0, starts[size_t(r)]));
        const size_t to = size_t(r) + 1 < starts.size() ? size_t(std::max(0.0, starts[size_t(r) + 1])) : values.size();
        const size_t v = to > from ? std::min(to, values.size()) - from : 0;
        double* krow = st.k.data() + size_t(r) * size_t(st.levels);
        // A row without an item start gets the end of the list, hence no items, and is read as a
        // plain list of coefficients.
        const size_t item_from = size_t(r) < item_starts.size() ? size_t(std::max(0.0, item_starts[size_t(r)]))
                                                                 : item_coefs.size();
        const size_t item_to = size_t(r) + 1 < item_starts.size() ? size_t(std::max(0.0, item_starts[size_t(r) + 1]))
                                                                   : item_coefs.size();
        const int32_t items = item_to > item_from ? int32_t(std::min(item_to, item_coefs.size()) - item_from) : 0;
        if (items > 0) {
            // Each item: a coefficient and one level number per CLASS
            // variable of the effect.
            const int64_t need = int64_t(items) * per_item;
            // Two items of an effect with two level numbers each need 4 values. Extra values only
            // bring a message; too few end the reading, as an item would lack a level.
            if (int64_t(v) > need) {
                hostIssueMessage(ls::kCatalogueEffects, ls::kMsgExtraValues, int32_t(e.name.size()), e.name.c_str());
            } else if (int64_t(v) < need) {
                hostIssueMessage(ls::kCatalogueEffects, ls::kMsgTooFewBracketValues, int32_t(e.name.size()),
                                 e.name.c_str(), per_item + 1);
                st.valid = false;
                return st;
            }
            std::vector<int32_t> counts(size_t(items), per_item);
            // Ends are offsets into `values`, so each count is the distance from the previous end,
            // or from the row's start for the first item: a row at 4 with ends 6 and 8 gives 2 and
            // 2. Items without an end keep `per_item`.
            for (int32_t j = 0; j < items && item_from + size_t(j) < item_ends.size(); ++j) {
                const double end = item_ends[item_from + size_t(j)];
                const double begin = j > 0 ? item_ends[item_from + size_t(j) - 1] : double(from);
                counts[size_t(j)] = int32_t(end - begin);
            }
            ls::DesignContext dc(ctx->model);
            if (ls::fill_effect_coefs(dc, e, values.data() + from, int32_t(v), item_coefs.data() + item_from,
                                      counts.data(), items, per_item, st.effect, krow, 0,
                                      fx::host_message_sink()) == 0) {
                st.valid = false;
                return st;
            }
            // The item coefficients go in undivided, so the divisor is applied to the finished
            // row.
            for (int32_t i = 0; i < st.levels; ++i) krow[i] /= st.divisors[size_t(r)];
            continue;
        }
        // Values beyond the number of LS-means are ignored; the message comes once per statement,
        // however many rows are too long.
        if (v > size_t(st.levels) && !warned) {
            lse_message(st, kMsgLseExtraValuesLabelled, kMsgLseExtraValues);
            warned = true;
        }
        for (size_t i = 0; i < std::min(v, size_t(st.levels)); ++i)
            krow[i] = values[from + i] / st.divisors[size_t(r)];
    }

    // Labels: each labelled row its text; "1", "2", ... when none has one.
    const std::vector<std::string> texts = slot_texts(n, kLseLabels);
    const std::vector<double> label_rows = slot_list(n, kLseLabelRows);
    st.labels.assign(size_t(st.rows), std::string());
    if (!texts.empty()) {
        for (size_t i = 0; i < texts.size(); ++i) {
            // Label rows count from 0, unlike the row divisors' numbers. A text without a row
            // takes its own position, and a later text for the same row replaces the earlier one.
            const int32_t r = i < label_rows.size() ? int32_t(label_rows[i]) : int32_t(i);
            if (r >= 0 && r < st.rows) st.labels[size_t(r)] = texts[i];
        }
    } else {
        // Numbers are right-aligned to a common width: 12 rows give int(log10(13)) + 1 = 2, so "
        // 1" lines up with "12". The width already becomes 2 at 9 rows, since log10(10) is 1.
        const int32_t width = int32_t(std::log10(float(st.rows + 1))) + 1;
        for (int32_t r = 0; r < st.rows; ++r) {
            std::string t = std::to_string(r + 1);
            st.labels[size_t(r)] = std::string(size_t(std::max(0, width - int32_t(t.size()))), ' ') + t;
        }
    }
    return st;
}

// The value of each effect at the statement's covariate settings: with AT,
// each covariate at its AT value (else at its mean) and every effect with
// covariates at the product of their values; otherwise as LSMEANS takes them.
std::vector<double> lse_effect_values(PelFitContext* ctx, const LseStatement& st, std::vector<double>* covariates) {
    // The AT lists are passed only while `st.at` holds, because names and values stay stored in
    // the statement even after a bad name has turned AT off.
    return st.at ? effect_values_at(ctx, st.at_names, st.at_values, covariates)
                 : effect_values_at(ctx, {}, {}, covariates);
}

}  // namespace lcomb

}  // namespace ovr::peltrax
