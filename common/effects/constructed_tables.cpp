#include "common/effects/constructed_tables.h"

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "common/effects/constructed_info_rows.h"
#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/host/obj_invoke.h"
#include "common/numeric/numeric_status.h"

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
inline constexpr int32_t kMsgPolyMethod = 955;
inline constexpr int32_t kMsgPolyMethodFirst = 956;  // 956 moments, 957 weighted, 958 range
inline constexpr int32_t kMsgScalingHeader = 940;
inline constexpr int32_t kMsgScalingSecondLabel = 941;
inline constexpr char kScalingTemplate[] = "Vell.TRONVAL.PolynomialScaling";
inline constexpr int32_t kMsgLagLevelsHeader = 970;
inline constexpr int32_t kMsgLagDesignSecondLabel = 971;
inline constexpr int32_t kMsgLagDesignHeader = 972;
inline constexpr int32_t kMsgLagHeader = 980;
inline constexpr int32_t kMsgLagSecondLabel = 981;
inline constexpr int32_t kMsgLagCount = 982;
inline constexpr int32_t kMsgLagPeriod = 983;
inline constexpr int32_t kMsgLagVariable = 984;
inline constexpr int32_t kMsgLagRole = 985;
inline constexpr int32_t kMsgLagWithin = 986;
inline constexpr int32_t kMsgLagWithinNumbered = 987;
inline constexpr char kLagInfoTemplate[] = "Vell.TRONVAL.LagInfo";
inline constexpr char kLagLevelsTemplate[] = "Vell.TRONVAL.LagDesignLevels";
inline constexpr char kLagDesignTemplate[] = "Vell.TRONVAL.LagDesign";
inline constexpr int32_t kMsgKnotsHeader = 900;
inline constexpr int32_t kMsgBasisHeader = 901;
inline constexpr int32_t kMsgBasisVariableHeader = 902;
inline constexpr int32_t kMsgKnotsSecondLabel = 903;
inline constexpr int32_t kMsgBasisGroup = 904;
inline constexpr char kSplineKnotsTemplate[] = "Vell.TRONVAL.SplineKnots";
inline constexpr char kBSplineTemplate[] = "Vell.TRONVAL.BSplineDetails";
inline constexpr char kPowerTemplate[] = "Vell.TRONVAL.TPFSplineDetails";
inline constexpr uint8_t kKnotMultiscaleMethod = 2;
inline constexpr int32_t kBasisBSplineKind = 1;
inline constexpr int32_t kDataKindOneChar = 1;
inline constexpr int32_t kDataKindHostString = 66;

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

OutputObject* create_data_table(OutputObject* manager, const char* name, HostString* second,
                                HostString* header) {
    OutputRequestArg create[] = {text_arg(kPropClassLibrary, "orx"),
                                 text_arg(kPropClassName, "data"),
                                 object_out(kPropCreatedObject),
                                 arg_int(kPropPosition, kPositionLast),
                                 string_arg(kPropName, text_string(name)),
                                 string_arg(kPropTable310, second),
                                 string_arg(kPropLabel, header)};
    checked(obj_invoke(manager, nullptr, kMethodCreate, 7, create));
    return static_cast<OutputObject*>(create[2].value.ptr);
}

void define_column(OutputObject* table, const char* name, int32_t kind, void* buffer,
                   int32_t width = 0) {
    std::vector<OutputRequestArg> args = {arg_int(kPropDataKind, kind),
                                          string_arg(kPropName, text_string(name))};
    if (kind == kDataKindChar) args.push_back(arg_int(kPropCharWidth, width));
    args.push_back(arg_pointer(kPropDataBuffer, kTagBuffer, buffer));
    checked(obj_invoke(table, nullptr, kMethodDefineColumn, int32_t(args.size()), args.data()));
}

// A column named and formatted after a data-set variable.
void define_variable_column(OutputObject* table, const HostVarDescriptor* var, const char* name,
                            double* buffer) {
    if (var == nullptr) return define_column(table, name != nullptr ? name : "Variable", kDataKindDouble, buffer);
    std::vector<OutputRequestArg> args = {arg_pointer(kPropFormatDescriptor, kTagFormat, var)};
    if (name != nullptr) {
        args.insert(args.begin(), arg_int(kPropDataKind, kDataKindDouble));
        args.push_back(string_arg(kPropName, text_string(name)));
        args.push_back(string_arg(kPropLabel, text_string(name)));
    } else {
        args.push_back(string_arg(kPropTemplatePath, text_string("Variable")));
    }
    args.push_back(arg_pointer(kPropDataBuffer, kTagBuffer, buffer));
    checked(obj_invoke(table, nullptr, kMethodDefineColumn, int32_t(args.size()), args.data()));
}

