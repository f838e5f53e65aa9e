// Multiplicity adjustments of estimates and differences through the host's
// simulation extension: the method codes and texts, the titles of adjusted
// tables, and the request handed to the extension.

#include "peltrax/results/lcomb_internal.h"

namespace ovr::peltrax {

namespace {

// Grammar ADJUST= codes (pushed negated) to the extension's methods.
int32_t sim_adjust_code(int32_t grammar) {
    switch (-grammar) {
        case 2: return kAdjustBonferroni;
        case 3: return kAdjustScheffe;
        case 4: return kAdjustSidak;
        case 5: return kAdjustSimulate;
        case 7: return kAdjustGt2;
        case 9: return kAdjustT;
        default: return kAdjustExact;
    }
}

const char* adjustment_name(int32_t grammar, bool control, bool exact) {
    switch (-grammar) {
        case 2: return "Bonferroni";
        case 3: return "Scheffe";
        case 4: return "Sidak";
        case 5: return "Simulate";
        case 7: return "SMM";
        case 8: return "Nelson";
        case 9: return "T";
        case 6: return exact ? "Dunnett" : "Dunnett-Hsu";
        default: return control ? (exact ? "Dunnett" : "Dunnett-Hsu") : (exact ? "Tukey" : "Tukey-Kramer");
    }
}

}  // namespace

namespace lcomb {

// The message that names the adjustment of differences of LS-means (the
// Adjustment column and the end of the adjusted tables' titles): by the
// service's method, the comparison kind, the step-down type and whether the
// step-down p-values come with limits. `exact` is the service's outcome: the
// Tukey test of balanced means, Dunnett's or Nelson's test of means that are
// not correlated; otherwise their approximations (Tukey-Kramer, Hsu).
int32_t adjustment_message(int32_t method, int32_t kind, int32_t stepdown, bool cl, bool exact) {
    const bool control = kind == kCompareControl || kind == kCompareControlUpper || kind == kCompareControlLower;
    const bool logical = stepdown == kStepDownLogical;
    if (method == kAdjustExact) {
        if (kind == kCompareMean) return exact ? 1110 : 1111;
        if (control) {
            if (stepdown == kStepDownNone) return exact ? 1109 : 1107;
            if (cl) return exact ? 1137 : 1158;
            return exact ? 1108 : 1106;
        }
        if (stepdown == kStepDownNone) return exact ? 1102 : 1105;
        if (cl) return exact ? (logical ? 1155 : 1134) : (logical ? 1156 : 1136);
        return exact ? (logical ? 1153 : 1101) : (logical ? 1154 : 1104);
    }
    if (method < kAdjustExact && method >= kAdjustSimulate) {
        // Bonferroni, Sidak, SMM, Scheffe and simulation, four messages
        // each from 1112 and three limits variants each from 1138.
        const int32_t k = -method - 1;
        if (stepdown == kStepDownNone) return 1115 + 4 * k;
        if (cl) return 1138 + 3 * k + (control ? 0 : logical ? 1 : 2);
        return 1112 + 4 * k + (control ? 0 : logical ? 1 : 2);
    }
    return 1132;  // no adjustment
}

// The text of a catalogue message without arguments.
std::string message_text(int32_t number) {
    char buffer[128];
    const int32_t n = format_message(buffer, int32_t(sizeof buffer), number);
    std::string text(buffer, size_t(std::clamp(n, 0, int32_t(sizeof buffer))));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The second title line of a table of adjusted comparisons: the heading
// message `heading` ("Adjustment for Multiple Comparisons:" and its kin)
// and the method's name.
std::string adjusted_title(int32_t heading, const std::string& method) { return message_text(heading) + " " + method; }

// Closes the current table, under a second title line when `second` is not
// empty.
void close_adjusted_table(OutputTableContext* out, const std::string& second) {
    if (second.empty()) {
        tbl_close_table(out);
        return;
    }
    tbl_close_table_titled(out, hostString(second.data(), int32_t(second.size())), 'c');
}

}  // namespace lcomb

namespace {

// The sub-options of ADJUST=SIMULATE( ) in the statements' slots.
constexpr ls::options::SimOptionSlots kSimSlots{36, 37, 38, 39, 80, 81, 82};

}  // namespace

namespace lcomb {

// The STEPDOWN( ) sub-options of ESTIMATE, LSMEANS and LSMESTIMATE: the
// type, LOGICAL's n and its letter, MAXTIME=, REPORT and ORDER=; limits
// beside it are the single-step ones (`cl`).
StepDown read_stepdown(const abi::StatementNode* n, bool cl) {
    StepDown sd;
    double x = 0;
    sd.type = abi::node_flag(n, kLsmFlagStepdownLogical) ? kStepDownLogical : kStepDownFree;
    if (slot_value(n, kLsmStepdownLogicalCount, &x) && x >= 1 && x < 2147483647.0) sd.logical_count = int32_t(x);
    if (slot_value(n, kLsmStepdownMaxTime, &x) && x >= 0 && x < 2147483647.0) sd.max_time = int32_t(x);
    sd.report = abi::node_flag(n, kLsmFlagStepdownReport);
    sd.count_steps = sd.type == kStepDownLogical && abi::node_flag(n, kFlagStepdownLetterL);
    sd.order_rows = abi::node_flag(n, kFlagStepdownOrderRows);
    sd.cl = cl;
    return sd;
}

Adjusted run_adjustment(PelFitContext* ctx, int32_t grammar_code, int32_t kind, int32_t control, char sides,
                        const std::vector<double>& rows, int32_t count, int32_t p, const std::vector<double>& est,
                        const std::vector<double>& cov, double df, double alpha, int32_t expected,
                        const abi::StatementNode* node, const StepDown& stepdown,
                        const double* df_each, const double* mean_weights) {
    Adjusted a;
    SimRequest rq{};
    rq.stepdown_type = stepdown.type;
    rq.subset_report = stepdown.report ? 1 : 0;
    rq.df_each = df_each;
    rq.pass_78 = mean_weights;
    rq.nestimates = count;
    rq.kind = kind;
    rq.adjust = sim_adjust_code(grammar_code);
    rq.control_level = control;
    rq.coef_rows = rows.data();
    rq.ncols = p;
    rq.sides = sides;
    rq.stepdown_a = stepdown.type == kStepDownLogical ? stepdown.logical_count : -1;
    rq.stepdown_flag1 = stepdown.count_steps ? 1 : 0;
    rq.stepdown_flag2 = stepdown.order_rows ? 1 : 0;
    rq.stepdown_b = stepdown.max_time;
    rq.df = not_a_number(df) ? numeric::ordinary_missing() : df;
    rq.covariance = cov.data();
    rq.alpha = alpha;
    rq.seed = ctx->seed;
    ls::options::set_simulation_options(node, kSimSlots, &rq);
    // ESTIMATE's own NSAMP= counts the samples where SIMULATE( ) gives none.
    if (double x = 0; rq.sim_value == 0 && node != nullptr && is_keyword(node, "ESTIMATE") &&
                      slot_value(node, kSlotEstimateNsamp, &x) && x > 0)
        rq.sim_value = std::floor(x);
    rq.estimates = est.data();
    rq.scale = 1.0;
    rq.output = ctx->output != nullptr ? ctx->output->manager : nullptr;
    ls::simulate_adjusted_p(rq);
    ctx->seed = rq.seed;
    ctx->running_status = std::max(ctx->running_status, rq.proc_status);
    a.done = rq.adj_p != nullptr && rq.ncompare == expected;
    if (a.done) {
        a.p.assign(rq.adj_p, rq.adj_p + expected);
        a.crit = rq.crit;
        if (df_each != nullptr) {
            a.crit_each.assign(size_t(expected), std::nan(""));
            if (rq.crit_each != nullptr) a.crit_each.assign(rq.crit_each, rq.crit_each + expected);
        }
    }
    a.adjust = rq.adjust;
    a.kind = kind;
    a.exact = rq.exact;
    if (kind == kCompareEstimates && stepdown.type == kStepDownNone) {
        a.name = adjustment_name(grammar_code, false, rq.exact != 0);
    } else {
        // Step-down names its kind, and with limits that they are single-step.
        a.message = adjustment_message(rq.adjust, kind, stepdown.type, stepdown.cl, rq.exact != 0);
        a.name = message_text(a.message);
    }
    return a;
}

}  // namespace lcomb

}  // namespace ovr::peltrax
