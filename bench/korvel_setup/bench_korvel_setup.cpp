// Set-up cost of a large KORVEL BY group, a plain read of the same data, and
// the crossproduct sweep beside a Cholesky factor and inverse (dpotrf, dpotri).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <vector>

#include "common/host/host_context.h"
#include "host/core/run_config.h"
#include "host/testkit/test_host.h"
#include "korvel/driver/kor_entry_points.h"
#include "korvel/driver/korvel_main.h"

extern "C" void dpotrf_(const char*, const int*, double*, const int*, int*);
extern "C" void dpotri_(const char*, const int*, double*, const int*, int*);

namespace {

namespace fs = std::filesystem;

// Together 1,000,000 rows in the data set.
constexpr int kSubjects = 10000;
constexpr int kPerSubject = 100;

// The static initialiser writes the CSV file on the first call and later calls only return the
// path. The benchmarks call it ahead of their loops to keep the writing out of the timing.
const fs::path& data_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("korvel_setup_bench_" + std::to_string(::getpid()));
        fs::create_directories(d);
        // The handler captures nothing, as atexit takes a plain function pointer, so it builds the
        // path again from the process id. The error_code form keeps a failed removal from throwing
        // during exit.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("korvel_setup_bench_" + std::to_string(::getpid())), ec);
        });
        std::vector<int> order(size_t(kSubjects) * kPerSubject);
        std::iota(order.begin(), order.end(), 0);
        std::mt19937_64 rng(11);
        // Scatters each subject's rows over the file, so the procedure can't rely on subjects
        // arriving in sorted blocks.
        std::shuffle(order.begin(), order.end(), rng);
        std::normal_distribution<double> z;
        std::ofstream csv(d / "big.csv");
        csv << "s,a,x,y\n";
        for (int k : order) {
            // The row number fixes everything but the noise: k = 1234 gives subject 12, x = 3.4
            // and level e.
            const int s = k / kPerSubject;
            const double x = (k % kPerSubject) * 0.1;
            csv << s << ',' << "abcde"[k % 5] << ',' << x << ',' << 1 + 0.5 * x + z(rng) << '\n';
        }
        return d;
    }();
    return dir;
}

// Ends the group at the estimation entry: the set-up alone is measured.
int32_t stop_at_estimation(KorFitContext*) { return 1; }

void run_step(const char* statements) {
    static host::testkit::TestHost host;
    host::runConfig().dataDir = data_dir().string();
    // Lies inside the data folder, so the exit handler removes it as well.
    host::runConfig().outDir = (data_dir() / "out").string();
    host::runConfig().programName = "bench";
    host::runConfig().quiet = true;
    bind_host(host.object(), nullptr);
    // Installed anew for each step because the reset below takes it out again. Without that reset
    // the stop would stay in the shared table, which BM_SweepOrder1000 also calls through.
    kor_entry_points().init_covparms = stop_at_estimation;
    host.runStep([] { korvel_main(nullptr, nullptr, 0, 0); }, statements);
    kor_reset_entry_points();
}

void BM_SetupToEstimationEntry(benchmark::State& state) {
    data_dir();
    for (auto _ : state)
        run_step("korvel data=big; class s a; model y = a x; random int x / subject=s type=un;"
                 " repeated / subject=s type=ar(1); run;");
}
BENCHMARK(BM_SetupToEstimationEntry)->Unit(benchmark::kSecond)->Iterations(1);

// The data read once for a model without CLASS or RANDOM effects.
void BM_PlainReadPass(benchmark::State& state) {
    data_dir();
    for (auto _ : state) run_step("korvel data=big; model y = ; run;");
}
BENCHMARK(BM_PlainReadPass)->Unit(benchmark::kSecond)->Iterations(1);

// Forms BB'/n + nI in packed rows. BB' has no negative eigenvalue, so the smallest one of the sum
// is at least n. The fixed seed gives the sweep and the Cholesky benchmark the same matrix. Order
// 1000 costs about 5 * 10^8 multiply-adds, spent before the timed loops.
std::vector<double> spd_packed(int n) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> z;
    std::vector<double> b(size_t(n) * n);
    for (double& v : b) v = z(rng);
    std::vector<double> a(size_t(n) * (n + 1) / 2);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = i == j ? n : 0;
            for (int k = 0; k < n; ++k) s += b[size_t(i) * n + k] * b[size_t(j) * n + k] / n;
            a[size_t(i) * (i + 1) / 2 + j] = s;
        }
    return a;
}

void BM_SweepOrder1000(benchmark::State& state) {
    const int n = 1000;
    const std::vector<double> a0 = spd_packed(n);
    std::vector<double> a, work(n + 1), saved(n);
    std::vector<char> piv(n);
    for (auto _ : state) {
        // The sweep works in place, so a is restored each time. This copy of 500,500 values is
        // timed, as is the one of 1,000,000 in the Cholesky benchmark.
        a = a0;
        double logdet = 0;
        benchmark::DoNotOptimize(kor_entry_points().sweep_packed_threaded(
            nullptr, a.data(), 0, n, n, piv.data(), work.data(), saved.data(), 1e-12, &logdet, 0));
    }
}
BENCHMARK(BM_SweepOrder1000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CholeskyInverseOrder1000(benchmark::State& state) {
    const int n = 1000;
    const std::vector<double> p = spd_packed(n);
    std::vector<double> full(size_t(n) * n), a;
    // Fills both triangles, so it doesn't matter that LAPACK reads the array by columns.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) full[size_t(j) * n + i] = full[size_t(i) * n + j] = p[size_t(i) * (i + 1) / 2 + j];
    for (auto _ : state) {
        a = full;
        int info = 0;
        dpotrf_("L", &n, a.data(), &n, &info);
        // Needs the lower factor left by dpotrf and replaces it with the lower triangle of the
        // inverse.
        dpotri_("L", &n, a.data(), &n, &info);
        benchmark::DoNotOptimize(a.data());
    }
}
BENCHMARK(BM_CholeskyInverseOrder1000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
