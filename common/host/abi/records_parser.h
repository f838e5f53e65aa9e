// Records the statement parser shares with the procedure modules: the grammar
// descriptor a module hands to the parser, the statement nodes and the
// statement-list record the parser fills, and the token record it lends to
// the module's hooks. Offsets are part of the binary contract.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovr::abi {

// ---------------------------------------------------------------- grammar ---

inline constexpr uint16_t kGrammarVersion = 1;
inline constexpr uint16_t kGrammarConst127 = 127;
inline constexpr uint16_t kGrammarConst63 = 63;
inline constexpr uint32_t kGrammarSpecialTerminals = 19;
inline constexpr int32_t kGrammarMax16BitEntries = 32767;
inline constexpr size_t kGrammarDescriptorSize = 328;
inline constexpr size_t kGrammarTemplateSize = 320;

// Terminal numbers every grammar fixes.
inline constexpr int kTermENDJB = 1;
inline constexpr int kTermNAMEX = 2;
inline constexpr int kTermQS = 3;
inline constexpr int kTermINT = 4;
inline constexpr int kTermNBR = 5;
inline constexpr int kTermCOMPOUND = 6;
inline constexpr int kTermFMT = 7;
inline constexpr int kTermDATE = 8;
inline constexpr int kTermTIME = 9;
inline constexpr int kTermDATETIME = 10;
inline constexpr int kTermMISSING = 11;
inline constexpr int kTermVLITERAL = 12;
inline constexpr int kTermCATNAME = 13;
inline constexpr int kTermOVRDS = 14;

// Terminal class bytes.
inline constexpr uint8_t kTermClassValue = 50;
inline constexpr uint8_t kTermClassEnd = 127;
inline constexpr uint8_t kTermClassWord = 10;

struct GrammarDescriptor {
    uint16_t version;                 // 0: 1
    uint16_t columns;                 // 2: terminals + 1
    uint16_t terminals;               // 4
    uint16_t entries16;               // 6: prediction entries in the 16-bit form, else 0
    const int16_t* rhs;               // 8: count then symbols in reverse order, per alternative
    const int16_t* alt_start;         // 16
    const int16_t* alt_lhs;           // 24
    const int16_t* predict;           // 32
    const int16_t* rows16;            // 40: 16-bit row bases (16-bit form only)
    const uint16_t* action_code;      // 48
    const int16_t* action_arg_index;  // 56: -1 when none
    const int16_t* action_args;       // 64: count then values
    const uint8_t* words;             // 72: length byte then characters
    const uint16_t* word_offset;      // 80
    const uint16_t* word_order;       // 88
    const uint8_t* terminal_class;    // 96
    const uint8_t* symbol_class;      // 104
    const int16_t* phrase_index;      // 112
    const int16_t* phrases;           // 120
    uint16_t const127;                // 128
    uint16_t const63;                 // 130
    uint32_t phrase_count;            // 132
    uint8_t zero136[56];              // 136..191
    uint32_t special_terminals;       // 192: 19
    uint8_t zero196[120];             // 196..315
    uint32_t entries32;               // 316: prediction entries in the 32-bit form, else 0
    const int32_t* rows32;            // 320: 32-bit row bases (32-bit form only)
};
static_assert(sizeof(GrammarDescriptor) == kGrammarDescriptorSize);
static_assert(offsetof(GrammarDescriptor, rhs) == 8);
static_assert(offsetof(GrammarDescriptor, rows16) == 40);
static_assert(offsetof(GrammarDescriptor, action_code) == 48);
static_assert(offsetof(GrammarDescriptor, words) == 72);
static_assert(offsetof(GrammarDescriptor, phrases) == 120);
static_assert(offsetof(GrammarDescriptor, const127) == 128);
static_assert(offsetof(GrammarDescriptor, phrase_count) == 132);
static_assert(offsetof(GrammarDescriptor, special_terminals) == 192);
static_assert(offsetof(GrammarDescriptor, entries32) == 316);
static_assert(offsetof(GrammarDescriptor, rows32) == 320);

// ---------------------------------------------------------- statement nodes ---

inline constexpr size_t kNodeKeywordSize = 32;
inline constexpr size_t kNodeFlagBytes = 40;
inline constexpr int kNodeFlagCount = kNodeFlagBytes * 8;
inline constexpr size_t kOptionSlotSize = 24;

