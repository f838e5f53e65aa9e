/*
 * Parses tokens into statement trees and records the variables and arrays they name in the symbol
 * table. Control goes from run, one top-level statement at a time, to a handler chosen by the
 * leading word, and for expressions down a chain of methods, one per precedence level. Nodes come
 * from the make_ functions, which simplify where they can and otherwise go through intern, which
 * shares equal nodes. ARRAY, RETAIN and LENGTH change the symbol table at once and yield no
 * statement, so statement order matters. A syntax error is thrown, recorded by run, and parsing
 * resumes after a later semicolon.
 */
#include "host/prog/prog_parser.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <initializer_list>
#include <cmath>
#include <unordered_map>

#include "host/prog/prog_functions.h"
#include "host/prog/prog_value.h"

namespace host::prog {

// ---------------------------------------------------------------- builders

namespace {

// Structural key of an expression node: equal keys mean equal expressions,
// since the operands are themselves interned.
struct ExprKey {
    ExprKind kind;
    Type type;
    int op, sym, length;
    // The number is held as its bit pattern. Compared as a double, a NaN would not equal itself,
    // so its entry could not be found again, and 0.0 and -0.0 would be merged into one node.
    uint64_t bits;
    std::string str;
    // Raw addresses that are compared and hashed but not followed here. While the node of an entry
    // is alive it owns its operands, so these addresses stay valid; once it has expired they may
    // dangle.
    std::vector<const Expr*> args;
    bool operator==(const ExprKey&) const = default;
};

struct ExprKeyHash {
    // Type and length take part in equality but not in the hash. That is allowed, since equal keys
    // still hash alike; keys that differ only there share a bucket and are told apart by
    // operator==.
    size_t operator()(const ExprKey& k) const {
        size_t h = std::hash<uint64_t>()(k.bits);
        auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
        mix(static_cast<size_t>(k.kind));
        mix(static_cast<size_t>(k.op));
        mix(static_cast<size_t>(k.sym));
        mix(std::hash<std::string>()(k.str));
        for (const Expr* a : k.args) mix(std::hash<const Expr*>()(a));
        return h;
    }
};

}  // namespace

// Identical expressions are one node, so a subexpression that appears in
// several statements (a derivative repeats much of the expression it came
// from) is recognised by its address.
ExprPtr intern(Expr&& e) {
    // One table per thread, so no lock is needed. The price is that equal expressions built on two
    // threads are two nodes, and comparing addresses says something only within one thread.
    thread_local std::unordered_map<ExprKey, std::weak_ptr<const Expr>, ExprKeyHash> table;
    thread_local size_t inserts = 0;
    // The key takes its own copy of the string and the operand addresses, and must be complete
    // before e is moved into the new node below.
    ExprKey key{e.kind, e.type, e.op, e.sym, e.length, std::bit_cast<uint64_t>(e.num), e.str, {}};
    for (const auto& a : e.args) key.args.push_back(a.get());
    if (auto it = table.find(key); it != table.end()) {
        // The table holds weak pointers, so it does not keep expressions alive. If the node has
        // died, lock gives null and the code goes on to build a new one, which replaces the dead
        // pointer under the same key.
        if (ExprPtr p = it->second.lock()) return p;
    }
    ExprPtr p = std::make_shared<const Expr>(std::move(e));
    table[std::move(key)] = p;
    // Entries of dead nodes are swept once every 65536 inserts, which spreads the cost of a full
    // table scan and keeps the table from growing with every expression ever built.
    if (++inserts % 65536 == 0) std::erase_if(table, [](const auto& kv) { return kv.second.expired(); });
    return p;
}

// Also used for missing-value literals, whose value arrives in the token's num. Values with
// different bit patterns stay separate nodes.
ExprPtr make_num(double v) {
    Expr e;
    e.kind = ExprKind::Num;
    e.num = v;
    return intern(std::move(e));
}

// Compares by value and not by bits, so is_const(e, 0) also accepts -0.0. A NaN matches nothing.
bool is_const(const ExprPtr& e, double v) {
    return e->kind == ExprKind::Num && !std::isnan(e->num) && e->num == v;
}

// Guards folding: NaN and infinite constants are not combined at parse time, and their operation
// stays in the tree.
static bool finite_const(const ExprPtr& e) { return e->kind == ExprKind::Num && std::isfinite(e->num); }

// Type and length are copied from the symbol into the node and are part of its key. They must
// therefore be settled before the first reference, which is why length_statement refuses a name
// that already exists.
ExprPtr make_var(const SymbolTable& st, int sym) {
    Expr e;
    e.kind = ExprKind::Var;
    e.sym = sym;
    e.type = st[sym].type;
    e.length = st[sym].length;
    return intern(std::move(e));
}

ExprPtr make_elem(const SymbolTable& st, int array, ExprPtr index) {
    Expr e;
    e.kind = ExprKind::Elem;
    e.sym = array;
    e.type = st.array(array).type;
    e.length = 8;
    // Which element is meant depends on the subscript, so the node takes the longest element
    // length, with 8 as the floor: lengths 5 and 20 give 20, lengths 5 and 6 give 8.
    for (int s : st.array(array).elems) e.length = std::max(e.length, st[s].length);
    e.args.push_back(std::move(index));
    return intern(std::move(e));
}

ExprPtr make_unary(UnOp op, ExprPtr a) {
    if (op == UnOp::Neg) {
        // A negated literal becomes a plain number, so -3 is a Num node and not a Neg over 3. Code
        // that looks for Neg nodes will not see it.
        if (finite_const(a)) return make_num(-a->num);
        // A double negation cancels: for -(-x) the node of x itself is returned.
        if (a->kind == ExprKind::Unary && a->op == static_cast<int>(UnOp::Neg)) return a->args[0];
    }
    Expr e;
    e.kind = ExprKind::Unary;
    e.op = static_cast<int>(op);
    e.args.push_back(std::move(a));
    return intern(std::move(e));
}

// Comparisons and logical operators give 1 or 0. NAN serves as the answer for \"no constant
// result\", since make_binary accepts only finite values from here.
static double fold(BinOp op, double a, double b) {
    switch (op) {
        case BinOp::Add: return a + b;
        case BinOp::Sub: return a - b;
        case BinOp::Mul: return a * b;
        case BinOp::Div: return b != 0 ? a / b : NAN;
        case BinOp::Pow: return std::pow(a, b);
        case BinOp::Min: return std::min(a, b);
        case BinOp::Max: return std::max(a, b);
        case BinOp::Eq: return a == b;
        case BinOp::Ne: return a != b;
        case BinOp::Lt: return a < b;
        case BinOp::Le: return a <= b;
        case BinOp::Gt: return a > b;
        case BinOp::Ge: return a >= b;
        case BinOp::And: return (a != 0) && (b != 0);
        case BinOp::Or: return (a != 0) || (b != 0);
        default: return NAN;
    }
}

// Tries three things in turn: folding two finite constants, rewriting by an identity, and building
// a node. A fold with no finite result is dropped, so 1/0 stays a Div node, and a product that
// overflows to infinity stays a Mul node.
ExprPtr make_binary(BinOp op, ExprPtr a, ExprPtr b) {
    if (op != BinOp::Concat && finite_const(a) && finite_const(b)) {
        const double v = fold(op, a->num, b->num);
        if (std::isfinite(v)) return make_num(v);
    }
    // Negations cost an operation each; these forms give the same value.
    auto negated = [](const ExprPtr& x) {
        return x->kind == ExprKind::Unary && x->op == static_cast<int>(UnOp::Neg);
    };
    switch (op) {
        case BinOp::Add:
            if (is_const(a, 0)) return b;
            if (is_const(b, 0)) return a;
            // Each rewrite of this sort strips a Neg before it calls make_binary again, so the
            // recursion ends. x + (-y) becomes x - y, and the smaller form gets its own chance to
            // simplify.
            if (negated(b)) return make_binary(BinOp::Sub, a, b->args[0]);
            break;
        case BinOp::Sub:
            if (is_const(b, 0)) return a;
            if (is_const(a, 0)) return make_unary(UnOp::Neg, b);
            if (negated(b)) return make_binary(BinOp::Add, a, b->args[0]);
            break;
        case BinOp::Mul:
            if (is_const(a, 0) || is_const(b, 0)) return make_num(0);
            if (is_const(a, 1)) return b;
            if (is_const(b, 1)) return a;
            if (is_const(a, -1)) return make_unary(UnOp::Neg, b);
            if (is_const(b, -1)) return make_unary(UnOp::Neg, a);
            // Two signs cancel, so (-x) * (-y) becomes x * y. With only one negated operand
            // nothing is gained and the node is built as it stands.
            if (negated(a) && negated(b)) return make_binary(BinOp::Mul, a->args[0], b->args[0]);
            break;
        case BinOp::Div:
            if (is_const(a, 0)) return make_num(0);
            if (is_const(b, 1)) return a;
            if (negated(a) && negated(b)) return make_binary(BinOp::Div, a->args[0], b->args[0]);
            break;
        case BinOp::Pow:
            if (is_const(b, 1)) return a;
            if (is_const(b, 0)) return make_num(1);
            break;
        default: break;
    }
    Expr e;
    e.kind = ExprKind::Binary;
    e.op = static_cast<int>(op);
    if (op == BinOp::Concat) {
        e.type = Type::Char;
        // The result can hold both texts in full up to the limit: lengths 5 and 8 give 13, and a
        // sum above kMaxTextLength is cut to it.
        e.length = std::min(a->length + b->length, kMaxTextLength);
    }
    // The operands are moved only here, after the last read of a and b; moving them earlier would
    // leave null pointers for the length above.
    e.args.push_back(std::move(a));
    e.args.push_back(std::move(b));
    return intern(std::move(e));
}

ExprPtr make_call(int fn, std::vector<ExprPtr> args) {
    const FnInfo& info = fn_info(static_cast<Fn>(fn));
    // Functions that treat missing values specially or take text are left for evaluation at run
    // time. The others are folded if all arguments are finite constants and the result is finite
    // too.
    if (!info.missing_aware && !info.text_args) {
        bool all_const = true;
        for (const auto& a : args) all_const = all_const && finite_const(a);
        if (all_const) {
            const double v = args.size() == 1 ? eval_fn1(info.id, args[0]->num)
                                              : eval_fn2(info.id, args[0]->num, args[1]->num);
            if (std::isfinite(v)) return make_num(v);
        }
    }
    Expr e;
    e.kind = ExprKind::Call;
    e.op = fn;
    e.type = info.result;
    if (info.result == Type::Char) {
        // A text result is taken to be as long as the first argument, or 8 without arguments. A
        // constant third argument of Substr gives a closer figure: with 3 there the length is 3,
        // whatever the length of the source text. A count that is not constant leaves the first
        // argument's length.
        e.length = args.empty() ? 8 : args[0]->length;
        if (info.id == Fn::Substr && args.size() == 3 && finite_const(args[2]) && args[2]->num >= 1)
            e.length = static_cast<int>(std::min<double>(args[2]->num, kMaxTextLength));
    }
    e.args = std::move(args);
    return intern(std::move(e));
}

// ---------------------------------------------------------------- parser

namespace {

// Thrown by the parse methods and caught in run. It carries its own position because the place to
// blame is often an earlier token than the current one.
struct SyntaxError {
    std::string message;
    int line, column;
};

// Recursive-descent parser over a finished token list. It keeps references to the tokens and the
// context, so both must outlive it, and symbols it has added stay in the table even when the
// statement that introduced them fails.
class Parser {
public:
    Parser(const std::vector<Token>& toks, ParseContext& ctx) : t_(toks), ctx_(ctx), st_(ctx.symbols) {}

