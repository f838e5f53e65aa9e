// Generalized linear models without random effects fitted with the
// observation pass spread over threads (THREAD, NTHREADS=, BUFSIZE=) give
// the tables of the serial pass (NOTHREADS): every saved table of every
// step agrees cell by cell, texts exactly and numbers to a relative 1e-12
// (the threaded Hessian adds its chunk sums in another order, so the last
// bits may differ). One chunk (NTHREADS=1) runs the serial pass and so gives
// bitwise the same tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

// Poisson and binary fits, a gamma fit (its scale a parameter of the
// optimisation) and a log likelihood of the user's own; the options
// given to every PROC statement stand in for @T.
constexpr const char* kProgram = R"(
proc peltrax data=glmcounts @T;
  class grp;
  model count = grp x / dist=poisson link=log solution;
  nloptions tech=newrap absgconv=1e-10 gconv=0;
run;
proc peltrax data=glmcounts @T;
  class grp;
  model event(event='1') = grp x / dist=binary link=logit solution;
  nloptions tech=newrap absgconv=1e-10 gconv=0;
run;
proc peltrax data=gamma_times @T;
  model y = x / dist=gamma link=log solution;
  nloptions tech=newrap absgconv=1e-10 gconv=0;
run;
proc peltrax data=glmcounts @T;
  class grp;
  model count = grp x / link=log solution;
  _logl_ = count*log(_mu_) - _mu_ - lgamma(count + 1);
  nloptions tech=newrap absgconv=1e-10 gconv=0;
run;
)";

// Thirty BY groups of eight observations: the chunk buffers are released at
// each group's start and sized anew for the next. With eight observations a
// group, a change in the last bits can end a fit one iteration earlier by
// another criterion, so the estimates and fit statistics of each group are
// compared to a relative 1e-7.
constexpr const char* kByProgram = R"(
proc peltrax data=gamma_times @T;
  by s;
  model y = x / dist=gamma link=log solution;
  nloptions tech=newrap absgconv=1e-10 gconv=0;
run;
)";

examples_test::ProgramRun run_with(const std::string& name, const std::string& options,
                                   const char* program = kProgram) {
    std::string text = program;
    for (std::size_t at; (at = text.find("@T")) != std::string::npos;) text.replace(at, 2, options);
    return examples_test::program_runs("ovr_peltrax_threads").once(name, text);
}

// Every table of `got` equals the same table of `want`: texts exactly,
// numbers within `tolerance` relative (0: bitwise).
// Only the tables whose names contain `only`, when it is given.
void expect_same_tables(const examples_test::ProgramRun& want, const examples_test::ProgramRun& got,
                        double tolerance, const std::vector<std::string>& only = {}) {
    examples_test::expect_same_saved_tables(want.out, got.out, tolerance, only);
}

const examples_test::ProgramRun& serial() {
    static const examples_test::ProgramRun r = run_with("serial", "nothreads");
    return r;
}

TEST(PeltraxThreads, SerialFitsRun) {
    // The one warning: the log likelihood of the statements (step 4) has no
    // variance function.
    ASSERT_EQ(serial().status, ::host::cli::kExitWarnings) << serial().log;
    const std::string no_variance = "WARNING: The program statements define no _VARIANCE_";
    const std::size_t warning = serial().log.find("WARNING");
    EXPECT_EQ(warning, serial().log.find(no_variance)) << serial().log;
    EXPECT_EQ(serial().log.find("WARNING", warning + 1), std::string::npos) << serial().log;
    // Each of the four steps wrote its estimates.
    const std::set<std::string> names = examples_test::saved_table_names(serial().out);
    for (int step = 1; step <= 4; ++step)
        EXPECT_TRUE(names.count("s" + std::to_string(step) + "_parameterestimates.csv")) << step;
}

TEST(PeltraxThreads, ThreadedPassesGiveTheSerialTables) {
    ASSERT_EQ(serial().status, ::host::cli::kExitWarnings) << serial().log;
    const struct {
        const char* name;
        const char* options;
    } cases[] = {
        {"chunks4", "thread nthreads=4"},
        // Small buffers: each chunk is filled many times in a pass.
        {"chunks3_buf7", "thread(nthreads=3) bufsize=7"},
        // The chunk count from the host's CPU count.
        {"cpucount", "thread"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r = run_with(c.name, c.options);
        ASSERT_EQ(r.status, ::host::cli::kExitWarnings) << r.log;
        expect_same_tables(serial(), r, 1e-12);
    }
}

TEST(PeltraxThreads, OneChunkOrThreadsTurnedOffRunTheSerialPass) {
    ASSERT_EQ(serial().status, ::host::cli::kExitWarnings) << serial().log;
    for (const char* options : {"thread nthreads=1", "thread(nothreads)", "nthreads=0 thread", ""}) {
        SCOPED_TRACE(options);
        const std::string name = std::string("serial_") + std::to_string(std::hash<std::string>{}(options) % 100000);
        const examples_test::ProgramRun r = run_with(name, options);
        ASSERT_EQ(r.status, ::host::cli::kExitWarnings) << r.log;
        expect_same_tables(serial(), r, 0.0);
    }
}

// Statements that give the variance start the fixed effects from a weighted
// least-squares fit of the working response, whose pass over the
// observations is spread over the chunks when threads are on. Left at its
// start (TECHNIQUE=NONE) the fit shows the start itself: threaded equals
// serial to a relative 1e-12 (the chunks' cross-products are added in chunk
// order), and both equal the weighted least-squares fit of R's lm.
constexpr const char* kWorkingProgram = R"(
proc peltrax data=glmcounts @T;
  model count = x / link=log solution;
  _variance_ = _mu_;
  nloptions technique=none;
run;
)";

