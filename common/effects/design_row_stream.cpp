/*
 * Keeps one row buffer across observations and, under plain full coding, writes at most one entry
 * per effect from md.effect_work, while other models go through design_row; each call overwrites
 * the row returned before.
 */
#include "common/effects/design_row_stream.h"

#include <algorithm>

#include "common/effects/design_row.h"

namespace ovr::effects {

DesignRowStream::DesignRowStream(DesignContext& ctx)
    : ctx_(ctx), row_(std::size_t(ctx.md->column_count), 0.0) {
    single_column_ = !ctx.md->reduced() && ctx.md->constructs.empty();
}

const double* DesignRowStream::next() {
    ModelDesc& md = *ctx_.md;
    for (const auto& [first, end] : dirty_)
        std::fill(row_.begin() + first, row_.begin() + end, 0.0);
    dirty_.clear();
    if (!single_column_ || !ctx_.weight_rows.empty()) {
        design_row(ctx_, nullptr, nullptr, row_.data());
        // Marks the whole row, so that the single-column path still starts from zeros if the
        // weight rows are removed from the context between calls.
        dirty_.emplace_back(0, int32_t(row_.size()));
        return row_.data();
    }
    // Full coding: one column per effect, at its combination's position.
    for (std::size_t e = 0; e < md.effects.size(); ++e) {
        const EffectEntry& ef = md.effects[e];
        const int32_t p = md.effect_work[e].position;
        if (p < 0 || p >= std::max(1, ef.class_combinations)) continue;
        const int32_t col = ef.first_column + p;
        row_[std::size_t(col)] = md.effect_work[e].value;
        dirty_.emplace_back(col, col + 1);
    }
    return row_.data();
}

}  // namespace ovr::effects
