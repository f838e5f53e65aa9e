// Parser of programming statements: tokens to statements, creating symbols
// and arrays as names first appear.
#pragma once

#include <string>
#include <vector>

#include "host/prog/prog_ast.h"
#include "host/prog/prog_lexer.h"
#include "host/prog/prog_symbols.h"

namespace host::prog {

struct CompileError {
    std::string message;
    int line = 0;
    int column = 0;
};

inline constexpr int kMaxNesting = 200;  // blocks and parentheses

struct ParseContext {
    SymbolTable& symbols;
    const InputResolver& resolver;
    std::vector<CompileError>& errors;
    // Statements PUT and friends write here when they run; the parser only records them.
    int put_count = 0;
};

// Parses the tokens (ending with Tok::End) and appends the statements to
// `out`. Errors are appended to ctx.errors; parsing resumes at the next ';'.
void parse_statements(const std::vector<Token>& tokens, ParseContext& ctx, std::vector<Stmt>& out);

// Expression builders shared with the differentiator: they fold constants and
// drop neutral operands, so an identically zero derivative folds to 0.
ExprPtr intern(Expr&& e);
ExprPtr make_num(double v);
ExprPtr make_var(const SymbolTable& st, int sym);
ExprPtr make_elem(const SymbolTable& st, int array, ExprPtr index);
ExprPtr make_unary(UnOp op, ExprPtr a);
ExprPtr make_binary(BinOp op, ExprPtr a, ExprPtr b);
ExprPtr make_call(int fn, std::vector<ExprPtr> args);
bool is_const(const ExprPtr& e, double v);

}  // namespace host::prog
