/*
 * Collects the level combinations of the effects from an input held in memory, block by block
 * instead of through the observation callbacks. combination_pass_from_columns first checks that
 * the model and the source allow it, then seeds raw-value maps with the known levels. The reader
 * turns each block into level indices and usability marks, which add_block_keys makes into keys. A
 * raw value is formatted only when neither the seeds nor the reader's own cache know it. Seeds are
 * only read by a reader and have to outlive it.
 */
#include "common/levelize/combination_columns.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/levelize/classify.h"
#include "common/levelize/column_access.h"

namespace ovr::levelize {

namespace {

// An exponent of all ones means NaN or infinity, and both count as missing; testing the bits
// avoids floating-point comparisons.
bool missing(double x) {
    uint64_t b;
    std::memcpy(&b, &x, 8);
    return (b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;
}

}  // namespace

// The slot count is a power of two, as the mask needs, and at least twice the expected entries:
// 600 expected levels give 2048 slots.
void RawLevelMap::reset(size_t expected) {
    size_t n = 1024;
    while (n < 2 * expected) n *= 2;
    slots_.assign(n, Slot{0, 0, 0});
    mask_ = n - 1;
    size_ = 0;
}

// Does not look for an existing key, so callers use find first. The table doubles before it is
// more than half full, with 1024 slots at the 513th key, so probing always meets a free slot.
void RawLevelMap::insert(uint64_t key, int32_t level) {
    if (2 * (size_ + 1) > slots_.size()) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.size() * 2, Slot{0, 0, 0});
        mask_ = slots_.size() - 1;
        size_ = 0;
        for (const Slot& s : old)
            if (s.used) insert(s.key, s.level);
    }
    uint64_t at = hash(key) & mask_;
    while (slots_[at].used) at = (at + 1) & mask_;
    slots_[at] = Slot{key, level, 1};
    ++size_;
}

// A level has one raw value here, although several raw values may format to the same level. The
// others are resolved by the reader, so a missing seed costs time but does not change a level.
void seed_levels(LevelSeeds* seeds, const ModelDesc& m) {
    size_t nc = m.class_vars.size();
    seeds->numeric.assign(nc, RawLevelMap());
    seeds->text.assign(nc, FixedKeyMap());
    for (size_t i = 0; i < nc; ++i) {
        const ModelVarEntry& e = m.class_vars[i];
        bool numeric = e.var->type == kHostVarNumeric;
        size_t width = size_t(std::max(e.var->length, 1));
        if (numeric)
            seeds->numeric[i].reset(size_t(std::max(e.level_count, 0)));
        else
            seeds->text[i].reset(int32_t(width));
        // Levels known before the pass may come without their raw values.
        if (e.level_raw.size() != size_t(e.level_count)) continue;
        std::string padded(width, ' ');
        for (int32_t level = 0; level < e.level_count; ++level) {
            const LevelRaw& raw = e.level_raw[size_t(level)];
            if (numeric) {
                uint64_t bits;
                std::memcpy(&bits, &raw.number, 8);
                // Keys are bit patterns, so 0.0 and -0.0 are separate entries. If two levels share
                // a pattern, the lower index stays.
                if (seeds->numeric[i].find(bits) == RawLevelMap::kAbsent)
                    seeds->numeric[i].insert(bits, level);
            } else if (raw.bytes.size() <= width) {
                // The key must be blank-padded to the full width, as the source delivers its
                // texts, or find would miss it.
                std::fill(padded.begin(), padded.end(), ' ');
                std::memcpy(padded.data(), raw.bytes.data(), raw.bytes.size());
                bool inserted;
                seeds->text[i].insert(padded.data(), level, &inserted);
            }
        }
    }
}

