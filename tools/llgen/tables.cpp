/*
 * Encodes a checked grammar and its prediction cells as flat integer arrays. build_tables fills
 * the right-hand sides, actions, words, classes and phrases in turn, then overlay packs the sparse
 * prediction rows into one shared array. Variable-length items are stored as a count followed by
 * their entries and reached through separate index arrays. Sizes that would overflow an index type
 * end in a GrammarError, so a returned Tables has passed those checks.
 */
#include "tools/llgen/tables.h"

#include <algorithm>
#include <map>
#include <numeric>

#include "tools/llgen/reader.h"

namespace llgen {
namespace {

// Default for both the terminal class and the symbol class of a word not listed below.
constexpr uint8_t kWordClass = 10;

// Value tokens and their class bytes (terminal class, then symbol class).
struct SpecialClass {
    const char* word;
    uint8_t terminal_class;
    uint8_t symbol_class;
};
constexpr SpecialClass kSpecialClasses[] = {
    {"ENDJB", 10, 1},  {"NAMEX", 50, 2},     {"QS", 50, 2},       {"INT", 50, 4},
    {"NBR", 50, 5},    {"COMPOUND", 50, 3},  {"FMT", 50, 50},     {"DATE", 50, 50},
    {"TIME", 50, 50},  {"DATETIME", 50, 50}, {"MISSING", 50, 10}, {"~>", 10, 127},
    {"$$$", 127, 127},
};

// Places each row at the lowest base where its filled cells meet no other
// row's filled cell. Rows with more cells go first.
void overlay(const Grammar& g, const Analysis& a, Tables& t) {
    const size_t N = g.nonterminals.size();
    std::vector<size_t> order(N);
    std::iota(order.begin(), order.end(), 0);
    // The stable sort keeps rows of equal size in nonterminal order, so the same grammar yields
    // the same layout.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return a.rows[x].size() > a.rows[y].size(); });
    std::vector<int16_t> table;
    // Holds one more entry than there are nonterminals. That last entry and the bases of empty
    // rows stay 0.
    std::vector<int32_t> base(N + 1, 0);
    for (size_t n : order) {
        const auto& row = a.rows[n];
        if (row.empty()) continue;
        // The lowest base that gives no negative index, as cells are ordered by terminal. A row
        // with cells on 8 and 11 starts at -8 and tries indexes 0 and 3, then 1 and 4 with base
        // -7, and so on. Positions past the end count as free, so the search ends.
        int32_t b = -row.front().terminal;
        for (;; ++b) {
            bool fits = true;
            for (const Cell& c : row) {
                size_t i = static_cast<size_t>(b + c.terminal);
                if (i < table.size() && table[i] != 0) {
                    fits = false;
                    break;
                }
            }
            if (fits) break;
        }
        for (const Cell& c : row) {
            size_t i = static_cast<size_t>(b + c.terminal);
            if (i >= table.size()) table.resize(i + 1, 0);
            // A slot left empty in one row may hold a cell of another. A reader of the table must
            // therefore compare alt_lhs of the predicted alternative with its own nonterminal.
            table[i] = static_cast<int16_t>(c.value);
        }
        base[n] = b;
    }
    t.predict = std::move(table);
    t.rows = std::move(base);
}

}  // namespace

Tables build_tables(const Grammar& g, const Analysis& a) {
    Tables t;
    t.row_bits = g.row_bits;
    t.terminals = g.terminal_count();
    const int T = t.terminals;

    for (const Alternative& alt : g.alternatives) {
        // Index of the count entry. The size check at the end of the previous round guarantees
        // that it fits 16 bits.
        t.alt_start.push_back(static_cast<int16_t>(t.rhs.size()));
        t.alt_lhs.push_back(static_cast<int16_t>(alt.lhs));
        t.rhs.push_back(static_cast<int16_t>(alt.symbols.size()));
        // Reversed so that a parser pushing the entries in stored order ends up with the leftmost
        // symbol on top of its stack. With T terminals, 1 to T are terminals, larger values
        // nonterminals and negative values actions.
        for (auto it = alt.symbols.rbegin(); it != alt.symbols.rend(); ++it) {
            switch (it->kind) {
                case Symbol::Terminal:
                    t.rhs.push_back(encode_terminal(it->index));
                    break;
                case Symbol::Nonterminal:
                    t.rhs.push_back(encode_nonterminal(g, it->index));
                    break;
                case Symbol::Action:
                    t.rhs.push_back(encode_action(it->index));
                    break;
            }
        }
        if (t.rhs.size() > 32767)
            throw GrammarError(g.source_name + ": right-hand sides exceed 16-bit indexes");
    }

    // Actions, with argument lists shared between actions.
    std::map<std::vector<int>, int16_t> shared;
    for (const ActionKey& act : g.actions) {
        t.action_code.push_back(static_cast<uint16_t>(act.code));
        if (act.args.empty()) {
            // Marks an action without arguments, since 0 is a valid position in action_args.
            t.action_arg_index.push_back(-1);
            continue;
        }
        // The key is the argument list without the code, so @3(4) and @9(4) would point to the
        // same stored pair 1, 4.
        auto it = shared.find(act.args);
        if (it == shared.end()) {
            int16_t at = static_cast<int16_t>(t.action_args.size());
            t.action_args.push_back(static_cast<int16_t>(act.args.size()));
            for (int v : act.args) t.action_args.push_back(static_cast<int16_t>(v));
            it = shared.emplace(act.args, at).first;
        }
        t.action_arg_index.push_back(it->second);
    }

    // Terminal words, classes and order.
    for (int i = 0; i < T; ++i) {
        const std::string& w = g.terminals[i];
        t.word_offset.push_back(static_cast<uint16_t>(t.words.size()));
        t.words.push_back(static_cast<uint8_t>(w.size()));
        t.words.insert(t.words.end(), w.begin(), w.end());
        t.word_order.push_back(static_cast<uint16_t>(i + 1));
        uint8_t tc = kWordClass;
        for (const SpecialClass& s : kSpecialClasses)
            if (w == s.word) tc = s.terminal_class;
        t.terminal_class.push_back(tc);
    }
    // Offsets were narrowed to 16 bits in the loop above; this check rejects the tables before a
    // wrapped offset can be returned.
    if (t.words.size() > 65535)
        throw GrammarError(g.source_name + ": terminal words exceed 64 KiB");

    // Indexed by the encoded symbol: entry 0 is unused, terminals take 1 to T, and nonterminal n
    // takes T + 1 + n as in encode_nonterminal. The array terminal_class, in contrast, starts with
    // terminal 1 at index 0.
    t.symbol_class.assign(static_cast<size_t>(T) + 1 + g.nonterminals.size(), 0);
    for (int i = 1; i <= T; ++i) {
        uint8_t sc = kWordClass;
        for (const SpecialClass& s : kSpecialClasses)
            if (g.terminals[i - 1] == s.word) sc = s.symbol_class;
        t.symbol_class[i] = sc;
    }
    for (size_t n = 0; n < g.nonterminals.size(); ++n)
        t.symbol_class[T + 1 + n] = static_cast<uint8_t>(g.nonterminals[n].symbol_class);

    // Phrases: entry 0 is the empty phrase.
    t.phrases.push_back(0);
    for (const Nonterminal& nt : g.nonterminals) {
        if (nt.phrase.empty()) {
            // Points to the zero count at the front, so a real phrase has an index of at least 1.
            t.phrase_index.push_back(0);
            continue;
        }
        t.phrase_index.push_back(static_cast<int16_t>(t.phrases.size()));
        t.phrases.push_back(static_cast<int16_t>(nt.phrase.size()));
        for (int w : nt.phrase) t.phrases.push_back(static_cast<int16_t>(w));
    }

    overlay(g, a, t);
    // Only the 16-bit form narrows the row bases, so these limits do not apply to %rows 32.
    if (t.row_bits == 16) {
        if (t.predict.size() > 32767)
            throw GrammarError(g.source_name + ": " + std::to_string(t.predict.size()) +
                               " prediction entries do not fit the 16-bit form; use %rows 32");
        for (int32_t b : t.rows)
            if (b < -32768 || b > 32767)
                throw GrammarError(g.source_name + ": a row base does not fit 16 bits");
    }
    return t;
}

}  // namespace llgen
