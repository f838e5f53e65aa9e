// The computation behind the dodevad handle: the family of comparisons built
// from the option record, the analytic adjustments, the simulation and the
// step-down p-values. Results go into blocks of the handle's pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/host/abi/lsmeans_sim_extension.h"

namespace host {
struct Pool;
}

namespace host::ext::lsmsim {

// Tail of a comparison: 0 two-sided, +1 upper-tailed (large values reject),
// -1 lower-tailed (small values reject).
struct Family {
    int32_t n = 0;  // estimates
    int32_t m = 0;  // comparisons
    int32_t kind = 0;
    int32_t tail = 0;
    int32_t structure = 0;
    std::vector<double> coef;      // m x n: comparison i = Σ coef[i][j] estimate j
    std::vector<double> estimate;  // m
    std::vector<double> se;        // m (0: not in the family)
    std::vector<double> df;        // m
    std::vector<double> t;         // m
    std::vector<double> rawP;      // m
    std::vector<int32_t> active;   // comparisons in the family
    std::vector<double> corr;      // active x active
    int32_t rank = 0;              // of the comparisons' covariance
    double commonDf = 0;           // NaN: normal reference
    bool perComparisonDf = false;
};

// One subset of the step-down: the comparisons (family indices, ascending)
// whose joint maximum bounds the step at which it is tested.
struct StepSubset {
    int32_t step = 0;
    int32_t tested = 0;  // the comparison tested at that step
    std::vector<int32_t> members;
};

struct Outcome {
    std::vector<double> adjP;  // m (NaN for comparisons outside the family)
    std::vector<double> crit;  // m
    double commonCrit = 0;
    bool exact = false;
    int32_t methodUsed = 0;
    // step-down
    std::vector<int32_t> order;        // the comparisons by decreasing evidence
    std::vector<StepSubset> subsets;   // by step: the free subset, or the logical ones
    std::vector<double> subsetP;       // per subset, its p-value (analytic methods)
    std::vector<int32_t> truncatedAt;  // steps whose logical search gave up (free subset used)
};

struct Message {
    int32_t severity = kSimSeverityNone;
    int32_t number = 0;  // of catalogue 183
    std::string text;
};

// Builds the family from the options; false with a message on bad input.
bool buildFamily(const SimOptions& o, Family& f, Message& msg);

// Critical value and adjusted p-values of an analytic method (not simulation).
void analytic(const SimOptions& o, const Family& f, int32_t method, Outcome& out);
// The same for one method's critical value only (for the summary rows).
double analyticCritical(const SimOptions& o, const Family& f, int32_t method);
// Whether the family's exact-method quantile is exact (else an approximation:
// Tukey-Kramer, the one-factor Dunnett, the multivariate t of estimates).
bool exactMethodIsExact(const SimOptions& o, const Family& f);

// The step-down order and subsets: TYPE=FREE one subset per step (the
// comparisons still in play); TYPE=LOGICAL the largest subsets of them that
// hold the tested comparison and can be exactly the true hypotheses while the
// ones already rejected are false (closed under the linear span of the
// comparisons' coefficient rows). A step whose search exceeds the subset cap
// (the n of LOGICAL(n)) or the time limit (MAXTIME=) falls back to its free
// subset and is listed in truncatedAt; with stepdown_flag1 (LOGICAL(n L)) n
// counts the steps searched instead. With stepdown_flag2 (ORDER=ROWS) the
// order is the comparisons' own.
void stepSubsets(const SimOptions& o, const Family& f, Outcome& out);

// Step-down p-values by the method over the subsets (Holm, Holm-Sidak, the
// GT-2 and exact maxima; Shaffer-type and truncated closed tests under
// LOGICAL), monotone along the order.
void stepDown(const SimOptions& o, const Family& f, int32_t method, Outcome& out);

// Coefficient rows of the comparisons for the rank tests: through the
// estimates' own rows when the options carry them, else over the estimates.
std::vector<double> comparisonRows(const SimOptions& o, const Family& f, int32_t* width);

// Simulation.
struct SimulationResult {
    double samples = 0;
    std::vector<double> sortedMax;    // samples, ascending
    std::vector<int64_t> stepExceed;  // per step-down subset
    // Per subset, for its control variate K = the number of members at or
    // beyond the tested statistic (known mean: size times the marginal tail):
    // the sums of K, K squared and K over the exceeding samples.
    std::vector<int64_t> sumK, sumK2, sumJoint;
    // The control variate of the whole family, per sample in the order of
    // sortedMax (empty without one), and its known mean.
    std::vector<int32_t> control;
    double controlMean = 0;
    double df = 0;  // the divisor's degrees of freedom (NaN: none)
    int32_t seedUsed = 0;
    int32_t nextSeed = 0;
    bool stopped = false;
};
// A control variate of known mean for the family's maximum: the count of
// comparisons at or beyond `at` (mean: their number times the marginal tail).
struct ControlVariate {
    enum Kind { kNone, kCountBeyond };
    Kind kind = kNone;
    double at = 0;
};
// Progress hook: called from the calling thread with (elapsed, done); returns false to stop.
using ProgressHook = bool (*)(void* context, double elapsed, double done);
// With subsets, stepExceed counts per subset the samples whose maximum over
// the subset reaches the statistic of the comparison tested with it.
bool simulate(const SimOptions& o, const Family& f, int64_t samples, int32_t threads,
              const std::vector<StepSubset>* subsets, const ControlVariate& control,
              ProgressHook hook, void* context, SimulationResult& result);
int64_t sampleCount(const SimOptions& o);
int32_t nextSeed(int32_t seed, double samples);

// Statistic of comparison i on the scale the family's maxima use.
double testStatistic(const Family& f, int32_t i);

}  // namespace host::ext::lsmsim
