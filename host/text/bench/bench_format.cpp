// Cost of the format language on the texts the modules format most often.
#include <benchmark/benchmark.h>

#include <cstdarg>

#include "host/text/format_engine.h"

namespace {

// Returns the number of bytes written; buf gets no terminating NUL. VaListArgs works on its own
// copy, so va_end here closes just the local list.
int64_t formatInto(char* buf, int64_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    host::text::VaListArgs args(ap);
    const int64_t n = host::text::formatToBuffer(buf, size, fmt, args);
    va_end(ap);
    return n;
}

void BM_ColumnLabel(benchmark::State& state) {
    char buf[64];
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(formatInto(buf, sizeof buf, "Col%d", ++i));
}
BENCHMARK(BM_ColumnLabel);

void BM_ShortestDouble(benchmark::State& state) {
    char buf[64];
    double v = 0.1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(formatInto(buf, sizeof buf, "%g", v));
        // Changing v on each pass gives the conversion new digits to produce instead of one
        // repeated value.
        v += 1.0 / 3.0;
    }
}
BENCHMARK(BM_ShortestDouble);

void BM_MessageLine(benchmark::State& state) {
    char buf[256];
    // The name has nine characters, matching the 9 passed for "%*s" below.
    const char name[] = "treatment";
    for (auto _ : state)
        benchmark::DoNotOptimize(formatInto(buf, sizeof buf,
                                            "%3zThe name %*s in the %s statement at %d: %10.6f", 9,
                                            name, "MODEL", 42, 3.14159));
}
BENCHMARK(BM_MessageLine);

}  // namespace

BENCHMARK_MAIN();
