// The STORE statement and the item-store bridge: a walk of the step's
// statements that collects their texts and finds what asks for the bridge,
// and the statement capture the walk fills.
#pragma once

#include <cstdint>

#include "common/host/abi/item_store_bridge.h"
#include "common/host/abi/records_parser.h"

struct KorFitContext;

// The statement-hook table of the KORVEL grammar: entry 1 holds the
// statement end and start hooks.
const ovr::abi::StatementHookEntry* kor_grammar_hook_table();

// Loads the item-store bridge when a STORE or ITEMSTORE statement is present
// or a post-fitting statement carries the item-store marker; with STORE or
// ITEMSTORE the bridge is initialised with the captured statements. The walk
// forwards to the caller's hooks. With an error flag, statements in error set
// it (and their count is cleared) and a set flag counts as an error after the
// walk. Null when no bridge is wanted or statements are in error.
ItemStoreBridge* load_store_bridge(KorFitContext* ctx, void* parse,
                                   const ovr::abi::StatementHookEntry* caller, uint8_t* error_flag);

// The capture of statement texts: a 256-byte buffer attached to the statement
// input (statement capture switched on while it is open) and the list of
// captured statements, all from a pool of its own. Null when the record or its
// pool cannot be made.
StatementCapture* kor_capture_open(void* input);
// Reads the rest of the current statement after `token` and writes it into
// the buffer from position p + 1 (a blank at p); a statement reaching the
// buffer's capacity is cut before the token that would reach it. Adds the
// text as a captured statement and empties the buffer. Returns the final
// length of the text, 0 when nothing was written.
int32_t kor_capture_statement_text(StatementCapture* capture, const ovr::abi::TokenRecord* token,
                                   int32_t p, void* parse);
// Appends the buffer's text as a captured statement ending in one ";".
int32_t kor_capture_append(StatementCapture* capture);
// Detaches the buffer, restores statement capture as it was and frees it all.
int32_t kor_capture_close(StatementCapture* capture);
