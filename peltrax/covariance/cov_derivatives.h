// Derivative blocks: the first and second derivatives of a statement's G
// block (into its secondary store) and of the current subject's R with
// respect to covariance parameters, in the layouts of G and R themselves.
#pragma once

#include <cstdint>

#include "peltrax/covariance/cov_records.h"

namespace ovr::peltrax {

// dG/dtheta of the parameter in the statement's secondary store (state 12);
// sets the parameter's zero-derivative byte.
void g_derivative_for_param(PelCovContext* ctx, const CovParmDescriptor* d);
// d2G/dtheta_k dtheta_l of two parameters of one statement (state 13);
// 1 when some element is not 0. Returns 0 without writing while starting
// values are computed, with second derivatives off, and for the variance
// twice of the structures whose elements are linear in it.
int32_t g_second_derivative_for_pair(PelCovContext* ctx, const CovParmDescriptor* k,
                                     const CovParmDescriptor* l);

// dR/dtheta of the loaded subject, packed of its order, scaled by the
// pseudo-response scales; 1 when all zero (also stored as the parameter's
// zero-derivative byte).
int32_t r_derivative_block(PelCovContext* ctx, const CovParmDescriptor* d, double* out);
// d2R/dk dl of two scales added to the rows' variances (no R-side
// structures): the rows' curvature in their scale on the diagonal when k and
// l are the same scale; 1 when some element is not 0.
int32_t scale_second_derivative(const PelCovContext* ctx, const CovParmDescriptor* k, const CovParmDescriptor* l,
                                double* out);
// d2R/dtheta_k dtheta_l of the loaded subject; 1 when some element is not 0.
int32_t r_second_derivative_block(PelCovContext* ctx, const CovParmDescriptor* k,
                                  const CovParmDescriptor* l, double* out);

// The same for the current subject, walking its sub-subject blocks when the
// layout is blocked: block-diagonal results; the first returns 1 when every
// block's derivative is zero, the second the number of blocks with a
// non-zero second derivative.
int32_t r_derivative_subject(PelCovContext* ctx, const CovParmDescriptor* d, double* out);
int32_t r_second_derivative_subject(PelCovContext* ctx, const CovParmDescriptor* k,
                                    const CovParmDescriptor* l, double* out);

}  // namespace ovr::peltrax
