// The COVTEST machinery shared by its pieces: the statement node's flags and
// slots, the texts and messages, one covariance parameter, one test and one
// row of the table as the tests see them, and the Covtests driver whose
// members live in covtest_setup.cpp (the hypotheses), covtest_refit.cpp (the
// restricted refits and likelihood-ratio limits), covtest_reference.cpp (one
// test: its reference distribution and statistic) and covtest.cpp (the table
// and the statements' entry points).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/optimizer_bridge.h"
#include "common/host/abi/records_parser.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/data_set_reading.h"
#include "common/host/host_context.h"
#include "common/numeric/distributions.h"
#include "common/numeric/numeric_status.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/records/profile_bounds.h"
#include "peltrax/records/fit_records.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/inference/covtest_core.h"
#include "peltrax/inference/fit_snapshot.h"
#include "peltrax/inference/inference.h"
#include "peltrax/inference/profile_core.h"
#include "peltrax/records/result_records.h"
#include "common/lsmeans/statement_options.h"

namespace ovr::peltrax::covtest_detail {

namespace abi = ovr::abi;
namespace so = ovr::lsmeans::options;

constexpr int32_t kCat = 839;
constexpr int32_t kPseudoLikelihoodCode = 1;

// Flags and slots of the COVTEST statement node.
constexpr int kFlagHomogeneity = 3;
constexpr int kFlagWald = 4;
constexpr int kFlagCl = 6;
constexpr int kSlotClType = 12;
constexpr int kSlotAlpha = 2;
constexpr int kFlagLower = 1;
constexpr int kFlagUpper = 2;
constexpr double kClTypeWald = 3;
constexpr double kClTypeProfile = 4;
constexpr double kClTypeEstimated = 5;
constexpr int kFlagIndep = 5;
constexpr int kFlagDiagG = 7;
constexpr int kFlagStart = 11;
constexpr int kFlagGeneral = 14;
constexpr int kFlagCIndep = 15;
constexpr int kFlagZeroG = 16;
constexpr int kFlagRestart = 17;
constexpr int kFlagClassical = 18;
constexpr int kFlagNoNotes = 19;
constexpr int kFlagParms = 20;
constexpr int kFlagEstimates = 21;
constexpr int kSlotMaxIter = 13;
constexpr int kSlotTolerance = 14;
constexpr int kSlotLabel = 0;
constexpr int kSlotTestData = 1;
constexpr int kSlotValues = 3;
constexpr int kSlotGeneralCoefs = 8;
constexpr int kSlotGeneralStarts = 9;
constexpr int kSlotDf = 10;
constexpr int kSlotWeights = 11;

enum Kind : int32_t {
    kKindTestData = 1,
    kKindIndep = 2,
    kKindDiagG = 3,
    kKindValues = 4,
    kKindHomogeneity = 5,
    kKindStart = 6,
    kKindGeneral = 7,
    kKindCIndep = 8,
    kKindZeroG = 9,
};

// Row labels of the kinds (index by kind), 0 where the label is not a text.
inline constexpr int32_t kKindLabel[10] = {0, 0, 837, 838, 839, 836, 840, 846, 847, 848};

// Texts of the table.
// Messages.
constexpr int32_t kMsgOutOfMemory = 358;
constexpr int32_t kMsgInternal = 359;
constexpr int32_t kMsgStoppedAt = 360;
constexpr int32_t kMsgStopped = 361;

constexpr double kDefaultTolerance = 1.110223024625157e-12;
constexpr double kFailedObjective = 1.7976931348623157e308;
constexpr double kHugeBound = 1.3407807929942596e154;
constexpr int32_t kDebugSecondSearch = 4;
constexpr double kHeldZeroFraction = 1e-12;

inline double missing() { return numeric::ordinary_missing(); }

// One covariance parameter as the tests see it.
struct Parm {
    bool g_side = false;    // a parameter of a G-side structure
    bool variance = false;  // a diagonal variance
    bool scale = false;     // the profiled residual scale
    int32_t type = 0;       // the structure's type code, 0 for the residual
    int32_t position = 0;   // position within its structure's parameters
    int32_t scale_type = 0;
    int32_t group = 0;                         // GROUP= level
    const RandomEffectRecord* record = nullptr;  // the RANDOM statement
    std::string label;                         // the CovParm name
};

struct Test {
    std::vector<double> values;  // natural scale; missing where free
    std::vector<uint8_t> fixed;
    std::vector<uint8_t> at_bound;
    // Linear constraints: each row (one coefficient per parameter) times the
    // parameters equals 0. Their parameters start at `start` (natural
    // scale; missing: the estimate).
    std::vector<std::vector<double>> rows;
    std::vector<double> start;
};

// The columns of one row of the table.
struct Row {
    std::vector<char> label;
    double df = 0, objective = 0, chisq = 0, prob = 0;
    char note[3] = "  ";
    std::vector<double> parms, estimates;  // PARMS and ESTIMATES columns
};

// The row label of a TESTDATA= test: library and member names.
std::string data_set_label(void* data_set);
// Row `index` of the linear constraints of a test (the fit context's
// equality rows while the test's refit runs).
int32_t constraint_row(OptimizerBridge* b, int32_t index, double* row, double* rhs);
int32_t kind_of(const abi::StatementNode* n);
// A packed lower-triangle position on the diagonal.
bool packed_diagonal(int32_t k);
// The row and column of a packed lower-triangle position.
void packed_row_col(int32_t k, int32_t* row, int32_t* col);
// DIAGG: off-diagonal G-side parameters at 0.
bool diagg_fixes(const Parm& p);
// The rank of the rows (of L L'), with the singularity tolerance relative to
// each diagonal.
int32_t constraint_rank(const std::vector<std::vector<double>>& rows, double tol);

class Covtests;
int32_t gap_objective(OptimizerBridge* b);

class Covtests {
public:
    Covtests(PelFitContext* ctx, bool integral) : ctx_(ctx), integral_(integral) {}
    int32_t run();

private:
    PelFitContext* ctx_;
    std::vector<Parm> parms_;
    double phi_ = 1, full_ = 0;
    bool profiled_ = false;
    bool scale_message_done_ = false;
    int32_t label_width_ = 8;
    Row row_;
    bool table_open_ = false;
    uint32_t notes_used_ = 0;
    bool integral_ = false;             // after the Laplace approximation or quadrature

