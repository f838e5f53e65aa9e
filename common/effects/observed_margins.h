// Observed margins for LS-means: the weighted sum of the design rows of a
// margins data set, or the average design row at each level of the target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/effects/coef_rows.h"
#include "common/effects/design_context.h"
#include "common/effects/effect_messages.h"
#include "common/host/abi/records_data.h"

namespace ovr::effects {

inline constexpr int32_t kCatalogueData = 183;
inline constexpr int32_t kMsgNoMarginObservations = 182;
inline constexpr int32_t kMsgMarginsNotReady = 109;
inline constexpr int32_t kMsgVariableNotFound = 110;
inline constexpr int32_t kMsgVariableType = 111;
// Classification bits that leave an observation out of the margins.
inline constexpr uint32_t kMarginSkipBits = 0xB7;

// A response variable as the margins pass sees it.
struct NamedVariable {
    std::string name;
    bool numeric = true;
};

// What hiding the CLASS variables named like responses changed.
struct HiddenClassVars {
    bool changed = false;
    std::vector<ModelVarEntry> class_vars;           // the model's array before
    std::vector<std::vector<int32_t>> effect_class;  // every effect's CLASS list before
};

// Marks each model CLASS variable named like a response variable (same type,
// same length, equal names ignoring case) that no effect uses, directly or as
// a CLASS member of one of its constructed variables, and removes the marked
// ones from the model, renumbering the effects' CLASS lists.
HiddenClassVars hide_response_class_vars(ModelDesc& md,
                                         const std::vector<NamedVariable>& responses);
void restore_hidden_class_vars(ModelDesc& md, HiddenClassVars& saved);

// The accumulation of one margins pass over classified observations.
class MarginsPass {
  public:
    // t: the target effect; by_level: one average row per column of t.
    // Whether the margins data set is the analysis data or another one, the
    // continuous variables count with value 1 in observed-margins mode.
    MarginsPass(DesignContext& ctx, int32_t t, bool by_level);

    // One observation, already loaded into the context and classified (its
    // effect work filled) with the classification result, weight and
    // frequency. Returns 1 when it counted, 0 when skipped.
    int add(uint32_t classification, double weight, double frequency);

    int32_t used() const { return used_; }

    // By-level rows: each row divided by its count, missing where the count
    // is 0. None after message 183/182 (status 1012) when nothing was used.
    std::optional<CoefRows> by_level_rows(const MessageSink& messages, int32_t* status) const;

    // Observed margins: S (one sum per design column) and W. False after
    // message 183/182 (status 1012) when nothing was used.
    bool margins(std::vector<double>& S, double& W, const MessageSink& messages,
                 int32_t* status) const;

