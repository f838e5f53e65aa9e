// The extension dodevad driven through its interface and handle exactly as the
// LS-means code drives it: adjusted p-values and critical values of each method
// and comparison kind against reference values computed in R
// (tests/data/multcomp_adjust.csv from tests/data/multcomp_adjust.R), the
// simulation (threads, seeds, accuracy), step-down, and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/lsmeans_sim_extension.h"
#include "common/host/abi/message_route.h"
#include "host/ext/lsmeans_sim_object.h"
#include "host/testkit/test_host.h"

namespace {

// Serves two purposes: a non-finite estimate fed in by the bad-input test, and the value a NaN or
// NA cell takes when a reference table is read.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// From examples/tests/reference/lsmeans_cvadjust.R: the 95% quantile of the
// maximum and its density there.
constexpr double kUnbalancedPairsQ = 3.07981840308, kUnbalancedPairsSlope = 0.0930374376397;
// The slope is the density at the quantile. It turns an error in the quantile into an error in
// coverage, the unit in which the simulation states its accuracy.
constexpr double kCorrelatedPairsQ = 2.96429014196, kCorrelatedPairsSlope = 0.0863500051203;
constexpr double kCorrelatedControlQ = 2.68778897515, kCorrelatedControlSlope = 0.0889363951554;

// One family of means. options() stores pointers into these vectors, so a Scenario has to outlive
// the SimOptions made from it.
struct Scenario {
    std::vector<double> est;
    // Lower triangle by rows with the diagonal, n(n+1)/2 values: 10 for four means, 15 for five.
    std::vector<double> packedCov;
    double df;
};

// Keeps the elements with j <= i, so element (i, j) lands at i(i+1)/2 + j; index 1 is row 1,
// column 0. Values above the diagonal of the full matrix are never read, so an asymmetric input
// would go unnoticed.
std::vector<double> pack(int n, const std::vector<double>& full) {
    std::vector<double> p;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) p.push_back(full[i * n + j]);
    return p;
}

// Covariance of uncorrelated means. The input holds variances, not standard errors.
std::vector<double> diagonal(const std::vector<double>& v) {
    const int n = static_cast<int>(v.size());
    std::vector<double> full(n * n, 0.0);
    for (int i = 0; i < n; ++i) full[i * n + i] = v[i];
    return pack(n, full);
}

// The three families of tests/data/multcomp_adjust.R.
std::vector<Scenario> scenarios() {
    // Tests pick these by index, so the order matters: equal variances, unequal variances with
    // five means, then correlated means. The reference table numbers the same list from 1.
    return {
        {{10, 12.5, 11, 14.2}, diagonal({0.64, 0.64, 0.64, 0.64}), 20},
        {{3.1, 4.0, 2.2, 5.1, 3.6}, diagonal({0.3, 0.5, 0.25, 0.6, 0.4}), 15},
        {{1.0, 1.8, 0.4, 2.5},
         pack(4, {0.50, 0.10, 0.05, 0.12, 0.10, 0.40, 0.08, 0.02, 0.05, 0.08, 0.60, 0.09, 0.12,
                  0.02, 0.09, 0.45}),
         12},
    };
}

// Owns the test host and the loaded extension interface for one test. Handles come from create()
// and are closed by the test itself, before this object goes out of scope and its destructor
// releases the interface.
class Extension {
  public:
    Extension() {
        // Registration comes first because the load call below asks the kernel for the extension
        // by name.
        host::ext::registerLsmeansSimExtension();
        HostKernel* k = host_.object()->kernel;
        interface_ = reinterpret_cast<KernelExtensionLoadFn>(k->slot[kKernelExtensionLoad])(
            k, kLsmSimExtensionName, kLsmSimExtensionNameLength, 0);
    }
    ~Extension() {
        // The load may have returned null. The test then fails on its own assertion, and this
        // destructor still runs, so it must not reach through a null interface.
        if (interface_ != nullptr)
            slot_entry<LsmSimReleaseFn>(interface_, kLsmSimInterfaceRelease)(interface_);
    }
    void* interface() { return interface_; }
    // Passes the options by address. When recs is given, the prepare operation leaves the
    // estimate, limits and adjusted p-value of each comparison there, so the array needs room for
    // the whole family: 10 records for the pairs of five means. Tests that read only properties
    // leave it null.
    SimHandle* create(const SimOptions& o, void* recs = nullptr) {
        return slot_entry<LsmSimCreateFn>(interface_, kLsmSimInterfaceCreate)(interface_, &o, 0,
                                                                              recs);
    }

  private:
    // Built before the constructor body runs and destroyed after the destructor body, so the host
    // still exists while the interface is being released.
    host::testkit::TestHost host_;
    void* interface_ = nullptr;
};

// Runs one operation from the handle's own table. Only entries with the SimComputeFn signature may
// go through here; the property and close entries take other arguments and have their own helpers
// below.
uint32_t call(SimHandle* h, int op) { return reinterpret_cast<SimComputeFn>(h->ops[op])(h); }
// T must be the type the property is stored as, since the value is written through a pointer to it
// and nothing checks the match. A nonzero return code fails the test but still yields a zero
// value, so a property that may legitimately be absent has to be fetched directly.
template <class T>
T property(SimHandle* h, int32_t number) {
    T value{};
    EXPECT_EQ(reinterpret_cast<SimPropertyFn>(h->ops[kSimOpProperty])(h, number, &value, 0), 0)
        << number;
    return value;
}
// Hands over the address of the handle so that the close operation can set it to null. Values
// reached through property pointers are copied out before this call when a test needs them later.
void close(SimHandle*& h) { reinterpret_cast<SimCloseFn>(h->ops[kSimOpClose])(&h); }

// Starts from a zeroed struct, which leaves step-down, control variate, threading, per-comparison
// df and grid settings off; each test then sets only what it examines. The fixed seed makes
// simulated results repeatable. Covariance and estimates are borrowed from s, not copied.
SimOptions options(const Scenario& s, int32_t kind, int32_t adjust) {
    SimOptions o{};
    o.one = 1;
    o.nestimates = static_cast<int32_t>(s.est.size());
    o.kind = kind;
    o.adjust = adjust;
    o.df = s.df;
    o.covariance = s.packedCov.data();
    o.estimates = s.est.data();
    o.alpha = 0.05;
    o.acc = 0.005;
    o.eps = 0.01;
    o.seed = 4321;
    return o;
}

