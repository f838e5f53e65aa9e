// Names and labels of the design columns: class-information records of the
// CLASS and constructed variables, level pieces, column names and labels, the
// labels of constructed-variable columns, and unique names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/levelize/level_context.h"

namespace ovr::levelize {

inline constexpr int32_t kNameField = 32;
inline constexpr int32_t kLabelField = 256;

struct ClassInfo;

struct ClassLevel {
    std::string cls;         // kNameField
    std::string label;       // kLabelField
    std::string codedClass;  // kNameField
    std::string codedLabel;  // kLabelField
    std::string piece;       // kNameField
    ClassInfo* owner = nullptr;
};

struct ClassInfo {
    std::string name;   // kNameField
    std::string label;  // kLabelField
    int32_t nfl = 0;
    int32_t cprefix = -1;
    int32_t lprefix = -1;
    std::string sepnv;  // empty: one blank
    std::vector<ClassLevel> levels;
};

struct ColumnNameRecord {
    std::string name;
    std::string label;
    std::vector<const ClassLevel*> levels;
    std::vector<const std::pair<std::string, std::string>*> continuous;  // name, label
    int32_t leading = 0;
    std::string sepint;  // empty: " * "
};

// The host's maximum name length, bounded by the name field.
int32_t name_limit();
// The label text of level k (0-based) under a parameterization code, or the level
// text without trailing blanks.
std::string level_label_text(int32_t code, int32_t k, const std::string& levelText);
// Applies the numeric-text rule to a name piece (unless VALIDVARNAME=ANY).
void numeric_text_rule(std::string* text, bool validAny);
bool validvarname_any();

void make_level_names(std::vector<ClassInfo>* infos, int32_t B, bool validAny);
void build_column_names(std::vector<ColumnNameRecord>* columns, int32_t B);
void build_constructed_labels(LevelContext* ctx, ConstructedVar* cv);
int32_t build_class_info(LevelContext* ctx);
// Makes the model's column names unique (A, A2, A3, ...).
void make_names_unique(ModelDesc* model);

}  // namespace ovr::levelize
