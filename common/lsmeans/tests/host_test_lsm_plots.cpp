// The LS-means plots on the in-process host: the rows of each plot's hidden
// data object, the graphs that reach the output directory, and the statuses
// of unusable requests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "common/effects/column_layout.h"
#include "common/effects/effect_list_build.h"
#include "common/effects/tests/fake_levels.h"
#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/obj_invoke.h"
#include "common/lsmeans/lsm_plots.h"
#include "common/lsmeans/tests/test_support.h"
#include "host/core/run_config.h"
#include "host/core/service_table.h"
#include "host/out/output_session.h"
#include "host/out/table_model.h"
#include "host/testkit/test_host.h"

namespace ovr::lsmeans {
namespace {

namespace fx = ovr::effects;
// Runs lsmeans_plots on an in-process host and checks the rows of the data object, the SVG graphs
// and the returned status. A typical test writes the LS-means followed by pairs of limits to a
// utility file, fills a request, calls the plot inside a host step and reads the rows through the
// request's data handle while the session is current. Graph files are read from a temporary
// directory after the step. Their names carry a running number per kind of plot, so the order of
// calls within a test decides which file belongs to which request.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A file that cannot be opened gives an empty string, which the tests use to detect a graph that
// was not drawn.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The search resumes one character after each hit, so overlapping matches would count separately.
size_t count_of(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// The rows of a published data object by column name.
struct Rows {
    // Shared ownership keeps the table readable after the session lookup. Only size() copes with a
    // null table, so tests assert the row count before they read cells.
    std::shared_ptr<const host::out::Table> t;
    size_t size() const { return t ? t->row_count() : 0; }
    // The column must exist, since a negative index would turn into a huge one in the cast. Use
    // has() where a column may be absent.
    double num(const char* col, size_t r) const { return t->numeric_value(size_t(t->column_index(col)), r); }
    // Trailing blanks are cut so that padding of character cells does not affect comparisons.
    std::string str(const char* col, size_t r) const {
        std::string s = t->cell_text(size_t(t->column_index(col)), r);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
    bool has(const char* col) const { return t->column_index(col) >= 0; }
};

class LsmPlots : public ::testing::Test {
  protected:
    // The process id keeps parallel test processes apart. Tests of one process share the
    // directory, so it is emptied both before and after each of them. The run configuration is
    // global and is set again for every test.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("lsm_plots_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        host::runConfig().outDir = dir_.string();
        host::runConfig().programName = "plots";
        host::runConfig().quiet = true;
        bind_host(host_.object(), nullptr);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs the body in a step with a fresh output manager.
    void in_step(const std::function<void(OutputObject*)>& body) {
        // A failed ASSERT in the body returns only from that body, and the step then still ends
        // and reports its status.
        const auto step = host_.runStep([&] {
            OutputObject* manager = testing::new_output_manager();
            ASSERT_NE(manager, nullptr);
            body(manager);
        });
        EXPECT_EQ(step.status, 0);
    }

    // Without a current session, a handle or a matching entry the result is empty, so this has to
    // be called inside the step.
    static Rows rows_of(void* handle) {
        Rows r;
        auto* s = host::out::current_session();
        if (s == nullptr || handle == nullptr) return r;
        auto* st = s->lookup(handle);
        if (st != nullptr) r.t = st->table;
        return r;
    }

    // A utility file holding the values.
    static HostUtilFile* values_file(const std::vector<double>& v) {
        HostUtilFile* f = nullptr;
        // Success of the create call is kUtilCreateOk, compared as unsigned, while the write below
        // reports success as 0.
        EXPECT_EQ(uint32_t(hostUtilCreate(&f, nullptr, 0)), kUtilCreateOk);
        EXPECT_EQ(hostUtilWrite(f, v.data(), int64_t(8 * v.size())), 0);
        // The caller owns the file and closes it after the last plot that reads it.
        return f;
    }

    std::string graph(const std::string& stem) const { return read_text(dir_ / "graphs" / (stem + ".svg")); }

    std::filesystem::path dir_;
    host::testkit::TestHost host_;
};

// The labels point into the strings of texts, which is complete before the first pointer is taken.
// The object must stay in place for as long as a request uses it, since a copy would still point
// at the old strings.
struct Labels {
    std::vector<std::string> texts;
    std::vector<LsmLevelLabel> labels;
    explicit Labels(std::vector<std::string> t) : texts(std::move(t)) {
        for (const auto& s : texts) labels.push_back({0, int64_t(s.size()), s.data()});
    }
};

// The request borrows the manager, the file and the labels. Fields not set here keep their
// defaults, and each test changes only what it is about.
LsmPlotRequest base(OutputObject* manager, int32_t code, int32_t n, HostUtilFile* f, const Labels& l) {
    LsmPlotRequest rq;
    rq.output_manager = manager;
    rq.plot_code = code;
    rq.nlevels = n;
    rq.values_file = f;
    rq.level_labels = l.labels.data();
    rq.effect_name = "Trt";
    rq.response_name = "y";
    rq.alpha = 0.05;
    return rq;
}

TEST_F(LsmPlots, ControlPlotDecisionLimits) {
    Labels l({"a", "b", "c"});
    in_step([&](OutputObject* manager) {
        // LS-means 10, 12, 9 against control 0: (0.5, 3.5) and (-2.5, 0.5).
        HostUtilFile* f = values_file({10, 12, 9, 0.5, 3.5, -2.5, 0.5});
        LsmPlotRequest rq = base(manager, -2, 3, f, l);
        rq.control_level = 0;
        rq.adjustment = -1;
        ASSERT_EQ(lsmeans_plots(&rq), 0);
        Rows r = rows_of(rq.data_handle);
        ASSERT_EQ(r.size(), 2u);
        // The reference is the control LS-mean 10, and the control itself gets no row. Level b
        // differs by 2 with limits 0.5 and 3.5, a half-width of 1.5, so its decision limits are 10
        // - 1.5 and 10 + 1.5. Level c differs by -1 with limits -2.5 and 0.5 and has the same
        // half-width.
        const struct {
            double pos, mean, ldl, udl;
            const char* level;
        } want[] = {{1, 12, 8.5, 11.5, "b"}, {2, 9, 8.5, 11.5, "c"}};
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(r.num("Position", i), want[i].pos);
            EXPECT_EQ(r.num("Mean", i), want[i].mean);
            EXPECT_DOUBLE_EQ(r.num("LDL", i), want[i].ldl);
            EXPECT_DOUBLE_EQ(r.num("UDL", i), want[i].udl);
            EXPECT_EQ(r.str("Level", i), want[i].level);
        }
        EXPECT_EQ(rq.anom_mean, nullptr);
        hostUtilClose(f, 1);

        // Two levels: an extra row at 0.5 repeats the only comparison.
        HostUtilFile* g = values_file({10, 12, 0.5, 3.5});
        LsmPlotRequest two = base(manager, -3, 2, g, l);
        ASSERT_EQ(lsmeans_plots(&two), 0);
        Rows t = rows_of(two.data_handle);
        ASSERT_EQ(t.size(), 2u);
        EXPECT_EQ(t.num("Position", 0), 0.5);
        EXPECT_EQ(t.str("Level", 0), "");
        EXPECT_EQ(t.num("Position", 1), 1.5);
        EXPECT_EQ(t.num("LDL", 0), t.num("LDL", 1));
        hostUtilClose(g, 1);

        // One-sided: with no upper limit anywhere every LDL is the reference.
        HostUtilFile* h = values_file({10, 12, 9, 0.5, kNaN, -2.5, kNaN});
        LsmPlotRequest one = base(manager, -4, 3, h, l);
        ASSERT_EQ(lsmeans_plots(&one), 0);
        Rows o = rows_of(one.data_handle);
        ASSERT_EQ(o.size(), 2u);
        EXPECT_EQ(o.num("LDL", 0), 10);
        EXPECT_EQ(o.num("LDL", 1), 10);
        // The difference -1 lies 1.5 above its lower limit -2.5, and that distance is added to the
        // reference 10.
        EXPECT_DOUBLE_EQ(o.num("UDL", 1), 11.5);
        hostUtilClose(h, 1);
    });
    // The three control plots of the step are numbered 1 to 3, so the one-sided request is
    // ControlPlot-3.
    const std::string svg = graph("ControlPlot-1");
    ASSERT_FALSE(svg.empty()) << ::testing::PrintToString(host_.log());
    // The level texts on the axis, two needles, the reference in the inset.
    EXPECT_NE(svg.find(">b<"), std::string::npos);
    EXPECT_NE(svg.find(">c<"), std::string::npos);
    EXPECT_NE(svg.find("a = 10"), std::string::npos) << svg;
    EXPECT_NE(svg.find("Bonferroni"), std::string::npos);
    EXPECT_NE(svg.find("95% Decision Limits"), std::string::npos);
    EXPECT_NE(graph("ControlPlot-3").find("95% One-Sided Decision Limits"), std::string::npos);
}

TEST_F(LsmPlots, AnalysisOfMeansOverallMeanAndTooFewLevels) {
    Labels l({"a", "b", "c"});
    in_step([&](OutputObject* manager) {
        // Records of LS-mean minus the overall mean 10: (m - 10) -+ 1.
        HostUtilFile* f = values_file({12, 9, 10, 1, 3, -2, 0, -1, 1});
        // No anom_mean is set, so the overall mean has to come from the file. The first record
        // gives 12 less the centre 2 of its limits 1 and 3, which is 10.
        LsmPlotRequest rq = base(manager, -5, 3, f, l);
        rq.adjustment = 0;
        ASSERT_EQ(lsmeans_plots(&rq), 0);
        Rows r = rows_of(rq.data_handle);
        ASSERT_EQ(r.size(), 3u);
        // The half-width is 1 in all three records, hence 10 - 1 and 10 + 1 in each row.
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_DOUBLE_EQ(r.num("LDL", i), 9);
            EXPECT_DOUBLE_EQ(r.num("UDL", i), 11);
        }
        hostUtilClose(f, 1);
        // Only one LS-mean present: the data object, the note, no graph.
        HostUtilFile* g = values_file({12, kNaN, kNaN, 1, 3, kNaN, kNaN, kNaN, kNaN});
        LsmPlotRequest one = base(manager, -5, 3, g, l);
        ASSERT_EQ(lsmeans_plots(&one), 0);
        // Levels with a missing LS-mean get no row, which leaves only the first.
        EXPECT_EQ(rows_of(one.data_handle).size(), 1u);
        hostUtilClose(g, 1);
        // Without anom_mean and no usable record: no reference value.
        HostUtilFile* h = values_file({12, 9, 10, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN});
        LsmPlotRequest none = base(manager, -5, 3, h, l);
        // With all limits missing there is nothing to recover the overall mean from, so the call
        // ends with 6 before a data object exists.
        EXPECT_EQ(lsmeans_plots(&none), 6);
        EXPECT_EQ(none.data_handle, nullptr);
        hostUtilClose(h, 1);
    });
    EXPECT_TRUE(host_.logContains("fewer than two LS-means are present"));
    const std::string svg = graph("AnomPlot-1");
    // Adjustment code 0 is labelled Nelson in this plot but Tukey in the difference plot below.
    EXPECT_NE(svg.find("Nelson"), std::string::npos);
    EXPECT_NE(svg.find("Mean = 10"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "graphs" / "AnomPlot-2.svg"));
}

TEST_F(LsmPlots, DifferencePlotGroupsSegmentsAndReferences) {
    Labels l({"a", "bb", "c"});
    in_step([&](OutputObject* manager) {
        // Pairs (0,1) covers zero, (0,2) lies above zero, (1,2) has a missing limit.
        HostUtilFile* f = values_file({5, 3, 1, -1, 3, 0.5, 2, kNaN, 1});
        LsmPlotRequest rq = base(manager, -1, 3, f, l);
        rq.adjustment = 0;
        rq.center_points = 1;
        ASSERT_EQ(lsmeans_plots(&rq), 0);
        Rows r = rows_of(rq.data_handle);
        // Each pair with both limits takes three rows and each level four reference rows. Two
        // usable pairs and three levels give 6 + 12 = 18, and pair (1,2) is left out for its
        // missing limit.
        ASSERT_EQ(r.size(), 3u + 3u + 12u);
        // (0,1): h = 2, first level 0.
        EXPECT_EQ(r.num("Index", 0), 2);
        EXPECT_EQ(r.str("Group", 0), "Not significant");
        // The limits -1 and 3 have half-width h = 2, and each segment end lies h/2 = 1 from the
        // centre (5, 3) along both axes. That gives the ends (4, 4) and (6, 2).
        EXPECT_DOUBLE_EQ(r.num("lsm", 0), 4);
        EXPECT_DOUBLE_EQ(r.num("lsm_", 0), 4);
        EXPECT_DOUBLE_EQ(r.num("lsm", 1), 6);
        EXPECT_DOUBLE_EQ(r.num("lsm_", 1), 2);
        EXPECT_EQ(r.str("id_comp", 0), "bb vs. a");
        // The third row of a pair has no segment end. It carries the centre point and the text of
        // the difference instead.
        EXPECT_TRUE(std::isnan(r.num("lsm", 2)));
        EXPECT_EQ(r.num("lsm_x", 2), 5);
        EXPECT_EQ(r.num("lsm_y", 2), 3);
        EXPECT_EQ(r.str("id_cb", 2), "Difference 2 (-1, 3)");
        // (0,2): h = 0.75, the second group.
        EXPECT_EQ(r.num("Index", 3), 1);
        // Limits 0.5 and 2 give h = 0.75, so the ends lie 0.375 from the centre (5, 1).
        EXPECT_DOUBLE_EQ(r.num("lsm", 3), 5 - 0.375);
        EXPECT_DOUBLE_EQ(r.num("lsm_", 3), 1 + 0.375);
        // Reference rows: the extremes of the segment ends.
        EXPECT_DOUBLE_EQ(r.num("min", 6), 1 - 0.375);
        // The range spans both coordinates of all segment ends. The largest is 6 from pair (0,1)
        // and the smallest 0.625 from pair (0,2).
        EXPECT_DOUBLE_EQ(r.num("max", 6), 6);
        EXPECT_EQ(r.num("xvl", 6), 5);
        EXPECT_DOUBLE_EQ(r.num("yvl", 7), 6);
        EXPECT_EQ(r.num("lsm1", 9), 5);
        // The four rows of level k start at 6 + 4k, and the label stands on the last of them. That
        // is row 9 for a and row 13 for bb.
        EXPECT_EQ(r.str("Level", 9), "a");
        EXPECT_EQ(r.str("Level", 13), "bb");
        hostUtilClose(f, 1);

        // Ordered pairs and no lines: the smaller LS-mean first, no segment columns.
        HostUtilFile* g = values_file({5, 3, -1, 3});
        LsmPlotRequest o = base(manager, -1, 2, g, l);
        o.order_pairs = 1;
        o.no_lines = 1;
        ASSERT_EQ(lsmeans_plots(&o), 0);
        Rows t = rows_of(o.data_handle);
        EXPECT_FALSE(t.has("lsm"));
        EXPECT_FALSE(t.has("id_comp"));
        // Putting the smaller LS-mean first turns the pair around, so the difference 2 becomes -2
        // and the limits -1 and 3 become -3 and 1.
        EXPECT_EQ(t.num("lsm_x", 2), 3);
        EXPECT_EQ(t.num("lsm_y", 2), 5);
        EXPECT_EQ(t.str("id_cb", 2), "Difference -2 (-3, 1)");
        hostUtilClose(g, 1);

        // Every LS-mean missing: rows published, no graph.
        HostUtilFile* h = values_file({kNaN, kNaN, -1, 3});
        LsmPlotRequest m = base(manager, -1, 2, h, l);
        ASSERT_EQ(lsmeans_plots(&m), 0);
        // The pair still has its limits and takes three rows, and the two levels add eight,
        // although both LS-means are missing.
        EXPECT_EQ(rows_of(m.data_handle).size(), 3u + 8u);
        hostUtilClose(h, 1);
    });
    const std::string svg = graph("DiffPlot-1");
    ASSERT_FALSE(svg.empty());
    EXPECT_NE(svg.find("Tukey"), std::string::npos);
    // The capital S cannot match the label Not significant, so this proves that the other group is
    // present as well.
    EXPECT_NE(svg.find("Significant"), std::string::npos);
    // One segment per drawn pair plus the reference lines (3 vertical, 3 horizontal).
    EXPECT_EQ(count_of(svg, "<polyline"), 2u + 6u);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "graphs" / "DiffPlot-2.svg"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "graphs" / "DiffPlot-3.svg"));
}

