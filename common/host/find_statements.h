// Searching the step's statement nodes by keyword.
#pragma once

#include <cstdint>

#include "common/host/abi/records_parser.h"

// Counts the nodes whose keyword begins with `name` (null: every node) and
// leaves the last of them in `last` (unchanged when none matches).
int32_t find_statements(const char* name, ovr::abi::StatementNode** last);

// The same search over a given chain.
int32_t find_statements_in(const ovr::abi::StatementNode* first, const char* name,
                           ovr::abi::StatementNode** last);
