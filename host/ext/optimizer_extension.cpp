/*
 * Minimises a function of n variables within optional bounds by driving the L-BFGS-B routine in
 * reverse communication: the solver hands back a task text, and the loop here evaluates the
 * caller's gradient callback or stops. Each Optimizer is one allocation whose leading BoxMinObject
 * points at the options, result, statistics and clock stored behind it. A caller creates the
 * object, fills the options, applies them to size the arrays and classify the bounds, and then
 * runs. A hook at the beginning of a step registers the extension's factory with the kernel.
 */
#include "host/ext/optimizer_extension.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "host/core/kernel.h"
#include "host/core/step_runner.h"

// The reference L-BFGS-B (reverse communication), from liblbfgsb.
extern "C" void setulb_(const int* n, const int* m, double* x, const double* l, const double* u,
                        const int* nbd, double* f, double* g, const double* factr,
                        const double* pgtol, double* wa, int* iwa, char* task, const int* iprint,
                        char* csave, int* lsave, int* isave, double* dsave, std::size_t task_len,
                        std::size_t csave_len);

namespace host::ext {
namespace {

constexpr int kTaskLength = 60;
constexpr int kDefaultMemory = 10;
constexpr int kDefaultIterations = 1000;
constexpr double kDefaultValueTolerance = 1e-15;   // of the machine epsilon: factr 1e1
constexpr double kDefaultGradientTolerance = 1e-12;

struct Clock {
    void* slots[kOptimizerClockSlots] = {};
};

// The object the caller sees, followed by what the minimiser keeps.
struct Optimizer {
    // Must stay the first member: of() casts the address of this object back to the whole
    // Optimizer.
    BoxMinObject object{};
    BoxMinOptions options{};
    BoxMinResult result{};
    BoxMinStatistics statistics{};
    Clock clock;
    // Set only when op_apply has succeeded, so op_run refuses to start on arrays left by a failed
    // apply.
    bool applied = false;
    int n = 0, m = kDefaultMemory;
    std::vector<double> gradient, lower, upper, wa;
    std::vector<int> nbd, iwa;
};

Optimizer* of(BoxMinObject* o) { return reinterpret_cast<Optimizer*>(o); }

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int32_t clock_read(void*, BoxMinClockReading* reading) {
    if (reading == nullptr) return -1;
    reading->nanoseconds = now_ns();
    return 0;
}

// The first call after creation adopts its own reading as the reference and so reports zero. Later
// calls split the difference: 2345678901 ns gives 2 seconds and 345678 microseconds.
int32_t clock_elapsed(void*, BoxMinStatistics* s, const BoxMinClockReading* reading,
                      int64_t* seconds, int64_t* micros) {
    if (s == nullptr || reading == nullptr) return -1;
    if (s->take_reference == 1.0) {
        s->reference = *reading;
        s->take_reference = 0.0;
    }
    const int64_t d = reading->nanoseconds - s->reference.nanoseconds;
    if (seconds != nullptr) *seconds = d / 1000000000;
    if (micros != nullptr) *micros = (d % 1000000000) / 1000;
    return 0;
}

// Clears only the code and the iteration count; an earlier apply stays in force.
int32_t op_prepare(BoxMinObject* o) {
    Optimizer* z = of(o);
    z->result.code = 0;
    z->result.iterations = 0;
    return 0;
}

int32_t op_apply(BoxMinObject* o) {
    Optimizer* z = of(o);
    z->applied = false;
    const BoxMinOptions& p = z->options;
    if (p.n <= 0 || p.x == nullptr) return kOptimizerBadProblem;
    if (p.gradient_given == 0 ||
        o->callbacks[kOptimizerCallbackGradient] == nullptr)
        return kOptimizerBadProblem;
    try {
        // Kept apart from the options because op_run compares the two: the arrays below fit this n
        // only.
        z->n = p.n;
        // More corrections than parameters only cost time.
        z->m = std::min(p.memory > 0 ? p.memory : kDefaultMemory, std::max(p.n, 1));
        const std::size_t n = std::size_t(z->n), m = std::size_t(z->m);
        z->gradient.assign(n, 0.0);
        z->lower.assign(n, 0.0);
        z->upper.assign(n, 0.0);
        z->nbd.assign(n, 0);
        // The workspace sizes that setulb_ requires. With n = 3 and the default memory of 10, m is
        // cut to 3 and wa holds 18 + 15 + 99 + 24 = 156 doubles, iwa 9 ints.
        z->wa.assign(2 * m * n + 5 * n + 11 * m * m + 8 * m, 0.0);
        z->iwa.assign(3 * n, 0);
    } catch (const std::bad_alloc&) {
        return kOptimizerNoMemory;
    }
    // A side without a bounds array is treated as infinite. Equal bounds are accepted and pin the
    // variable; a NaN or crossed pair rejects the problem while applied is still false.
    for (int i = 0; i < z->n; ++i) {
        const double lo = p.bounded != 0 && p.lower != nullptr ? p.lower[i] : -HUGE_VAL;
        const double hi = p.bounded != 0 && p.upper != nullptr ? p.upper[i] : HUGE_VAL;
        if (std::isnan(lo) || std::isnan(hi) || lo > hi) return kOptimizerBadProblem;
        // Bounds at or beyond the largest double count as absent.
        const bool has_lo = lo > -1.7976931348623157e308;
        const bool has_hi = hi < 1.7976931348623157e308;
        z->lower[std::size_t(i)] = has_lo ? lo : 0.0;
        z->upper[std::size_t(i)] = has_hi ? hi : 0.0;
        // The solver's bound codes: 0 is free, 1 has a lower bound only, 2 has both, 3 has an
        // upper bound only. The 0.0 stored for an absent bound is a filler that the code tells the
        // solver to ignore.
        z->nbd[std::size_t(i)] = has_lo ? (has_hi ? 2 : 1) : (has_hi ? 3 : 0);
    }
    // Set after the assign above, which may have moved the gradient's storage.
    z->result.gradient = z->gradient.data();
    z->applied = true;
    return 0;
}

// Bounds and memory come from the last apply, whereas x, the tolerances and the iteration limit
// are read from the options here. The solution overwrites the caller's x, and the returned code is
// also stored in the result.
int32_t op_run(BoxMinObject* o) {
    Optimizer* z = of(o);
    if (!z->applied) return z->result.code = kOptimizerNotApplied;
    const BoxMinOptions& p = z->options;
    if (p.n != z->n || p.x == nullptr) return z->result.code = kOptimizerBadProblem;
    double* x = p.x;
    // The start is moved into the box: the minimiser needs a feasible point.
    for (int i = 0; i < z->n; ++i) {
        if (std::isnan(x[i])) return z->result.code = kOptimizerBadProblem;
        const int b = z->nbd[std::size_t(i)];
        if ((b == 1 || b == 2) && x[i] < z->lower[std::size_t(i)]) x[i] = z->lower[std::size_t(i)];
        if ((b == 2 || b == 3) && x[i] > z->upper[std::size_t(i)]) x[i] = z->upper[std::size_t(i)];
    }
    auto callback = reinterpret_cast<BoxMinCallbackFn>(o->callbacks[kOptimizerCallbackGradient]);
    // The solver takes this tolerance as a multiple of the machine epsilon: the default 1e-15
    // becomes about 4.5.
    const double factr = (p.value_tolerance > 0 ? p.value_tolerance : kDefaultValueTolerance) /
                         2.220446049250313e-16;
    const double pgtol = p.gradient_tolerance > 0 ? p.gradient_tolerance : kDefaultGradientTolerance;
    const int limit = p.max_iterations > 0 ? p.max_iterations : kDefaultIterations;
    // A negative value keeps the solver from printing.
    const int iprint = -1;
    char task[kTaskLength], csave[kTaskLength];
    // These arrays, with csave, wa and iwa, carry the solver's state from one call to the next, so
    // they must outlive the loop body and stay untouched between calls.
    int lsave[4] = {};
    int isave[44] = {};
    double dsave[29] = {};
    // Fortran strings are padded with blanks and have no terminating null, which is why the task
    // is compared by prefix below.
    std::memset(task, ' ', sizeof task);
    std::memcpy(task, "START", 5);
    std::memset(csave, ' ', sizeof csave);
    double f = 0;
    int iterations = 0;
    for (;;) {
        setulb_(&z->n, &z->m, x, z->lower.data(), z->upper.data(), z->nbd.data(), &f,
                z->gradient.data(), &factr, &pgtol, z->wa.data(), z->iwa.data(), task, &iprint,
                csave, lsave, isave, dsave, kTaskLength, kTaskLength);
        // The solver has put a trial point in x and wants the value and gradient there. A
        // non-finite answer ends the run before it can reach the solver's state.
        if (std::strncmp(task, "FG", 2) == 0) {
            if (callback(o) != 0 || !std::isfinite(z->result.minimum))
                return z->result.code = kOptimizerCallbackFailed;
            for (int i = 0; i < z->n; ++i)
                if (!std::isfinite(z->gradient[std::size_t(i)]))
                    return z->result.code = kOptimizerCallbackFailed;
            f = z->result.minimum;
            continue;
        }
        // One iteration is complete. With a limit of 1 the run stops at the first such report,
        // leaving x at the point reached.
        if (std::strncmp(task, "NEW_X", 5) == 0) {
            if (++iterations >= limit) {
                z->result.iterations = iterations;
                return z->result.code = kOptimizerIterationLimit;
            }
            continue;
        }
        z->result.iterations = iterations;
        // Positive codes are the successful endings; for them the callback is run once more at the
        // final x, and its failure replaces the code.
        int32_t code;
        if (std::strncmp(task, "CONVERGENCE: NORM", 17) == 0)
            code = iterations == 0 ? kOptimizerStartOptimal : kOptimizerConvergedGradient;
        else if (std::strncmp(task, "CONVERGENCE: REL", 16) == 0)
            code = kOptimizerConvergedValue;
        else if (std::strncmp(task, "ABNORMAL", 8) == 0 && std::isfinite(f) &&
                 dsave[12] <= 1e-7 * std::max(1.0, std::fabs(f)))
            // The line search found no further decrease where the projected
            // gradient (dsave[12]) is already negligible: rounding, not failure.
            code = kOptimizerConvergedValue;
        else
            code = kOptimizerMinimiserFailed;
        // The minimum and gradient belong to the returned x.
        if (code > 0 && (callback(o) != 0 || !std::isfinite(z->result.minimum)))
            code = kOptimizerCallbackFailed;
        return z->result.code = code;
    }
}

// Clears the caller's pointer, so a second release through it does nothing. The gradient storage
// goes with the object.
int32_t op_release(BoxMinObject** o) {
    if (o == nullptr || *o == nullptr) return 0;
    delete of(*o);
    *o = nullptr;
    return 0;
}

// One table shared by every object, filled once on first use.
void* const* object_ops() {
    static void* ops[kOptimizerOpCount] = {};
    static const bool filled = [] {
        ops[kOptimizerOpPrepare] = reinterpret_cast<void*>(&op_prepare);
        ops[kOptimizerOpRelease] = reinterpret_cast<void*>(&op_release);
        ops[kOptimizerOpApply] = reinterpret_cast<void*>(&op_apply);
        ops[kOptimizerOpRun] = reinterpret_cast<void*>(&op_run);
        return true;
    }();
    (void)filled;
    return ops;
}

// The pointers set here lead into the same allocation, so the object must not be copied or moved
// to another address.
BoxMinObject* create_object(void*, int64_t) {
    auto* z = new (std::nothrow) Optimizer;
    if (z == nullptr) return nullptr;
    static_assert(offsetof(Optimizer, object) == 0);
    z->object.ops = object_ops();
    z->object.self = &z->object;
    z->object.options = &z->options;
    z->object.result = &z->result;
    z->object.statistics = &z->statistics;
    z->clock.slots[kOptimizerClockRead] = reinterpret_cast<void*>(&clock_read);
    z->clock.slots[kOptimizerClockElapsed] = reinterpret_cast<void*>(&clock_elapsed);
    z->object.clock = &z->clock;
    z->options.memory = kDefaultMemory;
    // Makes the first clock_elapsed call take its reading as the reference.
    z->statistics.take_reference = 1.0;
    return &z->object;
}

constexpr int kInterfaceWords = 16;
struct Interface {
    void* words[kInterfaceWords] = {};
};

int32_t release_interface(void* object) {
    delete static_cast<Interface*>(object);
    return 0;
}

void register_before_step(int32_t) { registerOptimizerExtension(); }

// Initialised for its side effect: the hook is installed during static initialisation.
const bool g_hooked = [] {
    addStepBeginHook(&register_before_step);
    return true;
}();

}  // namespace

void* createOptimizerExtension() {
    auto* i = new (std::nothrow) Interface;
    if (i == nullptr) return nullptr;
    // The static_cast makes the compiler check the function's signature before the type is lost in
    // void*.
    i->words[kOptimizerInterfaceRelease] =
        reinterpret_cast<void*>(static_cast<BoxMinInterfaceReleaseFn>(&release_interface));
    i->words[kOptimizerInterfaceCreate] =
        reinterpret_cast<void*>(static_cast<BoxMinCreateFn>(&create_object));
    return i;
}

void registerOptimizerExtension() { registerExtension("qxznlo", &createOptimizerExtension); }

}  // namespace host::ext
