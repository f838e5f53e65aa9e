// Tests of fixed effects: the Type 1, 2 and 3 hypotheses of each effect
// from the dependencies of the design's cross-products, their Wald F and
// chi-square statistics, and the post-fit driver that prints them.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/effects/containment.h"
#include "common/effects/hypothesis.h"
#include "common/effects/model_desc.h"
#include "common/numeric/distributions.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/engine/engine.h"
#include "peltrax/records/est_records.h"
#include "peltrax/results/lcomb_tables.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

namespace fx = ovr::effects;
using numeric::packed_index;

inline constexpr double kDependencyTolerance = 1e-9;
inline constexpr double kHypothesisTolerance = 1e-8;
inline constexpr double kRankTolerance = 1e-9;

double packed_at(const double* m, int64_t r, int64_t c) { return m[r >= c ? packed_index(r, c) : packed_index(c, r)]; }

struct WaldTest {
    double num_df;
    double chisq;
};

// W = (Lb)' (L V L')^- (Lb) with the rank of L V L' as its df; b and V over
// the design columns (singular columns 0).
WaldTest wald(const fx::CoefRows& L, const std::vector<double>& b, const std::vector<double>& V, int32_t p) {
    const int32_t k = L.rows;
    std::vector<double> lb(static_cast<size_t>(k), 0.0), lv(size_t(k) * size_t(p), 0.0);
    for (int32_t i = 0; i < k; ++i) {
        const double* li = L.row(i);
        for (int32_t c = 0; c < p; ++c) {
            lb[size_t(i)] += li[c] * b[size_t(c)];
            double s = 0;
            for (int32_t j = 0; j < p; ++j) s += li[j] * V[size_t(j) * size_t(p) + size_t(c)];
            lv[size_t(i) * size_t(p) + size_t(c)] = s;
        }
    }
    std::vector<double> m(static_cast<size_t>(k) * size_t(k + 1) / 2);
    double largest = 0;
    for (int32_t i = 0; i < k; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            double s = 0;
            for (int32_t c = 0; c < p; ++c) s += lv[size_t(i) * size_t(p) + size_t(c)] * L.row(j)[c];
            m[size_t(packed_index(i, j))] = s;
            if (i == j) largest = std::max(largest, std::fabs(s));
        }
    std::vector<char> mask(static_cast<size_t>(k), numeric::kPivotUnswept);
    std::vector<double> work(static_cast<size_t>(k));
    for (int32_t i = 0; i < k; ++i) numeric::sweep_kernel(m.data(), i, k, mask.data(), work.data(), largest * kRankTolerance);
    WaldTest t{0, 0};
    for (int32_t i = 0; i < k; ++i) {
        if (mask[size_t(i)] != numeric::kPivotSwept) continue;
        t.num_df += 1;
        for (int32_t j = 0; j < k; ++j)
            if (mask[size_t(j)] == numeric::kPivotSwept) t.chisq += lb[size_t(i)] * packed_at(m.data(), i, j) * lb[size_t(j)];
    }
    return t;
}

// MODEL ZETA=: the smallest pivot of the Type 2 and 3 hypotheses.
double hypothesis_tolerance(const PelFitContext* ctx) {
    return ctx->bounds != nullptr && ctx->bounds->zeta > 0 ? ctx->bounds->zeta : kHypothesisTolerance;
}

bool plain_intercept(const fx::EffectEntry& e) {
    return e.name == "Intercept" && e.class_vars.empty() && e.cont_vars.empty() && e.construct_refs.empty();
}

