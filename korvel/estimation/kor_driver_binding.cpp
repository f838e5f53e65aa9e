// The estimation behind the driver's entry table: the estimation record is
// the sub-record `estimation` of the fit context, filled from the context's
// dimensions, covariance structures and rows; the results go back into the
// context's fields (parameters, solution, fit_complete) that the driver and
// inference read.
#include "korvel/estimation/kor_driver_binding.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/find_statements.h"
#include "common/host/host_pool.h"
#include "common/numeric/chol_row.h"
#include "korvel/covariance/kor_cov_data_sets.h"
#include "korvel/covariance/kor_cov_services.h"
#include "korvel/estimation/kor_anova.h"
#include "korvel/estimation/kor_cov_binding.h"
#include "korvel/estimation/kor_covparms.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_mme_route.h"
#include "korvel/estimation/kor_messages.h"
#include "korvel/estimation/kor_parms_search.h"
#include "korvel/estimation/kor_pass_threads.h"
#include "korvel/estimation/kor_sparse_route.h"
#include "korvel/records/kor_entry_table.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_table_writer.h"

namespace {

// What the estimation keeps beside its record: the mapped structures.
struct BindingState {
    KorEstimationState state;
    KorEstStructure* structures;
    int32_t structure_count;
    int32_t residual_added;     // the residual variance is the estimation's own last parameter
    KorTable* iteration_table;  // the open IterHistory table, or null
    // Without covariance structures V = sigma^2 W^-1 is diagonal: the
    // estimation takes every observation of the group as a subject of its own.
    int32_t row_subjects;
    uint8_t refit_notes;  // see KorEstimationState::refit_notes
    KorPassThreads* pass_threads;  // whole passes on threads, or null
    // What the record's passes read when the runner was made: a record
    // rebound since (the influence refits) walks its subjects itself.
    int32_t (*loader)(KorEstimationState* s);
    int32_t (*cholesky)(KorEstimationState* s, double* a, int32_t n, double tol);
    int32_t pass_subjects;
    int32_t pass_observations;
};

KorFitContext* context_of(KorEstimationState* s) { return static_cast<KorFitContext*>(s->driver); }

// The row view of the estimation over the driver's row buffers.
void view_rows(KorEstimationState* s) {
    KorFitContext* ctx = context_of(s);
    s->rows.n = ctx->rows_loaded;
    // A load that left the design rows out gives none (the equations route
    // reads the set-up's cross-products then).
    s->rows.x = ctx->design_rows_loaded ? ctx->x_rows : nullptr;
    s->rows.z = s->subject_random_count > 0 && ctx->design_rows_loaded ? ctx->z_rows : nullptr;
    s->rows.y = ctx->y_rows;
    s->rows.weights = ctx->has_weight ? ctx->obs_weights : nullptr;
    s->rows.modres = ctx->modres_present ? ctx->modres_values : nullptr;
    s->rows.position = nullptr;
    for (int32_t i = 0; i < ctx->n_cov_structures; ++i) {
        const KorCovStructure& c = ctx->cov_structures[i];
        if (c.r_side && !kor_is_residual_variance(ctx, c) && c.obs_position != nullptr) {
            s->rows.position = c.obs_position;
            break;
        }
    }
}

// Observation i of the group's rows, loaded as the driver's one subject.
int32_t load_row_subject(KorEstimationState* s) {
    KorFitContext* ctx = context_of(s);
    const int32_t i = s->subject_index;
    if (i == 0 || ctx->current_subject != 0 || ctx->rows_loaded != s->subject_count) {
        ctx->current_subject = 0;
        if (ctx->entry_points->load_subject_rows(ctx) != 0 || ctx->rows_loaded != s->subject_count) return 1;
    }
    const int32_t p = s->fixed_count;
    s->rows = KorSubjectRows{};
    s->rows.n = 1;
    s->rows.x = ctx->x_rows + static_cast<int64_t>(i) * p;
    s->rows.y = ctx->y_rows + i;
    s->rows.weights = ctx->has_weight ? ctx->obs_weights + i : nullptr;
    s->rows.modres = ctx->modres_present ? ctx->modres_values + i : nullptr;
    return 0;
}

int32_t binding_load(KorEstimationState* s) {
    KorFitContext* ctx = context_of(s);
    if (s->sparse_route != nullptr) {  // the equations hold the whole group
        s->rows = KorSubjectRows{};
        return 0;
    }
    if (reinterpret_cast<BindingState*>(s)->row_subjects) return load_row_subject(s);
    ctx->current_subject = s->subject_index;
    if (ctx->entry_points->load_subject_rows(ctx) != 0) return 1;
    view_rows(s);
    return 0;
}

// The current subject's rows with their design rows (given by the later
// loads too), or without them for this load only.
int32_t binding_rows_design(KorEstimationState* s, int32_t design) {
    KorFitContext* ctx = context_of(s);
    if (design) {
        ctx->design_rows_skipped = 0;
        return binding_load(s);
    }
    // Only the group's own rows: a loader put in place of this one (the
    // deletion refits) has other rows than the set-up's cross-products.
    if (s->entries.load_subject_rows != &binding_load) return 1;
    const uint8_t saved = ctx->design_rows_skipped;
    ctx->design_rows_skipped = 1;
    const int32_t status = binding_load(s);
    ctx->design_rows_skipped = saved;
    return status;
}

// The fit's passes through the group's equations read the cross-products
// the set-up summed, not the rows of X and Z: the loads leave those out
// until the fit and its final derivatives are done.
void bind_equations(KorFitContext* ctx, KorEstimationState* s) {
    ctx->design_rows_skipped = 0;
    s->mme_equations = nullptr;
    if (!s->mme_route || !ctx->design_rows_on_demand || ctx->subject_crossproducts == nullptr ||
        s->subject_count != 1 || ctx->n_subjects != 1 || ctx->bdata != nullptr)
        return;
    s->mme_equations = ctx->subject_crossproducts;
    ctx->design_rows_skipped = 1;
}

// V_i through the matrix library's packed Cholesky of the driver's entry
// table: the context's handle (its threads from THREADEDCHOL= on) and the
// context's tolerance, which is the record's (SINGCHOL=). The library goes on
// past a pivot at or below |v_ii| x tolerance with a zero column and one rank
// fewer; V_i must have every pivot.
int32_t binding_cholesky(KorEstimationState* s, double* a, int32_t n, double) {
    KorFitContext* ctx = context_of(s);
    int32_t rank = -1;
    const int32_t status = ctx->entry_points->packed_cholesky(ctx, a, n, &rank, nullptr, nullptr);
    return status != 0 || (n > 0 && rank != n) ? 1 : 0;
}

int32_t binding_whole_pass(KorEstimationState* s, int32_t pass) {
    auto* b = reinterpret_cast<BindingState*>(s);
    if (b->pass_threads == nullptr || s->entries.load_subject_rows != b->loader ||
        s->entries.packed_cholesky != b->cholesky || s->subject_count != b->pass_subjects ||
        s->observation_count != b->pass_observations)
        return 0;
    return kor_pass_threads_run(b->pass_threads, s, pass);
}

void release_pass_threads(KorEstimationState* s) {
    auto* b = reinterpret_cast<BindingState*>(s);
    kor_pass_threads_destroy(b->pass_threads);
    b->pass_threads = nullptr;
    s->entries.whole_pass = nullptr;
}

// Whole passes on the context's threads when the record's subjects allow them.
void bind_pass_threads(KorFitContext* ctx, BindingState* b) {
    KorEstimationState& s = b->state;
    KorEstimationEntries r{};
    if (b->row_subjects || !kor_cov_rows_only_r(&s, &r)) return;
    KorPassThreadSettings settings;
    settings.threads = std::max(ctx->thread_count, 1);
    settings.chol_tolerance = ctx->singchol_tol;
    settings.threaded_chol_order = ctx->matlib != nullptr ? std::max(ctx->threaded_chol_size, 1) : 0;
    settings.build_subject_r = r.build_subject_r;
    settings.build_subject_r_deriv1 = r.build_subject_r_deriv1;
    settings.build_subject_r_deriv2 = r.build_subject_r_deriv2;
    b->pass_threads = kor_pass_threads_create(&s, settings);
    if (b->pass_threads == nullptr) return;
    b->loader = s.entries.load_subject_rows;
    b->cholesky = s.entries.packed_cholesky;
    b->pass_subjects = s.subject_count;
    b->pass_observations = s.observation_count;
    s.entries.whole_pass = &binding_whole_pass;
}

// The level of the current subject's SUBJECT= effect: the RANDOM
// statement's when the model has random effects (V), else the REPEATED
// statement's (R); 0 when that effect has a continuous variable or there
// is none, and the notes number the subject instead.
int32_t subject_label(KorEstimationState* s, char* buffer, int32_t size) {
    const KorFitContext* ctx = context_of(s);
    const KorSetupState* st = ctx->setup;
    if (st == nullptr) return 0;
    const KorCovStatement* chosen = nullptr;
    for (const bool repeated : {false, true}) {
        if (!repeated && s->subject_random_count == 0) continue;
        for (const KorCovStatement& cs : st->statements)
            if (chosen == nullptr && cs.repeated == repeated && cs.has_subject && cs.subject.entry >= 0) chosen = &cs;
    }
    if (chosen == nullptr || chosen->subject.continuous) return 0;
    const int32_t entry = chosen->subject.entry;
    if (s->subject_index >= st->model.effects[size_t(entry)].combination_count) return 0;
    const int32_t n = kor_cov_services()->effect_level_label(buffer, size - 1, &st->model, entry, s->subject_index, 0);
    const int32_t length = std::clamp(n, 0, size - 1);
    buffer[length] = '\0';
    return length;
}

// One IterHistory row per accepted iteration (the table opens at the first).
void iteration_row(KorEstimationState* s) {
    KorFitContext* ctx = context_of(s);
    KorTableWriter* w = ctx->table_writer;
    auto* b = reinterpret_cast<BindingState*>(s);
    if (w == nullptr || w->iter_row == nullptr || !s->report_iterations || !ctx->print_iterations) return;
    const int32_t k = s->cov_parm_count;
    if (b->iteration_table == nullptr) {
        KorTable* t = kor_tbl_new_table(w, nullptr, kMsgIterHistoryLabel, "IterHistory");
        b->iteration_table = t;
        // ITDETAILS: the parameters of the iteration before its counts.
        for (int32_t i = 0; s->report_parameters && i < k; ++i) {
            char name[24] = {};
            const int32_t n = hostFormat(name, 20, "CovP%d", i + 1);
            name[std::clamp(n, 0, 20)] = '\0';
            kor_tbl_add_num_column_t(w, t, &s->cov_parms[i], kMsgCovPHeader, i + 1, name, "covp");
        }
        kor_tbl_add_num_column(w, t, &w->iter_row[0], kMsgIterationHeader, "Iteration");
        kor_tbl_add_num_column(w, t, &w->iter_row[1], kMsgEvaluationsHeader, "Evaluations");
        if (s->method == kMethodReml)
            kor_tbl_add_num_column(w, t, &w->iter_row[2], kMsgM2ResLogLikeHeader, "M2ResLogLike");
        else
            kor_tbl_add_num_column(w, t, &w->iter_row[2], kMsgM2LogLikeHeader, "M2LogLike");
        kor_tbl_add_num_column(w, t, &w->iter_row[3], kMsgCriterionHeader, "Criterion");
        kor_tbl_end_columns(w, t);
        kor_tbl_bind_template(w, t, "Vell.Korvel.IterHistory");
        w->iter_open = 1;
    }
    w->iter_row[0] = s->iteration;
    w->iter_row[1] = s->evaluations_in_iteration;
    w->iter_row[2] = kor_minus_two_log_likelihood(s);
    w->iter_row[3] = s->criterion;
    // The parameters are held on the scale of the CovParms table, also
    // under a profiled residual variance; only a pass that profiled it out
    // (iteration 0 from default values) held ratios to it, shown at the
    // residual variance its objective used.
    const int32_t r = s->residual_index;
    const double sigma2 = s->cov_parms[k];
    const bool ratios = s->report_parameters && s->objective_profiled && s->residual_profiled && r >= 0 &&
                        r < k && std::isfinite(sigma2) && sigma2 > 0;
    std::vector<double> held;
    if (ratios) {
        held.assign(s->cov_parms, s->cov_parms + k);
        for (int32_t i = 0; i < k; ++i)
            s->cov_parms[i] = i == r ? sigma2 : s->cov_parms[i] / kor_cov_scale_ratio(s->scale_parms[i], sigma2);
    }
    kor_tbl_emit_row(w, b->iteration_table);
    if (ratios) std::copy(held.begin(), held.end(), s->cov_parms);
    s->evaluations_in_iteration = 0;
}

void close_iteration_table(KorEstimationState* s) {
    KorFitContext* ctx = context_of(s);
    auto* b = reinterpret_cast<BindingState*>(s);
    if (b->iteration_table == nullptr || ctx->table_writer == nullptr) return;
    kor_tbl_close_table(ctx->table_writer, b->iteration_table);
    ctx->table_writer->iter_open = 0;
    b->iteration_table = nullptr;
}

// Copies the results the driver and inference read into the context.
void publish(KorEstimationState* s) {
    KorFitContext* ctx = context_of(s);
    const int32_t k = s->cov_parm_count;
    // With a profiled residual variance the context holds the parameters as
    // ratios to it (variances and covariances; correlations as they are) and
    // the residual variance in the slot after them.
    const auto* b = reinterpret_cast<const BindingState*>(s);
    const int32_t kc = ctx->n_cov_params;
    const double sigma2 = s->residual_index >= 0 ? s->cov_parms[s->residual_index] : 1.0;
    for (int32_t i = 0; i < kc; ++i) {
        double scale = 1.0;
        if (b->residual_added && sigma2 > 0) scale = kor_cov_scale_ratio(s->scale_parms[i], sigma2);
        if (ctx->covparms != nullptr) ctx->covparms[i] = s->cov_parms[i] * scale;
        if (ctx->covparms_previous != nullptr)
            ctx->covparms_previous[i] = s->previous_cov_parms[i] * scale;
    }
    if (ctx->covparms != nullptr) ctx->covparms[kc] = b->residual_added ? sigma2 : s->cov_parms[k];
    if (ctx->beta != nullptr)
        for (int32_t j = 0; j < s->fixed_count; ++j) ctx->beta[j] = s->fixed_solution[j];
    ctx->fit_complete = s->fit_done;
    ctx->residual_variance = s->residual_variance;
    ctx->iteration_count = s->iteration;
    ctx->pd_h = s->hessian_positive_definite;
    ctx->pd_g = s->g_positive_definite;
    ctx->df_after_fixed = s->residual_df;
}

// Maps the context's structures; false when a structure is not one the
// estimation can fit.
bool map_structures(KorFitContext* ctx, BindingState* b) {
    KorEstimationState& s = b->state;
    int32_t count = 0, offset = 0;
    s.residual_index = -1;
    for (int32_t i = 0; i < ctx->n_cov_structures; ++i) {
        const KorCovStructure& c = ctx->cov_structures[i];
        // The residual pseudo-effect: a plain residual variance, or the
        // REPEATED structure of a statement without effects.
        if (kor_is_residual_variance(ctx, c)) {
            if (c.param_count > 0) s.residual_index = c.first_param;
            continue;
        }
        // SP(LINP) has no covariance model of its own.
        if (c.type_code == kCovSp && c.subtype == kSpLinp) return false;
        KorEstStructure& e = b->structures[count++];
        e.type = c.type_code;
        e.order = c.order;
        e.first_parm = c.first_param;
        e.parm_count = c.param_count;
        e.r_side = c.r_side;
        e.leading_variance = c.has_variance;
        e.subtype = c.subtype;
        e.coord_count = c.coord_count;
        e.variance_count = c.type_code == kCovFa ? c.fa_diag_count : 0;
        e.product_order = c.product_order_a;
        if (!c.r_side) {
            e.g_offset = offset;
            e.block_count = c.order > 0 ? std::max(1, c.columns_per_subject / c.order) : 1;
            offset += c.columns_per_subject;
        }
    }
    b->structure_count = count;
    s.structures = b->structures;
    s.structure_count = count;
    // NOPROFILE with no residual parameter among the context's and no R-side
    // structure: the residual variance is still a parameter (else V would
    // keep a residual variance of 1), carried as when it is profiled.
    bool r_side = false;
    for (int32_t i = 0; i < count; ++i) r_side = r_side || b->structures[i].r_side;
    if (s.residual_index < 0 && ctx->profile_kind == 1 && !r_side) ctx->profile_kind = 2;
    // A profiled residual variance: the estimation carries it as a parameter
    // of its own after the context's parameters (the optimum is the same).
    b->residual_added = s.residual_index < 0 && ctx->profile_kind >= 2 ? 1 : 0;
    if (b->residual_added) s.residual_index = ctx->n_cov_params;
    return true;
}

bool parms_flag(const ovr::abi::StatementNode* node, int flag) {
    return (node->flags[flag / 8] >> (7 - flag % 8)) & 1;
}

// RATIOS: the values before the residual variance are ratios to it; each
// point is turned into the parameters it stands for.
void ratios_to_parameters(const KorEstimationState* s, KorParmsPoints* points) {
    const int32_t m = points->m, r = s->residual_index;
    if (r < 0 || r >= m) return;
    for (int64_t p = 0; p < points->count; ++p) {
        double* v = points->values + p * m;
        if (!std::isfinite(v[r])) continue;
        for (int32_t i = 0; i < m; ++i)
            if (i != r) v[i] *= v[r];
    }
}

// The starting points of a PARMS statement (its values, or its PDATA= data
// set), with the statement's NOPRINT: 1 with points, 0 without values (or
// with OLS, which starts from the default values), -1 when the data set
// holds no complete point.
int32_t parms_points(KorEstimationState* s, KorParmsPoints* points, bool* noprint, bool* ols, bool* noprofile) {
    ovr::abi::StatementNode* node = nullptr;
    if (find_statements("PARMS", &node) == 0 || node == nullptr) return 0;
    *noprint = parms_flag(node, kParmsFlagNoPrint);
    *ols = parms_flag(node, kParmsFlagOls);
    *noprofile = parms_flag(node, kParmsFlagNoProfile);
    if (*ols) return 0;
    int32_t found = 0;
    if (kor_parms_statement_points(s, node, s->cov_parm_count, points))
        found = 1;
    else if (kParmsSlotData < node->slot_count && node->options[kParmsSlotData].present &&
             node->options[kParmsSlotData].value.handle != nullptr)
        found = kor_parms_data_points(s, node->options[kParmsSlotData].value.handle, s->cov_parm_count, points) ? 1
                                                                                                                : -1;
    if (found > 0 && parms_flag(node, kParmsFlagRatios)) ratios_to_parameters(s, points);
    return found;
}

// A value of the PROC statement's option record: false when the option is
// not given (or given as a missing value).
bool proc_value(int slot, double* value) {
    ovr::abi::StatementNode* node = nullptr;
    if (find_statements("KORVEL", &node) == 0 || node == nullptr) return false;
    if (slot >= node->slot_count || !node->options[slot].present) return false;
    const double v = node->options[slot].value.number;
    if (!std::isfinite(v)) return false;
    *value = v;
    return true;
}

bool proc_flag(int flag) {
    ovr::abi::StatementNode* node = nullptr;
    return find_statements("KORVEL", &node) != 0 && node != nullptr && ovr::abi::node_flag(node, flag);
}

// The options of the PROC statement that steer the iterations of the
// bounded fit (the statement's reading has refused values out of range).
void iteration_options(const KorFitContext* ctx, KorEstimationState* s) {
    double v = 0;
    // RIDGE=: the first ridge added to a Hessian that is not positive definite.
    if (proc_value(kProcSlotRidge, &v)) s->active_set.ridge_start = v;
    // STEP=: the first trial of each line search, as a multiple of the Newton step.
    if (proc_value(kProcSlotStep, &v)) s->first_step = v;
    // MAXSUBITER=: at most so many halvings of one step; the rise test of
    // the Newton road takes the same limit (10 when not given).
    s->halving_limit = ctx->max_subiter;
    if (proc_value(kProcSlotMaxSubIter, &v)) s->line_search_halvings = ctx->max_subiter;
    // MAXTIME=: the seconds the fit may take.
    if (proc_value(kProcSlotMaxTime, &v)) s->max_time = v;
    // SCORING=: the expected Hessian for the first iterations; under REML
    // modified unless NOSCOREMOD.
    if (ctx->scoring_iterations > 0) {
        s->scoring = 1;
        s->scoring_iterations = ctx->scoring_iterations;
    }
    s->scoring_modified = proc_flag(kProcFlagNoScoreMod) ? 0 : 1;
}

// PNUMDER: the analytic gradient and Hessian of the objective at the PARMS
// point beside central differences of the objective, in the log.
void compare_derivatives(KorEstimationState* s) {
    const int32_t k = s->cov_parm_count;
    std::vector<double> saved(s->cov_parms, s->cov_parms + k + 1);
    std::vector<double> g(static_cast<size_t>(k)), h(static_cast<size_t>(k) * static_cast<size_t>(k + 1) / 2);
    const int32_t state = s->fit_state;
    if (kor_numerical_derivatives(s, g.data(), h.data()) != 0 || kor_derivatives_at_params(s) != 0) {
        hostLogPrintf("Numerical derivatives: the objective cannot be evaluated at the PARMS values.");
    } else {
        hostLogPrintf("Numerical derivatives for %d parameters:", k);
        hostLogPrintf("%-12s %-8s %24s %24s", "Derivative", "Parms", "Analytic", "Numerical");
        for (int32_t a = 0; a < k; ++a)
            hostLogPrintf("%-12s %-8d %24.12g %24.12g", "Gradient", a + 1, s->gradient[a], g[size_t(a)]);
        for (int32_t a = 0; a < k; ++a)
            for (int32_t b = 0; b <= a; ++b) {
                const int64_t at = int64_t(a) * (a + 1) / 2 + b;
                char pair[16];
                std::snprintf(pair, sizeof pair, "%d,%d", a + 1, b + 1);
                hostLogPrintf("%-12s %-8s %24.12g %24.12g", "Hessian", pair, s->hessian[at], h[size_t(at)]);
            }
    }
    std::copy(saved.begin(), saved.end(), s->cov_parms);
    kor_init_covparms(s, saved.data());
    s->fit_state = state;
    s->evaluations_in_iteration = 0;  // the comparison's evaluations are not the fit's
}

// A group that cannot be fitted: no fit, the step's status raised.
int32_t group_not_fitted(KorFitContext* ctx, int32_t status) {
    ctx->fit_state = 0;
    ctx->run_status = std::max(ctx->run_status, status);
    return status;
}

// LOWERB= and UPPERB= of the PARMS statement replace the bounds they give (a
// missing value keeps the bound); a lower bound above its upper bound ends
// the step with 1012. Starting values outside the bounds move onto them (the
// bounded fit cannot start outside).
void user_bounds(KorFitContext* ctx, KorEstimationState* s) {
    const int32_t k = s->cov_parm_count;
    for (int32_t i = 0; i < k; ++i) {
        if (i < ctx->lowerb_count && std::isfinite(ctx->lowerb[i])) s->lower_bounds[i] = ctx->lowerb[i];
        if (i < ctx->upperb_count && std::isfinite(ctx->upperb[i])) s->upper_bounds[i] = ctx->upperb[i];
        if (s->lower_bounds[i] > s->upper_bounds[i]) {
            hostIssueMessage(kKorCatalogue, kMsgBoundsCross, i + 1);
            hostExitStep(kStatusBadInput, 0);
        }
        s->cov_parms[i] = std::clamp(s->cov_parms[i], s->lower_bounds[i], s->upper_bounds[i]);
    }
}

// HOLD= (EQCONS=) of the PARMS statement: the parameters it numbers keep
// their starting values, their two bounds set to them; a number outside the
// parameters ends the step with 1012.
void held_parameters(KorEstimationState* s) {
    ovr::abi::StatementNode* node = nullptr;
    if (find_statements("PARMS", &node) == 0 || node == nullptr) return;
    for (const int slot : {kParmsSlotHold, kParmsSlotEqcons}) {
        if (slot >= node->slot_count) continue;
        const ovr::abi::OptionSlot& o = node->options[slot];
        if (!o.present || o.list == nullptr) continue;
        const auto* numbers = static_cast<const double*>(o.list);
        for (int32_t i = 0; i < o.value.count; ++i) {
            const double v = numbers[i];
            if (!(v >= 1 && v <= s->cov_parm_count) || v != std::floor(v)) {
                hostIssueMessage(kKorCatalogue, kMsgHoldNumber, s->cov_parm_count);
                hostExitStep(kStatusBadInput, 0);
                return;
            }
            const int32_t k = static_cast<int32_t>(v) - 1;
            s->lower_bounds[k] = s->upper_bounds[k] = s->cov_parms[k];
        }
    }
}

// The coefficient matrices of the LIN structures from their LDATA= data
// sets (the REPEATED statement's, of the order of its blocks); false after
// a data set with a missing value.
bool read_ldata(KorFitContext* ctx) {
    for (int32_t i = 0; i < ctx->n_cov_structures; ++i) {
        const KorCovStructure& c = ctx->cov_structures[i];
        if (c.type_code != kCovLin) continue;
        int32_t error = 0;
        if (c.r_side) {
            if (ctx->repeated_ldata == nullptr) continue;
            auto* list = static_cast<double**>(pool_alloc_zeroed(ctx->group_memory_pool, sizeof(double*)));
            if (list == nullptr) hostExitStep(kStatusMemory, 0);
            ctx->ldata_r_order = c.order;
            list[0] = kor_read_ldata_matrices(ctx, ctx->repeated_ldata, c.order, c.param_count, &error);
            ctx->ldata_r_matrices = list;
        } else {
            if (ctx->random_ldata == nullptr || ctx->ldata_matrices == nullptr) continue;
            HostDataSet* ds = ctx->random_ldata[c.ldata_index];
            if (ds == nullptr) continue;
            ctx->ldata_matrices[c.ldata_index] =
                kor_read_ldata_matrices(ctx, ds, c.order, c.param_count, &error);
        }
        if (error != 0) return false;
    }
    return true;
}

// The DDFM= option value of the methods weighed by the inverse information.
const char* ddfm_name(int32_t method) {
    return method == kDdfmSatterthwaite ? "SATTERTHWAITE"
           : method == kDdfmKenwardRoger ? "KENWARDROGER"
                                         : "KENWARDROGER2";
}

// R = Lambda Lambda' of an FA0(q) REPEATED structure has rank q: below the
// block order, and with nothing beside it in V (no RANDOM effects, no
// LOCAL= diagonal), every subject's V is singular and no start can help.
bool singular_factor_r(KorFitContext* ctx) {
    if (ctx->model_kind != kModelKindRepeatedOnly) return false;
    const KorCovStructure* fa0 = nullptr;
    int32_t r_side = 0;
    for (int32_t i = 0; i < ctx->n_cov_structures; ++i) {
        const KorCovStructure& c = ctx->cov_structures[i];
        if (!c.r_side) continue;
        r_side += 1;
        if (c.type_code == kCovFa && c.fa_diag_count == 0 && c.subtype < c.order) fa0 = &c;
    }
    if (fa0 == nullptr || r_side != 1) return false;
    hostIssueMessage(kKorCatalogue, kMsgFa0Singular, fa0->subtype, fa0->subtype, fa0->order);
    return true;
}

}  // namespace

