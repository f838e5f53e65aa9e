/*
 * Keeps a constant table of built-in routines and a writable table that starts as its copy.
 * Callers get the writable one by reference, so a swapped entry holds for the whole process until
 * the reset copies the constant table back. The initializers must follow the member order of
 * KorEntryPoints, and an entry left out takes its default value.
 */
#include "korvel/driver/kor_entry_points.h"

#include "korvel/driver/kor_driver.h"
#include "korvel/estimation/kor_covparms.h"
#include "korvel/estimation/kor_driver_binding.h"
#include "korvel/inference/kor_fit_statistics.h"
#include "korvel/inference/kor_inference.h"
#include "korvel/inference/kor_inference_storage.h"
#include "korvel/inference/kor_predicted_residuals.h"
#include "korvel/influence/kor_influence.h"
#include "korvel/matrix/kor_matlib_entries.h"
#include "korvel/matrix/kor_sweep_packed.h"
#include "korvel/matrix/sparse_entries.h"
#include "korvel/prior/kor_prior_binding.h"

namespace {

// One line per entry: the subsystem that lands replaces its stand-in here.
constexpr KorEntryPoints kBuiltin = {
    .init_covparms = kor_bind_init_covparms,
    .fit_iteration_step = kor_bind_fit_iteration_step,
    .final_derivatives = kor_bind_final_derivatives,
    .covparm_name = kor_cov_parameter_label,
    .sweep_packed_threaded = kor_sweep_packed_threaded,
    .alloc_inference_storage = kor_alloc_inference_storage,
    .fixed_effects_covariance = kor_fixed_effects_covariance,
    .solve_mmeq = kor_solve_mmeq,
    .output_fit_statistics = kor_output_fit_statistics,
    .contrast_estimate = kor_contrast_estimate,
    .lsmeans = kor_lsmeans,
    .predicted_residuals = kor_predicted_residuals,
    .init_inference = kor_init_inference,
    .influence_diagnostics = influence_diagnostics,
    .sample_posterior_covparms = kor_sample_posterior_covparms,
    .load_subject_rows = load_subject_rows,
    .matlib_handle_create = kor_matlib_create_entry,
    .matlib_handle_destroy = matlib_handle_destroy,
    .configure_matlib = kor_configure_matlib_entry,
    .packed_cholesky = kor_packed_cholesky,
    .sparse_order_mindeg = kor_sparse_order_entry,
    .sparse_symbolic_factor = kor_sparse_symbolic_entry,
};

KorEntryPoints g_entries = kBuiltin;

}  // namespace

// Returns the live table, not a copy: an assignment through the result changes what later calls
// here see.
KorEntryPoints& kor_entry_points() { return g_entries; }
// Assigns into the same object, so references taken earlier stay valid and show the built-in
// entries again.
void kor_reset_entry_points() { g_entries = kBuiltin; }
const KorEntryPoints& kor_builtin_entry_points() { return kBuiltin; }
