// Whether each fixed effect varies within the subjects, and the per-effect
// working counts of the between-within degrees of freedom: the nonzero
// columns of each subject's reference row, less the number of subjects for
// the effects that vary within them.
#pragma once

#include <cstdint>
#include <vector>

namespace ovr::peltrax {

struct WithinFlags {
    std::vector<int32_t> begin, end;  // columns of each effect: [begin, end)
    int32_t skip_first = 0;           // the intercepts of an ordinal model
    std::vector<int32_t> within;      // per effect: varies within a subject
    std::vector<double> working;      // per effect
    std::vector<double> reference;    // the subject's reference row (p)
    bool first_row = true;
};

// Prepares the record for the effects' column ranges over p columns.
void within_flags_begin(WithinFlags* w, const std::vector<int32_t>& begin, const std::vector<int32_t>& end,
                        int32_t p, int32_t skip_first);

// The n rows (p values each) of one block of a subject; `last_block` closes
// the subject, `last_subject` with it the pass over `subjects` subjects.
void within_flags_rows(WithinFlags* w, const double* rows, int32_t n, int32_t p, bool last_block,
                       bool last_subject, int32_t subjects);

}  // namespace ovr::peltrax