// Ends the columns and binds the stored template; the published-output handle.
void* bind_table(OutputObject* manager, OutputObject* table, HostString* header,
                 const char* path) {
    checked(obj_invoke(table, nullptr, kMethodEndColumns, 0, nullptr));
    OutputRequestArg bind[] = {object_out(kPropTemplateObject),
                               arg_pointer(kPropTemplateObject, kTagObject, table),
                               string_arg(kPropAttributeName, text_string("Header")),
                               string_arg(kPropAttributeValue, header),
                               string_arg(kPropTemplatePath, text_string(path))};
    checked(obj_invoke(manager, nullptr, kMethodBindTemplate, 5, bind));
    return bind[0].value.ptr;
}

void emit_row(OutputObject* table) {
    checked(obj_invoke(table, nullptr, kMethodEmitRow, 0, nullptr));
}

void close_and_publish(OutputObject* manager, OutputObject* table, void* published) {
    checked(obj_invoke(table, nullptr, kMethodClose, 0, nullptr));
    OutputRequestArg publish[] = {arg_pointer(kPropTemplateObject, kTagObject, published)};
    checked(obj_invoke(manager, nullptr, kMethodPublish, 1, publish));
}

// The level table of a collection or multimember effect: its column count
// and the labels of its columns joined into one text.
void level_info_table(OutputObject* manager, const ConstructedVar& cv) {
    const bool members = cv.kind == kKindMultimember;
    const std::string& effect = cv.effect_name.empty() ? cv.name : cv.effect_name;
    const std::string text = level_values_text(cv.labels, cv.delimiter != 0 ? cv.delimiter : ' ');
    HostString* header =
        effect_message(members ? kMsgMemberLevelsHeader : kMsgCollectionLevelsHeader, effect);
    OutputObject* table = create_data_table(
        manager, members ? "MMLevelInfo" : "CollectionLevelInfo",
        hostMessageString(kCatalogueConstructedTables, kMsgLevelsSecondLabel), header);
    if (table == nullptr) return;
    int32_t levels = cv.column_count;
    define_column(table, "Levels", kDataKindInt, &levels);
    std::string values = text;
    if (!values.empty())
        define_column(table, "Values", kDataKindChar, values.data(), int32_t(values.size()));
    OutputRequestArg wd[] = {
        string_arg(kPropAttributeName, text_string("WD")),
        arg_int(kPropAttributeValue, std::min(int32_t(text.size()), kLevelValuesWidthLimit))};
    checked(obj_invoke(table, nullptr, kMethodSetAttribute, 2, wd));
    void* published = bind_table(manager, table, header, kLevelInfoTemplate);
    emit_row(table);
    close_and_publish(manager, table, published);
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
    if (cv.poly.standardize >= 1 && cv.poly.standardize <= 3) {
        if (cv.poly.standardize_method >= 1 && cv.poly.standardize_method <= 3)
            factoid_line(factoid, kMsgPolyMethod,
                         string_arg(0, message(kMsgPolyMethodFirst + cv.poly.standardize_method - 1)));
        factoid_line(factoid, kMsgPolyStandardize,
                     string_arg(0, message(kMsgPolyStandardizeFirst + cv.poly.standardize - 1)));
    }
    checked(obj_invoke(factoid, nullptr, kMethodClose, 0, nullptr));
    release(factoid);
}

std::string variable_name(const ModelDesc& md, int32_t v);

