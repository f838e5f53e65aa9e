// Stable ordering of records by an 8-byte double key: the special missing values
// first (._, ., .A to .Z, then any other NaN or infinity), then numbers ascending.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace host::ext {

// A 64-bit key whose unsigned order is the order above (-0 and +0 equal).
uint64_t orderedKey(double value);

// The record indices in sorted order; equal keys keep their input order. With
// descending the whole order is reversed between different keys.
std::vector<uint32_t> sortedOrder(const char* records, int64_t count, int32_t length,
                                  int32_t keyOffset, bool descending);

// A record's key (complemented when descending) and its index.
struct SortEntry {
    uint64_t key;
    uint32_t index;
};

// The same order for one batch of records after another, in working space kept
// from batch to batch.
class RecordSorter {
  public:
    // The entries of the records in sorted order, valid until the next call.
    std::span<const SortEntry> sort(const char* records, int64_t count, int32_t length,
                                    int32_t keyOffset, bool descending);

  private:
    std::vector<SortEntry> a_, b_;
};

}  // namespace host::ext
