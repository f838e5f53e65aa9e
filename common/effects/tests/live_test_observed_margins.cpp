// The margins pass over data sets read through the in-process host: observed
// margins and by-level rows against sums of design rows worked by hand, and
// the bad inputs (a missing variable, a variable of the other type, an empty
// data set, a level absent from the margins data).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/effects/effect_list_build.h"
#include "common/effects/observed_margins.h"
#include "common/effects/tests/fake_levels.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "host/core/run_config.h"
#include "host/data/data_context.h"
#include "host/testkit/test_host.h"

namespace ovr::effects {
namespace {

using testkit::Observation;

struct Recorder {
    std::vector<std::pair<int32_t, std::vector<std::string>>> got;
    static void issue(void* c, int32_t cat, int32_t num, const std::vector<MessageArg>& args) {
        std::vector<std::string> texts;
        // A text goes to the host as its length, then the text itself.
        for (size_t i = 0; i < args.size(); ++i) {
            if (!args[i].is_text) continue;
            const bool sized =
                i > 0 && !args[i - 1].is_text && args[i - 1].number == int64_t(args[i].text.size());
            texts.push_back(sized ? args[i].text : "(no length) " + args[i].text);
        }
        if (cat == kCatalogueData) static_cast<Recorder*>(c)->got.push_back({num, texts});
    }
    MessageSink sink() { return MessageSink{&Recorder::issue, this}; }
};

// Intercept, A, B and x; A numeric (levels 1 2 3), B text (a b), and a CLASS
// variable y named like the response and used by no effect. Design columns:
// Int | A1 A2 A3 | Ba Bb | x.
struct MarginsModel {
    ModelDesc md;
    std::vector<EffectTerm*> terms;
    MarginsModel() {
        md = testkit::make_model({{"A", 3}, {"B", 2}, {"y", 2}}, {"x"});
        md.class_vars[0].level_texts = {"1", "2", "3"};
        md.class_vars[1].level_texts = {"a", "b"};
        md.class_vars[1].numeric = false;
        md.class_vars[2].level_texts = {"0", "1"};
        terms = {testkit::make_term({0}), testkit::make_term({1}), testkit::make_term({}, {}, {0})};
        terms[0]->next = terms[1];
        terms[1]->next = terms[2];
        build_effect_entries(md, terms[0], false, false, {});
        std::vector<Observation> data;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 2; ++b) data.push_back({{0.0}, {a, b, 0}});
        testkit::levelize(md, data);
    }
    ~MarginsModel() {
        for (EffectTerm* t : terms) delete t;
    }
};

class ObservedMarginsHost : public ::testing::Test {
  protected:
    ObservedMarginsHost() {
        dir_ = std::filesystem::temp_directory_path() /
               ("om_test_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_ / "data");
        host::runConfig().dataDir = (dir_ / "data").string();
        host::runConfig().outDir = (dir_ / "out").string();
        host::data::reset_session();
        bind_host(host_.object(), nullptr);
        write("fit", "y,A,B,x,f,w\n1,1,a,2,1,1\n0,2,b,4,3,1\n1,3,a,6,1,2\n");
    }
    ~ObservedMarginsHost() override {
        host::data::reset_session();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / "data" / (name + ".csv")) << text;
    }
    static HostVarDescriptor* lookup(HostDataSet* ds, const char* name) {
        int32_t number = 0;
        if (hostFindVariable(ds, name, int32_t(std::strlen(name)), &number, 0) != 0) return nullptr;
        HostVarDescriptor* d = nullptr;
        hostGetVariableDescriptor(ds, number, &d);
        return d;
    }
    // The model bound to the analysis data set, with WEIGHT w, FREQ f and response y.
    void bind(HostDataSet* fit) {
        source_ = MarginsSource{};
        reader_ = MarginsReader{};
        reader_.data_set = fit;
        source_.design = &design_;
        source_.reader = &reader_;
        source_.messages = rec_.sink();
        source_.vars.cont_count = 1;
        source_.vars.weights = {lookup(fit, "w")};
        source_.vars.freq = lookup(fit, "f");
        source_.vars.responses = {lookup(fit, "y")};
        ASSERT_EQ(rebind_model_variables(source_, fit), 0);
        bound_ = source_.vars;
    }
    void expect_restored(HostDataSet* fit) {
        EXPECT_EQ(reader_.data_set, fit);
        EXPECT_EQ(source_.vars.class_vars, bound_.class_vars);
        EXPECT_EQ(source_.vars.cont_vars, bound_.cont_vars);
        EXPECT_EQ(source_.vars.cont_count, 1);
        EXPECT_EQ(source_.vars.weights, bound_.weights);
        EXPECT_EQ(source_.vars.freq, bound_.freq);
        EXPECT_EQ(source_.vars.responses, bound_.responses);
        ASSERT_EQ(model_.md.class_vars.size(), 3u);
        EXPECT_EQ(model_.md.effects[2].class_vars, std::vector<int32_t>{1});
    }

