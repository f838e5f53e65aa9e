// Simulation of the family's maximum statistic: samples Z ~ N(0, R) of the
// comparisons and S ~ χ_df / √df, M = max |Z_i| / S (max Z_i / S one-sided).
// Every sample draws from its own counter-based stream (Philox keyed by the seed,
// counted by the sample's index), so the samples do not depend on how they are
// spread over threads.
#include <Random123/philox.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "common/numeric/normal.h"
#include "host/core/thread_start.h"
#include "host/ext/lsmeans_sim.h"
#include "host/ext/multcomp_dist.h"

namespace host::ext::lsmsim {
namespace {

using Philox = r123::Philox4x32;
// Second word of every Philox key here, so sample streams and nextSeed share one key per seed and
// are kept apart only by their counters.
constexpr uint32_t kStreamTag = 0x4c534d53u;
// Samples per unit of work. A chunk goes to one thread and owns its own tallies; the hook is
// called between batches of chunks, so 4 threads report at most every 16384 samples.
constexpr int64_t kChunk = 4096;
constexpr double kTwoPi = 6.283185307179586477;
constexpr int64_t kSubsetSums = 4;  // exceed, K, K squared, K when exceeding

// The uniforms and normals of one sample.
class SampleStream {
  public:
    SampleStream(int32_t seed, int64_t sample)
        : key_{{static_cast<uint32_t>(seed), kStreamTag}},
          lo_(static_cast<uint32_t>(sample)),
          hi_(static_cast<uint32_t>(static_cast<uint64_t>(sample) >> 32)) {}
    double uniform() {
        if (left_ == 0) {
            // The sample index fills two counter words and block_ a third, so a sample can draw as
            // many blocks of four words as it needs without running into its neighbour's numbers.
            Philox::ctr_type c = {{lo_, hi_, block_++, 0}};
            out_ = Philox()(c, key_);
            left_ = 4;
        }
        // The half step keeps the result strictly between 0 and 1: word 0 gives 2^-33, not 0, so
        // the logarithm in normal() stays finite.
        return (out_[4 - left_--] + 0.5) * (1.0 / 4294967296.0);
    }
    // Box-Muller: two uniforms make two independent normals, the second being kept for the next
    // call. The values therefore depend on the order of calls within a sample.
    double normal() {
        if (haveSpare_) {
            haveSpare_ = false;
            return spare_;
        }
        const double r = std::sqrt(-2 * std::log(uniform()));
        const double a = kTwoPi * uniform();
        spare_ = r * std::sin(a);
        haveSpare_ = true;
        return r * std::cos(a);
    }
    // Gamma(shape, 1) by squeeze and rejection; shapes below 1 through shape + 1.
    double gamma(double shape) {
        if (shape < 1) return gamma(shape + 1) * std::pow(uniform(), 1 / shape);
        const double d = shape - 1.0 / 3, c = 1 / std::sqrt(9 * d);
        for (;;) {
            double x, v;
            // A v at or below 0 must be redrawn, since its cube is the gamma factor and its
            // logarithm is taken below.
            do {
                x = normal();
                v = 1 + c * x;
            } while (v <= 0);
            v = v * v * v;
            const double u = uniform();
            // The cheap bound accepts without a logarithm; only draws that fail it reach the exact
            // test on the next line. Rejections use up a varying number of draws, which is
            // harmless because no other sample shares the stream.
            if (u < 1 - 0.0331 * x * x * x * x) return d * v;
            if (std::log(u) < 0.5 * x * x + d * (1 - v + std::log(v))) return d * v;
        }
    }

