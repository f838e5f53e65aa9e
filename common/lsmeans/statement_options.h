// The options of a parsed statement node as CONTRAST, ESTIMATE, LSMEANS,
// LSMESTIMATE and COVTEST read them in both procedures: a slot that is
// present, its number, the numbers of a list slot whatever their element
// type, the texts of a name list, and the effects the parse left for a slot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/host/abi/records_core.h"
#include "common/host/abi/lsmeans_sim_extension.h"
#include "common/host/abi/records_parser.h"

namespace ovr::effects {
struct EffectTerm;
class StatementParseSession;
}  // namespace ovr::effects

namespace ovr::lsmeans::options {

// Slot k of the node when the statement gave it, else null.
const abi::OptionSlot* slot_of(const abi::StatementNode* n, int k);

// The number of a slot that holds one (not a list); false when absent.
bool slot_value(const abi::StatementNode* n, int k, double* v);

// The numbers of a list slot (4-byte integers or doubles); empty when absent.
std::vector<double> slot_list(const abi::StatementNode* n, int k);

// The texts of a name-list slot; empty when absent.
std::vector<std::string> slot_texts(const abi::StatementNode* n, int k);

// The texts of a name-list slot, or the one text of a quoted-string slot.
std::vector<std::string> slot_texts_or_value(const abi::StatementNode* n, int k);

// The names of a variable-list slot: a variable of the data set by its
// number, a name the data set lacks from the statement's own name list.
std::vector<std::string> slot_variable_names(HostDataSet* data, const abi::StatementNode* n, int k);

// The effects the statement parse recorded for slot `slot` of this node;
// null when it recorded none.
const std::vector<effects::EffectTerm*>* node_terms(const effects::StatementParseSession* session,
                                                    const abi::StatementNode* node, int16_t slot);

// Where a statement keeps the sub-options of ADJUST=SIMULATE( ): the slots
// of NSAMP=, ACC=, EPS= and TIMEINC= and the flags of REPORT, CVADJUST and
// NOREDRANK (-1: the statement has none).
struct SimOptionSlots {
    int nsamp, acc, eps, time_inc;
    int report, cvadjust, no_reduced_rank;
};

// Fills the request's simulation settings from the statement, with their
// defaults where it gives none: NSAMP= (0: the count follows from ACC= and
// EPS=), ACC= 0.005, EPS= 0.01, TIMEINC= 30 seconds, the REPORT and CVADJUST
// switches, and the reduced-rank flag (1 for a simulation unless NOREDRANK).
// The request's adjustment code must be set.
void set_simulation_options(const abi::StatementNode* n, const SimOptionSlots& slots, SimRequest* rq);

}  // namespace ovr::lsmeans::options
