// The level-table pass: one sweep over the observations finds the distinct
// formatted values of every CLASS variable (with their smallest raw value,
// frequency and first appearance) and the range of every continuous variable.
#pragma once

#include <cstdint>
#include <vector>

#include "common/levelize/fixed_key_map.h"
#include "common/levelize/level_context.h"

namespace ovr::levelize {

inline constexpr double kLargestDouble = 1.7976931348623157e308;
inline constexpr double kFreqWeightLimit = 9.223372036854776e18;

// A value whose exponent bits are all ones: every NaN, the special missing values
// and both infinities.
bool is_missing(double x);
// The FREQ weight of a FREQ value: its integer part, 0 when missing, below 1 or too large.
int64_t freq_weight(double value);
// The trimmed length of a blank-padded value (only 0x20 counts as a blank).
uint32_t trimmed(const char* text, uint32_t length);

// One level found by the pass.
struct LevelNode {
    LevelRaw raw;
    int64_t frequency = 0;
    int64_t first = 0;  // serial: levels before it; threaded: first observation number
};

// The node of a level met for the first time: its raw value (a number, or the
// raw bytes of a text), frequency and first position.
inline LevelNode new_level_node(bool numeric, double number, const char* bytes, uint32_t length,
                                int64_t frequency, int64_t first) {
    LevelNode n;
    if (numeric)
        n.raw.number = number;
    else
        n.raw.bytes.assign(bytes, length);
    n.frequency = frequency;
    n.first = first;
    return n;
}

// The distinct formatted values of one CLASS variable.
struct ClassLevelTable {
    FixedKeyMap map;
    std::vector<LevelNode> nodes;  // parallel to the map's keys
};

struct LevelTableBuilder {
    std::vector<int32_t> levelCounts;
    std::vector<ClassLevelTable> tables;
    LevelThreadState* threads = nullptr;
    std::vector<double> minimum;
    std::vector<double> maximum;
    std::vector<int32_t> numericIndex;
    std::vector<int32_t> characterIndex;
    std::vector<int32_t> slotOf;  // per CLASS variable: its numeric or character slot
    std::vector<int32_t> useVariable;
    std::vector<double> continuousValues;
    std::vector<char*> formattedValues;
    std::vector<std::vector<char>> formattedBuffers;
    std::vector<double> numericValues;
    std::vector<CharValueItem> characterValues;
    std::vector<std::vector<char>> characterBuffers;
    LevelContext* owner = nullptr;
    uint8_t wantFormatted = 1;
};

// Sets the formatted lengths, offsets and default reference settings of the
// model's CLASS variables and makes the builder's arrays.
void new_level_table_builder(LevelTableBuilder* builder, ModelDesc* model, LevelContext* ctx);
// The pass over the data: threaded when the builder's thread state has workers.
void build_level_tables(LevelTableBuilder* builder, ModelDesc* model);
// Reads the current observation's values into the builder through the context.
int32_t read_builder_values(LevelTableBuilder* builder, ModelDesc* model);
// Applies the observation rule to the builder's current values; false skips the
// observation. offer[i] says whether CLASS variable i is added.
bool observation_rule(const LevelTableBuilder* builder, const ModelDesc* model,
                      std::vector<uint8_t>* offer);
// Adds one formatted value with its raw value and weight to a variable's table.
void add_level_value(ClassLevelTable* table, const ModelVarEntry& entry, const char* key,
                     double number, const char* bytes, uint32_t length, int64_t weight,
                     int64_t first, int32_t* levelCount);
// Level index of a formatted value (left-justified in place unless no-justify), or -1.
int32_t find_level_index(const ModelVarEntry& entry, char* text);
// The natural formatted width of a variable: its format's width, else its default width.
int32_t natural_width(const HostVarDescriptor* var);

}  // namespace ovr::levelize
