// KORVEL's hooks into the host's statement parser: the token hook that
// settles INT, Intercept, RESID, RESIDUAL and DIAG in RANDOM and REPEATED
// statements, and the statement start and end hooks that give each MODEL,
// RANDOM and REPEATED statement its effect-parse state.
#pragma once

#include <cstdint>

// The hook context while the statements are walked (statement processing
// makes it; the statement list's hook-context word points at it).
struct KorParseRecord {
    int32_t name_length;  // effect-name length; 0 until the first statement has ended
    int32_t reserved;
    void* input;         // statement-input handle
    void* parse;         // parse handle
    void* model_state;   // effect-parse state of the MODEL statement
    void* saved_lookup;  // the statement list's variable-lookup word at MODEL
    void* ctx;           // the fit context
};

// What the hooks need from the effect layer: a new effect-parse state made
// current in the statement list, and its variant word (1 RANDOM, 2 REPEATED).
struct KorEffectStateOps {
    void* (*new_effect_parser)(int32_t name_length, int32_t flag) = nullptr;
    void (*set_variant)(void* state, int32_t variant) = nullptr;
};
void kor_set_effect_state_ops(const KorEffectStateOps& ops);

// Receives, with each token of a parse that has a parse record, the
// effect-name width PROC NAMELEN= gives (20 without it) and the record's
// fit context.
void kor_set_name_width_sink(void (*sink)(void* ctx, int32_t width));

// The first five characters of the current statement keyword, blank padded
// (six bytes; statement processing may point it at its own buffer).
extern char* kor_blank_name;

inline constexpr int32_t kKorDefaultNameLength = 20;
inline constexpr int kKorProcNamelenSlot = 21;
inline constexpr int32_t kKorCatalogue = 337;
inline constexpr int32_t kKorMsgModelFirst = 322;

void* kor_token_hook(void* stream, void* a, void* b);
int32_t kor_statement_start_hook(void* a, void* b, void* c, void* d);
int32_t kor_statement_end_hook(void* a, void* b, void* c, void* d);
