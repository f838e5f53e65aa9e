// Cost of one run of the generated binomial-logit and Poisson-log programs with
// derivatives of orders 1 to 3 of the mean and the log likelihood, against the
// same formulas written directly in C++.
#include <benchmark/benchmark.h>

#include <cmath>

#include "host/prog/program.h"

using host::prog::Program;

namespace {

// Times one evaluation of a compiled program text against the same formulas in plain C++. setup
// binds the program's variables to the fields of a Cells, compiles a text and requests the
// derivatives, all before the timed loop. That loop writes a new linear predictor into the bound
// cell and calls run, so the Cells must outlive the Program.
struct Cells {
    double y = 3, w = 1, f = 1, t = 10, remlfac = 1, calcmu = 1, linp = 0.3, phi = 1;
};

// Both forms of _MU_ are equal, but each takes exp of a number that is not positive, so a large
// _LINP_ of either sign cannot overflow.
const char* kBinomialLogit =
    "if (_CALCMU_) then do; if (_LINP_ > 0) then _MU_ = 1/(1+exp(-_LINP_)); "
    "else _MU_=exp(_LINP_)/(1+exp(_LINP_)); end;"
    "if (_MU_=.) or (_LINP_=.) then _LOGL_ = .; else do;"
    "__r__ = __Y__; __m__ = __T__ -__r__;if (__r__<0) or (__m__<0) then _LOGL_ = -1e20;"
    "else if (_MU_ < 1e-13) or ((1-_MU_) <1e-13) then _LOGL_ = -1e20;"
    "else do; _LOGL_ =  __F__ * __W__ * (__r__*log(_MU_) + __m__*log(1-_MU_));end; end;";

const char* kPoissonLog =
    "if (_CALCMU_) then _MU_ = exp(_LINP_);"
    "if (_MU_=.) or (_LINP_=.) then _LOGL_ = .; else do;"
    "if (_MU_ < 1e-13) or (_MU_ > 1.3407807929942596e+154) then _LOGL_ = -1e20;"
    "else _LOGL_ = __F__ * __W__ * (__Y__*log(_MU_) - _MU_); end;";

void setup(Program& p, Cells& c, const char* text) {
    p.declare("__Y__", &c.y);
    p.declare("__W__", &c.w);
    p.declare("__F__", &c.f);
    p.declare("__T__", &c.t);
    p.declare("_CALCMU_", &c.calcmu);
    p.declare("_LINP_", &c.linp);
    p.declare("_PHI_", &c.phi);
    p.add_text(text);
    p.compile();
    const std::vector<int> wrt = {p.find("_LINP_"), p.find("_PHI_")};
    // _MU_ and _LOGL_ have no cell and come from the program text, so they are looked up after
    // add_text and compile. Each derive call takes the entries of the one before, raising the
    // order by one.
    auto m1 = p.derive({p.find("_MU_")}, wrt);
    auto m2 = p.derive(m1.entries, wrt);
    p.derive(m2.entries, wrt);
    auto l1 = p.derive({p.find("_LOGL_")}, wrt);
    auto l2 = p.derive(l1.entries, wrt);
    p.derive(l2.entries, wrt);
}

void BM_Program(benchmark::State& state, const char* text) {
    Cells c;
    Program p;
    setup(p, c, text);
    double x = 0;
    for (auto _ : state) {
        // A step of 1e-9 changes the input on each run yet keeps it near 0.3.
        c.linp = 0.3 + 1e-9 * (x += 1);
        benchmark::DoNotOptimize(p.run());
    }
}

// The same quantities coded by hand: mean, log likelihood and their
// derivatives in the linear predictor up to order 3.
void BM_HandBinomialLogit(benchmark::State& state) {
    double y = 3, t = 10, eta = 0.3, x = 0;
    double out[8];
    for (auto _ : state) {
        eta = 0.3 + 1e-9 * (x += 1);
        const double mu = eta > 0 ? 1 / (1 + std::exp(-eta)) : std::exp(eta) / (1 + std::exp(eta));
        // v is the first derivative of mu in eta. At eta = 0.3, mu is about 0.5744, v 0.2445,
        // out[2] -0.0364 and out[5] -2.744.
        const double v = mu * (1 - mu);
        out[0] = mu;
        out[1] = v;
        out[2] = v * (1 - 2 * mu);
        out[3] = v * (1 - 6 * v);
        out[4] = y * std::log(mu) + (t - y) * std::log(1 - mu);
        out[5] = y - t * mu;
        out[6] = -t * v;
        out[7] = -t * v * (1 - 2 * mu);
        benchmark::DoNotOptimize(out);
    }
}

void BM_HandPoissonLog(benchmark::State& state) {
    double y = 3, eta = 0.3, x = 0;
    double out[8];
    for (auto _ : state) {
        eta = 0.3 + 1e-9 * (x += 1);
        const double mu = std::exp(eta);
        // Every derivative of exp is exp itself, so the four slots are equal.
        out[0] = mu;
        out[1] = mu;
        out[2] = mu;
        out[3] = mu;
        out[4] = y * std::log(mu) - mu;
        out[5] = y - mu;
        out[6] = -mu;
        out[7] = -mu;
        benchmark::DoNotOptimize(out);
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_Program, binomial_logit, kBinomialLogit);
BENCHMARK(BM_HandBinomialLogit);
BENCHMARK_CAPTURE(BM_Program, poisson_log, kPoissonLog);
BENCHMARK(BM_HandPoissonLog);
BENCHMARK_MAIN();
