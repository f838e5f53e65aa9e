// Sequential records of a work file written in runs: the records gather in
// memory and go to the file in one write per run, so a pass over many
// observations makes a few large writes rather than one per record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/host/abi/service_stubs.h"

namespace ovr::peltrax {

class WorkRunWriter {
  public:
    // Records go to `file` from its current position on; a run is written
    // once it holds `run_bytes` or more.
    explicit WorkRunWriter(HostUtilFile* file, size_t run_bytes = size_t(1) << 20)
        : file_(file), run_bytes_(run_bytes), pending_(run_bytes) {}
    // Appends one record; false when a full run could not be written.
    bool put(const void* record, size_t bytes) {
        if (used_ + bytes > pending_.size()) pending_.resize(used_ + bytes);
        std::memcpy(pending_.data() + used_, record, bytes);
        used_ += bytes;
        return used_ < run_bytes_ || flush();
    }
    // Writes what is pending; false when the write failed.
    bool flush() {
        if (used_ == 0) return true;
        const bool ok = hostUtilWrite(file_, pending_.data(), int64_t(used_)) >= 0;
        used_ = 0;
        return ok;
    }

  private:
    HostUtilFile* file_;
    size_t run_bytes_;
    std::vector<char> pending_;  // the run's room; used_ bytes of it pending
    size_t used_ = 0;
};

}  // namespace ovr::peltrax
