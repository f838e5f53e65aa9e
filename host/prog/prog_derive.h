// Symbolic forward differentiation of compiled statements.
//
// After every assignment v = e the differentiator inserts, in the same block,
// dv_w = sum over u of (de/du) * du_w for each variable of differentiation w,
// so each branch carries its own derivatives. Derivative variables are
// ordinary symbols named "@v/@w"; a later request differentiates them again,
// which is how second and third derivatives arise.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "host/prog/prog_ast.h"
#include "host/prog/prog_symbols.h"

namespace host::prog {

struct DerivativeResult {
    // One symbol per (of, wrt) pair, row-major: entry i * wrt.size() + j.
    std::vector<int> entries;
    // Entries that are not identically zero.
    int nonzero = 0;
};

class Differentiator {
public:
    explicit Differentiator(SymbolTable& st) : st_(st) {}

    // Adds the derivative statements of `of` with respect to `wrt` to the
    // program and returns the derivative symbols.
    // Only assignments to symbols marked in `needed` (what `of` depends on,
    // and `of` itself) get derivative statements.
    DerivativeResult derive(std::vector<Stmt>& program, const std::vector<int>& of, const std::vector<int>& wrt,
                            const std::vector<char>& needed);

    // The derivative symbol of sym with respect to w (created on first use).
    int dsym(int sym, int w);

private:
    SymbolTable& st_;
    std::map<std::pair<int, int>, int> dsyms_;
    std::map<std::pair<int, int>, int> darrays_;
    std::vector<char> nz_;  // for the current w: symbol may have a non-zero derivative
    const std::vector<char>* nzp_ = &nz_;
    int w_ = -1;
    int temps_ = 0;

    std::map<const Expr*, ExprPtr> memo_;  // derivatives of shared subtrees, per top-level call
    ExprPtr d(const ExprPtr& e);
    ExprPtr d_top(const ExprPtr& e) {
        memo_.clear();
        ExprPtr r = d(e);
        memo_.clear();
        return r;
    }
    ExprPtr d_node(const ExprPtr& e);
    ExprPtr dcall(const ExprPtr& self);
    int darray(int array);
    bool in_nz(int sym) const { return sym < static_cast<int>(nzp_->size()) && (*nzp_)[sym]; }
    void compute_nz(const std::vector<Stmt>& program);
    bool mark_nz(const std::vector<Stmt>& body);
    const std::vector<char>* needed_ = nullptr;
    bool is_needed(int sym) const { return sym < static_cast<int>(needed_->size()) && (*needed_)[sym]; }
    void augment(std::vector<Stmt>& body, const std::vector<int>& wrt, const std::vector<std::vector<char>>& nz);
};

// True when the expression reads the symbol (directly or as an element of an array).
bool expr_reads(const SymbolTable& st, const ExprPtr& e, int sym);

}  // namespace host::prog
