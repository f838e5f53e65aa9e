// The levelization context of one model: where observations come from, the
// per-observation work vectors and the callbacks through which every pass
// reads the data.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/levelize/model_desc.h"

namespace ovr::levelize {

struct LevelContext;
struct LevelThreadState;
struct ColumnAccess;

// The raw value of a character CLASS variable as the "b" letter delivers it.
struct CharValueItem {
    char* buffer;
    uint32_t length;
    uint32_t reserved;
};
static_assert(sizeof(CharValueItem) == 16);

using ContextFn = int32_t (*)(LevelContext* ctx);
// The observation-values callback: letters, then one pointer per known letter.
using ObservationValuesFn = int32_t (*)(LevelContext* ctx, const char* letters, ...);
// Clears the flags of the CLASS variables that do not count; non-zero: use the observation.
using ClassFilterFn = int32_t (*)(int32_t* flags, void* owner);
// Formats one raw CLASS value into out (width bytes, blank-padded); 0 on success.
// Must be safe to call from several threads at once with distinct out buffers.
using FormatValueFn = int32_t (*)(void* state, int32_t classIndex, double number, const char* bytes,
                                  uint32_t length, char* out, int32_t width);
// Answers the "_testthread" switch for a routine key: negative no opinion,
// 0 off, positive on.
using ThreadSwitchFn = int32_t (*)(const char* key, int32_t length);

// The pointers of one call of the observation-values callback, by letter.
struct LetterRequest {
    double* z = nullptr;
    char** c = nullptr;
    double* u = nullptr;
    CharValueItem* b = nullptr;
    double* y = nullptr;
    double* w = nullptr;
    double* f = nullptr;
    bool formatted = false;  // "c" was asked for
};
// Takes one pointer per known letter from the list; unknown letters take none.
LetterRequest take_letter_pointers(const char* letters, va_list args);

struct VarValueSlot {
    HostVarDescriptor* var = nullptr;
    int64_t reserved = 0;
    double value = 0;
};

struct LevelReader {
    HostDataSet* dataSet = nullptr;
    void* formattedRecord = nullptr;
    void* plainRecord = nullptr;
    void* formattedBuffer = nullptr;
    void* plainBuffer = nullptr;
    HostPool* pool = nullptr;
};

// The state of the model-information callbacks.
struct ModelInfoPart {
    int64_t firstWord = 0;
    std::vector<double> responseValues;
    int32_t responseValueCount = 0;
    int32_t (*classifyWithResponses)(LevelContext*, double*) = nullptr;
    int32_t (*classifyWithWeight)(LevelContext*, double*) = nullptr;
    void* callbacks[6] = {};
    // What the six callbacks share (model_info_slots.cpp).
    std::shared_ptr<struct ModelInfoState> state;
};

struct LevelContext {
    LevelReader* reader = nullptr;
    int32_t responseCount = 0;
    ModelVarEntry* responses = nullptr;
    ModelVarEntry* weights = nullptr;
    ModelVarEntry* freqVar = nullptr;
    VarValueSlot* extraVarA = nullptr;
    VarValueSlot* extraVarB = nullptr;
    VarValueSlot* extraVarC = nullptr;
    int32_t weightCount = 0;
    ModelDesc* model = nullptr;
    LevelThreadState* levelTrees = nullptr;
    int32_t obsUsed = 0;
    int32_t maxLevels = 0;
    std::vector<int32_t> classIndex;
    std::vector<int32_t*> responseClassSlot;
    std::vector<double> values;
    std::vector<double> levelWork;
    ModelInfoPart modelInfo;
    std::vector<char*> classText;
    std::vector<std::vector<char>> classTextBuffers;
    void* owner = nullptr;
    void* procCallbacks = nullptr;
    int32_t useThreads = 0;
    uint8_t wantFormatted = 0;
    ContextFn rewind = nullptr;
    ContextFn nextObservation = nullptr;
    ObservationValuesFn observationValues = nullptr;
    ClassFilterFn classFilter = nullptr;
    ContextFn procSlot1 = nullptr;
    ContextFn procSlot2 = nullptr;
    // The data source behind the callbacks (read by the procedure's callbacks).
    void* source = nullptr;
    // Threads: count of the THREADS option, the switch of "_testthread", and the
    // formatter the workers of the threaded level-table pass use.
    int32_t threadCount = 0;
    int64_t observationCount = 0;  // observations of the input, 0 when unknown
    ThreadSwitchFn threadSwitch = nullptr;
    FormatValueFn formatValue = nullptr;
    void* formatState = nullptr;
    // Stand-ins for the effects library's operations on the model (null: the
    // library's own).
    const ModelServices* services = nullptr;
    // Random access to the input's columns, when the source offers it (or null).
    const ColumnAccess* columns = nullptr;
};

// Release flags of release_level_context.
inline constexpr int32_t kReleaseLevelData = 0x01;
inline constexpr int32_t kReleaseWorkVectors = 0x02;
inline constexpr int32_t kReleaseCallables = 0x04;
inline constexpr int32_t kReleaseModelInfo = 0x08;
inline constexpr int32_t kReleaseReader = 0x10;
inline constexpr int32_t kReleasePool = 0x20;
inline constexpr int32_t kReleaseThreads = 0x40;

// Normalises weightCount: 1 when weights are set with a count of 0, 0 without weights.
void normalise_weight_count(LevelContext* ctx);
// Points each response that is also a CLASS variable at that variable's classIndex element.
void link_response_class_slots(LevelContext* ctx);
// Allocates the work vectors of the context's model (values, classIndex, classText,
// responseClassSlot, levelWork).
void allocate_work_vectors(LevelContext* ctx);
// Releases the parts the flags select; a null context is accepted. Returns 0.
int32_t release_level_context(LevelContext* ctx, int32_t flags);

// The averaged weight of several WEIGHT values: their mean, or the ordinary
// missing value when any is missing.
double average_weights(const double* weights, int32_t count);

}  // namespace ovr::levelize