// The range, the moment sums and the centre and scale of each variable of a
// standardized polynomial.
void polynomial_scaling_table(OutputObject* manager, const ModelDesc& md, const ConstructedVar& cv) {
    const PolyOpts& o = cv.poly;
    if (o.standardize == 0) return;
    for (int32_t v : cv.cont_vars)
        if (v < 0 || std::size_t(v) >= md.cont_vars.size()) return;
    const std::string& effect = cv.effect_name.empty() ? cv.name : cv.effect_name;
    const PolynomialStats* stats = o.standardize_method == 1   ? md.standardize_moments
                                   : o.standardize_method == 2 ? md.standardize_wmoments
                                                               : nullptr;
    const bool centres = (o.standardize & 1) != 0, scales = (o.standardize & 2) != 0;
    HostString* header = effect_message(kMsgScalingHeader, effect);
    OutputObject* table = create_data_table(manager, "PolynomialScaling", message(kMsgScalingSecondLabel), header);
    if (table == nullptr) return;
    std::size_t width = 1;
    for (int32_t v : cv.cont_vars) width = std::max(width, variable_name(md, v).size());
    std::string name(width, ' ');
    double minimum = 0, maximum = 0, n = 0, freqs = 0, weights = 0, sum = 0, squares = 0, centre = 0,
           scale = 0;
    define_column(table, "Variable", kDataKindChar, name.data(), int32_t(width));
    define_column(table, "Minimum", kDataKindDouble, &minimum);
    define_column(table, "Maximum", kDataKindDouble, &maximum);
    if (stats != nullptr) {
        define_column(table, "nObs", kDataKindDouble, &n);
        define_column(table, "SumFreqs", kDataKindDouble, &freqs);
        if (o.standardize_method == 2) define_column(table, "SumWeights", kDataKindDouble, &weights);
        if (centres) define_column(table, "Sum", kDataKindDouble, &sum);
        if (scales) define_column(table, "SumSq", kDataKindDouble, &squares);
    }
    if (centres) define_column(table, "Center", kDataKindDouble, &centre);
    if (scales) define_column(table, "Scale", kDataKindDouble, &scale);
    void* published = bind_table(manager, table, header, kScalingTemplate);
    for (std::size_t j = 0; j < cv.cont_vars.size(); ++j) {
        const int32_t v = cv.cont_vars[j];
        const ModelVarEntry& e = md.cont_vars[std::size_t(v)];
        name.assign(width, ' ');
        const std::string text = variable_name(md, v);
        name.replace(0, text.size(), text);
        minimum = e.centre - e.half_range;
        maximum = e.centre + e.half_range;
        if (stats != nullptr) {
            n = stats->observation_count;
            freqs = stats->frequency_total;
            weights = stats->weight_total;
            const auto at = std::find(stats->variables.begin(), stats->variables.end(), v);
            const std::size_t k = std::size_t(at - stats->variables.begin());
            const double s1 = at != stats->variables.end() ? stats->sums[k] : 0.0;
            const double s2 = at != stats->variables.end() ? stats->squares[k] : 0.0;
            const double W = stats->weight_total, c = e.centre;
            sum = W * c + s1;
            squares = c * (2 * s1 + W * c) + s2;
        }
        centre = j < o.centres.size() ? o.centres[j] : 0.0;
        scale = j < o.scales.size() ? o.scales[j] : 1.0;
        emit_row(table);
    }
    close_and_publish(manager, table, published);
}

// The knots of a spline statement, scale by scale and variable by variable:
// a whole entry holds every variable's knots itself; a statement split into
// members keeps them in the first member of each variable and scale.
struct SplineLayout {
    std::vector<int32_t> vars;  // continuous-table indices
    std::vector<int32_t> scales;
    std::vector<std::vector<const std::vector<double>*>> knots;  // [scale][variable]
};

SplineLayout spline_layout(const ModelDesc& md, std::size_t first, int32_t count) {
    const ConstructedVar& cv = md.constructs[first];
    const bool multiscale = cv.spline.knot_method == kKnotMultiscaleMethod;
    SplineLayout out;
    auto scale_of = [&](const ConstructedVar& e) {
        if (!multiscale) return 0;
        return e.spline.scale.empty() ? e.spline.start_scale : e.spline.scale[0];
    };
    if (!cv.is_member) {
        out.vars = cv.cont_vars;
        out.scales = {scale_of(cv)};
        out.knots.emplace_back();
        for (const auto& k : cv.spline.var_knots) out.knots[0].push_back(&k);
        return out;
    }
    static const std::vector<double> none;
    const std::size_t end = std::min(md.constructs.size(), first + std::size_t(std::max(count, 1)));
    for (std::size_t j = first; j < end; ++j) {
        const ConstructedVar& m = md.constructs[j];
        if (m.not_first_member || m.cont_vars.empty() || m.spline.var_knots.empty()) continue;
        auto v = std::find(out.vars.begin(), out.vars.end(), m.cont_vars[0]);
        if (v == out.vars.end()) v = out.vars.insert(out.vars.end(), m.cont_vars[0]);
        auto s = std::find(out.scales.begin(), out.scales.end(), scale_of(m));
        if (s == out.scales.end()) s = out.scales.insert(out.scales.end(), scale_of(m));
        const std::size_t si = std::size_t(s - out.scales.begin());
        if (out.knots.size() <= si) out.knots.resize(si + 1);
        auto& row = out.knots[si];
        const std::size_t vi = std::size_t(v - out.vars.begin());
        if (row.size() <= vi) row.resize(vi + 1, &none);
        row[vi] = &m.spline.var_knots[0];
    }
    for (auto& row : out.knots) row.resize(out.vars.size(), &none);
    return out;
}

