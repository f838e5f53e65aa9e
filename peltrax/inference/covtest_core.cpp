// Method choice, mixtures and the statistic of covariance-parameter tests.
#include "peltrax/inference/covtest_core.h"

#include <algorithm>
#include <cmath>

#include "common/numeric/distributions.h"
#include "common/numeric/numeric_status.h"

namespace ovr::peltrax {
namespace {

// Works out how a covariance-parameter test gets its p-value and how its table row is labelled. A
// method code is chosen from how many parameters the test fixes at or inside their bounds, and a
// mixture of chi-squares is filled in when that method needs one. The code and the mixture then go
// to the statistic, which turns the restricted and full objectives into a chi-square and a
// probability. The same code yields the note, and its bits, gathered over a table, select the
// footnotes. No state is kept between calls.
constexpr double kObjectiveCeiling = 1.3407807929942596e154;
constexpr double kZeroStatistic = 1e-8;

// Degrees of freedom count as whole numbers.
double upper_chisq(double x, double df) { return numeric::chisq_upper_prob(x, std::trunc(df)); }

}  // namespace

CovtestMixture covtest_list_mixture(const std::vector<double>& df, const std::vector<double>& weights,
                                    double tol) {
    // Both vectors get the longer list's length, so later loops can index df and weights together.
    // For example, weights 1 and 3 become 0.25 and 0.75.
    CovtestMixture m;
    const size_t count = std::max(df.size(), weights.size());
    m.df.assign(count, numeric::ordinary_missing());
    std::copy(df.begin(), df.end(), m.df.begin());
    if (weights.empty()) {
        m.weights.assign(count, 1.0 / double(count));
        return m;
    }
    m.weights.assign(count, 0.0);
    std::copy(weights.begin(), weights.end(), m.weights.begin());
    double sum = 0;
    for (double w : m.weights) sum += w;
    for (double& w : m.weights) w = sum > tol ? w / sum : 0.0;
    return m;
}

int32_t covtest_choose_method(double df, int32_t a, int32_t b, int32_t c, bool diagonal_g_only,
                              CovtestMixture* mixture, const CovtestUnBlock* un) {
    // The order of the cases matters: a free parameter at a bound rules out every mixture, even
    // where the later counts would match. The mixture is left untouched unless kCovtestMixture is
    // returned.
    if (c > 0) return kCovtestPlain;
    if (a == 0) return kCovtestByDf;
    if (df == 1 && a == 1 && b == 0) {
        mixture->df = {0, 1};
        mixture->weights = {0.5, 0.5};
        return kCovtestMixture;
    }
    if (a == 1 && b == 1) {
        mixture->df = {1, 2};
        mixture->weights = {0.5, 0.5};
        return kCovtestMixture;
    }
    // Binomial weights: with a = 2 the components 0, 1, 2 get 0.25, 0.5, 0.25.
    if (diagonal_g_only && b == 0) {
        mixture->df.assign(size_t(a) + 1, 0.0);
        mixture->weights.assign(size_t(a) + 1, 0.0);
        const double half = std::exp(-a * std::log(2.0));
        for (int32_t j = 0; j <= a; ++j) {
            const double choose = std::exp(std::lgamma(a + 1.0) - std::lgamma(j + 1.0) - std::lgamma(a - j + 1.0));
            mixture->df[size_t(j)] = j;
            // Rounding restores the whole binomial coefficient that the log-gamma route gives only
            // approximately.
            mixture->weights[size_t(j)] = std::round(choose) * half;
        }
        return kCovtestMixture;
    }
    // One random effect taken out of an unstructured block of order n: its
    // variance on the bound 0 and the n - 1 covariances of its row fixed at
    // 0, nothing else.
    if (un != nullptr && un->order >= 2 && un->variances_fixed == 1 && un->variance_at_zero &&
        un->row_fixed == un->order && un->other_fixed == 0 && a == 1 && b == un->order - 1) {
        mixture->df = {double(un->order - 1), double(un->order)};
        mixture->weights = {0.5, 0.5};
        return kCovtestMixture;
    }
    return kCovtestPlain;
}

CovtestRow covtest_statistic(double f0, double f, double df, int32_t method, const CovtestMixture& mixture,
                             bool iteration_limit) {
    const double miss = numeric::ordinary_missing();
    CovtestRow row{miss, miss, miss};
    iteration_limit = iteration_limit || method == kCovtestStopped;
    // The ceiling is needed besides the finiteness test because a huge but finite objective, such
    // as kFailedObjective, would otherwise pass as a real one.
    if (!std::isfinite(f0) || !std::isfinite(f) || f0 >= kObjectiveCeiling || (method == kCovtestNoP && !iteration_limit))
        return row;
    row.objective = f0;
    // The difference is used as it stands, without doubling.
    const double x = f0 - f;
    if (iteration_limit) {
        // Shown raw, so it can be negative here.
        row.chisq = x;
        return row;
    }
    if (method == kCovtestComposite) {
        // The statistic as the other rows show it, without a p-value.
        if (x >= kZeroStatistic || df == 0) row.chisq = x;
        else if (x >= -kZeroStatistic) row.chisq = 0;
        return row;
    }
    if (x >= kZeroStatistic && df != 0) {
        row.chisq = x;
        if (method != kCovtestMixture) {
            row.prob = upper_chisq(x, df);
            return row;
        }
        // Weights that do not form a distribution (negative ones, or none
        // left after the normalisation) give no p-value rather than a wrong one.
        double total = 0;
        bool usable = true;
        for (double w : mixture.weights) {
            usable = usable && w >= 0.0;
            total += w;
        }
        if (!usable || total <= 0.0) return row;
        double p = 0;
        for (size_t i = 0; i < mixture.weights.size(); ++i) {
            const double d = numeric::is_special_missing(mixture.df[i]) ? df : mixture.df[i];
            // A chi-square with 0 degrees of freedom is all at zero, so it adds nothing to the
            // tail beyond a positive x. With the half-and-half mixture of 0 and 1, x = 2.71 gives
            // about 0.5 * 0.10 = 0.05.
            if (std::trunc(d) == 0 || mixture.weights[i] == 0) continue;
            const double q = upper_chisq(x, d);
            if (numeric::is_special_missing(q)) return row;
            p += mixture.weights[i] * q;
        }
        // The sum is not divided by the total, so the weights must already add up to 1.
        row.prob = p;
        return row;
    }
    if (x >= -kZeroStatistic && x < kZeroStatistic) {
        row.chisq = 0;
        row.prob = 1;
    } else if (x < -kZeroStatistic) {
        // The restricted objective came out below the full one: the chi-square stays missing and
        // the probability is 1.
        row.prob = 1;
    } else {
        row.chisq = x;  // DF 0
        row.prob = 1;
    }
    return row;
}

const char* covtest_note(int32_t method) {
    switch (method) {
        case kCovtestByDf: return "DF";
        case kCovtestMixture: return "MI";
        case kCovtestComposite: return "CL";
        case kCovtestStopped: return "IT";
        case kCovtestNoP: return "  ";
        default: return "--";
    }
}

uint32_t covtest_note_bit(int32_t method) {
    switch (method) {
        case kCovtestPlain: return 1;
        case kCovtestByDf: return 2;
        case kCovtestMixture: return 4;
        case kCovtestComposite: return 8;
        case kCovtestStopped: return 16;
        // kCovtestClassical lands here: its note is "--" like the plain method's, but it does not
        // call up that footnote.
        default: return 0;
    }
}

std::vector<int32_t> covtest_footnotes(uint32_t notes_used, bool no_bound) {
    std::vector<int32_t> lines;
    // The masks must match the bits of covtest_note_bit.
    if (notes_used & 2) lines.push_back(842);
    if (notes_used & 4) lines.push_back(843);
    if (notes_used & 1) lines.push_back(844);
    if (notes_used & 8) lines.push_back(1995);
    if (notes_used & 16) lines.push_back(1932);
    if (no_bound) lines.push_back(845);
    return lines;
}

CovtestTexts covtest_texts(bool integral, bool composite, bool linear, bool restricted) {
    CovtestTexts t;
    // Tested first because a composite fit ignores `restricted`; `integral` overrides both.
    if (composite && !integral) {
        t.title_part = linear ? 869 : 1994;
        t.objective_header = 269;  // the composite objective of the fit statistics
        return t;
    }
    if (integral || linear) {
        const bool res = restricted && !integral;
        t.title_part = res ? 826 : 825;
        t.objective_header = res ? 833 : 832;
        return t;
    }
    t.objective_header = restricted ? 835 : 834;
    t.title_part = restricted ? 828 : 827;
    return t;
}

std::vector<std::string> covtest_parameter_labels(const std::vector<std::string>& names,
                                                  const std::vector<std::string>& subjects,
                                                  const std::vector<std::string>& groups) {
    std::vector<std::string> labels(names);
    // Adds part `more` of every label that is not yet unique.
    auto widen = [&](const std::vector<std::string>& more) {
        // Repeats are counted in the labels as they stood before the pass. Changing them in place
        // would make the last of a set look unique and leave it without its part. Two "Intercept"
        // with subjects A and B become "Intercept A" and "Intercept B", and the group pass then
        // adds nothing.
        std::vector<std::string> next(labels);
        for (size_t i = 0; i < labels.size(); ++i) {
            if (i >= more.size() || more[i].empty()) continue;
            const bool repeated = std::count(labels.begin(), labels.end(), labels[i]) > 1;
            if (repeated) next[i] += " " + more[i];
        }
        labels = std::move(next);
    };
    widen(subjects);
    widen(groups);
    return labels;
}

}  // namespace ovr::peltrax
