// Whole runs in process, against the stand-in modules: the exit status of
// every kind of run, and the log's closing lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/numeric/blas_threads.h"
#include "host/cli/run_program.h"
#include "host/core/macro_vars.h"
#include "host/core/module_loader.h"
#include "host/core/names.h"

using namespace host::cli;

namespace {

// Gives each test a scratch directory, the good fixture modules and empty macro variables. The
// module directory and the macro variables are process-wide, so they have to be set again before
// every test.
class RunProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's files.
        // Tests within one process reuse the path, which TearDown empties.
        dir_ = std::filesystem::temp_directory_path() / ("ovr_run_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        host::setModuleDirectoryForTests(OVR_FIXTURE_DIR "/good");
        host::macroVariables().clear();
    }
    void TearDown() override {
        host::setModuleDirectoryForTests("");
        std::filesystem::remove_all(dir_);
    }
    // Writes the program to p.ovr, replacing the one from any earlier call, and runs it in this
    // process. The result is the exit status the command line would turn into its own.
    int run(const std::string& program,
            std::vector<std::pair<std::string, std::string>> macros = {},
            bool stopOnError = false,
            std::vector<std::pair<std::string, std::string>> options = {}) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before runProgram reads it.
        std::ofstream(dir_ / "p.ovr") << program;
        host::RunConfig c;
        c.programPath = (dir_ / "p.ovr").string();
        c.programName = "p";
        c.outDir = (dir_ / "out").string();
        c.quiet = true;
        c.macros = std::move(macros);
        c.stopOnError = stopOnError;
        c.options = std::move(options);
        return runProgram(c);
    }
    // Reads the log named after programName. If the file is absent the result is an empty string,
    // so a check that some text is missing would pass; pair it with one that finds something.
    std::string log() {
        std::ifstream in(dir_ / "out" / "p.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path dir_;
};

}  // namespace

// FIXTURE_STATUS sets the status the fixture step ends with. Status 4 counts as a warning, while
// 1012 and 2000 both map to the same failed-step exit.
TEST_F(RunProgram, ExitStatusFollowsTheWorstStep) {
    struct Case {
        const char* status;
        int exit;
    } cases[] = {
        {"0", kExitOk}, {"4", kExitWarnings}, {"1012", kExitStepFailed}, {"2000", kExitStepFailed}};
    for (const Case& c : cases) {
        EXPECT_EQ(run("proc korvel; run;", {{"FIXTURE_STATUS", c.status}}), c.exit) << c.status;
        host::macroVariables().clear();
    }
}

// The unknown procedure stands in the middle to show that the steps after it still run, and that a
// host failure outranks the warnings of the other two.
TEST_F(RunProgram, EveryStepRunsAndTheLogEndsWithOneLinePerStep) {
    EXPECT_EQ(
        run("proc korvel; run;\nproc nosuch; run;\nproc peltrax; run;", {{"FIXTURE_STATUS", "4"}}),
        kExitHostFailed);
    const std::string text = log();
    EXPECT_NE(text.find("fixture main ran"), std::string::npos);
    EXPECT_NE(text.find("ERROR: Procedure NOSUCH not found."), std::string::npos);
    EXPECT_NE(text.find("1       KORVEL      4"), std::string::npos);
    // A step whose procedure was not found has no status of its own, so its row shows the word
    // host instead of a number.
    EXPECT_NE(text.find("2       NOSUCH      host"), std::string::npos);
    EXPECT_NE(text.find("3       PELTRAX     4"), std::string::npos);
}

TEST_F(RunProgram, AMainThatReturnsEndsItsStepWithStatusZero) {
    EXPECT_EQ(run("proc korvel; run;", {{"FIXTURE_RETURN", "1"}}), kExitOk);
    EXPECT_NE(log().find("fixture termination status 0"), std::string::npos);
}