// The L rows of the Type 1, 2 or 3 hypothesis of every fixed effect, from
// the dependencies of the design's cross-products (packed, not swept). The
// Type 2 and 3 rows take a pivot only above `zeta` (MODEL ZETA=).
std::vector<std::optional<fx::CoefRows>> type_hypotheses(const fx::ModelDesc& m, const double* xpx, int32_t p,
                                                         int32_t type, double zeta) {
    const int32_t E = int32_t(m.effects.size());
    // The dependencies of the design columns, from a sweep of X'X in order.
    std::vector<double> swept(xpx, xpx + size_t(p) * size_t(p + 1) / 2);
    fx::DependencyRecord dep;
    dep.md = &m;
    dep.n = p;
    dep.D.assign(size_t(p) * size_t(p), 0.0);
    dep.pivot.assign(size_t(p), 0);
    std::vector<char> pivots(static_cast<size_t>(p), numeric::kPivotUnswept);
    std::vector<double> diag(static_cast<size_t>(p)), work(static_cast<size_t>(p));
    for (int32_t j = 0; j < p; ++j) diag[size_t(j)] = swept[size_t(packed_index(j, j))];
    for (int32_t j = 0; j < p; ++j)
        dep.pivot[size_t(j)] = fx::sweep_record_dependency(
            swept.data(), j, p, pivots.data(), work.data(),
            std::max(std::fabs(diag[size_t(j)]) * kDependencyTolerance,
                     fx::aliased_residual_bound(swept.data(), j, pivots.data(), diag.data(), p)),
            &dep);
    // The effects with constructed variables settle containment they cannot
    // read off their variables on the columns' crossproducts.
    fx::EffectTestRecords test_records;
    const bool attached = fx::attach_effect_test_records(m, xpx, p, test_records) == 0;
    fx::ContainmentCache cache(m, attached ? &test_records : nullptr);
    std::vector<std::optional<fx::CoefRows>> rows(static_cast<size_t>(E));
    if (type == 1) {
        // Sequential hypotheses: sweeping X'X column by column, each column
        // whose remaining diagonal holds up gives one row, the rest of its
        // row from the column on over that diagonal.
        std::vector<double> seq(xpx, xpx + size_t(p) * size_t(p + 1) / 2);
        std::vector<char> mask(static_cast<size_t>(p), numeric::kPivotUnswept);
        for (int32_t e = 0; e < E; ++e) {
            const fx::EffectEntry& en = m.effects[size_t(e)];
            std::vector<double> l;
            int32_t k = 0;
            for (int32_t c = 0; c < en.combination_count; ++c) {
                const int32_t j = en.first_column + c;
                if (j < 0 || j >= p) continue;
                const double d = seq[size_t(packed_index(j, j))];
                if (d > std::fabs(diag[size_t(j)]) * kDependencyTolerance && d > 0) {
                    l.resize(size_t(k + 1) * size_t(p), 0.0);
                    for (int32_t i = j; i < p; ++i) l[size_t(k) * size_t(p) + size_t(i)] = packed_at(seq.data(), j, i) / d;
                    ++k;
                }
                numeric::sweep_kernel(seq.data(), j, p, mask.data(), work.data(),
                                      std::fabs(diag[size_t(j)]) * kDependencyTolerance);
            }
            fx::CoefRows r(nullptr, k, p);
            r.data = std::move(l);
            rows[size_t(e)] = std::move(r);
        }
    } else if (type == 2) {
        fx::HypothesisContext hc;
        hc.md = &m;
        hc.containment = &cache;
        hc.tolerance = zeta;
        // A singular column's row carries its dependency on the earlier
        // pivots, so that the rows of an effect come out estimable.
        hc.matrix = swept;
        for (int32_t j = 1; j < p; ++j)
            if (!dep.pivot[size_t(j)])
                for (int32_t l = 0; l < j; ++l)
                    hc.matrix[size_t(packed_index(j, l))] = dep.D[size_t(l) * size_t(p) + size_t(j)];
        hc.flags = dep.pivot;
        fx::hypothesis_matrices(fx::kHypothesisType2, -1, hc);
        for (int32_t e = 0; e < E; ++e) rows[size_t(e)] = fx::hypothesis_matrices(fx::kHypothesisType2, e, hc);
        fx::hypothesis_matrices(fx::kHypothesisType2, E, hc);
    } else {
        for (int32_t e = 0; e < E; ++e) {
            fx::HypothesisContext hc;
            hc.md = &m;
            hc.containment = &cache;
            hc.tolerance = zeta;
            hc.matrix = dep.D;
            hc.flags = dep.pivot;
            fx::hypothesis_threads_from_options(hc);
            rows[size_t(e)] = fx::hypothesis_matrices(fx::kHypothesisType3, e, hc);
        }
    }
    return rows;
}

