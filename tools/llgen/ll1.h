// FIRST and FOLLOW sets and the LL(1) prediction cells of a grammar.
#pragma once

#include <vector>

#include "tools/llgen/grammar.h"
#include "tools/llgen/reader.h"

namespace llgen {

struct Cell {
    int terminal;
    int value;  // alternative + 1, negative when chosen as a follower of an empty derivation
};

struct Analysis {
    std::vector<std::vector<bool>> first;   // [nonterminal][terminal]
    std::vector<std::vector<bool>> follow;  // [nonterminal][terminal]
    std::vector<bool> nullable;             // per nonterminal
    std::vector<std::vector<Cell>> rows;    // prediction cells per nonterminal, by terminal
};

// Checks the grammar (fixed terminals, counts, reachability) and computes the
// prediction rows. Throws GrammarError naming every LL(1) conflict found.
Analysis analyse(const Grammar& g);

}  // namespace llgen
