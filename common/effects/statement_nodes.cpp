/*
 * Turns the statement nodes the host parser builds into EffectStatement records and a filled
 * ModelDesc. During the compile, statement_callback passes the statement word to begin_statement,
 * which selects the parse state the following actions work on, while before_action selects the
 * effect list they record into. Afterwards build_model reads the EFFECT statements, fills the
 * variable tables, turns new-name codes into table indices and builds the effect entries from the
 * MODEL statement's chain of terms. The order is install, compile, remove, build_model. The
 * session owns the states and lists, so it must live through all four steps.
 */
#include "common/effects/statement_nodes.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/effects/effect_list_build.h"
#include "common/effects/effect_names.h"
#include "common/host/abi/records_data.h"
#include "common/host/abi/service_stubs.h"

namespace ovr::effects {

namespace {

namespace en = effect_node;

// The option slot of the procedure statement, the first node of the list, that refresh reads the
// CLASS variable codes from.
inline constexpr int32_t kProcClassSlot = 2;
// The lowest status build_model returns when the host's own parse failed, and the status for an
// unknown name in an EFFECT statement.
inline constexpr int32_t kStatusRefused = 2000;
// The trailing blank belongs to the keyword as the nodes store it. It counts in the length below,
// so a longer word that merely begins with EFFECT does not match.
inline constexpr char kEffectKeyword[] = "EFFECT ";
inline constexpr std::size_t kEffectKeywordLength = 7;

// The i-th name of a chained name list (blocks linked at 8, names as a length
// byte and the characters).
bool chained_name(const abi::NameListBlock* list, int32_t n, std::string& name) {
    // last_index counts over the whole chain, so first tracks the number of each block's first
    // name. If the first block ends at 4, name 6 lies in the next block: first becomes 5 and one
    // name is skipped there.
    int32_t first = 0;
    for (const abi::NameListBlock* b = list; b != nullptr; b = b->next) {
        if (n <= b->last_index) {
            const uint8_t* p = b->names;
            // Names vary in length, so the n-th is reached only by hopping over each length byte
            // and the characters it counts. Callers keep n at 0 or above.
            for (int32_t k = first; k < n; ++k) p += 1 + *p;
            name.assign(reinterpret_cast<const char*>(p + 1), *p);
            return true;
        }
        first = b->last_index + 1;
    }
    // Past the end of the chain, or with a null list, name is left as the caller passed it.
    return false;
}

// The slot readers below go through this test, so a node without slots, an index past slot_count
// and a slot not marked present all look the same to them: the option was not given.
const abi::OptionSlot* given(const abi::StatementNode& n, int k) {
    if (n.options == nullptr || k < 0 || k >= n.slot_count || n.options[k].present == 0)
        return nullptr;
    return &n.options[k];
}

double number(const abi::StatementNode& n, int k, double fallback) {
    const abi::OptionSlot* s = given(n, k);
    return s != nullptr ? s->value.number : fallback;
}

// Numeric options are held as doubles, so an integer is read through one and any fraction is cut
// off. Every int32_t fits a double exactly, so the fallback comes back unchanged.
int32_t integer(const abi::StatementNode& n, int k, int32_t fallback) {
    return int32_t(number(n, k, fallback));
}

// Variable codes of a list option, in the numbering that DataSetVariables::name_of decodes. A list
// of another element type reads as empty, as an absent one does, which keeps the cast below on
// 4-byte elements; a negative count also gives an empty list.
std::vector<int32_t> codes(const abi::StatementNode& n, int k) {
    const abi::OptionSlot* s = given(n, k);
    if (s == nullptr || s->elem_type != abi::kListElem4Byte || s->list == nullptr) return {};
    const auto* p = static_cast<const int32_t*>(s->list);
    return std::vector<int32_t>(p, p + std::max(0, s->value.count));
}

// The counterpart of codes for lists of doubles, with the same empty result for an absent option,
// another element type or a count below 1.
std::vector<double> numbers(const abi::StatementNode& n, int k) {
    const abi::OptionSlot* s = given(n, k);
    if (s == nullptr || s->elem_type != abi::kListElemDouble || s->list == nullptr) return {};
    const auto* p = static_cast<const double*>(s->list);
    return std::vector<double>(p, p + std::max(0, s->value.count));
}

// A quoted option value: its count includes the terminating character.
std::string text(const abi::StatementNode& n, int k) {
    const abi::OptionSlot* s = given(n, k);
    if (s == nullptr || s->type != 0 || s->list == nullptr) return {};
    const auto* p = static_cast<const char*>(s->list);
    // The count covers the terminator, so a quoted underscore arrives with count 4 and yields
    // three characters. The resize then cuts at the first null character, in case the value ends
    // earlier than its count says.
    std::string t(p, std::size_t(std::max(0, s->value.count - 1)));
    t.resize(std::strlen(t.c_str()));
    // Quotes come off only as a matching pair around at least two characters, so a lone quote mark
    // stays as text.
    if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front())
        t = t.substr(1, t.size() - 2);
    return t;
}

// The first name of a name-list option, or an empty string when the option is absent or of another
// type. refresh relies on the empty result to spot an EFFECT statement without a name.
std::string first_name(const abi::StatementNode& n, int k) {
    const abi::OptionSlot* s = given(n, k);
    std::string name;
    if (s == nullptr || s->type != abi::kListTexts) return name;
    chained_name(static_cast<const abi::NameListBlock*>(s->list), 0, name);
    return name;
}

}  // namespace

