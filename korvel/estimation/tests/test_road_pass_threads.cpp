// A KORVEL step over many subjects in process against the host: the whole
// passes on 1, 2, 3 and 8 of the host's threads give the same listing, to the
// last digit; with records read from the utility file (too little memory
// reported for them) the subjects are walked one by one, to the same fit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/host/host_context.h"
#include "host/core/run_config.h"
#include "host/core/system_options.h"
#include "host/testkit/test_host.h"
#include "korvel/driver/korvel_main.h"
#include "korvel/estimation/kor_pass_threads.h"

namespace {

namespace fs = std::filesystem;

class PassThreadsRoad : public ::testing::Test {
  protected:
    host::testkit::TestHost host;
    fs::path dir = fs::temp_directory_path() / ("korvel_pass_threads_" + std::to_string(::getpid()));
    void SetUp() override {
        fs::create_directories(dir / "data");
        write_data(dir / "data" / "long.csv");
        host::runConfig().dataDir = (dir / "data").string();
        host::runConfig().outDir = (dir / "out").string();
        host::runConfig().programName = "threads";
        host::runConfig().quiet = true;
        bind_host(host.object(), nullptr);
    }
    void TearDown() override {
        host::systemOptions() = host::SystemOptions();
        host::runConfig().memsizeKb = -1;
    }
    // Subject i has 1 + (i mod 10) rows at t = 0, 1, ...; y = 250 + b0 +
    // (10 + b1) t + e from a fixed linear congruential stream.
    static void write_data(const fs::path& file) {
        std::ofstream out(file);
        out.precision(17);
        out << "id,t,y\n";
        uint64_t state = 1234;
        const auto normal = [&] {
            double u[2];
            for (double& v : u) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                v = (double(state >> 11) + 0.5) / 9007199254740992.0;
            }
            return std::sqrt(-2.0 * std::log(u[0])) * std::cos(6.283185307179586 * u[1]);
        };
        for (int32_t i = 1; i <= kPassMinSubjects + 200; ++i) {
            const double b0 = 25.0 * normal(), b1 = 6.0 * normal();
            for (int32_t t = 0; t <= i % 10; ++t) out << i << ',' << t << ',' << 250.0 + b0 + (10.0 + b1) * t + 25.0 * normal() << '\n';
        }
    }
    std::string run_with(const char* cpus) {
        EXPECT_FALSE(host::systemOptions().set("CPUCOUNT", cpus).has_value());
        fs::create_directories(dir / "out");
        for (const auto& e : fs::directory_iterator(dir / "out")) fs::remove_all(e.path());
        const int32_t status =
            host.runStep([] { korvel_main(nullptr, nullptr, 0, 0); },
                         "korvel data=long; class id; model y = t / solution; random int t / subject=id type=un; run;")
                .status;
        EXPECT_EQ(status, 0) << cpus;
        std::ifstream f(dir / "out" / "threads.lst");
        std::ostringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The number after label in the listing's covariance parameter table.
    static double estimate(const std::string& text, const std::string& label) {
        const size_t from = text.find("Covariance Parameter Estimates");
        const size_t at = text.find("  " + label + " ", from);
        if (from == std::string::npos || at == std::string::npos) return NAN;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        return std::stod(line.substr(line.find_last_of(' ') + 1));
    }
};

TEST_F(PassThreadsRoad, ThreadCountsGiveTheSameListingAndTheWalkTheSameFit) {
    const std::string one = run_with("1");
    ASSERT_NE(one.find("Convergence criteria met"), std::string::npos) << one;
    for (const char* cpus : {"2", "3", "8"}) EXPECT_EQ(run_with(cpus), one) << cpus << " threads";
    host::runConfig().memsizeKb = 1;
    const std::string walked = run_with("3");
    for (const char* label : {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"}) {
        const double a = estimate(walked, label), b = estimate(one, label);
        EXPECT_NEAR(a, b, 1e-7 * std::fabs(b)) << label;
    }
}

}  // namespace
