// The model description as the levelization reads and writes it: variables,
// constructed variables and effects with their design columns. The effects
// library owns the description and fills its input part; the fields below are
// the ones levelization touches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/records_data.h"
#include "common/levelize/fixed_key_map.h"

namespace ovr::levelize {

// First flag byte of the model.
inline constexpr uint8_t kModelStopAfterLayout = 0x01;
inline constexpr uint8_t kModelReadByRequest = 0x02;
inline constexpr uint8_t kModelNoInternalMark = 0x04;
inline constexpr uint8_t kModelCombosWithoutValues = 0x08;
inline constexpr uint8_t kModelDropLevel = 0x10;
inline constexpr uint8_t kModelKeepRawContinuous = 0x20;
inline constexpr uint8_t kModelNoIntercept = 0x40;
// Second flag byte.
inline constexpr uint8_t kModelZeroWeightsAllowed = 0x10;
inline constexpr uint8_t kModelPerVariableLevels = 0x40;
inline constexpr uint8_t kModelNamesMadeUnique = 0x80;

// Order codes (ORDER=).
inline constexpr int32_t kOrderData = 'D';
inline constexpr int32_t kOrderFreq = 'F';
inline constexpr int32_t kOrderInternal = 'I';
inline constexpr int32_t kOrderFormatted = 'M';
inline constexpr int32_t kOrderFreqFormatted = 'X';
inline constexpr int32_t kOrderFreqData = 'Y';
inline constexpr int32_t kOrderFreqInternal = 'Z';

// Reference settings.
inline constexpr int32_t kRefFirst = -1;
inline constexpr int32_t kRefLast = -2;
inline constexpr int32_t kRefByText = -3;

// Parameterization codes with a label text or a coding matrix.
inline constexpr int32_t kCodeOEff = 1;
inline constexpr int32_t kCodeORef = 3;
inline constexpr int32_t kCodePoly = 4;
inline constexpr int32_t kCodeOPoly = 5;
inline constexpr int32_t kCodeOOrd = 8;
inline constexpr int32_t kCodeOBath = 10;

// Constructed-variable kinds.
inline constexpr int32_t kKindMultimember = 1;
inline constexpr int32_t kKindCollection = 2;
inline constexpr int32_t kKindSpline = 3;
inline constexpr int32_t kKindPolynomial = 4;
inline constexpr int32_t kKindLag = 5;

// One level's internal value: a double, or the raw bytes of a character value.
struct LevelRaw {
    double number = 0;
    std::string bytes;
};

struct ModelVarEntry {
    HostVarDescriptor* var = nullptr;  // null: not bound to the data set
    // CLASS: number of levels. Continuous: range class (0 no value, 1 constant, 2 varies).
    int32_t levelCount = 0;
    std::vector<std::string> levels;   // formatted texts, formattedLength bytes each
    std::vector<int32_t> sortedOrder;  // level positions sorted by formatted text
    FixedKeyMap levelIndex;            // formatted text -> level position
    int32_t formattedLength = 0;       // 0 becomes 16, -1 the format width
    int32_t formattedOffset = 0;
    int32_t labelWidth = 0;
    int32_t rawWidth = 0;
    int32_t order = 0;  // one of the order codes; anything else takes the model's default
    int32_t descending = 0;
    int32_t noJustify = 0;
    int32_t internalOrderMark = 0;
    int32_t truncationWarned = 0;
    int32_t truncationCatalogue = 0;  // 0: 172
    int32_t truncationNumber = 0;     // 0: 14
    int32_t parameterization = 0;
    std::vector<double> coding;  // levelCount x (levelCount - 1), by rows
    int32_t missingIsLevel = 0;
    int32_t ownMissing = 0;
    std::string referenceText;
    int32_t reference = 0;       // working setting, resolved to a position
    int32_t referenceGiven = 0;  // setting as given
    int32_t keepPosition = 0;
    int32_t cprefix = -1;
    int32_t lprefix = -1;
    std::vector<LevelRaw> raw;         // one per level
    std::vector<int64_t> frequencies;  // one per level, in level order
    // Continuous variables: centre and half-range (missing centre: no value).
    double centre = 0;
    double halfRange = 0;
};

struct SplineOptions {
    uint8_t naturalCubic = 0;
    uint8_t method =
        0;  // 1 EQUAL, 2 MULTISCALE, 3 LIST, 4 RANGEFRACTIONS, 5 percentiles, 6 LISTWITHBOUNDARY
    uint8_t basis = 0;  // 1 B-spline
    uint8_t polynomialPart = 0;
    uint8_t dataBoundary = 0;
    uint8_t split = 0;
    int32_t knots = 0;
    int32_t totalKnots = 0;
    std::vector<int32_t> knotCounts;
    std::vector<int32_t> scale;
    int32_t degree = 3;
    int32_t columnsPerVariable = 0;
    std::vector<double> basisWork;
    double lowerLimit = 0;  // missing when not given
    double upperLimit = 0;
    std::vector<double> knotList;
    std::vector<double> boundaryWork;
    std::vector<std::vector<double>> knotVectors;
    int32_t percentileKind = 2;
    std::vector<double> percents;
};

struct PolynomialOptions {
    int32_t standardize = 0;  // 1 unweighted, 2 weighted, 3 own centre and half-range
    bool wantCentre = true;
    bool wantScale = true;
    std::vector<double> centre;
    std::vector<double> scale;
};

struct PolynomialStats {
    std::vector<double> sums;
    std::vector<double> squares;
    double frequencyTotal = 0;
    double observationCount = 0;
    double weightTotal = 0;
    std::vector<int32_t> variables;  // continuous-variable indices
};

// A table of subjects by periods of one LAG effect.
struct LagTable {
    int32_t subjectCount = 0;
    std::vector<int32_t> entries;  // subject x period: lagged level index + 1, 0 empty
    std::vector<std::vector<int32_t>> subjectKeys;  // sorted numerically; ordinal = position
    bool hasTree = false;
};

struct LagRecord {
    int32_t nlag = 1;
    std::vector<int32_t> subjects;  // CLASS indices of the WITHIN variables
    int32_t lagged = 0;
    int32_t period = 0;
    int32_t periodCount = 0;
    int32_t split = -1;  // continuous index, -1 none
    int32_t lagValue = -1;
    uint8_t invalid = 0;
    LagTable own;
    LagTable* alternate = nullptr;
    LagTable* external = nullptr;
};

// The subject-by-period entries that go with a subject table: a record that takes
// its subjects from an external table keeps its entries in its own table, so two
// records sharing one external table do not overwrite each other.
inline std::vector<int32_t>& lag_entries(LagRecord& r, const LagTable& subjects) {
    return &subjects == r.external ? r.own.entries : const_cast<LagTable&>(subjects).entries;
}

struct ConstructedVar {
    std::string name;
    std::string effectName;
    int32_t kind = 0;
    std::vector<int32_t> continuous;
    std::vector<int32_t> members;  // CLASS indices
    int32_t columnCount = 0;
    int32_t valueCount = 0;
    std::vector<double> values;
    std::vector<std::vector<int32_t>> memberMaps;  // MULTIMEMBER
    std::vector<std::string> labels;               // one per column
    bool hasLabels = false;
    int32_t longestLabel = 0;
    uint8_t polynomialFlag = 0;
    uint8_t allMissingAllowed = 0;
    uint8_t weightCheck = 0;
    uint8_t inUse = 1;
    uint8_t splitMember = 0;
    SplineOptions* spline = nullptr;
    PolynomialOptions* polynomial = nullptr;
    LagRecord* lag = nullptr;
};

struct EffectEntry {
    std::string name;
    int32_t firstColumn = 0;
    int32_t columnCount = 0;
    std::vector<int32_t> crossed;
    std::vector<int32_t> nesting;
    std::vector<int32_t> constructed;
    std::vector<int32_t> continuous;
    int32_t levelComboCount = 0;
    int32_t distinctCount = 0;
    // Strides of the full grid (optional, set by the effects library).
    std::vector<int32_t> strides;
    // Data combination table: rows of the crossed then the nesting indices,
    // sorted by the nesting indices first, then the crossed ones.
    std::vector<int32_t> dataTable;
    std::vector<int32_t> reducedTable;
    bool hasReducedTable = false;
    // Per-column level table: columnTableWidth integers per design column.
    std::vector<int32_t> columnTable;
    int32_t columnTableWidth = 0;
    uint8_t allMissing = 0;

