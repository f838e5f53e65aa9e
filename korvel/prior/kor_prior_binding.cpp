// The posterior sampler bound to the fit of a BY group: the options of the
// PRIOR statement, the fit's objective, Hessian and fixed-effects solution as
// the sampler's target, the tables of the set-up and of the sampler's
// behaviour, and the OUT=, OUTG= and OUTGT= data sets, which collect the rows
// of every BY group of the invocation.
#include "korvel/prior/kor_prior_binding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/records_data.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/data_set_reading.h"
#include "common/host/find_statements.h"
#include "common/host/host_context.h"
#include "common/host/step_startup.h"
#include "common/numeric/chol_row.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_lcomb.h"
#include "korvel/inference/kor_fixed_tests.h"
#include "korvel/inference/kor_lcomb_rows.h"
#include "korvel/prior/kor_posterior.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_memory.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_statement_options.h"
#include "korvel/records/kor_table_writer.h"

namespace abi = ovr::abi;

// The sampler's state across the BY groups of an invocation (procedure pool).
struct KorPosteriorState {
    // A non-null record marks the data set as already defined, so define_output builds it once and
    // later BY groups append to it. It is stored only after the definition has succeeded.
    void* out_record[3];  // OUT=, OUTG=, OUTGT=
    // The addresses of these cells are bound to the output variables when the data set is defined.
    // They must therefore outlive a single BY group, which is why they come from the procedure
    // pool.
    double* cells[3];
    int32_t cell_count[3];
};

