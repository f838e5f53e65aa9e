// The model description as the levelization works on it: the effects library's
// records (one set for the whole system), with the levelization's own codes for
// the flag bytes, the order letters and the parameterizations it labels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/host/abi/host_abi.h"
#include "common/host/abi/records_data.h"
#include "common/levelize/fixed_key_map.h"

namespace ovr::levelize {

using effects::ConstructedVar;
using effects::EffectEntry;
using effects::EffectWork;
using effects::lag_entries;
using effects::LagOpts;
using effects::LagTable;
using effects::LevelRaw;
using effects::ModelDesc;
using effects::ModelUsageMask;
using effects::ModelVarEntry;
using effects::PolynomialStats;
using effects::PolyOpts;
using effects::SplineOpts;

// model_flags bits the levelization reads (0x10 and 0x40 are the library's
// reduced coding and no-intercept bits).
inline constexpr uint8_t kModelStopAfterLayout = 0x01;
inline constexpr uint8_t kModelReadByRequest = 0x02;
inline constexpr uint8_t kModelNoInternalMark = 0x04;
inline constexpr uint8_t kModelCombosWithoutValues = 0x08;
inline constexpr uint8_t kModelDropLevel = effects::kModelReducedCoding;
inline constexpr uint8_t kModelKeepRawContinuous = 0x20;
inline constexpr uint8_t kModelNoIntercept = effects::kModelNoIntercept;
// model_flags2 bits.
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
inline constexpr int32_t kRefFirst = effects::kRefFirst;
inline constexpr int32_t kRefLast = effects::kRefLast;
inline constexpr int32_t kRefByText = effects::kRefGiven;

// Parameterization codes with a label text or a coding matrix.
inline constexpr int32_t kCodeOEff = 1;
inline constexpr int32_t kCodeORef = 3;
inline constexpr int32_t kCodePoly = 4;
inline constexpr int32_t kCodeOPoly = 5;
inline constexpr int32_t kCodeOOrd = 8;
inline constexpr int32_t kCodeOBath = 10;

// Constructed-variable kinds.
using effects::kKindCollection;
using effects::kKindLag;
using effects::kKindMultimember;
using effects::kKindPolynomial;
using effects::kKindSpline;

// Services of the effects library that levelization calls. A context without a
// table, or an empty entry, takes the library's own operation; tests put
// stand-ins here.
struct ModelServices {
    // Fills effect.level_table_alt for drop-level mode.
    int32_t (*buildReducedLevelTable)(ModelDesc* model, EffectEntry* effect) = nullptr;
    // Names the design columns of one effect into model.column_names / column_labels.
    int32_t (*buildEffectColumnNames)(ModelDesc* model, int32_t effect,
                                      int32_t longestName) = nullptr;
    // Installs the model-information callbacks of a context.
    int32_t (*installModelInfoCallbacks)(void* part) = nullptr;
};

inline void raise_status(ModelDesc* model, int32_t status) {
    if (model->level_status < status) model->level_status = status;
}

}  // namespace ovr::levelize
