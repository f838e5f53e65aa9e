/*
 * Answers the parser's questions from a grammar's packed tables, without copying them. A
 * descriptor should pass validate first, since the constructor and the lookups follow its pointers
 * unchecked. The view keeps only the descriptor's address, so the tables must outlive it. Keyword
 * lookup uses an index built from the terminal words and shared between views.
 */
#include "host/parser/grammar_view.h"

#include <map>
#include <mutex>

namespace host::parser {

using ovr::abi::GrammarDescriptor;

// "RU$N  " becomes "RUN".
std::string keyword_form(std::string_view w) {
    while (!w.empty() && w.back() == ' ') w.remove_suffix(1);
    std::string k;
    for (char c : w)
        if (c != '$') k += c;
    // A word made only of "$" keeps them ("$$$").
    return k.empty() ? std::string(w) : k;
}

// The order matters: the terminal count and the pointers are checked before the last word is read
// through them.
bool GrammarView::validate(const GrammarDescriptor* d, std::string& error) {
    if (!d) return error = "no grammar descriptor", false;
    if (d->version != ovr::abi::kGrammarVersion)
        return error = "unknown grammar descriptor version", false;
    if (d->terminals < ovr::abi::kGrammarSpecialTerminals + 1 || d->columns != d->terminals + 1)
        return error = "bad terminal count", false;
    if (!d->rhs || !d->alt_start || !d->alt_lhs || !d->predict || !d->action_code ||
        !d->action_arg_index || !d->action_args || !d->words || !d->word_offset)
        return error = "a grammar table is missing", false;
    // Exactly one of the two row tables may be in use; a nonzero entries16 selects the 16-bit one.
    bool form16 = d->entries16 != 0;
    if (form16 ? (!d->rows16 || d->entries32 != 0) : (!d->rows32 || d->entries32 == 0))
        return error = "the prediction row table does not match its form", false;
    // Each word is a length byte followed by its characters, and terminals count from 1.
    const uint8_t* end = d->words + d->word_offset[d->terminals - 1];
    if (std::string_view(reinterpret_cast<const char*>(end + 1), *end) != "$$$")
        return error = "the last terminal is not $$$", false;
    return true;
}

GrammarView::GrammarView(const GrammarDescriptor* d)
    : d_(d), terminals_(d->terminals), entries_(d->entries16 ? d->entries16 : d->entries32) {
    static std::mutex mutex;
    // Keyed by the word table's address, so that table must not change once indexed.
    static std::map<std::pair<const uint8_t*, int>, std::shared_ptr<const KeywordIndex>> indexes;
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<const KeywordIndex>& index = indexes[{d->words, terminals_}];
    if (!index) {
        auto built = std::make_shared<KeywordIndex>();
        // Terminals with the same form share an entry, in ascending order.
        for (int t = ovr::abi::kGrammarSpecialTerminals + 1; t <= terminals_; ++t)
            (*built)[keyword_form(word(t))].push_back(t);
        index = std::move(built);
    }
    keywords_ = index;
}

std::string_view GrammarView::word(int t) const {
    const uint8_t* p = d_->words + d_->word_offset[t - 1];
    return {reinterpret_cast<const char*>(p + 1), *p};
}

// Rows overlap in one table, so a cell may belong to another nonterminal; the left-hand side check
// rejects it. With base 10 and terminal 3, cell 13 holding 5 or -5 means alternative 4.
int GrammarView::predict(int nonterminal, int terminal) const {
    long base = d_->entries16 ? d_->rows16[nonterminal] : d_->rows32[nonterminal];
    long i = base + terminal;
    if (i < 0 || i >= entries_) return -1;
    int v = d_->predict[i];
    if (v == 0) return -1;
    int alt = (v < 0 ? -v : v) - 1;
    return d_->alt_lhs[alt] == nonterminal ? alt : -1;
}

const int16_t* GrammarView::alternative(int alt, int& count) const {
    const int16_t* p = d_->rhs + d_->alt_start[alt];
    count = p[0];
    return p + 1;
}

ActionView GrammarView::action(int index) const {
    ActionView a;
    a.code = d_->action_code[index];
    int at = d_->action_arg_index[index];
    // A negative index means no arguments, so arg returns its fallback.
    if (at >= 0) {
        a.argc = d_->action_args[at];
        a.args = d_->action_args + at + 1;
    }
    return a;
}

const int16_t* GrammarView::phrase(int nonterminal) const {
    if (!d_->phrase_index || !d_->phrases) return nullptr;
    int at = d_->phrase_index[nonterminal];
    // Offset 0 means no phrase.
    return at > 0 ? d_->phrases + at : nullptr;
}

const std::vector<int>* GrammarView::keyword(const std::string& upper) const {
    auto it = keywords_->find(upper);
    return it == keywords_->end() ? nullptr : &it->second;
}

}  // namespace host::parser
