/*
 * Builds the level tables of CLASS variables by reading columns in blocks. make_plan decides
 * whether the columns can serve, read_block loads a block and marks the rows that count, and
 * tables keyed by raw value spare formatting a repeated value again. The serial build adds levels
 * straight to the builder's tables. The threaded build goes in steps, each needing the one before
 * finished by all workers: gather raw statistics, format them by share, regroup levels by text,
 * then move the nodes while merge_range_pass fills the key maps. Gatherers share a block counter,
 * size hints and an abort flag.
 */
#include "common/levelize/level_cache.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/host/float_utils.h"
#include "common/levelize/level_threads.h"

namespace ovr::levelize {

namespace {

// The distance in rows between a lookup and the prefetch of its slot; it affects speed, not
// results.
constexpr int32_t kPrefetchAhead = 32;
// The first slots of a gatherer's table of one share.
constexpr size_t kFirstShareSlots = 64;
// Larger than any real observation number, so a real observation wins a tie against an extreme
// that has none yet.
constexpr int64_t kNoObservation = std::numeric_limits<int64_t>::max();

// Keys are bit patterns, so 0.0 and -0.0, or two different missing values, are separate raw values
// with entries of their own. They still meet in one level when they format alike.
uint64_t bits_of(double x) {
    uint64_t b;
    std::memcpy(&b, &x, 8);
    return b;
}

// Who formats a raw value met for the first time: the source's "c" value of the
// row (serial), or the context's formatter (workers).
struct Formatter {
    const ModelDesc* model = nullptr;
    LevelContext* ctx = nullptr;
    bool worker = false;
};

bool format_value(const Formatter& f, const ScanPlan& p, int32_t i, int64_t row, double number,
                  const char* bytes, char* out) {
    int32_t fl = p.formattedLength[size_t(i)];
    // Blanked over the full level width first, so that text shorter than the width still gives a
    // padded key for the fixed-width maps.
    std::memset(out, ' ', size_t(fl));
    if (!f.worker)
        return p.source->formatted(p.source->state, f.model->class_vars[size_t(i)], row, out, fl);
    bool numeric = p.numeric[size_t(i)] != 0;
    return f.ctx->formatValue(f.ctx->formatState, i, number, numeric ? nullptr : bytes,
                              numeric ? 0 : uint32_t(p.width[size_t(i)]), out, fl) == 0;
}

// Returns false when the columns cannot stand in for the observation callbacks: no number or text
// access, a class filter, a CLASS variable without a descriptor, or a column the source declines.
// The plan can be half filled then and must be dropped.
bool make_plan(const LevelTableBuilder* b, const ModelDesc* m, ScanPlan* p) {
    LevelContext* ctx = b->owner;
    const ColumnAccess* src = ctx ? ctx->columns : nullptr;
    if (!src || !src->numbers || !src->texts || ctx->classFilter) return false;
    if (m->freq_var && !ctx->freqVar) return false;
    p->source = src;
    p->rows = src->rows;
    p->perVariable = (m->model_flags2 & kModelPerVariableLevels) != 0;
    for (size_t i = 0; i < m->class_vars.size(); ++i) {
        const ModelVarEntry& e = m->class_vars[i];
        if (!e.var) return false;
        bool numeric = e.var->type == kHostVarNumeric;
        // A call for 0 rows without a buffer asks whether the source serves this column, so a
        // refusal is known before any table is touched.
        bool served = numeric ? src->numbers(src->state, e.var, 0, 0, nullptr)
                              : src->texts(src->state, e.var, 0, 0, nullptr, 1);
        if (!served) return false;
        p->classVars.push_back(e.var);
        p->numeric.push_back(numeric ? 1 : 0);
        // forComplete means that a missing value of this variable drops the whole row; needOwn
        // means that it only keeps this variable's own value out. With own_missing set, the row
        // still counts for the other variables. With missing_is_level alone, neither flag is set
        // and the missing value becomes a level.
        p->forComplete.push_back(!e.missing_is_level && !e.own_missing ? 1 : 0);
        p->needOwn.push_back((p->perVariable && !e.missing_is_level) || e.own_missing ? 1 : 0);
        p->width.push_back(numeric ? 8 : std::max(e.var->length, 1));
        p->rawLength.push_back(numeric ? 0 : uint32_t(e.var->length));
        p->formattedLength.push_back(e.level_width);
    }
    for (const ModelVarEntry& v : m->cont_vars) {
        if (v.var && !src->numbers(src->state, v.var, 0, 0, nullptr)) return false;
        // A variable without a descriptor stays in the list as null, so index j still matches the
        // minimum and maximum arrays.
        p->continuousVars.push_back(v.var);
    }
    if (m->freq_var) {
        p->freqVar = ctx->freqVar->var;
        if (!p->freqVar || !src->numbers(src->state, p->freqVar, 0, 0, nullptr)) return false;
    }
    return true;
}

void prepare_sweep(const ScanPlan& p, const ModelDesc* m, LevelSweep* s) {
    size_t nc = p.classVars.size(), nz = p.continuousVars.size();
    s->numericCaches.resize(nc);
    s->textCaches.resize(nc);
    s->textNodes.assign(nc, {});
    s->textFrequencies.assign(nc, {});
    s->numbers.assign(nc, {});
    s->texts.assign(nc, {});
    s->offer.assign(nc, std::vector<uint8_t>(size_t(kSweepBlockRows), 0));
    for (size_t i = 0; i < nc; ++i) {
        if (p.numeric[i]) {
            s->numericCaches[i].reset();
            s->numbers[i].assign(size_t(kSweepBlockRows), 0.0);
        } else {
            s->textCaches[i].reset(p.width[i]);
            s->texts[i].assign(size_t(kSweepBlockRows) * size_t(p.width[i]), ' ');
        }
    }
    // The extremes start at the far ends so that ordinary values replace them. A variable with no
    // counted value keeps these starting values.
    s->minimum.assign(nz, kLargestDouble);
    s->maximum.assign(nz, -kLargestDouble);
    s->minimumObs.assign(nz, kNoObservation);
    s->maximumObs.assign(nz, kNoObservation);
    s->continuous.assign(nz, std::vector<double>(size_t(kSweepBlockRows), 0.0));
    s->freq.assign(size_t(kSweepBlockRows), 0.0);
    // Weight 1 stays in force when there is no frequency variable, because read_block rewrites the
    // weights only when there is one.
    s->weight.assign(size_t(kSweepBlockRows), 1);
    s->hashes.assign(size_t(kSweepBlockRows), 0);
    s->shares.assign(size_t(kSweepBlockRows), 0);
    s->rowCounts.assign(size_t(kSweepBlockRows), 0);
    s->formatBuffer.assign(size_t(std::max(m->level_width_max, 1)), ' ');
}

bool missing(double x) {
    uint64_t b;
    std::memcpy(&b, &x, 8);
    // Tests for an exponent of all ones, so the infinities count as missing along with every NaN.
    return (b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;
}

// present[r] &= the value of CLASS variable i in row r is not missing (not blank).
void and_present(const ScanPlan& p, const LevelSweep* s, size_t i, int32_t n, uint8_t* present) {
    if (p.numeric[i]) {
        const double* x = s->numbers[i].data();
        for (int32_t r = 0; r < n; ++r) present[r] &= missing(x[r]) ? 0 : 1;
        return;
    }
    const char* t = s->texts[i].data();
    size_t width = size_t(p.width[i]);
    for (int32_t r = 0; r < n; ++r)
        present[r] &= trimmed(t + size_t(r) * width, p.rawLength[i]) > 0 ? 1 : 0;
}

// Reads one block and applies the observation rule: offer[i][r] says whether
// CLASS variable i of row r is added. Nothing here owns an object with a
// destructor (a worker's trapped error leaves by a jump).
bool read_block(const ScanPlan& p, LevelSweep* s, int64_t first, int32_t n) {
    // All columns are loaded before any rule is applied, because whether a row counts can depend
    // on every variable. A false return leaves the block arrays partly filled.
    const ColumnAccess* src = p.source;
    size_t nc = p.classVars.size(), nz = p.continuousVars.size();
    for (size_t i = 0; i < nc; ++i) {
        bool ok =
            p.numeric[i]
                ? src->numbers(src->state, p.classVars[i], first, n, s->numbers[i].data())
                : src->texts(src->state, p.classVars[i], first, n, s->texts[i].data(), p.width[i]);
        if (!ok) return false;
    }
    for (size_t j = 0; j < nz; ++j) {
        if (!p.continuousVars[j]) {
            // Filled with missing values so that the search for extremes passes over it. The
            // completeness test skips such a variable explicitly, or it would drop every row.
            std::fill_n(s->continuous[j].data(), n, missing_value());
            continue;
        }
        if (!src->numbers(src->state, p.continuousVars[j], first, n, s->continuous[j].data()))
            return false;
    }
    if (p.freqVar) {
        if (!src->numbers(src->state, p.freqVar, first, n, s->freq.data())) return false;
        for (int32_t r = 0; r < n; ++r) s->weight[size_t(r)] = freq_weight(s->freq[size_t(r)]);
    }
    // Rows that count: complete ones, or every row with per-variable levels.
    uint8_t* counts = s->rowCounts.data();
    std::fill_n(counts, n, uint8_t(1));
    if (!p.perVariable) {
        for (size_t i = 0; i < nc; ++i)
            if (p.forComplete[i]) and_present(p, s, i, n, counts);
        for (size_t j = 0; j < nz; ++j) {
            if (!p.continuousVars[j]) continue;
            const double* x = s->continuous[j].data();
            for (int32_t r = 0; r < n; ++r) counts[r] &= missing(x[r]) ? 0 : 1;
        }
    }
    for (size_t i = 0; i < nc; ++i) {
        uint8_t* offer = s->offer[i].data();
        // The offer starts from the row rule and can only lose rows after that: where counts is 0
        // no variable is offered, and needOwn also takes out the rows where this variable itself
        // is missing.
        std::copy_n(counts, n, offer);
        if (p.needOwn[i]) and_present(p, s, i, n, offer);
    }
    for (size_t j = 0; j < nz; ++j) {
        const double* x = s->continuous[j].data();
        for (int32_t r = 0; r < n; ++r) {
            if (!counts[r] || missing(x[r])) continue;
            // The strict comparisons keep the earliest observation among equal extremes, given
            // blocks in rising order. Observation numbers start at 1: row 0 of a block that starts
            // at 4096 is observation 4097.
            if (x[r] < s->minimum[j]) {
                s->minimum[j] = x[r];
                s->minimumObs[j] = first + r + 1;
            }
            if (x[r] > s->maximum[j]) {
                s->maximum[j] = x[r];
                s->maximumObs[j] = first + r + 1;
            }
        }
    }
    return true;
}

// A raw value new to the cache: formats it and adds it to the variable's table.
// Returns the node, or -1 when formatting failed.
int32_t add_new_raw(const Formatter& f, const ScanPlan& p, LevelSweep* s, int32_t i, int64_t row,
                    double number, const char* bytes, int64_t weight) {
    // Formatting comes first, so a failure leaves the variable's table as it was. The node is
    // looked up by text afterwards because another raw value may already have made this level. The
    // row's weight is handed over here, which is why the callers start the new cache entry with
    // frequency 0.
    char* out = s->formatBuffer.data();
    if (!format_value(f, p, i, row, number, bytes, out)) return -1;
    ClassLevelTable& t = (*s->tables)[size_t(i)];
    int32_t& count = (*s->levelCounts)[size_t(i)];
    int64_t first = count;  // the levels before it
    bool numeric = p.numeric[size_t(i)] != 0;
    add_level_value(&t, f.model->class_vars[size_t(i)], out, number, numeric ? nullptr : bytes,
                    numeric ? 0 : p.rawLength[size_t(i)], weight, first, &count);
    return t.map.value(t.map.find(out));
}

// Looks up each offered number by its bits and formats it at the first meeting. A repeated number
// just adds to its frequency, because its claim to be the level's stored raw value was settled
// then. A missing value is the exception, since the latest one wins.
bool scan_numeric(const Formatter& f, const ScanPlan& p, LevelSweep* s, int32_t i, int64_t first,
                  int32_t n) {
    NumericLevelCache& cache = s->numericCaches[size_t(i)];
    const double* x = s->numbers[size_t(i)].data();
    const uint8_t* offer = s->offer[size_t(i)].data();
    uint64_t* h = s->hashes.data();
    // The hashes of the whole block are made first, so the loop below can prefetch slots for rows
    // it has not reached yet.
    for (int32_t r = 0; r < n; ++r) h[r] = NumericLevelCache::hash(bits_of(x[r]));
    for (int32_t r = 0; r < n; ++r) {
        if (r + kPrefetchAhead < n) __builtin_prefetch(cache.slotFor(h[r + kPrefetchAhead]), 1);
        if (!offer[r]) continue;
        uint64_t key = bits_of(x[r]);
        int64_t w = s->weight[size_t(r)];
        NumericLevelCache::Slot* slot = cache.find(key, h[r]);
        if (slot) {
            slot->frequency += w;
            if (missing(x[r])) {
                // A missing value always replaces the stored raw value.
                (*s->tables)[size_t(i)].nodes[size_t(slot->node)].raw.number = x[r];
            }
            continue;
        }
        int32_t node = add_new_raw(f, p, s, i, first + r, x[r], nullptr, w);
        if (node < 0) return false;
        // The insert may move the slots to a larger table, so a pointer returned by find must not
        // be used after it.
        cache.insert(key, h[r], node);
    }
    return true;
}

// The cache does not hold the node but an entry number into nodes and freqs, which grow together:
// the third new text gets entry 2. Repeated texts touch only freqs, and fold_frequencies brings
// the two lists together at the end.
bool scan_text(const Formatter& f, const ScanPlan& p, LevelSweep* s, int32_t i, int64_t first,
               int32_t n) {
    FixedKeyMap& cache = s->textCaches[size_t(i)];
    std::vector<int32_t>& nodes = s->textNodes[size_t(i)];
    std::vector<int64_t>& freqs = s->textFrequencies[size_t(i)];
    size_t width = size_t(p.width[size_t(i)]);
    const uint8_t* offer = s->offer[size_t(i)].data();
    for (int32_t r = 0; r < n; ++r) {
        if (!offer[r]) continue;
        const char* raw = s->texts[size_t(i)].data() + size_t(r) * width;
        int64_t w = s->weight[size_t(r)];
        int32_t at = cache.find(raw);
        if (at >= 0) {
            freqs[size_t(cache.value(at))] += w;
            continue;
        }
        int32_t node = add_new_raw(f, p, s, i, first + r, 0.0, raw, w);
        if (node < 0) return false;
        bool inserted;
        cache.insert(raw, int32_t(nodes.size()), &inserted);
        nodes.push_back(node);
        freqs.push_back(0);
    }
    return true;
}

bool scan_block(const Formatter& f, const ScanPlan& p, LevelSweep* s, int64_t first, int32_t n) {
    if (!read_block(p, s, first, n)) return false;
    for (size_t i = 0; i < p.classVars.size(); ++i) {
        bool ok = p.numeric[i] ? scan_numeric(f, p, s, int32_t(i), first, n)
                               : scan_text(f, p, s, int32_t(i), first, n);
        if (!ok) return false;
    }
    return true;
}

// Adds the weights summed in the caches to the level nodes.
void fold_frequencies(const ScanPlan& p, LevelSweep* s) {
    // Several raw values can lead to the same node, hence the sums. The caches are not cleared, so
    // this must run once, after the last block; a second run would count the repeated values
    // again.
    for (size_t i = 0; i < p.classVars.size(); ++i) {
        std::vector<LevelNode>& nodes = (*s->tables)[i].nodes;
        if (p.numeric[i]) {
            for (const NumericLevelCache::Slot& slot : s->numericCaches[i].slots())
                if (slot.node >= 0) nodes[size_t(slot.node)].frequency += slot.frequency;
        } else {
            for (size_t k = 0; k < s->textNodes[i].size(); ++k)
                nodes[size_t(s->textNodes[i][k])].frequency += s->textFrequencies[i][k];
        }
    }
}

// The serial rule for the stored raw value, over raw values met at known
// observations: a missing value wins over every number and the latest missing
// value over earlier ones; among numbers the smallest, the earliest of equals.
bool incoming_raw_wins(double stored, int64_t storedObs, double incoming, int64_t incomingObs) {
    // With 3 stored from observation 5, an incoming 2 from observation 9 wins and an incoming 4
    // loses. The observation decides between equal numbers, which matters for 0.0 and -0.0. The
    // outcome does not depend on the order of arrival, so shares and parts can be merged as they
    // come.
    bool sm = is_missing(stored), im = is_missing(incoming);
    if (im) return !sm || incomingObs > storedObs;
    if (sm) return false;
    return incoming < stored || (incoming == stored && incomingObs < storedObs);
}

// Equal texts must be hashed over the same length wherever a share is worked out, or they would
// land in different shares. format_share passes the raw width and partition_levels the formatted
// length.
uint64_t text_hash(const char* bytes, size_t length) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t k = 0; k < length; ++k) h = (h ^ uint8_t(bytes[k])) * 0x100000001B3ull;
    return NumericLevelCache::hash(h);
}

// The share of a hash: its high half scaled to the share count.
int32_t share_of(uint64_t h, size_t shares) { return int32_t(((h >> 32) * uint64_t(shares)) >> 32); }

// Step 1: the raw-value statistics of one block.
void gather_block(RangePass* pass, RangeWorker* w, int64_t first, int32_t n) {
    // A worker gets its blocks in rising order, because range_gather draws them from a growing
    // counter. So the insert of a key carries this worker's earliest observation, and the last
    // assignment to lastObs its latest.
    const ScanPlan& p = pass->plan;
    LevelSweep& io = w->io;
    for (size_t i = 0; i < p.classVars.size(); ++i) {
        const uint8_t* offer = io.offer[i].data();
        if (p.numeric[i]) {
            std::vector<RawStatTable>& tables = w->numericStats[i];
            std::atomic<size_t>& hint = pass->slotHints[i];
            size_t hinted = hint.load(std::memory_order_relaxed);
            // Brings the tables at once to the largest size a gatherer has reported, which spares
            // repeated growth. A stale hint costs only time, so relaxed ordering is enough.
            for (RawStatTable& t : tables) t.reserve(hinted);
            const double* x = io.numbers[i].data();
            uint64_t* h = io.hashes.data();
            int32_t* to = io.shares.data();
            size_t shares = tables.size();
            for (int32_t r = 0; r < n; ++r) {
                h[r] = NumericLevelCache::hash(bits_of(x[r]));
                // The share comes from the high half of the hash and the slot from its low bits,
                // so the values of one share still spread over its table. With 4 shares, a high
                // half of 0x80000000 gives share 2.
                to[r] = share_of(h[r], shares);
            }
            for (int32_t r = 0; r < n; ++r) {
                if (r + kPrefetchAhead < n)
                    __builtin_prefetch(
                        tables[size_t(to[r + kPrefetchAhead])].slotFor(h[r + kPrefetchAhead]), 1);
                if (!offer[r]) continue;
                RawStatTable& stats = tables[size_t(to[r])];
                uint64_t key = bits_of(x[r]);
                int64_t obs = first + r + 1;
                RawStats* slot = stats.find(key, h[r]);
                if (!slot) {
                    stats.insert(RawStats{key, io.weight[size_t(r)], obs, obs}, h[r]);
                    continue;
                }
                slot->frequency += io.weight[size_t(r)];
                // Kept up to date for missing values alone; for a number, format_share goes by
                // firstObs.
                if (missing(x[r])) slot->lastObs = obs;
            }
            size_t most = 0;
            for (const RawStatTable& t : tables) most = std::max(most, t.capacity());
            size_t have = hint.load(std::memory_order_relaxed);
            // Raises the shared hint to the maximum. A failed exchange reloads have, and the loop
            // ends once another worker has stored as much or more.
            while (most > have &&
                   !hint.compare_exchange_weak(have, most, std::memory_order_relaxed)) {
            }
            continue;
        }
        TextStats& stats = w->textStats[i];
        size_t width = size_t(p.width[i]);
        for (int32_t r = 0; r < n; ++r) {
            if (!offer[r]) continue;
            const char* raw = io.texts[i].data() + size_t(r) * width;
            bool inserted;
            // The insert doubles as the lookup: a new key gets the next entry number, and a known
            // key leads through keys.value to its existing entry.
            int32_t at = stats.keys.insert(raw, int32_t(stats.frequency.size()), &inserted);
            if (inserted) {
                stats.frequency.push_back(io.weight[size_t(r)]);
                stats.firstObs.push_back(first + r + 1);
            } else {
                stats.frequency[size_t(stats.keys.value(at))] += io.weight[size_t(r)];
            }
        }
    }
}

// Step 2: worker `share` gathers its share of every worker's raw values, formats
// each once and builds the share's level tables. Nothing here owns an object with
// a destructor while it formats (a trapped error leaves by a jump).
bool format_share(const Formatter& f, RangePass* pass, int32_t share) {
    // Reads the statistics of all gatherers, so gathering must be over. A raw value hashes to one
    // share, so no two workers format the same one. nodes records the level of each raw value in
    // the order of this walk, and merge_range_pass repeats the walk, so the share's tables must
    // not change after this step.
    const ScanPlan& p = pass->plan;
    RangeWorker& me = pass->workers[size_t(share)];
    size_t shares = size_t(pass->shares);
    char* out = me.io.formatBuffer.data();
    for (size_t i = 0; i < p.classVars.size(); ++i) {
        ClassLevelTable& t = me.shareTables[i];
        std::vector<int64_t>& rawObs = me.shareRawObs[i];
        std::vector<int32_t>& nodes = me.shareNodes[i];
        if (p.numeric[i]) {
            RawStatTable& mine = me.shareNumeric[i];
            // The share has about as many raw values as a gatherer's table of it.
            mine.reserve(pass->slotHints[i].load(std::memory_order_relaxed));
            for (const RangeWorker& w : pass->workers)
                for (const RawStats& s : w.numericStats[i][size_t(share)].slots()) {
                    if (s.firstObs == 0) continue;
                    uint64_t h = NumericLevelCache::hash(s.key);
                    RawStats* to = mine.find(s.key, h);
                    if (!to) {
                        mine.insert(s, h);
                        continue;
                    }
                    to->frequency += s.frequency;
                    to->firstObs = std::min(to->firstObs, s.firstObs);
                    to->lastObs = std::max(to->lastObs, s.lastObs);
                }
            for (const RawStats& s : mine.slots()) {
                if (s.firstObs == 0) continue;
                double x;
                std::memcpy(&x, &s.key, 8);
                if (!format_value(f, p, int32_t(i), s.firstObs - 1, x, nullptr, out)) return false;
                // This is the observation incoming_raw_wins compares by: a missing value competes
                // with its latest one, a number with its first. The frequency and the level's
                // first observation do not depend on the choice.
                int64_t obs = missing(x) ? s.lastObs : s.firstObs;
                nodes.push_back(add_raw_level(&t, &rawObs, out, true, x, nullptr, 0, s.frequency,
                                              s.firstObs, obs, nullptr));
            }
            continue;
        }
        TextStats& mine = me.shareText[i];
        size_t width = size_t(p.width[i]);
        for (const RangeWorker& w : pass->workers) {
            const TextStats& from = w.textStats[i];
            for (int32_t k = 0; k < from.keys.size(); ++k) {
                const char* key = from.keys.key(k);
                // A gatherer keeps its texts in one table, unlike numbers, which were split while
                // gathering. So the share is worked out here, and each worker passes over the keys
                // of the others.
                if (share_of(text_hash(key, width), shares) != share) continue;
                size_t e = size_t(from.keys.value(k));
                bool inserted;
                int32_t at = mine.keys.insert(key, int32_t(mine.frequency.size()), &inserted);
                if (inserted) {
                    mine.frequency.push_back(from.frequency[e]);
                    mine.firstObs.push_back(from.firstObs[e]);
                } else {
                    size_t m = size_t(mine.keys.value(at));
                    mine.frequency[m] += from.frequency[e];
                    mine.firstObs[m] = std::min(mine.firstObs[m], from.firstObs[e]);
                }
            }
        }
        for (int32_t k = 0; k < mine.keys.size(); ++k) {
            const char* key = mine.keys.key(k);
            size_t e = size_t(mine.keys.value(k));
            // Observation numbers start at 1 and rows at 0, hence the minus 1.
            if (!format_value(f, p, int32_t(i), mine.firstObs[e] - 1, 0.0, key, out)) return false;
            nodes.push_back(add_raw_level(&t, &rawObs, out, false, 0.0, key, p.rawLength[i],
                                          mine.frequency[e], mine.firstObs[e], mine.firstObs[e],
                                          nullptr));
        }
    }
    return true;
}

// Step 3: worker `part` merges the levels of every share whose formatted text
// falls to it.
void partition_levels(RangePass* pass, int32_t part) {
    // Raw values with the same text can sit in different shares: 1.01 and 1.02, both shown as 1.0,
    // may have been formatted by two workers. Regrouping by the hash of the text brings such
    // levels into one part, where add_raw_level joins them. The share tables are only read, so all
    // of them must be complete.
    const ScanPlan& p = pass->plan;
    RangeWorker& me = pass->workers[size_t(part)];
    size_t parts = size_t(pass->shares);
    for (size_t i = 0; i < p.classVars.size(); ++i) {
        ClassLevelTable& t = me.partTables[i];
        std::vector<int64_t>& rawObs = me.partRawObs[i];
        bool numeric = p.numeric[i] != 0;
        size_t fl = size_t(p.formattedLength[i]);
        for (const RangeWorker& w : pass->workers) {
            const ClassLevelTable& from = w.shareTables[i];
            for (int32_t k = 0; k < from.map.size(); ++k) {
                const char* text = from.map.key(k);
                if (share_of(text_hash(text, fl), parts) != part) continue;
                size_t node = size_t(from.map.value(k));
                const LevelNode& n = from.nodes[node];
                add_raw_level(&t, &rawObs, text, numeric, n.raw.number, n.raw.bytes.data(),
                              uint32_t(n.raw.bytes.size()), n.frequency, n.first,
                              w.shareRawObs[i][node], nullptr);
            }
        }
    }
}

// Step 4: the parts' level nodes, part after part, into the builder's tables.
void move_part_nodes(RangePass* pass) {
    // Covers every part by itself, so a single worker runs it. The order of the parts must stay
    // that of merge_range_pass, which numbers the nodes by the same walk.
    std::vector<ClassLevelTable>& tables = pass->builder->tables;
    for (size_t i = 0; i < pass->plan.classVars.size(); ++i) {
        size_t total = 0;
        for (const RangeWorker& w : pass->workers) total += w.partTables[i].nodes.size();
        tables[i].nodes.clear();
        tables[i].nodes.reserve(total);
        for (RangeWorker& w : pass->workers)
            for (LevelNode& n : w.partTables[i].nodes) tables[i].nodes.push_back(std::move(n));
    }
}

}  // namespace