namespace {

constexpr int32_t kCatalogue = 337;
constexpr int32_t kStepError = 1012;
// The natural logarithm of 2 pi. fit_objective adds it once per counted observation, so
// objective_n = 10 raises the value by about 18.379.
constexpr double kLog2Pi = 1.8378770664093453;

enum : int32_t {
    kMsgNotVc = 501,
    kMsgUnWithoutOption = 502,
    kMsgFallback = 532,
    kMsgNoEffect = 533,
    kMsgNotCompared = 314,
    kMsgProgress = 513,
    kHdrDescr = 12,
    kHdrValue = 13,
    kLblTrans = 570,
    kHdrPrior = 571,
    kHdrTCovP = 572,
    kHdrCovP = 573,
    kLblSearch = 580,
    kHdrParm = 581,
    kHdrTCovPd = 582,
    kHdrLogPost = 583,
    kLblDensities = 584,
    kHdrType = 585,
    kHdrParmd = 588,
    kHdrDensity = 589,
    kLblBound = 590,
    kHdrTechnique = 591,
    kHdrConverge = 592,
    kHdrEvaluations = 593,
    kHdrLogBound = 594,
    kTxtTechnique = 595,
    kTxtYes = 596,
    kTxtNo = 597,
    kHdrIterations = 599,
    kLblPosterior = 600,
    kTxtJeffreys = 602,
    kTxtFlat = 603,
    kTxtMdata = 604,
    kTxtTdata = 605,
    kTxtAlgorithm = 606,
    // posterior_table computes the algorithm's text as this number plus algorithm - 1. The four
    // texts must stay consecutive and in the order of KorSampleAlgorithm; kKorIndependenceChain
    // (3), for instance, selects 609.
    kTxtRejection = 607,
    kTxtSampleSize = 615,
    kTxtSeed = 616,
    kTxtBdata = 617,
    kNameRestart = 650,
    kLblRestart = 651,
    kLblAccRates = 660,
    kHdrSampling = 661,
    kHdrBoundary = 663,
    kMsgNoOut = 670,
};

// ---- The fit as the sampler's target ----

void set_parameters(KorFitBinding* f, const double* theta) {
    // This overwrites the fit's own parameters, so after any evaluation the estimation state
    // describes theta and not the estimates. kor_restore_fit has to run before the rest of the
    // step uses the fit again.
    for (int32_t i = 0; i < f->k; ++i) f->s->cov_parms[i] = theta[i];
}

double fit_objective(void* c, const double* theta) {
    auto* f = static_cast<KorFitBinding*>(c);
    set_parameters(f, theta);
    // One objective pass, not the closing pass of the fit.
    const uint8_t final_pass = f->s->final_pass;
    // The flag is cleared only around the objective pass and put back straight after, so the fit's
    // own value survives however many points are evaluated.
    f->s->final_pass = 0;
    const double e = kor_objective_at_params(f->s);
    f->s->final_pass = final_pass;
    // The point is remembered even when the evaluation fails; last_usable tells whether the state
    // behind it may be reused. derivatives_at, fit_fixed and fit_random all depend on this pair.
    f->last.assign(theta, theta + f->k);
    f->last_usable = std::isfinite(e) && e < kKorLargest;
    if (!f->last_usable) return kKorLargest;
    // The objective comes back without its constant, while the target promises minus twice the
    // log-likelihood including N log(2 pi). Both kinds of failure, a non-finite value and one at
    // the limit, have already been turned into kKorLargest above.
    return e + f->s->objective_n * kLog2Pi;
}

// The derivative pass at theta (after an objective pass there, unless the
// last one was at theta); its packed Hessian, or its expected counterpart.
int32_t derivatives_at(KorFitBinding* f, const double* theta, bool expected, double* packed) {
    // The comparison is exact on purpose: the state left by the last objective pass fits only the
    // very same theta. A point that differs in the last bit is evaluated again.
    const bool current = f->last_usable && std::equal(f->last.begin(), f->last.end(), theta);
    if (!current && fit_objective(f, theta) >= kKorLargest) return 1;
    // Cleared before the derivative pass, so its outcome does not matter: the next request, even
    // at the same theta, starts with a fresh objective pass instead of relying on state the
    // derivative pass has worked on.
    f->last_usable = false;
    if (kor_derivatives_at_params(f->s) != 0) return 1;
    const double* h = expected ? f->s->expected_info : f->s->hessian;
    // Copies the packed triangle of k(k + 1)/2 values, 6 for k = 3. The caller's buffer must have
    // that size, and it is left untouched when an earlier step fails.
    std::copy(h, h + int64_t(f->k) * (f->k + 1) / 2, packed);
    return 0;
}

int32_t fit_hessian(void* c, const double* theta, double* packed) {
    return derivatives_at(static_cast<KorFitBinding*>(c), theta, false, packed);
}

// Twice the expected information of the (restricted) likelihood at theta.
int32_t fit_expected(void* c, const double* theta, double* packed) {
    return derivatives_at(static_cast<KorFitBinding*>(c), theta, true, packed);
}

// The same on the sparse road, whose derivative pass forms the observed
// Hessian -tr(P V_a P V_b) + 2 y'P V_a P V_b P y after the fit and the
// average information y'P V_a P V_b P y before it (variance components: V
// is linear in the parameters). The expected Hessian tr(P V_a P V_b) is
// twice the second less the first.
int32_t fit_expected_sparse(void* c, const double* theta, double* packed) {
    auto* f = static_cast<KorFitBinding*>(c);
    KorEstimationState* s = f->s;
    const size_t count = size_t(f->k) * size_t(f->k + 1) / 2;
    std::vector<double> observed(count);
    // The first pass runs with fit_done as the fit left it, which gives the observed form. This
    // relies on the fit being complete, as kor_sample_posterior_covparms checks before it builds
    // the target.
    if (derivatives_at(f, theta, false, observed.data()) != 0) return 1;
    const int32_t done = s->fit_done;
    const double criterion = s->criterion;
    // Clearing these two fields makes the derivative pass behave as it does before convergence and
    // deliver the average information. The second call repeats the objective pass too, because the
    // first one cleared last_usable.
    s->fit_done = 0;
    s->criterion = 0;
    const int32_t status = derivatives_at(f, theta, false, packed);
    // Both fields are restored before the status is looked at, so a failed pass cannot leave the
    // fit marked as unfinished.
    s->fit_done = done;
    s->criterion = criterion;
    if (status != 0) return 1;
    // With trace term t and quadratic term a, the observed form is 2a - t and the average
    // information is a, so 2a - (2a - t) = t. For t = 3 and a = 5 the two passes give 7 and 5, and
    // 2 * 5 - 7 = 3.
    for (size_t i = 0; i < count; ++i) packed[i] = 2 * packed[i] - observed[i];
    return 0;
}

// The Hessian at the MIVQUE0 estimates: the equations of MIVQUE0 come from
// the derivative pass at the prior values (G = 0, R the identity), whose
// solution (repaired into the bounds as a MIVQUE0 start is) is where the
// Hessian is taken. The fit's start and iteration fields are kept.
int32_t fit_mivque0_hessian(void* c, double* packed) {
    auto* f = static_cast<KorFitBinding*>(c);
    KorEstimationState* s = f->s;
    const int32_t k = f->k;
    std::vector<double> prior_values(size_t(k), 0.0);
    for (int32_t i = 0; i < s->structure_count; ++i) {
        const KorEstStructure& st = s->structures[i];
        if (!st.r_side || st.type != kCovUn) continue;
        // Only the diagonal elements of an R-side unstructured block are set to 1, which makes R
        // the identity. In a lower triangle stored by rows, diagonal r sits at offset r(r + 3)/2:
        // 0, 2 and 5 for an order of 3. Covariances and G-side parameters stay at zero.
        for (int32_t r = 0; r < st.order; ++r)
            if (st.first_parm + r * (r + 3) / 2 < k) prior_values[size_t(st.first_parm + r * (r + 3) / 2)] = 1;
    }
    if (s->residual_index >= 0 && s->residual_index < k) prior_values[size_t(s->residual_index)] = 1;
    if (fit_objective(f, prior_values.data()) >= kKorLargest) return 1;
    // From here on the parameters and work fields are changed outside fit_objective, so the
    // remembered point must not be taken as current.
    f->last_usable = false;
    if (kor_derivatives_at_params(s) != 0) return 1;
    // kor_mivque0_estimates is written for the start of a fit and touches these fields. They are
    // saved here and restored below, since the fit is already finished. The previous parameters
    // are saved with one value more than there are parameters.
    const uint8_t start = s->mivque0_start, pending = s->mivque0_pending;
    const int32_t objective_n = s->objective_n;
    const double previous_objective = s->previous_objective;
    std::vector<double> previous(s->previous_cov_parms, s->previous_cov_parms + k + 1);
    kor_mivque0_estimates(s);
    // The MIVQUE0 solution is read from the fit's parameter array. It needs its own copy because
    // the evaluation at the end writes to that same array.
    std::vector<double> mivque0(s->cov_parms, s->cov_parms + k);
    s->mivque0_start = start;
    s->mivque0_pending = pending;
    s->objective_n = objective_n;
    s->previous_objective = previous_objective;
    std::copy(previous.begin(), previous.end(), s->previous_cov_parms);
    for (double v : mivque0)
        if (!std::isfinite(v)) return 1;
    // This call runs a new objective pass at the MIVQUE0 point, as last_usable is false, and then
    // takes the observed Hessian there. The fit stays at that point until another evaluation or
    // kor_restore_fit moves it.
    return derivatives_at(f, mivque0.data(), false, packed);
}

int32_t fit_fixed(void* c, const double* theta, double* solution, double* covariance) {
    auto* f = static_cast<KorFitBinding*>(c);
    // Unlike derivatives_at, this function leaves last_usable set. That lets fit_random follow
    // directly and use the same objective pass.
    const bool current = f->last_usable && std::equal(f->last.begin(), f->last.end(), theta);
    if (!current && fit_objective(c, theta) >= kKorLargest) return 1;
    const int32_t p = f->s->fixed_count;
    std::copy(f->s->fixed_solution, f->s->fixed_solution + p, solution);
    // The covariance is the packed inverse of the fixed-effects cross-product matrix, p(p + 1)/2
    // values, and belongs to the same theta as the solution copied above.
    std::copy(f->s->xvx_inverse, f->s->xvx_inverse + int64_t(p) * (p + 1) / 2, covariance);
    return 0;
}

// The random effects at the point of the last objective pass.
int32_t fit_random(void* c, double* solution, double* cross, double* conditional) {
    auto* f = static_cast<KorFitBinding*>(c);
    // No theta is passed in, so the call is valid only while the last objective pass is still
    // usable, normally right after fit_fixed. A derivative pass in between makes it fail. A
    // binding made without a fit context has no random effects to offer.
    if (!f->ctx || !f->last_usable) return 1;
    KorRandomSolution& r = f->random;
    // The caller sized its buffers from the dimensions stored in the target, so a solution of any
    // other shape is refused before anything is copied.
    if (kor_random_solution(f->ctx, &r, true) != 0 || r.q != f->s->subject_random_count ||
        r.subjects != f->s->subject_count || r.p != f->s->fixed_count)
        return 1;
    std::copy(r.estimates.begin(), r.estimates.end(), solution);
    std::copy(r.cross.begin(), r.cross.end(), cross);
    std::copy(r.conditional.begin(), r.conditional.end(), conditional);
    return 0;
}

// The tests of the fixed effects that the fit reports (Type 1, 2, 3), one
// statistic per effect with hypothesis rows.
void fixed_tests(KorFitContext* ctx, KorPriorOptions* o) {
    KorFixedTests t;
    // If the tests cannot be built, the options simply get no test columns and sampling goes on.
    if (kor_tests_build(ctx, &t) != 0) return;
    for (int type = 0; type < 3; ++type) {
        if (!t.wanted[type]) continue;
        int32_t d = 0;
        for (size_t e = 0; e < t.rows[type].size(); ++e) {
            const ovr::effects::CoefRows& r = t.rows[type][e];
            // Effects without hypothesis rows, or with rows of a width other than the number of
            // fixed effects, get no column and use up no number.
            if (e >= t.has_rows[type].size() || !t.has_rows[type][e] || r.rows <= 0 || r.columns != t.p) continue;
            // The intercept is tested only on request (as in the tests tables).
            const ovr::effects::EffectEntry& ef = t.fixed_model.effects[e];
            if (e == 0 && !t.intercept_tested && ef.class_vars.empty() && ef.cont_vars.empty()) continue;
            KorPriorOptions::Test test;
            // The number d counts the effects kept within one type, not their position in the
            // model. If the intercept is skipped, the first real effect of Type 3 becomes t3f1.
            test.column = "t" + std::to_string(type + 1) + "f" + std::to_string(++d);
            test.rows = r.rows;
            test.l = r.data;
            o->tests.push_back(std::move(test));
        }
    }
}

// The slices, contrasts, estimates, LS-means and LS-mean differences of the
// fit's statements, in that order after the tests; rows with a random part
// over the random effects of the fit's subject blocks.
void statement_columns(KorFitContext* ctx, KorPriorOptions* o) {
    KorStatementRows rows;
    if (kor_statement_rows(ctx, &rows) != 0) return;
    auto add = [&](const std::vector<KorLCombRowSet>& sets, const char* stem, bool single) {
        int32_t d = 0;
        for (const KorLCombRowSet& set : sets) {
            KorPriorOptions::Test test;
            test.column = stem + std::to_string(++d);
            // A set whose coefficients do not fill rows by p values still gets its column, with
            // zero rows, and the sampler reports it as missing. The numbering of the later columns
            // therefore does not depend on which sets are usable.
            const bool usable = set.rows > 0 && set.l.size() == size_t(set.rows) * size_t(rows.p);
            test.rows = usable ? set.rows : 0;
            if (usable) {
                test.l = set.l;
                test.random = set.random;
                test.cov = set.cov;
            }
            test.single = single;
            o->tests.push_back(std::move(test));
        }
    };
    // The order of these calls fixes the order of the OUT= variables. Slices and contrasts give a
    // test statistic per set, while the last three kinds are single rows whose value is the linear
    // combination itself.
    add(rows.slices, "slf", false);
    add(rows.contrasts, "con", false);
    add(rows.estimates, "est", true);
    add(rows.lsmeans, "lsm", true);
    add(rows.diffs, "dif", true);
}

// ---- Options ----

double number_or(const abi::StatementNode* node, int slot, double fallback) {
    const abi::OptionSlot* o = kor_option(node, slot);
    // An absent option and one with a missing or infinite value both give the fallback, without a
    // message. Options that should warn go through checked instead.
    return o && std::isfinite(o->value.number) ? o->value.number : fallback;
}

std::vector<double> number_list(const abi::StatementNode* node, int slot) {
    const abi::OptionSlot* o = kor_option(node, slot);
    std::vector<double> v;
    if (!o) return v;
    // A list of doubles is taken whole, including missing values, which the GRID= code below uses
    // as separators. A single finite number becomes a list of one; anything else gives an empty
    // list, the same as an absent option.
    if (o->list && o->value.count > 0 && o->elem_type == abi::kListElemDouble) {
        const auto* d = static_cast<const double*>(o->list);
        v.assign(d, d + o->value.count);
    } else if (std::isfinite(o->value.number)) {
        v.push_back(o->value.number);
    }
    return v;
}

// A value the sampler cannot use falls back to its default with a warning.
double checked(const abi::StatementNode* node, int slot, const char* name, double fallback, bool ok(double)) {
    const abi::OptionSlot* o = kor_option(node, slot);
    // An absent option takes the default silently; only a value that was given but fails the test
    // causes the warning. The finite check comes first, so the predicates never see a missing
    // value.
    if (!o) return fallback;
    const double v = o->value.number;
    if (std::isfinite(v) && ok(v)) return v;
    hostIssueMessage(kCatalogue, kMsgFallback, name, fallback);
    return fallback;
}

KorPriorOptions read_options(const abi::StatementNode* node, int32_t n) {
    KorPriorOptions o;
    const abi::OptionSlot* kind = kor_option(node, kPriorKind);
    if (kind && kind->value.number == 2) o.prior_type = kKorPriorFlat;
    // Tested after the flat keyword so that a data set takes precedence over it.
    if (kor_option(node, kPriorData)) o.prior_type = kKorPriorData;
    // The upper limit lies just below the largest 64-bit integer, about 9.223e18, so the
    // conversion from double is always defined. A negative request is kept as a negative number,
    // no lower than -1.
    o.nsample = int64_t(std::clamp(number_or(node, kPriorNsample, 1000), -1.0, 9.2e18));
    // The option's codes are not the values of KorSampleAlgorithm: code 3 is rejection, whose
    // enumerator is 1, and code 1 or an unknown code is the independence chain. They have to be
    // mapped, not cast.
    switch (int32_t(number_or(node, kPriorAlg, 1))) {
        case 2: o.algorithm = kKorImportance; break;
        case 3: o.algorithm = kKorRejection; break;
        case 4: o.algorithm = kKorRandomWalk; break;
        default: o.algorithm = kKorIndependenceChain; break;
    }
    // Bare words: INDCHAIN (IC) is ALG=INDCHAIN, MIVQUE0, EXPECTED (EXP)
    // and OBSERVED (OBS) are TRANS= values; where ALG= or TRANS= says
    // otherwise, or where two words disagree, a note names the word that
    // does not act. The words the sampler has no use for are named too.
    const bool alg_given = kor_option(node, kPriorAlg) != nullptr;
    for (const auto& [flag, name] : {std::pair{kPriorFlagIndchain, "INDCHAIN"}, {kPriorFlagIc, "IC"}}) {
        if (!kor_flag(node, flag)) continue;
        if (alg_given && o.algorithm != kKorIndependenceChain) hostIssueMessage(kCatalogue, kMsgNoEffect, name);
    }
    // Zero stands for no choice made yet. A TRANS= value fills it first, and a bare word can then
    // only agree with it or be reported as having no effect.
    int32_t bare_trans = 0;
    switch (int32_t(number_or(node, kPriorTrans, 0))) {
        case 1: bare_trans = kKorTransExpected; break;
        case 2: bare_trans = kKorTransObserved; break;
        case 4: bare_trans = kKorTransMivque0; break;
        default: break;
    }
    const std::pair<int, int32_t> trans_words[] = {{kPriorFlagMivque0, kKorTransMivque0},
                                                   {kPriorFlagExpected, kKorTransExpected},
                                                   {kPriorFlagExp, kKorTransExpected},
                                                   {kPriorFlagObserved, kKorTransObserved},
                                                   {kPriorFlagObs, kKorTransObserved}};
    const char* trans_names[] = {"MIVQUE0", "EXPECTED", "EXP", "OBSERVED", "OBS"};
    // The words are examined in the order of this table, not in the order written. With both
    // OBSERVED and EXPECTED and no TRANS=, EXPECTED is met first and acts, and the note names
    // OBSERVED. The names array must keep the same order as the table.
    for (size_t i = 0; i < std::size(trans_words); ++i) {
        if (!kor_flag(node, trans_words[i].first)) continue;
        if (bare_trans == 0)
            bare_trans = trans_words[i].second;
        else if (bare_trans != trans_words[i].second)
            hostIssueMessage(kCatalogue, kMsgNoEffect, trans_names[i]);
    }
    for (const auto& [flag, name] : {std::pair{kPriorFlagOnechain, "ONECHAIN"}, {kPriorFlagVcdf, "VCDF"},
                                     {kPriorFlagRatio, "RATIO"}})
        if (kor_flag(node, flag)) hostIssueMessage(kCatalogue, kMsgNoEffect, name);
    for (const auto& [slot, name] : {std::pair{kPriorMaxfunc, "MAXFUNC="}, {kPriorConv, "CONV="},
                                     {kPriorNchain, "NCHAIN="}})
        if (kor_option(node, slot)) hostIssueMessage(kCatalogue, kMsgNoEffect, name);
    // SFACTOR= is read only when IFACTOR= is absent. A bad value from either slot is reported
    // under the name IFACTOR=.
    const int factor_slot = kor_option(node, kPriorIfactor) ? kPriorIfactor : kPriorSfactor;
    o.ifactor = checked(node, factor_slot, "IFACTOR=", 2, [](double v) { return v > 0; });
    o.nsearch = int32_t(std::clamp(number_or(node, kPriorNsearch, 20), -1.0, 2147483647.0));
    o.trans = bare_trans != 0 ? bare_trans : kKorTransMivque0;
    if (const abi::OptionSlot* b = kor_option(node, kPriorLogrbound); b && std::isfinite(b->value.number)) {
        o.logrbound_given = true;
        o.logrbound = b->value.number;
    }
    o.start = number_list(node, kPriorStart);
    o.start_mode = kor_flag(node, kPriorFlagMode);
    o.startmin = number_or(node, kPriorStartmin, 0.01);
    // The upper limit in the predicate keeps the conversion to a 32-bit integer within range;
    // ACCEPTMIN= below does the same for 64 bits.
    o.maxiter = int32_t(checked(node, kPriorMaxiter, "MAXITER=", 100, [](double v) { return v >= 1 && v < 2147483647.0; }));
    o.fuzz = checked(node, kPriorFuzz, "FUZZ=", 1e-5, [](double v) { return v >= 0; });
    o.acceptlow = checked(node, kPriorAcceptlow, "ACCEPTLOW=", 0.01, [](double v) { return v >= 0 && v <= 1; });
    o.acceptmin = int64_t(checked(node, kPriorAcceptmin, "ACCEPTMIN=", 100, [](double v) { return v >= 1 && v < 9e15; }));
    o.scale = checked(node, kPriorScale, "SCALE=", 1, [](double v) { return v > 0; });
    o.divisors = number_list(node, kPriorDivisor);
    o.lognote = int64_t(std::max(0.0, number_or(node, kPriorUpdate, 0)));
    // The bare word only supplies a default interval when UPDATE= gave none. Rejection and
    // importance sampling report every 1000, the two chain algorithms every 100.
    if (kor_flag(node, kPriorFlagLognote) && o.lognote == 0)
        o.lognote = o.algorithm == kKorRejection || o.algorithm == kKorImportance ? 1000 : 100;
    // The flag is required, but its number may switch it off: a value of zero or less disables the
    // option, and no number counts as 1.
    o.popt = kor_flag(node, kPriorFlagPopt) && number_or(node, kPriorPopt, 1) > 0;
    o.psearch = kor_flag(node, kPriorFlagPsearch);
    o.norestart = kor_flag(node, kPriorFlagNorestart);
    // GRID=(...) and GRIDT=(...): the values of the parameters one after the
    // other, the same number for each (a missing value may also end a list).
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<double> v = number_list(node, pass == 0 ? kPriorGrid : kPriorGridt);
        if (v.empty()) continue;
        auto& lists = pass == 0 ? o.grid : o.gridt;
        // Missing values switch to lists of free length. The values 1 2 . 5 become {1, 2} and {5},
        // so the parameters need not have equally many grid points.
        if (std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); })) {
            lists.assign(1, {});
            for (double x : v) {
                if (std::isnan(x))
                    lists.emplace_back();
                else
                    lists.back().push_back(x);
            }
        } else if (n > 0 && v.size() % size_t(n) == 0) {
            // Without separators the values are cut into n equal runs: six values for two
            // parameters give the first three to parameter 1 and the last three to parameter 2.
            const size_t per = v.size() / size_t(n);
            for (int32_t d = 0; d < n; ++d)
                lists.emplace_back(v.begin() + long(d * per), v.begin() + long((d + 1) * per));
        } else {
            lists.assign(1, v);  // not one list per parameter: refused by the grid
        }
    }
    return o;
}

