/*
 * Orders the levels of a CLASS variable and derives the lists, coding matrix and lookups that
 * depend on that order. finish_class_levels drives the work: it takes the distinct keys in byte
 * order, justifies their texts, lets order_class_levels sort them and settle the reference level,
 * then fills the model entry. Sorts first try a fast ranking that needs distinct keys and fall
 * back to a Shell sort when keys tie. The entry's ref_level may start as a code and ends as a
 * position, so build_coding_matrix must run after the ordering.
 */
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

// Limit for an n by n - 1 matrix of 8-byte doubles: 16384 levels need 2147352576 bytes and pass,
// 16385 need 2147614720 and do not.
constexpr int64_t kLargestCodingBytes = 2147483647;

// Returns exactly -1, 0 or 1, because callers test the result for equality with a direction of 1
// or -1. 'L' and 'D' read 8 bytes whatever keyLength says; any other letter compares keyLength raw
// bytes.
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
            // Missing values are equal to each other and below every number. Without this branch a
            // NaN would compare equal to everything and the order would not be consistent.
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

// An optional '-' gives the descending direction and the next character the key type: "-D" is a
// descending double, "L" an ascending integer. Null or empty text means ascending bytes, and a
// lone "-" descending bytes.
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

// Brings the reference text into the form the level texts have when they are compared:
// left-justified unless the variable forbids it, then cut at its trailing blanks. It works on a
// copy, so the entry keeps the text as given.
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

namespace {

uint64_t bits_of(double x) {
    uint64_t b;
    std::memcpy(&b, &x, 8);
    return b;
}

constexpr uint64_t kSignBit = 0x8000000000000000ull;

// The first (up to) 8 bytes as a big-endian number: orders as memcmp over them.
uint64_t byte_rank(const char* p, int32_t length) {
    unsigned char b[8] = {};
    // Shorter texts are filled up with zero bytes, so "AB" gives 0x4142000000000000. Bytes after
    // the eighth do not count, so equal ranks still need a full comparison.
    std::memcpy(b, p, size_t(std::clamp(length, 0, 8)));
    uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
}

// Ranks that order as compare_key: every missing value lowest and equal, -0 as 0.
uint64_t double_rank(double x) {
    if (is_missing(x)) return 0;
    uint64_t b = bits_of(x == 0 ? 0.0 : x);
    // Negative numbers are complemented so that larger magnitudes rank lower, and the others get
    // the top bit so that they rank above all negatives. For example -1 becomes 0x400FFFFFFFFFFFFF
    // and 1 becomes 0xBFF0000000000000. Even minus infinity stays above the 0 of missing values.
    return (b & kSignBit) ? ~b : (b | kSignBit);
}
uint64_t integer_rank(const char* p) {
    uint64_t b;
    std::memcpy(&b, p, 8);
    // Flipping the sign bit makes unsigned order match signed order: -1 becomes 0x7FFFFFFFFFFFFFFF
    // and 0 becomes 0x8000000000000000.
    return b ^ kSignBit;
}

struct RankedItem {
    uint64_t rank;
    int64_t item;
};

// Sorts items 0 .. count - 1 by less (a strict weak order) where rank(a) <
// rank(b) implies less(a, b). Returns false, leaving the order undecided, when
// two items are equivalent: where ties fall is then the Shell sort's to say.
template <class Rank, class Less>
bool sort_distinct(int64_t count, Rank rank, Less less, std::vector<int64_t>* sorted) {
    std::vector<RankedItem> items(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) items[size_t(i)] = {rank(i), i};
    std::sort(items.begin(), items.end(), [&](const RankedItem& a, const RankedItem& b) {
        // Ranks are computed once per item, so most comparisons need not touch the records; less
        // decides only when two ranks are equal.
        return a.rank != b.rank ? a.rank < b.rank : less(a.item, b.item);
    });
    // Equivalent items end up next to each other after the sort, so checking neighbours finds any
    // tie. The output is written only after this check.
    for (size_t i = 1; i < items.size(); ++i)
        if (!less(items[i - 1].item, items[i].item)) return false;
    sorted->resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) (*sorted)[i] = items[i].item;
    return true;
}

