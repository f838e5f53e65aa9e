// Syntax tree of compiled programming statements. Expressions are immutable
// and shared (derivatives reuse subtrees); statements are values so that the
// differentiator can insert statements into any block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host::prog {

enum class Type : uint8_t { Num, Char };

enum class BinOp : uint8_t {
    Add, Sub, Mul, Div, Pow, Min, Max,  // arithmetic
    Eq, Ne, Lt, Le, Gt, Ge,             // comparison (numbers or text)
    And, Or,                            // logic
    Concat,                             // text
};

enum class UnOp : uint8_t { Neg, Not };

enum class ExprKind : uint8_t { Num, Str, Var, Elem, Unary, Binary, Call };

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

struct Expr {
    ExprKind kind = ExprKind::Num;
    Type type = Type::Num;
    double num = 0.0;          // Num
    std::string str;           // Str
    int sym = -1;              // Var: symbol index; Elem: array index
    int op = 0;                // UnOp, BinOp or function id
    std::vector<ExprPtr> args; // operands; Elem: the subscript
    int length = 0;            // Char: length of the value
};

enum class StmtKind : uint8_t {
    Null, Assign, If, Block, DoIter, DoWhile, DoUntil, Select, Leave, Continue, Stop,
};

struct Stmt;

struct WhenClause {
    std::vector<ExprPtr> values;  // with a selector: values; without: conditions
    std::vector<Stmt> body;       // one statement
};

struct Stmt {
    StmtKind kind = StmtKind::Null;
    int line = 0;
    // Assign: target symbol, or array element (target_array >= 0, subscript in `index`).
    int target = -1;
    int target_array = -1;
    ExprPtr index;
    ExprPtr value;
    // If / DoWhile / DoUntil: cond; DoIter: index variable in target, from/to/by.
    ExprPtr cond, from, to, by;
    std::vector<Stmt> body;       // Block and loops; If: the then-statement
    std::vector<Stmt> else_body;  // If: the else-statement; Select: otherwise
    bool has_otherwise = false;
    ExprPtr selector;             // Select
    std::vector<WhenClause> whens;
    // Assignments that the differentiator has already followed with their
    // derivative statements, by variable of differentiation.
    std::vector<int> derived_wrt;
    bool generated = false;  // inserted by the differentiator
};

}  // namespace host::prog
