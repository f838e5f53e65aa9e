// Between-within degrees of freedom of a fit's fixed effects.
#include "peltrax/inference/betwithin_df.h"

#include <algorithm>
#include <vector>

#include "common/effects/betwithin_df.h"
#include "common/effects/containment.h"
#include "common/effects/model_desc.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/subjects.h"
#include "peltrax/inference/within_flags.h"
#include "peltrax/records/fit_context.h"

namespace ovr::peltrax {
namespace {

// Matches the callback shape the shared df code expects: data is the ModelDesc stored in
// containment_data, and a and b index its effects unchecked, in the same order as the rank and
// within arrays.
int32_t fixed_containment(void* data, int32_t a, int32_t b) {
    const auto* md = static_cast<const effects::ModelDesc*>(data);
    return effects::effect_containment(*md, md->effects[size_t(a)], md->effects[size_t(b)]);
}

// The only RANDOM statement is an R-side unstructured one: every effect then
// takes the between-subject df.
bool single_unstructured_r(const PelFitContext* ctx) {
    // Exactly one statement is required, so an unstructured R-side statement beside a second
    // RANDOM statement does not count.
    if (ctx->random_count != 1 || ctx->randoms == nullptr) return false;
    const RandomStatement& r = ctx->randoms[0];
    return r.residual && (r.cov_type == kCovUN || r.cov_type == kCovUNR);
}

}  // namespace

// The caller supplies effect_df with one slot per model effect; it is written only in the last
// loop, so a false return leaves it untouched.
bool betwithin_effect_df(PelFitContext* ctx, double residual_df, double* effect_df) {
    const effects::ModelDesc& md = *ctx->model;
    const int32_t E = int32_t(md.effects.size());
    GroupData* d = ctx->data;
    const int32_t p = d->q;
    const int32_t S = d->subject_count;
    const char* pivots = d->pivots;
    const bool subjects = d->subject_mode != kSubjectsNone && S > 0 && d->rows != nullptr;

    std::vector<int32_t> begin(static_cast<size_t>(E)), end(static_cast<size_t>(E));
    std::vector<double> rank(size_t(E), 0.0);
    for (int32_t e = 0; e < E; ++e) {
        const effects::EffectEntry& x = md.effects[size_t(e)];
        // Both ends are clamped to the p columns: first column 4 with 3 combinations and p = 6
        // gives columns 4 and 5, and an effect starting at or past p gets an empty range and rank
        // 0.
        begin[size_t(e)] = std::min(x.first_column, p);
        end[size_t(e)] = std::min(x.first_column + x.combination_count, p);
        for (int32_t c = begin[size_t(e)]; c < end[size_t(e)]; ++c)
            if (pivots == nullptr || pivots[c] == '1') rank[size_t(e)] += 1;
    }
    WithinFlags w;
    within_flags_begin(&w, begin, end, p, 0);
    if (subjects) {
        std::vector<double> row(size_t(std::max(p, 1)));
        for (int32_t s = 0; s < S; ++s) {
            if (load_subject(ctx, s, ctx->fixed_solution) != kLoadOk) return false;
            const SubjectRows* r = d->rows;
            if (r->design_width < p) return false;
            const int64_t n = r->subject_row_count;
            // An empty subject still makes a call with zero rows, because the end-of-subject and
            // end-of-data flags travel with the rows; if the last subject were skipped, the end of
            // the data would never be signalled.
            if (n == 0) within_flags_rows(&w, nullptr, 0, p, true, s + 1 == S, S);
            for (int64_t i = 0; i < n; ++i) {
                // Rows lie design_width apart, which may exceed p, so the stride uses the width
                // while only the first p values are copied.
                std::copy_n(r->subject_design + i * r->design_width, p, row.begin());
                within_flags_rows(&w, row.data(), 1, p, i + 1 == n, i + 1 == n && s + 1 == S, S);
            }
        }
    }
    std::vector<uint8_t> within(size_t(E), 0);
    for (int32_t e = 0; e < E; ++e) within[size_t(e)] = subjects && w.within[size_t(e)] ? 1 : 0;
    effects::BetWithinInput in;
    in.effect_count = E;
    in.within = within.data();
    // The input struct holds bare pointers, so w, within and rank must stay alive and unresized
    // until the last loop ends.
    in.within_count = w.working.data();
    in.rank = rank.data();
    in.between_count = subjects ? double(d->subjects_with_rows > 0 ? d->subjects_with_rows : S) : residual_df;
    in.residual_df = residual_df;
    in.containment = &fixed_containment;
    in.containment_data = const_cast<effects::ModelDesc*>(&md);
    effects::BetWithin bw;
    if (subjects) {
        effects::betwithin_terms(in, &bw);
    } else {
        bw.between_df = residual_df;
        bw.within_df = 0;
    }
    const bool single_un = single_unstructured_r(ctx);
    for (int32_t e = 0; e < E; ++e) {
        const double v = effects::betwithin_effect_df(in, bw, e, !md.effects[size_t(e)].cont_vars.empty(), single_un);
        // Negative df become 0, so -2 is stored as 0, while a NaN passes through because it
        // compares false.
        effect_df[e] = std::max(v, 0.0);
    }
    return true;
}

}  // namespace ovr::peltrax
