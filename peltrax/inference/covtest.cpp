// COVTEST statements after a pseudo-likelihood fit: each test fixes some
// covariance parameters, refits the final linear mixed model under that
// restriction through the optimiser (or evaluates it once when nothing is
// left free), and compares the restricted -2 log likelihood with the full
// one, with a chi-square or chi-bar-square p-value. The fit is put back as it
// was after every test.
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

namespace ovr::peltrax {

namespace {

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
constexpr int32_t kKindLabel[10] = {0, 0, 837, 838, 839, 836, 840, 846, 847, 848};

// Texts of the table.
constexpr int32_t kMsgTable = 824;
constexpr int32_t kMsgChiSq = 829;
constexpr int32_t kMsgProbChiSq = 830;
constexpr int32_t kMsgNote = 841;
constexpr int32_t kMsgDf = 239;
constexpr int32_t kMsgLabel = 232;
constexpr int32_t kMsgParmsHeader = 256;
constexpr int32_t kMsgEstimateHeader = 1996;
// Messages.
constexpr int32_t kMsgOutOfMemory = 358;
constexpr int32_t kMsgInternal = 359;
constexpr int32_t kMsgScaleFixed = 727;
constexpr int32_t kMsgBelowLower = 728;
constexpr int32_t kMsgAboveUpper = 729;
constexpr int32_t kMsgHeld = 730;
constexpr int32_t kMsgScaleTypeValue = 731;
constexpr int32_t kMsgFreeAtBound = 735;
constexpr int32_t kMsgFreeAtBoundRestart = 734;
constexpr int32_t kMsgFreeAtBoundRestartEst = 741;
constexpr int32_t kMsgFreeAtBoundEst = 742;
constexpr int32_t kMsgStoppedAt = 360;
constexpr int32_t kMsgStopped = 361;
constexpr int32_t kMsgNoGroups = 737;
constexpr int32_t kMsgNoTestOne = 738;
constexpr int32_t kMsgNoTestSeveral = 739;
constexpr int32_t kMsgNotBuilt = 1931;
constexpr int32_t kMsgNotNumeric = 726;
constexpr int32_t kMsgDataSetClose = 92;
constexpr int32_t kMsgBothLrTypes = 864;
constexpr int32_t kMsgAlphaOutside = 757;

constexpr double kDefaultTolerance = 1.110223024625157e-12;
constexpr double kFailedObjective = 1.7976931348623157e308;
constexpr double kHugeBound = 1.3407807929942596e154;
constexpr int32_t kDebugSecondSearch = 4;
constexpr double kHeldZeroFraction = 1e-12;

double missing() { return numeric::ordinary_missing(); }

// The row label of a TESTDATA= test: library and member names.
std::string data_set_label(void* data_set) {
    char library[kHostLibraryNameSize + 1] = {};
    char member[2 + 256] = {};
    if (data_set == nullptr || hostDataSetInfo(data_set, kInfoLibrary, library) != 0 ||
        hostDataSetInfo(data_set, kInfoMember, member) != 0)
        return {};
    std::string text(library, kHostLibraryNameSize);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    int16_t length = 0;
    std::memcpy(&length, member, sizeof length);
    return text + "." + std::string(member + 2, size_t(std::clamp<int16_t>(length, 0, 256)));
}

// Row `index` of the linear constraints of a test (the fit context's
// equality rows while the test's refit runs).
int32_t constraint_row(OptimizerBridge* b, int32_t index, double* row, double* rhs) {
    const auto* ctx = static_cast<const PelFitContext*>(b->problem->user_data);
    const LinearConstraintSet* set = ctx != nullptr ? ctx->equality_constraints : nullptr;
    if (set != nullptr && index >= set->row_count) {
        index -= set->row_count;
        set = ctx->ordinal_constraints;  // the fit's own inequality rows follow
    }
    if (set == nullptr || index < 0 || index >= set->row_count) return 0;
    std::copy_n(set->coefficients + int64_t(index) * set->row_stride, set->coef_count, row);
    *rhs = set->rhs != nullptr ? set->rhs[index] : 0.0;
    return 0;
}

int32_t kind_of(const abi::StatementNode* n) {
    if (so::slot_of(n, kSlotTestData) != nullptr) return kKindTestData;
    if (so::slot_of(n, kSlotValues) != nullptr) return kKindValues;
    if (abi::node_flag(n, kFlagDiagG)) return kKindDiagG;
    if (abi::node_flag(n, kFlagHomogeneity)) return kKindHomogeneity;
    if (abi::node_flag(n, kFlagStart)) return kKindStart;
    if (abi::node_flag(n, kFlagGeneral)) return kKindGeneral;
    if (abi::node_flag(n, kFlagCIndep)) return kKindCIndep;
    if (abi::node_flag(n, kFlagZeroG)) return kKindZeroG;
    return kKindIndep;
}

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

// A packed lower-triangle position on the diagonal.
bool packed_diagonal(int32_t k) {
    for (int32_t i = 0, d = 0; d <= k; ++i, d += i + 1)
        if (d == k) return true;
    return false;
}

// The row and column of a packed lower-triangle position.
void packed_row_col(int32_t k, int32_t* row, int32_t* col) {
    int32_t i = 0;
    while ((i + 1) * (i + 2) / 2 <= k) ++i;
    *row = i;
    *col = k - i * (i + 1) / 2;
}

// DIAGG: off-diagonal G-side parameters at 0.
bool diagg_fixes(const Parm& p) {
    if (!p.g_side) return false;
    switch (p.type) {
        case kCovUN:
        case kCovCHOL: return !packed_diagonal(p.position);
        case kCovAR1: case kCovARH1: case kCovTOEP: case kCovSP: case kCovARMA11: case kCovHF:
        case kCovCSH: case kCovTOEPH: case kCovARMAH11: case kCovANTE1: case kCovUNR: return !p.variance;
        default: return false;
    }
}

class Covtests;
int32_t gap_objective(OptimizerBridge* b);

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

// The rank of the rows (of L L'), with the singularity tolerance relative to
// each diagonal.
int32_t constraint_rank(const std::vector<std::vector<double>>& rows, double tol) {
    const int n = int(rows.size());
    if (n == 0) return 0;
    std::vector<double> gram(static_cast<size_t>(n) * (n + 1) / 2);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double d = 0;
            for (size_t k = 0; k < rows[size_t(i)].size(); ++k) d += rows[size_t(i)][k] * rows[size_t(j)][k];
            gram[size_t(numeric::packed_index(i, j))] = d;
        }
    std::vector<char> mask(static_cast<size_t>(n), numeric::kPivotUnswept);
    std::vector<double> work(static_cast<size_t>(n)), diagonal(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) diagonal[size_t(k)] = gram[size_t(numeric::packed_index(k, k))];
    int32_t rank = 0;
    for (int k = 0; k < n; ++k) {
        const double d = diagonal[size_t(k)];
        const double limit = (tol > 0 ? tol : kDefaultTolerance) * std::max(1.0, std::fabs(d));
        if (numeric::sweep_kernel(gram.data(), k, n, mask.data(), work.data(), limit) == numeric::kSweepDone) ++rank;
    }
    return rank;
}

// The columns of one row of the table.
struct Row {
    std::vector<char> label;
    double df = 0, objective = 0, chisq = 0, prob = 0;
    char note[3] = "  ";
    std::vector<double> parms, estimates;  // PARMS and ESTIMATES columns
};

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

void Covtests::describe() {
    const RandomEffectsSetup* re = ctx_->data->random;
    const int32_t n = re->descriptor_count;
    parms_.assign(size_t(n), Parm{});
    for (int32_t k = 0; k < n; ++k) {
        const CovParmDescriptor& d = re->descriptors[k];
        Parm& p = parms_[size_t(k)];
        p.g_side = !d.r_side && d.record != nullptr;
        p.variance = d.variance != 0;
        p.scale = d.profiled != 0;
        p.type = d.record != nullptr ? d.record->type : 0;
        p.position = d.slice_index;
        p.scale_type = d.scale_type;
        p.group = d.group;
        p.record = d.record;
        if (d.label != nullptr) {
            p.label.assign(d.label, strnlen(d.label, 16));
            while (!p.label.empty() && p.label.back() == ' ') p.label.pop_back();
        }
    }
    profiled_ = ctx_->scale_handling == 2;
    phi_ = profiled_ && ctx_->profiled_scale > 0 ? ctx_->profiled_scale : 1.0;
}

bool Covtests::build(const abi::StatementNode* n, int32_t kind, std::vector<Test>* tests) {
    const size_t q = parms_.size();
    tests->clear();
    Test blank;
    blank.values.assign(q, missing());
    blank.fixed.assign(q, 0);
    blank.at_bound.assign(q, 0);
    blank.start.assign(q, missing());
    tests->push_back(blank);
    Test* t = &tests->back();
    auto fix = [&](size_t k, double v) {
        t->fixed[k] = 1;
        t->values[k] = v;
    };
    switch (kind) {
        case kKindIndep:
            for (size_t k = 0; k < q; ++k)
                if (!(parms_[k].variance && !parms_[k].g_side) && !parms_[k].scale) fix(k, 0.0);
            return true;
        case kKindDiagG:
            for (size_t k = 0; k < q; ++k)
                if (diagg_fixes(parms_[k])) fix(k, 0.0);
            return true;
        case kKindZeroG:
            for (size_t k = 0; k < q; ++k)
                if (parms_[k].g_side) fix(k, 0.0);
            return true;
        case kKindCIndep:
            for (size_t k = 0; k < q; ++k)
                if (!parms_[k].g_side && !parms_[k].variance && !parms_[k].scale) fix(k, 0.0);
            return true;
        case kKindValues: {
            const std::vector<double> v = so::slot_list(n, kSlotValues);
            for (size_t k = 0; k < q && k < v.size(); ++k)
                if (!std::isnan(v[k])) fix(k, v[k]);
            return true;
        }
        case kKindTestData:
            return read_test_data(n, blank, tests);
        case kKindHomogeneity: {
            // Sets of parameters of one RANDOM statement with one name across
            // GROUP= levels: each further member equals the first.
            if (!has_groups()) {
                if (!groups_message_done_) hostIssueMessage(kCat, kMsgNoGroups);
                groups_message_done_ = true;
                return false;
            }
            std::vector<uint8_t> taken(q, 0);
            for (size_t k = 0; k < q; ++k) {
                if (taken[k] || parms_[k].record == nullptr || parms_[k].scale) continue;
                std::vector<size_t> set{k};
                for (size_t j = k + 1; j < q; ++j)
                    if (!taken[j] && parms_[j].record == parms_[k].record && parms_[j].label == parms_[k].label &&
                        parms_[j].group != parms_[k].group)
                        set.push_back(j);
                if (set.size() < 2) continue;
                double mean = 0;
                for (size_t j : set) {
                    taken[j] = 1;
                    mean += natural_estimate(j);
                }
                mean /= double(set.size());
                for (size_t j : set) t->start[j] = mean;
                for (size_t i = 1; i < set.size(); ++i) {
                    std::vector<double> row(q, 0.0);
                    row[set[0]] = 1;
                    row[set[i]] = -1;
                    t->rows.push_back(std::move(row));
                }
            }
            if (t->rows.empty()) tests->clear();  // nothing to compare: skipped quietly
            return !t->rows.empty();
        }
        case kKindStart: {
            // The values the fit started from, on the data's scale.
            if (ctx_->start_covparms == nullptr || ctx_->start_covparm_count <= 0) {
                hostIssueMessage(kCat, kMsgNotBuilt);
                return false;
            }
            for (size_t k = 0; k < q; ++k) fix(k, start_value(k));
            return true;
        }
        case kKindGeneral: {
            // Rows of coefficients: a row with one non-zero coefficient fixes
            // its parameter at 0; when every row is of that kind the test is
            // one of fixed values, otherwise every row is a constraint.
            const std::vector<double> coefs = so::slot_list(n, kSlotGeneralCoefs);
            std::vector<double> starts = so::slot_list(n, kSlotGeneralStarts);
            starts.push_back(double(coefs.size()));
            bool single = true;
            for (size_t r = 0; r + 1 < starts.size(); ++r) {
                const size_t a = size_t(std::max(0.0, starts[r])), b = size_t(std::max(0.0, starts[r + 1]));
                std::vector<double> row(q, 0.0);
                int32_t nonzero = 0;
                for (size_t i = a; i < b && i < coefs.size() && i - a < q; ++i) {
                    row[i - a] = std::isnan(coefs[i]) ? 0.0 : coefs[i];
                    if (row[i - a] != 0.0) ++nonzero;
                }
                if (nonzero == 0) continue;
                single = single && nonzero == 1;
                t->rows.push_back(std::move(row));
            }
            if (t->rows.empty()) return true;  // nothing constrained: DF 0
            if (single) {
                for (const std::vector<double>& row : t->rows)
                    for (size_t k = 0; k < q; ++k)
                        if (row[k] != 0.0) fix(k, 0.0);
                t->rows.clear();
            }
            return true;
        }
        default:
            hostIssueMessage(kCat, kMsgNotBuilt);
            return false;
    }
}

// TESTDATA=: a numeric variable Estimate (one test, its rows the values of
// parameters 1, 2, ...) or variables CovP1 ... CovPq (one test per
// observation; an absent variable leaves its parameter free). A missing
// value leaves the parameter free.
bool Covtests::read_test_data(const abi::StatementNode* n, const Test& blank, std::vector<Test>* tests) {
    tests->clear();
    const abi::OptionSlot* slot = so::slot_of(n, kSlotTestData);
    auto* ds = slot != nullptr ? static_cast<HostDataSet*>(slot->value.handle) : nullptr;
    if (ds == nullptr || hostBindVariable(ctx_->input, ds) != 0) {
        hostIssueMessage(kCat, kMsgDataSetClose, "TESTDATA=");
        return false;
    }
    const size_t q = parms_.size();
    auto find = [&](const std::string& name) {
        int32_t number = 0;
        return hostFindVariable(ds, name.c_str(), int32_t(name.size()), &number, 0) == 0 ? number : 0;
    };
    auto numeric_variable = [&](int32_t number) {
        HostVarDescriptor* d = nullptr;
        return hostGetVariableDescriptor(ds, number, &d) != 0 || d == nullptr || d->type == kHostVarNumeric;
    };
    std::vector<int32_t> vars;  // variable numbers; 0 absent
    const int32_t estimate = find("Estimate");
    if (estimate != 0) {
        if (!numeric_variable(estimate)) {
            hostIssueMessage(kCat, kMsgNotNumeric, "Estimate");
            raise_status(ctx_, 4);
            return false;
        }
        vars.push_back(estimate);
    } else {
        for (size_t k = 0; k < q; ++k) {
            const int32_t v = find("CovP" + std::to_string(k + 1));
            if (v != 0 && !numeric_variable(v)) {
                hostIssueMessage(kCat, kMsgNotNumeric, ("CovP" + std::to_string(k + 1)).c_str());
                raise_status(ctx_, 4);
                return false;
            }
            vars.push_back(v);
        }
    }
    std::vector<int32_t> present;
    for (int32_t v : vars)
        if (v != 0) present.push_back(v);
    if (present.empty()) return false;
    hostExt212Slot72(ds);
    void* record = nullptr;
    hostRecordOpen(ds, int32_t(present.size()), &record);
    for (size_t k = 0; k < present.size(); ++k)
        hostRecordGetValue(record, present[k], int32_t(8 * k), nullptr, 8, kHostFieldStored, 0, 0);
    hostRecordClose(record);
    if (hostDataSetClose(nullptr, ds) != 0) {
        hostIssueMessage(kCat, kMsgDataSetClose, "TESTDATA=");
        return false;
    }
    hostDataSetRewind(ds, kHostRewindGroup);
    std::vector<double> cells(present.size() + 1, 0.0);
    if (estimate != 0) {
        Test t = blank;
        size_t k = 0;
        while (next_data_set_observation(ds) && k < q) {
            hostRecordLoad(record, cells.data());
            if (!std::isnan(cells[0])) {
                t.fixed[k] = 1;
                t.values[k] = cells[0];
            }
            ++k;
        }
        tests->push_back(std::move(t));
        return true;
    }
    while (next_data_set_observation(ds)) {
        hostRecordLoad(record, cells.data());
        Test t = blank;
        for (size_t k = 0, at = 0; k < q; ++k) {
            if (vars[k] == 0) continue;
            const double v = cells[at++];
            if (std::isnan(v)) continue;
            t.fixed[k] = 1;
            t.values[k] = v;
        }
        tests->push_back(std::move(t));
    }
    return !tests->empty();
}

bool Covtests::covtest_check_values(const abi::StatementNode* n, int32_t kind, Test* t, std::vector<double>* ratio) {
    (void)n;
    const OptimState* os = ctx_->optim;
    const int32_t lead = ctx_->fixed_effects_optimized ? ctx_->optimized_fixed_count : 0;
    const int32_t c = ctx_->covparm_count;
    ratio->assign(size_t(c), 0.0);
    for (int32_t k = 0; k < c; ++k) (*ratio)[size_t(k)] = ctx_->covparms[k];
    // START holds the parameters that follow a profiled scale at their
    // ratios to the scale the fit started from; the scale stays profiled.
    double divisor = phi_;
    if (kind == kKindStart && profiled_) {
        divisor = 1.0;
        for (size_t k = 0; k < parms_.size(); ++k)
            if (parms_[k].scale && t->values[k] > 0) divisor = t->values[k];
    }
    // Parameters under linear constraints start where the test says.
    for (int32_t k = 0; k < c; ++k) {
        const double v = t->start[size_t(k)];
        if (t->fixed[size_t(k)] || std::isnan(v)) continue;
        const int32_t st = parms_[size_t(k)].scale_type;
        (*ratio)[size_t(k)] = profiled_ && st == 1 ? v / phi_ : profiled_ && st == 2 ? v / std::sqrt(phi_) : v;
    }
    bool ok = true;
    for (size_t k = 0; k < parms_.size(); ++k) {
        if (!t->fixed[k]) continue;
        const Parm& p = parms_[k];
        if (p.scale) {
            if (kind == kKindStart) continue;
            if (!scale_message_done_) hostIssueMessage(kCat, kMsgScaleFixed);
            scale_message_done_ = true;
            ok = false;
            continue;
        }
        if (profiled_ && p.scale_type != 0 && t->values[k] != 0.0 && kind != kKindStart && kind != kKindGeneral) {
            hostIssueMessage(kCat, kMsgScaleTypeValue);
            ok = false;
            continue;
        }
        if (ctx_->deriv_mask != nullptr && int32_t(k) < c && ctx_->deriv_mask[k] == '0') {
            hostIssueMessage(kCat, kMsgHeld);
            ok = false;
            continue;
        }
        if (int32_t(k) >= c) continue;
        double v = t->values[k];
        if (profiled_ && p.scale_type == 1) v /= divisor;
        else if (profiled_ && p.scale_type == 2) v /= std::sqrt(divisor);
        const double lo = os->lower != nullptr ? os->lower[lead + k] : -HUGE_VAL;
        const double hi = os->upper != nullptr ? os->upper[lead + k] : HUGE_VAL;
        if (std::isfinite(lo) && std::fabs(v - lo) <= tol_) {
            v = lo;
            t->at_bound[k] = 1;
        } else if (std::isfinite(lo) && v < lo) {
            hostIssueMessage(kCat, kMsgBelowLower, int32_t(k) + 1);
            ok = false;
        }
        if (std::isfinite(hi) && std::fabs(v - hi) <= tol_) {
            v = hi;
            t->at_bound[k] = 1;
        } else if (std::isfinite(hi) && v > hi) {
            hostIssueMessage(kCat, kMsgAboveUpper, int32_t(k) + 1);
            ok = false;
        }
        (*ratio)[k] = v;
    }
    return ok;
}

// The objective at the given parameters (optimiser form), once.
double Covtests::evaluate(const std::vector<double>& ratio, bool* failed) {
    OptimizerBridge* b = &ctx_->optimizer;
    OptimState* os = ctx_->optim;
    const int32_t lead = ctx_->fixed_effects_optimized ? ctx_->optimized_fixed_count : 0;
    std::copy(ratio.begin(), ratio.end(), os->params + lead);
    const int32_t rc = b->callbacks->objective(b);
    const double f = b->run_state->objective;
    *failed = rc != 0 || !std::isfinite(f) || f >= kNloInfeasibleObjective;
    return *failed ? kFailedObjective : f;
}

bool Covtests::evaluate_at_estimates(FitSnapshot* saved, std::vector<double>* current) {
    saved->save(ctx_);
    ctx_->suspend_iteration_callback = 1;
    current->assign(ctx_->covparms, ctx_->covparms + ctx_->covparm_count);
    bool failed = false;
    full_ = evaluate(*current, &failed);
    saved->restore(ctx_);
    ctx_->suspend_iteration_callback = 1;
    return !failed;
}

// The test's values (optimiser form) into the optimisation vector, each
// fixed parameter held at its value by equal bounds and, unless linear
// constraints tie the parameters together, out of the derivative passes
// ('0' in the activity mask) while the refit runs.
void Covtests::covtest_apply_values(const Test& t, const std::vector<double>& ratio) {
    OptimState* os = ctx_->optim;
    const int32_t lead = ctx_->fixed_effects_optimized ? ctx_->optimized_fixed_count : 0;
    std::copy(ratio.begin(), ratio.end(), os->params + lead);
    for (int32_t k = 0; k < ctx_->covparm_count && size_t(k) < ratio.size(); ++k) {
        if (!t.fixed[size_t(k)]) continue;
        if (os->lower != nullptr) os->lower[lead + k] = ratio[size_t(k)];
        if (os->upper != nullptr) os->upper[lead + k] = ratio[size_t(k)];
        if (t.rows.empty() && ctx_->deriv_mask != nullptr) ctx_->deriv_mask[k] = '0';
    }
}

void Covtests::activate_fixed(const Test& t) {
    for (int32_t k = 0; k < ctx_->covparm_count && size_t(k) < t.fixed.size(); ++k)
        if (t.fixed[size_t(k)] && t.rows.empty() && ctx_->deriv_mask != nullptr) ctx_->deriv_mask[k] = '1';
}

// One optimisation with the fixed parameters held at their values by equal
// bounds, the others starting at their estimates.
double Covtests::refit(const Test& t, const std::vector<double>& ratio, bool restart, bool* failed) {
    OptimizerBridge* b = &ctx_->optimizer;
    OptimState* os = ctx_->optim;
    const int32_t lead = ctx_->fixed_effects_optimized ? ctx_->optimized_fixed_count : 0;
    const int32_t c = ctx_->covparm_count;
    covtest_apply_values(t, ratio);
    // Linear constraints go to the optimiser as equality rows over the
    // whole optimisation vector, ahead of any rows the fit has itself.
    OptimizerProblem* pb = b->problem;
    const OptimizerProblem saved_problem = *pb;
    LinearConstraintSet* const saved_rows = ctx_->equality_constraints;
    const OptimizerRowFn saved_row_fn = b->callbacks->constraint_row;
    LinearConstraintSet rows{};
    std::vector<double> coefficients, rhs;
    if (!t.rows.empty()) {
        const int32_t width = os->param_count;
        coefficients.assign(t.rows.size() * size_t(width), 0.0);
        rhs.assign(t.rows.size(), 0.0);
        for (size_t r = 0; r < t.rows.size(); ++r)
            for (int32_t k = 0; k < c && k < int32_t(t.rows[r].size()); ++k)
                coefficients[r * size_t(width) + size_t(lead + k)] = t.rows[r][size_t(k)];
        rows.row_stride = width;
        rows.coef_count = width;
        rows.row_count = int32_t(t.rows.size());
        rows.coefficients = coefficients.data();
        rows.rhs = rhs.data();
        ctx_->equality_constraints = &rows;
        b->callbacks->constraint_row = &constraint_row;
        pb->constraints_present = 1;
        pb->equality_count = rows.row_count;
        pb->constraint_count =
            rows.row_count + (ctx_->ordinal_constraints != nullptr ? ctx_->ordinal_constraints->row_count : 0);
    }
    const double saved_max_iterations = pb->max_iterations;
    if (std::isfinite(max_iter_) && max_iter_ >= 0) pb->max_iterations = std::floor(max_iter_);
    // The refit counts its own iterations: one that stops before its first
    // is not reported at the full fit's last iteration, whose count the fit
    // keeps.
    const int32_t saved_iteration = os->iteration;
    os->iteration = -1;
    const int32_t code = b->ops->slot[kNloOpRun](b, nullptr);
    // Without the procedure's iteration history the count is the run's.
    if (os->iteration < 0 && b->run_state != nullptr && b->run_state->iteration > 0)
        os->iteration = int32_t(b->run_state->iteration);
    activate_fixed(t);
    pb->max_iterations = saved_max_iterations;
    if (!t.rows.empty()) {
        ctx_->equality_constraints = saved_rows;
        b->callbacks->constraint_row = saved_row_fn;
        pb->constraints_present = saved_problem.constraints_present;
        pb->equality_count = saved_problem.equality_count;
        pb->constraint_count = saved_problem.constraint_count;
    }
    // MAXITER= reached: the statistic at the point the refit stopped,
    // without a p-value.
    iteration_limit_ = code == -8 && std::isfinite(max_iter_);
    if (iteration_limit_) {
        if (!quiet_ && !no_notes_) report_stop(code);
        os->iteration = saved_iteration;
        return evaluate(std::vector<double>(os->params + lead, os->params + lead + c), failed);
    }
    if (code < 0) {
        // A refit of a limit search that fails leaves its side missing.
        if (!quiet_ && !no_notes_) report_stop(code);
    }
    os->iteration = saved_iteration;
    if (code < 0) {
        *failed = true;
        return kFailedObjective;
    }
    // A free parameter that ends on its bound: the test's mixture may not
    // be the right reference.
    for (int32_t k = 0; k < c; ++k) {
        if (t.fixed[size_t(k)]) continue;
        const double x = os->params[lead + k];
        const bool low = os->lower != nullptr && std::isfinite(os->lower[lead + k]) &&
                         std::fabs(x - os->lower[lead + k]) <= tol_;
        const bool high = os->upper != nullptr && std::isfinite(os->upper[lead + k]) &&
                          std::fabs(x - os->upper[lead + k]) <= tol_;
        if ((low || high) && !quiet_ && !no_notes_) {
            hostIssueMessage(kCat, estimates_ ? (restart ? kMsgFreeAtBoundRestartEst : kMsgFreeAtBoundEst)
                                              : (restart ? kMsgFreeAtBoundRestart : kMsgFreeAtBound));
            break;
        }
    }
    return evaluate(std::vector<double>(os->params + lead, os->params + lead + c), failed);
}

std::vector<std::string> Covtests::estimate_headers() const {
    const size_t q = parms_.size();
    std::vector<std::string> names(q), subjects(q), groups(q);
    for (size_t k = 0; k < q; ++k) names[k] = parms_[k].label.empty() ? std::to_string(k + 1) : parms_[k].label;
    const PelFitSummary* s = ctx_->fit_summary;
    for (int32_t i = 0; s != nullptr && s->cov_parms != nullptr && i < s->cov_parm_count; ++i) {
        const PelCovParmRow& r = s->cov_parms[i];
        if (r.index < 0 || size_t(r.index) >= q) continue;
        if (r.name != nullptr && r.name[0] != '\0') names[size_t(r.index)] = r.name;
        if (r.subject != nullptr) subjects[size_t(r.index)] = r.subject;
        if (r.group != nullptr) groups[size_t(r.index)] = r.group;
    }
    for (std::string& t : names)
        while (!t.empty() && t.back() == ' ') t.pop_back();
    return covtest_parameter_labels(names, subjects, groups);
}

void Covtests::open_table() {
    OutputTableContext* out = ctx_->output;
    row_.label.assign(size_t(label_width_) + 1, ' ');
    tbl_new_table(out, nullptr, kMsgTable, "Covtests", 0);
    tbl_add_text_column(out, label_width_, row_.label.data(), kMsgLabel, "Label");
    tbl_add_num_column(out, &row_.df, kMsgDf, "DF");
    // -2 log L of a linear model (or of the integral approximation), else
    // of the pseudo-likelihood; restricted or not.
    tbl_add_num_column(out, &row_.objective, texts().objective_header, "Objective");
    tbl_add_num_column(out, &row_.chisq, kMsgChiSq, "ChiSq");
    tbl_add_num_column(out, &row_.prob, kMsgProbChiSq, "ProbChiSq");
    if (!all_classical_) tbl_add_text_column(out, 2, row_.note, kMsgNote, "Note");
    // PARMS: the values of the restriction; ESTIMATES: the estimates after
    // the refit; one column per covariance parameter.
    const size_t q = parms_.size();
    row_.parms.assign(q, missing());
    row_.estimates.assign(q, missing());
    for (size_t k = 0; any_parms_ && k < q; ++k)
        tbl_add_num_column_templated(out, &row_.parms[k], kMsgParmsHeader, int32_t(k) + 1,
                                     ("CovP" + std::to_string(k + 1)).c_str(), "NumPrm");
    const std::vector<std::string> headers = any_estimates_ ? estimate_headers() : std::vector<std::string>{};
    for (size_t k = 0; any_estimates_ && k < q; ++k) {
        char buffer[128];
        const int32_t len = std::clamp<int32_t>(
            hostFormatMessage(buffer, int32_t(sizeof buffer), kCat, kMsgEstimateHeader, headers[k].c_str()), 0,
            int32_t(sizeof buffer) - 1);
        tbl_add_num_column_t(out, &row_.estimates[k], buffer, len, -1, ("Est" + std::to_string(k + 1)).c_str(),
                             "NumEst");
    }
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.Covtests");
    table_open_ = true;
}

// The footnote explains the notes the rows used (and that the bounds were
// not in force under NOBOUND); the second line of the title says what the
// tests are based on.
void Covtests::close_table() {
    OutputTableContext* out = ctx_->output;
    const std::vector<int32_t> lines = covtest_footnotes(notes_used_, ctx_->no_bounds != 0);
    for (size_t i = 0; i < lines.size(); ++i) {
        char buffer[256];
        const int32_t len = std::clamp<int32_t>(hostFormatMessage(buffer, int32_t(sizeof buffer), kCat, lines[i]), 0,
                                                int32_t(sizeof buffer) - 1);
        tbl_set_text_attr(out, ("Footnote" + std::to_string(i + 1)).c_str(), buffer, len);
    }
    const int32_t part = texts().title_part;
    if (part == 0) {
        tbl_close_table(out);
        return;
    }
    char buffer[256];
    const int32_t len =
        std::clamp<int32_t>(hostFormatMessage(buffer, int32_t(sizeof buffer), kCat, part), 0, int32_t(sizeof buffer) - 1);
    tbl_close_table_titled(out, hostString(buffer, len), 'c');
}

void Covtests::emit(const std::string& label) {
    std::fill(row_.label.begin(), row_.label.end(), ' ');
    std::copy_n(label.begin(), std::min<size_t>(label.size(), size_t(label_width_)), row_.label.begin());
    tbl_emit_row(ctx_->output);
}

// One test of a statement: the p-value method, the refit (or one
// evaluation) and the row's numbers; the fit is put back afterwards.
void Covtests::run_test(const abi::StatementNode* n, int32_t kind, Test* tp, const FitSnapshot& saved,
                        const std::vector<double>& current) {
    Test& t = *tp;
    const int32_t c = ctx_->covparm_count;
    CovtestMixture mixture;
    int32_t method = abi::node_flag(n, kFlagClassical) ? kCovtestClassical
                     : ctx_->no_bounds                ? kCovtestByDf
                                                      : kCovtestPlain;
    iteration_limit_ = false;
    const std::vector<double> df_list = so::slot_list(n, kSlotDf);
    const std::vector<double> weight_list = so::slot_list(n, kSlotWeights);
    const bool lists = !df_list.empty() || !weight_list.empty();
    if (lists) {
        mixture = covtest_list_mixture(df_list, weight_list, ctx_->singular_tolerance);
        method = kCovtestMixture;
    }
    // Tests of linear constraints and of the starting values read the plain
    // chi-square with the rank (count) as degrees of freedom.
    if (!lists && method != kCovtestClassical && (!t.rows.empty() || kind == kKindStart)) method = kCovtestByDf;

    std::vector<double> ratio;
    const bool ok = covtest_check_values(n, kind, &t, &ratio);
    double df = 0;
    if (!t.rows.empty()) {
        df = constraint_rank(t.rows, ctx_->singular_tolerance);
    } else {
        for (size_t k = 0; k < parms_.size(); ++k)
            if (t.fixed[k] && !parms_[k].scale) df += 1;
    }
    CovtestRow result{missing(), missing(), missing()};
    if (!ok) {
        method = kCovtestNoP;
        df = missing();
    } else {
        if (!lists && method == kCovtestPlain) {
            int32_t a = 0, b = 0, free_at_bound = 0;
            bool diagonal_g = !ctx_->data->random->r_structures;
            for (size_t k = 0; k < parms_.size(); ++k) {
                if (parms_[k].g_side && !parms_[k].variance) diagonal_g = false;
                if (parms_[k].scale) continue;
                if (t.fixed[k]) {
                    (t.at_bound[k] ? a : b) += 1;
                } else if (int32_t(k) < c) {
                    const OptimState* os = ctx_->optim;
                    const int32_t lead = ctx_->fixed_effects_optimized ? ctx_->optimized_fixed_count : 0;
                    const double x = ctx_->covparms[k];
                    if ((os->lower != nullptr && std::fabs(x - os->lower[lead + k]) <= tol_) ||
                        (os->upper != nullptr && std::fabs(x - os->upper[lead + k]) <= tol_))
                        ++free_at_bound;
                }
            }
            const CovtestUnBlock un = un_block(t);
            method = covtest_choose_method(df, a, b, free_at_bound, diagonal_g, &mixture, &un);
        }
        bool refit_failed = false;
        const bool restart = abi::node_flag(n, kFlagRestart) && restart_from_start(t, &ratio);
        const std::vector<double> held = integral_ ? integral_held(t, ratio, current) : ratio;
        double f0;
        if (df == 0) {
            f0 = full_;
        } else if (df == double(c) && !ctx_->fixed_effects_optimized && t.rows.empty()) {
            f0 = evaluate(held, &refit_failed);
        } else {
            f0 = refit(t, held, restart, &refit_failed);
        }
        // The estimates after the refit, on the data's scale.
        std::fill(row_.estimates.begin(), row_.estimates.end(), missing());
        if (!refit_failed) {
            const int32_t lead = ctx_->fixed_effects_optimized ? ctx_->optimized_fixed_count : 0;
            const double phi = profiled_ && ctx_->profiled_scale > 0 ? ctx_->profiled_scale : 1.0;
            for (size_t k = 0; k < row_.estimates.size(); ++k) {
                if (parms_[k].scale) {
                    row_.estimates[k] = phi;
                    continue;
                }
                if (int32_t(k) >= c) continue;
                // A fixed parameter shows the value the test gave it (after
                // the Laplace approximation or quadrature a variance held at
                // 0 is held at a tiny fraction of its estimate instead).
                if (t.fixed[k] && !std::isnan(t.values[k])) {
                    row_.estimates[k] = t.values[k];
                    continue;
                }
                const double x = df == 0 ? ctx_->covparms[k] : ctx_->optim->params[lead + int32_t(k)];
                const int32_t st = parms_[k].scale_type;
                row_.estimates[k] = profiled_ && st == 1 ? x * phi : profiled_ && st == 2 ? x * std::sqrt(phi) : x;
            }
        }
        saved.restore(ctx_);
        ctx_->suspend_iteration_callback = 1;
        // A refit stopped by MAXITER= shows its statistic without a p-value;
        // so does every test of a composite fit, whose statistic no
        // chi-square describes.
        if (refit_failed) method = kCovtestNoP;
        else if (iteration_limit_) method = kCovtestStopped;
        else if (composite()) method = kCovtestComposite;
        result = covtest_statistic(refit_failed ? kFailedObjective : f0, full_, df, method, mixture, false);
    }
    row_.df = df;
    row_.objective = result.objective;
    row_.chisq = result.chisq;
    row_.prob = result.prob;
    std::memcpy(row_.note, covtest_note(method), 2);
    // Without a Note column no footnote explains a note.
    if (all_classical_) method = kCovtestClassical;
    // The values of the restriction: fixed values, the starts of
    // constrained parameters, the estimates of free ones.
    const bool restart = abi::node_flag(n, kFlagRestart) && ctx_->start_covparms != nullptr &&
                         ctx_->start_covparm_count >= ctx_->covparm_count;
    for (size_t k = 0; k < row_.parms.size(); ++k)
        row_.parms[k] = t.fixed[k]                ? t.values[k]
                        : !std::isnan(t.start[k]) ? t.start[k]
                        : restart && !std::isnan(start_value(k)) ? start_value(k)
                                                                 : natural_estimate(k);
    if (!ok) std::fill(row_.estimates.begin(), row_.estimates.end(), missing());
    notes_used_ |= covtest_note_bit(method);
}

// The state of one bridge-based limit search, read by its objective.
struct GapSearch {
    Covtests* self = nullptr;
    const FitSnapshot* saved = nullptr;
    const std::vector<double>* base = nullptr;
    int32_t k = 0;
    double full = 0, quantile = 0;
    double statistic = std::nan("");
    OptimizerEvalFn objective = nullptr;  // the fit's own objective
};
thread_local GapSearch* t_gap = nullptr;

// The objective the optimiser sees: (s - c)^2 with s the rise of -2 log L
// at the trial value, the other parameters held at their estimates.
int32_t gap_objective(OptimizerBridge* b) {
    GapSearch* g = t_gap;
    if (g == nullptr) return 39;
    std::vector<double> ratio(*g->base);
    ratio[size_t(g->k)] = b->problem->params[0];
    b->callbacks->objective = g->objective;
    bool bad = false;
    const double f = g->self->evaluate(ratio, &bad);
    b->callbacks->objective = &gap_objective;
    g->saved->restore(g->self->ctx_);
    g->self->ctx_->suspend_iteration_callback = 1;
    if (bad || !(f < kHugeBound)) {
        g->statistic = std::nan("");
        b->run_state->objective = kHugeBound;
        return 33;
    }
    const double rise = f - g->full;
    if (rise < 0) return 39;
    g->statistic = rise;
    b->run_state->objective = (rise - g->quantile) * (rise - g->quantile);
    return 0;
}

ProfileLimit Covtests::gap_limit(const ProfileSide& side, const FitSnapshot& saved, const std::vector<double>& base,
                                 int32_t k) {
    ProfileLimit out;
    out.status = 39;
    OptimizerBridge* b = &ctx_->optimizer;
    OptimizerProblem* pb = b->problem;
    if (pb == nullptr || b->callbacks == nullptr || b->ops == nullptr) return out;
    const double h = side.estimate;
    const double bound = side.side > 0 ? side.upper : side.lower;
    double trial = profile_first_trial(side);
    double lower = side.side > 0 ? h : bound, upper = side.side > 0 ? bound : h;
    if (!std::isfinite(lower)) lower = -kNloUnbounded;
    if (!std::isfinite(upper)) upper = kNloUnbounded;
    if (!std::isfinite(trial)) return out;
    const OptimizerProblem saved_problem = *pb;
    const OptimizerCallbacks saved_callbacks = *b->callbacks;
    GapSearch g;
    g.self = this;
    g.saved = &saved;
    g.base = &base;
    g.k = k;
    g.full = side.objective;
    g.quantile = side.quantile;
    g.objective = saved_callbacks.objective;
    t_gap = &g;
    pb->param_count = 1;
    pb->params = &trial;
    pb->bounds_present = 1;
    pb->lower = &lower;
    pb->upper = &upper;
    pb->constraints_present = 0;
    pb->constraint_count = pb->equality_count = 0;
    pb->technique = ctx_->technique >= 0 ? saved_problem.technique : kNloTechQuasiNewton;
    pb->callback_mode_a = 1;
    b->callbacks->objective = &gap_objective;
    b->callbacks->gradient = nullptr;
    b->callbacks->hessian = nullptr;
    b->callbacks->constraint_row = nullptr;
    const int32_t code = b->ops->slot[kNloOpRun](b, nullptr);
    *pb = saved_problem;
    *b->callbacks = saved_callbacks;
    t_gap = nullptr;
    saved.restore(ctx_);
    ctx_->suspend_iteration_callback = 1;
    if (!(code > 0 || code == -5 || code == 0) || !std::isfinite(g.statistic)) return out;
    out.status = 0;
    out.p_value = numeric::chisq_upper_prob(g.statistic, 1.0);
    // A trial at the bracket's end is the end; one inside it the limit.
    if (std::fabs(trial - bound) <= side.tau) out.limit = bound;
    else if (side.side > 0 ? trial < bound : trial > bound) out.limit = trial;
    else out.limit = std::nan("");
    return out;
}

int32_t Covtests::run() {
    describe();
    const int32_t c = ctx_->covparm_count;
    if (c <= 0 || ctx_->optim == nullptr || ctx_->optim->params == nullptr || ctx_->optimizer.ops == nullptr ||
        ctx_->optimizer.callbacks == nullptr || ctx_->optimizer.run_state == nullptr)
        return 0;
    // Every label fits the column.
    all_classical_ = true;
    for (const abi::StatementNode* n = ctx_->counts->first_node; n != nullptr; n = n->next) {
        if (std::strcmp(n->keyword, "COVTEST") != 0) continue;
        // A composite fit's rows always say why they have no p-value.
        all_classical_ = all_classical_ && abi::node_flag(n, kFlagClassical) && !composite();
        any_parms_ = any_parms_ || abi::node_flag(n, kFlagParms);
        any_estimates_ = any_estimates_ || abi::node_flag(n, kFlagEstimates);
        const std::vector<std::string> texts = so::slot_texts_or_value(n, kSlotLabel);
        if (!texts.empty()) label_width_ = std::max<int32_t>(label_width_, int32_t(texts[0].size()));
        const int32_t kind = kind_of(n);
        if (kind == kKindTestData) {
            const abi::OptionSlot* slot = so::slot_of(n, kSlotTestData);
            label_width_ = std::max<int32_t>(
                label_width_, std::min<int32_t>(int32_t(data_set_label(slot != nullptr ? slot->value.handle : nullptr).size()), 64));
        }
        if (kKindLabel[kind] != 0) {
            char buffer[128];
            const int32_t len = hostFormatMessage(buffer, int32_t(sizeof buffer), kCat, kKindLabel[kind]);
            label_width_ = std::max<int32_t>(label_width_, std::min<int32_t>(len, 64));
        }
    }

    FitSnapshot saved;
    std::vector<double> current;
    evaluate_at_estimates(&saved, &current);
    int32_t statements = 0;
    for (const abi::StatementNode* n = ctx_->counts->first_node; n != nullptr; n = n->next) {
        if (std::strcmp(n->keyword, "COVTEST") != 0) continue;
        ++statements;
        const int32_t kind = kind_of(n);
        double x = 0;
        tol_ = so::slot_value(n, kSlotTolerance, &x) && std::isfinite(x) && x >= 0 ? x : kDefaultTolerance;
        max_iter_ = so::slot_value(n, kSlotMaxIter, &x) && std::isfinite(x) ? x : std::nan("");
        no_notes_ = abi::node_flag(n, kFlagNoNotes);
        estimates_ = abi::node_flag(n, kFlagEstimates);
        std::vector<Test> tests;
        if (!build(n, kind, &tests) || tests.empty()) continue;
        if (!table_open_) open_table();
        const std::vector<std::string> texts = so::slot_texts_or_value(n, kSlotLabel);
        std::string label;
        if (!texts.empty()) {
            label = texts[0];
        } else if (kind == kKindTestData) {
            const abi::OptionSlot* slot = so::slot_of(n, kSlotTestData);
            label = data_set_label(slot != nullptr ? slot->value.handle : nullptr);
        } else if (kKindLabel[kind] != 0) {
            char buffer[128];
            const int32_t len = hostFormatMessage(buffer, int32_t(sizeof buffer), kCat, kKindLabel[kind]);
            label.assign(buffer, size_t(std::clamp<int32_t>(len, 0, int32_t(sizeof buffer) - 1)));
        }
        for (Test& t : tests) {
            run_test(n, kind, &t, saved, current);
            emit(label);
        }
    }
    saved.restore(ctx_);
    if (table_open_) {
        close_table();
    } else if (statements > 0) {
        hostIssueMessage(kCat, statements == 1 ? kMsgNoTestOne : kMsgNoTestSeveral);
    }
    return 0;
}

// Likelihood-ratio limits of every covariance parameter: for each side the
// value at which the objective has risen by the chi-square quantile, the
// other parameters refitted (profile) or held at their estimates
// (estimated). The search runs on the optimiser's form of the parameter
// (the ratio to a profiled scale); estimated limits are shown on the data's
// scale, profile limits in the optimiser's form; a profiled scale is
// searched on its own value, held at each trial. The fit is put back after
// every evaluation.
int32_t Covtests::lr_limits(const CovparmLrRequest& rq, CovparmLrLimits* out) {
    describe();
    const int32_t c = ctx_->covparm_count;
    const int32_t n = int32_t(parms_.size());
    const double miss = missing();
    out->lower.assign(size_t(n), miss);
    out->lower_p.assign(size_t(n), miss);
    out->upper.assign(size_t(n), miss);
    out->upper_p.assign(size_t(n), miss);
    if (c <= 0 || ctx_->optim == nullptr || ctx_->optim->params == nullptr || ctx_->optimizer.ops == nullptr ||
        ctx_->optimizer.callbacks == nullptr || ctx_->optimizer.run_state == nullptr)
        return 0;
    double quantile = 0;
    if (numeric::chisq_quantile(1 - rq.alpha, 1, &quantile) != 0 || !(quantile > 0)) return 39;
    quiet_ = true;
    // A trial whose V is not positive definite fails quietly: the search
    // steps back from it.
    const auto subject_messages = ctx_->subject_messages;
    ctx_->subject_messages = 0;
    FitSnapshot saved;
    std::vector<double> current;
    if (!evaluate_at_estimates(&saved, &current)) {
        saved.restore(ctx_);
        quiet_ = false;
        ctx_->subject_messages = subject_messages;
        return 39;
    }
    const OptimState* os = ctx_->optim;
    const int32_t lead = ctx_->fixed_effects_optimized ? ctx_->optimized_fixed_count : 0;
    struct Probe {
        Covtests* self;
        const FitSnapshot* saved;
        std::vector<double> base;
        int32_t k;
        bool profile;
    };
    auto objective = [](double x, double* f, int32_t* status, void* data) {
        Probe* p = static_cast<Probe*>(data);
        std::vector<double> ratio(p->base);
        ratio[size_t(p->k)] = x;
        bool bad = false;
        if (p->profile) {
            Test t;
            t.fixed.assign(p->self->parms_.size(), 0);
            t.fixed[size_t(p->k)] = 1;
            *f = p->self->refit(t, ratio, false, &bad);
        } else {
            *f = p->self->evaluate(ratio, &bad);
        }
        p->saved->restore(p->self->ctx_);
        p->self->ctx_->suspend_iteration_callback = 1;
        *status = bad ? 33 : 0;
    };
    for (int32_t k = 0; k < n; ++k) {
        const Parm& pm = parms_[size_t(k)];
        if (k < c && ctx_->deriv_mask != nullptr && ctx_->deriv_mask[k] == '0') continue;
        if (pm.scale) {
            scale_lr_limits(rq, quantile, saved, current, k, out);
            continue;
        }
        if (k >= c) continue;
        // u: the factor from the optimiser's form to the data's scale.
        const double u = profiled_ && pm.scale_type == 1 ? phi_ : profiled_ && pm.scale_type == 2 ? std::sqrt(phi_) : 1.0;
        // The bounds of the parameter's structure narrowed to their natural
        // range for the search (kept by every restore while it runs).
        FitSnapshot narrowed = saved;
        const bool narrowed_self = narrow_structure(pm, k, lead, rq.profile, current, &narrowed);
        narrowed.restore(ctx_);
        ctx_->suspend_iteration_callback = 1;
        Probe probe{this, &narrowed, current, k, rq.profile};
        ProfileSide side;
        side.estimate = current[size_t(k)];
        // Bounds at the ends of the double range are no bounds to search to.
        side.lower = os->lower != nullptr && os->lower[lead + k] > -kHugeBound ? os->lower[lead + k] : -HUGE_VAL;
        side.upper = os->upper != nullptr && os->upper[lead + k] < kHugeBound ? os->upper[lead + k] : HUGE_VAL;
        // A variance is not probed at its bounds first.
        side.skip_ends = pm.variance || pm.type == kCovVC || narrowed_self;
        const double e = ctx_->covparm_asy_cov != nullptr && k < ctx_->covparm_asy_order
                             ? ctx_->covparm_asy_cov[int64_t(k) * (k + 1) / 2 + k]
                             : miss;
        side.variance = std::isfinite(e) ? e / (u * u) : 0.0;
        side.tolerance = ctx_->singular_tolerance > 0 ? ctx_->singular_tolerance : kDefaultTolerance;
        side.tau = rq.tolerance;
        side.objective = full_;
        side.quantile = quantile;
        // Under NOBOUND the search is unbounded, except within the natural
        // range of a narrowed parameter.
        side.no_bound = ctx_->no_bounds != 0 && !narrowed_self;
        side.callback = objective;
        side.data = &probe;
        const double shown = rq.profile ? 1.0 : u;
        // Estimated limits: when the level search fails for a side, a
        // second attempt by the optimiser recomputes every requested side.
        // OSDEBUG=4 runs the second search alone, a check of the first.
        bool second_attempt = !rq.profile && ctx_->debug_level == kDebugSecondSearch;
        for (int32_t sd : {-1, 1}) {
            if (second_attempt || (sd < 0 && rq.sides > 0) || (sd > 0 && rq.sides < 0)) continue;
            side.side = sd;
            const ProfileLimit lim = profile_side_limit(side);
            if (lim.status != 0) {
                second_attempt = !rq.profile;
                if (second_attempt) break;
                continue;
            }
            (sd < 0 ? out->lower : out->upper)[size_t(k)] = lim.limit * shown;
            (sd < 0 ? out->lower_p : out->upper_p)[size_t(k)] = lim.p_value;
        }
        for (int32_t sd : {-1, 1}) {
            if (!second_attempt || (sd < 0 && rq.sides > 0) || (sd > 0 && rq.sides < 0)) continue;
            side.side = sd;
            const ProfileLimit lim = gap_limit(side, narrowed, current, k);
            if (lim.status != 0) continue;
            if (!std::isnan(lim.limit)) (sd < 0 ? out->lower : out->upper)[size_t(k)] = lim.limit * shown;
            (sd < 0 ? out->lower_p : out->upper_p)[size_t(k)] = lim.p_value;
        }
        saved.restore(ctx_);
        ctx_->suspend_iteration_callback = 1;
    }
    saved.restore(ctx_);
    quiet_ = false;
    ctx_->subject_messages = subject_messages;
    return 0;
}

}  // namespace