int32_t add_raw_level(ClassLevelTable* t, std::vector<int64_t>* rawObs, const char* text,
                      bool numeric, double number, const char* bytes, uint32_t length,
                      int64_t frequency, int64_t first, int64_t obs, int32_t* levelCount) {
    // Adds a level, or joins the values to the level that already has this text. rawObs runs
    // parallel to nodes and tells which observation gave the stored raw number. Keys and nodes
    // grow together, so a new key's position is also its node number, and callers can use the
    // result as either.
    bool inserted;
    int32_t pos = t->map.insert(text, int32_t(t->nodes.size()), &inserted);
    if (inserted) {
        t->nodes.push_back(new_level_node(numeric, number, bytes, length, frequency, first));
        rawObs->push_back(obs);
        if (levelCount) ++*levelCount;
        return pos;
    }
    int32_t node = t->map.value(pos);
    LevelNode& to = t->nodes[size_t(node)];
    to.frequency += frequency;
    to.first = std::min(to.first, first);
    if (numeric) {
        if (incoming_raw_wins(to.raw.number, (*rawObs)[size_t(node)], number, obs)) {
            to.raw.number = number;
            (*rawObs)[size_t(node)] = obs;
        }
    } else if (std::string_view(bytes, length) < std::string_view(to.raw.bytes)) {
        // A character level keeps its smallest raw bytes whatever the observation, so rawObs is
        // left alone.
        to.raw.bytes.assign(bytes, length);
    }
    return node;
}