    // An error drops the whole top-level statement being parsed, and the loop then goes on, so one
    // pass can report several errors. If the error lies inside a DO block, the rest of that block
    // is read as top-level statements.
    void run(std::vector<Stmt>& out) {
        while (peek().kind != Tok::End) {
            // Remembered so that recover can tell whether the failed statement consumed anything.
            const size_t start = pos_;
            try {
                Stmt s;
                if (statement(s)) out.push_back(std::move(s));
            } catch (const SyntaxError& e) {
                ctx_.errors.push_back({e.message, e.line, e.column});
                recover(start);
            }
        }
    }

private:
    // Must not be empty and must finish with an End token: peek computes size() - 1, and the loops
    // of the parser rely on meeting End.
    const std::vector<Token>& t_;
    ParseContext& ctx_;
    SymbolTable& st_;
    size_t pos_ = 0;
    // Number of enter calls still open, from blocks, expressions and prefix operators together.
    // The limit kMaxNesting bounds the recursion, and so the stack that a deeply nested program
    // can use.
    int depth_ = 0;
    // Number of iterating DO loops around the current statement. A plain DO; ... END; block does
    // not count, so LEAVE inside such a block is accepted only if a real loop encloses it.
    int loop_depth_ = 0;

    // Looking past the end yields the last token, so callers may look ahead without a bounds
    // check.
    const Token& peek(size_t k = 0) const {
        const size_t i = std::min(pos_ + k, t_.size() - 1);
        return t_[i];
    }
    // Does not move beyond the last token; at the end it keeps returning that same one. The
    // reference points into the token list and stays valid while that list is unchanged.
    const Token& next() {
        const Token& tk = t_[pos_];
        if (pos_ + 1 < t_.size()) ++pos_;
        return tk;
    }
    bool is_op(const char* op, size_t k = 0) const { return peek(k).kind == Tok::Op && peek(k).text == op; }
    // Keywords are ordinary Name tokens compared without regard to case, so w must be given in
    // capitals. No word is reserved by the lexer; the context decides.
    bool is_word(const char* w, size_t k = 0) const {
        return peek(k).kind == Tok::Name && SymbolTable::upper(peek(k).text) == w;
    }
    // Blames the current token, so it has to be called before that token is consumed. Where the
    // fault belongs to an earlier name, the code throws SyntaxError with that name's position.
    [[noreturn]] void fail(const std::string& msg) const {
        const Token& tk = peek();
        std::string where = tk.kind == Tok::End ? "the end of the statements" : "\"" + display(tk) + "\"";
        throw SyntaxError{msg + " at " + where, tk.line, tk.column};
    }
    static std::string display(const Token& tk) {
        if (tk.kind == Tok::String) return "'" + tk.text + "'";
        return tk.text;
    }
    void expect_op(const char* op) {
        if (!is_op(op)) fail(std::string("expected \"") + op + "\"");
        next();
    }
    void expect_word(const char* w) {
        if (!is_word(w)) fail(std::string("expected ") + w);
        next();
    }
    // Every enter needs a leave on the normal path. A throw skips the leave calls, and recover
    // makes up for that by clearing the counters.
    void enter() {
        if (++depth_ > kMaxNesting) fail("the statements are nested too deeply");
    }
    void leave() { --depth_; }

