// Format sets against the real host: widths and buffers by width mode, values
// formatted through a set equal the data set's own formatted values, and the
// threaded level-table build over a host data set equals the serial one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/levelize/classify.h"
#include "common/levelize/format_set.h"
#include "common/levelize/host_reading.h"
#include "common/levelize/levelize.h"
#include "host/core/host_runtime.h"
#include "host/core/log.h"
#include "host/core/macro_vars.h"
#include "host/core/name_value_store.h"
#include "host/core/pool.h"
#include "host/core/run_config.h"
#include "host/core/step_runner.h"
#include "host/data/data_context.h"
#include "host/formats/format_extension.h"
#include "host/messages/catalogue.h"

namespace ovr::levelize {
namespace {

namespace fs = std::filesystem;

// Variables of the test data set, by number.
constexpr int32_t kDose = 1;    // 5.1: 1.04, 1.01 and 0.96 are all "1.0"
constexpr int32_t kCenter = 2;  // $2.: "Ccc" shows as "Cc"
constexpr int32_t kCount = 3;   // no format, whole numbers
constexpr int32_t kP = 4;       // PROB6.4
constexpr int32_t kE = 5;       // E10.
constexpr int32_t kSite = 6;    // text without a format
constexpr int32_t kBest = 7;    // BEST.: a format without a width

// The host, its data session over a scratch folder, and the module bound to it.
class HostFormatSets : public ::testing::Test {
  protected:
    HostFormatSets() {
        static std::atomic<int> serial{0};
        dir_ = fs::temp_directory_path() /
               ("ovr-format-sets-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
        fs::create_directories(dir_ / "data");
        host::runConfig().dataDir = (dir_ / "data").string();
        host::runConfig().outDir = (dir_ / "out").string();
        host::msg::loadHostCatalogues();
        host::hostLog().open("");
        host::nameValueStore().reset();
        host::macroVariables().clear();
        host::data::reset_session();
        bind_host(host::hostObject(), nullptr);
        write_data(60);
    }
    ~HostFormatSets() override {
        host::data::reset_session();
        host::nameValueStore().reset();
        host::macroVariables().clear();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void write_data(int rows) {
        std::ofstream csv(dir_ / "data" / "trial.csv");
        csv << "dose,center,count,p,e,site,best\n";
        const char* doses[] = {"1.04", "1.01", "0.96", "2.5", ".", "2.449", ".A", "12.25"};
        const char* centers[] = {"A", "B", "Ccc", "", "A", "Cc"};
        const char* ps[] = {"0.5", "0.00001", ".", "0.04999"};
        const char* es[] = {"12345.678", "-0.001", ".B"};
        const char* sites[] = {"north", " east", "", "west"};
        for (int r = 0; r < rows; ++r)
            csv << doses[r % 8] << ',' << centers[r % 6] << ',' << (r % 5) << ',' << ps[r % 4]
                << ',' << es[r % 3] << ',' << sites[r % 4] << ',' << (r % 7) * 0.125 << '\n';
        std::ofstream meta(dir_ / "data" / "trial.csv.meta");
        meta << "name,format\ndose,5.1\ncenter,$2.\np,PROB6.4\ne,E10.\nbest,BEST.\n";
    }
    // Runs body as one host step with the data set open.
    void step(const std::function<void(HostDataSet*)>& body) {
        host::clearStepRecords();
        host::destroyStepPools();
        host::StepResult r = host::runStep("TEST", "", [&](void*, void*) {
            HostDataSet* ds = host::data::open_option_data_set("trial", "DATA=");
            ASSERT_NE(ds, nullptr);
            body(ds);
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(host::formats::liveFormatHandles(), 0);
    }
    fs::path dir_;
};

HostVarDescriptor* descriptor(HostDataSet* ds, int32_t number) {
    HostVarDescriptor* d = nullptr;
    hostGetVariableDescriptor(ds, number, &d);
    return d;
}

TEST_F(HostFormatSets, WidthsBuffersAndBadArgumentsByWidthMode) {
    step([](HostDataSet* ds) {
        struct Case {
            std::vector<int32_t> vars;
            int32_t widthMode;
            std::vector<int32_t> widths;
            int32_t largestRaw;
            bool conversion;
        };
        const Case cases[] = {
            {{kCount}, kWidthOfFormat, {12}, 8, false},  // numeric without a format
            {{kCount, kDose}, 0, {16, 16}, 8, false},
            {{kCount, kSite}, 9, {9, 9}, 8, true},
            {{kDose, kCenter, kSite, kP}, kWidthOfFormat, {5, 2, 5, 6}, 8, true},
            {{kBest, kE}, kWidthOfFormat, {12, 10}, 8, false},  // BEST. takes the default width
            {{kCenter, kE}, kWidthOfFormatDefaultRaw, {2, 10}, 10, true},
        };
        for (const Case& c : cases) {
            int32_t status = -1;
            FormatSet* s = create_format_set(ds, c.vars.data(), int32_t(c.vars.size()), 3, &status,
                                             c.widthMode);
            ASSERT_NE(s, nullptr) << c.widthMode;
            EXPECT_EQ(status, kFormatSetOk);
            EXPECT_EQ(s->encoding, kEncodingPassThrough);
            EXPECT_EQ(std::vector<int32_t>(s->widths, s->widths + s->variableCount), c.widths);
            EXPECT_EQ(s->largestRawLength, c.largestRaw);
            for (int32_t r = 0; r < s->readerCount; ++r) {
                const FormatReader& reader = s->readers[r];
                EXPECT_EQ(reader.conversionBuffer != nullptr, c.conversion);
                EXPECT_EQ(reader.output, reader.rawBuffer + s->largestRawLength);
                for (int32_t i = 0; i < s->variableCount; ++i)
                    EXPECT_NE(reader.formatHandles[i], nullptr);
            }
            // Each reader holds handles of its own.
            EXPECT_NE(s->readers[0].formatHandles[0], s->readers[1].formatHandles[0]);
            free_format_set(&s);
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(host::formats::liveFormatHandles(), 0);
            EXPECT_EQ(host::formats::livePreparedFormats(), 0);
            EXPECT_EQ(descriptor(ds, c.vars[0])->format_handle, nullptr);
            EXPECT_EQ(descriptor(ds, c.vars[0])->format_id, 0);
        }
        free_format_set(nullptr);
        int32_t status = -1;
        const int32_t one = kDose;
        const auto poolsBefore = host::livePoolCount();
        EXPECT_EQ(create_format_set(ds, &one, 1, 0, &status, kWidthOfFormat), nullptr);
        EXPECT_EQ(status, kFormatSetBadArguments);
        EXPECT_EQ(create_format_set(ds, nullptr, 1, 1, &status, kWidthOfFormat), nullptr);
        EXPECT_EQ(status, kFormatSetBadArguments);
        EXPECT_EQ(create_format_set(ds, &one, 0, 1, &status, kWidthOfFormat), nullptr);
        EXPECT_EQ(status, kFormatSetBadArguments);
        EXPECT_EQ(host::livePoolCount(), poolsBefore);  // no pool was made
        // A variable the data set lacks: a missing host resource, and nothing is left behind.
        const int32_t missing[] = {kDose, 42};
        EXPECT_EQ(create_format_set(ds, missing, 2, 2, &status, kWidthOfFormat), nullptr);
        EXPECT_EQ(status, kFormatSetNoResource);
        EXPECT_EQ(host::livePoolCount(), poolsBefore);
        EXPECT_EQ(host::formats::liveFormatHandles(), 0);
        EXPECT_EQ(host::formats::livePreparedFormats(), 0);
        EXPECT_EQ(descriptor(ds, kDose)->format_handle, nullptr);
        EXPECT_EQ(format_class_value(nullptr, 0), kFormatValueNoSet);
    });
}

std::string trimmed(std::string s, bool left) {
    size_t e = s.find_last_not_of(' ');
    s.resize(e == std::string::npos ? 0 : e + 1);
    if (left) s.erase(0, std::min(s.size(), s.find_first_not_of(' ')));
    return s;
}

// Every value of every variable, formatted through the set by reader `r`,
// against hostGetCharValue at the same observation.
void expect_values_as_the_data_set(HostDataSet* ds, FormatSet* s, int32_t r, int* compared) {
    hostDataSetRewind(ds, kHostRewindGroup);
    HostDataRequest rq{};
    rq.data_set = ds;
    rq.code = kHostRequestNext;
    FormatReader* reader = &s->readers[r];
    while (hostDataSetRequest(&rq, ds) == 0 && rq.observation) {
        for (int32_t j = 0; j < s->variableCount; ++j) {
            int32_t var = s->variableNumbers[j];
            bool numeric = s->types[j] == kHostVarNumeric;
            if (numeric) {
                ASSERT_EQ(hostGetNumValue(ds, var, 0, &reader->number), 0);
            } else {
                const char* text = nullptr;
                int32_t n = hostGetCharValueRef(ds, var, 0, &text);
                ASSERT_GE(n, 0);
                reader->rawLength = n;
                std::memcpy(reader->rawBuffer, text, size_t(n));
            }
            ASSERT_EQ(format_class_value(reader, j), kFormatValueOk) << var;
            char own[40];
            ASSERT_EQ(hostGetCharValue(ds, var, int32_t(sizeof own), own), 0);
            EXPECT_EQ(trimmed(std::string(reader->output, size_t(reader->outputLength)), numeric),
                      trimmed(std::string(own, sizeof own), false))
                << "variable " << var << " reader " << r;
            ++*compared;
        }
    }
}

TEST_F(HostFormatSets, FormattedValuesEqualTheDataSetsOwnInEveryReaderAndEncoding) {
    const int32_t vars[] = {kDose, kCenter, kCount, kP, kE, kSite, kBest};
    // 20 passes bytes through; another encoding has the format session work in
    // UTF-16, so the readers convert both ways.
    for (int64_t encoding : {int64_t(kEncodingPassThrough), int64_t(1)}) {
        host::nameValueStore().set(u"QXNLS.ZRB_SESSION_CEI", kNameValueInt64, &encoding,
                                   sizeof encoding);
        step([&](HostDataSet* ds) {
            int32_t status = -1;
            FormatSet* s = create_format_set(ds, vars, 7, 2, &status, kWidthOfFormat);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->encoding, encoding);
            int compared = 0;
            for (int32_t r = 0; r < 2; ++r) expect_values_as_the_data_set(ds, s, r, &compared);
            EXPECT_EQ(compared, 2 * 7 * 60);
            EXPECT_EQ(format_class_value(&s->readers[0], 7), kFormatValueBadIndex);
            EXPECT_EQ(format_class_value(&s->readers[0], -1), kFormatValueBadIndex);
            if (encoding != kEncodingPassThrough)
                EXPECT_NE(s->readers[0].outputConverter, nullptr);
            else
                EXPECT_EQ(s->readers[0].outputConverter, nullptr);
            free_format_set(&s);
        });
    }
}

// ---- The threaded level-table build over the host data set ------------------------------

struct Levels {
    std::vector<std::vector<std::string>> levels;
    std::vector<std::vector<int64_t>> freqs;
    std::vector<std::vector<int32_t>> tables;
    std::vector<int32_t> classes;
    bool threaded = false;
    bool operator==(const Levels& o) const {
        return levels == o.levels && freqs == o.freqs && tables == o.tables && classes == o.classes;
    }
};

Levels levelize_host_data(HostDataSet* ds, bool threads) {
    host::macroVariables().setNumber("_testthreadzlev", threads ? 1 : 0);
    ModelDesc model;
    model.model_flags |= kModelStopAfterLayout;
    LevelReader reader;
    reader.dataSet = ds;
    LevelContext ctx;
    ctx.reader = &reader;
    ctx.model = &model;
    ctx.threadCount = 2;
    const int32_t vars[] = {kDose, kCenter, kSite};
    const int32_t orders[] = {kOrderInternal, kOrderFormatted, kOrderFreq};
    for (int i = 0; i < 3; ++i) {
        ModelVarEntry e;
        e.var = descriptor(ds, vars[i]);
        e.order = orders[i];
        model.class_vars.push_back(e);
    }
    for (auto [name, crossed] : {std::pair<const char*, std::vector<int32_t>>{"dose", {0}},
                                 {"center", {1}},
                                 {"dose*center", {0, 1}},
                                 {"site*center", {2, 1}}}) {
        EffectEntry e;
        e.name = name;
        e.cross_vars = crossed;
        model.effects.push_back(e);
    }
    Levels out;
    EXPECT_EQ(levelize(&ctx), kLevelizeOk);
    out.threaded = ctx.useThreads != 0;
    EXPECT_EQ(ctx.formatValue, nullptr);  // the formatter went with its format set
    for (const ModelVarEntry& e : model.class_vars) {
        out.levels.push_back(e.level_texts_padded);
        out.freqs.push_back(e.frequencies);
    }
    for (const EffectEntry& e : model.effects) out.tables.push_back(e.level_table);
    ctx.rewind(&ctx);
    while (ctx.nextObservation(&ctx)) {
        classify_observation(&ctx, nullptr, nullptr, nullptr);
        out.classes.insert(out.classes.end(), ctx.classIndex.begin(), ctx.classIndex.end());
    }
    release_level_context(&ctx, kReleaseThreads | kReleaseWorkVectors | kReleaseReader);
    return out;
}

TEST_F(HostFormatSets, ThreadedLevelTablesOverAHostDataSetEqualTheSerialOnes) {
    write_data(997);  // several chunks per worker
    step([](HostDataSet* ds) {
        Levels serial = levelize_host_data(ds, false);
        Levels threaded = levelize_host_data(ds, true);
        EXPECT_FALSE(serial.threaded);
        EXPECT_TRUE(threaded.threaded);
        EXPECT_EQ(threaded, serial);
        // 5.1 maps 1.04, 1.01 and 0.96 to one level; $2. cuts "Ccc".
        ASSERT_EQ(serial.levels.size(), 3u);
        std::vector<std::string> dose;
        for (const std::string& l : serial.levels[0]) dose.push_back(trimmed(l, false));
        EXPECT_EQ(dose, (std::vector<std::string>{"1.0", "2.4", "2.5", "12.3"}));
        std::vector<std::string> center;
        for (const std::string& l : serial.levels[1]) center.push_back(trimmed(l, false));
        EXPECT_EQ(center, (std::vector<std::string>{"A", "B", "Cc"}));
    });
}

}  // namespace
}  // namespace ovr::levelize
