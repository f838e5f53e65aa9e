// The statistics columns that the solution tables share (Estimate, the
// standard error, DF, tValue, Probt, with ORD Ordt, and with CL Alpha, Lower,
// Upper): their
// row buffers, bound once, refilled from a KorLComb after each row's statistics.
#pragma once

#include <cstdint>

#include "korvel/estimation/kor_lcomb.h"

struct KorTable;
struct KorTableWriter;

struct KorStatColumns {
    double estimate = 0, stderr_ = 0, df = 0, t = 0, p = 0, ordinate = 0, alpha = 0, lower = 0, upper = 0;
};

// Binds the columns; the standard error column's header message and name are
// the table's own (StdErr, StdErrPred).
void kor_add_stat_columns(KorTableWriter* w, KorTable* t, KorStatColumns* c, int32_t stderr_message,
                          const char* stderr_name, bool ordinates, bool limits);
// Copies the results of the record into the buffers.
void kor_fill_stat_columns(KorStatColumns* c, const KorLComb& r);

// The five columns of the ANOVA-type test (ANOVAF): numerator and
// denominator df, F, its p-value and its p-value with an infinite
// denominator df, bound to cells[0..4].
void kor_add_anova_columns(KorTableWriter* w, KorTable* t, double* cells);
// Copies those five results of the record into cells[0..4].
void kor_fill_anova_columns(double* cells, const KorLComb& r);