void NumericLevelCache::reset() {
    // The slot count must stay a power of two, because mask_ picks the low bits of the hash. Node
    // -1 marks an empty slot.
    slots_.assign(1024, Slot{0, 0, -1});
    mask_ = 1023;
    size_ = 0;
}

// Does not look for an existing key, so the caller must have tried find. Growing in time leaves an
// empty slot where the probe can stop: 1024 slots hold 819 entries, and the 820th insert grows the
// table because 820 * 5 = 4100 exceeds 4096. The position is computed after that, since growing
// changes mask_.
void NumericLevelCache::insert(uint64_t key, uint64_t h, int32_t node) {
    if ((size_ + 1) * 5 > slots_.size() * 4) grow();
    uint64_t at = h & mask_;
    while (slots_[at].node >= 0) at = (at + 1) & mask_;
    slots_[at] = Slot{key, 0, node};
    ++size_;
}

// Entries are placed anew from the hash of their key, because the wider mask can send them
// elsewhere. Their frequencies travel along and size_ stays the same.
void NumericLevelCache::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{0, 0, -1});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.node < 0) continue;
        uint64_t at = hash(s.key) & mask_;
        while (slots_[at].node >= 0) at = (at + 1) & mask_;
        slots_[at] = s;
    }
}

// The serial build. False tells the caller to build the tables another way: either the plan was
// refused before anything was touched, or the tables were emptied again. The extremes reach the
// builder only at the end, so a failed scan leaves them alone.
bool build_level_tables_from_columns(LevelTableBuilder* b, ModelDesc* m) {
    LevelContext* ctx = b->owner;
    ScanPlan plan;
    // The serial scan also needs the source's own formatted values. prepare_range_pass does not
    // ask for them, because its workers format through the context.
    if (!make_plan(b, m, &plan) || !plan.source->formatted) return false;
    LevelSweep sweep;
    sweep.tables = &b->tables;
    sweep.levelCounts = &b->levelCounts;
    prepare_sweep(plan, m, &sweep);
    b->wantFormatted = 1;
    ctx->wantFormatted = 1;
    ctx->rewind(ctx);
    Formatter f{m, ctx, false};
    for (int64_t first = 0; first < plan.rows; first += kSweepBlockRows) {
        int32_t n = int32_t(std::min<int64_t>(kSweepBlockRows, plan.rows - first));
        if (!scan_block(f, plan, &sweep, first, n)) {
            // The source failed: start again with the observation callbacks.
            for (size_t i = 0; i < b->tables.size(); ++i) {
                b->tables[i].map.reset(m->class_vars[i].level_width);
                b->tables[i].nodes.clear();
                b->levelCounts[i] = 0;
            }
            return false;
        }
    }
    // Until now the nodes lack the weights of repeated raw values, which were summed in the
    // caches.
    fold_frequencies(plan, &sweep);
    b->minimum = sweep.minimum;
    b->maximum = sweep.maximum;
    return true;
}

