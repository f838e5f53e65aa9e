// LS-means of an unbalanced two-way fit and their adjusted comparisons through
// the host's simulation extension, against emmeans and multcomp
// (tests/data/lsmeans_reference.R); the grid number reader, the progress
// note's times, and the paths without results.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/effects/design_row.h"
#include "common/effects/effect_list_build.h"
#include "common/effects/lsmeans_rows.h"
#include "common/effects/tests/fake_levels.h"
#include "common/host/host_context.h"
#include "common/lsmeans/coef_request.h"
#include "common/lsmeans/sim_adjust.h"
#include "common/host/obj_invoke.h"
#include "common/lsmeans/tests/sweep_ginverse.h"
#include "common/lsmeans/tests/test_support.h"
#include "host/core/run_config.h"
#include "host/core/service_table.h"
#include "host/testkit/test_host.h"

namespace ovr::lsmeans {
namespace {

// The path is relative, so the tests must run from the directory that holds tests/data. The first
// line is read and dropped as the header. A file that cannot be opened gives no rows instead of an
// error.
std::vector<std::vector<std::string>> read_csv(const std::string& name) {
    std::ifstream in("tests/data/" + name);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> row;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) {
            // A quoted cell loses its first and last character. The split above has already
            // happened at every comma, so quoted text must not contain one.
            if (!cell.empty() && cell.front() == '"') cell = cell.substr(1, cell.size() - 2);
            row.push_back(cell);
        }
        rows.push_back(row);
    }
    return rows;
}

// The fit of y ~ A * B by a sweep of the full-coding normal equations.
struct Fit {
    // Owned by this object. The terms are also chained through next, and the destructor frees them
    // through this vector.
    std::vector<effects::EffectTerm*> terms;
    ModelDesc md;
    int p = 0;
    std::vector<double> G, b;
    double sigma2 = 0;
    int df = 0;
    ~Fit() {
        for (auto* t : terms) delete t;
    }
    // The checks here are EXPECT because a constructor cannot use the ASSERT forms, which return
    // from the function.
    Fit() {
        md = effects::testkit::make_model({{"A", 3}, {"B", 2}}, {});
        terms = {effects::testkit::make_term({0}), effects::testkit::make_term({1}),
                 effects::testkit::make_term({0, 1})};
        // Only the first term is handed to build_effect_entries, so the chain must be complete
        // before that call for the other two to be reached.
        terms[0]->next = terms[1];
        terms[1]->next = terms[2];
        EXPECT_EQ(effects::build_effect_entries(md, terms[0], false, false, {}), 0);
        std::vector<effects::testkit::Observation> obs;
        std::vector<double> y;
        for (const auto& r : read_csv("lsmeans_data.csv")) {
            // The factor levels in the data count from 1 and the observations from 0: a row
            // starting 3,2 becomes levels 2 and 1.
            obs.push_back({{}, {std::stoi(r[0]) - 1, std::stoi(r[1]) - 1}});
            y.push_back(std::stod(r[2]));
        }
        EXPECT_EQ(obs.size(), 16u);
        effects::testkit::levelize(md, obs);
        // Read only after levelize has seen the observations, since every array below is sized by
        // it.
        p = md.column_count;
        effects::DesignContext ctx(&md);
        std::vector<double> A(std::size_t(p * p), 0.0), Xy(std::size_t(p), 0.0), row(static_cast<std::size_t>(p), 0.0);
        for (std::size_t i = 0; i < obs.size(); ++i) {
            // design_row receives no observation, only the context, so classify has to set the
            // context first. The row buffer is reused without clearing, which relies on design_row
            // writing every column.
            effects::testkit::classify(ctx, obs[i]);
            effects::design_row(ctx, nullptr, nullptr, row.data());
            for (int j = 0; j < p; ++j) {
                // Builds X'y and X'X one observation at a time, with A stored by rows: element (j,
                // k) is at j * p + k.
                Xy[std::size_t(j)] += row[std::size_t(j)] * y[i];
                for (int k = 0; k < p; ++k)
                    A[std::size_t(j * p + k)] += row[std::size_t(j)] * row[std::size_t(k)];
            }
        }
        int rank = 0;
        // The full coding has more columns than independent ones, so X'X is singular. The sweep
        // skips dependent pivots and leaves zeros in their rows of G, which makes the matching
        // entries of b zero. Estimable functions such as the LS-means do not depend on that
        // choice.
        G = testing::sweep_ginverse(A, p, &rank);
        b.assign(std::size_t(p), 0.0);
        for (int i = 0; i < p; ++i)
            for (int j = 0; j < p; ++j) b[std::size_t(i)] += G[std::size_t(i * p + j)] * Xy[std::size_t(j)];
        // The residuals need the finished b, hence a second pass that rebuilds each design row.
        double rss = 0;
        for (std::size_t i = 0; i < obs.size(); ++i) {
            effects::testkit::classify(ctx, obs[i]);
            effects::design_row(ctx, nullptr, nullptr, row.data());
            double f = 0;
            for (int j = 0; j < p; ++j) f += row[std::size_t(j)] * b[std::size_t(j)];
            rss += (y[i] - f) * (y[i] - f);
        }
        // The rank is used and not p, because dependent columns take no degrees of freedom: 16
        // observations less rank 6, one for each A by B cell, leaves 10.
        df = int(obs.size()) - rank;
        sigma2 = rss / df;
    }
};

