#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/effects/design_row.h"
#include "common/numeric/bspline.h"

namespace ovr::effects {

namespace {

// Bits of the ordinary missing value.
constexpr uint64_t kMissingBits = 0xFFFFD10000000000ull;
constexpr uint64_t kExponentBits = 0x7FF0000000000000ull;
// Below this magnitude a row-standardizing weight sum counts as zero.
constexpr double kWeightSumFloor = 1.110223024625157e-12;

double power_plus(double x, double t, int32_t p) {
    if (!(x > t)) return 0.0;
    return p == 0 ? 1.0 : std::pow(x - t, double(p));
}

void multimember_columns(DesignContext& ctx, ConstructedVar& g) {
    double sum = 0;
    for (std::size_t k = 0; k < g.class_vars.size(); ++k) {
        const int32_t j = ctx.levels[std::size_t(g.class_vars[k])];
        if (j < 0) continue;
        const double w = g.cont_vars.empty() ? 1.0 : ctx.values[std::size_t(g.cont_vars[k])];
        g.values[std::size_t(g.member_work[k][std::size_t(j)])] += w;
        sum += w;
    }
    g.weight_sum = sum;
    if (g.row_standardize != 0 && sum != 0) {
        const double f = std::fabs(sum) > kWeightSumFloor ? 1.0 / sum : 0.0;
        for (double& v : g.values) v *= f;
    }
}

void collection_columns(DesignContext& ctx, ConstructedVar& g) {
    const ModelDesc& md = *ctx.md;
    std::size_t pos = 0;
    for (int32_t c : g.cont_vars) g.values[pos++] = ctx.values[std::size_t(c)];
    for (int32_t var : g.class_vars) {
        const ModelVarEntry& v = md.class_vars[std::size_t(var)];
        const int32_t L = v.level_count;
        const int32_t width = md.reduced() ? L - 1 : L;
        double* block = g.values.data() + pos;
        const double* w = ctx.weight_row(var);
        const int32_t j = ctx.levels[std::size_t(var)];
        if (w != nullptr) {
            int32_t o = 0;
            for (int32_t l = 0; l < L; ++l) {
                if (md.reduced() && l == v.ref_level) continue;
                block[o++] = w[l];
            }
        } else if (j >= 0) {
            if (md.reduced())
                code_class_level(v, block, j, L - 1, 1.0);
            else
                block[j] = 1.0;
        }
        pos += std::size_t(std::max(0, width));
    }
}

void spline_columns(DesignContext& ctx, ConstructedVar& g) {
    SplineOpts& s = g.spline;
    double* block = g.values.data();
    const int32_t d = s.degree;
    for (std::size_t k = 0; k < g.cont_vars.size(); ++k, block += s.columns_per_var) {
        const double x = ctx.values[std::size_t(g.cont_vars[k])];
        const std::vector<double>& t = s.var_knots[std::min(k, s.var_knots.size() - 1)];
        const int32_t K = int32_t(t.size());
        if (s.basis == 1) {
            s.basis_work.resize(std::size_t(d) + 1);
            s.left.resize(std::size_t(std::max(1, d)));
            s.right.resize(std::size_t(std::max(1, d)));
            int32_t pos = d;
            numeric::bspline_basis(x, d, K, &pos, t.data(), s.basis_work.data(), s.right.data(),
                                   s.left.data());
            for (int32_t i = 0; i <= d; ++i) {
                const int32_t col = pos - d + i;
                if (col >= 0 && col < s.columns_per_var) block[col] = s.basis_work[std::size_t(i)];
            }
            continue;
        }
        int32_t c = 0;
        if (s.power_terms >= 2) block[c++] = 1.0;
        if (s.natural == 0) {
            if (s.power_terms != 0 && d != 0) {
                for (int32_t p = 1; p <= d; ++p) block[c++] = std::pow(x, double(p));
            }
            int32_t p = d;
            for (int32_t i = 0; i < K; ++i) {
                p = (i > 0 && t[std::size_t(i)] == t[std::size_t(i - 1)]) ? std::max(p - 1, 0) : d;
                block[c++] = power_plus(x, t[std::size_t(i)], p);
            }
            continue;
        }
        if (s.power_terms != 0) block[c++] = x;
        if (K > 2) {
            const double tl = t[std::size_t(K - 1)], tm = t[std::size_t(K - 2)];
            const auto dd = [&](double tt) { return power_plus(x, tt, 3); };
            int32_t p = 3;
            for (int32_t i = 0; i <= K - 3; ++i) {
                p = (i > 0 && t[std::size_t(i)] == t[std::size_t(i - 1)]) ? std::max(p - 1, 0) : 3;
                const double ti = t[std::size_t(i)];
                block[c++] =
                    (power_plus(x, ti, p) - dd(tl)) / (tl - ti) - (dd(tm) - dd(tl)) / (tl - tm);
            }
        }
    }
}

void polynomial_columns(DesignContext& ctx, ConstructedVar& g) {
    PolyOpts& p = g.poly;
    const std::size_t n = g.cont_vars.size();
    p.stat_work.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        double z = ctx.values[std::size_t(g.cont_vars[k])];
        if (!is_missing(z)) {
            if ((p.standardize == 1 || p.standardize == 3) && k < p.centres.size())
                z -= p.centres[k];
            if ((p.standardize == 2 || p.standardize == 3) && k < p.scales.size()) z /= p.scales[k];
        }
        p.stat_work[k] = z;
    }
    for (std::size_t m = 0; m < p.monomials.size() && m < g.values.size(); ++m) {
        double prod = 1.0;
        for (int32_t in : p.monomials[m]) {
            const double z = p.stat_work[std::size_t(in)];
            if (is_missing(z)) {
                prod = missing_value();
                break;
            }
            prod *= z;
        }
        g.values[m] = prod;
    }
}

// The lag columns: the lagged variable's block (L columns, L - 1 under reduced
// coding), zero before the nlag-th period, the indicator of the lagged level
// after it, missing when that level is not known.
void lag_columns(DesignContext& ctx, ConstructedVar& g) {
    const ModelDesc& md = *ctx.md;
    LagOpts& r = g.lag;
    const int32_t q = r.period_var >= 0 ? ctx.levels[std::size_t(r.period_var)] : -1;
    int32_t c = r.cached_column;
    if (c == -1) c = r.no_lag ? -1 : lag_level(r, ctx.levels.data(), ctx.values.data());
    r.cached_column = -1;
    const ModelVarEntry& v = md.class_vars[std::size_t(r.lag_var)];
    const int32_t L = v.level_count;
    double* block = g.values.data();
    const int32_t width = std::min(int32_t(g.values.size()), md.reduced() ? L - 1 : L);
    if (const double* w = ctx.weight_row(r.lag_var)) {
        int32_t o = 0;
        for (int32_t l = 0; l < L && o < width; ++l) {
            if (md.reduced() && l == v.ref_level) continue;
            block[o++] = w[l];
        }
        return;
    }
    if (q < r.nlag) return;
    if (c < 0) {
        std::fill(block, block + width, missing_value());
    } else if (md.reduced()) {
        code_class_level(v, block, c, L - 1, 1.0);
    } else if (c < width) {
        block[c] = 1.0;
    }
}

}  // namespace

