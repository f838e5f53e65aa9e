// The OUTPUT pass; see output_statistics.h. With the scale s, the variance
// function V(mu), the slope d = |dmu/deta| and z'Gz of the observation's
// subject, the variance terms are V0 = sV/d^2 (conditional, linear scale),
// V3 = sV (conditional, data scale), V1 = V0 + s z'Gz (marginal, linear
// scale) and V2 = V1 for the identity link (marginal, data scale; V3 without
// random effects). Conditional prediction variances come from the mixed
// model equations of the final linearised model, subject by subject:
//   C21 = -G Z'V^-1X Cb,  C22 = G - G Z'V^-1Z G + G Z'V^-1X Cb X'V^-1Z G,
//   p_c = x'Cb x + 2 z'C21 x + z'C22 z.
#include "peltrax/results/output_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/effects/design_context.h"
#include "common/numeric/sweep_packed.h"
#include "common/effects/design_row.h"
#include "common/effects/effect_names.h"
#include "common/effects/model_desc.h"
#include "common/effects/statement_nodes.h"
#include "common/host/abi/host_status.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/float_utils.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/host/text_gather.h"
#include "common/levelize/classify.h"
#include "common/levelize/level_context.h"
#include "common/numeric/chol_row.h"
#include "common/numeric/distributions.h"
#include "common/numeric/packed_kernels.h"
#include "common/numeric/normal.h"
#include "common/numeric/numeric_status.h"
#include "common/numeric/sparse_quadform.h"
#include "peltrax/covariance/cov_element.h"
#include "peltrax/data/fit_adapter.h"
#include "peltrax/covariance/obs_variance.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/multinomial_rows.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/records/step_services.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/estimation/observation_loader.h"
#include "peltrax/graphics/residual_graphics.h"
#include "peltrax/results/group_observations.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"
#include "peltrax/results/var_descriptor.h"