TEST_F(LsmPlots, UnusableRequestsReturnTheirStatus) {
    Labels l({"a", "b", "c"});
    in_step([&](OutputObject* manager) {
        // The second LS-mean is missing on purpose, which makes level 1 unusable as a control
        // while levels 0 and 2 remain usable.
        HostUtilFile* f = values_file({10, kNaN, 9, 0.5, 3.5, -2.5, 0.5});
        HostUtilFile* short_file = values_file({10});
        double est[3] = {1, 2, 3};
        // Status 1 stands for too few levels, 7 for alpha outside 0 to 1, 5 for a file that ends
        // early and 4 for the other unusable inputs. Both ends of the alpha range are accepted.
        struct Case {
            const char* what;
            int32_t code, n, control;
            double alpha;
            bool manager, labels, file;
            HostUtilFile* values;
            int32_t status;
        } cases[] = {
            {"no manager", -1, 3, 0, 0.05, false, true, true, f, 4},
            {"no labels", -1, 3, 0, 0.05, true, false, true, f, 4},
            {"control plot of one", -2, 1, 0, 0.05, true, true, true, f, 1},
            {"alpha above 1", -1, 3, 0, 1.0000001, true, true, true, f, 7},
            {"alpha below 0", -5, 3, 0, -0.1, true, true, true, f, 7},
            {"no values file", -1, 3, 0, 0.05, true, true, false, f, 4},
            {"control missing", -2, 3, 1, 0.05, true, true, true, f, 4},
            {"control out of range", -2, 3, 3, 0.05, true, true, true, f, 4},
            {"negative control", -2, 3, -1, 0.05, true, true, true, f, 4},
            {"file too short", -1, 3, 0, 0.05, true, true, true, short_file, 5},
            {"alpha 0 accepted", -2, 3, 0, 0.0, true, true, true, f, 0},
            {"alpha 1 accepted", -2, 3, 0, 1.0, true, true, true, f, 0},
        };
        // The same file serves many calls, so a call must leave it open and readable from the
        // start for the next one.
        for (const Case& c : cases) {
            LsmPlotRequest rq = base(c.manager ? manager : nullptr, c.code, c.n, c.file ? c.values : nullptr, l);
            if (!c.labels) rq.level_labels = nullptr;
            rq.control_level = c.control;
            rq.alpha = c.alpha;
            EXPECT_EQ(lsmeans_plots(&rq), c.status) << c.what;
            // A request that came without estimates must leave without them too, whether the call
            // succeeded or failed.
            EXPECT_EQ(rq.estimates, nullptr) << c.what;
        }
        // A mean plot without estimates and without a values file.
        LsmPlotRequest mean = base(manager, 3, 3, nullptr, l);
        EXPECT_EQ(lsmeans_plots(&mean), 4);
        // The caller's estimates stay the caller's.
        LsmPlotRequest own = base(manager, -2, 3, f, l);
        // The file's values are read into the caller's array. Its 2 at index 1 becomes missing, so
        // the control chosen below is unusable although the array started complete.
        own.estimates = est;
        own.control_level = 1;
        EXPECT_EQ(lsmeans_plots(&own), 4);  // control LS-mean read as missing
        EXPECT_EQ(own.estimates, est);
        EXPECT_TRUE(std::isnan(est[1]));
        // The requests above borrow both files, so they are closed only here.
        hostUtilClose(f, 1);
        hostUtilClose(short_file, 1);
    });
}