    // Skip to just after the next ';' (at least one token).
    void recover(size_t start) {
        // Guarantees progress: a statement can fail on its first token without consuming it, and
        // without this step run could meet the same token and the same error forever.
        if (pos_ == start) next();
        while (peek().kind != Tok::End && !is_op(";")) next();
        if (is_op(";")) next();
        // The exception unwound past the leave calls and loop decrements, so both counters are
        // stale. run works at top level, where zero is the right value for each.
        depth_ = 0;
        loop_depth_ = 0;
    }

    // ------------------------------------------------------------ statements

    // Parses one statement into s; returns false for statements that produce nothing.
    bool statement(Stmt& s) {
        const Token& first = peek();
        s.line = first.line;
        if (is_op(";")) {
            next();
            return false;
        }
        if (is_op("*")) {  // comment statement
            while (peek().kind != Tok::End && !is_op(";")) next();
            if (is_op(";")) next();
            return false;
        }
        if (first.kind != Tok::Name) fail("a statement cannot start with \"" + display(first) + "\"");
        const std::string word = SymbolTable::upper(first.text);
        // One token of lookahead separates assignments from keyword statements, so \"length = 5;\"
        // assigns to a variable called length. A parenthesis counts only after the name of a known
        // array, so an array must be declared before x(1) = 2 is accepted.
        const bool assign_follows = is_op("=", 1) || is_op("[", 1) || is_op("{", 1) ||
                                    (is_op("(", 1) && st_.find_array(first.text) >= 0);
        // These four words are keywords even when an assignment seems to follow, so \"if = 3;\"
        // goes to if_statement. Other words reach this branch only when no assignment follows.
        if (!assign_follows || word == "DO" || word == "IF" || word == "SELECT" || word == "WHEN") {
            if (word == "IF") return if_statement(s);
            if (word == "DO") return do_statement(s);
            if (word == "SELECT") return select_statement(s);
            if (word == "ARRAY") return array_statement();
            if (word == "RETAIN") return retain_statement();
            if (word == "LENGTH") return length_statement();
            if (word == "RUN") {
                next();
                expect_op(";");
                return false;
            }
            if (word == "LEAVE" || word == "CONTINUE") {
                if (loop_depth_ == 0) fail("the " + word + " statement is outside a DO loop");
                next();
                expect_op(";");
                s.kind = word == "LEAVE" ? StmtKind::Leave : StmtKind::Continue;
                return true;
            }
            // The three words give the same statement kind, so later stages cannot tell them
            // apart.
            if (word == "STOP" || word == "RETURN" || word == "DELETE") {
                next();
                expect_op(";");
                s.kind = StmtKind::Stop;
                return true;
            }
            if (word == "END") fail("END without a matching DO or SELECT");
            if (word == "ELSE") fail("ELSE without a matching IF-THEN");
            if (word == "WHEN" || word == "OTHERWISE") fail(word + " without a matching SELECT");
            if (word == "FILE" || word == "INFILE" || word == "CALL" || word == "PUT" ||
                word == "ABORT" || word == "INPUT" || word == "SET" || word == "OUTPUT")
                fail("the " + word + " statement is not allowed in programming statements");
            if (!assign_follows) fail("statement not recognized: " + first.text);
        }
        return assignment(s);
    }

