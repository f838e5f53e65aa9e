// The whole road from program text to design rows: the host's statement
// parser reads CLASS, EFFECT and MODEL statements into the model description,
// the levelization reads the CSV data set through the host's data-set service
// (in one thread and in several), and the effects library's design rows equal
// the model matrix built here from the same data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/effects/design_row.h"
#include "common/effects/statement_nodes.h"
#include "common/host/host_context.h"
#include "common/host/step_startup.h"
#include "common/levelize/classify.h"
#include "common/levelize/levelize.h"
#include "host/core/macro_vars.h"
#include "host/core/run_config.h"
#include "host/testkit/test_host.h"
#include "peltrax/driver/grammar/grammar_descriptor.h"

namespace ovr::levelize {
namespace {

namespace fx = ovr::effects;

// Unbalanced, every cell of A (text) by B (numeric) present; dose is shown
// with one decimal (its 5.1 format maps 1.04 and 0.96 to one level "1.0").
struct Row {
    const char* a;
    double b;
    double dose;
    double x;
};
const std::vector<Row> kRows = {
    {"lo", 2, 1.04, 0.5},   {"hi", 1, 0.96, -1},    {"mid", 1, 2.5, 2},     {"lo", 1, 2.52, 3.25},
    {"hi", 2, 1.04, 0},     {"mid", 2, 0.96, -2.5}, {"mid", 1, 2.5, 1},     {"lo", 1, 1.01, 4},
    {"hi", 2, 2.46, -0.75}, {"lo", 2, 2.5, 1.5},    {"mid", 2, 1.04, 0.25}, {"hi", 1, 2.5, 2.75},
};

std::string data_dir() {
    static const std::string dir = [] {
        const std::filesystem::path p =
            std::filesystem::temp_directory_path() / "ovr-levelize-statement-levels";
        std::filesystem::create_directories(p);
        std::ofstream csv(p / "d.csv");
        csv << "y,A,B,dose,x\n";
        for (const Row& r : kRows)
            csv << 1 << ',' << r.a << ',' << r.b << ',' << r.dose << ',' << r.x << '\n';
        std::ofstream(p / "d.csv.meta") << "name,format\ndose,5.1\n";
        // For the level orders: T has frequencies b 4, c 3, a 2, d 1; N shown
        // with one decimal has 3.0 four times, 1.0 three times (1.04, 0.96, 1.01),
        // 10.0 twice and -2.0 once.
        std::ofstream o(p / "o.csv");
        o << "y,T,N\n1,b,3\n1,c,1.04\n1,a,10\n1,b,3\n1,a,0.96\n1,b,-2\n1,c,10\n1,b,3\n"
             "1,d,1.01\n1,c,3\n";
        std::ofstream(p / "o.csv.meta") << "name,format\nN,5.1\n";
        return p.string();
    }();
    return dir;
}

struct Result {
    int32_t build = -1;
    int32_t levelized = -1;
    bool threaded = false;
    std::vector<std::vector<std::string>> levels;
    std::vector<std::string> labels;
    std::vector<std::vector<double>> rows;
    std::vector<double> knots;  // of the first constructed variable's first variable
    std::vector<std::vector<double>> codings;
    std::vector<int32_t> refs;
};

void no_messages(void*, int32_t, int32_t, const std::vector<fx::MessageArg>&) {}

class StatementLevels : public ::testing::Test {
  protected:
    host::testkit::TestHost host;
    void SetUp() override {
        host::runConfig().dataDir = data_dir();
        bind_host(host.object(), nullptr);
    }
    void TearDown() override { host::macroVariables().clear(); }

