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
inline constexpr int32_t kMatCholesky = 4;
inline constexpr int32_t kMatFactorInverse = 5;
inline constexpr int32_t kMatLinearTest = 9;
inline constexpr int32_t kMatErrorSscp = 6;
inline constexpr int32_t kMatResponseSscp = 7;
inline constexpr int32_t kMatModelSscp = 8;
inline constexpr int32_t kMatStore = 10;
inline constexpr int32_t kMatDependencies = 12;
// Packed crossproducts beyond this many bytes are refused (98 percent of 2^31).
inline constexpr double kCrossproductByteLimit = 2104533974.06;
inline constexpr int32_t kMsgCrossproductsTooLarge = 405;
// Status the step ends with when the crossproducts would be too large.
inline constexpr int32_t kCrossproductsTooLargeStatus = 1012;
// Relative pivot tolerance of the sweeps and factorizations.
inline constexpr double kModelPivotFactor = 1.110223024625157e-9;
// Flag bits of the context.
inline constexpr uint8_t kModelInfoSweepInPlace = 0x01;
inline constexpr uint8_t kModelInfoToleranceFloor = 0x02;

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
    // Bit 0: the type-1 sweep works on the cached crossproducts in place
    // (a later type-0 request computes them again); bit 1: pivot
    // tolerances are at least tolerance_floor.
    uint8_t flags = 0;
    double tolerance_floor = 0;
    // A weight at or below this counts as 0: the observation is not used.
    double weight_threshold = 0;
    int64_t observations = 0;
    MessageSink messages;
    // Ends the step with the status (the crossproducts too large); without
    // it the request only returns none.
    void (*end_step)(void* owner, int32_t status) = nullptr;
    void* owner = nullptr;
    struct Node {
        int32_t type;
        std::vector<double> matrix;
    };
    std::vector<Node> cache;     // one node per type, in the order of first request
    std::vector<int32_t> pivot;  // pivot flags of the type-1 sweep
};

// Packed (p+q) order crossproducts of [X Y] with the weights. With a
// column map in the design context a design column j goes to crossproduct
// column map[j] (negative: left out) and p is the largest entry plus 1.
std::vector<double> model_crossproducts(ModelInfoContext& ctx);

// A linear hypothesis: m rows of p coefficients.
struct LinearTestRequest {
    int32_t m = 0;
    const double* L = nullptr;
};

struct LinearTestResult {
    std::vector<double> hypothesis;  // 's': packed e x e quadratic form of the estimates in (L G L')^-
    int32_t rank = 0;                // 'd': rank of L G L'
    int32_t count = 0;               // 'e', 'v': the number of estimates
    std::vector<double> estimates;   // 'e': m x e, row j response i at j e + i
    std::vector<double> lgl;         // 'v': packed m x m L G L'
};

// L b for every response (a negative) or response a, with L G L' and its
// generalised inverse from the swept crossproducts; the letters choose what
// the result holds (see LinearTestResult).
LinearTestResult model_linear_test(ModelInfoContext& ctx, const LinearTestRequest& request, int32_t a,
                                   const char* letters);

struct ModelMatrixArgs {
    std::vector<double>* stored = nullptr;     // type 10: the matrix to store as type a
    const LinearTestRequest* request = nullptr;  // type 9
    int32_t response = -1;                     // type 9
    const char* letters = "";                  // type 9
    LinearTestResult* test = nullptr;          // type 9: the result
};

// The matrix of a type (see the constants); a pointer into the cached matrix,
// or null for type 3, for unknown types, and for a response index a outside
// 0 .. q-1 (types 2, 6, 7 and 8, after message 174/98). Type 9 fills
// args.test and returns its L G L' (not cached).
double* model_matrix_by_type(ModelInfoContext& ctx, int32_t type, int32_t a, const ModelMatrixArgs& args);
inline double* model_matrix_by_type(ModelInfoContext& ctx, int32_t type, int32_t a,
                                    std::vector<double>* stored = nullptr) {
    ModelMatrixArgs args;
    args.stored = stored;
    return model_matrix_by_type(ctx, type, a, args);
}

}  // namespace ovr::effects