// ---- The mean plot over a small model --------------------------------------------------

struct Model {
    fx::ModelDesc md;
    std::vector<fx::EffectTerm*> terms;
    // The model owns its terms through plain pointers, so it must not be copied.
    ~Model() {
        for (auto* t : terms) delete t;
    }
    // CLASS variables A (2), B (3), C (2); effects A, B, A*B, A*B*C, x.
    Model() {
        md = fx::testkit::make_model({{"A", 2}, {"B", 3}, {"C", 2}}, {"x"});
        terms = {fx::testkit::make_term({0}), fx::testkit::make_term({1}), fx::testkit::make_term({0, 1}),
                 fx::testkit::make_term({0, 1, 2}), fx::testkit::make_term({}, {}, {0})};
        // Only the first term is handed to the build below, so the others have to hang on its next
        // chain.
        for (size_t i = 0; i + 1 < terms.size(); ++i) terms[i]->next = terms[i + 1];
        EXPECT_EQ(fx::build_effect_entries(md, terms[0], false, false, {}), 0);
        std::vector<fx::testkit::Observation> obs;
        // All 2 x 3 x 2 = 12 combinations occur once, so A*B gets 6 rows in its level table and
        // A*B*C gets 12.
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 3; ++b)
                for (int c = 0; c < 2; ++c) obs.push_back({{1.0}, {a, b, c}});
        fx::testkit::levelize(md, obs);
        const char* names[] = {"Intercept", "A", "B", "A*B", "A*B*C", "x"};
        // The names are set after the build so that titles and messages can be checked against
        // known texts. The bound of 6 keeps the index inside the array.
        for (size_t e = 0; e < md.effects.size() && e < 6; ++e) md.effects[e].name = names[e];
        // The empty texts only fill out the two-level variables and are not copied, because the
        // loop below stops at level_count.
        const char* texts[3][3] = {{"a1", "a2", ""}, {"b1", "b2", "b3"}, {"c1", "c2", ""}};
        for (int v = 0; v < 3; ++v) {
            md.class_vars[size_t(v)].level_texts.clear();
            for (int k = 0; k < md.class_vars[size_t(v)].level_count; ++k)
                md.class_vars[size_t(v)].level_texts.push_back(texts[v][k]);
        }
    }
    // The effects after the intercept.
    const fx::EffectEntry& effect(int i) const { return md.effects[size_t(i) + 1]; }
};

