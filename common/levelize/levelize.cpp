#include "common/levelize/levelize.h"

#include <algorithm>
#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/blank_text.h"
#include "common/host/float_utils.h"
#include "common/host/thread_options.h"
#include "common/levelize/classify.h"
#include "common/levelize/column_names.h"
#include "common/levelize/data_pass.h"
#include "common/levelize/host_reading.h"
#include "common/levelize/level_combinations.h"
#include "common/levelize/level_order.h"
#include "common/levelize/level_threads.h"
#include "common/levelize/levelize_messages.h"

namespace ovr::levelize {

namespace {

constexpr char kThreadKey[] = "zlev";

std::string name_of(const ModelVarEntry& e) {
    return e.var ? std::string(e.var->name, size_t(e.var->name_length)) : std::string();
}

void check_multimember_missing(ModelDesc* m) {
    for (const ConstructedVar& cv : m->constructed) {
        if (cv.kind != kKindMultimember || cv.members.empty()) continue;
        size_t flagged = 0;
        for (int32_t j : cv.members) flagged += m->classVars[size_t(j)].missingIsLevel ? 1 : 0;
        if (flagged != 0 && flagged != cv.members.size()) {
            issue_message_name(kCatConstructed, kMsgMissingMismatch, cv.name);
            end_step(kStatusModel);
        }
    }
}

// A reference level given by value must be one of the variable's levels.
bool reference_found(const ModelVarEntry& e, const ClassLevelTable& t) {
    int32_t fl = e.formattedLength;
    std::string ref = prepared_reference(e);
    uint32_t refLength = uint32_t(ref.size());
    std::string level(size_t(fl), ' ');
    for (int32_t k = 0; k < t.map.size(); ++k) {
        std::memcpy(level.data(), t.map.key(k), size_t(fl));
        if (!e.noJustify) text_justify(level.data(), fl, 'l', nullptr, nullptr);
        uint32_t n = trimmed(level.data(), uint32_t(fl));
        if (n == refLength && std::memcmp(level.data(), ref.data(), n) == 0) return true;
    }
    return false;
}

int32_t build_levels(LevelContext* ctx) {
    ModelDesc* m = ctx->model;
    LevelTableBuilder builder;
    new_level_table_builder(&builder, m, ctx);
    {
        ThreadSwitchFn answer = ctx->threadSwitch ? ctx->threadSwitch : &thread_test_switch;
        int32_t s = answer(kThreadKey, int32_t(sizeof(kThreadKey) - 1));
        if (s == 0)
            ctx->useThreads = 0;
        else if (s > 0)
            ctx->useThreads = 1;
    }
    if (ctx->useThreads) start_table_threads(ctx, &builder);
    build_level_tables(&builder, m);
    if (builder.threads && builder.threads->workerCount == 0) ctx->useThreads = 0;
    for (size_t i = 0; i < m->classVars.size(); ++i) {
        ModelVarEntry& e = m->classVars[i];
        if (e.referenceGiven == 0)
            e.referenceGiven = e.reference;
        else
            e.reference = e.referenceGiven;
        if (e.reference == kRefByText && builder.levelCounts[i] > 0 &&
            !reference_found(e, builder.tables[i])) {
            issue_message_name(kCatLevel, kMsgNoReferenceLevel, name_of(e));
            raise_status(m, kStatusBadReference);
            return kLevelizeBadReference;
        }
    }
    for (size_t i = 0; i < m->classVars.size(); ++i) {
        if (builder.levelCounts[i] <= 0) continue;
        m->classVars[i].levelCount = finish_class_levels(&builder, m, int32_t(i));
        label_raw_maps(ctx->levelTrees, m, int32_t(i));
    }
    for (size_t j = 0; j < m->continuousVars.size(); ++j) {
        ModelVarEntry& v = m->continuousVars[j];
        v.centre = missing_value();
        v.levelCount = continuous_range(&builder, int32_t(j), &v.centre, &v.halfRange);
    }
    return kLevelizeOk;
}

// Looks the single variables up again in the data set.
void refresh_variable_numbers(LevelContext* ctx) {
    HostDataSet* ds = ctx->reader ? ctx->reader->dataSet : nullptr;
    if (!ds) return;
    auto look = [ds](HostVarDescriptor* v) {
        if (!v || v->var_number < 0) return;
        hostFindVariable(ds, v->name, v->name_length, &v->var_number, 0);
    };
    for (int32_t r = 0; r < ctx->responseCount; ++r) look(ctx->responses[r].var);
    for (int32_t w = 0; w < ctx->weightCount; ++w) look(ctx->weights[w].var);
    if (ctx->freqVar) look(ctx->freqVar->var);
    if (ctx->extraVarA) look(ctx->extraVarA->var);
    if (ctx->extraVarB) look(ctx->extraVarB->var);
}

}  // namespace

// Tears the thread state down when the call leaves, unless the procedure keeps it.
struct ThreadRelease {
    LevelContext* ctx;
    ~ThreadRelease() {
        if (ctx->levelTrees && !ctx->levelTrees->keepThreads) release_level_threads(ctx);
    }
};

int32_t levelize(LevelContext* ctx) {
    ModelDesc* m = ctx->model;
    ThreadRelease release{ctx};
    m->lagTablesReady = 0;
    check_multimember_missing(m);
    for (ModelVarEntry& e : m->classVars)
        if (e.ownMissing && e.missingIsLevel) e.ownMissing = 0;
    for (PolynomialStats* s : {m->unweighted, m->weighted})
        if (s) {
            s->sums.assign(s->variables.size(), 0.0);
            s->squares.assign(s->variables.size(), 0.0);
        }
    if (ctx->freqVar && !m->freq) m->freq = ctx->freqVar;
    normalise_weight_count(ctx);
    install_default_callbacks(ctx);
    refresh_variable_numbers(ctx);
    bool needLevels = (!m->classVars.empty() && m->classVars[0].levelCount == 0) ||
                      (!m->continuousVars.empty() && m->continuousVars[0].levelCount == 0);
    if (needLevels) {
        int32_t rc = build_levels(ctx);
        if (rc != kLevelizeOk) return rc;
    }
    for (EffectEntry& e : m->effects)
        if (e.classCount() > 0) e.strides.clear();
    if (!(m->flags2 & kModelPerVariableLevels)) {
        if (!ctx->classFilter)
            for (const ModelVarEntry& e : m->classVars)
                if (e.levelCount == 0) return kLevelizeUnusable;
        for (const ModelVarEntry& v : m->continuousVars)
            if (v.levelCount == 0 || is_missing(v.centre)) return kLevelizeUnusable;
    }
    allocate_work_vectors(ctx);
    if (!(m->flags1 & kModelDropLevel)) find_level_combinations(ctx);
    set_label_widths(m);
    if (levelization_data_pass(ctx) != 0) return kLevelizeDataPassFailed;
    lay_out_columns(m);
    if (!(m->flags1 & kModelStopAfterLayout)) {
        for (ConstructedVar& cv : m->constructed) build_constructed_labels(ctx, &cv);
        build_column_tables(ctx);
        m->longestName = 0;
        m->longestLabel = 0;
        if (m->namesWanted == 0) {
            build_class_info(ctx);
        } else {
            m->columnNames.assign(size_t(m->columnCount), std::string());
            m->columnLabels.assign(size_t(m->columnCount), std::string());
            int32_t longest = 0;
            for (const EffectEntry& e : m->effects)
                longest = std::max(longest, int32_t(e.name.size()));
            if (m->services && m->services->buildEffectColumnNames)
                for (size_t k = 0; k < m->effects.size(); ++k)
                    m->services->buildEffectColumnNames(m, int32_t(k), longest);
        }
        if ((!m->classVars.empty() || !m->constructed.empty()) && m->keepNames == 0)
            make_names_unique(m);
    }
    if (!ctx->modelInfo.classifyWithResponses)
        ctx->modelInfo.classifyWithResponses = classify_with_responses;
    if (!ctx->modelInfo.classifyWithWeight)
        ctx->modelInfo.classifyWithWeight = classify_with_weight;
    ctx->modelInfo.responseValueCount = ctx->responseCount;
    ctx->modelInfo.responseValues.assign(size_t(ctx->responseCount), 0.0);
    ctx->modelInfo.firstWord = 0;
    if (m->services && m->services->installModelInfoCallbacks)
        m->services->installModelInfoCallbacks(&ctx->modelInfo);
    return kLevelizeOk;
}

}  // namespace ovr::levelize