int32_t kor_bind_init_covparms(KorFitContext* ctx) {
    // X'V^-1X of the previous BY group went with its pools.
    ctx->xy_crossproducts = nullptr;
    HostPool* pool = ctx->group_memory_pool;
    auto* b = static_cast<BindingState*>(pool_alloc_zeroed(pool, sizeof(BindingState)));
    if (b == nullptr) hostExitStep(kStatusMemory, 0);
    b->structures = static_cast<KorEstStructure*>(
        pool_alloc_zeroed(pool, static_cast<int64_t>(std::max(ctx->n_cov_structures, 1)) *
                                    static_cast<int64_t>(sizeof(KorEstStructure))));
    if (b->structures == nullptr) hostExitStep(kStatusMemory, 0);
    b->state = KorEstimationState{};
    KorEstimationState& s = b->state;
    ctx->estimation = &s;
    s.entries.load_subject_rows = &binding_load;
    s.entries.load_rows_design = &binding_rows_design;
    s.entries.packed_cholesky = &binding_cholesky;
    s.entries.report_row = &iteration_row;
    s.entries.subject_label = &subject_label;
    s.pool = pool;
    s.driver = ctx;
    s.sweep.extension = ctx->sweep_ext;
    if (ctx->threaded_sweep_size > 0) s.sweep.threaded_order = ctx->threaded_sweep_size;
    // NOPROFILE as the statements gave it (the mapping below carries a lone
    // residual variance as when it is profiled).
    const bool profiled = ctx->profile_kind >= 2;
    if (!map_structures(ctx, b)) {
        hostIssueMessage(kKorCatalogue, kMsgStructureNotFitted);
        return group_not_fitted(ctx, kStatusBadInput);
    }
    if (!read_ldata(ctx)) return group_not_fitted(ctx, kStatusBadInput);
    if (singular_factor_r(ctx)) return group_not_fitted(ctx, kStatusBadInput);
    // The sparse equations give the first derivatives of X'V^-1X that
    // Satterthwaite needs, not the second ones of Kenward and Roger.
    if (ctx->sparse && (ctx->ddfm == kDdfmKenwardRoger || ctx->ddfm == kDdfmKenwardRoger2)) {
        const char* name = ddfm_name(ctx->ddfm);
        hostIssueMessage(kKorCatalogue, kMsgSparseKenwardRoger, int32_t(std::strlen(name)), name);
        return group_not_fitted(ctx, kStatusBadInput);
    }
    s.fixed_count = ctx->n_x_columns;
    s.x_pivots = ctx->pivot_mask;
    s.subject_random_count = ctx->n_z_columns_per_subject;
    s.cov_parm_count = ctx->n_cov_params + b->residual_added;
    s.subject_count = ctx->n_subjects;
    s.observation_count = ctx->n_obs_used;
    s.max_subject_rows = std::max(ctx->max_obs_per_subject, 1);
    s.method = ctx->estimation_method == kMethodMl ? kMethodMl : kMethodReml;
    // MAXITER=0: the fit evaluates its starting point and stops there.
    if (ctx->max_iter >= 0) s.max_iterations = ctx->max_iter;
    if (ctx->max_func > 0) s.max_evaluations = ctx->max_func;
    if (ctx->conv_value > 0) s.convergence_tolerance = ctx->conv_value;
    if (ctx->singular_tol > 0) s.singular_tolerance = ctx->singular_tol;
    if (ctx->singchol_tol > 0) s.chol_tolerance = ctx->singchol_tol;
    s.absolute_criterion = ctx->absolute_conv;
    s.criterion_kind = ctx->conv_criterion;
    s.report_parameters = ctx->iteration_details;
    iteration_options(ctx, &s);
    s.no_bound = ctx->no_bound;
    s.caller_residual = ctx->modres_present;
    s.mivque0_method = ctx->mivque0;
    if (ctx->ddfm == kDdfmSatterthwaite || ctx->ddfm == kDdfmKenwardRoger || ctx->ddfm == kDdfmKenwardRoger2)
        s.ddfm_name = ddfm_name(ctx->ddfm);
    s.refit_notes = &b->refit_notes;
    KorParmsPoints points;
    bool noprint = false;
    const double* start = nullptr;
    bool ols = false, noprofile = false;
    const int32_t given = parms_points(&s, &points, &noprint, &ols, &noprofile);
    if (given < 0) return group_not_fitted(ctx, kStatusNoPoint);
    // METHOD=MIVQUE0 estimates without starting values: the PARMS values
    // are not used, and the log says so.
    if (given > 0 && s.mivque0_method) hostIssueMessage(kKorCatalogue, kMsgMivque0WithParms);
    ctx->covparm_df = nullptr;
    if (given > 0) start = points.values;
    else if (ctx->sscp_estimates != nullptr && s.cov_parm_count == ctx->n_cov_params) start = ctx->sscp_estimates;
    else start = kor_anova_tables(ctx, s.cov_parm_count);
    // METHOD=MIVQUE0 ends with its estimates, PARMS / NOITER with the
    // objective at the values given: no bounded fit after them.
    s.bounded_fit = (ctx->mivque0 || start != nullptr) && !ctx->iterate ? 0 : 1;
    // OLS: the structures' default values, not refined by MIVQUE0.
    s.mivque0_start = ols ? 0 : 1;
    if (ctx->sparse) {  // the random columns live in the sparse equations
        s.subject_random_count = 0;
        s.max_subject_rows = 1;
    }
    // The sweep path: one observation per subject; with a profiled residual
    // variance and nothing else to estimate, its estimate from the driver's
    // sweep (RSS / (N - rank X) under REML, RSS / N under ML) is the optimum,
    // and the fit evaluates the likelihood there without iterating.
    b->row_subjects = ctx->sweep_path && ctx->n_cov_structures == 0 && !ctx->sparse ? 1 : 0;
    // PARMS values are only where the search starts, and a profiled
    // residual variance is never taken from them: the optimum is the same
    // closed form, unless NOITER evaluates at a value NOPROFILE keeps or
    // HOLD= keeps the value given.
    const bool closed_form = b->row_subjects && b->residual_added && !ctx->mivque0 && s.cov_parm_count == 1 &&
                             (start == nullptr || ((profiled || ctx->iterate) && !ctx->parms_hold));
    if (b->row_subjects) {
        s.subject_count = ctx->n_obs_used;
        s.max_subject_rows = 1;
    }
    if (closed_form) {
        s.bounded_fit = 0;
        s.mivque0_start = 0;
    }
    s.mme_route = kor_mme_route_wanted(s.subject_count, s.max_subject_rows, s.subject_random_count,
                                       ctx->model_kind != kModelKindRandomOnly, s.caller_residual,
                                       ctx->sparse || b->row_subjects)
                      ? 1
                      : 0;
    kor_estimation_alloc(&s);
    kor_bind_cov_structures(&s, ctx, b->residual_added);
    bind_equations(ctx, &s);
    // BDATA=: given values of the random effects, q for each subject.
    if (ctx->bdata != nullptr && !ctx->sparse && !b->row_subjects && s.subject_random_count > 0) {
        const double count = double(s.subject_random_count) * double(s.subject_count);
        if (count > 2147483647.0) {
            hostIssueMessage(kKorCatalogue, kMsgSizeBeyondLimits);
            hostExitStep(kStatusMemory, 0);
        }
        auto* values = static_cast<double*>(pool_alloc_zeroed(pool, int64_t(count) * 8));
        if (values == nullptr) hostExitStep(kStatusMemory, 0);
        kor_read_estimate_column(ctx, ctx->bdata, "BDATA=", int32_t(count), values);
        ctx->bdata_values = values;
        s.random_effect_values = values;
    }
    bind_pass_threads(ctx, b);
    kor_init_covparms(&s, start);
    if (closed_form) {
        const int32_t n = s.method == kMethodReml ? ctx->df_after_fixed : ctx->n_obs_used;
        // With MODRES= the residuals are the caller's: their weighted sum of squares.
        const double ss = ctx->modres_present ? ctx->modres_sum : ctx->residual_ss;
        if (n > 0 && ss > 0) s.cov_parms[s.residual_index] = ss / n;
    }
    user_bounds(ctx, &s);
    if (s.parms_given) held_parameters(&s);
    if (ctx->sparse) {
        KorSparseEquations eq;
        eq.n = ctx->n_mme_columns_plus1;
        eq.fixed_count = ctx->n_x_columns;
        eq.pattern = ctx->sparse_index;
        eq.values = ctx->sparse_values;
        eq.order = ctx->sparse_work;
        eq.factor_pattern = ctx->sparse_perm;
        eq.factor_size = ctx->sparse_factor_size;
        eq.log_weight_sum = ctx->log_weight_sum;
        kor_sparse_route_bind(&s, eq, ctx->n_z_columns_per_subject);
    }
    // A profiled residual variance is profiled at each point too: the
    // point's values give the ratios to it (PARMS NOPROFILE and LOGDETH
    // evaluate at the residual variance given; held or bounded values are
    // values of the parameters themselves).
    const bool profile = s.residual_profiled && s.cov_parm_count > 1 && !noprofile && !ctx->parms_logdeth &&
                         !ctx->parms_hold && ctx->lowerb_count == 0 && ctx->upperb_count == 0 && !s.mivque0_method;
    if (points.count == 1 && !points.missing[0] && !ctx->parms_logdeth && profile) {
        // A single point is profiled without a table; one without an
        // objective stays as given, and the fit names that.
        kor_profile_start(&s, points.values);
        kor_init_covparms(&s, points.values);
        user_bounds(ctx, &s);
        held_parameters(&s);
    } else if (points.count > 1 || (points.count == 1 && (points.missing[0] || ctx->parms_logdeth))) {
        // Several points (or one whose LogDetH is asked for): they are
        // listed in ParmSearch (NOPRINT aside) and the fit starts from the
        // best of them.
        start = kor_parms_search(&s, ctx, points, noprint, profile);
        if (start == nullptr) return group_not_fitted(ctx, kStatusNoPoint);
        kor_init_covparms(&s, start);
        user_bounds(ctx, &s);
        held_parameters(&s);
    } else if (start == nullptr) {
        kor_anisotropy_start(&s);
        // A bounded fit from the default values without MIVQUE0 (OLS)
        // starts where the residual variance is profiled out of them, as the
        // MIVQUE0 pass starts (the SPARSE equations set that start themselves).
        if (s.bounded_fit && !s.mivque0_pending && !s.parms_given && !ctx->sparse) {
            std::vector<double> point(s.cov_parms, s.cov_parms + s.cov_parm_count);
            if (kor_profile_start(&s, point.data())) {
                std::copy(point.begin(), point.end(), s.cov_parms);
                user_bounds(ctx, &s);
            }
        }
    }
    if (ctx->parms_numder && s.parms_given) {
        // PNUMDER compares the derivatives at the PARMS point, and the fit
        // stays there: it does not iterate (NOITER ends there anyway, with
        // the estimates at the point).
        compare_derivatives(&s);
        if (s.bounded_fit) {
            s.max_iterations = 0;
            hostIssueMessage(kKorCatalogue, kMsgNumericalDerivativesNoIterations);
        }
    }
    ctx->fit_state = s.fit_state;
    return 0;
}

