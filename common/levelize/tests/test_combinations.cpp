// Level combinations of effects, column layout and the classification's row
// lookup; threaded passes against the serial ones.
#include <map>
#include <random>
#include <set>

#include "common/levelize/classify.h"
#include "common/levelize/level_threads.h"
#include "common/levelize/levelize.h"
#include "common/levelize/levelize_messages.h"
#include "common/levelize/tests/harness.h"

namespace ovr::levelize::testing {
namespace {

// Data with a CLASS variable of many levels crossed with a small one, some pairs absent.
void many_level_data(MemorySource* d, int n, int bigLevels, uint32_t seed) {
    // The standard fixes the output sequence of mt19937, so one seed gives the same rows on every
    // run. The values are reduced with % because the results of the library's distributions may
    // differ between implementations.
    std::mt19937 rng(seed);
    std::vector<double> a, y;
    std::vector<std::string> b;
    for (int i = 0; i < n; ++i) {
        int big = int(rng() % uint32_t(bigLevels));
        int small = int(rng() % 3);
        // The change hits big = 0, 7, 14 and so on. With 310 levels that is 45 values of A without
        // a "q" row, so at most 3 * 310 - 45 = 885 pairs can occur.
        if (big % 7 == 0 && small == 1) small = 2;  // pairs (7k, 1) never occur
        a.push_back(big);
        b.push_back(std::string(1, char('p' + small)));
        y.push_back(double(rng() % 100));
    }
    d->addNumeric("A", a);
    d->addText("B", b, 1);
    d->addNumeric("Y", y);
}

// The defaulted comparison covers all five members, so two equal snapshots agree on level texts,
// counts and tables as well as on how the observations were classified. rows gets one position per
// effect for an observation, flags one value.
struct Snapshot {
    std::vector<std::vector<std::string>> levels;
    std::vector<std::vector<int64_t>> freqs;
    std::vector<std::vector<int32_t>> tables;
    std::vector<int32_t> rows;
    std::vector<int32_t> flags;
    bool operator==(const Snapshot&) const = default;
};

class CombinationTest : public LevelizeTest {
  protected:
    // The order of the effect() calls fixes the indices the tests use: effects[2] is A*B and
    // effects[3] is B(A). Column 0 must be A and column 1 B, so the data is loaded first.
    void model_a_b() {
        classVar(0, kOrderInternal);
        classVar(1, kOrderFormatted);
        effect("A", {0});
        effect("B", {1});
        effect("A*B", {0, 1});
        effect("B(A)", {1}, {0});
        attach();
    }
    // Levelizes and then classifies the whole data set. It may be called repeatedly on one
    // fixture: the data stays while model and thread settings are set anew, so two snapshots
    // differ only through the thread choice and whatever the test changed in between.
    Snapshot run(bool threads) {
        // Starts from an empty model, as model_a_b() would otherwise add its variables and effects
        // to those of the previous run.
        model = ModelDesc{};
        ctx.useThreads = 0;
        ctx.threadCount = threads ? 2 : 0;
        ctx.threadSwitch = threads ? &force_threads_on : &force_threads_off;
        model_a_b();
        // An ASSERT cannot be used here, since it returns without a value and this function
        // returns a Snapshot.
        EXPECT_EQ(levelize(&ctx), kLevelizeOk);
        Snapshot s;
        for (const ModelVarEntry& e : model.class_vars) {
            s.levels.push_back(e.level_texts_padded);
            s.freqs.push_back(e.frequencies);
        }
        for (const EffectEntry& e : model.effects) s.tables.push_back(e.level_table);
        ctx.rewind(&ctx);
        while (ctx.nextObservation(&ctx)) {
            s.flags.push_back(classify_observation(&ctx, nullptr, nullptr, nullptr));
            // The positions belong to the observation just classified, so they are copied before
            // the next one is read.
            for (const EffectWork& slot : model.effect_work) s.rows.push_back(slot.position);
        }
        return s;
    }
};

TEST_F(CombinationTest, CombinationsWithManyLevelsAreDistinctPairsInNumericOrder) {
    // Up to 310 levels take the level indices of A beyond 255, which the last loop of the test
    // relies on.
    many_level_data(&data, 5000, 310, 11);
    model_a_b();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    const MemColumn& a = data.column(0);
    const MemColumn& b = data.column(1);
    std::set<std::pair<double, std::string>> pairs;
    // The set counts a repeated pair once and so gives the expected number of rows without using
    // any result of levelize().
    for (size_t i = 0; i < a.numbers.size(); ++i) pairs.insert({a.numbers[i], b.texts[i]});
    const EffectEntry& ab = model.effects[2];
    EXPECT_EQ(ab.level_table_rows, int32_t(pairs.size()));
    EXPECT_EQ(ab.combination_count, int32_t(pairs.size()));
    // Rows hold (A, B) and are sorted numerically; B(A) rows hold (B, A), sorted by A.
    for (int32_t r = 1; r < ab.level_table_rows; ++r) {
        // A row takes two entries, so row r starts at 2 * r. The strict comparison with the row
        // before finds a duplicate as well as a wrong order: (3, 2) may be followed by (4, 0) but
        // not by (3, 2).
        const int32_t* p = &ab.level_table[size_t(2 * (r - 1))];
        const int32_t* q = &ab.level_table[size_t(2 * r)];
        EXPECT_TRUE(std::make_pair(p[0], p[1]) < std::make_pair(q[0], q[1])) << r;
    }
    const EffectEntry& nested = model.effects[3];
    EXPECT_EQ(nested.level_table_rows, ab.level_table_rows);
    for (int32_t r = 0; r < nested.level_table_rows; ++r) {
        EXPECT_EQ(nested.level_table[size_t(2 * r)], ab.level_table[size_t(2 * r + 1)]);
        EXPECT_EQ(nested.level_table[size_t(2 * r + 1)], ab.level_table[size_t(2 * r)]);
    }
    // Every observation finds its combination, also for level indices from 256 on.
    int absent = 0;
    ctx.rewind(&ctx);
    while (ctx.nextObservation(&ctx)) {
        int32_t flags = classify_observation(&ctx, nullptr, nullptr, nullptr);
        absent += (flags & kObsNotPlaced) ? 1 : 0;
        // position is a row number of the level table of the same effect. Doubling it gives the
        // offset of the pair, which must be the current level indices of A and B.
        const int32_t* row = &ab.level_table[size_t(2 * model.effect_work[2].position)];
        EXPECT_EQ(row[0], ctx.classIndex[0]);
        EXPECT_EQ(row[1], ctx.classIndex[1]);
    }
    EXPECT_EQ(absent, 0);
}

TEST_F(CombinationTest, ColumnLayoutOutsideAndInDropLevelMode) {
    // A has 3 levels, B 2; only 4 of the 6 pairs occur.
    data.addNumeric("A", {1, 1, 2, 3});
    data.addText("B", {"x", "y", "x", "y"}, 1);
    struct Case {
        uint8_t flags1;
        std::vector<int32_t> columns;
    };
    // Counts are in the order A, B, A*B, B(A). Without drop-level mode they are the levels and the
    // 4 occurring pairs. With it A has 3 - 1 = 2, B 2 - 1 = 1, A*B 2 * 1 = 2 and B(A) 3 * 1 = 3,
    // although (3, x) is not in the data. Without an intercept A keeps all 3.
    for (const Case& t : std::vector<Case>{{0, {3, 2, 4, 4}},
                                           {kModelDropLevel, {2, 1, 2, 3}},
                                           {kModelDropLevel | kModelNoIntercept, {3, 1, 2, 3}}}) {
        model = ModelDesc{};
        model.model_flags = t.flags1;
        model_a_b();
        ASSERT_EQ(levelize(&ctx), kLevelizeOk);
        std::vector<int32_t> columns;
        for (const EffectEntry& e : model.effects) columns.push_back(e.combination_count);
        EXPECT_EQ(columns, t.columns) << int(t.flags1);
        int32_t total = 0;
        for (const EffectEntry& e : model.effects) {
            // The effects' columns follow one another from 0 without gaps, so a first column is
            // the sum of the counts before it. The three cases end at 13, 8 and 9.
            EXPECT_EQ(e.first_column, total);
            total += e.combination_count;
            // Every column has a row of the per-column table.
            EXPECT_EQ(e.combination_table.size(),
                      size_t(e.combination_count) * size_t(e.combination_width));
        }
        EXPECT_EQ(model.column_count, total);
    }
}

TEST_F(CombinationTest, ThreadedPassesEqualTheSerialOnes) {
    many_level_data(&data, 20000, 300, 5);
    Snapshot serial = run(false);
    // Checked before the threaded run, because that run raises the same counter.
    EXPECT_EQ(data.formatCalls.load(), 0);
    Snapshot threaded = run(true);
    EXPECT_GT(data.formatCalls.load(), 0);  // the workers formatted the values
    EXPECT_TRUE(serial == threaded);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(ctx.levelTrees, nullptr);  // torn down after the call
}

TEST_F(CombinationTest, AHostWithoutThreadsGivesTheSerialPass) {
    many_level_data(&data, 3000, 40, 7);
    Snapshot serial = run(false);
    // Cleared only after the reference run. The switch still asks for threads in the second run,
    // but the kernel table offers no way to start one.
    host.kernel.slot[kKernelStartThread] = nullptr;
    Snapshot fallback = run(true);
    EXPECT_EQ(data.formatCalls.load(), 0);  // no worker formatted anything
    EXPECT_TRUE(serial == fallback);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(ctx.levelTrees, nullptr);
}

TEST_F(CombinationTest, FrequencyOrdersAgreeBetweenThreadedAndSerial) {
    many_level_data(&data, 8000, 50, 9);
    for (int32_t order : {kOrderFreq, kOrderData, kOrderFreqData}) {
        std::vector<std::vector<std::string>> got[2];
        std::vector<std::vector<int64_t>> freq[2];
        for (int t = 0; t < 2; ++t) {
            model = ModelDesc{};
            // Both passes ask for two threads, so the switch alone decides between serial (t = 0)
            // and threaded (t = 1).
            ctx.threadCount = 2;
            ctx.threadSwitch = t ? &force_threads_on : &force_threads_off;
            classVar(0, order).keep_position = 1;
            classVar(1, order).keep_position = 1;
            effect("A*B", {0, 1});
            attach();
            ASSERT_EQ(levelize(&ctx), kLevelizeOk);
            for (const ModelVarEntry& e : model.class_vars) {
                got[t].push_back(e.level_texts_padded);
                freq[t].push_back(e.frequencies);
            }
        }
        EXPECT_EQ(got[0], got[1]) << char(order);
        EXPECT_EQ(freq[0], freq[1]) << char(order);
    }
}

TEST_F(CombinationTest, FailedWorkersAreReportedAndThePassRedoneSerially) {
    many_level_data(&data, 6000, 40, 3);
    Snapshot serial = run(false);
    // Set after the reference run, so that only the second run meets the failure.
    data.failFormatAfter = 10;
    Snapshot redone = run(true);
    EXPECT_TRUE(serial == redone);
    EXPECT_TRUE(sawMessage(kCatConstructed, kMsgThreadFailed));
    EXPECT_TRUE(sawMessage(kCatConstructed, kThreadStatusFailed));
    // run() still expects kLevelizeOk: the redone pass delivers full results, and the failure
    // shows only in the messages and this status.
    EXPECT_GE(model.level_status, kStatusError);
}

// Ends the step from inside a worker, as a host service does on a fatal error.
void exit_worker_step(int32_t status) { host::exitOnWorkerThread(status); }

TEST_F(CombinationTest, AWorkerThatEndsTheStepIsTrappedReportedAndRedoneSerially) {
    many_level_data(&data, 6000, 40, 3);
    Snapshot serial = run(false);
    data.exitFormatAfter = 10;
    data.exitStep = &exit_worker_step;
    Snapshot redone = run(true);
    host::takePendingWorkerStatus();
    EXPECT_TRUE(serial == redone);
    EXPECT_TRUE(sawMessage(kCatConstructed, kMsgThreadFailed));
    // The worker's status 5 arrives as 5 + 1 and maps to 42 + 6.
    EXPECT_TRUE(sawMessage(kCatConstructed, 48));
    // A step ended by a worker must be told apart from a formatting failure, which reports
    // kThreadStatusFailed instead.
    EXPECT_FALSE(sawMessage(kCatConstructed, kThreadStatusFailed));
    EXPECT_GE(model.level_status, kStatusError);
}

TEST_F(CombinationTest, PerVariableLevelsDropOnlyCombinationsWithMissingLevels) {
    double m = std::nan("");
    data.addNumeric("A", {1, 2, m, 2});
    data.addText("B", {"x", " ", "y", "y"}, 1);
    // Row 2 lacks B and row 3 lacks A. Each still supplies the level it has, but no combination,
    // so A*B gets its two rows from observations 1 and 4.
    model.model_flags2 = kModelPerVariableLevels;
    model_a_b();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    EXPECT_EQ(model.class_vars[0].level_count, 2);
    EXPECT_EQ(model.class_vars[1].level_count, 2);
    EXPECT_EQ(model.effects[0].level_table_rows, 2);  // A: 1, 2
    EXPECT_EQ(model.effects[1].level_table_rows, 2);  // B: x, y
    EXPECT_EQ(model.effects[2].level_table_rows, 2);  // (1,x), (2,y)
}

}  // namespace
}  // namespace ovr::levelize::testing

