// CONTRAST, ESTIMATE and LSMEANS statements read from their statement nodes
// into plain requests; see kor_lcomb_statements.h.
#include "korvel/inference/kor_lcomb_statements.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/text_gather.h"
#include "common/lsmeans/statement_options.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_statement_options.h"

namespace abi = ovr::abi;
namespace fx = ovr::effects;

namespace {

// Slots and grammar flags of CONTRAST and ESTIMATE.
constexpr int kSlotLabels = 0;
// The effects, values and starts of a part are read together: start t is an index into the flat
// value list, where the values of effect t begin.
constexpr int kSlotFixedEffects = 1;
constexpr int kSlotFixedValues = 3;
constexpr int kSlotFixedStarts = 4;
constexpr int kSlotRandomEffects = 5;
constexpr int kSlotRandomValues = 6;
constexpr int kSlotRandomStarts = 7;
constexpr int kSlotSingular = 10;
constexpr int kSlotDf = 11;
constexpr int kSlotSubject = 12;
constexpr int kSlotGroup = 13;
constexpr int kSlotAlpha = 16;
constexpr int kSlotDivisor = 17;
constexpr int kSlotRowTerms = 20;        // fixed terms before each row
constexpr int kSlotRandomRowTerms = 21;  // random terms before each row
// The random lists of the node are read only when this flag is set.
constexpr int kFlagRandomPart = 2;
constexpr int kFlagCl = 3;
constexpr int kFlagE = 4;
constexpr int kFlagLower = 7;
constexpr int kFlagUpper = 8;
constexpr int kFlagChisq = 9;
// Slots and flags of LSMEANS.
constexpr int kLsmEffects = 0;
constexpr int kLsmAlpha = 5;
constexpr int kLsmControlLevels = 7;
// Read as a list in which a negative entry holds the adjustment code, so -3 selects code 3,
// Scheffe.
constexpr int kLsmAdjust = 8;
constexpr int kLsmDiffKind = 9;
constexpr int kLsmSlices = 10;
constexpr int kLsmDf = 12;
constexpr int kLsmSingular = 13;
// SLICE keeps its SLICEBY= effects under this same number (kSliceBy), so ALT= must not be read
// from a SLICE node.
constexpr int kLsmAlt = 14;
constexpr int kLsmFlagCl = 1;
constexpr int kLsmFlagE = 2;
constexpr int kLsmFlagCorr = 3;
constexpr int kLsmFlagCov = 4;
constexpr int kLsmFlagByLevel = 5;
constexpr int kLsmFlagAt = 7;
constexpr int kLsmFlagDiff = 8;
constexpr int kLsmFlagObsMargins = 11;
constexpr int kLsmMarginsData = 6;
constexpr int kLsmAtVariables = 17;
constexpr int kLsmAtValues = 18;
// Slots and flags of SLICE that differ from LSMEANS'.
constexpr int kSliceBy = 14;
constexpr int kSliceFlagMeans = 12;
constexpr int kSliceFlagNoF = 13;
// Slots and flags of LSMESTIMATE.
constexpr int kLseEffect = 0;
constexpr int kLseLabels = 2;
constexpr int kLseValues = 4;
constexpr int kLseAlpha = 5;
constexpr int kLseRowStarts = 6;
constexpr int kLseAdjust = 7;
constexpr int kLseDivisors = 9;
constexpr int kLseRowDivisors = 10;
// Row numbers in this list count from 1, while those in kLseLabelRows count from 0.
constexpr int kLseRowDivisorRows = 11;
constexpr int kLseDf = 12;
constexpr int kLseSingular = 13;
constexpr int kLseLabelRows = 36;
constexpr int kLseFlagCl = 1;
constexpr int kLseFlagE = 2;
constexpr int kLseFlagLower = 18;
constexpr int kLseFlagUpper = 19;

using ovr::lsmeans::options::slot_list;
using ovr::lsmeans::options::slot_texts;

// The effects of one list of the node, from the statement parse.
const std::vector<fx::EffectTerm*>* node_terms(const KorSetupState* st, const abi::StatementNode* node,
                                               int16_t slot) {
    return ovr::lsmeans::options::node_terms(st != nullptr ? st->session : nullptr, node, slot);
}

// Terms of one part with their values: starts[t] is where term t's values
// begin, row_terms[r] how many terms came before row r.
std::vector<KorLCombTerm> terms_of(const std::vector<fx::EffectTerm*>* terms,
                                   const std::vector<double>& values,
                                   const std::vector<double>& starts,
                                   const std::vector<double>& row_terms) {
    // Cuts the flat value list into one piece per effect. With starts {0, 2} and values {1, -1,
    // 1}, term 0 gets {1, -1} and term 1 gets {1}. A null term list gives an empty result.
    std::vector<KorLCombTerm> out;
    if (!terms) return out;
    // A term without a start has no known place in the values, so the shorter of the two lists
    // decides how many terms are kept.
    const size_t n = std::min(terms->size(), starts.size());
    for (size_t t = 0; t < n; ++t) {
        KorLCombTerm term;
        term.term = (*terms)[t];
        // A negative double has no defined conversion to size_t, so it is raised to 0 before the
        // cast.
        const size_t from = size_t(std::max(0.0, starts[t]));
        // The last term has no following start and takes the values up to the end of the list.
        const size_t to = t + 1 < starts.size() ? size_t(std::max(0.0, starts[t + 1])) : values.size();
        // The upper end is cut to the list's size, so a start beyond it leaves the term without
        // values instead of reading past the end.
        for (size_t v = from; v < std::min(to, values.size()); ++v) term.values.push_back(values[v]);
        // The last row that begins at or before the term.
        for (size_t r = 0; r < row_terms.size(); ++r)
            if (row_terms[r] <= double(t)) term.row = int32_t(r);
        // With row_terms {0, 2}, terms 0 and 1 keep row 0 and term 2 gets row 1. Equal entries
        // such as {0, 0} put the term in the later row, and an empty list leaves row 0.
        out.push_back(std::move(term));
    }
    return out;
}

bool is_keyword(const abi::StatementNode* n, const char* word) {
    // The comparison is exact and case-sensitive, so the words passed in must be written as the
    // nodes hold them.
    return std::strcmp(n->keyword, word) == 0;
}

}  // namespace