// Sets up the state that all steps share, or returns null when the worker count is not positive or
// the plan is refused.
std::unique_ptr<RangePass> prepare_range_pass(LevelTableBuilder* b, ModelDesc* m, int32_t workers) {
    auto pass = std::make_unique<RangePass>();
    if (workers <= 0 || !make_plan(b, m, &pass->plan)) return nullptr;
    const ScanPlan& p = pass->plan;
    size_t nc = p.classVars.size();
    // One entry more than there are shares. The extra entry can gather through range_gather, and
    // its statistics are read along with the others, but it owns no share or part, so its tables
    // for those stay empty.
    pass->workers.resize(size_t(workers) + 1);
    pass->shares = workers;
    for (RangeWorker& w : pass->workers) {
        prepare_sweep(p, m, &w.io);
        w.numericStats.resize(nc);
        w.textStats.resize(nc);
        w.shareNumeric.resize(nc);
        w.shareText.resize(nc);
        w.shareTables.resize(nc);
        w.shareRawObs.assign(nc, {});
        w.shareNodes.assign(nc, {});
        w.partTables.resize(nc);
        w.partRawObs.assign(nc, {});
        for (size_t i = 0; i < nc; ++i) {
            if (p.numeric[i]) {
                w.numericStats[i].resize(size_t(workers));
                for (RawStatTable& t : w.numericStats[i]) t.reset(kFirstShareSlots);
                w.shareNumeric[i].reset();
            } else {
                w.textStats[i].keys.reset(p.width[i]);
                w.shareText[i].keys.reset(p.width[i]);
            }
            w.shareTables[i].map.reset(p.formattedLength[i]);
            w.partTables[i].map.reset(p.formattedLength[i]);
        }
    }
    // std::atomic can be neither copied nor moved, so the hints live in an array allocated at its
    // final size rather than in a vector that is resized.
    pass->slotHints = std::make_unique<std::atomic<size_t>[]>(nc);
    for (size_t i = 0; i < nc; ++i) pass->slotHints[i].store(0);
    // Rounds up so that a short last block is counted: 10 rows in blocks of 4 would give (10 + 3)
    // / 4 = 3 blocks.
    pass->blocks = (p.rows + kSweepBlockRows - 1) / kSweepBlockRows;
    return pass;
}