// List kinds of an option slot (type byte).
inline constexpr uint8_t kListOneVariable = 1;
inline constexpr uint8_t kListVariables = 3;
inline constexpr uint8_t kListNumbers = 4;
inline constexpr uint8_t kListTexts = 9;
inline constexpr uint8_t kListCodes = 10;
inline constexpr uint8_t kListEffects = 15;
// Element-type byte of a list of 4-byte entries.
inline constexpr uint8_t kListElem4Byte = 11;
inline constexpr uint8_t kListElemDouble = 12;
inline constexpr uint8_t kListElemPointer = 13;

// One option slot: present flag, list bookkeeping, value, list.
struct OptionSlot {
    uint8_t present;    // 0
    uint8_t type;       // 1: list kind
    uint8_t elem_type;  // 2: element type
    uint8_t reserved;   // 3
    int32_t capacity;   // 4: entries the list can hold
    union {
        double number;  // a single number or enumeration code
        int32_t count;  // entries of the list
        void* handle;   // a data set named by the option
    } value;            // 8
    void* list;         // 16: doubles, 32-bit codes, pointers, or a text
};
static_assert(sizeof(OptionSlot) == kOptionSlotSize);
static_assert(offsetof(OptionSlot, value) == 8);
static_assert(offsetof(OptionSlot, list) == 16);

struct StatementNode {
    StatementNode* next;             // 0
    char keyword[kNodeKeywordSize];  // 8: upper case, NUL-terminated ("EFFECT " keeps its blank)
    uint8_t flags[kNodeFlagBytes];   // 40: flag n is bit 7 - n % 8 of byte n / 8
    OptionSlot* options;             // 80
    int32_t slot_count;              // 88
    int32_t line;                    // 92: program line of the statement's first word
    void* names;                     // 96: chained name list of an EFFECT statement
};
static_assert(offsetof(StatementNode, keyword) == 8);
static_assert(offsetof(StatementNode, flags) == 40);
static_assert(offsetof(StatementNode, options) == 80);

inline bool node_flag(const StatementNode* n, int flag) {
    return (n->flags[flag / 8] >> (7 - flag % 8)) & 1;
}

// Chained name list: blocks linked at 8, last name index at 20, names from 24
// as a length byte followed by the characters.
struct NameListBlock {
    uint64_t reserved0;   // 0
    NameListBlock* next;  // 8
    int32_t capacity;     // 16: bytes of names the block holds
    int32_t last_index;   // 20
    uint8_t names[1];     // 24
};
static_assert(offsetof(NameListBlock, next) == 8);
static_assert(offsetof(NameListBlock, last_index) == 20);
static_assert(offsetof(NameListBlock, names) == 24);

// Pending name list left by an effect list: count at 60, names at 64.
struct PendingNameList {
    uint8_t reserved[60];
    int32_t count;       // 60
    const char** names;  // 64
};
static_assert(offsetof(PendingNameList, count) == 60);
static_assert(offsetof(PendingNameList, names) == 64);

// ------------------------------------------------------------------ tokens ---

struct TokenRecord {
    double number;        // 0: value of a number token
    int32_t line;         // 8: program line
    int32_t column;       // 12: column of the first character (from 1)
    int16_t kind;         // 16: terminal number the token was matched as
    int16_t class_word;   // 18: name class (non-zero when the word is a keyword)
    int32_t offset;       // 20: offset in the statement text
    int32_t scan_kind;    // 24: the scanner's token kind
    int32_t reserved28;   // 28
    uint64_t reserved32;  // 32
    uint16_t reserved40;  // 40
    int16_t length;       // 42
    uint32_t reserved44;  // 44
    const char* text;     // 48: as written
    const char* upper;    // 56: upper case, comparison form
    int64_t extra;        // 64: keyword terminal of a word, else 0
};
static_assert(offsetof(TokenRecord, kind) == 16);
static_assert(offsetof(TokenRecord, class_word) == 18);
static_assert(offsetof(TokenRecord, length) == 42);
static_assert(offsetof(TokenRecord, text) == 48);
static_assert(offsetof(TokenRecord, upper) == 56);
static_assert(offsetof(TokenRecord, extra) == 64);
static_assert(sizeof(TokenRecord) == 72);

// The record of the statement being read: the current token, then the
// statement's first word (upper case, NUL-terminated).
inline constexpr size_t kStatementWordSize = 36;
struct StatementInputRecord {
    TokenRecord current;                      // 0
    char statement_word[kStatementWordSize];  // 72
    int16_t error_count;                      // 108
    int16_t reserved110;                      // 110
    int32_t statement_number;                 // 112
    int32_t line;                             // 116
};
static_assert(offsetof(StatementInputRecord, statement_word) == 72);
static_assert(offsetof(StatementInputRecord, error_count) == 108);

