/*
 * Lets the effects library compute model matrices and linear tests from a levelization context's
 * own observations. Installation builds one shared state, which links the context, the design and
 * the library's request record, and fills the callback slots. A request through a slot finds that
 * state again and hands it to the library, which can reach the data through the rewind and
 * next-observation functions given as its source. Before installation, matrix requests give null
 * and the linear test returns 1.
 */
#include "common/levelize/model_info_slots.h"

#include <algorithm>
#include <memory>

#include "common/effects/design_context.h"

namespace ovr::levelize {

// The parts point at each other: info holds the address of design and, as its source, the address
// of the whole state. It must therefore stay where it was created. ctx is a plain back pointer, so
// the context must not move either while its state is in use.
struct ModelInfoState {
    effects::DesignContext design;
    effects::ModelInfoContext info;
    LevelContext* ctx = nullptr;
};

namespace {

ModelInfoState* state_of(LevelContext* ctx) {
    return ctx != nullptr ? static_cast<ModelInfoState*>(ctx->modelInfo.state.get()) : nullptr;
}

void rewind_source(void* s) {
    LevelContext* ctx = static_cast<ModelInfoState*>(s)->ctx;
    if (ctx->rewind != nullptr) ctx->rewind(ctx);
}

// The next observation: its design cells, its responses and its weight (0
// when it has no usable weight or values: the pass leaves it out).
bool next_source(void* s, effects::DesignContext& design, double* responses, double* weight) {
    auto* st = static_cast<ModelInfoState*>(s);
    LevelContext* ctx = st->ctx;
    if (ctx->nextObservation == nullptr || ctx->nextObservation(ctx) == 0) return false;
    ModelInfoPart& part = ctx->modelInfo;
    double w = 1.0;
    // Without weights or a weight routine the observation keeps weight 1. The response routine
    // below is called even when the weight was rejected.
    const bool weighted = ctx->weights == nullptr || part.classifyWithWeight == nullptr ||
                          part.classifyWithWeight(ctx, &w) != 0;
    double* y = part.responseValues.empty() ? nullptr : part.responseValues.data();
    const bool usable = part.classifyWithResponses == nullptr || part.classifyWithResponses(ctx, y) != 0;
    *weight = weighted && usable ? w : 0.0;
    // Copied after both classification calls, so the design gets what they left in the context.
    // The shorter length bounds the copy.
    std::copy(ctx->values.begin(), ctx->values.begin() + std::ptrdiff_t(std::min(ctx->values.size(), design.values.size())),
              design.values.begin());
    std::copy(ctx->classIndex.begin(),
              ctx->classIndex.begin() + std::ptrdiff_t(std::min(ctx->classIndex.size(), design.levels.size())),
              design.levels.begin());
    std::fill(design.computed.begin(), design.computed.end(), 0);
    // responseValues, when not empty, must hold at least q entries; when it is empty, zeros are
    // delivered.
    for (int32_t k = 0; k < st->info.q; ++k) responses[k] = y != nullptr ? y[k] : 0.0;
    return true;
}

double* crossproducts(LevelContext* ctx) { return model_matrix_by_type(ctx, effects::kMatCrossproducts, 0); }
double* cholesky(LevelContext* ctx) { return model_matrix_by_type(ctx, effects::kMatCholesky, 0); }
double* solution(LevelContext* ctx) { return model_matrix_by_type(ctx, effects::kMatSolution, 0); }
double* error_sscp(LevelContext* ctx) { return model_matrix_by_type(ctx, effects::kMatErrorSscp, 0); }
double* response_sscp(LevelContext* ctx) { return model_matrix_by_type(ctx, effects::kMatResponseSscp, 0); }
int32_t linear_test(LevelContext* ctx, const effects::LinearTestRequest* request, int32_t a, const char* letters,
                    effects::LinearTestResult* out) {
    ModelInfoState* st = state_of(ctx);
    if (st == nullptr || request == nullptr || out == nullptr) return 1;
    *out = effects::model_linear_test(st->info, *request, a, letters);
    return 0;
}

}  // namespace

int32_t install_model_info_callbacks(LevelContext* ctx) {
    auto st = std::make_shared<ModelInfoState>();
    st->ctx = ctx;
    st->design.attach(ctx->model);
    st->info.design = &st->design;
    st->info.source = {&rewind_source, &next_source, st.get()};
    // Read once here, so the response count must be final before installation.
    st->info.q = ctx->modelInfo.responseValueCount;
    ctx->modelInfo.state = st;
    // The slots lose the function types; a caller must cast back to ModelMatrixFn, or to
    // ModelLinearTestFn for the last slot, before calling.
    void** slot = ctx->modelInfo.callbacks;
    slot[kSlotCrossproducts] = reinterpret_cast<void*>(&crossproducts);
    slot[kSlotCholesky] = reinterpret_cast<void*>(&cholesky);
    slot[kSlotSolution] = reinterpret_cast<void*>(&solution);
    slot[kSlotErrorSscp] = reinterpret_cast<void*>(&error_sscp);
    slot[kSlotResponseSscp] = reinterpret_cast<void*>(&response_sscp);
    slot[kSlotLinearTest] = reinterpret_cast<void*>(&linear_test);
    return 0;
}

effects::ModelInfoContext* model_info_of(LevelContext* ctx) {
    ModelInfoState* st = state_of(ctx);
    return st != nullptr ? &st->info : nullptr;
}

double* model_matrix_by_type(LevelContext* ctx, int32_t type, int32_t a, const effects::ModelMatrixArgs& args) {
    ModelInfoState* st = state_of(ctx);
    if (st == nullptr || st->design.md == nullptr) return nullptr;
    return effects::model_matrix_by_type(st->info, type, a, args);
}

}  // namespace ovr::levelize
