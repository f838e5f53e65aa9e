#include "common/effects/constructed_build.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ovr::effects {

namespace {

inline constexpr int32_t kMsgSplineNoColumns = 73;
inline constexpr int32_t kMsgNaturalFewKnots = 86;
inline constexpr int32_t kNaturalMinKnots = 3;

}  // namespace

std::vector<std::vector<int32_t>> polynomial_monomials(int32_t n, int32_t degree,
                                                       int32_t max_power) {
    std::vector<std::vector<int32_t>> all;
    std::vector<std::vector<int32_t>> previous;
    for (int32_t v = 0; v < n; ++v) previous.push_back({v});
    all = previous;
    for (int32_t d = 2; d <= degree; ++d) {
        std::vector<std::vector<int32_t>> next;
        for (int32_t v = 0; v < n; ++v) {
            for (const std::vector<int32_t>& m : previous) {
                if (m.front() < v) continue;
                std::vector<int32_t> p{v};
                p.insert(p.end(), m.begin(), m.end());
                next.push_back(p);
            }
        }
        all.insert(all.end(), next.begin(), next.end());
        previous = std::move(next);
    }
    if (max_power < degree) {
        std::erase_if(all, [&](const std::vector<int32_t>& m) {
            for (int32_t v : m) {
                if (std::count(m.begin(), m.end(), v) > max_power) return true;
            }
            return false;
        });
    }
    return all;
}

std::string format_monomial_label(const std::vector<int32_t>& monomial,
                                  const std::vector<std::string>& names,
                                  const PolyLabelStyle& style) {
    std::string out;
    for (std::size_t i = 0; i < monomial.size();) {
        std::size_t j = i;
        while (j < monomial.size() && monomial[j] == monomial[i]) ++j;
        const int32_t p = int32_t(j - i);
        const std::string part = style.prefix + names[std::size_t(monomial[i])];
        if (!out.empty()) out += style.product_symbol;
        if (style.expand) {
            for (int32_t r = 0; r < p; ++r)
                out += (r > 0 ? style.product_symbol : std::string()) + part;
        } else {
            out += part;
            if (p > 1) out += style.power_symbol + std::to_string(p);
        }
        i = j;
    }
    return out;
}

int32_t spline_column_count(const SplineColumnRule& rule, const std::string& name,
                            const MessageSink& messages, int32_t* status) {
    int32_t cols;
    if (rule.natural) {
        cols = rule.knots;
        if (cols < kNaturalMinKnots) {
            messages(kCatalogueEffects, kMsgNaturalFewKnots);
            cols = 2;
        }
    } else {
        cols = rule.knots + rule.degree + 1;
    }
    if (rule.no_powers)
        cols -= rule.degree + 1;
    else if (rule.no_int)
        cols -= 1;
    if (cols < 1) {
        messages(kCatalogueEffects, kMsgSplineNoColumns,
                 {MessageArg::of(int64_t(name.size())), MessageArg::of(name)});
        if (status != nullptr) *status = std::max(*status, kStatusStepError);
        return 0;
    }
    return cols;
}

std::string spline_member_name(const std::string& name, const std::string& variable,
                               int32_t variables, int32_t scale, int32_t scales, int32_t column,
                               int32_t columns) {
    std::string out = name;
    if (variables > 1) out += "_" + variable;
    if (scales > 1) out += "_S" + std::to_string(scale);
    if (columns > 1) out += ":" + std::to_string(column);
    return out;
}

int32_t binomial_count(int32_t n, int32_t k) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    if (k == 0 || k == n) return 1;
    if (k == 1 || n == k + 1) return n;
    if (n / 2 < k) k = n - k;
    double b = double(n) / k;
    for (int32_t i = 1; i < k; ++i) {
        if (b / (k - i) > double(kMax / (n - i))) return kMax;
        b = (b / (k - i)) * (n - i);
    }
    return int32_t(std::floor(b + 0.5));
}

int32_t remove_duplicate_ints(std::vector<int32_t>& list) {
    std::vector<int32_t> kept;
    for (int32_t v : list) {
        if (v == -1 || std::find(kept.begin(), kept.end(), v) != kept.end()) continue;
        kept.push_back(v);
    }
    list = std::move(kept);
    return int32_t(list.size());
}

}  // namespace ovr::effects