int32_t kor_binding_g(KorEstimationState* s, double* g) {
    if (s->sparse_route != nullptr) return kor_sparse_g(s, g);
    const int32_t q = s->subject_random_count;
    if (q <= 0 || s->entries.build_g == nullptr) return 0;
    if (g != nullptr) s->entries.build_g(s, g);
    return q;
}

namespace {

// Whether G at the final parameters is positive definite: every pivot of its
// Cholesky factor above the small-value tolerance relative to its largest
// diagonal element. A diagonal G's pivots are its variances, read without
// any matrix of the order of its columns: the sparse road's G (always
// diagonal) from its parameters, the dense road's in the record's own G.
// Another G is factored in a copy.
bool g_positive_definite(KorEstimationState* s) {
    const int32_t q = kor_binding_g(s, nullptr);
    if (q <= 0) return true;
    std::vector<double> variances, copy;
    if (s->sparse_route != nullptr) {
        variances.resize(size_t(q));
        kor_sparse_g_variances(s, variances.data());
    } else if (s->g_diagonal && s->g_matrix != nullptr) {
        kor_binding_g(s, s->g_matrix);
        for (int32_t i = 0; i < q; ++i) variances.push_back(s->g_matrix[size_t(i) * (i + 3) / 2]);
    } else {
        copy.resize(size_t(q) * size_t(q + 1) / 2);
        kor_binding_g(s, copy.data());
    }
    const bool diagonal = !variances.empty();
    auto diag = [&](int32_t i) { return diagonal ? variances[size_t(i)] : copy[size_t(i) * (i + 3) / 2]; };
    double largest = 0.0;
    for (int32_t i = 0; i < q; ++i) largest = std::max(largest, std::fabs(diag(i)));
    const double tol = s->small_tolerance * std::max(largest, 1e-300);
    for (int32_t i = 0; i < q; ++i)
        if (!((diagonal ? diag(i) : ovr::numeric::packed_chol_row(i, copy.data(), tol)) > tol)) return false;
    return true;
}

}  // namespace

