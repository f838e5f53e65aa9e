// The influence driver: reads the INFLUENCE items once, checks them against
// the model of each BY group, decides which observations can be deleted,
// sizes the tuple search and runs the route of the model; see kor_influence.h.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "common/effects/effect_messages.h"
#include "common/host/abi/host_kernel.h"
#include "common/host/abi/records_data.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/float_utils.h"
#include "common/host/host_context.h"
#include "common/host/text_gather.h"
#include "common/levelize/classify.h"
#include "common/levelize/level_tables.h"
#include "korvel/estimation/kor_covparms.h"
#include "korvel/inference/kor_row_labels.h"
#include "korvel/influence/kor_influence_internal.h"
#include "korvel/records/kor_covariance_types.h"
#include "korvel/records/kor_memory.h"
#include "korvel/records/kor_plot_requests.h"
#include "korvel/records/kor_sparse_rows.h"
#include "korvel/records/kor_statement_options.h"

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
constexpr int kProcFlagNoProfile = 15;

int32_t whole(const ovr::abi::OptionSlot* s) {
    if (!s || !std::isfinite(s->value.number)) return 0;
    return int32_t(std::clamp(std::trunc(s->value.number), -2147483648.0, 2147483647.0));
}

// Reads the items of the MODEL statement; false when they are refused for
// the whole step.
bool read_items(KorFitContext* ctx, KorInfluenceSpec* items) {
    const KorSetupState* st = ctx->setup;
    const ovr::abi::StatementNode* model = st ? st->model_node : nullptr;
    if (!model) return false;
    items->est = kor_flag(model, kModelFlagEst) ? 1 : 0;
    items->numbers_requested =
        kor_flag(model, kModelFlagObsNo) || (ctx->plot_requests && ctx->plot_requests->obsno) ? 1 : 0;
    items->iter = std::max(whole(kor_option(model, kModelIter)), 0);
    items->tuple_size = std::max(whole(kor_option(model, kModelSize)), 0);
    const ovr::abi::OptionSlot* keep = kor_option(model, kModelKeep);
    items->keep = keep ? whole(keep) : 0;
    if (keep && items->tuple_size == 0) items->tuple_size = 1;
    items->tuples = items->tuple_size > 0 ? 1 : 0;
    if (const ovr::abi::OptionSlot* sel = kor_option(model, kModelSelect); sel && sel->list && sel->value.count > 0) {
        items->select_count = sel->value.count;
        items->select_values = static_cast<const double*>(sel->list);
    }
    // EFFECT= names one effect of CLASS variables by its name; of several
    // names the first is used (and the run says so).
    const char* name = nullptr;
    int32_t length = 0;
    if (const ovr::abi::OptionSlot* eff = kor_option(model, kModelEffect);
        eff && eff->value.count > 0 && get_list_name(static_cast<const NameListBlock*>(eff->list), 0, &name, &length) == 0) {
        items->effect_count = eff->value.count;
        items->effect_name_len = std::min(length, int32_t(sizeof items->effect_name) - 1);
        std::memcpy(items->effect_name, name, size_t(items->effect_name_len));
    }
    if (items->tuples && items->effect_count > 0) {
        hostIssueMessage(kCatalogueKorvel, kMsgTuplesAndEffect);
        return false;
    }
    items->single_obs = !items->tuples && items->effect_count == 0 ? 1 : 0;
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
        s->refused = read_items(ctx, &s->items) ? 0 : 1;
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

// The covariance-parameter labels: the parameter's name and the SUBJECT=
// effect of its statement.
std::vector<std::string> covariance_labels(const KorSetupState* st, const KorEstimationState* s) {
    std::string subject;
    for (const KorCovStatement& cs : st->statements)
        if (cs.has_subject) {
            subject = cs.subject.name;
            break;
        }
    std::vector<std::string> out;
    for (int32_t a = 0; a < s->cov_parm_count; ++a) {
        char buf[64] = {};
        kor_covparm_name(s, a, buf, int32_t(sizeof buf) - 1);
        std::string name(buf);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (!subject.empty() && name != "Residual") name += " " + subject;
        out.push_back(name);
    }
    return out;
}

bool same_name(const std::string& a, const char* b, int32_t len) {
    return int32_t(a.size()) == len && std::equal(a.begin(), a.end(), b, [](char x, char y) {
               return std::toupper((unsigned char)x) == std::toupper((unsigned char)y);
           });
}

// One pass over the group's observations in the order of the fit's data
// pass: with `numbers` each observation's own number in the data set, with
// `class_var` >= 0 that CLASS variable's level (-1 when it has none). False
// when the pass does not meet the observations the fit read.
bool observation_pass(KorInfluenceRun* run, int32_t* numbers, int32_t class_var, std::vector<int32_t>* levels) {
    KorFitContext* ctx = run->ctx;
    const KorSetupState* st = run->st;
    ovr::levelize::LevelContext* lc = &ctx->level_context;
    const size_t n = st->obs.size();
    if (!lc->rewind || !lc->nextObservation) return false;
    size_t j = 0;
    lc->rewind(lc);
    while (lc->nextObservation(lc)) {
        if (j == n) return false;
        if (numbers) {
            HostDataRequest rq{};
            double own = 0;
            rq.data_set = st->data;
            rq.code = kHostRequestObsNumber;
            rq.buffer = &own;
            if (hostExt212Slot17(&rq, st->data) != 0 || !(own >= 1 && own <= 2147483647.0)) return false;
            numbers[j] = int32_t(own);
        }
        if (class_var >= 0) {
            ovr::levelize::classify_observation(lc, nullptr, nullptr, nullptr);
            char* text = size_t(class_var) < lc->classText.size() ? lc->classText[size_t(class_var)] : nullptr;
            (*levels)[j] = text ? ovr::levelize::find_level_index(st->model.class_vars[size_t(class_var)], text) : -1;
        }
        ++j;
    }
    return j == n;
}

// The levels of the EFFECT= effect per observation, with their texts: the
// subjects of the fit when it is the SUBJECT= effect of every RANDOM and
// REPEATED statement, else the level combinations of an effect of CLASS
// variables whose design columns the group keeps (a MODEL, RANDOM or
// REPEATED effect), else the levels of a CLASS variable that no effect
// uses, from a pass of its own over the data. False when the name has no
// such levels; *read_failed when that pass could not be made.
bool effect_levels_of(KorInfluenceRun* run, bool* read_failed) {
    const KorSetupState* st = run->st;
    const KorInfluenceSpec* items = run->items;
    const size_t n = st->obs.size();
    bool subject = false;
    for (const KorCovStatement& cs : st->statements) {
        if (!cs.has_subject) continue;
        if (!same_name(cs.subject.name, items->effect_name, items->effect_name_len)) {
            subject = false;
            break;
        }
        subject = true;
    }
    run->level_of.assign(n, -1);
    run->level_texts.clear();
    if (subject && run->est) {
        run->level_count = std::max(run->est->subject_count, 0);
        for (size_t j = 0; j < n; ++j) run->level_of[j] = st->obs[j].subject;
        for (int32_t l = 0; l < run->level_count; ++l) run->level_texts.push_back(kor_subject_text(st, l));
        return true;
    }
    for (size_t e = 0; e < st->model.effects.size(); ++e) {
        const ovr::effects::EffectEntry& eff = st->model.effects[e];
        if (!same_name(eff.name, items->effect_name, items->effect_name_len)) continue;
        const int32_t first = e < st->entry_offset.size() ? st->entry_offset[e] : -1;
        if (eff.class_count() == 0 || !eff.cont_vars.empty() || first < 0 ||
            (st->sparse_row_start.empty() && st->rows.size() < n * size_t(st->row_length)))
            break;
        std::vector<double> buffer;
        run->level_count = eff.combination_count;
        for (int32_t c = 0; c < eff.combination_count; ++c)
            run->level_texts.push_back(kor_effect_level_text(st, int32_t(e), c));
        for (size_t j = 0; j < n; ++j) {
            const double* row = kor_kept_design_row(st, int32_t(j), buffer);
            for (int32_t c = 0; c < eff.combination_count && first + c < st->row_length; ++c)
                if (row[first + c] == 1.0) {
                    run->level_of[j] = c;
                    break;
                }
        }
        return true;
    }
    for (size_t v = 0; v < st->model.class_vars.size(); ++v) {
        const ovr::effects::ModelVarEntry& cv = st->model.class_vars[v];
        if (!cv.var || !same_name(cv.name, items->effect_name, items->effect_name_len)) continue;
        if (!observation_pass(run, nullptr, int32_t(v), &run->level_of)) {
            *read_failed = true;
            return false;
        }
        run->level_count = cv.level_count;
        run->level_texts.assign(cv.level_texts.begin(), cv.level_texts.end());
        run->level_texts.resize(size_t(std::max(cv.level_count, 0)));
        for (int32_t& l : run->level_of)
            if (l >= cv.level_count) l = -1;
        return true;
    }
    return false;
}

// The fit as the closed forms read it.
bool full_fit(KorFitContext* ctx, KorFullFit* f) {
    KorEstimationState* s = ctx->estimation;
    if (!s || !s->fit_done || !s->xvx_inverse || !s->fixed_solution) return false;
    f->p = s->fixed_count;
    f->rank = s->x_rank;
    f->n_used = s->observation_count;
    f->ml = s->method == kMethodMl;
    f->profile_state = influence_profile_state(ctx);
    f->profiled = f->profile_state == 2;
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

}  // namespace

bool influence_noprofile_given(const KorFitContext* ctx) {
    return ctx->setup && ctx->setup->proc_node && kor_flag(ctx->setup->proc_node, kProcFlagNoProfile);
}

int32_t influence_profile_state(const KorFitContext* ctx) {
    const int32_t state = ctx->profile_kind;
    if (state != 1 || influence_noprofile_given(ctx) || ctx->n_cov_params != 1 || ctx->n_random_structures != 0 ||
        ctx->n_cov_structures != 1 || !ctx->cov_structures)
        return state;
    const KorCovStructure& r = ctx->cov_structures[0];
    return r.r_side && r.type_code == kCovVc && r.group_entry < 0 ? 2 : state;
}

namespace {

// The observation pass: which observations are candidates. False after
// the message that nothing can be deleted.
bool candidate_pass(KorInfluenceRun* run) {
    KorInfluenceSpec* items = run->items;
    const KorSetupState* st = run->st;
    const int32_t read = int32_t(st->obs.size());
    items->max_obs_number = read;
    if (items->ds_numbering) {
        int64_t count = 0;
        if (hostDataSetInfo(st->data, kInfoObsCount, &count) == 0 && count > 0)
            items->max_obs_number = int32_t(std::min<int64_t>(count, 2147483647));
        for (int32_t j = 0; j < read; ++j) items->max_obs_number = std::max(items->max_obs_number, items->own_numbers[j]);
    }
    items->select_count = items->select_values ? items->select_count : -1;
    if (items->select_count > 0) {
        items->selected = static_cast<int32_t*>(kor_alloc(items->pool, items->select_count, sizeof(int32_t)));
        for (int32_t i = 0; i < items->select_count; ++i) {
            const double v = items->select_values[i];
            items->selected[i] = std::isfinite(v) ? int32_t(std::clamp(v, -2147483648.0, 2147483647.0)) - 1 : -1;
        }
    }
    int32_t counted = 0, next = 0;
    for (int32_t j = 0; j < read; ++j) {
        const bool used = st->obs[size_t(j)].used;
        if (items->select_count <= 0) {
            items->candidate_of[j] = used ? j : -2;
            if (used) ++counted;
            continue;
        }
        const bool chosen = std::find(items->selected, items->selected + items->select_count, j) !=
                            items->selected + items->select_count;
        if (!chosen) {
            if (!items->tuples) items->candidate_of[j] = -1;
            continue;
        }
        ++counted;
        if (items->tuples)
            items->candidate_of[next++] = used ? j : -2;
        else
            items->candidate_of[j] = used ? j : -2;
    }
    if (counted == 0) {
        hostIssueMessage(kCatalogueKorvel, kMsgNothingToDelete);
        return false;
    }
    items->candidates = items->tuples && items->select_count > 0 ? counted : read;
    return true;
}

// Tuples: widths of the Tuple column, the count and the rows kept.
bool size_tuples(KorInfluenceRun* run) {
    KorInfluenceSpec* items = run->items;
    const int32_t k = items->tuple_size;
    int32_t largest = 0;
    for (int32_t i = 0; i < items->candidates; ++i) largest = std::max(largest, items->candidate_of[i]);
    items->tuple_digits = 1 + int32_t(std::floor(std::log10(1.0 + largest)));
    items->tuple_text_width = int32_t(std::min<int64_t>(int64_t(items->tuple_digits + 2) * k - 2, 256));
    items->tuple_text_width = std::max(items->tuple_text_width, 1);
    items->tuple_text = static_cast<char*>(kor_alloc(items->pool, items->tuple_text_width, 1));
    items->tuple_obs_numbers = static_cast<double*>(kor_alloc(items->pool, k, sizeof(double)));
    if (items->select_count > 0 && items->candidates < k) {
        hostIssueMessage(kCatalogueKorvel, kMsgFewSelected);
        return false;
    }
    const double T = kor_tuple_count(items->candidates, k);
    if (items->iter > 0 && T > 1000)
        hostIssueMessage(kCatalogueKorvel, kMsgManyTuplesIter, T, k);
    else if (items->iter == 0 && T > 5000)
        hostIssueMessage(kCatalogueKorvel, kMsgManyTuples, T, k);
    items->keep_rows = kor_keep_rows(T, items->keep != 0, items->keep);
    return true;
}

// With refits of a fit by the joint equations of fixed and random effects
// (no REPEATED statement), a copy of the per-subject records, "UTRAWINF",
// stands in for the per-subject file while the refits run. False after a
// failed request (reported, the step ended).
bool stand_in_subject_file(KorInfluenceRun* run) {
    KorFitContext* ctx = run->ctx;
    KorInfluenceSpec* items = run->items;
    const KorSetupState* st = run->st;
    if (run->iter == 0 || ctx->model_kind != kModelKindRandomOnly || !ctx->utraw_file || ctx->n_subjects <= 0)
        return true;
    if (!kor_util_open(ctx, &items->utrawinf, "UTRAWINF", kKorUtilKindWork)) return false;
    const size_t per = st->raw_crossproducts.size() / size_t(ctx->n_subjects);
    std::vector<double> record(std::max<size_t>(per, 1));
    for (int32_t i = 0; i < ctx->n_subjects; ++i) {
        const double at = 8.0 * double(per) * i;
        if (!kor_util_read(ctx, ctx->utraw_file, at, record.data(), int64_t(8 * per)) ||
            !kor_util_write(ctx, items->utrawinf, at, record.data(), int64_t(8 * per)))
            return false;
    }
    items->saved_subject_file = ctx->utraw_file;
    ctx->utraw_file = items->utrawinf;
    return true;
}

// Puts the per-subject file back and deletes its copy.
void put_back_subject_file(KorInfluenceRun* run) {
    KorInfluenceSpec* items = run->items;
    if (items->saved_subject_file) run->ctx->utraw_file = items->saved_subject_file;
    items->saved_subject_file = nullptr;
    kor_util_close(&items->utrawinf);
}

uint8_t run_diagnostics(KorFitContext* ctx, KorInfluenceSpec* items) {
    KorSetupState* st = ctx->setup;
    KorEstimationState* s = ctx->estimation;
    if (!st || !s || !s->fit_done) return 0;
    if (ctx->sparse) {
        hostIssueMessage(kCatalogueKorvel, kMsgSparse);
        return 0;
    }
    const int32_t n = s->observation_count, k = items->tuple_size, p = s->fixed_count;
    if (k >= n) {
        hostIssueMessage(kCatalogueKorvel, kMsgSizeTooLarge, k, n);
        return 0;
    }
    if (items->tuples && n - k < p) {
        hostIssueMessage(kCatalogueKorvel, kMsgTooFewLeft, k);
        return 0;
    }
    const bool structures = st->random_count + st->repeated_count > 0;
    int32_t iter = structures ? items->iter : 0;
    if (structures) {
        // The refits run the fit's iterative estimation again: a fit without
        // iterations (NOITER, METHOD=MIVQUE0) or by ANOVA equations has none
        // to run.
        const bool anova = ctx->estimation_method >= 3 && ctx->estimation_method <= 5;
        if (iter > 0 && (!ctx->iterate || ctx->mivque0 || anova)) {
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
    }
    if (items->effect_count > 1)
        hostIssueMessage(kCatalogueKorvel, kMsgFirstEffect, items->effect_name_len, items->effect_name);
    if (ctx->lognote) hostIssueMessage(kCatalogueKorvel, kMsgLogNote);

    KorInfluenceRun run;
    run.ctx = ctx;
    run.st = st;
    run.est = s;
    run.items = items;
    if (!full_fit(ctx, &run.fit)) return 0;
    items->pool = hostPoolCreate(0, 1024, 0);
    if (!items->pool) return 1;
    items->fixed_count = p;
    items->cov_count = s->cov_parm_count;
    items->sets_with_statistics = 0;
    items->max_ld = 0;
    items->failed_tuples = 0;
    items->level_width_count = 1;
    const int32_t read = int32_t(st->obs.size());
    items->candidate_of = static_cast<int32_t*>(kor_alloc(items->pool, std::max(read, 1), sizeof(int32_t)));
    run.iter = iter;
    items->plots = influence_plots_wanted(ctx) ? 1 : 0;
    if (items->plots)
        for (const KorPlotRequest* q = ctx->plot_requests->first; q != nullptr; q = q->next)
            if (q->use_index && !q->suppressed) run.level_numbers = true;
    if (items->est) {
        const int32_t count = p + (iter > 0 ? s->cov_parm_count : 0);
        run.row.estimates = static_cast<double*>(kor_alloc(items->pool, std::max(count, 1), sizeof(double)));
        run.parm_labels = parameter_labels(st, p, items->label_max);
        if (iter > 0) run.cov_labels = covariance_labels(st, s);
    }
    // The data set's own observation numbers, when asked for and given.
    items->ds_numbering = 0;
    if (items->numbers_requested) {
        int32_t answer = 0;
        if (hostDataSetInfo(st->data, kInfoObsNumbers, &answer) == 0 && answer != 0) items->ds_numbering = 1;
    }
    bool read_ok = true;
    if (items->ds_numbering) {
        items->own_numbers = static_cast<int32_t*>(kor_alloc(items->pool, std::max(read, 1), sizeof(int32_t)));
        read_ok = observation_pass(&run, items->own_numbers, -1, nullptr);
    }
    bool levels_ok = true;
    if (read_ok && items->effect_count > 0 && !effect_levels_of(&run, &read_ok) && read_ok) {
        // A name that is no CLASS variable has no levels to delete by.
        int32_t number = 0;
        if (hostFindVariable(st->data, items->effect_name, items->effect_name_len, &number, 0) != 0)
            hostIssueMessage(ovr::effects::kCatalogueEffects, ovr::effects::kMsgUnknownName, items->effect_name_len,
                             items->effect_name);
        hostIssueMessage(kCatalogueKorvel, kMsgNoLevels);
        levels_ok = false;
    }
    if (!read_ok) hostIssueMessage(kCatalogueKorvel, kMsgUtilityFile);
    uint8_t result = 0;
    if (read_ok && levels_ok && candidate_pass(&run) && (!items->tuples || size_tuples(&run))) {
        int32_t status = kRouteReported;
        try {
            if (!structures)
                status = items->single_obs ? influence_single_closed_form(&run)
                         : items->tuples   ? set_deletion_without_structures(&run)
                                           : level_deletion_without_structures(&run);
            else if (stand_in_subject_file(&run))
                status = influence_deletion_sets(&run);
        } catch (const std::bad_alloc&) {
            // The routes' work arrays grow with the largest set; the fit is
            // restored as the route unwinds.
            hostIssueMessage(kCatalogueKorvel, kMsgNoMemory);
        }
        put_back_subject_file(&run);
        if (status == 100)
            result = 100;
        else if (status == 0 && items->plots)
            influence_plots(&run);
        else if (status != 0 && status != kRouteReported)
            hostIssueMessage(kCatalogueKorvel, kMsgUtilityFile);
    }
    // The run's arrays go with its pool; nothing keeps a pointer into it.
    hostPoolDestroy(items->pool);
    items->pool = nullptr;
    items->candidate_of = nullptr;
    items->selected = nullptr;
    items->tuple_text = nullptr;
    items->tuple_obs_numbers = nullptr;
    items->row_of = nullptr;
    items->own_numbers = nullptr;
    return result;
}

}  // namespace

}  // namespace kinf

uint8_t influence_diagnostics(KorFitContext* ctx) {
    if (!ctx || ctx->influence_result) return 1;
    KorInfluenceState* state = kinf::influence_state(ctx);
    if (state->refused) return 1;
    ctx->influence_active = 1;
    const uint8_t result = kinf::run_diagnostics(ctx, &state->items);
    ctx->influence_active = 0;
    return result;
}
