// The routines of the KORVEL driver and set-up. The driver's own
// per-invocation record (the `setup` sub-record of the fit context) is
// kor_setup_state.h.
#pragma once

#include <cstdint>

#include "common/host/abi/records_parser.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_memory.h"
#include "korvel/records/kor_message_numbers.h"
#include "korvel/records/kor_neighbour_records.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_statement_options.h"

// Statement processing: every setting of the fit context. 0 or a status.
int32_t setup_from_statements(KorFitContext* ctx);
// The per-group set-up steps; 0 goes on, non-zero ends the group.
int32_t setup_model_info(KorFitContext* ctx);
int32_t setup_subjects(KorFitContext* ctx);
int32_t alloc_fit_storage(KorFitContext* ctx);
// Sweeps the group's crossproducts A (packed, order n_subject_columns_plus1)
// in place on the fixed-effects columns: pivot_mask, df_after_fixed,
// logdet_xx, ss_after_fixed, residual_ss, df_after_all. METHOD=TYPE1-3 go on
// through the random-effects columns in a copy and leave anova_ems
// (f x (f+1), by rows) and anova_df (f) from the allocator. Ends the step
// when a size or the memory is exhausted.
void kor_sweep_crossproducts(KorFitContext* ctx, double* a, KorPoolObject* allocator);
// REPEATED SSCP: from the swept crossproducts (their y column holds the
// least-squares solution), the residuals' crossproducts summed over the
// subjects by pair of positions and divided by their count (less, under
// REML, the rank of the effects constant within subjects), into
// sscp_estimates.
void kor_sscp_estimates(KorFitContext* ctx, const double* swept);
// Loads the rows of subject `current_subject`; 0 or a status.
int32_t load_subject_rows(KorFitContext* ctx);
// The host's CPU count ("host.cpucount"), at least 1.
int64_t kor_host_cpu_count();
// The termination callback.
void korvel_cleanup(void* task, int64_t status, int64_t c, int64_t d);

// Appends the subjects of a matrix display option (list slot `slot`) to a
// display list as indexes from 0 (the option without numbers gives one 0,
// subject 1): count first, then the indexes, grown over the statements.
void kor_copy_display_list(const ovr::abi::StatementNode* node, int slot, int32_t** list);
