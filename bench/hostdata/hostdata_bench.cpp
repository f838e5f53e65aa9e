// Data-set service figures: CSV reading (MB/s, memory per cell, ratio to a
// plain line count), sequential observation reads through the request block
// (ns per observation), and output data-set writing (MB/s).
//
// OVR_BENCH_ROWS sets the rows of the CSV file (default 10^7).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "host/data/csv_load.h"
#include "host/data/data_session.h"
#include "host/data/records.h"
#include "host/data/requests.h"

namespace {

using namespace host::data;

// Three benchmarks time the host/data service inside one temporary directory, with a data folder
// for input and an out folder for results. The CSV load reads a file generated on first use, the
// sequential reads walk a static table parsed from text in memory, and the writer builds a
// ten-variable data set afresh on each iteration. kColumns has to agree with both CSV headers and
// the rows under them, because it also sets the record's fields and the cell count behind the
// memory figure.
constexpr int kColumns = 8;

struct BenchDir {
    std::string path;
    BenchDir() {
        std::string t = (std::filesystem::temp_directory_path() / "ovrbenchXXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer, and path is taken only afterwards.
        if (!::mkdtemp(t.data())) std::abort();
        path = t;
        std::filesystem::create_directories(path + "/data");
        std::filesystem::create_directories(path + "/out");
    }
    ~BenchDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec, so no filesystem error is
        // thrown out of the destructor.
        std::filesystem::remove_all(path, ec);
    }
};

// Created on the first call and removed with its contents at normal process exit, so all the
// benchmarks share one directory.
BenchDir& dir() {
    static BenchDir d;
    return d;
}

int64_t csv_rows() {
    const char* e = std::getenv("OVR_BENCH_ROWS");
    return e ? std::atoll(e) : 10'000'000;
}

// Writes data/big.csv once: 8 numeric columns of mixed magnitudes.
const std::string& big_file() {
    static std::string file = [] {
        const std::string f = dir().path + "/data/big.csv";
        const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::mt19937_64 rng(12345);
        std::uniform_real_distribution<double> u(-1000.0, 1000.0);
        std::string buf = "x1,x2,x3,x4,x5,x6,x7,x8\n";
        const int64_t rows = csv_rows();
        for (int64_t r = 0; r < rows; ++r) {
            for (int c = 0; c < kColumns; ++c) {
                char tmp[32];
                // Column 0 cycles through 0 to 999; the others are rounded to 4 decimals, so
                // 123.45678 becomes 1234568 / 1e4 = 123.4568. to_chars then writes the shortest
                // text that reads back as the same double.
                const double v = c == 0 ? double(r % 1000) : std::round(u(rng) * 1e4) / 1e4;
                auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
                buf.append(tmp, res.ptr);
                buf.push_back(c + 1 < kColumns ? ',' : '\n');
            }
            // The test runs after a whole row, so a block of a little over 4 MiB goes out at a
            // time and memory stays bounded; the write after the loop sends the remainder.
            if (buf.size() > (1 << 22)) {
                if (!write_all(fd, buf.data(), buf.size())) std::abort();
                buf.clear();
            }
        }
        if (!write_all(fd, buf.data(), buf.size())) std::abort();
        ::close(fd);
        return f;
    }();
    return file;
}

uint64_t file_size(const std::string& f) {
    struct stat st;
    return ::stat(f.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// What `wc -l` does: read the file and count line feeds.
int64_t count_lines(const std::string& f) {
    const int fd = ::open(f.c_str(), O_RDONLY);
    std::vector<char> buf(1 << 20);
    int64_t n = 0;
    ssize_t got;
    while ((got = ::read(fd, buf.data(), buf.size())) > 0) {
        const char* p = buf.data();
        const char* e = p + got;
        // p moves one past each line feed found; once no more are left in the block, memchr
        // returns null and the next block is read.
        while ((p = static_cast<const char*>(std::memchr(p, '\n', size_t(e - p))))) {
            ++n;
            ++p;
        }
    }
    ::close(fd);
    return n;
}

void BM_CsvRead(benchmark::State& state) {
    // Must come before the load, since the first call is what writes big.csv, and it keeps that
    // work out of the timed loop.
    const std::string& f = big_file();
    const uint64_t bytes = file_size(f);
    Directory d = Directory::open(dir().path + "/data", "--data");
    double held = 0, cells = 0;
    double read_seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto ds = load_member(d, "WORK", "big", "DATA=");
        // Covers the load alone, while the benchmark's own time also includes the capacity sum and
        // the end of ds's scope.
        read_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        held = 0;
        for (const auto& v : ds->vars) held += double(v->num.capacity() * sizeof(double));
        cells = double(ds->nobs) * kColumns;
        benchmark::DoNotOptimize(ds->nobs);
    }
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(count_lines(f));
    const double wc_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["rows"] = double(csv_rows());
    state.counters["file_MB"] = double(bytes) / 1e6;
    // Reserved bytes over 8 bytes per cell: 1.0 means no spare capacity, and vectors grown to 1.25
    // times the row count give 1.25.
    state.counters["mem_per_8B_cell"] = held / (8.0 * cells);
    state.counters["time_vs_wc_l"] = (read_seconds / double(state.iterations())) / wc_seconds;
}
BENCHMARK(BM_CsvRead)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// A data set of 10^6 observations x 8 numeric variables in memory.
std::unique_ptr<DataSet> table(int64_t rows) {
    std::string csv = "a,b,c,d,e,f,g,h\n";
    for (int64_t r = 0; r < rows; ++r) csv += "1,2.5,3,4,5,6,7,8\n";
    return load_text(csv);
}

void BM_SequentialReads(benchmark::State& state) {
    const int64_t rows = 1'000'000;
    // Static because the library may call this function several times while it settles the
    // iteration count, and the 18 MB of text should be parsed only once.
    static auto ds = table(rows);
    Record rec(ds.get(), kColumns);
    double cells[kColumns];
    // Variable numbers start at 1 while cells starts at 0; each field is tied to the address of
    // its cell, which load fills.
    for (int v = 0; v < kColumns; ++v) rec.declare(v + 1, 0, &cells[v], 8, kHostFieldStored);
    rec.close();
    double sum = 0;
    for (auto _ : state) {
        // The figures count all rows for every iteration, so the cursor is set to the full range
        // again before each pass.
        ds->cursor.whole(rows);
        HostDataRequest rq{};
        rq.data_set = &ds->handle;
        rq.code = kHostRequestNext;
        while (data_request(&rq) == 0 && rq.observation) {
            rec.load(nullptr);
            sum += cells[1];
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()) * rows);
    // Rate and invert together give seconds per observation: 5 iterations taking 0.05 s in total
    // are 0.05 / 5,000,000 = 1e-8, printed as 10n.
    state.counters["ns_per_obs"] =
        benchmark::Counter(double(state.iterations()) * double(rows),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SequentialReads)->Unit(benchmark::kMillisecond);

void BM_OutputWrite(benchmark::State& state) {
    const int64_t rows = 1'000'000;
    constexpr int kOut = 10;
    DataSession session(dir().path + "/data", dir().path + "/out");
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    uint64_t bytes = 0;
    for (auto _ : state) {
        StepData step(session);
        OutputDataSet& o = step.create_output("bench", "OUT=");
        double cells[kOut];
        std::string names[kOut];
        HostVarDescriptor d[kOut]{};
        o.begin(kOut, 1);
        for (int c = 0; c < kOut; ++c) {
            names[c] = std::string(1, 'v').append(std::to_string(c));
            // The descriptor holds only a pointer into names[c], so that string must stay
            // unchanged while the descriptor is in use.
            d[c].name = names[c].c_str();
            d[c].name_length = int16_t(names[c].size());
            d[c].type = kHostVarNumeric;
            d[c].length = 8;
            o.add_variable(&d[c], &cells[c]);
        }
        Diagnostic err;
        o.end_variables(&err);
        for (int64_t r = 0; r < rows; ++r) {
            // gather_row takes no arguments: the values reach it through the cell addresses given
            // to add_variable. Drawing nine random numbers per row is part of the measured time.
            for (int c = 0; c < kOut; ++c) cells[c] = c == 0 ? double(r) : u(rng);
            o.gather_row();
        }
        step.finish(true, nullptr);
        // Read after finish, and kept from the last iteration only. The generator runs on between
        // iterations, so file sizes can differ slightly and the throughput uses the last one for
        // all.
        bytes = file_size(dir().path + "/out/bench.csv");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["file_MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_OutputWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
