#include "common/effects/constructed_info_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ovr::effects {

std::string level_values_text(const std::vector<std::string>& labels, char separator) {
    if (labels.empty() || int32_t(labels[0].size()) > kLevelValuesLimit) return {};
    std::string text = labels[0];
    int32_t remaining = kLevelValuesLimit - int32_t(labels[0].size());
    for (std::size_t i = 1; i < labels.size(); ++i) {
        text += separator;
        const int32_t len = int32_t(labels[i].size());
        if (len >= remaining - 1) {
            text += "...";
            break;
        }
        text += labels[i];
        remaining -= len + 1;
    }
    return text;
}

int knot_is_boundary(int32_t k, int32_t K, int32_t d) {
    return (k < d || k >= K - d || (d == 0 && k == K - 1)) ? 1 : 0;
}

int32_t supporting_knots_width(int32_t K, int32_t d) {
    const double b = double(K - std::max(d, 1) + 1);
    return int32_t(3 + 2 * std::log10(b + 0.5));
}

namespace {

std::string knot_range(int32_t a, int32_t b, int32_t width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d-%d", a, b);
    std::string s(buf);
    if (int32_t(s.size()) < width) s.resize(std::size_t(width), ' ');
    return s;
}

}  // namespace

std::vector<BSplineColumnRow> bspline_column_rows(const std::vector<double>& X, int32_t d,
                                                  double lo, int32_t width) {
    const int32_t K = int32_t(X.size());
    const int32_t n = K - std::max(d, 1) + 1;
    std::vector<BSplineColumnRow> rows;
    for (int32_t m = 0; m < n; ++m) {
        BSplineColumnRow r;
        if (d == 0) {
            r.start_knot = m;
            r.end_knot = m + 1;
            r.left = m == 0 ? lo : X[std::size_t(m - 1)];
            r.right = m < K ? X[std::size_t(m)] : X[std::size_t(K - 1)];
            r.supporting = m == 0 ? std::string(" -1") : knot_range(m, m + 1, width);
            if (int32_t(r.supporting.size()) < width) r.supporting.resize(std::size_t(width), ' ');
        } else {
            const bool last = m == n - 1;
            r.start_knot = m == 0 ? 1 : m;
            r.end_knot = last ? d + m : d + m + 1;
            r.left = m == 0 ? X[0] : X[std::size_t(m - 1)];
            const int32_t right = last ? d + m - 1 : d + m;
            r.right = X[std::size_t(std::min(right, K - 1))];
            r.supporting = knot_range(r.start_knot, r.end_knot, width);
        }
        rows.push_back(r);
    }
    return rows;
}

std::vector<PowerColumnRow> power_column_rows(const std::vector<double>& knots, int32_t d,
                                              int32_t power_terms, bool natural,
                                              double break_missing) {
    std::vector<PowerColumnRow> rows;
    PowerColumnRow r{0, 0, break_missing};
    if (power_terms == 2) {
        r.column = 1;
        rows.push_back(r);
    }
    if (power_terms != 0) {
        const int32_t n = natural ? 1 : std::max(0, d);
        for (int32_t i = 0; i < n; ++i) {
            ++r.power;
            ++r.column;
            rows.push_back(r);
        }
    }
    r.power = d;
    const int32_t K = int32_t(knots.size());
    const int32_t count = natural ? std::max(0, K - 2) : K;
    for (int32_t k = 0; k < count; ++k) {
        ++r.column;
        const double knot = knots[std::size_t(k)];
        if (k == 0 || knot != r.break_knot)
            r.power = d;
        else
            r.power = std::max(0, r.power - 1);
        r.break_knot = knot;
        rows.push_back(r);
    }
    return rows;
}

}  // namespace ovr::effects
