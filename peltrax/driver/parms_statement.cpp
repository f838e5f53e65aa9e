// The PARMS statement: starting values, held parameters and bounds.
#include <algorithm>
#include <cmath>
#include <vector>

#include "peltrax/driver/statement_parts.h"

namespace ovr::peltrax::stmt {
namespace {

// The values of the PARMS lists with each range "a TO b BY c" written out:
// a, a + c, ... while not beyond b (c is 1 when not given), and the running
// end of each list counted in the written-out values. A step of 0, a step
// away from the end, or a range of more than kMaxRangeValues values ends the
// step.
constexpr int64_t kMaxRangeValues = 100000;

void expand_parms_ranges(PelFitContext* ctx, const abi::StatementNode* n, std::vector<double>* values,
                         std::vector<double>* ends) {
    namespace pr = slots::parms;
    const std::vector<double> starts = slot_doubles(n, pr::kSlotRangeStarts);
    if (starts.empty()) return;
    const std::vector<double> bounds = slot_doubles(n, pr::kSlotRangeValues);
    const std::vector<double> bound_ends = slot_doubles(n, pr::kSlotRangeEnds);
    std::vector<double> out;
    std::vector<size_t> written(values->size() + 1, 0);  // written-out count before each value
    size_t range = 0;
    for (size_t i = 0; i < values->size(); ++i) {
        written[i] = out.size();
        const double a = (*values)[i];
        if (range >= starts.size() || size_t(starts[range]) != i + 1) {
            out.push_back(a);
            continue;
        }
        const size_t from = range == 0 ? 0 : size_t(bound_ends[range - 1]);
        const size_t to = range < bound_ends.size() ? size_t(bound_ends[range]) : from;
        ++range;
        const double b = from < bounds.size() ? bounds[from] : a;
        const double c = to - from > 1 && from + 1 < bounds.size() ? bounds[from + 1] : 1.0;
        const double steps = (b - a) / c;
        if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || c == 0 || !(steps > -1e-9) ||
            steps + 1 > double(kMaxRangeValues)) {
            hostIssueMessage(kCataloguePeltrax, msg::kParmsRange, a, b, c, int32_t(kMaxRangeValues));
            fail(ctx, n, kStepError);
        }
        // Counted, not accumulated: a + k c for k = 0 .. the last step not
        // beyond b (up to rounding).
        const int64_t count = int64_t(std::floor(steps + 1e-9)) + 1;
        for (int64_t k = 0; k < count; ++k) out.push_back(a + double(k) * c);
    }
    written[values->size()] = out.size();
    for (double& e : *ends) {
        const size_t at = e >= 0 && size_t(e) <= values->size() ? size_t(e) : values->size();
        e = double(written[at]);
    }
    *values = std::move(out);
}

}  // namespace

// The last PARMS statement: its starting values (one list per parameter in
// the list form, with the running end of each list), HOLD= positions,
// PARMSDATA= data set, bounds and NOITER, read by every BY group's fit.
void parms_statement(PelFitContext* ctx) {
    namespace pr = slots::parms;
    abi::StatementNode* n = nullptr;
    ctx->hold_count = 0;
    if (find_statements("PARMS", &n) == 0 || n == nullptr) return;
    auto copy = [ctx](const std::vector<double>& v) {
        double* out = proc_new<double>(ctx, std::max<int64_t>(int64_t(v.size()), 1));
        std::copy(v.begin(), v.end(), out);
        return out;
    };
    ParmsOptions* po = proc_new<ParmsOptions>(ctx);
    *po = ParmsOptions{};
    po->list_form = abi::node_flag(n, pr::kFlagListForm) ? 1 : 0;
    po->no_print = abi::node_flag(n, pr::kFlagNoprint) ? 1 : 0;
    std::vector<double> values = slot_doubles(n, po->list_form ? pr::kSlotGroupValues : pr::kSlotValues);
    // The list ends: the groups of the list form; written plainly, the values
    // form one list (the candidates of a single parameter).
    std::vector<double> ends = po->list_form ? slot_doubles(n, pr::kSlotGroupEnds) : std::vector<double>{};
    if (po->list_form) expand_parms_ranges(ctx, n, &values, &ends);
    if (!po->list_form && !values.empty()) ends.push_back(double(values.size()));
    po->value_count = int32_t(values.size());
    po->values = copy(values);
    int32_t* list_ends = proc_new<int32_t>(ctx, std::max<int64_t>(int64_t(ends.size()), 1));
    for (size_t i = 0; i < ends.size(); ++i) list_ends[i] = int32_t(ends[i]);
    po->list_count = int32_t(ends.size());
    po->list_ends = list_ends;
    // A PARMSDATA= data set the host cannot bind is noted here; the search
    // then finds it unreadable.
    if (const abi::OptionSlot* d = slot_of(n, pr::kSlotData)) {
        po->data_set = static_cast<HostDataSet*>(d->value.handle);
        if (po->data_set == nullptr || hostBindVariable(ctx->input, po->data_set) != 0) {
            hostIssueMessage(kCataloguePeltrax, msg::kOptionDataSetNotBound, "PARMSDATA=");
            po->data_set_unbound = 1;
        }
    }
    const std::vector<double> hold = slot_doubles(n, pr::kSlotHold);
    int32_t* positions = proc_new<int32_t>(ctx, std::max<int64_t>(int64_t(hold.size()), 1));
    for (size_t i = 0; i < hold.size(); ++i)
        positions[i] = std::isfinite(hold[i]) && std::fabs(hold[i]) < 2e9 ? int32_t(hold[i]) : 0;
    po->hold_count = int32_t(hold.size());
    po->hold_positions = positions;
    ctx->hold_count = po->hold_count;
    ctx->parms_noiter = abi::node_flag(n, pr::kFlagNoiter) && po->hold_count == 0 ? 1 : 0;
    if (abi::node_flag(n, pr::kFlagNobound)) ctx->no_bounds = 1;
    const std::vector<double> lower = slot_doubles(n, pr::kSlotLowerb);
    const std::vector<double> upper = slot_doubles(n, pr::kSlotUpperb);
    ctx->lowerb_count = int32_t(lower.size());
    ctx->lowerb_values = lower.empty() ? nullptr : copy(lower);
    ctx->upperb_count = int32_t(upper.size());
    ctx->upperb_values = upper.empty() ? nullptr : copy(upper);
    ctx->parms = po;
}

}  // namespace ovr::peltrax::stmt
