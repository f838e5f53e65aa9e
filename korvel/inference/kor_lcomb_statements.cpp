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
constexpr int kLsmAdjust = 8;
constexpr int kLsmDiffKind = 9;
constexpr int kLsmSlices = 10;
constexpr int kLsmDf = 12;
constexpr int kLsmSingular = 13;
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
    std::vector<KorLCombTerm> out;
    if (!terms) return out;
    const size_t n = std::min(terms->size(), starts.size());
    for (size_t t = 0; t < n; ++t) {
        KorLCombTerm term;
        term.term = (*terms)[t];
        const size_t from = size_t(std::max(0.0, starts[t]));
        const size_t to = t + 1 < starts.size() ? size_t(std::max(0.0, starts[t + 1])) : values.size();
        for (size_t v = from; v < std::min(to, values.size()); ++v) term.values.push_back(values[v]);
        // The last row that begins at or before the term.
        for (size_t r = 0; r < row_terms.size(); ++r)
            if (row_terms[r] <= double(t)) term.row = int32_t(r);
        out.push_back(std::move(term));
    }
    return out;
}

bool is_keyword(const abi::StatementNode* n, const char* word) {
    return std::strcmp(n->keyword, word) == 0;
}

}  // namespace

bool kor_has_lcomb_statements(const abi::StatementNode* first) {
    for (const abi::StatementNode* n = first; n; n = n->next)
        if (is_keyword(n, "CONTRAST") || is_keyword(n, "ESTIMATE")) return true;
    return false;
}

bool kor_has_lsmeans_statements(const abi::StatementNode* first) {
    for (const abi::StatementNode* n = first; n; n = n->next)
        if (is_keyword(n, "LSMEANS")) return true;
    return false;
}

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
        if (!labels.empty()) s.label = labels.front();
        const std::vector<double> row_terms = slot_list(n, kSlotRowTerms);
        s.rows = contrast ? std::max<int32_t>(1, int32_t(row_terms.size())) : 1;
        s.fixed = terms_of(node_terms(st, n, kSlotFixedEffects), slot_list(n, kSlotFixedValues),
                           slot_list(n, kSlotFixedStarts), row_terms);
        s.random_part = kor_flag(n, kFlagRandomPart);
        if (s.random_part)
            s.random = terms_of(node_terms(st, n, kSlotRandomEffects),
                                slot_list(n, kSlotRandomValues), slot_list(n, kSlotRandomStarts),
                                slot_list(n, kSlotRandomRowTerms));
        s.show_coefficients = kor_flag(n, kFlagE);
        s.chisq = contrast && kor_flag(n, kFlagChisq);
        s.cl = !contrast && kor_flag(n, kFlagCl);
        s.lower = !contrast && kor_flag(n, kFlagLower);
        s.upper = !contrast && kor_flag(n, kFlagUpper);
        if (const abi::OptionSlot* o = kor_option(n, kSlotSingular)) {
            s.singular_given = true;
            s.singular = o->value.number;
        }
        if (const abi::OptionSlot* o = kor_option(n, kSlotDf)) {
            s.df_given = true;
            s.df = o->value.number;
        }
        if (const abi::OptionSlot* o = kor_option(n, kSlotAlpha); o && !contrast) {
            s.alpha_given = true;
            s.alpha = o->value.number;
        }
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
            KorLCombStatement e = s;
            e.fixed.clear();
            e.random.clear();
            for (const KorLCombTerm& t : s.fixed)
                if (t.row == r || rows == 1) e.fixed.push_back(t);
            for (const KorLCombTerm& t : s.random)
                if (t.row == r || rows == 1) e.random.push_back(t);
            for (KorLCombTerm& t : e.fixed) t.row = 0;
            for (KorLCombTerm& t : e.random) t.row = 0;
            if (size_t(r) < labels.size() && labels.size() == size_t(rows)) e.label = labels[size_t(r)];
            out->push_back(std::move(e));
        }
    }
    return int32_t(out->size());
}

namespace {

// PLOTS= of an LSMEANS statement; NONE wins over everything else.
void read_lsmeans_plots(const abi::StatementNode* n, KorLsmeansStatement* s) {
    const bool all = kor_flag(n, 40) && !kor_flag(n, 41);
    s->plot_anom = all || (kor_flag(n, 42) && !kor_flag(n, 41));
    s->plot_diff = all || (kor_flag(n, 43) && !kor_flag(n, 41));
    s->plot_control = all || (kor_flag(n, 44) && !kor_flag(n, 41));
    s->plot_mean = all || (kor_flag(n, 45) && !kor_flag(n, 41));
    s->plot_no_lines = kor_flag(n, 47);
    s->plot_center = kor_flag(n, 46) || s->plot_no_lines;
    s->plot_cl = kor_flag(n, 48);
    s->plot_band = kor_flag(n, 49);
    s->plot_join = kor_flag(n, 50);
    s->plot_order = kor_flag(n, 51) ? 1 : kor_flag(n, 52) ? 2 : 0;
}

}  // namespace

int32_t kor_read_lsmeans_statements(KorFitContext* ctx, std::vector<KorLsmeansStatement>* out) {
    out->clear();
    const KorSetupState* st = ctx->setup;
    if (!st || !st->proc_node) return 0;
    for (const abi::StatementNode* n = st->proc_node; n; n = n->next) {
        if (!is_keyword(n, "LSMEANS")) continue;
        KorLsmeansStatement s;
        s.node = n;
        if (const auto* t = node_terms(st, n, kLsmEffects)) s.effects.assign(t->begin(), t->end());
        if (const auto* t = node_terms(st, n, kLsmSlices)) s.slices.assign(t->begin(), t->end());
        s.cl = kor_flag(n, kLsmFlagCl);
        s.show_coefficients = kor_flag(n, kLsmFlagE);
        s.corr = kor_flag(n, kLsmFlagCorr);
        s.cov = kor_flag(n, kLsmFlagCov);
        s.at_given = kor_flag(n, kLsmFlagAt);
        s.obs_margins = kor_flag(n, kLsmFlagObsMargins) || kor_flag(n, kLsmFlagByLevel);
        s.by_level = kor_flag(n, kLsmFlagByLevel);
        if (const abi::OptionSlot* o = kor_option(n, kLsmMarginsData)) {
            s.margins_data = o->present != 0;
            if (s.margins_data) s.margins_set = static_cast<HostDataSet*>(o->value.handle);
        }
        if (s.at_given) {
            s.at_names = ovr::lsmeans::options::slot_variable_names(st->data, n, kLsmAtVariables);
            s.at_values = slot_list(n, kLsmAtValues);
        }
        const std::vector<double> adjust = slot_list(n, kLsmAdjust);
        for (double a : adjust)
            if (a < 0) s.adjust = int32_t(-a);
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
        if (const abi::OptionSlot* o = kor_option(n, kLsmAlt))
            s.sidedness = o->value.number < 0 ? -1 : o->value.number > 0 ? 1 : 0;
        read_lsmeans_plots(n, &s);
        out->push_back(std::move(s));
    }
    return int32_t(out->size());
}
