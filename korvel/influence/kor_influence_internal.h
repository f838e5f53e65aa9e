// What the parts of the influence diagnostics share within one run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "korvel/driver/kor_driver.h"
#include "korvel/driver/kor_table_writer.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/influence/kor_influence.h"

namespace kinf {

// Messages of catalogue 337 (texts in host/messages/cat0337-influence.msg).
inline constexpr int32_t kMsgUtilityFile = 290;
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
inline constexpr int32_t kMsgStructuresNotDone = 1920;
inline constexpr int32_t kMsgEffectNotDone = 1921;
inline constexpr int32_t kMsgRefitsNotDone = 1922;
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

// The full-data fit as the closed forms read it.
struct KorFullFit {
    int32_t p = 0;        // fixed-effects columns
    int32_t rank = 0;     // r
    int32_t n_used = 0;   // N
    double s2 = 0;        // residual variance (NaN when missing)
    bool ml = false;
    bool profiled = false;     // profiling state 2
    bool weighted = false;
    const double* beta = nullptr;
    std::vector<double> K;     // packed (X'WX)^-: the covariance of beta over s2
    std::vector<char> pivots;  // of K's sweep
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
};

// Kinds of table layout.
enum class KorInfluenceLayout { Single, Tuples, Levels };

// Defines the Influence table on the context's table writer (no rows).
void influence_table(KorInfluenceRun* run, KorInfluenceLayout layout, const char* title);
// The integer attribute "printNotes", then close and publish.
void influence_table_close(KorInfluenceRun* run);

// The routes without covariance structures.
int32_t influence_single_closed_form(KorInfluenceRun* run);
int32_t set_deletion_without_structures(KorInfluenceRun* run);
// The route of models with RANDOM or REPEATED statements.
int32_t influence_deletion_sets(KorInfluenceRun* run);

// The tuple search shared by the routes: every k-subset of the candidates
// whose members the fit uses, evaluated into run->row (after its reset) by
// `evaluate` (observation indices, k), which returns -1 to skip the tuple
// without a row, 0 when no statistics could be computed, 1 otherwise; the
// kept tuples are written in ranking order and the table closed.
int32_t influence_tuples(KorInfluenceRun* run, const std::function<int(const int32_t*, int32_t)>& evaluate);

// Levels: the level's text into the row's level cell; a note into the notes.
void set_level_text(KorInfluenceRun* run, int32_t level);
void write_note(KorInfluenceRun* run, int32_t message);

inline int64_t pk(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Observation j's stored design row (the fixed-effects columns first),
// expanded into buffer when the rows are kept sparse.
const double* design_row(const KorSetupState* st, int32_t j, std::vector<double>& buffer);

// x'Ay for packed A of order p, skipping zero entries of x.
double packed_form(const double* A, const double* x, const double* y, int32_t p);

}  // namespace kinf
