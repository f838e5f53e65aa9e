// The storage the inference steps share after the fit, and the fixed-effects
// information they read.
//
// `kor_alloc_inference_storage` gives back the fit's work pool when no later
// step needs it (posterior sampling, influence diagnostics and the second
// Kenward-Roger form walk the subjects again with the fit's state) and takes
// the inference arrays from the group pool. `kor_fixed_effects_covariance`
// forms X'V^-1X at the final covariance parameters once, for the tests of the
// fixed effects and the item store, beside the covariance of the solution.
#pragma once

#include <cstdint>

struct KorFitContext;

// Whether the fit's work pool stays after the fit.
bool kor_keeps_fit_pool(const KorFitContext* ctx);
// Releases the work pool (unless kept) and allocates the inference arrays;
// 0, or the step ends (337/351, 337/349 with 1012; 1016 out of memory).
int32_t kor_alloc_inference_storage(KorFitContext* ctx);
// X'V^-1X at the final parameters into the context (`xy_crossproducts`),
// and the covariance of the fixed-effects solution when the fit left none.
// 0, or 1 when there is no fit or a pass over the subjects fails.
int32_t kor_fixed_effects_covariance(KorFitContext* ctx);
// The X'V^-1X the step above formed, when the parameters still are those it
// was formed at (p x p packed into out); false when it must be formed anew.
bool kor_stored_fixed_information(const KorFitContext* ctx, double* out);
