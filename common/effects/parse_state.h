// The effect-parse state of one MODEL or RANDOM statement and what the parse
// layer needs from the statement processing around it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/effects/effect_messages.h"
#include "common/effects/effect_term.h"

namespace ovr::effects {

inline constexpr int32_t kDefaultNameWidth = 20;
inline constexpr int32_t kOperatorCount = 8;
inline constexpr int32_t kOpBar = 0;
inline constexpr int32_t kOpNumberedRange = 1;
inline constexpr int32_t kOpNameRange = 2;
inline constexpr int32_t kOpNumericRange = 3;
inline constexpr int32_t kOpCharacterRange = 4;
inline constexpr int32_t kOpPrefix = 5;
inline constexpr int32_t kOpNumeric = 6;
inline constexpr int32_t kOpCharacter = 7;

inline constexpr int32_t kAddNew = 0;
inline constexpr int32_t kAddMustExist = 1;
inline constexpr int32_t kAddSearchOnly = 2;

inline constexpr int32_t kCountLimit = 2147483647;

// A singly linked list of terms: head and the tail link (the place where the
// next appended term is stored).
struct TermList {
    EffectTerm* head = nullptr;
    EffectTerm** tail = &head;

    TermList() = default;
    TermList(const TermList&) = delete;
    TermList& operator=(const TermList&) = delete;
    void reset() {
        head = nullptr;
        tail = &head;
    }
    void append(EffectTerm* t) {
        t->next = nullptr;
        *tail = t;
        tail = &t->next;
    }
    EffectTerm* pop_front() {
        EffectTerm* t = head;
        if (t == nullptr) return nullptr;
        head = t->next;
        if (head == nullptr) tail = &head;
        t->next = nullptr;
        return t;
    }
    bool empty() const { return head == nullptr; }
};

struct EffectParseState {
    int32_t name_width = kDefaultNameWidth;
    int32_t new_var_list = 1;
    int32_t add_mode = kAddNew;
    int32_t needs_effect_statement = 0;
    EffectTerm* current = nullptr;
    TermList bar;
    TermList chain;
    int32_t allow_new_names = 0;
    std::vector<std::string> new_names;
    int32_t effect_names_ready = 0;
    std::vector<std::string> effect_names;
    int32_t degree_limit = 0;
    int32_t saved_list_count = 0;
    int32_t action = 0;
    std::array<int32_t, kOperatorCount + 1> op_counts{};
    int32_t random_statement = 0;
    std::string prefix_token;
    std::string crossed_token;
    double position_counter = 0;
    // Terms of coefficient rows that are no effect of the model: the
    // intercept and the random-effects part of CONTRAST and ESTIMATE.
    std::vector<EffectTerm*> detached;

    ~EffectParseState();
    EffectParseState() = default;
    EffectParseState(const EffectParseState&) = delete;
    EffectParseState& operator=(const EffectParseState&) = delete;
};

// One statement's record of the effects its lists name.
struct StatementEffects {
    std::string keyword;
    std::vector<EffectTerm*> effects;
    // Per entry of effects: its crossed entries as this statement wrote
    // them (the shared term keeps them in the model's order).
    std::vector<std::vector<int32_t>> written_cross;

    // The crossed entries of effects[i] as written, else in the term's order.
    const std::vector<int32_t>& crossing_as_written(std::size_t i) const {
        const std::vector<int32_t>& sorted = effects[i]->cross_items;
        if (i < written_cross.size() && written_cross[i].size() == sorted.size()) return written_cross[i];
        return sorted;
    }
};

// The statement processing around the parse layer: the parse status, the
// procedure's variable lists, the current statement and the message sink.
struct EffectParseEnv {
    int16_t parse_status = 0;
    bool trace = false;
    std::string trace_log;
    MessageSink messages;
    bool has_effect_statement = false;
    // Data-set variable names of the procedure's continuous (1) and CLASS (2)
    // lists, by position.
    std::vector<std::string> continuous_names;
    std::vector<std::string> class_names;
    StatementEffects* statement = nullptr;
    // The data set names refer to (empty names: no data set): variable names
    // by variable number, and whether each is a character variable.
    bool has_data_set = true;
    std::vector<std::string> data_set_names;
    std::vector<bool> data_set_character;
    // EFFECT statements before the MODEL statement, by name (complete once set).
    std::vector<std::string> effect_statement_names;
    bool effect_statements_complete = true;
    // The host's variable-list service: variable numbers of a list of the given
    // type (2 numbered range, 3 name range, 4 numeric range, 5 character range,
    // 6 name prefix, 7 all numeric, 8 all character) on the data set.
    std::vector<int32_t> (*expand_list)(const EffectParseEnv& env, int32_t type,
                                        const std::string& first,
                                        const std::string& second) = nullptr;

    void set_status(int16_t s) { parse_status = s; }
    std::vector<std::string>& list(int32_t n) { return n == 2 ? class_names : continuous_names; }
};

// Text of one name component of a term (continuous list 1, CLASS list 2).
std::string component_text(const EffectParseState& state, const EffectParseEnv& env, int32_t list,
                           int32_t code);

}  // namespace ovr::effects
