// The step fuzzer without libFuzzer.
//   stepfuzz_korvel [--seed S] [--runs N] [--show] [FILE|FOLDER ...]
// Runs every file given (a folder: each file in it), else N inputs of random
// bytes from seed S (default 1, 200). --show prints each step's text and
// status. Exits 1 at the first finding, naming the input.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/stepfuzz/step_run.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    unsigned seed = 1;
    long runs = 200;
    bool show = false;
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) seed = std::stoul(argv[++i]);
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::stol(argv[++i]);
        else if (!std::strcmp(argv[i], "--show")) show = true;
        else if (fs::is_directory(argv[i])) {
            // Folders are not searched recursively; subfolders are skipped.
            for (const auto& e : fs::directory_iterator(argv[i]))
                if (e.is_regular_file()) files.push_back(e.path());
        } else files.push_back(argv[i]);
    }
    // Directory order is unspecified, so sorting makes the run order, and with it the first
    // finding, repeatable. Files named on the command line are sorted in with the rest.
    std::sort(files.begin(), files.end());
    std::map<int, long> statuses;
    // Returns false on a finding, which makes main exit with 1. The status is counted and the step
    // shown before that check, so --show covers the failing input as well.
    auto run = [&](const std::vector<uint8_t>& bytes, const std::string& name) {
        const stepfuzz::Outcome o = stepfuzz::runInput(bytes.data(), bytes.size());
        ++statuses[o.status];
        if (show) std::printf("%s: status %d, %.2f s: %s\n", name.c_str(), o.status, o.seconds, o.text.c_str());
        if (o.finding.empty()) return true;
        std::fprintf(stderr, "%s: %s\nstep: %s\n", name.c_str(), o.finding.c_str(), o.text.c_str());
        return false;
    };
    if (!files.empty()) {
        for (const fs::path& f : files) {
            std::ifstream in(f, std::ios::binary);
            // The extra parentheses keep this from being parsed as a function declaration.
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!run(bytes, f.filename().string())) return 1;
        }
    } else {
        // One generator feeds all inputs in turn, so input i depends on the draws before it. To
        // repeat it, use the same seed with --runs above i.
        std::mt19937 rng(seed);
        for (long i = 0; i < runs; ++i) {
            // Lengths run from 1 to 96, never 0.
            std::vector<uint8_t> bytes(1 + rng() % 96);
            for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
            if (!run(bytes, "seed " + std::to_string(seed) + " input " + std::to_string(i))) return 1;
        }
    }
    // Reached only when no input gave a finding. The map lists the statuses in ascending order.
    std::printf("%s: %zu inputs passed; step statuses:", stepfuzz::procedure().name,
                files.empty() ? static_cast<size_t>(runs) : files.size());
    for (const auto& [status, count] : statuses) std::printf(" %d x%ld", status, count);
    std::printf("\n");
    return 0;
}
