// Row labels: level texts of a design column, the label limit, the smoother
// names and the keep rule of the level cells, on a small hand-made model.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/effects/model_desc.h"
#include "peltrax/results/results.h"
#include "peltrax/results/var_descriptor.h"

namespace ovr::peltrax {
namespace {

using effects::EffectEntry;
using effects::ModelDesc;
using effects::ModelVarEntry;

// Intercept, A (2 levels), B (3 character levels, one with trailing blanks), A*B.
ModelDesc small_model() {
    ModelDesc m;
    ModelVarEntry a;
    a.name = "A";
    a.numeric = true;
    a.level_texts = {"1", "2"};
    a.level_values = {1.0, 2.0};
    a.level_count = 2;
    ModelVarEntry b;
    b.name = "Brand";
    b.numeric = false;
    b.level_texts = {"red", "green   ", "blue"};
    b.level_count = 3;
    m.class_vars = {a, b};
    EffectEntry i;
    i.name = "Intercept";
    i.combination_count = 1;
    EffectEntry ea;
    ea.name = "A";
    ea.class_vars = {0};
    ea.combination_count = 2;
    ea.combination_width = 1;
    ea.combination_table = {0, 1};
    EffectEntry eb;
    eb.name = "Brand";
    eb.class_vars = {1};
    eb.combination_count = 3;
    eb.combination_width = 1;
    eb.combination_table = {0, 1, 2};
    EffectEntry ab;
    ab.name = "A*Brand";
    ab.class_vars = {0, 1};
    ab.combination_count = 6;
    ab.combination_width = 2;
    ab.combination_table = {0, 0, 0, 1, 0, 2, 1, 0, 1, 1, 1, 2};
    m.effects = {i, ea, eb, ab};
    m.column_count = 12;
    return m;
}

TEST(Labels, SubjectLabelJoinsTrimmedLevelsAndStopsAtTheLimit) {
    ModelDesc m = small_model();
    std::vector<char> buf(9 + 200 + 1, '#');  // longest effect name: "Intercept"
    struct Case {
        int effect, column;
        bool omit;
        const char* want;
    };
    const Case cases[] = {
        {0, 0, false, "Intercept"},
        {3, 4, false, "A*Brand 2 green"},  // the trailing blanks of "green   " are not copied
        {3, 5, true, "        2 blue"},    // the name's room is left blank
        {2, 1, false, "Brand green"},
    };
    for (const Case& c : cases) {
        const int32_t n = subject_label(buf.data(), m, c.effect, c.column, c.omit);
        EXPECT_EQ(std::string(buf.data(), size_t(n)), c.want);
    }
    // A level text longer than the room left is dropped with every later one,
    // and nothing is written past the limit.
    m.class_vars[1].level_texts[0] = std::string(250, 'z');
    std::fill(buf.begin(), buf.end(), '#');
    const int32_t limit = 9 + 200;
    const int32_t n = subject_label(buf.data(), m, 3, 0, false);
    EXPECT_EQ(std::string(buf.data(), size_t(n)), "A*Brand 1");
    EXPECT_EQ(buf[size_t(limit)], '#');
}

TEST(Labels, SmootherNamesNeverPassTheBuffer) {
    char buf[41];
    struct Case {
        int type;
        std::vector<const char*> names;
        const char* want;
    };
    const Case cases[] = {
        {25, {"x1", "x2"}, "RSmooth(x1, x2)"},
        {28, {"x"}, "P-Spline(x)"},
        {25, {"longitude", "latitude", "elevation_in_metres", "more"}, "RSmooth(longitude, latitude,...)"},
    };
    for (const Case& c : cases) {
        std::memset(buf, '#', sizeof buf);
        const int32_t r = smoother_effect_name(buf, 40, c.type, c.names.data(), int32_t(c.names.size()));
        EXPECT_EQ(std::string(buf, size_t(r - 1)), c.want);
        EXPECT_LE(r - 1, 40);
        EXPECT_EQ(buf[40], '#');
    }
    // One name longer than the buffer is cut, the text still closed.
    const std::string huge(80, 'v');
    const char* one[] = {huge.c_str()};
    std::memset(buf, '#', sizeof buf);
    const int32_t r = smoother_effect_name(buf, 40, 25, one, 1);
    EXPECT_EQ(r - 1, 40);
    EXPECT_EQ(buf[39], ')');
    EXPECT_EQ(buf[40], '#');
}

TEST(Labels, LevelCellsKeepOtherVariablesOnlyWhenAsked) {
    ModelDesc m = small_model();
    const int32_t w = 5;
    char name[9 + 200];
    char cells[2 * w];
    int32_t lengths[2];
    double values[2];
    const uint64_t na = 0xFFFFD20000000000ull;
    // The intercept: blank cells, zero lengths, values ._.
    fill_level_values(nullptr, name, cells, lengths, values, m, 0, 0, w, false);
    EXPECT_EQ(std::string(cells, 2 * w), std::string(2 * w, ' '));
    EXPECT_EQ(lengths[0] + lengths[1], 0);
    EXPECT_EQ(std::bit_cast<uint64_t>(values[0]), na);
    // A then Brand with keep: both cells filled.
    fill_level_values(nullptr, name, cells, lengths, values, m, 1, 1, w, false);
    fill_level_values(nullptr, name, cells, lengths, values, m, 2, 1, w, true);
    EXPECT_EQ(std::string(cells, 2 * w), "2    green");
    EXPECT_EQ(values[0], 2.0);
    EXPECT_EQ(lengths[1], 5);
    // Without keep Brand's fill clears A's cell.
    fill_level_values(nullptr, name, cells, lengths, values, m, 2, 2, w, false);
    EXPECT_EQ(std::string(cells, 2 * w), "     blue ");
    EXPECT_EQ(lengths[0], 0);
    EXPECT_EQ(std::bit_cast<uint64_t>(values[0]), na);
}

// A pool of plain heap blocks, freed with it.
struct HeapPool {
    HostPool base{&allocate, &release};
    std::vector<void*> blocks;
    ~HeapPool() {
        for (void* b : blocks) std::free(b);
    }
    static void* allocate(HostPool* p, int64_t bytes, uint32_t) {
        void* b = std::calloc(size_t(bytes), 1);
        reinterpret_cast<HeapPool*>(p)->blocks.push_back(b);
        return b;
    }
    static int32_t release(HostPool*, void*, int64_t, int32_t) { return 0; }
};

// A copied descriptor keeps the format's name without its width; a width
// that was part of the name becomes an explicit one.
TEST(CopyVarDescriptor, FormatNamesLoseTheirWidth) {
    struct Case {
        const char* format;
        bool numeric;
        const char* name;
        int16_t explicit_width;  // the twin's is 0, its format width 12
    };
    for (const Case& c : {Case{"BEST12.", true, "BEST", 12}, Case{"$CHAR.", false, "$CHAR", 0},
                          Case{"DATE9.", true, "DATE", 12}, Case{"F", true, "F", 0}}) {
        HostVarDescriptor twin{};
        twin.format_name = c.format;
        twin.format_name_length = int16_t(std::strlen(c.format));
        twin.format_name_length2 = twin.format_name_length;
        twin.format_width = 12;
        twin.length = 16;
        ModelVarEntry e;
        e.name = "v";
        e.numeric = c.numeric;
        e.var = &twin;
        HeapPool pool;
        HostVarDescriptor out{};
        copy_var_descriptor(e, &out, &pool.base);
        EXPECT_EQ(std::string(out.format_name, size_t(out.format_name_length)), c.name) << c.format;
        EXPECT_EQ(out.format_width, 12) << c.format;
        EXPECT_EQ(out.explicit_format_width, c.explicit_width) << c.format;
    }
}

}  // namespace
}  // namespace ovr::peltrax
