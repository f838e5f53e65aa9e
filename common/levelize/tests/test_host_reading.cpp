// The default callbacks over the host's data-set service: requests, record
// layouts and the letter protocol, against a small local data-set service.
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "common/host/float_utils.h"
#include "common/levelize/host_reading.h"
#include "common/levelize/levelize.h"
#include "common/levelize/tests/harness.h"

namespace ovr::levelize::testing {
namespace {

// A data set of numeric and text columns served through the request, rewind and
// record services. Variable numbers are column positions + 1.
struct LocalDataSet {
    HostDataSet head{};
    std::vector<std::vector<double>> numbers;  // per variable (empty for text)
    std::vector<std::vector<std::string>> texts;
    int64_t row = -1;
    int64_t rows() const {
        return int64_t(numbers[0].empty() ? texts[0].size() : numbers[0].size());
    }
};
struct Field {
    int32_t var;
    int64_t offset;
    int32_t length;
    int32_t kind;
};
struct LocalRecord {
    HostRecordHandle head{};
    LocalDataSet* data = nullptr;
    std::vector<Field> fields;
};

LocalDataSet* g_data = nullptr;
std::vector<std::unique_ptr<LocalRecord>> g_records;
int g_loads[2] = {0, 0};  // loads of plain and formatted records

int32_t request(void* block, HostDataSet*) {
    auto* b = static_cast<HostDataRequest*>(block);
    if (b->code == kHostRequestNext) {
        ++g_data->row;
        b->observation = g_data->row < g_data->rows() ? &g_data->row : nullptr;
    }
    return 0;
}
int32_t rewind_set(HostDataSet*, int32_t) {
    g_data->row = -1;
    return 1;
}
int32_t record_open(HostDataSet*, int32_t, void** record) {
    g_records.push_back(std::make_unique<LocalRecord>());
    g_records.back()->data = g_data;
    *record = g_records.back().get();
    return 0;
}
int32_t record_field(void* record, int32_t var, int64_t offset, void*, int32_t length, int32_t kind,
                     int64_t, int64_t) {
    static_cast<LocalRecord*>(record)->fields.push_back({var, offset, length, kind});
    return 0;
}
int32_t record_load(void* record, void* buffer) {
    auto* r = static_cast<LocalRecord*>(record);
    bool formatted = false;
    for (const Field& f : r->fields) {
        char* at = static_cast<char*>(buffer) + f.offset;
        size_t v = size_t(f.var - 1), row = size_t(r->data->row);
        bool numeric = !r->data->numbers[v].empty();
        std::string text =
            numeric ? default_number_text(r->data->numbers[v][row]) : r->data->texts[v][row];
        if (f.kind == kHostFieldFormatted) {
            formatted = true;
            std::memset(at, ' ', size_t(f.length));
            std::memcpy(at, text.data(), std::min<size_t>(text.size(), size_t(f.length)));
        } else if (numeric) {
            std::memcpy(at, &r->data->numbers[v][row], 8);
        } else {
            std::memset(at, ' ', size_t(f.length));
            std::memcpy(at, text.data(), std::min<size_t>(text.size(), size_t(f.length)));
        }
    }
    ++g_loads[formatted ? 1 : 0];
    return 0;
}

class HostReadingTest : public LevelizeTest {
  protected:
    HostReadingTest() {
        FAKE_SET(host, hostDataSetRequest, &request);
        FAKE_SET(host, hostDataSetRewind, &rewind_set);
        FAKE_SET(host, hostRecordOpen, &record_open);
        FAKE_SET(host, hostRecordGetValue, &record_field);
        FAKE_SET(host, hostRecordLoad, &record_load);
        set.head.magic = kHostDataSetMagic;
        set.head.flags = kHostDataSetHostRequests;
        g_data = &set;
        g_records.clear();
        g_loads[0] = g_loads[1] = 0;
        reader.dataSet = &set.head;
    }
    ~HostReadingTest() override { g_data = nullptr; }
    // The host descriptors of the variables, bound to the local data set.
    HostVarDescriptor* numeric(const std::string& name, std::vector<double> v) {
        names.push_back(name);
        set.numbers.push_back(std::move(v));
        set.texts.emplace_back();
        return describe(kHostVarNumeric, 8);
    }
    HostVarDescriptor* text(const std::string& name, std::vector<std::string> v, int32_t length) {
        names.push_back(name);
        set.numbers.emplace_back();
        set.texts.push_back(std::move(v));
        return describe(kHostVarCharacter, length);
    }
    HostVarDescriptor* describe(uint8_t type, int32_t length) {
        descriptors.push_back(std::make_unique<HostVarDescriptor>());
        HostVarDescriptor* d = descriptors.back().get();
        d->type = type;
        d->length = length;
        d->default_width = int16_t(type == kHostVarNumeric ? 12 : length);
        d->var_number = int32_t(descriptors.size());
        d->name = names.back().c_str();
        d->name_length = int16_t(names.back().size());
        return d;
    }
    ModelVarEntry entry(HostVarDescriptor* d) {
        ModelVarEntry e;
        e.var = d;
        return e;
    }

