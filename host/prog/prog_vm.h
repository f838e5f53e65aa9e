// Bytecode of compiled programming statements and its interpreter. Numeric
// operands are slots of the symbol table's value-pointer table; character
// operands are its text cells.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/prog/prog_ast.h"
#include "host/prog/prog_symbols.h"

namespace host::prog {

enum class Op : uint8_t {
    // numeric: d = a op b
    Mov, Add, Sub, Mul, Div, Pow, Min, Max, Neg, Not,
    Eq, Ne, Lt, Le, Gt, Ge, And, Or,
    Fn1,      // d = f(a)           (fn)
    Fn2,      // d = f(a, b)        (fn)
    Sel,      // d = a is chosen by min (fn 0) or max (fn 1) over a, b ? slot c : slot e
    IsMiss,   // d = missing(a)
    LoadElem, // d = array[fn-th array][a]
    StoreElem,// array[fn-th array][a] = b
    // control
    Jmp,      // goto d
    Jf,       // if !truth(a) goto d
    LoopTest, // d = (c > 0 ? a <= b : a >= b)
    BackJmp,  // goto d, counting iterations
    NoMatch,  // no WHEN clause was selected: an error
    Stop,     // end this run
    // text: d, a, b are text cells
    TMov,     // d = a, padded or cut to length c (c = 0: as is)
    TCat, TUp, TLeft, TTrim,
    TSub,     // d = substr(a, num slot b, num slot c or -1)
    TCmp,     // numeric d = compare(text a, text b) by fn (BinOp)
    TIsMiss,  // numeric d = text a is blank
    TLoadElem, TStoreElem,
};

struct Instr {
    Op op;
    uint8_t fn = 0;
    int32_t d = 0, a = 0, b = 0, c = 0, e = 0;
    int32_t line = 0;
};

struct Code {
    std::vector<Instr> instrs;
    std::vector<int> reset_slots;       // numeric cells set to missing before each run
    std::vector<int> reset_texts;       // text cells set to blanks before each run
    std::vector<std::vector<int>> arrays;  // per array: slots (numeric) or text cells
    // The register file of a run: slots loaded before it and stored after it.
    std::vector<int> load_slots, store_slots;
    int slot_count = 0;
};

struct RunState {
    int errors = 0;         // invalid operations in this run
    bool fatal = false;     // a fatal error stopped the run
    std::string first_error;
};

inline constexpr long kMaxLoopIterations = 100'000'000;

// Runs the code once. Returns the run status: 0 clean, 1 when invalid
// operations gave missing values, 3 for a fatal error.
int run_code(const Code& code, SymbolTable& st, RunState& state);

// Works out which slots a run loads and stores; `internal` marks the cells
// the code alone uses, each written before it is read.
void plan_registers(Code& code, const std::vector<char>& internal, int slot_count);

// Compiles statements into code.
Code generate_code(const std::vector<Stmt>& program, SymbolTable& st);

}  // namespace host::prog