// ---- Input data sets ----

[[noreturn]] void data_set_defect(int32_t number, const char* option) {
    hostIssueMessage(kCatalogue, number, option);
    // Ends the step with the error status. The abort after it keeps the noreturn promise should
    // the host call come back, so callers need no code for the failure case.
    hostExitStep(kStepError, 0);
    std::abort();
}

int32_t variable(HostDataSet* ds, const std::string& name, int32_t* type) {
    int32_t number = 0;
    // Returns 0 when the name is not found, and then leaves *type as it was. Callers must test the
    // number before they trust the type.
    if (hostFindVariable(ds, name.c_str(), int32_t(name.size()), &number, 0) != 0 || number <= 0) return 0;
    HostVarDescriptor* d = nullptr;
    hostGetVariableDescriptor(ds, number, &d);
    *type = d ? d->type : 0;
    return number;
}

// Binds `vars` (8 bytes each, in order) and reads every observation; the
// data set must pass the host's comparison with the input data set.
std::vector<std::vector<double>> read_rows(HostDataSet* input, HostDataSet* ds, const std::vector<int32_t>& vars,
                                           const char* option) {
    hostExt212Slot72(ds);
    void* record = nullptr;
    hostRecordOpen(ds, int32_t(vars.size()), &record);
    // Value k lands at byte 8k, so the record matches the array of doubles it is loaded into. A
    // character variable also takes 8 bytes and arrives as raw text inside a double, which
    // read_density copies out again.
    for (size_t k = 0; k < vars.size(); ++k)
        hostRecordGetValue(record, vars[k], int64_t(8 * k), nullptr, 8, kHostFieldStored, 0, 0);
    hostRecordClose(record);
    // The comparison and the closing of the definition must both succeed before any observation is
    // read; a failure of either ends the step.
    if (hostBindVariable(input, ds) != 0 || hostDataSetClose(nullptr, ds) != 0) data_set_defect(152, option);
    std::vector<std::vector<double>> rows;
    std::vector<double> cells(vars.size() + 1, 0.0);
    while (ovr::next_data_set_observation(ds)) {
        hostRecordLoad(record, cells.data());
        // The same cells are overwritten by the next load, so each observation is copied into its
        // own row.
        rows.emplace_back(cells.begin(), cells.begin() + long(vars.size()));
    }
    return rows;
}

