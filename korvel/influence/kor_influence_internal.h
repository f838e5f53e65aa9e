// What the parts of the influence diagnostics share within one run.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "korvel/estimation/kor_estimation.h"
#include "korvel/influence/kor_influence.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_table_writer.h"
#include "korvel/records/kor_utility_files.h"

namespace kinf {

// Messages of catalogue 337 (texts in host/messages/cat0337-influence.msg).
inline constexpr int32_t kMsgUtilityFile = 290;
inline constexpr int32_t kMsgArrayCount = 351;
inline constexpr int32_t kMsgLogNote = 906;
inline constexpr int32_t kMsgManyTuples = 930;
inline constexpr int32_t kMsgManyTuplesIter = 931;
inline constexpr int32_t kMsgFailedTuples = 932;
inline constexpr int32_t kMsgNoMemory = 933;
inline constexpr int32_t kMsgCannotRefit = 937;
inline constexpr int32_t kMsgKenwardRoger = 938;
inline constexpr int32_t kMsgEmpirical = 939;
inline constexpr int32_t kMsgFirstEffect = 940;
inline constexpr int32_t kMsgSparse = 941;
inline constexpr int32_t kMsgSizeTooLarge = 943;
inline constexpr int32_t kMsgTooFewLeft = 944;
inline constexpr int32_t kMsgTuplesAndEffect = 945;
inline constexpr int32_t kMsgFewSelected = 946;
inline constexpr int32_t kMsgNothingToDelete = 951;
inline constexpr int32_t kMsgNoLevels = 950;
inline constexpr int32_t kMsgTupleTitle = 956;
inline constexpr int32_t kMsgTitle = 959;
inline constexpr int32_t kMsgNotProfiled0 = 947;
inline constexpr int32_t kMsgNotProfiled1 = 948;
inline constexpr int32_t kMsgNotProfiled3 = 949;
inline constexpr int32_t kMsgNoSelectedLevel = 952;
inline constexpr int32_t kMsgNoLevel = 953;
inline constexpr int32_t kMsgNoSubject = 954;
inline constexpr int32_t kMsgNoSelectedSubject = 955;
inline constexpr int32_t kMsgLevelTitle = 957;
// Notes of a deletion set.
inline constexpr int32_t kNoteSingular = 991;
inline constexpr int32_t kNoteObsNotUsed1 = 992;
inline constexpr int32_t kNoteObsNotUsedMany = 993;
inline constexpr int32_t kNoteNoResponse = 994;
inline constexpr int32_t kNoteGNotPd = 995;
inline constexpr int32_t kNoteVNotPd = 996;
inline constexpr int32_t kNoteHessianNotPd = 999;
inline constexpr int32_t kNoteHalving = 1000;
inline constexpr int32_t kNotePivots = 1001;
inline constexpr int32_t kNoteCovParmRank = 1002;
inline constexpr int32_t kNoteObsNotUsed = 1003;
inline constexpr int32_t kNoteNotConverged = 1004;
// Column headers (the manager's catalogue).
inline constexpr int32_t kHdrPredicted = 280;
inline constexpr int32_t kHdrResidual = 961;
inline constexpr int32_t kHdrLeverage = 962;
inline constexpr int32_t kHdrPressRes = 963;
inline constexpr int32_t kHdrStudent = 965;
inline constexpr int32_t kHdrRmse = 966;
inline constexpr int32_t kHdrRStudent = 967;
inline constexpr int32_t kHdrCookD = 968;
inline constexpr int32_t kHdrDffits = 969;
inline constexpr int32_t kHdrCovRatio = 970;
inline constexpr int32_t kHdrIndex = 971;
inline constexpr int32_t kHdrTuple = 973;
inline constexpr int32_t kHdrEffect = 974;
inline constexpr int32_t kHdrLevel = 978;
inline constexpr int32_t kHdrLevelRmse = 982;
inline constexpr int32_t kHdrNotes = 990;
inline constexpr int32_t kHdrObserved = 975;
inline constexpr int32_t kHdrLd = 976;
inline constexpr int32_t kHdrRld = 977;
inline constexpr int32_t kHdrNobs = 979;
inline constexpr int32_t kHdrMdffits = 980;
inline constexpr int32_t kHdrCovTrace = 981;
inline constexpr int32_t kHdrPress = 983;
inline constexpr int32_t kHdrObsNo = 987;
inline constexpr int32_t kHdrParm = 988;
inline constexpr int32_t kHdrTupleRmse = 1009;
inline constexpr int32_t kHdrObsNumber = 1014;
inline constexpr int32_t kHdrIter = 984;
inline constexpr int32_t kHdrCovP = 989;
inline constexpr int32_t kHdrCookDCp = 1010;
inline constexpr int32_t kHdrMdffitsCp = 1011;
inline constexpr int32_t kHdrCovRatioCp = 1012;
inline constexpr int32_t kHdrCovTraceCp = 1013;
inline constexpr int32_t kHdrRmsePlot = 1016;
inline constexpr int32_t kHdrEffectValue = 1054;

// The full-data fit as the closed forms read it.
struct KorFullFit {
    int32_t p = 0;        // fixed-effects columns
    int32_t rank = 0;     // r
    int32_t n_used = 0;   // N
    double s2 = 0;        // residual variance (NaN when missing)
    bool ml = false;
    int32_t profile_state = 0;  // of the residual variance, as influence_profile_state gives it
    bool profiled = false;      // profile_state 2
    bool weighted = false;
    const double* beta = nullptr;
    std::vector<double> K;     // packed (X'WX)^-: the covariance of beta over s2
    std::vector<char> pivots;  // of K's sweep
};

// Where each observation sits in the subjects of the fit: its subject and
// its position among the subject's loaded rows (-1 for both when the fit
// does not use it).
struct KorObsPlace {
    const int32_t* subject = nullptr;
    const int32_t* position = nullptr;
};

// The full-data fit kept while the refits drive the estimation again: the
// estimation record as it was, the contents of every array it owns, the
// fit context's current subject, and what the refit statistics compare with.
struct KorInfluenceWork {
    KorEstimationState record{};
    std::vector<std::pair<void*, std::vector<unsigned char>>> arrays;
    int32_t (*load)(KorEstimationState*) = nullptr;  // the fit's own row loader
    int32_t (*cholesky)(KorEstimationState*, double*, int32_t, double) = nullptr;  // and its factoring
    int32_t ctx_current_subject = 0;
    int32_t ctx_rows_loaded = 0;
    int32_t ctx_subject_index = 0;
    std::vector<double> ctx_covparms, ctx_g_matrix;  // the covariance structures' parameters and G
    double objective = 0;  // -2 (restricted) log likelihood without its constant
    std::vector<double> beta, theta, lower_bounds, upper_bounds;
    std::vector<double> cov_beta_inverse, asy_cov_inverse;
    double cov_beta_log_det = 0, asy_cov_log_det = 0;
    int32_t cov_rank = 0;
    int32_t x_rank = 0;
    std::string full_pivots;
    // The deleted positions of each subject during one refit.
    std::vector<std::vector<int32_t>> deleted;
    std::vector<int32_t> touched;
    // Rows of a subject without its deleted observations.
    std::vector<double> x, z, y, w;
    std::vector<int32_t> position;
};

// The run: context, records, the row the table is bound to.
struct KorInfluenceRun {
    KorFitContext* ctx = nullptr;
    KorSetupState* st = nullptr;
    KorEstimationState* est = nullptr;
    KorInfluenceSpec* items = nullptr;
    KorFullFit fit;
    KorInfluenceResults row{};
    KorTable* table = nullptr;
    char notes[40] = {};
    bool note_flag = false;
    std::vector<std::string> parm_labels;  // headers of the Parm columns
    std::vector<char> effect_cell;         // Effect column (levels)
    std::vector<char> level_cell;          // the level's text (levels)
    std::vector<std::string> level_texts;  // per level
    std::vector<int32_t> level_of;         // per observation read: its EFFECT= level, -1 none
    int32_t level_count = 0;
    std::vector<std::string> cov_labels;   // headers of the CovP columns (refits)
    int32_t iter = 0;                      // ITER= of this run (0 without refits)
    void* published = nullptr;             // the published Influence table, for the graphics
    bool level_numbers = false;            // a plot request shows levels by number
};

// What the influence graphics depend on: the kind of deletion, refits, the
// estimation method and the state of the residual variance (2 profiled).
struct InfluencePlotSettings {
    bool single = false, tuples = false, levels = false, iter = false, ml = false;
    int32_t profile_state = 0;
    int32_t k = 0;  // tuple size
    // The table holds a deleted variance: CovRatio and the distance.
    bool full() const { return iter || profile_state == 2; }
    bool rmse_tip() const;
};

// The data-tip lists of the graphs: A the estimate, distance and PRESS
// plots, B the statistics panel, C and D its Cook's D and ratio (or PRESS)
// plots apart, E and F those of the covariance parameters.
enum class InfluenceTipList { kA, kB, kC, kD, kE, kF };
inline constexpr int32_t kInfluenceDistancePlot = 1;
inline constexpr int32_t kInfluencePressPlot = 2;
// The columns a graph names as its data tips (at most seven).
std::vector<std::string> influence_tip_list(const InfluencePlotSettings& s, InfluenceTipList list, int32_t graph);

// Pages of the estimate plots for n parameters drawn.
struct InfluenceEstLayout {
    int32_t rows = 0, columns = 0, pages = 0;
    std::vector<int32_t> per_page;
};
InfluenceEstLayout influence_estimate_layout(int32_t n);

// The state of the fit's residual variance as the diagnostics read it: 2
// profiled, 1 a parameter of its own, 0 none, 3 the ANOVA estimates. A fit
// whose only covariance is the R = s2 I of a REPEATED statement (one VC
// variance, no GROUP=, no RANDOM side) estimates s2 as its parameter, but
// its model and optimum are those of the profiled fit: it reads as profiled
// unless NOPROFILE asked for the parameter.
int32_t influence_profile_state(const KorFitContext* ctx);
// Whether the procedure was asked for NOPROFILE.
bool influence_noprofile_given(const KorFitContext* ctx);

// Whether the plot requests ask for an influence graph.
bool influence_plots_wanted(const KorFitContext* ctx);
// Draws the requested influence graphs from the published Influence table.
void influence_plots(KorInfluenceRun* run);

// Kinds of table layout.
enum class KorInfluenceLayout { Single, Tuples, Levels };

// Defines the Influence table on the context's table writer (no rows).
void influence_table(KorInfluenceRun* run, KorInfluenceLayout layout, const char* title);
// The integer attribute "printNotes", then close and publish.
void influence_table_close(KorInfluenceRun* run);

// The routes without covariance structures.
int32_t influence_single_closed_form(KorInfluenceRun* run);
int32_t set_deletion_without_structures(KorInfluenceRun* run);
int32_t level_deletion_without_structures(KorInfluenceRun* run);
// The levels' sets of observations (data-pass indices), SELECT= applied;
// false after the message that no level has observations.
bool level_sets(KorInfluenceRun* run, const std::function<bool(int32_t)>& member,
                std::vector<std::vector<int32_t>>* sets);
// The table of the levels of the EFFECT= effect, titled with its name.
void level_table(KorInfluenceRun* run);
// The route of models with RANDOM or REPEATED statements.
int32_t influence_deletion_sets(KorInfluenceRun* run);

// A route's result after a failed request on a utility file: the failure
// is reported and the step ended already.
inline constexpr int32_t kRouteReported = 2;
// The tuple search shared by the routes: every k-subset of the candidates
// whose members the fit uses, evaluated into run->row (after its reset) by
// `evaluate` (observation indices, k), which returns -1 to skip the tuple
// without a row, 0 when no statistics could be computed, 1 otherwise, and
// kTupleStop to end the search (kRouteReported); the kept tuples are
// written in ranking order and the table closed.
inline constexpr int kTupleStop = -2;
int32_t influence_tuples(KorInfluenceRun* run, const std::function<int(const int32_t*, int32_t)>& evaluate);

// Every array of the estimation record with its size in bytes (the sizes
// the estimation allocates them with).
std::vector<std::pair<void*, size_t>> estimation_record_arrays(const KorEstimationState* s);
// Refits. Saves the full-data fit before the first refit (false when the
// fit gives nothing to compare with).
bool influence_work_save(KorInfluenceRun* run, KorInfluenceWork* w);
// Puts the saved fit back into the estimation record and the fit context.
void restore_fit_from_work(KorInfluenceRun* run, KorInfluenceWork* w);
// Refits the model without the observations `members` (indices of the data
// pass) with at most ITER= iterations and fills run->row; the fit is the
// full-data fit again on return. Result codes: 0 converged, 1 nothing to
// delete, 2 rank of X fell, 3 other estimable columns, 4 step limit, 5 G
// not positive definite, 6 a V_i not positive definite, 7 Hessian not
// positive definite, 9 covariance-parameter statistics not formed, 10 the
// iteration limit used, 100 stopped without converging.
int32_t refit_deletion_set(KorInfluenceRun* run, KorInfluenceWork* w, const KorObsPlace& place,
                           const int32_t* members, int32_t m);
// The note of a refit result (0 for none).
int32_t refit_note(int32_t code, bool single);
// -2 (restricted) log likelihood of all observations at the parameters in
// the estimation record with the fixed effects held at beta; with `obs` the
// variance V_uu of that observation into *v, with `cov` the covariance of
// beta at those parameters (packed). The largest double when a V_i is not
// positive definite.
double full_data_objective(KorInfluenceRun* run, KorInfluenceWork* w, const double* beta, int32_t obs_subject,
                           int32_t obs_position, double* v, std::vector<double>* cov);

// Levels: the level's text into the row's level cell; a note into the notes.
void set_level_text(KorInfluenceRun* run, int32_t level);
void write_note(KorInfluenceRun* run, int32_t message);

// The number the Index column shows for observation j of the data pass:
// the data set's own number with ds_numbering, else j + 1.
inline int32_t shown_number(const KorInfluenceSpec* items, int32_t j) {
    return items->ds_numbering && items->own_numbers ? items->own_numbers[j] : j + 1;
}

inline int64_t pk(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Observation j's stored design row (the fixed-effects columns first),
// expanded into buffer when the rows are kept sparse.
const double* design_row(const KorSetupState* st, int32_t j, std::vector<double>& buffer);

// x'Ay for packed A of order p, skipping zero entries of x.
double packed_form(const double* A, const double* x, const double* y, int32_t p);

}  // namespace kinf
