// The model-information callbacks that the levelization installs: the
// crossproducts of the levelized design with the response and weight read
// through the context, and the matrices that follow, against sums by hand.
#include <cmath>

#include "common/levelize/levelize.h"
#include "common/levelize/model_info_slots.h"
#include "common/levelize/tests/harness.h"
#include "common/numeric/sweep_packed.h"

namespace ovr::levelize::testing {
namespace {

using numeric::packed_index;

TEST_F(LevelizeTest, ModelInformationSlotsReadTheLevelizedObservations) {
    // Intercept and G (2 levels), response Y, weight W; row 4 has weight 0
    // and row 5 a missing response: neither is used.
    const int32_t cg = data.addText("G", {"a", "b", "a", "b", "a", "b"}, 1);
    const int32_t cy = data.addNumeric("Y", {1, 2, 3, 5, 100, std::nan("")});
    const int32_t cw = data.addNumeric("W", {1, 2, 1, 1, 0, 1});
    classVar(cg);
    effect("Intercept", {});
    effect("G", {0});
    ModelVarEntry y, w;
    y.var = data.var(cy);
    w.var = data.var(cw);
    ctx.responses = &y;
    ctx.responseCount = 1;
    ctx.weights = &w;
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    for (void* slot : ctx.modelInfo.callbacks) EXPECT_NE(slot, nullptr);
    auto matrix = [&](int k) { return reinterpret_cast<ModelMatrixFn>(ctx.modelInfo.callbacks[k])(&ctx); };
    const double* M = matrix(kSlotCrossproducts);
    ASSERT_NE(M, nullptr);
    const effects::ModelInfoContext* info = model_info_of(&ctx);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->p, 3);
    EXPECT_EQ(info->observations, 4);
    // Weights 1, 2, 1, 1: sum 5; G=a rows 0, 2 (weight 2); G=b rows 1, 3 (3).
    EXPECT_EQ(M[packed_index(0, 0)], 5.0);
    EXPECT_EQ(M[packed_index(1, 1)], 2.0);
    EXPECT_EQ(M[packed_index(2, 2)], 3.0);
    EXPECT_EQ(M[packed_index(3, 0)], 1 + 4 + 3 + 5.0);        // sum w y
    EXPECT_EQ(M[packed_index(3, 3)], 1 + 8 + 9 + 25.0);       // sum w y^2
    // The weighted group means 2 and 3 are the fitted values: the error SS is
    // sum w (y - mean)^2 = 1 + 2*0.25... by group: a: (1-2)^2 + (3-2)^2 = 2;
    // b: 2*(2-3)^2 + (5-3)^2 = 6.
    const double* sse = matrix(kSlotErrorSscp);
    ASSERT_NE(sse, nullptr);
    EXPECT_NEAR(*sse, 8.0, 1e-12);
    const double* raw = matrix(kSlotResponseSscp);
    EXPECT_EQ(*raw, 43.0);
    const double* b = matrix(kSlotSolution);
    ASSERT_NE(b, nullptr);
    // Intercept + G: the last G column is aliased (not a pivot): a - b = -1.
    EXPECT_NEAR(b[0] + b[1], 2.0, 1e-12);
    EXPECT_NEAR(b[0] + b[2], 3.0, 1e-12);
    // The difference of the G levels through the linear-test slot.
    const double L[3] = {0, 1, -1};
    effects::LinearTestRequest req{1, L};
    effects::LinearTestResult res;
    auto test = reinterpret_cast<ModelLinearTestFn>(ctx.modelInfo.callbacks[kSlotLinearTest]);
    ASSERT_EQ(test(&ctx, &req, 0, "dse", &res), 0);
    EXPECT_EQ(res.rank, 1);
    ASSERT_EQ(res.estimates.size(), 1u);
    EXPECT_NEAR(res.estimates[0], -1.0, 1e-12);
    // Hypothesis SS: (-1)^2 / (1/2 + 1/3).
    EXPECT_NEAR(res.hypothesis[0], 1.0 / (0.5 + 1.0 / 3.0), 1e-12);
    EXPECT_NE(matrix(kSlotCholesky), nullptr);
    // Releasing the callables forgets them and their state.
    release_level_context(&ctx, kReleaseCallables);
    EXPECT_EQ(model_info_of(&ctx), nullptr);
}

}  // namespace
}  // namespace ovr::levelize::testing
