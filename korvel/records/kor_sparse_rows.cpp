// The set-up's compressed design rows; see kor_sparse_rows.h.
#include "korvel/records/kor_sparse_rows.h"

#include <algorithm>
#include <vector>

#include "common/effects/design_row.h"
#include "korvel/records/kor_setup_state.h"

namespace fx = ovr::effects;

namespace {

// Appends the non-zero values of block[0, n) as columns offset + c.
void keep_nonzero(KorSetupState* st, const double* block, int32_t n, int32_t offset) {
    // Zero is tested exactly, so a tiny non-zero value stays. Block {0, 2.5, 0, 1} at offset 10
    // adds column 11 with 2.5 and column 13 with 1.
    for (int32_t c = 0; c < n; ++c) {
        if (block[c] == 0.0) continue;
        st->sparse_row_index.push_back(offset + c);
        st->sparse_row_value.push_back(block[c]);
    }
}

}  // namespace

void kor_effect_block(fx::DesignContext& design, int32_t e, double* block, std::vector<double>& full) {
    const fx::ModelDesc& md = *design.md;
    const fx::EffectEntry& ef = md.effects[size_t(e)];
    if (ef.construct_refs.empty()) {
        fx::effect_columns(design, e, block);
        return;
    }
    // With constructed variables the row is built as wide as the whole model and this effect's
    // slice is copied out. It is cleared on each call because full still holds what the previous
    // call left.
    full.assign(size_t(md.column_count), 0.0);
    fx::effect_row_block(design, e, full.data());
    std::copy(full.begin() + ef.first_column, full.begin() + ef.first_column + ef.combination_count, block);
}

KorSparseRowBuilder::KorSparseRowBuilder(const fx::DesignContext& design, const std::vector<int32_t>& entry_offset) {
    const fx::ModelDesc& md = *design.md;
    int32_t widest = 0;
    for (size_t e = 0; e < entry_offset.size(); ++e) {
        if (entry_offset[e] < 0) continue;
        const fx::EffectEntry& ef = md.effects[e];
        // An effect takes the short path only when a single position and value describe it. The
        // others share one work block, sized below for the widest of them.
        const bool one = ef.construct_refs.empty() && !md.reduced() && design.weight_rows.empty();
        kept_.push_back({int32_t(e), entry_offset[e], ef.combination_count, one});
        if (!one) widest = std::max({widest, ef.combination_count, ef.class_combinations, 1});
    }
    // Columns in ascending order: effects by their first kept column.
    std::sort(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) { return a.offset < b.offset; });
    block_.assign(size_t(widest), 0.0);
}

// Must run once per observation, in observation order, because row i is found only by its place in
// sparse_row_start. Rows of 3, 0 and 2 non-zeros give the starts 0, 3, 3, 5.
void KorSparseRowBuilder::keep(KorSetupState* st, fx::DesignContext& design, bool design_ok) {
    if (st->sparse_row_start.empty()) st->sparse_row_start.push_back(0);
    const fx::ModelDesc& md = *design.md;
    for (const Kept& k : kept_) {
        // A rejected row adds no columns but still gets its closing start below, so later
        // observations keep their index.
        if (!design_ok) break;
        const fx::EffectEntry& ef = md.effects[size_t(k.effect)];
        if (k.one_column) {
            // As the effects layer writes it: the value at the combination's
            // position, nothing when the position is outside the block.
            const int32_t p = md.effect_work[size_t(k.effect)].position;
            const double v = md.effect_work[size_t(k.effect)].value;
            if (p < 0 || p >= std::max(1, ef.class_combinations) || p >= k.width || v == 0.0) continue;
            st->sparse_row_index.push_back(k.offset + p);
            st->sparse_row_value.push_back(v);
            continue;
        }
        double* block = block_.data();
        std::fill(block_.begin(), block_.end(), 0.0);
        kor_effect_block(design, k.effect, block, full_);
        keep_nonzero(st, block, k.width, k.offset);
    }
    st->sparse_row_start.push_back(int64_t(st->sparse_row_index.size()));
}

// The last row lies between the final two starts, so at least one keep must have come before. With
// first 4 and n 3, a 1.0 in column 6 gives 2.
int32_t KorSparseRowBuilder::unit_position(const KorSetupState* st, int32_t first, int32_t n) const {
    const size_t i = st->sparse_row_start.size() - 2;
    for (int64_t k = st->sparse_row_start[i]; k < st->sparse_row_start[i + 1]; ++k) {
        const int32_t c = st->sparse_row_index[size_t(k)];
        if (c >= first && c < first + n && st->sparse_row_value[size_t(k)] == 1.0) return c - first;
    }
    return -1;
}

void kor_sparse_expand_row(const KorSetupState* st, int32_t i, double* row, int32_t length) {
    std::fill(row, row + length, 0.0);
    for (int64_t k = st->sparse_row_start[size_t(i)]; k < st->sparse_row_start[size_t(i) + 1]; ++k)
        row[st->sparse_row_index[size_t(k)]] = st->sparse_row_value[size_t(k)];
}

// An empty sparse_row_start means dense storage. The result points either into st or into buffer,
// so reusing buffer for another observation overwrites an expanded row returned earlier.
const double* kor_kept_design_row(const KorSetupState* st, int32_t i, std::vector<double>& buffer) {
    if (st->sparse_row_start.empty()) return st->rows.data() + int64_t(i) * st->row_length;
    buffer.resize(size_t(std::max(st->row_length, 1)));
    kor_sparse_expand_row(st, i, buffer.data(), st->row_length);
    return buffer.data();
}