// packed is the lower triangle by rows with its diagonal, so element (i, k) with k <= i is at i *
// (i + 1) / 2 + k. Three means give six values in the order 00, 10, 11, 20, 21, 22.
struct Means {
    std::vector<double> est, packed;
};

Means lsmeans_of(Fit& f) {
    effects::testkit::MessageLog log;
    const auto L = effects::lsmeans_coef_rows(f.md, 1, std::vector<double>(4, 1.0), nullptr,
                                              log.sink());
    EXPECT_TRUE(L.has_value());
    Means m;
    const int p = f.p;
    for (int i = 0; i < L->rows; ++i) {
        // The estimate is the coefficient row times b.
        double e = 0;
        for (int j = 0; j < p; ++j) e += L->row(i)[j] * f.b[std::size_t(j)];
        m.est.push_back(e);
        // Each covariance is row i times G times row k, scaled by sigma2. Stopping at k = i and
        // appending in loop order is what produces the packed layout.
        for (int k = 0; k <= i; ++k) {
            double c = 0;
            for (int a = 0; a < p; ++a)
                for (int bb = 0; bb < p; ++bb)
                    c += L->row(i)[a] * f.G[std::size_t(a * p + bb)] * L->row(k)[bb];
            m.packed.push_back(c * f.sigma2);
        }
    }
    return m;
}

std::map<std::string, std::vector<double>> adjusted_reference() {
    std::map<std::string, std::vector<double>> ref;
    // Values are grouped by the name in the first column and keep their file order. That order
    // must match the order of adj_p, because the tests compare by index.
    for (const auto& r : read_csv("lsmeans_adjusted.csv")) ref[r[0]].push_back(std::stod(r[2]));
    return ref;
}

class SimAdjust : public ::testing::Test {
  protected:
    // host_ is already constructed when this body runs, so its object can be bound. Each test gets
    // its own fixture and therefore binds a fresh host.
    SimAdjust() { bind_host(host_.object(), nullptr); }
    // The request borrows the vectors of m, so m must outlive it and must not grow in between.
    // Fields not set here stay zero or null from the value initialization, among them df_each,
    // output and the report flags.
    SimRequest request(const Means& m, int32_t kind, int32_t adjust, double df) {
        SimRequest rq{};
        rq.nestimates = int32_t(m.est.size());
        rq.kind = kind;
        rq.adjust = adjust;
        rq.sides = kSidesBoth;
        rq.stepdown_type = 0;  // single-step
        rq.stepdown_a = -1;
        rq.stepdown_b = 60;
        rq.df = df;
        rq.covariance = m.packed.data();
        rq.alpha = 0.05;
        // A fixed seed makes simulated results repeatable from run to run.
        rq.seed = 1234;
        rq.acc = 0.005;
        rq.eps = 0.01;
        rq.sim_count = 30;
        rq.estimates = m.est.data();
        rq.scale = 1.0;
        return rq;
    }
    host::testkit::TestHost host_;
};

