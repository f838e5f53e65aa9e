// Tests of the fixed effects; see kor_fixed_tests.h.
#include "korvel/inference/kor_fixed_tests.h"

#include "korvel/inference/kor_coef_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/service_stubs.h"
#include "common/numeric/sweep_packed.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_lcomb.h"
#include "korvel/estimation/kor_linear.h"
#include "korvel/estimation/kor_mme_route.h"
#include "korvel/estimation/kor_sparse_route.h"
#include "korvel/inference/kor_ddf_methods.h"
#include "korvel/inference/kor_inference.h"
#include "korvel/inference/kor_inference_storage.h"
#include "korvel/inference/kor_stat_columns.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_statement_options.h"
#include "korvel/records/kor_table_writer.h"

namespace fx = ovr::effects;
using kor_linear::pk;

namespace {

// MODEL options the tests read.
constexpr int kModelFlagChisq = 19;
constexpr int kModelFlagIntercept = 20;
constexpr int kModelFlagLComponents = 39;
constexpr int kModelDdf = 11;

// Catalogue 337: labels and headers.
constexpr int32_t kMsgEffect = 246;
constexpr int32_t kMsgDenDf = 256;
constexpr int32_t kMsgTestsLabel = 360;
constexpr int32_t kMsgHlmLabel = 359;
constexpr int32_t kMsgHlpsLabel = 358;
constexpr int32_t kMsgCoefTitleType1 = 371;  // 372, 373 for Types 2 and 3
constexpr int32_t kMsgLComponentsLabel = 361;
constexpr int32_t kMsgNumDf = 362;
constexpr int32_t kMsgChiSq = 363;
constexpr int32_t kMsgFValue = 364;
constexpr int32_t kMsgProbChiSq = 365;
constexpr int32_t kMsgProbF = 367;
constexpr int32_t kMsgOrdC = 366;
constexpr int32_t kMsgOrdF = 368;
constexpr int32_t kMsgEstimate = 228;
constexpr int32_t kMsgStdErr = 229;
constexpr int32_t kMsgLIndex = 238;
constexpr int32_t kMsgTValue = 257;
constexpr int32_t kMsgProbt = 258;
constexpr int32_t kMsgDf = 262;
constexpr int32_t kMsgTestType = 587;

// Stands in when the fit context holds no positive singular_tol.
constexpr double kDefaultTolerance = 1.110223024625157e-12;
// Used for the Type 2 and Type 3 hypothesis matrices whatever singular_tol says; the Type 1
// reduction and the sweep take tolerance_of instead.
constexpr double kHypothesisTolerance = 1e-8;

double tolerance_of(const KorFitContext* ctx) {
    return ctx->singular_tol > 0 ? ctx->singular_tol : kDefaultTolerance;
}

// Effect 0 is tested only with INTERCEPT or when it is a real effect.
bool tested(const KorFixedTests& t, int32_t k) {
    if (k != 0 || t.intercept_tested) return true;
    // An effect 0 with neither class nor continuous variables is the plain intercept, so without
    // INTERCEPT it is left out of the tables.
    const fx::EffectEntry& e = t.fixed_model.effects[0];
    return !e.class_vars.empty() || !e.cont_vars.empty();
}

// The buffer is rewritten in place and never resized, because the table columns hold its address.
// At most size - 1 characters are copied, so the last one stays blank; the buffer must not be
// empty, or size - 1 would wrap around.
void fill_text(std::vector<char>& buf, const std::string& s) {
    std::fill(buf.begin(), buf.end(), ' ');
    std::memcpy(buf.data(), s.data(), std::min(s.size(), buf.size() - 1));
}

}  // namespace