    // Handles both targets, array element and plain variable. The statement is read through its
    // semicolon before types are checked, which is why a mismatch is reported at the saved name
    // and not at the current token.
    bool assignment(Stmt& s) {
        const Token name = next();
        s.kind = StmtKind::Assign;
        const int arr = st_.find_array(name.text);
        if (arr >= 0) {
            const char* close = open_subscript();
            enter();
            ExprPtr idx = expr();
            leave();
            expect_op(close);
            require(idx, Type::Num, "an array subscript");
            s.target_array = arr;
            s.index = std::move(idx);
            expect_op("=");
            s.value = expr();
            expect_op(";");
            const Array& a = st_.array(arr);
            if (a.type != s.value->type) type_mismatch(name);
            // The subscript is not evaluated here, so any element may be the one written and all
            // of them are flagged.
            for (int e : a.elems) st_[e].flags |= kFlagAssigned;
            return true;
        }
        if (is_op("[") || is_op("{")) fail("\"" + name.text + "\" is not an array");
        expect_op("=");
        ExprPtr value = expr();
        expect_op(";");
        int sym = st_.find(name.text);
        // The value is parsed before the target is looked up, so a new variable can take its type
        // and length from it: name = 'abc' creates a text variable of length 3. In y = y + 1 with
        // y unknown, reading the right side has already created y as numeric.
        if (sym < 0) sym = new_symbol(name.text, value->type, value->length);
        // Still needed for a new name, since new_symbol may find an input variable whose type
        // differs from the value's.
        if (st_[sym].type != value->type) type_mismatch(name);
        st_[sym].flags |= kFlagAssigned;
        s.target = sym;
        s.value = std::move(value);
        return true;
    }

    [[noreturn]] void type_mismatch(const Token& name) {
        throw SyntaxError{"the value assigned to " + name.text + " has the wrong type (character versus numeric)",
                          name.line, name.column};
    }

    // Returns the closer that matches the opener it consumed, so the caller can insist on the same
    // kind of bracket: x[1} is refused.
    const char* open_subscript() {
        if (is_op("[")) { next(); return "]"; }
        if (is_op("{")) { next(); return "}"; }
        if (is_op("(")) { next(); return ")"; }
        fail("expected an array subscript");
    }

    // Callers first make sure the name is not in the table. An input variable found by the
    // resolver brings its own type and length, which win over the requested ones, so callers that
    // depend on a type check it afterwards. Otherwise text gets at least length 1, and a number
    // gets 8 whatever length was asked for.
    int new_symbol(const std::string& name, Type type, int length) {
        InputVar in;
        if (ctx_.resolver && ctx_.resolver(name, in)) {
            const int sym = st_.add(name, in.type, in.length);
            st_[sym].dataset_var = in.number;
            return sym;
        }
        return st_.add(name, type, type == Type::Char ? std::max(1, length) : 8);
    }

    void body_until_end(std::vector<Stmt>& body, const Stmt& owner) {
        for (;;) {
            if (peek().kind == Tok::End)
                throw SyntaxError{"DO block without END (the DO is at line " + std::to_string(owner.line) + ")",
                                  owner.line, 1};
            // END closes the block only when a semicolon follows, so \"end = 1;\" inside a block
            // is still an assignment.
            if (is_word("END") && is_op(";", 1)) {
                next();
                next();
                return;
            }
            Stmt inner;
            // Empty statements, comments and declarations return false and leave no trace in the
            // body.
            if (statement(inner)) body.push_back(std::move(inner));
        }
    }

    bool if_statement(Stmt& s) {
        next();
        enter();
        s.kind = StmtKind::If;
        s.cond = expr();
        require(s.cond, Type::Num, "an IF condition");
        expect_word("THEN");
        Stmt then_s;
        // The branch is a single statement, which consumes its own semicolon. \"then;\" gives an
        // empty body.
        if (statement(then_s)) s.body.push_back(std::move(then_s));
        // A nested IF has already looked for its own ELSE by the time control is back here, so
        // ELSE goes with the nearest IF: in \"if a then if b then x=1; else x=2;\" it belongs to
        // b.
        if (is_word("ELSE")) {
            next();
            Stmt else_s;
            if (statement(else_s)) s.else_body.push_back(std::move(else_s));
        }
        leave();
        return true;
    }