TEST_F(RunProgram, AMissingModuleIsAHostFailure) {
    // Replaces the directory chosen in SetUp for this test only; the next SetUp selects the good
    // modules again.
    host::setModuleDirectoryForTests(OVR_FIXTURE_DIR "/badmagic");
    EXPECT_EQ(run("proc korvel; run;"), kExitHostFailed);
    EXPECT_NE(log().find("wrong magic number"), std::string::npos);
}

TEST_F(RunProgram, StopOnErrorEndsTheRunAfterTheFirstFailingStep) {
    // The final true is stopOnError.
    EXPECT_EQ(run("proc korvel; run; proc peltrax; run;", {{"FIXTURE_STATUS", "1012"}}, true),
              kExitStepFailed);
    const std::string text = log();
    EXPECT_NE(text.find("1       KORVEL      1012"), std::string::npos);
    // The trailing blanks match the padded column of the closing table, so this checks that the
    // second step has no row there.
    EXPECT_EQ(text.find("PELTRAX     "), std::string::npos);
    // without it, every step runs
    EXPECT_EQ(run("proc korvel; run; proc peltrax; run;", {{"FIXTURE_STATUS", "1012"}}),
              kExitStepFailed);
    EXPECT_NE(log().find("2       PELTRAX     1012"), std::string::npos);
}

// The BLAS library's own thread count follows THREADS and CPUCOUNT.
TEST_F(RunProgram, BlasThreadsFollowThreadsAndCpuCount) {
    // THREADS of 0 gives one BLAS thread whatever CPUCOUNT says. Otherwise CPUCOUNT decides, with
    // the fraction cut off: 2.7 gives 2.
    struct Case {
        const char* threads;
        const char* cpus;
        int blas;
    } cases[] = {{"1", "3", 3}, {"0", "3", 1}, {"1", "1", 1}, {"1", "2.7", 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(run("proc korvel; run;", {}, false, {{"THREADS", c.threads}, {"CPUCOUNT", c.cpus}}),
                  kExitOk);
        EXPECT_EQ(openblas_get_num_threads(), c.blas) << c.threads << " " << c.cpus;
    }
}

// The macro variables are deliberately not cleared between the two runs, so the second passes only
// if runProgram drops those of the first.
TEST_F(RunProgram, SettingsOfOneRunDoNotReachTheNext) {
    EXPECT_EQ(run("proc korvel; run;", {{"FIXTURE_STATUS", "4"}}), kExitWarnings);
    EXPECT_EQ(run("proc korvel; run;"), kExitOk);  // FIXTURE_STATUS is gone
}

// A program name set by whoever calls the run (not from a file name) gives
// the log and the listing the name the command line would give: one file of
// each, under the safe name, however long or odd the name is.
TEST_F(RunProgram, LogAndListingTakeTheSafeNameOfAnyProgramName) {
    // The first name is cut to 32 characters. In the second, the leading digit, the hyphen and the
    // dot each become an underscore, and .v2 is not dropped as an extension. An empty name falls
    // back to program.
    const struct {
        const char* given;
        const char* file;
    } cases[] = {
        {"a_program_name_well_over_thirty_two_characters", "a_program_name_well_over_thirty_"},
        {"9-lives.v2", "__lives_v2"},
        {"", "program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const std::filesystem::path out = dir_ / "named";
        // Files left by the previous row would otherwise be counted with this row's.
        std::filesystem::remove_all(out);
        // Two steps are run so that a second log or listing opened under another name would show
        // up.
        std::ofstream(dir_ / "p.ovr") << "proc korvel; run;\nproc peltrax; run;\n";
        host::RunConfig config;
        config.programPath = (dir_ / "p.ovr").string();
        config.programName = c.given;
        config.outDir = out.string();
        config.quiet = true;
        EXPECT_EQ(runProgram(config), kExitOk);
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(out))
            if (e.path().extension() == ".log" || e.path().extension() == ".lst")
                names.push_back(e.path().filename().string());
        // Directory iteration has no fixed order; sorting puts .log before .lst.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{std::string(c.file) + ".log", std::string(c.file) + ".lst"}));
        EXPECT_EQ(host::safeProgramName(c.given), c.file);
    }
}
