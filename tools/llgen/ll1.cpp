/*
 * Checks a grammar and computes what an LL(1) parser needs: FIRST and FOLLOW sets, nullability,
 * and a sparse prediction row for each nonterminal. analyse() first has check_shape() reject
 * grammars whose numbering, declared counts, sizes or reachability are wrong. It then grows the
 * sets to a fixed point, FIRST and nullability before FOLLOW because FOLLOW reads both, and fills
 * the prediction cells from the finished sets. Failed checks and conflicts end in a GrammarError,
 * so a returned Analysis has no conflicting cell.
 */
#include "tools/llgen/ll1.h"

#include <sstream>

namespace llgen {
namespace {

// Writes a symbol for messages: action code 12 with arguments 3 and 4 becomes @12(3,4). Terminal
// numbers start at 1, hence the index - 1.
std::string symbol_text(const Grammar& g, const Symbol& s) {
    switch (s.kind) {
        case Symbol::Terminal:
            return "\"" + g.terminals[s.index - 1] + "\"";
        case Symbol::Nonterminal:
            return g.nonterminals[s.index].name;
        case Symbol::Action: {
            const ActionKey& a = g.actions[s.index];
            std::string t = "@" + std::to_string(a.code);
            if (!a.args.empty()) {
                t += "(";
                for (size_t i = 0; i < a.args.size(); ++i)
                    t += (i ? "," : "") + std::to_string(a.args[i]);
                t += ")";
            }
            return t;
        }
    }
    return "?";
}

std::string alt_text(const Grammar& g, int a) {
    const Alternative& alt = g.alternatives[a];
    std::string t = g.nonterminals[alt.lhs].name + " :";
    if (alt.symbols.empty()) t += " (empty)";
    for (const Symbol& s : alt.symbols) t += " " + symbol_text(g, s);
    return t + "  (line " + std::to_string(alt.line) + ")";
}

// Needs at least one terminal and one nonterminal, since it reads the last terminal and starts its
// search at nonterminal 0. The first failed check throws.
void check_shape(const Grammar& g) {
    const int T = g.terminal_count();
    if (g.terminals.back() != "$$$")
        throw GrammarError(g.source_name + ": the last terminal must be \"$$$\"");
    // The range tests come first, so a number outside 1 to T is reported as "(none)" and never
    // used as an index.
    for (const FixedTerminal& f : g.fixed) {
        if (f.number < 1 || f.number > T || g.terminals[f.number - 1] != f.word)
            throw GrammarError(
                g.source_name + ": terminal " + std::to_string(f.number) + " must be \"" + f.word +
                "\", found \"" +
                (f.number >= 1 && f.number <= T ? g.terminals[f.number - 1] : "(none)") + "\"");
    }
    // A count is checked only if the grammar states an expectation for it; without one, any number
    // passes.
    auto check_count = [&](const char* what, long have) {
        auto it = g.expect.find(what);
        if (it != g.expect.end() && it->second != have)
            throw GrammarError(g.source_name + ": expected " + std::to_string(it->second) + " " +
                               what + ", the grammar has " + std::to_string(have));
    };
    check_count("terminals", T);
    check_count("nonterminals", static_cast<long>(g.nonterminals.size()));
    check_count("alternatives", static_cast<long>(g.alternatives.size()));
    // Terminals and nonterminals are numbered in one 16-bit range, so their sum is what counts.
    if (T + static_cast<long>(g.nonterminals.size()) > 32767)
        throw GrammarError(g.source_name + ": too many symbols for 16-bit right-hand sides");
    if (g.alternatives.size() > 32766 || g.actions.size() > 32767)
        throw GrammarError(g.source_name + ": too many alternatives or actions for 16-bit tables");

    // Every nonterminal must be reachable from the start symbol.
    std::vector<bool> seen(g.nonterminals.size(), false);
    // Marking a nonterminal when it is pushed, not when it is popped, puts each on the list at
    // most once, so the search ends on recursive rules.
    std::vector<int> work{0};
    seen[0] = true;
    while (!work.empty()) {
        int n = work.back();
        work.pop_back();
        const Nonterminal& nt = g.nonterminals[n];
        for (int a = nt.first_alt; a < nt.first_alt + nt.alt_count; ++a)
            for (const Symbol& s : g.alternatives[a].symbols)
                if (s.kind == Symbol::Nonterminal && !seen[s.index]) {
                    seen[s.index] = true;
                    work.push_back(s.index);
                }
    }
    std::string lost;
    for (size_t n = 0; n < seen.size(); ++n)
        if (!seen[n])
            lost += (lost.empty() ? "" : ", ") + g.nonterminals[n].name + " (line " +
                    std::to_string(g.nonterminals[n].line) + ")";
    if (!lost.empty())
        throw GrammarError(g.source_name +
                           ": these nonterminals cannot be reached from the start symbol: " + lost);
}

}  // namespace

Analysis analyse(const Grammar& g) {
    check_shape(g);
    const int T = g.terminal_count();
    const size_t N = g.nonterminals.size();
    Analysis r;
    // Terminals count from 1, so each set has T + 1 slots and slot 0 stays unused.
    r.first.assign(N, std::vector<bool>(T + 1, false));
    r.follow.assign(N, std::vector<bool>(T + 1, false));
    r.nullable.assign(N, false);

    // FIRST sets and nullability: iterate to a fixed point.
    for (bool changed = true; changed;) {
        changed = false;
        for (const Alternative& alt : g.alternatives) {
            // Stays true when the alternative is empty or holds only actions and nullable
            // nonterminals; the left side is then nullable too.
            bool all_nullable = true;
            for (const Symbol& s : alt.symbols) {
                if (s.kind == Symbol::Action) continue;
                if (s.kind == Symbol::Terminal) {
                    if (!r.first[alt.lhs][s.index]) r.first[alt.lhs][s.index] = changed = true;
                    all_nullable = false;
                    break;
                }
                for (int t = 1; t <= T; ++t)
                    if (r.first[s.index][t] && !r.first[alt.lhs][t])
                        r.first[alt.lhs][t] = changed = true;
                if (!r.nullable[s.index]) {
                    all_nullable = false;
                    break;
                }
            }
            if (all_nullable && !r.nullable[alt.lhs]) r.nullable[alt.lhs] = changed = true;
        }
    }

    // FOLLOW sets.
    for (bool changed = true; changed;) {
        // FOLLOW starts empty even for the start symbol: the end terminal gets in only where an
        // alternative names it.
        changed = false;
        for (const Alternative& alt : g.alternatives) {
            const auto& syms = alt.symbols;
            for (size_t i = 0; i < syms.size(); ++i) {
                if (syms[i].kind != Symbol::Nonterminal) continue;
                auto& fol = r.follow[syms[i].index];
                // For A : B C "x" with C nullable, B gets FIRST of C and then "x"; without the "x"
                // it would also get FOLLOW of A.
                bool rest_nullable = true;
                for (size_t j = i + 1; j < syms.size() && rest_nullable; ++j) {
                    const Symbol& s = syms[j];
                    if (s.kind == Symbol::Action) continue;
                    if (s.kind == Symbol::Terminal) {
                        if (!fol[s.index]) fol[s.index] = changed = true;
                        rest_nullable = false;
                    } else {
                        for (int t = 1; t <= T; ++t)
                            if (r.first[s.index][t] && !fol[t]) fol[t] = changed = true;
                        rest_nullable = r.nullable[s.index];
                    }
                }
                if (rest_nullable)
                    for (int t = 1; t <= T; ++t)
                        if (r.follow[alt.lhs][t] && !fol[t]) fol[t] = changed = true;
            }
        }
    }

    // Prediction cells, with every conflict reported.
    std::ostringstream conflicts;
    // All conflicts are counted, but only the first 20 are spelled out in the message.
    int conflict_count = 0;
    r.rows.resize(N);
    for (size_t n = 0; n < N; ++n) {
        const Nonterminal& nt = g.nonterminals[n];
        // 0 is an empty cell, a + 1 predicts alternative a through its FIRST set, and -(a + 1)
        // predicts it through FOLLOW because it can be empty. Alternative 4 is stored as 5 or -5;
        // the offset keeps alternative 0 apart from an empty cell.
        std::vector<int> cell(T + 1, 0);
        for (int a = nt.first_alt; a < nt.first_alt + nt.alt_count; ++a) {
            std::vector<bool> first(T + 1, false);
            bool nullable = true;
            for (const Symbol& s : g.alternatives[a].symbols) {
                if (s.kind == Symbol::Action) continue;
                if (s.kind == Symbol::Terminal) {
                    first[s.index] = true;
                    nullable = false;
                    break;
                }
                for (int t = 1; t <= T; ++t)
                    if (r.first[s.index][t]) first[t] = true;
                if (!r.nullable[s.index]) {
                    nullable = false;
                    break;
                }
            }
            auto put = [&](int t, int v) {
                if (cell[t] == 0) {
                    cell[t] = v;
                    return;
                }
                int other = (cell[t] < 0 ? -cell[t] : cell[t]) - 1;
                // One alternative may reach a cell through both FIRST and FOLLOW. That is not
                // counted as a conflict, and the positive value stays because FIRST is put in
                // first.
                if (other == a) return;
                if (++conflict_count <= 20)
                    conflicts << "\n  '" << nt.name << "' on \"" << g.terminals[t - 1]
                              << "\":\n    " << alt_text(g, other) << "\n    " << alt_text(g, a);
            };
            for (int t = 1; t <= T; ++t)
                if (first[t]) put(t, a + 1);
            if (nullable)
                for (int t = 1; t <= T; ++t)
                    if (r.follow[n][t]) put(t, -(a + 1));
        }
        // Rows hold just the filled cells, in ascending terminal order.
        for (int t = 1; t <= T; ++t)
            if (cell[t]) r.rows[n].push_back({t, cell[t]});
    }
    if (conflict_count)
        throw GrammarError(g.source_name +
                           ": the grammar is not LL(1): " + std::to_string(conflict_count) +
                           " conflicting prediction cell(s):" + conflicts.str());
    return r;
}

}  // namespace llgen