std::string list_text(const abi::StatementNode& n, int k, int32_t index) {
    const abi::OptionSlot* s = given(n, k);
    std::string t;
    if (s == nullptr || s->type != abi::kListTexts || index < 0 ||
        !chained_name(static_cast<const abi::NameListBlock*>(s->list), index, t))
        return {};
    if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front())
        t = t.substr(1, t.size() - 2);
    return t;
}

// Sets the reference level of the CLASS variables from three parallel sources: positions and kinds
// per variable, and a global kind. md.class_vars must already be filled, since the positions index
// it.
void apply_class_references(ModelDesc& md, const abi::StatementNode& proc,
                            const ClassReferenceSlots& slots) {
    std::vector<ModelVarEntry>& cv = md.class_vars;
    const std::vector<double> at = numbers(proc, slots.positions);
    const std::vector<int32_t> kinds = codes(proc, slots.kinds);
    const std::vector<int32_t> global = codes(proc, slots.global);
    auto reference = [](ModelVarEntry& e, int32_t kind, const std::string& given_text) {
        e.ref_level = kind == kRefFirst ? kRefFirst : kind == kRefLast ? kRefLast : kRefGiven;
        e.ref_text = kind == kRefGiven ? given_text : std::string();
    };
    // The quoted levels: the variables' in order, then the global one.
    int32_t next_text = 0;
    // Only entries of kind kRefGiven own a quoted text, so next_text moves only for those. With
    // kinds first, given, given and texts A, B, C, the result is empty, A, B, and a global given
    // level takes C. Texts are matched up before positions are checked, so an entry with a
    // position out of range still uses up its own text and the later ones stay aligned.
    std::vector<std::string> texts;
    for (int32_t kind : kinds)
        texts.push_back(kind == kRefGiven ? list_text(proc, slots.texts, next_text++) : std::string());
    // The global option goes first, so that the settings of single variables below override it. If
    // it was given more than once, the last one counts.
    if (!global.empty()) {
        const int32_t kind = global.back();
        const std::string t = kind == kRefGiven ? list_text(proc, slots.texts, next_text) : std::string();
        // A quoted level is no default for the whole model: it is stored in the entries only, and
        // md.default_ref_level keeps its value.
        if (kind != kRefGiven) md.default_ref_level = kind == kRefFirst ? kRefFirst : kRefLast;
        for (ModelVarEntry& e : cv) reference(e, kind, t);
    }
    for (std::size_t i = 0; i < at.size() && i < kinds.size(); ++i) {
        // Positions count from 1 in the CLASS list; those outside it are ignored.
        const int64_t pos = int64_t(at[i]);
        if (pos >= 1 && pos <= int64_t(cv.size())) reference(cv[std::size_t(pos - 1)], kinds[i], texts[i]);
    }
}

// Maps option codes 1 to 4 to their order letters, so 3 gives F; other codes give 0.
int32_t class_order_letter(int32_t option) {
    static constexpr int32_t kLetters[] = {'D', 'M', 'F', 'I'};
    return option >= 1 && option <= 4 ? kLetters[option - 1] : 0;
}

