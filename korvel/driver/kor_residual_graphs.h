// Residual panels of a fitted BY group.
#pragma once

#include <cstdint>

struct KorFitContext;

// Draws the residual panels the PLOTS= requests ask for in one variant
// (0 marginal, 1 conditional); nothing without requests or graphics.
void kor_residual_graphs(KorFitContext* ctx, int32_t variant);
