// The bytecode interpreter.
#include "host/prog/prog_vm.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "host/prog/prog_functions.h"
#include "host/prog/prog_value.h"

namespace host::prog {
namespace {

// Records an error that does not stop the run. Each one is counted, but only the first leaves its
// text.
void invalid(RunState& rs, const Instr& in, const char* what) {
    if (rs.errors++ == 0)
        rs.first_error = std::string(what) + " at line " + std::to_string(in.line);
}

// Marks the run as stopped, but the interpreter must still return by itself. An earlier invalid
// operation keeps its place as first error, which is why the count is raised only after the test.
void fatal(RunState& rs, const Instr& in, const std::string& what) {
    rs.fatal = true;
    if (rs.first_error.empty() || rs.errors == 0)
        rs.first_error = what + " at line " + std::to_string(in.line);
    ++rs.errors;
}

// Result of an arithmetic operation: missing operands give the ordinary
// missing value quietly; a non-finite result from numbers is an invalid operation.
inline double arith(double r, double a, double b, RunState& rs, const Instr& in, const char* what) {
    // Testing the result first keeps the usual case to one check. 1e308 * 10 is infinite from two
    // numbers, so it is counted as invalid and becomes missing.
    if (std::isfinite(r)) [[likely]]
        return r;
    if (std::isnan(a) || std::isnan(b)) return missing_value();
    invalid(rs, in, what);
    return missing_value();
}

bool cmp_holds(BinOp op, int c) {
    switch (op) {
        case BinOp::Eq:
            return c == 0;
        case BinOp::Ne:
            return c != 0;
        case BinOp::Lt:
            return c < 0;
        case BinOp::Le:
            return c <= 0;
        case BinOp::Gt:
            return c > 0;
        case BinOp::Ge:
            return c >= 0;
        default:
            return false;
    }
}

std::string rtrim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Turns a 1-based subscript into a 0-based index, dropping the fraction: 2.9 gives index 1.
// Missing, below 1 or past the end gives -1. The range is tested on the double because converting
// an out-of-range value to an integer is undefined.
long element(double v, size_t n) {
    if (std::isnan(v)) return -1;
    const double k = std::trunc(v);
    if (k < 1 || k > static_cast<double>(n)) return -1;
    return static_cast<long>(k) - 1;
}

// Text operations that need text variables of their own (kept out of the
// interpreter's scope, which jumps by address).
void text_move(const Instr& in, SymbolTable& st) {
    std::string v = st.text(in.a);
    // A positive c is the target's length, so the text is padded or cut: "abc" becomes "abc  " for
    // 5 and "ab" for 2. Zero keeps the length as it is.
    if (in.c > 0) v.resize(static_cast<size_t>(in.c), ' ');
    st.text(in.d) = std::move(v);
}

void text_upcase(const Instr& in, SymbolTable& st) {
    std::string v = st.text(in.a);
    for (char& ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    st.text(in.d) = std::move(v);
}

void text_substr(const Instr& in, const double* V, SymbolTable& st, RunState& rs) {
    const std::string v = st.text(in.a);
    const double pos = V[in.b];
    // b and c name registers that hold the position and length; a negative c means that no length
    // was given and the rest of the text is taken.
    const double len = in.c >= 0 ? V[in.c] : -1.0;
    // substr throws when it starts past the end, so the position may be at most one past the last
    // character, where the result begins empty. The tests also keep missing and negative values
    // out of the conversions below.
    if (std::isnan(pos) || pos < 1 || pos > static_cast<double>(v.size()) + 1 ||
        (in.c >= 0 && (std::isnan(len) || len < 0))) {
        invalid(rs, in, "Invalid argument to function SUBSTR");
        st.text(in.d).clear();
        return;
    }
    // A length past the longest value a variable can hold pads no further.
    const size_t p = static_cast<size_t>(pos) - 1;
    const size_t n = in.c >= 0 ? static_cast<size_t>(std::min<double>(len, kMaxTextLength)) : 0;
    // With "abcd", position 3 and length 4, substr yields "cd" and the resize pads it to "cd  ",
    // so a given length is always the length of the result.
    std::string r = in.c >= 0 ? v.substr(p, n) : v.substr(p);
    if (in.c >= 0 && r.size() < n) r.resize(n, ' ');
    st.text(in.d) = std::move(r);
}

// The statements run on a register file: the values of the slots the code
// reads are loaded before a run and those it writes stored after it.
int execute(const Code& code, double* V, SymbolTable& st, RunState& rs) {
    const double miss = missing_value();
    // Values that do not carry over between runs start as missing or empty. plan_registers counts
    // these slots as written, so the missing value is stored back even if no statement assigns
    // them.
    for (int s : code.reset_slots) V[s] = miss;
    for (int t : code.reset_texts) st.text(t).clear();

    const Instr* ins = code.instrs.data();
    // One counter serves all loops of the run, so nested and successive loops add up towards the
    // same limit.
    long iterations = 0;
    size_t pc = 0;
    // One indirect jump per operation (each predicted on its own).
    static void* const kTargets[] = {
        &&op_Mov,  &&op_Add,     &&op_Sub,       &&op_Mul,       &&op_Div,      &&op_Pow,
        &&op_Min,  &&op_Max,     &&op_Neg,       &&op_Not,       &&op_Eq,       &&op_Ne,
        &&op_Lt,   &&op_Le,      &&op_Gt,        &&op_Ge,        &&op_And,      &&op_Or,
        &&op_Fn1,  &&op_Fn2,     &&op_Sel,       &&op_IsMiss,    &&op_LoadElem, &&op_StoreElem,
        &&op_Jmp,  &&op_Jf,      &&op_LoopTest,  &&op_BackJmp,   &&op_NoMatch,  &&op_Stop,
        &&op_TMov, &&op_TCat,    &&op_TUp,       &&op_TLeft,     &&op_TTrim,    &&op_TSub,
        &&op_TCmp, &&op_TIsMiss, &&op_TLoadElem, &&op_TStoreElem};
    // The table must list the labels in the order of the Op enum. This catches a missing or extra
    // entry, but not two that are swapped.
    static_assert(sizeof(kTargets) / sizeof(kTargets[0]) == size_t(Op::TStoreElem) + 1);
    const Instr* ip;
// pc already points at the following instruction when an operation runs, so a jump merely
// overwrites it. Nothing checks the end of the code, so each path must reach a Stop or a fatal
// return.
#define OVR_NEXT                     \
    do {                             \
        ip = &ins[pc++];             \
        goto* kTargets[int(ip->op)]; \
    } while (0)
    // clang-format off
    OVR_NEXT;
op_Mov:
    V[ip->d] = V[ip->a];
    OVR_NEXT;
op_Add: {
    const double a = V[ip->a], b = V[ip->b];
    V[ip->d] = arith(a + b, a, b, rs, *ip, "Arithmetic overflow");
    OVR_NEXT;
}
op_Sub: {
    const double a = V[ip->a], b = V[ip->b];
    V[ip->d] = arith(a - b, a, b, rs, *ip, "Arithmetic overflow");
    OVR_NEXT;
}
op_Mul: {
    const double a = V[ip->a], b = V[ip->b];
    V[ip->d] = arith(a * b, a, b, rs, *ip, "Arithmetic overflow");
    OVR_NEXT;
}
op_Div: {
    const double a = V[ip->a], b = V[ip->b];
    // A zero divisor gets its own message. A missing dividend skips this branch and gives missing
    // without an error, even when the divisor is zero.
    if (b == 0.0 && !std::isnan(a)) {
        invalid(rs, *ip, "Division by zero");
        V[ip->d] = miss;
    } else {
        V[ip->d] = arith(a / b, a, b, rs, *ip, "Arithmetic overflow");
    }
    OVR_NEXT;
}
op_Pow: {
    const double a = V[ip->a], b = V[ip->b];
    // Two numbers can still fail here: -8 to the power 0.5 is not a number and 0 to the power -1
    // is infinite, and both count as invalid.
    V[ip->d] = arith(std::pow(a, b), a, b, rs, *ip, "Invalid argument to the power operator");
    OVR_NEXT;
}
op_Min:
op_Max: {
    const double a = V[ip->a], b = V[ip->b];
    double r;
    // A missing operand is passed over instead of spreading: the minimum of missing and 5 is 5.
    // Only two missing operands give missing.
    if (std::isnan(a))
        r = std::isnan(b) ? miss : b;
    else if (std::isnan(b))
        r = a;
    else
        r = ip->op == Op::Min ? std::min(a, b) : std::max(a, b);
    V[ip->d] = r;
    OVR_NEXT;
}
op_Neg: {
    const double a = V[ip->a];
    // Negating a missing value directly would flip its sign bit, and missing_rank would no longer
    // recognise it as a coded one.
    V[ip->d] = std::isnan(a) ? miss : -a;
    OVR_NEXT;
}
op_Not:
    V[ip->d] = truth(V[ip->a]) ? 0.0 : 1.0;
    OVR_NEXT;
op_Eq:
    // Comparisons take missing values without an error: they order below every number, so missing
    // < -5 is 1. The bool is stored as 1.0 or 0.0.
    V[ip->d] = compare_numbers(V[ip->a], V[ip->b]) == 0;
    OVR_NEXT;
op_Ne:
    V[ip->d] = compare_numbers(V[ip->a], V[ip->b]) != 0;
    OVR_NEXT;
op_Lt:
    V[ip->d] = compare_numbers(V[ip->a], V[ip->b]) < 0;
    OVR_NEXT;
op_Le:
    V[ip->d] = compare_numbers(V[ip->a], V[ip->b]) <= 0;
    OVR_NEXT;
op_Gt:
    V[ip->d] = compare_numbers(V[ip->a], V[ip->b]) > 0;
    OVR_NEXT;
op_Ge:
    V[ip->d] = compare_numbers(V[ip->a], V[ip->b]) >= 0;
    OVR_NEXT;
op_And:
    // Both operands are already in registers, so nothing is skipped at this point; a missing
    // operand counts as false.
    V[ip->d] = truth(V[ip->a]) && truth(V[ip->b]);
    OVR_NEXT;
op_Or:
    V[ip->d] = truth(V[ip->a]) || truth(V[ip->b]);
    OVR_NEXT;
op_Fn1: {
    const double a = V[ip->a];
    // A missing argument gives missing quietly and never reaches the function; only a non-finite
    // result from a number counts as an error.
    if (std::isnan(a)) {
        V[ip->d] = miss;
        OVR_NEXT;
    }
    const double r = eval_fn1(static_cast<Fn>(ip->fn), a);
    if (std::isfinite(r)) [[likely]] {
        V[ip->d] = r;
    } else {
        invalid(rs, *ip, "Invalid argument to a function");
        V[ip->d] = miss;
    }
    OVR_NEXT;
}
op_Fn2: {
    const double a = V[ip->a], b = V[ip->b];
    if (std::isnan(a) || std::isnan(b)) {
        V[ip->d] = miss;
        OVR_NEXT;
    }
    const double r = eval_fn2(static_cast<Fn>(ip->fn), a, b);
    if (std::isfinite(r)) {
        V[ip->d] = r;
    } else {
        invalid(rs, *ip, "Invalid argument to a function");
        V[ip->d] = miss;
    }
    OVR_NEXT;
}
op_Sel: {
    const double a = V[ip->a], b = V[ip->b];
    bool first;
    // Chooses between c and e by the rule that op_Min (fn 0) and op_Max use to choose between a
    // and b, with ties going to the first. For fn 0, a = 2 and b = 5 select c; a missing a selects
    // e.
    if (std::isnan(a))
        first = false;
    else if (std::isnan(b))
        first = true;
    else
        first = ip->fn == 0 ? a <= b : a >= b;
    V[ip->d] = first ? V[ip->c] : V[ip->e];
    OVR_NEXT;
}
op_IsMiss:
    V[ip->d] = std::isnan(V[ip->a]) ? 1.0 : 0.0;
    OVR_NEXT;
op_LoadElem:
op_StoreElem: {
    // An array is a list of register slots. Its number sits in b for a load but in c for a store,
    // because there b holds the value to store.
    const auto& arr = code.arrays[static_cast<size_t>(ip->op == Op::LoadElem ? ip->b : ip->c)];
    const long k = element(V[ip->a], arr.size());
    if (k < 0) {
        fatal(rs, *ip, "Array subscript out of range");
        return 3;
    }
    if (ip->op == Op::LoadElem)
        V[ip->d] = V[arr[static_cast<size_t>(k)]];
    else
        V[arr[static_cast<size_t>(k)]] = V[ip->b];
    OVR_NEXT;
}
op_Jmp:
    pc = static_cast<size_t>(ip->d);
    OVR_NEXT;
op_Jf:
    if (!truth(V[ip->a])) pc = static_cast<size_t>(ip->d);
    OVR_NEXT;
op_LoopTest: {
    const double i = V[ip->a], to = V[ip->b], by = V[ip->c];
    // A zero step would never reach the limit, and a missing bound cannot be compared, so both
    // stop the run.
    if (std::isnan(i) || std::isnan(to) || std::isnan(by) || by == 0.0) {
        fatal(rs, *ip, "Invalid DO loop control information");
        return 3;
    }
    // The sign of the step sets the direction: from 5 to 1 by -2 the test 5 >= 1 holds. Only the
    // result is stored; the jump is left to another instruction.
    V[ip->d] = by > 0 ? (i <= to) : (i >= to);
    OVR_NEXT;
}
op_BackJmp:
    if (++iterations > kMaxLoopIterations) {
        fatal(rs, *ip, "A DO loop ran more than 100000000 times");
        return 3;
    }
    pc = static_cast<size_t>(ip->d);
    OVR_NEXT;
op_NoMatch:
    // Counted as an invalid operation, after which the run goes on with the next instruction.
    invalid(rs, *ip, "No WHEN clause of a SELECT group matched and there is no OTHERWISE");
    OVR_NEXT;
op_Stop:
    // 0 means no errors and 1 that some operation was invalid; the fatal paths return 3 before
    // getting here.
    return rs.errors > 0 ? 1 : 0;
op_TMov:
    text_move(*ip, st);
    OVR_NEXT;
op_TCat:
    st.text(ip->d) = st.text(ip->a) + st.text(ip->b);
    OVR_NEXT;
op_TUp:
    text_upcase(*ip, st);
    OVR_NEXT;
op_TLeft: {
    const std::string& v = st.text(ip->a);
    const size_t k = v.find_first_not_of(' ');
    // Leading blanks move to the end so that the length stays the same: "  ab" becomes "ab  ".
    st.text(ip->d) =
        k == std::string::npos ? std::string(v.size(), ' ') : v.substr(k) + std::string(k, ' ');
    OVR_NEXT;
}
op_TTrim:
    st.text(ip->d) = rtrim(st.text(ip->a));
    OVR_NEXT;
op_TSub:
    text_substr(*ip, V, st, rs);
    OVR_NEXT;
op_TCmp:
    // The comparison to make is carried in fn as a BinOp. Trailing blanks do not matter, so "ab"
    // equals "ab  ".
    V[ip->d] = cmp_holds(static_cast<BinOp>(ip->fn), compare_text(st.text(ip->a), st.text(ip->b)))
                   ? 1.0
                   : 0.0;
    OVR_NEXT;
op_TIsMiss:
    V[ip->d] = st.text(ip->a).find_first_not_of(' ') == std::string::npos ? 1.0 : 0.0;
    OVR_NEXT;
op_TLoadElem:
op_TStoreElem: {
    // Here the array lists text cells, while the subscript still comes from a numeric register.
    const auto& arr = code.arrays[static_cast<size_t>(ip->op == Op::TLoadElem ? ip->b : ip->c)];
    const long k = element(V[ip->a], arr.size());
    if (k < 0) {
        fatal(rs, *ip, "Array subscript out of range");
        return 3;
    }
    if (ip->op == Op::TLoadElem)
        st.text(ip->d) = st.text(arr[static_cast<size_t>(k)]);
    else
        st.text(arr[static_cast<size_t>(k)]) = st.text(ip->b);
    OVR_NEXT;
}
    // clang-format on
#undef OVR_NEXT
}

}  // namespace

int run_code(const Code& code, SymbolTable& st, RunState& rs) {
    // The registers are shared by every program run on this thread and never shrink, so they hold
    // leftovers. Correct results depend on plan_registers having listed each slot that needs
    // loading.
    thread_local std::vector<double> registers;
    if (registers.size() < size_t(code.slot_count)) registers.resize(size_t(code.slot_count));
    double* const V = registers.data();
    double* const* P = st.pointers();
    for (int s : code.load_slots) V[s] = *P[s];
    const int status = execute(code, V, st, rs);
    // Values are stored back after a fatal stop as well, so assignments made before it remain.
    for (int s : code.store_slots) *P[s] = V[s];
    return status;
}

// Works out which slots run_code must copy in and out, by one pass over the instructions that
// ignores the order in which they run. It must be repeated whenever the code changes, since
// run_code relies on the lists and slot count it sets.
void plan_registers(Code& code, const std::vector<char>& internal, int slot_count) {
    std::vector<char> read(size_t(slot_count), 0), written(size_t(slot_count), 0);
    auto r = [&](int s) { read[size_t(s)] = 1; };
    auto w = [&](int s) { written[size_t(s)] = 1; };
    for (const Instr& in : code.instrs) {
        switch (in.op) {
            case Op::Mov:
            case Op::Neg:
            case Op::Not:
            case Op::Fn1:
            case Op::IsMiss:
                r(in.a);
                w(in.d);
                break;
            case Op::Add:
            case Op::Sub:
            case Op::Mul:
            case Op::Div:
            case Op::Pow:
            case Op::Min:
            case Op::Max:
            case Op::Eq:
            case Op::Ne:
            case Op::Lt:
            case Op::Le:
            case Op::Gt:
            case Op::Ge:
            case Op::And:
            case Op::Or:
            case Op::Fn2:
                r(in.a);
                r(in.b);
                w(in.d);
                break;
            case Op::Sel:
                r(in.a);
                r(in.b);
                r(in.c);
                r(in.e);
                w(in.d);
                break;
            case Op::LoadElem:
                r(in.a);
                w(in.d);
                // The subscript is known only when running, so all elements count as read.
                for (int s : code.arrays[size_t(in.b)]) r(s);
                break;
            case Op::StoreElem:
                r(in.a);
                r(in.b);
                for (int s : code.arrays[size_t(in.c)]) w(s);
                break;
            case Op::Jf:
                r(in.a);
                break;
            case Op::LoopTest:
                r(in.a);
                r(in.b);
                r(in.c);
                w(in.d);
                break;
            case Op::TSub:
                r(in.b);
                if (in.c >= 0) r(in.c);
                break;
            case Op::TCmp:
            case Op::TIsMiss:
                w(in.d);
                break;
            case Op::TLoadElem:
            case Op::TStoreElem:
                r(in.a);
                break;
            default:
                // Operations without numeric registers end here, such as plain jumps and text
                // moves. A new operation that uses registers needs its own case, or its slots
                // would be neither loaded nor stored.
                break;
        }
    }
    for (int s : code.reset_slots) w(s);
    code.load_slots.clear();
    code.store_slots.clear();
    for (int s = 0; s < slot_count; ++s) {
        // `internal` may be shorter than the slot table; slots past its end are treated as visible
        // outside the run.
        const bool own = size_t(s) < internal.size() && internal[size_t(s)];
        if (own) continue;  // written before it is read in every run, read by nobody else
        // A slot written on some paths only keeps its value on the others.
        if (read[size_t(s)] || written[size_t(s)]) code.load_slots.push_back(s);
        if (written[size_t(s)]) code.store_slots.push_back(s);
    }
    code.slot_count = slot_count;
}

}  // namespace host::prog