// True when no item is less than the one before it; the Shell sort then moves nothing.
template <class Less>
bool in_order(int64_t count, Less less) {
    for (int64_t i = 1; i < count; ++i)
        if (less(i, i - 1)) return false;
    return true;
}

}  // namespace

// Sorts the records in place and moves the entries of perm along with them, so a perm that starts
// as 0, 1, 2 ends by naming the original record at each position. A primary letter of 'X' means a
// composite key: an 8-byte integer followed by a secondary key in the remaining keyLength - 8
// bytes. For other letters the secondary descriptor is ignored.
void sort_key_records(char* records, int64_t count, int64_t* perm, const char* primary,
                      const char* secondary, int32_t keyLength, int32_t recordSize) {
    KeyDescriptor p = parse_descriptor(primary), s = parse_descriptor(secondary);
    int32_t secondaryLength = keyLength - 8;
    // True only for a strict inversion. Equal keys are not out of order, which lets the inner loop
    // of the Shell sort stop on them.
    auto out_of_order = [&](const char* a, const char* b) {
        if (p.letter != 'X') return compare_key(a, b, p.letter, keyLength) == p.direction;
        int c = compare_key(a, b, 'L', 8);
        // Each part of a composite key has its own direction, so frequencies can go down while the
        // texts within one frequency go up.
        if (c != 0) return c == p.direction;
        return compare_key(a + 8, b + 8, s.letter, secondaryLength) == s.direction;
    };
    auto record = [&](int64_t i) { return records + i * recordSize; };
    // less(a, b): record a belongs before record b.
    auto less = [&](int64_t a, int64_t b) { return out_of_order(record(b), record(a)); };
    if (in_order(count, less)) return;
    // With distinct keys every sort gives the one order the Shell sort gives.
    auto rank = [&](int64_t i) {
        const char* r = record(i);
        uint64_t v;
        if (p.letter == 'D') {
            double x;
            std::memcpy(&x, r, 8);
            v = double_rank(x);
        } else if (p.letter == 'L' || p.letter == 'X') {
            // For a composite key the rank covers the integer part only; records with equal
            // integers are told apart by less.
            v = integer_rank(r);
        } else {
            v = byte_rank(r, keyLength);
        }
        // Complementing reverses the order of the ranks, which keeps them in step with less for
        // descending keys.
        return p.direction < 0 ? ~v : v;
    };
    std::vector<int64_t> sorted;
    if (sort_distinct(count, rank, less, &sorted)) {
        // Both arrays are copied first because the loop overwrites positions that later steps
        // still read from.
        std::vector<char> from(records, records + count * recordSize);
        std::vector<int64_t> permFrom(perm, perm + count);
        for (int64_t i = 0; i < count; ++i) {
            std::memcpy(record(i), from.data() + sorted[size_t(i)] * recordSize,
                        size_t(recordSize));
            perm[i] = permFrom[size_t(sorted[size_t(i)])];
        }
        return;
    }
    std::vector<char> tmp(static_cast<size_t>(recordSize));
    // Reached only when some keys tie. The gaps halve down to 1, as 5 records use gaps 2 and 1.
    // Equal records can be carried past each other by the wider gaps, so their final order depends
    // on this exact sequence; another gap series or a stable sort could change the level order.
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

// Fills e->coding with n rows of n - 1 columns, stored row by row: the raw coding is written
// first, then centred, orthogonalised and scaled. It reads level_count, ref_level and, for numeric
// polynomials, level_raw, so these must already be in final level order.
void build_coding_matrix(ModelVarEntry* e) {
    int32_t n = e->level_count;
    int32_t code = e->level_mode;
    e->coding.clear();
    e->coding_columns = 0;
    // The old matrix is cleared before this return, so modes without a matrix here, and variables
    // with fewer than two levels, end with an empty coding and zero columns.
    if (code == 0 || code == 2 || code == kCodePoly || code == 7 || code == 9 || n < 2) return;
    // Computed in double so that the product cannot overflow a 32-bit integer before it is
    // compared.
    if (8.0 * double(n) * double(n - 1) > double(kLargestCodingBytes)) {
        std::string name = e->var ? std::string(e->var->name, size_t(e->var->name_length)) : "";
        issue_message_name(kCatLevel, kMsgCodingTooLarge, name);
        end_step(kStatusError);
    }
    int32_t c = n - 1;
    int32_t r = e->ref_level;
    std::vector<double> x(size_t(n) * size_t(c), 0.0);
    bool numeric = !e->var || e->var->type == kHostVarNumeric;
    // Common magnitude of the kCodeOBath entries; for n = 3 it is sqrt(4.5 / 8) = 0.75. The
    // divisor is not zero because n is at least 2 here.
    double a = std::sqrt(1.5 * n / (double(n) * n - 1.0));
    for (int32_t k = 0; k < n; ++k) {
        double* row = &x[size_t(k) * size_t(c)];
        switch (code) {
            case kCodeOEff:
            case kCodeORef:
                // Levels before the reference use their own column and those after it move one
                // column left, since the reference has none. With n = 3 and r = 2 the kCodeOEff
                // rows are (1, 0), (0, 1) and (-1, -1); kCodeORef leaves the last row at zero.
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
                    // Character levels get evenly spaced scores from -1 to 1 by position: four
                    // levels give -1, -1/3, 1/3 and 1. The middle one of an odd count is set to
                    // exactly 0.
                    v = (2 * k == n - 1) ? 0.0 : (k - h) / h;
                }
                // Column j holds the power j + 1 of the score. A score of zero or a missing one
                // leaves the row at zero.
                if (v != 0 && !is_missing(v)) {
                    double p = v;
                    for (int32_t j = 0; j < c; ++j, p *= v) row[j] = p;
                }
                break;
            }
            case kCodeOOrd:
                // Row k has ones in its first k columns: for three levels (0, 0), (1, 0) and (1,
                // 1).
                for (int32_t j = 0; j < k && j < c; ++j) row[j] = 1;
                break;
            case kCodeOBath:
                // The same staircase with signs in place of ones and zeros: for three levels the
                // rows are (-a, -a), (a, -a) and (a, a).
                for (int32_t j = 0; j < c; ++j) row[j] = j < k ? a : -a;
                break;
            default:
                break;
        }
    }
    // Removes each column's mean so that it sums to zero over the levels. This must come before
    // the QR step, whose columns are combinations of these and so keep the zero sum.
    for (int32_t j = 0; j < c; ++j) {
        double mean = 0;
        for (int32_t k = 0; k < n; ++k) mean += x[size_t(k) * size_t(c) + size_t(j)];
        mean /= n;
        for (int32_t k = 0; k < n; ++k) x[size_t(k) * size_t(c) + size_t(j)] -= mean;
    }
    std::vector<double> q(x.size()), rr(size_t(c) * size_t(c + 1) / 2);
    ovr::numeric::gram_schmidt_qr(n, c, x.data(), q.data(), rr.data());
    double s = std::sqrt(double(n));
    // Scales unit-length columns to a sum of squares of n. With two levels the single column
    // becomes 1 and -1, up to sign. The triangular factor in rr is not kept.
    for (double& v : q) v *= s;
    e->coding = std::move(q);
    e->coding_columns = c;
}