    // The values a refit after the Laplace approximation or quadrature
    // holds: these integrate over the random effects with G's inverse, so a
    // G-side variance the test holds at 0 is held instead at a tiny
    // fraction of its estimate, where the objective is that of the model
    // without the random effect to rounding (its terms in the variance are
    // of the order of the variance times the subjects' weights).
    std::vector<double> integral_held(const Test& t, const std::vector<double>& ratio,
                                      const std::vector<double>& estimates) const {
        std::vector<double> held(ratio);
        for (size_t k = 0; k < parms_.size() && k < ratio.size(); ++k)
            if (t.fixed[k] && parms_[k].g_side && (parms_[k].variance || parms_[k].type == kCovVC) &&
                ratio[k] == 0.0) {
                const double e = k < estimates.size() && estimates[k] > 0 ? estimates[k] : 1.0;
                held[k] = kHeldZeroFraction * e;
            }
        return held;
    }

    void describe();
    // How test t meets the model's G when that is one unstructured block
    // without banding (order 0 otherwise).
    CovtestUnBlock un_block(const Test& t) const {
        const RandomEffectRecord* rec = nullptr;
        for (const Parm& p : parms_) {
            if (!p.g_side) continue;
            if (p.record == nullptr || p.type != kCovUN || (rec != nullptr && p.record != rec)) return {};
            rec = p.record;
        }
        if (rec == nullptr || rec->group_count > 1) return {};
        const int32_t n = rec->struct_order;
        if (n < 2 || (rec->band > 0 && rec->band < n) || rec->param_count != n * (n + 1) / 2) return {};
        CovtestUnBlock u;
        u.order = n;
        int32_t effect = -1;
        for (size_t k = 0; k < parms_.size(); ++k) {
            int32_t i = 0, j = 0;
            packed_row_col(parms_[k].position, &i, &j);
            if (!t.fixed[k] || !parms_[k].g_side || i != j) continue;
            ++u.variances_fixed;
            effect = i;
            u.variance_at_zero = t.values[k] == 0.0;
        }
        if (u.variances_fixed != 1) return u;
        for (size_t k = 0; k < parms_.size(); ++k) {
            if (!t.fixed[k] || parms_[k].scale) continue;
            int32_t i = 0, j = 0;
            packed_row_col(parms_[k].position, &i, &j);
            if (parms_[k].g_side && (i == effect || j == effect)) ++u.row_fixed;
            else ++u.other_fixed;
        }
        return u;
    }
    bool build(const abi::StatementNode* n, int32_t kind, std::vector<Test>* tests);
    bool read_test_data(const abi::StatementNode* n, const Test& blank, std::vector<Test>* tests);
    bool has_groups() const {
        for (const Parm& p : parms_)
            if (p.group > 0) return true;
        return false;
    }
    // The estimate of parameter k on the data's scale.
    double natural_estimate(size_t k) const {
        if (int32_t(k) >= ctx_->covparm_count) return phi_;
        double v = ctx_->covparms[k];
        if (profiled_ && parms_[k].scale_type == 1) v *= phi_;
        else if (profiled_ && parms_[k].scale_type == 2) v *= std::sqrt(phi_);
        return v;
    }
    bool groups_message_done_ = false;
    // The value parameter k started the fit from, on the data's scale: a
    // profiled scale's starting value multiplies the parameters that follow
    // it. Missing when the fit kept no starting values.
    double start_value(size_t k) const {
        const int32_t have = ctx_->start_covparms != nullptr ? ctx_->start_covparm_count : 0;
        const double start_scale = profiled_ && have > ctx_->covparm_count ? ctx_->start_covparms[have - 1] : 1.0;
        if (parms_[k].scale) return have > ctx_->covparm_count ? start_scale : missing();
        double v = int32_t(k) < have ? ctx_->start_covparms[k] : missing();
        if (profiled_ && start_scale > 0 && parms_[k].scale_type == 1) v *= start_scale;
        else if (profiled_ && start_scale > 0 && parms_[k].scale_type == 2) v *= std::sqrt(start_scale);
        return v;
    }
    // RESTART: the parameters a test leaves free start its refit from the
    // values the fit started from (in the optimiser's form), not from the
    // estimates; those under linear constraints keep their common start.
    bool restart_from_start(const Test& t, std::vector<double>* ratio) const {
        const int32_t have = ctx_->start_covparms != nullptr ? ctx_->start_covparm_count : 0;
        if (have < ctx_->covparm_count) return false;
        for (int32_t k = 0; k < ctx_->covparm_count && size_t(k) < ratio->size(); ++k)
            if (!t.fixed[size_t(k)] && std::isnan(t.start[size_t(k)])) (*ratio)[size_t(k)] = ctx_->start_covparms[k];
        return true;
    }
    bool covtest_check_values(const abi::StatementNode* n, int32_t kind, Test* t, std::vector<double>* ratio);
    double evaluate(const std::vector<double>& ratio, bool* failed);
    // Saves the fit into `saved`, evaluates the objective at the estimates
    // into full_ and puts the fit back; the estimates into `current`.
    bool evaluate_at_estimates(FitSnapshot* saved, std::vector<double>* current);
    double refit(const Test& t, const std::vector<double>& ratio, bool restart, bool* failed);
    void covtest_apply_values(const Test& t, const std::vector<double>& ratio);
    // The fixed parameters back into the derivative passes after a refit.
    void activate_fixed(const Test& t);
    void open_table();
    void close_table();
    // The note of a refit the optimiser ended with a negative code.
    void report_stop(int32_t code) {
        if (code == -10000000) {
            hostIssueMessage(kCat, kMsgInternal);
        } else if (code == -32) {
            hostIssueMessage(kCat, kMsgOutOfMemory);
        } else if (code >= -11 && code <= -1) {
            char reason[256];
            const int32_t len = optimizer_stop_reason(&ctx_->optimizer, code, reason, int32_t(sizeof reason));
            const int32_t iteration = ctx_->optim->iteration;
            if (iteration >= 0) hostIssueMessage(kCat, kMsgStoppedAt, iteration, len, reason);
            else hostIssueMessage(kCat, kMsgStopped, len, reason);
        }
    }
    bool composite() const { return !integral_ && ctx_->method_code == kMethodComposite; }
    CovtestTexts texts() const {
        return covtest_texts(integral_, composite(), ctx_->normal_linear != 0, ctx_->restricted != 0);
    }
    // The headers of the ESTIMATES columns, one per parameter.
    std::vector<std::string> estimate_headers() const;
    void emit(const std::string& label);
    void run_test(const abi::StatementNode* n, int32_t kind, Test* t, const FitSnapshot& saved,
                  const std::vector<double>& current);