// A density data set: "Type" (character) and "Parm1", "Parm2", ... (numeric),
// one component per observation in the order of the parameters.
void read_density(HostDataSet* input, HostDataSet* ds, const char* option, KorPriorSpec* spec) {
    int32_t type = 0, t = 0;
    const int32_t type_var = variable(ds, "Type", &type);
    std::vector<int32_t> vars = {type_var};
    // Parameters are collected until the first name that is absent or not numeric. With Parm1,
    // Parm2 and Parm4 only the first two are used.
    for (int32_t d = 1;; ++d) {
        const int32_t v = variable(ds, "Parm" + std::to_string(d), &t);
        if (v == 0 || t != kHostVarNumeric) break;
        vars.push_back(v);
    }
    // The list always starts with the type variable, even when that was not found, so a size below
    // 2 means there is no numeric Parm1.
    if (type_var == 0 || type != kHostVarCharacter || vars.size() < 2) data_set_defect(563, option);
    spec->items.clear();
    for (const auto& row : read_rows(input, ds, vars, option)) {
        // One byte more than is copied, all zero at the start, so the code is terminated even when
        // it fills all 8 characters.
        char code[9] = {};
        std::memcpy(code, row.data(), 8);
        // k becomes the position of the last value that is not missing, which is taken as the
        // number of parameters. For the values 2, ., 3, . it is 3: the gap inside is passed on as
        // missing and the trailing one is dropped.
        int32_t k = 0;
        for (size_t j = 1; j < row.size(); ++j)
            if (!std::isnan(row[j])) k = int32_t(j);
        KorPriorItem item;
        std::string why;
        if (kor_density_item_from_row(code, row.data() + 1, k, &item, &why) != 0) data_set_defect(155, option);
        spec->items.push_back(std::move(item));
    }
}

// An n by n matrix from "CovP1" .. "CovPn", one row per observation.
std::vector<double> read_matrix(HostDataSet* input, HostDataSet* ds, const char* option, int32_t n) {
    std::vector<int32_t> vars;
    for (int32_t d = 1; d <= n; ++d) {
        int32_t t = 0;
        const int32_t v = variable(ds, "CovP" + std::to_string(d), &t);
        if (v == 0) data_set_defect(562, option);
        if (t != kHostVarNumeric) data_set_defect(560, option);
        vars.push_back(v);
    }
    const auto rows = read_rows(input, ds, vars, option);
    // Being exactly one observation short has its own message; a larger shortage gets the other.
    // Observations beyond the nth are ignored.
    if (int32_t(rows.size()) < n) data_set_defect(int32_t(rows.size()) == n - 1 ? 153 : 154, option);
    std::vector<double> m;
    for (int32_t i = 0; i < n; ++i)
        for (double v : rows[size_t(i)]) {
            if (std::isnan(v)) data_set_defect(155, option);
            m.push_back(v);
        }
    return m;
}