TEST(PeltraxThreads, ThreadedLeastSquaresStartGivesTheSerialStart) {
    const examples_test::ProgramRun want = run_with("lsq_serial", "nothreads", kWorkingProgram);
    ASSERT_EQ(want.status, 0) << want.log;
    const auto pe = examples_test::read_csv(want.out / "s1_parameterestimates.csv");
    ASSERT_GE(pe.size(), 3u);
    const std::vector<std::string>& head = pe[0];
    const auto col = std::find(head.begin(), head.end(), "Estimate") - head.begin();
    ASSERT_LT(std::size_t(col), head.size());
    const fs::path ref = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_fixed_starts_reference.csv";
    const char* names[] = {"Intercept", "x"};
    for (std::size_t i = 0; i < 2; ++i) {
        double v = 0;
        ASSERT_TRUE(examples_test::number_cell(pe[i + 1][std::size_t(col)], &v));
        EXPECT_NEAR(v, examples_test::reference_in(ref, "working", "estimate", names[i]), 1e-9) << names[i];
    }
    for (const char* options : {"thread nthreads=4", "thread(nthreads=3) bufsize=7", "thread"}) {
        SCOPED_TRACE(options);
        const std::string name = std::string("lsq_") + std::to_string(std::hash<std::string>{}(options) % 100000);
        const examples_test::ProgramRun got = run_with(name, options, kWorkingProgram);
        ASSERT_EQ(got.status, 0) << got.log;
        expect_same_tables(want, got, 1e-12);
    }
}

// A binomial model with a random intercept per herd by pseudo-likelihood:
// after each optimisation the random-effects solutions of the herds are
// spread over the chunks (the main thread reads each herd's cross-products,
// the workers solve for their herds). Each herd's solution is formed as in
// the serial pass, so every table equals the serial run's bit for bit,
// whether the cross-products stay in memory or go to the row files (1 KB
// of memory).
constexpr const char* kRandomProgram = R"(
proc peltrax data=cbpp @T;
  class herd period;
  model incidence/size = period / dist=binomial solution;
  random intercept / subject=herd solution;
  nloptions gconv=1e-12;
run;
)";

TEST(PeltraxThreads, ThreadedRandomEffectSolutionsGiveTheSerialTables) {
    for (int64_t memory : {int64_t{-1}, int64_t{1}}) {
        SCOPED_TRACE(memory);
        auto run = [&](const std::string& name, const std::string& options) {
            std::string text = kRandomProgram;
            text.replace(text.find("@T"), 2, options);
            return examples_test::program_runs("ovr_peltrax_threads")
                .once(name + (memory > 0 ? "_1k" : ""), text, memory);
        };
        const examples_test::ProgramRun want = run("re_serial", "nothreads");
        ASSERT_EQ(want.status, 0) << want.log;
        ASSERT_TRUE(fs::exists(want.out / "s1_solutionr.csv")) << want.out;
        for (const char* options : {"thread nthreads=4", "thread(nthreads=3) bufsize=7", "thread"}) {
            SCOPED_TRACE(options);
            const examples_test::ProgramRun got =
                run(std::string("re_") + std::to_string(std::hash<std::string>{}(options) % 100000), options);
            ASSERT_EQ(got.status, 0) << got.log;
            expect_same_tables(want, got, 0.0);
        }
    }
}

TEST(PeltraxThreads, ByGroupsGiveTheSerialTables) {
    const examples_test::ProgramRun want = run_with("by_serial", "nothreads", kByProgram);
    ASSERT_EQ(want.status, 0) << want.log;
    ASSERT_TRUE(fs::exists(want.out / "s1_parameterestimates_g30.csv"));
    const examples_test::ProgramRun got = run_with("by_threads", "thread(nthreads=3) bufsize=3", kByProgram);
    ASSERT_EQ(got.status, 0) << got.log;
    expect_same_tables(want, got, 1e-7, {"parameterestimates", "fitstatistics", "tests3"});
}

}  // namespace