    // Narrows, in `snapshot`, the search bounds of the structure of
    // parameter k (every block of its RANDOM statement) to their natural
    // range: with profile limits always, with estimated ones unless k is a
    // variance. Whether k's own bounds were narrowed.
    bool narrow_structure(const Parm& pm, int32_t k, int32_t lead, bool profile, const std::vector<double>& current,
                          FitSnapshot* snapshot) const {
        const RandomEffectRecord* rec = pm.record;
        if (rec == nullptr || (!profile && pm.variance) || snapshot->lower.empty() || snapshot->upper.empty())
            return false;
        const int32_t groups = std::max(1, rec->group_count);
        const int32_t s = rec->param_count / groups;
        ProfileNarrowing nw;
        nw.type = rec->type;
        nw.order = rec->struct_order;
        nw.sub_type = rec->type == kCovSP ? rec->band : 0;
        nw.leading_variance = rec->has_variance != 0;
        nw.r_side = rec->r_side != 0;
        const double m = std::max(1, rec->struct_order);
        bool self = false;
        for (int32_t g = 0; g < groups; ++g) {
            const int32_t first = rec->first_param + g * s;
            if (first < 0 || first + s > int32_t(current.size()) || lead + first + s > int32_t(snapshot->lower.size()))
                break;
            const double a = nw.leading_variance ? current[size_t(first)]
                             : profiled_          ? 1.0
                             : ctx_->phi_value > 0 ? ctx_->phi_value
                                                  : 1.0;
            nw.cs_floor = -a / m;
            std::vector<uint8_t> flags(size_t(s), 0);
            profile_narrow_bounds(nw, s, snapshot->lower.data() + lead + first, snapshot->upper.data() + lead + first,
                                  flags.data());
            if (k >= first && k < first + s && flags[size_t(k - first)]) self = true;
        }
        return self;
    }