int32_t kor_bind_fit_iteration_step(KorFitContext* ctx) {
    KorEstimationState* s = ctx->estimation;
    if (s == nullptr) return ctx->fit_state = 0;
    s->fit_state = ctx->fit_state;
    const bool row_subjects = reinterpret_cast<BindingState*>(s)->row_subjects != 0;
    if (s->fit_state < 0 && !row_subjects) view_rows(s);
    // The driver's rows are the group's one subject: the observations as
    // subjects are loaded here, the whole fit in one step.
    const int32_t state = row_subjects ? kor_run_fit(s) : fit_iteration_step(s);
    ctx->current_subject = row_subjects ? 0 : s->subject_index;
    ctx->fit_state = state;
    if (state == 0) {
        // Without estimates no final derivatives follow: the rows held for
        // the passes go now, and later readers get the design rows.
        if (!s->fit_done) {
            release_pass_threads(s);
            ctx->design_rows_skipped = 0;
        }
        close_iteration_table(s);
        if (s->fit_done) {
            s->g_positive_definite = g_positive_definite(s) ? 1 : 0;
            if (!s->g_positive_definite) hostIssueMessage(kKorCatalogue, kMsgGNotPositiveDefinite);
        }
        publish(s);
        // A fit without estimates never passes for a success: it gets its
        // row (a fit that stopped before any status is one whose objective
        // could not be formed), a warning and at least the warning status.
        int32_t code = s->convergence_status;
        if (!s->fit_done && code == kNoConvergenceStatus) code = kConvergenceNotEvaluated;
        if (ctx->table_writer != nullptr && code != kNoConvergenceStatus)
            kor_convergence_status_table(ctx, code);
        if (!s->fit_done) {
            hostIssueMessage(kKorCatalogue, kMsgNoEstimates);
            ctx->run_status = std::max(ctx->run_status, kStatusWarning);
        }
        // With COVTEST or CL the table waits for the asymptotic covariance.
        if (ctx->table_writer != nullptr && !(s->fit_done && (ctx->covtest_kind != 0 || ctx->cl_kind != 0)))
            covparms_table(s, ctx->table_writer, s->cov_parms, false);
    }
    return state;
}

