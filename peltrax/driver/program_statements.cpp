// The programming statements: the generated link, variance and log-likelihood
// texts, the checks of the special variables, derivatives and listings.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "peltrax/driver/statement_parts.h"

namespace ovr::peltrax::stmt {
namespace {

// Compiles the text that a generator submitted. A failed compile ends the
// step with 1012: the error count alone could be 0 and read as success.
void compile_generated(PelFitContext* ctx, int32_t result) {
    if (result == 8) {
        hostIssueMessage(kCataloguePeltrax, msg::kGeneratorBusy);
        exit_procedure(kStepError, 0, ctx->program);
    }
    if (result >= 0) return;
    void* input = hostGetStatementInput(nullptr, nullptr);
    hostStatementInputSetState(input, 32, 1);
    abi::StatementListRecord* list = parse_list();
    const int32_t status = hostProgCompile(build_grammar_descriptor(), list, 0, nullptr, 0, nullptr,
                                           ctx->parse_block, 1, ctx->program);
    hostStatementInputSetState(input, 32, 0);
    if (status != 0 || list->first == nullptr || list->parse_status != 0 ||
        (ctx->program->state != nullptr && ctx->program->state->error_count != 0))
        exit_procedure(kStepError, 0, ctx->program);
}

::ProgramArray* one_array(PelFitContext* ctx, std::initializer_list<::ProgramSymbol*> syms) {
    auto* a = proc_new<::ProgramArray>(ctx);
    hostProgDeclareArray(a, int32_t(syms.size()), ctx->program);
    for (::ProgramSymbol* s : syms)
        if (s != nullptr) hostProgArrayAdd(a, s, ctx->program);
    return a;
}

::DerivativeProgram* derive(PelFitContext* ctx, void* of, ::ProgramArray* wrt, int32_t code) {
    auto* d = proc_new<::DerivativeProgram>(ctx);
    if (hostProgDerive(d, of, wrt, code, int32_t(sizeof(::DerivativeProgram)), 0, 0, ctx->program) != 0)
        return nullptr;
    return d;
}

// The fit runs the statements again for every observation, long after the
// data were read, and sets only the response and the trials in their cells.
// The other data-set variables that a mean, variance or log likelihood of
// the user's own, or the censoring mark, reads (directly or through variables computed from them)
// are listed here; the data pass keeps their values per observation and
// each run puts them back.
void collect_fit_time_reads(PelFitContext* ctx) {
    const SpecialVarFlags* sp = ctx->specials;
    ctx->fit_read_count = 0;
    ctx->fit_read_bytes = 0;
    if (ctx->program == nullptr || ctx->program->state == nullptr) return;
    std::vector<::ProgramSymbol*> reads;
    const struct {
        bool own;
        const char* name;
    } specials[] = {{sp->logl_assigned != 0, "_LOGL_"}, {sp->mu_assigned != 0, "_MU_"},
                    {sp->variance_assigned != 0, "_VARIANCE_"},
                    // The censored rows of an exponential response.
                    {true, "_CENSOR_"},
                    // A response the statements compute from the data set's variables.
                    {ctx->response_var < 1 && ctx->response_name != nullptr, ctx->response_name},
                    // A distribution or link variable the statements compute.
                    {ctx->dist == kDistByObs && ctx->dist_var_name != nullptr, ctx->dist_var_name},
                    {ctx->link == kLinkByObs && ctx->link_var_name != nullptr, ctx->link_var_name}};
    for (const auto& v : specials) {
        ::ProgramSymbol* sym = v.own ? find_var(ctx, v.name) : nullptr;
        if (sym == nullptr) continue;
        for (auto* d = static_cast<::ProgramSymbol*>(hostProgNextDependency(ctx->program->state, sym, nullptr, 0, 1));
             d != nullptr;
             d = static_cast<::ProgramSymbol*>(hostProgNextDependency(ctx->program->state, sym, d, 0, 1))) {
            if (d->dataset_var < 1 || d->name == nullptr || d->value == nullptr) continue;
            if (d->type != kProgTypeNumeric && d->length < 1) continue;
            const std::string name(d->name, size_t(d->name_length > 0 ? d->name_length : std::strlen(d->name)));
            if ((ctx->response_name != nullptr && fx::names_equal(name, ctx->response_name)) ||
                (ctx->trials_name != nullptr && fx::names_equal(name, ctx->trials_name)))
                continue;
            if (std::find(reads.begin(), reads.end(), d) == reads.end()) reads.push_back(d);
        }
    }
    // A data-set variable the statements assign (x = x * 10): every run
    // starts from the observation's own value, not from the last run's.
    for (int32_t i = 0;; ++i) {
        auto* d = static_cast<::ProgramSymbol*>(hostProgVarByIndex(i, 1, ctx->program));
        if (d == nullptr) break;
        if (d->dataset_var < 1 || d->value == nullptr || (d->flags & kProgFlagAssigned) == 0) continue;
        if (d->type != kProgTypeNumeric && d->length < 1) continue;
        if (std::find(reads.begin(), reads.end(), d) == reads.end()) reads.push_back(d);
    }
    // A distribution or link taken from the data, or computed from it by the
    // statements: the generated statements choose each observation's from
    // the variable's value, which every run of them must find as the data
    // pass left it for that observation (not the last observation's).
    for (const char* name : {ctx->dist == kDistByObs ? ctx->dist_var_name : nullptr,
                             ctx->link == kLinkByObs ? ctx->link_var_name : nullptr}) {
        ::ProgramSymbol* d = name != nullptr ? find_var(ctx, name) : nullptr;
        if (d == nullptr || d->value == nullptr) continue;
        if (d->dataset_var < 1 && (d->flags & kProgFlagAssigned) == 0) continue;
        if (d->type != kProgTypeNumeric && d->length < 1) continue;
        if (std::find(reads.begin(), reads.end(), d) == reads.end()) reads.push_back(d);
    }
    if (reads.empty()) return;
    ctx->fit_reads = proc_new<::ProgramSymbol*>(ctx, reads.size());
    for (size_t k = 0; k < reads.size(); ++k) {
        ctx->fit_reads[k] = reads[k];
        ctx->fit_read_bytes += reads[k]->type == kProgTypeNumeric ? 8 : reads[k]->length;
    }
    ctx->fit_read_count = int32_t(reads.size());
}

// The listings of the compiled statements the PROC options ask for: LIST,
// LISTCODE, LISTDEP, LISTDER and LISTSYM, or all of them with LISTALL.
void program_listings(PelFitContext* ctx) {
    constexpr int kList = 52, kListCode = 53, kListDep = 54, kListDer = 56, kListSym = 57, kListAll = 58;
    const abi::StatementNode* proc = parse_list()->first;
    HostProgram* program = ctx->program;
    const bool all = abi::node_flag(proc, kListAll);
    const auto asked = [&](int flag) { return all || abi::node_flag(proc, flag); };
    if (asked(kListDep)) hostExt148Slot46(program);
    if (asked(kList)) hostExt148Slot56(program);
    if (asked(kListCode)) hostProgListCode("Code Listing", program);
    if (asked(kListDer)) {
        const struct {
            ::DerivativeProgram* d;
            const char* title;
        } listed[] = {{ctx->d_mean[0], "d _MU_ / d _LINP_ = (g**-1)"},
                      {ctx->d_mean[1], "Second Derivatives of _MU_"},
                      {ctx->d_variance[0], "d _VARIANCE_ / d _PHI_"},
                      {ctx->d_variance[1], "d2 _VARIANCE_ / d _PHI_ / d _PHI_"},
                      {ctx->d_logl[0], "d _LOGL_ / d plst"},
                      {ctx->d_logl[1], "dd_LOGL_ / d plst/d plst"},
                      {ctx->d_logl[2], "ddd_LOGL_/d plst/d plst/ d plst"}};
        // The variance's derivatives are listed only when it reads the
        // scale (a derivative program without terms is none).
        for (const auto& l : listed)
            if (l.d != nullptr && (l.d->count != 0 || (l.d != ctx->d_variance[0] && l.d != ctx->d_variance[1])))
                hostProgListDerivative(l.d, l.title, program);
    }
    if (asked(kListSym)) hostExt148Slot42(program);
    hostExt148Slot57(program);
}

bool depends_on(PelFitContext* ctx, ::ProgramSymbol* a, const char* name) {
    ::ProgramSymbol* b = find_var(ctx, name);
    return a != nullptr && b != nullptr && hostProgDependsOn(ctx->program->state, a, b, 0, 1) != 0;
}

std::string symbol_name(const ::ProgramSymbol* s) {
    return std::string(s->name, size_t(s->name_length > 0 ? s->name_length : std::strlen(s->name)));
}

bool is_model_variable(const PelFitContext* ctx, const std::string& name) {
    for (const auto* table : {&ctx->model->class_vars, &ctx->model->cont_vars})
        for (const fx::ModelVarEntry& e : *table)
            if (fx::names_equal(e.name, name)) return true;
    return false;
}

// The offset is neither the response, nor the trials, nor a model variable;
// no special variable of the statements is a model variable.
void offset_and_special_names(PelFitContext* ctx, const abi::StatementNode* m) {
    if (const char* o = ctx->offset_name) {
        const int32_t refused = ctx->response_var >= 1 && ctx->offset_var == ctx->response_var ? msg::kOffsetIsResponse
                                : ctx->trials_name != nullptr && fx::names_equal(o, ctx->trials_name)
                                    ? msg::kOffsetIsTrials
                                    : 0;
        if (refused != 0) {
            hostIssueMessage(kCataloguePeltrax, refused);
            fail(ctx, m, kStepModelError);
        }
    }
    for (const char* name : {"_CENSOR_", "_MU_", "_LINP_", "_PHI_", "_LOGL_", "_MEAN_", "_XBETA_", "_ZGAMMA_",
                             "_VARIANCE_", ctx->offset_name}) {
        if (name == nullptr || !is_model_variable(ctx, name)) continue;
        if (name != ctx->offset_name && find_var(ctx, name) == nullptr) continue;
        hostIssueMessage(kCataloguePeltrax, msg::kSpecialModelVariable, int32_t(std::strlen(name)), name);
        fail(ctx, m, kStepModelError);
    }
}

// What the fit reads per observation (its frequency, weight, offset, trials)
// cannot come from what the fit computes.
void check_no_special_dependency(PelFitContext* ctx, const abi::StatementNode* m, const char* name,
                                 const char* label) {
    ::ProgramSymbol* s = name != nullptr ? find_var(ctx, name) : nullptr;
    if (s == nullptr || s->dataset_var >= 1) return;
    for (const char* special :
         {"_LINP_", "_ETA_", "_MU_", "_MEAN_", "_XBETA_", "_ZGAMMA_", "_LOGL_", ctx->variance_code ? "_VARIANCE_" : nullptr}) {
        ::ProgramSymbol* d = special != nullptr ? find_var(ctx, special) : nullptr;
        if (d == nullptr || d->dataset_var >= 1 || hostProgDependsOn(ctx->program->state, s, d, 0, 1) == 0) continue;
        const std::string v = symbol_name(s);
        hostIssueMessage(kCataloguePeltrax, msg::kComputedFromFit, int32_t(std::strlen(label)), label,
                         int32_t(v.size()), v.c_str(), int32_t(std::strlen(special)), special);
        fail(ctx, m, kStepModelError);
    }
}

// The mean, variance and log likelihood of the user's own are functions of
// the linear predictor as a whole, never of its fixed or random part alone.
void check_user_dependencies(PelFitContext* ctx, const abi::StatementNode* m) {
    const SpecialVarFlags* sp = ctx->specials;
    bool refused = false;
    auto refuse_parts = [&](const char* what, std::initializer_list<const char*> parts) {
        ::ProgramSymbol* s = find_var(ctx, what);
        for (const char* part : parts)
            if (depends_on(ctx, s, part)) {
                hostIssueMessage(kCataloguePeltrax, msg::kDependsOnPart, what, part);
                refused = true;
            }
    };
    if (ctx->variance_code) refuse_parts("_VARIANCE_", {"_ZGAMMA_", "_XBETA_"});
    if (sp->mu_assigned) refuse_parts("_MU_", {"_PHI_", "_XBETA_", "_ZGAMMA_"});
    if (ctx->dist == kDistUserLogL) refuse_parts("_LOGL_", {"_XBETA_", "_ZGAMMA_"});
    if (refused) fail(ctx, m, kStepModelError);
    if (ctx->dist == kDistUserLogL && find_var(ctx, "_LINP_") != nullptr && !depends_on(ctx, ctx->sym_logl, "_LINP_")) {
        hostIssueMessage(kCataloguePeltrax, msg::kNoLinp);
        fail(ctx, m, kStepModelError);
    }
    if (sp->mu_assigned && !depends_on(ctx, ctx->sym_mu, "_LINP_")) {
        hostIssueMessage(kCataloguePeltrax, msg::kMuWithoutLinp);
        fail(ctx, m, kStepModelError);
    }
    // A variance of the user's own for events/trials is expected to read the trials.
    if (sp->variance_assigned && ctx->has_trials && ctx->trials_name != nullptr && ctx->dist != kDistByObs &&
        !depends_on(ctx, ctx->sym_variance, ctx->trials_name))
        hostIssueMessage(kCataloguePeltrax, msg::kVarianceWithoutTrials, int32_t(std::strlen(ctx->trials_name)),
                         ctx->trials_name);
    check_no_special_dependency(ctx, m, ctx->freq_name, "FREQ");
    check_no_special_dependency(ctx, m, ctx->weight_name, "WEIGHT");
    check_no_special_dependency(ctx, m, ctx->offset_name, "OFFSET");
    check_no_special_dependency(ctx, m, ctx->trials_name, "trials variable");
    check_no_special_dependency(ctx, m, ctx->obs_weight_name, "observation level weight");
    for (int32_t r = 0; r < ctx->random_count; ++r)
        if (!ctx->randoms[r].residual) check_no_special_dependency(ctx, m, ctx->randoms[r].weight_name, "subject weight");
}

}  // namespace

void compile_programs(PelFitContext* ctx, const abi::StatementNode* m) {
    SpecialVarFlags* sp = ctx->specials;
    offset_and_special_names(ctx, m);
    hostExt148Slot11(ctx->input, ctx->program);
    // Generated code: link, variance, log likelihood. The link comes first:
    // the variance reads the mean it computes in the same run.
    if (!sp->mu_assigned) compile_generated(ctx, gen_link_code(ctx, ctx->program));
    if (!sp->variance_assigned && ctx->dist != kDistUserLogL) {
        compile_generated(ctx, gen_variance_code(ctx, ctx->program));
        ctx->variance_code = 1;
    } else if (sp->variance_assigned) {
        ctx->variance_code = 1;
    }
    ctx->logl_code_wanted = ctx->dist != kDistMultinomial;
    if (ctx->logl_code_wanted && !sp->logl_assigned) compile_generated(ctx, gen_loglik_code(ctx, ctx->program));

    // Special variables after the generated code.
    for (const char* name : {"_MEAN_", "_LINP_", "_XBETA_", "_ZGAMMA_"}) {
        ::ProgramSymbol* s = find_var(ctx, name);
        if (assigned(s)) {
            hostIssueMessage(kCataloguePeltrax, msg::kSpecialAssigned, int32_t(std::strlen(name)), name);
            fail(ctx, m, kStepModelError);
        }
    }
    ::ProgramSymbol* logl = find_var(ctx, "_LOGL_");
    if (used(logl) && !assigned(logl) && ctx->dist == kDistUserLogL) {
        hostIssueMessage(kCataloguePeltrax, msg::kUsedNotAssigned, 6, "_LOGL_");
        fail(ctx, m, kStepModelError);
    }
    // The mean value starts inside the domain of every link, so that runs
    // before the data pass sets it (the levelization's) compute no invalid link.
    declare(ctx, "_MEAN_", &ctx->cell_mean, 0.5);
    declare(ctx, "_XBETA_", &ctx->cell_xbeta, 0.0);
    declare(ctx, "_ZGAMMA_", &ctx->cell_zgamma, 0.0);
    ctx->sym_variance = ctx->variance_code ? find_var(ctx, "_VARIANCE_") : nullptr;
    if (ctx->sym_variance == nullptr) ctx->cell_variance = 1.0;
    if (!ctx->variance_code) {
        // Without a variance function the fit has no second derivatives of
        // the mean to work with.
        const bool second = !ctx->logl_code_wanted || ctx->method == kMethodRspl ||
                            ctx->method == kMethodComposite || ctx->dist == kDistMultinomial ||
                            ((ctx->scoring_count >= 0 || ctx->scoring_final_hessian) &&
                             (ctx->dist == kDistUserLogL || ctx->sym_censor != nullptr));
        hostIssueMessage(kCataloguePeltrax, second ? msg::kNoVarianceNeeded : msg::kNoVariance);
        if (second) fail(ctx, m, kStepModelError);
        ctx->running_status = std::max(ctx->running_status, kStepWarning);
    }
    // The mean, link value, linear predictor and scale live in cells of the
    // context, which the fit sets and reads.
    // The mean also starts inside every link's range: statements that read
    // it before the link's text sets it compute no invalid operation.
    ctx->sym_mu = find_var(ctx, "_MU_") != nullptr ? declare(ctx, "_MU_", &ctx->cell_mu, 0.5) : nullptr;
    if (find_var(ctx, "_ETA_") != nullptr) declare(ctx, "_ETA_", &ctx->cell_eta, 0.0);
    ctx->sym_logl = find_var(ctx, "_LOGL_");
    collect_fit_time_reads(ctx);
    if (find_var(ctx, "_LINP_") == nullptr) {
        hostIssueMessage(kCataloguePeltrax, msg::kNoLinp);
        exit_procedure(kStepError, 0, ctx->program);
    }
    ctx->sym_linp = declare(ctx, "_LINP_", &ctx->cell_linp, 0.0);
    // The scale starts at 1 whether or not the statements name it.
    ctx->sym_phi = declare(ctx, "_PHI_", &ctx->cell_phi, 1.0);
    ctx->arr_mean = one_array(ctx, {ctx->sym_mu});
    ctx->arr_params = one_array(ctx, {ctx->sym_linp, ctx->sym_phi});
    ctx->arr_scale = one_array(ctx, {ctx->sym_phi});
    if (ctx->sym_variance != nullptr) ctx->arr_variance = one_array(ctx, {ctx->sym_variance});
    if (ctx->sym_logl != nullptr) ctx->arr_logl = one_array(ctx, {ctx->sym_logl});
    // Compile errors and warnings counted by the host.
    int32_t a = 0, errors = 0, warnings = 0;
    hostProgInfo(1, &a, &errors, &warnings, ctx->program);
    if (errors != 0) hostIssueMessage(kCataloguePeltrax, msg::kCompileErrors, errors);
    if (warnings != 0) hostIssueMessage(kCataloguePeltrax, msg::kCompileWarnings, warnings);
    if (errors != 0 || warnings != 0) exit_procedure(kStepError, 0, ctx->program);
    check_user_dependencies(ctx, m);
    // Derivative programs of the mean, the variance and the log likelihood.
    if (ctx->sym_mu != nullptr) {
        ctx->d_mean[0] = derive(ctx, ctx->arr_mean, ctx->arr_params, 101);
        if (sp->mu_assigned && ctx->d_mean[0] != nullptr && ctx->d_mean[0]->count == 0) {
            hostIssueMessage(kCataloguePeltrax, 509);
            fail(ctx, m, kStepModelError);
        }
        if (ctx->d_mean[0] != nullptr && ctx->d_mean[0]->count != 0)
            ctx->d_mean[1] = derive(ctx, ctx->d_mean[0], ctx->arr_params, 201);
    }
    if (ctx->arr_variance != nullptr && ctx->sym_phi != nullptr) {
        ctx->d_variance[0] = derive(ctx, ctx->arr_variance, ctx->arr_scale, 102);
        if (ctx->d_variance[0] != nullptr && ctx->d_variance[0]->count != 0) {
            ctx->d_variance[1] = derive(ctx, ctx->d_variance[0], ctx->arr_scale, 202);
            // A variance of the user's own that uses the scale.
            if (sp->variance_assigned) sp->variance_needs_phi = 1;
        }
    }
    if (ctx->logl_code_wanted && ctx->arr_logl != nullptr) {
        ctx->d_logl[0] = derive(ctx, ctx->arr_logl, ctx->arr_params, 103);
        if (ctx->d_logl[0] != nullptr && ctx->d_logl[0]->count != 0)
            ctx->d_logl[1] = derive(ctx, ctx->d_logl[0], ctx->arr_params, 203);
        if ((ctx->method == kMethodLaplace || ctx->method == kMethodQuad) && ctx->d_logl[1] != nullptr &&
            ctx->d_logl[1]->count != 0)
            ctx->d_logl[2] = derive(ctx, ctx->d_logl[1], ctx->arr_params, 303);
    }
    // A log likelihood of the user's own integrated over the random effects
    // has no variance function for the covariance parameters' starting
    // values: without PARMS values they are the defaults.
    const bool integral = ctx->method == kMethodLaplace || ctx->method == kMethodQuad;
    const bool starts_given = ctx->parms != nullptr && (ctx->parms->value_count > 0 || ctx->parms->data_set != nullptr);
    if (ctx->dist == kDistUserLogL && integral && ctx->random_count > 0 && !starts_given && !ctx->variance_code) {
        hostIssueMessage(kCataloguePeltrax, msg::kUserLoglNoStarts);
        ctx->running_status = std::max(ctx->running_status, kStepWarning);
    }
    program_listings(ctx);
    hostProgReset(1, 0, 1, ctx->program);
}

// Effect names that no data-set variable has must be computed by the statements.
// The MODEL statement's first, then each RANDOM statement's.
void check_effect_names(PelFitContext* ctx, const abi::StatementNode* m) {
    const auto check = [&](const std::vector<std::string>& names, const abi::StatementNode* n, const char* word) {
        for (const std::string& name : names) {
            ::ProgramSymbol* sym = find_var(ctx, name.c_str());
            const bool is_n = fx::names_equal(name, "_N_");
            if (!is_n && !assigned(sym)) {
                hostIssueMessage(kCataloguePeltrax, msg::kUnknownName, int32_t(name.size()), name.c_str(), word);
                fail(ctx, n, kStepModelError);
            }
            require_numeric(ctx, sym, n);
        }
    };
    if (const fx::EffectParseState* s = ctx->session->model_state()) check(s->new_names, m, "MODEL");
    for (int32_t r = 0; r < ctx->random_count; ++r)
        check(ctx->session->random_new_names(r), ctx->randoms[r].node, "RANDOM");
}

// Descriptors of the computed continuous variables, which the levelization
// reads through the program.
void bind_computed_variables(PelFitContext* ctx) {
    for (fx::ModelVarEntry& e : ctx->model->cont_vars) {
        if (e.var != nullptr) continue;
        auto* d = proc_new<HostVarDescriptor>(ctx);
        copy_var_descriptor(e, d, procedure_pool());
        d->var_number = -1;
        e.var = d;
    }
}

}  // namespace ovr::peltrax::stmt