namespace {

// Resolves a variable-list option to names with a numeric flag. Codes of new names are not
// character variables for is_character, so those variables count as numeric.
std::vector<StatementVariable> variables(const abi::StatementNode& n, int k,
                                         const DataSetVariables& vars) {
    std::vector<StatementVariable> out;
    for (int32_t c : codes(n, k)) out.push_back({vars.name_of(n, c), !vars.is_character(c)});
    return out;
}

bool upper_equal(const std::string& a, const std::string& b) { return names_equal(a, b); }

// The size test comes first so that a name shorter than the prefix is never taken for a match.
bool starts_with(const std::string& name, const std::string& prefix) {
    return name.size() >= prefix.size() && names_equal(name.substr(0, prefix.size()), prefix);
}

// Splits x12 into x and 12; false without trailing digits.
bool numbered(const std::string& s, std::string& stem, int64_t& n) {
    std::size_t i = s.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1])) != 0) --i;
    // At most nine digits are accepted, which keeps std::stoll within range; a name that ends in
    // ten digits counts as not numbered.
    if (i == s.size() || s.size() - i > 9) return false;
    stem = s.substr(0, i);
    n = std::stoll(s.substr(i));
    return true;
}

// The variable lists the parse actions expand, over the data set's variables:
// 2 numbered range, 3 name range, 4 numeric range, 5 character range, 6 name
// prefix, 7 all numeric, 8 all character.
std::vector<int32_t> expand_list(const EffectParseEnv& env, int32_t type, const std::string& first,
                                 const std::string& second) {
    const std::vector<std::string>& names = env.data_set_names;
    // Linear search that returns the zero-based position of the first matching name, or -1. The
    // positions returned by expand_list are in this same numbering.
    const auto find = [&](const std::string& name) -> int32_t {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (upper_equal(names[i], name)) return int32_t(i);
        return -1;
    };
    // A variable without an entry in data_set_character counts as numeric.
    const auto character = [&](std::size_t i) {
        return i < env.data_set_character.size() && env.data_set_character[i];
    };
    std::vector<int32_t> out;
    switch (type) {
        case 2: {
            std::string a, b;
            int64_t from = 0, to = 0;
            // Both ends need a number and the same stem. For x1 to x4 the loop looks up x1, x2, x3
            // and x4 by name, so the result follows the numbers and not the data set order; names
            // the data set lacks are skipped, and a start above the end gives an empty list.
            if (!numbered(first, a, from) || !numbered(second, b, to) || !upper_equal(a, b)) break;
            for (int64_t k = from; k <= to; ++k) {
                const int32_t v = find(a + std::to_string(k));
                if (v >= 0) out.push_back(v);
            }
            break;
        }
        case 3:
        case 4:
        case 5: {
            // These ranges go by position in the data set. Both ends must exist, and a first name
            // that stands behind the second gives an empty list. For types 4 and 5 the ends are
            // filtered as well: a numeric range that starts at a character variable leaves that
            // variable out.
            const int32_t from = find(first), to = find(second);
            if (from < 0 || to < 0) break;
            for (int32_t i = from; i <= to; ++i) {
                if ((type == 4 && character(std::size_t(i))) ||
                    (type == 5 && !character(std::size_t(i))))
                    continue;
                out.push_back(i);
            }
            break;
        }
        case 6:
            for (std::size_t i = 0; i < names.size(); ++i)
                if (starts_with(names[i], first)) out.push_back(int32_t(i));
            break;
        case 7:
        case 8:
            // One test serves both types: character(i) must be true for type 8 and false for type
            // 7.
            for (std::size_t i = 0; i < names.size(); ++i)
                if (character(i) == (type == 8)) out.push_back(int32_t(i));
            break;
        default:
            break;
    }
    return out;
}

// The session and list of the compile in progress. The callback does not use its argument, so it
// finds them here; build_model_from_statements sets both before the compile and clears them after
// it, which allows one compile at a time.
StatementParseSession* g_session = nullptr;
abi::StatementListRecord* g_session_list = nullptr;

// Announces the statement that is starting, so that begin_statement can bind the right state
// before its effect actions run. Outside a compile, or without an input record, it does nothing;
// it returns 0 in either case.
int32_t statement_callback(void*) {
    const auto* in = static_cast<const abi::StatementInputRecord*>(
        hostExt40Slot31(nullptr, nullptr, nullptr, nullptr));
    if (g_session != nullptr && g_session_list != nullptr && in != nullptr)
        g_session->begin_statement(*g_session_list, in->statement_word);
    return 0;
}

}  // namespace