// The rows of a hypothesis over a multinomial response's estimates (their
// `positions`), from its rows L over the design columns. Generalized logits:
// each row once per response function, at that function's positions.
// Cumulative links: a row's design columns after the intercept go to the
// slopes; a row with an intercept coefficient is repeated once per
// cut-point, the coefficient on that cut-point.
fx::CoefRows layout_rows(const fx::CoefRows& L, const MultinomialTerms& mt,
                         const std::vector<LayoutPosition>& positions) {
    const int32_t k = mt.category_count, functions = k - 1;
    const int32_t width = int32_t(positions.size());
    std::vector<double> out;
    int32_t rows = 0;
    auto add = [&](const double* x, int32_t level) {
        out.resize(size_t(rows + 1) * size_t(width), 0.0);
        layout_row(x, positions, level, out.data() + size_t(rows++) * size_t(width));
    };
    for (int32_t l = 0; l < L.rows; ++l) {
        const double* x = L.row(l);
        if (!mt.cumulative) {
            for (int32_t f = 0; f < functions; ++f) add(x, f < mt.reference_category ? f : f + 1);
            continue;
        }
        if (std::fabs(x[0]) > kHypothesisTolerance) {
            for (int32_t j = 0; j < functions; ++j) add(x, j);
        } else {
            add(x, -1);
        }
    }
    fx::CoefRows r(nullptr, rows, width);
    r.data = std::move(out);
    return r;
}

const char* const kRoman[] = {"I", "II", "III"};

// One "Coef" table per effect: the coefficients of its Type t L rows over
// the design columns, labelled like the parameter estimates. The first
// effect (the intercept) is left out unless INTERCEPT asks for it or it has
// variables.
// The rows are the positions of the estimates: the design columns, or a
// multinomial response's layout with the response level of each.
void write_coef_tables(PelFitContext* ctx, const PelFitSummary* s, int32_t type,
                       const std::vector<std::optional<fx::CoefRows>>& rows,
                       const std::vector<LayoutPosition>& positions) {
    const fx::ModelDesc& m = *ctx->model;
    PelLabelArea* a = label_area(ctx);
    const int32_t width = std::max(a->effect_width_fixed, 1);
    const double zero = ctx->zero_tolerance > 0 ? ctx->zero_tolerance : 1e-8;
    OutputTableContext* out = ctx->output;
    for (int32_t e = 0; e < int32_t(m.effects.size()); ++e) {
        const fx::EffectEntry& en = m.effects[size_t(e)];
        if (e == 0 && !s->intercept_tests && en.class_vars.empty() && en.cont_vars.empty() &&
            en.construct_refs.empty())
            continue;
        const int32_t k = rows[size_t(e)].has_value() ? rows[size_t(e)]->rows : 0;
        int32_t lmatrix = ++ctx->lmatrix_number;
        std::vector<double> row(static_cast<size_t>(k), 0.0);
        char* effect = text_buffer(ctx, width);
        char* title = text_buffer(ctx, a->name_size);
        const int32_t title_length =
            format_message(title, a->name_size, 466, kRoman[type - 1], int32_t(en.name.size()), en.name.c_str());
        tbl_new_table(out, title, title_length, "Coef", 0);
        tbl_add_int_column(out, &lmatrix, 467, "LMatrix");
        tbl_add_text_column(out, width, effect, 236, "Effect");
        ResponseLevelColumn level(ctx);
        level.add(out);
        add_level_columns(ctx, a);
        end_coef_columns(out, row);
        LabelCursor cursor{};
        int32_t labelled = -1, length = 0;
        for (size_t i = 0; i < positions.size(); ++i) {
            while (labelled < positions[i].column) length = next_by_level_values(ctx, ++labelled, &cursor);
            put_text(effect, width, a->name_buffer, length);
            level.put(positions[i].level);
            for (int32_t r = 0; r < k; ++r) {
                const double x = rows[size_t(e)]->row(r)[i];
                row[size_t(r)] = not_a_number(x) ? x : std::fabs(x) < zero ? 0.0 : x;
            }
            tbl_emit_row(out);
        }
        tbl_close_table(out);
        release_block(effect);
        release_block(title);
    }
}

}  // namespace

