#include "common/levelize/level_order.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "common/host/blank_text.h"
#include "common/levelize/levelize_messages.h"
#include "common/numeric/qr_gram_schmidt.h"

namespace ovr::levelize {

namespace {

constexpr int64_t kLargestCodingBytes = 2147483647;

int compare_key(const char* a, const char* b, char letter, int32_t keyLength) {
    switch (letter) {
        case 'L': {
            int64_t x, y;
            std::memcpy(&x, a, 8);
            std::memcpy(&y, b, 8);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case 'D': {
            double x, y;
            std::memcpy(&x, a, 8);
            std::memcpy(&y, b, 8);
            bool mx = is_missing(x), my = is_missing(y);
            if (mx || my) return mx == my ? 0 : (mx ? -1 : 1);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        default: {
            int c = std::memcmp(a, b, size_t(keyLength));
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
    }
}

struct KeyDescriptor {
    char letter = 'S';
    int direction = 1;
};

KeyDescriptor parse_descriptor(const char* d) {
    KeyDescriptor k;
    if (!d || !*d) return k;
    if (*d == '-') {
        k.direction = -1;
        ++d;
    }
    k.letter = *d ? *d : 'S';
    return k;
}

bool has_format(const HostVarDescriptor* v) {
    return v && (v->format_name_length > 0 || v->format_width > 0);
}

}  // namespace

std::string prepared_reference(const ModelVarEntry& e) {
    std::string ref = e.ref_text;
    if (!e.no_justify && !ref.empty())
        text_justify(ref.data(), int32_t(ref.size()), 'l', nullptr, nullptr);
    ref.resize(trimmed(ref.data(), uint32_t(ref.size())));
    return ref;
}

bool is_order_code(int32_t c) {
    return c == kOrderData || c == kOrderFreq || c == kOrderInternal || c == kOrderFormatted ||
           c == kOrderFreqFormatted || c == kOrderFreqData || c == kOrderFreqInternal;
}

void sort_key_records(char* records, int64_t count, int64_t* perm, const char* primary,
                      const char* secondary, int32_t keyLength, int32_t recordSize) {
    KeyDescriptor p = parse_descriptor(primary), s = parse_descriptor(secondary);
    int32_t secondaryLength = keyLength - 8;
    auto out_of_order = [&](const char* a, const char* b) {
        if (p.letter != 'X') return compare_key(a, b, p.letter, keyLength) == p.direction;
        int c = compare_key(a, b, 'L', 8);
        if (c != 0) return c == p.direction;
        return compare_key(a + 8, b + 8, s.letter, secondaryLength) == s.direction;
    };
    std::vector<char> tmp(static_cast<size_t>(recordSize));
    for (int64_t gap = count / 2; gap > 0; gap /= 2) {
        for (int64_t i = gap; i < count; ++i) {
            for (int64_t j = i - gap; j >= 0; j -= gap) {
                char* a = records + j * recordSize;
                char* b = records + (j + gap) * recordSize;
                if (!out_of_order(a, b)) break;
                std::memcpy(tmp.data(), a, size_t(recordSize));
                std::memcpy(a, b, size_t(recordSize));
                std::memcpy(b, tmp.data(), size_t(recordSize));
                std::swap(perm[j], perm[j + gap]);
            }
        }
    }
}

void build_coding_matrix(ModelVarEntry* e) {
    int32_t n = e->level_count;
    int32_t code = e->level_mode;
    e->coding.clear();
    e->coding_columns = 0;
    if (code == 0 || code == 2 || code == kCodePoly || code == 7 || code == 9 || n < 2) return;
    if (8.0 * double(n) * double(n - 1) > double(kLargestCodingBytes)) {
        std::string name = e->var ? std::string(e->var->name, size_t(e->var->name_length)) : "";
        issue_message_name(kCatLevel, kMsgCodingTooLarge, name);
        end_step(kStatusError);
    }
    int32_t c = n - 1;
    int32_t r = e->ref_level;
    std::vector<double> x(size_t(n) * size_t(c), 0.0);
    bool numeric = !e->var || e->var->type == kHostVarNumeric;
    double a = std::sqrt(1.5 * n / (double(n) * n - 1.0));
    for (int32_t k = 0; k < n; ++k) {
        double* row = &x[size_t(k) * size_t(c)];
        switch (code) {
            case kCodeOEff:
            case kCodeORef:
                if (k < r)
                    row[k] = 1;
                else if (k == r) {
                    if (code == kCodeOEff)
                        for (int32_t j = 0; j < c; ++j) row[j] = -1;
                } else
                    row[k - 1] = 1;
                break;
            case kCodeOPoly: {
                double v;
                if (numeric)
                    v = e->level_raw[size_t(k)].number;
                else {
                    double h = (n - 1) / 2.0;
                    v = (2 * k == n - 1) ? 0.0 : (k - h) / h;
                }
                if (v != 0 && !is_missing(v)) {
                    double p = v;
                    for (int32_t j = 0; j < c; ++j, p *= v) row[j] = p;
                }
                break;
            }
            case kCodeOOrd:
                for (int32_t j = 0; j < k && j < c; ++j) row[j] = 1;
                break;
            case kCodeOBath:
                for (int32_t j = 0; j < c; ++j) row[j] = j < k ? a : -a;
                break;
            default:
                break;
        }
    }
    for (int32_t j = 0; j < c; ++j) {
        double mean = 0;
        for (int32_t k = 0; k < n; ++k) mean += x[size_t(k) * size_t(c) + size_t(j)];
        mean /= n;
        for (int32_t k = 0; k < n; ++k) x[size_t(k) * size_t(c) + size_t(j)] -= mean;
    }
    std::vector<double> q(x.size()), rr(size_t(c) * size_t(c + 1) / 2);
    ovr::numeric::gram_schmidt_qr(n, c, x.data(), q.data(), rr.data());
    double s = std::sqrt(double(n));
    for (double& v : q) v *= s;
    e->coding = std::move(q);
    e->coding_columns = c;
}

namespace {

// Orders the levels, resolves the reference and builds the coding matrix.
void order_class_levels(LevelTableBuilder* b, ModelDesc* m, int32_t index,
                        std::vector<int32_t>* nodeOrder) {
    ModelVarEntry& e = m->class_vars[size_t(index)];
    const ClassLevelTable& t = b->tables[size_t(index)];
    int32_t n = int32_t(nodeOrder->size());
    if (!is_order_code(e.order)) e.order = m->default_order;
    if (e.ref_level != kRefFirst && e.ref_level != kRefLast && e.ref_level != kRefByText &&
        (e.ref_level < 0 || e.ref_level >= n))
        e.ref_level = kRefLast;
    if (e.descending != 0 && e.descending != 1) e.descending = 0;
    bool numeric = !e.var || e.var->type == kHostVarNumeric;
    bool desc = e.descending == 1;
    int32_t fl = e.level_width;
    int32_t rawLength = (!numeric && e.var) ? std::max(e.var->length, 1) : 8;

    std::string primary, secondary;
    int32_t keyLength = 8;
    enum { kFirst, kFreq, kRaw, kText } field = kText, second = kText;
    bool composite = false, sortNeeded = true, formattedAsInternal = false;
    auto raw_field = [&] {
        field = kRaw;
        keyLength = numeric ? 8 : rawLength;
        primary = numeric ? "D" : "S";
    };
    switch (e.order) {
        case kOrderData:
            field = kFirst;
            primary = "L";
            break;
        case kOrderFormatted:
            if (numeric && !has_format(e.var)) {
                formattedAsInternal = true;
                raw_field();
            } else if (!desc) {
                sortNeeded = false;
            } else {
                field = kText;
                keyLength = fl;
                primary = "S";
            }
            break;
        case kOrderFreq:
            field = kFreq;
            primary = "L";
            desc = !desc;  // most frequent first
            break;
        case kOrderInternal:
            raw_field();
            break;
        default: {  // FREQFORMATTED, FREQDATA, FREQINTERNAL
            composite = true;
            field = kFreq;
            primary = "X";
            if (e.order == kOrderFreqFormatted) {
                second = kText;
                secondary = "S";
                keyLength = 8 + fl;
            } else if (e.order == kOrderFreqData) {
                second = kFirst;
                secondary = "L";
                keyLength = 16;
            } else {
                second = kRaw;
                secondary = numeric ? "D" : "S";
                keyLength = 8 + (numeric ? 8 : rawLength);
            }
            break;
        }
    }
    if (sortNeeded && n > 1) {
        int32_t recordSize = (keyLength + 7) / 8 * 8;
        std::vector<char> rec(size_t(n) * size_t(recordSize), 0);
        auto write_field = [&](char* dst, int kind, int32_t node, int32_t pos) {
            const LevelNode& nd = t.nodes[size_t(t.map.value(node))];
            switch (kind) {
                case kFirst:
                    std::memcpy(dst, &nd.first, 8);
                    break;
                case kFreq:
                    std::memcpy(dst, &nd.frequency, 8);
                    break;
                case kRaw:
                    if (numeric)
                        std::memcpy(dst, &nd.raw.number, 8);
                    else
                        std::memcpy(dst, nd.raw.bytes.data(),
                                    std::min<size_t>(nd.raw.bytes.size(), size_t(rawLength)));
                    break;
                default:
                    std::memcpy(dst, e.level_texts_padded[size_t(pos)].data(), size_t(fl));
                    break;
            }
        };
        for (int32_t i = 0; i < n; ++i) {
            char* r = &rec[size_t(i) * size_t(recordSize)];
            write_field(r, field, (*nodeOrder)[size_t(i)], i);
            if (composite) write_field(r + 8, second, (*nodeOrder)[size_t(i)], i);
        }
        std::vector<char> before = rec;
        std::vector<int64_t> perm(static_cast<size_t>(n));
        std::iota(perm.begin(), perm.end(), 0);
        std::string p = (desc ? "-" : "") + primary;
        std::string s = secondary.empty() ? "" : ((desc ? "-" : "") + secondary);
        if (composite) {
            // The frequency goes down unless DESCENDING; the secondary key goes up.
            p = (e.descending ? "" : "-") + primary;
            s = (e.descending ? "-" : "") + secondary;
        }
        sort_key_records(rec.data(), n, perm.data(), p.c_str(), s.c_str(), keyLength, recordSize);
        if (formattedAsInternal && rec != before && !desc &&
            !(m->model_flags & kModelNoInternalMark) && e.internal_order_mark == 0)
            e.internal_order_mark = 1;
        std::vector<std::string> levels(static_cast<size_t>(n));
        std::vector<LevelRaw> raw(static_cast<size_t>(n));
        std::vector<int32_t> nodes(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            size_t from = size_t(perm[size_t(i)]);
            levels[size_t(i)] = std::move(e.level_texts_padded[from]);
            raw[size_t(i)] = std::move(e.level_raw[from]);
            nodes[size_t(i)] = (*nodeOrder)[from];
        }
        e.level_texts_padded = std::move(levels);
        e.level_raw = std::move(raw);
        *nodeOrder = std::move(nodes);
    }
    // Reference level.
    if (e.ref_level == kRefFirst)
        e.ref_level = 0;
    else if (e.ref_level == kRefLast)
        e.ref_level = n - 1;
    else if (e.ref_level == kRefByText) {
        std::string ref = prepared_reference(e);
        int32_t found = -1;
        for (int32_t i = 0; i < n && found < 0; ++i) {
            uint32_t len = trimmed(e.level_texts_padded[size_t(i)].data(), uint32_t(fl));
            if (len == ref.size() &&
                std::memcmp(e.level_texts_padded[size_t(i)].data(), ref.data(), len) == 0)
                found = i;
        }
        if (found < 0) {
            issue_message_name(kCatLevel, kMsgNoReferenceLevel,
                               e.var ? std::string(e.var->name, size_t(e.var->name_length)) : "");
            end_step(kStatusModel);
        }
        e.ref_level = found;
    }
    int32_t r = e.ref_level;
    if (!(m->model_flags & kModelDropLevel) && r != n - 1 && !e.keep_position) {
        std::rotate(e.level_texts_padded.begin() + r, e.level_texts_padded.begin() + r + 1,
                    e.level_texts_padded.end());
        std::rotate(e.level_raw.begin() + r, e.level_raw.begin() + r + 1, e.level_raw.end());
        std::rotate(nodeOrder->begin() + r, nodeOrder->begin() + r + 1, nodeOrder->end());
        // The codings treat the level now in the last position as the reference.
        e.ref_level = n - 1;
    }
}

}  // namespace

int32_t finish_class_levels(LevelTableBuilder* b, ModelDesc* m, int32_t index) {
    ModelVarEntry& e = m->class_vars[size_t(index)];
    const ClassLevelTable& t = b->tables[size_t(index)];
    int32_t n = t.map.size();
    int32_t fl = e.level_width;
    // The table's keys in ascending byte order.
    std::vector<int32_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t c) {
        return std::memcmp(t.map.key(a), t.map.key(c), size_t(fl)) < 0;
    });
    e.level_texts_padded.assign(size_t(n), std::string());
    e.level_raw.assign(size_t(n), LevelRaw{});
    for (int32_t i = 0; i < n; ++i) {
        std::string& s = e.level_texts_padded[size_t(i)];
        s.assign(t.map.key(order[size_t(i)]), size_t(fl));
        if (!e.no_justify) text_justify(s.data(), fl, 'l', nullptr, nullptr);
        e.level_raw[size_t(i)] = t.nodes[size_t(t.map.value(order[size_t(i)]))].raw;
    }
    order_class_levels(b, m, index, &order);
    e.level_count = n;
    e.frequencies.assign(size_t(n), 0);
    for (int32_t i = 0; i < n; ++i)
        e.frequencies[size_t(i)] = t.nodes[size_t(t.map.value(order[size_t(i)]))].frequency;
    build_coding_matrix(&e);
    e.level_index.reset(fl);
    for (int32_t i = 0; i < n; ++i) {
        bool inserted;
        e.level_index.insert(e.level_texts_padded[size_t(i)].data(), i, &inserted);
    }
    // Lookup order: positions sorted by formatted text, Shell sort, ties as they fall.
    e.sorted_order.resize(size_t(n));
    std::iota(e.sorted_order.begin(), e.sorted_order.end(), 0);
    for (int32_t gap = n / 2; gap > 0; gap /= 2)
        for (int32_t i = gap; i < n; ++i)
            for (int32_t j = i - gap; j >= 0; j -= gap) {
                int32_t& a = e.sorted_order[size_t(j)];
                int32_t& c = e.sorted_order[size_t(j + gap)];
                if (std::memcmp(e.level_texts_padded[size_t(a)].data(),
                                e.level_texts_padded[size_t(c)].data(), size_t(fl)) <= 0)
                    break;
                std::swap(a, c);
            }
    // What the design rows and labels read: texts without trailing blanks and
    // the numeric values of the levels.
    e.level_texts.resize(size_t(n));
    for (int32_t i = 0; i < n; ++i) {
        const std::string& padded = e.level_texts_padded[size_t(i)];
        e.level_texts[size_t(i)].assign(padded.data(),
                                        trimmed(padded.data(), uint32_t(padded.size())));
    }
    e.level_values.clear();
    if (!e.var || e.var->type == kHostVarNumeric)
        for (const LevelRaw& r : e.level_raw) e.level_values.push_back(r.number);
    return n;
}

int32_t continuous_range(const LevelTableBuilder* b, int32_t index, double* centre,
                         double* halfRange) {
    double lo = b->minimum[size_t(index)], hi = b->maximum[size_t(index)];
    if (lo == kLargestDouble) return 0;
    *centre = (hi + lo) / 2;
    *halfRange = (hi - lo) / 2;
    return lo == hi ? 1 : 2;
}

}  // namespace ovr::levelize