    int32_t classCount() const { return int32_t(crossed.size() + nesting.size()); }
};

struct EffectObsSlot {
    double product = 1.0;
    int32_t row = 0;
};

struct ModelUsageMask {
    uint8_t active = '0';
    std::string effects, constructed, continuous, classes;
};

struct ModelDesc;

// Services of the effects library that levelization calls. Empty entries are
// skipped (the driver then keeps what it built itself).
struct ModelServices {
    // Fills effect.reducedTable for drop-level mode.
    int32_t (*buildReducedLevelTable)(ModelDesc* model, EffectEntry* effect) = nullptr;
    // Names the design columns of one effect into model.columnNames / columnLabels.
    int32_t (*buildEffectColumnNames)(ModelDesc* model, int32_t effect,
                                      int32_t longestName) = nullptr;
    // Installs the model-information callbacks of a context.
    int32_t (*installModelInfoCallbacks)(void* part) = nullptr;
};

struct ModelDesc {
    int32_t columnCount = 0;
    uint8_t flags1 = 0;
    uint8_t flags2 = 0;
    std::vector<ModelVarEntry> classVars;
    std::vector<ModelVarEntry> continuousVars;
    ModelVarEntry* freq = nullptr;
    double freqValue = 0;
    std::vector<ConstructedVar> constructed;
    std::vector<EffectEntry> effects;
    std::vector<EffectObsSlot> obsSlots;
    std::vector<std::string> columnNames;
    std::vector<std::string> columnLabels;
    int32_t longestName = 0;
    int32_t longestLabel = 0;
    std::string interactionSeparator;  // empty: " * "
    ModelUsageMask* usage = nullptr;
    ModelUsageMask ownUsage;
    uint8_t namesWanted = 0;
    uint8_t keepNames = 0;
    PolynomialStats* unweighted = nullptr;
    PolynomialStats* weighted = nullptr;
    std::vector<LagRecord*> lags;
    uint8_t lagTablesReady = 0;
    int32_t defaultOrder = kOrderFormatted;
    int32_t largestFormatted = 0;
    int32_t totalFormatted = 0;
    void* owner = nullptr;
    int32_t status = 0;
    const ModelServices* services = nullptr;
};

inline void raise_status(ModelDesc* model, int32_t status) {
    if (model->status < status) model->status = status;
}

}  // namespace ovr::levelize
