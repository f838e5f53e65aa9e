// Coefficient rows of CONTRAST, ESTIMATE and LSMESTIMATE entries over
// the design columns of a fitted model, and the estimability check of rows.
// The LS-means rows themselves come from the effects library
// (lsmeans_coef_rows); both are CoefRows records.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/effects/coef_rows.h"
#include "common/effects/design_context.h"
#include "common/effects/effect_messages.h"
#include "common/effects/model_desc.h"

namespace ovr::lsmeans {

using effects::CoefRows;
using effects::DesignContext;
using effects::EffectEntry;
using effects::EffectTerm;
using effects::MessageSink;
using effects::ModelDesc;

// Message numbers (catalogue 174 unless said otherwise).
inline constexpr int32_t kCatalogueChecks = 172;
inline constexpr int32_t kCatalogueEffects = 174;
inline constexpr int32_t kCatalogueLsmeans = 183;
inline constexpr int32_t kMsgTooFewBracketValues = 36;  // effect, numbers per bracket
inline constexpr int32_t kMsgExtraValues = 37;          // effect
inline constexpr int32_t kMsgPositionalPoint = 38;      // effect
inline constexpr int32_t kMsgLevelOutOfRange = 39;      // level, variable, levels
inline constexpr int32_t kMsgLevelNotWhole = 41;        // value
inline constexpr int32_t kMsgLagBracketValues = 80;     // effect, two variables
inline constexpr int32_t kMsgTooManyPositional = 236;   // catalogue 172: effect
inline constexpr int32_t kMsgContainingNotFilled = 300;  // catalogue 183

// One request for coefficient rows. Entry s takes the values
// value_ends[s-1] .. value_ends[s] (cumulative ends) and, in bracket form, the
// brackets bracket_ends[s-1] .. bracket_ends[s]; bracket j locates its point
// with the values up to bracket_value_ends[j] (cumulative over all values).
struct CoefRequest {
    int32_t nrows = 0;
    ModelDesc* model = nullptr;
    int32_t nentries = 0;
    std::vector<int32_t> effect_index;  // per entry (resolve_effect_terms)
    std::vector<int32_t> value_ends;    // per entry, cumulative
    std::vector<double> values;
    bool has_brackets = false;               // bracket_coefs present
    std::vector<double> bracket_coefs;       // one per bracket
    std::vector<int32_t> bracket_ends;       // per entry, cumulative
    std::vector<int32_t> row_ends;           // per row, cumulative; empty: one row
    std::vector<int32_t> bracket_value_ends; // per bracket, cumulative; empty: as read
    int32_t fill_containing = 0;
    DesignContext* design = nullptr;  // optional; made for the call when needed
};

// effect_index of every entry: the effect find_effect gives for its
// term (no member copies selected), -1 when none matches.
void resolve_effect_terms(CoefRequest& request, const std::vector<const EffectTerm*>& terms);

// The rows, or nothing after a failure (messages issued). The request's
// arrays are left as they came.
std::optional<CoefRows> build_coef_rows(CoefRequest& request, const MessageSink& messages);

// Values one bracket of the effect needs.
int32_t effect_coef_count(const ModelDesc& md, const EffectEntry& effect);

// Positional values the effect takes (its columns, times the members of each
// split group it belongs to).
int32_t effect_positional_count(const ModelDesc& md, const EffectEntry& effect);

// Fills one effect's coefficients from one entry. in_row set: out is a
// whole design row and the effect's own columns are written; clear: out holds
// the effect's columns only and every bracket is added to it. bracket_coefs
// null means positional form; bracket_counts null means each bracket advances
// by what it reads; per_bracket below 1 is effect_coef_count. 1 success, 0
// failure (messages issued).
int fill_effect_coefs(DesignContext& ctx, const EffectEntry& effect, const double* values,
                      int32_t nvalues, const double* bracket_coefs, const int32_t* bracket_counts,
                      int32_t nbrackets, int32_t per_bracket, int32_t effect_index, double* out,
                      int32_t in_row, const MessageSink& messages);

// Flags (1 per row) the rows that are not estimable under the estimability
// matrix H (ncols x ncols, row-major, read on and above the diagonal); a null H
// flags every row. Returns the number of flagged rows.
int32_t check_estimable(const CoefRows& rows, const double* H, double tolerance,
                        int32_t* flags);

}  // namespace ovr::lsmeans
