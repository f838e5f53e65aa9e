// Generalized linear models without random effects fitted with the
// observation pass spread over threads (THREAD, NTHREADS=, BUFSIZE=) give
// the tables of the serial pass (NOTHREADS): every saved table of every
// step agrees cell by cell, texts exactly and numbers to a relative 1e-12
// (the threaded Hessian adds its chunk sums in another order, so the last
// bits may differ). One chunk (NTHREADS=1) runs the serial pass and so gives
// bitwise the same tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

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

examples_test::ProgramRun run_with(const std::string& name, const std::string& options) {
    std::string text = kProgram;
    for (std::size_t at; (at = text.find("@T")) != std::string::npos;) text.replace(at, 2, options);
    return examples_test::program_runs("ovr_peltrax_threads").once(name, text);
}

std::set<std::string> saved_tables(const fs::path& out) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().extension() == ".csv" && e.path().filename().string().rfind("s", 0) == 0)
            names.insert(e.path().filename().string());
    return names;
}

bool number_of(const std::string& s, double* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size();
}

// Every table of `got` equals the same table of `want`: texts exactly,
// numbers within `tolerance` relative (0: bitwise).
void expect_same_tables(const examples_test::ProgramRun& want, const examples_test::ProgramRun& got,
                        double tolerance) {
    const std::set<std::string> names = saved_tables(want.out);
    ASSERT_EQ(names, saved_tables(got.out));
    // Each of the four steps wrote its estimates.
    for (int step = 1; step <= 4; ++step)
        EXPECT_TRUE(names.count("s" + std::to_string(step) + "_parameterestimates.csv")) << step;
    for (const std::string& name : names) {
        const auto a = examples_test::read_csv(want.out / name);
        const auto b = examples_test::read_csv(got.out / name);
        ASSERT_EQ(a.size(), b.size()) << name;
        for (std::size_t r = 0; r < a.size(); ++r) {
            ASSERT_EQ(a[r].size(), b[r].size()) << name << " row " << r;
            for (std::size_t c = 0; c < a[r].size(); ++c) {
                double x = 0, y = 0;
                if (tolerance > 0 && number_of(a[r][c], &x) && number_of(b[r][c], &y)) {
                    const double scale = std::max(1.0, std::fabs(x));
                    EXPECT_LE(std::fabs(x - y), tolerance * scale)
                        << name << " row " << r << " column " << c << ": " << a[r][c] << " vs " << b[r][c];
                } else {
                    EXPECT_EQ(a[r][c], b[r][c]) << name << " row " << r << " column " << c;
                }
            }
        }
    }
}

const examples_test::ProgramRun& serial() {
    static const examples_test::ProgramRun r = run_with("serial", "nothreads");
    return r;
}

TEST(PeltraxThreads, SerialFitsRun) {
    ASSERT_EQ(serial().status, 0) << serial().log;
    EXPECT_EQ(serial().log.find("ERROR"), std::string::npos) << serial().log;
}

TEST(PeltraxThreads, ThreadedPassesGiveTheSerialTables) {
    ASSERT_EQ(serial().status, 0) << serial().log;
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
        ASSERT_EQ(r.status, 0) << r.log;
        expect_same_tables(serial(), r, 1e-12);
    }
}

TEST(PeltraxThreads, OneChunkOrThreadsTurnedOffRunTheSerialPass) {
    ASSERT_EQ(serial().status, 0) << serial().log;
    for (const char* options : {"thread nthreads=1", "thread(nothreads)", "nthreads=0 thread", ""}) {
        SCOPED_TRACE(options);
        const std::string name = std::string("serial_") + std::to_string(std::hash<std::string>{}(options) % 100000);
        const examples_test::ProgramRun r = run_with(name, options);
        ASSERT_EQ(r.status, 0) << r.log;
        expect_same_tables(serial(), r, 0.0);
    }
}

}  // namespace