TEST_F(SimAdjust, LsmeansAndAdjustedComparisonsMatchR) {
    Fit fit;
    const Means m = lsmeans_of(fit);
    const auto a = read_csv("lsmeans_a.csv");
    // Fatal, because the loop below indexes three means.
    ASSERT_EQ(m.est.size(), 3u);
    EXPECT_EQ(fit.df, 10);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(m.est[std::size_t(i)], std::stod(a[std::size_t(i)][1]), 1e-10);
        // The diagonal of the packed triangle is at 0, 2 and 5 for the three means; its square
        // root is the standard error in the reference's third column.
        EXPECT_NEAR(std::sqrt(m.packed[std::size_t(i * (i + 1) / 2 + i)]),
                    std::stod(a[std::size_t(i)][2]), 1e-10);
    }
    const auto ref = adjusted_reference();
    // Every method code, the comparison kinds, and the step-down types. The
    // oracle's own integration of the singular pairwise family reports errors
    // above its target for the free and logical maxima, hence their tolerance.
    struct Case {
        // The key into the reference values and the label on failures. Cases may share a key: the
        // exact and the simulated logical step-down are both held to step_westfall.
        const char* what;
        int32_t kind, adjust;
        // Closed-form adjustments are held to 1e-9 or 1e-10, while simulated ones get 0.006, three
        // times the acc of 0.002 set for them below.
        double tol;
        // Rows that omit this field are single-step.
        int32_t stepdown = kStepDownNone;
    } cases[] = {{"tukey", kCompareAllPairs, kAdjustExact, 1e-7},
                 {"bonferroni", kCompareAllPairs, kAdjustBonferroni, 1e-10},
                 {"sidak", kCompareAllPairs, kAdjustSidak, 1e-10},
                 {"smm", kCompareAllPairs, kAdjustGt2, 1e-7},
                 {"scheffe", kCompareAllPairs, kAdjustScheffe, 1e-9},
                 {"none", kCompareAllPairs, kAdjustT, 1e-10},
                 {"none", kCompareAllPairs, kAdjustNone, 1e-10},
                 {"dunnett", kCompareControl, kAdjustExact, 2e-4},
                 {"dunnett_upper", kCompareControlUpper, kAdjustExact, 2e-4},
                 {"anom", kCompareMean, kAdjustExact, 2e-4},
                 {"glht_single", kCompareAllPairs, kAdjustSimulate, 0.006},
                 {"step_holm", kCompareAllPairs, kAdjustBonferroni, 1e-10, kStepDownFree},
                 {"step_shaffer", kCompareAllPairs, kAdjustBonferroni, 1e-10, kStepDownLogical},
                 {"step_free", kCompareAllPairs, kAdjustExact, 5e-5, kStepDownFree},
                 {"step_westfall", kCompareAllPairs, kAdjustExact, 5e-5, kStepDownLogical},
                 {"step_westfall", kCompareAllPairs, kAdjustSimulate, 0.006, kStepDownLogical}};
    // A failed ASSERT inside the lambda leaves only the lambda, so the later cases are skipped but
    // the step's status is still checked.
    const auto step = host_.runStep([&] {
        for (const Case& c : cases) {
            SimRequest rq = request(m, c.kind, c.adjust, fit.df);
            rq.stepdown_type = c.stepdown;
            if (c.adjust == kAdjustSimulate) rq.acc = 0.002;
            simulate_adjusted_p(rq);
            // at() throws on an unknown name, where operator[] would add an empty series.
            const std::vector<double>& want = ref.at(c.what);
            EXPECT_EQ(rq.proc_status, 0) << c.what;
            // The count and the pointer are checked fatally before adj_p is indexed.
            ASSERT_EQ(rq.ncompare, int32_t(want.size())) << c.what;
            ASSERT_NE(rq.adj_p, nullptr) << c.what;
            for (std::size_t i = 0; i < want.size(); ++i)
                EXPECT_NEAR(rq.adj_p[i], want[i], c.tol) << c.what << " " << i;
            // With one common df there is a single critical value, and crit_each stays null.
            EXPECT_TRUE(std::isfinite(rq.crit)) << c.what;
            EXPECT_EQ(rq.crit_each, nullptr);
            if (c.adjust == kAdjustSimulate) {
                // A simulation writes a new positive seed back into the request, so a request that
                // is used again does not start from the same seed.
                EXPECT_NE(rq.seed, 1234);
                EXPECT_GT(rq.seed, 0);
            }
        }
    });
    EXPECT_EQ(step.status, 0);
}