TEST_F(LsmPlots, MeanPlotLayouts) {
    Model m;
    ASSERT_EQ(m.md.effects.size(), 6u);
    Labels none({});
    in_step([&](OutputObject* manager) {
        // Plain, ordered by the LS-means with the missing one first.
        double b_means[3] = {3, kNaN, 1};
        // Order 1 sorts upward and puts the missing b2 first, giving b2, b3 (1), b1 (3). Order 2
        // is the exact reverse, with the missing one last.
        for (int order : {1, 2}) {
            LsmMeanPlotOptions o;
            o.model = &m.md;
            o.effect = &m.effect(1);
            o.order = order;
            LsmPlotRequest rq = base(manager, 3, 3, nullptr, none);
            rq.estimates = b_means;
            rq.mean_options = &o;
            ASSERT_EQ(lsmeans_plots(&rq), 0);
            Rows r = rows_of(rq.data_handle);
            ASSERT_EQ(r.size(), 3u);
            const char* want[2][3] = {{"b2", "b3", "b1"}, {"b1", "b3", "b2"}};
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(r.str("Level", i), want[order - 1][i]) << order;
                EXPECT_EQ(r.num("Position", i), double(i + 1));
            }
            // Sorting for display must not replace the caller's array on the request.
            EXPECT_EQ(rq.estimates, b_means);
        }
        // Sliced: A*B by A, with limits.
        const fx::EffectEntry& ab = m.effect(2);
        // The arrays below are indexed by row of the level table, so the row count is checked
        // before they are filled.
        ASSERT_EQ(ab.level_table_rows, 6);
        std::vector<double> means(6), limits(12);
        for (int a = 0; a < 6; ++a) {
            means[size_t(a)] = 10 + a;
            limits[size_t(2 * a)] = 9 + a;
            limits[size_t(2 * a + 1)] = 11 + a;
        }
        // Cell 3 is b1 within a2, and its limits are elements 6 and 7. As it is the first point of
        // that slice, the joined line merely starts later and stays in one piece, so the two
        // slices give two polylines.
        means[3] = limits[6] = limits[7] = kNaN;  // one missing cell
        LsmMeanPlotOptions o;
        o.model = &m.md;
        o.effect = &ab;
        o.slice_effect = &m.effect(0);
        o.panel_effect = &m.effect(1);  // ignored: two CLASS variables
        o.show_limits = 1;
        o.join_means = 1;
        LsmPlotRequest rq = base(manager, 3, 6, nullptr, none);
        rq.estimates = means.data();
        rq.limits = limits.data();
        rq.mean_options = &o;
        ASSERT_EQ(lsmeans_plots(&rq), 0);
        Rows r = rows_of(rq.data_handle);
        ASSERT_EQ(r.size(), 6u);
        for (size_t i = 0; i < 6; ++i) {
            const int a = ab.level_table[i * 2], b = ab.level_table[i * 2 + 1];
            (void)a;
            (void)b;
            // Rows run slice by slice with three positions each. Row 4, for example, is slice 2 at
            // position 2, labelled b2.
            EXPECT_EQ(r.num("Index", i), double(i / 3 + 1));
            EXPECT_EQ(r.str("Group", i), i < 3 ? "a1" : "a2");
            EXPECT_EQ(r.num("Position", i), double(i % 3 + 1));
            EXPECT_EQ(r.str("Level", i), std::string("b") + char('1' + i % 3));
        }
        EXPECT_TRUE(std::isnan(r.num("mean", 3)));
        EXPECT_TRUE(std::isnan(r.num("lcl", 3)));
        // The last cell has a = 5, and its upper limit is 11 + 5.
        EXPECT_EQ(r.num("ucl", 5), 16);

        // Paneled: A*B*C by A within panels of B; a common axis range.
        const fx::EffectEntry& abc = m.effect(3);
        ASSERT_EQ(abc.level_table_rows, 12);
        std::vector<double> m12(12);
        for (int a = 0; a < 12; ++a) m12[size_t(a)] = a;
        LsmMeanPlotOptions p;
        p.model = &m.md;
        p.effect = &abc;
        p.slice_effect = &m.effect(0);
        p.panel_effect = &m.effect(1);
        p.join_means = 1;
        LsmPlotRequest prq = base(manager, 3, 12, nullptr, none);
        prq.estimates = m12.data();
        prq.mean_options = &p;
        ASSERT_EQ(lsmeans_plots(&prq), 0);
        // The panels yield one graph per level of B but a single handle on the request, which
        // holds the rows of one panel only.
        Rows last = rows_of(prq.data_handle);
        ASSERT_EQ(last.size(), 4u);  // 2 slices x 2 positions of C
        EXPECT_EQ(last.str("Level", 0), "c1");

        // A slice effect that the effect does not contain, one with a
        // continuous variable.
        LsmMeanPlotOptions bad = o;
        bad.effect = &m.effect(1);
        bad.slice_effect = &m.effect(0);
        LsmPlotRequest brq = base(manager, 3, 3, nullptr, none);
        brq.estimates = b_means;
        brq.mean_options = &bad;
        EXPECT_EQ(lsmeans_plots(&brq), 0);  // one CLASS variable: the slice effect is ignored
        // The effect now has three CLASS variables, so the slice effect is no longer ignored.
        // Slicing by the continuous x is refused with 4 and logged.
        bad.effect = &abc;
        bad.slice_effect = &m.effect(4);
        brq.mean_options = &bad;
        brq.estimates = m12.data();
        EXPECT_EQ(lsmeans_plots(&brq), 4);
    });
    EXPECT_TRUE(host_.logContains("cannot be sliced by x"));
    // The two ordered plots took numbers 1 and 2, the sliced one is 3 and the panels of B are 4 to
    // 6.
    const std::string sliced = graph("MeanPlot-3");
    ASSERT_FALSE(sliced.empty());
    EXPECT_NE(sliced.find("a1"), std::string::npos);  // the legend
    EXPECT_NE(sliced.find("95% Confidence Limits"), std::string::npos);
    // Two joined slices, one broken at the missing cell: three pieces.
    EXPECT_EQ(count_of(sliced, "<polyline"), 2u);
    for (int k = 4; k <= 6; ++k) {
        const std::string svg = graph("MeanPlot-" + std::to_string(k));
        ASSERT_FALSE(svg.empty()) << k;
        // Graph 4 belongs to b1, hence the offset of 3.
        EXPECT_NE(svg.find("LS-Means for A*B*C, B = b" + std::to_string(k - 3)), std::string::npos) << svg;
    }
}