const std::vector<double>& knots_of(const SplineLayout& l, std::size_t scale, std::size_t var) {
    return *l.knots[scale][var];
}

std::string variable_name(const ModelDesc& md, int32_t v) {
    const HostVarDescriptor* d = md.cont_vars[std::size_t(v)].var;
    if (d != nullptr && d->name != nullptr) return std::string(d->name, std::size_t(d->name_length));
    return md.cont_vars[std::size_t(v)].name;
}

// The knots of every variable, scale by scale, with the boundary knots of a
// B-spline marked.
void spline_knots_table(OutputObject* manager, const ModelDesc& md, const ConstructedVar& cv,
                        const SplineLayout& layout, const std::string& effect) {
    const SplineOpts& o = cv.spline;
    const bool multiscale = o.knot_method == kKnotMultiscaleMethod;
    const bool bspline = o.basis == kBasisBSplineKind;
    HostString* header = effect_message(kMsgKnotsHeader, effect);
    OutputObject* table = create_data_table(manager, "SplineKnots", message(kMsgKnotsSecondLabel), header);
    if (table == nullptr) return;
    int32_t number = 0, scale = 0, scale_number = 0, boundary = 0;
    char control = ' ';
    std::vector<double> slots(layout.vars.size(), 0.0);
    define_column(table, "KnotNumber", kDataKindInt, &number);
    if (multiscale) {
        define_column(table, "Scale", kDataKindInt, &scale);
        define_column(table, "ScaleKnotNumber", kDataKindInt, &scale_number);
    }
    if (bspline) define_column(table, "Boundary", kDataKindInt, &boundary);
    for (std::size_t l = 0; l < layout.vars.size(); ++l)
        define_variable_column(table, md.cont_vars[std::size_t(layout.vars[l])].var, nullptr, &slots[l]);
    define_column(table, "Control", kDataKindOneChar, &control);
    void* published = bind_table(manager, table, header, kSplineKnotsTemplate);
    for (std::size_t s = 0; s < layout.scales.size(); ++s) {
        const int32_t K = int32_t(knots_of(layout, s, 0).size());
        for (int32_t k = 0; k < K; ++k) {
            ++number;
            scale = layout.scales[s];
            scale_number = k + 1;
            for (std::size_t l = 0; l < slots.size(); ++l) {
                const std::vector<double>& x = knots_of(layout, s, l);
                slots[l] = std::size_t(k) < x.size() ? x[std::size_t(k)] : missing_value();
            }
            boundary = knot_is_boundary(k, K, o.degree);
            control = s > 0 && k == 0 ? '-' : ' ';
            emit_row(table);
        }
    }
    close_and_publish(manager, table, published);
}

