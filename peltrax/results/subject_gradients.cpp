// The SUBGRADIENT= data set; see subject_gradients.h. A fit without random
// effects has one subject per observation: its gradient entries are -M x_c
// over the non-singular design columns, M = d(log likelihood)/d(eta) at the
// final estimates, and -v c for an estimated scale, v = d(log
// likelihood)/d(scale). With random effects the fitting code stores one
// record per subject in the work file "UTSUBG"; the rows copy them with the
// subject's SUBJECT= levels.
#include "peltrax/results/subject_gradients.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/host/abi/host_status.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/driver_slots.h"
#include "peltrax/engine/engine.h"
#include "peltrax/records/fit_records.h"
#include "peltrax/estimation/observation_loader.h"
#include "peltrax/results/design_output.h"
#include "peltrax/results/group_observations.h"
#include "peltrax/results/table_support.h"
#include "peltrax/results/var_descriptor.h"

namespace ovr::peltrax {
namespace {

constexpr int32_t kMsgWorkFile = 798;
constexpr int kGradientFileSlot = 9;

double missing() { return std::numeric_limits<double>::quiet_NaN(); }

// The data set's record of the invocation. The engine's part comes first:
// the fitting code reaches it through the fit context.
struct SubjectGradientOutput {
    SubjectGradientSpec engine;
    void* out;
    void* record;             // the output record once the variables are defined
    double* gradient;         // bound to Gradient1 .. Gradient<n>
    int32_t gradient_length;  // n
    int32_t key_count;        // SUBJECT= CLASS variables copied
    int32_t key_class[8];     // their positions among the fixed model's CLASS variables
    double key_values[8];     // numeric levels
    char* key_texts[8];       // character levels (blank-filled)
    int32_t key_lengths[8];
    int32_t defined_group;    // the group whose rows may be written (0: none prepared)
    uint8_t random;           // the variables were defined for a model with random effects
};

SubjectGradientOutput* output_of(PelFitContext* ctx) {
    return static_cast<SubjectGradientOutput*>(ctx->subject_gradient_spec);
}

bool has_random(const PelFitContext* ctx) {
    return ctx->method_code != kMethodNone && ctx->method != kMethodNone && ctx->data != nullptr &&
           ctx->data->random != nullptr && ctx->re_count > 0;
}

std::vector<int32_t> by_variables(const PelFitContext* ctx) {
    std::vector<int32_t> numbers;
    const abi::OptionSlot* by =
        given_option(ctx->counts != nullptr ? ctx->counts->first_node : nullptr, slots::proc::kSlotBy);
    if (by == nullptr || by->list == nullptr) return numbers;
    for (int32_t i = 0; i < by->value.count; ++i) numbers.push_back(static_cast<const int32_t*>(by->list)[i]);
    return numbers;
}

// The gradient length: the fit's parameters, else the non-singular columns.
int32_t gradient_length(const PelFitContext* ctx) {
    if (ctx->optim != nullptr && ctx->optim->param_count > 0) return ctx->optim->param_count;
    if (has_random(ctx)) return ctx->covparm_count + (ctx->scale_handling == 2 ? ctx->profiled_param_count : 0);
    const GroupData* d = ctx->data;
    int32_t n = 0;
    for (int32_t j = 0; d != nullptr && j < d->q; ++j)
        n += ctx->fixed_pivot_mask == nullptr || ctx->fixed_pivot_mask[j] != '0';
    return n;
}

int32_t define_variables(PelFitContext* ctx, SubjectGradientOutput* s) {
    s->random = has_random(ctx);
    s->gradient_length = std::max(gradient_length(ctx), 0);
    std::vector<int32_t> copied;
    int32_t copied_count = 0;
    std::vector<int32_t> key;
    if (s->random) {
        copied = by_variables(ctx);
        copied_count = int32_t(copied.size());
        key = subject_key(ctx).class_positions;
        if (key.size() > 8) key.resize(8);
    } else {
        HostDataSetInfoBlock info{};
        if (hostDataSetGetInfo(ctx->input, &info) != 0) return 2;
        copied_count = info.variable_count;
    }
    s->gradient = proc_new<double>(ctx, std::max(s->gradient_length, 1));
    int32_t status = hostDefineOutVar(s->out, copied_count + int32_t(key.size()) + s->gradient_length,
                                      kHostOutDesignForm, &s->record);
    if (status == 0 && copied_count > 0)
        status = hostAttachVars(s->record, ctx->input, s->random ? copied.data() : nullptr, copied_count, 0);
    s->key_count = int32_t(key.size());
    for (int32_t k = 0; k < s->key_count && status == 0; ++k) {
        const effects::ModelVarEntry& e = ctx->model->class_vars[size_t(key[size_t(k)])];
        s->key_class[k] = key[size_t(k)];
        HostVarDescriptor d{};
        hostInitVariableDescriptor(&d);
        copy_var_descriptor(e, &d, procedure_pool());
        void* at = &s->key_values[k];
        if (!e.numeric) {
            s->key_lengths[k] = std::max(d.length, 1);
            s->key_texts[k] = static_cast<char*>(proc_alloc(ctx, s->key_lengths[k]));
            at = s->key_texts[k];
        }
        const int32_t rc = hostWriteObs(s->record, &d, 0, at, 0, nullptr, nullptr);
        if (rc < 0) status = rc;
    }
    for (int32_t j = 0; j < s->gradient_length && status == 0; ++j) {
        const int32_t rc = add_numeric_variable(s->record, "Gradient" + std::to_string(j + 1), &s->gradient[j]);
        if (rc < 0) status = rc;
    }
    if (status == 0) status = hostOutDataSetClose(s->record, nullptr);
    if (status != 0) s->record = nullptr;
    return status != 0 ? 2 : 0;
}

// Empties "UTSUBG" for the records of a new preparation and points the
// engine's record at the gradient buffer.
bool prepare_file(PelFitContext* ctx, SubjectGradientOutput* s) {
    if (ctx->work_files == nullptr || !open_work_file(ctx, kGradientFileSlot, "UTSUBG", kOtherFileKind)) return false;
    // The integral approximations optimise the fixed effects too: their
    // records hold every parameter's gradient.
    const bool integral = ctx->method == kMethodLaplace || ctx->method == kMethodQuad;
    const int32_t n = integral && ctx->optim != nullptr ? ctx->optim->param_count
                      : has_random(ctx) ? ctx->covparm_count + (ctx->scale_handling == 2 ? ctx->profiled_param_count : 0)
                                        : s->gradient_length;
    SubjectGradientSpec& e = s->engine;
    e.file = ctx->work_files->files[kGradientFileSlot];
    e.value_count = std::max(n, 1);
    e.values = proc_new<double>(ctx, e.value_count);
    e.record = e.values;
    e.record_length = 8 * int64_t(e.value_count);
    e.records_written = 0;
    s->defined_group = ctx->group_index;
    return true;
}

// Rows of a model with random effects: the stored records in subject
// order, each with its subject's levels.
int32_t random_rows(PelFitContext* ctx, SubjectGradientOutput* s) {
    SubjectGradientSpec& e = s->engine;
    if (e.file == nullptr || e.records_written <= 0) return 0;
    if (hostUtilSeek(e.file, 0.0) < 0) {
        hostIssueMessage(kCataloguePeltrax, kMsgWorkFile);
        return 0;
    }
    // The first observation of each subject gives its levels.
    const GroupData* d = ctx->data;
    const std::vector<int32_t> subject = observation_subjects(ctx);
    std::vector<int64_t> first(size_t(std::max(d->subject_count, 0)), -1);
    for (int64_t i = 0, used = 0; i < int64_t(subject.size()); ++i) {
        if ((d->obs_status[i] & kObsUsed) == 0) continue;
        const int32_t sj = subject[size_t(i)];
        if (sj >= 0 && size_t(sj) < first.size() && first[size_t(sj)] < 0) first[size_t(sj)] = used;
        ++used;
    }
    // The copied BY variables take their values from the group's first
    // observation.
    GroupObservations walk(ctx, false);
    GroupObservation obs;
    if (!walk.rewind() || !walk.next(&obs)) return 0;
    std::vector<double> stored(size_t(e.value_count)), record(size_t(std::max(d->record_values, 1)));
    const int32_t n = std::min(s->gradient_length, e.value_count);
    for (int64_t r = 0; r < e.records_written; ++r) {
        if (hostUtilRead(e.file, stored.data(), e.record_length) < 0) {
            hostIssueMessage(kCataloguePeltrax, kMsgWorkFile);
            return 0;
        }
        std::fill_n(s->gradient, s->gradient_length, missing());
        std::copy_n(stored.begin(), std::max(n, 0), s->gradient);
        const bool known = size_t(r) < first.size() && first[size_t(r)] >= 0 &&
                           read_data_record(ctx, first[size_t(r)], record.data());
        for (int32_t k = 0; k < s->key_count; ++k) {
            const effects::ModelVarEntry& v = ctx->model->class_vars[size_t(s->key_class[k])];
            const int32_t level = known ? int32_t(record[size_t(s->key_class[k])]) : -1;
            if (v.numeric) {
                s->key_values[k] = level >= 0 && size_t(level) < v.level_values.size() ? v.level_values[size_t(level)]
                                                                                      : missing();
            } else {
                const std::string text =
                    level >= 0 && size_t(level) < v.level_texts.size() ? v.level_texts[size_t(level)] : std::string();
                put_text(s->key_texts[k], s->key_lengths[k], text.data(), int32_t(text.size()));
            }
        }
        if (hostOutRecordRelease(s->record, 0, nullptr) != 0) return 0;
    }
    return 0;
}

// Rows of a model without random effects: one per observation.
int32_t observation_rows(PelFitContext* ctx, SubjectGradientOutput* s, int32_t group_status) {
    const GroupData* d = ctx->data;
    const bool fitted = group_status == 0 && d != nullptr && ctx->optim != nullptr && ctx->optim->params != nullptr;
    GroupObservations walk(ctx, fitted);
    if (!walk.rewind()) return 0;
    const int32_t width = d != nullptr ? d->q : 0;
    const int32_t kept = fitted ? ctx->optim->param_count - (ctx->scale_in_optimisation ? 1 : 0) : 0;
    EngineObservation o{};
    EngineObservation* saved = ctx->engine_obs;
    ctx->engine_obs = &o;
    GroupObservation obs;
    int64_t used = 0;
    while (walk.next(&obs)) {
        std::fill_n(s->gradient, s->gradient_length, missing());
        if (fitted && obs.used) {
            if (load_data_observation(ctx, used++) == 0 && std::isfinite(o.d1)) {
                std::fill_n(s->gradient, s->gradient_length, 0.0);
                for (int32_t j = 0, at = 0; j < width && at < std::min(kept, s->gradient_length); ++j) {
                    if (ctx->fixed_pivot_mask != nullptr && ctx->fixed_pivot_mask[j] == '0') continue;
                    const double x = o.x[j];
                    s->gradient[at++] = x == 0 ? 0.0 : -o.d1 * x;
                }
                if (ctx->scale_in_optimisation && kept >= 0 && kept < s->gradient_length && std::isfinite(o.d1s)) {
                    const double c = ctx->scale_parm_factor > 0 ? ctx->scale_parm_factor : 1.0;
                    s->gradient[kept] = -o.d1s * c;
                }
            }
        }
        if (hostOutRecordRelease(s->record, 0, nullptr) != 0) break;
    }
    ctx->engine_obs = saved;
    return 0;
}

}  // namespace

void request_subject_gradients(PelFitContext* ctx, void* data_set) {
    if (ctx == nullptr || data_set == nullptr) return;
    auto* s = proc_new<SubjectGradientOutput>(ctx);
    s->out = data_set;
    ctx->subject_gradient_spec = s;
}

int32_t write_subject_gradients(PelFitContext* ctx, int32_t mode, int32_t group_status) {
    if (ctx == nullptr) return 0;
    SubjectGradientOutput* s = output_of(ctx);
    if (s == nullptr || s->out == nullptr) return 0;
    if (mode == 1) {
        if (!prepare_file(ctx, s)) {
            hostIssueMessage(kCataloguePeltrax, kMsgWorkFile);
            exit_procedure(kStepDataPassFailed, 0, ctx->program);
        }
        if (s->record == nullptr && s->gradient == nullptr) define_variables(ctx, s);
        return 0;
    }
    if (s->gradient == nullptr && define_variables(ctx, s) != 0) return 0;
    if (s->record == nullptr) return 0;
    if (!s->random) return observation_rows(ctx, s, group_status);
    // A group the data pass skipped, or one not prepared since the last
    // rows, has no records of its own.
    if (group_status == 10) return 0;
    if (s->defined_group != ctx->group_index && group_status == 0 && ctx->method_code == kMethodRspl) {
        // A converged pseudo-likelihood fit: the per-subject terms of the
        // final linearised model.
        if (!prepare_file(ctx, s)) {
            hostIssueMessage(kCataloguePeltrax, kMsgWorkFile);
            exit_procedure(kStepDataPassFailed, 0, ctx->program);
        }
        const uint8_t saved = ctx->subject_gradients;
        void* saved_spec = ctx->subject_gradient_spec;
        ctx->subject_gradients = 1;
        if (lmm_gradient(ctx) != 0) s->engine.records_written = 0;
        ctx->subject_gradients = saved;
        ctx->subject_gradient_spec = saved_spec;
    }
    if (s->defined_group != ctx->group_index) return 0;
    const int32_t status = random_rows(ctx, s);
    s->defined_group = 0;
    return status;
}

}  // namespace ovr::peltrax