namespace {

// The levels of a variable while they are ordered: the table's keys in
// ascending byte order (index i), their texts justified (fl bytes each), and
// the index of the level at each position.
struct LevelDraft {
    std::vector<int32_t> key;  // map position of index i
    std::vector<char> text;
    std::vector<int32_t> at;  // position -> index
    const char* textOf(int32_t i, int32_t fl) const { return text.data() + size_t(i) * size_t(fl); }
};

// The bytes every text of a list begins with (blanks before right-aligned
// numbers, say): ranks taken after them tell the texts apart.
template <class Text>
int32_t common_prefix(int64_t n, Text text, int32_t fl) {
    // Each text is compared with the first one only, which is enough because a prefix shared with
    // it is shared by all. The texts "   12", "   17" and "  103" give 2. A single text gives the
    // full width and an empty list 0.
    int32_t prefix = n > 0 ? fl : 0;
    for (int64_t i = 1; i < n && prefix > 0; ++i) {
        const char* a = text(0);
        const char* c = text(i);
        int32_t k = 0;
        while (k < prefix && a[k] == c[k]) ++k;
        prefix = k;
    }
    return prefix;
}

// Map positions of a table's keys in ascending byte order (the keys are distinct).
std::vector<int32_t> keys_in_byte_order(const FixedKeyMap& map, int32_t fl) {
    int32_t n = map.size();
    std::vector<int64_t> sorted;
    auto key = [&](int64_t i) { return map.key(int32_t(i)); };
    auto less = [&](int64_t a, int64_t c) { return std::memcmp(key(a), key(c), size_t(fl)) < 0; };
    // Ranks see only 8 bytes, so keys that start with the same long run would all tie and need
    // full comparisons; starting after the shared bytes avoids this.
    int32_t skip = common_prefix(n, key, fl);
    std::vector<int32_t> order(static_cast<size_t>(n));
    if (!sort_distinct(
            n, [&](int64_t i) { return byte_rank(key(i) + skip, fl - skip); }, less, &sorted)) {
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int32_t a, int32_t c) { return less(a, c); });
        return order;
    }
    for (int32_t i = 0; i < n; ++i) order[size_t(i)] = int32_t(sorted[size_t(i)]);
    return order;
}

