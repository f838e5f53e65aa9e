// Options and flags of a parsed statement node, as the grammar stores them.
#pragma once

#include "common/host/abi/records_parser.h"

// Option slot n of a node when present, else null.
const ovr::abi::OptionSlot* kor_option(const ovr::abi::StatementNode* node, int n);
bool kor_flag(const ovr::abi::StatementNode* node, int flag);
