// Example programs run through the whole host in tests: each test program
// keeps its runs in a folder of its own under the temporary directory, which
// is removed when its tests end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/cli/run_program.h"
#include "host/core/names.h"
#include "host/core/run_config.h"

namespace examples_test {

// A program's output folder, the status its run ended with and its log.
struct ProgramRun {
    std::filesystem::path out;
    int status = 0;
    std::string log;
};

class ProgramRuns : public ::testing::Environment {
  public:
    explicit ProgramRuns(const std::string& prefix)
        : root_(std::filesystem::temp_directory_path() /
                (prefix + "_" + std::to_string(::getpid()))) {}

    void TearDown() override { std::filesystem::remove_all(root_); }
    const std::filesystem::path& root() const { return root_; }

    // Runs a program on the example data (or the data folder given) with
    // its tables saved; returns its output folder.
    // memsize_kb, when not negative, is the memory the host reports
    // (`--memsize`).
    std::filesystem::path run(const std::string& name, const std::string& text, int* status,
                              const std::filesystem::path& data_dir = {}, int64_t memsize_kb = -1) const {
        const std::filesystem::path out = root_ / name;
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        const std::filesystem::path program = out / (name + ".ovr");
        std::ofstream(program) << text;
        ::host::RunConfig c;
        c.programPath = program.string();
        c.programName = name;
        c.dataDir = data_dir.empty() ? (std::filesystem::path(OVR_EXAMPLES_DIR) / "data").string()
                                     : data_dir.string();
        c.outDir = out.string();
        c.quiet = true;
        c.saveTables = true;
        c.memsizeKb = memsize_kb;
        *status = ::host::cli::runProgram(c);
        return out;
    }

    ProgramRun once(const std::string& name, const std::string& text, int64_t memsize_kb = -1) const {
        ProgramRun r;
        r.out = run(name, text, &r.status, {}, memsize_kb);
        // The log takes the name the command line would give the program.
        std::ifstream in(r.out / (::host::safeProgramName(name) + ".log"));
        r.log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return r;
    }

    // The text of a program of examples/tests/programs.
    static std::string program_text(const std::string& name) { return file_text("tests/programs/" + name + ".ovr"); }
    // The text of an example program of examples/.
    static std::string example_text(const std::string& name) { return file_text(name + ".ovr"); }

