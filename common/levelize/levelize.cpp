/*
 * Takes a model description and its input data to a finished layout of model columns, with levels,
 * labels and names. Every step works on one shared LevelContext and its ModelDesc, and the order
 * matters because later steps read what earlier ones stored there. Levels come first and are built
 * only when they are still absent; then come level combinations, the data pass, column layout and
 * naming. Failures come back as return codes, and the worker thread state is released on return
 * unless it is marked to be kept.
 */
#include "common/levelize/levelize.h"
#include "common/levelize/model_info_slots.h"

#include <algorithm>
#include <cstring>

#include "common/effects/column_labels.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/blank_text.h"
#include "common/host/float_utils.h"
#include "common/host/thread_options.h"
#include "common/levelize/classify.h"
#include "common/levelize/column_names.h"
#include "common/levelize/combination_keys.h"
#include "common/levelize/data_pass.h"
#include "common/levelize/host_reading.h"
#include "common/levelize/level_combinations.h"
#include "common/levelize/level_order.h"
#include "common/levelize/level_threads.h"
#include "common/levelize/levelize_messages.h"

namespace ovr::levelize {

namespace {

constexpr char kThreadKey[] = "zlev";

// The stored length bounds the copy, so no terminator is relied on; an entry without a variable
// gives an empty name.
std::string name_of(const ModelVarEntry& e) {
    return e.var ? std::string(e.var->name, size_t(e.var->name_length)) : std::string();
}

// Members of one multimember construct must agree on whether a missing value is a level. With
// three members, 0 or 3 flagged pass, while 1 or 2 flagged issue the message and end the step.
void check_multimember_missing(ModelDesc* m) {
    for (const ConstructedVar& cv : m->constructs) {
        if (cv.kind != kKindMultimember || cv.class_vars.empty()) continue;
        size_t flagged = 0;
        for (int32_t j : cv.class_vars)
            flagged += m->class_vars[size_t(j)].missing_is_level ? 1 : 0;
        if (flagged != 0 && flagged != cv.class_vars.size()) {
            issue_message_name(kCatConstructed, kMsgMissingMismatch, cv.name);
            end_step(kStatusModel);
        }
    }
}

// A reference level given by value must be one of the variable's levels.
bool reference_found(const ModelVarEntry& e, const ClassLevelTable& t) {
    // Table keys are compared as fixed-width text of level_width bytes, copied to a scratch buffer
    // so that justifying doesn't alter the table.
    int32_t fl = e.level_width;
    std::string ref = prepared_reference(e);
    uint32_t refLength = uint32_t(ref.size());
    std::string level(size_t(fl), ' ');
    for (int32_t k = 0; k < t.map.size(); ++k) {
        std::memcpy(level.data(), t.map.key(k), size_t(fl));
        // Without this, leading blanks would defeat the match: at width 4, key "  A " becomes "A
        // ", trims to length 1 and equals reference "A".
        if (!e.no_justify) text_justify(level.data(), fl, 'l', nullptr, nullptr);
        uint32_t n = trimmed(level.data(), uint32_t(fl));
        // Equal lengths are required first, so level "AB" doesn't match reference "A".
        if (n == refLength && std::memcmp(level.data(), ref.data(), n) == 0) return true;
    }
    return false;
}

int32_t build_levels(LevelContext* ctx) {
    ModelDesc* m = ctx->model;
    LevelTableBuilder builder;
    new_level_table_builder(&builder, m, ctx);
    {
        // A zero answer turns threading off and a positive one turns it on; a negative answer
        // leaves the context's own setting alone.
        ThreadSwitchFn answer = ctx->threadSwitch ? ctx->threadSwitch : &thread_test_switch;
        int32_t s = answer(kThreadKey, int32_t(sizeof(kThreadKey) - 1));
        if (s == 0)
            ctx->useThreads = 0;
        else if (s > 0)
            ctx->useThreads = 1;
    }
    HostClassFormatting formatting(ctx);
    if (ctx->useThreads) start_table_threads(ctx, &builder);
    build_level_tables(&builder, m);
    // A thread state left without workers once the tables are built means serial work from here
    // on, so the flag is brought into line.
    if (builder.threads && builder.threads->workerCount == 0) ctx->useThreads = 0;
    for (size_t i = 0; i < m->class_vars.size(); ++i) {
        // ref_level_given remembers the first request across calls. With ref_level 2 and nothing
        // remembered, 2 is saved; if ref_level has become 5 by a later call, it goes back to 2.
        ModelVarEntry& e = m->class_vars[i];
        if (e.ref_level_given == 0)
            e.ref_level_given = e.ref_level;
        else
            e.ref_level = e.ref_level_given;
        // This loop ends before any table is finished below, so a bad reference returns before the
        // next loop sets any level_count. Variables without levels are not checked.
        if (e.ref_level == kRefByText && builder.levelCounts[i] > 0 &&
            !reference_found(e, builder.tables[i])) {
            issue_message_name(kCatLevel, kMsgNoReferenceLevel, name_of(e));
            raise_status(m, kStatusBadReference);
            return kLevelizeBadReference;
        }
    }
    for (size_t i = 0; i < m->class_vars.size(); ++i) {
        if (builder.levelCounts[i] <= 0) continue;
        // Finishing comes before labelling, because the raw keys are given the level indexes of
        // the formatted text.
        m->class_vars[i].level_count = finish_class_levels(&builder, m, int32_t(i));
        label_raw_maps(ctx->levelTrees, m, int32_t(i));
    }
    for (size_t j = 0; j < m->cont_vars.size(); ++j) {
        ModelVarEntry& v = m->cont_vars[j];
        // Starting from missing means that a centre which never gets a value is rejected later by
        // levelize().
        v.centre = missing_value();
        v.level_count = continuous_range(&builder, int32_t(j), &v.centre, &v.half_range);
    }
    return kLevelizeOk;
}

// Looks the single variables up again in the data set.
void refresh_variable_numbers(LevelContext* ctx) {
    // Without a reader or data set the stored numbers stay as they are; negative ones are not
    // looked up at all.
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

// The names, types and CLASS blocks that the rest of the model code reads
// alongside the levelization's own fields.
void bind_model_records(ModelDesc* m) {
    for (std::vector<ModelVarEntry>* list : {&m->class_vars, &m->cont_vars})
        for (ModelVarEntry& e : *list) {
            if (!e.var) continue;
            if (e.name.empty()) e.name = name_of(e);
            e.numeric = e.var->type != kHostVarCharacter;
        }
    for (EffectEntry& e : m->effects) {
        // The size test comes first because it keeps std::equal within class_vars.
        if (e.class_vars.size() == e.cross_vars.size() + e.nest_vars.size() &&
            std::equal(e.cross_vars.begin(), e.cross_vars.end(), e.class_vars.begin()))
            continue;
        // Crossed variables go first, then nested ones: cross {0, 2} with nest {1} gives {0, 2,
        // 1}.
        e.class_vars = e.cross_vars;
        e.class_vars.insert(e.class_vars.end(), e.nest_vars.begin(), e.nest_vars.end());
    }
}

}  // namespace

// Tears the thread state down when the call leaves, unless the procedure keeps it.
struct ThreadRelease {
    LevelContext* ctx;
    ~ThreadRelease() {
        // The pointer is read at destruction, not at construction, because the thread state may be
        // created in between; null means there is nothing to release.
        if (ctx->levelTrees && !ctx->levelTrees->keepThreads) release_level_threads(ctx);
    }
};

int32_t levelize(LevelContext* ctx) {
    ModelDesc* m = ctx->model;
    // Declared ahead of the first return, so early failures release the threads too.
    ThreadRelease release{ctx};
    m->lag_state_flag = 0;
    bind_model_records(m);
    check_multimember_missing(m);
    for (ModelVarEntry& e : m->class_vars)
        if (e.own_missing && e.missing_is_level) e.own_missing = 0;
    for (PolynomialStats* s : {m->standardize_moments, m->standardize_wmoments})
        if (s) {
            // assign both resizes to one entry per variable and clears totals left by an earlier
            // call.
            s->sums.assign(s->variables.size(), 0.0);
            s->squares.assign(s->variables.size(), 0.0);
        }
    if (ctx->freqVar && !m->freq_var) m->freq_var = ctx->freqVar;
    normalise_weight_count(ctx);
    install_default_callbacks(ctx);
    refresh_variable_numbers(ctx);
    // Only the first entry of each list is tested, so a list counts as wholly built or not built.
    // One unbuilt list makes build_levels() run for both.
    bool needLevels = (!m->class_vars.empty() && m->class_vars[0].level_count == 0) ||
                      (!m->cont_vars.empty() && m->cont_vars[0].level_count == 0);
    if (needLevels) {
        int32_t rc = build_levels(ctx);
        if (rc != kLevelizeOk) return rc;
    }
    // Cleared even when the levels were kept, and before combinations are searched for.
    for (EffectEntry& e : m->effects)
        if (e.class_count() > 0) e.class_radix.clear();
    if (!(m->model_flags2 & kModelPerVariableLevels)) {
        // A class filter excuses CLASS variables without levels, but continuous variables still
        // need a nonzero count and a centre.
        if (!ctx->classFilter)
            for (const ModelVarEntry& e : m->class_vars)
                if (e.level_count == 0) return kLevelizeUnusable;
        for (const ModelVarEntry& v : m->cont_vars)
            if (v.level_count == 0 || is_missing(v.centre)) return kLevelizeUnusable;
    }
    allocate_work_vectors(ctx);
    if (!(m->model_flags & kModelDropLevel)) find_level_combinations(ctx);
    set_label_widths(m);
    if (levelization_data_pass(ctx) != 0) return kLevelizeDataPassFailed;
    // Column names below are sized from column_count, so the layout has to be done before them.
    lay_out_columns(m);
    // Stopping after layout skips labels and names only; the model info below is still filled in.
    if (!(m->model_flags & kModelStopAfterLayout)) {
        for (ConstructedVar& cv : m->constructs) build_constructed_labels(ctx, &cv);
        build_column_tables(ctx);
        m->column_name_width = 0;
        m->column_label_width = 0;
        if (m->names_wanted == 0) {
            build_class_info(ctx);
        } else {
            // A name and a label per column: with millions of columns the page
            // faults of the two vectors cost more than their filling.
            assign_large(&m->column_names, size_t(m->column_count));
            assign_large(&m->column_labels, size_t(m->column_count));
            int32_t longest = 0;
            // The longest effect name is found before the loop so that each builder call gets the
            // same length: "A" and "A*B" give 3.
            for (const EffectEntry& e : m->effects)
                longest = std::max(longest, int32_t(e.name.size()));
            for (size_t k = 0; k < m->effects.size(); ++k) {
                if (ctx->services && ctx->services->buildEffectColumnNames)
                    ctx->services->buildEffectColumnNames(m, int32_t(k), longest);
                else
                    effects::build_effect_column_names(*m, int32_t(k), longest);
            }
        }
        // Models with continuous variables alone skip this step, and a nonzero keep_names leaves
        // the names as built.
        if ((!m->class_vars.empty() || !m->constructs.empty()) && m->keep_names == 0)
            make_names_unique(m);
    }
    // Classifiers already set by the caller are kept; only empty slots get the defaults.
    if (!ctx->modelInfo.classifyWithResponses)
        ctx->modelInfo.classifyWithResponses = classify_with_responses;
    if (!ctx->modelInfo.classifyWithWeight)
        ctx->modelInfo.classifyWithWeight = classify_with_weight;
    ctx->modelInfo.responseValueCount = ctx->responseCount;
    ctx->modelInfo.responseValues.assign(size_t(ctx->responseCount), 0.0);
    ctx->modelInfo.firstWord = 0;
    // Installation comes last, so the installer receives model info whose classifiers and response
    // values are already set.
    if (ctx->services && ctx->services->installModelInfoCallbacks)
        ctx->services->installModelInfoCallbacks(&ctx->modelInfo);
    else
        install_model_info_callbacks(ctx);
    return kLevelizeOk;
}

}  // namespace ovr::levelize
