// A compiled program of programming statements: text in, symbols, symbolic
// derivatives, bytecode and runs out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/prog/prog_derive.h"
#include "host/prog/prog_parser.h"
#include "host/prog/prog_symbols.h"
#include "host/prog/prog_vm.h"

namespace host::prog {

inline constexpr size_t kMaxProgramBytes = 16u << 20;

class Program {
public:
    explicit Program(InputResolver resolver = {});

    // Appends statement text; compile() parses everything appended since the last call.
    void add_text(std::string_view text, int first_line = 1);
    // Returns the number of new errors; they are appended to errors().
    int compile();
    const std::vector<CompileError>& errors() const { return errors_; }

    int find(std::string_view name) const { return st_.find(name); }
    Symbol& symbol(int i) { return st_[i]; }
    const Symbol& symbol(int i) const { return st_[i]; }
    int symbol_count() const { return st_.size(); }
    double* value(int sym) { return st_.pointer(st_[sym].slot); }
    std::string text_value(int sym) const { return st_.text(st_[sym].slot); }
    const std::string& text_ref(int sym) const { return st_.text(st_[sym].slot); }
    void set_text_value(int sym, std::string v) { st_.text(st_[sym].slot) = std::move(v); }

    // A numeric variable whose value lives in the caller's storage (created
    // when absent). Returns the symbol, or -1 when the name is a character variable.
    int declare(std::string_view name, double* storage);
    // A numeric variable of the program's own (created when absent).
    int declare_own(std::string_view name);

    int find_array(std::string_view name) const { return st_.find_array(name); }
    int declare_array(std::string_view name, Type type = Type::Num);
    void add_to_array(int array, int sym) { st_.array(array).elems.push_back(sym); }
    const Array& array(int i) const { return st_.array(i); }

    // Adds derivative statements of `of` with respect to `wrt` (row-major entries).
    DerivativeResult derive(const std::vector<int>& of, const std::vector<int>& wrt);

    // Runs the statements once: returns 0, 1 (invalid operations gave missing
    // values) or 3 (fatal). Every run adds 1 to _N_.
    int run();
    const RunState& last_run() const { return run_state_; }
    // Sets _N_ to 0 and retained variables to their initial values.
    void reset();

    // Data and control dependencies, transitively.
    bool depends_on(int sym, int other) const;
    std::vector<int> dependencies(int sym) const;

    // Listing of the compiled statements (derivative statements included).
    std::string listing() const;
    // Listing of the statements that compute the given derivative symbols.
    std::string derivative_listing(const std::vector<int>& entries) const;
    std::string expr_text(const ExprPtr& e) const;

    int n_symbol() const { return n_sym_; }
    const std::vector<Stmt>& statements() const { return stmts_; }

private:
    SymbolTable st_;
    InputResolver resolver_;
    Differentiator diff_;
    std::vector<Stmt> stmts_;
    std::vector<CompileError> errors_;
    std::string pending_;
    int pending_line_ = 1;
    size_t total_bytes_ = 0;
    Code code_;
    bool code_ready_ = false;
    RunState run_state_;
    int n_sym_ = -1;
    mutable std::vector<std::vector<int>> deps_;
    mutable bool deps_ready_ = false;

    void prepare();
    void build_deps() const;
    void list_block(const std::vector<Stmt>& body, int indent, std::string& out) const;
};

}  // namespace host::prog
