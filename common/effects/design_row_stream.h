// Design rows of a data pass into a buffer the stream owns: instead of clearing
// the whole row for every observation, the stream clears only the columns the
// previous row set. The rows are the same as design_row's.
#pragma once

#include <vector>

#include "common/effects/design_context.h"

namespace ovr::effects {

class DesignRowStream {
  public:
    explicit DesignRowStream(DesignContext& ctx);
    // The design row of the observation loaded in the context.
    const double* next();
    int32_t size() const { return int32_t(row_.size()); }

  private:
    DesignContext& ctx_;
    std::vector<double> row_;
    // Ranges [first, end) written by the previous row.
    std::vector<std::pair<int32_t, int32_t>> dirty_;
    bool single_column_ = false;  // full coding, no weight rows, no constructed variables
};

}  // namespace ovr::effects