// MDATA=: "Col1" .. "Colp" (or "B1" .. "Bp" with a "Type" variable), p + 1
// observations; observation i gives the first i + 1 values of row i of a
// packed lower triangle of order p + 1. No variable holds the last value of
// the last row: it is 0. Returns the lower Cholesky factor of the inverse of
// the leading p x p block (pivots that do not sweep count as zero), the
// factor of the fixed-effects draws.
std::vector<double> read_mdata(HostDataSet* input, HostDataSet* ds, int32_t p, double tolerance) {
    // The Col names are tried first. If any of them is absent or not numeric, the whole set is
    // dropped and the B names are tried, and only their failure ends the step. The Type variable
    // must then exist, but its values are not read.
    const char* option = "MDATA=";
    auto bind = [&](const char* stem, std::vector<int32_t>* vars, bool* absent, bool* not_numeric) {
        for (int32_t d = 1; d <= p; ++d) {
            int32_t t = 0;
            const int32_t v = variable(ds, stem + std::to_string(d), &t);
            if (v == 0) *absent = true;
            else if (t != kHostVarNumeric) *not_numeric = true;
            // An absent variable is added as 0 to keep the positions aligned. Such a list never
            // reaches read_rows, because the flag set above leads to the other names or to the end
            // of the step.
            vars->push_back(v);
        }
    };
    std::vector<int32_t> vars;
    bool absent = false, not_numeric = false;
    bind("Col", &vars, &absent, &not_numeric);
    if (absent || not_numeric) {
        vars.clear();
        absent = not_numeric = false;
        int32_t t = 0;
        if (variable(ds, "Type", &t) == 0) absent = true;
        bind("B", &vars, &absent, &not_numeric);
        if (absent) data_set_defect(561, option);
        if (not_numeric) data_set_defect(560, option);
    }
    const auto rows = read_rows(input, ds, vars, option);
    if (int32_t(rows.size()) < p + 1) data_set_defect(int32_t(rows.size()) == p ? 153 : 154, option);
    std::vector<double> m(size_t(p) * size_t(p + 1) / 2);
    // Element (i, j) of the lower triangle goes to i(i + 1)/2 + j, so (2, 1) is at index 4. The
    // values above the diagonal are not used.
    for (int32_t i = 0; i < p; ++i)
        for (int32_t j = 0; j <= i; ++j) m[size_t(i) * size_t(i + 1) / 2 + size_t(j)] = rows[size_t(i)][size_t(j)];
    // The check covers the last observation as well, although its values are not carried into the
    // matrix. A missing value there ends the step like any other.
    for (int32_t i = 0; i <= p; ++i)
        for (int32_t j = 0; j <= std::min(i, p - 1); ++j)
            if (std::isnan(rows[size_t(i)][size_t(j)])) data_set_defect(155, option);
    // Inversion and factorisation both work in place on the same packed array, and the order
    // matters: the draws need the factor of the inverse, not the inverse of a factor.
    kor_packed_ginverse(m.data(), p, tolerance, nullptr);
    for (int32_t k = 0; k < p; ++k) {
        const double d = m[size_t(k) * size_t(k + 1) / 2 + size_t(k)];
        // Rows are factored from the top because each one needs the finished rows before it. The
        // tolerance is relative to the diagonal of the inverse, read just before this row is
        // replaced.
        ovr::numeric::packed_chol_row(k, m.data(), tolerance * std::fabs(d));
    }
    return m;
}

// ---- Tables ----

char* text_cell(int32_t width) {
    // One byte is added for the terminator that put_text writes. The cell comes from the procedure
    // pool because a table column keeps its address and reads it at each row.
    auto* p = static_cast<char*>(kor_alloc(procedure_pool(), double(width + 1), 1));
    return p;
}

void put_text(char* cell, int32_t width, const char* text) {
    // Blanks fill the whole width first, so a short text leaves nothing of the previous row
    // behind. A text longer than the width is cut.
    std::memset(cell, ' ', size_t(width));
    std::memcpy(cell, text, std::min(std::strlen(text), size_t(width)));
    cell[width] = '\0';
}

void put_message(char* cell, int32_t width, int32_t number) { kor_format_message(cell, width, number); }

void posterior_table(KorFitContext* ctx, const KorPriorOptions& o, const abi::StatementNode* node) {
    KorTableWriter* w = ctx->table_writer;
    if (!w || !w->manager) return;
    char* descr = text_cell(25);
    char* value = text_cell(40);
    KorTable* t = kor_tbl_new_table(w, nullptr, kLblPosterior, "Posterior");
    // The columns are tied to the two buffers, not to values. A row is made by filling both and
    // then emitting, which is what the row helper below does.
    kor_tbl_add_text_column(w, t, 25, descr, kHdrDescr, "Descr");
    kor_tbl_add_text_column(w, t, 40, value, kHdrValue, "Value");
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, "Vell.Korvel.Posterior");
    auto row = [&](int32_t d, const char* v, int32_t vmsg) {
        put_message(descr, 25, d);
        if (v)
            put_text(value, 40, v);
        else
            put_message(value, 40, vmsg);
        kor_tbl_emit_row(w, t);
    };
    // An option data set by its library and member names.
    auto name = [&](int slot) {
        const abi::OptionSlot* opt = kor_option(node, slot);
        HostDataSetInfoBlock info{};
        if (!opt || !opt->value.handle || hostDataSetGetInfo(static_cast<HostDataSet*>(opt->value.handle), &info) != 0)
            return std::string();
        // The names sit in fixed-width fields that may be completely full, so their length is
        // limited by the size of the field and does not rely on a terminator.
        std::string lib(info.library, strnlen(info.library, sizeof info.library));
        std::string mem(info.member, strnlen(info.member, sizeof info.member));
        for (std::string* t : {&lib, &mem})
            while (!t->empty() && t->back() == ' ') t->pop_back();
        return lib + "." + mem;
    };
    if (o.prior_type == kKorPriorData)
        row(kHdrPrior, name(kPriorData).c_str(), 0);
    else
        row(kHdrPrior, nullptr, o.prior_type == kKorPriorFlat ? kTxtFlat : kTxtJeffreys);
    const std::pair<int32_t, int> named[] = {{kTxtMdata, kPriorMdata}, {kTxtTdata, kPriorTdata}, {kTxtBdata, kPriorBdata}};
    for (const auto& [descr, slot] : named)
        if (kor_option(node, slot)) row(descr, name(slot).c_str(), 0);
    row(kTxtAlgorithm, nullptr, kTxtRejection + o.algorithm - 1);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%g", double(o.nsample));
    row(kTxtSampleSize, buf, 0);
    // The table is written before sampling, so this is the seed word as it stands before the
    // sampler of this BY group advances it.
    std::snprintf(buf, sizeof buf, "%ld", long(ctx->prior_seed));
    row(kTxtSeed, buf, 0);
    kor_tbl_close_table(w, t);
}

void density_table(KorFitContext* ctx, const KorPriorSpec& spec, const char* name, int32_t label) {
    KorTableWriter* w = ctx->table_writer;
    if (!w || !w->manager || spec.items.empty()) return;
    int32_t k = 0;
    // Components may have different numbers of parameters, so the table is as wide as the longest.
    // With one component of 2 and another of 3 there are three parameter columns, and the shorter
    // row shows a missing value in the third.
    for (const auto& it : spec.items) k = std::max(k, int32_t(it.parameters.size()));
    auto* cells = static_cast<double*>(kor_alloc(procedure_pool(), double(k + 1), 8));
    char* type = text_cell(10);
    KorTable* t = kor_tbl_new_table(w, nullptr, label, name);
    kor_tbl_add_num_column(w, t, &cells[k], kHdrDensity, "Density");
    kor_tbl_add_text_column(w, t, 10, type, kHdrType, "Type");
    for (int32_t d = 0; d < k; ++d)
        kor_tbl_add_num_column_t(w, t, &cells[d], kHdrParmd, d + 1, ("Parm" + std::to_string(d + 1)).c_str(), "Parm");
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, (std::string("Vell.Korvel.") + name).c_str());
    for (size_t i = 0; i < spec.items.size(); ++i) {
        const auto& it = spec.items[i];
        cells[k] = double(i + 1);
        put_text(type, 10, kor_density_type_name(it.kind));
        for (int32_t d = 0; d < k; ++d) cells[d] = d < int32_t(it.parameters.size()) ? it.parameters[size_t(d)] : NAN;
        kor_tbl_emit_row(w, t);
    }
    kor_tbl_close_table(w, t);
}

