// A cursor over a host utility file of fixed-length records with one block buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/host/abi/host_abi.h"

struct RecordStream {
    HostUtilFile* file;  // null until the first flush creates it
    int32_t position;    // record at which the next read or write starts
    int32_t record_length;
    int32_t capacity;  // records the buffer holds
    int32_t count;     // records still to read in the current range
    int32_t pending;   // after a read: records read; before a flush: records to
                       // write, or minus the number of record pointers
    void* buffer;      // the block buffer, or an array of record pointers
};
static_assert(offsetof(RecordStream, file) == 0);
static_assert(offsetof(RecordStream, position) == 8);
static_assert(offsetof(RecordStream, pending) == 24);
static_assert(offsetof(RecordStream, buffer) == 32);

// Messages of catalogue 210: a block read (or its positioning) failed; a write (or
// its positioning) failed.
inline constexpr int32_t kMessageReadFailed = 8;
inline constexpr int32_t kMessageWriteFailed = 9;

// Reads min(count, capacity) records into the buffer at the current position and
// returns how many; 0 when there is nothing to read; -1 after message 210/8.
int32_t read_record_block(RecordStream* stream, void** pointers);
// Writes the pending records (or the records of the pointer list) at the current
// position, creating the file on first use; returns how many; -1 on failure.
int32_t flush_record_stream(RecordStream* stream);
// A new utility file for a stream, or null after the host's result was reported.
HostUtilFile* open_utility_stream();