// An effect with a constructed part (a three-column collection "mm") crossed
// with A: one LS-mean per column, the constructed level leading each label,
// and A alone may slice it.
TEST_F(LsmPlots, MeanPlotOfAnEffectWithConstructedParts) {
    Model m;
    fx::ConstructedVar mm;
    mm.kind = 2;
    mm.name = "mm";
    mm.column_count = 3;
    mm.labels = {"m1", "m2", "m3"};
    m.md.constructs.push_back(mm);
    // The entry is copied to take over A's filled level table. What differs for the crossed effect
    // is then overwritten field by field.
    fx::EffectEntry e = m.effect(0);  // A: its CLASS part and level table
    e.name = "mm*A";
    e.construct_refs = {0};
    e.class_combinations = 2;
    // Three columns of mm times two levels of A.
    e.combination_count = 6;
    // The entry borrows this term, so the owner lives until the end of the test. It is not among
    // the model's own terms and is not deleted twice.
    std::unique_ptr<fx::EffectTerm> term(fx::testkit::make_term({fx::effect_name_code(0), 0}));
    e.term = term.get();
    m.md.effects.push_back(e);
    // Adding to the vector may move its elements, so the new effect is kept by index and the
    // reference is taken only after the push.
    const int32_t at = int32_t(m.md.effects.size()) - 1;
    ASSERT_EQ(fx::build_effect_layouts(m.md, {at}), 0);
    const fx::EffectEntry& me = m.md.effects[size_t(at)];
    ASSERT_EQ(me.combination_width, 2);

    // Columns run over mm (slow) and A (fast).
    std::vector<double> means = {1, 2, 3, 4, 5, 6};
    std::vector<int32_t> strides = {1};
    int32_t part = -1;
    // Column 3 is m2 with a2, since 3 / 2 = 1 picks the part of mm and 3 % 2 = 1 the level of A.
    EXPECT_EQ(plot_position_index(3, me, strides, &part), 1);
    EXPECT_EQ(part, 1);
    // The list names the CLASS variables to show, with -1 for none, and the last argument puts the
    // constructed level in front.
    EXPECT_EQ(plot_level_label(m.md, 3, me, {0}, true), "m2 a2");
    EXPECT_EQ(plot_level_label(m.md, 3, me, {0}), "a2");
    EXPECT_EQ(plot_level_label(m.md, 3, me, {-1}, true), "m2");

    Labels none({});
    in_step([&](OutputObject* manager) {
        LsmMeanPlotOptions o;
        o.model = &m.md;
        o.effect = &me;
        LsmPlotRequest rq = base(manager, 3, 6, nullptr, none);
        rq.estimates = means.data();
        rq.mean_options = &o;
        ASSERT_EQ(lsmeans_plots(&rq), 0);
        Rows plain = rows_of(rq.data_handle);
        ASSERT_EQ(plain.size(), 6u);
        EXPECT_EQ(plain.str("Level", 0), "m1 a1");
        EXPECT_EQ(plain.str("Level", 5), "m3 a2");

        // Sliced by A: the positions are the levels of mm.
        o.slice_effect = &m.effect(0);
        // A fresh request is used so that nothing the first plot left on its request carries over.
        LsmPlotRequest srq = base(manager, 3, 6, nullptr, none);
        srq.estimates = means.data();
        srq.mean_options = &o;
        ASSERT_EQ(lsmeans_plots(&srq), 0);
        Rows sliced = rows_of(srq.data_handle);
        ASSERT_EQ(sliced.size(), 6u);
        // Rows run through mm within each level of A, while the estimates run through A within mm.
        // Row 4 is therefore a2 with m2, and its LS-mean is element 1 * 2 + 1 = 3, the value 4.
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(sliced.str("Group", i), i < 3 ? "a1" : "a2") << i;
            EXPECT_EQ(sliced.str("Level", i), std::string("m") + char('1' + i % 3)) << i;
            EXPECT_EQ(sliced.num("Position", i), double(i % 3 + 1)) << i;
            // LS-mean of column (mm = i % 3, A = i / 3).
            EXPECT_EQ(sliced.num("mean", i), means[(i % 3) * 2 + i / 3]) << i;
        }
    });
}

}  // namespace
}  // namespace ovr::lsmeans