// Runs one worker's portion of the pass's current step; a step other than 2, 3 or 4 means
// gathering. When gathering or formatting fails, the abort flag tells the other workers to stop
// early, and the error is stored with the worker that met it.
bool range_table_chunk(LevelThreadState* st, LevelWorker* w) {
    RangePass* pass = st->ranges;
    Formatter f{st->model, st->ctx, true};
    if (pass->step == 3) {
        partition_levels(pass, w->index);
        return true;
    }
    if (pass->step == 4) {
        move_part_nodes(pass);
        return true;
    }
    if (pass->step == 2) {
        // With abort already set, the share is skipped and the result is still true, because the
        // worker that failed has recorded the error.
        if (pass->abort.load(std::memory_order_relaxed) || format_share(f, pass, w->index))
            return true;
        pass->abort.store(1);
        w->error.store(kWorkerTrapped);
        return false;
    }
    if (range_gather(pass, w->index)) return true;
    pass->abort.store(1);
    w->error.store(kWorkerTrapped);
    return false;
}

// Takes blocks until none are left, so a fast worker simply takes more of them. It returns false
// only when a column could not be read; a stop caused by another worker's abort returns true.
bool range_gather(RangePass* pass, int32_t index) {
    RangeWorker* me = &pass->workers[size_t(index)];
    const ScanPlan& p = pass->plan;
    for (;;) {
        if (pass->abort.load(std::memory_order_relaxed)) return true;
        // Hands each block to one worker. The counter runs past the block count at the end,
        // because a worker learns that none are left by drawing one too many.
        int64_t block = pass->nextBlock.fetch_add(1);
        if (block >= pass->blocks) return true;
        int64_t first = block * kSweepBlockRows;
        // With 10 rows and blocks of 4, block 2 starts at row 8 and gets n = 2.
        int32_t n = int32_t(std::min<int64_t>(kSweepBlockRows, p.rows - first));
        if (!read_block(p, &me->io, first, n)) return false;
        gather_block(pass, me, first, n);
    }
}