// The columns of one variable's B-spline basis and the knots supporting each.
void bspline_details_table(OutputObject* manager, const ModelDesc& md, const ConstructedVar& cv,
                           const SplineLayout& layout, std::size_t v, HostString* header,
                           HostString* name) {
    const SplineOpts& o = cv.spline;
    const bool multiscale = o.knot_method == kKnotMultiscaleMethod;
    const ModelVarEntry& var = md.cont_vars[std::size_t(layout.vars[v])];
    OutputObject* table = create_data_table(manager, "BSplineDetails", name, header);
    if (table == nullptr) return;
    HostString* variable = name;
    int32_t column = 0, scale = 0, scale_column = 0, start = 0, end = 0;
    double left = 0, right = 0;
    char control = ' ';
    const int32_t last_K = int32_t(knots_of(layout, layout.scales.size() - 1, v).size());
    const int32_t width = std::max(1, supporting_knots_width(last_K, o.degree));
    std::string supporting(std::size_t(width), ' ');
    define_column(table, "Variable", kDataKindHostString, &variable);
    define_column(table, "Column", kDataKindInt, &column);
    if (multiscale) {
        define_column(table, "Scale", kDataKindInt, &scale);
        define_column(table, "ScaleColumn", kDataKindInt, &scale_column);
    }
    define_variable_column(table, var.var, "Left", &left);
    define_variable_column(table, var.var, "Right", &right);
    define_column(table, "SupportingKnots", kDataKindChar, supporting.data(), width);
    define_column(table, "StartKnot", kDataKindInt, &start);
    define_column(table, "endKnot", kDataKindInt, &end);
    define_column(table, "Control", kDataKindOneChar, &control);
    void* published = bind_table(manager, table, header, kBSplineTemplate);
    const double lo = var.centre - var.half_range;
    for (std::size_t s = 0; s < layout.scales.size(); ++s) {
        const std::vector<BSplineColumnRow> rows =
            bspline_column_rows(knots_of(layout, s, v), o.degree, lo, width);
        for (std::size_t m = 0; m < rows.size(); ++m) {
            ++column;
            scale = layout.scales[s];
            scale_column = int32_t(m) + 1;
            left = rows[m].left;
            right = rows[m].right;
            start = rows[m].start_knot;
            end = rows[m].end_knot;
            supporting.assign(std::size_t(width), ' ');
            supporting.replace(0, std::min(supporting.size(), rows[m].supporting.size()),
                               rows[m].supporting, 0, std::size_t(width));
            control = s > 0 && m == 0 ? '-' : ' ';
            emit_row(table);
        }
    }
    close_and_publish(manager, table, published);
}

// The columns of one variable's truncated power basis: the power of each
// and the knot it breaks at.
void power_details_table(OutputObject* manager, const ModelDesc& md, const ConstructedVar& cv,
                         const SplineLayout& layout, std::size_t v, HostString* header,
                         HostString* name) {
    const SplineOpts& o = cv.spline;
    const ModelVarEntry& var = md.cont_vars[std::size_t(layout.vars[v])];
    OutputObject* table = create_data_table(manager, "TPFSplineDetails", name, header);
    if (table == nullptr) return;
    HostString* variable = name;
    int32_t column = 0, power = 0;
    double knot = 0;
    define_column(table, "Variable", kDataKindHostString, &variable);
    define_column(table, "Column", kDataKindInt, &column);
    define_column(table, "Power", kDataKindInt, &power);
    define_variable_column(table, var.var, "BreakKnot", &knot);
    void* published = bind_table(manager, table, header, kPowerTemplate);
    const double missing = std::bit_cast<double>(numeric::kMissingUnderscoreBits);
    for (const PowerColumnRow& r :
         power_column_rows(knots_of(layout, 0, v), o.degree, o.power_terms, o.natural != 0, missing)) {
        column = r.column;
        power = r.power;
        knot = r.break_knot;
        emit_row(table);
    }
    close_and_publish(manager, table, published);
}

// A spline's knots and, in the group "BasisDetails", one table per variable
// of its basis columns.
void spline_details(OutputObject* manager, const ModelDesc& md, std::size_t first, int32_t count) {
    const ConstructedVar& cv = md.constructs[first];
    const std::string& effect = cv.effect_name.empty() ? cv.name : cv.effect_name;
    const SplineLayout layout = spline_layout(md, first, count);
    if (layout.vars.empty() || layout.scales.empty()) return;
    spline_knots_table(manager, md, cv, layout, effect);
    OutputObject* basis = create_group(manager, text_string("BasisDetails"), 0,
                                       message(kMsgBasisGroup), false);
    for (std::size_t v = 0; v < layout.vars.size(); ++v) {
        const std::string name = variable_name(md, layout.vars[v]);
        HostString* header =
            layout.vars.size() == 1
                ? effect_message(kMsgBasisHeader, effect)
                : hostMessageStringF(kCatalogueConstructedTables, kMsgBasisVariableHeader,
                                     int32_t(name.size()), name.data(), int32_t(effect.size()),
                                     effect.data());
        HostString* label = text_string(name);
        if (cv.spline.basis == kBasisBSplineKind)
            bspline_details_table(manager, md, cv, layout, v, header, label);
        else
            power_details_table(manager, md, cv, layout, v, header, label);
    }
    release(basis);
}

