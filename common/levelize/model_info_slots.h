// The model-information callbacks of a levelization context: the
// crossproducts of the model's design with its responses and what follows
// from them, read through the context's own observations.
#pragma once

#include <cstdint>

#include "common/effects/model_info.h"
#include "common/levelize/level_context.h"

namespace ovr::levelize {

// The six routines in slot order (ModelInfoPart::callbacks).
using ModelMatrixFn = double* (*)(LevelContext* ctx);
using ModelLinearTestFn = int32_t (*)(LevelContext* ctx, const effects::LinearTestRequest* request, int32_t a,
                                      const char* letters, effects::LinearTestResult* out);
inline constexpr int kSlotCrossproducts = 0;
inline constexpr int kSlotCholesky = 1;
inline constexpr int kSlotSolution = 2;
inline constexpr int kSlotErrorSscp = 3;
inline constexpr int kSlotResponseSscp = 4;
inline constexpr int kSlotLinearTest = 5;

// Fills the six slots and makes the state they share (over the context's
// model, its responses and its weight). Returns 0.
int32_t install_model_info_callbacks(LevelContext* ctx);

// The matrix of a type (effects::model_matrix_by_type) of the context's
// model; null before the callbacks are installed.
double* model_matrix_by_type(LevelContext* ctx, int32_t type, int32_t a, const effects::ModelMatrixArgs& args = {});

// The state behind the slots (null before installation): its flags,
// tolerance floor and weight threshold may be set before the first request.
effects::ModelInfoContext* model_info_of(LevelContext* ctx);

}  // namespace ovr::levelize
