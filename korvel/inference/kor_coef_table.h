// The Coef table of a linear combination: one row per column of L (the
// fixed-effects columns, then the random-effects columns of every subject
// when the rows have a random part), one column per row of L.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct KorFitContext;

// `title_message` (catalogue 337) is followed by the label in the title;
// *counter counts the Coef tables of the step (the LMatrix column).
// lb holds k rows of p fixed coefficients; lr, when given, k rows of S x q
// random ones (subject blocks in order).
void kor_coef_table(KorFitContext* ctx, int32_t title_message, const std::string& label, int32_t k,
                    const std::vector<double>& lb, const std::vector<double>* lr, int32_t* counter);
