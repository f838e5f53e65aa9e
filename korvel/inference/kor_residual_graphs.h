// Residual panels of a fitted BY group.
#pragma once

#include <cstdint>

struct KorFitContext;
struct KorPredictions;

// True when the PLOTS= requests ask for a graph of the variant (0 marginal,
// 1 conditional) and graphics are on.
bool kor_residual_graphs_wanted(const KorFitContext* ctx, int32_t variant);
// Draws the residual panels, box plots by level and grouped-data box plots
// the PLOTS= requests ask for in one variant from its predicted values and
// residuals; nothing without requests or graphics. Box plots by level that
// cannot have the host's tree say so (a warning) and stop.
void kor_residual_graphs(KorFitContext* ctx, int32_t variant, const KorPredictions& values);
