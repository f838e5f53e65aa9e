// The options of a parsed statement node; see statement_options.h.
#include "common/lsmeans/statement_options.h"

#include <algorithm>
#include <cmath>

#include "common/effects/statement_nodes.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/text_gather.h"

namespace ovr::lsmeans::options {

// Turns the option slots of a parsed statement node into plain numbers, texts, names and effect
// lists. The slot readers pass through one gate, which answers null for a null node, a node
// without options, a slot number outside 0 to slot_count - 1 and a slot the statement did not
// give. A caller may therefore pass -1 for an option its statement lacks and get the same result
// as for an option left out.
const abi::OptionSlot* slot_of(const abi::StatementNode* n, int k) {
    if (n == nullptr || n->options == nullptr || k < 0 || k >= n->slot_count) return nullptr;
    const abi::OptionSlot* s = &n->options[k];
    return s->present ? s : nullptr;
}

bool slot_value(const abi::StatementNode* n, int k, double* v) {
    const abi::OptionSlot* s = slot_of(n, k);
    // A list slot is refused because its value member carries the element count, which must not
    // pass for a number. On false *v stays as it was.
    if (s == nullptr || s->list != nullptr) return false;
    *v = s->value.number;
    return true;
}

std::vector<double> slot_list(const abi::StatementNode* n, int k) {
    std::vector<double> out;
    const abi::OptionSlot* s = slot_of(n, k);
    if (s == nullptr || s->list == nullptr || s->value.count <= 0) return out;
    out.reserve(size_t(s->value.count));
    for (int32_t i = 0; i < s->value.count; ++i) {
        // Elements of another type add nothing, so the result can be shorter than the count.
        if (s->elem_type == abi::kListElem4Byte)
            out.push_back(static_cast<const int32_t*>(s->list)[i]);
        else if (s->elem_type == abi::kListElemDouble)
            out.push_back(static_cast<const double*>(s->list)[i]);
    }
    return out;
}

std::vector<std::string> slot_texts(const abi::StatementNode* n, int k) {
    std::vector<std::string> out;
    const abi::OptionSlot* s = slot_of(n, k);
    if (s == nullptr || s->list == nullptr || s->value.count <= 0) return out;
    // The count only had to be positive. The loop itself ends at the first index get_list_name
    // refuses.
    for (int32_t i = 0;; ++i) {
        const char* text = nullptr;
        int32_t length = 0;
        if (get_list_name(static_cast<const NameListBlock*>(s->list), i, &text, &length) != 0) break;
        out.emplace_back(text, size_t(std::max(length, 0)));
    }
    return out;
}

std::vector<std::string> slot_texts_or_value(const abi::StatementNode* n, int k) {
    const abi::OptionSlot* s = slot_of(n, k);
    // A quoted string has type 0 and its list pointer is the zero-terminated text itself, not a
    // name block.
    if (s != nullptr && s->type == 0 && s->list != nullptr) return {std::string(static_cast<const char*>(s->list))};
    return slot_texts(n, k);
}

std::vector<std::string> slot_variable_names(HostDataSet* data, const abi::StatementNode* n, int k) {
    std::vector<std::string> out;
    for (double code : slot_list(n, k)) {
        const int32_t c = int32_t(code);
        std::string name;
        HostVarDescriptor* d = nullptr;
        const char* text = nullptr;
        int32_t length = 0;
        // A positive code is a variable number. Codes from -2 down index the statement's own
        // names, so -2 is entry 0 and -3 entry 1. Other codes and failed lookups still add an
        // empty name, which keeps the output aligned with the list.
        if (c > 0 && data && hostGetVariableDescriptor(data, c, &d) == 0 && d) {
            name.assign(d->name, size_t(std::max<int16_t>(d->name_length, 0)));
        } else if (c <= -2 && n->names &&
                   get_list_name(static_cast<const NameListBlock*>(n->names), -2 - c, &text, &length) == 0) {
            name.assign(text, size_t(std::max(length, 0)));
        }
        out.push_back(name);
    }
    return out;
}

const std::vector<effects::EffectTerm*>* node_terms(const effects::StatementParseSession* session,
                                                    const abi::StatementNode* node, int16_t slot) {
    if (session == nullptr || node == nullptr) return nullptr;
    for (int n = 0;; ++n) {
        bool any = false;
        for (int16_t k = 0; k < node->slot_count; ++k) {
            const effects::StatementEffectList* l = session->effect_list(node->keyword, n, k);
            if (l == nullptr) continue;
            any = true;
            // The first list found at n tells whose statement it is. If it belongs to another
            // node, the search moves on to the next n.
            if (l->node != node) break;
            if (k == slot) return &l->effects.effects;
        }
        if (!any) return nullptr;
    }
}

void set_simulation_options(const abi::StatementNode* n, const SimOptionSlots& slots, SimRequest* rq) {
    double x = 0;
    rq->acc = slot_value(n, slots.acc, &x) && x > 0 ? x : 0.005;
    rq->eps = slot_value(n, slots.eps, &x) && x > 0 ? x : 0.01;
    rq->sim_value = slot_value(n, slots.nsamp, &x) && x > 0 ? std::floor(x) : 0;
    // Zero is accepted here, unlike the options above. The upper bound keeps the conversion to
    // int32_t in range, and a NaN fails the comparisons and gives 30.
    rq->sim_count = slot_value(n, slots.time_inc, &x) && x >= 0 && x < 2147483647.0 ? int32_t(x) : 30;
    auto flag = [&](int k) { return n != nullptr && k >= 0 && abi::node_flag(n, k); };
    rq->sim_report = flag(slots.report) ? 1 : 0;
    rq->cvadjust = flag(slots.cvadjust) ? 1 : 0;
    rq->sim_marker = rq->adjust == kAdjustSimulate && !flag(slots.no_reduced_rank) ? 1 : 0;
}

}  // namespace ovr::lsmeans::options
