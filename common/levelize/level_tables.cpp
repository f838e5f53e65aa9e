/*
 * Collects the distinct formatted values of the CLASS variables and the range of each continuous
 * variable in one sweep of the observations, and later finds a formatted text among the finished
 * levels. new_level_table_builder must run first, since it sizes the buffers that
 * read_builder_values hands to the context. build_level_tables tries worker threads, then columns,
 * then a serial loop in which an observation goes through read_builder_values, observation_rule
 * and add_level_value. The builder carries the current values and the growing tables between these
 * steps. find_level_index works on a model entry whose levels are already in sorted order.
 */
#include "common/levelize/level_tables.h"

#include <cmath>
#include <cstring>

#include "common/host/blank_text.h"
#include "common/levelize/level_cache.h"
#include "common/levelize/level_threads.h"
#include "common/levelize/levelize_messages.h"

namespace ovr::levelize {

namespace {

constexpr int32_t kDefaultFormattedLength = 16;
// When the binary search has narrowed its range to this distance, the rest is compared one by one.
// It must be at least 1: with hi = lo + 1, mid equals lo and the search would stop making
// progress.
constexpr int32_t kLinearScanLevels = 5;

bool has_format(const HostVarDescriptor* v) {
    return v && (v->format_name_length > 0 || v->format_width > 0);
}

bool value_present(const LevelTableBuilder* b, const ModelDesc* m, int32_t i) {
    const ModelVarEntry& e = m->class_vars[size_t(i)];
    if (!e.var) return false;
    size_t slot = size_t(b->slotOf[size_t(i)]);
    if (e.var->type == kHostVarNumeric) return !is_missing(b->numericValues[slot]);
    const CharValueItem& c = b->characterValues[slot];
    return trimmed(c.buffer, c.length) > 0;
}

}  // namespace

bool is_missing(double x) {
    // The mask keeps the 11 exponent bits and drops sign and fraction, so negative infinity counts
    // as missing as well.
    uint64_t bits;
    std::memcpy(&bits, &x, 8);
    return (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;
}

int64_t freq_weight(double value) {
    // A value of 2.9 weighs 2 and 0.5 weighs 0. An observation of weight 0 still enters its
    // levels, with frequency 0.
    if (is_missing(value) || value < 1 || value > kFreqWeightLimit) return 0;
    return int64_t(value);
}

uint32_t trimmed(const char* text, uint32_t length) {
    while (length > 0 && text[length - 1] == ' ') --length;
    return length;
}

int32_t natural_width(const HostVarDescriptor* var) {
    if (!var) return 0;
    if (has_format(var)) return var->format_width > 0 ? var->format_width : var->default_width;
    return var->default_width;
}

void new_level_table_builder(LevelTableBuilder* b, ModelDesc* m, LevelContext* ctx) {
    size_t nc = m->class_vars.size();
    size_t nz = m->cont_vars.size();
    *b = LevelTableBuilder{};
    b->owner = ctx;
    b->levelCounts.assign(nc, 0);
    b->tables.resize(nc);
    // Each range starts inverted, so the first value that is not missing sets both ends. A
    // variable without such a value keeps its minimum above its maximum.
    b->minimum.assign(nz, kLargestDouble);
    b->maximum.assign(nz, -kLargestDouble);
    b->continuousValues.assign(nz, 0.0);
    b->useVariable.assign(nc, 1);
    b->formattedBuffers.resize(nc);
    b->formattedValues.assign(nc, nullptr);
    m->level_width_max = 0;
    m->level_width_total = 0;
    for (size_t i = 0; i < nc; ++i) {
        ModelVarEntry& e = m->class_vars[i];
        bool numeric = !e.var || e.var->type == kHostVarNumeric;
        std::vector<int32_t>& list = numeric ? b->numericIndex : b->characterIndex;
        // Slots count within their own kind: a numeric, a character and a numeric variable get
        // slots 0, 0 and 1. An entry without a variable is filed as numeric.
        b->slotOf.push_back(int32_t(list.size()));
        list.push_back(int32_t(i));
        // A width of 0 takes the default of 16. A negative one takes the natural width, or 16
        // again when that is not positive.
        if (e.level_width == 0) e.level_width = kDefaultFormattedLength;
        if (e.level_width < 0) {
            int32_t w = natural_width(e.var);
            e.level_width = w > 0 ? w : kDefaultFormattedLength;
        }
        // Offsets are running sums: widths 16, 8 and 12 give offsets 0, 16 and 24 and a total of
        // 36.
        e.level_text_offset = m->level_width_total;
        m->level_width_total += e.level_width;
        if (e.level_width > m->level_width_max) m->level_width_max = e.level_width;
        // The buffer gets its final size before its address is stored; resizing it later would
        // leave formattedValues pointing at freed memory.
        b->formattedBuffers[i].assign(size_t(e.level_width), ' ');
        b->formattedValues[i] = b->formattedBuffers[i].data();
        b->tables[i].map.reset(e.level_width);
        if (e.ref_level == 0) e.ref_level = kRefLast;
        // A value wider than the formatted length is cut: say so once per variable.
        if (e.var && !e.truncation_warned && natural_width(e.var) > e.level_width) {
            int32_t cat = e.truncation_catalogue, num = e.truncation_number;
            if (cat == 0 || num == 0) {
                cat = kCatLevel;
                num = kMsgTruncated;
            }
            issue_message_name_int(cat, num, std::string(e.var->name, size_t(e.var->name_length)),
                                   e.level_width);
            e.truncation_warned = 1;
        }
    }
    b->numericValues.assign(b->numericIndex.size(), 0.0);
    b->characterBuffers.resize(b->characterIndex.size());
    b->characterValues.resize(b->characterIndex.size());
    for (size_t k = 0; k < b->characterIndex.size(); ++k) {
        const ModelVarEntry& e = m->class_vars[size_t(b->characterIndex[k])];
        b->characterBuffers[k].assign(size_t(e.var ? e.var->length : 1) + 1, ' ');
        b->characterValues[k] = {b->characterBuffers[k].data(), uint32_t(e.var ? e.var->length : 0),
                                 0};
    }
}

int32_t read_builder_values(LevelTableBuilder* b, ModelDesc* m) {
    LevelContext* ctx = b->owner;
    ctx->wantFormatted = b->wantFormatted;
    int32_t r;
    // The letters follow the order of the pointer arguments, and c stands where the formatted
    // texts are passed, so string and arguments must change together.
    if (b->wantFormatted)
        r = ctx->observationValues(ctx, "zcub", b->continuousValues.data(),
                                   b->formattedValues.data(), b->numericValues.data(),
                                   b->characterValues.data());
    else
        r = ctx->observationValues(ctx, "zub", b->continuousValues.data(), b->numericValues.data(),
                                   b->characterValues.data());
    if (m->freq_var && r) r = r && ctx->observationValues(ctx, "f", &m->freq_value);
    return r;
}

bool observation_rule(const LevelTableBuilder* b, const ModelDesc* m, std::vector<uint8_t>* offer) {
    size_t nc = m->class_vars.size();
    // Two stages: first the observation as a whole must be complete, then each variable is judged
    // alone. With per-variable levels an incomplete observation still passes, and just the
    // variables lacking a value are left out.
    bool complete = true;
    for (size_t i = 0; i < nc && complete; ++i) {
        const ModelVarEntry& e = m->class_vars[i];
        if (!e.var || e.missing_is_level || e.own_missing) continue;
        if (!value_present(b, m, int32_t(i))) complete = false;
    }
    for (size_t j = 0; j < b->continuousValues.size() && complete; ++j)
        if (m->cont_vars[j].var && is_missing(b->continuousValues[j])) complete = false;
    bool perVariable = (m->model_flags2 & kModelPerVariableLevels) != 0;
    if (!complete && !perVariable) return false;
    // offer is written when the observation is kept; after a false return it still holds the flags
    // of an earlier one.
    offer->assign(nc, 0);
    for (size_t i = 0; i < nc; ++i) {
        const ModelVarEntry& e = m->class_vars[i];
        if (!e.var || !b->useVariable[i]) continue;
        bool needOwn = (perVariable && !e.missing_is_level) || e.own_missing;
        if (needOwn && !value_present(b, m, int32_t(i))) continue;
        (*offer)[i] = 1;
    }
    return true;
}

void add_level_value(ClassLevelTable* t, const ModelVarEntry& e, const char* key, double number,
                     const char* bytes, uint32_t length, int64_t weight, int64_t first,
                     int32_t* levelCount) {
    bool inserted;
    // The value stored for a new key is the index its node is about to get, so the push below must
    // follow each insertion.
    int32_t pos = t->map.insert(key, int32_t(t->nodes.size()), &inserted);
    bool numeric = !e.var || e.var->type == kHostVarNumeric;
    if (inserted) {
        t->nodes.push_back(new_level_node(numeric, number, bytes, length, weight, first));
        ++*levelCount;
        return;
    }
    LevelNode& n = t->nodes[size_t(t->map.value(pos))];
    n.frequency += weight;
    if (first < n.first) n.first = first;
    // The smallest raw number is kept, and a missing value beats any number. If 3.2, 2.9 and 3.4
    // share one text, 2.9 remains.
    if (numeric) {
        if (is_missing(number) || (!is_missing(n.raw.number) && number < n.raw.number))
            n.raw.number = number;
    } else {
        // The views compare as unsigned bytes, and a text that is a prefix of the other counts as
        // smaller.
        std::string_view now(n.raw.bytes), in(bytes, length);
        if (in < now) n.raw.bytes.assign(bytes, length);
    }
}

void build_level_tables(LevelTableBuilder* b, ModelDesc* m) {
    if (b->threads && b->threads->workerCount > 0) {
        if (run_threaded_table_pass(b, m)) return;
        // The workers failed: start again from the first observation, serially.
        for (size_t i = 0; i < b->tables.size(); ++i) {
            b->tables[i].map.reset(m->class_vars[i].level_width);
            b->tables[i].nodes.clear();
            b->levelCounts[i] = 0;
        }
        std::fill(b->minimum.begin(), b->minimum.end(), kLargestDouble);
        std::fill(b->maximum.begin(), b->maximum.end(), -kLargestDouble);
    }
    if (build_level_tables_from_columns(b, m)) return;
    LevelContext* ctx = b->owner;
    // A threaded attempt clears this flag, but the loop below uses the formatted texts as keys, so
    // it is set again.
    b->wantFormatted = 1;
    ctx->wantFormatted = 1;
    ctx->rewind(ctx);
    std::vector<uint8_t> offer;
    size_t nc = m->class_vars.size();
    while (ctx->nextObservation(ctx)) {
        read_builder_values(b, m);
        if (ctx->classFilter) {
            std::fill(b->useVariable.begin(), b->useVariable.end(), 1);
            if (!ctx->classFilter(b->useVariable.data(), m->owner)) continue;
        }
        if (!observation_rule(b, m, &offer)) continue;
        int64_t w = m->freq_var ? freq_weight(m->freq_value) : 1;
        for (size_t i = 0; i < nc; ++i) {
            if (!offer[i]) continue;
            const ModelVarEntry& e = m->class_vars[i];
            bool numeric = e.var->type == kHostVarNumeric;
            double x = numeric ? b->numericValues[size_t(b->slotOf[i])] : 0.0;
            const CharValueItem* c = numeric ? nullptr : &b->characterValues[size_t(b->slotOf[i])];
            // The count goes in twice: by value as the first position of a new level, and by
            // address to be raised. New levels thus get 0, 1, 2 in order of appearance.
            add_level_value(&b->tables[i], e, b->formattedValues[i], x, c ? c->buffer : nullptr,
                            c ? c->length : 0, w, b->levelCounts[i], &b->levelCounts[i]);
        }
        for (size_t j = 0; j < b->continuousValues.size(); ++j) {
            double x = b->continuousValues[j];
            // The FREQ weight plays no part here: an observation of weight 0 still widens the
            // range.
            if (is_missing(x)) continue;
            if (x < b->minimum[j]) b->minimum[j] = x;
            if (x > b->maximum[j]) b->maximum[j] = x;
        }
    }
}

int32_t find_level_index(const ModelVarEntry& e, char* text) {
    int32_t fl = e.level_width;
    if (!e.no_justify) text_justify(text, fl, 'l', nullptr, nullptr);
    if (e.level_count <= 0 || e.sorted_order.size() < size_t(e.level_count)) return -1;
    // The map is used when its size and key length agree with the levels; otherwise the sorted
    // order is searched.
    if (e.level_index.size() == e.level_count && e.level_index.keyLength() == fl) {
        int32_t at = e.level_index.find(text);
        return at < 0 ? -1 : e.level_index.value(at);
    }
    int32_t lo = 0, hi = e.level_count - 1;
    // Both ends stay candidates, so the scan below includes them. With 20 levels, 0 to 19 may
    // become 0 to 9 and then 4 to 9, where the distance is 5 and the scan starts.
    while (hi - lo > kLinearScanLevels) {
        int32_t mid = (lo + hi) / 2;
        int32_t pos = e.sorted_order[size_t(mid)];
        int c = std::memcmp(text, e.level_texts_padded[size_t(pos)].data(), size_t(fl));
        if (c == 0) return pos;
        if (c < 0)
            hi = mid;
        else
            lo = mid;
    }
    for (int32_t k = lo; k <= hi; ++k) {
        int32_t pos = e.sorted_order[size_t(k)];
        if (std::memcmp(text, e.level_texts_padded[size_t(pos)].data(), size_t(fl)) == 0)
            return pos;
    }
    return -1;
}

}  // namespace ovr::levelize
