// Statement processing: one host parse of the whole step, then the statements
// one kind at a time into the fit context.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/levelize/model_desc.h"
#include "peltrax/driver/statement_parts.h"
#include "peltrax/graphics/iteration_history.h"
#include "peltrax/intapprox/intapprox.h"

namespace ovr::peltrax::stmt {

const abi::OptionSlot* slot_of(const abi::StatementNode* n, int k) {
    if (n == nullptr || n->options == nullptr || k < 0 || k >= n->slot_count) return nullptr;
    const abi::OptionSlot* s = &n->options[k];
    return s->present ? s : nullptr;
}

bool slot_number(const abi::StatementNode* n, int k, double* v) {
    const abi::OptionSlot* s = slot_of(n, k);
    if (s == nullptr) return false;
    *v = s->value.number;
    return true;
}

// Codes of a list slot (variable numbers, or -2 - i for the i-th new name).
std::vector<int32_t> slot_codes(const abi::StatementNode* n, int k) {
    std::vector<int32_t> out;
    const abi::OptionSlot* s = slot_of(n, k);
    if (s == nullptr || s->list == nullptr) return out;
    const auto* codes = static_cast<const int32_t*>(s->list);
    for (int32_t i = 0; i < s->value.count; ++i) out.push_back(codes[i]);
    return out;
}

std::vector<double> slot_doubles(const abi::StatementNode* n, int k) {
    std::vector<double> out;
    const abi::OptionSlot* s = slot_of(n, k);
    if (s == nullptr || s->list == nullptr) return out;
    const auto* v = static_cast<const double*>(s->list);
    for (int32_t i = 0; i < s->value.count; ++i) out.push_back(v[i]);
    return out;
}

// A name of a statement's list: a data-set variable's name or a new name.
std::string code_name(PelFitContext* ctx, const abi::StatementNode* n, int32_t code) {
    fx::DataSetVariables vars = fx::read_data_set_variables(ctx->input);
    return vars.name_of(*n, code);
}

// A name kept for the procedure's run (NUL-terminated).
const char* proc_name(PelFitContext* ctx, const std::string& name) {
    auto* text = static_cast<char*>(proc_alloc(ctx, int64_t(name.size()) + 1));
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = 0;
    return text;
}

::ProgramSymbol* find_var(PelFitContext* ctx, const char* name) {
    return static_cast<::ProgramSymbol*>(hostProgFindVar(name, int32_t(std::strlen(name)), ctx->program));
}

::ProgramSymbol* declare(PelFitContext* ctx, const char* name, double* cell, double value) {
    *cell = value;
    auto* s = static_cast<::ProgramSymbol*>(
        hostProgDeclareVar(name, int32_t(std::strlen(name)), kProgTypeNumeric, 8, cell, ctx->program));
    return s;
}

bool assigned(const ::ProgramSymbol* s) { return s != nullptr && (s->flags & kProgFlagAssigned) != 0; }
bool used(const ::ProgramSymbol* s) { return s != nullptr && (s->flags & kProgFlagUsed) != 0; }

[[noreturn]] void fail(PelFitContext* ctx, const abi::StatementNode* node, int32_t status) {
    exit_at_statement(ctx, node, status);
}

void require_numeric(PelFitContext* ctx, const ::ProgramSymbol* s, const abi::StatementNode* node) {
    if (s == nullptr || s->type == kProgTypeNumeric) return;
    hostIssueMessage(kCataloguePeltrax, msg::kNotNumeric, int32_t(s->name_length), s->name);
    fail(ctx, node, kStepModelError);
}

}  // namespace ovr::peltrax::stmt