#ifndef OVR_LSMSIM_REFERENCE
TEST(LsmeansSim, LoadsByName) {
    Extension ext;
    ASSERT_NE(ext.interface(), nullptr);
}

// A missing value is a NaN, which compares unequal even to itself, so telling one missing letter
// from another takes the raw bit pattern.
uint64_t bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

TEST(LsmeansSim, OneSidedKindsKeepTheirOwnLimit) {
    const auto all = scenarios();
    Extension ext;
    for (int kind : {-3, -4}) {
        std::vector<SimComparison> recs(10);
        SimHandle* h = ext.create(options(all[1], kind, kAdjustBonferroni), recs.data());
        ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
        EXPECT_EQ(property<char>(h, kSimPropSides), kind == -3 ? 'L' : 'U');
        // Five means against one control give four comparisons; the remaining records are spare
        // room.
        for (int i = 0; i < 4; ++i) {
            if (kind == -3) {
                EXPECT_EQ(bits(recs[i].adj_upper), missing_letter_bits('I'));
                EXPECT_FALSE(std::isnan(recs[i].adj_lower));
            } else {
                EXPECT_EQ(bits(recs[i].adj_lower), missing_letter_bits('M'));
                EXPECT_FALSE(std::isnan(recs[i].adj_upper));
            }
        }
        close(h);
    }
    // The estimates with 'U': only an upper limit, a lower-tailed test.
    SimOptions o = options(all[0], kCompareEstimates, kAdjustT);
    o.sides = kSidesUpperLimit;
    std::vector<SimComparison> recs(4);
    SimHandle* h = ext.create(o, recs.data());
    ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
    EXPECT_EQ(bits(recs[0].adj_lower), missing_letter_bits('M'));
    EXPECT_GT(recs[0].adj_p, 0.99);  // a large positive estimate is no evidence below
    close(h);
}

// Compares a family with one inestimable mean to the same family without that mean. Three of the
// six pairs drop out, so the Bonferroni factor has to be 3, not 6. The estimate 99 lies far from
// the others and would show at once if it took part.
TEST(LsmeansSim, ZeroVarianceComparisonLeavesTheFamily) {
    // The second mean is not estimable: its row and column of the covariance are 0.
    Scenario s{{10, 99, 11, 14.2}, diagonal({0.64, 0, 0.64, 0.64}), 20};
    Scenario three{{10, 11, 14.2}, diagonal({0.64, 0.64, 0.64}), 20};
    Extension ext;
    std::vector<SimComparison> recs(6);
    SimHandle* h = ext.create(options(s, kCompareAllPairs, kAdjustBonferroni), recs.data());
    ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
    const auto* p = property<const double*>(h, kSimPropAdjP);
    SimHandle* g = ext.create(options(three, kCompareAllPairs, kAdjustBonferroni));
    ASSERT_EQ(call(g, kSimOpPrepare), kSimOk);
    const auto* q = property<const double*>(g, kSimPropAdjP);
    // pairs (0,1) (0,2) (0,3) (1,2) (1,3) (2,3): those with level 1 are missing.
    for (int i : {0, 3, 4}) {
        EXPECT_TRUE(std::isnan(p[i]));
        EXPECT_TRUE(std::isnan(recs[i].adj_lower));
    }
    // Dropping level 1 renumbers the levels: (0,2) becomes (0,1), (0,3) becomes (0,2) and (2,3)
    // becomes (1,2), hence the shifted indices on the right.
    EXPECT_DOUBLE_EQ(p[1], q[0]);
    EXPECT_DOUBLE_EQ(p[2], q[1]);
    EXPECT_DOUBLE_EQ(p[5], q[2]);
    // The critical value depends on the family size too, so it would differ if the missing pairs
    // were still counted.
    EXPECT_DOUBLE_EQ(property<double>(h, kSimPropCrit), property<double>(g, kSimPropCrit));
    close(h);
    close(g);
}

// With df_each set, each comparison gets its own critical value. Fewer degrees of freedom mean
// heavier tails and a larger value, and the two comparisons that share 5 must agree.
TEST(LsmeansSim, PerComparisonDegreesOfFreedom) {
    const auto all = scenarios();
    Extension ext;
    SimOptions o = options(all[1], kCompareControl, kAdjustSidak);
    const double dfs[] = {5, 40, 5, 1e9};
    o.df_each = dfs;
    SimHandle* h = ext.create(o);
    ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
    const auto* c = property<const double*>(h, kSimPropCritEach);
    ASSERT_NE(c, nullptr);
    EXPECT_DOUBLE_EQ(c[0], c[2]);
    EXPECT_GT(c[0], c[1]);
    EXPECT_GT(c[1], c[3]);
    // At 1e9 degrees of freedom the t distribution is practically normal. Sidak for four
    // comparisons asks 0.95^(1/4) = 0.98726 coverage of each, which leaves 0.00637 in each tail
    // and gives about 2.491.
    EXPECT_NEAR(c[3], 2.49091513102, 1e-6);  // the normal Sidak quantile for 4 comparisons
    close(h);
}

