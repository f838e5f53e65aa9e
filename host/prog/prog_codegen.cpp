// Statements to bytecode.
#include <bit>
#include <cmath>
#include <unordered_map>

#include "host/prog/prog_functions.h"
#include "host/prog/prog_value.h"
#include "host/prog/prog_vm.h"

namespace host::prog {
namespace {

// Walks the statement tree once and appends instructions to the code, creating the cells it needs
// in the symbol table. num and text return the slot that holds an expression's value; statement
// emits the control flow and patches forward jumps once their targets are known. Expression nodes
// are remembered by address, so a subtree shared between statements, as derivatives share them, is
// computed once as long as nothing it reads has changed. The tree must therefore stay alive and
// unmoved while generating.
class Generator {
public:
    Generator(SymbolTable& st, Code& code) : st_(st), code_(code) {}

    void block(const std::vector<Stmt>& body) {
        for (const Stmt& s : body) statement(s);
    }

    // The closing Stop also gives jumps patched to the end of the program an instruction to land
    // on.
    void finish() { emit({Op::Stop}); }
    const std::vector<char>& fresh_cells() const { return fresh_; }

private:
    SymbolTable& st_;
    Code& code_;
    // Keyed by bit pattern rather than by value, so that 0.0 and -0.0 keep separate cells and a
    // NaN can be found again although it never compares equal to itself.
    std::unordered_map<uint64_t, int> consts_;
    // Values of expressions computed earlier on every path to this point, and
    // which symbols they read or are held in (to forget them when those change).
    struct Memo {
        std::unordered_map<const Expr*, int> slot;
        std::unordered_map<int, std::vector<const Expr*>> by_symbol;
    };
    Memo memo_;
    // Kept as a stack: forget adds a symbol to every open set, so an assignment in a nested branch
    // also reaches the branches around it.
    std::vector<std::vector<int>> assigned_;  // symbols assigned within each open branch
    // Pools of scratch cells used like stacks. The marks count the cells in use; lowering a mark
    // frees cells for reuse without removing them from the symbol table.
    std::vector<int> num_temps_, text_temps_;
    std::vector<char> fresh_;  // numeric slots of cells that one instruction alone writes
    size_t num_mark_ = 0, text_mark_ = 0;
    int line_ = 0;
    struct Loop {
        std::vector<size_t> leave_jumps, continue_jumps;
    };
    std::vector<Loop> loops_;

    // Returns the index of the new instruction, not a pointer, because callers patch jumps later
    // and the vector may have reallocated by then.
    size_t emit(Instr in) {
        in.line = line_;
        code_.instrs.push_back(in);
        return code_.instrs.size() - 1;
    }
    int here() const { return static_cast<int>(code_.instrs.size()); }

    int constant(double v) {
        const uint64_t bits = std::bit_cast<uint64_t>(v);
        if (auto it = consts_.find(bits); it != consts_.end()) return it->second;
        const int slot = st_.new_cell(v);
        consts_.emplace(bits, slot);
        return slot;
    }
    // Takes a new cell on every call instead of one from the num_temp pool: remembered values
    // outlive the statement, and a pooled cell would be overwritten after release.
    int fresh_cell() {
        const int c = st_.new_cell(0.0);
        if (fresh_.size() <= size_t(c)) fresh_.resize(size_t(c) + 1, 0);
        fresh_[size_t(c)] = 1;
        return c;
    }
    int num_temp() {
        if (num_mark_ == num_temps_.size()) num_temps_.push_back(st_.new_cell(missing_value()));
        return num_temps_[num_mark_++];
    }
    int text_temp() {
        if (text_mark_ == text_temps_.size()) text_temps_.push_back(st_.new_text(std::string()));
        return text_temps_[text_mark_++];
    }

    // ------------------------------------------------------------ expressions

    // Numeric expression; the result goes to `dest` when given. A subtree
    // shared within the statement is computed once.
    int num(const ExprPtr& e, int dest = -1) {
        // Constants and variables already have a slot, so they skip the memo.
        const bool op_node = e->kind != ExprKind::Num && e->kind != ExprKind::Var;
        if (!op_node) return num_node(e, dest);
        if (auto it = memo_.slot.find(e.get()); it != memo_.slot.end()) {
            if (dest < 0) return it->second;
            // The value is already held in another slot, so a requested destination costs one move
            // instead of a recomputation.
            emit({Op::Mov, 0, dest, it->second});
            return dest;
        }
        const int r = num_node(e, dest >= 0 ? dest : fresh_cell());
        // A value sent to a caller's destination is not remembered here, since that cell may be a
        // variable or a reusable temporary. assign records the variable case itself, after its
        // invalidation.
        if (dest < 0) remember(e, r, -1);
        return r;
    }

