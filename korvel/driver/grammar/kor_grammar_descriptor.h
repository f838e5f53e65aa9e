// The KORVEL grammar descriptor handed to the host parser.
#pragma once

#include "common/host/abi/records_parser.h"

// A new descriptor from the long-lived pool, copied from the generated
// template. Ends the step with 1016 when the pool has no room.
ovr::abi::GrammarDescriptor* kor_build_grammar_descriptor();
