// Read access to a module's grammar descriptor and its tables, and the
// keyword index the parser builds from the terminal words.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/host/abi/records_parser.h"

namespace host::parser {

struct ActionView {
    int code = 0;
    int argc = 0;
    const int16_t* args = nullptr;
    int arg(int i, int fallback = 0) const { return i < argc ? args[i] : fallback; }
};

class GrammarView {
  public:
    // Checks the descriptor's shape; `error` names the first fault found.
    static bool validate(const ovr::abi::GrammarDescriptor* d, std::string& error);

    explicit GrammarView(const ovr::abi::GrammarDescriptor* d);

    int terminals() const { return terminals_; }
    int end_terminal() const { return terminals_; }
    int nonterminal_base() const { return terminals_ + 1; }
    std::string_view word(int terminal) const;

    // The alternative predicted for (nonterminal, terminal), or -1 for an empty cell.
    int predict(int nonterminal, int terminal) const;
    // Symbols of an alternative in stored (reversed) order.
    const int16_t* alternative(int alt, int& count) const;
    int alternative_lhs(int alt) const { return d_->alt_lhs[alt]; }
    ActionView action(int index) const;
    // Phrase words of a nonterminal (count, then terminals), or null.
    const int16_t* phrase(int nonterminal) const;

    // Terminals whose word, compared without "$" and trailing blanks, is `upper`.
    const std::vector<int>* keyword(const std::string& upper) const;

    const ovr::abi::GrammarDescriptor* descriptor() const { return d_; }

  private:
    const ovr::abi::GrammarDescriptor* d_;
    int terminals_;
    long entries_;
    using KeywordIndex = std::unordered_map<std::string, std::vector<int>>;
    // Built once per set of terminal words and shared by every parse.
    std::shared_ptr<const KeywordIndex> keywords_;
};

// A word as keywords are compared: without trailing blanks and "$".
std::string keyword_form(std::string_view word);

}  // namespace host::parser