    bool do_statement(Stmt& s) {
        next();
        enter();
        if (is_op(";")) {
            next();
            s.kind = StmtKind::Block;
            body_until_end(s.body, s);
        } else if ((is_word("WHILE") || is_word("UNTIL")) && is_op("(", 1)) {
            s.kind = is_word("WHILE") ? StmtKind::DoWhile : StmtKind::DoUntil;
            next();
            // Only the keyword has been consumed; the parentheses are read as part of the
            // expression. The check for \"(\" above leaves a variable called while usable as an
            // index, as in \"do while = 1 to 5\".
            s.cond = expr();
            require(s.cond, Type::Num, "a DO condition");
            expect_op(";");
            // Raised only around the body, where LEAVE and CONTINUE make sense, and lowered again
            // afterwards so that statements behind the loop are outside it.
            ++loop_depth_;
            body_until_end(s.body, s);
            --loop_depth_;
        } else if (peek().kind == Tok::Name && is_op("=", 1)) {
            const Token var = next();
            next();
            s.kind = StmtKind::DoIter;
            s.from = expr();
            expect_word("TO");
            s.to = expr();
            if (is_word("BY")) {
                next();
                s.by = expr();
            } else {
                // Without BY the step is an explicit constant 1, so s.by is set for each DoIter
                // statement.
                s.by = make_num(1.0);
            }
            require(s.from, Type::Num, "a DO start value");
            require(s.to, Type::Num, "a DO stop value");
            require(s.by, Type::Num, "a DO increment");
            if (is_word("WHILE") || is_word("UNTIL")) fail("a DO loop with both TO and WHILE/UNTIL is not supported");
            expect_op(";");
            int sym = st_.find(var.text);
            if (sym < 0) sym = new_symbol(var.text, Type::Num, 8);
            if (st_[sym].type != Type::Num) type_mismatch(var);
            // The index counts as both written and read, even if the body does not mention it.
            st_[sym].flags |= kFlagAssigned | kFlagUsed;
            s.target = sym;
            ++loop_depth_;
            body_until_end(s.body, s);
            --loop_depth_;
        } else {
            fail("expected \";\", WHILE, UNTIL or an index variable after DO");
        }
        leave();
        return true;
    }

    // Has two forms. With a selector, each WHEN value must have the selector's type; without one,
    // each WHEN value is itself a condition and must be numeric. loop_depth_ is untouched, so
    // LEAVE inside a SELECT refers to the loop around it.
    bool select_statement(Stmt& s) {
        next();
        enter();
        s.kind = StmtKind::Select;
        if (is_op("(")) {
            next();
            s.selector = expr();
            expect_op(")");
        }
        expect_op(";");
        for (;;) {
            if (peek().kind == Tok::End) fail("SELECT without END");
            if (is_word("END")) {
                next();
                expect_op(";");
                break;
            }
            if (is_word("WHEN")) {
                next();
                WhenClause w;
                expect_op("(");
                for (;;) {
                    ExprPtr v = expr();
                    if (s.selector) {
                        if (v->type != s.selector->type) fail("WHEN value of the wrong type");
                    } else {
                        require(v, Type::Num, "a WHEN condition");
                    }
                    w.values.push_back(std::move(v));
                    if (is_op(",")) {
                        next();
                        continue;
                    }
                    break;
                }
                expect_op(")");
                Stmt body;
                // A WHEN governs one statement at most; \"when (1);\" leaves its body empty but
                // the clause is still recorded.
                if (statement(body)) w.body.push_back(std::move(body));
                s.whens.push_back(std::move(w));
                continue;
            }
            if (is_word("OTHERWISE")) {
                next();
                // Recorded apart from else_body because \"otherwise;\" has an empty body, which
                // would look the same as having no OTHERWISE at all.
                s.has_otherwise = true;
                Stmt body;
                if (statement(body)) s.else_body.push_back(std::move(body));
                continue;
            }
            fail("expected WHEN, OTHERWISE or END in a SELECT group");
        }
        if (s.whens.empty()) fail("a SELECT group needs at least one WHEN");
        leave();
        return true;
    }

    // Expands "x1-x5" into x1 ... x5.
    std::vector<std::string> name_list(bool stop_at_paren) {
        // Reads names for as long as they follow one another and leaves the first other token
        // unread. The result may be empty, which array_statement and length_statement handle each
        // in its own way.
        std::vector<std::string> names;
        while (peek().kind == Tok::Name) {
            std::string a = next().text;
            // The minus marks a range only when a name follows. In \"retain x -1\" it is left in
            // place, to be read as the sign of the initial value.
            if (is_op("-") && peek(1).kind == Tok::Name) {
                next();
                const std::string b = next().text;
                size_t pa = a.size(), pb = b.size();
                while (pa > 0 && std::isdigit(static_cast<unsigned char>(a[pa - 1]))) --pa;
                while (pb > 0 && std::isdigit(static_cast<unsigned char>(b[pb - 1]))) --pb;
                // pa and pb are where the trailing digits start. A range needs digits on both
                // names and the same prefix apart from case: x1-x5 passes, while x-x5 and x1-y5
                // fail.
                if (pa == a.size() || pb == b.size() || SymbolTable::upper(a.substr(0, pa)) != SymbolTable::upper(b.substr(0, pb)))
                    fail("invalid variable range " + a + "-" + b);
                // Suffixes too long for a number are no range either.
                const auto suffix = [&](const std::string& name, size_t from) {
                    long v = 0;
                    const char* end = name.data() + name.size();
                    const auto r = std::from_chars(name.data() + from, end, v);
                    if (r.ec != std::errc{} || r.ptr != end) fail("invalid variable range " + a + "-" + b);
                    return v;
                };
                const long lo = suffix(a, pa), hi = suffix(b, pb);
                // The limit keeps a short piece of text from expanding into a huge list. Neither
                // end can be negative, so the subtraction does not overflow.
                if (hi < lo || hi - lo > 100000) fail("invalid variable range " + a + "-" + b);
                // The prefix is spelled as in the first name: Ab1-ab3 gives Ab1, Ab2 and Ab3.
                for (long k = lo; k <= hi; ++k) names.push_back(a.substr(0, pa) + std::to_string(k));
            } else {
                names.push_back(a);
            }
            if (stop_at_paren && is_op("(")) break;
        }
        return names;
    }