// Thread count must not change the result in any digit, so doubles are compared with EXPECT_EQ on
// purpose. A change that makes the samples or the order of summation depend on the number of
// workers breaks this test.
TEST(LsmeansSim, SimulationIsTheSameOnAnyNumberOfThreads) {
    const auto all = scenarios();
    Extension ext;
    for (int32_t type : {kStepDownFree, kStepDownLogical}) {
    std::vector<double> first;
    double crit = 0;
    int32_t nextSeed = 0;
    // The single-threaded pass comes first and sets the baseline that the runs with 3 and 8
    // threads are held to.
    for (int threads : {1, 3, 8}) {
        SimOptions o = options(all[1], kCompareAllPairs, kAdjustSimulate);
        o.threaded = threads > 1;
        o.workers = threads;
        o.stepdown_type = type;
        SimHandle* h = ext.create(o);
        ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
        ASSERT_EQ(call(h, kSimOpSimulate), kSimOk);
        const int32_t m = property<int32_t>(h, kSimPropNcompare);
        const auto* p = property<const double*>(h, kSimPropAdjP);
        if (first.empty()) {
            first.assign(p, p + m);
            crit = property<double>(h, kSimPropCrit);
            nextSeed = property<int32_t>(h, kSimPropSeed);
            // The seed property after a run is the one to continue with: it is positive and has
            // moved on from the 4321 that went in.
            EXPECT_GE(nextSeed, 1);
            EXPECT_NE(nextSeed, 4321);
        } else {
            for (int32_t i = 0; i < m; ++i) EXPECT_EQ(p[i], first[i]) << threads << " " << type;
            EXPECT_EQ(property<double>(h, kSimPropCrit), crit);
            EXPECT_EQ(property<int32_t>(h, kSimPropSeed), nextSeed);
        }
        close(h);
    }
    }
}

// CVADJUST: the exact quantile as a control variate: the values stay within
// the accuracy of the exact method's and the variance of the simulated
// coverage shrinks.
TEST(LsmeansSim, ControlVariateSharpensTheSimulation) {
    const auto all = scenarios();
    Extension ext;
    for (int s : {0, 1}) {
        // Indexed by cv, so element 0 is the plain simulation and element 1 the run with the
        // control variate.
        double variance[2] = {0, 0};
        for (int32_t cv : {0, 1}) {
            SimOptions o = options(all[s], kCompareAllPairs, kAdjustSimulate);
            o.acc = 0.005;
            o.cvadjust = cv;
            SimHandle* h = ext.create(o);
            ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
            ASSERT_EQ(call(h, kSimOpSimulate), kSimOk);
            EXPECT_EQ(property<int32_t>(h, kSimPropCvadjust), cv);
            const auto* sum = property<SimSummary*>(h, kSimPropSummary);
            variance[cv] = sum->variance;
            const int32_t m = property<int32_t>(h, kSimPropNcompare);
            // The exact method on the same scenario supplies the values that the simulated
            // p-values and quantile are held against.
            SimHandle* e = ext.create(options(all[s], kCompareAllPairs, kAdjustExact));
            ASSERT_EQ(call(e, kSimOpPrepare), kSimOk);
            const auto* pe = property<const double*>(e, kSimPropAdjP);
            const auto* ps = property<const double*>(h, kSimPropAdjP);
            const double qe = property<double>(e, kSimPropCrit);
            EXPECT_NEAR(property<double>(h, kSimPropCrit), qe, 0.05);
            for (int32_t i = 0; i < m; ++i) {
                EXPECT_GE(ps[i], 0.0);
                EXPECT_LE(ps[i], 1.0);
                const double n = property<double>(h, kSimPropNsamples);
                // The band is three binomial standard errors plus a small floor. For p = 0.5 and
                // 10000 samples it is 3 * 0.005 + 0.0001 = 0.0151. The floor keeps the band from
                // closing when p is near 0 or 1.
                EXPECT_NEAR(ps[i], pe[i], 3 * std::sqrt(pe[i] * (1 - pe[i]) / n) + 1e-4)
                    << s << " " << cv << " " << i;
            }
            close(e);
            close(h);
        }
        // Both runs share the seed and requested accuracy, so the smaller variance comes from the
        // control variate.
        EXPECT_LT(variance[1], variance[0]) << s;
    }
}

// CVADJUST where the exact method is only an approximation (Tukey-Kramer for
// unbalanced or correlated means, the one-factor Dunnett for correlated ones):
// the approximation's quantile does not cover exactly 1 - alpha, so the
// control is one of known mean. The quantile lies within its accuracy radius
// (> 0, in coverage) of the true one from R (see the constants above), and
// the exact flag stays off; the balanced family reports its method as exact.
TEST(LsmeansSim, ControlVariateHoldsWhereTheExactMethodIsApproximate) {
    // One family with its reference quantile and the slope that converts a miss in that quantile
    // to coverage.
    struct Row {
        int scenario;
        int32_t kind;
        double quantile, slope;  // R: qmvt, and dP/dq there
    };
    const auto all = scenarios();
    Extension ext;
    for (const Row& r : {Row{1, kCompareAllPairs, kUnbalancedPairsQ, kUnbalancedPairsSlope},
                         Row{2, kCompareAllPairs, kCorrelatedPairsQ, kCorrelatedPairsSlope},
                         Row{2, kCompareControl, kCorrelatedControlQ, kCorrelatedControlSlope}}) {
        // Two seeds, so that agreement does not rest on one stream of samples.
        for (int32_t seed : {4321, 99}) {
            SimOptions o = options(all[r.scenario], r.kind, kAdjustSimulate);
            o.cvadjust = 1;
            o.seed = seed;
            SimHandle* h = ext.create(o);
            ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
            ASSERT_EQ(call(h, kSimOpSimulate), kSimOk);
            EXPECT_EQ(property<int32_t>(h, kSimPropExact), 0) << r.scenario << " " << r.kind;
            const auto* sum = property<SimSummary*>(h, kSimPropSummary);
            // 2.5758 is the 99.5% normal quantile, so the radius is the half width of a 99%
            // interval for the simulated coverage.
            const double radius = 2.5758293035489 * std::sqrt(sum->variance);
            EXPECT_GT(radius, 0) << r.scenario << " " << r.kind;
            // 0.005 is the accuracy that options() requests.
            EXPECT_LT(radius, 0.005) << r.scenario << " " << r.kind;
            // Multiplying by the slope is a first-order step from quantile to coverage: a quantile
            // off by 0.03 with slope 0.093 is off by about 0.0028 in coverage, which can then be
            // compared with the radius.
            EXPECT_LE(std::fabs(sum->quantile - r.quantile) * r.slope, radius)
                << r.scenario << " " << r.kind << " seed " << seed << ": " << sum->quantile << " vs "
                << r.quantile;
            close(h);
        }
    }
    // The counterpart with equal variances: here the exact flag must be on, although the p-values
    // themselves are still simulated.
    SimOptions o = options(all[0], kCompareAllPairs, kAdjustSimulate);
    o.cvadjust = 1;
    SimHandle* h = ext.create(o);
    ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
    ASSERT_EQ(call(h, kSimOpSimulate), kSimOk);
    EXPECT_EQ(property<int32_t>(h, kSimPropExact), 1);
    close(h);
}