void write_coef_tests_tables(PelFitContext* ctx, int32_t code, int32_t) {
    const PelFitSummary* s = ctx->fit_summary;
    const bool coef = code >= 21 && code <= 23;
    if (!coef && (code < 18 || code > 20)) return;
    if (s == nullptr) return;
    if (!coef && (s->solution == nullptr || s->covb == nullptr)) return;
    const int32_t type = coef ? code - 20 : code - 17;
    const fx::ModelDesc& m = *ctx->model;
    PelLabelArea* a = label_area(ctx);
    if (a->effect_width_all == 0) label_column_widths(ctx);
    const int32_t design = a->design_columns;
    const int32_t E = int32_t(m.effects.size());
    if (design == 0 || E == 0) return;
    // A multinomial response's estimates are laid out by response function:
    // its hypotheses come from the design's own cross-products and are
    // spread over that layout.
    const MultinomialTerms* mt = ctx->dist == kDistMultinomial ? multinomial_terms(ctx->dist_set) : nullptr;
    if (ctx->dist == kDistMultinomial && mt == nullptr) return;
    const double* xpx = mt != nullptr ? design_cross_products(ctx) : s->xpx;
    if (xpx == nullptr) return;
    std::vector<std::optional<fx::CoefRows>> rows = type_hypotheses(m, xpx, design, type, hypothesis_tolerance(ctx));
    std::vector<LayoutPosition> positions = multinomial_positions(ctx, design);
    if (mt != nullptr) {
        if (positions.empty()) return;
        for (std::optional<fx::CoefRows>& L : rows)
            if (L.has_value()) L = layout_rows(*L, *mt, positions);
    } else {
        for (int32_t c = 0; c < design; ++c) positions.push_back({c, -1});
    }
    const int32_t p = int32_t(positions.size());
    if (coef) {
        write_coef_tables(ctx, s, type, rows, positions);
        return;
    }

    // The solution and covariance over every design column.
    std::vector<double> b(static_cast<size_t>(p), 0.0), V(size_t(p) * size_t(p), 0.0);
    std::vector<int32_t> at(static_cast<size_t>(p), -1);
    for (int32_t j = 0, next = 0; j < p; ++j) {
        const bool estimable = s->pivots == nullptr || s->pivots[j] == '1';
        if (estimable || !s->compressed) at[size_t(j)] = next++;
    }
    for (int32_t i = 0; i < p; ++i) {
        if (at[size_t(i)] < 0 || (s->pivots != nullptr && s->pivots[i] != '1')) continue;
        b[size_t(i)] = s->solution[at[size_t(i)]];
        for (int32_t j = 0; j < p; ++j)
            if (at[size_t(j)] >= 0 && (s->pivots == nullptr || s->pivots[j] == '1'))
                V[size_t(i) * size_t(p) + size_t(j)] = packed_at(s->covb, at[size_t(i)], at[size_t(j)]);
    }

    const int32_t width = std::max(a->effect_width_fixed, 1);
    char* effect = text_buffer(ctx, width);
    char* title = text_buffer(ctx, a->name_size);
    const int32_t title_length = format_message(title, a->name_size, 481, kRoman[type - 1]);
    double num_df = 0, den_df = 0, chisq = 0, f = 0, p_chisq = 0, p_f = 0;
    OutputTableContext* out = ctx->output;
    const std::string name = "Tests" + std::to_string(type);
    tbl_new_table(out, title, title_length, name.c_str(), 0);
    tbl_add_text_column(out, width, effect, 236, "Effect");
    // One mapping of the df headers for every table of tests: 482 the
    // numerator, 483 the denominator.
    tbl_add_num_column(out, &num_df, 482, "NumDF");
    tbl_add_num_column(out, &den_df, 483, "DenDF");
    if (s->chisq) tbl_add_num_column(out, &chisq, 484, "ChiSq");
    tbl_add_num_column(out, &f, 485, "FValue");
    if (s->chisq) tbl_add_num_column(out, &p_chisq, 486, "ProbChiSq");
    tbl_add_num_column(out, &p_f, 487, "ProbF");
    tbl_set_int_attr(out, "printeffect", 1);
    tbl_end_columns(out);
    tbl_bind_template(out, type == 1 ? "Vell.Peltrax.Tests1" : type == 2 ? "Vell.Peltrax.Tests2" : "Vell.Peltrax.Tests3");
    const double missing = special_missing(kMissingOrdinary);
    for (int32_t e = 0; e < E; ++e) {
        const fx::EffectEntry& en = m.effects[size_t(e)];
        if (plain_intercept(en) && !s->intercept_tests) continue;
        put_text(effect, width, en.name.data(), int32_t(en.name.size()));
        num_df = den_df = chisq = f = p_chisq = p_f = missing;
        const std::optional<fx::CoefRows>& L = rows[size_t(e)];
        double effect_df = s->effect_df != nullptr ? s->effect_df[e] : missing;
        if (L.has_value() && L->rows > 0) {
            // DDFM=SATTERTHWAITE: the effect's own df, unless DDF= gives it.
            const bool given = ctx->obs.effect_df != nullptr && !not_a_number(ctx->obs.effect_df[e]);
            double own = 0, scale = 1;
            std::vector<double> adjusted;
            if (!given && mt == nullptr && p == ctx->fixed_column_count &&
                pl_fixed_rows_satterthwaite(ctx, L->data.data(), L->rows, &own))
                effect_df = own;
            // DDFM=KENWARDROGER: the test reads the adjusted covariance, takes
            // its df and scales its F.
            std::vector<double> kv;
            if (!given && mt == nullptr && p == ctx->fixed_column_count &&
                pl_fixed_rows_kenward_roger(ctx, L->data.data(), L->rows, &own, &scale, &adjusted)) {
                effect_df = own;
                kv.assign(size_t(p) * size_t(p), 0.0);
                for (int32_t i = 0; i < p; ++i)
                    for (int32_t j = 0; j < p; ++j) kv[size_t(i) * size_t(p) + size_t(j)] = packed_at(adjusted.data(), i, j);
            }
            const WaldTest w = wald(*L, b, kv.empty() ? V : kv, p);
            num_df = w.num_df;
            if (w.num_df > 0) {
                chisq = w.chisq;
                f = w.chisq / w.num_df * scale;
                p_chisq = numeric::chisq_upper_prob(chisq, num_df);
                if (!not_a_number(effect_df)) {
                    // No F probability at 0 denominator df.
                    den_df = effect_df;
                    p_f = den_df > 0 ? numeric::f_upper_prob(f, num_df, den_df) : missing;
                    if (p_f < 0) p_f = missing;
                } else {
                    // Without a finite denominator df the F test is the chi-square test.
                    den_df = special_missing(kMissingPlusInfinity);
                    p_f = p_chisq;
                }
            }
        } else {
            num_df = 0;
        }
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    release_block(effect);
    release_block(title);
}

namespace {

// A MODEL statement that names no effect (the intercept alone, or nothing
// with NOINT) asks for no tests and no coefficients: a table would have no
// row, or only the intercept's.
bool names_effects(const fx::ModelDesc& m) {
    return std::any_of(m.effects.begin(), m.effects.end(),
                       [](const fx::EffectEntry& e) { return !plain_intercept(e); });
}

void tests_and_odds_ratios(PelFitContext* ctx) {
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr) return;
    const uint8_t wanted = ctx->model == nullptr || !names_effects(*ctx->model) ? 0
                           : s->tests_wanted != 0                              ? s->tests_wanted
                                                                               : 4;
    const uint8_t coef_wanted = wanted != 0 ? s->coef_wanted : 0;
    // Each type's coefficients before its tests.
    for (int32_t t = 0; t < 3; ++t) {
        if (coef_wanted & (1u << t)) write_coef_tests_tables(ctx, 21 + t, 0);
        if (wanted & (1u << t)) write_coef_tests_tables(ctx, 18 + t, 0);
    }
    odds_ratio_estimates(ctx);
}

}  // namespace

