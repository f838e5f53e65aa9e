/*
 * Builds, links and releases the per-observation work state of a levelization context, and holds
 * two small helpers for callback arguments and weights. The vectors are sized from the model's
 * variable entries, so level counts and label widths must be set before allocate_work_vectors
 * runs. Two of them hold pointers into others: classText into classTextBuffers, and
 * responseClassSlot into classIndex. Each pair is therefore built in that order and cleared
 * together.
 */
#include "common/levelize/level_context.h"

#include <cmath>
#include <cstring>

#include "common/host/float_utils.h"
#include "common/levelize/level_threads.h"

namespace ovr::levelize {

// The list is read strictly in letter order, so the caller must pass its pointers in the same
// order as the letters. For "zcw" the first argument goes to z, the second to c (which also sets
// formatted) and the third to w. A null letters string reads nothing, and a repeated letter keeps
// its last pointer.
LetterRequest take_letter_pointers(const char* letters, va_list args) {
    LetterRequest r;
    for (const char* p = letters; p && *p; ++p) {
        switch (*p) {
            case 'z':
                r.z = va_arg(args, double*);
                break;
            case 'c':
                r.c = va_arg(args, char**);
                r.formatted = true;
                break;
            case 'u':
                r.u = va_arg(args, double*);
                break;
            case 'b':
                r.b = va_arg(args, CharValueItem*);
                break;
            case 'y':
                r.y = va_arg(args, double*);
                break;
            case 'w':
                r.w = va_arg(args, double*);
                break;
            case 'f':
                r.f = va_arg(args, double*);
                break;
            default:
                break;
        }
    }
    return r;
}

double average_weights(const double* weights, int32_t count) {
    double sum = 0;
    bool missing = false;
    for (int32_t i = 0; i < count; ++i) {
        if (std::isnan(weights[i])) missing = true;
        if (!missing) sum += weights[i];
    }
    // A single missing weight makes the whole mean missing, wherever it stands: 1 and 3 average to
    // 2, but 1, missing and 3 give missing.
    if (missing) return missing_value();
    return sum / count;
}

void normalise_weight_count(LevelContext* ctx) {
    if (!ctx->weights)
        ctx->weightCount = 0;
    else if (ctx->weightCount == 0)
        ctx->weightCount = 1;
}

void link_response_class_slots(LevelContext* ctx) {
    ModelDesc* m = ctx->model;
    ctx->responseClassSlot.assign(size_t(ctx->responseCount), nullptr);
    // A classIndex shorter than the CLASS list has not been allocated for this model, so every
    // slot stays null rather than pointing past its end.
    if (!m || ctx->classIndex.size() < m->class_vars.size()) return;
    for (int32_t r = 0; r < ctx->responseCount; ++r) {
        const HostVarDescriptor* rv = ctx->responses ? ctx->responses[r].var : nullptr;
        if (!rv) continue;
        for (size_t i = 0; i < m->class_vars.size(); ++i) {
            const HostVarDescriptor* cv = m->class_vars[i].var;
            if (cv && cv->var_number == rv->var_number) {
                // The slot is the address of a vector element, so it holds only until classIndex
                // is resized or cleared; the links must then be made again.
                ctx->responseClassSlot[size_t(r)] = &ctx->classIndex[i];
                break;
            }
        }
    }
}

void allocate_work_vectors(LevelContext* ctx) {
    ModelDesc* m = ctx->model;
    ctx->values.assign(m->cont_vars.size(), 0.0);
    ctx->classIndex.assign(m->class_vars.size(), -1);
    ctx->classTextBuffers.assign(m->class_vars.size(), {});
    ctx->classText.assign(m->class_vars.size(), nullptr);
    int32_t maxLevels = 0;
    for (size_t i = 0; i < m->class_vars.size(); ++i) {
        const ModelVarEntry& e = m->class_vars[i];
        if (e.level_width > 0) {
            ctx->classTextBuffers[i].assign(size_t(e.level_width), ' ');
            // Variables without a label width keep a null text pointer, set by the assign above.
            ctx->classText[i] = ctx->classTextBuffers[i].data();
        }
        if (e.level_count > maxLevels) maxLevels = e.level_count;
    }
    // Runs after classIndex has its final size, because the slots point into its storage.
    link_response_class_slots(ctx);
    ctx->maxLevels = maxLevels;
    ctx->levelWork.assign(size_t(maxLevels), 0.0);
}

// The flags are independent and can be combined. The model's own data is touched only when a model
// is set, and the context object itself is not freed.
int32_t release_level_context(LevelContext* ctx, int32_t flags) {
    if (!ctx) return 0;
    ModelDesc* m = ctx->model;
    if ((flags & kReleaseLevelData) && m) {
        m->column_count = 0;
        for (EffectEntry& e : m->effects) {
            e.level_table.clear();
            e.level_table_alt.clear();
            e.has_level_table_alt = false;
            e.combination_table.clear();
            e.combination_width = 0;
        }
        for (ModelVarEntry& v : m->class_vars) v.level_count = 0;
        for (ModelVarEntry& v : m->cont_vars) v.level_count = 0;
        // Labels of constructed variables go only when the pool is not released in the same call,
        // and a polynomial with a zero polynomial_flag keeps its labels either way.
        if (!(flags & kReleasePool)) {
            for (ConstructedVar& cv : m->constructs) {
                if (cv.kind == kKindPolynomial && cv.polynomial_flag == 0) continue;
                cv.labels.clear();
                cv.has_labels = false;
            }
        }
        ctx->obsUsed = 0;
        ctx->maxLevels = 0;
    }
    if (flags & kReleaseWorkVectors) {
        ctx->classIndex.clear();
        ctx->values.clear();
        ctx->classText.clear();
        ctx->classTextBuffers.clear();
        ctx->levelWork.clear();
        // These pointers lead into classIndex, cleared above, so they must not outlive it.
        ctx->responseClassSlot.clear();
    }
    if (flags & kReleaseCallables) {
        ctx->modelInfo.classifyWithResponses = nullptr;
        ctx->modelInfo.classifyWithWeight = nullptr;
        for (void*& c : ctx->modelInfo.callbacks) c = nullptr;
        ctx->modelInfo.state.reset();
        ctx->rewind = nullptr;
        ctx->nextObservation = nullptr;
        ctx->observationValues = nullptr;
        ctx->classFilter = nullptr;
        ctx->procSlot1 = nullptr;
        ctx->procSlot2 = nullptr;
    }
    // Wider than the callables flag, which leaves the response values and their count in place:
    // this resets the whole part to its defaults.
    if (flags & kReleaseModelInfo) ctx->modelInfo = ModelInfoPart{};
    if ((flags & kReleaseReader) && ctx->reader) {
        ctx->reader->formattedBuffer = nullptr;
        ctx->reader->plainBuffer = nullptr;
        ctx->reader->formattedRecord = nullptr;
        ctx->reader->plainRecord = nullptr;
        ctx->owner = nullptr;
    }
    if ((flags & kReleasePool) && m) m->subset_mask = nullptr;
    if ((flags & kReleaseThreads) && ctx->levelTrees) {
        ctx->levelTrees->keepThreads = 0;
        release_level_threads(ctx);
    }
    return 0;
}

}  // namespace ovr::levelize