// Orders the levels and resolves the reference level (moved last unless kept).
void order_class_levels(LevelTableBuilder* b, ModelDesc* m, int32_t index, LevelDraft* d) {
    ModelVarEntry& e = m->class_vars[size_t(index)];
    const ClassLevelTable& t = b->tables[size_t(index)];
    int32_t n = int32_t(d->key.size());
    if (!is_order_code(e.order)) e.order = m->default_order;
    // The three reference codes pass through to be resolved after the sort; any other value must
    // be a valid position, or the last level is taken.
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
            // Numeric variables without a format are ordered by value, since as left-justified
            // text "10" would come before "9".
            if (numeric && !has_format(e.var)) {
                formattedAsInternal = true;
                raw_field();
            } else if (!desc) {
                // The draft is already in ascending byte order of the keys, so ascending formatted
                // order needs no sort.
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
            // Inverted because frequency order runs downwards by default; DESCENDING then puts the
            // rarest level first.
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
        // Rounded up to a multiple of 8, so a 13-byte key takes a 16-byte record. The buffer
        // starts zeroed, which also gives raw texts shorter than rawLength a defined tail to
        // compare.
        int32_t recordSize = (keyLength + 7) / 8 * 8;
        std::vector<char> rec(size_t(n) * size_t(recordSize), 0);
        auto write_field = [&](char* dst, int kind, int32_t i) {
            const LevelNode& nd = t.nodes[size_t(t.map.value(d->key[size_t(i)]))];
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
                    std::memcpy(dst, d->textOf(i, fl), size_t(fl));
                    break;
            }
        };
        for (int32_t i = 0; i < n; ++i) {
            char* r = &rec[size_t(i) * size_t(recordSize)];
            write_field(r, field, i);
            if (composite) write_field(r + 8, second, i);
        }
        std::vector<int64_t> perm(static_cast<size_t>(n));
        std::iota(perm.begin(), perm.end(), 0);
        std::string p = (desc ? "-" : "") + primary;
        std::string s = secondary.empty() ? "" : ((desc ? "-" : "") + secondary);
        // Composite orders replace both descriptors built above: by default the primary is "-X"
        // with an ascending secondary, and DESCENDING reverses both parts.
        if (composite) {
            // The frequency goes down unless DESCENDING; the secondary key goes up.
            p = (e.descending ? "" : "-") + primary;
            s = (e.descending ? "-" : "") + secondary;
        }
        sort_key_records(rec.data(), n, perm.data(), p.c_str(), s.c_str(), keyLength, recordSize);
        // The sort moves records only when they were out of order.
        bool moved = false;
        for (int32_t i = 0; i < n; ++i) {
            // perm started as the identity, so it now gives the draft index that belongs at each
            // position.
            d->at[size_t(i)] = int32_t(perm[size_t(i)]);
            moved |= perm[size_t(i)] != i;
        }
        // The mark is set only when ordering by value really changed the text order; it stays
        // unset for descending orders, when the model flag forbids it, or when the entry already
        // has a mark.
        if (formattedAsInternal && moved && !desc && !(m->model_flags & kModelNoInternalMark) &&
            e.internal_order_mark == 0)
            e.internal_order_mark = 1;
    }
    // Reference level.
    if (e.ref_level == kRefFirst)
        e.ref_level = 0;
    else if (e.ref_level == kRefLast)
        e.ref_level = n - 1;
    else if (e.ref_level == kRefByText) {
        // Compares trimmed lengths and bytes, so trailing blanks do not matter but letter case
        // does. The search runs in level order and takes the first match.
        std::string ref = prepared_reference(e);
        int32_t found = -1;
        for (int32_t i = 0; i < n && found < 0; ++i) {
            const char* text = d->textOf(d->at[size_t(i)], fl);
            uint32_t len = trimmed(text, uint32_t(fl));
            if (len == ref.size() && std::memcmp(text, ref.data(), len) == 0) found = i;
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
        // Moves the reference to the end and closes the gap, leaving the others in order: with r =
        // 1, positions 0, 1, 2, 3 become 0, 2, 3, 1. It is skipped when the model drops levels in
        // place or the variable keeps its positions.
        std::rotate(d->at.begin() + r, d->at.begin() + r + 1, d->at.end());
        // The codings treat the level now in the last position as the reference.
        e.ref_level = n - 1;
    }
}