// A switch is on when either the MODEL flag or the fit context asks for it, and the merged value
// is written back so that record and context agree afterwards. kor_tests_build calls this before
// it reads anything from the record.
void kor_tests_read_options(KorFitContext* ctx, KorFixedTests* t) {
    const KorSetupState* st = ctx->setup;
    const ovr::abi::StatementNode* model = st ? st->model_node : nullptr;
    t->intercept_tested = kor_flag(model, kModelFlagIntercept);
    t->chisq = kor_flag(model, kModelFlagChisq) || ctx->model_chisq;
    t->lcomponents = kor_flag(model, kModelFlagLComponents) || ctx->print_lcomponents;
    ctx->model_chisq = t->chisq;
    ctx->print_lcomponents = t->lcomponents;
    const ovr::abi::OptionSlot* ddf = kor_option(model, kModelDdf);
    if (ddf && ddf->list && ddf->value.count > 0) {
        // The context borrows the option's own array of doubles rather than copying it, so the
        // statement node has to outlive every use of ddf_values.
        ctx->ddf_count = ddf->value.count;
        ctx->ddf_values = static_cast<double*>(ddf->list);
    }
}

// Tries the cheapest source first: the block stored for the same parameters, the sparse equations,
// the whole group's equations, and last a sum over the subjects. The result is a packed lower
// triangle stored by rows, zeroed here because the subject loop adds to it. After a return of 1 it
// may hold a partial sum and must not be used.
int32_t kor_tests_xvx(KorFitContext* ctx, std::vector<double>* xvx) {
    KorEstimationState* s = ctx->estimation;
    const int32_t p = s->fixed_count;
    xvx->assign(size_t(kor_linear::packed_size(p)), 0.0);
    if (kor_stored_fixed_information(ctx, xvx->data())) return 0;
    // The sparse road holds the whole group in its equations: no rows to load.
    if (s->sparse_route != nullptr) return kor_sparse_fixed_information(s, xvx->data());
    // G is formed once, ahead of both the group route and the subject loop, and is skipped when
    // there are no random columns per subject.
    if (s->subject_random_count > 0) s->entries.build_g(s, s->g_matrix);
    // One subject through its equations: from the set-up's cross-products.
    if (ctx->influence_deletion == nullptr && kor_mme_group_fixed_information(s, xvx->data()) != 0) return 0;
    for (int32_t i = 0; i < s->subject_count; ++i) {
        // The loader is handed nothing but the state, so the index must be set before
        // load_subject_rows.
        s->subject_index = i;
        if (s->entries.load_subject_rows(s) != 0) return 1;
        const int32_t n = s->rows.n;
        // A subject without rows adds nothing to the sum, so there is no V_i to factor.
        if (n == 0) continue;
        // Nonzero here means that the subject's share is already in xvx, the opposite sense to the
        // calls around it, where nonzero is a failure. Falling through after a success would count
        // the subject twice.
        if (kor_mme_fixed_information(s, xvx->data()) != 0) continue;
        if (kor_factor_subject_v(s) != 0) return 1;
        // The whitening overwrites its input, so it works on a copy and s->rows.x keeps the loaded
        // rows. The product n * p is widened to 64 bits before it is used as an offset.
        double* b = s->whitened_x;
        std::copy(s->rows.x, s->rows.x + int64_t(n) * p, b);
        // With V_i = LL', this turns X_i into B = L^-1 X_i, so B'B is X_i'V_i^-1 X_i and no
        // inverse of V_i is needed. It reads the factor left in v_matrix, hence the order of the
        // two calls.
        kor_linear::forward_solve_columns(s->v_matrix, n, b, p);
        for (int32_t r = 0; r < n; ++r) {
            const double* row = b + int64_t(r) * p;
            // Adds the outer product of one whitened row to the lower triangle. A row (1, 2, 0)
            // adds 1 at (0,0), 2 at (1,0) and 4 at (1,1); its zero entry is skipped since it could
            // add nothing.
            for (int32_t a = 0; a < p; ++a) {
                if (row[a] == 0) continue;
                double* dst = xvx->data() + pk(a, 0);
                for (int32_t c = 0; c <= a; ++c) dst[c] += row[a] * row[c];
            }
        }
    }
    return 0;
}