bool columns_serve_combinations(const LevelContext* ctx, const double* responses,
                                const double* weight, const double* frequency) {
    const ModelDesc* m = ctx->model;
    const ColumnAccess* src = ctx->columns;
    if (!src || !src->numbers || !src->texts || !src->formatted) return false;
    // The block reader looks at none of these: filters, constructed variables, dropped levels, an
    // active subset mask, responses, weights or the extra variables. A model that uses one of them
    // must take another path.
    if (ctx->classFilter || !m->constructs.empty() || (m->model_flags & kModelDropLevel)) return false;
    if (m->subset_mask && m->subset_mask->active == '1') return false;
    if ((responses && ctx->responseCount > 0) || (weight && ctx->weights)) return false;
    if (ctx->extraVarA || ctx->extraVarB || ctx->extraVarC) return false;
    for (const ModelVarEntry& e : m->class_vars) {
        if (!e.var) return false;
        // A request for 0 rows asks only whether the source can serve the variable, so no output
        // buffer is needed.
        bool served = e.var->type == kHostVarNumeric
                          ? src->numbers(src->state, e.var, 0, 0, nullptr)
                          : src->texts(src->state, e.var, 0, 0, nullptr, 1);
        if (!served) return false;
    }
    for (const ModelVarEntry& v : m->cont_vars)
        if (v.var && !src->numbers(src->state, v.var, 0, 0, nullptr)) return false;
    if (frequency && ctx->freqVar) {
        const HostVarDescriptor* f = ctx->freqVar->var;
        if (!f || !src->numbers(src->state, f, 0, 0, nullptr)) return false;
    }
    return true;
}

// Relies on columns_serve_combinations having succeeded, because CLASS descriptors are used
// without a null check. Buffers hold kSweepBlockRows rows, which is the upper limit for n in read.
void CombinationBlockReader::prepare(const LevelContext* ctx, bool withFrequency,
                                     const LevelSeeds* seeds) {
    const ModelDesc* m = ctx->model;
    ctx_ = ctx;
    seeds_ = seeds;
    src_ = ctx->columns;
    freqVar_ = withFrequency && ctx->freqVar ? ctx->freqVar->var : nullptr;
    perVariable_ = (m->model_flags2 & kModelPerVariableLevels) != 0;
    zeroOk_ = (m->model_flags2 & kModelZeroWeightsAllowed) != 0;
    size_t nc = m->class_vars.size(), nz = m->cont_vars.size();
    const size_t rows = size_t(kSweepBlockRows);
    numericLevels_.assign(nc, RawLevelMap());
    textLevels_.assign(nc, FixedKeyMap());
    numbers_.assign(nc, {});
    texts_.assign(nc, {});
    width_.assign(nc, 8);
    level_.assign(nc, std::vector<int32_t>(rows, -1));
    levelRows_.assign(nc, nullptr);
    for (size_t i = 0; i < nc; ++i) {
        const ModelVarEntry& e = m->class_vars[i];
        // These pointers are what levels() hands on, so level_ and its inner vectors must keep
        // their size from here on.
        levelRows_[i] = level_[i].data();
        if (e.var->type == kHostVarNumeric) {
            numericLevels_[i].reset();
            numbers_[i].assign(rows, 0.0);
        } else {
            width_[i] = std::max(e.var->length, 1);
            textLevels_[i].reset(width_[i]);
            texts_[i].assign(rows * size_t(width_[i]), ' ');
        }
    }
    continuous_.assign(nz, std::vector<double>(rows, 0.0));
    freq_.assign(rows, 1.0);
    use_.assign(rows, 0);
    text_.assign(size_t(std::max(m->level_width_max, 1)), ' ');
}

// Finds the level through the formatted text. A result of -2 means that the source failed and ends
// the read; other negative results make the observation unusable.
int32_t CombinationBlockReader::level_of_row(size_t i, int64_t row) {
    const ModelVarEntry& e = ctx_->model->class_vars[i];
    std::fill(text_.begin(), text_.end(), ' ');
    if (!src_->formatted(src_->state, e, row, text_.data(), e.level_width)) return -2;
    return find_level_index(e, text_.data());
}

