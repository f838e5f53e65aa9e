// The extension dodevad: an interface object (slot 11 creates a handle, slot 2
// releases it) and one handle per adjustment with its property getter, close,
// compute, simulate and prepare operations, its two callback slots and its
// message text (a writer object the module routes to the log).
#include "host/ext/lsmeans_sim_object.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/lsmeans_sim_extension.h"
#include "common/host/abi/message_route.h"
#include "host/core/host_runtime.h"
#include "host/core/kernel.h"
#include "host/core/pool.h"
#include "host/core/step_runner.h"
#include "host/ext/lsmeans_sim.h"
#include "host/ext/multcomp_dist.h"

namespace host::ext {
namespace {

using namespace lsmsim;

// Offers the multiple-comparison adjustment to the host as an extension with handles. A step-begin
// hook registers a factory; the interface it makes creates handles, and each handle carries a
// table of operations. Preparing builds the family and finishes the analytic methods, while a
// simulated adjustment goes on to sampling; compute leads to either. Results are copied into
// memory of the handle's pool and read through the property getter, so they last until the handle
// is closed. All operations share one state, whose flags let them be called repeatedly or in turn
// without redoing finished work.
constexpr int kWords = 12;
constexpr int32_t kMaxThreads = 1024;
constexpr int32_t kDefaultTimeInc = 30;
constexpr int32_t kRouteNote = 2;
constexpr int32_t kRouteWarning = 3;
constexpr int32_t kRouteError = 4;

// Copies the bytes, so the exact bit pattern of a missing value is kept where a numeric conversion
// would change it.
double bitsToDouble(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}
const double kMissing = bitsToDouble(kMissingBits);
const double kMissingM = bitsToDouble(missing_letter_bits('M'));
const double kMissingI = bitsToDouble(missing_letter_bits('I'));

// Numerical rank of a Gram matrix by pivoted elimination.
int32_t rankOfGram(int32_t n, std::vector<double> a) {
    double scale = 0;
    for (int32_t i = 0; i < n; ++i) scale = std::max(scale, a[static_cast<size_t>(i) * n + i]);
    if (!(scale > 0)) return 0;
    std::vector<int32_t> done(n, 0);
    int32_t rank = 0;
    for (int32_t step = 0; step < n; ++step) {
        int32_t p = -1;
        // The threshold is relative to the largest diagonal, so rounding residue of a dependent
        // row does not count as a pivot. The rows (1,-1,0), (1,0,-1) and (0,1,-1) have diagonals
        // 2, 2, 2; after the first pivot 1.5 and 1.5 remain, after the second 0, and the rank is
        // 2.
        double best = 1e-10 * scale;
        for (int32_t i = 0; i < n; ++i)
            if (!done[i] && a[static_cast<size_t>(i) * n + i] > best) {
                best = a[static_cast<size_t>(i) * n + i];
                p = i;
            }
        if (p < 0) break;
        done[p] = 1;
        ++rank;
        for (int32_t i = 0; i < n; ++i) {
            if (done[i]) continue;
            // Here best equals the pivot's diagonal, which is above zero. Row p is already marked
            // done, so it stays unchanged while it is subtracted from the others.
            const double g = a[static_cast<size_t>(i) * n + p] / best;
            for (int32_t j = 0; j < n; ++j)
                if (!done[j]) a[static_cast<size_t>(i) * n + j] -= g * a[static_cast<size_t>(p) * n + j];
        }
    }
    return rank;
}

// The handle's message text as a writer object.
struct Writer {
    // Slots for the writer functions, filled in createHandle. The handle's message pointer is the
    // address of this struct, so the slots should stay its first member.
    void* words[kWords] = {};
    std::u16string text;
    int32_t type = 0;
    // Borrowed from whoever installs it and not released here; null until writerInstall runs.
    MessageRouteRecord* route = nullptr;
};

int64_t writerHasOutput(void* w, void*, int64_t) {
    return static_cast<Writer*>(w)->text.empty() ? 0 : 1;
}
int32_t writerInstall(void* w, int32_t, int64_t, MessageRouteRecord* route, int64_t, int64_t,
                      int64_t, int64_t, int64_t) {
    static_cast<Writer*>(w)->route = route;
    return 0;
}
// Without an installed route or without text this does nothing and still returns 0. The text is
// not cleared, so another call sends it again.
int32_t writerDeliver(void* w) {
    auto* writer = static_cast<Writer*>(w);
    if (writer->route != nullptr && writer->route->wide_text != nullptr && !writer->text.empty())
        writer->route->wide_text(writer->route, writer->text.data(),
                                 static_cast<int64_t>(writer->text.size()), writer->type);
    return 0;
}

struct State;
// The handle with the way back to its state.
struct HandleBox {
    // Must stay the first member: stateOf casts a pointer to the handle back to its box, which
    // works because both share one address.
    SimHandle handle{};
    State* state = nullptr;
};

// One per handle, made by createHandle and deleted by closeOp. The handle, operation table and
// writer given to the caller lie inside it, so it must not be moved or copied while the handle is
// in use.
struct State {
    HandleBox box;
    void* ops[kSimOpCount] = {};
    Writer writer;
    SimOptions options{};
    // Owns the result arrays, the summary and the subsets record below, none of which is freed
    // singly.
    Pool* pool = nullptr;
    Family family;
    Outcome outcome;
    Message message;
    // Stays -1 until buildFamily succeeds, then holds the covariance structure of the family;
    // propertyOp reports no comparisons while it is negative.
    int32_t status = -1;
    int32_t method = 0;
    int32_t ncompare = 0;
    // The starting seed until sampling has finished, afterwards the seed for a following run.
    int32_t seed = 0;
    int32_t threads = 1;
    // Set on the first entry of prepareOp, whatever its result; done is set later, once results
    // have been published.
    bool prepared = false;
    bool done = false;
    double nsamples = 0;
    double crit = 0;
    double* adjP = nullptr;
    double* critEach = nullptr;
    SimSummary* summary = nullptr;
    SimSubsets* subsets = nullptr;
    double lastProgress = 0;
};

State* stateOf(SimHandle* h) { return reinterpret_cast<HandleBox*>(h)->state; }

// Keeps one message, the most severe so far. An equal severity replaces the earlier text, which
// prepareOp needs: a failed buildFamily has already stored the error severity before the text is
// passed here.
void say(State& s, int32_t severity, const std::string& text) {
    if (severity < s.message.severity) return;
    s.message.severity = severity;
    const char* prefix = severity >= kSimSeverityError     ? "ERROR: "
                         : severity >= kSimSeverityWarning ? "WARNING: "
                                                           : "NOTE: ";
    s.writer.type = severity >= kSimSeverityError     ? kRouteError
                    : severity >= kSimSeverityWarning ? kRouteWarning
                                                      : kRouteNote;
    const std::string line = prefix + text;
    // Widens byte by byte, which is right for the plain ASCII texts built in this module; other
    // encodings would need a real conversion.
    s.writer.text.assign(line.begin(), line.end());
    s.box.handle.message = &s.writer;
}

// Memory comes from the handle's pool and goes with it. A count of zero is raised to 1, so a null
// return means failure and not an empty array. Callers rely on zeroed memory, as fillSubsets
// writes just the ones of its flags.
template <class T>
T* allocate(State& s, int64_t count) {
    if (count <= 0) count = 1;
    return static_cast<T*>(poolAllocate(s.pool, count * static_cast<int64_t>(sizeof(T)), true));
}

// Without a current task object there is nothing to ask, and the work goes on.
bool stopRequested() {
    TaskObject* task = currentTaskObject();
    return task != nullptr && task->state == kTaskStopRequested;
}

// Copies the outcome into the result arrays and the comparison records.
bool publish(State& s) {
    // Runs after the outcome is complete, because it copies values and does not follow later
    // changes. A false return means the pool gave no memory. NaN, the internal mark for no result,
    // becomes the host's missing value on the way out.
    const Family& f = s.family;
    const Outcome& out = s.outcome;
    s.ncompare = f.m;
    s.adjP = allocate<double>(s, f.m);
    if (s.adjP == nullptr) return false;
    // Separate critical values are kept just when comparisons bring their own degrees of freedom;
    // otherwise s.crit serves them all.
    if (s.options.df_each != nullptr) {
        s.critEach = allocate<double>(s, f.m);
        if (s.critEach == nullptr) return false;
    }
    s.crit = std::isnan(out.commonCrit) ? kMissing : out.commonCrit;
    auto* recs = static_cast<SimComparison*>(s.options.compare_recs);
    for (int32_t i = 0; i < f.m; ++i) {
        // buildFamily leaves the standard error at 0 for a comparison it does not make active, so
        // this test recovers membership without searching the active list. The size checks below
        // cover outcome arrays that were not filled.
        const bool in = f.se[i] > 0;
        const double p = in && i < static_cast<int32_t>(out.adjP.size()) ? out.adjP[i] : kMissing;
        const double c = in && i < static_cast<int32_t>(out.crit.size()) ? out.crit[i] : kMissing;
        s.adjP[i] = std::isnan(p) ? kMissing : p;
        if (s.critEach != nullptr) s.critEach[i] = std::isnan(c) ? kMissing : c;
        if (recs == nullptr) continue;
        SimComparison& r = recs[i];
        r.estimate = f.estimate[i];
        r.df = f.df[i];
        // Without a critical value no limits can be formed, but the estimate, and for an active
        // comparison its standard error, t and raw p, are still reported.
        if (!in || std::isnan(c)) {
            r.std_error = in ? f.se[i] : kMissing;
            r.t_value = in ? f.t[i] : kMissing;
            r.raw_p = in ? f.rawP[i] : kMissing;
            r.adj_p = s.adjP[i];
            r.critical = kMissing;
            r.adj_lower = r.adj_upper = kMissing;
            continue;
        }
        r.std_error = f.se[i];
        r.t_value = f.t[i];
        r.raw_p = f.rawP[i];
        r.adj_p = s.adjP[i];
        r.critical = c;
        // Estimate 5, standard error 2 and critical value 2.1 give limits 0.8 and 9.2. A one-sided
        // family has one finite limit: tail > 0 keeps the lower and marks the upper with
        // kMissingI, tail < 0 keeps the upper and marks the lower with kMissingM.
        r.adj_lower = f.tail < 0 ? kMissingM : f.estimate[i] - c * f.se[i];
        r.adj_upper = f.tail > 0 ? kMissingI : f.estimate[i] + c * f.se[i];
    }
    return true;
}

// The control-variate estimate of a subset's p: the count K of members at or
// beyond the tested statistic has the known mean size x the marginal t tail,
// so p - beta (mean K - its expectation) with beta = cov(I, K) / var K has a
// smaller variance (returned as a standard error). NaN when K never varies.
double controlVariateP(const Family& f, const SimulationResult& sim, const StepSubset& sub,
                       size_t q, double* se) {
    const double n = sim.samples;
    const double p = static_cast<double>(sim.stepExceed[q]) / n;
    // The subset's counts in sim were taken against the statistic of its tested member, so the
    // marginal tail must use the same statistic and the simulation's degrees of freedom.
    const double u = testStatistic(f, sub.tested);
    const double tail = f.tail == 0 ? std::min(1.0, 2 * multcomp::tUpper(u, sim.df))
                                    : multcomp::tUpper(u, sim.df);
    const double meanK = static_cast<double>(sim.sumK[q]) / n;
    const double varK = static_cast<double>(sim.sumK2[q]) / n - meanK * meanK;
    const double cov = static_cast<double>(sim.sumJoint[q]) / n - p * meanK;
    // Also guards the divisions by varK below. On this path se is not written, so callers start it
    // at 0 and test the result for NaN first.
    if (!(varK > 0) || !std::isfinite(tail)) return std::numeric_limits<double>::quiet_NaN();
    const double size = static_cast<double>(sub.members.size());
    *se = std::sqrt(std::max(0.0, p * (1 - p) - cov * cov / varK) / n);
    // With 3 members and a tail of 0.05 the expected count is 0.15. A sampled mean of 0.17, a beta
    // of 0.6 and p = 0.12 give 0.12 - 0.6 x 0.02 = 0.108. The clamp is needed because the
    // correction can leave the range 0 to 1.
    return std::clamp(p - cov / varK * (meanK - size * tail), 0.0, 1.0);
}

// The subsets record of the step-down: one entry per subset with its step,
// members, statistic and p-values; for all pairs the partition of the
// estimates that the subset's equalities leave.
bool fillSubsets(State& s, const SimulationResult* sim) {
    const Family& f = s.family;
    const Outcome& out = s.outcome;
    const int32_t steps = static_cast<int32_t>(out.order.size());
    const int32_t count = static_cast<int32_t>(out.subsets.size());
    // No steps or no subsets is a valid outcome: the record stays null and the property getter
    // reports it as unavailable.
    if (steps == 0 || count == 0) return true;
    SimSubsets* r = allocate<SimSubsets>(s, 1);
    if (r == nullptr) return false;
    r->steps = steps;
    r->subsets = count;
    r->step_tested = allocate<int32_t>(s, steps);
    r->flags = allocate<int32_t>(s, static_cast<int64_t>(count) * f.m);
    r->subset_step = allocate<int32_t>(s, count);
    r->p_eval = allocate<double>(s, count);
    r->t_stat = allocate<double>(s, count);
    r->p_bonferroni = allocate<double>(s, count);
    r->adj_p = allocate<double>(s, count);
    r->df = allocate<int32_t>(s, count);
    if (sim != nullptr) {
        r->simple = allocate<double>(s, count);
        r->cv = allocate<double>(s, count);
        r->cv2 = allocate<double>(s, count);
        r->se_adj_p = allocate<double>(s, count);
    }
    const bool pairs = f.kind == kCompareAllPairs;
    if (pairs) r->partition = allocate<int32_t>(s, static_cast<int64_t>(count) * f.n);
    // One check covers all arrays, including those that exist just for pairs or for sampling. On
    // failure the partial record is not attached to the state, and its memory goes with the pool.
    if (!r->step_tested || !r->flags || !r->subset_step || !r->p_eval || !r->t_stat ||
        !r->p_bonferroni || !r->adj_p || !r->df || (pairs && !r->partition) ||
        (sim && (!r->simple || !r->cv || !r->cv2 || !r->se_adj_p)))
        return false;
    for (int32_t k = 0; k < steps; ++k) r->step_tested[k] = out.order[k];
    int32_t width = 0;
    const std::vector<double> rows = comparisonRows(s.options, f, &width);
    for (int32_t q = 0; q < count; ++q) {
        const StepSubset& sub = out.subsets[q];
        const int32_t i = sub.tested;
        const int32_t size = static_cast<int32_t>(sub.members.size());
        r->subset_step[q] = sub.step;
        // One row of f.m flags per subset, with a 1 for each member; the zeros come from the
        // allocation.
        for (int32_t c : sub.members) r->flags[static_cast<int64_t>(q) * f.m + c] = 1;
        r->t_stat[q] = testStatistic(f, i);
        // The factor is the subset's size, not the family's: 4 members and a raw p of 0.02 give
        // 0.08.
        r->p_bonferroni[q] = std::min(1.0, size * f.rawP[i]);
        // Copies the final p-value of the tested comparison, so the step-down must have written
        // adjP before this function is called.
        r->adj_p[q] = out.adjP[i];
        // Rank of the subset's rows: the numerator degrees of freedom of its F test.
        std::vector<double> gram(static_cast<size_t>(size) * size);
        for (int32_t a = 0; a < size; ++a)
            for (int32_t b = 0; b < size; ++b) {
                double d = 0;
                for (int32_t j = 0; j < width; ++j)
                    d += rows[static_cast<size_t>(sub.members[a]) * width + j] *
                         rows[static_cast<size_t>(sub.members[b]) * width + j];
                gram[static_cast<size_t>(a) * size + b] = d;
            }
        r->df[q] = rankOfGram(size, gram);
        if (sim != nullptr) {
            const double p = static_cast<double>(sim->stepExceed[q]) / sim->samples;
            r->simple[q] = p;
            r->p_eval[q] = p;
            r->cv[q] = kMissing;
            r->cv2[q] = kMissing;
            // Binomial standard error of a simulated proportion: p = 0.04 from 10000 samples gives
            // about 0.00196. The control-variate branch below replaces it when it supplies the
            // p-value.
            r->se_adj_p[q] = std::sqrt(p * (1 - p) / sim->samples);
            double se = 0;
            const double cv = controlVariateP(f, *sim, sub, q, &se);
            // The corrected estimate counts just when the option asks for it and the control
            // varied; otherwise cv stays missing and the plain proportion stands.
            if (s.options.cvadjust != 0 && !std::isnan(cv)) {
                r->cv[q] = cv;
                r->p_eval[q] = cv;
                r->se_adj_p[q] = se;
            }
        } else {
            const double p = q < static_cast<int32_t>(out.subsetP.size()) ? out.subsetP[q] : kMissing;
            r->p_eval[q] = std::isnan(p) ? kMissing : p;
        }
        if (pairs) {
            // Estimates joined by an equality of the subset share a block, numbered from 1
            // in the order of their first estimate.
            std::vector<int32_t> parent(f.n);
            for (int32_t e = 0; e < f.n; ++e) parent[e] = e;
            auto root = [&](int32_t e) {
                while (parent[e] != e) e = parent[e] = parent[parent[e]];
                return e;
            };
            for (int32_t c : sub.members) {
                // A pair's row has two non-zero coefficients; the first found goes to lo, the next
                // to hi.
                int32_t lo = -1, hi = -1;
                for (int32_t e = 0; e < f.n; ++e)
                    if (f.coef[static_cast<size_t>(c) * f.n + e] != 0) (lo < 0 ? lo : hi) = e;
                if (lo >= 0 && hi >= 0) parent[root(hi)] = root(lo);
            }
            std::vector<int32_t> block(f.n, 0);
            int32_t next = 0;
            for (int32_t e = 0; e < f.n; ++e) {
                const int32_t b = root(e);
                // A block gets its number when its root is first met in estimate order, which
                // makes the numbering independent of which member became the root.
                if (block[b] == 0) block[b] = ++next;
                r->partition[static_cast<int64_t>(q) * f.n + e] = block[b];
            }
        }
    }
    // Attached last, so the getter and the subsets callback see a fully filled record or none.
    s.subsets = r;
    return true;
}

void noteTruncation(State& s) {
    if (s.outcome.truncatedAt.empty()) return;
    // Names the first truncated step, adding 1 because steps are stored from 0.
    say(s, kSimSeverityNote,
        "The search for logically consistent subsets stopped at step " +
            std::to_string(s.outcome.truncatedAt.front() + 1) +
            " (subset limit or MAXTIME= reached); the free subsets are used from there.");
}

// hardware_concurrency may return 0, hence the floor of 1, which also keeps the clamp's bounds in
// order. On 8 processors a request for 16 workers gives 8, and a request for 0 gives 1.
int32_t threadCount(const SimOptions& o) {
    if (!o.threaded) return 1;
    const int32_t cpus = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp(o.workers, 1, std::min(cpus, kMaxThreads));
}

// Does the part common to compute and simulate. It validates the options and builds the family,
// then finishes the analytic methods completely; a simulated adjustment of several comparisons
// returns kSimOk with done still false, which tells the caller that sampling remains. Memory
// failures while storing results return kSimStoppedEndStep.
uint32_t prepareOp(SimHandle* h) {
    State& s = *stateOf(h);
    // Repeated calls return here, so computeOp and simulateOp may both call this. The repeat does
    // not return kSimCompleteWithoutSampling; simulateOp therefore looks at done as well.
    if (s.prepared) return s.status < 0 ? kSimFailed : kSimOk;
    s.prepared = true;
    if (stopRequested()) return kSimStopped;
    if (s.options.grid != nullptr &&
        (s.options.grid->grid_hosts > 0 || s.options.grid->shell_command != nullptr ||
         s.options.grid->install_location != nullptr))
        say(s, kSimSeverityNote,
            "The grid settings are not used; the computation runs on local threads.");
    if (!buildFamily(s.options, s.family, s.message)) {
        s.status = -1;
        say(s, kSimSeverityError, s.message.text);
        return kSimFailed;
    }
    // From here on the status is the covariance structure and no longer negative, which marks the
    // family as usable.
    s.status = s.family.structure;
    s.method = s.options.adjust == kAdjustNone ? kAdjustT : s.options.adjust;
    s.threads = threadCount(s.options);
    const int32_t active = static_cast<int32_t>(s.family.active.size());
    if (s.method == kAdjustSimulate) {
        // With one active comparison the maximum is that comparison's own statistic, so the plain
        // t result needs no sampling. The method is set back afterwards because analytic records
        // the one it was called with.
        if (active > 1) return kSimOk;  // the sampling follows
        // One comparison (or none): the adjustment is the comparison's own.
        analytic(s.options, s.family, kAdjustT, s.outcome);
        s.outcome.methodUsed = kAdjustSimulate;
        if (!publish(s)) return kSimStoppedEndStep;
        s.done = true;
        return kSimCompleteWithoutSampling;
    }
    // Order matters: analytic fills the outcome, stepDown works on it, fillSubsets reads the
    // resulting p-values and publish copies them for the caller.
    analytic(s.options, s.family, s.method, s.outcome);
    if (s.options.stepdown_type != kStepDownNone) {
        stepDown(s.options, s.family, s.method, s.outcome);
        noteTruncation(s);
        if (!fillSubsets(s, nullptr)) return kSimStoppedEndStep;
    }
    if (!publish(s)) return kSimStoppedEndStep;
    s.done = true;
    return kSimOk;
}

uint32_t computeOp(SimHandle* h) {
    State& s = *stateOf(h);
    const uint32_t r = prepareOp(h);
    // Completion without sampling is news for a caller of prepare; to a caller of compute it is
    // plain success.
    if (r == kSimCompleteWithoutSampling) return kSimOk;
    if (r != kSimOk) return r;
    if (!s.done) {
        // A simulated adjustment asked through compute runs its sampling.
        auto simulate = reinterpret_cast<SimComputeFn>(s.ops[kSimOpSimulate]);
        return simulate(h);
    }
    return kSimOk;
}

// Called by the sampling with the state as context; a false return asks it to stop. The stop test
// runs on every call, the callback at intervals.
bool progress(void* context, double elapsed, double done) {
    State& s = *static_cast<State*>(context);
    if (stopRequested()) return false;
    const double every = s.options.sim_count > 0 ? s.options.sim_count : kDefaultTimeInc;
    // With the default interval of 30, a call at 29 is skipped, one at 31 reports, and the next
    // report comes at 61 or later, because the interval restarts at the actual report.
    if (elapsed - s.lastProgress >= every) {
        s.lastProgress = elapsed;
        auto cb =
            reinterpret_cast<SimProgressCallback>(s.box.handle.callbacks[kSimCallbackProgress]);
        if (cb != nullptr) cb(&s.box.handle, elapsed, done);
    }
    return true;
}

// Samples the family's maximum statistic and reads everything from its sorted values: the critical
// value is an upper quantile, an adjusted p-value is the share of maxima at or beyond a statistic.
// A step-down replaces those p-values by ones from its subsets. The order is preparation, analytic
// reference values, step-down plan, sampling, evaluation, summary and publishing.
uint32_t simulateOp(SimHandle* h) {
    State& s = *stateOf(h);
    const uint32_t r = prepareOp(h);
    if (r != kSimOk) return r == kSimCompleteWithoutSampling ? kSimOk : r;
    if (s.done) return kSimOk;
    const Family& f = s.family;
    const int64_t samples = sampleCount(s.options);
    s.nsamples = static_cast<double>(samples);
    // Analytic quantiles of the summary and the step-down order.
    double rows[6];
    rows[kSimRowExact] = analyticCritical(s.options, f, kAdjustExact);
    rows[kSimRowT] = analyticCritical(s.options, f, kAdjustT);
    rows[kSimRowBonferroni] = analyticCritical(s.options, f, kAdjustBonferroni);
    rows[kSimRowSidak] = analyticCritical(s.options, f, kAdjustSidak);
    rows[kSimRowGt2] = analyticCritical(s.options, f, kAdjustGt2);
    rows[kSimRowScheffe] = analyticCritical(s.options, f, kAdjustScheffe);
    // Comparisons that are not active keep these NaN values, which publish turns into missing.
    s.outcome.adjP.assign(f.m, std::numeric_limits<double>::quiet_NaN());
    s.outcome.crit.assign(f.m, std::numeric_limits<double>::quiet_NaN());
    s.outcome.methodUsed = kAdjustSimulate;
    s.outcome.exact = exactMethodIsExact(s.options, f);
    s.ncompare = f.m;  // the subsets report reads it while the sampling is still open
    const bool stepping = s.options.stepdown_type != kStepDownNone;
    if (stepping) {
        // Must precede the sampling, because the subsets it lays down are counted in the same
        // samples as the maximum.
        stepDown(s.options, f, kAdjustSimulate, s.outcome);
        noteTruncation(s);
    }
    // Control variate (CVADJUST): the count of comparisons at or beyond the
    // exact method's quantile (Bonferroni's when it has none), whose mean
    // follows from the marginal t alone. The exact method's own coverage is
    // not known where it is an approximation, and where it is exact its
    // indicator leaves no variance near the quantile, so no honest radius.
    const double alpha = s.options.alpha;
    ControlVariate control;
    if (s.options.cvadjust != 0 && samples > 1) {
        const double qe = rows[kSimRowExact];
        const double at = std::isfinite(qe) ? qe : rows[kSimRowBonferroni];
        if (std::isfinite(at)) control = {ControlVariate::kCountBeyond, at};
    }
    SimulationResult sim;
    sim.seedUsed = s.seed;
    // On a stop nothing has been published and s.seed still holds the starting seed.
    if (!simulate(s.options, f, samples, s.threads, stepping ? &s.outcome.subsets : nullptr,
                  control, &progress, &s, sim))
        return kSimStopped;
    const auto& mx = sim.sortedMax;
    const double n = sim.samples;
    // Share of maxima not above q; exceed below counts those at or above u. A maximum equal to the
    // value belongs to both, so the two need not add up to 1. The binary searches rely on the
    // maxima being in ascending order.
    auto coverage = [&](double q) {
        if (std::isnan(q)) return std::numeric_limits<double>::quiet_NaN();
        return static_cast<double>(std::upper_bound(mx.begin(), mx.end(), q) - mx.begin()) / n;
    };
    auto exceed = [&](double u) {
        return static_cast<double>(mx.end() - std::lower_bound(mx.begin(), mx.end(), u)) / n;
    };
    // Zero-based position of the 1 - alpha quantile: alpha 0.05 and 10000 samples give 9499, the
    // 9500th smallest. Taking off 1e-9 stops a product a hair above a whole number from being
    // rounded up to the next position, and the clamp keeps the index within the array.
    const int64_t at =
        std::clamp<int64_t>(static_cast<int64_t>(std::ceil((1 - alpha) * n - 1e-9)) - 1,
                            0, static_cast<int64_t>(mx.size()) - 1);
    double q = mx[at];
    // The regression estimate of P(M < u) (strict) or P(M <= u) on the control
    // C: p - beta (mean C - its known mean), beta = cov(I, C) / var C, with the
    // variance left after the control.
    std::vector<int64_t> prefix(sim.control.size() + 1, 0);
    double sumC2 = 0;
    for (size_t k = 0; k < sim.control.size(); ++k) {
        prefix[k + 1] = prefix[k] + sim.control[k];
        sumC2 += static_cast<double>(sim.control[k]) * sim.control[k];
    }
    const double meanC = sim.control.empty() ? 0 : static_cast<double>(prefix.back()) / n;
    const double varC = sim.control.empty() ? 0 : sumC2 / n - meanC * meanC;
    // A control that does not vary would make corrected divide by zero, so then the plain
    // proportions are used throughout.
    const bool cvUsable = !sim.control.empty() && varC > 0;
    // The event is a small maximum and the control counts large statistics, so beta tends to be
    // negative. With p = 0.94, beta -0.5, mean control 0.12 and known mean 0.10 the result is 0.94
    // + 0.5 x 0.02 = 0.95.
    auto corrected = [&](double u, bool strict, double* variance) {
        const int64_t k = (strict ? std::lower_bound(mx.begin(), mx.end(), u)
                                  : std::upper_bound(mx.begin(), mx.end(), u)) -
                          mx.begin();
        const double p = static_cast<double>(k) / n;
        const double cov = static_cast<double>(prefix[k]) / n - p * meanC;
        if (variance != nullptr) *variance = std::max(0.0, p * (1 - p) - cov * cov / varC) / n;
        return std::clamp(p - cov / varC * (meanC - sim.controlMean), 0.0, 1.0);
    };
    double cvVariance = std::numeric_limits<double>::quiet_NaN();
    if (cvUsable) {
        // The smallest sampled maximum whose corrected coverage reaches 1 - alpha.
        int64_t lo = 0, hi = static_cast<int64_t>(mx.size()) - 1;
        // Bisection that treats the corrected coverage as rising with the index; 10000 maxima take
        // about 14 rounds. If no maximum before the last reaches the target, it ends at the last
        // one.
        while (lo < hi) {
            const int64_t mid = lo + (hi - lo) / 2;
            if (corrected(mx[mid], false, nullptr) >= 1 - alpha)
                hi = mid;
            else
                lo = mid + 1;
        }
        q = mx[lo];
        // Called for the variance alone; the coverage itself is computed again for the summary.
        corrected(q, false, &cvVariance);
    }
    s.outcome.commonCrit = q;
    for (int32_t i : f.active) {
        s.outcome.crit[i] = q;
        const double u = testStatistic(f, i);
        // The strict form takes P(M < u), so its complement counts a maximum equal to u as an
        // exceedance, just as exceed does.
        s.outcome.adjP[i] = cvUsable ? 1 - corrected(u, true, nullptr) : exceed(u);
    }
    if (stepping) {
        // A step's p-value is the largest over its subsets, since the tested hypothesis falls only
        // if every subset holding it is rejected.
        std::vector<double> stepP(s.outcome.order.size(), 0.0);
        for (size_t q = 0; q < s.outcome.subsets.size(); ++q) {
            double& p = stepP[s.outcome.subsets[q].step];
            double estimate = static_cast<double>(sim.stepExceed[q]) / n, se = 0;
            if (s.options.cvadjust != 0) {
                const double cv = controlVariateP(f, sim, s.outcome.subsets[q], q, &se);
                if (!std::isnan(cv)) estimate = cv;
            }
            p = std::max(p, estimate);
        }
        // The running maximum keeps the p-values from dropping along the step order: 0.01, 0.04,
        // 0.03 become 0.01, 0.04, 0.04. These overwrite the single-step values set above.
        double running = 0;
        for (size_t k = 0; k < s.outcome.order.size(); ++k) {
            running = std::max(running, stepP[k]);
            s.outcome.adjP[s.outcome.order[k]] = running;
        }
        // Comes after the loop because the record copies the final p-values; the callback follows
        // once the record can be read through the handle.
        if (!fillSubsets(s, &sim)) return kSimStoppedEndStep;
        auto cb = reinterpret_cast<SimSubsetsCallback>(s.box.handle.callbacks[kSimCallbackSubsets]);
        if (cb != nullptr && s.options.subset_report) cb(&s.box.handle);
    }
    // Summary: per-comparison rows, then the analytic rows and the quantile evaluations.
    const int32_t qeval = std::max(0, s.options.nqeval);
    const int32_t count = f.m + kSimRowQeval + qeval;
    SimSummary* sum = allocate<SimSummary>(s, 1);
    double* row = allocate<double>(s, static_cast<int64_t>(count) * kSimRowDoubles);
    if (sum == nullptr || row == nullptr) return kSimStoppedEndStep;
    // Columns that setRow does not write, and values it cannot compute, then read as missing and
    // not as zero.
    std::fill(row, row + static_cast<int64_t>(count) * kSimRowDoubles, kMissing);
    auto setRow = [&](int32_t r, double quantile, double p, double variance) {
        double* x = row + static_cast<int64_t>(r) * kSimRowDoubles;
        x[kSimRowQuantile] = std::isnan(quantile) ? kMissing : quantile;
        x[kSimRowP] = std::isnan(p) ? kMissing : p;
        x[kSimRowVariance] = std::isnan(p) || std::isnan(variance) ? kMissing : variance;
    };
    // A quantile's simulated coverage, through the control when there is one.
    auto coverageRow = [&](int32_t r, double quantile) {
        // Without a usable control the variance is the binomial p (1 - p) / n. A NaN quantile also
        // goes this way and ends as missing in all three columns.
        if (std::isnan(quantile) || !cvUsable) {
            const double p = coverage(quantile);
            setRow(r, quantile, p, p * (1 - p) / n);
            return;
        }
        double variance = 0;
        const double p = corrected(quantile, false, &variance);
        setRow(r, quantile, p, variance);
    };
    for (int32_t i = 0; i < f.m; ++i) {
        const double p = s.outcome.adjP[i];
        setRow(i, s.outcome.crit[i], p, p * (1 - p) / n);
    }
    for (int32_t r = 0; r < kSimRowQeval; ++r) coverageRow(f.m + r, rows[r]);
    const auto* evals = static_cast<const double*>(s.options.pass_80);
    for (int32_t r = 0; r < qeval; ++r) {
        // Rows requested without an array of quantiles still exist, filled with missing values, so
        // the row count matches the request.
        const double qv = evals != nullptr ? evals[r] : std::numeric_limits<double>::quiet_NaN();
        coverageRow(f.m + kSimRowQeval + r, qv);
    }
    // Taken before s.seed moves on to the next seed below, so the summary names the seed that
    // produced these samples.
    sum->seed = s.seed;
    sum->rows = count;
    sum->quantile = q;
    sum->p = cvUsable ? corrected(q, false, nullptr) : coverage(q);
    // Without the control the variance is that of a proportion at the nominal level: alpha 0.05
    // and 10000 samples give 4.75e-6.
    sum->variance = cvUsable ? cvVariance : s.options.alpha * (1 - s.options.alpha) / n;
    sum->row = row;
    s.summary = sum;
    s.seed = sim.nextSeed;
    if (!publish(s)) return kSimStoppedEndStep;
    s.done = true;
    return kSimOk;
}

// Copies bytes, so dest needs no particular alignment but must have room for T. Call sites name T
// explicitly because it fixes how many bytes are written. The 0 returned stands for success.
template <class T>
int32_t put(void* dest, T value) {
    std::memcpy(dest, &value, sizeof(T));
    return 0;
}

// Reads the state without starting any computation, so values before a run are the initial ones.
// Arrays and records that do not exist yet are reported as unavailable. Pointers handed out refer
// to the handle's own memory and end with closeOp; the length argument is not consulted.
int32_t propertyOp(SimHandle* h, int32_t property, void* dest, int64_t) {
    if (h == nullptr || dest == nullptr) return kSimPropertyUnavailable;
    State& s = *stateOf(h);
    const SimOptions& o = s.options;
    switch (property) {
        case kSimPropStatus:
            return put<int32_t>(dest, s.status);
        case kSimPropExact:
            return put<int32_t>(dest, s.outcome.exact ? 1 : 0);
        case kSimPropNcompare:
            return put<int32_t>(dest, s.status < 0 ? 0 : s.ncompare);
        case kSimPropKind:
            return put<int32_t>(dest, o.kind);
        case kSimPropNcols:
            return put<int32_t>(dest, o.ncols);
        case kSimPropSides:
            // Written as a single char. It reverses the mapping in buildFamily, where a lower
            // limit corresponds to an upper tail.
            return put<char>(dest, s.family.tail == 0  ? kSidesBoth
                                   : s.family.tail > 0 ? kSidesLowerLimit
                                                       : kSidesUpperLimit);
        case kSimPropSeed:
            return put<int32_t>(dest, s.seed);
        case kSimPropEps:
            return put<double>(dest, o.eps);
        case kSimPropAcc:
            return put<double>(dest, o.acc);
        case kSimPropSimValue:
            return put<double>(dest, o.sim_value);
        case kSimPropNsamples:
            return put<double>(dest, s.nsamples);
        case kSimPropPass90:
            return put<int32_t>(dest, o.pass_90);
        case kSimPropCvadjust:
            return put<int32_t>(dest, o.cvadjust);
        case kSimPropCritEach:
            if (s.critEach == nullptr) return kSimPropertyUnavailable;
            return put<const double*>(dest, s.critEach);
        case kSimPropCrit:
            return put<double>(dest, s.crit);
        case kSimPropAdjP:
            if (s.adjP == nullptr) return kSimPropertyUnavailable;
            return put<const double*>(dest, s.adjP);
        case kSimPropOptions:
            // Gives the handle's own copy of the options, not the caller's record, so changes made
            // through it reach operations that read the options later.
            return put<SimOptions*>(dest, &s.options);
        case kSimPropSummary:
            if (s.summary == nullptr) return kSimPropertyUnavailable;
            return put<SimSummary*>(dest, s.summary);
        case kSimPropSubsets:
            if (s.subsets == nullptr) return kSimPropertyUnavailable;
            return put<SimSubsets*>(dest, s.subsets);
        case kSimPropMethod:
            return put<int32_t>(dest, s.method);
        case kSimPropSeverity:
            return put<int32_t>(dest, s.message.severity);
        default:
            return kSimPropertyUnavailable;
    }
}

// Destroys the pool first, since its pointer is kept in the state. The caller's handle is then
// cleared, which makes a second close through the same variable harmless. Every pointer obtained
// from propertyOp is invalid afterwards.
int32_t closeOp(SimHandle** h) {
    if (h == nullptr || *h == nullptr) return 0;
    State* s = stateOf(*h);
    poolDestroy(s->pool);
    delete s;
    *h = nullptr;
    return 0;
}

int32_t seedFrom(int32_t requested) {
    if (requested > 0) return requested;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // The remainder lies between 0 and 2147483646, so adding 1 gives a positive seed that still
    // fits int32_t.
    return static_cast<int32_t>(static_cast<uint64_t>(now) % 2147483647u) + 1;
}

// Copies the option record but not what it points to: estimates, covariance, weights and similar
// arrays must stay valid until the computation has run. Nothing is validated beyond the null test;
// errors in the options appear at prepare.
SimHandle* createHandle(void*, const SimOptions* options, int64_t, void* compareRecs) {
    if (options == nullptr) return nullptr;
    auto* s = new (std::nothrow) State;
    if (s == nullptr) return nullptr;
    s->box.state = s;
    s->pool = poolCreate(nullptr, "dodevad");
    s->options = *options;
    // Comparison records passed separately take precedence over the pointer in the options.
    if (compareRecs != nullptr) s->options.compare_recs = compareRecs;
    s->seed = seedFrom(options->seed);
    // The inner cast to the slot's function type lets the compiler check the signature before the
    // pointer loses its type.
    s->ops[kSimOpProperty] = reinterpret_cast<void*>(static_cast<SimPropertyFn>(&propertyOp));
    s->ops[kSimOpClose] = reinterpret_cast<void*>(static_cast<SimCloseFn>(&closeOp));
    s->ops[kSimOpCompute] = reinterpret_cast<void*>(static_cast<SimComputeFn>(&computeOp));
    s->ops[kSimOpSimulate] = reinterpret_cast<void*>(static_cast<SimComputeFn>(&simulateOp));
    s->ops[kSimOpPrepare] = reinterpret_cast<void*>(static_cast<SimComputeFn>(&prepareOp));
    s->box.handle.ops = s->ops;
    s->writer.words[kWriterDeliver] = reinterpret_cast<void*>(&writerDeliver);
    s->writer.words[kWriterHasOutput] = reinterpret_cast<void*>(&writerHasOutput);
    s->writer.words[kWriterInstall] = reinterpret_cast<void*>(&writerInstall);
    return &s->box.handle;
}

struct Interface {
    void* words[kWords] = {};
};

// Handles keep no link to the interface that created them, so this leaves them alone; each needs
// its own close.
int32_t releaseInterface(void* object) {
    delete static_cast<Interface*>(object);
    return 0;
}

void registerBeforeStep(int32_t) { registerLsmeansSimExtension(); }

// Its initializer runs during static initialization and installs the hook; the value itself
// carries no information.
const bool g_hooked = [] {
    addStepBeginHook(&registerBeforeStep);
    return true;
}();

}  // namespace

// Returns null when memory runs out. The object belongs to the receiver and is given back through
// its release slot.
void* createLsmeansSimExtension() {
    auto* i = new (std::nothrow) Interface;
    if (i == nullptr) return nullptr;
    i->words[kLsmSimInterfaceRelease] =
        reinterpret_cast<void*>(static_cast<LsmSimReleaseFn>(&releaseInterface));
    i->words[kLsmSimInterfaceCreate] =
        reinterpret_cast<void*>(static_cast<LsmSimCreateFn>(&createHandle));
    return i;
}

void registerLsmeansSimExtension() { registerExtension("dodevad", &createLsmeansSimExtension); }

}  // namespace host::ext
