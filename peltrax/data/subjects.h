// Subjects of the data pass: which observations make one subject, the
// subject index work file in subject order, and the subject sizes.
#pragma once

#include <cstdint>

#include "peltrax/data/data_pass.h"

namespace ovr::effects {
struct EffectEntry;
struct EffectTerm;
}

namespace ovr::peltrax {

// How the subjects are found.
enum SubjectMode : int32_t {
    kSubjectsNone = 1,        // the whole group is one subject
    kSubjectsInputOrder = 2,  // changes of a value in input order
    kSubjectsBlocks = 3,      // one subject of blocks, a block per combination of CLASS levels
    kSubjectsTree = 4,        // a subject per combination of CLASS levels
};

// The SUBJECT= effect the subjects are made of: the one every RANDOM
// statement names, or, when the others' effects of CLASS variables nest in
// one of them (block and plot(block)), that one; null otherwise.
const effects::EffectTerm* common_subject(PelFitContext* ctx);

// The SUBJECT= effect of the R-side statements when the group is one
// subject made of their blocks: no SUBJECT= effect is common to the RANDOM
// statements, a G-side statement exists, and every R-side statement that
// names a SUBJECT= effect names this one, made of CLASS variables only
// (random herd together with random _residual_ / subject=id). Null
// otherwise.
const effects::EffectTerm* block_subject(PelFitContext* ctx);

// Decides the mode from the SUBJECT= effect the RANDOM statements share and
// prepares the pass (the subject tree in tree mode).
void subjects_begin(PelFitContext* ctx, GroupData* d);
// The subject of observation i (used index `used` if the fit uses it):
// false when its subject is unknown.
bool subject_observation(PelFitContext* ctx, GroupData* d, int64_t i, int64_t used);
// After the pass: the index records in subject order and the subject sizes,
// with sub-subjects their blocks and tree. 0, 1 when the sub-subject tree
// cannot be built, or 6 when a work file fails.
int32_t subjects_finish(PelFitContext* ctx, GroupData* d);
// Destroys the group's sub-subject tree (when it has one).
void release_subsubjects(GroupData* d);
// Whether the pass keeps the subjects of the observations outside the fit
// ("UTSGD"): the step has an OUTPUT statement or names a design data set.
bool excluded_file_wanted(const PelFitContext* ctx);
// The subject (from 0) of every observation outside the fit whose subject is
// known, from the excluded-observation file, into `subject` (one entry per
// observation read; the others are left as they are). False when the group
// has no such file or it cannot be read.
bool excluded_observation_subjects(const PelFitContext* ctx, int32_t* subject);
// Destroys the tree and the pass's pool (every road out of the pass).
void subjects_release(GroupData* d);

// The previous value and level of a subject effect before its first
// observation: the first value always counts.
inline constexpr double kNoPreviousValue = 1.7976931348623157e308;

// The change rule of subject effect i, a value x with CLASS level `level`: a
// different level, or at the same level a value moved by more than the
// tolerance, is a new value; counts[i] then grows by 1 and previous[2i],
// previous[2i + 1] take the value and the level. `previous` holds a value
// and a level per effect, starting at kNoPreviousValue and -1. True when
// the value is new.
bool count_value_change(int32_t i, double x, int32_t level, int32_t* counts, double* previous, double tolerance);

// The position of a combination of CLASS levels among an effect's levels:
// 0 when the effect has no CLASS variable, -1 when it has no table of level
// combinations, else the row of the table equal to the levels of the
// effect's variables in `levels` (indexed like the fit's CLASS variables),
// or the effect's level count when no row is equal.
int32_t effect_level_position(const effects::EffectEntry& effect, const int32_t* levels);

}  // namespace ovr::peltrax
