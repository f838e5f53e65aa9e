// The default observation callbacks of a levelization context: reading the
// input data set through the host's data-set service and delivering values by
// the letter protocol from two declared record layouts.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/levelize/level_context.h"

namespace ovr::levelize {

// Next observation: 1 while one is current, 0 at the end or without a data set.
int32_t read_next_observation(LevelContext* ctx);
// Next observation through the long request form (alternate reading).
int32_t read_next_observation_by_request(LevelContext* ctx);
// Back to the first observation of the BY group.
int32_t context_rewind(LevelContext* ctx);
int32_t context_rewind_request(LevelContext* ctx);
// Declares the formatted record (when asked and not open) and the plain record.
void open_observation_records(LevelContext* ctx, bool formatted);
// The letter protocol over the records: "z c u b y w f", one pointer per letter.
int32_t fetch_observation_values(LevelContext* ctx, const char* letters, ...);
// Installs the defaults above into the empty callback slots.
void install_default_callbacks(LevelContext* ctx);

struct FormatSet;
// While it lives, the threaded level-table build formats the CLASS values of
// the host data set that the default callbacks read: it prepares a format set
// with one reader per worker and installs the context's formatter over it (a
// worker takes the next free reader on its first value). Does nothing when
// threads are off, the context has a formatter, or the set cannot be made.
class HostClassFormatting {
  public:
    explicit HostClassFormatting(LevelContext* ctx);
    ~HostClassFormatting();
    HostClassFormatting(const HostClassFormatting&) = delete;
    HostClassFormatting& operator=(const HostClassFormatting&) = delete;

  private:
    LevelContext* ctx_;
    FormatSet* set_ = nullptr;
    uint64_t generation_ = 0;
    std::atomic<int32_t> nextReader_{0};
    static int32_t format(void* state, int32_t classIndex, double number, const char* bytes,
                          uint32_t length, char* out, int32_t width);
};

}  // namespace ovr::levelize
