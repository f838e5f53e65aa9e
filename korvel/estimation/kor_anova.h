// METHOD=TYPE1, TYPE2 and TYPE3: the variance components by the method of
// moments, and their analysis-of-variance table.
#pragma once

#include <cstdint>

struct KorFitContext;

// The variance components that equate each random effect's mean square with
// its expectation, from the driver's table of the group (row e: per effect
// the coefficient of its variance in E[SS_e] for TYPE1, in E[MS_e] for TYPE2
// and TYPE3, then SS_e): m values, the random effects' variances in the order
// of their structures, the residual mean square last. Writes the Type1,
// Type2 or Type3 table (sources, sums of squares, expected mean squares,
// error terms, F tests) unless an influence refit is running. Null without
// such a table; equations without a unique solution end the step with 1012.
const double* kor_anova_tables(KorFitContext* ctx, int32_t m);

// The coefficient of an expected mean square as six characters show it best
// ("5", "2.6667", "1E-7"), into out (at least 8 characters); its length.
int32_t kor_anova_coefficient_text(double value, char* out);