void merge_range_pass(RangePass* pass, LevelTableBuilder* b, ModelDesc* m, LevelThreadState* st) {
    const ScanPlan& p = pass->plan;
    size_t nc = p.classVars.size();
    // The parts hold disjoint texts: their keys go in part after part, with the
    // node numbers the first worker gives their nodes (it is filling the node
    // lists meanwhile: only the keyed tables are touched here).
    for (size_t i = 0; i < nc; ++i) {
        FixedKeyMap& into = b->tables[i].map;
        into.reset(p.formattedLength[i]);
        // The number of nodes in the parts before this one: if part 0 has 3 keys, node 0 of part 1
        // becomes node 3. A part has as many keys as nodes, so counting keys is enough.
        int32_t base = 0;
        for (const RangeWorker& w : pass->workers) {
            const FixedKeyMap& part = w.partTables[i].map;
            for (int32_t k = 0; k < part.size(); ++k) {
                bool inserted;
                into.insert(part.key(k), base + part.value(k), &inserted);
            }
            base += part.size();
        }
        b->levelCounts[i] = into.size();
    }
    size_t nz = p.continuousVars.size();
    std::vector<int64_t> minObs(nz, kNoObservation), maxObs(nz, kNoObservation);
    for (const RangeWorker& w : pass->workers)
        for (size_t j = 0; j < nz; ++j) {
            const LevelSweep& s = w.io;
            // Compares with what the builder already holds, so its extremes must have their
            // starting values by now. Between equal values the earlier observation decides, so the
            // result does not depend on which worker read which block; this shows for 0.0 and
            // -0.0, which are equal but differ in their bits.
            if (s.minimum[j] < b->minimum[j] ||
                (s.minimum[j] == b->minimum[j] && s.minimumObs[j] < minObs[j])) {
                b->minimum[j] = s.minimum[j];
                minObs[j] = s.minimumObs[j];
            }
            if (s.maximum[j] > b->maximum[j] ||
                (s.maximum[j] == b->maximum[j] && s.maximumObs[j] < maxObs[j])) {
                b->maximum[j] = s.maximum[j];
                maxObs[j] = s.maximumObs[j];
            }
        }
    st->observationNumber = p.rows;
    if (!st->rawMapsWanted) return;
    // Raw value -> formatted text of every raw value met; each raw value lies in
    // exactly one share.
    st->rawToLevel.assign(nc, FixedKeyMap());
    st->rawText.assign(nc, {});
    for (size_t i = 0; i < nc; ++i) {
        FixedKeyMap& raw = st->rawToLevel[i];
        raw.reset(st->recordLengths[i]);
        size_t fl = size_t(m->class_vars[i].level_width);
        auto add = [&](const char* key, const ClassLevelTable& t, int32_t node) {
            bool inserted;
            raw.insert(key, int32_t(st->rawText[i].size()), &inserted);
            // Here the node number serves as a key position in the share's map, which holds
            // because add_raw_level adds one key for each node.
            if (inserted) st->rawText[i].emplace_back(t.map.key(node), fl);
        };
        for (const RangeWorker& w : pass->workers) {
            const ClassLevelTable& t = w.shareTables[i];
            const std::vector<int32_t>& nodes = w.shareNodes[i];
            // Counts raw values in the order in which format_share pushed their nodes. The loops
            // below must skip the same empty slots, or the later raw values would get the text of
            // another one.
            size_t k = 0;
            if (p.numeric[i]) {
                for (const RawStats& s : w.shareNumeric[i].slots())
                    if (s.firstObs != 0) add(reinterpret_cast<const char*>(&s.key), t, nodes[k++]);
            } else {
                const FixedKeyMap& c = w.shareText[i].keys;
                for (int32_t q = 0; q < c.size(); ++q) add(c.key(q), t, nodes[k++]);
            }
        }
    }
    st->rawMapsKept = 1;
}