bool CombinationBlockReader::read(int64_t first, int32_t n) {
    const ModelDesc* m = ctx_->model;
    const ColumnAccess* src = src_;
    size_t nc = m->class_vars.size(), nz = m->cont_vars.size();
    for (size_t i = 0; i < nc; ++i) {
        const ModelVarEntry& e = m->class_vars[i];
        int32_t* out = level_[i].data();
        if (e.var->type == kHostVarNumeric) {
            double* values = numbers_[i].data();
            if (!src->numbers(src->state, e.var, first, n, values)) return false;
            const RawLevelMap* seeded = seeds_ ? &seeds_->numeric[i] : nullptr;
            RawLevelMap& cache = numericLevels_[i];
            uint64_t last = 0;
            int32_t lastLevel = RawLevelMap::kAbsent;
            for (int32_t r = 0; r < n; ++r) {
                uint64_t bits;
                std::memcpy(&bits, &values[r], 8);
                // Runs of equal values skip the maps. The check on lastLevel is needed for the
                // first row: last starts at 0, which is also the bit pattern of 0.0.
                if (bits == last && lastLevel != RawLevelMap::kAbsent) {
                    out[r] = lastLevel;
                    continue;
                }
                int32_t level = seeded ? seeded->find(bits) : RawLevelMap::kAbsent;
                if (level == RawLevelMap::kAbsent) level = cache.find(bits);
                if (level == RawLevelMap::kAbsent) {
                    level = level_of_row(i, first + r);
                    if (level == -2) return false;
                    cache.insert(bits, level);
                }
                out[r] = lastLevel = level;
                last = bits;
            }
        } else {
            size_t w = size_t(width_[i]);
            if (!src->texts(src->state, e.var, first, n, texts_[i].data(), int32_t(w)))
                return false;
            const FixedKeyMap* seeded = seeds_ ? &seeds_->text[i] : nullptr;
            FixedKeyMap& cache = textLevels_[i];
            for (int32_t r = 0; r < n; ++r) {
                const char* raw = texts_[i].data() + size_t(r) * w;
                int32_t at = seeded ? seeded->find(raw) : -1;
                if (at >= 0) {
                    out[r] = seeded->value(at);
                    continue;
                }
                at = cache.find(raw);
                if (at >= 0) {
                    out[r] = cache.value(at);
                    continue;
                }
                out[r] = level_of_row(i, first + r);
                // Checked before the insert, so a source failure is never cached as a level.
                if (out[r] == -2) return false;
                bool inserted;
                cache.insert(raw, out[r], &inserted);
            }
        }
    }
    // A continuous variable without a descriptor is skipped here and in the missing test below.
    for (size_t j = 0; j < nz; ++j)
        if (m->cont_vars[j].var &&
            !src->numbers(src->state, m->cont_vars[j].var, first, n, continuous_[j].data()))
            return false;
    if (freqVar_ && !src->numbers(src->state, freqVar_, first, n, freq_.data())) return false;
    // With per-variable levels every observation adds the keys it has; otherwise
    // only a usable one adds any.
    if (perVariable_) {
        std::fill_n(use_.begin(), n, uint8_t(1));
        return true;
    }
    for (int32_t r = 0; r < n; ++r) {
        bool usable = true;
        for (size_t i = 0; i < nc && usable; ++i) usable = level_[i][size_t(r)] >= 0;
        for (size_t j = 0; j < nz && usable; ++j)
            usable = !(m->cont_vars[j].var && missing(continuous_[j][size_t(r)]));
        if (usable && freqVar_) {
            double f = freq_[size_t(r)];
            // A frequency of 0 is usable only when zero weights are allowed; negative and missing
            // ones never are.
            usable = !(missing(f) || (zeroOk_ ? f < 0 : f <= 0));
        }
        use_[size_t(r)] = usable ? 1 : 0;
    }
    return true;
}

// On false the caller cannot assume that nothing changed. A refusal by the first check leaves
// everything as it was, but a failed read comes after the level tables were cleared, and earlier
// blocks may already have added keys. The frequency pointer only tells whether frequencies count;
// nothing is written through it.
bool combination_pass_from_columns(LevelContext* ctx, CombinationKeys* keys,
                                   std::vector<FixedKeyMap>* local, double* responses,
                                   double* weight, double* frequency) {
    ModelDesc* m = ctx->model;
    if (!columns_serve_combinations(ctx, responses, weight, frequency)) return false;
    for (EffectEntry& e : m->effects) e.level_table.clear();
    // Source rows are numbered as the observations after a rewind, so the context is put in that
    // position.
    ctx->rewind(ctx);
    LevelSeeds seeds;
    seed_levels(&seeds, *m);
    CombinationBlockReader reader;
    reader.prepare(ctx, frequency != nullptr, &seeds);
    std::vector<int32_t> scratch(size_t(keys->longestKey), 0);
    const ColumnAccess* src = ctx->columns;
    for (int64_t first = 0; first < src->rows; first += kSweepBlockRows) {
        // The last block may be shorter, and a source with 0 rows skips the loop and still
        // succeeds.
        int32_t n = int32_t(std::min<int64_t>(kSweepBlockRows, src->rows - first));
        if (!reader.read(first, n)) return false;
        add_block_keys(keys, reader.levels(), reader.use(), n, local, scratch.data(), false);
    }
    return true;
}

}  // namespace ovr::levelize
