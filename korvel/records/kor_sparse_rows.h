// Under SPARSE the set-up keeps each observation's design row in compressed
// form (the non-zero columns only): a dense row per observation of a model
// with thousands of random-effect levels would not fit in memory. The rows
// live in the set-up's record (`sparse_row_start`, `sparse_row_index`,
// `sparse_row_value`); the sparse equations and the design rows of the
// output are formed from them.
#pragma once

#include <cstdint>
#include <vector>

struct KorSetupState;

namespace ovr::effects {
struct DesignContext;
}

// Writes effect e's design columns for the current observation at block (its
// combination_count columns; block cleared by the caller); full is work space.
void kor_effect_block(ovr::effects::DesignContext& design, int32_t e, double* block, std::vector<double>& full);

// The kept columns of an observation's design row in compressed form, built
// effect by effect: an effect coded by one column (full coding, no weight
// rows, no constructed variables) adds that column alone; any other effect
// is written into a work block of its own width and read back.
class KorSparseRowBuilder {
public:
    // entry_offset: per model effect its first kept column, -1 = not kept.
    KorSparseRowBuilder(const ovr::effects::DesignContext& design, const std::vector<int32_t>& entry_offset);
    // Appends the current observation's kept row to st (design_ok false: an
    // empty row).
    void keep(KorSetupState* st, ovr::effects::DesignContext& design, bool design_ok);
    // Position of the column holding exactly 1.0 among the last kept row's
    // columns [first, first + n), or -1.
    int32_t unit_position(const KorSetupState* st, int32_t first, int32_t n) const;

private:
    struct Kept {
        int32_t effect;
        int32_t offset;
        int32_t width;
        bool one_column;
    };
    std::vector<Kept> kept_;
    std::vector<double> block_, full_;
};

// Expands the kept row of observation i into `row` (length `length`).
void kor_sparse_expand_row(const KorSetupState* st, int32_t i, double* row, int32_t length);
// Observation i's kept design row (row_length values): the set-up's dense
// row, or the compressed one expanded into buffer.
const double* kor_kept_design_row(const KorSetupState* st, int32_t i, std::vector<double>& buffer);