int32_t kor_binding_row_subjects(const KorEstimationState* s) {
    return s != nullptr ? reinterpret_cast<const BindingState*>(s)->row_subjects : 0;
}

int32_t kor_bind_final_derivatives(KorFitContext* ctx) {
    KorEstimationState* s = ctx->estimation;
    if (s == nullptr) return 0;
    bool stop = false;
    if (s->fit_done) {
        const int32_t rank = kor_asymptotic_covariance(s);
        // The rows held for the fit's passes go; later passes walk the
        // subjects, with their design rows.
        release_pass_threads(s);
        ctx->design_rows_skipped = 0;
        // Satterthwaite and Kenward-Roger weigh their terms by the inverse
        // information: a singular one is named, and with nothing estimated
        // there is nothing to weigh (no inference follows).
        const int32_t method = ctx->ddfm;
        if (rank >= 0 && rank < s->cov_parm_count &&
            (method == kDdfmSatterthwaite || method == kDdfmKenwardRoger || method == kDdfmKenwardRoger2)) {
            const char* name = ddfm_name(method);
            const int32_t length = int32_t(std::strlen(name));
            hostIssueMessage(kKorCatalogue, rank > 0 ? kMsgInformationSingular : kMsgInformationEmpty, length,
                             name);
            if (rank == 0) {
                stop = true;
                ctx->run_status = std::max(ctx->run_status, kStatusWarning);
            }
        }
        // A residual variance known exactly from the data (its asymptotic
        // variance 0 to working precision) beside other parameters.
        const int32_t k = s->cov_parm_count, r = s->residual_index;
        if (rank >= 0 && k >= 2 && s->residual_profiled && r == k - 1 && ctx->influence_deletion == nullptr &&
            s->asymptotic_cov[int64_t(r) * (r + 3) / 2] < s->singular_tolerance)
            hostIssueMessage(kKorCatalogue, kMsgResidualVarianceExact);
        publish(s);
        if (ctx->table_writer != nullptr && (ctx->covtest_kind != 0 || ctx->cl_kind != 0))
            covparms_table(s, ctx->table_writer, s->cov_parms, true);
        // Without covariance structures there is nothing to show but the
        // residual variance: the requests are dropped with a note.
        if (ctx->influence_deletion == nullptr && (ctx->asycov || ctx->asycorr) && ctx->n_cov_structures == 0) {
            hostIssueMessage(kKorCatalogue, kMsgAsyCovDropped);
        } else if (ctx->influence_deletion == nullptr) {
            asymptotic_covariance_tables(s, ctx->table_writer, ctx->asycov, ctx->asycorr);
        }
    }
    // The tests, tables, predicted values and residuals of the fit sum over
    // the observations as subjects as well (V stays diagonal, nothing of the
    // group's order N x N is made); so do the influence diagnostics of such
    // a fit, which read the design rows themselves.
    return stop ? 1 : 0;
}
