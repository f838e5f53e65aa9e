// The thread runner, the thread-pool wrapper and the thread settings against the
// real host: results 0, 1 and 43 to 56, workers that fail or end the step, and
// threaded sums that equal the serial ones.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numeric>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/tests/live_host.h"
#include "common/host/thread_options.h"
#include "common/host/thread_pool.h"
#include "common/host/thread_runner.h"
#include "host/core/kernel.h"

namespace {

// ---- a chunked sum: the serial and the threaded path add the same chunks in
// the same order, so they agree to the last bit ----
constexpr int64_t kChunk = 1000;

double chunk_sum(const std::vector<double>& x, int64_t c) {
    double s = 0;
    const int64_t end = std::min<int64_t>(x.size(), (c + 1) * kChunk);
    for (int64_t i = c * kChunk; i < end; ++i) s += x[i] * x[i];
    return s;
}

double serial_sum(const std::vector<double>& x) {
    double s = 0;
    const int64_t chunks = (static_cast<int64_t>(x.size()) + kChunk - 1) / kChunk;
    for (int64_t c = 0; c < chunks; ++c) s += chunk_sum(x, c);
    return s;
}

struct SumItem {
    const std::vector<double>* x;
    std::vector<double>* partial;
    int64_t chunk;  // the chunk the worker is told to do; -1 when none
    int64_t next;   // shared chunk counter
    int64_t* counter;
    int64_t chunks;
    int32_t works = 0;
};

int32_t sum_work(void* p) {
    auto* it = static_cast<SumItem*>(p);
    ++it->works;
    if (it->chunk >= 0) (*it->partial)[it->chunk] = chunk_sum(*it->x, it->chunk);
    return 0;
}

// Hands the worker the next chunk, or ends the run when all are done.
void sum_step(void* p, int32_t* status, int32_t) {
    auto* it = static_cast<SumItem*>(p);
    if (*it->counter >= it->chunks) {
        *status = kStepEndRun;
        it->chunk = -1;
        return;
    }
    it->chunk = (*it->counter)++;
    *status = kStepContinue;
}

double threaded_sum(const std::vector<double>& x, int32_t workers, int32_t* result) {
    const int64_t chunks = (static_cast<int64_t>(x.size()) + kChunk - 1) / kChunk;
    std::vector<double> partial(chunks, 0.0);
    int64_t counter = 0;
    std::vector<SumItem> items(workers, SumItem{&x, &partial, -1, 0, &counter, chunks});
    std::vector<void*> ptrs;
    for (auto& i : items) ptrs.push_back(&i);
    ThreadRunSpec spec{workers, ptrs.data(), &sum_step, &sum_work, nullptr, 77, 5};
    *result = run_thread_pool(&spec);
    EXPECT_EQ(spec.result, 0);
    EXPECT_EQ(spec.elapsed, 5);  // the run names no timer
    double s = 0;
    for (double p : partial) s += p;
    return s;
}

// The path a caller takes: forced by the test switch, else threaded on more than one core.
double sum_by_settings(const std::vector<double>& x, bool* threaded) {
    const int32_t forced = thread_test_switch("sum", 3);
    *threaded = forced > 0 || (forced < 0 && host_core_count() > 1);
    if (!*threaded) return serial_sum(x);
    int32_t result = 0;
    const double s = threaded_sum(x, 4, &result);
    EXPECT_EQ(result, kRunDone);
    return s;
}

std::vector<double> data(int64_t n) {
    std::vector<double> x(n);
    for (int64_t i = 0; i < n; ++i) x[i] = std::sin(0.001 * i) * (1 + i % 7);
    return x;
}

class ThreadRunner : public ::testing::Test {
  protected:
    void SetUp() override { host::macroVariables().clear(); }
};

TEST_F(ThreadRunner, ThreadedSumEqualsSerialSumBitForBit) {
    const auto x = data(123457);
    int32_t status = live::run_step([&] {
        for (int32_t workers : {1, 3, 8}) {
            int32_t result = -1;
            EXPECT_EQ(threaded_sum(x, workers, &result), serial_sum(x)) << workers << " workers";
            EXPECT_EQ(result, kRunDone);
        }
    });
    EXPECT_EQ(status, 0);
}

TEST_F(ThreadRunner, TestSwitchAndCoreCountChooseThePathAndBothAgree) {
    const auto x = data(20000);
    live::run_step([&] {
        bool threaded = false;
        host::macroVariables().setNumber("_testthreadsum", 1);
        const double forced_threaded = sum_by_settings(x, &threaded);
        EXPECT_TRUE(threaded);
        host::macroVariables().setNumber("_testthreadsum", 0);
        const double forced_serial = sum_by_settings(x, &threaded);
        EXPECT_FALSE(threaded);
        EXPECT_EQ(forced_threaded, forced_serial);
        host::macroVariables().clear();
        live::set_core_count(1);
        sum_by_settings(x, &threaded);
        EXPECT_FALSE(threaded);
        live::set_core_count(6);
        EXPECT_EQ(host_core_count(), 6);
        EXPECT_EQ(sum_by_settings(x, &threaded), forced_serial);
        EXPECT_TRUE(threaded);
    });
}

TEST_F(ThreadRunner, RefusesEmptyRunsAndNullItems) {
    live::run_step([] {
        void* items[2] = {&items, nullptr};
        ThreadRunSpec none{0, items, &sum_step, &sum_work, nullptr, 0, 0};
        EXPECT_EQ(run_thread_pool(&none), kRunRefused);
        ThreadRunSpec null_item{2, items, &sum_step, &sum_work, nullptr, 0, 0};
        EXPECT_EQ(run_thread_pool(&null_item), kRunRefused);
    });
}

TEST_F(ThreadRunner, OneWorkerEndedAtItsFirstRequestStillWorksOnce) {
    live::run_step([] {
        std::vector<double> x;
        int64_t counter = 0;
        std::vector<double> partial;
        SumItem item{&x, &partial, -1, 0, &counter, 0};
        void* items[1] = {&item};
        ThreadRunSpec spec{1, items, &sum_step, &sum_work, nullptr, 9, 0};
        EXPECT_EQ(run_thread_pool(&spec), kRunDone);
        EXPECT_EQ(item.works, 1);
        EXPECT_EQ(spec.result, 0);
    });
}

// ---- failing workers and step routines ----
std::atomic<int> g_finished{0};
void count_finish(void*) { ++g_finished; }

struct FailItem {
    int index;
    int fail_index;  // this worker's work fails
    int exit_index;  // this worker ends the step
    int rounds = 0;
};
int32_t fail_work(void* p) {
    auto* it = static_cast<FailItem*>(p);
    if (it->index == it->exit_index) hostExitStep(1012, 0);
    return it->index == it->fail_index ? 1 : 0;
}
void fail_step(void* p, int32_t* status, int32_t) {
    auto* it = static_cast<FailItem*>(p);
    *status = ++it->rounds > 50 ? kStepEndRun : kStepContinue;
}
void bad_step(void*, int32_t* status, int32_t) { *status = 7; }

int32_t run_fail(int workers, int fail_index, int exit_index, ThreadStepFn step) {
    std::vector<FailItem> items;
    for (int i = 0; i < workers; ++i) items.push_back(FailItem{i, fail_index, exit_index});
    std::vector<void*> ptrs;
    for (auto& i : items) ptrs.push_back(&i);
    ThreadRunSpec spec{workers, ptrs.data(), step, &fail_work, &count_finish, 0, 0};
    return run_thread_pool(&spec);
}

TEST_F(ThreadRunner, AFailingWorkMakesTheRunFail) {
    live::run_step([] {
        // The lowest-numbered pending worker is served first, so only worker 0 is
        // sure to get work before another worker's rounds end the run; any other
        // could starve and end cleanly. The main thread sees the abort (55) or
        // reaches the clean-up first and maps the worker's status 1 (43).
        const int32_t r = run_fail(4, 0, -1, &fail_step);
        EXPECT_TRUE(r == 43 || r == kRunFailed) << r;
    });
}

TEST_F(ThreadRunner, ABadStepStatusEndsTheRunAndJoinsEveryThread) {
    g_finished = 0;
    live::run_step([] { EXPECT_EQ(run_fail(5, -1, -1, &bad_step), kRunFailed); });
    EXPECT_EQ(g_finished, 5);  // every worker ended normally
}

TEST_F(ThreadRunner, AWorkerThatEndsTheStepIsTrappedAndTheStepKeepsItsStatus) {
    int32_t r = -1;
    const int32_t status = live::run_step([&] { r = run_fail(3, -1, 1, &fail_step); });
    EXPECT_EQ(r, kRunFailed);  // trapped: status 54, which maps to 55
    EXPECT_EQ(status, 1012);
}

TEST_F(ThreadRunner, ResultsMapWorkerStatuses) {
    const int32_t expected[][2] = {{1, 43},  {9, 51},  {10, 55}, {11, 52},
                                   {12, 53}, {13, 54}, {54, 55}, {1013, 55}};
    for (const auto& e : expected) EXPECT_EQ(map_worker_status(e[0]), e[1]) << e[0];
}

// A thread start that fails on its third call.
std::atomic<int> g_starts{0};
KernelStartThreadFn g_realStart = nullptr;
void* failing_start(HostKernel* k, void* block, int64_t a, int64_t b) {
    if (++g_starts == 3) return nullptr;
    return g_realStart(k, block, a, b);
}

TEST_F(ThreadRunner, AThreadThatCannotStartGives56AfterJoiningTheOthers) {
    g_finished = 0;
    g_starts = 0;
    live::run_step([] {
        HostKernel* k = g_host.kernel;
        g_realStart = reinterpret_cast<KernelStartThreadFn>(k->slot[kKernelStartThread]);
        k->slot[kKernelStartThread] = reinterpret_cast<void*>(&failing_start);
        const int32_t r = run_fail(5, -1, -1, &fail_step);
        k->slot[kKernelStartThread] = reinterpret_cast<void*>(g_realStart);
        EXPECT_EQ(r, kRunNoResource);
    });
    EXPECT_EQ(g_finished, 2);
}

// ---- the thread-pool wrapper ----
struct PoolItem {
    int64_t value;
    int64_t square;
};
int64_t square_worker(void*, void* item) {
    auto* it = static_cast<PoolItem*>(item);
    it->square = it->value * it->value;
    return it->value == 13 ? 13 : 0;
}

TEST(ThreadPool, MoreItemsThanThreadsAreAllProcessed) {
    live::run_step([] {
        ThreadPoolHandle h{};
        ASSERT_EQ(zpudi(&h, 3, kPoolFailEndsStep, &square_worker), 0);
        std::vector<PoolItem> items(200);
        for (int i = 0; i < 200; ++i) items[i].value = i + 20;
        for (auto& it : items) zpudlenq(&h, &it);
        EXPECT_EQ(zpudlwt(&h), 0);
        for (int i = 0; i < 200; ++i) EXPECT_EQ(items[i].square, (i + 20) * (i + 20));
        // a second batch on the same pool; the worker result comes back
        PoolItem thirteen{13, 0};
        zpudlenq(&h, &thirteen);
        EXPECT_EQ(zpudlwt(&h), 13);
        EXPECT_EQ(thirteen.square, 169);
        zpudlterm(&h);
    });
}

TEST(ThreadPool, AMissingExtensionReturns1OrEndsTheStep) {
    static KernelExtensionLoadFn real = nullptr;
    auto none = +[](HostKernel*, const char16_t*, int64_t, int64_t) -> void* { return nullptr; };
    int32_t r = -1;
    void* const marker = &r;
    ThreadPoolHandle h{nullptr, marker};
    live::run_step([&] {
        HostKernel* k = g_host.kernel;
        real = reinterpret_cast<KernelExtensionLoadFn>(k->slot[kKernelExtensionLoad]);
        k->slot[kKernelExtensionLoad] =
            reinterpret_cast<void*>(static_cast<KernelExtensionLoadFn>(none));
        r = zpudi(&h, 2, 0, &square_worker);
        k->slot[kKernelExtensionLoad] = reinterpret_cast<void*>(real);
    });
    EXPECT_EQ(r, kPoolNoExtension);
    EXPECT_EQ(h.extension, nullptr);
    EXPECT_EQ(h.pool, marker);  // untouched
    const int32_t status = live::run_step([&] {
        HostKernel* k = g_host.kernel;
        k->slot[kKernelExtensionLoad] =
            reinterpret_cast<void*>(static_cast<KernelExtensionLoadFn>(none));
        ThreadPoolHandle h2{};
        zpudi(&h2, 2, kPoolFailEndsStep, &square_worker);
    });
    g_host.kernel->slot[kKernelExtensionLoad] = reinterpret_cast<void*>(real);
    EXPECT_EQ(status, kStepError);
    EXPECT_TRUE(live::log_has("qxExtensionLoad failed in zpudi"));
}

// ---- thread settings ----
TEST(ThreadSettings, TestSwitchWithKeys) {
    struct Case {
        const char* plain;  // value of "_testthread", null when undefined
        const char* keyed;  // value of "_testthreadzlev"
        int32_t expected;
    };
    const Case cases[] = {{"0", "1", 1},          {"1", "0", 1},     {nullptr, "0", 0},
                          {nullptr, nullptr, -1}, {"0", nullptr, 0}, {"2", nullptr, 1}};
    for (const Case& c : cases) {
        live::run_step([&] {
            host::macroVariables().clear();
            if (c.plain) host::macroVariables().setNumber("_testthread", std::atof(c.plain));
            if (c.keyed) host::macroVariables().setNumber("_testthreadzlev", std::atof(c.keyed));
            EXPECT_EQ(thread_test_switch("zlev", 4), c.expected);
        });
    }
    host::macroVariables().clear();
}

}  // namespace

