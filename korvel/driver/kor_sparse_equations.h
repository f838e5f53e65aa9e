// The equations of the fixed and random effects of a whole BY group in sparse
// form, for fits with large crossed random effects (PROC SPARSE): the lower
// triangle of [X Z y]'W[X Z y] in the matrix library's symmetric storage, its
// fill-reducing order (random columns by minimum degree, then the fixed
// columns, the response last) and the pattern of its Cholesky factor.
//
// Under SPARSE the set-up keeps each observation's design row in compressed
// form (the non-zero columns only): a dense row per observation of a model
// with thousands of random-effect levels would not fit in memory.
#pragma once

#include <cstdint>
#include <vector>

struct KorFitContext;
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

// True when the group's model can take the sparse road: no SUBJECT= effects
// shared by the RANDOM statements, no REPEATED structure, and variance
// components only on the G side.
bool kor_sparse_road_possible(const KorFitContext* ctx);

// After the data pass: the [X y] totals, the response mean and the sum of log
// weights (as the dense road forms them), the sparse equations, their order
// and the factor pattern. Fills sparse_index (input pattern), sparse_values,
// sparse_nnz, sparse_work (order, position), sparse_perm (factor pattern) and
// sparse_factor_size. 0, or a step status.
int32_t kor_sparse_equations(KorFitContext* ctx);

// Rank counts of the containment degrees of freedom from the sparse equations:
// the columns of [X Z] taken in order (X, then Z as column_effect names the
// effect of each of its columns), rank_of[e] += the columns of effect e that
// raise the rank of the columns before them, each tested against tolerance
// times its diagonal; total_rank = rank [X Z]. 0, or 1 without equations.
int32_t kor_sparse_rank_counts(KorFitContext* ctx, const int32_t* column_effect, double tolerance,
                               double* rank_of, int64_t* total_rank);