void bound_tables(KorFitContext* ctx, const KorPosteriorResult& r) {
    KorTableWriter* w = ctx->table_writer;
    if (!w || !w->manager) return;
    const int32_t n = r.n;
    for (size_t b = 0; b < r.bounds.size(); ++b) {
        const KorBoundRecord& rec = r.bounds[b];
        // One block holds a whole row: three counters in cells 0 to 2, then n parameters, then n
        // transformed parameters. For n = 2, theta is in cells 3 and 4 and t in cells 5 and 6.
        auto* cells = static_cast<double*>(kor_alloc(procedure_pool(), double(3 + 2 * n), 8));
        char* tech = text_cell(15);
        char* conv = text_cell(10);
        char name[32] = "Bound";
        // The first record is the original search and keeps the name Bound; later ones are
        // restarts and take a numbered name from the catalogue. The loop below ends that name at
        // its first blank.
        if (b > 0) hostFormatMessage(name, int32_t(sizeof name) - 1, kCatalogue, kNameRestart, int32_t(b));
        for (char& c : name)
            if (c == ' ') c = '\0';
        KorTable* t;
        if (b == 0) {
            t = kor_tbl_new_table(w, nullptr, kLblBound, "Bound");
        } else {
            char label[96] = {};
            hostFormatMessage(label, int32_t(sizeof label) - 1, kCatalogue, kLblRestart, int32_t(b));
            t = kor_tbl_new_table(w, label, 0, name);
        }
        kor_tbl_add_text_column(w, t, 15, tech, kHdrTechnique, "Technique");
        kor_tbl_add_text_column(w, t, 10, conv, kHdrConverge, "Converge");
        kor_tbl_add_num_column(w, t, &cells[0], kHdrIterations, "Iterations");
        kor_tbl_add_num_column(w, t, &cells[1], kHdrEvaluations, "Evaluations");
        kor_tbl_add_num_column(w, t, &cells[2], kHdrLogBound, "LogBound");
        for (int32_t d = 0; d < n; ++d)
            kor_tbl_add_num_column_t(w, t, &cells[3 + d], kHdrCovP, d + 1, ("CovP" + std::to_string(d + 1)).c_str(), "CovP");
        for (int32_t d = 0; d < n; ++d)
            kor_tbl_add_num_column_t(w, t, &cells[3 + n + d], kHdrTCovPd, d + 1,
                                     ("TCovP" + std::to_string(d + 1)).c_str(), "TCovP");
        kor_tbl_end_columns(w, t);
        kor_tbl_bind_template(w, t, "Vell.Korvel.Bound");
        put_message(tech, 15, kTxtTechnique);
        put_message(conv, 10, rec.status == 0 || rec.status == 4 ? kTxtYes : kTxtNo);
        cells[0] = rec.iterations;
        cells[1] = rec.evaluations;
        cells[2] = rec.log_bound;
        for (int32_t d = 0; d < n; ++d) {
            cells[3 + d] = rec.theta[size_t(d)];
            cells[3 + n + d] = rec.t[size_t(d)];
        }
        kor_tbl_emit_row(w, t);
        kor_tbl_close_table(w, t);
    }
}

// The rows of PTDATA= (when given, marked in the "Prior" column) and of T.
void trans_table(KorFitContext* ctx, const KorPosteriorResult& r, const std::vector<double>& prior_rows) {
    KorTableWriter* w = ctx->table_writer;
    if (!w || !w->manager) return;
    const int32_t n = r.n;
    const bool with_prior = !prior_rows.empty();
    auto* cells = static_cast<double*>(kor_alloc(procedure_pool(), double(n + 1), 8));
    char* mark = text_cell(5);
    KorTable* t = kor_tbl_new_table(w, nullptr, kLblTrans, "Trans");
    if (with_prior) kor_tbl_add_text_column(w, t, 5, mark, kHdrPrior, "Prior");
    kor_tbl_add_num_column(w, t, &cells[n], kHdrTCovP, "TCovP");
    for (int32_t d = 0; d < n; ++d)
        kor_tbl_add_num_column_t(w, t, &cells[d], kHdrCovP, d + 1, ("CovP" + std::to_string(d + 1)).c_str(), "CovP");
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, "Vell.Korvel.Trans");
    // Without PTDATA= the loop starts at the second pass, so only T is printed. Both passes share
    // the columns, and the mark tells which matrix a row belongs to.
    for (int pass = with_prior ? 0 : 1; pass < 2; ++pass) {
        const std::vector<double>& m = pass == 0 ? prior_rows : r.transform;
        put_message(mark, 5, pass == 0 ? kTxtYes : kTxtNo);
        for (int32_t i = 0; i < n; ++i) {
            cells[n] = i + 1;
            // Both matrices are stored by rows, so the cells of one table row are the coefficients
            // that combine the original parameters into transformed parameter i + 1.
            for (int32_t d = 0; d < n; ++d) cells[d] = m[size_t(i * n + d)];
            kor_tbl_emit_row(w, t);
        }
    }
    kor_tbl_close_table(w, t);
}

void acceptance_table(KorFitContext* ctx, const KorPosteriorResult& r) {
    KorTableWriter* w = ctx->table_writer;
    if (!w || !w->manager) return;
    auto* cells = static_cast<double*>(kor_alloc(procedure_pool(), 2, 8));
    KorTable* t = kor_tbl_new_table(w, nullptr, kLblAccRates, "AccRates");
    kor_tbl_add_num_column(w, t, &cells[0], kHdrBoundary, "Boundary");
    kor_tbl_add_num_column(w, t, &cells[1], kHdrSampling, "Sampling");
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, "Vell.Korvel.AccRates");
    cells[0] = r.boundary_rate;
    cells[1] = r.sampling_rate;
    kor_tbl_emit_row(w, t);
    kor_tbl_close_table(w, t);
}

// ---- Output data sets ----

struct Sink {
    KorFitContext* ctx;
    KorPosteriorState* state;
    HostDataSet* out[3];
    // Pointers, because the OUT= names are not known when the sink is set up: they are read from
    // the result when the first sample row arrives. The result must therefore outlive the sampling
    // call.
    const std::vector<std::string>* columns[3];
    // The first failure of an output data set. Once it is set, write_row ignores further rows for
    // all three data sets, and the value becomes the return code of the group.
    int32_t status = 0;
    KorTable* search = nullptr;
    double* search_cells = nullptr;
    int32_t n = 0;
};

// Defines data set `which` on first use in the invocation (the BY variables,
// then the numeric columns); returns its cells, or null.
double* define_output(Sink* s, int which, const std::vector<std::string>& names) {
    KorPosteriorState* st = s->state;
    if (st->out_record[which]) return st->cells[which];
    HostDataSet* out = s->out[which];
    if (!out) return nullptr;
    const int32_t count = int32_t(names.size());
    st->cells[which] = static_cast<double*>(kor_alloc(procedure_pool(), double(count + 4), 8));
    st->cell_count[which] = count;
    void* rec = nullptr;
    KorFitContext* ctx = s->ctx;
    int32_t status = hostDefineOutVar(out, ctx->by_var_count + count, kHostOutUniqueNames, &rec);
    // The BY variables are attached to the record before the numeric ones, so they come first in
    // the data set. The count given to the definition above includes them.
    if (status == 0 && ctx->by_var_count > 0)
        status = hostAttachVars(rec, kor_setup(ctx)->data, ctx->by_vars, ctx->by_var_count, 0);
    for (int32_t k = 0; k < count && status == 0; ++k) {
        HostVarDescriptor d{};
        hostInitVariableDescriptor(&d);
        d.name = names[size_t(k)].c_str();
        d.name_length = int16_t(names[size_t(k)].size());
        d.type = kHostVarNumeric;
        d.length = 8;
        // Binds the address of the cell to the variable, so later rows only need new values in the
        // cells. Only negative return codes count as failures here.
        const int32_t rc = hostWriteObs(rec, &d, 0, &st->cells[which][k], 0, nullptr, nullptr);
        if (rc < 0) status = rc;
    }
    if (status == 0) status = hostOutDataSetClose(rec, nullptr);
    // The record is not stored after a failure, so the data set never counts as defined. The
    // status stops write_row from trying again within this group.
    if (status != 0) {
        s->status = status;
        return nullptr;
    }
    st->out_record[which] = rec;
    return st->cells[which];
}