// ------------------------------------------------------------ the nodes ---

std::string DataSetVariables::name_of(const abi::StatementNode& node, int32_t code) const {
    // Positive codes are variable numbers from 1. Codes from -2 down count through the node's own
    // name list: -2 is its first name, -3 its second. Codes 0 and -1, and numbers past the data
    // set, give an empty string.
    if (code > 0 && std::size_t(code) <= names.size()) return names[std::size_t(code) - 1];
    std::string name;
    if (code <= -2)
        chained_name(static_cast<const abi::NameListBlock*>(node.names), -2 - code, name);
    return name;
}

bool DataSetVariables::is_character(int32_t code) const {
    return code > 0 && std::size_t(code) <= character.size() && character[std::size_t(code) - 1];
}

// Reads names and types of the variables into two parallel vectors. Without a data set, or when
// its information cannot be read, both stay empty.
DataSetVariables read_data_set_variables(void* data_set) {
    DataSetVariables vars;
    if (data_set == nullptr) return vars;
    auto* ds = static_cast<HostDataSet*>(data_set);
    HostDataSetInfoBlock info{};
    if (hostDataSetGetInfo(ds, &info) != 0) return vars;
    for (int32_t n = 1; n <= info.variable_count; ++n) {
        HostVarDescriptor* d = nullptr;
        if (hostGetVariableDescriptor(ds, n, &d) != 0 || d == nullptr) {
            // A variable without a descriptor still takes a place, so that variable number n stays
            // at position n - 1 for all that follow it.
            vars.names.emplace_back();
            vars.character.push_back(false);
            continue;
        }
        vars.names.emplace_back(d->name, std::size_t(std::max<int16_t>(0, d->name_length)));
        vars.character.push_back(d->type == kHostVarCharacter);
    }
    return vars;
}

bool is_effect_node(const abi::StatementNode& node) {
    return std::memcmp(node.keyword, kEffectKeyword, kEffectKeywordLength) == 0;
}