bool kor_has_lcomb_statements(const abi::StatementNode* first) {
    for (const abi::StatementNode* n = first; n; n = n->next)
        if (is_keyword(n, "CONTRAST") || is_keyword(n, "ESTIMATE")) return true;
    return false;
}

bool kor_has_lsmeans_statements(const abi::StatementNode* first) {
    // SLICE counts here because kor_read_lsmeans_statements turns it into the same kind of request
    // as LSMEANS.
    for (const abi::StatementNode* n = first; n; n = n->next)
        if (is_keyword(n, "LSMEANS") || is_keyword(n, "SLICE")) return true;
    return false;
}

bool kor_has_lsmestimate_statements(const abi::StatementNode* first) {
    for (const abi::StatementNode* n = first; n; n = n->next)
        if (is_keyword(n, "LSMESTIMATE")) return true;
    return false;
}

// Walks the statement nodes in order and turns a CONTRAST into one request with several rows, but
// an ESTIMATE into one request per row. The output is cleared first, so an early return leaves it
// empty.
int32_t kor_read_lcomb_statements(KorFitContext* ctx, std::vector<KorLCombStatement>* out) {
    out->clear();
    const KorSetupState* st = ctx->setup;
    if (!st || !st->proc_node) return 0;
    for (const abi::StatementNode* n = st->proc_node; n; n = n->next) {
        const bool contrast = is_keyword(n, "CONTRAST");
        if (!contrast && !is_keyword(n, "ESTIMATE")) continue;
        KorLCombStatement s;
        s.node = n;
        s.contrast = contrast;
        const std::vector<std::string> labels = slot_texts(n, kSlotLabels);
        // The first label serves the whole statement; an ESTIMATE with one label per row replaces
        // it further down.
        if (!labels.empty()) s.label = labels.front();
        const std::vector<double> row_terms = slot_list(n, kSlotRowTerms);
        // A contrast has one row per entry of the row list and at least one. An estimate request
        // has exactly one, since its rows are split below.
        s.rows = contrast ? std::max<int32_t>(1, int32_t(row_terms.size())) : 1;
        s.fixed = terms_of(node_terms(st, n, kSlotFixedEffects), slot_list(n, kSlotFixedValues),
                           slot_list(n, kSlotFixedStarts), row_terms);
        s.random_part = kor_flag(n, kFlagRandomPart);
        // Without the vertical bar the random lists are not looked at, and s.random stays empty.
        if (s.random_part)
            s.random = terms_of(node_terms(st, n, kSlotRandomEffects),
                                slot_list(n, kSlotRandomValues), slot_list(n, kSlotRandomStarts),
                                slot_list(n, kSlotRandomRowTerms));
        s.show_coefficients = kor_flag(n, kFlagE);
        // CHISQ is taken from a CONTRAST alone, and CL and the one-sided flags from an ESTIMATE
        // alone; a flag on the other statement is ignored.
        s.chisq = contrast && kor_flag(n, kFlagChisq);
        s.cl = !contrast && kor_flag(n, kFlagCl);
        s.lower = !contrast && kor_flag(n, kFlagLower);
        s.upper = !contrast && kor_flag(n, kFlagUpper);
        // The given flag is kept beside the value so that a reader can tell an explicit option
        // from the default in the struct.
        if (const abi::OptionSlot* o = kor_option(n, kSlotSingular)) {
            s.singular_given = true;
            s.singular = o->value.number;
        }
        if (const abi::OptionSlot* o = kor_option(n, kSlotDf)) {
            s.df_given = true;
            s.df = o->value.number;
        }
        // ALPHA= sets confidence limits, which a contrast's F test does not have, so it is read
        // for ESTIMATE only.
        if (const abi::OptionSlot* o = kor_option(n, kSlotAlpha); o && !contrast) {
            s.alpha_given = true;
            s.alpha = o->value.number;
        }
        // The whole divisor list goes into the request, and the copies made per row below carry it
        // unchanged.
        if (!contrast) s.divisor = slot_list(n, kSlotDivisor);
        s.subject = slot_list(n, kSlotSubject);
        s.group = slot_list(n, kSlotGroup);
        if (contrast) {
            out->push_back(std::move(s));
            continue;
        }
        // An ESTIMATE of several comma-separated rows is one estimate per
        // row, each with the label given before it (the statement's first
        // label when a row has none) and the statement's options.
        const int32_t rows = std::max<int32_t>(1, int32_t(row_terms.size()));
        for (int32_t r = 0; r < rows; ++r) {
            // The copy brings the options, subject and group lists along; only the terms, and
            // possibly the label, differ from row to row.
            KorLCombStatement e = s;
            e.fixed.clear();
            e.random.clear();
            // With a single row the terms are taken whatever row number they carry, so none can be
            // lost.
            for (const KorLCombTerm& t : s.fixed)
                if (t.row == r || rows == 1) e.fixed.push_back(t);
            for (const KorLCombTerm& t : s.random)
                if (t.row == r || rows == 1) e.random.push_back(t);
            // Each request made here has one row, so its terms must point at row 0 and no longer
            // at their row in the statement.
            for (KorLCombTerm& t : e.fixed) t.row = 0;
            for (KorLCombTerm& t : e.random) t.row = 0;
            // Labels are matched to rows by position, which works only with exactly one per row.
            // With three rows and two labels, all three estimates keep the first label.
            if (size_t(r) < labels.size() && labels.size() == size_t(rows)) e.label = labels[size_t(r)];
            out->push_back(std::move(e));
        }
    }
    // This counts requests and not statements: an ESTIMATE with three rows adds 3.
    return int32_t(out->size());
}

