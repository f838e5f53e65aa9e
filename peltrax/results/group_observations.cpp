/*
 * Walks a BY group's observations in data order by stepping two sources together: the levels
 * context, which advances for every observation, and the data work file, whose record counter
 * advances for the used ones. A walk starts with rewind(), which puts both back, and goes on with
 * next() until it returns false; failed() then separates an error from the end. One record buffer
 * serves all steps, so its contents last until the next one. The two free functions find the
 * shared subject effect and map observations to subjects.
 */
#include "peltrax/results/group_observations.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/effects/effect_term.h"
#include "common/effects/model_desc.h"
#include "common/host/abi/service_stubs.h"
#include "common/levelize/classify.h"
#include "common/levelize/level_context.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/subjects.h"
#include "peltrax/records/step_services.h"

namespace ovr::peltrax {

namespace lv = ovr::levelize;

GroupObservations::GroupObservations(PelFitContext* ctx, bool read_records)
    : ctx_(ctx), read_records_(read_records) {
    const GroupData* d = ctx->data;
    // At least one value is allocated, so record() has storage to point at even without group
    // data.
    record_.assign(size_t(d != nullptr ? std::max(d->record_values, 1) : 1), 0.0);
}

bool GroupObservations::rewind() {
    index_ = -1;
    used_index_ = 0;
    failed_ = false;
    lv::LevelContext* lc = ctx_->levels;
    if (lc == nullptr || lc->rewind(lc) != 0) {
        failed_ = true;
        return false;
    }
    return true;
}

bool GroupObservations::next(GroupObservation* o) {
    lv::LevelContext* lc = ctx_->levels;
    GroupData* d = ctx_->data;
    if (failed_ || lc == nullptr || !lc->nextObservation(lc)) return false;
    ++index_;
    *o = GroupObservation{};
    o->index = index_;
    // obs_status is read below obs_read entries, and an observation past them counts as unused.
    o->used = d != nullptr && d->obs_status != nullptr && index_ < d->obs_read &&
              (d->obs_status[index_] & kObsUsed) != 0;
    if (d == nullptr || !read_records_) return true;
    if (o->used) {
        // The file holds records for used observations alone: if observations 0 and 2 are used and
        // 1 is not, they read records 0 and 1.
        if (!read_data_record(ctx_, used_index_++, record_.data())) {
            failed_ = true;
            return false;
        }
        o->design_ok = true;
        o->response = record_[size_t(d->at_response)];
        if (d->at_trials >= 0) o->trials = record_[size_t(d->at_trials)];
        if (d->at_offset >= 0) o->offset = record_[size_t(d->at_offset)];
        return true;
    }
    // Outside the fit: its own design values. Without its offset its
    // linear predictor is unknown.
    o->response = std::numeric_limits<double>::quiet_NaN();
    if (!ctx_->levels_need_program) run_program_for_obs(ctx_);
    int32_t flags = lv::classify_observation(lc, nullptr, nullptr, nullptr);
    if (class_response_missing(ctx_, lc)) flags = missing_design_flags(ctx_, lc);
    o->design_ok = !(flags & (lv::kObsNotPlaced | lv::kObsEffectMissing)) && d->at_offset < 0;
    // Same layout as a file record: with 2 class and 3 continuous variables, levels fill slots 0
    // and 1 and values slots 2 to 4.
    for (int32_t c = 0; c < d->class_count; ++c) record_[size_t(c)] = lc->classIndex[size_t(c)];
    for (int32_t c = 0; c < d->cont_count; ++c) record_[size_t(d->class_count + c)] = lc->values[size_t(c)];
    return true;
}

SubjectKey subject_key(PelFitContext* ctx) {
    SubjectKey key;
    const effects::EffectTerm* t = common_subject(ctx);
    if (t == nullptr || ctx->model == nullptr) return key;
    key.name = t->name;
    for (const std::vector<int32_t>* list : {&t->cross_items, &t->nest_items})
        for (int32_t code : *list)
            if (code >= 0 && size_t(code) < ctx->model->class_vars.size()) key.class_positions.push_back(code);
    return key;
}

std::vector<int32_t> observation_subjects(const PelFitContext* ctx) {
    const GroupData* d = ctx->data;
    std::vector<int32_t> subject(size_t(d != nullptr ? std::max<int64_t>(d->obs_read, 0) : 0), -1);
    if (d == nullptr || d->index_file == nullptr || d->subject_rows == nullptr) return subject;
    const int32_t ints = d->index_record_ints;
    std::vector<int32_t> rec;
    for (int32_t s = 0; s < d->subject_count; ++s) {
        const int64_t n = d->subject_rows[s];
        // subject_rows is two runs of subject_count entries, row counts and then first rows: with
        // 3 subjects, subject 1 has its count at 1 and its first row at 4.
        const int64_t first = d->subject_rows[d->subject_count + s];
        if (n <= 0) continue;
        rec.assign(size_t(n) * ints, 0);
        if (hostUtilSeek(d->index_file, double(first) * 4.0 * ints) < 0 ||
            hostUtilRead(d->index_file, rec.data(), int64_t(4 * rec.size())) < 0)
            return std::vector<int32_t>(subject.size(), -1);
        for (int64_t k = 0; k < n; ++k) {
            // The third integer of an index record is the observation's number from 1, hence the
            // shift.
            const int64_t obs = int64_t(rec[size_t(k) * ints + 2]) - 1;
            if (obs >= 0 && obs < int64_t(subject.size())) subject[size_t(obs)] = s;
        }
    }
    // The observations outside the fit whose subject the pass knew.
    if (!subject.empty()) excluded_observation_subjects(ctx, subject.data());
    return subject;
}

}  // namespace ovr::peltrax
