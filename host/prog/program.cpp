/*
 * Turns statement text into parsed statements, adds derivative statements, compiles the result to
 * bytecode and runs it; it also answers dependency questions and prints the statements back. Text
 * is queued by add_text and parsed by compile, and derive works on the parsed statements, so it
 * must come after compile. Bytecode and dependency sets are built on first use and marked stale
 * when compile or derive changes the statements. One symbol table is shared by the parser,
 * differentiator, code generator and interpreter.
 */
#include "host/prog/program.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "host/prog/prog_functions.h"
#include "host/prog/prog_lexer.h"
#include "host/prog/prog_value.h"

namespace host::prog {

Program::Program(InputResolver resolver) : resolver_(std::move(resolver)), diff_(st_) {
    n_sym_ = st_.add("_N_", Type::Num, 8);
    *value(n_sym_) = 0.0;
}

void Program::add_text(std::string_view text, int first_line) {
    // Only the first piece queued since the last compile sets the starting line. Pieces queued
    // with first_line 10 and then 50 are tokenized as one text numbered from 10.
    if (pending_.empty()) pending_line_ = first_line;
    // The count is never lowered, so the limit in compile() covers the whole life of the program
    // and not one batch.
    total_bytes_ += text.size();
    pending_.append(text);
    // The newline keeps the last token of one piece apart from the first of the next: x = 1
    // followed by 2; would otherwise read as x = 12;.
    pending_.push_back('\n');
}

int Program::compile() {
    const size_t before = errors_.size();
    if (total_bytes_ > kMaxProgramBytes) {
        errors_.push_back({"the programming statements exceed 16 MiB", pending_line_, 1});
        pending_.clear();
        return static_cast<int>(errors_.size() - before);
    }
    std::vector<Token> tokens;
    LexError lex;
    if (!tokenize(pending_, pending_line_, tokens, lex)) {
        errors_.push_back({lex.message, lex.line, lex.column});
    } else {
        ParseContext ctx{st_, resolver_, errors_};
        parse_statements(tokens, ctx, stmts_);
    }
    pending_.clear();
    // Cleared even after errors, since the parser is handed stmts_ directly and may have changed
    // it before it met one.
    code_ready_ = false;
    deps_ready_ = false;
    return static_cast<int>(errors_.size() - before);
}

// Creates the symbol or repoints an existing one; a character variable gives -1 and stays
// untouched. The storage must outlive the runs, because the table keeps its address.
int Program::declare(std::string_view name, double* storage) {
    int s = st_.find(name);
    if (s < 0) s = st_.add(name, Type::Num, 8);
    if (st_[s].type != Type::Num) return -1;
    st_.pointer(st_[s].slot) = storage;
    st_[s].external = true;
    // The list of cells reset before a run depends on external; a list built earlier could still
    // set the caller's storage to missing.
    code_ready_ = false;
    return s;
}

int Program::declare_own(std::string_view name) {
    int s = st_.find(name);
    if (s < 0) s = st_.add(name, Type::Num, 8);
    return s;
}

int Program::declare_array(std::string_view name, Type type) {
    const int a = st_.find_array(name);
    return a >= 0 ? a : st_.add_array(name, type);
}

// Marks the symbols that the requested ones are computed from. With _LOGL_ computed from _MU_, and
// _MU_ from _LINP_, those three are marked, while an _ETA_ that _LOGL_ does not use is left out.
DerivativeResult Program::derive(const std::vector<int>& of, const std::vector<int>& wrt) {
    // The statements worth differentiating: those computing `of` and what it depends on.
    std::vector<char> needed(static_cast<size_t>(st_.size()), 0);
    for (int o : of) {
        needed[static_cast<size_t>(o)] = 1;
        for (int u : dependencies(o)) needed[static_cast<size_t>(u)] = 1;
    }
    DerivativeResult r = diff_.derive(stmts_, of, wrt, needed);
    code_ready_ = false;
    deps_ready_ = false;
    return r;
}

void Program::prepare() {
    code_ = generate_code(stmts_, st_);
    // Computed variables start every run missing, unless retained or held elsewhere.
    auto resets = [&](int s) {
        // A derivative follows the variable it came from: the walk goes up deriv_of, from a second
        // derivative to the first and on to the source, whose flags decide. Derivatives of a
        // retained or external variable are therefore not reset either.
        for (;;) {
            const Symbol& y = st_[s];
            if (y.deriv_of < 0) {
                // _N_ is kept out because run() sets it just before run_code, and a reset would
                // wipe the new count.
                return (y.flags & kFlagAssigned) && !y.external && !y.retained && y.dataset_var == 0 && s != n_sym_;
            }
            // A derivative with no assignment keeps the number in its cell; once set to missing,
            // no statement would write it back.
            if (!(y.flags & kFlagAssigned)) return false;
            s = y.deriv_of;
        }
    };
    for (int s = 0; s < st_.size(); ++s) {
        if (!resets(s)) continue;
        if (st_[s].type == Type::Num) code_.reset_slots.push_back(st_[s].slot);
        else code_.reset_texts.push_back(st_[s].slot);
    }
    code_ready_ = true;
}

int Program::run() {
    if (!code_ready_) prepare();
    run_state_ = RunState{};
    double& n = *value(n_sym_);
    // A missing _N_ restarts at 1, since NaN + 1 would stay NaN.
    n = std::isnan(n) ? 1.0 : n + 1.0;
    const int status = run_code(code_, st_, run_state_);
    return run_state_.fatal ? 3 : status;
}

void Program::reset() {
    *value(n_sym_) = 0.0;
    for (int s = 0; s < st_.size(); ++s) {
        Symbol& y = st_[s];
        // Only the program's own retained numbers are restored: external cells belong to the
        // caller, and retained text keeps its last value.
        if (y.retained && y.type == Type::Num && !y.external)
            *value(s) = y.has_initial ? y.initial : missing_value();
    }
}

// ---------------------------------------------------------------- dependencies

namespace {

void collect_reads(const SymbolTable& st, const ExprPtr& e, std::vector<int>& out) {
    if (!e) return;
    if (e->kind == ExprKind::Var) out.push_back(e->sym);
    // Which element is read is known only at run time, so the whole array counts: x[i] over a, b,
    // c adds those three here, and i through args.
    if (e->kind == ExprKind::Elem)
        for (int el : st.array(e->sym).elems) out.push_back(el);
    for (const auto& a : e->args) collect_reads(st, a, out);
}

// Records for each assigned symbol what it reads directly. control holds the symbols that decide
// whether the current statement executes; it grows on the way into a nested body and is cut back
// to mark afterwards, so a condition does not leak to the statements that follow.
void collect_deps(const SymbolTable& st, const std::vector<Stmt>& body, std::vector<int>& control,
                  std::vector<std::vector<int>>& direct) {
    for (const Stmt& s : body) {
        const size_t mark = control.size();
        switch (s.kind) {
            case StmtKind::Assign: {
                // Starting from control makes conditions count as inputs: if c then x = y; gives x
                // both c and y.
                std::vector<int> reads = control;
                collect_reads(st, s.value, reads);
                collect_reads(st, s.index, reads);
                std::vector<int> targets;
                if (s.target >= 0) targets.push_back(s.target);
                else targets = st.array(s.target_array).elems;
                for (int t : targets) direct[static_cast<size_t>(t)].insert(direct[static_cast<size_t>(t)].end(), reads.begin(), reads.end());
                break;
            }
            case StmtKind::If:
            case StmtKind::DoWhile:
            case StmtKind::DoUntil: collect_reads(st, s.cond, control); break;
            case StmtKind::DoIter: {
                collect_reads(st, s.from, control);
                collect_reads(st, s.to, control);
                collect_reads(st, s.by, control);
                // Copied before the loop variable joins control, so the variable depends on its
                // bounds. In do i = 1 to n; s = s + i; end; i gets n, while s gets n, i and s.
                std::vector<int> reads = control;
                direct[static_cast<size_t>(s.target)].insert(direct[static_cast<size_t>(s.target)].end(), reads.begin(), reads.end());
                control.push_back(s.target);
                break;
            }
            case StmtKind::Select:
                collect_reads(st, s.selector, control);
                // The values of each WHEN go into control for all the branches, because reaching a
                // later one means the earlier values did not match.
                for (const WhenClause& w : s.whens)
                    for (const ExprPtr& v : w.values) collect_reads(st, v, control);
                break;
            default: break;
        }
        collect_deps(st, s.body, control, direct);
        collect_deps(st, s.else_body, control, direct);
        for (const WhenClause& w : s.whens) collect_deps(st, w.body, control, direct);
        control.resize(mark);
    }
}

}  // namespace

void Program::build_deps() const {
    std::vector<std::vector<int>> direct(static_cast<size_t>(st_.size()));
    std::vector<int> control;
    collect_deps(st_, stmts_, control, direct);
    deps_.assign(direct.size(), {});
    // Transitive closure by a walk from each symbol.
    std::vector<int> seen(direct.size(), -1);
    for (size_t s = 0; s < direct.size(); ++s) {
        std::vector<int> stack(direct[s].begin(), direct[s].end());
        std::vector<int>& out = deps_[s];
        while (!stack.empty()) {
            const int u = stack.back();
            stack.pop_back();
            // seen holds the number of the last walk that visited a symbol, so it needs no
            // clearing between walks, and cycles such as s = s + x end.
            if (seen[static_cast<size_t>(u)] == static_cast<int>(s)) continue;
            seen[static_cast<size_t>(u)] = static_cast<int>(s);
            if (u != static_cast<int>(s)) out.push_back(u);
            for (int v : direct[static_cast<size_t>(u)]) stack.push_back(v);
        }
        std::sort(out.begin(), out.end());
    }
    deps_ready_ = true;
}

bool Program::depends_on(int sym, int other) const {
    // The size test catches symbols added since the last build, by declare() for instance, which
    // leaves deps_ready_ alone; without it their index would run past deps_.
    if (!deps_ready_ || static_cast<int>(deps_.size()) != st_.size()) build_deps();
    const auto& d = deps_[static_cast<size_t>(sym)];
    return std::binary_search(d.begin(), d.end(), other);
}

std::vector<int> Program::dependencies(int sym) const {
    if (!deps_ready_ || static_cast<int>(deps_.size()) != st_.size()) build_deps();
    return deps_[static_cast<size_t>(sym)];
}

// ---------------------------------------------------------------- listings

namespace {

std::string number_text(double v) {
    if (std::isnan(v)) {
        // Rank 0 prints as ._ and ranks 2 to 27 as .A to .Z; the others print as a plain point.
        const int r = missing_rank(v);
        if (r == 0) return "._";
        if (r >= 2 && r < 28) return std::string(".") + static_cast<char>('A' + r - 2);
        return ".";
    }
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

int precedence(const Expr& e) {
    if (e.kind == ExprKind::Unary) return 7;
    if (e.kind != ExprKind::Binary) return 9;
    switch (static_cast<BinOp>(e.op)) {
        case BinOp::Or: return 1;
        case BinOp::And: return 2;
        case BinOp::Eq: case BinOp::Ne: case BinOp::Lt: case BinOp::Le: case BinOp::Gt: case BinOp::Ge: return 3;
        case BinOp::Concat: return 4;
        case BinOp::Add: case BinOp::Sub: return 5;
        case BinOp::Mul: case BinOp::Div: return 6;
        default: return 8;  // ** >< <>
    }
}

}  // namespace

std::string Program::expr_text(const ExprPtr& e) const {
    // Indexed by the stored operator number, so the order here must follow that of BinOp.
    static constexpr const char* kBin[] = {" + ", " - ", " * ", " / ", "**", " >< ", " <> ", " = ", " ^= ",
                                           " < ", " <= ", " > ", " >= ", " and ", " or ", " || "};
    switch (e->kind) {
        case ExprKind::Num: return number_text(e->num);
        case ExprKind::Str: return "'" + e->str + "'";
        case ExprKind::Var: return st_[e->sym].name;
        case ExprKind::Elem: return st_.array(e->sym).name + "[" + expr_text(e->args[0]) + "]";
        case ExprKind::Unary: {
            const std::string a = expr_text(e->args[0]);
            const bool paren = precedence(*e->args[0]) < 7;
            const std::string inner = paren ? "(" + a + ")" : a;
            return static_cast<UnOp>(e->op) == UnOp::Neg ? "-" + inner : "not " + inner;
        }
        case ExprKind::Binary: {
            const int p = precedence(*e);
            std::string a = expr_text(e->args[0]), b = expr_text(e->args[1]);
            if (precedence(*e->args[0]) < p) a = "(" + a + ")";
            // The right operand is wrapped at equal precedence too: a - (b - c) must keep its
            // parentheses, while (a - b) - c prints as a - b - c.
            if (precedence(*e->args[1]) <= p) b = "(" + b + ")";
            return a + kBin[e->op] + b;
        }
        case ExprKind::Call: {
            std::string s = std::string(fn_info(static_cast<Fn>(e->op)).name) + "(";
            for (size_t k = 0; k < e->args.size(); ++k) s += (k ? ", " : "") + expr_text(e->args[k]);
            return s + ")";
        }
    }
    return "";
}

void Program::list_block(const std::vector<Stmt>& body, int indent, std::string& out) const {
    const std::string pad(static_cast<size_t>(indent) * 2, ' ');
    for (const Stmt& s : body) {
        switch (s.kind) {
            case StmtKind::Assign:
                out += pad + (s.target >= 0 ? st_[s.target].name
                                            : st_.array(s.target_array).name + "[" + expr_text(s.index) + "]") +
                       " = " + expr_text(s.value) + ";\n";
                break;
            case StmtKind::If:
                out += pad + "if " + expr_text(s.cond) + " then do;\n";
                list_block(s.body, indent + 1, out);
                if (!s.else_body.empty()) {
                    out += pad + "end; else do;\n";
                    list_block(s.else_body, indent + 1, out);
                }
                out += pad + "end;\n";
                break;
            case StmtKind::Block:
                out += pad + "do;\n";
                list_block(s.body, indent + 1, out);
                out += pad + "end;\n";
                break;
            case StmtKind::DoIter:
                // expr_text reads through its pointer without a test, so a loop must carry from,
                // to and by; the selector of a select can be null and is tested.
                out += pad + "do " + st_[s.target].name + " = " + expr_text(s.from) + " to " + expr_text(s.to) +
                       " by " + expr_text(s.by) + ";\n";
                list_block(s.body, indent + 1, out);
                out += pad + "end;\n";
                break;
            case StmtKind::DoWhile:
            case StmtKind::DoUntil:
                out += pad + (s.kind == StmtKind::DoWhile ? "do while(" : "do until(") + expr_text(s.cond) + ");\n";
                list_block(s.body, indent + 1, out);
                out += pad + "end;\n";
                break;
            case StmtKind::Select:
                out += pad + "select" + (s.selector ? " (" + expr_text(s.selector) + ")" : std::string()) + ";\n";
                for (const WhenClause& w : s.whens) {
                    std::string vals;
                    for (size_t k = 0; k < w.values.size(); ++k) vals += (k ? ", " : "") + expr_text(w.values[k]);
                    out += pad + "  when (" + vals + ")\n";
                    list_block(w.body, indent + 2, out);
                }
                // Tested by its own flag and not by else_body, so an empty otherwise is still
                // listed.
                if (s.has_otherwise) {
                    out += pad + "  otherwise\n";
                    list_block(s.else_body, indent + 2, out);
                }
                out += pad + "end;\n";
                break;
            case StmtKind::Leave: out += pad + "leave;\n"; break;
            case StmtKind::Continue: out += pad + "continue;\n"; break;
            case StmtKind::Stop: out += pad + "stop;\n"; break;
            case StmtKind::Null: break;
        }
    }
}

std::string Program::listing() const {
    std::string out;
    list_block(stmts_, 0, out);
    return out;
}

// Lists the assignments without the conditions around them, so a symbol set in two branches
// appears twice. Symbols with no assignment follow, with the number now in their cell.
std::string Program::derivative_listing(const std::vector<int>& entries) const {
    std::string out;
    // Walk in program order, printing assignments to the requested symbols.
    std::vector<const Stmt*> order;
    auto walk = [&](auto&& self, const std::vector<Stmt>& body) -> void {
        for (const Stmt& s : body) {
            order.push_back(&s);
            self(self, s.body);
            self(self, s.else_body);
            for (const WhenClause& w : s.whens) self(self, w.body);
        }
    };
    walk(walk, stmts_);
    for (const Stmt* s : order) {
        if (s->kind != StmtKind::Assign || s->target < 0) continue;
        if (std::find(entries.begin(), entries.end(), s->target) == entries.end()) continue;
        out += st_[s->target].name + " = " + expr_text(s->value) + ";\n";
    }
    for (int e : entries) {
        bool assigned = false;
        for (const Stmt* s : order) assigned = assigned || (s->kind == StmtKind::Assign && s->target == e);
        if (!assigned) out += st_[e].name + " = " + number_text(*st_.pointers()[st_[e].slot]) + ";\n";
    }
    return out;
}

}  // namespace host::prog