    void reads(const Expr* e, std::vector<int>& out, std::unordered_map<const Expr*, bool>& seen) const {
        // Shared subtrees are visited once; without this the walk could grow exponentially on
        // derivative expressions.
        if (!seen.emplace(e, true).second) return;
        if (e->kind == ExprKind::Var) out.push_back(e->sym);
        // The subscript is only known at run time, so an element access counts as reading the
        // whole array.
        if (e->kind == ExprKind::Elem)
            for (int s : st_.array(e->sym).elems) out.push_back(s);
        for (const auto& a : e->args) reads(a.get(), out, seen);
    }

    // `holder` is the symbol whose own slot keeps the value, or -1 for a private cell. After y = a
    // * b the product is found in y until a, b or y is assigned. After x = x + 1 nothing is
    // recorded, because x + 1 would now mean a different number.
    void remember(const ExprPtr& e, int slot, int holder) {
        std::vector<int> syms;
        std::unordered_map<const Expr*, bool> seen;
        reads(e.get(), syms, seen);
        if (holder >= 0) {
            for (int s : syms)
                if (s == holder) return;  // the value changed its own operand
            syms.push_back(holder);
        }
        memo_.slot[e.get()] = slot;
        for (int s : syms) memo_.by_symbol[s].push_back(e.get());
    }

    // Call this after the instruction that changes the symbol. An expression may also be dropped
    // through a stale entry left by another symbol, which costs only a recomputation.
    void forget(int sym) {
        if (auto it = memo_.by_symbol.find(sym); it != memo_.by_symbol.end()) {
            for (const Expr* e : it->second) memo_.slot.erase(e);
            memo_.by_symbol.erase(it);
        }
        for (auto& set : assigned_) set.push_back(sym);
    }

    // Branches: what a branch computes is not known after it, and what it
    // assigns invalidates what was known before it.
    Memo open_branch() {
        // The caller gets a copy of what is known at the fork and hands it back to close_branch,
        // so these two calls must pair up.
        assigned_.emplace_back();
        return memo_;
    }
    void close_branch(Memo saved) {
        // The set is taken off the stack before forget runs, because forget appends to the sets
        // still open.
        std::vector<int> assigned = std::move(assigned_.back());
        assigned_.pop_back();
        memo_ = std::move(saved);
        for (int s : assigned) forget(s);
    }
    void forget_all() {
        memo_.slot.clear();
        memo_.by_symbol.clear();
    }

    int num_node(const ExprPtr& e, int dest) {
        auto target = [&] { return dest >= 0 ? dest : num_temp(); };
        switch (e->kind) {
            case ExprKind::Num: {
                const int c = constant(e->num);
                if (dest < 0) return c;
                emit({Op::Mov, 0, dest, c});
                return dest;
            }
            case ExprKind::Var: {
                const int s = st_[e->sym].slot;
                if (dest < 0) return s;
                emit({Op::Mov, 0, dest, s});
                return dest;
            }
            case ExprKind::Elem: {
                const int idx = num(e->args[0]);
                const int d = target();
                emit({Op::LoadElem, static_cast<uint8_t>(0), d, idx, e->sym});
                return d;
            }
            case ExprKind::Unary: {
                const int a = num(e->args[0]);
                const int d = target();
                emit({static_cast<UnOp>(e->op) == UnOp::Neg ? Op::Neg : Op::Not, 0, d, a});
                return d;
            }
            case ExprKind::Binary: {
                const BinOp op = static_cast<BinOp>(e->op);
                // Only the first operand's type is tested, so both sides must have the same type
                // by now. The comparison operator travels in the instruction's small field.
                if (e->args[0]->type == Type::Char) {  // text comparison
                    const int a = text(e->args[0]);
                    const int b = text(e->args[1]);
                    const int d = target();
                    emit({Op::TCmp, static_cast<uint8_t>(op), d, a, b});
                    return d;
                }
                const int a = num(e->args[0]);
                const int b = num(e->args[1]);
                const int d = target();
                static constexpr Op kOps[] = {Op::Add, Op::Sub, Op::Mul, Op::Div, Op::Pow, Op::Min, Op::Max,
                                              Op::Eq,  Op::Ne,  Op::Lt,  Op::Le,  Op::Gt,  Op::Ge,  Op::And,
                                              Op::Or};
                // The table is indexed by the value of BinOp, so its order must follow the enum
                // from Add to Or. Concat has no entry because it yields text and is generated in
                // text(). And and Or compute both operands; there is no short circuit.
                emit({kOps[static_cast<int>(op)], 0, d, a, b});
                return d;
            }
            case ExprKind::Call: return call(*e, dest);
            case ExprKind::Str: break;
        }
        // A string literal in a numeric position yields the missing value.
        return constant(missing_value());
    }

