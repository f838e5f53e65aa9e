// The gate through which every parsed effect enters a list of terms, and the
// expansion of bar expressions (A|B|C) into their crossings.
#pragma once

#include "common/effects/parse_state.h"

namespace ovr::effects {

inline constexpr int kAddEffError = -1;
inline constexpr int kAddEffNotAdded = 0;
inline constexpr int kAddEffAdded = 1;

// Searches the list for an effect equal to *term; appends *term when there is
// none (modes 0 and 1). 1: added (or, in mode 2, found absent), out = the term;
// 0: not linked, out = the equal term or null (beyond the degree limit), the
// caller frees it; -1: error reported, the term freed and *term cleared.
int ADDEFF(EffectTerm** term, TermList& list, EffectTerm** out, double* counter, int32_t mode,
           EffectParseState& state, EffectParseEnv& env);

// Expands the state's element list into the effect chain; 0 or -1.
int AddBarEffects(EffectParseState& state, EffectParseEnv& env);

// Adds a one-variable term made by list expansion; 1 added, 0 equal effect
// present (the caller frees the term), -1 error.
int add_single_variable_effect(EffectTerm* term, int32_t code, EffectParseState& state,
                               EffectParseEnv& env);

// Records the term for the statement (once, except for CONTRAST, ESTIMATE,
// SLICE, RESTRICT and TEST, which keep every naming).
void register_statement_effect(StatementEffects* statement, EffectTerm* term, EffectParseEnv& env,
                               const EffectTerm* as_written = nullptr);

// A copy of a term's lists, nesting values and marker (no name).
EffectTerm* copy_term_lists(const EffectTerm& m);

}  // namespace ovr::effects
