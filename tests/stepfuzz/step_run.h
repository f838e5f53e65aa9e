// One input of the step fuzzer, run in process: the input becomes a step's
// text (an input that begins with "proc " is that text already), the step
// runs against the shipped data sets with small iteration limits, and the
// run is checked. A finding is a step that reports a message without text,
// writes an error under status 0, or runs past its time budget; crashes,
// sanitizer reports and leaks are found by the process around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/stepfuzz/step_text.h"

namespace stepfuzz {

struct Procedure {
    const char* name;             // "korvel"
    void (*main)(void*, void*, int64_t, int64_t);
    GrammarTables tables;
    const char* iterationLimits;  // PROC options that keep a fit short
    std::vector<std::string> skeletons;  // statements most steps start with
};

// The procedure this program was built for.
const Procedure& procedure();

struct Outcome {
    std::string text;     // the step text that ran
    int status = 0;
    double seconds = 0;
    std::string finding;  // empty when the run passed every check
};

// Seconds a step may take before it is a finding (STEPFUZZ_BUDGET overrides).
double stepBudget();

Outcome runInput(const uint8_t* data, size_t size);

}  // namespace stepfuzz