bool pl_effect_own_df(PelFitContext* ctx, int32_t effect, double* df) {
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || s->xpx == nullptr || ctx->model == nullptr || ctx->dist == kDistMultinomial) return false;
    const fx::ModelDesc& m = *ctx->model;
    const int32_t E = int32_t(m.effects.size());
    if (effect < 0 || effect >= E) return false;
    // DDF= gives the effect's df.
    if (ctx->obs.effect_df != nullptr && !not_a_number(ctx->obs.effect_df[effect])) return false;
    PelLabelArea* a = label_area(ctx);
    if (a->effect_width_all == 0) label_column_widths(ctx);
    const int32_t p = a->design_columns;
    if (p <= 0 || p != ctx->fixed_column_count) return false;
    const std::vector<std::optional<fx::CoefRows>> rows = type_hypotheses(m, s->xpx, p, 3, hypothesis_tolerance(ctx));
    const std::optional<fx::CoefRows>& L = rows[size_t(effect)];
    if (!L.has_value() || L->rows <= 0) return false;
    double own = 0, scale = 1;
    std::vector<double> adjusted;
    if (pl_fixed_rows_satterthwaite(ctx, L->data.data(), L->rows, &own) ||
        pl_fixed_rows_kenward_roger(ctx, L->data.data(), L->rows, &own, &scale, &adjusted)) {
        *df = own;
        return true;
    }
    return false;
}

void postfit_inference(PelFitContext* ctx) {
    item_store_postfit(ctx);
    print_result_tables(ctx, kTableParameterEstimates);
    tests_and_odds_ratios(ctx);
}

int32_t postfit_tables(PelFitContext* ctx) {
    item_store_postfit(ctx);
    // The fit driver has written the estimates already when SOLUTION asked.
    if (ctx->print_requests == nullptr || !ctx->print_requests->solution)
        print_result_tables(ctx, kTableParameterEstimates);
    tests_and_odds_ratios(ctx);
    return 0;
}

}  // namespace ovr::peltrax