    // ELR limits of the profiled residual scale (parameter k): the other
    // parameters held at their estimates on the data's scale, the objective
    // -2 log L at the scale tried.
    void scale_lr_limits(const CovparmLrRequest& rq, double quantile, const FitSnapshot& saved,
                          const std::vector<double>& current, int32_t k, CovparmLrLimits* out);

    // The second search of an estimated limit: the optimiser minimises
    // (f(x) - f_hat - c)^2 over the bracket of the side.
    ProfileLimit gap_limit(const ProfileSide& side, const FitSnapshot& saved, const std::vector<double>& base,
                           int32_t k);
    friend int32_t gap_objective(OptimizerBridge* b);

public:
    int32_t lr_limits(const CovparmLrRequest& rq, CovparmLrLimits* out);
    bool quiet_ = false;  // no notes about free parameters at bounds
    // A refit of a limit search: one that stops without further decrease
    // after progress (-5) gives its objective.
    bool limit_search_ = false;
    // The statement's settings: TOLERANCE=, NONOTE$, MAXITER= (missing when
    // not given); the refit stopped by MAXITER=.
    double tol_ = kDefaultTolerance;
    bool no_notes_ = false;
    bool estimates_ = false;  // the statement asks for the estimates after each refit
    double max_iter_ = std::nan("");
    bool iteration_limit_ = false;
    bool all_classical_ = false;  // every statement has CLASSICAL: no Note column
    bool any_parms_ = false, any_estimates_ = false;
};

}  // namespace ovr::peltrax::covtest_detail