namespace {

// PLOTS= of an LSMEANS statement; NONE wins over everything else.
void read_lsmeans_plots(const abi::StatementNode* n, KorLsmeansStatement* s) {
    // Flag 41 is the NONE that switches off the four plot kinds, whether they were asked for one
    // by one or together through flag 40. The style flags below are read regardless, but draw
    // nothing without a kind.
    const bool all = kor_flag(n, 40) && !kor_flag(n, 41);
    s->plot_anom = all || (kor_flag(n, 42) && !kor_flag(n, 41));
    s->plot_diff = all || (kor_flag(n, 43) && !kor_flag(n, 41));
    s->plot_control = all || (kor_flag(n, 44) && !kor_flag(n, 41));
    s->plot_mean = all || (kor_flag(n, 45) && !kor_flag(n, 41));
    s->plot_no_lines = kor_flag(n, 47);
    // Leaving out the lines implies centring, so plot_center is set even when its own flag is not.
    s->plot_center = kor_flag(n, 46) || s->plot_no_lines;
    s->plot_cl = kor_flag(n, 48);
    s->plot_band = kor_flag(n, 49);
    s->plot_join = kor_flag(n, 50);
    // When both orders are flagged, ascending wins because it is tested first.
    s->plot_order = kor_flag(n, 51) ? 1 : kor_flag(n, 52) ? 2 : 0;
}

}  // namespace

