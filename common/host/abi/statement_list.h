// The step's statement-list record (400 bytes, zero-filled, from the long-lived
// pool). Step start-up writes the words from byte 240 on; the statement parser and
// the procedures' statement processing own bytes 0-239. The layout is the one the
// host's statement parser fills.
#pragma once

#include <cstddef>
#include <cstdint>

struct StatementNode;

inline constexpr std::size_t kStatementListRecordBytes = 400;

struct StatementListRecord {
    // ---- Statement processing (bytes 0-239) ----
    StatementNode* first;     // 0: the PROC statement first
    StatementNode* current;   // 8: null when there is no statement list
    StatementNode* last;      // 16
    int16_t parse_status;     // 24: non-zero when the statement parse failed
    int16_t effect_slot;      // 26: effect-list slot of the current statement
    int32_t statement_count;  // 28
    void* data_set;           // 32: the input data set names refer to
    void* effect_state;       // 40: current effect-list parse state
    void* lookup_word;        // 48: variable-lookup word
    void* hook_context;       // 56: current statement-hook context
    void* effect_action;      // 64: effect parse-action callback, null until installed
    uint8_t host72[72];       // 72..143
    int64_t input_position;   // 144
    uint64_t reserved152;     // 152
    void* pending_names;      // 160: name list left by an effect list
    void* module_input;       // 168
    uint8_t host176[64];      // 176..239
    // ---- Step start-up (bytes 240-399) ----
    uint64_t startup240;  // the value of hostExt39Slot116
    uint64_t startup248;  // the value of hostExt39Slot119
    uint64_t debug256;    // filled by the host through hostDebugFill
    uint64_t startup264;  // the value of hostExt39Slot117
    uint8_t host272[40];  // 272..311
    uint8_t trace_syn;    // 312: DEBUG contains "SYN"
    uint8_t trace_sem;    // 313: DEBUG contains "SEM"
    uint8_t host314[86];  // 314..399
};
static_assert(offsetof(StatementListRecord, first) == 0);
static_assert(offsetof(StatementListRecord, parse_status) == 24);
static_assert(offsetof(StatementListRecord, effect_slot) == 26);
static_assert(offsetof(StatementListRecord, data_set) == 32);
static_assert(offsetof(StatementListRecord, effect_state) == 40);
static_assert(offsetof(StatementListRecord, hook_context) == 56);
static_assert(offsetof(StatementListRecord, effect_action) == 64);
static_assert(offsetof(StatementListRecord, input_position) == 144);
static_assert(offsetof(StatementListRecord, pending_names) == 160);
static_assert(offsetof(StatementListRecord, module_input) == 168);
static_assert(offsetof(StatementListRecord, startup240) == 240);
static_assert(offsetof(StatementListRecord, startup248) == 248);
static_assert(offsetof(StatementListRecord, debug256) == 256);
static_assert(offsetof(StatementListRecord, startup264) == 264);
static_assert(offsetof(StatementListRecord, trace_syn) == 312);
static_assert(offsetof(StatementListRecord, trace_sem) == 313);
static_assert(sizeof(StatementListRecord) == kStatementListRecordBytes);