    Result run(const std::string& statements, bool threads,
               const std::function<void(fx::ModelDesc&)>& adjust = {},
               const std::string& data = "d") {
        host::macroVariables().setNumber("_testthreadzlev", threads ? 1 : 0);
        Result out;
        fx::StatementModelOptions options;
        options.messages = fx::MessageSink{&no_messages, nullptr};
        const host::StepResult r = host.runStep(
            [&] {
                begin_procedure_step();
                auto* list = reinterpret_cast<abi::StatementListRecord*>(statement_list());
                fx::StatementParseSession session(options);
                fx::ModelDesc model;
                out.build = fx::build_model_from_statements(build_grammar_descriptor(), *list,
                                                            session, model);
                if (out.build != 0) return;
                model.model_flags |= kModelKeepRawContinuous;
                model.names_wanted = 1;
                if (adjust) adjust(model);
                LevelReader reader;
                reader.dataSet = static_cast<HostDataSet*>(list->data_set);
                LevelContext ctx;
                ctx.reader = &reader;
                ctx.model = &model;
                ctx.threadCount = 3;
                out.levelized = levelize(&ctx);
                out.threaded = ctx.useThreads != 0;
                if (out.levelized != kLevelizeOk) return;
                for (const fx::ModelVarEntry& v : model.class_vars) {
                    out.levels.push_back(v.level_texts);
                    out.codings.push_back(v.coding);
                    out.refs.push_back(v.ref_level);
                }
                out.labels = model.column_labels;
                if (!model.constructs.empty() && !model.constructs[0].spline.var_knots.empty())
                    out.knots = model.constructs[0].spline.var_knots[0];
                ctx.rewind(&ctx);
                while (ctx.nextObservation(&ctx)) {
                    classify_observation(&ctx, nullptr, nullptr, nullptr);
                    fx::DesignContext design(&model);
                    std::vector<double> row(size_t(model.column_count), -99.0);
                    fx::design_row(design, ctx.values.data(), ctx.classIndex.data(), row.data());
                    out.rows.push_back(row);
                }
                release_level_context(&ctx, kReleaseThreads | kReleaseWorkVectors | kReleaseReader);
            },
            "peltrax data=" + data + "; " + statements + " run;");
        EXPECT_EQ(r.status, 0) << statements;
        return out;
    }
};

TEST_F(StatementLevels, ParsedModelLevelizedFromTheDataSetGivesTheDummyMatrix) {
    const std::vector<std::string> a_levels = {"hi", "lo", "mid"};
    const std::vector<std::string> dose_levels = {"1.0", "2.5"};
    std::vector<std::vector<double>> serial_rows;
    for (bool threads : {false, true}) {
        const Result r = run("class A B dose; model y = A B*A dose x*B;", threads);
        ASSERT_EQ(r.build, 0);
        ASSERT_EQ(r.levelized, kLevelizeOk);
        EXPECT_EQ(r.threaded, threads);
        ASSERT_EQ(r.levels.size(), 3u);
        EXPECT_EQ(r.levels[0], a_levels);
        EXPECT_EQ(r.levels[1], (std::vector<std::string>{"1", "2"}));
        EXPECT_EQ(r.levels[2], dose_levels);
        // Intercept, A (3), A*B (6), dose (2), x*B (2).
        ASSERT_EQ(r.labels.size(), 14u);
        EXPECT_EQ(r.labels[0], "Intercept");
        ASSERT_EQ(r.rows.size(), kRows.size());
        for (size_t i = 0; i < kRows.size(); ++i) {
            const Row& d = kRows[i];
            const int ia = int(std::find(a_levels.begin(), a_levels.end(), d.a) - a_levels.begin());
            const int ib = int(d.b) - 1;
            const int id = std::fabs(d.dose - 1.0) < 0.05 ? 0 : 1;
            std::vector<double> expect = {1};
            for (int k = 0; k < 3; ++k) expect.push_back(ia == k);
            // B*A keeps its variables in CLASS order: B's levels run within A's.
            for (int ka = 0; ka < 3; ++ka)
                for (int kb = 0; kb < 2; ++kb) expect.push_back(ia == ka && ib == kb);
            for (int k = 0; k < 2; ++k) expect.push_back(id == k);
            for (int k = 0; k < 2; ++k) expect.push_back(ib == k ? d.x : 0.0);
            EXPECT_EQ(r.rows[i], expect) << "observation " << i << (threads ? " (threads)" : "");
        }
        if (!threads)
            serial_rows = r.rows;
        else
            EXPECT_EQ(r.rows, serial_rows);
    }
}

// Percentile knots come from the data through the host's utility files and its
// record sort: the interior knots of a cubic B-spline at the quartiles (type-2
// quantiles: every position here is whole, so each knot is a mean of two values).
TEST_F(StatementLevels, PercentileKnotsThroughTheHostSort) {
    std::vector<double> x;
    for (const Row& r : kRows) x.push_back(r.x);
    std::sort(x.begin(), x.end());
    for (bool threads : {false, true}) {
        const Result r =
            run("effect s = spline(x / knotmethod=percentiles(3)); model y = s;", threads);
        ASSERT_EQ(r.build, 0);
        ASSERT_EQ(r.levelized, kLevelizeOk);
        ASSERT_EQ(r.knots.size(), 3u + 3u + 3u);  // degree 3: three knots below and above
        for (int k = 1; k <= 3; ++k)
            EXPECT_DOUBLE_EQ(r.knots[size_t(2 + k)], (x[size_t(3 * k - 1)] + x[size_t(3 * k)]) / 2)
                << k;
    }
}

// Every ORDER= form and reference level over values read from the data set, in
// one thread and in several; the codings of both runs are equal too.
// A standardized polynomial is centred at the middle of x's range and scaled
// by half of it, whether its monomials are members of their own (the
// default) or one effect: z = (x - 0.75) / 3.25 for x from -2.5 to 4.
TEST_F(StatementLevels, StandardizedPolynomialMembersShareTheCentreAndScale) {
    for (const char* options : {"", " noseparate"}) {
        const Result r = run(std::string("effect p = poly(x / degree=2 standardize") + options +
                                 "); model y = p;",
                             false);
        ASSERT_EQ(r.build, 0) << options;
        ASSERT_EQ(r.levelized, kLevelizeOk) << options;
        ASSERT_EQ(r.rows.size(), kRows.size());
        for (size_t i = 0; i < kRows.size(); ++i) {
            const double z = (kRows[i].x - 0.75) / 3.25;
            ASSERT_EQ(r.rows[i].size(), 3u);
            EXPECT_EQ(r.rows[i][0], 1.0);
            EXPECT_NEAR(r.rows[i][1], z, 1e-15) << "observation " << i << options;
            EXPECT_NEAR(r.rows[i][2], z * z, 1e-15) << "observation " << i << options;
        }
    }
}

TEST_F(StatementLevels, OrderFormsAndReferenceLevelsFromTheDataSet) {
    using Texts = std::vector<std::string>;
    struct Case {
        int32_t order;
        int32_t descending;
        int32_t ref;  // 0: levels stay where the order puts them
        int32_t coding;
        Texts t, n;
    };
    const std::vector<Case> cases = {
        {kOrderData, 0, 0, 0, {"b", "c", "a", "d"}, {"3.0", "1.0", "10.0", "-2.0"}},
        {kOrderData, 1, 0, 0, {"d", "a", "c", "b"}, {"-2.0", "10.0", "1.0", "3.0"}},
        {kOrderInternal, 0, 0, 0, {"a", "b", "c", "d"}, {"-2.0", "1.0", "3.0", "10.0"}},
        {kOrderInternal, 1, 0, 0, {"d", "c", "b", "a"}, {"10.0", "3.0", "1.0", "-2.0"}},
        // Formatted values compare as texts: "10.0" before "3.0".
        {kOrderFormatted, 0, 0, 0, {"a", "b", "c", "d"}, {"-2.0", "1.0", "10.0", "3.0"}},
        {kOrderFreq, 0, 0, 0, {"b", "c", "a", "d"}, {"3.0", "1.0", "10.0", "-2.0"}},
        {kOrderFreqInternal, 0, 0, 0, {"b", "c", "a", "d"}, {"3.0", "1.0", "10.0", "-2.0"}},
        // The reference level goes last.
        {kOrderInternal, 0, kRefFirst, kCodeORef, {"b", "c", "d", "a"}, {"1.0", "3.0", "10.0", "-2.0"}},
        {kOrderInternal, 0, kRefLast, kCodeOEff, {"a", "b", "c", "d"}, {"-2.0", "1.0", "3.0", "10.0"}},
        {kOrderFreq, 0, kRefFirst, kCodeOPoly, {"c", "a", "d", "b"}, {"1.0", "10.0", "-2.0", "3.0"}},
    };
    for (const Case& c : cases) {
        const auto adjust = [&](fx::ModelDesc& m) {
            for (fx::ModelVarEntry& v : m.class_vars) {
                v.order = c.order;
                v.descending = c.descending;
                v.keep_position = c.ref == 0;
                if (c.ref != 0) v.ref_level = c.ref;
                v.level_mode = c.coding;
            }
        };
        Result serial;
        for (bool threads : {false, true}) {
            const Result r = run("class T N; model y = T N;", threads, adjust, "o");
            ASSERT_EQ(r.levelized, kLevelizeOk);
            ASSERT_EQ(r.levels.size(), 2u);
            const std::string what = "order " + std::string(1, char(c.order)) +
                                     (c.descending ? " descending" : "") + " ref " +
                                     std::to_string(c.ref) + (threads ? " (threads)" : "");
            EXPECT_EQ(r.levels[0], c.t) << what;
            EXPECT_EQ(r.levels[1], c.n) << what;
            if (c.ref != 0) {
                EXPECT_EQ(r.refs, (std::vector<int32_t>{3, 3})) << what;
            }
            if (!threads) {
                serial = r;
            } else {
                EXPECT_EQ(r.codings, serial.codings) << what;
                EXPECT_EQ(r.rows, serial.rows) << what;
            }
        }
    }
}

}  // namespace
}  // namespace ovr::levelize