    int call(const Expr& e, int dest) {
        const Fn f = static_cast<Fn>(e.op);
        // Handled ahead of the general path because its argument may be text, which num cannot
        // evaluate.
        if (f == Fn::Missing) {
            const int d = dest >= 0 ? dest : num_temp();
            if (e.args[0]->type == Type::Char) {
                const int a = text(e.args[0]);
                emit({Op::TIsMiss, 0, d, a});
            } else {
                const int a = num(e.args[0]);
                emit({Op::IsMiss, 0, d, a});
            }
            return d;
        }
        // The arguments are two values to compare and the two results to choose between. All four
        // are computed before the choice is made.
        if (f == Fn::SelMin || f == Fn::SelMax) {
            const int a = num(e.args[0]), b = num(e.args[1]);
            const int da = num(e.args[2]), db = num(e.args[3]);
            const int d = dest >= 0 ? dest : num_temp();
            Instr in{Op::Sel, static_cast<uint8_t>(f == Fn::SelMin ? 0 : 1), d, a, b, da};
            in.e = db;
            emit(in);
            return d;
        }
        const int a = num(e.args[0]);
        if (e.args.size() == 1) {
            const int d = dest >= 0 ? dest : num_temp();
            emit({Op::Fn1, static_cast<uint8_t>(f), d, a});
            return d;
        }
        const int b = num(e.args[1]);
        const int d = dest >= 0 ? dest : num_temp();
        emit({Op::Fn2, static_cast<uint8_t>(f), d, a, b});
        return d;
    }

    // Character expression: returns a text cell.
    int text(const ExprPtr& e) {
        switch (e->kind) {
            case ExprKind::Str: {
                // The literal is stored in its cell during generation, so no instruction is
                // emitted for it.
                return st_.new_text(e->str);
            }
            case ExprKind::Var: return st_[e->sym].slot;
            case ExprKind::Elem: {
                const int idx = num(e->args[0]);
                const int d = text_temp();
                emit({Op::TLoadElem, 0, d, idx, e->sym});
                return d;
            }
            case ExprKind::Binary: {
                const int a = text(e->args[0]);
                const int b = text(e->args[1]);
                const int d = text_temp();
                emit({Op::TCat, 0, d, a, b});
                return d;
            }
            case ExprKind::Call: {
                const Fn f = static_cast<Fn>(e->op);
                const int a = text(e->args[0]);
                const int d = text_temp();
                if (f == Fn::Substr) {
                    const int pos = num(e->args[1]);
                    // A length slot of -1 marks a two-argument call.
                    const int len = e->args.size() > 2 ? num(e->args[2]) : -1;
                    emit({Op::TSub, 0, d, a, pos, len});
                } else {
                    emit({f == Fn::Upcase ? Op::TUp : (f == Fn::Left ? Op::TLeft : Op::TTrim), 0, d, a});
                }
                return d;
            }
            default: break;
        }
        return st_.new_text(std::string());
    }

    // ------------------------------------------------------------ statements

    void release(size_t nm, size_t tm) {
        // Marks saved before an expression are restored once its value has been consumed; whoever
        // still needs a temporary must not release below it.
        num_mark_ = nm;
        text_mark_ = tm;
    }

