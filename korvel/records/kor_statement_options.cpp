/*
 * Looks up options and flags of a parsed statement node; a null node, an index out of range or an
 * option not given reads as absent.
 */
#include "korvel/records/kor_statement_options.h"

namespace abi = ovr::abi;

const abi::OptionSlot* kor_option(const abi::StatementNode* node, int n) {
    if (!node || !node->options || n < 0 || n >= node->slot_count) return nullptr;
    const auto* s = reinterpret_cast<const abi::OptionSlot*>(&node->options[n]);
    return s->present ? s : nullptr;
}

bool kor_flag(const abi::StatementNode* node, int flag) {
    return node && flag >= 0 && flag < abi::kNodeFlagCount && abi::node_flag(node, flag);
}
