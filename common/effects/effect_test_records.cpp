/*
 * Holds one copy of the crossproduct matrix for all effects with constructed variables and uses it
 * to test whether the columns of one effect lie in the space of another's.
 * attach_effect_test_records makes the copy and flags the effects, of hands out the record for a
 * flagged effect, and effect_span_test works from it. Before attaching and after release there is
 * no record, and the test then answers kSetUnrelated.
 */
#include "common/effects/effect_test_records.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "common/effects/effect_lookup.h"
#include "common/effects/hypothesis.h"
#include "common/numeric/sweep_packed.h"
#include "common/numeric/sweep_service.h"

namespace ovr::effects {

const EffectTestInfo* EffectTestRecords::of(const ModelDesc& md, const EffectEntry& e) const {
    if (!shared || md.effects.empty()) return nullptr;
    const EffectEntry* base = md.effects.data();
    // The index comes from the address, so e must be an element of md.effects itself; a copy of an
    // entry gets no record.
    if (&e < base || &e >= base + md.effects.size()) return nullptr;
    const std::size_t i = std::size_t(&e - base);
    return i < attached.size() && attached[i] ? shared.get() : nullptr;
}

int attach_effect_test_records(const ModelDesc& md, const double* S, int32_t n,
                               EffectTestRecords& records) {
    if (n <= 0 || S == nullptr) return 1;
    try {
        records.attached.resize(md.effects.size(), 0);
        for (std::size_t i = 0; i < md.effects.size(); ++i) {
            if (md.effects[i].construct_refs.empty() || records.attached[i]) continue;
            // Copied when the first effect needs it. A record already present is kept, so another
            // S takes effect only after a release.
            if (!records.shared) {
                auto info = std::make_unique<EffectTestInfo>();
                const std::size_t size = std::size_t(n) * (std::size_t(n) + 1) / 2;
                info->crossproducts.assign(S, S + size);
                info->order = n;
                records.shared = std::move(info);
            }
            records.attached[i] = 1;
        }
    } catch (const std::bad_alloc&) {
        return 1;
    }
    return 0;
}

void release_effect_test_records(EffectTestRecords& records) {
    records.shared.reset();
    // Pointers handed out by of are invalid from here on; the flags keep their length and are
    // cleared.
    records.attached.assign(records.attached.size(), 0);
}

int effect_span_test(const EffectEntry& X, const EffectEntry& Y, const EffectTestInfo* record) {
    if (record == nullptr) return kSetUnrelated;
    const int32_t nX = X.combination_count, nY = Y.combination_count;
    const int32_t a = nX + nY;
    const int64_t n = record->order;
    // Columns outside the crossproduct matrix cannot be tested.
    if (nX < 0 || nY < 0 || X.first_column < 0 || Y.first_column < 0 ||
        X.first_column + int64_t(nX) > n || Y.first_column + int64_t(nY) > n)
        return kSetUnrelated;
    // Lines up the columns of X, then those of Y: with nX = 2, X starting at 5 and Y at 9,
    // positions 0, 1, 2 are columns 5, 6, 9.
    auto column = [&](int32_t k) {
        return k < nX ? X.first_column + k : Y.first_column + (k - nX);
    };
    std::vector<double> M(std::size_t(a) * (std::size_t(a) + 1) / 2);
    for (int32_t r = 0; r < a; ++r)
        for (int32_t c = 0; c <= r; ++c) {
            // Only the lower triangle is stored, so the indices swap when Y comes before X in the
            // model.
            const int64_t i = column(r), j = column(c);
            M[std::size_t(numeric::packed_index(r, c))] = record->crossproducts[std::size_t(
                i >= j ? numeric::packed_index(i, j) : numeric::packed_index(j, i))];
        }
    std::string mask(std::size_t(a), numeric::kPivotUnswept);
    std::vector<double> g(static_cast<std::size_t>(a)), work(static_cast<std::size_t>(a));
    // Saved now because the sweeps overwrite the diagonal.
    for (int32_t k = 0; k < a; ++k) g[std::size_t(k)] = M[std::size_t(numeric::packed_index(k, k))];
    const numeric::PackedSweepFn sweep = numeric::packed_sweep_service();
    for (int32_t k = 0; k < a; ++k) {
        const double d = M[std::size_t(numeric::packed_index(k, k))];
        // Relative to the column's own sum of squares, and never below what
        // rounding leaves of a column rebuilt from large coefficients (a
        // basis tied down at a few values): the fit's rule for its pivots.
        const double gk = std::fabs(g[std::size_t(k)]);
        // A sum of squares of 1000 gives a relative part of about 1.11e-6.
        const double tol = std::max(gk > kSpanTolerance ? gk * kSpanTolerance : kSpanTolerance,
                                    aliased_residual_bound(M.data(), k, mask.data(), g.data(), a));
        // Sweeping X leaves in each diagonal of Y its residual sum of squares. For y = 2x with x'x
        // = 4 that is 16 - 8 * 8 / 4 = 0, so y lies in the space. Columns of Y are never swept, so
        // each is judged against X alone.
        if (k < nX)
            sweep(M.data(), k, a, mask.data(), work.data(), tol);
        else if (!(std::fabs(d) <= tol))  // NaN: not in the space
            return kSetUnrelated;
    }
    return nX == nY ? kSetEqual : kSetContains;
}

}  // namespace ovr::effects
