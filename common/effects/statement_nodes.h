// The model of a procedure step from the statement nodes the host's statement
// parser builds: the EFFECT statements read into EffectStatement records, the
// effect lists of the MODEL and RANDOM statements built through the parse
// actions while the parser runs, and the ModelDesc made from both.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/effects/effect_parse_binding.h"
#include "common/effects/effect_statements.h"
#include "common/effects/model_desc.h"
#include "common/host/abi/records_parser.h"

namespace ovr::effects {

// Option slots and grammar flags of an EFFECT statement node.
namespace effect_node {
inline constexpr int kSlotName = 1;
inline constexpr int kSlotKind = 2;
inline constexpr int kSlotVariables = 3;
inline constexpr int kSlotWeights = 4;
inline constexpr int kSlotDegree = 5;
inline constexpr int kSlotKnotMin = 6;
inline constexpr int kSlotKnotMax = 7;
inline constexpr int kSlotKnotNumber = 8;  // EQUAL(n), PERCENTILES(n), PERCENTILELIST
inline constexpr int kSlotKnotList = 9;
inline constexpr int kSlotBasis = 10;
inline constexpr int kSlotStartScale = 11;
inline constexpr int kSlotEndScale = 12;
inline constexpr int kSlotKnotMethod = 13;
inline constexpr int kSlotDelimiter = 14;
inline constexpr int kSlotPolyDegree = 15;
inline constexpr int kSlotStandardize = 16;
inline constexpr int kSlotPrefix = 17;
inline constexpr int kSlotPowerSymbol = 18;
inline constexpr int kSlotProductSymbol = 19;
inline constexpr int kSlotStandardizeMethod = 20;
inline constexpr int kSlotMaxPower = 21;
inline constexpr int kSlotNlag = 22;
inline constexpr int kSlotWithin = 23;
inline constexpr int kSlotPeriod = 24;
inline constexpr int kSlotDesignRole = 25;

inline constexpr int kFlagNatural = 1;  // LAG: DETAILS(LEVELS)
inline constexpr int kFlagSeparate = 2;
inline constexpr int kFlagSplit = 3;
inline constexpr int kFlagDetails = 4;
inline constexpr int kFlagNoInt = 5;
inline constexpr int kFlagNoPowers = 6;
inline constexpr int kFlagDataBoundary = 7;
inline constexpr int kFlagNoEffect = 8;
inline constexpr int kFlagStdize = 9;
inline constexpr int kFlagNoSeparate = 20;
inline constexpr int kFlagStandardize = 21;
inline constexpr int kFlagPrefixNone = 22;
inline constexpr int kFlagExponent = 23;
inline constexpr int kFlagExpand = 24;
inline constexpr int kFlagIncludeName = 25;
inline constexpr int kFlagProductNone = 26;

// Type byte of slot 8 when PERCENTILES gave a number.
inline constexpr uint8_t kPercentileNumberForm = 2;
}  // namespace effect_node

// The variables of the input data set, by variable number - 1.
struct DataSetVariables {
    std::vector<std::string> names;
    std::vector<bool> character;