namespace ovr::peltrax {
namespace {

namespace lv = ovr::levelize;
namespace fx = ovr::effects;

// Messages of catalogue 839.
constexpr int32_t kMsgNothingToWrite = 508;
constexpr int32_t kMsgAlphaOutside = 757;
constexpr int32_t kMsgNotWithIntegral = 867;
constexpr int32_t kMsgStudentMuIdentity = 704;
constexpr int32_t kMsgPearsonMuPaIdentity = 705;
constexpr int32_t kMsgLabelBase = 1310;  // label of slot k: 1310 + k
constexpr int32_t kMsgNotForMultinomial = 551;
constexpr int32_t kMsgLevelLabel = 1037;
constexpr int32_t kMsgAssignedLabel = 309;

// OUTPUT statement flags and slots.
constexpr int kFlagSymbols = 9;
constexpr int kFlagNovar = 10;
constexpr int kFlagNomiss = 11;
constexpr int kFlagAllstats = 12;
constexpr int kFlagNounique = 13;
constexpr int kFlagDerivatives = 14;
constexpr int kFlagObscat = 15;
constexpr int kFlagCpseudo = 16;
constexpr int kSlotOut = 33;
constexpr int kSlotAlpha = 34;

double missing() { return std::numeric_limits<double>::quiet_NaN(); }
bool present(double v) { return std::isfinite(v); }

const char* const kDefaultNames[8][4] = {
    {"PredPA", "Pred", "PredMuPA", "PredMu"},
    {"StdErrPA", "StdErr", "StdErrMuPA", "StdErrMu"},
    {"ResidPA", "Resid", "ResidMuPA", "ResidMu"},
    {"LCLPA", "LCL", "LCLMuPA", "LCLMu"},
    {"UCLPA", "UCL", "UCLMuPA", "UCLMu"},
    {"StudentPA", "Student", "StudentMuPA", "StudentMu"},
    {"PearsonPA", "Pearson", "PearsonMuPA", "PearsonMu"},
    {"VariancePA", "Variance", "Variance_DepPA", "Variance_Dep"},
};

struct OutputRequest {
    int32_t kind;
    int32_t variant;
    std::string name;
};

// A variable of the programming statements written with each row (SYMBOLS,
// DERIVATIVES): its value is copied into the row's own cell before the row
// is written.
struct ProgramColumn {
    const ::ProgramSymbol* symbol;
    std::string name;
    bool numeric;
    int32_t length;  // bytes of a character value
    // An input variable the statements assign: its number in the input data
    // set, whose place it takes (0 for the statements' own variables).
    int32_t input = 0;
};

// The OUTPUT statement of the invocation and the variables it defined.
struct OutputSpec {
    const PelFitContext* owner = nullptr;
    const abi::StatementNode* node = nullptr;
    int32_t last_group = 0;
    void* out = nullptr;     // the OUT= data set
    void* record = nullptr;  // its output record
    uint8_t defined = 0;
    uint8_t nomiss = 0;
    uint8_t novar = 0;
    uint8_t unique = 1;
    uint8_t obscat = 0;  // a multinomial response: the observed category's row only
    uint8_t cpseudo = 0;
    uint8_t derivatives = 0;
    uint8_t messages[4] = {0, 0, 0, 0};  // 867, 704, 705, 551 issued
    // _LEVEL_ of a multinomial response's category rows: the level's text
    // (character response) or value.
    uint8_t level = 0;
    double level_value = 0;
    std::vector<char> level_text;
    double alpha = 0.05;
    std::vector<OutputRequest> requests;
    double* row = nullptr;  // slots 0-35, then the frequency (procedure pool)
    std::vector<ProgramColumn> program;
    std::vector<double> program_values;            // one per numeric column
    std::vector<std::vector<char>> program_texts;  // one per character column
};

OutputSpec& output_spec() {
    static OutputSpec s;
    return s;
}

// The numbers of a list slot, 32-bit codes or doubles.
std::vector<double> option_list(const abi::StatementNode* n, int k) {
    std::vector<double> out;
    const abi::OptionSlot* s = given_option(n, k);
    if (s == nullptr || s->list == nullptr) return out;
    for (int32_t i = 0; i < s->value.count; ++i)
        out.push_back(s->elem_type == abi::kListElem4Byte ? double(static_cast<const int32_t*>(s->list)[i])
                                                          : static_cast<const double*>(s->list)[i]);
    return out;
}

bool integral_method(const PelFitContext* ctx) {
    return ctx->method == kMethodLaplace || ctx->method == kMethodQuad;
}

bool has_random(const PelFitContext* ctx) { return ctx->random_count > 0 && ctx->method != kMethodNone; }

// Why a request cannot be made, as the message that says so; 0 when it can.
int32_t refusal(const PelFitContext* ctx, int32_t kind, int32_t variant) {
    const bool marginal = variant == 0 || variant == 2;
    // A multinomial response's category rows have predictions only.
    if (ctx->dist == kDistMultinomial && kind >= kStatResid && kind <= kStatVariance && kind != kStatLcl &&
        kind != kStatUcl)
        return kMsgNotForMultinomial;
    if (integral_method(ctx) && marginal && kind >= kStatStudent && kind <= kStatVariance)
        return kMsgNotWithIntegral;
    if (kind == kStatStudent && variant >= 2 && ctx->link != kLinkIdentity) return kMsgStudentMuIdentity;
    if (kind == kStatPearson && variant == 2 && has_random(ctx) && ctx->link != kLinkIdentity)
        return kMsgPearsonMuPaIdentity;
    return 0;
}

void refuse_once(OutputSpec& s, const PelFitContext* ctx, int32_t message) {
    const int at = message == kMsgNotWithIntegral     ? 0
                   : message == kMsgStudentMuIdentity ? 1
                   : message == kMsgNotForMultinomial ? 3
                                                      : 2;
    if (s.messages[at]) return;
    s.messages[at] = 1;
    if (message == kMsgNotWithIntegral) {
        const char* method = ctx->method == kMethodQuad ? "QUAD" : "LAPLACE";
        hostIssueMessage(kCataloguePeltrax, message, method);
    } else {
        hostIssueMessage(kCataloguePeltrax, message);
    }
}

// The requests of the statement in order: each keyword occurrence with its
// options (ILINK/NOILINK, BLUP/NOBLUP; the last of a pair wins) and name,
// then with ALLSTATS every other statistic under its default name.
void read_statement(PelFitContext* ctx, OutputSpec& s) {
    const abi::StatementNode* n = s.node;
    for (int32_t kind = kStatPred; kind <= kStatVariance; ++kind) {
        if (!abi::node_flag(n, kind)) continue;
        const int base = 4 * kind;
        const std::vector<double> codes = option_list(n, base - 2);
        const std::vector<double> option_ends = option_list(n, base - 1);
        const std::vector<double> name_ends = option_list(n, base);
        const abi::OptionSlot* names = given_option(n, base - 3);
        size_t first_option = 0;
        int32_t first_name = 0;
        for (size_t i = 0; i < option_ends.size(); ++i) {
            const size_t last_option = std::min(codes.size(), size_t(std::max(option_ends[i], 0.0)));
            bool ilink = false, blup = true;
            for (size_t k = first_option; k < last_option; ++k) {
                if (codes[k] == -1) ilink = true;
                if (codes[k] == -2) ilink = false;
                if (codes[k] == -3) blup = true;
                if (codes[k] == -4) blup = false;
            }
            first_option = last_option;
            const int32_t variant = (ilink ? 2 : 0) + (blup ? 1 : 0);
            std::string name = kDefaultNames[kind - 1][variant];
            const int32_t last_name = i < name_ends.size() ? int32_t(name_ends[i]) : first_name;
            if (last_name > first_name && names != nullptr) {
                const char* text = nullptr;
                int32_t length = 0;
                if (get_list_name(static_cast<const NameListBlock*>(names->list), first_name, &text, &length) == 0)
                    name.assign(text, size_t(length));
            }
            first_name = last_name;
            const int32_t why = refusal(ctx, kind, variant);
            if (why != 0) {
                refuse_once(s, ctx, why);
                continue;
            }
            s.requests.push_back({kind, variant, name});
        }
    }
    if (abi::node_flag(n, kFlagAllstats)) {
        const size_t named = s.requests.size();
        for (int32_t kind = kStatPred; kind <= kStatVariance; ++kind)
            for (int32_t variant = 0; variant < 4; ++variant) {
                bool taken = false;
                for (size_t k = 0; k < named; ++k)
                    taken |= s.requests[k].kind == kind && s.requests[k].variant == variant;
                if (!taken && refusal(ctx, kind, variant) == 0)
                    s.requests.push_back({kind, variant, kDefaultNames[kind - 1][variant]});
            }
    }
}

}  // namespace

std::string derivative_variable_name(const std::string& marked) {
    std::string out;
    out.reserve(marked.size() + 8);
    for (size_t i = 0; i < marked.size(); ++i) {
        if (marked[i] == '/' && i + 1 < marked.size() && marked[i + 1] == '@') {
            out += "wrt";
            ++i;
        } else if (marked[i] == '@') {
            out += 'd';
        } else {
            out += marked[i];
        }
    }
    return out;
}

namespace {

std::string symbol_name(const ::ProgramSymbol* sym) {
    if (sym == nullptr || sym->name == nullptr) return {};
    return std::string(sym->name, sym->name_length > 0 ? size_t(sym->name_length) : std::strlen(sym->name));
}

// The columns of SYMBOLS: the variables the statements assign that are not
// input variables, in the program's order, without the procedure's own
// working variables; then those of DERIVATIVES: the derivative of the mean
// by the linear predictor, the variance's derivatives and, when the fit
// works with the log likelihood's derivatives, its first and second ones.
void collect_program_columns(PelFitContext* ctx, OutputSpec& s, bool symbols) {
    if (ctx->program == nullptr) return;
    auto add = [&](const ::ProgramSymbol* sym, std::string name, int32_t input = 0) {
        if (sym == nullptr || sym->value == nullptr || name.empty()) return;
        for (const ProgramColumn& c : s.program)
            if (c.symbol == sym || fx::names_equal(c.name, name)) return;
        const bool numeric = sym->type == kProgTypeNumeric;
        s.program.push_back({sym, std::move(name), numeric, numeric ? 8 : std::max(sym->length, 1), input});
    };
    // An input variable that the statements assign is written with the
    // value they give it, in the input variable's place (NOVAR copies no
    // input variable).
    for (int32_t i = 0; !s.novar; ++i) {
        const auto* sym = static_cast<const ::ProgramSymbol*>(hostProgVarByIndex(i, 1, ctx->program));
        if (sym == nullptr) break;
        if (sym->dataset_var >= 1 && (sym->flags & kProgFlagAssigned) != 0) add(sym, symbol_name(sym), sym->dataset_var);
    }
    // The variables the user's statements make come first, with or without
    // SYMBOLS; SYMBOLS adds the procedure's own (_MU_, _VARIANCE_, ...).
    static const char* const kWorking[] = {"_CALCMU_", "_REMLFAC_", "__res__", "__Y__", "__F__", "__W__"};
    for (const bool own : {false, true}) {
        if (own && !symbols) break;
        for (int32_t i = 0;; ++i) {
            const auto* sym = static_cast<const ::ProgramSymbol*>(hostProgVarByIndex(i, 1, ctx->program));
            if (sym == nullptr) break;
            if (sym->dataset_var >= 1 || (sym->flags & kProgFlagAssigned) == 0) continue;
            const std::string name = symbol_name(sym);
            bool working = false;
            for (const char* w : kWorking) working |= fx::names_equal(name, w);
            const bool special = name.size() > 1 && name.front() == '_' && name.back() == '_';
            if (!working && special == own) add(sym, name);
        }
    }
    if (!s.derivatives) return;
    auto entries = [&](const ::DerivativeProgram* d, bool first_only) {
        if (d == nullptr || d->entries == nullptr) return;
        const int32_t n = first_only ? 1 : d->rows * d->cols;
        for (int32_t k = 0; k < n; ++k)
            if (d->entries[k] != nullptr) add(d->entries[k], derivative_variable_name(symbol_name(d->entries[k])));
    };
    entries(ctx->d_mean[0], true);
    entries(ctx->d_variance[0], false);
    const bool likelihood = ctx->dist != kDistMultinomial && (integral_method(ctx) || ctx->method_code < 0);
    if (likelihood) {
        entries(ctx->d_logl[0], false);
        entries(ctx->d_logl[1], false);
    }
}

// The statement's record, made on the first call of each invocation.
OutputSpec& spec_for(PelFitContext* ctx) {
    OutputSpec& s = output_spec();
    const abi::StatementNode* node = ctx->counts != nullptr ? ctx->counts->output_node : nullptr;
    if (s.owner == ctx && s.node == node && ctx->group_index > s.last_group) {
        s.last_group = ctx->group_index;
        return s;
    }
    s = OutputSpec{};
    s.owner = ctx;
    s.node = node;
    s.last_group = ctx->group_index;
    s.row = proc_new<double>(ctx, kOutputStatSlots + 1);
    if (node == nullptr) return s;
    if (const abi::OptionSlot* o = given_option(node, kSlotOut)) s.out = o->value.handle;
    s.nomiss = abi::node_flag(node, kFlagNomiss);
    s.novar = abi::node_flag(node, kFlagNovar);
    s.unique = !abi::node_flag(node, kFlagNounique);
    s.obscat = abi::node_flag(node, kFlagObscat);
    s.cpseudo = abi::node_flag(node, kFlagCpseudo);
    s.derivatives = abi::node_flag(node, kFlagDerivatives);
    if (const abi::OptionSlot* a = given_option(node, kSlotAlpha)) {
        const double v = a->value.number;
        if (present(v) && !(v > 0 && v < 1)) hostIssueMessage(kCataloguePeltrax, kMsgAlphaOutside, "OUTPUT");
        else if (present(v)) s.alpha = v;
    }
    read_statement(ctx, s);
    collect_program_columns(ctx, s, abi::node_flag(node, kFlagSymbols));
    return s;
}

// The response's CLASS entry of a multinomial model (its levels name the
// category rows); null for another model.
const effects::ModelVarEntry* response_levels(const PelFitContext* ctx) {
    const ResponseSpec* r = ctx->response;
    if (ctx->dist != kDistMultinomial || r == nullptr || !r->is_class || r->class_index < 0 || ctx->model == nullptr ||
        size_t(r->class_index) >= ctx->model->class_vars.size())
        return nullptr;
    return &ctx->model->class_vars[size_t(r->class_index)];
}

// _LEVEL_ of category j (-1: blank or missing).
void put_level(OutputSpec& s, const effects::ModelVarEntry* response, int32_t j) {
    const bool has = response != nullptr && j >= 0;
    s.level_value = has && size_t(j) < response->level_values.size() ? response->level_values[size_t(j)] : missing();
    std::fill(s.level_text.begin(), s.level_text.end(), ' ');
    if (has && size_t(j) < response->level_texts.size())
        put_text(s.level_text.data(), int32_t(s.level_text.size()), response->level_texts[size_t(j)].data(),
                 int32_t(response->level_texts[size_t(j)].size()));
}

// The answered category of a multinomial observation: the level of a used
// observation's response, or the one its own value classifies to; -1 when
// missing.
int32_t observed_category(const PelFitContext* ctx, const GroupObservation& obs, const double* record) {
    const GroupData* d = ctx->data;
    if (obs.used) return present(obs.response) ? int32_t(obs.response) : -1;
    const ResponseSpec* r = ctx->response;
    if (d == nullptr || r == nullptr || !r->is_class || r->class_index < 0 || r->class_index >= d->class_count)
        return -1;
    const double v = record[r->class_index];
    return present(v) && v >= 0 ? int32_t(v) : -1;
}

void set_missing(const ::ProgramSymbol* sym) {
    if (sym == nullptr || sym->value == nullptr) return;
    if (sym->type == kProgTypeNumeric) *static_cast<double*>(sym->value) = missing();
    else std::memset(sym->value, ' ', size_t(std::max(sym->length, 0)));
}

// The statements of a group without a fit start from nothing: the
// procedure's linear predictor, scale, variance and log likelihood are
// missing, and so is every variable of the written columns.
void clear_program_state(PelFitContext* ctx, const OutputSpec& s) {
    hostProgReset(1, 0, 0, ctx->program);
    ctx->cell_linp = ctx->cell_phi = ctx->cell_variance = missing();
    for (const ::ProgramSymbol* sym : {ctx->sym_linp, ctx->sym_phi, ctx->sym_variance, ctx->sym_logl}) set_missing(sym);
    for (const ProgramColumn& c : s.program) set_missing(c.symbol);
}

// The variables of the data set: the input variables (unless NOVAR), _LEVEL_
// for a multinomial response, then one per request bound to its slot,
// labelled 839/(1310 + slot).
int32_t define_variables(PelFitContext* ctx, OutputSpec& s) {
    HostDataSetInfoBlock info{};
    if (!s.novar && hostDataSetGetInfo(ctx->input, &info) != 0) return 2;
    // NOVAR keeps the BY variables of the input data set only.
    std::vector<int32_t> by = s.novar ? by_variable_numbers(ctx) : std::vector<int32_t>{};
    const int32_t copied = s.novar ? int32_t(by.size()) : info.variable_count;
    // OBSCAT writes one row per observation: no _LEVEL_.
    const effects::ModelVarEntry* response = s.obscat ? nullptr : response_levels(ctx);
    // An input variable the statements assign is one variable, not two.
    int32_t assigned = 0;
    for (const ProgramColumn& c : s.program) assigned += c.input > 0 ? 1 : 0;
    int32_t status = hostDefineOutVar(
        s.out, copied - assigned + int32_t(s.program.size()) + int32_t(s.requests.size()) + (response != nullptr ? 1 : 0),
        s.unique ? kHostOutUniqueNames : kHostOutPlain, &s.record);
    // The statements' variables, each bound to a cell of its own.
    size_t numeric = 0;
    for (const ProgramColumn& c : s.program) numeric += c.numeric ? 1 : 0;
    s.program_values.assign(numeric, missing());
    s.program_texts.assign(s.program.size() - numeric, {});
    std::vector<void*> cell(s.program.size(), nullptr);
    for (size_t k = 0, at_value = 0, at_text = 0; k < s.program.size(); ++k) {
        const ProgramColumn& c = s.program[k];
        if (c.numeric) {
            cell[k] = &s.program_values[at_value++];
        } else {
            std::vector<char>& text = s.program_texts[at_text++];
            text.assign(size_t(c.length), ' ');
            cell[k] = text.data();
        }
    }
    // A column in an input variable's place: the input variable's name,
    // type, length, format and label (839/309 without one), bound to the
    // statements' value.
    char label[120];
    auto define_assigned = [&](size_t k) -> int32_t {
        const ProgramColumn& c = s.program[k];
        HostVarDescriptor* in = nullptr;
        HostVarDescriptor d{};
        hostInitVariableDescriptor(&d);
        if (hostGetVariableDescriptor(ctx->input, c.input, &in) == 0 && in != nullptr) d = *in;
        d.name = c.name.c_str();
        d.name_length = int16_t(c.name.size());
        d.type = c.numeric ? kHostVarNumeric : kHostVarCharacter;
        d.length = c.numeric ? 8 : c.length;
        if (d.label == nullptr || d.label_length <= 0) {
            std::memset(label, ' ', sizeof label);
            const int32_t n = hostFormatMessage(label, int32_t(sizeof label), kCataloguePeltrax, kMsgAssignedLabel);
            d.label = label;
            d.label_length = int16_t(std::clamp(n, 0, int32_t(sizeof label)));
        }
        return hostWriteObs(s.record, &d, 0, cell[k], 0, nullptr, nullptr);
    };
    auto assigned_column = [&](int32_t v) -> int32_t {
        for (size_t k = 0; k < s.program.size(); ++k)
            if (s.program[k].input == v) return int32_t(k);
        return -1;
    };
    if (status == 0 && copied > 0) {
        if (s.novar) {
            status = hostAttachVars(s.record, ctx->input, by.data(), copied, 0);
        } else {
            // The input variables in order, runs of copied ones attached
            // together.
            std::vector<int32_t> run;
            for (int32_t v = 1; v <= copied + 1 && status == 0; ++v) {
                const int32_t k = v <= copied ? assigned_column(v) : -1;
                if (v <= copied && k < 0) {
                    run.push_back(v);
                    continue;
                }
                if (!run.empty()) status = hostAttachVars(s.record, ctx->input, run.data(), int32_t(run.size()), 0);
                run.clear();
                if (status == 0 && k >= 0) {
                    const int32_t rc = define_assigned(size_t(k));
                    if (rc < 0) status = rc;
                }
            }
        }
    }
    for (size_t k = 0; k < s.program.size(); ++k) {
        const ProgramColumn& c = s.program[k];
        if (status != 0) break;
        if (c.input > 0) continue;
        int32_t rc;
        if (c.numeric) {
            rc = add_numeric_variable(s.record, c.name, static_cast<double*>(cell[k]));
        } else {
            HostVarDescriptor d{};
            hostInitVariableDescriptor(&d);
            d.name = c.name.c_str();
            d.name_length = int16_t(c.name.size());
            d.type = kHostVarCharacter;
            d.length = c.length;
            rc = hostWriteObs(s.record, &d, 0, cell[k], 0, nullptr, nullptr);
        }
        if (rc < 0) status = rc;
    }
    if (status == 0 && response != nullptr) {
        // _LEVEL_: the response's descriptor under its own name and label.
        HostVarDescriptor d{};
        hostInitVariableDescriptor(&d);
        copy_var_descriptor(*response, &d, procedure_pool());
        d.name = "_LEVEL_";
        d.name_length = 7;
        std::memset(label, ' ', sizeof label);
        const int32_t n = hostFormatMessage(label, int32_t(sizeof label), kCataloguePeltrax, kMsgLevelLabel);
        d.label = label;
        d.label_length = int16_t(std::clamp(n, 0, int32_t(sizeof label)));
        void* at = &s.level_value;
        if (!response->numeric) {
            s.level_text.assign(size_t(std::max(d.length, 1)), ' ');
            at = s.level_text.data();
        }
        const int32_t rc = hostWriteObs(s.record, &d, 0, at, 0, nullptr, nullptr);
        if (rc < 0) status = rc;
        s.level = 1;
    }
    for (const OutputRequest& r : s.requests) {
        if (status != 0) break;
        const int32_t slot = output_slot(r.kind, r.variant);
        std::memset(label, ' ', sizeof label);
        const int32_t n = r.kind == kStatLcl || r.kind == kStatUcl
                              ? hostFormatMessage(label, int32_t(sizeof label), kCataloguePeltrax,
                                                  kMsgLabelBase + slot, 100.0 * (1.0 - s.alpha))
                              : hostFormatMessage(label, int32_t(sizeof label), kCataloguePeltrax,
                                                  kMsgLabelBase + slot);
        const int32_t rc =
            add_numeric_variable(s.record, r.name, &s.row[slot], label, std::clamp(n, 0, int32_t(sizeof label)));
        if (rc < 0) status = rc;
    }
    if (status == 0) status = hostOutDataSetClose(s.record, nullptr);
    s.defined = 1;
    if (status != 0) s.record = nullptr;
    return status;
}

// ---- The mean at a linear predictor ----

struct MeanState {
    PelFitContext* ctx;
    double y;       // the response as the statements read it (events for events/trials)
    double trials;
    double weight;  // the WEIGHT value (1 without one): it divides the variance
    int64_t number = 0;  // the observation in the group (from 1): its own distribution and link
    // The value _PHI_ holds while the statements run for the row: the scale
    // of the row's distribution where the fit does not leave it there
    // (missing: as the fit left it).
    double phi = std::numeric_limits<double>::quiet_NaN();
    // What the statements' variance is multiplied by to give the row's
    // variance function.
    double variance_times = 1.0;
};

// Runs `f` with the statements' _PHI_ at the row's scale when it has one of
// its own, then puts the fit's scale back.
template <typename F>
bool at_row_scale(const MeanState* m, F f) {
    PelFitContext* ctx = m->ctx;
    if (!std::isfinite(m->phi)) return f();
    const double value = ctx->phi_value;
    const uint8_t given = ctx->phi_given;
    ctx->phi_value = m->phi;
    ctx->phi_given = 1;
    const bool ok = f();
    ctx->phi_value = value;
    ctx->phi_given = given;
    return ok;
}

// The observation as the statements read it. A missing response is read as
// 0: the mean and the variance do not depend on it, and every built-in log
// likelihood is finite there.
EngineObservation observation_of(const MeanState* m) {
    EngineObservation o{};
    o.y = present(m->y) ? m->y : 0.0;
    o.trials = m->trials;
    o.w = 1.0;
    o.f = 1.0;
    // A distribution or link taken from the data: the observation's own, its
    // values put back for the statements that choose them.
    PelFitContext* ctx = m->ctx;
    o.dist_code = observation_dist_code(ctx, m->number);
    if (ctx->dist == kDistByObs || ctx->link == kLinkByObs) select_observation_codes(ctx, m->number);
    return o;
}

bool mean_of(void* state, double eta, double* mu, double* slope, double* variance) {
    auto* m = static_cast<MeanState*>(state);
    PelFitContext* ctx = m->ctx;
    if (!present(eta)) return false;
    EngineObservation o = observation_of(m);
    const int32_t dist = o.dist_code, link = observation_link_code(ctx, m->number);
    bool ok = ctx->program != nullptr && ctx->sym_logl != nullptr &&
              at_row_scale(m, [&] { return program_observation_terms(ctx, eta, &o); });
    if (!ok) {
        ok = glm_observation_terms(ctx, dist, link, eta, &o);
        // The built-in binomial variance is that of one trial.
        if (ok && dist == kDistBinomial && m->trials > 0) o.variance /= m->trials;
    }
    if (!ok || !present(o.mu)) return false;
    *mu = o.mu;
    *slope = std::fabs(o.dmu);
    *variance = (m->weight > 0 ? o.variance / m->weight : o.variance) * m->variance_times;
    return true;
}

// Runs the statements at eta with the observation's values, so that their
// variables hold what the row shows; false when they did not give a mean.
bool run_statements(MeanState* m, double eta) {
    PelFitContext* ctx = m->ctx;
    if (ctx->program == nullptr || ctx->sym_mu == nullptr || !present(eta)) return false;
    EngineObservation o = observation_of(m);
    return at_row_scale(m, [&] { return program_observation_terms(ctx, eta, &o); }) || present(o.mu);
}

// The statements' variables of the row: their values after the last run,
// or missing (blank) when the row was not evaluated.
void copy_program_values(OutputSpec& s, bool evaluated) {
    size_t at_value = 0, at_text = 0;
    for (const ProgramColumn& c : s.program) {
        if (c.numeric) {
            const double v = evaluated ? *static_cast<const double*>(c.symbol->value) : missing();
            if (at_value < s.program_values.size()) s.program_values[at_value++] = v;
            continue;
        }
        if (at_text >= s.program_texts.size()) continue;
        std::vector<char>& text = s.program_texts[at_text++];
        std::fill(text.begin(), text.end(), ' ');
        if (evaluated)
            std::memcpy(text.data(), c.symbol->value, std::min(text.size(), size_t(std::max(c.symbol->length, 0))));
    }
}

// ---- Conditional terms of the subjects ----

// Per subject its C21 (r x p) and C22 (r x r), unscaled, and G.
struct SubjectTerms {
    int32_t p = 0;  // kept fixed-effects columns
    int32_t r = 0;  // random-effect columns per subject
    std::vector<double> g;    // dense r x r
    std::vector<double> c21;  // per subject r x p
    std::vector<double> c22;  // per subject r x r
    std::vector<double> ga;   // per subject G Z'V^-1 X, r x p
    std::vector<double> d;    // per subject G - G Z'V^-1 Z G, r x r
    std::vector<double> a;    // per subject Z'V^-1 X, r x p
    std::vector<double> b;    // per subject Z'V^-1 Z, r x r
    std::vector<uint8_t> ready;
};

// G of a subject (r x r, dense, unscaled) into t->g; false without one.
bool subject_g(PelFitContext* ctx, SubjectTerms* t) {
    const EngineCallees* calls = engine_callees(ctx);
    const int32_t r = ctx->re_count;
    if (calls == nullptr || calls->g_matrix == nullptr || r <= 0) return false;
    std::vector<double> gp(size_t(r) * (r + 1) / 2);
    if (calls->g_matrix(ctx, nullptr, gp.data()) != 0) return false;
    t->g.assign(size_t(r) * r, 0.0);
    for (int32_t a = 0; a < r; ++a)
        for (int32_t b = 0; b <= a; ++b)
            t->g[size_t(a) * r + b] = t->g[size_t(b) * r + a] = gp[size_t(a) * (a + 1) / 2 + b];
    return true;
}

// The subjects' terms of a pseudo-likelihood fit (G already in t->g); false when a subject
// cannot be loaded or its V inverted (the conditional variances then stay
// missing). `width`: the length of the loaded design rows (0: the design's
// columns); `kept` indexes them.
bool subject_terms(PelFitContext* ctx, const PelFitSummary* fs, const std::vector<int32_t>& kept, double scale,
                   SubjectTerms* t, int32_t width = 0) {
    GroupData* d = ctx->data;
    const EngineCallees* calls = engine_callees(ctx);
    EngineSubject* es = ctx->engine_subject;
    const int32_t r = ctx->re_count;
    const int32_t p = int32_t(kept.size());
    const int32_t S = d != nullptr ? d->subject_count : 0;
    if (calls == nullptr || es == nullptr || calls->load_subject == nullptr || calls->invert_v_from_factor == nullptr ||
        calls->g_matrix == nullptr || r <= 0 || S <= 0 || d->random == nullptr || d->random->q != r)
        return false;
    t->p = p;
    t->r = r;
    if (t->g.size() != size_t(r) * r) return false;
    // The covariance of the kept fixed effects without the scale.
    std::vector<double> cb(size_t(p) * p);
    for (int32_t a = 0; a < p; ++a)
        for (int32_t b = 0; b <= a; ++b)
            cb[size_t(a) * p + b] = cb[size_t(b) * p + a] = fs->covb[size_t(a) * (a + 1) / 2 + b] / scale;
    t->c21.assign(size_t(S) * r * p, 0.0);
    t->c22.assign(size_t(S) * r * r, 0.0);
    t->ga.assign(size_t(S) * r * p, 0.0);
    t->d.assign(size_t(S) * r * r, 0.0);
    t->a.assign(size_t(S) * r * p, 0.0);
    t->b.assign(size_t(S) * r * r, 0.0);
    t->ready.assign(size_t(S), 0);
    if (width <= 0) width = d->q;
    std::vector<double> w, A(size_t(r) * p), B(size_t(r) * r), GA(size_t(r) * p), GACb(size_t(r) * p),
        GB(size_t(r) * r);
    for (int32_t s = 0; s < S; ++s) {
        if (calls->load_subject(ctx, s) != 0) return false;
        const int64_t n = es->subject_rows;
        if (n > 0) {
            calls->invert_v_from_factor(ctx, s);
            if (es->rv_state != kRvInverseFactor) return false;
        }
        // W = T [X_kept | Z] with V^-1 = T'T (T packed lower by rows).
        const int32_t m = p + r;
        w.assign(size_t(n) * m, 0.0);
        const double* T = es->v_or_r_inverse;
        for (int64_t a = 0; a < n; ++a) {
            const double* ta = T + a * (a + 1) / 2;
            double* wa = w.data() + a * m;
            for (int64_t b = 0; b <= a; ++b) {
                const double f = ta[b];
                if (f == 0) continue;
                const double* x = es->subject_x_rows + b * width;
                const double* z = es->subject_z_rows + b * r;
                for (int32_t j = 0; j < p; ++j) wa[j] += f * x[kept[size_t(j)]];
                for (int32_t j = 0; j < r; ++j) wa[p + j] += f * z[j];
            }
        }
        std::fill(A.begin(), A.end(), 0.0);
        std::fill(B.begin(), B.end(), 0.0);
        for (int64_t a = 0; a < n; ++a) {
            const double* wa = w.data() + a * m;
            for (int32_t i = 0; i < r; ++i) {
                const double zi = wa[p + i];
                if (zi == 0) continue;
                for (int32_t j = 0; j < p; ++j) A[size_t(i) * p + j] += zi * wa[j];
                for (int32_t j = 0; j < r; ++j) B[size_t(i) * r + j] += zi * wa[p + j];
            }
        }
        // GA = G A, GACb = GA Cb, GB = G B.
        for (int32_t i = 0; i < r; ++i) {
            for (int32_t j = 0; j < p; ++j) {
                double v = 0;
                for (int32_t k = 0; k < r; ++k) v += t->g[size_t(i) * r + k] * A[size_t(k) * p + j];
                GA[size_t(i) * p + j] = v;
            }
            for (int32_t j = 0; j < r; ++j) {
                double v = 0;
                for (int32_t k = 0; k < r; ++k) v += t->g[size_t(i) * r + k] * B[size_t(k) * r + j];
                GB[size_t(i) * r + j] = v;
            }
        }
        for (int32_t i = 0; i < r; ++i)
            for (int32_t j = 0; j < p; ++j) {
                double v = 0;
                for (int32_t k = 0; k < p; ++k) v += GA[size_t(i) * p + k] * cb[size_t(k) * p + j];
                GACb[size_t(i) * p + j] = v;
            }
        double* c21 = t->c21.data() + size_t(s) * r * p;
        double* c22 = t->c22.data() + size_t(s) * r * r;
        for (size_t k = 0; k < size_t(r) * p; ++k) c21[k] = -GACb[k];
        std::copy(GA.begin(), GA.end(), t->ga.begin() + int64_t(s) * r * p);
        std::copy(A.begin(), A.end(), t->a.begin() + int64_t(s) * r * p);
        std::copy(B.begin(), B.end(), t->b.begin() + int64_t(s) * r * r);
        double* ds = t->d.data() + size_t(s) * r * r;
        for (int32_t i = 0; i < r; ++i)
            for (int32_t j = 0; j < r; ++j) {
                double gbg = 0, acba = 0;
                for (int32_t k = 0; k < r; ++k) gbg += GB[size_t(i) * r + k] * t->g[size_t(k) * r + j];
                for (int32_t k = 0; k < p; ++k) acba += GACb[size_t(i) * p + k] * GA[size_t(j) * p + k];
                ds[size_t(i) * r + j] = t->g[size_t(i) * r + j] - gbg;
                c22[size_t(i) * r + j] = ds[size_t(i) * r + j] + acba;
            }
        t->ready[size_t(s)] = 1;
    }
    return true;
}

// Whether the scale multiplies the variance function of `dist`. The
// negative binomial's mu + k mu^2 and the beta's mu (1 - mu) / (1 + phi)
// hold theirs.
bool carries_scale(int32_t dist) {
    return dist == kDistNormal || dist == kDistGamma || dist == kDistInvGauss || (dist > 9 && dist != kDistBeta);
}

// The scale parameter of distribution `dist` where each scaled distribution
// has a scale of its own (a distribution taken from the data) or the scale
// is a covariance parameter: with random effects from the covariance
// parameters, without them from the scales that follow the fixed effects;
// missing where the fit has none for it.
double distribution_phi(const PelFitContext* ctx, const PelFitSummary* fs, bool random, int32_t dist) {
    const double none = std::numeric_limits<double>::quiet_NaN();
    if (dist < 1 || dist > kDistCodeCount || ctx->data == nullptr) return none;
    const bool by_obs = ctx->dist == kDistByObs;
    if (!by_obs && !random) return none;
    const int32_t a = by_obs ? ctx->data->dist.scale_of_code[dist - 1] : 0;
    if (a < 0) return none;
    double phi = none;
    if (random) {
        const RandomEffectsSetup* re = ctx->data->random;
        if (re == nullptr || re->residual_position < 0 || a >= re->scale_count || ctx->covparms == nullptr ||
            re->residual_position + a >= re->covparms)
            return none;
        phi = ctx->covparms[re->residual_position + a];
    } else {
        if (fs->scale_values == nullptr || a >= fs->scale_count) return none;
        phi = fs->scale_values[a];
    }
    return present(phi) && phi > 0 ? phi : none;
}

// The scale on the residual variance of a row of distribution `dist` when
// each scaled distribution has a scale of its own (a distribution taken from
// the data), or the one scale is a covariance parameter rather than profiled:
// that of the row's own distribution, 1 for a distribution without one.
// With random effects the scales are covariance parameters; without them
// they follow the fixed effects. The negative binomial's and the beta's
// scales are inside their variance functions already.
double row_residual_scale(const PelFitContext* ctx, const PelFitSummary* fs, bool random, int32_t dist) {
    if (dist == kDistNegBin || dist == kDistBeta) return 1.0;
    if (ctx->dist != kDistByObs && (!random || !carries_scale(ctx->dist))) return 1.0;
    const double phi = distribution_phi(ctx, fs, random, dist);
    return present(phi) ? phi : 1.0;
}

// The value _PHI_ takes for a row of distribution `dist`, and the factor on
// the variance the statements give there. The negative binomial's variance
// mu + k mu^2 holds its scale k, and the beta's mu (1 - mu) / (1 + phi) its
// phi. With random effects or R-side structures the fits run the statements
// at scales of their own (the pseudo-likelihood adds k mu^2, or the beta
// rows' phi among several distributions, to each row's variance itself; the
// Laplace method and quadrature set _PHI_ within their passes), so OUTPUT
// sets it. A beta response alone under pseudo-likelihood has the variance
// function mu (1 - mu) and the profiled scale (or R) 1 / (1 + phi): as in
// the fit the statements run at _PHI_ 1, where their log likelihood is
// defined, and the variance they give is doubled; a variance of the
// statements' own stands as it is. Missing _PHI_: the fit's value stands.
void set_row_statement_scale(const PelFitContext* ctx, const PelFitSummary* fs, bool random, int32_t dist,
                             MeanState* m) {
    m->phi = std::numeric_limits<double>::quiet_NaN();
    m->variance_times = 1.0;
    if (!random || (dist != kDistNegBin && dist != kDistBeta)) return;
    if (dist == kDistBeta && ctx->dist == kDistBeta && !integral_method(ctx)) {
        m->phi = 1.0;
        if (!ctx->user_variance) m->variance_times = 2.0;
        return;
    }
    m->phi = distribution_phi(ctx, fs, random, dist);
}

// The residual variance over the variance function of a row the fit did not
// use, under R-side structures: the diagonal element of R at the row's own
// GROUP= levels and place, with the scale that multiplies R. The place is
// the row's level of the statement's effect, or, for a statement placing
// rows by position, the place a row missing only its response keeps among
// its subject's rows. A row without a place (nested blocks, a row excluded
// for another reason) has a value only where the diagonal is one value at
// every place; otherwise it is missing, as with a GROUP= level that is not
// known and a scale at the floor.
class UnusedRowResidual {
public:
    // The binding must hold a loaded subject with rows: spatial structures
    // read a coordinate row (on the diagonal its distance to itself is 0).
    UnusedRowResidual(PelFitContext* ctx, bool r_side) : ctx_(ctx) {
        if (!r_side) return;
        CovFitBinding* b = covariance_binding(ctx);
        setup_ = ctx->data != nullptr ? ctx->data->random : nullptr;
        if (b == nullptr || setup_ == nullptr || !b->cov.r_side || b->cov.subject_obs_count <= 0) return;
        cov_ = b->cov;
        places_ = std::max<int64_t>(b->capacity, 1);
        ready_ = true;
        // The places the data pass gives: each subject's rows that are used
        // or miss only the response, counted in input order.
        const GroupData* d = ctx->data;
        if (setup_->row_positions == nullptr || d->obs_status == nullptr) return;
        position_.assign(size_t(std::max<int64_t>(d->obs_read, 0)), -1);
        const std::vector<int32_t> subject = observation_subjects(ctx);
        std::map<int32_t, int32_t> next;
        for (int64_t i = 0; i < d->obs_read && size_t(i) < subject.size(); ++i) {
            const int32_t status = d->obs_status[i];
            const bool placed = (status & kObsUsed) != 0 || (status & ~kObsSubjectCounted) == kObsResponseMiss;
            const int32_t at = subject[size_t(i)] >= 0 ? subject[size_t(i)] : d->subject_count <= 1 ? 0 : -1;
            if (placed && at >= 0) position_[size_t(i)] = next[at]++;
        }
    }

