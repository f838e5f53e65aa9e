// Encoded grammar tables in the descriptor's form.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/llgen/grammar.h"
#include "tools/llgen/ll1.h"

namespace llgen {

struct Tables {
    std::vector<int16_t> rhs;  // per alternative: count, symbols reversed
    std::vector<int16_t> alt_start;
    std::vector<int16_t> alt_lhs;
    std::vector<int16_t> predict;  // overlaid prediction entries
    std::vector<int32_t> rows;     // row base per nonterminal, plus one
    std::vector<uint16_t> action_code;
    std::vector<int16_t> action_arg_index;
    std::vector<int16_t> action_args;
    std::vector<uint8_t> words;
    std::vector<uint16_t> word_offset;
    std::vector<uint16_t> word_order;
    std::vector<uint8_t> terminal_class;
    std::vector<uint8_t> symbol_class;
    std::vector<int16_t> phrase_index;
    std::vector<int16_t> phrases;
    int row_bits = 32;
    int terminals = 0;
};

// Builds every table; rows are overlaid first-fit.
Tables build_tables(const Grammar& g, const Analysis& a);

// Grammar symbol encoding in right-hand sides.
inline int16_t encode_terminal(int t) { return static_cast<int16_t>(t); }
inline int16_t encode_nonterminal(const Grammar& g, int n) {
    return static_cast<int16_t>(g.terminal_count() + 1 + n);
}
inline int16_t encode_action(int a) { return static_cast<int16_t>(-a - 1); }

}  // namespace llgen