// Eliminates forward, without pivoting, in column order, so each effect is adjusted for the ones
// before it and the order of effects in the model matters. For the packed matrix {4, 2, 5}, the
// first reduced row is (1, 0.5), the second diagonal becomes 5 - 0.5 * 2 = 4 and the second row is
// (0, 1).
void kor_type1_rows(const fx::ModelDesc& md, const double* a, int32_t p, double tolerance,
                    std::vector<fx::CoefRows>* rows) {
    std::vector<double> m(a, a + kor_linear::packed_size(p));
    std::vector<double> d0(static_cast<size_t>(p));
    // The first diagonals are kept because the elimination overwrites them, and each pivot is
    // judged against its own starting size.
    for (int32_t j = 0; j < p; ++j) d0[size_t(j)] = m[size_t(pk(j, j))];
    // Row j of the reduced matrix over its pivot, for every pivot taken.
    std::vector<std::vector<double>> reduced(static_cast<size_t>(p));
    for (int32_t j = 0; j < p; ++j) {
        const double piv = m[size_t(pk(j, j))];
        // Written as negated comparisons so that a NaN pivot is refused too. With a first diagonal
        // of 100 and the default tolerance, a pivot has to exceed about 1.1e-10.
        if (!(piv > tolerance * std::fabs(d0[size_t(j)])) || !(piv > 0)) {
            for (int32_t i = 0; i < p; ++i) m[size_t(pk(i, j))] = 0;
            // The reduced row of a refused column stays empty, and that emptiness is what the
            // counting below reads as "no row".
            continue;
        }
        std::vector<double>& r = reduced[size_t(j)];
        r.assign(size_t(p), 0.0);
        // Here the column index is the larger one, while the elimination below puts the larger
        // index first; pk has to map both orders to the same packed entry.
        for (int32_t c = j; c < p; ++c) r[size_t(c)] = m[size_t(pk(j, c))] / piv;
        for (int32_t i = j + 1; i < p; ++i) {
            const double f = m[size_t(pk(i, j))] / piv;
            if (f == 0) continue;
            // Only the lower triangle of the remaining columns is updated. Column j itself is read
            // but not changed, so every i sees the same multipliers.
            for (int32_t c = i; c < p; ++c) m[size_t(pk(c, i))] -= f * m[size_t(pk(c, j))];
        }
    }
    const int32_t E = int32_t(md.effects.size());
    rows->assign(size_t(E), fx::CoefRows{});
    for (int32_t e = 0; e < E; ++e) {
        const fx::EffectEntry& ef = md.effects[size_t(e)];
        // The rows are counted first because CoefRows takes its size when it is constructed. An
        // effect whose columns were all refused gets an object with zero rows, so the result still
        // has one entry per effect.
        int32_t count = 0;
        for (int32_t c = ef.first_column; c < ef.first_column + ef.combination_count; ++c)
            count += !reduced[size_t(c)].empty();
        fx::CoefRows out(&md, count, p);
        int32_t at = 0;
        for (int32_t c = ef.first_column; c < ef.first_column + ef.combination_count; ++c)
            if (!reduced[size_t(c)].empty())
                std::copy(reduced[size_t(c)].begin(), reduced[size_t(c)].end(), out.row(at++));
        (*rows)[size_t(e)] = std::move(out);
    }
}

