/*
 * Reads a data set observation by observation and accumulates weighted design rows of a model,
 * either as one sum per design column or as an average row per level of a target effect.
 * read_observed_margins drives the pass: for a data set other than the reader's own it hides CLASS
 * variables that are not needed and rebinds the model, then loads, classifies and adds each
 * observation, and finally puts the bindings back. Classification leaves levels, values and effect
 * work entries in the shared design context, from which the design row is built, so it has to come
 * before each add.
 */
#include "common/effects/observed_margins.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/effects/column_layout.h"
#include "common/effects/design_row.h"
#include "common/effects/effect_names.h"
#include "common/host/data_set_reading.h"
#include "common/host/abi/service_stubs.h"

namespace ovr::effects {

namespace {

// Looks through each effect's own CLASS list and through the CLASS members of the constructed
// variables it refers to, since a variable can enter an effect by a construct alone.
bool class_var_used(const ModelDesc& md, int32_t v) {
    for (const EffectEntry& e : md.effects) {
        if (std::find(e.class_vars.begin(), e.class_vars.end(), v) != e.class_vars.end())
            return true;
        for (int32_t k : e.construct_refs) {
            const auto& members = md.constructs[std::size_t(k)].class_vars;
            if (std::find(members.begin(), members.end(), v) != members.end()) return true;
        }
    }
    return false;
}

}  // namespace

// First marks, then compacts: the model's array and every effect list are saved before they
// change, so restore_hidden_class_vars can put them back whole.
HiddenClassVars hide_response_class_vars(ModelDesc& md,
                                         const std::vector<NamedVariable>& responses) {
    HiddenClassVars saved;
    const int32_t n = int32_t(md.class_vars.size());
    std::vector<uint8_t> marked(static_cast<std::size_t>(n), 0);
    bool any = false;
    for (const NamedVariable& r : responses) {
        for (int32_t v = 0; v < n; ++v) {
            const ModelVarEntry& c = md.class_vars[std::size_t(v)];
            if (c.numeric != r.numeric || !names_equal(c.name, r.name)) continue;
            // A variable that an effect uses is passed over and the search goes on, so a response
            // marks at most one variable and possibly none.
            if (class_var_used(md, v)) continue;
            marked[std::size_t(v)] = 1;
            any = true;
            break;
        }
    }
    // With nothing marked, saved.changed stays false and the later restore does nothing.
    if (!any) return saved;
    saved.changed = true;
    saved.class_vars = md.class_vars;
    // below[v] is the number of hidden variables before v. With four variables and number 1 hidden
    // it holds 0, 0, 1, 1, so an effect list {0, 2, 3} becomes {0, 1, 2}.
    std::vector<int32_t> below(static_cast<std::size_t>(n), 0);
    std::vector<ModelVarEntry> kept;
    for (int32_t v = 0, m = 0; v < n; ++v) {
        below[std::size_t(v)] = m;
        if (marked[std::size_t(v)])
            ++m;
        else
            kept.push_back(md.class_vars[std::size_t(v)]);
    }
    md.class_vars = std::move(kept);
    // Only variables no effect uses were marked, so each index in these lists still has an entry
    // in the shortened array and the subtraction lands on the same variable.
    for (EffectEntry& e : md.effects) {
        saved.effect_class.push_back(e.class_vars);
        for (int32_t& v : e.class_vars) v -= below[std::size_t(v)];
    }
    return saved;
}

// The saved arrays are moved out and saved is reset, so a second call finds changed false and
// leaves the model alone.
void restore_hidden_class_vars(ModelDesc& md, HiddenClassVars& saved) {
    if (!saved.changed) return;
    md.class_vars = std::move(saved.class_vars);
    for (std::size_t i = 0; i < md.effects.size() && i < saved.effect_class.size(); ++i)
        md.effects[i].class_vars = std::move(saved.effect_class[i]);
    saved = HiddenClassVars{};
}

// Buffers are sized from the model as it stands now, so a pass has to be created after any hiding
// and rebinding and the column count must not change while it runs.
MarginsPass::MarginsPass(DesignContext& ctx, int32_t t, bool by_level)
    : ctx_(ctx), t_(t), by_level_(by_level) {
    const ModelDesc& md = *ctx.md;
    row_.assign(static_cast<std::size_t>(md.column_count), 0.0);
    if (t_ < 0 || t_ >= int32_t(md.effects.size())) t_ = -1;  // no target: nothing counts
    if (by_level_) {
        const int32_t rows = t_ < 0 ? 0 : md.effects[std::size_t(t_)].combination_count;
        rows_ = CoefRows(&md, rows, md.column_count);
        counts_.assign(static_cast<std::size_t>(rows), 0.0);
    } else {
        S_.assign(static_cast<std::size_t>(md.column_count), 0.0);
    }
}

int MarginsPass::add(uint32_t classification, double weight, double frequency) {
    if ((classification & kMarginSkipBits) != 0 || t_ < 0) return 0;
    ModelDesc& md = *ctx_.md;
    const EffectEntry& T = md.effects[std::size_t(t_)];
    // The fraction of the frequency is dropped before weighting: frequency 2.7 with weight 1.5
    // adds 2 x 1.5 = 3. A frequency of 0.5 adds 0, yet the observation still raises used_.
    const double c = std::trunc(frequency) * weight;
    ++used_;
    if (!by_level_) {
        // Continuous effects count with value 1 (after a rebinding the
        // continuous variables are not read at all).
        if (!md.cont_vars.empty()) {
            for (std::size_t i = 0; i < md.effects.size(); ++i)
                if (!md.effects[i].cont_vars.empty()) md.effect_work[i].value = 1.0;
            // The target's constructed variables have continuous members of their own. Their
            // entries in the value vector are set to 1 too, and this must happen before the design
            // row is built.
            for (int32_t k : T.construct_refs)
                for (int32_t x : md.constructs[std::size_t(k)].cont_vars)
                    ctx_.values[std::size_t(x)] = 1.0;
        }
        // Builds the row from the levels, values and work entries the context holds at this
        // moment, overwriting the previous observation's row.
        design_row(ctx_, nullptr, nullptr, row_.data());
        for (std::size_t j = 0; j < row_.size(); ++j) S_[j] += c * row_[j];
        W_ += c;
        return 1;
    }
    // The row of the target's CLASS combination, as classification stored it for this observation.
    const int32_t part = md.effect_work[std::size_t(t_)].position;
    design_row(ctx_, nullptr, nullptr, row_.data());
    auto add_to = [&](int32_t r) {
        // A position outside the table adds nothing, although the observation has already been
        // counted in used_.
        if (r < 0 || r >= rows_.rows) return;
        counts_[std::size_t(r)] += c;
        double* dst = rows_.row(r);
        for (std::size_t j = 0; j < row_.size(); ++j) dst[j] += c * row_[j];
    };
    if (T.construct_refs.empty()) {
        add_to(part);
        return 1;
    }
    // Every column the observation sets in the target's constructed variable.
    const ConstructedVar& cv = md.constructs[std::size_t(T.construct_refs[0])];
    // Rows run through the CLASS combinations within each constructed column, P to a column. With
    // P = 3, column q = 2 and combination 1 the row is 2 x 3 + 1 = 7.
    const int32_t P = std::max(1, T.class_combinations);
    for (int32_t q = 0; q < int32_t(cv.values.size()); ++q) {
        // Several columns can be nonzero at once, so one observation may add its design row to
        // several level rows while used_ rises by one.
        if (cv.values[std::size_t(q)] == 0.0) continue;
        add_to(T.class_count() > 0 ? q * P + part : q);
    }
    return 1;
}

// Divides a copy, so the accumulated sums stay as they are and the pass can go on or be asked
// again.
std::optional<CoefRows> MarginsPass::by_level_rows(const MessageSink& messages,
                                                   int32_t* status) const {
    if (used_ == 0) {
        messages(kCatalogueData, kMsgNoMarginObservations);
        if (status) *status = kStatusStepError;
        return std::nullopt;
    }
    CoefRows out = rows_;
    for (int32_t r = 0; r < out.rows; ++r) {
        double* row = out.row(r);
        const double n = counts_[std::size_t(r)];
        // A level with count 4 and sum 6 in a column gives 1.5. A level with count 0 gets missing
        // values, which also avoids dividing by zero.
        for (int32_t j = 0; j < out.columns; ++j) row[j] = n == 0.0 ? missing_value() : row[j] / n;
    }
    return out;
}

// Hands out the undivided sums with the total contribution W beside them. Without a used
// observation S and W keep what the caller had in them.
bool MarginsPass::margins(std::vector<double>& S, double& W, const MessageSink& messages,
                          int32_t* status) const {
    if (used_ == 0) {
        messages(kCatalogueData, kMsgNoMarginObservations);
        if (status) *status = kStatusStepError;
        return false;
    }
    S = S_;
    W = W_;
    return true;
}

namespace {

// Classification bits of a margins observation.
constexpr uint32_t kObsBadWeight = 0x01;
constexpr uint32_t kObsEffectMissing = 0x02;
// This bit is not in kMarginSkipBits. A missing level still leaves the observation out because
// classification sets 0x02 along with it: 0x0A & 0xB7 = 0x02.
constexpr uint32_t kObsClassMissing = 0x08;
constexpr uint32_t kObsContinuousMissing = 0x10;
constexpr uint32_t kObsNotPlaced = 0x20;

// The namesake of a model variable in d, of the model variable's type; null
// after 183/110 or 183/111.
HostVarDescriptor* find_namesake(MarginsSource& src, HostDataSet* d, const std::string& name,
                                 bool numeric) {
    int32_t number = 0;
    // A nonzero return means the data set has no variable of that name. The number is used only
    // after a return of 0.
    if (hostFindVariable(d, name.data(), int32_t(name.size()), &number, 0) != 0) {
        src.messages(kCatalogueData, kMsgVariableNotFound,
                     {MessageArg::of(int64_t(name.size())), MessageArg::of(name)});
        return nullptr;
    }
    HostVarDescriptor* desc = nullptr;
    hostGetVariableDescriptor(d, number, &desc);
    if (desc == nullptr || (desc->type == kHostVarNumeric) != numeric) {
        src.messages(kCatalogueData, kMsgVariableType,
                     {MessageArg::of(int64_t(name.size())), MessageArg::of(name)});
        return nullptr;
    }
    return desc;
}

// The host's name comes with a length, which is used instead of looking for a terminator. A null
// descriptor, a null name or a negative length gives an empty string.
std::string var_name(const HostVarDescriptor* d) {
    return d && d->name ? std::string(d->name, std::size_t(std::max<int16_t>(0, d->name_length)))
                        : std::string();
}

// An optional variable (WEIGHT, FREQ): rebound when its namesake has its
// type, forgotten when there is none; false after 183/111.
bool rebind_optional(MarginsSource& src, HostDataSet* d, HostVarDescriptor*& v) {
    // v is changed in place: null stays null, an absent namesake makes it null, and a type
    // mismatch leaves the old descriptor in it for the caller to deal with.
    if (v == nullptr) return true;
    const std::string name = var_name(v);
    int32_t number = 0;
    if (hostFindVariable(d, name.data(), int32_t(name.size()), &number, 0) != 0) {
        v = nullptr;
        return true;
    }
    HostVarDescriptor* desc = nullptr;
    hostGetVariableDescriptor(d, number, &desc);
    // The wanted type is read from the old descriptor, which must therefore still be valid while
    // rebinding.
    if (desc == nullptr || desc->type != v->type) {
        src.messages(kCatalogueData, kMsgVariableType,
                     {MessageArg::of(int64_t(name.size())), MessageArg::of(name)});
        return false;
    }
    v = desc;
    return true;
}

// Each slot is set to null after its release, so a further call releases nothing twice.
void release_handles(MarginsReader& reader) {
    for (void*& h : reader.handles) {
        if (h != nullptr) hostDataSetRelease(h, 1, nullptr);
        h = nullptr;
    }
}

// Width of the formatted text of a CLASS variable in the pass's record: that
// of the levels (16 unless a level is longer), so a value is cut where the
// levelization cut the levels' texts.
int32_t formatted_width(const ModelVarEntry& v, const HostVarDescriptor*) {
    // open_record and classify_margins_observation both take their widths from here, which keeps
    // their offsets equal. A level width of 5 gives 16, one of 20 gives 20.
    return std::max<int32_t>(16, v.level_width);
}

// The record the pass reads: the CLASS variables' formatted texts, then the
// continuous variables in use, the weight and the frequency as doubles.
struct MarginsRecord {
    // An offset of -1 means the record has no such field. The buffer receives one observation at a
    // time.
    std::vector<int32_t> class_offset, class_width;
    int64_t cont_offset = 0, weight_offset = -1, freq_offset = -1, length = 0;
    std::vector<char> buffer;
    void* handle = nullptr;
};

// Lays out the record first and then declares its fields to the host. The layout is not passed on:
// classification walks the same order and widths again, so a change here needs the same change
// there.
void open_record(MarginsSource& src, MarginsRecord& rec) {
    const ModelDesc& md = *src.design->md;
    const MarginsBinding& b = src.vars;
    int64_t at = 0;
    for (std::size_t i = 0; i < md.class_vars.size(); ++i) {
        const HostVarDescriptor* d = i < b.class_vars.size() ? b.class_vars[i] : nullptr;
        rec.class_offset.push_back(int32_t(at));
        rec.class_width.push_back(formatted_width(md.class_vars[i], d));
        at += rec.class_width.back();
    }
    // Rounds up to a multiple of 8 for the doubles. CLASS widths 16 and 21 end at 37, so the
    // continuous values start at 40; with two of them the weight is at 56, the frequency at 64 and
    // the length is 72.
    at = (at + 7) / 8 * 8;
    rec.cont_offset = at;
    at += 8 * int64_t(b.cont_count);
    if (!b.weights.empty() && b.weights[0] != nullptr) {
        rec.weight_offset = at;
        at += 8;
    }
    if (b.freq != nullptr) {
        rec.freq_offset = at;
        at += 8;
    }
    // Keeps the buffer from being empty for a model without any variable to read.
    rec.length = std::max<int64_t>(at, 8);
    rec.buffer.assign(std::size_t(rec.length), ' ');
    // The 2 leaves room for weight and frequency, whether or not they are present.
    const int32_t fields = int32_t(md.class_vars.size()) + b.cont_count + 2;
    hostRecordOpen(src.reader->data_set, fields, &rec.handle);
    auto field = [&](const HostVarDescriptor* d, int64_t offset, int32_t length, int32_t kind) {
        // A variable without a usable descriptor gets no field, but its bytes stay reserved, so
        // the offsets of the fields after it do not move.
        if (d != nullptr && d->var_number > 0)
            hostRecordGetValue(rec.handle, d->var_number, offset, nullptr, length, kind, 0, 0);
    };
    for (std::size_t i = 0; i < md.class_vars.size(); ++i)
        field(i < b.class_vars.size() ? b.class_vars[i] : nullptr, rec.class_offset[i],
              rec.class_width[i], kHostFieldFormatted);
    for (int32_t j = 0; j < b.cont_count; ++j)
        field(b.cont_vars[std::size_t(j)], rec.cont_offset + 8 * j, 8, kHostFieldStored);
    if (rec.weight_offset >= 0) field(b.weights[0], rec.weight_offset, 8, kHostFieldStored);
    if (rec.freq_offset >= 0) field(b.freq, rec.freq_offset, 8, kHostFieldStored);
    hostRecordClose(rec.handle);
}

// Copies the bytes instead of casting the pointer, so the offset needs no particular alignment in
// memory.
double read_double(const char* record, int64_t offset) {
    double v;
    std::memcpy(&v, record + offset, sizeof v);
    return v;
}

}  // namespace

// The reader's data set and the bindings are overwritten as the lookups go along. A return of 1
// therefore leaves the source partly rebound, and the caller has to restore it from a saved copy.
int32_t rebind_model_variables(MarginsSource& src, HostDataSet* d) {
    const ModelDesc& md = *src.design->md;
    MarginsBinding& b = src.vars;
    src.reader->data_set = d;
    b.class_vars.resize(md.class_vars.size(), nullptr);
    for (std::size_t i = 0; i < md.class_vars.size(); ++i) {
        const ModelVarEntry& v = md.class_vars[i];
        // The type to look for is that of the variable bound so far. Without a binding, as when
        // data_set_margins starts a pass, the model entry decides.
        const bool numeric = b.class_vars[i] ? b.class_vars[i]->type == kHostVarNumeric : v.numeric;
        HostVarDescriptor* desc = find_namesake(src, d, v.name, numeric);
        if (desc == nullptr) return 1;
        b.class_vars[i] = desc;
    }
    b.cont_vars.resize(md.cont_vars.size(), nullptr);
    for (int32_t j = 0; j < b.cont_count && j < int32_t(md.cont_vars.size()); ++j) {
        HostVarDescriptor* desc = find_namesake(src, d, md.cont_vars[std::size_t(j)].name, true);
        if (desc == nullptr) return 1;
        b.cont_vars[std::size_t(j)] = desc;
    }
    if (!b.weights.empty()) {
        if (!rebind_optional(src, d, b.weights[0])) return 1;
        // An empty list makes the record layout and the classification treat the pass as
        // unweighted, with weight 1 for each observation.
        if (b.weights[0] == nullptr) b.weights.clear();
    }
    if (!rebind_optional(src, d, b.freq)) return 1;
    release_handles(*src.reader);
    return 0;
}

// The order matters: the handles acquired during the pass are released before the saved reader
// overwrites their slots, otherwise they would be lost.
void restore_model_variables(MarginsSource& src, HostDataSet* analysis, MarginsSaved& saved) {
    release_handles(*src.reader);
    restore_hidden_class_vars(*src.design->md, saved.hidden);
    src.vars = std::move(saved.vars);
    *src.reader = saved.reader;
    src.reader->data_set = analysis;
    // The callback runs last, when the model, the bindings and the reader are already back in
    // their earlier state.
    if (src.rebind != nullptr) src.rebind(&src, analysis);
}

uint32_t classify_margins_observation(MarginsSource& src, const char* record, double* weight,
                                      double* frequency) {
    // Offsets as open_record lays them out.
    DesignContext& ctx = *src.design;
    ModelDesc& md = *ctx.md;
    const MarginsBinding& b = src.vars;
    uint32_t flags = 0;
    int64_t at = 0;
    for (std::size_t i = 0; i < md.class_vars.size(); ++i) {
        const ModelVarEntry& v = md.class_vars[i];
        const HostVarDescriptor* d = i < b.class_vars.size() ? b.class_vars[i] : nullptr;
        const int32_t w = formatted_width(v, d);
        // Trailing blanks pad the fixed-width field and are cut before the comparison with the
        // level texts.
        std::string text(record + at, std::size_t(w));
        at += w;
        const std::size_t end = text.find_last_not_of(' ');
        text.resize(end == std::string::npos ? 0 : end + 1);
        // A numeric value's text can be padded on the left as well, so leading blanks go too. A
        // lone dot is treated like a blank text and ends up as level -1.
        if (d != nullptr && d->type == kHostVarNumeric) {
            const std::size_t start = text.find_first_not_of(' ');
            text.erase(0, start == std::string::npos ? text.size() : start);
            if (text == ".") text.clear();
        }
        int32_t level = -1;
        // An empty text skips the search altogether. Otherwise the comparison is exact, case
        // included, and the first equal level wins.
        for (std::size_t k = 0; k < v.level_texts.size() && !text.empty(); ++k)
            if (v.level_texts[k] == text) {
                level = int32_t(k);
                break;
            }
        ctx.levels[i] = level;
        if (level < 0) flags |= kObsEffectMissing | kObsClassMissing;
    }
    // Repeats the rounding of open_record, without which every double after the CLASS texts would
    // be read from the wrong bytes.
    at = (at + 7) / 8 * 8;
    for (int32_t j = 0; j < b.cont_count; ++j, at += 8) {
        const double x = read_double(record, at);
        ctx.values[std::size_t(j)] = x;
        if (is_missing(x)) flags |= kObsEffectMissing | kObsContinuousMissing;
    }
    // Without a WEIGHT or FREQ variable each observation counts once: trunc(1) x 1 = 1.
    double w = 1.0, f = 1.0;
    if (!b.weights.empty() && b.weights[0] != nullptr) {
        w = read_double(record, at);
        at += 8;
        if (is_missing(w) || w <= 0) flags |= kObsBadWeight;
    }
    if (b.freq != nullptr) {
        f = read_double(record, at);
        if (is_missing(f) || f <= 0) flags |= kObsBadWeight;
    }
    if (weight) *weight = w;
    if (frequency) *frequency = f;
    md.effect_work.resize(md.effects.size());
    for (std::size_t e = 0; e < md.effects.size(); ++e) {
        const EffectEntry& ef = md.effects[e];
        // The value is the product of the continuous members: 2 and 3 give 6. An effect of CLASS
        // variables alone keeps the empty product 1.
        double value = 1.0;
        for (int32_t c : ef.cont_vars) value *= ctx.values[std::size_t(c)];
        md.effect_work[e].value = value;
        bool missing = false;
        for (int32_t c : ef.class_vars) missing |= ctx.levels[std::size_t(c)] < 0;
        // The combination is looked up only when all levels of the effect are known, so a level of
        // -1 never goes into the index.
        const int32_t pos = missing ? -1 : level_combination_index(ef, ctx.levels.data());
        md.effect_work[e].position = pos;
        // Each effect of the model is tested, not just the target, so one unplaced combination
        // anywhere leaves the observation out. Effects without CLASS variables have nothing to
        // place.
        if (ef.class_count() > 0 && (missing || pos < 0 || pos >= ef.level_table_rows))
            flags |= kObsEffectMissing | kObsNotPlaced;
    }
    return flags;
}

int32_t read_observed_margins(MarginsSource& src, int32_t t, HostDataSet* margins, bool prepare,
                              bool by_level, MarginsResult& result) {
    DesignContext& ctx = *src.design;
    ModelDesc& md = *ctx.md;
    MarginsReader& reader = *src.reader;
    HostDataSet* analysis = reader.data_set;
    if (margins == nullptr) margins = analysis;
    if (margins == nullptr || t < 0 || t >= int32_t(md.effects.size())) return kMarginsNoRows;
    const bool other = margins != analysis;
    if (other && prepare) {
        HostDataSetInfoBlock info{};
        hostDataSetGetInfo(margins, &info);
        hostExt212Slot72(margins);
        // A failure here comes before anything is saved or rebound, so this return has nothing to
        // restore.
        if (hostDataSetClose(analysis, margins) != 0) {
            src.messages(kCatalogueData, kMsgMarginsNotReady);
            hostExitStep(kStatusStepError, 0);
            return kMarginsStepEnded;
        }
    }
    // Copies the bindings and the reader before the first change. The hidden part is filled in
    // below, once the CLASS variables are known.
    MarginsSaved saved{src.vars, reader, {}};
    if (other) {
        src.vars.extra = nullptr;
        // CLASS variables named like the responses and used by no effect take
        // no part in the pass: they need not exist in the margins data set.
        std::vector<NamedVariable> responses;
        for (const HostVarDescriptor* r : src.vars.responses)
            if (r != nullptr) responses.push_back({var_name(r), r->type == kHostVarNumeric});
        // The model's list as it was, needed to thin out the descriptors in step with it. With A,
        // Y, B before and A, B after, descriptors 0 and 2 are kept.
        const std::vector<ModelVarEntry> before = md.class_vars;
        saved.hidden = hide_response_class_vars(md, responses);
        if (saved.hidden.changed) {
            std::vector<HostVarDescriptor*> kept;
            for (std::size_t i = 0, k = 0; i < before.size(); ++i) {
                if (k < md.class_vars.size() && md.class_vars[k].name == before[i].name) {
                    kept.push_back(i < src.vars.class_vars.size() ? src.vars.class_vars[i]
                                                                  : nullptr);
                    ++k;
                }
            }
            src.vars.class_vars = std::move(kept);
        }
        src.vars.responses.clear();
        // The analysis handles live on in the saved reader. Clearing the slots keeps the rebinding
        // from releasing them.
        reader.handles[0] = reader.handles[1] = nullptr;
        if (!by_level) {
            for (int32_t j = 0; j < src.vars.cont_count; ++j) ctx.values[std::size_t(j)] = 1.0;
            // With no variables to read, the continuous variables need not exist in the margins
            // data set, and classification leaves the ones just written in place. The ones must be
            // set first, while the count is still known.
            if (src.rebind == nullptr) src.vars.cont_count = 0;
        }
        const int32_t failed = src.rebind != nullptr ? src.rebind(&src, margins)
                                                     : rebind_model_variables(src, margins);
        if (failed != 0) {
            // The record is not open yet, so putting the model and bindings back is all the
            // cleanup this path needs.
            restore_model_variables(src, analysis, saved);
            return kMarginsNoRows;
        }
    }
    MarginsPass pass(ctx, t, by_level);
    MarginsRecord rec;
    // Comes after rebinding, because the fields are declared from the descriptors bound at this
    // point.
    open_record(src, rec);
    hostDataSetRewind(reader.data_set, kHostRewindGroup);
    while (next_data_set_observation(reader.data_set)) {
        hostRecordLoad(rec.handle, rec.buffer.data());
        double w = 1.0, f = 1.0;
        const uint32_t flags = classify_margins_observation(src, rec.buffer.data(), &w, &f);
        pass.add(flags, w, f);
    }
    hostDataSetRelease(rec.handle, 1, nullptr);
    // Restoring before the results are examined covers both the normal return and the ended step.
    // The pass needs only its own sums from here on.
    if (other) restore_model_variables(src, analysis, saved);
    int32_t status = 0;
    if (by_level) {
        result.rows = pass.by_level_rows(src.messages, &status);
    } else {
        pass.margins(result.S, result.W, src.messages, &status);
    }
    if (status != 0) {
        hostExitStep(status, 0);
        return kMarginsStepEnded;
    }
    return kMarginsDone;
}

bool data_set_margins(const ModelDesc& fixed, int32_t t, HostDataSet* analysis, HostDataSet* margins,
                      HostVarDescriptor* response, const MessageSink& messages, std::vector<double>* S,
                      HostVarDescriptor* weight, HostVarDescriptor* freq) {
    if (analysis == nullptr || margins == nullptr) return false;
    ModelDesc md = fixed;  // the pass hides and renumbers CLASS variables while it reads
    DesignContext design(&md);
    MarginsReader reader;
    reader.data_set = analysis;
    MarginsSource source;
    source.design = &design;
    source.reader = &reader;
    source.messages = messages;
    if (response != nullptr) source.vars.responses.push_back(response);
    if (weight != nullptr) source.vars.weights.push_back(weight);
    source.vars.freq = freq;
    MarginsResult result;
    // Both a failed rebinding and an ended step come back as false, and S is left untouched then.
    if (read_observed_margins(source, t, margins, true, false, result) != kMarginsDone) return false;
    *S = std::move(result.S);
    // Gives S the length of the caller's model, filling with zeros if needed; a negative column
    // count becomes 0.
    S->resize(std::size_t(std::max(fixed.column_count, 0)), 0.0);
    return true;
}

// The sums form one block, a row of p values per level. Negative sizes count as 0, so nothing is
// allocated for them.
LevelRowAverages::LevelRowAverages(const EffectEntry& e, int32_t p)
    : first_(e.first_column), levels_(e.combination_count), p_(p),
      sums_(std::size_t(std::max(e.combination_count, 0)) * std::size_t(std::max(p, 0)), 0.0),
      counts_(std::size_t(std::max(e.combination_count, 0)), 0.0) {}

// Finds the level from the design row itself: the first nonzero column of the effect. With first_
// = 3 and x[5] nonzero, k is 2. A row with zeros in all these columns adds nothing.
void LevelRowAverages::add(const double* x, int32_t width, double contribution) {
    for (int32_t k = 0; k < levels_; ++k) {
        const int32_t col = first_ + k;
        if (col >= width || x[col] == 0) continue;
        counts_[std::size_t(k)] += contribution;
        double* row = sums_.data() + std::size_t(k) * std::size_t(p_);
        for (int32_t j = 0; j < std::min(p_, width); ++j) row[j] += contribution * x[j];
        return;
    }
}

std::vector<double> LevelRowAverages::rows(double missing) const {
    std::vector<double> out(sums_.size());
    for (int32_t k = 0; k < levels_; ++k)
        for (int32_t j = 0; j < p_; ++j) {
            const std::size_t at = std::size_t(k) * std::size_t(p_) + std::size_t(j);
            // Only a positive count gives an average, so a level whose contributions sum to 0
            // shows the missing value as well.
            out[at] = counts_[std::size_t(k)] > 0 ? sums_[at] / counts_[std::size_t(k)] : missing;
        }
    return out;
}

std::string margins_data_set_name(HostDataSet* d) {
    HostDataSetInfoBlock info{};
    if (d == nullptr || hostDataSetGetInfo(d, &info) != 0) return "WORK";
    auto trimmed = [](const char* text, size_t size) {
        // The host's text may fill its whole field without a terminator, so the length is bounded
        // by the field size.
        std::string t(text, strnlen(text, size));
        while (!t.empty() && t.back() == ' ') t.pop_back();
        return t;
    };
    return trimmed(info.library, sizeof info.library).substr(0, 8) + "." + trimmed(info.member, sizeof info.member);
}

}  // namespace ovr::effects
