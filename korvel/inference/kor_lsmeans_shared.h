// What the LS-means statements share with LSMESTIMATE: the statistics of one
// row of L, the LS-means factor of each effect, and the multiplicity
// adjustment through the shared adjustment routine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/host/abi/lsmeans_sim_extension.h"
#include "korvel/estimation/kor_lcomb.h"
#include "korvel/inference/kor_lcomb_setup.h"

namespace ovr::abi {
struct StatementNode;
}
struct KorFitContext;
struct KorTable;
struct KorTableWriter;

// One row of the t tests of LS-means, their differences and LSMESTIMATE.
struct KorLsmRow {
    double estimate = 0, stderr_ = 0, df = 0, t = 0, p = 0, ordinate = 0, alpha = 0, lower = 0, upper = 0;
};

// The sides of the t tests a table shows, one bit per sidedness (-1, 0, 1).
struct KorLsmSides {
    uint8_t bits = 0;
    void add(int32_t sidedness) { bits = uint8_t(bits | (1u << (sidedness + 1))); }
    bool mixed() const { return bits != 0 && (bits & (bits - 1)) != 0; }
    // The header of Probt: "p Value" beside a Tails column when the tests
    // differ in their sides, else that of their one alternative.
    int32_t probt_message() const;
};

// The cells of an adjustment: its name (12 characters), Adjp and the
// adjusted limits.
struct KorLsmAdjustCells {
    char* name = nullptr;
    double *p = nullptr, *lower = nullptr, *upper = nullptr;
};

// Estimate to Probt, with Tails before Probt when the sides differ; the
// adjustment's columns (with `adjust`); the t density at the statistic under
// ORD; and the limits, adjusted ones with an adjustment.
void kor_lsm_add_row_columns(KorTableWriter* w, KorTable* t, KorLsmRow* row, bool limits, const KorLsmSides& sides,
                             char* tails, bool ordinates, const KorLsmAdjustCells* adjust);
// The row's cells from the statistics; limits only for rows that asked for
// them, the others' cells missing.
void kor_lsm_fill_row(KorLsmRow* row, const KorLComb& r);
void kor_lsm_missing_row(KorLsmRow* row);
// The adjustment's cells of comparison i: its adjusted p-value and, with
// limits, estimate -+ the adjusted critical value times the standard error
// (on the test's own side only for a one-sided test); missing without an
// adjustment (rq null).
void kor_lsm_fill_adjusted(const KorLComb& r, bool limits, int32_t sides, const SimRequest* rq, size_t i,
                           const KorLsmAdjustCells& cells);

// The single-row statistics of a row of L (p columns), limits when asked.
void kor_lsm_row_statistics(KorLCombSetup& su, const double* l, double ddf, bool method, bool limits, double alpha,
                            int32_t sidedness, KorLComb* r);

// The LS-means factor of each MODEL effect: 1, or the mean over the used
// observations of an effect with continuous variables.
std::vector<double> kor_lsm_effect_factors(KorFitContext* ctx, const ovr::effects::ModelDesc& md);

// Adjusts `count` comparisons of kind `kind` among the n estimates (their
// rows l, n x p, and packed covariance) by the ADJUST= code of the grammar;
// the Adjustment text goes into `name` (12 characters). True when every
// comparison has its adjusted p-value in rq.
bool kor_lsm_adjust(KorFitContext* ctx, const ovr::abi::StatementNode* node, int32_t adjust, int32_t kind,
                    int32_t control, int32_t n, const double* l, int32_t p, const std::vector<double>& cov,
                    std::vector<double>& est, double ddf, double alpha, size_t count, SimRequest* rq, char* name);

// LSMESTIMATE statements after a fit: the LSMEstimates table. Returns 0.
int32_t kor_lsmestimate(KorFitContext* ctx);
