// A readable dump of the statement nodes (for the log's trace and tests).
#pragma once

#include <string>

#include "common/host/abi/records_parser.h"

namespace host::parser {

// One line per node: keyword, flags, then each given slot.
//   MODEL flags=2,9 s0=effects[0] s3=-1
std::string dump_statements(const ovr::abi::StatementListRecord& list);
std::string dump_node(const ovr::abi::StatementNode& node);

}  // namespace host::parser
