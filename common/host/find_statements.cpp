/*
 * Finds statements of the current task by keyword prefix, walking from the task record to its
 * statement list and then along the chain.
 */
#include "common/host/find_statements.h"

#include <cstring>

#include "common/host/host_context.h"

int32_t find_statements_in(const ovr::abi::StatementNode* first, const char* name,
                           ovr::abi::StatementNode** last) {
    // A null name has length 0, and comparing zero bytes matches each node.
    const size_t n = name ? std::strlen(name) : 0;
    int32_t count = 0;
    // This bound also keeps the comparison inside the keyword field.
    if (n >= ovr::abi::kNodeKeywordSize) return 0;  // no stored keyword is that long
    for (const ovr::abi::StatementNode* node = first; node; node = node->next) {
        // Keywords are stored upper case; the comparison is bytewise over the name.
        if (std::memcmp(node->keyword, name ? name : "", n) == 0) {
            ++count;
            *last = const_cast<ovr::abi::StatementNode*>(node);
        }
    }
    return count;
}

int32_t find_statements(const char* name, ovr::abi::StatementNode** last) {
    HostTaskRecord* task = current_task_record();
    // A missing link on the way counts as no statements, and the caller's last is left as it was.
    if (!task || !task->statement_area || !task->statement_area->inner) return 0;
    const auto* list = reinterpret_cast<const ovr::abi::StatementListRecord*>(
        task->statement_area->inner->statement_list);
    return list ? find_statements_in(list->first, name, last) : 0;
}