  private:
    Philox::key_type key_;
    uint32_t lo_, hi_;
    uint32_t block_ = 0;
    Philox::ctr_type out_{};
    int left_ = 0;
    bool haveSpare_ = false;
    double spare_ = 0;
};

// Pivoted Cholesky of the correlation: rows in the family's active order, rank columns.
int32_t factor(int32_t a, const std::vector<double>& corr, std::vector<double>& L) {
    // Holds the covariance still unexplained by the columns found so far; each step subtracts one
    // column's share.
    std::vector<double> w(corr);
    std::vector<int32_t> done(a, 0);
    L.assign(static_cast<size_t>(a) * a, 0);
    int32_t rank = 0;
    for (int32_t step = 0; step < a; ++step) {
        int32_t p = -1;
        // A comparison with no more variance left than this is a combination of earlier pivots and
        // gets no column. For two identical comparisons the first pivot gives both the entry 1,
        // the remainder becomes 0 and the rank is 1.
        double best = 1e-10;
        for (int32_t i = 0; i < a; ++i)
            if (!done[i] && w[i * a + i] > best) {
                best = w[i * a + i];
                p = i;
            }
        if (p < 0) break;
        const double d = std::sqrt(w[p * a + p]);
        // Finished rows need the explicit 0, as their entries in w are no longer updated. The
        // pivot is marked done only afterwards, or its own entry would be zeroed too.
        for (int32_t i = 0; i < a; ++i) L[i * a + rank] = done[i] ? 0 : w[i * a + p] / d;
        done[p] = 1;
        for (int32_t i = 0; i < a; ++i)
            for (int32_t j = 0; j < a; ++j)
                if (!done[i] && !done[j]) w[i * a + j] -= L[i * a + rank] * L[j * a + rank];
        ++rank;
    }
    return rank;
}

// Inputs of one run, filled by simulate before any thread starts and only read by the workers. f
// and L point to objects that must outlive them.
struct Work {
    const Family* f;
    int32_t seed;
    int32_t a, rank;
    const std::vector<double>* L;
    std::vector<std::vector<int32_t>> subsetPos;  // active positions per step-down subset
    std::vector<double> subsetStat;               // statistic tested with each subset
    double df;
    bool two;
    ControlVariate control;
};

// Handles samples first to last - 1. The output pointers are already shifted to this chunk's
// slots, so concurrent chunks write to separate elements and need no lock.
void runRange(const Work& w, int64_t first, int64_t last, double* maxima, int32_t* control,
              int64_t* exceed) {
    std::vector<double> z(w.rank), x(w.a);
    const bool chi = !multcomp::isNormalReference(w.df);
    for (int64_t s = first; s < last; ++s) {
        SampleStream stream(w.seed, s);
        for (int32_t k = 0; k < w.rank; ++k) z[k] = stream.normal();
        double scale = 1;
        // Twice a Gamma(df/2) draw is chi-square with df degrees of freedom. With df = 10 and a
        // draw of 4 the divisor is sqrt(8/10) = 0.894. One divisor serves all comparisons of the
        // sample, which makes them jointly multivariate t.
        if (chi) scale = std::sqrt(2 * stream.gamma(0.5 * w.df) / w.df);
        double mx = -std::numeric_limits<double>::infinity();
        for (int32_t i = 0; i < w.a; ++i) {
            const double* row = &(*w.L)[i * w.a];
            double v = 0;
            for (int32_t k = 0; k < w.rank; ++k) v += row[k] * z[k];
            v /= scale;
            x[i] = w.two ? std::fabs(v) : v;
            mx = std::max(mx, x[i]);
        }
        maxima[s - first] = mx;
        if (w.control.kind == ControlVariate::kCountBeyond) {
            int32_t beyond = 0;
            for (int32_t i = 0; i < w.a; ++i) beyond += x[i] >= w.control.at;
            control[s - first] = beyond;
        }
        const size_t subsets = w.subsetPos.size();
        for (size_t k = 0; k < subsets; ++k) {
            const double u = w.subsetStat[k];
            int64_t beyond = 0;
            for (int32_t p : w.subsetPos[k]) beyond += x[p] >= u;
            // If 3 members of the subset reach the tested statistic, the four sums grow by 1, 3, 9
            // and 3.
            int64_t* e = &exceed[k * kSubsetSums];
            e[0] += beyond > 0;
            e[1] += beyond;
            e[2] += beyond * beyond;
            if (beyond > 0) e[3] += beyond;
        }
    }
}

}  // namespace

// A positive sim_value sets the count directly, rounded up. Otherwise the count is chosen so that
// a tail probability near alpha is estimated within acc with confidence 1 - eps; options out of
// range fall back to the defaults.
int64_t sampleCount(const SimOptions& o) {
    if (o.sim_value > 0) return static_cast<int64_t>(std::ceil(o.sim_value));
    const double alpha = (o.alpha > 0 && o.alpha < 1) ? o.alpha : 0.05;
    const double eps = o.eps > 0 && o.eps < 1 ? o.eps : 0.01;
    const double acc = o.acc > 0 ? o.acc : 0.005;
    const double z = ovr::numeric::normal_quantile(1 - eps / 2);
    // Half-width formula of the normal approximation: alpha 0.05, eps 0.01 and acc 0.005 give z =
    // 2.576, r = 112.28 and 12605 samples.
    const double r = std::sqrt(alpha * (1 - alpha)) * z / acc;
    return std::max<int64_t>(2, static_cast<int64_t>(std::ceil(r * r - 2)));
}

int32_t nextSeed(int32_t seed, double samples) {
    Philox::ctr_type c = {{static_cast<uint32_t>(samples), 0x6e657874u, 0, 0}};
    Philox::key_type k = {{static_cast<uint32_t>(seed), kStreamTag}};
    const auto r = Philox()(c, k);
    // The remainder is at most 2147483646, so the new seed lies in 1 to 2147483647: never zero or
    // negative, and it fits an int32_t.
    return static_cast<int32_t>(r[0] % 2147483647u) + 1;
}

// The caller sets result.seedUsed beforehand. On false the hook has stopped the run: sortedMax is
// then unsorted and partly zero, and the step sums, control results and nextSeed are not filled
// in.
bool simulate(const SimOptions& o, const Family& f, int64_t samples, int32_t threads,
              const std::vector<StepSubset>* subsets, const ControlVariate& control,
              ProgressHook hook, void* context, SimulationResult& result) {
    (void)o;
    const int32_t a = static_cast<int32_t>(f.active.size());
    std::vector<double> L;
    Work w;
    w.f = &f;
    w.seed = result.seedUsed;
    w.a = a;
    w.rank = factor(a, f.corr, L);
    w.L = &L;
    w.df = f.commonDf;
    if (f.perComparisonDf) {
        // One divisor for the family: the smallest of the comparisons' df.
        double lowest = std::numeric_limits<double>::infinity();
        // Values of zero or less are passed over: 12, 0 and 5 give 5. If none is positive, df
        // becomes NaN.
        for (int32_t i : f.active)
            if (f.df[i] > 0) lowest = std::min(lowest, f.df[i]);
        w.df = std::isfinite(lowest) ? lowest : std::numeric_limits<double>::quiet_NaN();
    }
    w.two = f.tail == 0;
    w.control = control;
    if (subsets != nullptr) {
        // Members are comparison numbers, while x in runRange is indexed by active position, hence
        // the translation. Every member must occur in f.active.
        for (const StepSubset& sub : *subsets) {
            std::vector<int32_t> pos;
            for (int32_t i : sub.members)
                pos.push_back(static_cast<int32_t>(
                    std::find(f.active.begin(), f.active.end(), i) - f.active.begin()));
            w.subsetPos.push_back(std::move(pos));
            w.subsetStat.push_back(testStatistic(f, sub.tested));
        }
    }
    // Counts subsets, not steps of the test: several subsets may belong to one step, and each gets
    // its own tallies.
    const int32_t steps = static_cast<int32_t>(w.subsetPos.size());
    result.sortedMax.assign(static_cast<size_t>(samples), 0);
    result.stepExceed.assign(steps, 0);
    result.sumK.assign(steps, 0);
    result.sumK2.assign(steps, 0);
    result.sumJoint.assign(steps, 0);
    result.df = w.df;
    const bool controlled = control.kind != ControlVariate::kNone;
    std::vector<int32_t> controls(controlled ? static_cast<size_t>(samples) : 0, 0);
    // Rounded up: 10000 samples make 3 chunks, the last with 1808.
    const int64_t chunks = (samples + kChunk - 1) / kChunk;
    // At least one block per chunk, so that the address passed to runRange exists even without
    // subsets.
    const int64_t stride = kSubsetSums * std::max(steps, 1);
    std::vector<int64_t> exceed(static_cast<size_t>(chunks * stride), 0);
    threads = std::max(1, threads);
    const auto start = std::chrono::steady_clock::now();
    // Each batch runs up to `threads` chunks and joins them all before the hook is called, so the
    // hook runs on the calling thread with no worker active.
    for (int64_t c0 = 0; c0 < chunks; c0 += threads) {
        const int64_t c1 = std::min(chunks, c0 + threads);
        auto job = [&](int64_t c) {
            const int64_t first = c * kChunk, last = std::min(samples, first + kChunk);
            runRange(w, first, last, &result.sortedMax[first],
                     controlled ? &controls[first] : nullptr, &exceed[c * stride]);
        };
        if (c1 - c0 == 1) {
            job(c0);
        } else {
            // A chunk whose thread cannot be started runs here after chunk c0:
            // the chunks and their seeds stay the same, so the result does too.
            std::vector<std::thread> pool;
            // First chunk without a thread; when a start throws, it still names the chunk that
            // failed.
            int64_t started = c0 + 1;
            try {
                for (; started < c1; ++started) pool.push_back(startHostThread(job, started));
            } catch (const std::system_error&) {
            }
            job(c0);
            for (int64_t c = started; c < c1; ++c) job(c);
            for (auto& t : pool) t.join();
        }
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Not asked after the last batch, so a finished run cannot be reported as stopped.
        if (hook != nullptr && c1 < chunks &&
            !hook(context, elapsed, static_cast<double>(std::min(samples, c1 * kChunk)))) {
            result.stopped = true;
            return false;
        }
    }
    for (int64_t c = 0; c < chunks; ++c)
        for (int32_t k = 0; k < steps; ++k) {
            const int64_t* e = &exceed[c * stride + k * kSubsetSums];
            result.stepExceed[k] += e[0];
            result.sumK[k] += e[1];
            result.sumK2[k] += e[2];
            result.sumJoint[k] += e[3];
        }
    if (controlled) {
        // The controls follow their samples into the ascending order of the maxima.
        std::vector<int64_t> order(static_cast<size_t>(samples));
        for (int64_t s = 0; s < samples; ++s) order[s] = s;
        // Ties are broken by sample index, which makes the order unique although std::sort is not
        // stable.
        std::sort(order.begin(), order.end(), [&](int64_t x, int64_t y) {
            return result.sortedMax[x] < result.sortedMax[y] ||
                   (result.sortedMax[x] == result.sortedMax[y] && x < y);
        });
        std::vector<double> maxima(static_cast<size_t>(samples));
        result.control.resize(static_cast<size_t>(samples));
        for (int64_t s = 0; s < samples; ++s) {
            maxima[s] = result.sortedMax[order[s]];
            result.control[s] = controls[order[s]];
        }
        result.sortedMax.swap(maxima);
        const double tail = multcomp::tUpper(control.at, w.df);
        // Exact expectation of the control: the mean count is the sum of the single tail
        // probabilities, whatever the correlation. With a = 3 and an upper tail of 0.02,
        // two-sided, it is 3 * 0.04 = 0.12. The cap at 1 matters when control.at is negative.
        result.controlMean = a * (w.two ? std::min(1.0, 2 * tail) : tail);
    } else {
        std::sort(result.sortedMax.begin(), result.sortedMax.end());
    }
    result.samples = static_cast<double>(samples);
    result.nextSeed = nextSeed(result.seedUsed, result.samples);
    return true;
}

}  // namespace host::ext::lsmsim