// Slices: A within each level of B, from the cell means (independent, pooled
// variance), Tukey-Kramer against emmeans.
TEST_F(SimAdjust, SlicesMatchR) {
    Fit fit;
    const auto cells = read_csv("lsmeans_ab.csv");
    const auto ref = adjusted_reference();
    const auto step = host_.runStep([&] {
        for (int b = 0; b < 2; ++b) {
            Means m;
            for (int i = 0; i < 3; ++i) {
                // The cell file runs through the three levels of A within each level of B, so the
                // second slice starts at row 3.
                const auto& r = cells[std::size_t(b * 3 + i)];
                m.est.push_back(std::stod(r[2]));
                // Independent cells have zero covariance. For i = 2 this appends 0, 0 and then the
                // squared standard error, which completes the packed triangle.
                for (int k = 0; k < i; ++k) m.packed.push_back(0.0);
                m.packed.push_back(std::stod(r[3]) * std::stod(r[3]));
            }
            SimRequest rq = request(m, kCompareAllPairs, kAdjustExact, fit.df);
            simulate_adjusted_p(rq);
            const auto& want = ref.at(b == 0 ? "slice_b1" : "slice_b2");
            ASSERT_EQ(rq.ncompare, 3);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(rq.adj_p[i], want[std::size_t(i)], 1e-7);
        }
    });
    EXPECT_EQ(step.status, 0);
}

TEST_F(SimAdjust, PerComparisonDfAndFailures) {
    Fit fit;
    const Means m = lsmeans_of(fit);
    const auto step = host_.runStep([&] {
        // Per-comparison df: crit_each, no crit.
        std::vector<double> dfs = {10, 10, 10};
        SimRequest rq = request(m, kCompareAllPairs, kAdjustBonferroni, fit.df);
        // Borrowed like the other arrays, with one df for each of the three pairwise comparisons.
        rq.df_each = dfs.data();
        // A marker value: finding it unchanged afterwards shows that crit is not written when
        // df_each is given.
        rq.crit = -7;
        simulate_adjusted_p(rq);
        ASSERT_NE(rq.crit_each, nullptr);
        EXPECT_EQ(rq.crit, -7);
        // Equal df and the same Bonferroni level must lead to equal critical values.
        EXPECT_NEAR(rq.crit_each[0], rq.crit_each[2], 1e-12);
        // Bad input: negative status, no results, an error's status.
        SimRequest bad = request(m, kCompareAllPairs, kAdjustExact, fit.df);
        // alpha has to lie between 0 and 1.
        bad.alpha = 1.5;
        simulate_adjusted_p(bad);
        EXPECT_LT(bad.status, 0);
        EXPECT_EQ(bad.ncompare, 0);
        EXPECT_EQ(bad.adj_p, nullptr);
        EXPECT_EQ(bad.proc_status, 1012);
        // One comparison needs no sampling: results without simulate.
        Means two;
        // Two means with variance 0.1 and covariance 0 form one pair, with difference 1 in size
        // and variance 0.2.
        two.est = {1.0, 2.0};
        two.packed = {0.1, 0.0, 0.1};
        SimRequest one = request(two, kCompareAllPairs, kAdjustSimulate, 10);
        simulate_adjusted_p(one);
        EXPECT_EQ(one.ncompare, 1);
        ASSERT_NE(one.adj_p, nullptr);
        EXPECT_GT(one.adj_p[0], 0.0);
    });
    // The rejected request reports its error in its own fields and does not fail the step.
    EXPECT_EQ(step.status, 0);
}

TEST_F(SimAdjust, ExtensionMissingIsReported) {
    // Outside a step the extension is not registered: no results, a message
    // and status 4.
    Fit fit;
    const Means m = lsmeans_of(fit);
    SimRequest rq = request(m, kCompareAllPairs, kAdjustExact, fit.df);
    HostKernel* k = g_host.kernel;
    // The slot is put back before the checks, and nothing between the two assignments returns
    // early. The stub captures nothing, which lets the lambda convert to a plain function pointer
    // for the table.
    void* saved = k->slot[kKernelExtensionLoad];
    k->slot[kKernelExtensionLoad] = reinterpret_cast<void*>(
        static_cast<KernelExtensionLoadFn>([](HostKernel*, const char16_t*, int64_t, int64_t) -> void* {
            return nullptr;
        }));
    simulate_adjusted_p(rq);
    k->slot[kKernelExtensionLoad] = saved;
    EXPECT_EQ(rq.proc_status, 4);
    EXPECT_EQ(rq.adj_p, nullptr);
    EXPECT_EQ(rq.ncompare, 0);
}

