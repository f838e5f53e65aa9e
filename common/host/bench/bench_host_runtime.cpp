// Costs of the module runtime's hot paths: a service call through its stub (fixed
// and variadic), and the blank-padded field scans.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <string>

#include "common/host/abi/service_stubs.h"
#include "common/host/blank_text.h"
#include "common/host/tests/fake_host.h"

namespace {

// Does almost no work, so the timing is mainly that of the call path.
int32_t get_num_value(HostDataSet*, int32_t var, int32_t index, double* out) {
    *out = var + index;
    return 0;
}

// Reads exactly the one integer that the "%d" call below passes.
int32_t log_printf(const char*, va_list ap) { return va_arg(ap, int32_t); }

void BM_FixedStubCall(benchmark::State& state) {
    FakeHost host;
    FAKE_SET(host, hostGetNumValue, &get_num_value);
    double v = 0;
    int32_t i = 0;
    for (auto _ : state) {
        // The changing index and the kept result stop the compiler from folding the calls; v is
        // kept separately because it comes back through a pointer.
        benchmark::DoNotOptimize(hostGetNumValue(nullptr, i++, 1, &v));
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_FixedStubCall);

void BM_VariadicStubCall(benchmark::State& state) {
    FakeHost host;
    FAKE_SET(host, hostLogPrintf, &log_printf);
    int32_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(hostLogPrintf("%d", i++));
}
BENCHMARK(BM_VariadicStubCall);

void BM_TrimmedLength(benchmark::State& state) {
    // Gives fields of 32 and 256 bytes. For 32, trimmed_length drops three blank words, then four
    // single blanks.
    const std::string field = "name" + std::string(static_cast<std::size_t>(state.range(0)), ' ');
    for (auto _ : state) benchmark::DoNotOptimize(trimmed_length(field.data(), field.size()));
}
BENCHMARK(BM_TrimmedLength)->Arg(28)->Arg(252);

void BM_CompareBytesPos(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    // The texts first differ at byte n + 1, so b's trailing blanks are not reached. For n = 31,
    // three equal words are skipped and the result is -32.
    const std::string a = std::string(n, 'x') + "a";
    const std::string b = std::string(n, 'x') + "b" + std::string(8, ' ');
    for (auto _ : state) {
        benchmark::DoNotOptimize(compare_bytes_pos(a.data(), a.size(), b.data(), b.size()));
    }
}
BENCHMARK(BM_CompareBytesPos)->Arg(31)->Arg(255);

}  // namespace

BENCHMARK_MAIN();
