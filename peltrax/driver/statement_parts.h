// The statement families of the procedure step, each in a file of its own
// (PROC options, plot requests, MODEL and CLASS, RANDOM, PARMS, the
// inference statements, the programming statements), and the helpers they
// share for reading a statement's options. process_statements calls them in
// the order the statements depend on one another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/effects/effect_host_messages.h"
#include "common/effects/effect_names.h"
#include "common/effects/model_desc.h"
#include "common/effects/statement_nodes.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/find_statements.h"
#include "common/host/float_utils.h"
#include "common/host/host_context.h"
#include "common/host/step_startup.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/driver/driver.h"
#include "peltrax/driver/fit_setup.h"
#include "peltrax/driver/generated_code.h"
#include "peltrax/driver/grammar/grammar_descriptor.h"
#include "peltrax/engine/engine.h"
#include "peltrax/records/driver_messages.h"
#include "peltrax/records/driver_slots.h"
#include "peltrax/records/est_records.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/results/var_descriptor.h"

namespace ovr::peltrax::stmt {

namespace fx = ovr::effects;

// ---- Reading a statement's options ----------------------------------------------

// The slot k of a node when the statement gave it, else null.
const abi::OptionSlot* slot_of(const abi::StatementNode* n, int k);
bool slot_number(const abi::StatementNode* n, int k, double* v);
// Codes of a list slot (variable numbers, or -2 - i for the i-th new name).
std::vector<int32_t> slot_codes(const abi::StatementNode* n, int k);
std::vector<double> slot_doubles(const abi::StatementNode* n, int k);
// A name of a statement's list: a data-set variable's name or a new name.
std::string code_name(PelFitContext* ctx, const abi::StatementNode* n, int32_t code);
// A name kept for the procedure's run (NUL-terminated).
const char* proc_name(PelFitContext* ctx, const std::string& name);

// ---- The compiled statements' symbols --------------------------------------------

::ProgramSymbol* find_var(PelFitContext* ctx, const char* name);
::ProgramSymbol* declare(PelFitContext* ctx, const char* name, double* cell, double value);
bool assigned(const ::ProgramSymbol* s);
bool used(const ::ProgramSymbol* s);
[[noreturn]] void fail(PelFitContext* ctx, const abi::StatementNode* node, int32_t status);
void require_numeric(PelFitContext* ctx, const ::ProgramSymbol* s, const abi::StatementNode* node);

// ---- PROC statement ----------------------------------------------------------------

void proc_options(PelFitContext* ctx, const abi::StatementNode* proc);
// SPARSITY=: the share of zeros above which a stored row is kept as pairs.
void storage_options(PelFitContext* ctx, const abi::StatementNode* proc);
// NOC1, TURN= and EPS=: the continued log likelihood of the built-in
// distributions (none under NOC1 or when the statements assign _LOGL_).
void continuation_options(PelFitContext* ctx, const abi::StatementNode* proc);
// PLOTS=: the graphics requests of the run.
void plot_requests(PelFitContext* ctx, const abi::StatementNode* proc);
// The plot requests checked against the model, once the MODEL and RANDOM
// statements are read.
void plot_request_checks(PelFitContext* ctx, const abi::StatementNode* proc);

// ---- MODEL and CLASS statements ------------------------------------------------------

void model_statement(PelFitContext* ctx, const abi::StatementNode* m);
void class_truncate(PelFitContext* ctx, const abi::StatementNode* proc);
void class_reference_levels(PelFitContext* ctx, const abi::StatementNode* proc);
void integral_ddfm_check(PelFitContext* ctx, const abi::StatementNode* model);
void constructed_ddfm(PelFitContext* ctx);
void empirical_rules(PelFitContext* ctx);
FitRequests odds_ratio_rules(PelFitContext* ctx, FitRequests r);
FitRequests fit_requests(const abi::StatementNode* proc, const abi::StatementNode* m);

// ---- RANDOM statements -----------------------------------------------------------------

void random_statements(PelFitContext* ctx);
void random_statement_rules(PelFitContext* ctx);
void random_keywords(PelFitContext* ctx);
void integral_method_checks(PelFitContext* ctx);
void integral_rside_check(PelFitContext* ctx);
void glogit_random_rules(PelFitContext* ctx);
void simulate_row_df_note(PelFitContext* ctx);
void subject_checks(PelFitContext* ctx);
void random_inputs(PelFitContext* ctx);
void level_weight_statements(PelFitContext* ctx);

// ---- PARMS statement ----------------------------------------------------------------------

void parms_statement(PelFitContext* ctx);

// ---- Inference statements --------------------------------------------------------------

void inference_statements(PelFitContext* ctx);
void lsmeans_slice_effects(PelFitContext* ctx);
void covtest_weights(PelFitContext* ctx);
void statements_not_carried_out(PelFitContext* ctx);

// ---- Programming statements ----------------------------------------------------------

void compile_programs(PelFitContext* ctx, const abi::StatementNode* m);
void check_effect_names(PelFitContext* ctx, const abi::StatementNode* m);
void bind_computed_variables(PelFitContext* ctx);

}  // namespace ovr::peltrax::stmt
