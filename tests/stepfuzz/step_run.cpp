#include "tests/stepfuzz/step_run.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "common/host/host_context.h"
#include "host/core/run_config.h"
#include "host/core/step_runner.h"
#include "host/testkit/test_host.h"

namespace stepfuzz {

namespace fs = std::filesystem;

namespace {

// The shipped data sets and the example data, copied once into a scratch
// folder that is the steps' data folder.
const fs::path& scratch() {
    static const fs::path dir = [] {
        const fs::path p = fs::temp_directory_path() / ("ovr-stepfuzz-" + std::string(procedure().name));
        fs::create_directories(p / "data");
        fs::create_directories(p / "out");
        for (const char* from : {STEPFUZZ_DATA_DIR, STEPFUZZ_EXAMPLE_DATA_DIR})
            for (const auto& e : fs::directory_iterator(from))
                if (e.is_regular_file())
                    fs::copy_file(e.path(), p / "data" / e.path().filename(), fs::copy_options::overwrite_existing);
        return p;
    }();
    return dir;
}

bool startsWithProc(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
    return s.size() > 5 && (s[0] | 0x20) == 'p' && (s[1] | 0x20) == 'r' && (s[2] | 0x20) == 'o' &&
           (s[3] | 0x20) == 'c' && (s[4] == ' ' || s[4] == '\n');
}

// A message the host has no text for ("NOTE: [174-8] (no text yet)", or a
// text that holds "[0x...] (no text yet)"). The echo of a statement that holds
// those words is not one.
bool missingText(const std::string& line) {
    return line.rfind("NOTE: Line ", 0) != 0 && line.find("] (no text yet)") != std::string::npos;
}

}  // namespace

double stepBudget() {
    static const double budget = [] {
        const char* v = std::getenv("STEPFUZZ_BUDGET");
        return v ? std::atof(v) : 30.0;
    }();
    return budget;
}

Outcome runInput(const uint8_t* data, size_t size) {
    static const StepText generator(procedure().tables);
    const Procedure& proc = procedure();
    Outcome out;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    if (startsWithProc(raw)) {
        out.text = std::string(raw.substr(raw.find_first_of("pP") + 5));
    } else {
        out.text = generator.build(data, size, proc.iterationLimits, proc.skeletons);
    }
    host::testkit::TestHost h;
    host::runConfig().dataDir = (scratch() / "data").string();
    host::runConfig().outDir = (scratch() / "out").string();
    host::runConfig().quiet = true;
    bind_host(h.object(), nullptr);
    const host::StepResult r = h.runStep([&] { proc.main(nullptr, nullptr, 0, 0); }, out.text);
    out.status = host::reportedStatus(r);  // the status ovr reports for the step
    out.seconds = r.seconds;
    static const bool echo = std::getenv("STEPFUZZ_LOG") != nullptr;
    for (const std::string& line : h.log()) {
        if (echo) std::fprintf(stderr, "  | %s\n", line.c_str());
        if (missingText(line)) {
            out.finding = "a message without text: " + line;
            break;
        }
        if (out.status == 0 && line.rfind("ERROR", 0) == 0) {
            out.finding = "an error under status 0: " + line;
            break;
        }
    }
    // STEPFUZZ_KNOWN: a text of findings already reported, so that a hunt
    // goes on past them.
    static const char* known = std::getenv("STEPFUZZ_KNOWN");
    if (known && *known && out.finding.find(known) != std::string::npos) out.finding.clear();
    if (out.finding.empty() && r.seconds > stepBudget())
        out.finding = "the step ran " + std::to_string(r.seconds) + " s, past its budget";
    return out;
}

}  // namespace stepfuzz
