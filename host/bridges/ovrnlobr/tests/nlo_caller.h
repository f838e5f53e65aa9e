// A test-kit caller of the optimiser bridge: loads the built module through the
// host's loader (hostLoadModule, hostModuleInterface), fills the records as the
// estimation does and answers the callbacks from a test problem.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/host/abi/host_abi.h"

namespace nlotest {

using Fn = double (*)(const double* x);
using GradFn = void (*)(const double* x, double* g);
using HessFn = void (*)(const double* x, double* h);  // packed lower triangle by rows

struct Problem {
    std::string name;
    int n = 0;
    Fn f = nullptr;
    GradFn g = nullptr;
    HessFn h = nullptr;
    std::vector<double> x0, lower, upper, xstar;
    double fstar = 0.0;
    std::vector<std::vector<double>> rows;  // equalities first, then a'x >= b
    std::vector<double> rhs;
    int equalities = 0;
};

// Counts kept by the callbacks.
struct Counts {
    int objective = 0, gradient = 0, hessian = 0, rows = 0, iterations = 0;
    std::vector<double> last_point;  // point of the last evaluation
    // Evaluations that failed at a point the module marked as a trial of
    // its step, and at any other point.
    int failed_trials = 0, failed_points = 0;
};

struct Caller {
    OptimizerBridge bridge{};
    const Problem* problem = nullptr;
    std::vector<double> params, lower, upper;
    bool give_gradient = true;
    bool give_hessian = false;
    bool fail_everywhere = false;  // every evaluation reports code 12
    double nan_after = 0.0;        // objective NaN when x[0] > nan_after (0: never)
    int stop_after_iterations = -1;
    Counts counts;
    // Iteration callback checks: the run state holds the accepted point.
    bool iteration_state_consistent = true;

    // hostLoadModule, hostModuleInterface and the entry routine; 0 on success.
    int load();
    // Operation 2, then the problem's records, then operation 4.
    void configure(const Problem& p, int technique);
    int run();
    int hessian(int mode, int method, int request);
    void close();
    OptimizerOptions* options() const {
        return static_cast<OptimizerOptions*>(bridge.option_table[kNloOptionTableOptions]);
    }
};

// The published test problems.
Problem rosenbrock();
Problem extended_rosenbrock(int n);
Problem powell_singular();
Problem wood();
Problem beale();
Problem helical_valley();
Problem rosenbrock_bound();
Problem hs21();
Problem hs35();
Problem hs28();
Problem hs48();

}  // namespace nlotest
