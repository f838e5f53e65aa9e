// Tests of the fixed effects of a KORVEL fit: the hypothesis rows of the
// Type 1, 2 and 3 tests of every MODEL effect, the effect ranks they give,
// the denominator degrees of freedom and the tables "Tests1" to "Tests3".
//
// Type 1 rows come from the forward reduction of X'V^-1X at the final
// covariance parameters, Type 2 and 3 rows from the effects library's
// hypothesis matrices over the same matrix swept with its dependencies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/effects/coef_rows.h"
#include "common/effects/hypothesis.h"

struct KorFitContext;

struct KorFixedTests {
    int32_t p = 0;            // columns of X
    int32_t effect_count = 0; // MODEL effects
    uint8_t wanted[3] = {0, 0, 0};   // tests of Type 1, 2, 3
    uint8_t coefs[3] = {0, 0, 0};    // coefficients of Type 1, 2, 3 (E1, E2, E3)
    uint8_t intercept_tested = 0;    // INTERCEPT
    uint8_t chisq = 0;               // CHISQ
    uint8_t lcomponents = 0;         // LCOMPONENTS
    ovr::effects::ModelDesc fixed_model;  // the MODEL effects alone, p columns
    std::vector<double> xvx;              // packed X'V^-1X
    std::vector<double> swept;            // X'V^-1X after the sweep of every pivot
    ovr::effects::DependencyRecord dependency;
    std::string pivot_text;               // '1' swept, '0' aliased, per column
    std::vector<ovr::effects::CoefRows> rows[3];  // per type, per effect
    std::vector<uint8_t> has_rows[3];
    std::vector<double> rank;    // per effect: rows of the last type built
    std::vector<double> dendf;   // per effect: -1 where the test computes it
    double between_df = 0, within_df = 0;
};

// Options of the MODEL statement that the tests read (INTERCEPT, CHISQ,
// LCOMPONENTS, DDF=) into the record and the fit context.
void kor_tests_read_options(KorFitContext* ctx, KorFixedTests* t);

// X'V^-1X at the final covariance parameters, from a pass over the subjects.
// Returns 0, or 1 when the rows or the factor of a V_i fail.
int32_t kor_tests_xvx(KorFitContext* ctx, std::vector<double>* xvx);

// Type 1 rows of every effect from the forward reduction of the packed
// p x p matrix a (a copy is reduced): one row per column of the effect whose
// pivot stays above `tolerance` times its first diagonal.
void kor_type1_rows(const ovr::effects::ModelDesc& md, const double* a, int32_t p, double tolerance,
                    std::vector<ovr::effects::CoefRows>* rows);

// The effect ranks and the hypothesis rows of the requested types (the steps
// before the fit-statistics tables). Returns 0, or 1 when there is no fit.
int32_t kor_tests_build(KorFitContext* ctx, KorFixedTests* t);

// The denominator df and the tests tables (after the fit-statistics tables).
int32_t kor_tests_tables(KorFitContext* ctx, KorFixedTests* t);