TEST(LsmeansSim, SimulationAgreesWithTheExactMethodWithinItsAccuracy) {
    const auto all = scenarios();
    Extension ext;
    for (int s : {0, 1}) {
        SimOptions o = options(all[s], kCompareAllPairs, kAdjustSimulate);
        // Tighter than the default 0.005. The sample count grows with the inverse square of the
        // accuracy, so this costs about 6.25 times as many samples.
        o.acc = 0.002;
        SimHandle* h = ext.create(o);
        ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
        ASSERT_EQ(call(h, kSimOpSimulate), kSimOk);
        const double n = property<double>(h, kSimPropNsamples);
        // (sqrt(.05 * .95) * z_.995 / .002)^2 - 2, rounded up.
        EXPECT_EQ(n, 78788);
        const auto* sum = property<SimSummary*>(h, kSimPropSummary);
        const int32_t m = property<int32_t>(h, kSimPropNcompare);
        // Special rows follow the m comparison rows and are addressed as m plus a row constant,
        // each kSimRowDoubles wide. In this run the count ends just before the kSimRowQeval
        // position.
        EXPECT_EQ(sum->rows, m + kSimRowQeval);
        // The requested accuracy is the half width of a 99% interval, so three of them leave ample
        // room for chance at this fixed seed.
        EXPECT_NEAR(sum->p, 0.95, 3 * 0.002);
        // The exact row's quantile covers 1 - alpha of the samples up to three radii.
        const double* exactRow = sum->row + (m + kSimRowExact) * kSimRowDoubles;
        EXPECT_NEAR(exactRow[kSimRowP], 0.95, 3 * 0.002);
        EXPECT_NEAR(sum->quantile, exactRow[kSimRowQuantile], 0.03);
        SimHandle* e = ext.create(options(all[s], kCompareAllPairs, kAdjustExact));
        ASSERT_EQ(call(e, kSimOpPrepare), kSimOk);
        const auto* pe = property<const double*>(e, kSimPropAdjP);
        const auto* ps = property<const double*>(h, kSimPropAdjP);
        for (int32_t i = 0; i < m; ++i)
            EXPECT_NEAR(ps[i], pe[i], 3 * std::sqrt(pe[i] * (1 - pe[i]) / n) + 1e-4) << i;
        close(e);
        close(h);
    }
}

// Two means form a single pair, which needs no multiplicity adjustment. Prepare says so with its
// own return code, and the p-value can be read without running the simulate operation. The
// variances 0.5 + 0.5 give a standard error of 1, so t = (1 - 2) / 1.
TEST(LsmeansSim, OneComparisonNeedsNoSampling) {
    Scenario s{{1, 2}, diagonal({0.5, 0.5}), 10};
    Extension ext;
    SimHandle* h = ext.create(options(s, kCompareAllPairs, kAdjustSimulate));
    EXPECT_EQ(call(h, kSimOpPrepare), kSimCompleteWithoutSampling);
    const auto* p = property<const double*>(h, kSimPropAdjP);
    EXPECT_NEAR(p[0], 0.34089313230206, 1e-9);  // the plain t p-value: t = -1, df 10
    close(h);
}

// Receives one delivered message. route has to stay the first member, because the callback is
// given the address of the route record and casts it back to Captured.
struct Captured {
    MessageRouteRecord route{};
    std::string text;
    int32_t type = 0;
};
// Called by the message writer on delivery. The length governs the copy, not a terminator. Each
// UTF-16 unit is narrowed to a char, which keeps ASCII text intact but not other characters.
int32_t capture(MessageRouteRecord* r, const char16_t* text, int64_t length, int32_t type) {
    auto* c = reinterpret_cast<Captured*>(r);
    c->text.assign(text, text + length);
    c->type = type;
    return 0;
}

// Fetches the text waiting in the handle's message writer: installs a route to a local Captured,
// has the writer deliver, then takes the route out again. Returns an empty string when there is no
// writer or it has no output.
std::string messageOf(SimHandle* h) {
    if (h->message == nullptr) return {};
    Captured c;
    c.route.wide_text = &capture;
    void* w = h->message;
    // Only the low byte of the result carries the yes or no, so the rest is masked off before the
    // test.
    if ((slot_entry<WriterHasOutputFn>(w, kWriterHasOutput)(w, w, 0) & 0xFF) == 0) return {};
    slot_entry<WriterInstallFn>(w, kWriterInstall)(w, kRouteHandlerKind, 0, &c.route, 0, 0, 0, 0,
                                                   0);
    slot_entry<WriterDeliverFn>(w, kWriterDeliver)(w);
    // The route points at a local variable, so it must be replaced by null before this function
    // returns; a later delivery would otherwise write through a dangling pointer.
    slot_entry<WriterInstallFn>(w, kWriterInstall)(w, kRouteHandlerKind, 0, nullptr, 0, 0, 0, 0, 0);
    return c.text;
}

