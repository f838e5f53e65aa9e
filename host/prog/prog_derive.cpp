/*
 * Differentiates compiled statements by inserting derivative assignments next to the originals,
 * using the chain rule in forward order. For each variable of differentiation w, a fixpoint pass
 * first finds the symbols that can depend on w. Then augment walks every block and places, for
 * each needed numeric assignment, a statement that sets the matching derivative symbol. Because
 * the inserted statements are ordinary assignments, deriving the result again gives second
 * derivatives. The expression rules read the current w and its dependency table from members, so
 * both must be set before any rule is applied.
 */
#include "host/prog/prog_derive.h"

#include <algorithm>
#include <cmath>

#include "host/prog/prog_functions.h"
#include "host/prog/prog_parser.h"

namespace host::prog {
namespace {

ExprPtr num(double v) { return make_num(v); }
ExprPtr add(ExprPtr a, ExprPtr b) { return make_binary(BinOp::Add, std::move(a), std::move(b)); }
ExprPtr sub(ExprPtr a, ExprPtr b) { return make_binary(BinOp::Sub, std::move(a), std::move(b)); }
ExprPtr mul(ExprPtr a, ExprPtr b) { return make_binary(BinOp::Mul, std::move(a), std::move(b)); }
ExprPtr div(ExprPtr a, ExprPtr b) { return make_binary(BinOp::Div, std::move(a), std::move(b)); }
ExprPtr pw(ExprPtr a, ExprPtr b) { return make_binary(BinOp::Pow, std::move(a), std::move(b)); }
ExprPtr neg(ExprPtr a) { return make_unary(UnOp::Neg, std::move(a)); }
ExprPtr call(Fn f, std::vector<ExprPtr> args) { return make_call(static_cast<int>(f), std::move(args)); }
ExprPtr call1(Fn f, ExprPtr a) { return call(f, {std::move(a)}); }
bool zero(const ExprPtr& e) { return is_const(e, 0.0); }

}  // namespace

// An element access counts as reading every element of its array, since the subscript is only
// known at run time. The subscript itself is searched too, through the operands. A null expression
// reads nothing.
bool expr_reads(const SymbolTable& st, const ExprPtr& e, int sym) {
    if (!e) return false;
    if (e->kind == ExprKind::Var && e->sym == sym) return true;
    if (e->kind == ExprKind::Elem) {
        const auto& el = st.array(e->sym).elems;
        if (std::find(el.begin(), el.end(), sym) != el.end()) return true;
    }
    for (const auto& a : e->args)
        if (expr_reads(st, a, sym)) return true;
    return false;
}

// Finds or creates the symbol for the derivative of `sym` by `w`; for y and x it is named @y/@x.
// Its cell starts at 1 when both are the same variable and at 0 otherwise, which is the right
// derivative until an assignment changes it.
int Differentiator::dsym(int sym, int w) {
    const auto key = std::make_pair(sym, w);
    if (auto it = dsyms_.find(key); it != dsyms_.end()) return it->second;
    const std::string name = "@" + st_[sym].name + "/@" + st_[w].name;
    int s = st_.find(name);
    // The name may already be in the symbol table although this object has not met it yet, and is
    // then reused.
    if (s < 0) s = st_.add(name, Type::Num, 8);
    st_[s].deriv_of = sym;
    st_[s].deriv_wrt = w;
    st_[s].internal = st_[sym].internal;
    *st_.pointer(st_[s].slot) = sym == w ? 1.0 : 0.0;
    dsyms_.emplace(key, s);
    return s;
}

int Differentiator::darray(int array) {
    const auto key = std::make_pair(array, w_);
    if (auto it = darrays_.find(key); it != darrays_.end()) return it->second;
    const Array& a = st_.array(array);
    const int da = st_.add_array("@" + a.name + "/@" + st_[w_].name, Type::Num);
    const std::vector<int> elems = st_.array(array).elems;  // copy: add_array may move arrays
    // Derivative elements are added in the order of the originals, so the same subscript selects
    // an element and its derivative.
    for (int e : elems) st_.array(da).elems.push_back(dsym(e, w_));
    darrays_.emplace(key, da);
    return da;
}

ExprPtr Differentiator::d(const ExprPtr& e) {
    if (e->kind == ExprKind::Num || e->kind == ExprKind::Str) return num(0);
    // The memo keeps shared subtrees shared in the derivative and avoids repeated work. An entry
    // holds only for the current w and dependency table, since d_node reads both.
    if (auto it = memo_.find(e.get()); it != memo_.end()) return it->second;
    ExprPtr r = d_node(e);
    memo_.emplace(e.get(), r);
    return r;
}

ExprPtr Differentiator::d_node(const ExprPtr& e) {
    switch (e->kind) {
        case ExprKind::Num:
        case ExprKind::Str: return num(0);
        case ExprKind::Var:
            // Tested before the dependency table because w itself is never marked there by
            // mark_nz.
            if (e->sym == w_) return num(1);
            if (e->type != Type::Num || !in_nz(e->sym)) return num(0);
            return make_var(st_, dsym(e->sym, w_));
        case ExprKind::Elem: {
            bool any = false;
            // One dependent element is enough, because the subscript may pick it at run time.
            for (int el : st_.array(e->sym).elems) any = any || in_nz(el) || el == w_;
            if (!any || e->type != Type::Num) return num(0);
            return make_elem(st_, darray(e->sym), e->args[0]);
        }
        case ExprKind::Unary:
            if (static_cast<UnOp>(e->op) == UnOp::Neg) return neg(d(e->args[0]));
            return num(0);
        case ExprKind::Binary: {
            const ExprPtr& a = e->args[0];
            const ExprPtr& b = e->args[1];
            switch (static_cast<BinOp>(e->op)) {
                case BinOp::Add: return add(d(a), d(b));
                case BinOp::Sub: return sub(d(a), d(b));
                case BinOp::Mul: return add(mul(d(a), b), mul(a, d(b)));
                case BinOp::Div: {
                    // (da - (a/b) db) / b
                    const ExprPtr da = d(a), db = d(b);
                    // With a constant denominator the rule shrinks to da / b. The full form with a
                    // = 6, b = 2, da = db = 1 gives (1 - 3 * 1) / 2 = -1.
                    if (zero(db)) return div(da, b);
                    return div(sub(da, mul(div(a, b), db)), b);
                }
                case BinOp::Pow: {
                    const ExprPtr da = d(a), db = d(b);
                    ExprPtr r = num(0);
                    // The two terms are added only when needed: x**3 gives 3 * x**2, so 12 at x =
                    // 2, without taking the logarithm of a base that might be negative.
                    if (!zero(da)) r = mul(mul(b, pw(a, sub(b, num(1)))), da);
                    if (!zero(db)) r = add(r, mul(mul(e, call1(Fn::Log, a)), db));
                    return r;
                }
                case BinOp::Min:
                case BinOp::Max: {
                    const ExprPtr da = d(a), db = d(b);
                    if (zero(da) && zero(db)) return num(0);
                    // Which side wins is decided at run time: the call receives both values and
                    // both derivatives and returns the derivative of the chosen side.
                    return call(static_cast<BinOp>(e->op) == BinOp::Min ? Fn::SelMin : Fn::SelMax, {a, b, da, db});
                }
                default: return num(0);  // comparisons, logic, text
            }
        }
        case ExprKind::Call: return dcall(e);
    }
    return num(0);
}

ExprPtr Differentiator::dcall(const ExprPtr& self) {
    const Expr& e = *self;
    const Fn f = static_cast<Fn>(e.op);
    // These calls come from an earlier differentiation of min or max. The comparison stays as it
    // is and only the two candidates are differentiated again.
    if (f == Fn::SelMin || f == Fn::SelMax) {
        const ExprPtr dda = d(e.args[2]), ddb = d(e.args[3]);
        if (zero(dda) && zero(ddb)) return num(0);
        return call(f, {e.args[0], e.args[1], dda, ddb});
    }
    if (e.type != Type::Num || e.args.empty()) return num(0);
    const ExprPtr& a = e.args[0];
    if (f == Fn::Mod) {
        // mod(x, y) = x - y int(x/y): dx - int(x/y) dy
        const ExprPtr dx = d(a), dy = d(e.args[1]);
        // For mod(7, 3), int(7/3) is 2, so the derivative is dx - 2 dy.
        return sub(dx, mul(call1(Fn::Int, div(a, e.args[1])), dy));
    }
    if (f == Fn::Polygamma) {
        // Only the second argument is differentiated; the order in the first is treated as a
        // constant and raised by one.
        const ExprPtr dx = d(e.args[1]);
        if (zero(dx)) return num(0);
        return mul(call(Fn::Polygamma, {add(e.args[0], num(1)), e.args[1]}), dx);
    }
    const ExprPtr da = d(a);
    // Leaving here keeps functions of constants from producing derivative code.
    if (zero(da)) return num(0);
    ExprPtr fp;  // derivative of the function at a
    switch (f) {
        case Fn::Abs: fp = call1(Fn::Sign, a); break;
        // Several rules reuse the call node itself instead of building a copy, so the generator
        // can take the value already computed. For sqrt at 9 the result is da / (2 * 3).
        case Fn::Exp: fp = self; break;
        case Fn::Log: return div(da, a);
        case Fn::Log10: return div(da, mul(a, num(std::log(10.0))));
        case Fn::Log2: return div(da, mul(a, num(std::log(2.0))));
        case Fn::Sqrt: return div(da, mul(num(2), self));
        case Fn::Sin: fp = call1(Fn::Cos, a); break;
        case Fn::Cos: fp = neg(call1(Fn::Sin, a)); break;
        case Fn::Tan: fp = add(num(1), pw(self, num(2))); break;
        case Fn::Arsin: return div(da, call1(Fn::Sqrt, sub(num(1), mul(a, a))));
        case Fn::Arcos: return neg(div(da, call1(Fn::Sqrt, sub(num(1), mul(a, a)))));
        case Fn::Atan: return div(da, add(num(1), mul(a, a)));
        case Fn::Sinh: fp = call1(Fn::Cosh, a); break;
        case Fn::Cosh: fp = call1(Fn::Sinh, a); break;
        case Fn::Tanh: fp = sub(num(1), pw(self, num(2))); break;
        case Fn::Probnorm: fp = call1(Fn::Dnorm, a); break;
        case Fn::Dnorm: fp = neg(mul(a, self)); break;
        case Fn::Probit: return div(da, call1(Fn::Dnorm, self));
        case Fn::Lgamma: fp = call1(Fn::Digamma, a); break;
        case Fn::Gamma: fp = mul(self, call1(Fn::Digamma, a)); break;
        case Fn::Digamma: fp = call1(Fn::Trigamma, a); break;
        case Fn::Trigamma: fp = call(Fn::Polygamma, {num(2), a}); break;
        default: return num(0);  // floor, ceil, int, round, sign, missing: piecewise constant
    }
    return mul(fp, da);
}

// One pass that marks targets whose derivative is not a constant zero and reports whether a mark
// was added. Marks are only set, never cleared, which is what lets the repeated passes settle.
bool Differentiator::mark_nz(const std::vector<Stmt>& body) {
    bool changed = false;
    for (const Stmt& s : body) {
        if (s.kind == StmtKind::Assign && s.value->type == Type::Num) {
            if (s.target >= 0) {
                if (!in_nz(s.target) && s.target != w_ && !zero(d_top(s.value))) {
                    nz_[s.target] = 1;
                    changed = true;
                }
            } else {
                bool all = true;
                for (int el : st_.array(s.target_array).elems) all = all && in_nz(el);
                if (!all && !zero(d_top(s.value))) {
                    // All elements are marked together, so a test of the first element can later
                    // stand for the array.
                    for (int el : st_.array(s.target_array).elems) nz_[el] = 1;
                    changed = true;
                }
            }
        }
        changed |= mark_nz(s.body);
        changed |= mark_nz(s.else_body);
        for (const WhenClause& wc : s.whens) changed |= mark_nz(wc.body);
    }
    return changed;
}

void Differentiator::compute_nz(const std::vector<Stmt>& program) {
    nzp_ = &nz_;
    nz_.assign(st_.size() + 1024, 0);
    for (;;) {
        // Differentiating expressions can create derivative symbols during a pass, so the table is
        // kept ahead of the symbol count.
        if (static_cast<int>(nz_.size()) < st_.size() + 16) nz_.resize(st_.size() + 1024, 0);
        // One pass is not enough when a loop carries a dependency backwards. With y = z; z = x;
        // the first pass marks z, the second marks y, and the third finds nothing new and stops.
        if (!mark_nz(program)) break;
    }
}

void Differentiator::augment(std::vector<Stmt>& body, const std::vector<int>& wrt,
                             const std::vector<std::vector<char>>& nz) {
    for (size_t i = 0; i < body.size(); ++i) {
        // Nested blocks are handled first, while the reference to this statement is still valid;
        // the insertions below may move it.
        augment(body[i].body, wrt, nz);
        augment(body[i].else_body, wrt, nz);
        for (WhenClause& wc : body[i].whens) augment(wc.body, wrt, nz);
        if (body[i].kind != StmtKind::Assign || body[i].value->type != Type::Num) continue;
        if (!is_needed(body[i].target >= 0 ? body[i].target : st_.array(body[i].target_array).elems.front())) continue;

        std::vector<Stmt> pre, post;
        for (size_t k = 0; k < wrt.size(); ++k) {
            Stmt& s = body[i];
            const int w = wrt[k];
            // A statement already followed for this w in an earlier call is left alone, so
            // repeated calls do not insert duplicates. Statements inserted by that call have no
            // such record and are differentiated in turn.
            if (std::find(s.derived_wrt.begin(), s.derived_wrt.end(), w) != s.derived_wrt.end()) continue;
            s.derived_wrt.push_back(w);
            // The derivative of w by itself keeps its initial value of 1.
            if (s.target == w) continue;
            w_ = w;
            nzp_ = &nz[k];
            const bool scalar = s.target >= 0;
            // A target that cannot depend on w keeps its initial derivative of 0, so no statement
            // is needed.
            if (scalar ? !in_nz(s.target) : !in_nz(st_.array(s.target_array).elems.front())) continue;
            ExprPtr dv = d_top(s.value);
            // For y = y * x the derivative y' * x + y needs the old y. It is therefore computed
            // into a temporary before the assignment and copied to y' after it. Array assignments
            // take this route every time, as the stored element may be one the value reads.
            const bool self_ref = scalar ? expr_reads(st_, s.value, s.target) : true;
            Stmt out;
            out.kind = StmtKind::Assign;
            out.line = s.line;
            out.generated = true;
            if (scalar) {
                out.target = dsym(s.target, w);
                // Marks the derivative symbol as assigned, because the new statement writes it.
                st_[out.target].flags |= kFlagAssigned;
            } else {
                out.target_array = darray(s.target_array);
                out.index = s.index;
                for (int el : st_.array(out.target_array).elems) st_[el].flags |= kFlagAssigned;
            }
            if (self_ref) {
                const int tmp = st_.add("__d" + std::to_string(++temps_), Type::Num, 8);
                st_[tmp].internal = true;
                st_[tmp].flags |= kFlagAssigned | kFlagUsed;
                Stmt t;
                t.kind = StmtKind::Assign;
                t.line = s.line;
                t.generated = true;
                t.target = tmp;
                t.value = dv;
                pre.push_back(std::move(t));
                dv = make_var(st_, tmp);
            }
            out.value = dv;
            post.push_back(std::move(out));
        }
        const size_t n_pre = pre.size(), n_post = post.size();
        // The later group is inserted first so that the position of the original is still i;
        // putting `pre` in first would shift it.
        body.insert(body.begin() + static_cast<long>(i) + 1, std::make_move_iterator(post.begin()),
                    std::make_move_iterator(post.end()));
        body.insert(body.begin() + static_cast<long>(i), std::make_move_iterator(pre.begin()),
                    std::make_move_iterator(pre.end()));
        // Moves to the last inserted statement so that this call does not differentiate its own
        // output. With i = 2, one before and one after, the original sits at 3, i becomes 4 and
        // the walk resumes at 5.
        i += n_pre + n_post;
    }
}

DerivativeResult Differentiator::derive(std::vector<Stmt>& program, const std::vector<int>& of,
                                        const std::vector<int>& wrt, const std::vector<char>& needed) {
    needed_ = &needed;
    // Which variables may depend on each w, over the whole program as it stands.
    std::vector<std::vector<char>> nz(wrt.size());
    // All tables are built before augment changes the program, so each describes the same set of
    // statements.
    for (size_t k = 0; k < wrt.size(); ++k) {
        w_ = wrt[k];
        compute_nz(program);
        nz[k] = nz_;
    }
    // Adds room for the symbols that augment is about to create.
    for (auto& v : nz) v.resize(st_.size() + 4096, 0);
    augment(program, wrt, nz);

    DerivativeResult r;
    for (int o : of) {
        for (size_t k = 0; k < wrt.size(); ++k) {
            const int w = wrt[k];
            const int s = dsym(o, w);
            // Entries run over `wrt` within each `of`: for a, b by x, y the order is a/x, a/y,
            // b/x, b/y. Pairs that cannot depend also get a symbol, so the layout is complete.
            r.entries.push_back(s);
            if (o == w || (o < static_cast<int>(nz[k].size()) && nz[k][o])) ++r.nonzero;
        }
    }
    w_ = -1;
    // The tables used by augment are local to this call, so the pointer is moved back to the
    // member before they are destroyed.
    nzp_ = &nz_;
    return r;
}

}  // namespace host::prog
