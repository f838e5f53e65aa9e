// The G, R and V matrix tables of a fitted BY group.
#pragma once

struct KorFitContext;

// Writes the G tables the RANDOM statements ask for and the R and V tables
// of the subjects the REPEATED and RANDOM display options name, at the final
// covariance parameters. Nothing without a completed fit or on the sparse
// road (its equations hold no per-subject V).
void kor_fit_matrix_tables(KorFitContext* ctx);
