// The working form of the design columns by method and centring: the fits of
// linear models of pseudo-data (pseudo-likelihood, the composite likelihood)
// and the fit without random effects work in centred and scaled columns when
// centring is on (CENTER, STDCOEF, or neither option), and in the columns as
// given under NOCENTER; without an intercept the columns are divided by their
// scales only. The integral approximations keep the columns as given.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/tests/live_host.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/driver/fit_setup.h"
#include "peltrax/estimation/tests/est_fixture.h"
#include "peltrax/records/step_services.h"

namespace {

using namespace ovr::peltrax;

TEST(WorkingForm, EachMethodAndCentringSetsTheForm) {
    const struct {
        const char* what;
        int32_t method_code;
        bool no_intercept;
        bool centre;  // CENTER, STDCOEF or no option; NOCENTER clears it
        bool scaled;
    } cases[] = {
        {"COMPOSITE, CENTER or STDCOEF", 5, false, true, true},
        {"COMPOSITE, NOCENTER", 5, false, false, false},
        {"PL NOINT, CENTER or STDCOEF", 1, true, true, true},
        {"PL NOINT, NOCENTER", 1, true, false, false},
        {"COMPOSITE NOINT", 5, true, true, true},
        {"PL", 1, false, true, true},
        {"no random effects", -1, false, true, true},
        {"LAPLACE", 0, false, true, false},
        {"QUAD", 6, false, true, false},
    };
    // Columns: intercept (no spread), x with mean 2 and sd 4, z with mean -1
    // and sd 0.5.
    const double means[3] = {0.0, 2.0, -1.0}, sds[3] = {1.0, 4.0, 0.5};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int status = live::run_step([&] {
            PelFitContext* ctx = esttest::make_context(c.method_code, 3, 1);
            ASSERT_EQ(hostPoolNew(&ctx->group_pool, 0, 1024, 0x5004, current_task_handle()), 0);
            GroupData* d = proc_new<GroupData>(ctx);
            d->q = 3;
            d->column_means = proc_new<double>(ctx, 3);
            d->column_sds = proc_new<double>(ctx, 3);
            std::copy_n(means, 3, d->column_means);
            std::copy_n(sds, 3, d->column_sds);
            ctx->data = d;
            ctx->centre_design = c.centre ? 1 : 0;
            ctx->no_intercept = c.no_intercept ? 1 : 0;
            ctx->intercept_column = c.no_intercept ? -1 : 0;
            ctx->subject_count = 2;
            ctx->re_count = 1;
            centre_and_scale_columns(ctx);
            EXPECT_EQ(ctx->scaled_columns, c.scaled ? 1 : 0);
            const double* cs = ctx->column_centres_scales;
            HostPool* pool = ctx->group_pool;
            ctx->group_pool = nullptr;
            std::vector<double> row = {1.0, 6.0, 0.0};
            working_design_rows(ctx, row.data(), 1, 3);
            const std::vector<double> kept(cs, cs + (cs != nullptr ? 2 * (3 + ctx->re_total) : 0));
            ctx->column_centres_scales = nullptr;
            ctx->scaled_columns = 0;
            hostPoolDestroy(pool);
            if (!c.scaled) {
                EXPECT_TRUE(kept.empty());
                EXPECT_EQ(row, (std::vector<double>{1.0, 6.0, 0.0}));
                return;
            }
            ASSERT_FALSE(kept.empty());
            // The fixed columns' centres and scales, then the random
            // effects' 0 and 1 (none without random effects).
            const int64_t re = c.method_code == -1 ? 0 : 2;
            const int64_t N = 3 + re;
            EXPECT_EQ(ctx->re_total, re);
            for (int j = 0; j < 3; ++j) {
                EXPECT_EQ(kept[size_t(j)], means[j]);
                EXPECT_EQ(kept[size_t(N + j)], sds[j]);
            }
            for (int64_t j = 3; j < N; ++j) {
                EXPECT_EQ(kept[size_t(j)], 0.0);
                EXPECT_EQ(kept[size_t(N + j)], 1.0);
            }
            EXPECT_NEAR(ctx->column_scale_term, -std::log(4.0) - std::log(0.5), 1e-15);
            // (x - c) / s with an intercept, x / s without.
            const std::vector<double> want =
                c.no_intercept ? std::vector<double>{1.0, 1.5, 0.0} : std::vector<double>{1.0, 1.0, 2.0};
            for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(row[size_t(j)], want[size_t(j)]) << j;
        });
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