HostString* class_name(const ModelDesc& md, int32_t j) { return text_string(md.class_vars[std::size_t(j)].name); }

OutputObject* create_factoid(OutputObject* manager, const char* name, const char* path, HostString* header,
                             HostString* second) {
    OutputRequestArg create[] = {text_arg(kPropClassLibrary, "orx"),
                                 text_arg(kPropClassName, "factoid"),
                                 object_out(kPropCreatedObject),
                                 string_arg(kPropTemplatePath, text_string(path)),
                                 arg_int(kPropPosition, kPositionLast),
                                 string_arg(kPropName, text_string(name)),
                                 string_arg(kPropFactoidHeaderText, header),
                                 string_arg(kPropLabel, header),
                                 string_arg(kPropTable310, second)};
    checked(obj_invoke(manager, nullptr, kMethodCreate, 9, create));
    return static_cast<OutputObject*>(create[2].value.ptr);
}

// The number of lags and the variables of a LAG effect.
void lag_info(OutputObject* manager, const ModelDesc& md, const ConstructedVar& cv, const std::string& effect) {
    const LagOpts& o = cv.lag;
    OutputObject* factoid =
        create_factoid(manager, "LagInfo", kLagInfoTemplate, effect_message(kMsgLagHeader, effect), message(kMsgLagSecondLabel));
    if (factoid == nullptr) return;
    factoid_line(factoid, kMsgLagCount, arg_int(0, o.nlag));
    factoid_line(factoid, kMsgLagPeriod, string_arg(0, class_name(md, o.period_var)));
    factoid_line(factoid, kMsgLagVariable, string_arg(0, class_name(md, o.lag_var)));
    if (o.design_role_var >= 0) factoid_line(factoid, kMsgLagRole, string_arg(0, text_string(variable_name(md, o.design_role_var))));
    if (o.within_vars.size() == 1) {
        factoid_line(factoid, kMsgLagWithin, string_arg(0, class_name(md, o.within_vars[0])));
    } else {
        for (std::size_t i = 0; i < o.within_vars.size(); ++i) {
            OutputRequestArg line[] = {
                string_arg(kPropLabel, hostMessageStringF(kCatalogueConstructedTables, kMsgLagWithinNumbered, int32_t(i + 1))),
                string_arg(kPropAttributeValue, class_name(md, o.within_vars[i]))};
            checked(obj_invoke(factoid, nullptr, kMethodFactoidLine, 2, line));
        }
    }
    checked(obj_invoke(factoid, nullptr, kMethodClose, 0, nullptr));
    release(factoid);
}

// One cell of a lag design: a number, or a text of the given width.
struct LagCell {
    bool numeric = true;
    double number = 0;
    std::string text;
};

void define_cell(OutputObject* table, const std::string& name, LagCell& cell, int32_t width) {
    if (cell.numeric)
        define_column(table, name.c_str(), kDataKindDouble, &cell.number);
    else {
        cell.text.assign(std::size_t(std::max(width, 1)), ' ');
        define_column(table, name.c_str(), kDataKindChar, cell.text.data(), std::max(width, 1));
    }
}

// A level of a CLASS variable in a cell: its value, or its text; level -1 none.
void set_level(const ModelVarEntry& e, LagCell& cell, int32_t level) {
    if (cell.numeric) {
        cell.number = level >= 0 && std::size_t(level) < e.level_values.size() ? e.level_values[std::size_t(level)]
                                                                               : missing_value();
        return;
    }
    std::fill(cell.text.begin(), cell.text.end(), ' ');
    if (level >= 0 && std::size_t(level) < e.level_texts.size())
        cell.text.replace(0, std::min(cell.text.size(), e.level_texts[std::size_t(level)].size()),
                          e.level_texts[std::size_t(level)], 0, cell.text.size());
}