  private:
    static std::string file_text(const std::string& relative) {
        std::ifstream in(std::filesystem::path(OVR_EXAMPLES_DIR) / relative);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path root_;
};

// A program of one step per value: `step` with its one %s taking each value
// in turn.
inline std::string steps_of(const char* step, std::initializer_list<const char*> values) {
    std::string program;
    for (const char* value : values) {
        char text[1024];
        std::snprintf(text, sizeof text, step, value);
        program += text;
    }
    return program;
}

// The statuses of a run's steps, from the step table at the end of its log.
inline std::vector<int> step_statuses(const std::string& log) {
    std::vector<int> out;
    const std::size_t at = log.rfind("Step    Procedure");
    if (at == std::string::npos) return out;
    std::istringstream in(log.substr(at));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        int step = 0, status = 0;
        std::string proc;
        if (f >> step >> proc >> status) out.push_back(status);
    }
    return out;
}

// The runs of one test program, registered with the test framework (which
// owns them) the first time they are asked for.
inline ProgramRuns& program_runs(const std::string& prefix) {
    static ProgramRuns* const runs =
        static_cast<ProgramRuns*>(::testing::AddGlobalTestEnvironment(new ProgramRuns(prefix)));
    return *runs;
}

// A program at its defaults converged tightly: its comments and convergence
// criteria removed, then every KORVEL step at CONVH=1e-14 and every PELTRAX
// step at GCONV=0 ABSGCONV=1e-10 (or the criteria given). The examples fit
// at the default criteria; a test that compares their numbers with other
// software's to more digits than those criteria place them runs them this
// way (the metamorphic test holds each example at its defaults to the same
// program converged tightly).
inline std::string converged_tightly(const std::string& text,
                                     const std::string& peltrax_criteria = "gconv=0 absgconv=1e-10") {
    static const std::regex comment(R"(/\*[\s\S]*?\*/)");
    static const std::regex criteria(
        R"(\s+(gconv|absgconv|fconv|absfconv|xconv|absxconv|convh|convf|convg|pconv)\s*=\s*[-+0-9.eE]+)",
        std::regex::icase);
    static const std::regex proc(R"(\bproc\s+(korvel|peltrax)\b([^;]*);)", std::regex::icase);
    static const std::regex nloptions(R"(\bnloptions\b([^;]*);)", std::regex::icase);
    static const std::regex step_end(R"(\b(run|quit)\s*;)", std::regex::icase);
    const std::string plain = std::regex_replace(text, comment, " ");
    std::string out;
    auto pos = plain.cbegin();
    for (std::sregex_iterator m(plain.begin(), plain.end(), proc), end; m != end; ++m) {
        const auto start = plain.cbegin() + m->position();
        const auto after = start + m->length();
        std::smatch stop;
        const auto body_end = std::regex_search(after, plain.cend(), stop, step_end) ? stop[0].first : plain.cend();
        out.append(pos, start);
        const std::string options = std::regex_replace((*m)[2].str(), criteria, "");
        std::string body(after, body_end);
        if (std::regex_search((*m)[1].str(), std::regex("korvel", std::regex::icase))) {
            out += "proc " + (*m)[1].str() + options + " convh=1e-14;";
        } else {
            out += "proc " + (*m)[1].str() + options + ";";
            std::smatch n;
            if (std::regex_search(body, n, nloptions))
                body = n.prefix().str() + "nloptions" + std::regex_replace(n[1].str(), criteria, "") +
                       " " + peltrax_criteria + ";" + n.suffix().str();
            else
                body += " nloptions " + peltrax_criteria + "; ";
        }
        out += body;
        pos = body_end;
    }
    out.append(pos, plain.cend());
    return out;
}

// The kinds of program a test process runs once each, by name.
enum RunKind { kTightExample, kTestProgram, kShippedExample };

// The program `name` of a kind, run once per test process with its tables
// saved; `text` gives its text the first time.
template <class Text>
const ProgramRun& run_once(RunKind kind, const std::string& name, const Text& text) {
    static std::map<std::pair<RunKind, std::string>, ProgramRun> runs;
    auto it = runs.find({kind, name});
    if (it == runs.end()) it = runs.emplace(std::pair{kind, name}, program_runs("ovr_" + name).once(name, text())).first;
    return it->second;
}

// The text of an example program converged tightly (see converged_tightly).
inline std::string tight_example_text(const std::string& name) {
    return converged_tightly(ProgramRuns::example_text(name));
}

// The text of an example program whose PELTRAX steps stop at GCONV=1e-12:
// two roads to the same fit run this way stop at the same point, so their
// tables can be compared digit for digit.
inline std::string roads_example_text(const std::string& name) {
    return converged_tightly(ProgramRuns::example_text(name), "gconv=1e-12");
}

// An example program of examples/, run once per test process converged
// tightly, with its tables saved: its output folder and the status its run
// ended with.
inline const ProgramRun& example_run(const std::string& name) {
    return run_once(kTightExample, name, [&] { return tight_example_text(name); });
}

// A test program of examples/tests/programs/, run once per test process with
// its tables saved, as example_run does for the examples.
inline const ProgramRun& test_program_run(const std::string& name) {
    return run_once(kTestProgram, name, [&] { return ProgramRuns::program_text(name); });
}

// An example program of examples/ as it is shipped, at the default criteria,
// run once per test process: for a test whose references are the example's
// own numbers or that a tight criterion would not serve (a pseudo-likelihood
// loop whose inner fits cannot meet it).
inline const ProgramRun& shipped_example_run(const std::string& name) {
    return run_once(kShippedExample, name, [&] { return ProgramRuns::example_text(name); });
}

// The output folder of an example program run once (see example_run); the
// run must end with status 0.
inline std::filesystem::path example_output(const std::string& name) {
    const ProgramRun& run = example_run(name);
    EXPECT_EQ(run.status, 0) << "see " << run.out;
    return run.out;
}

}  // namespace examples_test