    // Reads the whole declaration before it touches the symbol table, so a syntax error up to the
    // semicolon creates neither the array nor its variables.
    bool array_statement() {
        next();
        if (peek().kind != Tok::Name) fail("expected an array name");
        const Token name = next();
        if (st_.find_array(name.text) >= 0) fail("the array " + name.text + " is already defined");
        const char* close = open_subscript();
        // -1 stands for \"*\", where the size is taken from the list of variables.
        long dim = -1;
        if (is_op("*")) {
            next();
        } else if (peek().kind == Tok::Number && peek().num >= 1 && peek().num == std::floor(peek().num)) {
            // Checked while the value is still a double, before it is narrowed and before any
            // names are generated.
            if (peek().num > 100000) fail("the array " + name.text + " has too many elements");
            dim = static_cast<long>(next().num);
        } else {
            fail("expected the number of elements of the array");
        }
        expect_op(close);
        Type type = Type::Num;
        int length = 8;
        if (is_op("$")) {
            next();
            type = Type::Char;
            if (peek().kind == Tok::Number) {
                if (peek().num < 1 || peek().num > kMaxTextLength) fail("expected a length");
                length = static_cast<int>(next().num);
            }
        }
        std::vector<std::string> names = name_list(true);
        if (names.empty()) {
            if (dim < 0) fail("an array with \"*\" needs a list of variables");
            // Without a list the elements are named after the array: array a[3] gives a1, a2 and
            // a3.
            for (long k = 1; k <= dim; ++k) names.push_back(name.text + std::to_string(k));
        }
        if (dim >= 0 && static_cast<long>(names.size()) != dim)
            fail("the array " + name.text + " has " + std::to_string(dim) + " elements but " +
                 std::to_string(names.size()) + " variables are listed");
        std::vector<double> inits;
        if (is_op("(")) {
            next();
            while (!is_op(")")) {
                // Commas between the values are optional. At the end of the text signed_constant
                // throws, so a missing \")\" does not leave the loop running.
                inits.push_back(signed_constant());
                if (is_op(",")) next();
            }
            next();
        }
        expect_op(";");
        const int arr = st_.add_array(name.text, type);
        for (size_t k = 0; k < names.size(); ++k) {
            // Existing variables become elements as they are, provided the type agrees; unknown
            // ones are created with the type and length of the declaration.
            int sym = st_.find(names[k]);
            if (sym < 0) sym = new_symbol(names[k], type, length);
            if (st_[sym].type != type) fail("the variable " + names[k] + " of array " + name.text + " has the wrong type");
            // The list may be shorter than the array. With array a[3] (1 2), a1 and a2 get initial
            // values and become retained, while a3 is left as it was.
            if (k < inits.size()) {
                st_[sym].retained = true;
                st_[sym].has_initial = true;
                st_[sym].initial = inits[k];
                *st_.pointer(st_[sym].slot) = inits[k];
            }
            // Added in list order, so the position in elems follows the order of the subscripts.
            st_.array(arr).elems.push_back(sym);
        }
        return false;
    }

    double signed_constant() {
        double sign = 1.0;
        if (is_op("-")) {
            next();
            sign = -1.0;
        } else if (is_op("+")) {
            next();
        }
        if (peek().kind == Tok::Number) return sign * next().num;
        // A sign before a missing value is accepted but has no effect on it.
        if (peek().kind == Tok::Missing) return next().num;
        fail("expected a numeric constant");
    }

    bool retain_statement() {
        next();
        // Names read since the last initial value. A value goes to all of them and then the list
        // is cleared: \"retain a b 0 c 1;\" gives 0 to a and b, and 1 to c. Names left at the end
        // are retained without an initial value.
        std::vector<int> pending;
        while (!is_op(";")) {
            if (peek().kind == Tok::Name) {
                for (const std::string& n : name_list(false)) {
                    int sym = st_.find(n);
                    if (sym < 0) sym = new_symbol(n, Type::Num, 8);
                    st_[sym].retained = true;
                    pending.push_back(sym);
                }
            } else if (peek().kind == Tok::Number || peek().kind == Tok::Missing || is_op("-") || is_op("+")) {
                const double v = signed_constant();
                for (int sym : pending) {
                    if (st_[sym].type != Type::Num) fail("a numeric initial value for a character variable");
                    st_[sym].has_initial = true;
                    st_[sym].initial = v;
                    *st_.pointer(st_[sym].slot) = v;
                }
                pending.clear();
            } else {
                fail("expected variable names or initial values in RETAIN");
            }
        }
        next();
        return false;
    }

