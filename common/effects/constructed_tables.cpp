#include "common/effects/constructed_tables.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/effects/constructed_info_rows.h"
#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/host/obj_invoke.h"

namespace ovr::effects {

namespace {

inline constexpr int32_t kMsgInfoGroup = 905;
inline constexpr int32_t kMsgMemberLevelsHeader = 906;
inline constexpr int32_t kMsgLevelsSecondLabel = 907;
inline constexpr int32_t kMsgCollectionLevelsHeader = 908;
inline constexpr uint16_t kPropGroupSetting = 286;
inline constexpr uint16_t kPropGroupType = 288;
inline constexpr uint16_t kPropCharWidth = 289;
inline constexpr uint16_t kPropFactoidHeaderText = 267;
inline constexpr char kLevelInfoTemplate[] = "Vell.TRONVAL.LevelInfo";
inline constexpr char kPolynomialTemplate[] = "Vell.TRONVAL.PolynomialDetails";
inline constexpr int32_t kMsgPolyHeader = 950;
inline constexpr int32_t kMsgPolyVariables = 951;
inline constexpr int32_t kMsgPolyDegree = 952;
inline constexpr int32_t kMsgPolyMaxPower = 953;
inline constexpr int32_t kMsgPolyTerms = 954;
inline constexpr int32_t kMsgPolyStandardize = 959;
inline constexpr int32_t kMsgPolyStandardizeFirst = 960;  // 960 centre, 961 scale, 962 both
inline constexpr int32_t kMsgPolySecondLabel = 963;

// Reports a failed request; the tolerated status lets the table go on.
void checked(int32_t status) {
    if (status < 0) check_host_status(HostStatus(status));
}

OutputRequestArg string_arg(uint16_t property, HostString* s) {
    return arg_pointer(property, kTagString, s);
}

OutputRequestArg text_arg(uint16_t property, const char* text) {
    return arg_counted_text(property, text, std::char_traits<char>::length(text));
}

OutputRequestArg object_out(uint16_t property) {
    return arg_pointer(property, kTagObject, nullptr);
}

HostString* text_string(const std::string& s) { return hostString(s.data(), int64_t(s.size())); }

HostString* effect_message(int32_t number, const std::string& effect) {
    return hostMessageStringF(kCatalogueConstructedTables, number, int32_t(effect.size()),
                              effect.data());
}

OutputObject* create_group(OutputObject* manager, HostString* name, int32_t setting,
                           HostString* label, bool per_effect) {
    std::vector<OutputRequestArg> args = {object_out(kPropCreatedObject),
                                          string_arg(kPropName, name),
                                          arg_int(kPropGroupSetting, setting)};
    args.back().tag = kTagOutSlot;
    args.back().value.out.word = setting;
    if (per_effect)
        args.push_back(string_arg(kPropGroupType, text_string("ConstructedEffect")));
    else
        args.push_back(string_arg(kPropLabel, label));
    checked(obj_invoke(manager, nullptr, kMethodCreateNamed, int32_t(args.size()), args.data()));
    return static_cast<OutputObject*>(args[0].value.ptr);
}

void release(OutputObject* object) {
    if (object != nullptr) checked(obj_default_request(object, kOutputRelease, 0, nullptr));
}

// The level table of a collection or multimember effect: its column count
// and the labels of its columns joined into one text.
void level_info_table(OutputObject* manager, const ConstructedVar& cv) {
    const bool members = cv.kind == kKindMultimember;
    const std::string& effect = cv.effect_name.empty() ? cv.name : cv.effect_name;
    const std::string text = level_values_text(cv.labels, ' ');
    HostString* header =
        effect_message(members ? kMsgMemberLevelsHeader : kMsgCollectionLevelsHeader, effect);
    OutputRequestArg create[] = {
        text_arg(kPropClassLibrary, "orx"),
        text_arg(kPropClassName, "data"),
        object_out(kPropCreatedObject),
        arg_int(kPropPosition, kPositionLast),
        string_arg(kPropName, text_string(members ? "MMLevelInfo" : "CollectionLevelInfo")),
        string_arg(kPropTable310,
                   hostMessageString(kCatalogueConstructedTables, kMsgLevelsSecondLabel)),
        string_arg(kPropLabel, header)};
    checked(obj_invoke(manager, nullptr, kMethodCreate, 7, create));
    auto* table = static_cast<OutputObject*>(create[2].value.ptr);
    if (table == nullptr) return;
    int32_t levels = cv.column_count;
    OutputRequestArg levels_col[] = {arg_int(kPropDataKind, kDataKindInt),
                                     string_arg(kPropName, text_string("Levels")),
                                     arg_pointer(kPropDataBuffer, kTagBuffer, &levels)};
    checked(obj_invoke(table, nullptr, kMethodDefineColumn, 3, levels_col));
    std::string values = text;
    if (!values.empty()) {
        OutputRequestArg values_col[] = {arg_int(kPropDataKind, kDataKindChar),
                                         string_arg(kPropName, text_string("Values")),
                                         arg_int(kPropCharWidth, int32_t(values.size())),
                                         arg_pointer(kPropDataBuffer, kTagBuffer, values.data())};
        checked(obj_invoke(table, nullptr, kMethodDefineColumn, 4, values_col));
    }
    OutputRequestArg wd[] = {
        string_arg(kPropAttributeName, text_string("WD")),
        arg_int(kPropAttributeValue, std::min(int32_t(text.size()), kLevelValuesWidthLimit))};
    checked(obj_invoke(table, nullptr, kMethodSetAttribute, 2, wd));
    checked(obj_invoke(table, nullptr, kMethodEndColumns, 0, nullptr));
    OutputRequestArg bind[] = {object_out(kPropTemplateObject),
                               arg_pointer(kPropTemplateObject, kTagObject, table),
                               string_arg(kPropAttributeName, text_string("Header")),
                               string_arg(kPropAttributeValue, header),
                               string_arg(kPropTemplatePath, text_string(kLevelInfoTemplate))};
    checked(obj_invoke(manager, nullptr, kMethodBindTemplate, 5, bind));
    checked(obj_invoke(table, nullptr, kMethodEmitRow, 0, nullptr));
    checked(obj_invoke(table, nullptr, kMethodClose, 0, nullptr));
    OutputRequestArg publish[] = {arg_pointer(kPropTemplateObject, kTagObject, bind[0].value.ptr)};
    checked(obj_invoke(manager, nullptr, kMethodPublish, 1, publish));
}

HostString* message(int32_t number) {
    return hostMessageString(kCatalogueConstructedTables, number);
}

void factoid_line(OutputObject* factoid, int32_t label, OutputRequestArg value) {
    OutputRequestArg line[] = {string_arg(kPropLabel, message(label)), value};
    line[1].property = kPropAttributeValue;
    checked(obj_invoke(factoid, nullptr, kMethodFactoidLine, 2, line));
}

// The degree, powers, terms and standardisation of a polynomial effect;
// monomials counts the terms of the whole statement.
void polynomial_details(OutputObject* manager, const ConstructedVar& cv, int32_t monomials) {
    const std::string& effect = cv.effect_name.empty() ? cv.name : cv.effect_name;
    HostString* header = effect_message(kMsgPolyHeader, effect);
    OutputRequestArg create[] = {text_arg(kPropClassLibrary, "orx"),
                                 text_arg(kPropClassName, "factoid"),
                                 object_out(kPropCreatedObject),
                                 string_arg(kPropTemplatePath, text_string(kPolynomialTemplate)),
                                 arg_int(kPropPosition, kPositionLast),
                                 string_arg(kPropName, text_string("PolynomialDetails")),
                                 string_arg(kPropFactoidHeaderText, header),
                                 string_arg(kPropLabel, header),
                                 string_arg(kPropTable310, message(kMsgPolySecondLabel))};
    checked(obj_invoke(manager, nullptr, kMethodCreate, 9, create));
    auto* factoid = static_cast<OutputObject*>(create[2].value.ptr);
    if (factoid == nullptr) return;
    std::vector<int32_t> inputs;
    for (const auto& m : cv.poly.monomials)
        for (int32_t v : m)
            if (std::find(inputs.begin(), inputs.end(), v) == inputs.end()) inputs.push_back(v);
    const int32_t variables =
        cv.cont_vars.empty() ? int32_t(inputs.size()) : int32_t(cv.cont_vars.size());
    factoid_line(factoid, kMsgPolyVariables, arg_int(0, variables));
    factoid_line(factoid, kMsgPolyDegree, arg_int(0, cv.poly.degree));
    if (cv.poly.max_power != cv.poly.degree)
        factoid_line(factoid, kMsgPolyMaxPower, arg_int(0, cv.poly.max_power));
    factoid_line(factoid, kMsgPolyTerms, arg_int(0, monomials));
    if (cv.poly.standardize >= 1 && cv.poly.standardize <= 3)
        factoid_line(factoid, kMsgPolyStandardize,
                     string_arg(0, message(kMsgPolyStandardizeFirst + cv.poly.standardize - 1)));
    checked(obj_invoke(factoid, nullptr, kMethodClose, 0, nullptr));
    release(factoid);
}

// The first entry of each EFFECT statement (split members follow it).
std::vector<uint8_t> first_entries(const ModelDesc& md) {
    std::vector<uint8_t> first(md.constructs.size(), md.effect_stmt_map.empty() ? 1 : 0);
    for (const auto& [start, count] : md.effect_stmt_map)
        if (start >= 0 && std::size_t(start) < first.size() && count > 0)
            first[std::size_t(start)] = 1;
    return first;
}

}  // namespace

void constructed_effect_tables(OutputObject* manager, const ModelDesc& md) {
    if (manager == nullptr) return;
    if (std::none_of(md.constructs.begin(), md.constructs.end(),
                     [](const ConstructedVar& cv) { return cv.details; }))
        return;
    OutputObject* info =
        create_group(manager, text_string("ConstructedEffectInfo"), 0,
                     hostMessageString(kCatalogueConstructedTables, kMsgInfoGroup), false);
    const std::vector<uint8_t> first = first_entries(md);
    for (std::size_t k = 0; k < md.constructs.size(); ++k) {
        const ConstructedVar& cv = md.constructs[k];
        if (!first[k] || !cv.details) continue;
        OutputObject* group =
            create_group(manager, text_string(cv.effect_name.empty() ? cv.name : cv.effect_name), 1,
                         nullptr, true);
        if (cv.kind == kKindMultimember || cv.kind == kKindCollection) {
            level_info_table(manager, cv);
        } else if (cv.kind == kKindPolynomial) {
            int32_t monomials = int32_t(cv.poly.monomials.size());
            for (const auto& [start, count] : md.effect_stmt_map)
                if (start == int32_t(k) && count > 1) monomials = count;
            polynomial_details(manager, cv, monomials);
        }
        release(group);
    }
    release(info);
}

}  // namespace ovr::effects
