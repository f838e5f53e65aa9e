// Crossproducts of a model's design with its responses, and the matrices that
// follow from them, asked for by type code and computed once per context.
#pragma once

#include <cstdint>
#include <vector>

#include "common/effects/design_context.h"
#include "common/effects/effect_messages.h"

namespace ovr::effects {

inline constexpr int32_t kMatCrossproducts = 0;
inline constexpr int32_t kMatSwept = 1;
inline constexpr int32_t kMatSolution = 2;
inline constexpr int32_t kMatFreeAll = 3;
inline constexpr int32_t kMatErrorSscp = 6;
inline constexpr int32_t kMatResponseSscp = 7;
inline constexpr int32_t kMatModelSscp = 8;
inline constexpr int32_t kMatStore = 10;
inline constexpr int32_t kMatDependencies = 12;
// Packed crossproducts beyond this many bytes are refused (98 percent of 2^31).
inline constexpr double kCrossproductByteLimit = 2104533974.06;
inline constexpr int32_t kMsgCrossproductsTooLarge = 405;

// Supplies the observations of a pass: next() loads one observation into the
// design context (effect cells included), writes its q responses and weight,
// and returns false at the end.
struct ObservationSource {
    void (*rewind)(void* context) = nullptr;
    bool (*next)(void* context, DesignContext& design, double* responses, double* weight) = nullptr;
    void* context = nullptr;
};

struct ModelInfoContext {
    DesignContext* design = nullptr;
    ObservationSource source;
    int32_t q = 0;  // responses after the p design columns
    int32_t p = 0;  // set by the crossproduct pass
    double tolerance = 1e-9;
    int64_t observations = 0;
    MessageSink messages;
    struct Node {
        int32_t type;
        std::vector<double> matrix;
    };
    std::vector<Node> cache;     // one node per type, in the order of first request
    std::vector<int32_t> pivot;  // pivot flags of the type-1 sweep
};

// Packed (p+q) order crossproducts of [X Y] with the weights.
std::vector<double> model_crossproducts(ModelInfoContext& ctx);

// The matrix of a type (see the constants); a pointer into the cached matrix,
// or null for type 3, for unknown types, and for a response index a outside
// 0 .. q-1 (types 2, 6, 7 and 8, after message 174/98).
double* model_matrix_by_type(ModelInfoContext& ctx, int32_t type, int32_t a,
                             std::vector<double>* stored = nullptr);

}  // namespace ovr::effects