    // Takes any number of groups, each made of names, an optional \"$\" and a length, as in
    // \"length a b $ 10 c 8;\".
    bool length_statement() {
        next();
        while (!is_op(";")) {
            std::vector<std::string> names = name_list(false);
            if (names.empty()) fail("expected variable names in LENGTH");
            bool text = false;
            if (is_op("$")) {
                next();
                text = true;
            }
            if (peek().kind != Tok::Number || peek().num < 1 || peek().num > kMaxTextLength) fail("expected a length");
            const int len = static_cast<int>(next().num);
            for (const std::string& n : names) {
                // Nodes already built carry a copy of the length, so it cannot change once a name
                // is known. A name listed twice in the same statement is refused for the same
                // reason.
                if (st_.find(n) >= 0) fail("the length of " + n + " must be set before its first use");
                new_symbol(n, text ? Type::Char : Type::Num, len);
            }
        }
        next();
        return false;
    }

    // ------------------------------------------------------------ expressions

    void require(const ExprPtr& e, Type t, const char* what) {
        if (e->type != t)
            fail(std::string(t == Type::Num ? "a numeric" : "a character") + " value is needed for " + what);
    }

    // Entry point for a full expression, at the loosest level. Parentheses, subscripts and
    // function arguments come back through here, so enter bounds how deep they can nest.
    ExprPtr expr() {
        enter();
        ExprPtr e = or_expr();
        leave();
        return e;
    }

    // One level of left-associative binary operators: each operator written
    // as a symbol or a word, operands of one type.
    struct LevelOp {
        const char* text;
        // True for a keyword, matched without regard to case, and false for an operator symbol,
        // which must match exactly.
        bool word;
        BinOp op;
    };
    template <class Next>
    ExprPtr left_assoc(Next next_level, std::initializer_list<LevelOp> ops, Type type, const char* what) {
        // next_level parses the operands and so binds tighter than this level. Joining each new
        // operand to the result so far makes a - b - c into (a - b) - c.
        ExprPtr a = (this->*next_level)();
        for (;;) {
            const LevelOp* hit = nullptr;
            for (const LevelOp& o : ops)
                if (o.word ? is_word(o.text) : is_op(o.text)) hit = &o;
            if (!hit) return a;
            next();
            ExprPtr b = (this->*next_level)();
            // Types are checked only once an operator has been found. A lone text value thus
            // passes up through the arithmetic and logical levels untouched.
            require(a, type, what);
            require(b, type, what);
            a = make_binary(hit->op, a, b);
        }
    }

    // The methods call one another from loosest to tightest: OR, AND, comparison, \"||\",
    // addition, multiplication, prefix. Hence a or b and c is read as a or (b and c).
    ExprPtr or_expr() {
        return left_assoc(&Parser::and_expr,
                          {{"OR", true, BinOp::Or}, {"|", false, BinOp::Or}, {"!", false, BinOp::Or}}, Type::Num,
                          "OR");
    }

    ExprPtr and_expr() {
        return left_assoc(&Parser::cmp_expr, {{"AND", true, BinOp::And}, {"&", false, BinOp::And}}, Type::Num, "AND");
    }

    // Only looks, and does not consume the token; op is set only when the result is true. Tokens
    // that are neither names nor operators give an empty word, so the string 'eq' is not taken for
    // a comparison.
    bool cmp_op(BinOp& op) {
        const Token& tk = peek();
        std::string w = tk.kind == Tok::Name ? SymbolTable::upper(tk.text) : (tk.kind == Tok::Op ? tk.text : "");
        if (w == "=" || w == "EQ") op = BinOp::Eq;
        else if (w == "^=" || w == "~=" || w == "NE") op = BinOp::Ne;
        else if (w == "<" || w == "LT") op = BinOp::Lt;
        else if (w == "<=" || w == "LE") op = BinOp::Le;
        else if (w == ">" || w == "GT") op = BinOp::Gt;
        else if (w == ">=" || w == "GE") op = BinOp::Ge;
        else return false;
        return true;
    }

    ExprPtr cmp_expr() {
        ExprPtr a = concat_expr();
        for (;;) {
            BinOp op;
            if (cmp_op(op)) {
                next();
                ExprPtr b = concat_expr();
                if (a->type != b->type) fail("a comparison of a character and a numeric value");
                a = make_binary(op, a, b);
            } else if (is_word("IN") && is_op("(", 1)) {
                next();
                next();
                // IN has no node kind of its own. x in (1, 2, 3) becomes ((x = 1) or (x = 2)) or
                // (x = 3), with x as one shared node, and a single value gives just the
                // comparison. An empty list fails in concat_expr.
                ExprPtr any;
                for (;;) {
                    ExprPtr v = concat_expr();
                    if (v->type != a->type) fail("an IN list value of the wrong type");
                    ExprPtr eq = make_binary(BinOp::Eq, a, v);
                    any = any ? make_binary(BinOp::Or, any, eq) : eq;
                    if (is_op(",")) {
                        next();
                        continue;
                    }
                    break;
                }
                expect_op(")");
                a = any;
            } else {
                return a;
            }
        }
    }

    ExprPtr concat_expr() {
        return left_assoc(&Parser::add_expr, {{"||", false, BinOp::Concat}}, Type::Char, "||");
    }

    ExprPtr add_expr() {
        return left_assoc(&Parser::mul_expr, {{"+", false, BinOp::Add}, {"-", false, BinOp::Sub}}, Type::Num,
                          "arithmetic");
    }

    ExprPtr mul_expr() {
        return left_assoc(&Parser::unary_expr, {{"*", false, BinOp::Mul}, {"/", false, BinOp::Div}}, Type::Num,
                          "arithmetic");
    }

