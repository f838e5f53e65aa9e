// The LS-means plot request of PELTRAX: the response text of an
// events/trials response, the level labels, the PELTRAX graph templates, and
// a mean plot without its options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/effects/effect_list_build.h"
#include "common/effects/tests/fake_levels.h"
#include "common/host/abi/host_status.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/step_startup.h"
#include "host/out/output_session.h"
#include "host/testkit/test_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/graphics/lsmeans_plot_request.h"
#include "peltrax/graphics/tests/graphics_step.h"

namespace ovr::peltrax {
namespace {

namespace fx = ovr::effects;

// Requests a control plot and a mean plot for one three-level effect, and checks the return codes,
// then the listing and the log after the step. The model, its levels and the effect entry are
// built before the host step, because both requests read them by pointer or reference. The control
// request takes its numbers from a utility file, the mean request from an array plus an options
// record.
TEST(LsmeansPlotRequest, ControlAndMeanPlotsUnderThePeltraxTemplates) {
    fx::ModelDesc md = fx::testkit::make_model({{"A", 3}}, {});
    fx::EffectTerm* term = fx::testkit::make_term({0});
    ASSERT_EQ(fx::build_effect_entries(md, term, false, false, {}), 0);
    std::vector<fx::testkit::Observation> obs = {{{}, {0}}, {{}, {1}}, {{}, {2}}};
    fx::testkit::levelize(md, obs);
    md.class_vars[0].level_texts = {"a1", "a2", "a3"};
    const fx::EffectEntry& e = md.effects.back();
    // The entry belongs to the non-const local model, so writing through the cast is well defined.
    const_cast<fx::EffectEntry&>(e).name = "A";

    host::testkit::TestHost h;
    bind_host(h.object(), nullptr);
    std::string listing;
    const host::StepResult r = h.runStep([&] {
        testing::GraphicsStep step;
        step.open();
        PelFitContext* ctx = step.ctx;
        ctx->output = &step.out;
        ctx->response_name = "e";
        ctx->trials_name = "t";
        // Together with the two names this gives the "e/t" that the title is searched for.
        ctx->has_trials = 1;

        // Control plot: LS-means 10, 12, 9 against a1.
        HostUtilFile* f = nullptr;
        ASSERT_EQ(uint32_t(hostUtilCreate(&f, nullptr, 0)), kUtilCreateOk);
        const double v[] = {10, 12, 9, 0.5, 3.5, -2.5, 0.5};
        ASSERT_EQ(hostUtilWrite(f, v, sizeof v), 0);
        PelLsmPlotStatement stmt;
        stmt.scratch_file = f;
        stmt.model = &md;
        stmt.statement_code = -2;
        EXPECT_EQ(request_lsmeans_plots(ctx, nullptr, kLsmKindControl, stmt, e), 0);
        hostUtilClose(f, 1);

        // A mean plot needs its options record.
        double means[3] = {1, 2, 3};
        // The statement has no mean_plot record yet, so the request returns 36; once the record is
        // attached, the same call returns 0.
        EXPECT_EQ(request_lsmeans_plots(ctx, means, kLsmKindMean, stmt, e), 36);
        ovr::lsmeans::LsmMeanPlotOptions o;
        o.model = &md;
        o.effect = &e;
        stmt.mean_plot = &o;
        EXPECT_EQ(request_lsmeans_plots(ctx, means, kLsmKindMean, stmt, e), 0);
        listing = step.listing();
        step.close();
    });
    // The term came from make_term as a raw pointer and is released here, after the step has
    // finished with the model.
    delete term;
    EXPECT_EQ(r.status, 0);
    // "a1" is the text given to the first level above.
    EXPECT_NE(listing.find("e/t LS-Means Against a1 for A, Alpha=0.05"), std::string::npos) << listing;
    EXPECT_NE(listing.find("(graph graphs/ControlPlot-"), std::string::npos) << listing;
    EXPECT_NE(listing.find("(graph graphs/MeanPlot-"), std::string::npos) << listing;
    EXPECT_FALSE(h.logContains("not found")) << ::testing::PrintToString(h.log());
}

}  // namespace
}  // namespace ovr::peltrax
