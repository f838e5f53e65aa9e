// The R and V matrix tables: R_i or V_i of one subject as the matrix, its
// inverse, its Cholesky factor, the inverse factor or the correlation matrix.
#pragma once

#include <cstdint>

#include "korvel/covariance/kor_cov_records.h"

namespace ovr::effects {
struct ModelDesc;
}

enum KorRvKind : std::int32_t {
    kRvMatrix = 0,
    kRvInverse = 1,
    kRvCholesky = 2,
    kRvInverseCholesky = 3,
    kRvCorrelation = 4,
};

// How the subjects of one table kind are labelled. Kept beside the fit
// context by the caller: `named` when a subject effect names the subjects
// (REPEATED SUBJECT= for R; the RANDOM SUBJECT= entry, or the single CLASS
// REPEATED SUBJECT= effect, for V); `continuous` when that effect has a
// continuous variable (labels "Subject %d"); otherwise its level texts, and
// no table for a subject beyond its `level_count` levels. For R without a
// SUBJECT= effect, `group_continuous` says that the GROUP= effect has a
// continuous variable.
struct KorCovRvLabel {
    const ovr::effects::ModelDesc* effects;
    std::int32_t effect;
    std::int32_t level_count;
    std::uint8_t named;
    std::uint8_t continuous;
    std::uint8_t group_continuous;
};

struct KorCovRvLabels {
    KorCovRvLabel r;
    KorCovRvLabel v;
    // The WEIGHT variable's name, for the title's weight note.
    const char* weight_name;
    std::int32_t weight_name_length;
};

// The labels in force (set by the caller before the tables are written).
KorCovRvLabels* kor_cov_rv_labels();

// The printed matrix T (packed, order n) of a kind from the caller's source.
void rv_matrix_transform(const KorFitContext* context, std::int32_t kind, const double* source,
                         std::int32_t n, double* T);

// Writes one table; see KorRvKind. is_r: 1 for an R table, 0 for V.
void rv_matrix_tables(KorFitContext* context, std::int32_t kind, std::int32_t subject,
                      std::int32_t position, std::int32_t n, std::int32_t is_r);