    // Prefix operators and "**", "><", "<>" bind tightest and group right to left.
    ExprPtr unary_expr() {
        // Needed here as well as in expr, because a run of prefix operators such as - - - x
        // recurses through this method alone.
        enter();
        ExprPtr r;
        if (is_op("-") || is_op("+")) {
            const bool neg = is_op("-");
            next();
            // The operand includes any power that follows, so the sign is applied last: -2**2 is
            // -(2**2), which is -4.
            ExprPtr a = unary_expr();
            require(a, Type::Num, "a sign");
            r = neg ? make_unary(UnOp::Neg, a) : a;
        } else if (is_word("NOT") || is_op("^") || is_op("~")) {
            next();
            // NOT binds as tightly as a sign, so \"not a = b\" is read as (not a) = b.
            ExprPtr a = unary_expr();
            require(a, Type::Num, "NOT");
            r = make_unary(UnOp::Not, a);
        } else {
            r = primary();
            if (is_op("**") || is_op("><") || is_op("<>")) {
                // In this language \"><\" is the minimum and \"<>\" the maximum; \"<>\" does not
                // mean unequal.
                const BinOp op = is_op("**") ? BinOp::Pow : (is_op("><") ? BinOp::Min : BinOp::Max);
                next();
                // Parsing the right side with this same method groups from the right, so 2**3**2
                // is 2**9, or 512. It also lets the exponent carry a sign, as in 2**-1.
                ExprPtr b = unary_expr();
                require(r, Type::Num, "arithmetic");
                require(b, Type::Num, "arithmetic");
                r = make_binary(op, r, b);
            }
        }
        leave();
        return r;
    }

    ExprPtr primary() {
        const Token& tk = peek();
        switch (tk.kind) {
            case Tok::Number:
            case Tok::Missing: return make_num(next().num);
            case Tok::String: {
                Expr e;
                e.kind = ExprKind::Str;
                e.type = Type::Char;
                e.str = next().text;
                // Text has length 1 at least, so a literal without characters counts as 1, and
                // 'abc' counts as 3.
                e.length = std::max<int>(1, static_cast<int>(e.str.size()));
                return intern(std::move(e));
            }
            case Tok::Op:
                if (is_op("(")) {
                    next();
                    ExprPtr e = expr();
                    expect_op(")");
                    return e;
                }
                fail("expected a value");
            case Tok::Name: return name_expr();
            case Tok::End: fail("expected a value");
        }
        fail("expected a value");
    }

    // Decides by what follows the name: a subscript on a known array, then a function call, then a
    // plain variable. An array therefore hides a function of the same name.
    ExprPtr name_expr() {
        const Token name = next();
        const int arr = st_.find_array(name.text);
        if (arr >= 0 && (is_op("[") || is_op("{") || is_op("("))) {
            const char* close = open_subscript();
            ExprPtr idx = expr();
            expect_op(close);
            require(idx, Type::Num, "an array subscript");
            // As with assignment, the subscript is not evaluated here, so every element is flagged
            // as read.
            for (int e : st_.array(arr).elems) st_[e].flags |= kFlagUsed;
            return make_elem(st_, arr, idx);
        }
        if (is_op("(")) {
            const FnInfo* f = find_function(SymbolTable::upper(name.text));
            if (!f) throw SyntaxError{"unknown function " + name.text, name.line, name.column};
            next();
            std::vector<ExprPtr> args;
            if (!is_op(")")) {
                for (;;) {
                    args.push_back(expr());
                    if (is_op(",")) {
                        next();
                        continue;
                    }
                    break;
                }
            }
            expect_op(")");
            const int n = static_cast<int>(args.size());
            // A negative max_args means that there is no upper limit.
            if (n < f->min_args || (f->max_args >= 0 && n > f->max_args))
                throw SyntaxError{"wrong number of arguments for function " + std::string(f->name), name.line,
                                  name.column};
            for (int k = 0; k < n; ++k) {
                // A text function takes text in all its arguments, except Substr, where only the
                // first is text and the position and count are numbers.
                const bool text = f->text_args && (f->id != Fn::Substr || k == 0);
                if (f->id == Fn::Missing) continue;  // either type
                if (args[k]->type != (text ? Type::Char : Type::Num))
                    throw SyntaxError{"argument " + std::to_string(k + 1) + " of function " + std::string(f->name) +
                                          " has the wrong type",
                                      name.line, name.column};
            }
            if (f->id == Fn::Min || f->id == Fn::Max) {  // n-ary into nested pairs
                const BinOp op = f->id == Fn::Min ? BinOp::Min : BinOp::Max;
                ExprPtr acc = args[0];
                // min(a, b, c) becomes min(min(a, b), c), built from the same nodes as the \"><\"
                // operator, so min(a, b) and a >< b are one expression. A single argument is
                // returned as it is.
                for (int k = 1; k < n; ++k) acc = make_binary(op, acc, args[k]);
                return acc;
            }
            return make_call(static_cast<int>(f->id), std::move(args));
        }
        if (is_op("[") || is_op("{")) throw SyntaxError{"\"" + name.text + "\" is not an array", name.line, name.column};
        int sym = st_.find(name.text);
        // Reading an unknown name creates it, as an input variable if the resolver knows it and
        // otherwise as a number. That settles its type, so a later text assignment to such a
        // numeric variable is refused.
        if (sym < 0) sym = new_symbol(name.text, Type::Num, 8);
        st_[sym].flags |= kFlagUsed;
        return make_var(st_, sym);
    }
};

}  // namespace

// Appends to out and to ctx.errors without clearing either. Statements that parsed well are
// delivered even when others failed, so the caller has to look at ctx.errors. Symbols stay in the
// context, so a later call with the same context knows them.
void parse_statements(const std::vector<Token>& tokens, ParseContext& ctx, std::vector<Stmt>& out) {
    Parser p(tokens, ctx);
    p.run(out);
}

}  // namespace host::prog
