// The observations of a BY group as the output passes read them, in data
// order: for an observation the fit used, its record of the data work file;
// for one outside the fit, a record made from its own levels and values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovr::peltrax {

struct PelFitContext;

struct GroupObservation {
    int64_t index = -1;      // in the group, from 0
    bool used = false;       // the fit used it
    bool design_ok = false;  // the record gives its design rows
    double offset = 0;       // 0 without an offset
    double response = 0;     // as stored (events for events/trials); NaN when unused
    double trials = 1;       // 1 without trials
};

class GroupObservations {
public:
    // Without `read_records` only the observations' use is told (a group
    // without a fit has no records to read).
    explicit GroupObservations(PelFitContext* ctx, bool read_records = true);
    // Back to the group's first observation; false when it cannot be reread.
    bool rewind();
    // The next observation; false after the last one or when a record
    // cannot be read (failed() then tells).
    bool next(GroupObservation* o);
    bool failed() const { return failed_; }
    // The record of the last observation read (the data work file's layout).
    const double* record() const { return record_.data(); }

private:
    PelFitContext* ctx_;
    std::vector<double> record_;
    int64_t index_ = -1;
    int64_t used_index_ = 0;
    bool failed_ = false;
    bool read_records_ = true;
};

// The SUBJECT= effect the G-side RANDOM statements share: its name and its
// CLASS variables as positions among the fixed model's CLASS variables
// (those the data work-file records carry). No name: none.
struct SubjectKey {
    std::string name;
    std::vector<int32_t> class_positions;
};
SubjectKey subject_key(PelFitContext* ctx);

// The subject of each observation of the group (-1: none): of those the fit
// used from the subject index file, of the others from the
// excluded-observation file when the pass kept one.
std::vector<int32_t> observation_subjects(const PelFitContext* ctx);


}  // namespace ovr::peltrax
