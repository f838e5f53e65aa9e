// The OUTPUT statement of PELTRAX read into the request of the step: the
// statistics it asks for, their variable names (given or by default), the
// options, and the refusals of statistics a fit cannot give.

#include "peltrax/results/output_internal.h"

namespace ovr::peltrax {

namespace {

// Rows go by statistic code less one, columns by variant. A variant adds 2 for the data scale
// (ILINK) and 1 for the conditional predictor (BLUP), so ResidMuPA is variant 2 of its row. Rows
// must keep the order of the kStat codes.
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

}  // namespace

namespace output {

// One object for the whole process, built at the first call; whatever a caller stores in it stays
// for the next.
OutputSpec& output_spec() {
    static OutputSpec s;
    return s;
}

}  // namespace output

namespace {

// The numbers of a list slot, 32-bit codes or doubles.
std::vector<double> option_list(const abi::StatementNode* n, int k) {
    // An option not given, or one without a list, yields an empty vector, so the caller's loops
    // over it simply do not run.
    std::vector<double> out;
    const abi::OptionSlot* s = given_option(n, k);
    if (s == nullptr || s->list == nullptr) return out;
    for (int32_t i = 0; i < s->value.count; ++i)
        out.push_back(s->elem_type == abi::kListElem4Byte ? double(static_cast<const int32_t*>(s->list)[i])
                                                          : static_cast<const double*>(s->list)[i]);
    return out;
}

}  // namespace

namespace output {

bool integral_method(const PelFitContext* ctx) {
    return ctx->method == kMethodLaplace || ctx->method == kMethodQuad;
}

}  // namespace output

namespace {

bool has_random(const PelFitContext* ctx) { return ctx->random_count > 0 && ctx->method != kMethodNone; }

// Why a request cannot be made, as the message that says so; 0 when it can.
int32_t refusal(const PelFitContext* ctx, int32_t kind, int32_t variant) {
    // Even variants leave the random effects out of the predictor.
    const bool marginal = variant == 0 || variant == 2;
    // A multinomial response's category rows have predictions only.
    if (ctx->dist == kDistMultinomial && kind >= kStatResid && kind <= kStatVariance && kind != kStatLcl &&
        kind != kStatUcl)
        return kMsgNotForMultinomial;
    // The range test needs Student, Pearson and Variance to have consecutive codes. Their marginal
    // forms divide by or report a marginal variance, which row_statistics leaves missing for these
    // methods.
    if (integral_method(ctx) && marginal && kind >= kStatStudent && kind <= kStatVariance)
        return kMsgNotWithIntegral;
    // Row_statistics gives the data-scale slot the same value as the linear-scale one.
    if (kind == kStatStudent && variant >= 2 && ctx->link != kLinkIdentity) return kMsgStudentMuIdentity;
    // With random effects and a nonlinear link the marginal variance on the data scale is
    // generally missing, so there is nothing to divide by.
    if (kind == kStatPearson && variant == 2 && has_random(ctx) && ctx->link != kLinkIdentity)
        return kMsgPearsonMuPaIdentity;
    return 0;
}

void refuse_once(OutputSpec& s, const PelFitContext* ctx, int32_t message) {
    // Each refusal has its own flag; the final arm serves the Pearson message, and a new code
    // without an arm would share that flag and could be silenced by it.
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

}  // namespace

namespace output {

// The requests of the statement in order: each keyword occurrence with its
// options (ILINK/NOILINK, BLUP/NOBLUP; the last of a pair wins) and name,
// then with ALLSTATS every other statistic under its default name.
void read_statement(PelFitContext* ctx, OutputSpec& s) {
    const abi::StatementNode* n = s.node;
    for (int32_t kind = kStatPred; kind <= kStatVariance; ++kind) {
        if (!abi::node_flag(n, kind)) continue;
        // Each statistic owns four consecutive slots. For code 2 the base is 8: names in 5, option
        // codes in 6, option ends in 7, name ends in 8.
        const int base = 4 * kind;
        const std::vector<double> codes = option_list(n, base - 2);
        const std::vector<double> option_ends = option_list(n, base - 1);
        const std::vector<double> name_ends = option_list(n, base);
        const abi::OptionSlot* names = given_option(n, base - 3);
        size_t first_option = 0;
        int32_t first_name = 0;
        // The ends are running totals over all occurrences. With codes {-1, -4}, option ends {1,
        // 2} and name ends {0, 1}, the first occurrence is variant 3 under its default name, the
        // second variant 0 under the first listed name.
        for (size_t i = 0; i < option_ends.size(); ++i) {
            // Clamped at both sides, so that an end below zero or past the list cannot index
            // outside the codes.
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
            // Moved on before the refusal test: a refused occurrence must still use up its name,
            // or the next one would take it.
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
        // Fixed before anything is appended; the loops below visit each pair once, so only the
        // statement's own requests can clash.
        const size_t named = s.requests.size();
        for (int32_t kind = kStatPred; kind <= kStatVariance; ++kind)
            for (int32_t variant = 0; variant < 4; ++variant) {
                bool taken = false;
                for (size_t k = 0; k < named; ++k)
                    taken |= s.requests[k].kind == kind && s.requests[k].variant == variant;
                // Refused statistics are passed over without a message here, since the user did
                // not name them.
                if (!taken && refusal(ctx, kind, variant) == 0)
                    s.requests.push_back({kind, variant, kDefaultNames[kind - 1][variant]});
            }
    }
}

}  // namespace output

// For example "@Mu/@Eta" becomes "dMuwrtEta"; a slash not followed by "@" is copied as it is.
std::string derivative_variable_name(const std::string& marked) {
    std::string out;
    out.reserve(marked.size() + 8);
    for (size_t i = 0; i < marked.size(); ++i) {
        if (marked[i] == '/' && i + 1 < marked.size() && marked[i + 1] == '@') {
            out += "wrt";
            // Skips the "@" already covered by "wrt", which would otherwise add a "d" as well.
            ++i;
        } else if (marked[i] == '@') {
            out += 'd';
        } else {
            out += marked[i];
        }
    }
    return out;
}

}  // namespace ovr::peltrax
