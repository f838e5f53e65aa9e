// The level-table pass over column blocks (serial, and threaded over ranges of
// observations) against the pass through the observation callbacks (serial,
// and threaded in chunks): the same levels, frequencies, stored raw values,
// orders, ranges and combinations, on data whose format maps many raw values to
// one level, with several kinds of missing value and FREQ weights.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "common/levelize/classify.h"
#include "common/levelize/levelize.h"
#include "common/levelize/tests/harness.h"

namespace ovr::levelize::testing {
namespace {

double from_bits(uint64_t b) {
    double x;
    std::memcpy(&x, &b, 8);
    return x;
}
uint64_t to_bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, 8);
    return b;
}

// Tens: 3, 7.5 and 9 share the level "0"; every missing value is ".".
std::string tens(double v) {
    uint64_t b = to_bits(v);
    if ((b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull) return ".";
    return std::to_string(int64_t(std::floor(v / 10)));
}

struct Result {
    std::vector<std::vector<std::string>> levels;
    std::vector<std::vector<int64_t>> freqs;
    std::vector<std::vector<uint64_t>> rawNumbers;
    std::vector<std::vector<std::string>> rawBytes;
    std::vector<double> ranges;
    std::vector<std::vector<int32_t>> tables;
    std::vector<int32_t> flags;
    bool operator==(const Result&) const = default;
};

// The numeric column reads of the access while armed: the main thread ends the
// step in the table pass, and the workers take their time over their blocks.
bool (*g_plainNumbers)(void*, const HostVarDescriptor*, int64_t, int32_t, double*) = nullptr;
std::atomic<bool> g_endStepInMain{false};
std::thread::id g_mainThread;
bool slow_numbers(void* state, const HostVarDescriptor* var, int64_t first, int32_t count,
                  double* out) {
    if (g_endStepInMain.load() && count > 0) {
        if (std::this_thread::get_id() == g_mainThread) fake_exit_step(5, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return g_plainNumbers(state, var, first, count, out);
}

class LevelCacheTest : public LevelizeTest {
  protected:
    // n observations: X formatted by tens (missing values as a level), C a text,
    // K integers, W a continuous variable, F the FREQ values.
    void make_data(int n, uint32_t seed) {
        std::mt19937 rng(seed);
        // ., .A, .B and a NaN with a payload: all format to ".".
        const double miss[] = {from_bits(0xFFFFD10000000000ull), from_bits(0xFFFFBE0000000000ull),
                               from_bits(0xFFFFBD0000000000ull), from_bits(0x7FF8000000000123ull)};
        std::vector<double> x, k, w, f;
        std::vector<std::string> c;
        for (int i = 0; i < n; ++i) {
            uint32_t u = rng() % 1000;
            if (u < 40)
                x.push_back(miss[u % 4]);
            else if (u < 60)
                x.push_back(u % 2 ? -0.0 : 0.0);
            else
                x.push_back(double(rng() % 4000) / 8.0 - 100.0);
            const char* texts[] = {"b", "a", " ", "c", "ab"};
            c.push_back(texts[rng() % 5]);
            k.push_back(double(rng() % 300));
            w.push_back(rng() % 50 == 0 ? miss[0] : double(rng() % 1000) / 3.0);
            const double freqs[] = {1, 2, 3, 0.5, 2.7, miss[0], 1e19, 0};
            f.push_back(freqs[rng() % 8]);
        }
        data.addNumeric("X", x, &tens);
        data.addText("C", c, 2);
        data.addNumeric("K", k);
        data.addNumeric("W", w);
        data.addNumeric("F", f);
    }

    // Reads the numeric columns in place of the data's own routine when set.
    bool (*numbers)(void*, const HostVarDescriptor*, int64_t, int32_t, double*) = nullptr;

    Result run(bool columns, bool threads, uint8_t flags2) {
        model = ModelDesc{};
        model.model_flags2 = flags2;
        ctx.useThreads = 0;
        ctx.threadCount = threads ? 2 : 0;
        ctx.threadSwitch = threads ? &force_threads_on : &force_threads_off;
        ModelVarEntry freq;
        freq.var = data.var(4);
        ctx.freqVar = &freq;
        classVar(0, kOrderData).missing_is_level = 1;
        classVar(1, kOrderInternal);
        classVar(2, kOrderFreq);
        continuousVar(3);
        effect("X*C", {0, 1});
        effect("K", {2});
        attach();
        if (numbers) data.access.numbers = numbers;
        if (!columns) ctx.columns = nullptr;
        EXPECT_EQ(levelize(&ctx), kLevelizeOk);
        Result r;
        for (const ModelVarEntry& e : model.class_vars) {
            r.levels.push_back(e.level_texts_padded);
            r.freqs.push_back(e.frequencies);
            r.rawNumbers.emplace_back();
            r.rawBytes.emplace_back();
            for (const LevelRaw& raw : e.level_raw) {
                r.rawNumbers.back().push_back(to_bits(raw.number));
                r.rawBytes.back().push_back(raw.bytes);
            }
        }
        for (const ModelVarEntry& v : model.cont_vars) {
            r.ranges.push_back(v.centre);
            r.ranges.push_back(v.half_range);
        }
        for (const EffectEntry& e : model.effects) r.tables.push_back(e.level_table);
        ctx.rewind(&ctx);
        while (ctx.nextObservation(&ctx))
            r.flags.push_back(classify_observation(&ctx, nullptr, nullptr, nullptr));
        ctx.freqVar = nullptr;
        return r;
    }
};

TEST_F(LevelCacheTest, BlockAndRangePassesEqualTheCallbackPasses) {
    make_data(12000, 17);
    for (uint8_t flags2 : {uint8_t(0), kModelPerVariableLevels}) {
        Result plain = run(false, false, flags2);
        // Missing values are a level; X has many levels, some of many raw values.
        std::vector<std::string> x = levels(0);
        EXPECT_EQ(std::count(x.begin(), x.end(), "."), 1);
        EXPECT_GT(plain.levels[0].size(), 40u);
        Result blocks = run(true, false, flags2);
        Result ranges = run(true, true, flags2);
        Result chunks = run(false, true, flags2);
        EXPECT_TRUE(plain == blocks) << int(flags2);
        EXPECT_TRUE(plain == ranges) << int(flags2);
        EXPECT_TRUE(plain == chunks) << int(flags2);
        EXPECT_TRUE(messages().empty());
    }
}

TEST_F(LevelCacheTest, AStepEndedInTheMainThreadLeavesNoWorkerInTheTablePass) {
    make_data(60000, 9);
    Result expected = run(true, false, 0);
    g_mainThread = std::this_thread::get_id();
    g_plainNumbers = data.access.numbers;
    numbers = &slow_numbers;
    g_endStepInMain = true;
    EXPECT_THROW(run(true, true, 0), FakeStepExit);
    g_endStepInMain = false;
    EXPECT_TRUE(run(true, true, 0) == expected);
}

TEST_F(LevelCacheTest, StoredRawValueFollowsTheSerialRule) {
    // The level "." keeps the latest missing value; the level "0" the smallest
    // number, the earlier of -0 and 0 when both occur.
    const double a = from_bits(0xFFFFBE0000000000ull), b = from_bits(0xFFFFBD0000000000ull);
    std::vector<double> x;
    for (int i = 0; i < 9000; ++i) x.push_back(i % 3 == 0 ? 5.0 : double(20 + i % 50));
    x[100] = b;
    x[4000] = a;
    x[8500] = b;
    x[8800] = a;  // the latest missing value
    x[300] = 0.0;
    x[7000] = -0.0;
    data.addNumeric("X", x, &tens);
    for (bool threads : {false, true})
        for (bool columns : {false, true}) {
            model = ModelDesc{};
            ctx.useThreads = 0;
            ctx.threadCount = threads ? 2 : 0;
            ctx.threadSwitch = threads ? &force_threads_on : &force_threads_off;
            classVar(0, kOrderFormatted).missing_is_level = 1;
            attach();
            if (!columns) ctx.columns = nullptr;
            ASSERT_EQ(levelize(&ctx), kLevelizeOk);
            const ModelVarEntry& e = model.class_vars[0];
            ASSERT_EQ(levels(0).front(), ".");
            EXPECT_EQ(to_bits(e.level_raw[0].number), to_bits(a)) << threads << columns;
            ASSERT_EQ(levels(0)[1], "0");
            EXPECT_EQ(to_bits(e.level_raw[1].number), to_bits(0.0)) << threads << columns;
            EXPECT_EQ(e.frequencies[1], 3001);
        }
}

}  // namespace
}  // namespace ovr::levelize::testing