// Level positions sorted by formatted text, as a Shell sort leaves them (ties as
// they fall).
void sort_lookup_order(ModelVarEntry* e) {
    int32_t n = int32_t(e->level_texts_padded.size());
    size_t fl = size_t(e->level_width);
    std::vector<int32_t>& order = e->sorted_order;
    order.resize(size_t(n));
    std::iota(order.begin(), order.end(), 0);
    auto text = [&](int64_t i) { return e->level_texts_padded[size_t(i)].data(); };
    auto less = [&](int64_t a, int64_t c) { return std::memcmp(text(a), text(c), fl) < 0; };
    if (in_order(n, less)) return;
    std::vector<int64_t> sorted;
    int32_t skip = common_prefix(n, text, int32_t(fl));
    if (sort_distinct(
            n, [&](int64_t i) { return byte_rank(text(i) + skip, int32_t(fl) - skip); }, less,
            &sorted)) {
        for (int32_t i = 0; i < n; ++i) order[size_t(i)] = int32_t(sorted[size_t(i)]);
        return;
    }
    for (int32_t gap = n / 2; gap > 0; gap /= 2)
        for (int32_t i = gap; i < n; ++i)
            for (int32_t j = i - gap; j >= 0; j -= gap) {
                int32_t& a = order[size_t(j)];
                int32_t& c = order[size_t(j + gap)];
                // Stops on equal texts as well, so a tie is not swapped directly; wider gaps can
                // still carry one equal text past another.
                if (std::memcmp(text(a), text(c), fl) <= 0) break;
                std::swap(a, c);
            }
}

}  // namespace