// Reads the options common to all kinds, then those of the statement's own kind. The kind has to
// be known first, because a slot or flag can mean different things for different kinds; options of
// other kinds keep the defaults of EffectStatement.
EffectStatement read_effect_statement(const abi::StatementNode& n, const DataSetVariables& vars) {
    EffectStatement s;
    s.name = first_name(n, en::kSlotName);
    s.kind = integer(n, en::kSlotKind, 0);
    s.variables = variables(n, en::kSlotVariables, vars);
    s.details = abi::node_flag(&n, en::kFlagDetails);
    // Recorded apart from the text, since an empty delimiter that was given differs from none
    // given.
    if (given(n, en::kSlotDelimiter) != nullptr) {
        s.delimiter_given = true;
        s.delimiter = text(n, en::kSlotDelimiter);
    }
    switch (s.kind) {
        case kKindMultimember:
            s.weights = variables(n, en::kSlotWeights, vars);
            s.noeffect = abi::node_flag(&n, en::kFlagNoEffect);
            s.row_standardize = abi::node_flag(&n, en::kFlagStdize);
            break;
        case kKindSpline: {
            s.degree = integer(n, en::kSlotDegree, 3);
            s.knot_method = integer(n, en::kSlotKnotMethod, kKnotEqual);
            s.basis = integer(n, en::kSlotBasis, kBasisAutomatic);
            s.no_int = abi::node_flag(&n, en::kFlagNoInt);
            s.no_powers = abi::node_flag(&n, en::kFlagNoPowers);
            // The boundaries fall back to 0, which is also a valid value, so these two flags tell
            // whether the user set them.
            s.knot_min_given = given(n, en::kSlotKnotMin) != nullptr;
            s.knot_max_given = given(n, en::kSlotKnotMax) != nullptr;
            s.knot_min = number(n, en::kSlotKnotMin, 0);
            s.knot_max = number(n, en::kSlotKnotMax, 0);
            s.natural = abi::node_flag(&n, en::kFlagNatural);
            s.separate = abi::node_flag(&n, en::kFlagSeparate);
            s.split = abi::node_flag(&n, en::kFlagSplit);
            s.data_boundary = abi::node_flag(&n, en::kFlagDataBoundary);
            s.start_scale = integer(n, en::kSlotStartScale, 0);
            s.end_scale = integer(n, en::kSlotEndScale, 7);
            s.knot_list = numbers(n, en::kSlotKnotList);
            const abi::OptionSlot* k = given(n, en::kSlotKnotNumber);
            if (s.knot_method == kKnotPercentiles) {
                // With percentile knots the same slot holds either a number of knots or a list of
                // percentiles, and its type or present field marks the number form. Form 2 fills
                // knots and form 1 fills percentiles, which stays empty when the slot is absent.
                const bool number_form = k != nullptr && (k->type == en::kPercentileNumberForm ||
                                                          k->present == en::kPercentileNumberForm);
                s.percentile_form = number_form ? 2 : 1;
                if (number_form)
                    s.knots = int32_t(k->value.number);
                else
                    s.percentiles = numbers(n, en::kSlotKnotNumber);
            } else if (k != nullptr) {
                s.knots = int32_t(k->value.number);
            }
            break;
        }
        case kKindPolynomial: {
            s.poly_degree = integer(n, en::kSlotPolyDegree, 1);
            s.max_power = integer(n, en::kSlotMaxPower, 0);
            s.no_separate = abi::node_flag(&n, en::kFlagNoSeparate);
            s.standardize_given = abi::node_flag(&n, en::kFlagStandardize);
            s.standardize = integer(n, en::kSlotStandardize, 3);
            s.standardize_method = integer(n, en::kSlotStandardizeMethod, 3);
            s.prefix_none = abi::node_flag(&n, en::kFlagPrefixNone);
            s.prefix = text(n, en::kSlotPrefix);
            s.label_exponent = abi::node_flag(&n, en::kFlagExponent);
            s.label_style.expand = abi::node_flag(&n, en::kFlagExpand);
            s.include_name = abi::node_flag(&n, en::kFlagIncludeName);
            s.product_none = abi::node_flag(&n, en::kFlagProductNone);
            const std::string power = text(n, en::kSlotPowerSymbol);
            // An empty symbol leaves the one already set in label_style; the product symbol below
            // works the same way.
            if (!power.empty()) s.label_style.power_symbol = power;
            const std::string product = text(n, en::kSlotProductSymbol);
            if (!product.empty()) s.label_style.product_symbol = product;
            break;
        }
        case kKindLag: {
            s.nlag = integer(n, en::kSlotNlag, 1);
            s.within = variables(n, en::kSlotWithin, vars);
            const std::vector<StatementVariable> period = variables(n, en::kSlotPeriod, vars);
            if (!period.empty()) s.period = period.front().name;
            const std::vector<StatementVariable> role = variables(n, en::kSlotDesignRole, vars);
            if (!role.empty()) s.design_role = role.front().name;
            // The flag bit read as natural for a spline means show_levels for a lag.
            s.show_levels = abi::node_flag(&n, en::kFlagNatural);
            break;
        }
        default:
            break;
    }
    return s;
}

std::vector<EffectStatement> read_effect_statements(const abi::StatementNode* first,
                                                    const DataSetVariables& vars) {
    std::vector<EffectStatement> out;
    for (const abi::StatementNode* n = first; n != nullptr; n = n->next)
        if (is_effect_node(*n)) {
            out.push_back(read_effect_statement(*n, vars));
            out.back().line = n->line;
        }
    return out;
}

// ------------------------------------------------------- the parse road ---

StatementParseSession::StatementParseSession(const StatementModelOptions& options)
    : options_(options) {
    // The binding keeps plain pointers to env_ and to this session, so the session must stay at
    // its address for as long as it is installed.
    env_.messages = options.messages;
    env_.expand_list = &expand_list;
    binding_.env = &env_;
    binding_.before_action = &StatementParseSession::before_action;
    binding_.context = this;
}

StatementParseSession::~StatementParseSession() {
    // A statement callback that comes after the session has ended then finds no session and does
    // nothing.
    if (g_session == this) g_session = nullptr;
}

void StatementParseSession::install(abi::StatementListRecord& list) {
    install_effect_parse_action(list, binding_);
}

void StatementParseSession::remove(abi::StatementListRecord& list) {
    remove_effect_parse_action(list);
}

