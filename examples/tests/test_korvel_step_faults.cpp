// Faults between the pieces, as a user meets them: messy CSV values, a data
// set that does not exist, output that cannot be written. Each ends with a
// message that names the cause and a status that is not success.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"
#include "host/cli/run_program.h"
#include "host/core/run_config.h"

namespace fs = std::filesystem;

namespace {

// The dyestuff yields with the cells of rows 2 and 7 replaced by `cell`.
std::string dyestuff_with(const std::string& cell, int row_a = 2, int row_b = 7) {
    std::ifstream in(fs::path(OVR_EXAMPLES_DIR) / "data" / "dyestuff.csv");
    std::string line, out;
    std::getline(in, line);
    out = line + "\n";
    for (int row = 1; std::getline(in, line); ++row) {
        if (row == row_a || row == row_b) line = line.substr(0, line.find(',') + 1) + cell;
        out += line + "\n";
    }
    return out;
}

struct Folder {
    fs::path root = fs::temp_directory_path() / ("ovr_step_faults_" + std::to_string(::getpid()));
    Folder() { fs::create_directories(root / "data"); }
    ~Folder() { fs::remove_all(root); }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(root / "data" / name) << text;
    }
};

const Folder& folder() {
    static const Folder f = [] {
        Folder g;
        g.write("withna.csv", dyestuff_with("NA"));
        g.write("withdot.csv", dyestuff_with("."));
        g.write("stray.csv", dyestuff_with("abc", 4, 4));
        return g;
    }();
    return f;
}

struct Outcome {
    int status = 0;
    std::string log;
    fs::path out;
};

// Runs `text` on the folder's data; `prepare` may set up the output folder.
Outcome run_program(const std::string& name, const std::string& text,
        const std::function<void(const fs::path&)>& prepare = {}) {
    Outcome r;
    r.out = folder().root / name;
    fs::remove_all(r.out);
    fs::create_directories(r.out);
    if (prepare) prepare(r.out);
    const fs::path program = folder().root / (name + ".ovr");
    std::ofstream(program) << text;
    host::RunConfig c;
    c.programPath = program.string();
    c.programName = name;
    c.dataDir = (folder().root / "data").string();
    c.outDir = r.out.string();
    c.quiet = true;
    c.saveTables = true;
    r.status = host::cli::runProgram(c);
    std::ifstream in(r.out / (name + ".log"));
    std::stringstream s;
    s << in.rdbuf();
    r.log = s.str();
    return r;
}

const char* kFit = "  class Batch;\n  model Yield = ;\n  random Batch;\nrun;\n";

// NA, as files of other statistics software write it, is a missing value in a
// numeric column, and the log says how many cells were read so.
TEST(StepFaults, NaCellsAreMissingValues) {
    const Outcome r = run_program("na", std::string("proc korvel data=withna;\n") + kFit + "proc korvel data=withdot;\n" + kFit);
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("Data set WORK.WITHNA: 2 cells holding NA in numeric columns were read as missing values."),
              std::string::npos)
        << r.log;
    const auto na = examples_test::load_table(r.out / "s1_covparms.csv");
    const auto dot = examples_test::load_table(r.out / "s2_covparms.csv");
    ASSERT_TRUE(na.exists && dot.exists);
    ASSERT_EQ(na.rows.size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(na.cell(i, "Estimate"), dot.cell(i, "Estimate"));
}

// One stray text in a numeric column makes it character: the log names the
// column, the row and the value, and each procedure refuses the column with a
// message that says what to do (never a message without a text).
TEST(StepFaults, AStrayTextIsNamedWithItsRow) {
    const Outcome r = run_program("stray", std::string("proc korvel data=stray;\n") + kFit +
                                   "proc peltrax data=stray;\n  class Batch;\n  model Batch = Yield;\nrun;\n");
    EXPECT_EQ(r.status, host::cli::kExitStepFailed) << r.log;
    EXPECT_NE(r.log.find("Variable Yield of data set WORK.STRAY is read as character, though other values are "
                         "numbers: row 4 holds \"abc\", which is not a number."),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("The response variable Yield is not numeric"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("The variable Yield holds text and cannot be a continuous effect"), std::string::npos)
        << r.log;
    EXPECT_EQ(r.log.find("no text yet"), std::string::npos) << r.log;
    for (int status : examples_test::step_statuses(r.log)) EXPECT_GE(status, 1012);
}

// A data set that cannot be opened fails the step with that one error: no
// second message for the same cause, no statement after the procedure
// statement checked against a data set that is not there, no syntax error.
TEST(StepFaults, AMissingDataSetIsTheOnlyError) {
    for (const char* proc : {"korvel", "peltrax"}) {
        const Outcome r = run_program(std::string("nosuch_") + proc,
                          std::string("proc ") + proc + " data=nosuch;\n" + kFit);
        EXPECT_NE(r.log.find("nosuch.csv cannot be opened: the file does not exist."), std::string::npos) << r.log;
        std::size_t errors = 0;
        for (std::size_t at = r.log.find("ERROR:"); at != std::string::npos; at = r.log.find("ERROR:", at + 1))
            ++errors;
        EXPECT_EQ(errors, 1u) << r.log;
        EXPECT_EQ(r.log.find("Syntax error"), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("Expected one of"), std::string::npos) << r.log;
        EXPECT_NE(r.status, 0) << proc;
    }
}

// A table that cannot be saved is lost output: the step and the run fail.
TEST(StepFaults, ATableThatCannotBeSavedFailsTheStep) {
    const Outcome r = run_program("blocked", std::string("proc korvel data=withdot;\n") + kFit, [](const fs::path& out) {
        // A folder where the saved table's file would go.
        fs::create_directories(out / "s1_covparms.csv" / "x");
    });
    EXPECT_NE(r.log.find("could not be saved"), std::string::npos) << r.log;
    const auto statuses = examples_test::step_statuses(r.log);
    ASSERT_EQ(statuses.size(), 1u) << r.log;
    EXPECT_EQ(statuses[0], 1012);
    EXPECT_EQ(r.status, host::cli::kExitStepFailed);
}

}  // namespace
