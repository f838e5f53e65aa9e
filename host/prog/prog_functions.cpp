/*
 * Holds the table that describes the language's functions and evaluates the numeric ones. A name
 * from the program text becomes a table entry through find_function, fn_info reaches the same
 * entry by id, and eval_fn1 or eval_fn2 then computes a value by switching on that id. The helpers
 * in the unnamed namespace call the shared numeric library or do their own arithmetic, and they
 * report a pole or an argument outside the domain as NaN. Nothing here changes between calls.
 */
#include "host/prog/prog_functions.h"

#include <array>
#include <cmath>
#include <limits>

#include "common/numeric/gamma.h"
#include "common/numeric/normal.h"

namespace host::prog {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInvSqrt2Pi = 0.39894228040143267794;

// fn_info indexes this table by the enum value, so the rows must stand in the order of Fn. A row
// moved without the same change in the enum would hand out another function's argument counts and
// types.
constexpr std::array<FnInfo, static_cast<int>(Fn::Count)> kFunctions = {{
    {"ABS", Fn::Abs, 1, 1, Type::Num, false, false},
    {"EXP", Fn::Exp, 1, 1, Type::Num, false, false},
    {"LOG", Fn::Log, 1, 1, Type::Num, false, false},
    {"LOG10", Fn::Log10, 1, 1, Type::Num, false, false},
    {"LOG2", Fn::Log2, 1, 1, Type::Num, false, false},
    {"SQRT", Fn::Sqrt, 1, 1, Type::Num, false, false},
    {"SIN", Fn::Sin, 1, 1, Type::Num, false, false},
    {"COS", Fn::Cos, 1, 1, Type::Num, false, false},
    {"TAN", Fn::Tan, 1, 1, Type::Num, false, false},
    {"ARSIN", Fn::Arsin, 1, 1, Type::Num, false, false},
    {"ARCOS", Fn::Arcos, 1, 1, Type::Num, false, false},
    {"ATAN", Fn::Atan, 1, 1, Type::Num, false, false},
    {"SINH", Fn::Sinh, 1, 1, Type::Num, false, false},
    {"COSH", Fn::Cosh, 1, 1, Type::Num, false, false},
    {"TANH", Fn::Tanh, 1, 1, Type::Num, false, false},
    {"FLOOR", Fn::Floor, 1, 1, Type::Num, false, false},
    {"CEIL", Fn::Ceil, 1, 1, Type::Num, false, false},
    {"INT", Fn::Int, 1, 1, Type::Num, false, false},
    {"ROUND", Fn::Round, 1, 2, Type::Num, false, false},
    {"MOD", Fn::Mod, 2, 2, Type::Num, false, false},
    {"MIN", Fn::Min, 1, -1, Type::Num, false, true},
    {"MAX", Fn::Max, 1, -1, Type::Num, false, true},
    {"SIGN", Fn::Sign, 1, 1, Type::Num, false, false},
    {"PROBNORM", Fn::Probnorm, 1, 1, Type::Num, false, false},
    {"PROBIT", Fn::Probit, 1, 1, Type::Num, false, false},
    {"LGAMMA", Fn::Lgamma, 1, 1, Type::Num, false, false},
    {"GAMMA", Fn::Gamma, 1, 1, Type::Num, false, false},
    {"DIGAMMA", Fn::Digamma, 1, 1, Type::Num, false, false},
    {"TRIGAMMA", Fn::Trigamma, 1, 1, Type::Num, false, false},
    {"POLYGAMMA", Fn::Polygamma, 2, 2, Type::Num, false, false},
    {"DNORM", Fn::Dnorm, 1, 1, Type::Num, false, false},
    // Derivative selectors of MIN and MAX: (a, b, da, db) -> da when a is chosen, else db.
    {"__SELMIN", Fn::SelMin, 4, 4, Type::Num, false, true},
    {"__SELMAX", Fn::SelMax, 4, 4, Type::Num, false, true},
    {"MISSING", Fn::Missing, 1, 1, Type::Num, false, true},
    {"UPCASE", Fn::Upcase, 1, 1, Type::Char, true, true},
    {"LEFT", Fn::Left, 1, 1, Type::Char, true, true},
    {"TRIM", Fn::Trim, 1, 1, Type::Char, true, true},
    {"SUBSTR", Fn::Substr, 2, 3, Type::Char, true, true},
}};

// Polygamma function of order k >= 1 by upward recurrence and the asymptotic series.
double polygamma(int k, double x) {
    if (k < 0 || k > 20 || std::isnan(x)) return kNaN;
    if (x <= 0 && x == std::floor(x)) return kNaN;  // pole
    double fact = 1.0;  // k!
    for (int i = 2; i <= k; ++i) fact *= i;
    const double sign = (k % 2 == 1) ? 1.0 : -1.0;  // (-1)^(k+1)
    double acc = 0.0;
    // The asymptotic series needs a large x, so x is first raised to at least 20, with each step
    // adding the term that the recurrence splits off. For k = 1 and x = 19 one pass adds 1/361 and
    // leaves x = 20.
    while (x < 20.0) {
        acc += sign * fact / std::pow(x, k + 1);
        x += 1.0;
    }
    // (-1)^(k+1) [ (k-1)!/x^k + k!/(2 x^(k+1)) + sum_j B_2j (2j+k-1)!/((2j)! x^(2j+k)) ]
    static constexpr double kB[] = {1.0 / 6, -1.0 / 30, 1.0 / 42, -1.0 / 30, 5.0 / 66, -691.0 / 2730, 7.0 / 6};
    // (k-1)! comes from k! by division, so k must be at least 1 here; eval_fn2 sends order 0 to
    // digamma.
    const double fact_km1 = fact / k;
    double series = fact_km1 / std::pow(x, k) + fact / (2.0 * std::pow(x, k + 1));
    for (int j = 1; j <= 7; ++j) {
        // (2j+k-1)! / (2j)!
        double ratio = 1.0;
        // Only the factors left after cancelling are multiplied, so neither factorial is formed.
        // With k = 3 and j = 1 they are 3 and 4, giving 12 = 4!/2!; with k = 1 the loop is empty
        // and ratio stays 1.
        for (int m = 2 * j + 1; m <= 2 * j + k - 1; ++m) ratio *= m;
        series += kB[j - 1] * ratio / std::pow(x, 2 * j + k);
    }
    // acc took its sign term by term, while series is still unsigned.
    return acc + sign * series;
}

double digamma(double x) {
    double out = 0;
    return ovr::numeric::digamma(x, &out) == 0 ? out : kNaN;
}

double probnorm(double x) { return ovr::numeric::normal_cdf(x); }

double dnorm(double x) { return kInvSqrt2Pi * std::exp(-0.5 * x * x); }

// The end points 0 and 1 have no finite quantile; a NaN fails both comparisons and also ends as
// NaN.
double probit(double p) { return p > 0.0 && p < 1.0 ? ovr::numeric::normal_quantile(p) : kNaN; }

double lgamma_of(double a) {
    // Zero and the negative integers are poles. Between them the result is the logarithm of the
    // absolute value of gamma, and the sign that lgamma_r reports is dropped.
    if (a <= 0 && a == std::floor(a)) return kNaN;
    if (a > 0) return ovr::numeric::log_gamma(a);
    int sign = 0;
    return lgamma_r(a, &sign);
}

double trigamma(double a) {
    int pole = 0;
    const double v = ovr::numeric::trigamma(a, &pole);
    return pole ? kNaN : v;
}

// Rounds to the nearest multiple of unit, with halves going away from zero: the magnitude is
// rounded and the sign put back. For x = -2.5 and unit 1, floor(2.5 + 0.5) = 3 gives -3; for x =
// 1.3 and unit 0.5, q = 2.6 becomes 3 and the result is 1.5.
double round_to(double x, double unit) {
    if (unit <= 0) return kNaN;
    const double q = x / unit;
    return std::copysign(std::floor(std::fabs(q) + 0.5), q) * unit;
}

}  // namespace