// Has to run before kor_tests_tables, which reads the ranks, rows and flags left here. Each built
// type writes its row counts into rank in the order 1, 2, 3, so a later type overwrites an earlier
// one.
int32_t kor_tests_build(KorFitContext* ctx, KorFixedTests* t) {
    KorEstimationState* s = ctx->estimation;
    KorSetupState* st = ctx->setup;
    if (!s || !st || !s->fit_done) return 1;
    kor_tests_read_options(ctx, t);
    const int32_t p = s->fixed_count, E = st->fixed_effect_count;
    t->p = p;
    t->effect_count = E;
    const bool no_tests = ctx->no_tests || E == 0;
    t->wanted[0] = !no_tests && ctx->htype1;
    t->wanted[1] = !no_tests && ctx->htype2;
    t->wanted[2] = !no_tests && ctx->htype3;
    t->coefs[0] = ctx->e1;
    t->coefs[1] = ctx->e2;
    t->coefs[2] = ctx->e3;
    // The MODEL effects alone: the combined model also holds the RANDOM and
    // REPEATED effects after them.
    t->fixed_model = st->model;
    t->fixed_model.effects.resize(size_t(E));
    t->fixed_model.column_count = p;
    t->rank.assign(size_t(E), 0.0);
    for (auto& h : t->has_rows) h.assign(size_t(E), 0);
    // Without columns the ranks stay 0 and no effect has rows, so the table step finds nothing to
    // print.
    if (p == 0) return 0;
    if (kor_tests_xvx(ctx, &t->xvx) != 0) return 1;
    const double tol = tolerance_of(ctx);

    // Takes the type as 1 to 3 and shifts it to the array index. A type is built for its
    // coefficients alone as well, which is how E1 to E3 work under NOTEST.
    auto want = [&](int type) { return t->wanted[type - 1] || t->coefs[type - 1]; };
    if (want(1)) {
        kor_type1_rows(t->fixed_model, t->xvx.data(), p, tol, &t->rows[0]);
        for (int32_t k = 0; k < E; ++k) {
            t->rank[size_t(k)] = t->rows[0][size_t(k)].rows;
            t->has_rows[0][size_t(k)] = 1;
        }
    }

    // The sweep of every pivot with its dependencies.
    t->swept = t->xvx;
    // The dependency record points at fixed_model inside the same KorFixedTests, so copying or
    // moving the record would leave md pointing at the old object.
    fx::DependencyRecord& dep = t->dependency;
    dep.md = &t->fixed_model;
    dep.n = p;
    dep.D.assign(size_t(p) * p, 0.0);
    dep.pivot.assign(size_t(p), 0);
    t->pivot_text.assign(size_t(p), ovr::numeric::kPivotUnswept);
    std::vector<double> diag(static_cast<size_t>(p)), work(static_cast<size_t>(p));
    // The diagonals are saved before the first sweep, since every sweep changes the ones still to
    // come.
    for (int32_t j = 0; j < p; ++j) diag[size_t(j)] = t->swept[size_t(pk(j, j))];
    // A column the sweep of X'X found dependent is refused here too, its
    // dependency on the earlier columns still recorded.
    const char* x_pivots = s->x_pivots;
    for (int32_t j = 0; j < p; ++j) {
        double tol_j = std::fabs(diag[size_t(j)]) * tol;
        // The raised tolerance is twice the current diagonal, which that diagonal cannot reach: a
        // value of 0.5 meets a limit of at least 1.0. The sweep routine is still called, so that
        // it can record the dependency.
        if (x_pivots != nullptr && x_pivots[j] != '1')
            tol_j = std::max(tol_j, 2.0 * std::fabs(t->swept[size_t(pk(j, j))]));
        dep.pivot[size_t(j)] = fx::sweep_record_dependency(t->swept.data(), j, p, t->pivot_text.data(),
                                                           work.data(), tol_j, &dep);
    }
    const bool any_type = want(1) || want(2) || want(3);
    // When neither tests nor coefficients are wanted, the rank of an effect is its number of
    // accepted pivots: three columns with one refused give 2. The sweep above is therefore needed
    // even in this case.
    if (!any_type) {
        for (int32_t k = 0; k < E; ++k) {
            const fx::EffectEntry& ef = t->fixed_model.effects[size_t(k)];
            double r = 0;
            for (int32_t c = ef.first_column; c < ef.first_column + ef.combination_count; ++c)
                r += dep.pivot[size_t(c)] != 0;
            t->rank[size_t(k)] = r;
        }
        return 0;
    }
    // One containment cache serves all effects of both Type 2 and Type 3.
    fx::ContainmentCache cache(t->fixed_model);
    if (want(2)) {
        // Type 2 shares one context across the effects and works from the swept matrix. The calls
        // with index -1 and index E bracket the per-effect calls on that same context, so keep all
        // three in this order.
        fx::HypothesisContext hc;
        hc.md = &t->fixed_model;
        hc.containment = &cache;
        hc.tolerance = kHypothesisTolerance;
        hc.matrix = t->swept;
        hc.flags = dep.pivot;
        fx::hypothesis_matrices(fx::kHypothesisType2, -1, hc);
        t->rows[1].assign(size_t(E), fx::CoefRows{});
        for (int32_t k = 0; k < E; ++k) {
            // An untested intercept gets rank 1 but no Type 2 rows; has_rows stays 0 and the table
            // loops pass over it.
            if (k == 0 && !t->intercept_tested && !t->fixed_model.no_intercept()) {
                t->rank[0] = 1;
                continue;
            }
            // An empty result leaves has_rows at 0 and the rank as an earlier type set it.
            if (auto rows = fx::hypothesis_matrices(fx::kHypothesisType2, k, hc)) {
                t->rows[1][size_t(k)] = std::move(*rows);
                t->has_rows[1][size_t(k)] = 1;
                t->rank[size_t(k)] = t->rows[1][size_t(k)].rows;
            }
        }
        fx::hypothesis_matrices(fx::kHypothesisType2, E, hc);
    }
    if (want(3)) {
        t->rows[2].assign(size_t(E), fx::CoefRows{});
        for (int32_t k = 0; k < E; ++k) {
            // Unlike Type 2, each effect starts from a fresh context, and the matrix is the
            // recorded dependencies D rather than the swept X'V^-1X.
            fx::HypothesisContext hc;
            hc.md = &t->fixed_model;
            hc.containment = &cache;
            hc.tolerance = kHypothesisTolerance;
            hc.matrix = dep.D;
            hc.flags = dep.pivot;
            fx::hypothesis_threads_from_options(hc);
            if (auto rows = fx::hypothesis_matrices(fx::kHypothesisType3, k, hc)) {
                t->rows[2][size_t(k)] = std::move(*rows);
                t->has_rows[2][size_t(k)] = 1;
                t->rank[size_t(k)] = t->rows[2][size_t(k)].rows;
            }
        }
    }
    return 0;
}