// Likelihood-ratio limits of a profiled residual scale. At each trial
// scale x the evaluation holds the scale there (it is not profiled out) and
// reads -2 log L at x. Estimated limits keep the other parameters at their
// estimates on the data's scale (their ratios to the scale move with x);
// profile limits refit them at x, starting from there.
void Covtests::scale_lr_limits(const CovparmLrRequest& rq, double quantile, const FitSnapshot& saved,
                               const std::vector<double>& current, int32_t k, CovparmLrLimits* out) {
    if (!profiled_ || !(phi_ > 0)) return;
    struct Probe {
        Covtests* self;
        const FitSnapshot* saved;
        const std::vector<double>* current;
        bool profile;
    };
    auto objective = [](double x, double* f, int32_t* status, void* data) {
        Probe* p = static_cast<Probe*>(data);
        Covtests* t = p->self;
        PelFitContext* ctx = t->ctx_;
        *f = kFailedObjective;
        *status = 33;
        if (!(x > 0) || !std::isfinite(x)) return;
        std::vector<double> ratio(*p->current);
        for (size_t j = 0; j < ratio.size() && j < t->parms_.size(); ++j) {
            const int32_t st = t->parms_[j].scale_type;
            if (st == 1) ratio[j] *= t->phi_ / x;
            else if (st == 2) ratio[j] *= std::sqrt(t->phi_ / x);
        }
        ProfileBoundsState held{x, 0};
        ctx->profile_bounds = &held;
        ctx->profiled_scale = x;
        ctx->inverse_scale = 1.0 / x;
        bool bad = false;
        if (p->profile) {
            Test none;
            none.fixed.assign(t->parms_.size(), 0);
            *f = t->refit(none, ratio, false, &bad);
        } else {
            *f = t->evaluate(ratio, &bad);
        }
        if (bad) *f = kFailedObjective;
        ctx->profile_bounds = nullptr;
        p->saved->restore(ctx);
        ctx->suspend_iteration_callback = 1;
        *status = bad ? 33 : 0;
    };
    Probe probe{this, &saved, &current, rq.profile};
    // The reference of the statistic: -2 log L at the scale's estimate (the
    // fit's own objective there, evaluated in the held form).
    double f0 = 0;
    int32_t st0 = 0;
    Probe at_estimate{this, &saved, &current, false};
    objective(phi_, &f0, &st0, &at_estimate);
    if (st0 != 0) return;
    const double e = ctx_->covparm_asy_cov != nullptr && k < ctx_->covparm_asy_order
                         ? ctx_->covparm_asy_cov[int64_t(k) * (k + 1) / 2 + k]
                         : missing();
    ProfileSide side;
    side.estimate = phi_;
    side.lower = 0;
    side.upper = HUGE_VAL;
    side.skip_ends = true;
    side.variance = std::isfinite(e) ? e : 0.0;
    side.tolerance = ctx_->singular_tolerance > 0 ? ctx_->singular_tolerance : kDefaultTolerance;
    side.tau = rq.tolerance;
    side.objective = f0;
    side.quantile = quantile;
    side.callback = objective;
    side.data = &probe;
    for (int32_t sd : {-1, 1}) {
        if ((sd < 0 && rq.sides > 0) || (sd > 0 && rq.sides < 0)) continue;
        side.side = sd;
        const ProfileLimit lim = profile_side_limit(side);
        if (lim.status != 0) continue;
        (sd < 0 ? out->lower : out->upper)[size_t(k)] = lim.limit;
        (sd < 0 ? out->lower_p : out->upper_p)[size_t(k)] = lim.p_value;
    }
}