// slots must be a power of two for mask_ to work. firstObs 0 can mark an empty slot because
// observation numbers start at 1.
void RawStatTable::reset(size_t slots) {
    slots_.assign(slots, RawStats{0, 0, 0, 0});
    mask_ = slots - 1;
    size_ = 0;
}

// The caller has already looked the key up. Growth comes before the position is computed, because
// it changes mask_: with 64 slots the 52nd entry triggers it, as 52 * 5 = 260 exceeds 256.
void RawStatTable::insert(const RawStats& stats, uint64_t h) {
    if ((size_ + 1) * 5 > slots_.size() * 4) grow();
    uint64_t at = h & mask_;
    while (slots_[at].firstObs != 0) at = (at + 1) & mask_;
    slots_[at] = stats;
    ++size_;
}

// Enlarges the table or leaves it alone, but does not shrink it. The count is not rounded, so it
// must itself be a power of two; the hints passed here are capacities of other tables, or 0, which
// returns at once. Moving the entries makes pointers from an earlier find unusable.
void RawStatTable::reserve(size_t slots) {
    if (slots <= slots_.size()) return;
    std::vector<RawStats> old = std::move(slots_);
    slots_.assign(slots, RawStats{0, 0, 0, 0});
    mask_ = slots_.size() - 1;
    for (const RawStats& s : old) {
        if (s.firstObs == 0) continue;
        uint64_t at = NumericLevelCache::hash(s.key) & mask_;
        while (slots_[at].firstObs != 0) at = (at + 1) & mask_;
        slots_[at] = s;
    }
}

}  // namespace ovr::levelize