// Each case spoils one thing in a problem that is otherwise valid. Creating the handle still
// succeeds; the error shows up in prepare, as a negative status, error severity, an empty family
// and a message.
TEST(LsmeansSim, BadInputIsAnErrorWithAMessage) {
    const auto all = scenarios();
    Extension ext;
    std::vector<double> est(all[0].est), cov(all[0].packedCov);
    // The edit receives the options and private copies of estimates and covariance. The "not psd"
    // case puts 5 at row 1, column 0 beside variances of 0.64, and a covariance cannot exceed the
    // square root of the product of its two variances.
    struct Case {
        const char* what;
        void (*edit)(SimOptions&, std::vector<double>&, std::vector<double>&);
    } cases[] = {
        {"no estimates", [](SimOptions& o, auto&, auto&) { o.nestimates = 0; }},
        {"non-finite estimate", [](SimOptions&, auto& e, auto&) { e[2] = kNaN; }},
        {"not psd", [](SimOptions&, auto&, auto& c) { c[1] = 5; }},
        {"df", [](SimOptions& o, auto&, auto&) { o.df = -2; }},
        {"alpha", [](SimOptions& o, auto&, auto&) { o.alpha = 1.5; }},
        {"control",
         [](SimOptions& o, auto&, auto&) {
             // The shared options ask for all pairs, so the case switches to control comparisons
             // first; level 7 does not exist among four means.
             o.kind = kCompareControl;
             o.control_level = 7;
         }},
        {"kind", [](SimOptions& o, auto&, auto&) { o.kind = -9; }},
        {"nsamp",
         [](SimOptions& o, auto&, auto&) {
             // The sample count belongs to the simulation, while the shared options ask for the
             // exact method, so the method is switched as well.
             o.adjust = kAdjustSimulate;
             o.sim_value = 1e15;
         }},
    };
    for (const auto& c : cases) {
        // Fresh copies for each case, so that one edit does not leak into the next.
        std::vector<double> e(est), v(cov);
        SimOptions o = options(all[0], kCompareAllPairs, kAdjustExact);
        c.edit(o, e, v);
        // options() pointed at the shared scenario; the pointers are moved to the edited copies,
        // or the changed data would never reach the extension.
        o.estimates = e.data();
        o.covariance = v.data();
        SimHandle* h = ext.create(o);
        ASSERT_NE(h, nullptr);
        const uint32_t r = call(h, kSimOpPrepare);
        EXPECT_NE(r, kSimOk) << c.what;
        // Prepare has two success codes, and a refused input may return neither.
        EXPECT_NE(r, kSimCompleteWithoutSampling) << c.what;
        EXPECT_LT(property<int32_t>(h, kSimPropStatus), 0) << c.what;
        EXPECT_EQ(property<int32_t>(h, kSimPropSeverity), kSimSeverityError) << c.what;
        EXPECT_EQ(property<int32_t>(h, kSimPropNcompare), 0) << c.what;
        // rfind with position 0 finds the prefix only at the very start, which makes this a
        // starts-with test.
        EXPECT_EQ(messageOf(h).rfind("ERROR: ", 0), 0u) << c.what << ": " << messageOf(h);
        close(h);
    }
}

// Grid settings do not fail the run or alter its return codes: prepare and simulate both succeed,
// and the handle carries a note that local threads did the work.
TEST(LsmeansSim, GridSettingsAreNeverUsedOnlyNoted) {
    const auto all = scenarios();
    Extension ext;
    GridOptions grid{};
    grid.size = sizeof grid;
    char16_t command[] = u"rm -rf /";
    grid.shell_command = command;
    // Number of UTF-16 units in the command, without the terminator.
    grid.shell_command_length = 8;
    grid.grid_hosts = 4;
    grid.threads = 2;
    SimOptions o = options(all[0], kCompareAllPairs, kAdjustSimulate);
    o.threaded = 1;
    o.workers = 8;
    o.grid = &grid;
    // A fixed sample count, kept small because only the note and the return codes matter here.
    o.sim_value = 2000;
    SimHandle* h = ext.create(o);
    ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
    EXPECT_EQ(call(h, kSimOpSimulate), kSimOk);
    EXPECT_EQ(property<int32_t>(h, kSimPropSeverity), kSimSeverityNote);
    EXPECT_NE(messageOf(h).find("local threads"), std::string::npos);
    close(h);
}

// The step-down type decides alone whether the adjustment steps down: 0 is
// single-step, 1 free, 2 logical; anything else is refused.
TEST(LsmeansSim, StepDownTypeSelectsTheProcedure) {
    // Three means: after the first rejection no two of the remaining pairwise
    // hypotheses can hold together, so the logical steps test each alone.
    const Scenario s{{0.0, 2.0, 3.1}, diagonal({0.4, 0.4, 0.4}), 12};
    Extension ext;
    SimOptions o = options(s, kCompareAllPairs, kAdjustBonferroni);
    // Unadjusted p-values, from which the expected results of the three procedures are worked out
    // by hand below.
    std::vector<double> raw;
    {
        SimHandle* h = ext.create(options(s, kCompareAllPairs, kAdjustT));
        ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
        const auto* p = property<const double*>(h, kSimPropAdjP);
        raw.assign(p, p + 3);
        close(h);
    }
    // Pairs (0,1), (0,2), (1,2): (0,2) has the largest |t|, then (0,1), then (1,2).
    const double single[] = {3 * raw[0], 3 * raw[1], std::min(1.0, 3 * raw[2])};
    // Holm: the strongest pair (0,2) is multiplied by 3, the next, (0,1), by 2 and the last by 1.
    // The running maximum keeps a later step from getting a smaller p-value than an earlier one.
    const double holm1 = 3 * raw[1], holm2 = std::max(holm1, 2 * raw[0]);
    const double free[] = {holm2, holm1, std::max(holm2, raw[2])};
    // Once (0,2) is rejected, (0,1) and (1,2) cannot both be true, as together they would make
    // means 0 and 2 equal. Each is therefore tested alone with factor 1, and only the running
    // maximum remains.
    const double logical1 = std::max(holm1, raw[0]);
    const double logical[] = {logical1, holm1, std::max(logical1, raw[2])};
    struct Case {
        int32_t type;
        const double* want;
    } cases[] = {{kStepDownNone, single}, {kStepDownFree, free}, {kStepDownLogical, logical}};
    for (const auto& c : cases) {
        o.stepdown_type = c.type;
        SimHandle* h = ext.create(o);
        ASSERT_EQ(call(h, kSimOpPrepare), kSimOk) << c.type;
        const auto* p = property<const double*>(h, kSimPropAdjP);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], c.want[i], 1e-12) << c.type << " " << i;
        // Fetched without property(), since the single-step run is expected to answer with a
        // nonzero code and that helper would report it as a failure.
        SimSubsets* sub = nullptr;
        const int32_t got = reinterpret_cast<SimPropertyFn>(h->ops[kSimOpProperty])(
            h, kSimPropSubsets, &sub, 0);
        EXPECT_EQ(got == 0, c.type != kStepDownNone) << c.type;
        if (c.type == kStepDownLogical) {
            // Steps 2 and 3 test their comparison alone; all pairs carry the
            // partition of the means their equalities leave.
            ASSERT_EQ(sub->subsets, 3);
            // Steps are numbered from 0, so the second subset belongs to step 1.
            EXPECT_EQ(sub->subset_step[1], 1);
            // flags has a row per subset and a column per comparison, while partition has a column
            // per mean and block numbers from 1. Both widths happen to be 3 here.
            EXPECT_EQ(sub->flags[1 * 3 + 0] + sub->flags[1 * 3 + 1] + sub->flags[1 * 3 + 2], 1);
            EXPECT_EQ(sub->partition[0 * 3 + 2], 1);  // all equal: one block
            EXPECT_EQ(sub->partition[1 * 3 + 1], 1);  // (0,1) equal: {0,1}, {2}
            EXPECT_EQ(sub->partition[1 * 3 + 2], 2);
            // A subset with a single member gets that comparison's unadjusted p-value.
            EXPECT_NEAR(sub->p_eval[1], raw[0], 1e-12);
        }
        close(h);
    }
    o.stepdown_type = 3;
    SimHandle* h = ext.create(o);
    EXPECT_NE(call(h, kSimOpPrepare), kSimOk);
    EXPECT_EQ(property<int32_t>(h, kSimPropSeverity), kSimSeverityError);
    close(h);
}