void write_row(Sink* s, int which, const double* values, int32_t count) {
    if (s->status != 0) return;
    // The data set is defined by its first row, not in advance. A null result means that the
    // option was not given or that the definition failed, and the row is dropped.
    double* cells = define_output(s, which, *s->columns[which]);
    if (!cells) return;
    // The copy is limited to the number of cells defined at first use. A later BY group that
    // produces more columns cannot write past them.
    std::copy(values, values + std::min(count, s->state->cell_count[which]), cells);
    const int32_t rc = hostOutRecordRelease(s->state->out_record[which], 0, nullptr);
    if (rc != 0) s->status = rc;
}

void on_message(void*, int32_t number, const char* text, double value, double value2) {
    // The numbers arrive as doubles, while these messages take an integer. Above this limit a
    // different message that takes the double is issued, so the conversion never overflows.
    constexpr double kLargestInt = 2147483646.0;
    switch (number) {
        case 514:
            if (value > kLargestInt)
                hostIssueMessage(kCatalogue, 378, value);
            else
                hostIssueMessage(kCatalogue, number, int32_t(value));
            break;
        case 518:
        case 524:
        case 525:
        case 526:
        case 527:
            hostIssueMessage(kCatalogue, number, int32_t(value));
            break;
        case 540:
            if (value2 > kLargestInt)
                hostIssueMessage(kCatalogue, 379, value, value2);
            else
                hostIssueMessage(kCatalogue, number, value, int32_t(value2));
            break;
        case 541:
            hostIssueMessage(kCatalogue, number, value);
            break;
        default:
            if (text)
                hostIssueMessage(kCatalogue, number, text);
            else
                hostIssueMessage(kCatalogue, number);
            break;
    }
}

void on_sample(void* c, const double* v, int32_t count) { write_row(static_cast<Sink*>(c), 0, v, count); }

void on_grid(void* c, bool transformed, const double* v) {
    auto* s = static_cast<Sink*>(c);
    // A grid row has the n point values followed by LogF, LogG and LogRatio, the same layout as
    // the names built for OUTG= and OUTGT=.
    write_row(s, transformed ? 2 : 1, v, s->n + 3);
}

void on_search(void* c, const double* v) {
    auto* s = static_cast<Sink*>(c);
    // Search rows are dropped when the table was not opened, that is without PSEARCH or without a
    // table manager.
    if (!s->search) return;
    std::copy(v, v + s->n + 2, s->search_cells);
    kor_tbl_emit_row(s->ctx->table_writer, s->search);
}

void on_log(void*, const char* text) { hostLogPrintf("%s", text); }

}  // namespace

int32_t kor_sample_posterior_covparms(KorFitContext* ctx) {
    KorEstimationState* es = ctx->estimation;
    KorSetupState* setup = kor_setup(ctx);
    // Sampling needs a finished fit. Without one, or without a PRIOR statement, the group is
    // passed over with a zero status so that the step continues.
    if (!es || !setup || !es->fit_done) return 0;
    abi::StatementNode* node = nullptr;
    auto* list = reinterpret_cast<abi::StatementListRecord*>(statement_list());
    if (!list || find_statements_in(list->first, "PRIOR", &node) == 0 || !node) return 0;
    // Structures.
    for (int32_t i = 0; i < ctx->n_cov_structures; ++i) {
        // Variance components are always accepted, an unstructured type only when it was allowed
        // explicitly. The first other structure gives a message and skips the sampling, but does
        // not fail the step.
        const uint32_t type = ctx->cov_structures[i].type_code;
        if (type == kCovVc || (type == kCovUn && ctx->allow_type_un)) continue;
        hostIssueMessage(kCatalogue, type == kCovUn ? kMsgUnWithoutOption : kMsgNotVc);
        return 0;
    }
    const int32_t n = es->cov_parm_count;
    if (n < 1) return 0;
    KorPriorOptions opt = read_options(node, n);
    // A single parameter is the residual variance alone, and the default chain is replaced by
    // importance sampling. Rejection and random walk stay as requested. This precedes the tables,
    // so they show the algorithm that is really used.
    if (n == 1 && opt.algorithm == kKorIndependenceChain) opt.algorithm = kKorImportance;
    // The fixed effects when the fit shows them (or MDATA= asks for them),
    // with the random effects when their solutions are shown.
    opt.draw_random = ctx->random_solution != 0;
    // Random effects are drawn jointly with the fixed effects, so asking for them switches the
    // fixed effects on as well.
    opt.draw_fixed = ctx->print_solution || opt.draw_random || kor_option(node, kPriorMdata) != nullptr;
    // These two calls decide the order of the statistic columns, tests first. They also run before
    // the target exists, while the fit is still at the estimates.
    fixed_tests(ctx, &opt);
    statement_columns(ctx, &opt);
    if (opt.lognote > 0) hostIssueMessage(kCatalogue, kMsgProgress);

    // The target: the fit at the estimates.
    KorFitBinding fit;
    KorPosteriorTarget tg;
    kor_target_from_context(ctx, &fit, &tg);

    auto handle = [&](int slot) {
        const abi::OptionSlot* o = kor_option(node, slot);
        return o ? static_cast<HostDataSet*>(o->value.handle) : nullptr;
    };
    // The option data sets against the input data set: a warning only.
    HostDataSet* input = setup->data;
    const std::pair<int, const char*> compared[] = {
        {kPriorData, "PRIOR DATA="}, {kPriorBdata, "BDATA="}, {kPriorTdata, "TDATA="}};
    for (const auto& [slot, text] : compared)
        if (HostDataSet* ds = handle(slot); ds && hostBindVariable(input, ds) != 0)
            hostIssueMessage(kCatalogue, kMsgNotCompared, text);
    if (HostDataSet* ds = handle(kPriorData)) read_density(input, ds, "PRIOR DATA=", &opt.prior);
    if (HostDataSet* ds = handle(kPriorBdata)) {
        read_density(input, ds, "BDATA=", &opt.base);
        opt.base_given = true;
    }
    if (HostDataSet* ds = handle(kPriorTdata)) opt.transform = read_matrix(input, ds, "TDATA=", n);
    if (HostDataSet* ds = handle(kPriorPtdata)) opt.prior_transform = read_matrix(input, ds, "PTDATA=", n);
    if (HostDataSet* ds = handle(kPriorMdata); ds && es->fixed_count > 0)
        opt.mdata_factor = read_mdata(input, ds, es->fixed_count, es->singular_tolerance);
    posterior_table(ctx, opt, node);
    if (opt.prior_type == kKorPriorData) density_table(ctx, opt.prior, "Prior", kLblDensities);

    // Allocated once and kept in the context, so that every BY group of the invocation writes to
    // the same output data sets.
    if (!ctx->posterior)
        ctx->posterior = static_cast<KorPosteriorState*>(kor_alloc(procedure_pool(), 1, sizeof(KorPosteriorState)));
    Sink sink{};
    sink.ctx = ctx;
    sink.state = ctx->posterior;
    sink.n = n;
    const int slots[3] = {kPriorOut, kPriorOutg, kPriorOutgt};
    for (int i = 0; i < 3; ++i) {
        const abi::OptionSlot* o = kor_option(node, slots[i]);
        sink.out[i] = o ? static_cast<HostDataSet*>(o->value.handle) : nullptr;
    }
    std::vector<std::string> grid_names[2];
    for (int g = 0; g < 2; ++g) {
        for (int32_t d = 1; d <= n; ++d) grid_names[g].push_back((g == 0 ? "CovP" : "TCovP") + std::to_string(d));
        for (const char* c : {"LogF", "LogG", "LogRatio"}) grid_names[g].push_back(c);
    }
    KorPosteriorResult result;
    sink.columns[0] = &result.columns;
    sink.columns[1] = &grid_names[0];
    sink.columns[2] = &grid_names[1];
    KorTableWriter* w = ctx->table_writer;
    // The search table is open while the sampler runs because on_search emits its rows as they
    // come. It is closed right after the call, before the next table is started.
    if (opt.psearch && w && w->manager) {
        sink.search_cells = static_cast<double*>(kor_alloc(procedure_pool(), double(n + 2), 8));
        sink.search = kor_tbl_new_table(w, nullptr, kLblSearch, "Search");
        kor_tbl_add_num_column(w, sink.search, &sink.search_cells[0], kHdrParm, "Parm");
        for (int32_t d = 0; d < n; ++d)
            kor_tbl_add_num_column_t(w, sink.search, &sink.search_cells[1 + d], kHdrTCovPd, d + 1,
                                     ("TCovP" + std::to_string(d + 1)).c_str(), "TCovP");
        kor_tbl_add_num_column(w, sink.search, &sink.search_cells[n + 1], kHdrLogPost, "LogPost");
        kor_tbl_end_columns(w, sink.search);
        kor_tbl_bind_template(w, sink.search, "Vell.Korvel.Search");
    }
    if (!sink.out[0]) {
        hostIssueMessage(kCatalogue, kMsgNoOut);
        // Without OUT= no draws are requested, but the sampler is still called, so the base
        // density, the bound search and the grids remain available.
        opt.nsample = 0;
    }
    KorPosteriorReport rep;
    rep.context = &sink;
    rep.message = &on_message;
    rep.sample_row = &on_sample;
    rep.search_row = &on_search;
    rep.grid_row = &on_grid;
    rep.log_line = &on_log;
    uint32_t seed = uint32_t(ctx->prior_seed);
    // The seed must lie between 1 and 2147483646. A negative seed turns into a large unsigned
    // number, -5 into 4294967291, so this one test catches zero, negative and too large values and
    // replaces them with 1.
    if (seed < 1 || seed > 2147483646u) seed = 1;
    const int32_t status = kor_sample_posterior(tg, opt, &seed, rep, &result);
    // The advanced seed goes back to the context, so the next BY group continues the stream and
    // does not repeat the same draws.
    ctx->prior_seed = int32_t(seed);
    if (sink.search) kor_tbl_close_table(w, sink.search);

    // The sampler leaves the fit at its last evaluated point. Restoring comes before the status
    // test so that the estimates are back in place on the failure path as well.
    kor_restore_fit(&fit, tg);
    if (status != 0) hostExitStep(status, 0);
    if (kor_flag(node, kPriorFlagPtrans) && !result.transform.empty()) trans_table(ctx, result, opt.prior_transform);
    density_table(ctx, result.base, "Base", kLblDensities);
    bound_tables(ctx, result);
    // Importance sampling has no acceptance step, so its rates are not tabulated.
    if (result.sampled && opt.algorithm != kKorImportance) acceptance_table(ctx, result);
    return sink.status;
}