namespace ovr::levelize::testing {
namespace {

TEST_F(CombinationTest, FailedCombinationWorkersAreRedoneSerially) {
    many_level_data(&data, 6000, 300, 13);
    Snapshot serial = run(false);
    std::vector<std::vector<int32_t>> expected = serial.tables;
    // Keep the workers of a threaded levelization alive, then let one fail in
    // the combination pass of a second levelization of the same model.
    LevelThreadState state;
    state.keepThreads = 1;
    // The test supplies the state itself so that it can reach the workers between the two
    // levelizations.
    ctx.levelTrees = &state;
    // The snapshot is not needed. The call is made for the workers, the kept maps and the model it
    // leaves behind.
    run(true);
    ASSERT_EQ(state.workers.size(), 4u);
    ASSERT_TRUE(state.rawMapsKept);
    // Marks an idle worker as trapped, so the second levelization finds the error without any
    // value having failed to format.
    state.workers[1]->error.store(kWorkerTrapped);
    messages().clear();
    // Emptied so that the comparison below can only succeed if the second call builds the tables
    // again.
    for (EffectEntry& e : model.effects) e.level_table.clear();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    EXPECT_TRUE(sawMessage(kCatConstructed, kMsgThreadFailed));
    EXPECT_GE(model.level_status, kStatusError);
    std::vector<std::vector<int32_t>> tables;
    for (const EffectEntry& e : model.effects) tables.push_back(e.level_table);
    EXPECT_EQ(tables, expected);
    // state is a local variable, so its workers have to be gone before it leaves scope.
    release_level_context(&ctx, kReleaseThreads);
    EXPECT_TRUE(state.workers.empty());
}

}  // namespace
}  // namespace ovr::levelize::testing
