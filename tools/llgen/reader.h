// Reads the grammar language into a Grammar.
//
//   %terminals "words.terminals"     one quoted word per line, in terminal order
//   %rows 16 | 32                    width of the prediction row table
//   %namespace a::b                  namespace of the emitted tables
//   %fixed 1 "ENDJB"                 terminal 1 must be ENDJB
//   %expect terminals 1053           count checks
//   %class name 10                   symbol class of a nonterminal
//   stmt <"MODEL"> : "MODEL" @3(32) rest ENDJB | ... ;
//
// Quoted words and upper-case identifiers are terminals, lower-case
// identifiers nonterminals, @code(args) semantic actions. The first rule
// defines the start symbol. <...> after a name gives its phrase.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "tools/llgen/grammar.h"

namespace llgen {

struct GrammarError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads terminal words: one double-quoted word per line; '#' starts a comment.
void read_terminals(const std::string& text, const std::string& source, Grammar& g);

// Parses grammar text. `load` returns the text of a file named by %terminals.
using FileLoader = std::function<std::string(const std::string& path)>;
Grammar read_grammar(const std::string& text, const std::string& source, const FileLoader& load);

}  // namespace llgen
