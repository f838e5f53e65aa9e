// A fitted random-intercept model over subjects held in memory, for the
// sampler's tests and benchmark: one VC structure (a random intercept per
// subject) and the residual variance profiled, fitted by the estimation
// record's own passes. The fit context carries the record, so the random
// effects of the subject blocks can be had from it.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"
#include "korvel/estimation/kor_cov_binding.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/records/kor_fit_context.h"

namespace prior_test {

struct MemoryRandomIntercept {
    KorEstStructure vc;
    KorCovStructure record{};
    KorEstimationState s;
    KorFitContext ctx{};

    // Fits the model to `subjects` (p fixed-effects columns, `rows` rows in
    // all, at most `max_rows` per subject), with memory from `pool`.
    void fit(HostPool* pool, KorMemorySubjects* subjects, int32_t p, int32_t rows, int32_t max_rows) {
        vc.type = kCovVc;
        record.type_code = kCovVc;
        record.order = 1;
        record.param_count = 1;
        record.subtype = 1;
        record.subject_count = 1;
        record.columns_per_subject = 1;
        record.has_variance = 1;
        record.group_entry = record.group_effect = record.subject_entry = -1;
        kor_estimation_memory_entries(&s.entries);
        s.pool = pool;
        s.driver = subjects;
        s.fixed_count = p;
        s.subject_random_count = 1;
        s.cov_parm_count = 2;
        s.residual_index = 1;
        s.subject_count = subjects->subject_count;
        s.observation_count = rows;
        s.max_subject_rows = max_rows;
        s.structure_count = 1;
        s.structures = &vc;
        kor_estimation_alloc(&s);
        ctx.n_cov_structures = 1;
        ctx.cov_structures = &record;
        ctx.n_cov_params = 1;
        ctx.n_z_columns_per_subject = 1;
        ctx.profile_kind = 2;
        ctx.singular_tol = ctx.singchol_tol = ctx.singres_tol = 1.110223024625157e-12;
        ctx.estimation = &s;
        kor_bind_cov_structures(&s, &ctx, 1);
        kor_init_covparms(&s, nullptr);
        kor_run_fit(&s);
        kor_asymptotic_covariance(&s);
    }
};

}  // namespace prior_test