int32_t find_lag_subject(const LagTable& t, const int32_t* key, int32_t length) {
    auto it =
        std::lower_bound(t.subject_keys.begin(), t.subject_keys.end(), key,
                         [length](const std::vector<int32_t>& a, const int32_t* k) {
                             return std::lexicographical_compare(a.begin(), a.end(), k, k + length);
                         });
    if (it == t.subject_keys.end() || !std::equal(it->begin(), it->end(), key)) return -1;
    return int32_t(it - t.subject_keys.begin());
}

int32_t lag_level(LagOpts& r, const int32_t* levels, const double* values) {
    const LagTable* t = r.override_table;
    if (t == nullptr && r.role_table != nullptr) {
        const double s = r.design_role_var >= 0 ? values[std::size_t(r.design_role_var)] : 0.0;
        if (is_missing(s)) return -1;
        t = s == 0 ? r.role_table.get() : &r.default_table;
    }
    if (t == nullptr) t = &r.default_table;
    int32_t s = -1;
    if (t->has_tree) {
        std::vector<int32_t> key(r.within_vars.size());
        for (std::size_t k = 0; k < r.within_vars.size(); ++k) {
            key[k] = levels[std::size_t(r.within_vars[k])];
            if (key[k] < 0) return -1;
        }
        s = find_lag_subject(*t, key.data(), int32_t(key.size()));
    } else if (!r.within_vars.empty()) {
        s = levels[std::size_t(r.within_vars[0])];
    }
    const int32_t p = r.period_var >= 0 ? levels[std::size_t(r.period_var)] : -1;
    if (s < 0 || p < 0 || s >= t->subject_count) return -1;
    if (p < r.nlag) return -2;
    const std::size_t at = std::size_t(s) * std::size_t(r.period_levels) + std::size_t(p - r.nlag);
    const std::vector<int32_t>& entries = lag_entries(r, *t);
    return at < entries.size() ? entries[at] - 1 : -1;
}

double missing_value() {
    double v;
    std::memcpy(&v, &kMissingBits, sizeof v);
    return v;
}

bool is_missing(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b & kExponentBits) == kExponentBits;
}

int32_t constructed_value_source(const ModelDesc& md, int32_t cv) {
    const ConstructedVar& g = md.constructs[std::size_t(cv)];
    return g.kind == kKindSpline && g.split_source >= 0 ? g.split_source : cv;
}

void constructed_variable_columns(DesignContext& ctx, int32_t cv) {
    if (ctx.computed[std::size_t(cv)] != 0) return;
    ConstructedVar& g = ctx.md->constructs[std::size_t(cv)];
    const int32_t source = constructed_value_source(*ctx.md, cv);
    if (source != cv) {
        constructed_variable_columns(ctx, source);
        const std::vector<double>& whole = ctx.md->constructs[std::size_t(source)].values;
        const std::size_t k = std::size_t(g.split_element);
        g.values.assign(1, k < whole.size() ? whole[k] : missing_value());
        ctx.computed[std::size_t(cv)] = 1;
        return;
    }
    // A spline split by column keeps all its columns (value_count) for the
    // members that read it, though its own design column is the first.
    g.values.assign(std::size_t(std::max(g.column_count, g.value_count)), 0.0);
    switch (g.kind) {
        case kKindMultimember:
            multimember_columns(ctx, g);
            break;
        case kKindCollection:
            collection_columns(ctx, g);
            break;
        case kKindSpline:
            spline_columns(ctx, g);
            break;
        case kKindPolynomial:
            polynomial_columns(ctx, g);
            break;
        case kKindLag:
            lag_columns(ctx, g);
            break;
        default:
            break;
    }
    ctx.computed[std::size_t(cv)] = 1;
}

}  // namespace ovr::effects