// Signature of the module's effect parse-action callback and its record.
struct ParseActionRecord {
    int16_t code;      // 0
    int16_t argument;  // 2
    int16_t kind;      // 4: 39
    int16_t reserved;  // 6
};
using EffectParseCallback = void (*)(void* parse, const TokenRecord* token,
                                     const ParseActionRecord* action, void* unused);

// ------------------------------------------------------- statement walk ---

// A statement hook: (statement input, parse handle, current token, entry).
using StatementHookFn = int32_t (*)(void* input, void* parse, void* token, void* entry);
// A token hook: reads its token with hostReadToken and returns it.
using TokenHookFn = void* (*)(void* stream, void* a, void* b);

// A statement-hook table has eight entries of 24 bytes. Entry 1: start after
// a statement's first word, end after its ";"; entry 2: start at RUN;
// entry 0: start at QUIT or the end of the step. With statement capture on
// (state 30 of the statement input) and the statement's first word still in
// the attached capture buffer after entry 1 start, entry 5 start runs so the
// procedure can read the rest of the statement. Entry 4 is not called by the
// host's walk.
inline constexpr int kStatementHookEntries = 8;
inline constexpr int kHookEntryStatement = 1;
inline constexpr int kHookEntryRun = 2;
inline constexpr int kHookEntryEnd = 0;
inline constexpr int kHookEntryOther = 4;
inline constexpr int kHookEntryContinue = 5;
inline constexpr int32_t kStatementCaptureState = 30;
struct StatementHookEntry {
    int32_t word;           // 0: entry word
    int32_t reserved;       // 4
    StatementHookFn end;    // 8
    StatementHookFn start;  // 16
};
static_assert(sizeof(StatementHookEntry) == 24);
static_assert(offsetof(StatementHookEntry, end) == 8);
static_assert(offsetof(StatementHookEntry, start) == 16);

// The buffer a procedure attaches (hostStatementCaptureBuffer) to receive
// each statement's first word as written (at most capacity - 1 characters
// and a NUL; the length word counts the characters).
inline constexpr int32_t kCaptureBufferCapacity = 256;
struct CaptureBufferRecord {
    int32_t length;    // 0
    int32_t capacity;  // 4
    void* pool;        // 8
    char* text;        // 16
};
static_assert(sizeof(CaptureBufferRecord) == 24);

// ----------------------------------------------------- statement list record ---

inline constexpr size_t kStatementListSize = 400;

struct StatementListRecord {
    StatementNode* first;               // 0
    StatementNode* current;             // 8
    StatementNode* last;                // 16
    int16_t parse_status;               // 24: statements in error
    int16_t effect_slot;                // 26: effect-list slot of the current statement
    int32_t statement_count;            // 28
    void* data_set;                     // 32: input data set names refer to
    void* effect_state;                 // 40: current effect-parse state
    void* lookup_word;                  // 48: variable-lookup word
    void* hook_context;                 // 56: current hook context
    EffectParseCallback effect_action;  // 64
    uint8_t host72[72];                 // 72..143
    int64_t input_position;             // 144
    uint64_t reserved152;               // 152
    PendingNameList* pending_names;     // 160
    void* module_input;                 // 168
    uint8_t host176[64];                // 176..239
    uint64_t startup240;                // 240
    uint64_t startup248;                // 248
    uint64_t debug256;                  // 256
    uint64_t startup264;                // 264
    uint8_t host272[40];                // 272..311
    uint8_t trace_syn;                  // 312
    uint8_t trace_sem;                  // 313
    uint8_t host314[86];                // 314..399
};
static_assert(sizeof(StatementListRecord) == kStatementListSize);
static_assert(offsetof(StatementListRecord, parse_status) == 24);
static_assert(offsetof(StatementListRecord, input_position) == 144);
static_assert(offsetof(StatementListRecord, pending_names) == 160);
static_assert(offsetof(StatementListRecord, module_input) == 168);
static_assert(offsetof(StatementListRecord, startup240) == 240);
static_assert(offsetof(StatementListRecord, debug256) == 256);
static_assert(offsetof(StatementListRecord, trace_syn) == 312);
static_assert(offsetof(StatementListRecord, trace_sem) == 313);

}  // namespace ovr::abi