CovtestWaldRequests covtest_wald_requests(const PelFitContext* ctx) {
    CovtestWaldRequests r;
    if (ctx == nullptr || ctx->counts == nullptr) return r;
    for (const abi::StatementNode* n = ctx->counts->first_node; n != nullptr; n = n->next) {
        if (std::strcmp(n->keyword, "COVTEST") != 0) continue;
        r.z = r.z || abi::node_flag(n, kFlagWald);
        double type = kClTypeWald;
        so::slot_value(n, kSlotClType, &type);
        r.cl = r.cl || (abi::node_flag(n, kFlagCl) && type == kClTypeWald);
    }
    return r;
}

CovparmLrRequest covtest_lr_requests(const PelFitContext* ctx) {
    CovparmLrRequest r;
    if (ctx == nullptr || ctx->counts == nullptr) return r;
    bool profile = false, estimated = false;
    for (const abi::StatementNode* n = ctx->counts->first_node; n != nullptr; n = n->next) {
        if (std::strcmp(n->keyword, "COVTEST") != 0 || !abi::node_flag(n, kFlagCl)) continue;
        double type = kClTypeWald;
        so::slot_value(n, kSlotClType, &type);
        if (type != kClTypeProfile && type != kClTypeEstimated) continue;
        (type == kClTypeProfile ? profile : estimated) = true;
        const bool lower = abi::node_flag(n, kFlagLower), upper = abi::node_flag(n, kFlagUpper);
        r.sides = lower == upper ? 0 : lower ? -1 : 1;
        double alpha = 0.05;
        if (so::slot_value(n, kSlotAlpha, &alpha)) r.alpha = alpha;
        // The distance to a bound that counts as on it: TOLERANCE= of the
        // last such statement that gives a finite one.
        double tol = 0;
        if (so::slot_value(n, kSlotTolerance, &tol) && std::isfinite(tol) && tol >= 0) r.tolerance = tol;
    }
    r.both_types = profile && estimated;
    r.wanted = (profile || estimated) && !r.both_types;
    r.profile = profile;
    if (!(r.alpha > 0 && r.alpha < 1)) r.alpha_outside = true;
    return r;
}

