// The step fuzzer under libFuzzer: every input must end its step with a
// status and messages that have texts, within the time budget.
#include <cstdio>
#include <cstdlib>

#include "tests/stepfuzz/step_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const stepfuzz::Outcome o = stepfuzz::runInput(data, size);
    if (!o.finding.empty()) {
        std::fprintf(stderr, "step fuzzer: %s\nstep: %s\n", o.finding.c_str(), o.text.c_str());
        std::abort();
    }
    return 0;
}
