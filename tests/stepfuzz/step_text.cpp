/*
 * Derives a step's text by expanding a procedure's grammar from its start symbol. The constructor
 * groups the alternatives by nonterminal and works out the shortest derivation of each. build()
 * then works through a stack of symbols: an action may mark what the next name is, a terminal
 * writes text, and a nonterminal is replaced by one alternative, chosen by an input byte or by the
 * shortest derivation. The same bytes, tables and lists give the same text, so a change to a list
 * can alter what saved inputs mean.
 */
#include "tests/stepfuzz/step_text.h"

#include <algorithm>
#include <climits>
#include <string_view>

#include "common/host/abi/parse_actions.h"

namespace stepfuzz {

using namespace ovr::abi;

namespace {

// A threshold and not a cap: symbols already on the stack are still written after it is reached.
constexpr int kMaxTokens = 160;   // past this the text closes by the shortest route
constexpr size_t kMaxStack = 600;

// Entry 0 of each list is what pick() uses once the bytes run out. 2147483648 is one more than the
// largest 32-bit signed integer.
const char* const kIntegers[] = {"0", "1", "2", "3", "4", "5", "10", "-1", "100", "1000000", "2147483648"};
const char* const kNumbers[] = {"0.5", "1e-8", "1e-300", "1e300", "0.05", "2.5", "-0.5", "1e10", "0.999"};
const char* const kTexts[] = {"'s'", "'x'", "'abc'", "''", "'y'", "'1'", "'A B'"};

// A word as the scanner reads it: no "$" marks and no trailing blanks.
std::string wordText(std::string_view w) {
    while (!w.empty() && w.back() == ' ') w.remove_suffix(1);
    std::string k;
    for (char c : w)
        if (c != '$') k += c;
    return k;
}

}  // namespace

const std::vector<std::string>& dataSetNames() {
    static const std::vector<std::string> names = {"fz_plain", "fz_missing", "fz_onelevel",
                                                   "fz_flat",  "fz_scale",   "fz_text"};
    return names;
}

const std::vector<std::string>& variableNames() {
    static const std::vector<std::string> names = {"s", "g", "t", "x", "y", "n", "k", "b", "c", "w", "by", "nosuch"};
    return names;
}

StepText::StepText(GrammarTables tables) : d_(tables.descriptor), terminals_(tables.descriptor->terminals) {
    int nonterminals = 0;
    for (int a = 0; a < tables.alternatives; ++a) nonterminals = std::max(nonterminals, d_->alt_lhs[a] + 1);
    altsOf_.resize(nonterminals);
    for (int a = 0; a < tables.alternatives; ++a) altsOf_[d_->alt_lhs[a]].push_back(a);
    shortest_.assign(nonterminals, INT_MAX);
    shortestAlt_.assign(nonterminals, -1);
    // Repeat until nothing changes. An alternative with an unresolved nonterminal sums to at least
    // INT_MAX and fails the strict comparison, so a recursive rule gets a length only through an
    // alternative that ends. Lengths only fall, which ends the loop.
    for (bool changed = true; changed;) {
        changed = false;
        for (int a = 0; a < tables.alternatives; ++a) {
            const int16_t* p = d_->rhs + d_->alt_start[a];
            long len = 0;
            for (int k = 1; k <= p[0] && len < INT_MAX; ++k) len += symbolLength(p[k]);
            const int nt = d_->alt_lhs[a];
            if (len < shortest_[nt]) {
                shortest_[nt] = static_cast<int>(len);
                shortestAlt_[nt] = a;
                changed = true;
            }
        }
    }
}

// Symbols share one number line: negative is an action, 1 to terminals_ a terminal, and above that
// a nonterminal. With 100 terminals, symbol 101 is nonterminal 0.
int StepText::symbolLength(int symbol) const {
    if (symbol < 0) return 0;
    if (symbol <= terminals_) return 1;
    return shortest_[symbol - terminals_ - 1];
}

std::string StepText::build(const uint8_t* data, size_t size, const std::string& procOptions,
                            const std::vector<std::string>& skeletons) const {
    size_t at = 0;
    auto next = [&]() -> int { return at < size ? data[at++] : -1; };
    const std::vector<std::string>& sets = dataSetNames();
    const std::vector<std::string>& vars = variableNames();
    const int first = next();
    const std::string dataSet = sets[(first < 0 ? 0 : first) % sets.size()];
    const int second = next();
    // One value beyond the list means no skeleton: with 5 skeletons, byte 7 gives 7 % 6 = 1, the
    // second, and byte 5 gives none.
    const size_t skeleton = (second < 0 ? 0 : second) % (skeletons.size() + 1);

    std::string text;
    auto emit = [&](std::string_view w) {
        if (!text.empty() && w != ";" && w != "," && w != ")" && text.back() != '(') text += ' ';
        text += w;
    };
    auto pick = [&](const auto& table) {
        const int b = next();
        return table[(b < 0 ? 0 : b) % std::size(table)];
    };

    std::vector<int> stack = {terminals_ + 1};  // the start symbol
    int tokens = 0;
    int pendingDataSet = 0;  // 1: the next name is an input data set, 2: an output one
    int outputs = 0;
    while (!stack.empty()) {
        const int s = stack.back();
        stack.pop_back();
        if (s < 0) {
            // Actions count down from -1, so -1 reads entry 0. The mark stays until the next
            // kTermNAMEX terminal uses it.
            const uint16_t code = d_->action_code[-s - 1];
            if (code == kActDataSetIn) pendingDataSet = 1;
            if (code == kActDataSetOut) pendingDataSet = 2;
            continue;
        }
        if (s <= terminals_) {
            ++tokens;
            if (s == terminals_) continue;  // the end of input
            switch (s) {
                case kTermENDJB:
                    // The find() test holds only when the semicolon just written is the first one,
                    // so the skeleton goes in once.
                    emit(";");
                    // The first ";" ends the PROC statement.
                    if (skeleton < skeletons.size() && text.find(';') == text.size() - 1)
                        emit(skeletons[skeleton]);
                    break;
                case kTermNAMEX:
                    if (pendingDataSet == 1) emit(dataSet);
                    else if (pendingDataSet == 2) emit("fzout" + std::to_string(++outputs));
                    else emit(pick(vars));
                    pendingDataSet = 0;
                    break;
                case kTermQS: emit(pick(kTexts)); break;
                case kTermINT: emit(pick(kIntegers)); break;
                case kTermNBR: emit(pick(kNumbers)); break;
                case kTermMISSING: emit("."); break;
                case kTermFMT: emit("best8."); break;
                case kTermDATE: emit("'01jan2020'd"); break;
                case kTermTIME: emit("'12:30't"); break;
                case kTermDATETIME: emit("'01jan2020:12:30:00'dt"); break;
                case kTermVLITERAL: emit("'y'n"); break;
                default:
                    if (s <= static_cast<int>(kGrammarSpecialTerminals)) {
                        emit(pick(vars));
                    } else {
                        // Each word is stored as a length byte followed by its characters.
                        const uint8_t* w = d_->words + d_->word_offset[s - 1];
                        emit(wordText({reinterpret_cast<const char*>(w + 1), *w}));
                        if (tokens == 1) emit("data=" + dataSet + " " + procOptions);  // after the procedure word
                    }
            }
            continue;
        }
        const int nt = s - terminals_ - 1;
        const std::vector<int>& alts = altsOf_[nt];
        std::vector<int> usable;
        for (int a : alts) {
            // p[0] is the symbol count and p[1] to p[p[0]] are the symbols in reverse, so p[p[0]]
            // is the one handled first.
            const int16_t* p = d_->rhs + d_->alt_start[a];
            // Generated text is not a step a user writes.
            if (p[0] > 0 && p[p[0]] < 0 && d_->action_code[-p[p[0]] - 1] == kActGenerated) continue;
            usable.push_back(a);
        }
        // Nothing is written for a nonterminal whose alternatives are all generated ones.
        if (usable.empty()) continue;
        int alt = shortestAlt_[nt];
        if (std::find(usable.begin(), usable.end(), alt) == usable.end()) alt = usable.front();
        // A byte is read only where there is a real choice, so forced expansions cost no input.
        if (tokens < kMaxTokens && stack.size() < kMaxStack && usable.size() > 1) {
            const int b = next();
            if (b >= 0) alt = usable[b % usable.size()];
        }
        const int16_t* p = d_->rhs + d_->alt_start[alt];
        // Pushed as stored: the last entry comes off first, which gives the text in reading order.
        for (int k = 1; k <= p[0]; ++k) stack.push_back(p[k]);
    }
    emit("run;");
    return text;
}

}  // namespace stepfuzz
