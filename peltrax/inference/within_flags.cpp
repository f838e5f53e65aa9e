// Within-subject flags of the fixed effects.
#include "peltrax/inference/within_flags.h"

#include <algorithm>

namespace ovr::peltrax {

// Scans the design rows of one subject after another, flagging effects whose columns change within
// a subject and counting nonzero reference columns. The reference row and first_row carry over
// between blocks, so a subject may arrive in pieces. Call this once, then within_flags_rows in
// subject order, with last_block set on each subject's final block.
void within_flags_begin(WithinFlags* w, const std::vector<int32_t>& begin, const std::vector<int32_t>& end,
                        int32_t p, int32_t skip_first) {
    w->begin = begin;
    w->end = end;
    w->skip_first = skip_first;
    w->within.assign(begin.size(), 0);
    w->working.assign(begin.size(), 0.0);
    w->reference.assign(static_cast<size_t>(p), 0.0);
    w->first_row = true;
}

void within_flags_rows(WithinFlags* w, const double* rows, int32_t n, int32_t p, bool last_block,
                       bool last_subject, int32_t subjects) {
    const size_t effects = w->begin.size();
    const size_t first_effect = w->skip_first ? 1 : 0;
    if (w->first_row && n > 0) {
        std::copy(rows, rows + p, w->reference.begin());
        w->first_row = false;
    }
    for (int32_t i = 0; i < n; ++i) {
        const double* x = rows + int64_t(i) * p;
        for (size_t e = first_effect; e < effects; ++e) {
            for (int32_t c = w->begin[e]; c < w->end[e]; ++c) {
                double& ref = w->reference[size_t(c)];
                // The comparison is exact, and a nonzero reference stays put even when a later row
                // holds zero.
                if (x[c] == ref) continue;
                w->within[e] = 1;
                // A zero reference takes the row's value, so that a later
                // row with the same value is not a change again.
                if (ref == 0.0) ref = x[c];
            }
        }
    }
    if (!last_block) return;
    if (n > 0) {
        for (size_t e = 0; e < effects; ++e) {
            if (e < first_effect) {
                w->working[e] += 1;
                continue;
            }
            // Reference {1, 0, 0} followed by rows {0, 1, 0} and {0, 0, 1} has become {1, 1, 1},
            // which adds 3.
            for (int32_t c = w->begin[e]; c < w->end[e]; ++c)
                if (w->reference[size_t(c)] != 0.0) w->working[e] += 1;
        }
    }
    w->first_row = true;
    // Subtraction waits for the last subject, since any subject may still set the flag.
    if (last_subject)
        for (size_t e = 0; e < effects; ++e)
            if (w->within[e]) w->working[e] -= subjects;
}

}  // namespace ovr::peltrax