  private:
    DesignContext& ctx_;
    int32_t t_;
    bool by_level_;
    int32_t used_ = 0;
    std::vector<double> row_;
    CoefRows rows_;
    std::vector<double> counts_;
    std::vector<double> S_;
    double W_ = 0;
};

// The variables of the observations as a pass reads them: one host
// descriptor per model CLASS and continuous variable, the WEIGHT, FREQ and
// response variables, and the single further variable that follows the FREQ
// variable. The model records name the variables; the levelization context
// keeps their descriptors, and this is the part of it the margins pass uses.
struct MarginsBinding {
    std::vector<HostVarDescriptor*> class_vars;  // one per model CLASS variable
    std::vector<HostVarDescriptor*> cont_vars;   // one per model continuous variable
    int32_t cont_count = 0;                      // continuous variables read (the first ones)
    std::vector<HostVarDescriptor*> weights;     // the first one is rebound
    HostVarDescriptor* freq = nullptr;
    std::vector<HostVarDescriptor*> responses;
    HostVarDescriptor* extra = nullptr;
};

// The reader: the data set being read and the two record handles it holds.
struct MarginsReader {
    HostDataSet* data_set = nullptr;
    void* handles[2] = {nullptr, nullptr};
};

// What the margins pass works on: the model with the current observation's
// vectors, the reader, the bindings, and the procedure's own rebinding
// callback (used in place of rebind_model_variables when set; 0 = done).
struct MarginsSource {
    DesignContext* design = nullptr;
    MarginsReader* reader = nullptr;
    MarginsBinding vars;
    int32_t (*rebind)(MarginsSource* source, HostDataSet* data_set) = nullptr;
    void* owner = nullptr;  // the procedure's, for its callback
    MessageSink messages;
};

// Binds the model's variables to their namesakes in d, which becomes the
// reader's data set: every CLASS variable, then the continuous variables in
// use (183/110 when one is missing, 183/111 when its type differs: 1); the
// first WEIGHT and the FREQ variable are rebound when found with the same
// type, forgotten when absent, 183/111 and 1 when of another type. The
// reader's record handles are released. 0 when all went well.
int32_t rebind_model_variables(MarginsSource& source, HostDataSet* d);

// What a pass saved before rebinding.
struct MarginsSaved {
    MarginsBinding vars;
    MarginsReader reader;
    HiddenClassVars hidden;
};

// Puts the saved bindings and reader back (the procedure's callback, when
// set, rebinds its own records to the analysis data set) and the CLASS
// variables a pass hid.
void restore_model_variables(MarginsSource& source, HostDataSet* analysis, MarginsSaved& saved);

// Classifies the observation just loaded: CLASS levels from their formatted
// texts (blank or unknown: 0x0A), the continuous variables in use (missing:
// 0x12), an effect whose combination has no row (0x22), the weight and
// frequency (missing or not positive: 0x01). Fills the effects' work entries.
uint32_t classify_margins_observation(MarginsSource& source, const char* record, double* weight,
                                      double* frequency);

struct MarginsResult {
    std::optional<CoefRows> rows;  // by-level mode
    std::vector<double> S;         // observed-margins mode
    double W = 0;
};

inline constexpr int32_t kMarginsDone = 0;
inline constexpr int32_t kMarginsNoRows = 1;  // rebinding failed: the LS-means get no rows
inline constexpr int32_t kMarginsStepEnded = 2;

// The margins pass: reads the margins data set (the reader's own data set
// when it is the same or none is given, with no rebinding), rebinding the
// model to it and back, and accumulates the weighted design rows for the
// target effect t. prepare: the data set is made ready for a full pass first
// (183/109 and the end of the step when it cannot be). No observation used:
// 183/182 and the end of the step (status 1012). Without a data set to read,
// or with t not an effect of the model: kMarginsNoRows.
int32_t read_observed_margins(MarginsSource& source, int32_t t, HostDataSet* margins, bool prepare,
                              bool by_level, MarginsResult& result);

// Observed margins of the OM= data set `margins` for target t of `fixed`:
// the model's CLASS and continuous variables bound to their namesakes there
// (a copy of the model is rebound, so `fixed` stays as it is), one count per
// observation whose levels all belong to the model adding trunc(f) x w.
// `response` is the analysis data's response variable (none: null), which
// need not exist in the margins data set; `weight` and `freq` are the
// analysis data's WEIGHT and FREQ variables (null: none), rebound to their
// namesakes and dropped (1) where the margins data set lacks them. A missing
// or retyped variable, or a data set of which no observation counts, is said
// through `messages`; false then (the effect gets no rows). S gets one sum
// per design column of `fixed`.
bool data_set_margins(const ModelDesc& fixed, int32_t t, HostDataSet* analysis, HostDataSet* margins,
                      HostVarDescriptor* response, const MessageSink& messages, std::vector<double>* S,
                      HostVarDescriptor* weight = nullptr, HostVarDescriptor* freq = nullptr);

// BYLEVEL rows of a classification effect: the average design row of the
// observations at each of its columns (levels). add() takes each used
// observation's design row with its contribution (trunc(f) x w); rows()
// gives one row of p values per level, `missing` throughout for a level
// without observations.
class LevelRowAverages {
  public:
    LevelRowAverages(const EffectEntry& e, int32_t p);
    void add(const double* x, int32_t width, double contribution = 1.0);
    std::vector<double> rows(double missing) const;

  private:
    int32_t first_, levels_, p_;
    std::vector<double> sums_, counts_;
};

// The text a Margins column shows for the margins of data set d: its
// library (8 characters at most, trailing blanks trimmed) and member joined
// by a dot; "WORK" when the host cannot describe it.
std::string margins_data_set_name(HostDataSet* d);

}  // namespace ovr::effects