// A file that cannot be opened gives an empty string, so the searches in the listing then fail
// with their own messages.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The step-down subsets, the simulation details and results reach the listing
// through a real output manager; without one the report goes to the log.
TEST_F(SimAdjust, TablesReachTheListingAndTheLog) {
    // The process id keeps test processes that run at the same time apart, and anything left under
    // that name is removed first.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("lsm_tables_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    // These settings are shared by the process and must be in place before the step starts. The
    // program name decides the listing's file name, adjust.lst, read below.
    host::runConfig().outDir = dir.string();
    host::runConfig().programName = "adjust";
    host::runConfig().quiet = true;
    Fit fit;
    const Means m = lsmeans_of(fit);
    // Declared outside the lambda because exact_name is checked after the step has ended.
    SimRequest logged{};
    const auto step = host_.runStep([&] {
        void* manager = testing::new_output_manager();
        ASSERT_NE(manager, nullptr);

        // Exact adjustment with logical step-down, which supplies the plain subsets table; the
        // next request supplies the simulated one.
        SimRequest bon = request(m, kCompareAllPairs, kAdjustExact, fit.df);
        bon.stepdown_type = kStepDownLogical;
        bon.subset_report = 1;
        bon.output = manager;
        simulate_adjusted_p(bon);
        EXPECT_EQ(bon.proc_status, 0);

        SimRequest sim = request(m, kCompareAllPairs, kAdjustSimulate, fit.df);
        sim.stepdown_type = kStepDownFree;
        sim.subset_report = 1;
        sim.sim_report = 1;
        sim.sim_value = 20000;
        sim.output = manager;
        simulate_adjusted_p(sim);
        EXPECT_EQ(sim.proc_status, 0);

        // output stays null here, and log_report sends the report to the log.
        logged = request(m, kCompareAllPairs, kAdjustSimulate, fit.df);
        logged.sim_report = 1;
        logged.log_report = 1;
        logged.sim_value = 5000;
        simulate_adjusted_p(logged);
    });
    EXPECT_EQ(step.status, 0);
    // Read only after the step has ended, when the listing is complete.
    const std::string lst = read_text(dir / "adjust.lst");
    // At alpha 0.05 with three comparisons, Bonferroni leaves 0.05 / 6 = 0.00833 in each tail,
    // which gives 2.8701. Sidak leaves (1 - 0.95^(1/3)) / 2 = 0.00848, which gives the slightly
    // smaller 2.8602.
    for (const char* want :
         {"Step-Down Subsets", "Part1", "Part3", "Simulated Step-Down Subsets", "Standard Error",
          "Simulation Details", "Random Number Seed", "All Pairwise Differences", "99%",
          "Simulation Results", "Tukey-Kramer", "Bonferroni", "Sidak", "GT-2", "Scheffe",
          "Lower Limit",
          // Bonferroni and Sidak quantiles of three comparisons at 10 df
          "2.8701", "2.8602"})
        EXPECT_NE(lst.find(want), std::string::npos) << want << "\n" << lst;
    // The name is compared over exactly 12 characters, the length of Tukey-Kramer, so no
    // terminator is needed.
    EXPECT_EQ(std::string(logged.exact_name, 12), "Tukey-Kramer");
    EXPECT_TRUE(host_.logContains("Test=MCA, Simulated p ="));
    // With the interaction in the model, each mean of A averages its own two cells, so the means
    // are uncorrelated. 16 observations cannot be spread evenly over six cells, so the design is
    // unbalanced.
    EXPECT_TRUE(host_.logContains("Means are uncorrelated but unbalanced."));
    EXPECT_TRUE(host_.logContains("   Bonferroni      2.8701"));
    std::filesystem::remove_all(dir);
}

TEST(SimAdjustText, GridNumbersAndElapsedTimes) {
    struct Case {
        std::u16string text;
        // Without the 0x prefix, letters still count as 10 to 15 but the weights are decimal: 12AB
        // is ((12 * 10) + 10) * 10 + 11 = 1311. G is no digit at all and makes the result 0, while
        // a blank ends the number. Values beyond int32_t, such as 0xffffffff, give 0, as does
        // empty text.
        int32_t value;
    } cases[] = {{u"0X1F", 31},        {u"12AB", 1311},     {u"12G", 0},   {u"8080", 8080},
                 {u"77 rest", 77},     {u"99999999999", 0}, {u"0xffffffff", 0}, {u"", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(read_grid_number(c.text.data(), int64_t(c.text.size())), c.value)
            << std::string(c.text.begin(), c.text.end());
    // 3725 is 1 * 3600 + 2 * 60 + 5. Hours are not padded, and fractions are cut off, not rounded,
    // so 59.9 stays at 59 seconds.
    EXPECT_EQ(elapsed_text(3725), "1:02:05");
    EXPECT_EQ(elapsed_text(59.9), "0:00:59");
    // A time that is not a number, or is far too large to show, gives empty text.
    EXPECT_EQ(elapsed_text(std::nan("")), "");
    EXPECT_EQ(elapsed_text(1e30), "");
}

}  // namespace
}  // namespace ovr::lsmeans