// LSMEANS and SLICE share one request type and come out in statement order. The fields that SLICE
// does not read keep their defaults, so its diff stays false and its comparisons go through
// slice_diffs instead.
int32_t kor_read_lsmeans_statements(KorFitContext* ctx, std::vector<KorLsmeansStatement>* out) {
    out->clear();
    const KorSetupState* st = ctx->setup;
    if (!st || !st->proc_node) return 0;
    for (const abi::StatementNode* n = st->proc_node; n; n = n->next) {
        const bool slice = is_keyword(n, "SLICE");
        if (!slice && !is_keyword(n, "LSMEANS")) continue;
        KorLsmeansStatement s;
        s.node = n;
        if (const auto* t = node_terms(st, n, kLsmEffects)) s.effects.assign(t->begin(), t->end());
        if (slice) {
            // SLICE: its effect's LS-means tested equal within each level of
            // SLICEBY= (unless NOF) and, with DIFF, compared there; the
            // options it shares with LSMEANS sit in the same slots.
            const auto* by = node_terms(st, n, kSliceBy);
            // NOF drops only the F tests of the slices; the comparisons on the next line are still
            // read when DIFF is given.
            if (by && !kor_flag(n, kSliceFlagNoF)) s.slices.assign(by->begin(), by->end());
            if (by && kor_flag(n, kLsmFlagDiff)) s.slice_diffs.assign(by->begin(), by->end());
            // Unlike LSMEANS, where the default true stays, a SLICE shows its LS-means only on
            // request.
            s.show_means = kor_flag(n, kSliceFlagMeans);
            s.show_coefficients = kor_flag(n, kLsmFlagE);
            s.cl = kor_flag(n, kLsmFlagCl);
            // Entries that are not negative are passed over. When there are several negative ones,
            // the last decides.
            for (double a : slot_list(n, kLsmAdjust))
                if (a < 0) s.adjust = int32_t(-a);
            if (const abi::OptionSlot* o = kor_option(n, kLsmDiffKind)) s.diff_kind = int32_t(o->value.number);
            s.control_levels = slot_texts(n, kLsmControlLevels);
            if (const abi::OptionSlot* o = kor_option(n, kLsmAlpha)) {
                s.alpha_given = true;
                s.alpha = o->value.number;
            }
            // Leaving here keeps the LSMEANS options below away from a SLICE node, where slot 14
            // holds effects and not ALT=.
            out->push_back(std::move(s));
            continue;
        }
        if (const auto* t = node_terms(st, n, kLsmSlices)) s.slices.assign(t->begin(), t->end());
        s.cl = kor_flag(n, kLsmFlagCl);
        s.show_coefficients = kor_flag(n, kLsmFlagE);
        s.corr = kor_flag(n, kLsmFlagCorr);
        s.cov = kor_flag(n, kLsmFlagCov);
        s.at_given = kor_flag(n, kLsmFlagAt);
        // BYLEVEL implies observed margins, so code that tests by_level may rely on obs_margins
        // being set too.
        s.obs_margins = kor_flag(n, kLsmFlagObsMargins) || kor_flag(n, kLsmFlagByLevel);
        s.by_level = kor_flag(n, kLsmFlagByLevel);
        if (const abi::OptionSlot* o = kor_option(n, kLsmMarginsData)) {
            s.margins_data = o->present != 0;
            if (s.margins_data) s.margins_set = static_cast<HostDataSet*>(o->value.handle);
        }
        // Names and values are stored as read. Their counts may differ, which run_lsmeans checks
        // before it pairs them.
        if (s.at_given) {
            s.at_names = ovr::lsmeans::options::slot_variable_names(st->data, n, kLsmAtVariables);
            s.at_values = slot_list(n, kLsmAtValues);
        }
        const std::vector<double> adjust = slot_list(n, kLsmAdjust);
        for (double a : adjust)
            if (a < 0) s.adjust = int32_t(-a);
        // ADJUST= has nothing to adjust without differences, so giving it alone also asks for
        // them.
        s.diff = kor_flag(n, kLsmFlagDiff) || s.adjust != 0;
        if (const abi::OptionSlot* o = kor_option(n, kLsmDiffKind)) s.diff_kind = int32_t(o->value.number);
        s.control_levels = slot_texts(n, kLsmControlLevels);
        if (const abi::OptionSlot* o = kor_option(n, kLsmAlpha)) {
            s.alpha_given = true;
            s.alpha = o->value.number;
        }
        if (const abi::OptionSlot* o = kor_option(n, kLsmDf)) {
            s.df_given = true;
            s.df = o->value.number;
        }
        if (const abi::OptionSlot* o = kor_option(n, kLsmSingular)) {
            s.singular_given = true;
            s.singular = o->value.number;
        }
        // Only the sign of the ALT= value is kept: -2 becomes -1, 0.5 becomes 1 and 0 stays
        // two-sided.
        if (const abi::OptionSlot* o = kor_option(n, kLsmAlt))
            s.sidedness = o->value.number < 0 ? -1 : o->value.number > 0 ? 1 : 0;
        read_lsmeans_plots(n, &s);
        out->push_back(std::move(s));
    }
    return int32_t(out->size());
}