    double operator()(const double* record, int64_t row) {
        if (!ready_) return missing();
        const int32_t n = cov_.record_count;
        std::vector<int32_t> group(size_t(std::max(n, 1)), 0), place(size_t(std::max(n, 1)), -1);
        for (int32_t k = 0; k < setup_->row_group_count; ++k) {
            const RowGroupSource& g = setup_->row_groups[k];
            const int64_t r = g.record - cov_.records;
            if (g.blocks || r < 0 || r >= n) continue;
            (g.places ? place : group)[size_t(r)] = row_group_level(ctx_, g, record);
        }
        const int32_t position = size_t(row) < position_.size() ? position_[size_t(row)] : -1;
        for (int32_t r = 0; r < n; ++r) {
            const RandomEffectRecord& rec = cov_.records[r];
            if (!rec.r_side || !rec.closes_statement) continue;
            const int32_t ng = rec.group_count > 0 ? rec.group_count : 1;
            if (place[size_t(r)] < 0 && rec.row_position != nullptr && rec.row_position == setup_->row_positions)
                place[size_t(r)] = position;
            if (place[size_t(r)] >= rec.order) place[size_t(r)] = -1;
            if (group[size_t(r)] < 0 || group[size_t(r)] >= ng ||
                (place[size_t(r)] < 0 && !same_everywhere(r, group[size_t(r)])))
                return missing();
            place[size_t(r)] = std::max(place[size_t(r)], 0);
        }
        // The residual part of the row's variance terms at a unit
        // pseudo-scale and variance function: the sum of the structures'
        // diagonal elements.
        PelCovContext c = cov_;
        c.dist_scale_count = 0;
        c.block_mode_kind = 0;
        c.method = 0;
        ObsVarianceRecord obs{};
        obs.group_level = group.data();
        obs.effect_level = place.data();
        obs.pseudo_scale = 1.0;
        obs.variance_value = 1.0;
        obs_variance_terms(&c, &obs);
        double v = obs.pseudo_residual;
        if (c.scale_vector && c.scale != 1.0) {
            if (c.scale > c.floor) v *= c.scale;
            else if (!c.nonpositive_scale_ok) return missing();
        }
        return std::isfinite(v) ? v : missing();
    }

private:
    // Whether record r's diagonal at GROUP= level g is one value at every
    // place a subject's row can take; found once per record and level.
    bool same_everywhere(int32_t r, int32_t g) {
        const int64_t key = int64_t(r) << 32 | uint32_t(g);
        const auto it = same_.find(key);
        if (it != same_.end()) return it->second;
        const RandomEffectRecord& rec = cov_.records[r];
        const int32_t ng = rec.group_count > 0 ? rec.group_count : 1;
        const double* slice = cov_.params + rec.first_param + int64_t(g) * (rec.param_count / ng);
        const double first = cov_element(&cov_, &rec, slice, 0, 0, 0, 0, 0);
        bool same = std::isfinite(first);
        // The places are those of the structure's block, at most the rows of
        // the largest subject.
        const int64_t places = rec.order > 0 ? std::min<int64_t>(rec.order, places_) : places_;
        for (int64_t h = 1; same && h < places; ++h) {
            const double other = cov_element(&cov_, &rec, slice, int32_t(h), int32_t(h), 0, 0, 0);
            same = std::fabs(other - first) <= 1e-12 * std::max(std::fabs(first), 1.0);
        }
        same_.emplace(key, same);
        return same;
    }

