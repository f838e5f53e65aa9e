// Reading the matrices of the structures' input data sets (GDATA=, LDATA=):
// variables found under either of two names, required numeric, and the
// LDATA= coefficient matrices of the LIN structures.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"

struct KorFitContext;

// Variable number of the first of the two names the data set has, or 0.
std::int32_t kor_cov_find_variable(HostDataSet* ds, const char* a, const char* b);

// Stops the step with 337/140 (naming the variable and `option`) when the
// variable is not numeric.
void kor_cov_require_numeric(HostDataSet* ds, std::int32_t number, const char* option);

// The variables Col1 .. Colm (or _Col1 .. _Colm) into columns; an absent
// one stops the step with 337/missing_message (its argument m), a
// character one with 337/140.
void kor_cov_find_columns(HostDataSet* ds, std::int32_t m, std::int32_t* columns, const char* option,
                          std::int32_t missing_message);

// The q coefficient matrices of order n of an LDATA= data set: packed,
// matrix k at k n(n+1)/2, from the group's pool and zero-filled (elements the
// data set does not give are 0). The records carry Parm and Row, then Col
// with Value or Col1 .. Coln (only the first Row of them are read); a record
// whose Parm, Row or Col lies outside its range is passed over. A missing
// value in a record that is used issues 337/155 and sets *error: the
// matrices are returned as far as they were filled. Absent or character
// variables, a data set that cannot be read and sizes beyond the counts end
// the step.
double* kor_read_ldata_matrices(KorFitContext* ctx, HostDataSet* ds, std::int32_t n, std::int32_t q,
                                std::int32_t* error);

// The first `count` values of the variable Estimate (or _Estimate_) of an
// input data set, in record order, into values; `label` names the data set
// in the messages ("BDATA="). An absent Estimate (337/151), a character one
// (140), a data set that cannot be read (152), a missing value (155) and
// fewer records than `count` (154) end the step.
void kor_read_estimate_column(KorFitContext* ctx, HostDataSet* ds, const char* label, std::int32_t count,
                              double* values);