int32_t covparm_profile_bounds(PelFitContext* ctx, CovparmLrRequest rq, CovparmLrLimits* out) {
    if (ctx == nullptr || out == nullptr || ctx->random_count == 0 || ctx->data == nullptr ||
        ctx->data->random == nullptr)
        return 39;
    if (rq.both_types) {
        hostIssueMessage(kCat, kMsgBothLrTypes);
        raise_status(ctx, 3000);
        return 39;
    }
    if (rq.alpha_outside) {
        hostIssueMessage(kCat, kMsgAlphaOutside, "COVTEST");
        rq.alpha = 0.05;
    }
    const bool integral = ctx->method_code == kMethodLaplace || ctx->method_code == kMethodQuad;
    // A composite fit's refits and evaluations go through its own objective.
    if (ctx->method_code != kPseudoLikelihoodCode && ctx->method_code != kMethodComposite && !integral) return 39;
    Covtests tests(ctx, integral);
    return tests.lr_limits(rq, out);
}

int32_t covtest_statements(PelFitContext* ctx) {
    if (ctx == nullptr || ctx->random_count == 0 || ctx->counts == nullptr || ctx->data == nullptr ||
        ctx->data->random == nullptr || ctx->fit_summary == nullptr)
        return 0;
    // After the Laplace approximation and quadrature the objective is the
    // marginal likelihood itself: the refits maximise it over the fixed
    // effects and the free covariance parameters.
    const bool integral = ctx->method_code == kMethodLaplace || ctx->method_code == kMethodQuad;
    if (ctx->method_code != kPseudoLikelihoodCode && ctx->method_code != kMethodComposite && !integral) {
        hostIssueMessage(kCat, kMsgNotBuilt);
        return 0;
    }
    Covtests tests(ctx, integral);
    return tests.run();
}

}  // namespace ovr::peltrax