// The subjects by periods of a LAG effect: with levels, the level numbers
// (from 1) of the subjects and of the lagged variable; otherwise their values.
void lag_design_table(OutputObject* manager, const ModelDesc& md, const ConstructedVar& cv, const std::string& effect) {
    const LagOpts& o = cv.lag;
    const bool levels = o.show_levels != 0;
    const ModelVarEntry& lagged = md.class_vars[std::size_t(o.lag_var)];
    const ModelVarEntry& period = md.class_vars[std::size_t(o.period_var)];
    const LagTable& main = o.override_table != nullptr ? *o.override_table : o.default_table;
    const LagTable* alt = o.override_table == nullptr ? o.role_table.get() : nullptr;
    const bool single = alt == nullptr;
    const std::string lag_name = lagged.name;
    HostString* header = hostMessageStringF(kCatalogueConstructedTables, levels ? kMsgLagLevelsHeader : kMsgLagDesignHeader,
                                            int32_t(lag_name.size()), lag_name.data(), int32_t(effect.size()), effect.data());
    HostString* second = levels || !single ? message(kMsgLagDesignSecondLabel) : text_string(effect);
    OutputObject* table = create_data_table(manager, levels ? "LagDesignLevels" : "LagDesign", second, header);
    if (table == nullptr) return;
    std::string member = cv.name;
    char control = ' ';
    int32_t role = 1;
    if (single)
        define_column(table, "ConstructedEffect", kDataKindChar, member.data(), int32_t(std::max<std::size_t>(member.size(), 1)));
    else {
        define_column(table, "Control", kDataKindOneChar, &control);
        define_column(table, "Role", kDataKindInt, &role);
    }
    std::vector<LagCell> within(o.within_vars.size());
    for (std::size_t i = 0; i < within.size(); ++i) {
        const ModelVarEntry& e = md.class_vars[std::size_t(o.within_vars[i])];
        within[i].numeric = levels || e.numeric;
        define_cell(table, e.name, within[i], e.level_width);
    }
    const int32_t P = std::max(o.period_levels, period.level_count);
    std::vector<LagCell> periods(std::size_t(std::max(P, 0)));
    for (int32_t p = 0; p < P; ++p) {
        periods[std::size_t(p)].numeric = levels || lagged.numeric;
        define_cell(table, "Period" + std::to_string(p + 1), periods[std::size_t(p)], lagged.level_width);
    }
    void* published = bind_table(manager, table, header, levels ? kLagLevelsTemplate : kLagDesignTemplate);
    const auto rows = [&](const LagTable& t, const std::vector<int32_t>& entries, int32_t row_role) {
        const int32_t n = t.has_tree ? int32_t(t.subject_keys.size()) : t.subject_count;
        for (int32_t s = 0; s < n; ++s) {
            role = row_role;
            control = !single && row_role == 0 && s == 0 ? '-' : ' ';
            for (std::size_t i = 0; i < within.size(); ++i) {
                int32_t level = -1;
                if (t.has_tree && i < t.subject_keys[std::size_t(s)].size())
                    level = t.subject_keys[std::size_t(s)][i];
                else if (!t.has_tree && i == 0)
                    level = s;
                if (levels)
                    within[i].number = level >= 0 ? double(level + 1) : missing_value();
                else
                    set_level(md.class_vars[std::size_t(o.within_vars[i])], within[i], level);
            }
            for (int32_t p = 0; p < P; ++p) {
                const std::size_t at = std::size_t(s) * std::size_t(P) + std::size_t(p);
                const int32_t cell = at < entries.size() ? entries[at] : 0;
                if (levels)
                    periods[std::size_t(p)].number = cell > 0 ? double(cell) : missing_value();
                else
                    set_level(lagged, periods[std::size_t(p)], cell - 1);
            }
            emit_row(table);
        }
    };
    rows(main, o.override_table != nullptr ? o.default_table.entries : main.entries, 1);
    if (alt != nullptr) rows(*alt, alt->entries, 0);
    close_and_publish(manager, table, published);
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
        } else if (cv.kind == kKindSpline) {
            int32_t count = cv.group_size;
            for (const auto& [start, n] : md.effect_stmt_map)
                if (start == int32_t(k)) count = n;
            spline_details(manager, md, k, count);
        } else if (cv.kind == kKindPolynomial) {
            int32_t monomials = int32_t(cv.poly.monomials.size());
            for (const auto& [start, count] : md.effect_stmt_map)
                if (start == int32_t(k) && count > 1) monomials = count;
            polynomial_details(manager, cv, monomials);
            polynomial_scaling_table(manager, md, cv);
        } else if (cv.kind == kKindLag) {
            const std::string& effect = cv.effect_name.empty() ? cv.name : cv.effect_name;
            lag_info(manager, md, cv, effect);
            lag_design_table(manager, md, cv, effect);
        }
        release(group);
    }
    release(info);
}

}  // namespace ovr::effects
