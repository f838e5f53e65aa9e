/*
 * Carries out the actions a parser triggers while it reads effects, turning names, crossings,
 * nestings and variable lists into effect terms. effect_parse_action dispatches on the action
 * code; a name is resolved to a code, registered in a variable list if it is a data set variable,
 * and added to the term under construction, state.current. A single effect then goes to the chain
 * or, for some coefficient rows, to the detached terms, while the terms of a list element collect
 * in state.bar until the element ends and is expanded. Once env.parse_status is nonzero, later
 * actions return at once.
 */
#include "common/effects/parse_actions.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "common/effects/effect_chain.h"
#include "common/effects/effect_names.h"

namespace ovr::effects {

namespace {

// Statements whose rows carry coefficients of effects.
bool is_coefficient_statement(const std::string& keyword) {
    // Tests only the beginning of the keyword, so longer keywords that start this way match too.
    return keyword.rfind("CONTRAST", 0) == 0 || keyword.rfind("ESTIMATE", 0) == 0;
}

inline constexpr int32_t kMsgNestNewName = 31;
inline constexpr int32_t kMsgDuplicateEffectName = 22;
inline constexpr int32_t kMsgEffectNameIsVariable = 30;
inline constexpr int32_t kMsgTooManyNewNames = 33;
inline constexpr int32_t kMsgPrefixPlacement = 93;
inline constexpr int32_t kMsgNoDataSet = 94;
inline constexpr int32_t kNewNameLimit = 9999999;
inline constexpr int32_t kListTypePrefix = 6;

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Reports and sets the status but does not stop anything: the caller has to return by itself,
// often with return fail(...).
void fail(EffectParseEnv& env, int32_t number, std::vector<MessageArg> args = {},
          int16_t status = int16_t(kStatusSyntax)) {
    env.messages(kCatalogueEffects, number, std::move(args));
    env.set_status(status);
}

std::vector<MessageArg> name_args(const std::string& s) {
    return {MessageArg::of(int64_t(s.size())), MessageArg::of(s)};
}

// Returns the index of the first equal name, or -1 when there is none or no data set at all.
int32_t data_set_variable(const EffectParseEnv& env, const std::string& name) {
    if (!env.has_data_set) return -1;
    for (std::size_t i = 0; i < env.data_set_names.size(); ++i) {
        if (names_equal(env.data_set_names[i], name)) return int32_t(i);
    }
    return -1;
}

// Runs before the first action that needs it. While the EFFECT statements are incomplete the ready
// flag goes back to 0, so the next action tries again; the list is then built afresh.
void collect_effect_names(EffectParseState& state, EffectParseEnv& env) {
    state.effect_names_ready = 1;
    if (!env.effect_statements_complete) {
        state.effect_names_ready = 0;
        return;
    }
    state.effect_names.clear();
    for (const std::string& name : env.effect_statement_names) {
        if (data_set_variable(env, name) >= 0)
            return fail(env, kMsgEffectNameIsVariable, name_args(name));
        for (const std::string& earlier : state.effect_names) {
            if (names_equal(earlier, name))
                return fail(env, kMsgDuplicateEffectName, name_args(name));
        }
        state.effect_names.push_back(name);
    }
}

// Kind for add_term_variable and the position in the procedure list.
int32_t register_variable(EffectParseState& state, EffectParseEnv& env, int32_t code, bool effect,
                          int32_t list, int32_t* position) {
    // Effect names and new names are not entered in a list: their code itself serves as the
    // position.
    if (effect) {
        *position = code;
        return kListEffectName;
    }
    if (code < 0) {
        *position = code;
        return kListNewName;
    }
    const std::string& name = env.data_set_names[std::size_t(code)];
    // A variable already in one of the lists stays there, whatever list is asked for. If it is in
    // list 1 and list 2 is requested, the result is still continuous, with its position in list 1.
    for (int32_t l : {1, 2}) {
        const std::vector<std::string>& names = env.list(l);
        const auto it = std::find_if(names.begin(), names.end(),
                                     [&](const std::string& n) { return names_equal(n, name); });
        if (it != names.end()) {
            *position = int32_t(it - names.begin());
            return l == 1 ? kListContinuous : kListCrossed;
        }
    }
    std::vector<std::string>& target = env.list(list);
    target.push_back(name);
    *position = int32_t(target.size()) - 1;
    (void)state;
    return list == 1 ? kListContinuous : kListCrossed;
}

// The caller owns the term until the bar, the chain or the detached terms take it over.
EffectTerm* new_term() { return new EffectTerm; }

// Operator counts and the degree limit belong to one list element and must not carry over to the
// next.
void clear_element(EffectParseState& state) {
    state.op_counts.fill(0);
    state.degree_limit = 0;
}

void add_resolved(EffectParseState& state, EffectParseEnv& env, int32_t code, bool effect) {
    // In search-only mode a variable not yet listed goes to list 2, whatever list the statement
    // fills.
    const int32_t list = state.add_mode == kAddSearchOnly ? 2 : state.new_var_list;
    int32_t pos = 0;
    const int32_t kind = register_variable(state, env, code, effect, list, &pos);
    add_term_variable(pos, state.current, kind, nullptr);
}

// For 'ab'n the size is 5, and 5 - 3 = 2 characters from position 1 give ab. A quoted empty name
// gives an empty text, which expand_element refuses.
std::string prefix_text(const std::string& token) {
    // 'ab'n or "ab"N names the prefix ab.
    if (token.size() > 2 && (token[0] == '\'' || token[0] == '"') &&
        token[token.size() - 2] == token[0] && (token.back() == 'n' || token.back() == 'N'))
        return token.substr(1, token.size() - 3);
    return token;
}

// Undoes the registration of a range endpoint that only delimits the range:
// the list goes back to before the endpoint's entry, unless an effect of the
// chain uses it (or the statement is RANDOM).
void release_range_endpoint(EffectParseState& state, EffectParseEnv& env, const EffectTerm* t) {
    const bool cont = !t->cont_items.empty();
    // Only an entry in the list now being filled can have been added for this range. An endpoint
    // found in the other list stays.
    if (state.random_statement != 0 || (cont ? 1 : 2) != state.new_var_list) return;
    const int32_t pos = cont ? t->cont_items[0] : t->cross_items[0];
    // A negative position is a name code, not a list entry.
    if (pos < 0) return;
    for (const EffectTerm* e = state.chain.head; e != nullptr; e = e->next) {
        const std::vector<int32_t>& l = cont ? e->cont_items : e->cross_items;
        if (std::find(l.begin(), l.end(), pos) != l.end()) return;
    }
    std::vector<std::string>& list = env.list(state.new_var_list);
    // Cuts off the entry and whatever follows it. If the endpoints sit at 0 and 1, releasing the
    // first empties the list, and the size test then makes the second release do nothing.
    if (std::size_t(pos) < list.size()) list.resize(std::size_t(pos));
}

// Decides by the operator counts of the element. Only bars, or no operator at all, goes to
// AddBarEffects; exactly one other operator is expanded through the data set; a mix is an error,
// as one bar and one range give total 2 but bars 1.
void expand_element(EffectParseState& state, EffectParseEnv& env) {
    int32_t total = 0;
    for (int32_t i = 0; i < kOperatorCount; ++i) total += state.op_counts[std::size_t(i)];
    const int32_t bars = state.op_counts[kOpBar];
    if (total == bars) {
        if (!state.bar.empty() && AddBarEffects(state, env) == kAddEffError) return;
    } else if (total != 1) {
        fail(env, kMsgOneListOperator);
        return;
    } else {
        // The total is 1 here, so one count is nonzero and the search below is sure to stop.
        int32_t k = 0;
        while (state.op_counts[std::size_t(k)] == 0) ++k;
        std::string first, second;
        if (k >= kOpNumberedRange && k <= kOpCharacterRange) {
            EffectTerm* a = state.bar.pop_front();
            EffectTerm* b = state.bar.pop_front();
            for (EffectTerm* t : {a, b}) {
                // Covers a missing endpoint as well as a crossed or nested one. Both terms were
                // taken from the bar, so they are deleted here; deleting a null pointer does
                // nothing.
                if (t == nullptr || t->variable_count() != 1) {
                    delete a;
                    delete b;
                    return fail(env, kMsgRangeEndpoint);
                }
                // The name of an effect from an EFFECT statement has no place in the variable
                // order and cannot delimit a range.
                if (!t->cross_items.empty() && is_effect_name_code(t->cross_items[0])) {
                    delete a;
                    delete b;
                    return fail(env, kMsgOneListOperator);
                }
            }
            const auto endpoint = [&](EffectTerm* t) {
                const bool cont = !t->cont_items.empty();
                return component_text(state, env, cont ? 1 : 2,
                                      cont ? t->cont_items[0] : t->cross_items[0]);
            };
            // Both texts are fetched before either endpoint is released, because a release
            // shortens the list their positions refer to.
            first = endpoint(a);
            second = endpoint(b);
            release_range_endpoint(state, env, a);
            release_range_endpoint(state, env, b);
            delete a;
            delete b;
        } else if (k == kOpPrefix) {
            first = prefix_text(state.prefix_token);
            if (first.empty()) return fail(env, kMsgPrefixPlacement);
            state.prefix_token.clear();
        }
        std::vector<int32_t> codes;
        if (!env.has_data_set || env.expand_list == nullptr) {
            return fail(env, kMsgNoDataSet, {}, int16_t(kStatusStepError));
        }
        // Operators are numbered from 0, the list types of expand_list from 1. The two texts stay
        // empty for an operator that needs no names.
        codes = env.expand_list(env, k + 1, first, second);
        // The element's own terms (a prefix name) give way to the expansion.
        for (EffectTerm* t = state.bar.pop_front(); t != nullptr; t = state.bar.pop_front())
            delete t;
        if (codes.empty() && k == kOpPrefix) {
            // A prefix that matches no variable would otherwise end the parse silently.
            return fail(env, kMsgPrefixNoMatch, name_args(first));
        }
        // Each variable found becomes a term of its own, so the expansion gives separate effects
        // rather than one crossing.
        for (int32_t code : codes) {
            state.current = new_term();
            add_resolved(state, env, code, false);
            EffectTerm* t = state.current;
            // The term is held by t alone from here on, so a later action cannot delete it through
            // state.current.
            state.current = nullptr;
            // A prefix match goes through the bar as its only term. The counts are cleared first,
            // so AddBarEffects sees a plain element without operators; k keeps the operator for
            // the next round.
            if (k == kOpPrefix) {
                state.bar.reset();
                state.bar.append(t);
                clear_element(state);
                if (AddBarEffects(state, env) == kAddEffError) return;
            } else {
                // The term was built from one variable, so exactly one of its two item lists has
                // an entry.
                const int32_t pos = t->cont_items.empty() ? t->cross_items[0] : t->cont_items[0];
                const int r = add_single_variable_effect(t, pos, state, env);
                if (r == kAddEffError) return;
                // A term that was not added still belongs to this loop.
                if (r == kAddEffNotAdded) delete t;
            }
        }
        for (EffectTerm* t = state.bar.pop_front(); t != nullptr; t = state.bar.pop_front())
            delete t;
    }
    // List 1 holds continuous variables, which cannot be character. Only entries added since the
    // add mode was set are checked: with 2 saved and 5 now, entries 2 to 4.
    if (state.new_var_list == 1) {
        std::vector<std::string>& list1 = env.list(1);
        for (std::size_t i = std::size_t(std::max(0, state.saved_list_count)); i < list1.size();
             ++i) {
            const int32_t v = data_set_variable(env, list1[i]);
            if (v >= 0 && env.data_set_character[std::size_t(v)]) {
                // The name is copied first, because the resize removes the entry that the message
                // quotes.
                const std::string name = list1[i];
                list1.resize(std::size_t(std::max(0, state.saved_list_count)));
                return fail(env, kMsgCharacterContinuous, name_args(name));
            }
        }
    }
    clear_element(state);
}

// Looks one token ahead: a colon makes the name a prefix, a star starts a crossing, anything else
// leaves a plain name.
void name_action(EffectParseState& state, EffectParseEnv& env, EffectTokens& tokens) {
    std::string next = tokens.peek != nullptr ? tokens.peek(tokens.context) : std::string();
    if (next == ";") {
        tokens.consume(tokens.context);
        next = tokens.peek(tokens.context);
    }
    if (next == ":") {
        // Kept for expand_element, which does the real expansion when the element ends.
        state.prefix_token = tokens.current;
        // A prefix stands alone: it may not follow another list operator, nor be the right-hand
        // side of a crossing, which the token remembered after a star reveals.
        if (state.op_counts[0] + state.op_counts[1] + state.op_counts[2] + state.op_counts[3] +
                    state.op_counts[4] !=
                0 ||
            state.crossed_token == tokens.current) {
            fail(env, kMsgPrefixPlacement);
            delete state.current;
            state.current = nullptr;
            return;
        }
        if (!env.has_data_set || env.expand_list == nullptr) {
            fail(env, kMsgNoDataSet, {}, int16_t(kStatusStepError));
            env.set_status(int16_t(kStatusSyntax));
            return;
        }
        const std::string text = prefix_text(tokens.current);
        // This expansion only checks that something matches. The first match goes into the term to
        // hold the element's place, and expand_element later discards it and expands the prefix
        // again.
        const std::vector<int32_t> codes =
            env.expand_list(env, kListTypePrefix, text, std::string());
        if (codes.empty()) {
            fail(env, kMsgPrefixNoMatch, name_args(text));
            delete state.current;
            state.current = nullptr;
            return;
        }
        add_resolved(state, env, codes[0], false);
        return;
    }
    bool effect = false;
    const int32_t code = resolve_effect_name(state, env, tokens.current, &effect);
    // The status must be tested, not the code: a failed lookup returns 0, which is also the index
    // of the first variable.
    if (env.parse_status != 0) {
        delete state.current;
        state.current = nullptr;
        return;
    }
    if (state.current == nullptr) state.current = new_term();
    add_resolved(state, env, code, effect);
    if (next == "*") {
        tokens.consume(tokens.context);
        // Remembers the name after the star, so that a colon following that name can be recognised
        // as a misplaced prefix.
        state.crossed_token = tokens.peek(tokens.context);
    } else {
        state.crossed_token.clear();
    }
}

}  // namespace

// Data set variables come first, then EFFECT statement names, then new names where they are
// allowed. A variable therefore hides a new name spelled the same.
int32_t resolve_effect_name(EffectParseState& state, EffectParseEnv& env, const std::string& name,
                            bool* effect) {
    *effect = false;
    const int32_t v = data_set_variable(env, name);
    if (v >= 0) return v;
    for (std::size_t k = 0; k < state.effect_names.size(); ++k) {
        if (names_equal(state.effect_names[k], name) ||
            names_equal(trimmed(state.effect_names[k]), trimmed(name))) {
            *effect = true;
            return effect_name_code(int32_t(k));
        }
    }
    if (state.allow_new_names != 0) {
        // A new name seen before gets its earlier code, so repeated uses mean the same item.
        for (std::size_t k = 0; k < state.new_names.size(); ++k) {
            if (names_equal(state.new_names[k], name)) return new_name_code(int32_t(k));
        }
        state.new_names.push_back(name);
        // The name is stored before the test. The one that brings the count to 9999999 raises the
        // message, which quotes 9999998 as the limit, and its code is still returned.
        if (int32_t(state.new_names.size()) >= kNewNameLimit) {
            fail(env, kMsgTooManyNewNames, {MessageArg::of(kNewNameLimit - 1)});
        }
        return new_name_code(int32_t(state.new_names.size()) - 1);
    }
    fail(env, kMsgUnknownName, name_args(name));
    return 0;
}

// A nonzero status blocks each further action, so after an error the state stays as the failing
// action left it.
void effect_parse_action(EffectParseState* sp, EffectParseEnv& env, EffectTokens& tokens,
                         int16_t code, int16_t arg) {
    if (env.parse_status != 0 || sp == nullptr) return;
    EffectParseState& state = *sp;
    if (state.effect_names_ready == 0) {
        collect_effect_names(state, env);
        if (env.parse_status != 0) return;
    }
    state.action = code;
    switch (code) {
        case kActBeginEffect:
            // A term left over from an effect that was never ended is still owned by the state and
            // is freed here.
            delete state.current;
            state.current = new_term();
            return;
        case kActName:
            if (state.current == nullptr) state.current = new_term();
            name_action(state, env, tokens);
            return;
        case kActNestName: {
            bool effect = false;
            const int32_t c = resolve_effect_name(state, env, tokens.current, &effect);
            // Only a variable can nest others; the name of an EFFECT statement's effect is
            // refused.
            if (env.parse_status == 0 && (effect || c < -1)) {
                fail(env, kMsgNestNewName, name_args(tokens.current));
                return;
            }
            if (env.parse_status != 0) return;
            if (state.current == nullptr) state.current = new_term();
            int32_t pos = 0;
            const int32_t kind = register_variable(state, env, c, false, state.new_var_list, &pos);
            state.current->last_nest = pos;
            // The kind follows the list the variable is in, so one already listed as continuous
            // fails here even if list 2 is being filled.
            if (kind == kListContinuous) return fail(env, kMsgNestContinuous);
            add_term_variable(pos, state.current, kListNesting, nullptr);
            return;
        }
        case kActEndSingle: {
            if (state.current == nullptr) state.current = new_term();
            EffectTerm* t = state.current;
            // A coefficient row names the intercept, or effects of the random
            // part: they stay out of the model's effects.
            if (env.statement != nullptr && is_coefficient_statement(env.statement->keyword) &&
                (t->empty() || state.add_mode != kAddMustExist)) {
                state.current = nullptr;
                EffectTerm* same = nullptr;
                // Equal terms share one detached entry, so several rows naming the same effect
                // register the same pointer and the new copy is deleted.
                for (EffectTerm* d : state.detached)
                    if (compare_effect_terms(*d, *t) == 0) same = d;
                if (same != nullptr) {
                    delete t;
                } else {
                    build_effect_name(t, state, env);
                    state.detached.push_back(t);
                    same = t;
                }
                register_statement_effect(env.statement, same, env);
                return;
            }
            EffectTerm* found = nullptr;
            // found receives the matching or added effect of the chain. Only when the result is
            // kAddEffNotAdded does the term remain ours to delete.
            const int r = ADDEFF(&t, state.chain, &found, &state.position_counter, state.add_mode,
                                 state, env);
            state.current = nullptr;
            if (r == kAddEffError) return;
            if (r != kAddEffNotAdded) build_effect_name(t, state, env);
            // Registration takes the chain's effect and the term as written, so t may be freed
            // only after this call.
            if (found != nullptr) register_statement_effect(env.statement, found, env, t);
            if (r == kAddEffNotAdded) delete t;
            return;
        }
        case kActEndInElement:
            // An empty bar means this is the element's first term, so counts left by an element
            // that broke off are dropped.
            if (state.bar.empty()) clear_element(state);
            if (state.current == nullptr) return;
            // The bar owns the term from here on; the trace still reads it through state.current
            // before that is cleared.
            state.bar.append(state.current);
            if (env.trace) env.trace_log += dump_effect_term(*state.current);
            state.current = nullptr;
            return;
        case kActEndElement:
            expand_element(state, env);
            return;
        case kActAddMode:
            state.add_mode = arg;
            // Marks where this statement's entries begin, which expand_element uses to check them
            // and to cut them off again.
            state.saved_list_count = int32_t(env.list(state.new_var_list).size());
            return;
        case kActNeedsEffectStatement:
            state.needs_effect_statement = arg;
            return;
        case kActOperator:
            if (state.bar.empty()) clear_element(state);
            // An operator number outside the table is ignored rather than written past the counts.
            if (arg >= 0 && arg < kOperatorCount) state.op_counts[std::size_t(arg)] += 1;
            return;
        case kActClassStatement:
            // The statement is refused once the chain holds an effect.
            if (!state.chain.empty())
                fail(env, kMsgStatementOrder,
                     {MessageArg::of(std::string(state.new_var_list == 1 ? "CLASS" : "DIRECT"))});
            return;
        case kActDegreeLimit: {
            // A degree beyond the range of an int limits nothing more than
            // the largest one does.
            const double degree = std::trunc(tokens.number);
            // Clamping comes before the conversion, which would be undefined for a double outside
            // the int range. 2.9 was cut to 2 above, 1e12 becomes 2147483647, and a missing number
            // gives 0.
            if (std::isnan(degree)) state.degree_limit = 0;
            else state.degree_limit = int32_t(std::clamp(degree, -2147483648.0, 2147483647.0));
            int32_t total = 0;
            for (int32_t i = 0; i < kOperatorCount; ++i) total += state.op_counts[std::size_t(i)];
            // A degree limit only makes sense with a list operator. This gives a message but sets
            // no status, so parsing goes on without the limit.
            if (total == 0) {
                env.messages(kCatalogueEffects, kMsgDegreeWithoutList);
                state.degree_limit = 0;
            }
            return;
        }
        case kActEffectStatement:
            if (!state.chain.empty())
                fail(env, kMsgStatementOrder, {MessageArg::of(std::string("EFFECT"))});
            return;
        default:
            return;
    }
}

}  // namespace ovr::effects
