// examples/data/rng_counts.csv is drawn by this system's own random-number
// library with a fixed seed: counts at five visits of each of 40 sites,
//   yp ~ Poisson(exp(0.4 + 0.7 x + e)),      e ~ N(0, 0.6^2) per visit,
//   yn ~ NB(mean exp(0.8 + 0.5 x + u), size 3), u ~ N(0, 0.5^2) per site,
// x uniform on (-1, 1) to two decimals. The test draws the file again and
// requires it byte for byte. To write it after a change of the recipe:
//   OVR_WRITE_RNG_COUNTS=examples/data/rng_counts.csv build/examples/examples_rng_counts_data
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "peltrax/rng/rng.h"

namespace {

using namespace ovr::rng;

std::string draw_counts() {
    auto s = std::make_unique<RngStream>();
    std::memset(s.get(), 0, sizeof(RngStream));
    s->requested_method = "MT64";
    s->seed = 20261216;
    if (rng_stream_setup(s.get()) != 0) return {};
    constexpr int kSites = 40, kVisits = 5;
    constexpr double kSize = 3.0;
    std::string out = "site,obs,x,yp,yn\n";
    int obs = 0;
    for (int site = 1; site <= kSites; ++site) {
        const double u = 0.5 * rng_normal(s.get());
        for (int v = 0; v < kVisits; ++v) {
            ++obs;
            char text[32];
            std::snprintf(text, sizeof text, "%.2f", 2.0 * rng_uniform(s.get()) - 1.0);
            const double x = std::strtod(text, nullptr);
            const double e = 0.6 * rng_normal(s.get());
            const double yp = rng_poisson(s.get(), std::exp(0.4 + 0.7 * x + e));
            const double mean = std::exp(0.8 + 0.5 * x + u);
            const double yn = rng_negbinomial(s.get(), kSize / (kSize + mean), kSize);
            char row[96];
            std::snprintf(row, sizeof row, "%d,%d,%s,%.0f,%.0f\n", site, obs, text, yp, yn);
            out += row;
        }
    }
    return out;
}

TEST(RngCountsData, CommittedFileIsTheLibrarysDraw) {
    const std::string drawn = draw_counts();
    ASSERT_FALSE(drawn.empty());
    if (const char* to = std::getenv("OVR_WRITE_RNG_COUNTS")) std::ofstream(to, std::ios::binary) << drawn;
    std::ifstream in(std::filesystem::path(OVR_EXAMPLES_DIR) / "data/rng_counts.csv", std::ios::binary);
    const std::string committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(committed, drawn);
}

}  // namespace