    void statement(const Stmt& s) {
        line_ = s.line;
        const size_t nm = num_mark_, tm = text_mark_;
        switch (s.kind) {
            case StmtKind::Null: break;
            case StmtKind::Assign: assign(s); break;
            case StmtKind::If: {
                const int c = num(s.cond);
                const size_t jf = emit({Op::Jf, 0, 0, c});
                // The jump has consumed the condition, so its temporaries are free for the branch
                // bodies.
                release(nm, tm);
                // Forking after the condition keeps its subexpressions known in both branches and
                // after the statement, since they are computed whichever way it goes.
                Memo saved = open_branch();
                block(s.body);
                if (s.else_body.empty()) {
                    code_.instrs[jf].d = here();
                } else {
                    // Ends the then-part by jumping over the else-part; the false jump is patched
                    // to the instruction right after it.
                    const size_t jend = emit({Op::Jmp});
                    code_.instrs[jf].d = here();
                    // The else-part must not rely on values that only the then-part computed.
                    memo_ = saved;
                    block(s.else_body);
                    code_.instrs[jend].d = here();
                }
                close_branch(std::move(saved));
                break;
            }
            case StmtKind::Block: block(s.body); break;
            case StmtKind::DoIter: do_iter(s); break;
            case StmtKind::DoWhile:
            case StmtKind::DoUntil: do_cond(s); break;
            case StmtKind::Select: select(s); break;
            // Needs an enclosing loop, because back() on an empty vector is undefined. The target
            // is filled in by close_loop.
            case StmtKind::Leave: loops_.back().leave_jumps.push_back(emit({Op::Jmp})); break;
            case StmtKind::Continue: loops_.back().continue_jumps.push_back(emit({Op::Jmp})); break;
            case StmtKind::Stop: emit({Op::Stop}); break;
        }
        release(nm, tm);
    }

    void assign(const Stmt& s) {
        if (s.target >= 0) {
            const Symbol& sym = st_[s.target];
            if (sym.type == Type::Num) {
                // The result goes straight into the variable. This works even for x = (x + 1) * x,
                // because nested operations get their own cells and only the outermost instruction
                // writes x.
                num(s.value, sym.slot);
                // The order matters: forgetting after remember would erase the entry just made.
                forget(s.target);
                if (s.value->kind != ExprKind::Num && s.value->kind != ExprKind::Var)
                    remember(s.value, sym.slot, s.target);
            } else {
                const int v = text(s.value);
                emit({Op::TMov, 0, sym.slot, v, 0, sym.length});
                forget(s.target);
            }
            return;
        }
        const int idx = num(s.index);
        if (st_.array(s.target_array).type == Type::Num) {
            const int v = num(s.value);
            emit({Op::StoreElem, 0, 0, idx, v, s.target_array});
        } else {
            const int v = text(s.value);
            emit({Op::TStoreElem, 0, 0, idx, v, s.target_array});
        }
        // Which element changed is only known at run time, so values that depend on any element
        // are dropped.
        for (int el : st_.array(s.target_array).elems) forget(el);
    }

    // Runs after the loop's last instruction, when both targets are known, and must match the loop
    // pushed before the body.
    void close_loop(int continue_target, int end_target) {
        Loop& l = loops_.back();
        for (size_t j : l.leave_jumps) code_.instrs[j].d = end_target;
        for (size_t j : l.continue_jumps) code_.instrs[j].d = continue_target;
        loops_.pop_back();
    }

    void do_iter(const Stmt& s) {
        const int from = num(s.from);
        // Limit and step are copied into temporaries that stay reserved until the loop ends, so
        // assignments in the body cannot change them. All three are evaluated before the index is
        // set, so they may read its old value.
        const int to = num(s.to, num_temp());
        const int by = num(s.by, num_temp());
        const int i = st_[s.target].slot;
        emit({Op::Mov, 0, i, from});
        // The test is reached from above and again from the BackJmp, so values remembered before
        // the loop cannot be relied on there.
        forget_all();
        const int test_at = here();
        const int cond = num_temp();
        emit({Op::LoopTest, 0, cond, i, to, by});
        const size_t jf = emit({Op::Jf, 0, 0, cond});
        loops_.emplace_back();
        block(s.body);
        // Continue lands here so that the index still advances; jumping to the test instead would
        // repeat the same value.
        const int incr_at = here();
        emit({Op::Add, 0, i, i, by});
        emit({Op::BackJmp, 0, test_at});
        code_.instrs[jf].d = here();
        close_loop(incr_at, here());
        // The body may have run zero times or been left early, so nothing it computed is known
        // here.
        forget_all();
    }

