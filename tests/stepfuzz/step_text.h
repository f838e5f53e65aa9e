// Turns a string of bytes into the text of one procedure step, drawing the
// statements, options and option values from the procedure's own grammar
// tables: each byte picks an alternative of the next nonterminal, so a word
// added to a grammar is reached without touching this code. When the bytes
// run out, or the text grows past its limit, every nonterminal takes its
// shortest alternative and the text closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/host/abi/records_parser.h"

namespace stepfuzz {

struct GrammarTables {
    const ovr::abi::GrammarDescriptor* descriptor;
    int alternatives;  // the generated kAlternativeCount
};

// The shipped data sets and the variables every one of them has.
const std::vector<std::string>& dataSetNames();
const std::vector<std::string>& variableNames();

class StepText {
  public:
    explicit StepText(GrammarTables tables);

    // The step text, from the procedure word to "run;". The first byte picks
    // the data set; `procOptions` follows the procedure word (small
    // iteration limits).
    // The second byte picks one of `skeletons` (or none), statements that
    // follow the PROC statement so that most steps reach a fit.
    std::string build(const uint8_t* data, size_t size, const std::string& procOptions,
                      const std::vector<std::string>& skeletons) const;

  private:
    int symbolLength(int symbol) const;

    const ovr::abi::GrammarDescriptor* d_;
    int terminals_;
    std::vector<std::vector<int>> altsOf_;  // alternatives of each nonterminal
    std::vector<int> shortest_;             // tokens of the shortest derivation of each nonterminal
    std::vector<int> shortestAlt_;          // the alternative that gives it
};

}  // namespace stepfuzz