    // Name of a variable code of a node's list: a data-set variable number, or
    // -2 - i for the i-th name of the node's name list.
    std::string name_of(const abi::StatementNode& node, int32_t code) const;
    bool is_character(int32_t code) const;
};

// The variables of a host data set (empty without one).
DataSetVariables read_data_set_variables(void* data_set);

// The index-th text (from 0) of a node's list of texts, such as the quoted
// levels of per-variable REF= options; empty when the list has no such entry.
std::string list_text(const abi::StatementNode& node, int k, int32_t index);

// Where a procedure's node keeps the CLASS statement's REF= options: after
// a variable, the CLASS list's length at that variable (numbers) and the kind
// (codes -1 FIRST, -2 LAST, -3 a quoted level); the quoted levels (the
// variables' first, then the global one); after the slash, the kind for every
// variable.
struct ClassReferenceSlots {
    int positions = -1;
    int kinds = -1;
    int texts = -1;
    int global = -1;
};

// Sets the reference level of every CLASS variable the REF= options name (the
// global one first, then each variable's own); the levelization finds the
// level and moves it last, where the codings put the reference.
void apply_class_references(ModelDesc& md, const abi::StatementNode& proc,
                            const ClassReferenceSlots& slots);

// The order letter of an ORDER= option (1 DATA, 2 FORMATTED, 3 FREQ,
// 4 INTERNAL); 0 for anything else.
int32_t class_order_letter(int32_t option);

// Whether the node is an EFFECT statement ("EFFECT " with its blank).
bool is_effect_node(const abi::StatementNode& node);

// One EFFECT statement node, every option of its kind.
EffectStatement read_effect_statement(const abi::StatementNode& node, const DataSetVariables& vars);

// Every EFFECT statement of the chain, in statement order.
std::vector<EffectStatement> read_effect_statements(const abi::StatementNode* first,
                                                    const DataSetVariables& vars);

// What a procedure asks of the model build.
struct StatementModelOptions {
    // Names that are no data-set variable become new names (the variables the
    // programming statements define) rather than message 174/6.
    bool allow_new_names = false;
    int32_t name_width = kDefaultNameWidth;
    uint8_t split_flags = 0;
    bool alt_tables = false;
    int no_intercept_flag = 1;  // the NOINT flag of the MODEL node
    // Width of the formatted CLASS levels: -1 each variable's own, 0 16, n > 0
    // n (the CLASS statement's TRUNCATE= option).
    int32_t level_width = -1;
    MessageSink messages;
};

// The effects one effect list of one statement named, in order.
struct StatementEffectList {
    const abi::StatementNode* node = nullptr;
    int16_t slot = 0;
    StatementEffects effects;
};

// The parse-time side of the build: one effect-parse state per MODEL and
// RANDOM statement, switched at each statement's first word, and the action-39
// callback installed in the statement list.
class StatementParseSession {
  public:
    explicit StatementParseSession(const StatementModelOptions& options);
    ~StatementParseSession();
    StatementParseSession(const StatementParseSession&) = delete;
    StatementParseSession& operator=(const StatementParseSession&) = delete;

    // Installs the callback in the statement list; remove() takes it out.
    void install(abi::StatementListRecord& list);
    void remove(abi::StatementListRecord& list);
    // Called by the procedure's statement callback after a statement's first
    // word, with that word (upper case).
    void begin_statement(abi::StatementListRecord& list, const std::string& keyword);

    // After the parse: the model of the MODEL statement (EFFECT statements
    // turned into constructed variables, the effect list into effects).
    // Returns 0 or the step status: the parse status (2000, 1012), 2000 for a
    // statement the host refused, or the build status (at least 1012 after a
    // failed build, 3000 for an EFFECT statement without variables).
    int32_t build_model(const abi::StatementListRecord& list, ModelDesc& md);

    const EffectParseEnv& env() const { return env_; }
    EffectParseState* model_state() { return model_state_; }
    // The width of effect names for the statements that begin from now on
    // (a procedure option read once its statement is parsed).
    void set_name_width(int32_t width) { options_.name_width = width; }
    // The names that the n-th RANDOM statement's effect lists left for the
    // programming statements (none when it has no such state).
    std::vector<std::string> random_new_names(int n) const;
    const std::vector<EffectStatement>& effect_statements() const { return effect_statements_; }
    // The effects of one list (MODEL slot 5, RANDOM slot 1, SUBJECT= ...) of
    // the n-th statement of the keyword; null when it named none.
    const StatementEffectList* effect_list(const std::string& keyword, int n, int16_t slot) const;
    // The effects of one list of the given statement; null when it named none.
    const StatementEffectList* effect_list_of(const abi::StatementNode* node, int16_t slot) const;

  private:
    static void before_action(void* context, const abi::StatementListRecord& list);
    void refresh(const abi::StatementListRecord& list);

    StatementModelOptions options_;
    EffectParseEnv env_;
    EffectParseBinding binding_;
    DataSetVariables vars_;
    const void* vars_of_ = nullptr;
    std::deque<std::unique_ptr<EffectParseState>> states_;
    EffectParseState* model_state_ = nullptr;
    // Terms of the MODEL statement's chain when the next statement began:
    // effects that later statements add to the chain (SLICE=, SLICEBY=) are
    // searched there but are not effects of the model. -1: all.
    int32_t model_terms_ = -1;
    std::deque<StatementEffectList> lists_;
    std::vector<std::pair<const abi::StatementNode*, std::string>> keywords_;
    std::vector<EffectStatement> effect_statements_;
};

// The road of a procedure that compiles its statements through the host's
// program compiler: installs the session, compiles the step's statements with
// a statement callback that switches the effect-parse states, and builds the
// model. Returns as build_model does; the host's compile result goes to
// *compile_status when given.
int32_t build_model_from_statements(void* grammar, abi::StatementListRecord& list,
                                    StatementParseSession& session, ModelDesc& md,
                                    int32_t* compile_status = nullptr);

}  // namespace ovr::effects
