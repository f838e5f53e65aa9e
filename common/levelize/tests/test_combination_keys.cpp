// The distinct level combinations of the effects: presence maps against hash
// maps and against sets of keys, and every way of running the combination pass
// (serial or threaded, blocks of columns or observation callbacks) against the
// others and against pairs counted from the raw data.
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/levelize/combination_keys.h"
#include "common/levelize/level_threads.h"
#include "common/levelize/levelize.h"
#include "common/levelize/levelize_messages.h"
#include "common/levelize/tests/harness.h"

namespace ovr::levelize::testing {
namespace {

// ---- The key store on its own -------------------------------------------------------------

struct KeyModel {
    ModelDesc model;
    std::vector<int32_t> comboEffects;
    KeyModel(std::vector<int32_t> levelCounts,
             std::vector<std::pair<std::vector<int32_t>, std::vector<int32_t>>> effects) {
        for (int32_t n : levelCounts) {
            ModelVarEntry e;
            e.level_count = n;
            model.class_vars.push_back(e);
        }
        for (auto& [crossed, nesting] : effects) {
            EffectEntry e;
            e.cross_vars = crossed;
            e.nest_vars = nesting;
            e.class_vars = crossed;
            e.class_vars.insert(e.class_vars.end(), nesting.begin(), nesting.end());
            comboEffects.push_back(int32_t(model.effects.size()));
            model.effects.push_back(e);
        }
    }
};

// The table of an effect from a set of keys (nesting first, then crossed; the
// set orders them numerically), each row rewritten crossed-first.
std::vector<int32_t> table_of(const EffectEntry& e, const std::set<std::vector<int32_t>>& keys) {
    std::vector<int32_t> out;
    size_t nn = e.nest_vars.size();
    for (const std::vector<int32_t>& k : keys) {
        out.insert(out.end(), k.begin() + int64_t(nn), k.end());
        out.insert(out.end(), k.begin(), k.begin() + int64_t(nn));
    }
    return out;
}

TEST(CombinationKeys, PresenceMapsAndHashMapsGiveTheKeySetsInNumericOrder) {
    // Level counts past 255 (a byte order of the keys would misplace them), an
    // effect with nesting, a three-variable one, and one whose key space is too
    // large for a presence map at this observation count.
    KeyModel km({300, 3, 700, 1}, {{{0}, {}},
                                   {{0, 1}, {}},
                                   {{1}, {0}},
                                   {{3, 1}, {0}},
                                   {{0, 2}, {}},
                                   {{3, 2}, {}},
                                   {{2}, {0, 1}}});
    const int64_t rows = 2000;
    std::mt19937 rng(17);
    std::vector<std::vector<int32_t>> obs(static_cast<size_t>(rows));
    for (auto& o : obs)
        for (const ModelVarEntry& v : km.model.class_vars) {
            uint32_t u = rng() % 100;
            // Mostly levels; some -1 (no level) and some past the level count.
            o.push_back(u < 5 ? -1 : u < 7 ? v.level_count : int32_t(rng() % uint32_t(v.level_count)));
        }
    for (bool perVariable : {false, true}) {
        km.model.model_flags2 = perVariable ? kModelPerVariableLevels : 0;
        // Observation skipped adds nothing (it is passed with a use flag of 0).
        const size_t half = obs.size() / 2, skipped = half + 3;
        std::vector<std::set<std::vector<int32_t>>> truth(km.model.effects.size());
        for (size_t r = 0; r < obs.size(); ++r)
            for (size_t k = 0; k < km.model.effects.size(); ++k) {
                const EffectEntry& e = km.model.effects[k];
                if (r == skipped) continue;
                std::vector<int32_t> key;
                for (int32_t j : e.nest_vars) key.push_back(obs[r][size_t(j)]);
                for (int32_t j : e.cross_vars) key.push_back(obs[r][size_t(j)]);
                bool negative = std::any_of(key.begin(), key.end(), [](int32_t v) { return v < 0; });
                if (!(perVariable && negative)) truth[k].insert(key);
            }
        for (bool forceMaps : {false, true})
            for (bool shared : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "perVariable " << perVariable << " maps "
                                                << forceMaps << " shared " << shared);
                CombinationKeys keys;
                plan_combination_keys(&keys, km.model, km.comboEffects, rows, forceMaps);
                for (size_t k = 0; k < keys.effects.size(); ++k) {
                    bool tooLarge = k == 6;  // 300 * 3 * 700 bits > 256 per observation
                    EXPECT_EQ(keys.effects[k].bits != 0, !forceMaps && !tooLarge) << k;
                }
                std::vector<FixedKeyMap> local;
                reset_local_keys(keys, &local);
                std::vector<int32_t> scratch(size_t(keys.longestKey));
                // The first half one observation at a time, the rest in blocks.
                for (size_t r = 0; r < half; ++r)
                    add_observation_keys(&keys, obs[r].data(), &local, scratch.data(), shared);
                size_t nc = km.model.class_vars.size();
                std::vector<std::vector<int32_t>> columns(nc);
                for (size_t r = half; r < obs.size(); ++r)
                    for (size_t i = 0; i < nc; ++i) columns[i].push_back(obs[r][i]);
                std::vector<const int32_t*> level;
                for (auto& c : columns) level.push_back(c.data());
                std::vector<uint8_t> use(obs.size() - half, 1);
                use[skipped - half] = 0;
                add_block_keys(&keys, level.data(), use.data(), int32_t(use.size()), &local,
                               scratch.data(), shared);
                store_combination_tables(&km.model, keys, local);
                for (size_t k = 0; k < km.model.effects.size(); ++k) {
                    const EffectEntry& e = km.model.effects[k];
                    EXPECT_EQ(e.level_table_rows, int32_t(truth[k].size())) << k;
                    EXPECT_EQ(e.level_table, table_of(e, truth[k])) << k;
                }
            }
    }
}

TEST(CombinationKeys, ThePresenceMapsKeepToTheirLimits) {
    // 2^16 * 2^16 bits are past the limit of one effect. With an unknown count of
    // observations an effect gets 2^27 bits, and all effects together 2^26 bytes,
    // the smaller maps first: one of 2^26 bits and three of 2^27 bits, not the
    // fourth. 100000 observations allow 256 bits each to an effect; 2^21 of them
    // allow 2^26 bytes to all effects, 2^24 of them 2^29 bytes.
    KeyModel km({1 << 16, 1 << 16, 1 << 11, 1 << 10},
                {{{0, 1}, {}}, {{0, 2}, {}}, {{1}, {}}, {{2, 0}, {}}, {{1, 2}, {}},
                 {{0, 3}, {1}}, {{2, 1}, {}}, {{1, 3}, {}}});
    struct Case {
        int64_t rows;
        std::vector<bool> dense;
    };
    for (const Case& c : std::vector<Case>{
             {0, {false, true, true, true, true, false, false, true}},
             {100000, {false, false, true, false, false, false, false, false}},
             {int64_t(1) << 21, {false, true, true, true, true, false, false, true}},
             {int64_t(1) << 24, {false, true, true, true, true, false, true, true}}}) {
        CombinationKeys keys;
        plan_combination_keys(&keys, km.model, km.comboEffects, c.rows);
        for (size_t k = 0; k < c.dense.size(); ++k)
            EXPECT_EQ(keys.effects[k].bits != 0, c.dense[k]) << c.rows << " " << k;
    }
}

// ---- The passes of a levelization ---------------------------------------------------------

struct Tables {
    std::vector<std::vector<std::string>> levels;
    std::vector<std::vector<int32_t>> tables;
    std::vector<std::vector<int32_t>> columnTables;
    std::vector<int32_t> rows;
    int32_t columns = 0;
    bool operator==(const Tables&) const = default;
};

// The formatted-value routine of the column access, failing in the combination
// pass (once the CLASS levels are known) while armed.
ColumnAccess* g_access = nullptr;
bool (*g_plainFormatted)(void*, const ModelVarEntry&, int64_t, char*, int32_t) = nullptr;
std::atomic<bool> g_failCombinations{false};
std::atomic<int64_t> g_combinationFormats{0};
// While set, the main thread ends the step in the combination pass, and the
// workers take their time over it.
std::atomic<bool> g_endStepInMain{false};
std::thread::id g_mainThread;
bool watched_formatted(void* state, const ModelVarEntry& e, int64_t row, char* out,
                       int32_t width) {
    if (e.level_count > 0) {
        ++g_combinationFormats;
        if (g_failCombinations.load()) return false;
        if (g_endStepInMain.load()) {
            if (std::this_thread::get_id() == g_mainThread) fake_exit_step(5, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }
    return g_plainFormatted(state, e, row, out, width);
}

std::string whole_part(double v) {
    return std::isnan(v) ? "." : std::to_string(int64_t(std::floor(v)));
}

// Column names are not what these tests look at.
int32_t no_names(ModelDesc*, int32_t, int32_t) { return 0; }
const ModelServices kNoNames = {nullptr, &no_names, nullptr};

class CombinationPassTest : public LevelizeTest {
  protected:
    // A numeric variable of 400 levels with some values missing, a character one
    // of 3 levels, a numeric one of 12 values formatted into 6 levels (the pass
    // formats the values that did not make their level), and one of 2000 levels
    // whose crossing with A and C keeps its keys in hash maps; rows observations.
    void make_data(int32_t rows, uint32_t seed) {
        std::mt19937 rng(seed);
        std::vector<double> a, c, d;
        std::vector<std::string> b;
        for (int32_t i = 0; i < rows; ++i) {
            a.push_back(rng() % 50 == 0 ? std::nan("") : double(rng() % 400));
            int32_t s = int32_t(rng() % 3);
            if (int32_t(a.back()) % 5 == 0 && s == 2) s = 0;  // some pairs never occur
            b.push_back(std::string(1, char('k' + s)));
            c.push_back(rng() % 40 == 0 ? std::nan("") : double(rng() % 12) * 0.5);
            d.push_back(double(i % 2000));
        }
        data.addNumeric("A", a);
        data.addText("B", b, 1);
        data.addNumeric("C", c, &whole_part);
        data.addNumeric("D", d);
    }
    Tables run(bool threads, bool columns, uint8_t flags2 = 0) {
        model = ModelDesc{};
        model.model_flags2 = flags2;
        model.names_wanted = 1;
        model.keep_names = 1;
        ctx.services = &kNoNames;
        ctx.useThreads = 0;
        ctx.threadCount = threads ? 2 : 0;
        ctx.threadSwitch = threads ? &force_threads_on : &force_threads_off;
        classVar(0, kOrderInternal);
        classVar(1, kOrderInternal);
        classVar(2, kOrderInternal);
        classVar(3, kOrderInternal);
        effect("A", {0});
        effect("A*B", {0, 1});
        effect("B(A)", {1}, {0});
        effect("C*A", {2, 0});
        effect("A*B*C", {0, 1, 2});
        effect("C(A*B)", {2}, {0, 1});
        effect("A*D*C", {0, 3, 2});
        attach();
        g_access = &data.access;
        g_plainFormatted = data.access.formatted;
        data.access.formatted = &watched_formatted;
        if (!columns) ctx.columns = nullptr;
        EXPECT_EQ(levelize(&ctx), kLevelizeOk);
        Tables t;
        for (size_t i = 0; i < model.class_vars.size(); ++i) t.levels.push_back(levels(int32_t(i)));
        for (const EffectEntry& e : model.effects) {
            t.tables.push_back(e.level_table);
            t.columnTables.push_back(e.combination_table);
            t.rows.push_back(e.level_table_rows);
        }
        t.columns = model.column_count;
        return t;
    }
    // The (A, B) pairs of level indices counted from the raw data; with
    // perVariable only A and B must have levels, otherwise C too.
    std::set<std::pair<int32_t, int32_t>> pairs_from_data(bool perVariable) {
        const MemColumn& a = data.column(0);
        const MemColumn& b = data.column(1);
        const MemColumn& c = data.column(2);
        std::set<double> as;
        std::set<std::string> bs;
        for (size_t i = 0; i < a.numbers.size(); ++i) {
            if (!std::isnan(a.numbers[i])) as.insert(a.numbers[i]);
            bs.insert(b.texts[i]);
        }
        std::set<std::pair<int32_t, int32_t>> out;
        for (size_t i = 0; i < a.numbers.size(); ++i) {
            if (std::isnan(a.numbers[i]) || (!perVariable && std::isnan(c.numbers[i]))) continue;
            out.insert({int32_t(std::distance(as.begin(), as.find(a.numbers[i]))),
                        int32_t(std::distance(bs.begin(), bs.find(b.texts[i])))});
        }
        return out;
    }
    void TearDown() override {
        g_failCombinations = false;
        g_endStepInMain = false;
        g_combinationFormats = 0;
    }
};

TEST_F(CombinationPassTest, EveryPassGivesTheSameTablesAsTheRawData) {
    make_data(16000, 23);
    for (uint8_t flags2 : {uint8_t(0), uint8_t(kModelPerVariableLevels)}) {
        SCOPED_TRACE(int(flags2));
        Tables serial = run(false, true, flags2);
        EXPECT_GT(g_combinationFormats.load(), 0);  // the pass read blocks of columns
        // The (A, B) rows against pairs counted from the data.
        std::set<std::pair<int32_t, int32_t>> pairs = pairs_from_data(flags2 != 0);
        std::vector<int32_t> expected;
        for (auto [x, y] : pairs) expected.insert(expected.end(), {x, y});
        EXPECT_EQ(serial.tables[1], expected);
        EXPECT_EQ(serial.levels[0].size(), 400u);
        for (auto [threads, columns] : {std::pair{false, false}, {true, true}, {true, false}}) {
            g_combinationFormats = 0;
            Tables other = run(threads, columns, flags2);
            EXPECT_TRUE(other == serial) << threads << columns;
            if (!columns) {
                EXPECT_EQ(g_combinationFormats.load(), 0);
            }
        }
        EXPECT_TRUE(messages().empty());
    }
}

TEST_F(CombinationPassTest, AFailedPassOverColumnsIsReportedAndRedone) {
    make_data(8000, 5);
    Tables expected = run(false, false);
    for (bool threads : {false, true}) {
        messages().clear();
        g_failCombinations = true;
        g_combinationFormats = 0;
        Tables redone = run(threads, true);
        EXPECT_GT(g_combinationFormats.load(), 0) << threads;
        EXPECT_TRUE(redone == expected) << threads;
        // Only the threaded pass reports its failure; the serial pass over the
        // columns gives way to the one over the observations silently.
        EXPECT_EQ(sawMessage(kCatConstructed, kThreadStatusFailed), threads);
        if (threads) {
            EXPECT_GE(model.level_status, kStatusError);
        }
    }
}

TEST_F(CombinationPassTest, AStepEndedInTheMainThreadLeavesNoWorkerInThePass) {
    // Ten blocks of observations: the main thread takes one while the workers
    // are still at their first.
    make_data(40000, 7);
    Tables expected = run(false, false);
    g_mainThread = std::this_thread::get_id();
    g_endStepInMain = true;
    EXPECT_THROW(run(true, true), FakeStepExit);
    EXPECT_EQ(ctx.levelTrees, nullptr);  // the workers were ended on the way out
    g_endStepInMain = false;
    EXPECT_TRUE(run(true, true) == expected);
}

TEST_F(CombinationPassTest, FailedWorkersOfEitherThreadedPassAreRedoneSerially) {
    make_data(8000, 31);
    Tables expected = run(false, false);
    for (bool columns : {true, false}) {
        SCOPED_TRACE(columns);
        // Keep the workers of a threaded levelization alive, then let one fail
        // in the combination pass of a second levelization of the same model.
        LevelThreadState state;
        state.keepThreads = 1;
        ctx.levelTrees = &state;
        run(true, columns);
        ASSERT_EQ(state.workers.size(), 4u);
        ASSERT_TRUE(state.rawMapsKept);
        state.workers[2]->error.store(kWorkerTrapped);
        messages().clear();
        for (EffectEntry& e : model.effects) e.level_table.clear();
        ASSERT_EQ(levelize(&ctx), kLevelizeOk);
        EXPECT_TRUE(sawMessage(kCatConstructed, kMsgThreadFailed));
        EXPECT_GE(model.level_status, kStatusError);
        std::vector<std::vector<int32_t>> tables;
        for (const EffectEntry& e : model.effects) tables.push_back(e.level_table);
        EXPECT_EQ(tables, expected.tables);
        release_level_context(&ctx, kReleaseThreads);
        EXPECT_TRUE(state.workers.empty());
        ctx.levelTrees = nullptr;
    }
}

}  // namespace
}  // namespace ovr::levelize::testing