// Brings env_ up to date with the statements parsed so far. It runs at the start of each statement
// and again in build_model, because CLASS and EFFECT statements keep adding nodes in between.
void StatementParseSession::refresh(const abi::StatementListRecord& list) {
    // The variables are read again only when the data set changes, or while none has been read
    // yet.
    if (list.data_set != vars_of_ || (vars_of_ == nullptr && vars_.names.empty())) {
        vars_ = read_data_set_variables(list.data_set);
        vars_of_ = list.data_set;
        env_.has_data_set = list.data_set != nullptr;
        env_.data_set_names = vars_.names;
        env_.data_set_character.assign(vars_.character.begin(), vars_.character.end());
    }
    if (list.first == nullptr) return;
    // The CLASS list of the procedure statement, as far as it has grown.
    const std::vector<int32_t> classes = codes(*list.first, kProcClassSlot);
    // Only codes beyond the names already held are appended. Earlier entries keep their positions,
    // which matters because terms refer to CLASS variables by position.
    for (std::size_t i = env_.class_names.size(); i < classes.size(); ++i)
        env_.class_names.push_back(vars_.name_of(*list.first, classes[i]));
    // The EFFECT statements before the MODEL statement, by name.
    env_.effect_statement_names.clear();
    // The names are collected afresh on each call. An unnamed EFFECT statement before MODEL clears
    // the complete flag, while one after MODEL only sets has_effect_statement.
    env_.effect_statements_complete = true;
    env_.has_effect_statement = false;
    bool before_model = true;
    for (const abi::StatementNode* n = list.first; n != nullptr; n = n->next) {
        if (std::strcmp(n->keyword, "MODEL") == 0) before_model = false;
        if (!is_effect_node(*n)) continue;
        env_.has_effect_statement = true;
        if (!before_model) continue;
        const std::string name = first_name(*n, en::kSlotName);
        if (name.empty()) {
            env_.effect_statements_complete = false;
            continue;
        }
        env_.effect_statement_names.push_back(name);
    }
}

void StatementParseSession::begin_statement(abi::StatementListRecord& list,
                                            const std::string& keyword) {
    refresh(list);
    const bool model = keyword == "MODEL";
    const bool random = keyword == "RANDOM" || keyword == "REPEATED";
    if (model) {
        // -1 means not counted yet. The first statement after MODEL counts the chain once, before
        // its own actions can add to it, since later statements share the MODEL state. With three
        // model effects model_terms_ becomes 3 and stays so however long the chain grows; if MODEL
        // is the last statement it remains -1.
        model_terms_ = -1;
    } else if (model_state_ != nullptr && model_terms_ < 0) {
        model_terms_ = 0;
        for (const EffectTerm* t = model_state_->chain.head; t != nullptr; t = t->next) ++model_terms_;
    }
    if (model || random) {
        // MODEL, RANDOM and REPEATED each get a fresh state, so random effects do not join the
        // model's chain. Earlier states stay in states_, because build_model still needs their
        // terms and new names.
        states_.push_back(std::make_unique<EffectParseState>());
        EffectParseState* s = states_.back().get();
        s->name_width = options_.name_width;
        s->allow_new_names = options_.allow_new_names ? 1 : 0;
        s->random_statement = random ? 1 : 0;
        if (model) model_state_ = s;
        binding_.state = s;
    } else {
        // The other statements refer to the MODEL statement's effects.
        binding_.state = model_state_;
    }
}

// Points env_.statement at the record of the list being parsed, keyed by node and option slot, so
// that a statement with two effect lists gets two records. New records are added at the end, and
// effect_list numbers the statements by that order.
void StatementParseSession::before_action(void* context, const abi::StatementListRecord& list) {
    auto* self = static_cast<StatementParseSession*>(context);
    const abi::StatementNode* node = list.current;
    for (StatementEffectList& l : self->lists_) {
        if (l.node == node && l.slot == list.effect_slot) {
            self->env_.statement = &l.effects;
            return;
        }
    }
    StatementEffectList l;
    l.node = node;
    l.slot = list.effect_slot;
    l.effects.keyword = node != nullptr ? node->keyword : "";
    self->lists_.push_back(std::move(l));
    self->env_.statement = &self->lists_.back().effects;
}

// Null means that no effect action ran for this slot of the statement.
const StatementEffectList* StatementParseSession::effect_list_of(const abi::StatementNode* node,
                                                                 int16_t slot) const {
    for (const StatementEffectList& l : lists_)
        if (l.node == node && l.slot == slot) return &l;
    return nullptr;
}

