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
        : file_(file), run_bytes_(run_bytes) {
        pending_.reserve(run_bytes);
    }
    // Appends one record; false when a full run could not be written.
    bool put(const void* record, size_t bytes) {
        const size_t at = pending_.size();
        pending_.resize(at + bytes);
        std::memcpy(pending_.data() + at, record, bytes);
        return pending_.size() < run_bytes_ || flush();
    }
    // Writes what is pending; false when the write failed.
    bool flush() {
        if (pending_.empty()) return true;
        const bool ok = hostUtilWrite(file_, pending_.data(), int64_t(pending_.size())) >= 0;
        pending_.clear();
        return ok;
    }

  private:
    HostUtilFile* file_;
    size_t run_bytes_;
    std::vector<char> pending_;
};

}  // namespace ovr::peltrax