int32_t kor_read_lsmestimate_statements(KorFitContext* ctx, std::vector<KorLsmestimateStatement>* out) {
    out->clear();
    const KorSetupState* st = ctx->setup;
    if (!st || !st->proc_node) return 0;
    for (const abi::StatementNode* n = st->proc_node; n; n = n->next) {
        if (!is_keyword(n, "LSMESTIMATE")) continue;
        KorLsmestimateStatement s;
        s.node = n;
        // The coefficients refer to the LS-means of one effect, so a list of none or of several
        // leaves s.effect null for the consumer to test.
        if (const auto* t = node_terms(st, n, kLseEffect); t && t->size() == 1) s.effect = t->front();
        const std::vector<double> values = slot_list(n, kLseValues);
        const std::vector<double> starts = slot_list(n, kLseRowStarts);
        // The number of row starts defines the rows, so a statement without starts yields a
        // request with no coefficients, divisors or labels.
        s.rows = int32_t(starts.size());
        // DIVISOR= divides every row; a row's own (DIVISOR=) divides it again.
        const std::vector<double> all = slot_list(n, kLseDivisors);
        // With one divisor it applies to each row, and with none the divisor is 1.
        const double common = all.empty() ? 1.0 : all.front();
        s.divisors.assign(size_t(s.rows), common);
        // Several divisors go to the rows in order and the last one fills up the rest: {2, 4} over
        // three rows gives 2, 4, 4.
        for (size_t r = 0; r < std::min(all.size(), size_t(s.rows)); ++r) s.divisors[r] = all[r];
        if (all.size() > 1)
            for (size_t r = all.size(); r < size_t(s.rows); ++r) s.divisors[r] = all.back();
        const std::vector<double> own = slot_list(n, kLseRowDivisors), own_rows = slot_list(n, kLseRowDivisorRows);
        for (size_t i = 0; i < std::min(own.size(), own_rows.size()); ++i) {
            // These row numbers count from 1, and one outside the statement's rows is ignored.
            const int32_t r = int32_t(own_rows[i]) - 1;
            // The row's own divisor is multiplied in, so DIVISOR=2 with a row divisor of 3 divides
            // that row by 6.
            if (r >= 0 && r < s.rows) s.divisors[size_t(r)] *= own[i];
        }
        for (int32_t r = 0; r < s.rows; ++r) {
            // The values of a row run from its start to the next one, as in terms_of, with the
            // same guards against negative starts and starts past the end.
            const size_t from = size_t(std::max(0.0, starts[size_t(r)]));
            const size_t to = size_t(r) + 1 < starts.size() ? size_t(std::max(0.0, starts[size_t(r) + 1])) : values.size();
            std::vector<double> row;
            for (size_t v = from; v < std::min(to, values.size()); ++v) row.push_back(values[v]);
            s.coefficients.push_back(std::move(row));
        }
        // Labels: each labelled row its text; the others their row number.
        const std::vector<std::string> texts = slot_texts(n, kLseLabels);
        const std::vector<double> label_rows = slot_list(n, kLseLabelRows);
        // Numbers are put in for all rows first, so the texts below need only replace the rows
        // that carry a label.
        for (int32_t r = 0; r < s.rows; ++r) s.labels.push_back(std::to_string(r + 1));
        for (size_t i = 0; i < std::min(texts.size(), label_rows.size()); ++i) {
            // Here the row number counts from 0 and is used without the subtraction that the row
            // divisors need.
            const int32_t r = int32_t(label_rows[i]);
            if (r >= 0 && r < s.rows) s.labels[size_t(r)] = texts[i];
        }
        s.cl = kor_flag(n, kLseFlagCl);
        s.show_coefficients = kor_flag(n, kLseFlagE);
        s.lower = kor_flag(n, kLseFlagLower);
        s.upper = kor_flag(n, kLseFlagUpper);
        for (double a : slot_list(n, kLseAdjust))
            if (a < 0) s.adjust = int32_t(-a);
        if (const abi::OptionSlot* o = kor_option(n, kLseAlpha)) {
            s.alpha_given = true;
            s.alpha = o->value.number;
        }
        if (const abi::OptionSlot* o = kor_option(n, kLseDf)) {
            s.df_given = true;
            s.df = o->value.number;
        }
        if (const abi::OptionSlot* o = kor_option(n, kLseSingular)) {
            s.singular_given = true;
            s.singular = o->value.number;
        }
        out->push_back(std::move(s));
    }
    return int32_t(out->size());
}