namespace {

// The tests tables: "Tests", and the Hotelling-Lawley forms "HLM" (McKeon)
// and "HLPS" (Pillai-Samson).
constexpr int kVariantTests = 0, kVariantMcKeon = 1, kVariantPillaiSamson = 2;
// Indexed by the variant constants, as is kVariantLabels, so the three lists must keep the same
// order. The name forms both the table name and the template path: variant 1 with Type 3 gives
// "HLM3" and "Vell.Korvel.HLM3".
constexpr const char* kVariantNames[] = {"Tests", "HLM", "HLPS"};
constexpr int32_t kVariantLabels[] = {kMsgTestsLabel, kMsgHlmLabel, kMsgHlpsLabel};

// The cells of one tests row, shared by the open tests tables.
struct TestCells {
    // The columns are defined with the addresses of these members and a row is emitted without
    // passing values. The object must therefore stay in place while the tables are open, and set
    // must run before each emit.
    double numdf = 0, dendf = 0, chisq = 0, f = 0, pchisq = 0, pf = 0, ordc = 0, ordf = 0;
    double anova[5] = {};  // numerator and denominator df, F, p, p with infinite DenDF
    void set(int32_t rows, const KorLComb& r) {
        numdf = rows;
        dendf = r.ddf;
        chisq = r.chisq;
        f = r.t_or_f;
        pchisq = r.chisq_p;
        pf = r.p_value;
        ordc = r.chisq_ordinate;
        ordf = r.t_ordinate;
        kor_fill_anova_columns(anova, r);
    }
};

// ORD adds the densities of the statistics at their values, ANOVAF the
// ANOVA-type test (the "Tests" tables only).
KorTable define_tests_table(KorTableWriter* w, int type, int variant, int32_t width, char* name, bool chisq,
                            const KorLComb& r, TestCells* c) {
    char label[64];
    std::memset(label, ' ', sizeof label);
    // The length is clamped to 0 to 50, so the terminator lands inside the 64 characters even if
    // the message call returns a negative or larger number.
    const int32_t n =
        std::clamp(hostFormatMessage(label, 50, kCatalogueKorvel, kVariantLabels[variant], type), 0, 50);
    label[n] = '\0';
    char table_name[16];
    std::snprintf(table_name, sizeof table_name, "%s%d", kVariantNames[variant], type);
    // The table record is copied out by value, which lets the caller hold up to three open tables
    // of one type side by side.
    KorTable tb = *kor_tbl_new_table(w, label, 0, table_name);
    kor_tbl_add_text_column(w, &tb, width, name, kMsgEffect, "Effect");
    kor_tbl_add_num_column(w, &tb, &c->numdf, kMsgNumDf, "NumDF");
    kor_tbl_add_num_column(w, &tb, &c->dendf, kMsgDenDf, "DenDF");
    if (chisq) kor_tbl_add_num_column(w, &tb, &c->chisq, kMsgChiSq, "ChiSq");
    kor_tbl_add_num_column(w, &tb, &c->f, kMsgFValue, "FValue");
    if (chisq) kor_tbl_add_num_column(w, &tb, &c->pchisq, kMsgProbChiSq, "ProbChiSq");
    if (chisq && r.ordinates_wanted) kor_tbl_add_num_column(w, &tb, &c->ordc, kMsgOrdC, "OrdC");
    kor_tbl_add_num_column(w, &tb, &c->pf, kMsgProbF, "ProbF");
    if (r.ordinates_wanted) kor_tbl_add_num_column(w, &tb, &c->ordf, kMsgOrdF, "OrdF");
    if (r.anova_wanted && variant == kVariantTests) {
        kor_add_anova_columns(w, &tb, c->anova);
    }
    kor_tbl_end_columns(w, &tb);
    return tb;
}

// Rows are emitted before the template is bound.
void bind_tests_table(KorTableWriter* w, KorTable* tb, int type, int variant) {
    char path[40];
    std::snprintf(path, sizeof path, "Vell.Korvel.%s%d", kVariantNames[variant], type);
    kor_tbl_bind_template(w, tb, path);
    kor_tbl_close_table(w, tb);
}

}  // namespace