    void do_cond(const Stmt& s) {
        forget_all();
        loops_.emplace_back();
        if (s.kind == StmtKind::DoWhile) {
            const int test_at = here();
            const size_t nm = num_mark_;
            const int c = num(s.cond);
            const size_t jf = emit({Op::Jf, 0, 0, c});
            // Frees the condition's temporaries before the body, which runs only after the jump
            // has read them.
            release(nm, text_mark_);
            block(s.body);
            emit({Op::BackJmp, 0, test_at});
            code_.instrs[jf].d = here();
            close_loop(test_at, here());
        } else {
            const int body_at = here();
            block(s.body);
            const int test_at = here();
            const int c = num(s.cond);
            // The loop ends when the condition is true: then Jf falls through to the exit jump,
            // and when it is false Jf skips that jump and reaches the BackJmp. The body therefore
            // runs at least once.
            const size_t jf = emit({Op::Jf, 0, 0, c});
            const size_t jend = emit({Op::Jmp});
            code_.instrs[jf].d = here();
            emit({Op::BackJmp, 0, body_at});
            code_.instrs[jend].d = here();
            close_loop(test_at, here());
        }
        forget_all();
    }

    void select(const Stmt& s) {
        int sel = -1;
        bool text_sel = false;
        if (s.selector) {
            text_sel = s.selector->type == Type::Char;
            // The selector is evaluated once, and its temporary stays reserved until the whole
            // statement ends because every clause compares against it.
            sel = text_sel ? text(s.selector) : num(s.selector, num_temp());
        }
        std::vector<size_t> to_end;
        Memo saved = open_branch();
        for (const WhenClause& w : s.whens) {
            // Each clause starts from what was known before the statement, since the bodies of
            // earlier clauses did not run on this path.
            memo_ = saved;
            std::vector<size_t> to_body;
            for (const ExprPtr& v : w.values) {
                const size_t nm = num_mark_, tm = text_mark_;
                int c;
                if (!s.selector) {
                    c = num(v);
                } else if (text_sel) {
                    const int t = text(v);
                    c = num_temp();
                    emit({Op::TCmp, static_cast<uint8_t>(BinOp::Eq), c, sel, t});
                } else {
                    const int x = num(v);
                    c = num_temp();
                    emit({Op::Eq, 0, c, sel, x});
                }
                // jump to the body when true: Jf skips the next Jmp
                const size_t jf = emit({Op::Jf, 0, 0, c});
                to_body.push_back(emit({Op::Jmp}));
                code_.instrs[jf].d = here();
                release(nm, tm);
            }
            // Reached when none of the clause's values matched; it passes over the body to the
            // next clause.
            const size_t next_when = emit({Op::Jmp});
            for (size_t j : to_body) code_.instrs[j].d = here();
            block(w.body);
            to_end.push_back(emit({Op::Jmp}));
            code_.instrs[next_when].d = here();
        }
        memo_ = saved;
        if (s.has_otherwise) {
            block(s.else_body);
        } else {
            // Only the path on which no clause matched gets here, because every clause body ends
            // with a jump to the end.
            emit({Op::NoMatch});
        }
        for (size_t j : to_end) code_.instrs[j].d = here();
        close_branch(std::move(saved));
    }
};

}  // namespace

Code generate_code(const std::vector<Stmt>& program, SymbolTable& st) {
    Code code;
    Generator g(st, code);
    g.block(program);
    g.finish();
    // Instructions refer to arrays by index, so this table keeps the symbol table's order, and
    // each entry maps subscript positions to slots.
    for (int a = 0; a < st.array_count(); ++a) {
        std::vector<int> slots;
        for (int s : st.array(a).elems) slots.push_back(st[s].slot);
        code.arrays.push_back(std::move(slots));
    }
    // Comes last because it needs the finished instructions and the final slot count. The
    // fresh-cell flags can be shorter than that count, as they end at the highest fresh cell.
    plan_registers(code, g.fresh_cells(), st.slot_count());
    return code;
}

}  // namespace host::prog