    PelFitContext* ctx_;
    const RandomEffectsSetup* setup_ = nullptr;
    PelCovContext cov_{};
    int64_t places_ = 1;
    bool ready_ = false;
    std::map<int64_t, bool> same_;
    std::vector<int32_t> position_;  // per observation: its place, -1 none
};

// The plot records of the group: "UTOUT" in its work-file slot, made on
// first use, rewritten from the start by each group.
HostUtilFile* plot_file(PelFitContext* ctx) {
    if (ctx->work_files == nullptr) return nullptr;
    if (!open_work_file(ctx, kPlotFileSlot, "UTOUT", kOtherFileKind)) return nullptr;
    return ctx->work_files->files[kPlotFileSlot];
}

// ---- Category rows of a multinomial response ----

// The estimates of a multinomial fit in the layout of its design rows
// (cumulative links: the k - 1 cut-points, then the design columns after the
// intercept; generalized logits: design column c of the i-th category other
// than the reference one at c (k - 1) + i), dropped columns 0, with their
// covariance (dense).
struct CategoryLayout {
    int32_t k = 0, reference = -1, width = 0, columns = 0;
    bool cumulative = false;
    std::vector<double> beta, cov;
};

bool category_layout(const PelFitContext* ctx, const PelFitSummary* fs, CategoryLayout* c) {
    const auto* mt = ctx->dist_set != nullptr ? static_cast<const MultinomialTerms*>(ctx->dist_set->multinomial) : nullptr;
    if (mt == nullptr || mt->category_count < 2 || ctx->data == nullptr) return false;
    c->k = mt->category_count;
    c->cumulative = mt->cumulative != 0;
    c->reference = mt->reference_category;
    c->columns = ctx->data->q;
    c->width = c->cumulative ? c->k - 1 + c->columns - 1 : (c->k - 1) * c->columns;
    std::vector<int32_t> at;
    for (int32_t j = 0; j < c->width; ++j)
        if (!fs->compressed || fs->pivots == nullptr || fs->pivots[j] == '1') at.push_back(j);
    if (fs->compressed && int32_t(at.size()) != fs->rank) return false;
    const size_t w = size_t(c->width);
    c->beta.assign(w, 0.0);
    c->cov.assign(w * w, 0.0);
    for (size_t a = 0; a < at.size(); ++a) {
        c->beta[size_t(at[a])] = fs->solution[a];
        for (size_t b = 0; b <= a; ++b)
            c->cov[size_t(at[a]) * w + size_t(at[b])] = c->cov[size_t(at[b]) * w + size_t(at[a])] =
                fs->covb[a * (a + 1) / 2 + b];
    }
    return true;
}

// Design row of category j of an observation with design row x (columns
// values): cumulative links j < k - 1, generalized logits any category (the
// reference one's row is 0).
void category_row(const CategoryLayout& c, const double* x, int32_t j, double* row) {
    std::fill(row, row + c.width, 0.0);
    if (c.cumulative) {
        row[j] = 1.0;
        for (int32_t a = 1; a < c.columns; ++a) row[c.k - 1 + a - 1] = x[a];
        return;
    }
    if (j == c.reference) return;
    const int32_t i = j < c.reference ? j : j - 1;
    for (int32_t a = 0; a < c.columns; ++a) row[a * (c.k - 1) + i] = x[a];
}

double row_dot(const double* a, const double* b, int32_t n) {
    double v = 0;
    for (int32_t i = 0; i < n; ++i) v += a[i] * b[i];
    return v;
}

// The random-effects rows of a generalized-logit observation's categories (k
// rows of r values, the reference category's 0) from its row z: z itself for
// every other category, except that a column with a random effect per
// category (stride > 0: the distance to the same column of the next
// category) is moved to the category's block.
void category_random_rows(const CategoryLayout& c, const std::vector<int32_t>& stride, const double* z, int32_t r,
                          std::vector<double>* rows) {
    rows->assign(size_t(c.k) * size_t(r), 0.0);
    for (int32_t j = 0; j < c.k; ++j) {
        if (j == c.reference) continue;
        const int32_t m = j < c.reference ? j : j - 1;
        double* row = rows->data() + size_t(j) * size_t(r);
        for (int32_t e = 0; e < r; ++e) {
            if (z[e] == 0) continue;
            const int32_t at = stride.empty() ? e : e + m * stride[size_t(e)];
            if (at < r) row[at] += z[e];
        }
    }
}

// The columns' strides of random effects per response category (empty: none).
std::vector<int32_t> category_strides(const PelFitContext* ctx, int32_t r) {
    const GroupData* d = ctx->data;
    std::vector<int32_t> stride(static_cast<size_t>(std::max(r, 1)), 0);
    if (d == nullptr || d->random == nullptr || category_column_strides(d->random, stride.data()) <= 0) return {};
    return stride;
}

double row_form(const CategoryLayout& c, const double* a, const double* b) {
    double v = 0;
    for (int32_t i = 0; i < c.width; ++i) {
        if (a[i] == 0) continue;
        v += a[i] * row_dot(c.cov.data() + size_t(i) * c.width, b, c.width);
    }
    return v;
}

// The cumulative probability at eta for row_statistics: F, F' and F(1 - F).
bool cumulative_mean(void* state, double eta, double* mu, double* slope, double* variance) {
    const auto* ctx = static_cast<const PelFitContext*>(state);
    double F, F1, F2;
    if (!present(eta) || !cumulative_link_terms(ctx->link, eta, &F, &F1, &F2)) return false;
    *mu = F;
    *slope = std::fabs(F1);
    *variance = F * (1.0 - F);
    return true;
}

// The category probabilities of generalized logits at linear predictors eta
// (k values): false when one exceeds the largest exponent or the sum is not
// above tol.
bool category_probabilities(const std::vector<double>& eta, double tol, std::vector<double>* pi) {
    constexpr double kLargestExponent = 709.782712893384;
    constexpr double kExpUnderflow = -708.3964185;
    double S = 0;
    pi->assign(eta.size(), 0.0);
    for (size_t i = 0; i < eta.size(); ++i) {
        if (!present(eta[i]) || eta[i] > kLargestExponent) return false;
        (*pi)[i] = eta[i] < kExpUnderflow ? 0.0 : std::exp(eta[i]);
        S += (*pi)[i];
    }
    if (!(S > tol)) return false;
    for (double& v : *pi) v /= S;
    return true;
}

// The conditional standard errors and limits of category j of a
// generalized-logit observation: the covariance of the categories'
// conditional linear predictors from the joint rows [category row, its
// random-effects row] (zeros for the reference category) and the joint
// covariance of the estimates and the random effects' prediction errors,
// Q(a, b) = a'Cb b + z_a'C21 b + z_b'C21 a + z_a'C22 z_b; the probability's
// standard error by the delta method, limits clipped to [0, 1].
void conditional_category_errors(const CategoryLayout& c, const SubjectTerms& st, int32_t subject,
                                 const std::vector<double>& rowv, const std::vector<double>& zr, int32_t j,
                                 const std::vector<double>& pi, double quantile, double singular, double* row) {
    const int32_t k = c.k, r = st.r, w = c.width;
    const double* c21 = st.c21.data() + size_t(subject) * size_t(r) * size_t(w);
    const double* c22 = st.c22.data() + size_t(subject) * size_t(r) * size_t(r);
    // z_a'C21 b and z_a'C22 z_b over the categories' random-effects rows z_a
    // (category_random_rows: the reference category's 0).
    std::vector<double> zc(size_t(k) * size_t(k), 0.0), zcz(size_t(k) * size_t(k), 0.0);
    for (int32_t a = 0; a < k; ++a) {
        if (a == c.reference) continue;
        const double* za = zr.data() + size_t(a) * r;
        for (int32_t b = 0; b < k; ++b) {
            const double* zb = zr.data() + size_t(b) * r;
            for (int32_t e = 0; e < r; ++e) {
                if (za[e] == 0) continue;
                zc[size_t(a) * k + b] += za[e] * row_dot(c21 + size_t(e) * w, rowv.data() + size_t(b) * w, w);
                if (b != c.reference) zcz[size_t(a) * k + b] += za[e] * row_dot(c22 + size_t(e) * r, zb, r);
            }
        }
    }
    auto q = [&](int32_t a, int32_t b) {
        return row_form(c, rowv.data() + size_t(a) * w, rowv.data() + size_t(b) * w) + zc[size_t(a) * k + b] +
               zc[size_t(b) * k + a] + zcz[size_t(a) * k + b];
    };
    double var = 0;
    for (int32_t a = 0; a < k; ++a) {
        const double da = a == j ? pi[size_t(j)] * (1 - pi[size_t(j)]) : -pi[size_t(j)] * pi[size_t(a)];
        for (int32_t b = 0; b < k; ++b) {
            const double db = b == j ? pi[size_t(j)] * (1 - pi[size_t(j)]) : -pi[size_t(j)] * pi[size_t(b)];
            var += da * db * q(a, b);
        }
    }
    const double pc = q(j, j);
    const double eta = row[output_slot(kStatPred, 1)];
    const double se = pc > singular ? std::sqrt(pc) : missing();
    const double se_mu = var >= 0 ? std::sqrt(var) : missing();
    row[output_slot(kStatStdErr, 1)] = se;
    row[output_slot(kStatStdErr, 3)] = se_mu;
    if (present(quantile) && present(se)) {
        row[output_slot(kStatLcl, 1)] = eta - quantile * se;
        row[output_slot(kStatUcl, 1)] = eta + quantile * se;
    }
    if (present(quantile) && present(se_mu)) {
        row[output_slot(kStatLcl, 3)] = std::max(0.0, pi[size_t(j)] - quantile * se_mu);
        row[output_slot(kStatUcl, 3)] = std::min(1.0, pi[size_t(j)] + quantile * se_mu);
    }
}

// The inverse of a symmetric positive definite q x q matrix (dense) as a
// packed lower triangle; false when it is not positive definite.
bool packed_inverse(const double* dense, int32_t q, std::vector<double>* inv) {
    inv->assign(size_t(q) * size_t(q + 1) / 2, 0.0);
    for (int32_t a = 0; a < q; ++a)
        for (int32_t b = 0; b <= a; ++b) (*inv)[size_t(a) * size_t(a + 1) / 2 + size_t(b)] = dense[size_t(a) * q + b];
    for (int32_t k = 0; k < q; ++k)
        if (!(numeric::packed_chol_row(k, inv->data(), 0.0) > 0)) return false;
    std::vector<double> work(size_t(std::max(q, 1)));
    if (numeric::lower_invert_inplace(inv->data(), q, work.data(), 0.0) != 0) return false;
    numeric::lower_t_times_lower_inplace(inv->data(), q);
    return true;
}

double packed_at(const double* m, int32_t a, int32_t b) {
    return m[a >= b ? size_t(a) * size_t(a + 1) / 2 + size_t(b) : size_t(b) * size_t(b + 1) / 2 + size_t(a)];
}
double packed_at(const std::vector<double>& m, int32_t a, int32_t b) { return packed_at(m.data(), a, b); }

// The joint covariance terms of S subjects from their information: H (r x
// r, without G^-1), A (r x p) per subject, G^-1 packed and the estimates'
// covariance (dense p x p): C21 = -H^-1 A Cb, C22 = H^-1 + H^-1 A Cb A'H^-1
// with H = H + G^-1. A subject whose H is not positive definite is not ready.
void joint_terms(const std::vector<double>& H, const std::vector<double>& A, const std::vector<double>& gi,
                 const std::vector<double>& cov, int32_t S, int32_t r, int32_t w, SubjectTerms* st) {
    st->r = r;
    st->p = w;
    st->c21.assign(size_t(S) * r * w, 0.0);
    st->c22.assign(size_t(S) * r * r, 0.0);
    st->ready.assign(size_t(S), 0);
    std::vector<double> hi, hd(size_t(r) * r), m(size_t(r) * w), mc(size_t(r) * w);
    for (int32_t s = 0; s < S; ++s) {
        const double* h = H.data() + size_t(s) * r * r;
        for (int32_t a = 0; a < r; ++a)
            for (int32_t b = 0; b < r; ++b) hd[size_t(a) * r + b] = h[size_t(a) * r + b] + packed_at(gi, a, b);
        if (!packed_inverse(hd.data(), r, &hi)) continue;
        const double* am = A.data() + size_t(s) * r * w;
        for (int32_t a = 0; a < r; ++a)
            for (int32_t e = 0; e < w; ++e) {
                double v = 0;
                for (int32_t b = 0; b < r; ++b) v += packed_at(hi, a, b) * am[size_t(b) * w + e];
                m[size_t(a) * w + e] = v;
            }
        for (int32_t a = 0; a < r; ++a)
            for (int32_t e = 0; e < w; ++e)
                mc[size_t(a) * w + e] = row_dot(m.data() + size_t(a) * w, cov.data() + size_t(e) * w, w);
        double* c21 = st->c21.data() + size_t(s) * r * w;
        double* c22 = st->c22.data() + size_t(s) * r * r;
        for (size_t e = 0; e < size_t(r) * w; ++e) c21[e] = -mc[e];
        for (int32_t a = 0; a < r; ++a)
            for (int32_t b = 0; b < r; ++b)
                c22[size_t(a) * r + b] =
                    packed_at(hi, a, b) + row_dot(mc.data() + size_t(a) * w, m.data() + size_t(b) * w, w);
        st->ready[size_t(s)] = 1;
    }
}

// The joint covariance terms of the estimates and the random effects'
// prediction errors of a multinomial fit by the Laplace approximation or
// quadrature, subject by subject, in the layout of the category rows. At
// the subjects' modes u each observation's categories carry the expected
// information sum_c g_c g_c' / pi_c, g_c the gradient of the category's
// probability by (b, u) (every category's linear predictor but the
// reference one's adds z'u). With H = I_uu + G^-1 and A = I_ub summed over
// the subject's observations: C21 = -H^-1 A Cb, C22 = H^-1 + H^-1 A Cb A'H^-1.
bool integral_category_terms(PelFitContext* ctx, const CategoryLayout& c, SubjectTerms* st) {
    GroupData* d = ctx->data;
    const int32_t r = ctx->re_count, w = c.width, k = c.k;
    if (d == nullptr || d->random == nullptr || r <= 0 || ctx->re_solution == nullptr ||
        ctx->re_solution_length % r != 0 || st->g.size() != size_t(r) * r)
        return false;
    const int32_t S = int32_t(ctx->re_solution_length / r);
    std::vector<double> gi;
    if (!packed_inverse(st->g.data(), r, &gi)) return false;
    std::vector<double> H(size_t(S) * r * r, 0.0), A(size_t(S) * r * w, 0.0);
    const std::vector<int32_t> subject = observation_subjects(ctx);
    const int32_t categories = c.cumulative ? k - 1 : k;
    std::vector<double> x(size_t(std::max(d->q, 1))), z(static_cast<size_t>(r)), rows(size_t(k) * w),
        eta(static_cast<size_t>(k)), pi, F(size_t(k), 0.0), f(size_t(k), 0.0), gb(size_t(k) * w),
        gu(static_cast<size_t>(k)), zr, gz(size_t(k) * r);
    const std::vector<int32_t> stride = c.cumulative ? std::vector<int32_t>() : category_strides(ctx, r);
    GroupObservations walk(ctx);
    GroupObservation obs;
    if (!walk.rewind()) return false;
    while (walk.next(&obs)) {
        const int64_t i = obs.index;
        if (!obs.used || !obs.design_ok || !present(obs.offset) || size_t(i) >= subject.size()) continue;
        const int32_t sj = subject[size_t(i)];
        if (sj < 0 || sj >= S) continue;
        const double* record = walk.record();
        record_design_row(ctx, record, x.data());
        random_design_row(ctx, d->random, record, z.data());
        const double zu = row_dot(z.data(), ctx->re_solution + int64_t(sj) * r, r);
        if (!c.cumulative) category_random_rows(c, stride, z.data(), r, &zr);
        for (int32_t j = 0; j < categories; ++j) {
            category_row(c, x.data(), j, rows.data() + size_t(j) * w);
            const bool ref = !c.cumulative && j == c.reference;
            const double zuj = c.cumulative ? zu : row_dot(zr.data() + size_t(j) * r, ctx->re_solution + int64_t(sj) * r, r);
            eta[size_t(j)] = ref ? 0.0 : row_dot(rows.data() + size_t(j) * w, c.beta.data(), w) + obs.offset + zuj;
        }
        // g_c over (b, the shift z'u): gb (k x w) and gu (k).
        std::fill(gb.begin(), gb.end(), 0.0);
        std::fill(gu.begin(), gu.end(), 0.0);
        if (c.cumulative) {
            for (int32_t j = 0; j < k - 1; ++j) {
                double v;
                if (!cumulative_mean(ctx, eta[size_t(j)], &F[size_t(j)], &f[size_t(j)], &v)) return false;
            }
            pi.assign(size_t(k), 0.0);
            for (int32_t cc = 0; cc < k; ++cc) {
                const double up = cc < k - 1 ? F[size_t(cc)] : 1.0, lo = cc > 0 ? F[size_t(cc - 1)] : 0.0;
                pi[size_t(cc)] = up - lo;
                double* g = gb.data() + size_t(cc) * w;
                if (cc < k - 1) {
                    const double* a = rows.data() + size_t(cc) * w;
                    for (int32_t e = 0; e < w; ++e) g[e] += f[size_t(cc)] * a[e];
                    gu[size_t(cc)] += f[size_t(cc)];
                }
                if (cc > 0) {
                    const double* a = rows.data() + size_t(cc - 1) * w;
                    for (int32_t e = 0; e < w; ++e) g[e] -= f[size_t(cc - 1)] * a[e];
                    gu[size_t(cc)] -= f[size_t(cc - 1)];
                }
            }
        } else {
            if (!category_probabilities(eta, 1.110223024625157e-12, &pi)) return false;
            // The category's probability moves with u through every other
            // category's random-effects row: gz (k x r).
            std::fill(gz.begin(), gz.end(), 0.0);
            for (int32_t cc = 0; cc < k; ++cc) {
                double* g = gb.data() + size_t(cc) * w;
                for (int32_t l = 0; l < k; ++l) {
                    if (l == c.reference) continue;
                    const double dl = pi[size_t(cc)] * ((cc == l ? 1.0 : 0.0) - pi[size_t(l)]);
                    const double* a = rows.data() + size_t(l) * w;
                    for (int32_t e = 0; e < w; ++e) g[e] += dl * a[e];
                    const double* zl = zr.data() + size_t(l) * r;
                    for (int32_t e = 0; e < r; ++e) gz[size_t(cc) * r + e] += dl * zl[e];
                }
            }
        }
        double n = d->at_freq >= 0 ? record[d->at_freq] : 1.0;
        if (d->at_weight >= 0) n *= record[d->at_weight];
        if (!(n > 0)) continue;
        double* h = H.data() + size_t(sj) * r * r;
        double* am = A.data() + size_t(sj) * r * w;
        if (!c.cumulative) {
            // sum_c g_c g_c' / pi_c over (u, b) with g_c by u the row gz_c.
            for (int32_t cc = 0; cc < k; ++cc) {
                if (!(pi[size_t(cc)] > 0)) continue;
                const double s = n / pi[size_t(cc)];
                const double* gzc = gz.data() + size_t(cc) * r;
                const double* g = gb.data() + size_t(cc) * w;
                for (int32_t a = 0; a < r; ++a) {
                    if (gzc[a] == 0) continue;
                    for (int32_t b = 0; b < r; ++b) h[size_t(a) * r + b] += s * gzc[a] * gzc[b];
                    for (int32_t e = 0; e < w; ++e) am[size_t(a) * w + e] += s * gzc[a] * g[e];
                }
            }
            continue;
        }
        double uu = 0;
        std::vector<double> ub(size_t(w), 0.0);
        for (int32_t cc = 0; cc < k; ++cc) {
            if (!(pi[size_t(cc)] > 0)) continue;
            const double s = n * gu[size_t(cc)] / pi[size_t(cc)];
            uu += s * gu[size_t(cc)];
            const double* g = gb.data() + size_t(cc) * w;
            for (int32_t e = 0; e < w; ++e) ub[size_t(e)] += s * g[e];
        }
        for (int32_t a = 0; a < r; ++a) {
            if (z[size_t(a)] == 0) continue;
            for (int32_t b = 0; b < r; ++b) h[size_t(a) * r + b] += uu * z[size_t(a)] * z[size_t(b)];
            for (int32_t e = 0; e < w; ++e) am[size_t(a) * w + e] += z[size_t(a)] * ub[size_t(e)];
        }
    }
    if (walk.failed()) return false;
    joint_terms(H, A, gi, c.cov, S, r, w, st);
    return true;
}

// The joint covariance terms of a fit by the Laplace approximation or
// quadrature from the subjects' records at the estimates: with P the
// subject's inverse Hessian at its mode, D the derivatives of its mode by
// the c parameters (c rows of r) and C their covariance (packed, the
// optimisation vector's order, the fixed effects leading), the prediction errors' covariance P + D'CD and their
// covariance with the fixed effects D'C over the first p parameters. False
// when the records are not at hand or do not match the fit's layout.
bool record_subject_terms(PelFitContext* ctx, int32_t S, int32_t r, int32_t p, SubjectTerms* out) {
    const PelFitContext::ModeRecords* m = ctx->mode_records;
    if (m == nullptr || ctx->fixed_covariance == nullptr || m->subjects != S || m->q != r ||
        ctx->optim == nullptr || m->npar != ctx->optim->param_count || p != ctx->optimized_fixed_count || p > m->npar)
        return false;
    const int32_t c = m->npar;
    const size_t w = size_t(r) * (r + 1) / 2;
    out->r = r;
    out->p = p;
    out->c21.assign(size_t(S) * r * p, 0.0);
    out->c22.assign(size_t(S) * r * r, 0.0);
    out->ready.assign(size_t(S), 1);
    // The covariance of the optimisation vector (a multinomial fit's table
    // layout spreads the summary's copy).
    const double* C = ctx->fixed_covariance;
    std::vector<double> dc(size_t(r) * c);  // D'C, r x c
    for (int32_t s = 0; s < S; ++s) {
        const double* P = m->inverse_hessians + size_t(s) * w;
        const double* D = m->mode_derivatives + size_t(s) * c * r;
        for (int32_t a = 0; a < r; ++a)
            for (int32_t l = 0; l < c; ++l) {
                double v = 0;
                for (int32_t k = 0; k < c; ++k) v += D[size_t(k) * r + a] * packed_at(C, k, l);
                dc[size_t(a) * c + l] = v;
            }
        double* c21 = out->c21.data() + size_t(s) * r * p;
        double* c22 = out->c22.data() + size_t(s) * r * r;
        for (int32_t a = 0; a < r; ++a) {
            for (int32_t e = 0; e < p; ++e) c21[size_t(a) * p + e] = dc[size_t(a) * c + e];
            for (int32_t b = 0; b < r; ++b) {
                double v = packed_at(P, a, b);
                for (int32_t l = 0; l < c; ++l) v += dc[size_t(a) * c + l] * D[size_t(l) * r + b];
                c22[size_t(a) * r + b] = v;
            }
        }
    }
    return true;
}

// The same terms in the layout of a multinomial fit's category rows: the
// records' covariance with the optimised fixed effects spread over the
// category layout's columns (the optimisation vector holds the columns the
// pivot mask keeps, in column order; the others are 0). False when the
// records are not at hand or the layouts do not meet.
bool record_category_terms(PelFitContext* ctx, const CategoryLayout& c, SubjectTerms* out) {
    const int32_t r = ctx->re_count, p = ctx->optimized_fixed_count, w = c.width;
    if (r <= 0 || ctx->re_solution == nullptr || ctx->re_solution_length % r != 0 || ctx->fixed_column_count != w)
        return false;
    std::vector<int32_t> column;
    for (int32_t j = 0; j < w; ++j)
        if (ctx->fixed_pivot_mask == nullptr || ctx->fixed_pivot_mask[j] == '1') column.push_back(j);
    if (int32_t(column.size()) != p) return false;
    const int32_t S = int32_t(ctx->re_solution_length / r);
    if (!record_subject_terms(ctx, S, r, p, out)) return false;
    std::vector<double> spread(size_t(S) * r * w, 0.0);
    for (size_t row = 0; row < size_t(S) * r; ++row)
        for (int32_t e = 0; e < p; ++e) spread[row * w + size_t(column[size_t(e)])] = out->c21[row * p + size_t(e)];
    out->c21 = std::move(spread);
    out->p = w;
    return true;
}

// The joint covariance terms of a univariate fit by the Laplace
// approximation or quadrature over the kept fixed-effects columns: from the
// subjects' records when they are at hand, else the information H = Z'WZ
// and A = Z'WX at the conditional means (W the working weights) subject by
// subject, then as joint_terms.
bool integral_subject_terms(PelFitContext* ctx, SubjectTerms* out) {
    const PelFitSummary* fs = ctx->fit_summary;
    GroupData* d = ctx->data;
    const int32_t q = ctx->re_count;
    if (fs == nullptr || fs->covb == nullptr || fs->solution == nullptr || d == nullptr || d->random == nullptr ||
        q <= 0 || ctx->re_solution == nullptr || ctx->re_solution_length % q != 0)
        return false;
    const int32_t S = int32_t(ctx->re_solution_length / q);
    if (out->g.size() != size_t(q) * size_t(q)) return false;
    std::vector<double> gi;
    if (!packed_inverse(out->g.data(), q, &gi)) return false;

    std::vector<int32_t> kept;
    for (int32_t j = 0; j < d->q; ++j)
        if (fs->pivots == nullptr || fs->pivots[j] == '1') kept.push_back(j);
    const int32_t p = int32_t(kept.size());
    if (p != fs->rank && fs->compressed) return false;
    if (fs->compressed && record_subject_terms(ctx, S, q, p, out)) return true;
    const double phi = carries_scale(ctx->dist) && ctx->phi_value > 0 ? ctx->phi_value : 1.0;
    // Per subject H = Z'WZ + G^-1 and A = Z'WX at the conditional means.
    std::vector<double> H(size_t(S) * q * q, 0.0), A(size_t(S) * q * p, 0.0);
    const std::vector<int32_t> subject = observation_subjects(ctx);
    std::vector<double> x(size_t(std::max(d->q, 1))), xk(size_t(std::max(p, 1))), z(static_cast<size_t>(q));
    MeanState ms{ctx, missing(), 1.0, 1.0};
    GroupObservations walk(ctx);
    GroupObservation obs;
    if (!walk.rewind()) return false;
    while (walk.next(&obs)) {
        const int64_t i = obs.index;
        if (!obs.used || !obs.design_ok || size_t(i) >= subject.size()) continue;
        const int32_t sj = subject[size_t(i)];
        if (sj < 0 || sj >= S) continue;
        record_design_row(ctx, walk.record(), x.data());
        double eta = obs.offset;
        for (int32_t j = 0; j < p; ++j) {
            xk[size_t(j)] = x[size_t(kept[size_t(j)])];
            eta += xk[size_t(j)] * fs->solution[j];
        }
        random_design_row(ctx, d->random, walk.record(), z.data());
        const double* u = ctx->re_solution + int64_t(sj) * q;
        for (int32_t a = 0; a < q; ++a) eta += z[size_t(a)] * u[a];
        ms.y = obs.response;
        ms.trials = obs.trials;
        ms.weight = d->at_weight >= 0 ? walk.record()[d->at_weight] : 1.0;
        ms.number = obs.index + 1;
        double mu = 0, slope = 0, variance = 0;
        if (!mean_of(&ms, eta, &mu, &slope, &variance) || !(variance > 0)) return false;
        const double w = (d->at_freq >= 0 ? walk.record()[d->at_freq] : 1.0) * slope * slope / (phi * variance);
        double* h = H.data() + size_t(sj) * q * q;
        double* am = A.data() + size_t(sj) * q * p;
        for (int32_t a = 0; a < q; ++a) {
            if (z[size_t(a)] == 0) continue;
            for (int32_t b = 0; b < q; ++b) h[size_t(a) * q + b] += w * z[size_t(a)] * z[size_t(b)];
            for (int32_t b = 0; b < p; ++b) am[size_t(a) * p + b] += w * z[size_t(a)] * xk[size_t(b)];
        }
    }
    if (walk.failed()) return false;
    std::vector<double> cb(size_t(p) * size_t(p));
    for (int32_t a = 0; a < p; ++a)
        for (int32_t b = 0; b <= a; ++b)
            cb[size_t(a) * p + b] = cb[size_t(b) * p + a] = fs->covb[size_t(a) * (a + 1) / 2 + size_t(b)];
    joint_terms(H, A, gi, cb, S, q, p, out);
    return true;
}

}  // namespace

bool integral_prediction_variances(PelFitContext* ctx, std::vector<double>* pev) {
    SubjectTerms st;
    if (!subject_g(ctx, &st)) return false;
    const int32_t r = ctx->re_count;
    const int32_t subjects = r > 0 && ctx->re_solution_length % r == 0 ? int32_t(ctx->re_solution_length / r) : 0;
    // From the subjects' records (any response), else a multinomial
    // response's terms in the layout of its category rows.
    const bool from_records = subjects > 0 && record_subject_terms(ctx, subjects, r, ctx->optimized_fixed_count, &st);
    if (!from_records && ctx->dist == kDistMultinomial) {
        CategoryLayout c;
        if (ctx->fit_summary == nullptr || ctx->fit_summary->covb == nullptr ||
            !category_layout(ctx, ctx->fit_summary, &c) || !integral_category_terms(ctx, c, &st))
            return false;
    } else if (!from_records && !integral_subject_terms(ctx, &st)) {
        return false;
    }
    const int32_t q = st.r, S = int32_t(st.ready.size());
    pev->assign(size_t(S) * q, missing());
    for (int32_t s = 0; s < S; ++s)
        if (st.ready[size_t(s)])
            for (int32_t a = 0; a < q; ++a) (*pev)[size_t(s) * q + size_t(a)] = st.c22[(size_t(s) * q + size_t(a)) * q + size_t(a)];
    return true;
}

bool integral_joint_covariance(PelFitContext* ctx, JointPredictionCovariance* out) {
    const PelFitContext::ModeRecords* m = ctx->mode_records;
    const int32_t p = ctx->optimized_fixed_count;
    if (m == nullptr || ctx->fixed_covariance == nullptr || ctx->optim == nullptr ||
        m->npar != ctx->optim->param_count || p < 0 || p > m->npar || m->subjects <= 0 || m->q <= 0)
        return false;
    const int32_t S = m->subjects, r = m->q, c = m->npar;
    const int64_t n = int64_t(S) * r;
    const double* C = ctx->fixed_covariance;
    const size_t w = size_t(r) * (r + 1) / 2;
    // D'C of every prediction error (n x c), row by row.
    std::vector<double> dc(size_t(n) * c);
    for (int32_t s = 0; s < S; ++s) {
        const double* D = m->mode_derivatives + size_t(s) * c * r;
        for (int32_t a = 0; a < r; ++a)
            for (int32_t l = 0; l < c; ++l) {
                double v = 0;
                for (int32_t k = 0; k < c; ++k) v += D[size_t(k) * r + a] * packed_at(C, k, l);
                dc[(size_t(s) * r + a) * c + l] = v;
            }
    }
    out->p = p;
    out->n = int32_t(n);
    out->cross.assign(size_t(n) * p, 0.0);
    out->random.assign(size_t(n) * size_t(n + 1) / 2, 0.0);
    for (int64_t i = 0; i < n; ++i) {
        const double* di = dc.data() + size_t(i) * c;
        std::copy_n(di, p, out->cross.data() + size_t(i) * p);
        const int32_t s = int32_t(i / r), a = int32_t(i % r);
        double* row = out->random.data() + size_t(i) * size_t(i + 1) / 2;
        for (int64_t j = 0; j <= i; ++j) {
            const int32_t t = int32_t(j / r), b = int32_t(j % r);
            const double* D = m->mode_derivatives + size_t(t) * c * r;
            double v = t == s ? packed_at(m->inverse_hessians + size_t(s) * w, a, b) : 0.0;
            for (int32_t l = 0; l < c; ++l) v += di[l] * D[size_t(l) * r + b];
            row[j] = v;
        }
    }
    return true;
}

bool subject_prediction_terms(PelFitContext* ctx, const std::vector<int32_t>& kept, SubjectPredictionTerms* out) {
    const PelFitSummary* fs = ctx->fit_summary;
    SubjectTerms st;
    if (fs == nullptr || fs->covb == nullptr || !subject_g(ctx, &st) || !subject_terms(ctx, fs, kept, 1.0, &st))
        return false;
    out->p = st.p;
    out->r = st.r;
    out->subjects = int32_t(st.ready.size());
    out->ga = std::move(st.ga);
    out->d = std::move(st.d);
    out->a = std::move(st.a);
    out->b = std::move(st.b);
    out->g = std::move(st.g);
    return true;
}


void row_statistics(const RowTerms& t, double* slots) {
    for (int32_t k = 0; k < kOutputStatSlots; ++k) slots[k] = missing();
    if (!present(t.eta)) return;
    const double T1 = t.singular, T2 = t.small;
    // The quantile of the limits: normal for infinite df, else t.
    double quantile = missing();
    if (t.alpha > 0 && t.alpha < 1) {
        if (std::isinf(t.df) && t.df > 0) quantile = numeric::normal_quantile(1 - t.alpha / 2);
        else if (t.df > 0 && numeric::t_quantile(1 - t.alpha / 2, t.df, &quantile) != 0) quantile = missing();
    }
    auto mean = [&](double eta, double* mu, double* d, double* v) {
        *mu = *d = *v = missing();
        if (!present(eta)) return;
        double a = 0, b = 0, c = 0;
        if (t.mean_at != nullptr && t.mean_at(t.state, eta, &a, &b, &c)) *mu = a, *d = b, *v = c;
    };
    // Limits of a linear predictor with variance `var`, on both scales.
    auto limits = [&](double eta, double var, double* lo, double* hi, double* mlo, double* mhi) {
        *lo = *hi = *mlo = *mhi = missing();
        if (!present(var) || var < 0 || !present(quantile)) return;
        const double h = quantile * std::sqrt(var);
        *lo = eta - h;
        *hi = eta + h;
        double d, v;
        mean(*lo, mlo, &d, &v);
        mean(*hi, mhi, &d, &v);
    };

    // Marginal statistics.
    double mu, d, v;
    mean(t.eta, &mu, &d, &v);
    const double a = present(v) && v > 0 && present(d) && d > T1 ? v / (d * d) : missing();
    const double rs = t.residual_scale;
    const double V1 = t.marginal_variance ? t.scale * (rs * a + t.z_g_z) : missing();
    const double V2 = !t.marginal_variance ? missing()
                      : t.identity_link   ? V1
                      : t.z_g_z == 0      ? t.scale * rs * v
                                          : missing();
    slots[output_slot(kStatPred, 0)] = t.eta;
    slots[output_slot(kStatPred, 2)] = mu;
    slots[output_slot(kStatVariance, 0)] = V1;
    slots[output_slot(kStatVariance, 2)] = V2;
    if (present(t.q)) {
        if (t.q > T1) slots[output_slot(kStatStdErr, 0)] = std::sqrt(t.q);
        if (present(d) && !(t.q < T1)) slots[output_slot(kStatStdErr, 2)] = std::sqrt(t.q) * d;
    }
    double limit_mean = mu;
    if (present(t.y)) {
        const double r = t.y - mu;
        slots[output_slot(kStatResid, 2)] = r;
        if (present(r) && present(V2) && V2 > T2) slots[output_slot(kStatPearson, 2)] = r / std::sqrt(V2);
        if (t.cpseudo && present(r) && present(d)) {
            // The conditional fit's pseudo-response less the marginal linear
            // predictor, scaled by the marginal variance at the conditional mean.
            double mu_c, d_c, v_c;
            mean(t.eta + t.zeta, &mu_c, &d_c, &v_c);
            // The limits below are put in order around this mean.
            limit_mean = mu_c;
            if (present(mu_c) && present(d_c) && d_c > T1) {
                const double e = (t.y - mu_c) / d_c + t.zeta;
                const double a_c = present(v_c) && v_c > 0 ? v_c / (d_c * d_c) : missing();
                const double W1 = t.marginal_variance ? t.scale * (rs * a_c + t.z_g_z) : missing();
                slots[output_slot(kStatResid, 0)] = e;
                if (present(W1) && W1 > T2) slots[output_slot(kStatPearson, 0)] = e / std::sqrt(W1);
                if (present(W1) && present(t.q) && !(d < T1) && W1 - t.q > T2)
                    slots[output_slot(kStatStudent, 0)] = slots[output_slot(kStatStudent, 2)] =
                        e / std::sqrt(W1 - t.q);
            }
        } else if (present(r) && present(d) && d > T1) {
            slots[output_slot(kStatResid, 0)] = r / d;
            if (present(V1) && V1 > T2) slots[output_slot(kStatPearson, 0)] = r / d / std::sqrt(V1);
            if (present(V1) && present(t.q) && V1 - t.q > T2) {
                const double s = r / d / std::sqrt(V1 - t.q);
                slots[output_slot(kStatStudent, 0)] = slots[output_slot(kStatStudent, 2)] = s;
            }
        }
    }
    {
        double lo, hi, mlo, mhi;
        limits(t.eta, t.q, &lo, &hi, &mlo, &mhi);
        if (mean_limits_reversed(mlo, mhi, limit_mean)) std::swap(mlo, mhi);
        slots[output_slot(kStatLcl, 0)] = lo;
        slots[output_slot(kStatUcl, 0)] = hi;
        slots[output_slot(kStatLcl, 2)] = mlo;
        slots[output_slot(kStatUcl, 2)] = mhi;
    }

    // Conditional statistics: the marginal twins when they are not made apart.
    if (!t.conditional) {
        for (int32_t k = 0; k < 32; k += 2) slots[k + 1] = slots[k];
        return;
    }
    if (!present(t.zeta)) return;
    const double eta_c = t.eta + t.zeta;
    double mu_c, d_c, v_c;
    mean(eta_c, &mu_c, &d_c, &v_c);
    const double V3 = present(v_c) ? t.scale * rs * v_c : missing();
    const double V0 =
        present(v_c) && v_c > 0 && present(d_c) && d_c > T1 ? t.scale * rs * v_c / (d_c * d_c) : missing();
    slots[output_slot(kStatPred, 1)] = eta_c;
    slots[output_slot(kStatPred, 3)] = mu_c;
    slots[output_slot(kStatVariance, 1)] = V0;
    slots[output_slot(kStatVariance, 3)] = V3;
    if (present(t.p_c)) {
        if (t.p_c > T1) slots[output_slot(kStatStdErr, 1)] = std::sqrt(t.p_c);
        if (present(d_c) && !(t.p_c < T1)) slots[output_slot(kStatStdErr, 3)] = std::sqrt(t.p_c) * d_c;
    }
    if (present(t.y)) {
        const double r = t.y - mu_c;
        slots[output_slot(kStatResid, 3)] = r;
        if (present(r) && present(V3) && V3 > T2) slots[output_slot(kStatPearson, 3)] = r / std::sqrt(V3);
        if (present(r) && present(d_c) && d_c > T1) {
            slots[output_slot(kStatResid, 1)] = r / d_c;
            if (present(V0) && V0 > T2) slots[output_slot(kStatPearson, 1)] = r / d_c / std::sqrt(V0);
            if (present(V0) && present(t.p_c) && V0 - t.p_c > T2) {
                const double s = r / d_c / std::sqrt(V0 - t.p_c);
                slots[output_slot(kStatStudent, 1)] = slots[output_slot(kStatStudent, 3)] = s;
            }
        }
    }
    double lo, hi, mlo, mhi;
    limits(eta_c, t.p_c, &lo, &hi, &mlo, &mhi);
    slots[output_slot(kStatLcl, 1)] = lo;
    slots[output_slot(kStatUcl, 1)] = hi;
    slots[output_slot(kStatLcl, 3)] = mlo;
    slots[output_slot(kStatUcl, 3)] = mhi;
}

bool mean_limits_reversed(double lower, double upper, double mean) {
    const bool lo = present(lower), hi = present(upper), m = present(mean);
    if (lo && hi && lower > upper) return true;
    if (lo && !hi && m && lower > mean) return true;
    if (!lo && hi && m && mean > upper) return true;
    // An open upper end (.I) found in the lower place, or an open lower
    // end (.M) in the upper place.
    return numeric::missing_value_kind(lower) == 'I' || numeric::missing_value_kind(upper) == 'M';
}

int32_t write_output_statistics(PelFitContext* ctx, int32_t group_status) {
    if (ctx == nullptr) return 0;
    const bool statement = ctx->counts != nullptr && ctx->counts->output != 0 && ctx->counts->output_node != nullptr;
    settle_residual_requests(ctx);
    const GraphicsRequests& g = graphics_requests();
    const bool plots = g.graphics_on && !residual_plot_slots(g).empty();
    PlotDataRequest& pd = plot_data_request();
    pd.record_count = 0;
    pd.slots = plots ? residual_plot_slots(g) : std::vector<int32_t>{};
    pd.class_count = plots && ctx->model != nullptr ? int32_t(ctx->model->class_vars.size()) : 0;
    if (!statement && !plots) return 0;
    OutputSpec& s = spec_for(ctx);
    if (statement && s.out == nullptr && !g.graphics_on) {
        hostIssueMessage(kCataloguePeltrax, kMsgNothingToWrite);
        return 1;
    }
    if (statement && s.out != nullptr && !s.defined && define_variables(ctx, s) != 0) return 2;
    const bool rows = statement && s.record != nullptr;
    const bool records = plots && group_status == 0;
    if (!rows && !records) return 0;
    if (group_status == 10 && s.nomiss) return 0;

    GroupData* d = ctx->data;
    double* row = s.row;
    row[kOutputStatSlots] = 1.0;
    auto write_row = [&]() { return rows ? hostOutRecordRelease(s.record, 0, nullptr) : 0; };
    GroupObservation obs;

    // A group without a fit: its rows with every statistic missing.
    const PelFitSummary* fs = ctx->fit_summary;
    if (group_status != 0 || d == nullptr || d->obs_status == nullptr || fs == nullptr || fs->solution == nullptr ||
        fs->covb == nullptr) {
        if (!rows) return 0;
        for (int32_t k = 0; k < kOutputStatSlots; ++k) row[k] = missing();
        copy_program_values(s, false);
        // A skipped group's statements still run for each observation, so
        // that their variables show what they compute from its values; the
        // procedure's own inputs to them are missing.
        const bool run = group_status == 10 && !s.program.empty() && ctx->program != nullptr;
        if (run) clear_program_state(ctx, s);
        // A skipped group's rows have no category: _LEVEL_ blank (or
        // missing), never the last one an earlier group wrote. A
        // multinomial response whose fit failed keeps its category rows
        // (with OBSCAT the answered category's only).
        put_level(s, nullptr, -1);
        const MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
        const effects::ModelVarEntry* response = response_levels(ctx);
        const bool categories = group_status != 10 && ctx->dist == kDistMultinomial && mt != nullptr &&
                                response != nullptr && d != nullptr && d->obs_status != nullptr;
        const int32_t per = categories ? (mt->cumulative ? mt->category_count - 1 : mt->category_count) : 1;
        GroupObservations uses(ctx, categories && s.obscat);
        if (!uses.rewind()) return 2;
        while (uses.next(&obs)) {
            if (s.nomiss && !obs.used) continue;
            if (run) {
                if (!ctx->levels_need_program) run_program_for_obs(ctx);
                copy_program_values(s, true);
            }
            if (!categories) {
                if (write_row() != 0) return 2;
                continue;
            }
            const int32_t observed = s.obscat ? observed_category(ctx, obs, uses.record()) : -1;
            for (int32_t j = 0; j < per; ++j) {
                if (s.obscat && j != observed) continue;
                if (!s.obscat) put_level(s, response, j);
                if (write_row() != 0) return 2;
            }
        }
        return uses.failed() ? 2 : 0;
    }

    // The kept columns carry the estimates and their covariance.
    const int32_t width = d->q;
    std::vector<int32_t> kept;
    for (int32_t j = 0; j < width; ++j)
        if (fs->pivots == nullptr || fs->pivots[j] == '1') kept.push_back(j);
    const int32_t p = int32_t(kept.size());
    // A multinomial response's estimates have a layout of their own.
    const bool multinomial = ctx->dist == kDistMultinomial;
    if (!multinomial && p != fs->rank && fs->compressed) return 2;
    const bool random = ctx->method_code != kMethodNone && d->random != nullptr && ctx->re_count > 0 &&
                        ctx->re_solution != nullptr;
    // Scales among the covariance parameters: random effects, or R-side
    // structures alone, whose R is relative to a profiled scale.
    const bool random_scales = ctx->method_code != kMethodNone && d->random != nullptr;
    double scale = 1.0;
    if (random_scales) scale = ctx->scale_handling == 2 && ctx->profiled_scale > 0 ? ctx->profiled_scale : 1.0;
    else if (carries_scale(ctx->dist) && ctx->phi_value > 0) scale = ctx->phi_value;
    // Scales of their own per distribution go with each row.
    if (!random && ctx->dist == kDistByObs && fs->scale_count > 0) scale = 1.0;
    bool conditional_wanted = false;
    for (const OutputRequest& r : s.requests) conditional_wanted |= (r.variant & 1) != 0;
    for (int32_t slot : pd.slots) conditional_wanted |= (slot & 1) != 0;
    const bool conditional = random && conditional_wanted;
    SubjectTerms st;
    const bool g_ready = random && subject_g(ctx, &st);
    // The joint covariance of the fixed effects and the random effects'
    // prediction errors the final solutions left, subject by subject: the
    // conditional prediction variance is a quadratic form in it.
    const bool fit_blocks = g_ready && conditional && !multinomial && ctx->method_code == kMethodRspl &&
                            ctx->re_cov_ready && ctx->re_cov_blocked && ctx->re_cov_blocks != nullptr &&
                            (ctx->re_fixed_cov_blocks != nullptr || ctx->fixed_count == 0) &&
                            ctx->fixed_count == width;
    std::vector<double> covb_full;
    if (fit_blocks) {
        covb_full.assign(size_t(width) * size_t(width + 1) / 2, 0.0);
        for (int32_t a = 0; a < p; ++a)
            for (int32_t b = 0; b <= a; ++b)
                covb_full[size_t(numeric::packed_index(kept[size_t(a)], kept[size_t(b)]))] = fs->covb[size_t(numeric::packed_index(a, b))];
    }
    bool pc_ready = !fit_blocks && g_ready && conditional && ctx->method_code == kMethodRspl && !multinomial &&
                    subject_terms(ctx, fs, kept, scale, &st);
    // The terms of pseudo-likelihood are without the scale, those of the
    // Laplace approximation and quadrature with it.
    double pc_scale = scale;
    if (!pc_ready && g_ready && conditional && !multinomial && integral_method(ctx)) {
        pc_ready = integral_subject_terms(ctx, &st);
        pc_scale = 1.0;
    }
    const std::vector<int32_t> subject = random ? observation_subjects(ctx) : std::vector<int32_t>{};
    // An R-side structure gives each row a residual variance of its own:
    // the diagonal element of R over the variance function. A row no
    // subject holds has none to give.
    std::vector<double> r_diagonal;
    const bool r_side = !multinomial && ctx->method_code != kMethodNone && d->random != nullptr &&
                        bound_residual_diagonals(ctx, d->obs_read, &r_diagonal);
    UnusedRowResidual unused_residual(ctx, r_side);

    HostUtilFile* file = nullptr;
    if (records) {
        file = plot_file(ctx);
        if (file == nullptr) return 6;
    }
    const size_t values = pd.slots.size();
    std::vector<double> x(size_t(std::max(width, 1))),
        xk(size_t(std::max(p, 1))), z(size_t(std::max(ctx->re_count, 1))), plot(plot_record_values(pd));

    RowTerms t{};
    MeanState ms{ctx, missing(), 1.0, 1.0};
    t.mean_at = &mean_of;
    t.state = &ms;
    t.scale = scale;
    t.alpha = s.alpha;
    t.df = ctx->ddfm == 3 || !(fs->residual_df > 0) ? std::numeric_limits<double>::infinity() : fs->residual_df;
    t.singular = ctx->singular > 0 ? std::max(ctx->singular, 1.110223024625157e-16) : 1.110223024625157e-12;
    t.small = 1.110223024625157e-12;
    t.conditional = conditional;
    t.identity_link = ctx->link == kLinkIdentity;
    t.marginal_variance = !integral_method(ctx);
    t.cpseudo = s.cpseudo;
    const int32_t r = ctx->re_count;
    effects::DesignContext design(ctx->model);
    GroupObservations walk(ctx);
    if (!walk.rewind()) return 2;
    if (multinomial) {
        // One row per category (the first k - 1 of cumulative links), the
        // statistics of its linear predictor; no plot records.
        CategoryLayout c;
        if (!rows) return 0;
        if (!category_layout(ctx, fs, &c)) return 2;
        copy_program_values(s, false);
        // Fitted by pseudo-likelihood: the conditional prediction variances
        // from the mixed model equations of the final linearised model,
        // whose design rows are the category rows.
        std::vector<int32_t> positions(size_t(c.width));
        for (int32_t k = 0; k < c.width; ++k) positions[size_t(k)] = k;
        pc_ready = g_ready && conditional && ctx->method_code == kMethodRspl &&
                   ctx->fixed_count == c.width && subject_terms(ctx, fs, positions, scale, &st, c.width);
        // Fitted by the Laplace approximation or quadrature: from the
        // subjects' records at the estimates (inverse Hessians and mode
        // derivatives), else from the information at the subjects' modes.
        if (!pc_ready && g_ready && conditional && integral_method(ctx)) {
            pc_ready = record_category_terms(ctx, c, &st) || integral_category_terms(ctx, c, &st);
            // That pass read the group: back to its start.
            if (!walk.rewind()) return 2;
        }
        const effects::ModelVarEntry* response = response_levels(ctx);
        const int32_t categories = c.cumulative ? c.k - 1 : c.k;
        std::vector<double> rowv(size_t(categories) * size_t(c.width)), eta(size_t(c.k)), eta_c(size_t(c.k)), pi,
            pi_c, qv(size_t(c.k)), slots(kOutputStatSlots), zr, zu_c(size_t(c.k), 0.0);
        const std::vector<int32_t> stride = c.cumulative ? std::vector<int32_t>() : category_strides(ctx, r);
        t.mean_at = &cumulative_mean;
        t.state = ctx;
        t.marginal_variance = 0;
        double quantile = missing();
        if (std::isinf(t.df)) quantile = numeric::normal_quantile(1 - t.alpha / 2);
        else if (numeric::t_quantile(1 - t.alpha / 2, t.df, &quantile) != 0) quantile = missing();
        while (walk.next(&obs)) {
            const bool used = obs.used;
            const int64_t i = obs.index;
            if (!used && s.nomiss) continue;
            const double* record = walk.record();
            bool ok = obs.design_ok && present(obs.offset);
            double zu = missing();
            int32_t subject_at = -1;
            if (ok) {
                record_design_row(ctx, record, x.data());
                for (int32_t j = 0; j < categories; ++j) {
                    double* a = rowv.data() + size_t(j) * c.width;
                    category_row(c, x.data(), j, a);
                    const bool ref = !c.cumulative && j == c.reference;
                    eta[size_t(j)] = ref ? 0.0 : row_dot(a, c.beta.data(), c.width) + obs.offset;
                    qv[size_t(j)] = row_form(c, a, a);
                }
                const int32_t sj = random && size_t(i) < subject.size() ? subject[size_t(i)] : -1;
                if (random && sj >= 0 && int64_t(sj + 1) * r <= ctx->re_solution_length) {
                    random_design_row(ctx, d->random, record, z.data());
                    zu = row_dot(z.data(), ctx->re_solution + int64_t(sj) * r, r);
                    subject_at = sj;
                    if (!c.cumulative) {
                        category_random_rows(c, stride, z.data(), r, &zr);
                        for (int32_t j = 0; j < c.k; ++j)
                            zu_c[size_t(j)] = row_dot(zr.data() + size_t(j) * r, ctx->re_solution + int64_t(sj) * r, r);
                    }
                }
            }
            row[kOutputStatSlots] = used && d->at_freq >= 0 ? record[d->at_freq] : 1.0;
            const int32_t observed = observed_category(ctx, obs, record);
            const bool glogit_ok = ok && !c.cumulative && category_probabilities(eta, t.singular, &pi);
            bool conditional_ok = false;
            if (glogit_ok && conditional && present(zu)) {
                for (int32_t j = 0; j < c.k; ++j) eta_c[size_t(j)] = eta[size_t(j)] + zu_c[size_t(j)];
                conditional_ok = category_probabilities(eta_c, t.singular, &pi_c);
            }
            for (int32_t j = 0; j < categories; ++j) {
                if (s.obscat && j != observed) continue;
                if (response != nullptr && !s.obscat) put_level(s, response, j);
                for (int32_t k = 0; k < kOutputStatSlots; ++k) row[k] = missing();
                if (ok && c.cumulative) {
                    t.eta = eta[size_t(j)];
                    t.q = qv[size_t(j)];
                    t.zeta = zu;
                    t.y = t.p_c = t.z_g_z = missing();
                    if (pc_ready && subject_at >= 0 && st.ready[size_t(subject_at)]) {
                        const double* a = rowv.data() + size_t(j) * c.width;
                        const double* c21 = st.c21.data() + size_t(subject_at) * r * c.width;
                        const double* c22 = st.c22.data() + size_t(subject_at) * r * r;
                        double cross = 0, zcz = 0;
                        for (int32_t e = 0; e < r; ++e) {
                            cross += z[size_t(e)] * row_dot(c21 + size_t(e) * c.width, a, c.width);
                            zcz += z[size_t(e)] * row_dot(c22 + size_t(e) * r, z.data(), r);
                        }
                        t.p_c = t.q + scale * (2 * cross + zcz);
                    }
                    row_statistics(t, row);
                } else if (glogit_ok) {
                    // The category's probability and, by the delta method,
                    // its standard error from the covariance of all the
                    // categories' linear predictors; limits within [0, 1].
                    const double e = eta[size_t(j)], se = qv[size_t(j)] > t.singular ? std::sqrt(qv[size_t(j)]) : missing();
                    double var = 0;
                    for (int32_t a = 0; a < c.k; ++a) {
                        const double da = a == j ? pi[size_t(j)] * (1 - pi[size_t(j)]) : -pi[size_t(j)] * pi[size_t(a)];
                        for (int32_t b = 0; b < c.k; ++b) {
                            const double db = b == j ? pi[size_t(j)] * (1 - pi[size_t(j)]) : -pi[size_t(j)] * pi[size_t(b)];
                            var += da * db * row_form(c, rowv.data() + size_t(a) * c.width, rowv.data() + size_t(b) * c.width);
                        }
                    }
                    const double se_mu = var >= 0 ? std::sqrt(var) : missing();
                    row[output_slot(kStatPred, 0)] = e;
                    row[output_slot(kStatPred, 2)] = pi[size_t(j)];
                    row[output_slot(kStatStdErr, 0)] = se;
                    row[output_slot(kStatStdErr, 2)] = se_mu;
                    if (present(quantile) && present(se)) {
                        row[output_slot(kStatLcl, 0)] = e - quantile * se;
                        row[output_slot(kStatUcl, 0)] = e + quantile * se;
                    }
                    if (present(quantile) && present(se_mu)) {
                        row[output_slot(kStatLcl, 2)] = std::max(0.0, pi[size_t(j)] - quantile * se_mu);
                        row[output_slot(kStatUcl, 2)] = std::min(1.0, pi[size_t(j)] + quantile * se_mu);
                    }
                    if (!conditional) {
                        for (int32_t k = 0; k < 32; k += 2) row[k + 1] = row[k];
                    } else if (conditional_ok) {
                        row[output_slot(kStatPred, 1)] = eta_c[size_t(j)];
                        row[output_slot(kStatPred, 3)] = pi_c[size_t(j)];
                        if (pc_ready && subject_at >= 0 && st.ready[size_t(subject_at)])
                            conditional_category_errors(c, st, subject_at, rowv, zr, j, pi_c, quantile, t.singular, row);
                    }
                }
                if (write_row() != 0) return 2;
            }
        }
        return walk.failed() ? 2 : 0;
    }
    while (walk.next(&obs)) {
        const bool used = obs.used;
        const int64_t i = obs.index;
        if (!used && s.nomiss) continue;
        t.eta = t.zeta = t.y = t.q = t.p_c = missing();
        t.z_g_z = 0;
        // Without random effects the conditional linear predictor is eta.
        if (!random) t.zeta = 0;
        ms.y = used ? obs.response : missing();
        ms.trials = obs.trials;
        ms.number = obs.index + 1;
        t.identity_link = observation_link_code(ctx, ms.number) == kLinkIdentity;
        const int32_t dist = observation_dist_code(ctx, ms.number);
        t.residual_scale = row_residual_scale(ctx, fs, random, dist);
        set_row_statement_scale(ctx, fs, random_scales, dist, &ms);
        if (r_side) t.residual_scale = size_t(i) < r_diagonal.size() ? r_diagonal[size_t(i)] : missing();
        // A row the fit did not use: its diagonal element of R at its own
        // levels, where that does not depend on a place among a subject's rows.
        if (r_side && !used && !present(t.residual_scale)) t.residual_scale = unused_residual(walk.record(), i);
        if (used) t.y = ms.trials > 0 ? ms.y / ms.trials : missing();
        const bool design_ok = obs.design_ok;
        const double offset = obs.offset;
        const double* record = walk.record();
        ms.weight = used && d->at_weight >= 0 ? record[d->at_weight] : 1.0;
        // The frequency of a used observation goes with its plot record.
        row[kOutputStatSlots] = used && d->at_freq >= 0 ? record[d->at_freq] : 1.0;
        if (design_ok) {
            record_design_row(ctx, record, x.data());
            double eta = offset;
            for (int32_t j = 0; j < p; ++j) {
                xk[size_t(j)] = x[size_t(kept[size_t(j)])];
                eta += xk[size_t(j)] * fs->solution[j];
            }
            t.eta = eta;
            t.q = numeric::sparse_packed_quadform(xk.data(), fs->covb, p, 1.0);
            const int32_t sj = random && size_t(i) < subject.size() ? subject[size_t(i)] : -1;
            if (random && sj >= 0 && int64_t(sj + 1) * r <= ctx->re_solution_length) {
                random_design_row(ctx, d->random, record, z.data());
                const double* u = ctx->re_solution + int64_t(sj) * r;
                double zu = 0;
                for (int32_t k = 0; k < r; ++k) zu += z[size_t(k)] * u[k];
                t.zeta = zu;
                if (g_ready) {
                    double zgz = 0;
                    for (int32_t a = 0; a < r; ++a)
                        for (int32_t b = 0; b < r; ++b) zgz += z[size_t(a)] * st.g[size_t(a) * r + b] * z[size_t(b)];
                    t.z_g_z = zgz;
                } else {
                    t.z_g_z = missing();
                }
                if (fit_blocks) {
                    t.p_c = prediction_quadratic_form(ctx, x.data(), z.data(), covb_full.data(), sj, nullptr, 1.0);
                } else if (pc_ready && st.ready[size_t(sj)]) {
                    const double* c21 = st.c21.data() + size_t(sj) * r * p;
                    const double* c22 = st.c22.data() + size_t(sj) * r * r;
                    double cross = 0, zcz = 0;
                    for (int32_t a = 0; a < r; ++a) {
                        for (int32_t b = 0; b < p; ++b) cross += z[size_t(a)] * c21[size_t(a) * p + b] * xk[size_t(b)];
                        for (int32_t b = 0; b < r; ++b) zcz += z[size_t(a)] * c22[size_t(a) * r + b] * z[size_t(b)];
                    }
                    t.p_c = t.q + pc_scale * (2 * cross + zcz);
                }
            } else if (random) {
                // V1 needs the subject's G blocks, unknown here.
                t.z_g_z = missing();
            }
        }
        row_statistics(t, row);
        if (!s.program.empty()) {
            // The statements as they stand at the row's last linear
            // predictor: the conditional one when it is made.
            const double at = conditional && present(t.zeta) ? t.eta + t.zeta : t.eta;
            copy_program_values(s, rows && run_statements(&ms, at));
        }
        if (write_row() != 0) return 2;
        if (records && used) {
            for (size_t k = 0; k < values; ++k) plot[k] = row[pd.slots[k]];
            plot[values] = row[kOutputStatSlots];
            plot[values + 1] = double(i + 1);
            plot[values + 2] = t.y;
            for (int32_t k = 0; k < pd.class_count; ++k) plot[values + 3 + size_t(k)] = record[k];
            if (hostUtilWrite(file, plot.data(), int64_t(8 * plot.size())) < 0) return 6;
            ++pd.record_count;
        }
    }
    return walk.failed() ? 2 : 0;
}

}  // namespace ovr::peltrax
