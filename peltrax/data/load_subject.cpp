#include "peltrax/data/load_subject.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/effects/design_context.h"
#include "common/effects/design_row.h"
#include "common/effects/model_desc.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/levelize/classify.h"
#include "peltrax/data/data_messages.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/driver/driver.h"

namespace ovr::peltrax {
namespace {

// The smallest slope or scale a row may have.
constexpr double kSmallestScale = 1.491668147e-154;

double* doubles(PelFitContext* ctx, double count) {
    const int64_t n = std::max<int64_t>(check_alloc_size(ctx, count), 1);
    auto* p = static_cast<double*>(pool_allocate(ctx->group_pool, 8 * n, kPoolZeroed));
    if (p == nullptr) exit_procedure(kStepNoMemory, 0, ctx->program);
    return p;
}

SubjectRows* rows_of(PelFitContext* ctx, GroupData* d) {
    if (d->rows != nullptr) return d->rows;
    auto* r = static_cast<SubjectRows*>(pool_allocate(ctx->group_pool, sizeof(SubjectRows), kPoolZeroed));
    if (r == nullptr) exit_procedure(kStepNoMemory, 0, ctx->program);
    const double m = double(std::max<int64_t>(d->max_subject_rows, 1));
    r->capacity = int64_t(m);
    r->design_width = d->q;
    r->subject_design = doubles(ctx, m * std::max(d->q, 1));
    const int32_t q = d->random != nullptr ? d->random->q : 0;
    r->z_width = q;
    r->subject_z = doubles(ctx, m * std::max(q, 1));
    for (double** a : {&r->row_response, &r->row_mean, &r->row_pseudo_response, &r->row_pseudo_scale,
                       &r->row_variance, &r->row_offset, &r->row_trials, &r->row_eta})
        *a = doubles(ctx, m);
    d->rows = r;
    return r;
}

double value_of(const ::ProgramSymbol* s, double fallback) {
    return s != nullptr && s->value != nullptr ? *static_cast<const double*>(s->value) : fallback;
}

// d_MU_/d_LINP_ as the derivative program left it.
double mean_slope(const PelFitContext* ctx) {
    const ::DerivativeProgram* dp = ctx->d_mean[0];
    if (dp == nullptr || dp->count == 0 || dp->entries == nullptr || dp->entries[0] == nullptr ||
        dp->entries[0]->value == nullptr)
        return effects::missing_value();
    return *static_cast<const double*>(dp->entries[0]->value);
}

}  // namespace

void record_design_row(PelFitContext* ctx, const double* record, double* row) {
    const GroupData* d = ctx->data;
    effects::ModelDesc* md = ctx->model;
    std::vector<int32_t> levels(size_t(d->class_count));
    for (int32_t c = 0; c < d->class_count; ++c) levels[size_t(c)] = int32_t(record[size_t(c)]);
    const double* values = record + d->class_count;
    if (md->effect_work.size() < md->effects.size()) md->effect_work.resize(md->effects.size());
    for (size_t e = 0; e < md->effects.size(); ++e) {
        const effects::EffectEntry& ef = md->effects[e];
        double product = 1.0;
        for (int32_t j : ef.cont_vars)
            if (md->cont_vars[size_t(j)].var != nullptr) product *= values[size_t(j)];
        md->effect_work[e].value = product;
        int32_t& position = md->effect_work[e].position;
        if (ef.combination_count == 0) position = -1;
        else if (ef.class_count() == 0) position = 0;
        else if (ef.level_table.empty()) position = -1;
        else position = levelize::find_combination_row(ef, levels.data());
    }
    effects::DesignContext design(md);
    effects::design_row(design, values, levels.data(), row);
}

double* program_data_cell(PelFitContext* ctx, const char* name) {
    if (name == nullptr) return nullptr;
    auto* s = static_cast<::ProgramSymbol*>(hostProgFindVar(name, int32_t(std::strlen(name)), ctx->program));
    return s != nullptr && s->type == kProgTypeNumeric ? static_cast<double*>(s->value) : nullptr;
}

int32_t load_subject(PelFitContext* ctx, int32_t subject, const double* beta) {
    GroupData* d = ctx->data;
    if (d == nullptr || subject < 0 || subject >= d->subject_count) return kLoadFailed;
    SubjectRows* r = rows_of(ctx, d);
    const int64_t n = d->subject_rows[subject];
    const int64_t first = d->subject_rows[d->subject_count + subject];
    r->current_subject = subject;
    r->subject_row_count = n;
    r->subject_obs_count = n;
    r->subject_packed_size = n * (n + 1) / 2;
    std::fill(r->subject_design, r->subject_design + r->capacity * std::max(d->q, 1), 0.0);
    if (n == 0) return kLoadOk;

    const int32_t ints = d->index_record_ints;
    std::vector<int32_t> index(size_t(ints) * size_t(n));
    if (hostUtilSeek(d->index_file, double(first) * 4.0 * ints) < 0 ||
        hostUtilRead(d->index_file, index.data(), int64_t(4 * index.size())) < 0)
        return kLoadFailed;
    std::vector<double> record(size_t(d->record_values));
    const double saved_calcmu = ctx->cell_calcmu;
    // The variance the statements compute (generated or the user's).
    const ::ProgramSymbol* variance_sym =
        ctx->sym_variance != nullptr ? ctx->sym_variance
                                     : static_cast<const ::ProgramSymbol*>(hostProgFindVar("_VARIANCE_", 10, ctx->program));
    // The statements read a numeric response and the trials under their own
    // names (the binomial variance divides by the trials): each row sets them.
    double* response_cell = ctx->response_var >= 1 ? program_data_cell(ctx, ctx->response_name) : nullptr;
    double* trials_cell = ctx->trials_var >= 1 ? program_data_cell(ctx, ctx->trials_name) : nullptr;
    int32_t result = kLoadOk;
    for (int64_t k = 0; k < n; ++k) {
        const int32_t* rec = &index[size_t(k) * size_t(ints)];
        r->current_obs_number = rec[2];
        if (!read_data_record(ctx, rec[0], record.data())) {
            hostIssueMessage(kCataloguePeltrax, datamsg::kDataRecordUnreadable, rec[2]);
            result = kLoadFailed;
            break;
        }
        double* x = r->subject_design + k * d->q;
        record_design_row(ctx, record.data(), x);
        // The subject's random part z'u at the current random-effects
        // solution (q values per subject) joins the linear predictor.
        double zu = 0;
        if (r->z_width > 0) {
            double* z = r->subject_z + k * r->z_width;
            random_design_row(ctx, d->random, record.data(), z);
            const int64_t at = int64_t(subject) * r->z_width;
            if (ctx->re_solution != nullptr && ctx->re_solution_length >= at + r->z_width)
                for (int32_t j = 0; j < r->z_width; ++j) zu += z[j] * ctx->re_solution[at + j];
        }
        const double y = record[size_t(d->at_response)];
        const double offset = d->at_offset >= 0 ? record[size_t(d->at_offset)] : 0.0;
        const double trials = d->at_trials >= 0 ? record[size_t(d->at_trials)] : 1.0;
        double xb = 0;
        if (beta != nullptr)
            for (int32_t j = 0; j < d->q; ++j) xb += x[j] * beta[j];
        const double eta = xb + zu + offset;
        // The statements give the mean, its slope and the variance at eta.
        ctx->cell_y = y;
        ctx->cell_o = offset;
        ctx->cell_t = trials;
        if (response_cell != nullptr) *response_cell = y;
        if (trials_cell != nullptr) *trials_cell = trials;
        ctx->cell_linp = eta;
        ctx->cell_calcmu = 1;
        int32_t errors = 0, status = 0;
        const int32_t run = hostProgRunChecked(0, 0, 0, 1, 1, 1, 1, 1, &errors, &status, ctx->program);
        if (run != 0 || errors != 0) {
            result = kLoadFailed;
            break;
        }
        const double mu = ctx->sym_mu != nullptr ? ctx->cell_mu : effects::missing_value();
        const double slope = mean_slope(ctx);
        const double variance =
            variance_sym != nullptr && variance_sym->type == kProgTypeNumeric ? value_of(variance_sym, 1.0) : ctx->cell_variance;
        if (!std::isfinite(eta) || !std::isfinite(mu) || !std::isfinite(slope) || std::fabs(slope) < kSmallestScale ||
            !(variance > 0)) {
            result = kLoadFailed;
            break;
        }
        const double scale = std::sqrt(variance) / std::fabs(slope);
        if (!(scale >= kSmallestScale)) {
            result = kLoadFailed;
            break;
        }
        r->row_response[k] = y;
        r->row_offset[k] = offset;
        r->row_trials[k] = trials;
        r->row_eta[k] = eta;
        r->row_mean[k] = mu;
        r->row_variance[k] = variance;
        r->row_pseudo_response[k] = (y / trials - mu) / slope + eta - offset;
        r->row_pseudo_scale[k] = scale;
    }
    ctx->cell_calcmu = saved_calcmu;
    return result;
}

}  // namespace ovr::peltrax