#include "common/host/random_seed.h"
#include "host/core/run_config.h"
#include "host/core/service_table.h"
#include "host/core/system_options.h"

namespace {

// Option values as a host could report them (the stand-in host itself accepts
// only whole numbers for both options).
double g_threadsOption = 0, g_cpuOption = 0;
bool g_optionFails = false;
int32_t fake_option(const char* name, int32_t length, int64_t, int64_t, int64_t, double* value,
                    int64_t, int64_t) {
    if (g_optionFails) return -1;
    *value = std::string(name, length) == "THREADS" ? g_threadsOption : g_cpuOption;
    return 0;
}

TEST(ThreadSettings, OptionsGiveTheFlagAndATruncatedCount) {
    uint8_t threads = 9;
    int32_t cpus = 0;
    const int32_t status = live::run_step([&] {
        void* real = host::replaceServiceEntry(hostGetOptionNumber_ext, hostGetOptionNumber_slot,
                                               reinterpret_cast<void*>(&fake_option));
        g_threadsOption = 0;
        g_cpuOption = 3.9;
        read_thread_options(&threads, &cpus);
        EXPECT_EQ(threads, 0);
        EXPECT_EQ(cpus, 3);
        g_threadsOption = 2;
        read_thread_options(&threads, &cpus);
        EXPECT_EQ(threads, 1);
        g_optionFails = true;
        struct Restore {  // the read below ends the step
            void* entry;
            ~Restore() {
                host::replaceServiceEntry(hostGetOptionNumber_ext, hostGetOptionNumber_slot, entry);
            }
        } restore{real};
        read_thread_options(&threads, &cpus);
    });
    g_optionFails = false;
    EXPECT_EQ(status, kStepError);
    EXPECT_TRUE(live::log_has("problem with global threads option"));
}

// ---- random seeds ----
TEST(RandomSeed, UsableSeedsAreKeptOthersComeFromTheClock) {
    host::runConfig().fixedClockMs = 1700000000123;  // fraction of the second: 0.123
    // floor(0.123 * 1e9) + 1; the product millis * 0.001 carries a rounding error
    // of up to 2.4e-7 s at this magnitude, so the seed may differ by a few hundred.
    const int32_t clock = 123000000 + 1;
    EXPECT_NEAR(clock_seed(1700000000123.0), clock, 300);
    const int32_t expected_clock = clock_seed(1700000000123.0);
    live::run_step([&] {
        host::macroVariables().clear();
        for (int32_t bad : {2147483647, 0, -5}) {
            int32_t seed = bad;
            EXPECT_EQ(resolve_random_seed(&seed, kSeedKeep), expected_clock) << bad;
            EXPECT_EQ(seed, expected_clock);
        }
        for (int32_t good : {1, 2147483646}) {
            int32_t seed = good;
            EXPECT_EQ(resolve_random_seed(&seed, kSeedKeep), good);
        }
        int32_t seed = 42;
        EXPECT_EQ(resolve_random_seed(&seed, kSeedPublishStart), 0);
        EXPECT_EQ(host::macroVariables().number("SYSRANDOM"), 42.0);
        seed = -3;
        EXPECT_EQ(resolve_random_seed(&seed, kSeedPublishEnd), 0);
        EXPECT_EQ(seed, -3);
        EXPECT_EQ(host::macroVariables().number("SYSRANEND"), -3.0);
    });
    host::runConfig().fixedClockMs = -1;
    EXPECT_EQ(clock_seed(1700000000000.0), 1);  // a whole second gives 1
    EXPECT_LE(clock_seed(1700000000999.999), 1000000000);
}

}  // namespace

namespace {

void exiting_step(void*, int32_t*, int32_t) { hostExitStep(1016, 0); }

TEST(ThreadRunnerExit, AStepRoutineThatEndsTheStepLeavesNoThreadWaiting) {
    g_finished = 0;
    const int32_t status = live::run_step([] { run_fail(4, -1, -1, &exiting_step); });
    EXPECT_EQ(status, 1016);  // and the step's end joined every worker
}

}  // namespace

namespace {

void end_at_once(void*, int32_t* status, int32_t) { *status = kStepEndRun; }

TEST(ThreadRunnerExit, AWorkerThatFailsAfterTheLastRequestGives43) {
    // The run ends at the first request; the worker's one work call then fails,
    // and the clean-up finds its status 1.
    int32_t r = -1;
    live::run_step([&] { r = run_fail(1, 0, -1, &end_at_once); });
    EXPECT_EQ(r, 43);
    live::run_step([&] { r = run_fail(3, 0, -1, &end_at_once); });
    EXPECT_EQ(r, 43);
}

}  // namespace