// LOGICAL(n) caps the subsets per step: beyond it the step uses the free
// subset (with a note), which is what the free step-down gives.
TEST(LsmeansSim, LogicalSubsetCapFallsBackToFree) {
    const auto all = scenarios();
    Extension ext;
    SimOptions o = options(all[1], kCompareAllPairs, kAdjustBonferroni);
    o.stepdown_type = kStepDownFree;
    SimHandle* h = ext.create(o);
    ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
    const auto* p = property<const double*>(h, kSimPropAdjP);
    // Copied out, because the handle that owns the values is closed before they are compared.
    const std::vector<double> holm(p, p + 10);
    close(h);
    o.stepdown_type = kStepDownLogical;
    // With stepdown_flag1 left at 0 this number limits the subsets per step; with the flag set it
    // counts steps instead.
    o.stepdown_a = 1;
    h = ext.create(o);
    ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
    p = property<const double*>(h, kSimPropAdjP);
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(p[i], holm[i], 1e-12) << i;
    EXPECT_EQ(property<int32_t>(h, kSimPropSeverity), kSimSeverityNote);
    EXPECT_NE(messageOf(h).find("free subsets"), std::string::npos);
    close(h);
    // Without a cap the logical p-values are never above the free ones.
    o.stepdown_a = -1;
    h = ext.create(o);
    ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
    p = property<const double*>(h, kSimPropAdjP);
    // Requires at least one p-value to be clearly smaller. Without it the test would also pass if
    // the logical search quietly gave the free result throughout.
    bool smaller = false;
    for (int i = 0; i < 10; ++i) {
        EXPECT_LE(p[i], holm[i] + 1e-15) << i;
        smaller = smaller || p[i] < holm[i] - 1e-12;
    }
    EXPECT_TRUE(smaller);
    // Nothing was cut short without the cap, so the note must be gone.
    EXPECT_EQ(property<int32_t>(h, kSimPropSeverity), kSimSeverityNone);
    close(h);
}

// Adjusted p-values and subsets of one prepared handle.
struct StepRun {
    std::vector<double> adjp;
    std::vector<int32_t> stepOfSubset, sizeOfSubset;
    int32_t severity = 0;
};
// Prepares a handle, copies what the tests compare and closes it, so the result stands on its own.
// The options must select a step-down, because the subsets property is read as required. m must
// equal the number of comparisons: it is both the length of the p-values and the row width of
// flags.
StepRun stepRun(Extension& ext, const SimOptions& o, int32_t m) {
    StepRun r;
    SimHandle* h = ext.create(o);
    EXPECT_EQ(call(h, kSimOpPrepare), kSimOk);
    const auto* p = property<const double*>(h, kSimPropAdjP);
    r.adjp.assign(p, p + m);
    const auto* sub = property<SimSubsets*>(h, kSimPropSubsets);
    for (int32_t s = 0; s < sub->subsets; ++s) {
        r.stepOfSubset.push_back(sub->subset_step[s]);
        int32_t size = 0;
        // A member is flagged 1, so the row sum is the size of the subset.
        for (int32_t c = 0; c < m; ++c) size += sub->flags[s * m + c];
        r.sizeOfSubset.push_back(size);
    }
    r.severity = property<int32_t>(h, kSimPropSeverity);
    close(h);
    return r;
}

// LOGICAL(n L): n counts the steps searched for closed subsets; the later
// steps test their free subsets, without a note (nothing was cut short).
TEST(LsmeansSim, LogicalLetterLCountsTheStepsSearched) {
    const auto all = scenarios();
    Extension ext;
    SimOptions o = options(all[1], kCompareAllPairs, kAdjustBonferroni);
    o.stepdown_type = kStepDownFree;
    const StepRun free = stepRun(ext, o, 10);
    o.stepdown_type = kStepDownLogical;
    o.stepdown_a = -1;
    const StepRun logical = stepRun(ext, o, 10);
    // Changes the meaning of stepdown_a from subsets allowed per step to steps searched.
    o.stepdown_flag1 = 1;
    for (int32_t n : {1, 3, 10}) {
        SCOPED_TRACE(n);
        o.stepdown_a = n;
        const StepRun r = stepRun(ext, o, 10);
        EXPECT_EQ(r.severity, kSimSeverityNone);
        // A step numbered n or later is past the searched ones and must hold every comparison not
        // yet removed: step 3 tests 10 - 3 = 7 of them.
        for (size_t s = 0; s < r.stepOfSubset.size(); ++s)
            if (r.stepOfSubset[s] >= n) EXPECT_EQ(r.sizeOfSubset[s], 10 - r.stepOfSubset[s]) << s;
        for (int i = 0; i < 10; ++i) {
            // Searching only some steps gives a result between the two extremes: never above the
            // free p-value and never below the fully logical one.
            EXPECT_LE(r.adjp[i], free.adjp[i] + 1e-15) << i;
            EXPECT_GE(r.adjp[i], logical.adjp[i] - 1e-15) << i;
            // The first step's closed subset is the whole family: one step searched is the free test.
            if (n == 1) EXPECT_NEAR(r.adjp[i], free.adjp[i], 1e-15) << i;
            // Ten pairs have at most ten steps, so searching ten is the same as searching without
            // a limit.
            if (n == 10) EXPECT_NEAR(r.adjp[i], logical.adjp[i], 1e-15) << i;
        }
    }
}

