// The bytecode interpreter.
#include "host/prog/prog_vm.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "host/prog/prog_functions.h"
#include "host/prog/prog_value.h"

namespace host::prog {
namespace {

void invalid(RunState& rs, const Instr& in, const char* what) {
    if (rs.errors++ == 0) rs.first_error = std::string(what) + " at line " + std::to_string(in.line);
}

void fatal(RunState& rs, const Instr& in, const std::string& what) {
    rs.fatal = true;
    if (rs.first_error.empty() || rs.errors == 0)
        rs.first_error = what + " at line " + std::to_string(in.line);
    ++rs.errors;
}

// Result of an arithmetic operation: missing operands give the ordinary
// missing value quietly; a non-finite result from numbers is an invalid operation.
inline double arith(double r, double a, double b, RunState& rs, const Instr& in, const char* what) {
    if (std::isfinite(r)) [[likely]]
        return r;
    if (std::isnan(a) || std::isnan(b)) return missing_value();
    invalid(rs, in, what);
    return missing_value();
}

bool cmp_holds(BinOp op, int c) {
    switch (op) {
        case BinOp::Eq: return c == 0;
        case BinOp::Ne: return c != 0;
        case BinOp::Lt: return c < 0;
        case BinOp::Le: return c <= 0;
        case BinOp::Gt: return c > 0;
        case BinOp::Ge: return c >= 0;
        default: return false;
    }
}

std::string rtrim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

long element(double v, size_t n) {
    if (std::isnan(v)) return -1;
    const double k = std::trunc(v);
    if (k < 1 || k > static_cast<double>(n)) return -1;
    return static_cast<long>(k) - 1;
}

}  // namespace

int run_code(const Code& code, SymbolTable& st, RunState& rs) {
    double* const* P = st.pointers();
    const double miss = missing_value();
    for (int s : code.reset_slots) *P[s] = miss;
    for (int t : code.reset_texts) st.text(t).clear();

    const Instr* ins = code.instrs.data();
    long iterations = 0;
    size_t pc = 0;
    for (;;) {
        const Instr& in = ins[pc++];
        switch (in.op) {
            case Op::Mov: *P[in.d] = *P[in.a]; break;
            case Op::Add: {
                const double a = *P[in.a], b = *P[in.b];
                *P[in.d] = arith(a + b, a, b, rs, in, "Arithmetic overflow");
                break;
            }
            case Op::Sub: {
                const double a = *P[in.a], b = *P[in.b];
                *P[in.d] = arith(a - b, a, b, rs, in, "Arithmetic overflow");
                break;
            }
            case Op::Mul: {
                const double a = *P[in.a], b = *P[in.b];
                *P[in.d] = arith(a * b, a, b, rs, in, "Arithmetic overflow");
                break;
            }
            case Op::Div: {
                const double a = *P[in.a], b = *P[in.b];
                if (b == 0.0 && !std::isnan(a)) {
                    invalid(rs, in, "Division by zero");
                    *P[in.d] = miss;
                } else {
                    *P[in.d] = arith(a / b, a, b, rs, in, "Arithmetic overflow");
                }
                break;
            }
            case Op::Pow: {
                const double a = *P[in.a], b = *P[in.b];
                *P[in.d] = arith(std::pow(a, b), a, b, rs, in, "Invalid argument to the power operator");
                break;
            }
            case Op::Min:
            case Op::Max: {
                const double a = *P[in.a], b = *P[in.b];
                double r;
                if (std::isnan(a)) r = std::isnan(b) ? miss : b;
                else if (std::isnan(b)) r = a;
                else r = in.op == Op::Min ? std::min(a, b) : std::max(a, b);
                *P[in.d] = r;
                break;
            }
            case Op::Neg: {
                const double a = *P[in.a];
                *P[in.d] = std::isnan(a) ? miss : -a;
                break;
            }
            case Op::Not: *P[in.d] = truth(*P[in.a]) ? 0.0 : 1.0; break;
            case Op::Eq: *P[in.d] = compare_numbers(*P[in.a], *P[in.b]) == 0; break;
            case Op::Ne: *P[in.d] = compare_numbers(*P[in.a], *P[in.b]) != 0; break;
            case Op::Lt: *P[in.d] = compare_numbers(*P[in.a], *P[in.b]) < 0; break;
            case Op::Le: *P[in.d] = compare_numbers(*P[in.a], *P[in.b]) <= 0; break;
            case Op::Gt: *P[in.d] = compare_numbers(*P[in.a], *P[in.b]) > 0; break;
            case Op::Ge: *P[in.d] = compare_numbers(*P[in.a], *P[in.b]) >= 0; break;
            case Op::And: *P[in.d] = truth(*P[in.a]) && truth(*P[in.b]); break;
            case Op::Or: *P[in.d] = truth(*P[in.a]) || truth(*P[in.b]); break;
            case Op::Fn1: {
                const double a = *P[in.a];
                if (std::isnan(a)) {
                    *P[in.d] = miss;
                    break;
                }
                const double r = eval_fn1(static_cast<Fn>(in.fn), a);
                if (std::isfinite(r)) [[likely]] {
                    *P[in.d] = r;
                } else {
                    invalid(rs, in, "Invalid argument to a function");
                    *P[in.d] = miss;
                }
                break;
            }
            case Op::Fn2: {
                const double a = *P[in.a], b = *P[in.b];
                if (std::isnan(a) || std::isnan(b)) {
                    *P[in.d] = miss;
                    break;
                }
                const double r = eval_fn2(static_cast<Fn>(in.fn), a, b);
                if (std::isfinite(r)) {
                    *P[in.d] = r;
                } else {
                    invalid(rs, in, "Invalid argument to a function");
                    *P[in.d] = miss;
                }
                break;
            }
            case Op::Sel: {
                const double a = *P[in.a], b = *P[in.b];
                bool first;
                if (std::isnan(a)) first = false;
                else if (std::isnan(b)) first = true;
                else first = in.fn == 0 ? a <= b : a >= b;
                *P[in.d] = first ? *P[in.c] : *P[in.e];
                break;
            }
            case Op::IsMiss: *P[in.d] = std::isnan(*P[in.a]) ? 1.0 : 0.0; break;
            case Op::LoadElem:
            case Op::StoreElem: {
                const auto& arr = code.arrays[static_cast<size_t>(in.op == Op::LoadElem ? in.b : in.c)];
                const long k = element(*P[in.a], arr.size());
                if (k < 0) {
                    fatal(rs, in, "Array subscript out of range");
                    return 3;
                }
                if (in.op == Op::LoadElem) *P[in.d] = *P[arr[static_cast<size_t>(k)]];
                else *P[arr[static_cast<size_t>(k)]] = *P[in.b];
                break;
            }
            case Op::Jmp: pc = static_cast<size_t>(in.d); break;
            case Op::Jf:
                if (!truth(*P[in.a])) pc = static_cast<size_t>(in.d);
                break;
            case Op::LoopTest: {
                const double i = *P[in.a], to = *P[in.b], by = *P[in.c];
                if (std::isnan(i) || std::isnan(to) || std::isnan(by) || by == 0.0) {
                    fatal(rs, in, "Invalid DO loop control information");
                    return 3;
                }
                *P[in.d] = by > 0 ? (i <= to) : (i >= to);
                break;
            }
            case Op::BackJmp:
                if (++iterations > kMaxLoopIterations) {
                    fatal(rs, in, "A DO loop ran more than 100000000 times");
                    return 3;
                }
                pc = static_cast<size_t>(in.d);
                break;
            case Op::NoMatch: invalid(rs, in, "No WHEN clause of a SELECT group matched and there is no OTHERWISE"); break;
            case Op::Stop: return rs.errors > 0 ? 1 : 0;
            case Op::TMov: {
                std::string v = st.text(in.a);
                if (in.c > 0) v.resize(static_cast<size_t>(in.c), ' ');
                st.text(in.d) = std::move(v);
                break;
            }
            case Op::TCat: st.text(in.d) = st.text(in.a) + st.text(in.b); break;
            case Op::TUp: {
                std::string v = st.text(in.a);
                for (char& ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                st.text(in.d) = std::move(v);
                break;
            }
            case Op::TLeft: {
                const std::string& v = st.text(in.a);
                const size_t k = v.find_first_not_of(' ');
                st.text(in.d) = k == std::string::npos ? std::string(v.size(), ' ') : v.substr(k) + std::string(k, ' ');
                break;
            }
            case Op::TTrim: st.text(in.d) = rtrim(st.text(in.a)); break;
            case Op::TSub: {
                const std::string v = st.text(in.a);
                const double pos = *P[in.b];
                const double len = in.c >= 0 ? *P[in.c] : -1.0;
                if (std::isnan(pos) || pos < 1 || pos > static_cast<double>(v.size()) + 1 ||
                    (in.c >= 0 && (std::isnan(len) || len < 0))) {
                    invalid(rs, in, "Invalid argument to function SUBSTR");
                    st.text(in.d).clear();
                    break;
                }
                const size_t p = static_cast<size_t>(pos) - 1;
                std::string r = in.c >= 0 ? v.substr(p, static_cast<size_t>(len)) : v.substr(p);
                if (in.c >= 0 && r.size() < static_cast<size_t>(len)) r.resize(static_cast<size_t>(len), ' ');
                st.text(in.d) = std::move(r);
                break;
            }
            case Op::TCmp:
                *P[in.d] = cmp_holds(static_cast<BinOp>(in.fn), compare_text(st.text(in.a), st.text(in.b))) ? 1.0 : 0.0;
                break;
            case Op::TIsMiss: *P[in.d] = st.text(in.a).find_first_not_of(' ') == std::string::npos ? 1.0 : 0.0; break;
            case Op::TLoadElem:
            case Op::TStoreElem: {
                const auto& arr = code.arrays[static_cast<size_t>(in.op == Op::TLoadElem ? in.b : in.c)];
                const long k = element(*P[in.a], arr.size());
                if (k < 0) {
                    fatal(rs, in, "Array subscript out of range");
                    return 3;
                }
                if (in.op == Op::TLoadElem) st.text(in.d) = st.text(arr[static_cast<size_t>(k)]);
                else st.text(arr[static_cast<size_t>(k)]) = st.text(in.b);
                break;
            }
        }
    }
}

}  // namespace host::prog
