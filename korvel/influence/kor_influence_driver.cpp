// The influence driver: reads the INFLUENCE items once, checks them against
// the model of each BY group, decides which observations can be deleted,
// sizes the tuple search and runs the route of the model; see kor_influence.h.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "common/host/abi/host_kernel.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/float_utils.h"
#include "common/host/host_context.h"
#include "korvel/inference/kor_row_labels.h"
#include "korvel/influence/kor_influence_internal.h"

namespace kinf {

namespace {

// MODEL statement slots and flags of the INFLUENCE items.
constexpr int kModelFlagEst = 41;
constexpr int kModelFlagObsNo = 46;
constexpr int kModelIter = 19;
constexpr int kModelSize = 20;
constexpr int kModelKeep = 21;
constexpr int kModelEffect = 17;
constexpr int kModelSelect = 18;

int32_t whole(const ovr::abi::OptionSlot* s) {
    if (!s || !std::isfinite(s->value.number)) return 0;
    return int32_t(std::clamp(std::trunc(s->value.number), -2147483648.0, 2147483647.0));
}

// Reads the items of the MODEL statement; false when they are refused for
// the whole step.
bool read_items(KorFitContext* ctx, KorInfluenceSpec* spec) {
    const KorSetupState* st = ctx->setup;
    const ovr::abi::StatementNode* model = st ? st->model_node : nullptr;
    if (!model) return false;
    spec->est = kor_flag(model, kModelFlagEst) ? 1 : 0;
    spec->ds_numbering = kor_flag(model, kModelFlagObsNo) ? 1 : 0;
    spec->iter = std::max(whole(kor_option(model, kModelIter)), 0);
    spec->tuple_size = std::max(whole(kor_option(model, kModelSize)), 0);
    const ovr::abi::OptionSlot* keep = kor_option(model, kModelKeep);
    spec->keep = keep ? whole(keep) : 0;
    if (keep && spec->tuple_size == 0) spec->tuple_size = 1;
    spec->tuples = spec->tuple_size > 0 ? 1 : 0;
    if (const ovr::abi::OptionSlot* sel = kor_option(model, kModelSelect); sel && sel->list && sel->value.count > 0) {
        spec->select_count = sel->value.count;
        spec->select_values = static_cast<const double*>(sel->list);
    }
    // EFFECT= names one effect of CLASS variables by its name.
    if (const ovr::abi::OptionSlot* eff = kor_option(model, kModelEffect); eff && eff->list) {
        const char* name = static_cast<const char*>(eff->list);
        spec->effect_count = 1;
        spec->effect_name_len = int32_t(strnlen(name, sizeof spec->effect_name - 1));
        std::memcpy(spec->effect_name, name, size_t(spec->effect_name_len));
    }
    if (spec->tuples && spec->effect_count > 0) {
        hostIssueMessage(kCatalogueKorvel, kMsgTuplesAndEffect);
        return false;
    }
    spec->single_obs = !spec->tuples && spec->effect_count == 0 ? 1 : 0;
    return true;
}

KorInfluenceState* influence_state(KorFitContext* ctx) {
    if (!ctx->influence) {
        void* block = kor_alloc(procedure_pool(), 1, sizeof(KorInfluenceState));
        ctx->influence = new (block) KorInfluenceState{};
    }
    KorInfluenceState* s = ctx->influence;
    if (!s->read) {
        s->read = 1;
        s->refused = read_items(ctx, &s->spec) ? 0 : 1;
    }
    return s;
}

// The fixed-effects parameter labels: the effect's name and its levels.
std::vector<std::string> parameter_labels(const KorSetupState* st, int32_t p, int32_t label_max) {
    std::vector<std::string> out;
    for (const KorColumnLabel& c : kor_fixed_column_labels(st, p)) {
        std::string s = c.name;
        if (c.effect >= 0) {
            const std::string levels = kor_effect_level_text(st, c.effect, c.combination);
            if (!levels.empty() && !st->model.effects[size_t(c.effect)].class_vars.empty()) s += " " + levels;
        }
        if (int32_t(s.size()) > label_max) s.resize(size_t(label_max));
        out.push_back(s);
    }
    return out;
}

// Whether the EFFECT= effect is the SUBJECT= effect of every RANDOM and
// REPEATED statement that has one (the subjects of the fit are its levels).
bool effect_is_subject(const KorSetupState* st, const KorInfluenceSpec* spec) {
    const std::string name(spec->effect_name, size_t(spec->effect_name_len));
    auto same = [&](const std::string& other) {
        return other.size() == name.size() &&
               std::equal(name.begin(), name.end(), other.begin(),
                          [](char a, char b) { return std::toupper((unsigned char)a) == std::toupper((unsigned char)b); });
    };
    bool any = false;
    for (const KorCovStatement& cs : st->statements) {
        if (!cs.has_subject) continue;
        if (!same(cs.subject.name)) return false;
        any = true;
    }
    return any;
}

// The fit as the closed forms read it.
bool full_fit(KorFitContext* ctx, KorFullFit* f) {
    KorEstimationState* s = ctx->estimation;
    if (!s || !s->fit_done || !s->xvx_inverse || !s->fixed_solution) return false;
    f->p = s->fixed_count;
    f->rank = s->x_rank;
    f->n_used = s->observation_count;
    f->ml = s->method == kMethodMl;
    f->profiled = ctx->profile_kind == 2;
    f->weighted = ctx->setup && !ctx->setup->weight_name.empty();
    f->beta = s->fixed_solution;
    double s2 = s->residual_index >= 0 && s->cov_parms ? s->cov_parms[s->residual_index] : s->residual_variance;
    f->s2 = std::isfinite(s2) ? s2 : missing_value();
    // The covariance of beta holds s2 (X'WX)^-; the closed forms take
    // (X'WX)^- itself, in a copy, so that the fit is left as it is.
    const int64_t size = int64_t(f->p) * (f->p + 1) / 2;
    f->K.assign(s->xvx_inverse, s->xvx_inverse + size);
    const double scale = std::isfinite(s2) && s2 != 0 ? 1 / s2 : 0;
    for (double& v : f->K) v *= scale;
    return true;
}

// The observation pass: which observations are candidates. False after
// the message that nothing can be deleted.
bool candidate_pass(KorInfluenceRun* run) {
    KorInfluenceSpec* spec = run->spec;
    const KorSetupState* st = run->st;
    const int32_t read = int32_t(st->obs.size());
    spec->max_obs_number = read;
    spec->select_count = spec->select_values ? spec->select_count : -1;
    if (spec->select_count > 0) {
        spec->selected = static_cast<int32_t*>(kor_alloc(spec->pool, spec->select_count, sizeof(int32_t)));
        for (int32_t i = 0; i < spec->select_count; ++i) {
            const double v = spec->select_values[i];
            spec->selected[i] = std::isfinite(v) ? int32_t(std::clamp(v, -2147483648.0, 2147483647.0)) - 1 : -1;
        }
    }
    int32_t counted = 0, next = 0;
    for (int32_t j = 0; j < read; ++j) {
        const bool used = st->obs[size_t(j)].used;
        if (spec->select_count <= 0) {
            spec->candidate_of[j] = used ? j : -2;
            if (used) ++counted;
            continue;
        }
        const bool chosen = std::find(spec->selected, spec->selected + spec->select_count, j) !=
                            spec->selected + spec->select_count;
        if (!chosen) {
            if (!spec->tuples) spec->candidate_of[j] = -1;
            continue;
        }
        ++counted;
        if (spec->tuples)
            spec->candidate_of[next++] = used ? j : -2;
        else
            spec->candidate_of[j] = used ? j : -2;
    }
    if (counted == 0) {
        hostIssueMessage(kCatalogueKorvel, kMsgNothingToDelete);
        return false;
    }
    spec->candidates = spec->tuples && spec->select_count > 0 ? counted : read;
    return true;
}

// Tuples: widths of the Tuple column, the count and the rows kept.
bool size_tuples(KorInfluenceRun* run) {
    KorInfluenceSpec* spec = run->spec;
    const int32_t k = spec->tuple_size;
    int32_t largest = 0;
    for (int32_t i = 0; i < spec->candidates; ++i) largest = std::max(largest, spec->candidate_of[i]);
    spec->tuple_digits = 1 + int32_t(std::floor(std::log10(1.0 + largest)));
    spec->tuple_text_width = int32_t(std::min<int64_t>(int64_t(spec->tuple_digits + 2) * k - 2, 256));
    spec->tuple_text_width = std::max(spec->tuple_text_width, 1);
    spec->tuple_text = static_cast<char*>(kor_alloc(spec->pool, spec->tuple_text_width, 1));
    spec->tuple_obs_numbers = static_cast<double*>(kor_alloc(spec->pool, k, sizeof(double)));
    if (spec->select_count > 0 && spec->candidates < k) {
        hostIssueMessage(kCatalogueKorvel, kMsgFewSelected);
        return false;
    }
    const double T = kor_tuple_count(spec->candidates, k);
    if (spec->iter > 0 && T > 1000)
        hostIssueMessage(kCatalogueKorvel, kMsgManyTuplesIter, T, k);
    else if (spec->iter == 0 && T > 5000)
        hostIssueMessage(kCatalogueKorvel, kMsgManyTuples, T, k);
    spec->keep_rows = kor_keep_rows(T, spec->keep != 0, spec->keep);
    return true;
}

uint8_t run_diagnostics(KorFitContext* ctx, KorInfluenceSpec* spec) {
    KorSetupState* st = ctx->setup;
    KorEstimationState* s = ctx->estimation;
    if (!st || !s || !s->fit_done) return 0;
    if (ctx->sparse) {
        hostIssueMessage(kCatalogueKorvel, kMsgSparse);
        return 0;
    }
    const int32_t n = s->observation_count, k = spec->tuple_size, p = s->fixed_count;
    if (k >= n) {
        hostIssueMessage(kCatalogueKorvel, kMsgSizeTooLarge, k, n);
        return 0;
    }
    if (spec->tuples && n - k < p) {
        hostIssueMessage(kCatalogueKorvel, kMsgTooFewLeft, k);
        return 0;
    }
    const bool structures = st->random_count + st->repeated_count > 0;
    int32_t iter = structures ? spec->iter : 0;
    if (structures) {
        if (iter > 0 && !(ctx->iterate || ctx->anova_type > 0)) {
            hostIssueMessage(kCatalogueKorvel, kMsgCannotRefit);
            return 0;
        }
        if (iter == 0 && (ctx->ddfm == 4 || ctx->ddfm == 5)) {
            hostIssueMessage(kCatalogueKorvel, kMsgKenwardRoger);
            return 0;
        }
        if (iter == 0 && ctx->subject_required) {
            hostIssueMessage(kCatalogueKorvel, kMsgEmpirical);
            return 0;
        }
        if (iter > 0) {
            hostIssueMessage(kCatalogueKorvel, kMsgRefitsNotDone);
            return 0;
        }
    }
    if (spec->effect_count > 1)
        hostIssueMessage(kCatalogueKorvel, kMsgFirstEffect, spec->effect_name_len, spec->effect_name);
    if (spec->effect_count > 0 && !(structures && effect_is_subject(st, spec))) {
        hostIssueMessage(kCatalogueKorvel, kMsgEffectNotDone, spec->effect_name_len, spec->effect_name);
        return 0;
    }
    if (ctx->lognote) hostIssueMessage(kCatalogueKorvel, kMsgLogNote);

    KorInfluenceRun run;
    run.ctx = ctx;
    run.st = st;
    run.est = s;
    run.spec = spec;
    if (!full_fit(ctx, &run.fit)) return 0;
    spec->pool = hostPoolCreate(0, 1024, 0);
    if (!spec->pool) return 1;
    spec->fixed_count = p;
    spec->cov_count = s->cov_parm_count;
    spec->sets_with_statistics = 0;
    spec->max_ld = 0;
    spec->failed_tuples = 0;
    spec->level_width_count = 1;
    const int32_t read = int32_t(st->obs.size());
    spec->candidate_of = static_cast<int32_t*>(kor_alloc(spec->pool, std::max(read, 1), sizeof(int32_t)));
    if (spec->est) {
        run.row.estimates = static_cast<double*>(kor_alloc(spec->pool, std::max(p, 1), sizeof(double)));
        run.parm_labels = parameter_labels(st, p, spec->label_max);
    }
    uint8_t result = 0;
    if (candidate_pass(&run) && (!spec->tuples || size_tuples(&run))) {
        const int32_t status = structures         ? influence_deletion_sets(&run)
                               : spec->single_obs ? influence_single_closed_form(&run)
                                                  : set_deletion_without_structures(&run);
        if (status == 100) result = 100;
        else if (status != 0) hostIssueMessage(kCatalogueKorvel, kMsgUtilityFile);
    }
    // The run's arrays go with its pool; nothing keeps a pointer into it.
    hostPoolDestroy(spec->pool);
    spec->pool = nullptr;
    spec->candidate_of = nullptr;
    spec->selected = nullptr;
    spec->tuple_text = nullptr;
    spec->tuple_obs_numbers = nullptr;
    spec->row_of = nullptr;
    return result;
}

}  // namespace

}  // namespace kinf

uint8_t influence_diagnostics(KorFitContext* ctx) {
    if (!ctx || ctx->influence_result) return 1;
    KorInfluenceState* state = kinf::influence_state(ctx);
    if (state->refused) return 1;
    ctx->influence_active = 1;
    const uint8_t result = kinf::run_diagnostics(ctx, &state->spec);
    ctx->influence_active = 0;
    return result;
}