// ORDER=ROWS: the estimates are tested in their own order, a fixed sequence;
// the Bonferroni bound of step k covers the estimates from k on.
TEST(LsmeansSim, OrderRowsTestsTheEstimatesInTheirOrder) {
    const Scenario s{{0.3, 2.9, 1.1, 2.2}, diagonal({0.5, 0.5, 0.5, 0.5}), 14};
    Extension ext;
    std::vector<double> raw;
    {
        SimHandle* h = ext.create(options(s, kCompareEstimates, kAdjustT));
        ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
        const auto* p = property<const double*>(h, kSimPropAdjP);
        raw.assign(p, p + 4);
        close(h);
    }
    SimOptions o = options(s, kCompareEstimates, kAdjustBonferroni);
    o.stepdown_type = kStepDownFree;
    // Selects the fixed sequence instead of ordering by evidence.
    o.stepdown_flag2 = 1;
    const StepRun r = stepRun(ext, o, 4);
    double running = 0;
    for (int k = 0; k < 4; ++k) {
        // The factor falls from 4 to 1 along the sequence. The first estimate, 0.3, has t = 0.3 /
        // sqrt(0.5) = 0.42, so four times its p-value is capped at 1, and the running maximum
        // carries that 1 to the later estimates however strong they are.
        running = std::max(running, std::min(1.0, (4 - k) * raw[k]));
        EXPECT_NEAR(r.adjp[k], running, 1e-14) << k;
        EXPECT_EQ(r.sizeOfSubset[k], 4 - k);
    }
    // By evidence (the default) the second estimate, the largest, comes first.
    o.stepdown_flag2 = 0;
    const StepRun byP = stepRun(ext, o, 4);
    // Ordered by evidence, the second estimate is tested first, with factor 4 and nothing before
    // it to raise its p-value.
    EXPECT_NEAR(byP.adjp[1], 4 * raw[1], 1e-14);
    EXPECT_LT(byP.adjp[1], r.adjp[1]);
}

// CVADJUST in the step-down: each subset's count of members beyond the
// statistic (its mean known from the t margin) as a control variate brings
// the simulated subset p-values close to the exact ones with a smaller error.
TEST(LsmeansSim, ControlVariateSubsetsTrackTheExactStepDown) {
    const auto all = scenarios();
    Extension ext;
    // The exact step-down runs first and gives the reference p-value of each subset. The same
    // options are then reused for the simulation, so subset q means the same set of comparisons in
    // both runs.
    SimOptions o = options(all[1], kCompareControl, kAdjustExact);
    o.stepdown_type = kStepDownFree;
    SimHandle* h = ext.create(o);
    ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
    const auto* exact = property<SimSubsets*>(h, kSimPropSubsets);
    std::vector<double> want(exact->p_eval, exact->p_eval + exact->subsets);
    close(h);
    o.adjust = kAdjustSimulate;
    o.sim_value = 40000;
    o.cvadjust = 1;
    h = ext.create(o);
    ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
    ASSERT_EQ(call(h, kSimOpSimulate), kSimOk);
    const auto* sub = property<SimSubsets*>(h, kSimPropSubsets);
    ASSERT_EQ(sub->subsets, static_cast<int32_t>(want.size()));
    double simpleError = 0, cvError = 0;
    for (int32_t q = 0; q < sub->subsets; ++q) {
        // Standard error of a plain proportion from the 40000 samples requested: about 0.0011 when
        // the p-value is 0.05.
        const double se = std::sqrt(want[q] * (1 - want[q]) / 40000);
        EXPECT_NEAR(sub->cv[q], want[q], 4 * se + 1e-4) << q;
        // The reported standard error may not exceed that of the plain estimate; the small factor
        // allows for rounding.
        EXPECT_LE(sub->se_adj_p[q], se * 1.0001 + 1e-12) << q;
        simpleError += std::fabs(sub->simple[q] - want[q]);
        cvError += std::fabs(sub->cv[q] - want[q]);
    }
    // Errors are summed over the subsets because a single one can come out worse by chance even
    // when the control variate helps.
    EXPECT_LT(cvError, simpleError);
    close(h);
}

// Reads a comma-separated table of numbers, dropping the header line. The path is relative, so the
// working directory matters. A file that cannot be opened gives no rows, not an error, which is
// why callers check the row count first; a cell that is neither a number nor NaN or NA makes
// std::stod throw.
std::vector<std::vector<double>> readTable(const std::string& name) {
    std::ifstream in("tests/data/" + name);
    std::vector<std::vector<double>> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string cell;
        std::vector<double> row;
        while (std::getline(ss, cell, ','))
            row.push_back(cell == "NaN" || cell == "NA" ? kNaN : std::stod(cell));
        rows.push_back(row);
    }
    return rows;
}