const FnInfo& fn_info(Fn id) { return kFunctions[static_cast<int>(id)]; }

const FnInfo* find_function(std::string_view upper_name) {
    for (const auto& f : kFunctions) {
        // The lexer accepts names that begin with an underscore, so the derivative selectors are
        // filtered out here and stay reachable by id only.
        if (f.name == upper_name && f.name.substr(0, 2) != "__") return &f;
    }
    return nullptr;
}

double eval_fn1(Fn id, double a) {
    switch (id) {
        case Fn::Abs: return std::fabs(a);
        case Fn::Exp: return std::exp(a);
        case Fn::Log: return a > 0 ? std::log(a) : kNaN;
        case Fn::Log10: return a > 0 ? std::log10(a) : kNaN;
        case Fn::Log2: return a > 0 ? std::log2(a) : kNaN;
        case Fn::Sqrt: return a >= 0 ? std::sqrt(a) : kNaN;
        case Fn::Sin: return std::sin(a);
        case Fn::Cos: return std::cos(a);
        case Fn::Tan: return std::tan(a);
        case Fn::Arsin: return std::asin(a);
        case Fn::Arcos: return std::acos(a);
        case Fn::Atan: return std::atan(a);
        case Fn::Sinh: return std::sinh(a);
        case Fn::Cosh: return std::cosh(a);
        case Fn::Tanh: return std::tanh(a);
        case Fn::Floor: return std::floor(a);
        case Fn::Ceil: return std::ceil(a);
        // Truncation goes toward zero, so INT(-2.7) is -2 where FLOOR gives -3.
        case Fn::Int: return std::trunc(a);
        case Fn::Round: return round_to(a, 1.0);
        case Fn::Sign: return a > 0 ? 1.0 : (a < 0 ? -1.0 : 0.0);
        case Fn::Probnorm: return probnorm(a);
        case Fn::Probit: return probit(a);
        case Fn::Lgamma: return lgamma_of(a);
        case Fn::Gamma: return (a <= 0 && a == std::floor(a)) ? kNaN : std::tgamma(a);
        case Fn::Digamma: return digamma(a);
        case Fn::Trigamma: return trigamma(a);
        case Fn::Dnorm: return dnorm(a);
        // Functions with other argument counts, and those on text, have no case here and yield
        // NaN.
        default: return kNaN;
    }
}

double eval_fn2(Fn id, double a, double b) {
    switch (id) {
        case Fn::Round: return round_to(a, b);
        // fmod keeps the sign of the dividend: MOD(-7, 3) is -1.
        case Fn::Mod: return b != 0 ? std::fmod(a, b) : kNaN;
        case Fn::Polygamma: {
            // The order must be a whole number; a NaN order also fails this test.
            if (a != std::floor(a)) return kNaN;
            return a == 0 ? digamma(b) : polygamma(static_cast<int>(a), b);
        }
        default: return kNaN;
    }
}

}  // namespace host::prog