// n counts from 0 over the RANDOM and REPEATED statements together, in the order they were parsed;
// past the last one the result is empty.
std::vector<std::string> StatementParseSession::random_new_names(int n) const {
    int k = 0;
    for (const std::unique_ptr<EffectParseState>& s : states_) {
        if (s->random_statement == 0) continue;
        if (k++ == n) return s->new_names;
    }
    return {};
}

// n counts from 0 over the statements of this keyword that have at least one recorded list.
// Several lists of one node count as one statement, so the nodes are made unique before n picks
// one and slot selects its list.
const StatementEffectList* StatementParseSession::effect_list(const std::string& keyword, int n,
                                                              int16_t slot) const {
    // The statements of the keyword in the order their lists began.
    std::vector<const abi::StatementNode*> nodes;
    for (const StatementEffectList& l : lists_)
        if (l.effects.keyword == keyword &&
            std::find(nodes.begin(), nodes.end(), l.node) == nodes.end())
            nodes.push_back(l.node);
    if (n < 0 || n >= int(nodes.size())) return nullptr;
    for (const StatementEffectList& l : lists_)
        if (l.node == nodes[std::size_t(n)] && l.slot == slot) return &l;
    return nullptr;
}

// Builds md from the finished parse and returns 0 or the status that stopped it. The steps depend
// on each other: variable tables first, then term codes that index them, then constructed
// variables, and the effect entries last.
int32_t StatementParseSession::build_model(const abi::StatementListRecord& list, ModelDesc& md) {
    int32_t status = env_.parse_status;
    // A failure on the host's side may leave env_.parse_status at 0, so it is raised to at least
    // kStatusRefused and nothing is built.
    if (list.parse_status != 0) status = std::max(status, kStatusRefused);
    if (status != 0) return status;
    refresh(list);
    // A variable of an EFFECT statement that the data set lacks is a new name:
    // unless the procedure allows those, the statement names no variable.
    if (!options_.allow_new_names) {
        for (const abi::StatementNode* n = list.first; n != nullptr; n = n->next) {
            if (!is_effect_node(*n)) continue;
            for (int k : {en::kSlotVariables, en::kSlotWeights, en::kSlotWithin, en::kSlotPeriod,
                          en::kSlotDesignRole}) {
                for (int32_t c : codes(*n, k)) {
                    // Codes of 0 or below are no variables of the data set. The first one found is
                    // reported and ends the build.
                    if (c > 0) continue;
                    const std::string name = vars_.name_of(*n, c);
                    options_.messages(kCatalogueEffects, kMsgUnknownName,
                                      {MessageArg::of(int64_t(name.size())), MessageArg::of(name)});
                    return kStatusRefused;
                }
            }
        }
    }
    effect_statements_ = read_effect_statements(list.first, vars_);
    const abi::StatementNode* model_node = nullptr;
    // The last MODEL statement wins, which matches model_state_, replaced at each MODEL.
    for (const abi::StatementNode* n = list.first; n != nullptr; n = n->next)
        if (std::strcmp(n->keyword, "MODEL") == 0) model_node = n;

    md.split_flags = options_.split_flags;
    md.effect_name_limit = model_state_ != nullptr ? model_state_->name_width : kDefaultNameWidth;
    md.class_vars.clear();
    md.cont_vars.clear();
    md.constructs.clear();
    // An entry of a data-set variable carries the host's descriptor of it,
    // which the levelization reads through.
    const auto entry = [&](const std::string& name) {
        // Builds a table entry by name. For a name the data set lacks, or one whose descriptor
        // cannot be read, var stays unset, and the loop after build_constructed_variables tries
        // such entries again.
        ModelVarEntry e;
        e.name = name;
        for (std::size_t i = 0; i < vars_.names.size(); ++i) {
            if (!names_equal(vars_.names[i], name)) continue;
            e.numeric = !vars_.character[i];
            HostVarDescriptor* d = nullptr;
            if (list.data_set != nullptr &&
                hostGetVariableDescriptor(static_cast<HostDataSet*>(list.data_set),
                                          int32_t(i) + 1, &d) == 0)
                e.var = d;
        }
        return e;
    };
    for (const std::string& name : env_.class_names) md.class_vars.push_back(entry(name));
    for (const std::string& name : env_.continuous_names) md.cont_vars.push_back(entry(name));
    // New names (variables the programming statements define) follow the
    // listed continuous variables; their codes become table indices.
    const int32_t listed = int32_t(md.cont_vars.size());
    // New-name codes count down from kNewNameFirst. With three listed variables the first new name
    // becomes index 3 and the second, coded one lower, index 4. The names are appended in the same
    // order, so code and entry agree. The codes are rewritten in the terms themselves.
    if (model_state_ != nullptr) {
        for (const std::string& name : model_state_->new_names) md.cont_vars.push_back(entry(name));
        for (EffectTerm* t = model_state_->chain.head; t != nullptr; t = t->next)
            for (int32_t& c : t->cont_items)
                if (is_new_name_code(c)) c = listed + (kNewNameFirst - c);
    }
    // The RANDOM statements' new names join the same table (once each, by
    // name), so that a random effect of a computed variable reads it as the
    // fixed effects do.
    for (const std::unique_ptr<EffectParseState>& s : states_) {
        if (s->random_statement == 0 || s.get() == model_state_) continue;
        // Each state numbers its new names from its own start, so the same code can mean different
        // names in two statements. at maps the state's n-th new name to its place in the shared
        // table; a name already there, listed or new, is reused instead of added twice.
        std::vector<int32_t> at;
        for (const std::string& name : s->new_names) {
            int32_t k = -1;
            for (std::size_t j = 0; j < md.cont_vars.size() && k < 0; ++j)
                if (names_equal(md.cont_vars[j].name, name)) k = int32_t(j);
            if (k < 0) {
                md.cont_vars.push_back(entry(name));
                k = int32_t(md.cont_vars.size()) - 1;
            }
            at.push_back(k);
        }
        for (EffectTerm* t = s->chain.head; t != nullptr; t = t->next)
            for (int32_t& c : t->cont_items)
                if (is_new_name_code(c) && std::size_t(kNewNameFirst - c) < at.size())
                    c = at[std::size_t(kNewNameFirst - c)];
    }
    // A failed step returns at least kStatusStepError, even if it left md.build_status at 0.
    if (build_constructed_variables(md, effect_statements_, options_.messages) != 0)
        return std::max(md.build_status, kStatusStepError);
    // Variables named only in EFFECT statements (continuous variables, and the
    // WITHIN= and PERIOD= variables of a LAG) were added there by name: give
    // them their descriptors too, or their values would never be read.
    for (std::vector<ModelVarEntry>* table : {&md.cont_vars, &md.class_vars})
        for (ModelVarEntry& e : *table)
            if (e.var == nullptr) {
                const ModelVarEntry bound = entry(e.name);
                e.var = bound.var;
                // A name that the data set lacks keeps the numeric flag it was added with.
                if (bound.var != nullptr) e.numeric = bound.numeric;
            }
    apply_class_level_widths(md, options_.level_width);
    const bool no_intercept =
        model_node != nullptr && abi::node_flag(model_node, options_.no_intercept_flag);
    const EffectTerm* chain = model_state_ != nullptr ? model_state_->chain.head : nullptr;
    // model_terms_ goes along so that the terms of the MODEL statement can be told from those
    // later statements appended to the same chain. Without a MODEL statement the chain is null and
    // the intercept flag is off.
    if (build_effect_entries(md, chain, no_intercept, options_.alt_tables, options_.messages, model_terms_) != 0)
        return std::max(md.build_status, kStatusStepError);
    return md.build_status;
}

// Runs the whole sequence for one list. The globals and the binding must be in place before
// hostProgCompile, since the callback and the parse actions run inside it, and they are taken down
// before the model is built.
int32_t build_model_from_statements(void* grammar, abi::StatementListRecord& list,
                                    StatementParseSession& session, ModelDesc& md,
                                    int32_t* compile_status) {
    g_session = &session;
    g_session_list = &list;
    session.install(list);
    const int32_t compiled =
        hostProgCompile(grammar, &list, 0, nullptr, 0, reinterpret_cast<void*>(&statement_callback),
                        nullptr, 1, nullptr);
    session.remove(list);
    g_session = nullptr;
    g_session_list = nullptr;
    if (compile_status != nullptr) *compile_status = compiled;
    // build_model runs whatever the compile returned and judges by the parse statuses alone; the
    // compile's own result reaches the caller only through compile_status.
    return session.build_model(list, md);
}

}  // namespace ovr::effects