int32_t kor_tests_tables(KorFitContext* ctx, KorFixedTests* t) {
    KorTableWriter* w = ctx->table_writer;
    KorSetupState* st = ctx->setup;
    const int32_t E = t->effect_count, p = t->p;
    if (!st || !ctx->estimation) return 0;
    // Computed ahead of the early returns, so the denominator df are in the record even when
    // nothing is printed.
    t->dendf = kor_effect_ddf(ctx, t->rank, t->intercept_tested, &t->between_df, &t->within_df);
    // The second case is a model whose single column is an intercept that is not tested.
    if (p == 0 || (p == 1 && !t->fixed_model.no_intercept() && !t->intercept_tested)) return 0;
    if (!w || !w->manager) return 0;
    // E1, E2, E3: the coefficients of each tested effect's hypothesis rows,
    // type by type, also without the tests (NOTEST).
    int32_t coef_tables = 0;
    for (int32_t k = 0; k < E; ++k) {
        if (!tested(*t, k)) continue;
        for (int type = 1; type <= 3; ++type) {
            if (!t->coefs[type - 1] || !t->has_rows[type - 1][size_t(k)]) continue;
            const fx::CoefRows& L = t->rows[type - 1][size_t(k)];
            if (L.rows == 0 || L.columns != p) continue;
            kor_coef_table(ctx, kMsgCoefTitleType1 + type - 1, t->fixed_model.effects[size_t(k)].name, L.rows,
                           L.data, nullptr, &coef_tables);
        }
    }
    // Coefficient tables may have been written by now; what follows needs at least one requested
    // test.
    if (!(t->wanted[0] || t->wanted[1] || t->wanted[2])) return 0;

    KorLComb r;
    kor_init_lcomb(ctx, &r);
    r.chisq_wanted = t->chisq;
    // Declared outside the branch because r keeps a pointer into it for every statistic computed
    // below.
    KorCovDerivatives derivs;
    if (r.df_method != 0) {
        kor_fixed_cov_derivatives(ctx, &derivs);
        r.derivs = derivs.pointers.empty() ? nullptr : derivs.pointers.data();
    }
    // Starts at the length of the header "Effect" and grows to the longest effect name. The name
    // buffer gets one more character, so fill_text never cuts a name.
    int32_t width = 6;
    for (int32_t k = 0; k < E; ++k)
        width = std::max<int32_t>(width, int32_t(t->fixed_model.effects[size_t(k)].name.size()));
    std::vector<char> name(static_cast<size_t>(width) + 1, ' ');
    // Sized for the largest hypothesis, one of p rows: p estimates and a packed triangle, 6 values
    // for p = 3.
    std::vector<double> estimates(static_cast<size_t>(p)), lcl(size_t(p) * (p + 1) / 2);
    r.estimates = estimates.data();
    r.lcl = lcl.data();
    TestCells cells;
    // The multivariate (Hotelling-Lawley) rows of the within-subject effects,
    // with the order of the unstructured R block as their dimension.
    const bool multivariate = ctx->hlm_requested || ctx->hlps_requested;
    std::vector<uint8_t> within;
    if (multivariate) {
        std::vector<double> count;
        double seen = 0;
        // If the counts cannot be had, the empty vector makes the check in the row loop skip the
        // multivariate rows.
        if (kor_betwithin_counts(ctx, &within, &count, &seen) != 0) within.clear();
    }
    const int32_t dimension =
        multivariate && ctx->n_cov_structures > 0 ? ctx->cov_structures[ctx->n_cov_structures - 1].order : 0;
    for (int type = 1; type <= 3; ++type) {
        if (!t->wanted[type - 1]) continue;
        KorTable tests = define_tests_table(w, type, kVariantTests, width, name.data(), t->chisq, r, &cells);
        // A null object marks a table that was not requested; the row loop and the closing code
        // test for it.
        KorTable hlm{}, hlps{};
        if (ctx->hlm_requested) hlm = define_tests_table(w, type, kVariantMcKeon, width, name.data(), false, r, &cells);
        if (ctx->hlps_requested)
            hlps = define_tests_table(w, type, kVariantPillaiSamson, width, name.data(), false, r, &cells);
        for (int32_t k = 0; k < E; ++k) {
            if (!tested(*t, k) || !t->has_rows[type - 1][size_t(k)]) continue;
            const fx::CoefRows& L = t->rows[type - 1][size_t(k)];
            r.rows = L.rows;
            r.single_row = 0;
            r.l = L.data.data();
            r.ndf = L.rows;
            // A negative entry means that the test computes its own df, so it is passed on as 0.
            r.ddf = t->dendf[size_t(k)] < 0 ? 0 : t->dendf[size_t(k)];
            kor_lcomb_statistics(&r);
            // The computed df goes back into the record, where the next type and the LComponents
            // table read it as their starting value.
            if (r.df_method != 0 && L.rows > 0) t->dendf[size_t(k)] = r.ddf;
            fill_text(name, t->fixed_model.effects[size_t(k)].name);
            cells.set(L.rows, r);
            // Must come before the multivariate rows, which overwrite the same cells.
            kor_tbl_emit_row(w, &tests);
            if (size_t(k) >= within.size() || !within[size_t(k)]) continue;
            for (KorTable* tb : {&hlm, &hlps}) {
                if (!tb->object) continue;
                // Works on a copy so that the Hotelling-Lawley settings do not carry over to the
                // next effect's ordinary test. The ANOVA-type test is switched off because these
                // tables have no columns for it.
                KorLComb m = r;
                m.hotelling = 1;
                m.pillai_samson = tb == &hlps;
                m.hl_dimension = dimension;
                m.hl_error_df = t->between_df;
                m.anova_wanted = 0;
                m.f_scale = 0;
                kor_lcomb_statistics(&m);
                cells.set(L.rows, m);
                kor_tbl_emit_row(w, tb);
            }
        }
        bind_tests_table(w, &tests, type, kVariantTests);
        if (hlm.object) bind_tests_table(w, &hlm, type, kVariantMcKeon);
        if (hlps.object) bind_tests_table(w, &hlps, type, kVariantPillaiSamson);
    }

    char label[64];
    if (!t->lcomponents) return 0;
    // Each row of each tested effect as a single t test.
    for (int type = 1; type <= 3; ++type) {
        if (!t->wanted[type - 1]) continue;
        // Each type starts from the df in the record; the changes made row by row stay in this
        // copy.
        std::vector<double> df_copy = t->dendf;
        std::memset(label, ' ', sizeof label);
        const int32_t n =
            std::clamp(hostFormatMessage(label, 50, kCatalogueKorvel, kMsgLComponentsLabel, type), 0, 50);
        label[n] = '\0';
        // These locals are the cells of the table's columns, so they have to live until the table
        // is closed at the end of the loop body.
        double test_type = type, lindex = 0, est = 0, se = 0, df = 0, tv = 0, pt = 0;
        KorTable* tb = kor_tbl_new_table(w, label, 0, "LComponents");
        kor_tbl_add_text_column(w, tb, width, name.data(), kMsgEffect, "Effect");
        kor_tbl_add_num_column(w, tb, &test_type, kMsgTestType, "TestType");
        kor_tbl_add_num_column(w, tb, &lindex, kMsgLIndex, "LIndex");
        kor_tbl_add_num_column(w, tb, &est, kMsgEstimate, "Estimate");
        kor_tbl_add_num_column(w, tb, &se, kMsgStdErr, "StdErr");
        kor_tbl_add_num_column(w, tb, &df, kMsgDf, "DF");
        kor_tbl_add_num_column(w, tb, &tv, kMsgTValue, "tValue");
        kor_tbl_add_num_column(w, tb, &pt, kMsgProbt, "Probt");
        kor_tbl_end_columns(w, tb);
        kor_tbl_bind_template(w, tb, "Vell.Korvel.LComponents");
        // Inherits the estimates, work arrays and df method from r, then narrows them to a single
        // row with one numerator df, no chi-square and sidedness 0.
        KorLComb one = r;
        one.single_row = 1;
        one.rows = 1;
        one.ndf = 1;
        one.chisq_wanted = 0;
        one.sidedness = 0;
        for (int32_t k = 0; k < E; ++k) {
            if (!tested(*t, k) || !t->has_rows[type - 1][size_t(k)]) continue;
            const fx::CoefRows& L = t->rows[type - 1][size_t(k)];
            fill_text(name, t->fixed_model.effects[size_t(k)].name);
            for (int32_t i = 0; i < L.rows; ++i) {
                one.l = L.row(i);
                one.ddf = df_copy[size_t(k)] < 0 ? 0 : df_copy[size_t(k)];
                kor_lcomb_statistics(&one);
                // With a df method, the value computed for one row becomes the input of the next
                // row of the same effect.
                if (one.df_method != 0) df_copy[size_t(k)] = one.ddf;
                // Numbered from 1 within each effect, so the count restarts when the effect
                // changes.
                lindex = i + 1;
                est = one.estimate;
                se = one.stderr_;
                df = one.ddf;
                tv = one.t_or_f;
                pt = one.p_value;
                kor_tbl_emit_row(w, tb);
            }
        }
        kor_tbl_close_table(w, tb);
    }
    return 0;
}
