// Effect entries of a model from the parsed effect chain of its statement.
#pragma once

#include "common/effects/effect_messages.h"
#include "common/effects/model_desc.h"

namespace ovr::effects {

// Makes md.effects from the terms of the chain (first term first): a hidden
// intercept first unless no_intercept, continuous positions into cont_vars,
// CLASS positions into cross_vars / nest_vars, EFFECT-statement codes into
// construct_refs (statement k is constructed variable k). Sets the model
// flags. Only the first `term_limit` terms count when it is not negative.
// Returns 0, or 1 after a message when a term cannot be an effect.
int build_effect_entries(ModelDesc& md, const EffectTerm* chain, bool no_intercept, bool alt_tables,
                         const MessageSink& messages, int32_t term_limit = -1);

// One effect entry from a term: lists, CLASS block and name (the intercept rule).
void init_effect_entry(EffectEntry& entry, const EffectTerm& term);

// Composed name of an entry with constructed variables: continuous, constructed
// and crossed names joined by "*", nesting names in parentheses.
std::string compose_effect_name(const ModelDesc& md, const EffectEntry& entry);

}  // namespace ovr::effects
