// The variables of the OUTPUT data set: the input data set's, the requested
// statistics', and the program's symbols, with their descriptors and labels.

#include "peltrax/results/output_internal.h"

namespace ovr::peltrax {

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

}  // namespace

namespace output {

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

}  // namespace output

namespace {

void set_missing(const ::ProgramSymbol* sym) {
    if (sym == nullptr || sym->value == nullptr) return;
    if (sym->type == kProgTypeNumeric) *static_cast<double*>(sym->value) = missing();
    else std::memset(sym->value, ' ', size_t(std::max(sym->length, 0)));
}

}  // namespace

namespace output {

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

}  // namespace output

}  // namespace ovr::peltrax