void kor_target_from_fit(KorEstimationState* es, KorFitBinding* fit, KorPosteriorTarget* out) {
    const int32_t n = es->cov_parm_count;
    fit->s = es;
    fit->k = n;
    KorPosteriorTarget& tg = *out;
    // Resets every field first, so a target that is used again keeps no callbacks or constants
    // from an earlier fit.
    tg = KorPosteriorTarget{};
    tg.context = fit;
    tg.n = n;
    tg.neg2_loglik = &fit_objective;
    tg.objective_hessian = &fit_hessian;
    // The sparse road forms no expected information of its own, and no
    // MIVQUE0 pass (the transformation takes the observed Hessian there).
    tg.expected_hessian = es->sparse_route ? &fit_expected_sparse : &fit_expected;
    // Left null on the sparse road; by the target's contract the observed Hessian at the estimates
    // then stands in.
    if (!es->sparse_route) tg.mivque0_hessian = &fit_mivque0_hessian;
    tg.fixed_moments = &fit_fixed;
    tg.fixed_count = es->fixed_count;
    tg.estimates.assign(es->cov_parms, es->cov_parms + n);
    tg.lower.assign(es->lower_bounds, es->lower_bounds + n);
    tg.upper.assign(es->upper_bounds, es->upper_bounds + n);
    tg.held.assign(size_t(n), 0);
    tg.kind.assign(size_t(n), kKorParamVariance);
    tg.un_order.assign(size_t(n), 0);
    // Equal bounds leave a parameter no room to move, so it is treated as held at its value.
    for (int32_t i = 0; i < n; ++i) tg.held[size_t(i)] = tg.lower[size_t(i)] == tg.upper[size_t(i)];
    for (int32_t i = 0; i < es->structure_count; ++i) {
        const KorEstStructure& c = es->structures[i];
        if (c.type == kCovVc) continue;
        for (int32_t j = 0; j < c.parm_count && c.first_parm + j < n; ++j)
            tg.kind[size_t(c.first_parm + j)] = c.type == kCovUn ? kKorParamUnstructured : kKorParamOther;
        // Only the first parameter of a block carries the order. A block of order 2 whose
        // parameters start at index 0 gives the entries 2, 0, 0, and the zeros mean that no block
        // starts there.
        if (c.type == kCovUn && c.first_parm < n) tg.un_order[size_t(c.first_parm)] = c.order;
    }
    tg.observation_count = es->objective_n;
    tg.random_columns = es->subject_random_count > 0 || es->sparse_route != nullptr;
    tg.singular_tolerance = es->singular_tolerance;
    tg.zero_tolerance = es->small_tolerance;
    const int64_t packed = int64_t(n) * (n + 1) / 2;
    if (es->asymptotic_cov) tg.asymptotic_cov.assign(es->asymptotic_cov, es->asymptotic_cov + packed);
    else tg.asymptotic_cov.assign(size_t(packed), 0.0);
    if (n == 1) {
        // The residual variance alone: -2 log L = C + N* log s + R / s, its
        // two constants from two evaluations.
        const double s0 = tg.estimates[0], s1 = 2 * s0;
        // Removing N log s from the objective leaves C + R / s, which two points determine. With
        // s0 = 2, s1 = 4 and remainders 9 and 7, R = (9 - 7) / (1/2 - 1/4) = 8 and C = 9 - 8/2 =
        // 5. The estimate must be positive for the logarithms and quotients to exist.
        tg.residual_only = true;
        const double nn = tg.observation_count;
        const double g1 = fit_objective(fit, &s0) - nn * std::log(s0);
        const double g2 = fit_objective(fit, &s1) - nn * std::log(s1);
        tg.residual_quad = (g1 - g2) / (1 / s0 - 1 / s1);
        tg.residual_constant = g1 - tg.residual_quad / s0;
        // When the fit gives no positive variance for the estimate, the large-sample value 2 s^2 /
        // N is used: s0 = 3 and N = 18 give 1.
        if (!(tg.asymptotic_cov[0] > 0) && nn > 0) tg.asymptotic_cov[0] = 2 * s0 * s0 / nn;
        // The second evaluation left the fit at twice the estimate; this one brings it back.
        fit_objective(fit, &s0);
    }
}

void kor_target_from_context(KorFitContext* ctx, KorFitBinding* fit, KorPosteriorTarget* target) {
    kor_target_from_fit(ctx->estimation, fit, target);
    // The context is what fit_random needs. It is set here and not in kor_target_from_fit, so a
    // target built from the estimation state alone has no random-effects callback.
    fit->ctx = ctx;
    if (ctx->estimation->subject_random_count > 0 && ctx->estimation->subject_count > 0) {
        target->random_moments = &fit_random;
        target->random_count = ctx->estimation->subject_random_count;
        target->random_blocks = ctx->estimation->subject_count;
    }
}

void kor_restore_fit(KorFitBinding* fit, const KorPosteriorTarget& target) {
    // A binding that was never filled has nothing to restore.
    if (!fit->s || target.estimates.empty()) return;
    // Running the objective at the estimates, and not just copying them, also recomputes what that
    // pass leaves behind, such as the fixed-effects solution and its covariance. The derivatives
    // are not recomputed.
    fit_objective(fit, target.estimates.data());
}