namespace ovr::peltrax {

using namespace stmt;

namespace {

// The context of the compile in progress (the host's callbacks receive only
// the compiled program).
PelFitContext* g_compiling = nullptr;

PelFitContext* compiling_context(void* program) {
    auto* p = static_cast<HostProgram*>(program);
    if (p != nullptr && p->owner != nullptr) return static_cast<PelFitContext*>(p->owner);
    return g_compiling;
}

const char* statement_word() {
    auto* in = static_cast<abi::StatementInputRecord*>(hostExt40Slot31(nullptr, nullptr, nullptr, nullptr));
    return in != nullptr ? in->statement_word : "";
}

int32_t statement_line() {
    auto* in = static_cast<abi::StatementInputRecord*>(hostExt40Slot31(nullptr, nullptr, nullptr, nullptr));
    return in != nullptr ? in->line : 0;
}

// An error found while the statement is being parsed: its node does not exist
// yet, so the note takes the word and line from the statement input.
[[noreturn]] void fail_in_parse(PelFitContext* ctx, const char* word, int32_t status) {
    const std::string w(word);
    hostIssueMessage(kCataloguePeltrax, msg::kStatementLine, int32_t(w.size()), w.c_str(), statement_line());
    exit_procedure(status, 0, ctx->program);
}

constexpr uint16_t kPropGraphicsEnabled = 1334;

void checked_output(PelFitContext* ctx, int32_t status) {
    if (status >= 0) return;
    hostReportReturnCode(0, status);
    exit_procedure(status, 0, ctx->program);
}

// The amount of optimisation output NLOPTIONS asks for: NOPRINT none of the
// optimisation tables, PSUMMARY the Convergence Status, PSHORT also the
// Optimization Information, PHISTORY the Iteration History and the
// Convergence Status, PALL (ALL) every table and the history's parameter and
// gradient columns. Several words add up; without any every table is shown
// as the PROC statement says.
void optimisation_output(const abi::StatementNode* nlo) {
    namespace no = slots::nloptions;
    enum : uint8_t { kInfo = 1, kHistory = 2, kStatus = 4 };
    const bool all = abi::node_flag(nlo, no::kFlagPall) || abi::node_flag(nlo, no::kFlagAll);
    bool chosen = all || abi::node_flag(nlo, no::kFlagNoprint);
    uint8_t tables = all ? uint8_t(kInfo | kHistory | kStatus) : 0;
    const std::pair<int, uint8_t> levels[] = {{no::kFlagPsummary, kStatus},
                                              {no::kFlagPshort, uint8_t(kInfo | kStatus)},
                                              {no::kFlagPhistory, uint8_t(kHistory | kStatus)}};
    for (const auto& [flag, shown] : levels)
        if (abi::node_flag(nlo, flag)) {
            tables |= shown;
            chosen = true;
        }
    if (!chosen) return;
    IterHistoryOptions& history = iteration_history_options();
    history.hide_opt_info = !(tables & kInfo);
    if (!(tables & kHistory)) history.off = 1;
    history.hide_status = !(tables & kStatus);
    if (all) history.itdetails = 1;
}

// The EFFECT statement at position k of the program; null when there is none.
const abi::StatementNode* effect_statement_node(const abi::StatementListRecord* list, int32_t k) {
    for (const abi::StatementNode* n = list->first; n != nullptr; n = n->next)
        if (fx::is_effect_node(*n) && k-- == 0) return n;
    return nullptr;
}

// An error of an EFFECT statement names its line, as the note of a MODEL error does.
[[noreturn]] void fail_at_effect(PelFitContext* ctx, const abi::StatementListRecord* list, int32_t k,
                                 int32_t status) {
    const abi::StatementNode* n = effect_statement_node(list, k);
    if (n == nullptr) exit_procedure(status, 0, ctx->program);
    hostIssueMessage(kCataloguePeltrax, msg::kStatementLine, 6, "EFFECT", n->line);
    exit_procedure(status, 0, ctx->program);
}

// Every variable an EFFECT statement names is a data-set variable or one the
// programming statements assign.
void check_effect_statement_names(PelFitContext* ctx, const abi::StatementListRecord* list) {
    const fx::ModelDesc& md = *ctx->model;
    const auto in_data_set = [&](const std::string& name) {
        for (const auto* table : {&md.cont_vars, &md.class_vars})
            for (const fx::ModelVarEntry& e : *table)
                if (e.var != nullptr && e.var->var_number >= 1 && fx::names_equal(e.name, name)) return true;
        return false;
    };
    const std::vector<fx::EffectStatement>& statements = ctx->session->effect_statements();
    for (size_t k = 0; k < statements.size(); ++k)
        for (const std::string& name : statements[k].named_variables()) {
            if (name.empty() || in_data_set(name) || assigned(find_var(ctx, name.c_str()))) continue;
            hostIssueMessage(kCataloguePeltrax, msg::kUnknownName, int32_t(name.size()), name.c_str(), "EFFECT");
            fail_at_effect(ctx, list, int32_t(k), kStepModelError);
        }
}

}  // namespace

void proc_options_callback(void*) {}

int32_t statement_callback(void* program) {
    PelFitContext* ctx = compiling_context(program);
    abi::StatementListRecord* list = parse_list();
    if (ctx == nullptr || list == nullptr) return 0;
    // The parse has already failed (an effect list refused, for one): the
    // statement it failed in is the last node made.
    if (list->parse_status != 0) exit_at_statement(ctx, list->current != nullptr ? list->current : list->last, kStepError);
    const std::string word = statement_word();
    SpecialVarFlags* sp = ctx->specials;
    char* label = ctx->statement_label;
    if (word == "MODEL" || word == "RANDOM") {
        // NAMELEN= of the PROC statement, parsed before, sets the width of
        // the effect names these statements make.
        double namelen = 0;
        if (list->first != nullptr && slot_number(list->first, slots::proc::kSlotNamelen, &namelen) && namelen >= 20)
            ctx->session->set_name_width(int32_t(std::min(namelen, 200.0)));
        if (word == "MODEL" && ctx->session->model_state() != nullptr) {
            hostIssueMessage(kCataloguePeltrax, msg::kTooMany, "MODEL");
            fail_in_parse(ctx, word.c_str(), kStepModelError);
        }
        if (word == "RANDOM" && ctx->session->model_state() == nullptr) {
            hostIssueMessage(kCataloguePeltrax, msg::kBeforeModel, int32_t(word.size()), word.c_str());
            fail_in_parse(ctx, word.c_str(), kStepSyntaxError);
        }
        ctx->session->begin_statement(*list, word);
        std::memcpy(label, word == "MODEL" ? "MODE" : "RAND", 5);
        ctx->model_node = nullptr;
    } else if (word == "CONTRAST" || word == "LSMEAN" || word == "LSMEANS" || word == "SLICE" ||
               word == "LSMEST" || word == "LSMESTIMATE" || word == "ESTIMATE") {
        if (ctx->session->model_state() == nullptr) {
            hostIssueMessage(kCataloguePeltrax, msg::kBeforeModel, int32_t(word.size()), word.c_str());
            fail_in_parse(ctx, word.c_str(), kStepSyntaxError);
        }
        ctx->session->begin_statement(*list, word);
        std::memcpy(label, word.c_str(), 4);
        label[4] = '\0';
    } else if (word == "_MU_") {
        sp->mu_assigned = 1;
        if (sp->variance_assigned) {
            hostIssueMessage(kCataloguePeltrax, msg::kMuAfterVariance);
            fail_in_parse(ctx, word.c_str(), kStepModelError);
        }
    } else if (word == "_VARIANCE_") {
        sp->variance_assigned = 1;
    } else if (word == "_LOGL_") {
        sp->logl_assigned = 1;
    } else if (word == "EFFECT") {
        if (ctx->session->model_state() != nullptr) {
            hostIssueMessage(kCataloguePeltrax, msg::kEffectAfterModel, "EFFECT");
            fail_in_parse(ctx, word.c_str(), kStepModelError);
        }
        ctx->session->begin_statement(*list, word);
    } else {
        ctx->session->begin_statement(*list, word);
    }
    return 0;
}

int32_t process_statements(PelFitContext* ctx) {
    hostSetTerminationCallback(&cleanup_hook, 0);
    ctx->specials = proc_new<SpecialVarFlags>(ctx);
    ctx->counts = proc_new<StatementCounts>(ctx);
    ctx->work_files = proc_new<WorkFileSet>(ctx);
    ctx->bounds = proc_new<MeanBounds>(ctx);
    *ctx->bounds = MeanBounds{1e-13, 1.3407807929942596e+154, -1e+20, 0, 0, 0, 1e-08};
    ctx->statement_label = static_cast<char*>(proc_alloc(ctx, 6));
    std::memcpy(ctx->statement_label, "     ", 5);
    ctx->link_exponent = 1.0;
    ctx->t_df = 3.0;
    ctx->start_linear_predictor = fx::missing_value();
    ctx->singular = ctx->singres = ctx->singchol = 1.110223024625157e-12;
    ctx->pconv = 1.110223024625157e-08;
    ctx->abspconv = ctx->maxopt = fx::missing_value();
    ctx->inititer = 4;
    ctx->method = kMethodRspl;
    ctx->ddfm = -1;

    // The compiled program, which leads every exit back to this context.
    ctx->program = proc_new<HostProgram>(ctx);
    hostAttachComponent(458900, "OVRCMPA ", 1);
    ctx->parse_block = proc_alloc(ctx, 64);
    static uint8_t alloc_failed = 0;
    static int32_t failures = 0, compiler_status = 0;
    ProgramCreateArgs args{&alloc_failed, &failures, &compiler_status, 0, nullptr};
    if (hostProgCreate(&args, ctx->program) != 0) exit_procedure(kStepError, 0, nullptr);
    ctx->program->owner = ctx;
    if (HostTaskRecord* t = main_task_record(); t != nullptr && t->statement_area && t->statement_area->inner)
        t->statement_area->inner->procedure_context = ctx;

    // Output: the handle of the procedure's tables with its manager, and a
    // second handle on the same manager for output that stays open.
    ctx->output = proc_new<OutputTableContext>(ctx);
    ctx->output->owner = ctx;
    checked_output(ctx, hostOutputInit(ctx->output, 0));
    tbl_create_manager(ctx->output);
    ctx->output2 = proc_new<OutputTableContext>(ctx);
    *ctx->output2 = *ctx->output;
    ctx->output2->table = nullptr;
    ctx->output2->published = nullptr;
    ctx->output_manager = ctx->output->manager;
    ctx->graphics_enabled = uint8_t(tbl_manager_int_property(ctx->output, kPropGraphicsEnabled) & 0xFF);

    // One parse of the whole step: procedure and programming statements.
    abi::StatementListRecord* list = parse_list();
    fx::StatementModelOptions options;
    options.allow_new_names = true;
    options.messages = fx::host_message_sink();
    ctx->session = new fx::StatementParseSession(options);
    ctx->model = new fx::ModelDesc();
    ctx->session->install(*list);
    g_compiling = ctx;
    const int32_t compiled = hostProgCompile(build_grammar_descriptor(), list, 0,
                                             reinterpret_cast<void*>(&proc_options_callback), 0,
                                             reinterpret_cast<void*>(&statement_callback), ctx->parse_block, 1,
                                             ctx->program);
    g_compiling = nullptr;
    ctx->session->remove(*list);
    if (list->first == nullptr || list->parse_status != 0 || compiled != 0)
        exit_procedure(kStepSyntaxError, 0, ctx->program);
    const abi::StatementNode* proc = list->first;

    // Special variables the statements assign.
    SpecialVarFlags* sp = ctx->specials;
    if (assigned(find_var(ctx, "_LOGL_"))) sp->logl_assigned = 1;
    if (assigned(find_var(ctx, "_MU_"))) sp->mu_assigned = 1;
    ::ProgramSymbol* var = find_var(ctx, "_VARIANCE_");
    if (assigned(var)) sp->variance_assigned = 1;
    else if (var != nullptr) sp->variance_present = 1;
    ctx->sym_censor = find_var(ctx, "_CENSOR_");
    ctx->sym_n = find_var(ctx, "_N_");

    // The input data set.
    ctx->input = static_cast<HostDataSet*>(list->data_set);
    if (ctx->input == nullptr) {
        hostIssueMessage(kCataloguePeltrax, msg::kNoDataSet);
        exit_at_statement(ctx, proc, 1008);
    }
    ctx->counts->first_node = list->first;
    ctx->by_count = int32_t(slot_codes(proc, slots::proc::kSlotBy).size());
    proc_options(ctx, proc);

    // Reserved names must not be assigned.
    for (const char* name : {"weight", "freq", "class"}) {
        ::ProgramSymbol* s = find_var(ctx, name);
        if (assigned(s)) {
            hostIssueMessage(kCataloguePeltrax, msg::kReservedName, int32_t(std::strlen(name)), name);
            exit_at_statement(ctx, proc, kStepModelError);
        }
    }
    declare(ctx, "__W__", &ctx->cell_w, 1.0);
    declare(ctx, "__F__", &ctx->cell_f, 1.0);
    declare(ctx, "_REMLFAC_", &ctx->cell_remlfac, 1.0);
    declare(ctx, "_CALCMU_", &ctx->cell_calcmu, 1.0);
    declare(ctx, "__O__", &ctx->cell_o, 0.0);
    declare(ctx, "__T__", &ctx->cell_t, 1.0);
    declare(ctx, "__Y__", &ctx->cell_y, 1.0);

    // One MODEL statement.
    abi::StatementNode* model_node = nullptr;
    const int32_t models = find_statements("MODEL", &model_node);
    if (models == 0) {
        hostIssueMessage(kCataloguePeltrax, msg::kNoModel);
        exit_at_statement(ctx, proc, kStepModelError);
    }
    if (models > 1) {
        hostIssueMessage(kCataloguePeltrax, msg::kTooMany, "MODEL");
        exit_at_statement(ctx, model_node, kStepModelError);
    }
    ctx->model_node = model_node;
    abi::StatementNode* output_node = nullptr;
    ctx->counts->output = find_statements("OUTPUT", &output_node);
    if (ctx->counts->output > 1) {
        hostIssueMessage(kCataloguePeltrax, msg::kTooMany, "OUTPUT");
        exit_at_statement(ctx, output_node, kStepModelError);
    }
    ctx->counts->output_node = output_node;
    abi::StatementNode* last = nullptr;
    // LSMEANS (or LSMEAN): the prefix does not match LSMESTIMATE.
    ctx->counts->lsmeans = find_statements("LSMEAN", &last);
    ctx->counts->lsmestimate = find_statements("LSMEST", &last);
    ctx->counts->contrast = find_statements("CONTRAST", &last);
    ctx->counts->estimate = find_statements("ESTIMATE", &last);
    ctx->counts->covtest = find_statements("COVTEST", &last);
    // WEIGHT and FREQ: the variable of each, read by the data pass for every
    // observation (a data-set variable, or one the statements compute).
    const struct {
        int slot;
        int32_t* var;
        const char** name;
    } roles[] = {{slots::proc::kSlotFreq, &ctx->freq_var, &ctx->freq_name},
                 {slots::proc::kSlotWeight, &ctx->weight_var, &ctx->weight_name}};
    for (const auto& r : roles) {
        const std::vector<int32_t> codes = slot_codes(proc, r.slot);
        if (codes.empty()) continue;
        const std::string name = code_name(ctx, proc, codes[0]);
        auto* text = static_cast<char*>(proc_alloc(ctx, int64_t(name.size()) + 1));
        std::memcpy(text, name.data(), name.size());
        text[name.size()] = 0;
        *r.var = codes[0];
        *r.name = text;
    }
    // NLOPTIONS: the last statement's options go to the optimiser; its
    // TECHNIQUE= chooses the optimisation technique.
    abi::StatementNode* nlo = nullptr;
    ctx->technique = -1;
    if (find_statements("NLOPTIONS", &nlo) > 0 && nlo != nullptr) {
        ctx->counts->nloptions = 1;
        ctx->counts->nloptions_node = nlo;
        optimisation_output(nlo);
        double t = 0;
        if (slot_number(nlo, slots::nloptions::kSlotTechnique, &t)) {
            ctx->technique = int32_t(t);
            ctx->specials->technique_given = 1;
            if (ctx->technique == slots::nloptions::kTechniqueLevmar)
                hostIssueMessage(kCataloguePeltrax, msg::kLevmarNote);
        }
    }

    inference_statements(ctx);
    statements_not_carried_out(ctx);
    lsmeans_slice_effects(ctx);
    parms_statement(ctx);
    random_statements(ctx);
    random_statement_rules(ctx);
    random_keywords(ctx);
    integral_method_checks(ctx);
    subject_checks(ctx);
    // The fast quadrature's grid has no sums of subjects' scores.
    if (ctx->empirical_covariance != 0 && ctx->intapprox != nullptr && ctx->intapprox->fast_quadrature) {
        hostIssueMessage(kCataloguePeltrax, msg::kEmpiricalFastquad);
        ctx->intapprox->fast_quadrature = 0;
    }
    // A log likelihood of the user's own is integrated over G-side random
    // effects only; pseudo-likelihood has no pseudo-data for it.
    if (sp->logl_assigned && ctx->random_kind != 0) {
        const bool integral = ctx->method == kMethodLaplace || ctx->method == kMethodQuad;
        if (ctx->random_kind != 2 || !integral) {
            hostIssueMessage(kCataloguePeltrax, msg::kUserLoglRandom);
            fail(ctx, ctx->randoms[0].node, kStepModelError);
        }
    }
    integral_rside_check(ctx);
    // COVTEST tests covariance parameters: without random effects it has none.
    if (ctx->random_count == 0) ctx->counts->covtest = 0;
    covtest_weights(ctx);
    const int32_t built = ctx->session->build_model(*list, *ctx->model);
    if (built >= kStepError && ctx->model->failed_effect_statement >= 0)
        fail_at_effect(ctx, list, ctx->model->failed_effect_statement, built);
    if (built >= kStepError) exit_at_statement(ctx, model_node, built);
    ctx->running_status = std::max(ctx->running_status, built);
    check_effect_names(ctx, model_node);
    check_effect_statement_names(ctx, list);
    // ORDER=: the order of the CLASS levels of every variable without one of its own.
    if (double order = 0; slot_number(proc, slots::proc::kSlotOrder, &order) && order >= 1 && order <= 7) {
        static constexpr int32_t letters[] = {levelize::kOrderData,          levelize::kOrderFormatted,
                                              levelize::kOrderFreq,          levelize::kOrderInternal,
                                              levelize::kOrderFreqFormatted, levelize::kOrderFreqData,
                                              levelize::kOrderFreqInternal};
        ctx->model->default_order = letters[int32_t(order) - 1];
    }
    class_truncate(ctx, proc);
    class_reference_levels(ctx, proc);
    random_inputs(ctx);
    // The fit works with the design columns as the data give them.
    ctx->model->model_flags |= levelize::kModelKeepRawContinuous;
    model_statement(ctx, model_node);
    integral_ddfm_check(ctx, model_node);
    empirical_rules(ctx);
    constructed_ddfm(ctx);
    simulate_row_df_note(ctx);
    glogit_random_rules(ctx);
    plot_request_checks(ctx, proc);
    level_weight_statements(ctx);
    compile_programs(ctx, model_node);
    bind_computed_variables(ctx);
    attach_fit_records(ctx, odds_ratio_rules(ctx, fit_requests(proc, model_node)));
    ctx->method_given = -2;
    return 0;
}

}  // namespace ovr::peltrax
