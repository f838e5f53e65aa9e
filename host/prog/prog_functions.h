// The functions of the programming-statement language: their names, argument
// counts and types, numeric evaluation and derivative rules.
#pragma once

#include <string_view>

#include "host/prog/prog_ast.h"

namespace host::prog {

enum class Fn : int {
    Abs, Exp, Log, Log10, Log2, Sqrt, Sin, Cos, Tan, Arsin, Arcos, Atan, Sinh, Cosh, Tanh,
    Floor, Ceil, Int, Round, Mod, Min, Max, Sign, Probnorm, Probit, Lgamma, Gamma, Digamma,
    Trigamma, Polygamma, Dnorm, SelMin, SelMax, Missing, Upcase, Left, Trim, Substr,
    Count
};

struct FnInfo {
    std::string_view name;
    Fn id;
    int min_args;
    int max_args;  // -1: any number
    Type result;
    bool text_args;     // arguments are character (first argument only for substr)
    bool missing_aware; // the function looks at missing arguments itself
};

const FnInfo& fn_info(Fn id);
// The function of that (upper-case) name, or nullptr.
const FnInfo* find_function(std::string_view upper_name);

// Numeric value of a one- or two-argument numeric function at non-missing
// arguments. A result that is NaN or infinite marks an invalid argument.
double eval_fn1(Fn id, double a);
double eval_fn2(Fn id, double a, double b);

}  // namespace host::prog