// Free and logical step-down of all pairs and of control comparisons against
// multcomp (Holm, Shaffer, free, Westfall; tests/data/multcomp_stepdown.R).
TEST(LsmeansSim, StepDownMatchesMultcomp) {
    // The first family is not scenarios()[1]: it has only the first four of those five means. The
    // order must match the scenario numbers in the table, which start at 1.
    const std::vector<Scenario> scen = {
        {{3.1, 4.0, 2.2, 5.1}, diagonal({0.3, 0.5, 0.25, 0.6}), 15}, scenarios()[2]};
    const auto rows = readTable("multcomp_stepdown.csv");
    ASSERT_EQ(rows.size(), 16u);
    Extension ext;
    // Columns are scenario, kind, method, step-down type and tolerance, then one p-value per
    // comparison from column 5 on.
    for (const auto& r : rows) {
        const Scenario& s = scen[static_cast<int>(r[0]) - 1];
        SimOptions o = options(s, static_cast<int32_t>(r[1]), static_cast<int32_t>(r[2]));
        o.stepdown_type = static_cast<int32_t>(r[3]);
        // No limit on the logical subsets, so the results are those of the full logical procedure.
        o.stepdown_a = -1;
        o.stepdown_b = 60;
        SimHandle* h = ext.create(o);
        ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
        const int32_t m = property<int32_t>(h, kSimPropNcompare);
        const auto* p = property<const double*>(h, kSimPropAdjP);
        for (int32_t i = 0; i < m; ++i)
            EXPECT_NEAR(p[i], r[5 + i], r[4]) << "scenario " << r[0] << " kind " << r[1]
                                              << " method " << r[2] << " type " << r[3]
                                              << " comparison " << i;
        close(h);
    }
}

#endif  // quick tests

#ifdef OVR_LSMSIM_REFERENCE
// Reads tables the same way as readTable, which is compiled only when OVR_LSMSIM_REFERENCE is not
// defined, so the two never meet in one build.
std::vector<std::vector<double>> readCsv(const std::string& name) {
    std::ifstream in("tests/data/" + name);
    std::vector<std::vector<double>> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string cell;
        std::vector<double> row;
        while (std::getline(ss, cell, ','))
            row.push_back(cell == "NaN" || cell == "NA" ? kNaN : std::stod(cell));
        rows.push_back(row);
    }
    return rows;
}

// Every method and kind against R (slow: the multivariate t of the mean and
// estimate kinds is integrated to 1e-5).
TEST(LsmeansSimReference, MethodsAndKindsMatchReference) {
    const auto rows = readCsv("multcomp_adjust.csv");
    // Stops on a missing or truncated table; with no rows the loop below would pass without
    // testing anything.
    ASSERT_GT(rows.size(), 50u);
    const auto all = scenarios();
    Extension ext;
    // Columns are scenario, kind, method, step-down type, tolerance and critical value, with the
    // p-values from column 6 on.
    for (const auto& r : rows) {
        const Scenario& s = all[static_cast<int>(r[0]) - 1];
        SimOptions o = options(s, static_cast<int32_t>(r[1]), static_cast<int32_t>(r[2]));
        o.stepdown_type = static_cast<int32_t>(r[3]);
        const double tol = r[4];
        std::vector<SimComparison> recs(10);
        SimHandle* h = ext.create(o, recs.data());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(call(h, kSimOpPrepare), kSimOk);
        EXPECT_EQ(call(h, kSimOpCompute), kSimOk);
        const int32_t m = property<int32_t>(h, kSimPropNcompare);
        const auto* p = property<const double*>(h, kSimPropAdjP);
        const std::string where = "scenario " + std::to_string(static_cast<int>(r[0])) + " kind " +
                                  std::to_string(static_cast<int>(r[1])) + " method " +
                                  std::to_string(static_cast<int>(r[2])) + " stepdown " +
                                  std::to_string(static_cast<int>(r[3]));
        // A quantile is less sharply determined than a p-value: dividing an error in p by a
        // density near 0.09 enlarges it about elevenfold. Hence 20 times the tolerance, with a
        // floor: 1e-5 allows 2e-4, and 1e-9 allows 2e-6.
        EXPECT_NEAR(property<double>(h, kSimPropCrit), r[5], std::max(tol, 1e-7) * 20) << where;
        for (int32_t i = 0; i < m; ++i) {
            ASSERT_FALSE(std::isnan(r[6 + i])) << where;
            EXPECT_NEAR(p[i], r[6 + i], tol) << where << " comparison " << i;
            // The caller's record and the property must show the very same number, so there is no
            // tolerance.
            EXPECT_EQ(recs[i].adj_p, p[i]);
        }
        close(h);
        EXPECT_EQ(h, nullptr);
    }
}

// On success the status describes the covariance, whatever the kind: 0 for equal variances, 1 for
// unequal ones, 2 for correlated means. The exact flag depends on the kind as well: with unequal
// variances it is off for kind -1 but on for -2 and -5.
TEST(LsmeansSimReference, StructureExactFlagAndLimits) {
    const auto all = scenarios();
    Extension ext;
    struct Case {
        int s, kind;
        int32_t status, exact;
    } cases[] = {{0, -1, 0, 1}, {1, -1, 1, 0}, {2, -1, 2, 0}, {1, -2, 1, 1},
                 {2, -2, 2, 0}, {0, -5, 0, 1}, {1, -5, 1, 1}};
    for (const auto& c : cases) {
        std::vector<SimComparison> recs(10);
        SimHandle* h = ext.create(options(all[c.s], c.kind, kAdjustExact), recs.data());
        ASSERT_EQ(call(h, kSimOpPrepare), kSimOk);
        EXPECT_EQ(property<int32_t>(h, kSimPropStatus), c.status) << c.s << " " << c.kind;
        EXPECT_EQ(property<int32_t>(h, kSimPropExact), c.exact) << c.s << " " << c.kind;
        const double crit = property<double>(h, kSimPropCrit);
        for (int32_t i = 0; i < property<int32_t>(h, kSimPropNcompare); ++i) {
            // Two-sided limits lie symmetrically around the estimate, one critical value times the
            // standard error away on either side.
            EXPECT_NEAR(recs[i].adj_lower, recs[i].estimate - crit * recs[i].std_error, 1e-12);
            EXPECT_NEAR(recs[i].adj_upper, recs[i].estimate + crit * recs[i].std_error, 1e-12);
        }
        close(h);
    }
}

#endif

}  // namespace