    std::filesystem::path dir_;
    host::testkit::TestHost host_;
    MarginsModel model_;
    DesignContext design_{&model_.md};
    MarginsReader reader_;
    MarginsSource source_;
    MarginsBinding bound_;
    Recorder rec_;
};

TEST_F(ObservedMarginsHost, MarginsAreTheWeightedSumsOfTheDesignRows) {
    // c = trunc(f) w per observation; A=4 is no level of the model (skipped);
    // x is not read for observed margins, so its missing value does not count;
    // the response-named CLASS variable y is hidden and need not exist.
    write("om", "A,B,x,f,w\n1,a,2,1,1\n2,b,3,2.7,0.5\n1,b,5,1,2\n4,a,1,1,1\n2,a,.,1,1\n");
    MarginsResult r;
    const auto step = host_.runStep([&] {
        HostDataSet* fit = host::data::open_option_data_set("fit", "DATA=");
        HostDataSet* om = host::data::open_option_data_set("om", "OM=");
        ASSERT_TRUE(fit && om);
        bind(fit);
        ASSERT_EQ(read_observed_margins(source_, 1, om, true, false, r), kMarginsDone);
        expect_restored(fit);
    });
    EXPECT_EQ(step.status, 0);
    EXPECT_TRUE(rec_.got.empty());
    // Rows (c): [1 1 0 0 1 0 1] (1), [1 0 1 0 0 1 1] (1), [1 1 0 0 0 1 1] (2), [1 0 1 0 1 0 1] (1).
    EXPECT_EQ(r.S, (std::vector<double>{5, 3, 2, 0, 2, 3, 5}));
    EXPECT_EQ(r.W, 5);
}

TEST_F(ObservedMarginsHost, ByLevelRowsAverageTheDesignRowsOfEachLevel) {
    // The margins data set has no FREQ variable (dropped for the pass) and no
    // observation at A=3 (a row of missing values); x is read, so the
    // observation with x missing is left out.
    write("om", "A,B,x,w\n1,a,2,1\n2,b,3,0.5\n1,b,5,2\n2,a,.,1\n");
    MarginsResult r;
    const auto step = host_.runStep([&] {
        HostDataSet* fit = host::data::open_option_data_set("fit", "DATA=");
        HostDataSet* om = host::data::open_option_data_set("om", "OM=");
        ASSERT_TRUE(fit && om);
        bind(fit);
        ASSERT_EQ(read_observed_margins(source_, 1, om, true, true, r), kMarginsDone);
        expect_restored(fit);
    });
    EXPECT_EQ(step.status, 0);
    ASSERT_TRUE(r.rows.has_value());
    ASSERT_EQ(r.rows->rows, 3);
    // A=1: (1 [1 1 0 0 1 0 2] + 2 [1 1 0 0 0 1 5]) / 3; A=2: [1 0 1 0 0 1 3].
    const std::vector<double> a1 = {1, 1, 0, 0, 1.0 / 3, 2.0 / 3, 4}, a2 = {1, 0, 1, 0, 0, 1, 3};
    for (int32_t j = 0; j < 7; ++j) {
        EXPECT_DOUBLE_EQ(r.rows->row(0)[j], a1[std::size_t(j)]) << j;
        EXPECT_DOUBLE_EQ(r.rows->row(1)[j], a2[std::size_t(j)]) << j;
        EXPECT_TRUE(is_missing(r.rows->row(2)[j])) << j;
    }
}

TEST_F(ObservedMarginsHost, TheAnalysisDataServesWithoutRebinding) {
    // fit: (1,a) c=1, (2,b) c=3, (3,a) c=2; x counts as 1.
    MarginsResult r;
    const auto step = host_.runStep([&] {
        HostDataSet* fit = host::data::open_option_data_set("fit", "DATA=");
        ASSERT_TRUE(fit);
        bind(fit);
        ASSERT_EQ(read_observed_margins(source_, 1, fit, true, false, r), kMarginsDone);
        expect_restored(fit);
    });
    EXPECT_EQ(step.status, 0);
    EXPECT_EQ(r.S, (std::vector<double>{6, 1, 3, 2, 3, 3, 6}));
    EXPECT_EQ(r.W, 6);
}

TEST_F(ObservedMarginsHost, BadMarginsDataSets) {
    struct Case {
        const char* what;
        const char* csv;
        int32_t result;  // of the pass
        int32_t status;  // of the step
        int32_t message;
        std::string name;  // the message's argument, if any
    };
    const Case cases[] = {
        {"a CLASS variable missing", "A,x\n1,2\n", kMarginsNoRows, 0, kMsgVariableNotFound, "B"},
        {"a CLASS variable of the other type", "A,B,x\np,a,1\n", kMarginsNoRows, 0,
         kMsgVariableType, "A"},
        {"the FREQ variable of the other type", "A,B,x,f\n1,a,1,u\n", kMarginsNoRows, 0,
         kMsgVariableType, "f"},
        {"no observations", "", kMarginsStepEnded, kStatusStepError, kMsgNoMarginObservations, ""},
        {"no usable observation", "A,B,x,w\n1,a,1,0\n9,a,1,1\n", kMarginsStepEnded,
         kStatusStepError, kMsgNoMarginObservations, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec_.got.clear();
        const bool empty = *c.csv == 0;
        if (empty) {
            // Without observations the columns take their types from the sidecar.
            write("om", "A,B,x\n");
            std::ofstream(dir_ / "data" / "om.csv.meta") << "name,type\nA,num\nB,char\nx,num\n";
        } else {
            std::filesystem::remove(dir_ / "data" / "om.csv.meta");
            write("om", c.csv);
        }
        int32_t result = -1;
        MarginsResult r;
        const auto step = host_.runStep([&] {
            HostDataSet* fit = host::data::open_option_data_set("fit", "DATA=");
            HostDataSet* om = host::data::open_option_data_set("om", "OM=");
            ASSERT_TRUE(fit && om);
            bind(fit);
            // The step's end leaves the model as it found it.
            result = kMarginsStepEnded;
            result = read_observed_margins(source_, 1, om, true, false, r);
            expect_restored(fit);
        });
        EXPECT_EQ(step.status, c.status);
        EXPECT_EQ(result, c.result);
        ASSERT_EQ(rec_.got.size(), 1u);
        EXPECT_EQ(rec_.got[0].first, c.message);
        if (!c.name.empty()) {
            EXPECT_EQ(rec_.got[0].second, std::vector<std::string>{c.name});
        }
        expect_restored(reader_.data_set);
    }
}

}  // namespace
}  // namespace ovr::effects
