// In-memory form of a grammar read from the grammar language.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace llgen {

// A right-hand-side symbol as the grammar names it, before numbering.
struct Symbol {
    enum Kind { Terminal, Nonterminal, Action } kind;
    int index = 0;  // terminal number (1-based), nonterminal number, or action number
};

struct ActionKey {
    int code = 0;
    std::vector<int> args;
    bool operator<(const ActionKey& o) const {
        return code != o.code ? code < o.code : args < o.args;
    }
};

struct Alternative {
    int lhs = 0;
    std::vector<Symbol> symbols;
    int line = 0;
};

struct Nonterminal {
    std::string name;
    std::vector<int> phrase;  // terminal numbers
    int symbol_class = 0;
    int first_alt = -1;
    int alt_count = 0;
    int line = 0;
    bool defined = false;
};

struct FixedTerminal {
    int number;
    std::string word;
};

struct Grammar {
    std::string source_name;
    std::vector<std::string> terminals;  // index t-1 holds terminal t
    std::map<std::string, int> terminal_by_word;
    std::vector<Nonterminal> nonterminals;
    std::map<std::string, int> nonterminal_by_name;
    std::vector<Alternative> alternatives;
    std::vector<ActionKey> actions;
    std::map<ActionKey, int> action_index;
    std::vector<FixedTerminal> fixed;
    std::map<std::string, long> expect;  // "terminals", ...
    int row_bits = 32;
    std::string name_space = "grammar";
    std::string table_prefix = "k";

    int terminal_count() const { return static_cast<int>(terminals.size()); }
    int end_terminal() const { return terminal_count(); }  // "$$$" is the last terminal
};

}  // namespace llgen