    LocalDataSet set;
    std::deque<std::string> names;
    std::vector<std::unique_ptr<HostVarDescriptor>> descriptors;
};

TEST_F(HostReadingTest, LetterProtocolDeliversValuesInLetterOrder) {
    HostVarDescriptor* x = numeric("X", {1.5, 2.5});
    HostVarDescriptor* y = numeric("Y", {7, 8});
    HostVarDescriptor* w1 = numeric("W1", {2, 2});
    HostVarDescriptor* w2 = numeric("W2", {4, std::nan("")});
    HostVarDescriptor* g = text("G", {"ab", "cd"}, 2);
    model.cont_vars.push_back(entry(x));
    model.class_vars.push_back(entry(g));
    model.class_vars[0].level_width = 4;
    ModelVarEntry resp = entry(y), weights[2] = {entry(w1), entry(w2)};
    ctx.responses = &resp;
    ctx.responseCount = 1;
    ctx.weights = weights;
    ctx.weightCount = 2;
    install_default_callbacks(&ctx);
    allocate_work_vectors(&ctx);
    ASSERT_EQ(ctx.nextObservation(&ctx), 1);
    double z = 0, yy = 0, w = 0;
    // "q" is not a letter of the protocol and takes no pointer.
    ctx.observationValues(&ctx, "zqyw", &z, &yy, &w);
    EXPECT_EQ(z, 1.5);
    EXPECT_EQ(yy, 7);
    EXPECT_EQ(w, 3);  // mean of 2 and 4
    ctx.observationValues(&ctx, "c", ctx.classText.data());
    EXPECT_EQ(std::string(ctx.classText[0], 4), "ab  ");
    ASSERT_EQ(ctx.nextObservation(&ctx), 1);
    ctx.observationValues(&ctx, "w", &w);
    EXPECT_TRUE(std::isnan(w));  // a missing weight makes the mean missing
    EXPECT_EQ(ctx.nextObservation(&ctx), 0);
    ctx.rewind(&ctx);
    EXPECT_EQ(ctx.nextObservation(&ctx), 1);
    // Weights without a count read one; a count without weights reads none.
    ctx.weightCount = 0;
    ctx.observationValues(&ctx, "w", &w);
    EXPECT_EQ(ctx.weightCount, 1);
}

TEST_F(HostReadingTest, WantFormattedReadsTheFormattedRecordAndTruncationWarnsOnce) {
    HostVarDescriptor* g = text("G", {"abcdef", "x"}, 6);
    model.class_vars.push_back(entry(g));
    model.class_vars[0].level_width = 3;  // narrower than the values
    install_default_callbacks(&ctx);
    allocate_work_vectors(&ctx);
    ctx.wantFormatted = 1;
    ctx.nextObservation(&ctx);
    double u[1];
    CharValueItem b[1] = {{nullptr, 0, 0}};
    std::vector<char> raw(6);
    b[0] = {raw.data(), 6, 0};
    ctx.observationValues(&ctx, "zub", nullptr, u, b);
    EXPECT_EQ(g_loads[1], 1);
    EXPECT_EQ(std::string(raw.data(), 6), "abcdef");
    ctx.nextObservation(&ctx);
    ctx.observationValues(&ctx, "c", ctx.classText.data());
    EXPECT_EQ(std::string(ctx.classText[0], 3), "x  ");
    int warnings = 0;
    for (const Message& m : messages()) warnings += m == Message{172, 14};
    EXPECT_EQ(warnings, 1);
}

TEST_F(HostReadingTest, LevelizeReadsThroughTheDataSetService) {
    HostVarDescriptor* a = numeric("A", {3, 1, 2, 1, 3, 3});
    HostVarDescriptor* g = text("G", {"u", "v", "u", "u", "v", "u"}, 1);
    model.class_vars.push_back(entry(a));
    model.class_vars.push_back(entry(g));
    model.class_vars[0].order = kOrderFreq;
    model.class_vars[0].keep_position = 1;
    EffectEntry e;
    e.cross_vars = {0, 1};
    e.name = "A*G";
    model.effects.push_back(e);
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    EXPECT_EQ(levels(0), (std::vector<std::string>{"3", "1", "2"}));
    EXPECT_EQ(model.class_vars[0].frequencies, (std::vector<int64_t>{3, 2, 1}));
    EXPECT_EQ(levels(1), (std::vector<std::string>{"u", "v"}));
    EXPECT_EQ(model.effects[0].level_table_rows, 5);  // (3,u) (3,v) (1,u) (1,v) (2,u)
}

}  // namespace
}  // namespace ovr::levelize::testing
