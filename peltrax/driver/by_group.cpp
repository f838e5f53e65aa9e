// The start of each BY group, the observation callbacks of the levelization,
// the program run of one observation, the work arrays and the BY-group loop.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <optional>

#include "common/effects/constructed_tables.h"
#include "common/effects/model_desc.h"
#include "common/host/abi/memory_phase.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/levelize/host_reading.h"
#include "common/levelize/level_context.h"
#include "common/levelize/levelize.h"
#include "peltrax/data/subjects.h"
#include "peltrax/driver/driver.h"
#include "peltrax/records/driver_messages.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/driver/fit_setup.h"
#include "peltrax/graphics/iteration_history.h"
#include "peltrax/graphics/residual_graphics.h"
#include "peltrax/driver/item_store.h"
#include "peltrax/driver/stages.h"

namespace ovr::peltrax {
namespace {

namespace lv = ovr::levelize;

PelFitContext* owner_of(lv::LevelContext* lc) { return static_cast<PelFitContext*>(lc->owner); }

void record(PelFitContext* ctx, const char* stage, int32_t result) {
    if (ctx->recorder != nullptr) ctx->recorder(ctx, stage, result);
}

// Whether the statements assign a variable of the data set.
bool statements_assign(const ::ProgramSymbol* s) {
    return s != nullptr && s->dataset_var >= 1 && s->type == kProgTypeNumeric && (s->flags & kProgFlagAssigned) != 0;
}

// Rewind: "_N_" back to 0 when the statements compute model variables, then
// the data set back to the group's first observation.
int32_t rewind_input_callback(lv::LevelContext* lc) {
    PelFitContext* ctx = owner_of(lc);
    if (ctx->computed_count > 0 && ctx->sym_n != nullptr && ctx->sym_n->value != nullptr)
        *static_cast<double*>(ctx->sym_n->value) = 0;
    return hostDataSetRewind(ctx->input, 66) == 0 ? 0 : 1;
}

// Next observation: the host's read, then the programming statements on it.
// Only the thread that reads runs the program.
int32_t next_observation_callback(lv::LevelContext* lc) {
    if (!lv::read_next_observation(lc)) return 0;
    PelFitContext* ctx = owner_of(lc);
    if (ctx->levels_need_program) run_program_for_obs(ctx);
    return 1;
}

double program_value(PelFitContext* ctx, const char* name) {
    const auto* s = static_cast<const ::ProgramSymbol*>(hostProgFindVar(name, int32_t(std::strlen(name)), ctx->program));
    return s != nullptr && s->value != nullptr ? *static_cast<const double*>(s->value) : 0.0;
}

// The letters as the default reader serves them; the continuous variables that
// the statements compute are then taken from their program cells.
int32_t observation_values_callback(lv::LevelContext* lc, const char* letters, ...) {
    va_list args;
    va_start(args, letters);
    lv::LetterRequest q = lv::take_letter_pointers(letters, args);
    va_end(args);
    if (q.formatted)
        lv::fetch_observation_values(lc, "zcubywf", q.z, q.c, q.u, q.b, q.y, q.w, q.f);
    else
        lv::fetch_observation_values(lc, "zubywf", q.z, q.u, q.b, q.y, q.w, q.f);
    PelFitContext* ctx = owner_of(lc);
    if (q.z != nullptr && ctx->computed_count > 0) {
        const auto& cont = lc->model->cont_vars;
        for (size_t j = 0; j < cont.size(); ++j) {
            const HostVarDescriptor* d = cont[j].var;
            if (d == nullptr) continue;
            auto* s = static_cast<::ProgramSymbol*>(
                hostProgFindVar(cont[j].name.c_str(), int32_t(cont[j].name.size()), ctx->program));
            // A data-set variable takes the statements' value when they assign it.
            if (d->var_number >= 0 && !statements_assign(s)) continue;
            q.z[j] = s != nullptr && s->value != nullptr ? *static_cast<double*>(s->value) : 0.0;
        }
    }
    if (q.y != nullptr && ctx->response_var < 1 && ctx->sym_y != nullptr && ctx->sym_y->value != nullptr)
        q.y[0] = *static_cast<double*>(ctx->sym_y->value);
    // A WEIGHT or FREQ variable the statements compute.
    if (q.w != nullptr && ctx->weight_var < 1 && ctx->weight_name != nullptr) *q.w = program_value(ctx, ctx->weight_name);
    if (q.f != nullptr && ctx->freq_var < 1 && ctx->freq_name != nullptr) *q.f = program_value(ctx, ctx->freq_name);
    return 1;
}

// The response, WEIGHT and FREQ entries of the levelization: the data set's
// descriptor, or none for a variable the statements compute (the callback
// above serves its value).
HostVarDescriptor* data_set_descriptor(PelFitContext* ctx, int32_t number) {
    HostVarDescriptor* d = nullptr;
    if (number >= 1 && hostGetVariableDescriptor(ctx->input, number, &d) == 0) return d;
    return nullptr;
}

void set_level_roles(PelFitContext* ctx, lv::LevelContext* lc) {
    // One array of the response, the weight and the frequency, released with
    // the context when the procedure ends (release_level_roles).
    auto* roles = new effects::ModelVarEntry[3];
    roles[0].var = data_set_descriptor(ctx, ctx->response_var);
    roles[1].var = data_set_descriptor(ctx, ctx->weight_var);
    roles[2].var = data_set_descriptor(ctx, ctx->freq_var);
    lc->responseCount = 1;
    lc->responses = &roles[0];
    if (ctx->weight_var >= 1 || ctx->weight_name != nullptr) {
        lc->weights = &roles[1];
        lc->weightCount = 1;
    }
    if (ctx->freq_var >= 1 || ctx->freq_name != nullptr) lc->freqVar = &roles[2];
}


// The levelization context of the fixed-effects model, made on the first group.
lv::LevelContext* level_context(PelFitContext* ctx) {
    if (ctx->levels != nullptr) return ctx->levels;
    ctx->reader = new lv::LevelReader();
    ctx->reader->dataSet = ctx->input;
    ctx->levels = new lv::LevelContext();
    lv::LevelContext* lc = ctx->levels;
    lc->reader = ctx->reader;
    lc->model = ctx->model;
    lc->owner = ctx;
    lc->useThreads = ctx->threads_on;
    lc->threadCount = ctx->chunk_info.chunks;
    // The continuous variables the statements compute, or assign over the
    // data set's value (x = x * 10): the observation's values come from them.
    for (const effects::ModelVarEntry& e : ctx->model->cont_vars) {
        if (e.var == nullptr) continue;
        const auto* s = ctx->program != nullptr ? static_cast<const ::ProgramSymbol*>(hostProgFindVar(
                                                      e.name.c_str(), int32_t(e.name.size()), ctx->program))
                                                : nullptr;
        if (e.var->var_number < 0 || statements_assign(s)) ++ctx->computed_count;
    }
    set_level_roles(ctx, lc);
    const bool computed_role = (ctx->weight_var < 1 && ctx->weight_name != nullptr) ||
                               (ctx->freq_var < 1 && ctx->freq_name != nullptr);
    lc->rewind = &rewind_input_callback;
    lc->nextObservation = &next_observation_callback;
    // Without computed variables every letter is a data-set value: the
    // default server delivers them (and lets the threaded level pass format
    // the CLASS values on its workers).
    // When the levelization reads nothing the statements compute, the
    // statements need not run on its passes.
    ctx->levels_need_program = ctx->computed_count > 0 || ctx->response_var < 1 || computed_role;
    lc->observationValues =
        ctx->levels_need_program ? &observation_values_callback : &lv::fetch_observation_values;
    return lc;
}

}  // namespace

void release_level_roles(lv::LevelContext* lc) {
    delete[] lc->responses;
    lc->responses = nullptr;
    lc->weights = nullptr;
    lc->freqVar = nullptr;
}

int32_t begin_by_group(PelFitContext* ctx) {
    PeltraxStages& st = peltrax_stages();
    lv::LevelContext* lc = level_context(ctx);
    if (ctx->group_pool != nullptr) {
        // Take down the previous group. Its pool goes now, after every
        // reference into it is cleared, so memory does not grow with the
        // number of groups.
        lv::release_level_context(lc, int32_t(0xFFFFFFEF) & ~lv::kReleaseReader);
        close_work_files(ctx);
        release_subsubjects(ctx->data);
        ctx->data = nullptr;
        ctx->obs = ObsArrays{};
        forget_group_fit(ctx);
        if (st.reset_obs_buffers != nullptr) st.reset_obs_buffers(ctx);
        HostPool* old = ctx->group_pool;
        ctx->group_pool = nullptr;
        hostPoolDestroy(old);
    }
    if (hostPoolNew(&ctx->group_pool, 0, 1024, 0x5004, current_task_handle()) != 0 || ctx->group_pool == nullptr)
        exit_procedure(kStepNoMemory, 0, ctx->program);
    if (HostPool* l = ctx->large_pool) {
        ctx->large_pool = nullptr;
        hostPoolDestroy(l);
    }
    if (hostPoolNew(&ctx->large_pool, 0, 1024, 0x5004, current_task_handle()) != 0 || ctx->large_pool == nullptr)
        exit_procedure(kStepNoMemory, 0, ctx->program);
    ctx->first_obs = 1;
    ctx->run_reported = 0;
    ctx->sizes = GroupSizes{};
    hostProgReset(1, 0, 0, ctx->program);
    hostExt148Slot94(0, ctx->program);
    ctx->reader->pool = ctx->group_pool;
    ctx->model->owner = ctx;

    const int32_t r = lv::levelize(lc);
    if (ctx->model->level_status == 112 && ctx->by_count == 0) ctx->model->level_status = kStepError;
    raise_status(ctx, ctx->model->level_status);
    record(ctx, "levelize", r);
    // A group whose levels cannot be formed is named and skipped; one whose
    // reference level is absent is skipped (its message is the
    // levelization's); a data pass that fails ends the step.
    if (r == lv::kLevelizeUnusable) hostIssueMessage(kCataloguePeltrax, msg::kLevelizeFailed);
    if (r == lv::kLevelizeUnusable || r == lv::kLevelizeBadReference) {
        skip_status(ctx);
        return 1;
    }
    if (r != lv::kLevelizeOk) exit_procedure(kStepModelError, 0, ctx->program);
    ctx->fixed_columns = ctx->model->column_count;
    ctx->first_obs = 1;
    // A multinomial response needs two levels in the group, a binary CLASS
    // response exactly two: with any other count the fit would model an
    // event that is not the response's.
    const ResponseSpec* resp = ctx->response;
    const bool class_response = resp != nullptr && resp->is_class && resp->class_index >= 0 &&
                                size_t(resp->class_index) < ctx->model->class_vars.size();
    if (ctx->dist == kDistBinary && class_response) {
        const int32_t k = ctx->model->class_vars[size_t(resp->class_index)].level_count;
        if (k != 2) {
            const std::string& name = ctx->model->class_vars[size_t(resp->class_index)].name;
            hostIssueMessage(kCataloguePeltrax, msg::kBinaryLevels, int32_t(name.size()), name.c_str(), k);
            skip_status(ctx);
            return 1;
        }
    }
    if (ctx->dist == kDistMultinomial && class_response) {
        const int32_t k = ctx->model->class_vars[size_t(resp->class_index)].level_count;
        if (k < 2) {
            hostIssueMessage(kCataloguePeltrax, msg::kMultinomialLevels);
            skip_status(ctx);
            return 1;
        }
        if (k == 2 && !ctx->cumulative && (ctx->method == kMethodLaplace || ctx->method == kMethodQuad))
            hostIssueMessage(kCataloguePeltrax, msg::kMultinomialTwoLevels);
    }
    // The default degrees-of-freedom method, once.
    if (!ctx->ddfm_default_done) {
        ctx->ddfm_default_done = 1;
        // RESIDUAL without random effects, BETWITHIN for R-side statements
        // only when they name a SUBJECT= effect, else CONTAIN.
        bool g_side = false;
        for (int32_t r = 0; r < ctx->random_count; ++r) g_side = g_side || !ctx->randoms[r].residual;
        if (ctx->ddfm == -1)
            ctx->ddfm = ctx->method == kMethodNone ? 2 : !g_side && common_subject(ctx) != nullptr ? 1 : 0;
    }
    if (st.print_result_tables != nullptr) {
        st.print_result_tables(ctx, 0);
        if (!ctx->noclprint_given || ctx->noclprint_levels > 0) st.print_result_tables(ctx, 1);
    }
    // The tables of EFFECT statements that ask for DETAILS, each group.
    if (ctx->output != nullptr) effects::constructed_effect_tables(ctx->output->manager, *ctx->model);
    return ctx->group_stop ? 1 : 0;
}

namespace {

// n doubles from the large-block pool; a null block for a non-zero count ends the step.
double* large_doubles(PelFitContext* ctx, double count, bool zeroed) {
    const int64_t n = check_alloc_size(ctx, count);
    if (n == 0) return nullptr;
    auto* p = static_cast<double*>(pool_allocate(ctx->large_pool, 8 * n, zeroed ? kPoolZeroed : 0x3004));
    if (p == nullptr) exit_procedure(kStepNoMemory, 0, ctx->program);
    return p;
}

}  // namespace

// The group's per-effect denominator degrees of freedom (flag 0), and the
// mark that the engines' observation rows hold a whole subject (flag 1 once
// an engine loads subjects one at a time; in memory they always do).
int32_t manage_obs_arrays(PelFitContext* ctx, int32_t flag) {
    const GroupSizes& s = ctx->sizes;
    if (flag == 1 && ctx->obs.in_memory) return 0;
    ctx->obs.in_memory = flag == 1 || s.mode == 0;
    if (flag == 0) {
        // Per-effect denominator degrees of freedom: missing, then DDF= in order
        // from the position after the intercept.
        const size_t effects = ctx->model != nullptr ? ctx->model->effects.size() : 0;
        ctx->obs.effect_df = large_doubles(ctx, double(std::max<size_t>(effects, 1)), false);
        for (size_t e = 0; e < std::max<size_t>(effects, 1); ++e) ctx->obs.effect_df[e] = effects::missing_value();
        const size_t first = ctx->model != nullptr && ctx->model->has_intercept_effect() ? 1 : 0;
        for (size_t k = 0; k < ctx->ddf_count && first + k < effects; ++k) ctx->obs.effect_df[first + k] = ctx->ddf[k];
    }
    return 0;
}

void run_by_groups(PelFitContext* ctx) {
    PeltraxStages& st = peltrax_stages();
    while (hostNextByGroup(ctx->input) != 0) {
        ++ctx->group_index;
        item_store_begin_group(ctx);
        if (ctx->lognote) hostIssueMessage(kCataloguePeltrax, msg::kLognote);
        std::optional<MemoryPhaseScope> phase;
        phase.emplace(kCataloguePeltrax, msg::kPhaseDataRows);
        if (begin_by_group(ctx) != 0) {
            record(ctx, "skip", 1);
            // The skipped group keeps its rows in OUT=, every statistic missing.
            st.write_output_statistics(ctx, 10);
            continue;
        }
        const int32_t data = st.read_group_data(ctx);
        record(ctx, "read_group_data", data);
        if (data == 1) {
            st.write_output_statistics(ctx, 10);
            st.write_subject_gradients(ctx, 0, 10);
            continue;
        }
        if (data == 6) {
            raise_status(ctx, ctx->by_count > 0 ? kStepHostRequestFailed : kStepDataPassFailed);
            break;
        }
        if (ctx->nofit) {
            if (manage_obs_arrays(ctx, 0) == 0) st.write_design_data_set(ctx);
            continue;
        }
        phase.reset();
        phase.emplace(kCataloguePeltrax, msg::kPhaseEquations);
        if (manage_obs_arrays(ctx, 0) != 0) continue;
        int32_t g = 0, a = 0;
        if (st.prepare_group_fit(ctx) != 0) {
            record(ctx, "prepare_group_fit", 1);
            g = a = 1;
        } else {
            const int32_t start = st.parms_start_values(ctx);
            record(ctx, "parms_start_values", start);
            if (start == -2) {
                const int32_t e = st.estimate_model(ctx);
                record(ctx, "estimate_model", e);
                g = a = e;
            } else if (start != -1) {
                g = a = 1;
            }
            // The fit's last iteration-history table is published with its
            // group, also when the starting pass fitted the model itself.
            close_iteration_history(ctx);
        }
        // A group whose fit failed is never reported as a success.
        if (a != 0) ctx->running_status = std::max(ctx->running_status, kStepWarning);
        phase.reset();
        phase.emplace(kCataloguePeltrax, msg::kPhaseInference);
        if (a == 0) {
            item_store_handover(ctx);
            if (g == 0 && (ctx->counts->contrast != 0 || ctx->counts->estimate != 0)) {
                g = st.contrast_estimate_tables(ctx);
                record(ctx, "contrast_estimate_tables", g);
            }
            if (g == 0 && (ctx->counts->lsmeans != 0 || ctx->has_slice)) {
                g = st.lsmeans_statements(ctx);
                record(ctx, "lsmeans_statements", g);
            }
            if (g == 0 && ctx->counts->lsmestimate != 0) {
                g = st.lsmestimate_statements(ctx);
                record(ctx, "lsmestimate_statements", g);
            }
        }
        auto take = [&](int32_t r) {
            if (r != 0 && r >= g) g = r;
        };
        take(st.write_design_data_set(ctx));
        take(st.write_subject_gradients(ctx, 0, a));
        take(st.write_output_statistics(ctx, a));
        if (g == 0 && (ctx->counts->output != 0 || graphics_requests().graphics_on)) {
            const int32_t r = st.residual_graphics(ctx);
            record(ctx, "residual_graphics", r);
            take(r < 0 ? 0 : r);
        }
        if (g == 0 && ctx->counts->covtest != 0) {
            const int32_t r = st.covtest_statements(ctx);
            record(ctx, "covtest_statements", r);
        }
    }
    // BY values out of order end the groups as the end of the data does; the
    // host has named the observation, and the step is not a success.
    if (ctx->input != nullptr && (ctx->input->flags & kHostDataSetNotSorted) != 0)
        raise_status(ctx, kStepModelError);
}

}  // namespace ovr::peltrax