// Expects the variable's level table to be filled and its width set. Returns the number of levels
// and leaves every per-level list in the entry in the same final order.
int32_t finish_class_levels(LevelTableBuilder* b, ModelDesc* m, int32_t index) {
    ModelVarEntry& e = m->class_vars[size_t(index)];
    const ClassLevelTable& t = b->tables[size_t(index)];
    int32_t n = t.map.size();
    int32_t fl = e.level_width;
    LevelDraft d;
    d.key = keys_in_byte_order(t.map, fl);
    d.text.resize(size_t(n) * size_t(fl));
    for (int32_t i = 0; i < n; ++i) {
        char* text = d.text.data() + size_t(i) * size_t(fl);
        std::memcpy(text, t.map.key(d.key[size_t(i)]), size_t(fl));
        // Justified only after the keys were sorted, because the lookup in the map needs the
        // original bytes.
        if (!e.no_justify) text_justify(text, fl, 'l', nullptr, nullptr);
    }
    d.at.resize(size_t(n));
    std::iota(d.at.begin(), d.at.end(), 0);
    order_class_levels(b, m, index, &d);
    // The level lists, in level order.
    std::vector<std::string> padded, texts;
    std::vector<LevelRaw> raw;
    padded.reserve(size_t(n));
    texts.reserve(size_t(n));
    raw.reserve(size_t(n));
    e.frequencies.assign(size_t(n), 0);
    for (int32_t k = 0; k < n; ++k) {
        int32_t i = d.at[size_t(k)];
        const char* text = d.textOf(i, fl);
        // Two steps lead from a position to its data: the draft index gives the map position of
        // the key, and the map's value there gives the node.
        const LevelNode& nd = t.nodes[size_t(t.map.value(d.key[size_t(i)]))];
        padded.emplace_back(text, size_t(fl));
        // What the design rows and labels read: texts without trailing blanks.
        texts.emplace_back(text, trimmed(text, uint32_t(fl)));
        raw.push_back(nd.raw);
        e.frequencies[size_t(k)] = nd.frequency;
    }
    e.level_texts_padded = std::move(padded);
    e.level_texts = std::move(texts);
    e.level_raw = std::move(raw);
    e.level_count = n;
    // Runs after the lists are moved into the entry, because it reads level_count and level_raw
    // from there along with the settled ref_level.
    build_coding_matrix(&e);
    // The index is keyed on exactly fl bytes, so the padded texts go in, not the trimmed ones;
    // each maps to its level position.
    e.level_index.reset(fl);
    for (int32_t k = 0; k < n; ++k) {
        bool inserted;
        e.level_index.insert(e.level_texts_padded[size_t(k)].data(), k, &inserted);
    }
    sort_lookup_order(&e);
    e.level_values.clear();
    // Numeric variables also get their raw values as a plain list; for character variables it
    // stays empty.
    if (!e.var || e.var->type == kHostVarNumeric) {
        e.level_values.reserve(size_t(n));
        for (const LevelRaw& r : e.level_raw) e.level_values.push_back(r.number);
    }
    return n;
}

// Returns 0 when the minimum still holds kLargestDouble, leaving both outputs untouched, 1 for a
// single distinct value and 2 for a real range. A minimum of 2 and maximum of 6 give centre 4 and
// half-range 2; with a result of 1 the half-range is 0, so a caller must not divide by it.
int32_t continuous_range(const LevelTableBuilder* b, int32_t index, double* centre,
                         double* halfRange) {
    double lo = b->minimum[size_t(index)], hi = b->maximum[size_t(index)];
    if (lo == kLargestDouble) return 0;
    *centre = (hi + lo) / 2;
    *halfRange = (hi - lo) / 2;
    return lo == hi ? 1 : 2;
}

}  // namespace ovr::levelize
