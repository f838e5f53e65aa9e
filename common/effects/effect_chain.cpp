/*
 * Collects parsed effect terms into a chain without duplicates and records which of them each
 * statement uses. ADDEFF is the gate to every list: it searches for an equal term, applies the
 * limits and appends what is new. AddBarEffects first expands the bar terms into a local list,
 * then passes each result through ADDEFF again into state.chain, where it is named and registered.
 * Terms are raw pointers with one owner at a time: a list owns what was appended, ADDEFF frees a
 * term it rejects with an error, and a term reported as not added stays with the caller.
 */
#include "common/effects/effect_chain.h"

#include <algorithm>
#include <cstdio>

#include "common/effects/effect_names.h"

namespace ovr::effects {

// current is deleted on its own, so it must not point at a term that is also in the chain when the
// state dies; AddBarEffects resets it to null after each term for this reason.
EffectParseState::~EffectParseState() {
    for (EffectTerm* t : detached) delete t;
    for (EffectTerm* t = chain.head; t != nullptr;) {
        EffectTerm* n = t->next;
        delete t;
        t = n;
    }
    for (EffectTerm* t = bar.head; t != nullptr;) {
        EffectTerm* n = t->next;
        delete t;
        t = n;
    }
    delete current;
}

// Name and next link are not copied, so the copy belongs to no list and has to be named
// separately.
EffectTerm* copy_term_lists(const EffectTerm& m) {
    auto* u = new EffectTerm;
    u->cont_items = m.cont_items;
    u->cross_items = m.cross_items;
    u->written_cross = m.written_cross;
    u->nest_items = m.nest_items;
    u->nestv_items = m.nestv_items;
    u->nestv_values = m.nestv_values;
    u->marker = m.marker;
    u->last_nest = m.last_nest;
    return u;
}

namespace {

void trace(EffectParseEnv& env, const std::string& line) {
    if (env.trace) env.trace_log += line;
}

std::string pointer_text(const void* p) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%12p", p);
    return buf;
}

void discard(EffectTerm** term) {
    free_effect_term(*term);
    *term = nullptr;
}

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

// On return *counter is the 1-based position of the equal term, or one more than the list length
// if none was found or the term was appended. *out is the equal term for a duplicate, the term
// itself when accepted, and null when the degree limit drops it, so callers must test it before
// use.
int ADDEFF(EffectTerm** term, TermList& list, EffectTerm** out, double* counter, int32_t mode,
           EffectParseState& state, EffectParseEnv& env) {
    EffectTerm* t = *term;
    if (env.trace) {
        trace(env, "\nADDEFF: Current effect ptr = *efa    = " + pointer_text(t) + "\n");
        trace(env, "ADDEFF: Head ptr           = *efhead = " + pointer_text(list.head) + "\n");
        trace(env, "ADDEFF: Tail ptr           = *eftail = " + pointer_text(list.tail) + "\n");
        trace(env, "ADDEFF: Search the effect chain:\n");
    }
    *counter = 1;
    EffectTerm* found = nullptr;
    for (EffectTerm* e = list.head; e != nullptr; e = e->next) {
        if (env.trace) trace(env, dump_effect_term(*e));
        if (compare_effect_terms(*e, *t) == 0) {
            found = e;
            break;
        }
        *counter += 1;
    }
    if (found == nullptr) {
        // Only new terms are counted against the limit: a list of kCountLimit - 1 terms refuses
        // another but still recognises a duplicate.
        if (*counter >= double(kCountLimit)) {
            env.messages(kCatalogueEffects, kMsgCountLimit, {MessageArg::of(kCountLimit)});
            env.set_status(int16_t(kStatusSyntax));
            discard(term);
            return kAddEffError;
        }
        if (env.trace)
            trace(env, "    New effect -- add it to the effect chain\n" + dump_effect_term(*t));
        // A term without variables may still be added in this mode. For the others, the variable
        // list is cut back to its saved length, so that names entered for the rejected effect do
        // not remain.
        if (mode == kAddMustExist && t->variable_count() > 0) {
            const std::string kw =
                env.statement != nullptr ? env.statement->keyword : std::string();
            env.messages(kCatalogueEffects, kMsgEffectMustExist,
                         {MessageArg::of(int64_t(kw.size())), MessageArg::of(kw)});
            std::vector<std::string>& vars = env.list(state.new_var_list);
            if (int32_t(vars.size()) > state.saved_list_count)
                vars.resize(std::size_t(std::max(0, state.saved_list_count)));
            discard(term);
            env.set_status(int16_t(kStatusSyntax));
            return kAddEffError;
        }
    }
    if (state.needs_effect_statement == 1 && !t->cont_items.empty() && t->marker == 0 &&
        !env.has_effect_statement) {
        env.messages(kCatalogueEffects, kMsgNeedsEffectStatement);
        discard(term);
        env.set_status(int16_t(kStatusSyntax));
        // The element's other terms are not added either.
        for (EffectTerm* b = state.bar.pop_front(); b != nullptr; b = state.bar.pop_front()) delete b;
        return kAddEffError;
    }
    if (found != nullptr) {
        if (env.trace) trace(env, "    Duplicate\n\n" + dump_effect_term(*found));
        *out = found;
        return kAddEffNotAdded;
    }
    // Dropped without a message, and only after the duplicate search, so a term already in the
    // list is still found when it exceeds the limit. Zero means no limit.
    if (state.degree_limit != 0 && t->variable_count() > state.degree_limit) {
        *out = nullptr;
        return kAddEffNotAdded;
    }
    *out = t;
    // Reported as added although it is not linked, so the list does not own it.
    if (mode == kAddSearchOnly) return kAddEffAdded;
    list.append(t);
    *counter += 1;
    return kAddEffAdded;
}

namespace {

// A*B(A) is no effect: a code in both the crossed and the nesting list.
bool crossed_and_nested(const EffectTerm& u) {
    for (int32_t c : u.cross_items) {
        if (std::find(u.nest_items.begin(), u.nest_items.end(), c) != u.nest_items.end())
            return true;
    }
    return false;
}

}  // namespace

// Expands A|B|C to A, B, A*B, C, A*C, B*C, A*B*C: each new term is appended and then crossed with
// everything that stood before it. Working in a local list means that an error during the
// expansion leaves state.chain untouched.
int AddBarEffects(EffectParseState& state, EffectParseEnv& env) {
    EffectTerm* first = state.bar.pop_front();
    if (first == nullptr) {
        trace(env, "AddBarEffects: barhead is null\n");
        return 0;
    }
    TermList local;
    double local_counter = 0;
    EffectTerm* out = nullptr;
    const auto fail = [&local]() {
        for (EffectTerm* t = local.head; t != nullptr;) {
            EffectTerm* n = t->next;
            delete t;
            t = n;
        }
        return kAddEffError;
    };
    int r = ADDEFF(&first, local, &out, &local_counter, kAddNew, state, env);
    if (r == kAddEffError) return fail();
    if (r == kAddEffNotAdded) free_effect_term(first);

    while (!state.bar.empty()) {
        EffectTerm* h = state.bar.pop_front();
        EffectTerm* before_h_last = nullptr;
        // Remembers the tail before h goes in. The crossing loop stops there, since it appends to
        // the same list and would otherwise cross h with itself and with its own products.
        for (EffectTerm* e = local.head; e != nullptr; e = e->next) before_h_last = e;
        r = ADDEFF(&h, local, &out, &local_counter, kAddNew, state, env);
        if (r == kAddEffError) return fail();
        const bool h_added = r == kAddEffAdded;
        // Cross h with every term the local list held before it.
        if (before_h_last != nullptr) {
            for (EffectTerm* m = local.head;; m = m->next) {
                EffectTerm* u = copy_term_lists(*m);
                for (int32_t c : h->cont_items) add_term_variable(c, u, kListContinuous, nullptr);
                for (int32_t c : h->cross_items) add_term_variable(c, u, kListCrossed, nullptr);
                for (int32_t c : h->nest_items) add_term_variable(c, u, kListNesting, nullptr);
                for (std::size_t i = 0; i < h->nestv_items.size(); ++i)
                    add_term_variable(h->nestv_items[i], u, kListNestedValue, &h->nestv_values[i]);
                if (u->last_nest < 0 || crossed_and_nested(*u)) {
                    if (env.trace)
                        trace(env, "    CrossEffects: discarded effect\n\n" + dump_effect_term(*u));
                    free_effect_term(u);
                } else {
                    EffectTerm* u_out = nullptr;
                    const int ru = ADDEFF(&u, local, &u_out, &local_counter, kAddNew, state, env);
                    if (ru == kAddEffError) {
                        // ADDEFF has already freed u, and fail() frees h only if the local list
                        // took it.
                        if (!h_added) free_effect_term(h);
                        return fail();
                    }
                    if (ru == kAddEffNotAdded) free_effect_term(u);
                }
                if (m == before_h_last) break;
            }
        }
        if (!h_added) free_effect_term(h);
    }
    state.bar.reset();

    for (EffectTerm* t = local.head; t != nullptr;) {
        EffectTerm* next = t->next;
        // The link is saved and cut because the term now leaves the local list, either for the
        // chain or to be freed.
        t->next = nullptr;
        EffectTerm* cur = t;
        EffectTerm* found = nullptr;
        r = ADDEFF(&cur, state.chain, &found, &state.position_counter, state.add_mode, state, env);
        if (r == kAddEffError) {
            for (EffectTerm* n = next; n != nullptr;) {
                EffectTerm* nn = n->next;
                delete n;
                n = nn;
            }
            return kAddEffError;
        }
        state.current = found;
        if (r == kAddEffAdded) build_effect_name(t, state, env);
        // Passes t as well as the chain's term, so that a duplicate is recorded with its own
        // crossing order. This is why t is freed only afterwards.
        if (state.current != nullptr) register_statement_effect(env.statement, state.current, env, t);
        if (env.parse_status != 0) {
            if (r != kAddEffAdded) free_effect_term(t);
            state.current = nullptr;
            for (EffectTerm* n = next; n != nullptr;) {
                EffectTerm* nn = n->next;
                delete n;
                n = nn;
            }
            return kAddEffError;
        }
        if (env.trace && state.current != nullptr) trace(env, state.current->name + "\n");
        if (r != kAddEffAdded) free_effect_term(t);
        state.current = nullptr;
        t = next;
    }
    return 0;
}

// When the result is kAddEffNotAdded the term is not freed here and still belongs to the caller. A
// duplicate is registered through the chain's own term, without a separate written form.
int add_single_variable_effect(EffectTerm* term, int32_t code, EffectParseState& state,
                               EffectParseEnv& env) {
    EffectTerm* t = term;
    EffectTerm* found = nullptr;
    const int r =
        ADDEFF(&t, state.chain, &found, &state.position_counter, state.add_mode, state, env);
    if (r == kAddEffError) return r;
    if (r == kAddEffAdded) {
        if (code == -1) {
            build_effect_name(term, state, env);
        } else {
            const int32_t list = term->cont_items.empty() ? 2 : 1;
            term->name = component_text(state, env, list, code);
            term->name_len = int32_t(term->name.size());
        }
    }
    if (found != nullptr) register_statement_effect(env.statement, found, env);
    if (env.parse_status != 0) return kAddEffError;
    if (env.trace && found != nullptr) trace(env, found->name + "\n");
    return r;
}

void register_statement_effect(StatementEffects* statement, EffectTerm* term, EffectParseEnv& env,
                               const EffectTerm* as_written) {
    if (statement == nullptr) return;
    const std::string& kw = statement->keyword;
    // These statements keep repeated effects, while others list each one once. Comparing pointers
    // is enough there, because ADDEFF hands back the same chain term for equal effects.
    const bool keeps_every = starts_with(kw, "CONTRAST") || starts_with(kw, "ESTIMATE") ||
                             starts_with(kw, "SLICE") || starts_with(kw, "RESTRICT") ||
                             starts_with(kw, "TEST");
    if (!keeps_every && std::find(statement->effects.begin(), statement->effects.end(), term) !=
                            statement->effects.end())
        return;
    if (statement->effects.size() >= std::size_t(kCountLimit)) {
        env.messages(kCatalogueEffects, kMsgCountLimit, {MessageArg::of(kCountLimit)});
        env.set_status(int16_t(kStatusStepError));
        return;
    }
    // effects and written_cross are parallel lists and must grow together. The stored pointers are
    // the chain's terms, not copies.
    statement->effects.push_back(term);
    statement->written_cross.push_back((as_written != nullptr ? as_written : term)->written_cross);
}

}  // namespace ovr::effects
