#include "peltrax/data/data_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "common/effects/design_context.h"
#include "common/effects/design_row.h"
#include "common/effects/hypothesis.h"
#include "common/effects/model_desc.h"
#include "common/effects/statement_nodes.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/abi/utility_file.h"
#include "common/host/host_pool.h"
#include "common/levelize/classify.h"
#include "common/levelize/level_context.h"
#include "common/numeric/gamma.h"
#include "peltrax/data/data_messages.h"
#include "peltrax/data/dist_link.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/subjects.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/data/work_runs.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/driver_messages.h"
#include "peltrax/records/stage_table.h"

namespace ovr::peltrax {
namespace {

namespace lv = ovr::levelize;

constexpr int kDataFileSlot = 0;
constexpr int kIndexFileSlot = 1;
constexpr int16_t kDataFileKind = 7;
constexpr double kCrossProductLimit = 2104533974.06;
constexpr double kHalfLog2Pi = 0.9189385332046728;

bool missing(double v) { return !std::isfinite(v); }

template <class T>
T* group_array(PelFitContext* ctx, double count) {
    const int64_t n = check_alloc_size(ctx, count);
    if (n == 0) return nullptr;
    auto* p = static_cast<T*>(pool_allocate(ctx->group_pool, int64_t(sizeof(T)) * n, kPoolZeroed));
    if (p == nullptr) exit_procedure(kStepNoMemory, 0, ctx->program);
    return p;
}

// The values the fit-time statements read, as observation i holds them in
// the data set: each later run of the statements starts from them, so a
// statement that assigns a variable from itself acts once per run.
void keep_program_values(const PelFitContext* ctx, GroupData* d, int64_t i) {
    if (d->program_values == nullptr) return;
    uint8_t* at = d->program_values + i * ctx->fit_read_bytes;
    for (int32_t k = 0; k < ctx->fit_read_count; ++k) {
        const ::ProgramSymbol* s = ctx->fit_reads[k];
        const int32_t bytes = s->type == kProgTypeNumeric ? 8 : s->length;
        std::memcpy(at, s->value, size_t(bytes));
        if (s->dataset_var >= 1 && s->type == kProgTypeNumeric) {
            double v = 0;
            if (hostGetNumValue(ctx->input, s->dataset_var, 0, &v) == 0) std::memcpy(at, &v, 8);
        } else if (s->dataset_var >= 1) {
            std::vector<char> text(size_t(bytes), ' ');
            if (hostGetCharValue(ctx->input, s->dataset_var, bytes, text.data()) == 0)
                std::memcpy(at, text.data(), size_t(bytes));
        }
        at += bytes;
    }
}

// One seek-and-read over a work file; offsets in doubles.
bool file_read(HostUtilFile* f, double offset, void* data, int64_t bytes) {
    return hostUtilSeek(f, offset) >= 0 && hostUtilRead(f, data, bytes) >= 0;
}

double symbol_value(const ::ProgramSymbol* s) {
    if (s == nullptr || s->value == nullptr || s->type != kProgTypeNumeric) return effects::missing_value();
    return *static_cast<const double*>(s->value);
}

const ::ProgramSymbol* find_symbol(PelFitContext* ctx, const char* name) {
    if (name == nullptr) return nullptr;
    return static_cast<const ::ProgramSymbol*>(hostProgFindVar(name, int32_t(std::strlen(name)), ctx->program));
}

// A level-weight variable of the observations: a data-set variable, or one
// the statements compute.
struct LevelWeightSource {
    int32_t var;
    const ::ProgramSymbol* computed;
    bool outermost;  // the weight of the outermost level (the first G-side statement)
};

std::vector<LevelWeightSource> level_weight_sources(PelFitContext* ctx) {
    std::vector<LevelWeightSource> out;
    bool first = true;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        const RandomStatement& rs = ctx->randoms[r];
        if (rs.residual) continue;
        if (rs.weight_name != nullptr) out.push_back({rs.weight_var, find_symbol(ctx, rs.weight_name), first});
        first = false;
    }
    if (ctx->obs_weight_name != nullptr)
        out.push_back({ctx->obs_weight_var, find_symbol(ctx, ctx->obs_weight_name), false});
    return out;
}

// A role variable's value for the current observation: from the data set,
// or from the statements when they compute it.
double role_value(PelFitContext* ctx, int32_t var, const ::ProgramSymbol* computed) {
    if (var >= 1) {
        double v = effects::missing_value();
        return hostGetNumValue(ctx->input, var, 0, &v) == 0 ? v : effects::missing_value();
    }
    return symbol_value(computed);
}

// The current value of a DIST= or LINK= variable: from the statements' cell
// when they compute it, else from the data set.
ByObsValue byobs_value(PelFitContext* ctx, const ::ProgramSymbol* sym, const char* name, bool numeric, bool computed,
                       double* cell, std::vector<char>* text) {
    ByObsValue v{};
    v.numeric = numeric;
    v.computed = computed;
    v.cell = cell;
    v.number = effects::missing_value();
    if (sym != nullptr && sym->value != nullptr) {
        if (sym->type == kProgTypeNumeric) {
            v.numeric = 1;
            v.number = *static_cast<const double*>(sym->value);
        } else {
            v.numeric = 0;
            v.text = static_cast<const char*>(sym->value);
            v.length = v.defined_length = sym->length;
        }
        return v;
    }
    int32_t var = 0;
    if (name == nullptr || hostFindVariable(ctx->input, name, int32_t(std::strlen(name)), &var, 0) != 0) return v;
    HostVarDescriptor* desc = nullptr;
    if (hostGetVariableDescriptor(ctx->input, var, &desc) == 0 && desc != nullptr && desc->type != kHostVarNumeric) {
        const int32_t len = std::max(desc->length, 1);
        text->assign(size_t(len), ' ');
        hostGetCharValue(ctx->input, var, len, text->data());
        v.numeric = 0;
        v.text = text->data();
        v.length = v.defined_length = len;
    } else {
        v.numeric = 1;
        hostGetNumValue(ctx->input, var, 0, &v.number);
    }
    return v;
}

// The distribution's own scale parameter.
bool has_own_scale(int32_t code) {
    return code == 1 || code == 5 || code == 6 || code == 7 || code == 10 || code == 11 || code == 12;
}
bool in_family(int32_t code) { return (code >= 1 && code <= 9) || code == 11 || code == 12; }


// Response check by distribution code: the counter of a failed check, or -1.
// A second counter (beta at or below 0) goes to *also.
int32_t response_check(int32_t code, double y, bool has_trials, double n, int32_t* also) {
    *also = -1;
    if (missing(y)) return -1;
    switch (code) {
        case 2:
        case 4:
        case 7:
        case 8:
        case 9:
        case 14:
            return y >= 0 ? -1 : 16;
        case 3:
            if (!has_trials) return y >= 0 && y <= 1 ? -1 : 14;
            if (y < 0) return 16;
            if (!missing(n) && n > 0 && y > n) return 13;
            return -1;
        case 5:
        case 6:
        case 11:
        case 13:
            return y > 0 ? -1 : 15;
        case 12:
            if (y <= 0) {
                *also = 14;
                return 15;
            }
            return y < 1 ? -1 : 14;
        default:
            return -1;
    }
}

// log_gamma(y + 1), for the small counts most responses are from a table
// of the same values.
double log_gamma_of_count(double y) {
    constexpr int32_t kCounts = 256;
    static const std::vector<double> table = [] {
        std::vector<double> t(kCounts);
        for (int32_t k = 0; k < kCounts; ++k) t[size_t(k)] = numeric::log_gamma(double(k) + 1);
        return t;
    }();
    if (y >= 0 && y < kCounts && y == std::floor(y)) return table[size_t(y)];
    return numeric::log_gamma(y + 1);
}

// The normalising constant of one observation's log likelihood.
double loglik_term(int32_t code, double y, double f, double w, bool has_trials, double n) {
    switch (code) {
        case 2:
            return -f * w * log_gamma_of_count(y);
        case 8:
            return f * (numeric::log_gamma(y + w) - log_gamma_of_count(y) - numeric::log_gamma(w));
        case 7:
            return -f * log_gamma_of_count(y);
        case 3:
            if (has_trials && !missing(n))
                return f * w *
                       (numeric::log_gamma(n + 1) - numeric::log_gamma(y + 1) - numeric::log_gamma(n - y + 1));
            return 0;
        case 6:
            return -f * 0.5 * (3 * std::log(y) + 1.8378770664093456);
        default:
            return 0;
    }
}

// Frequency-weighted means and standard deviations of the design columns,
// updated observation by observation (the weighted running-mean recurrence);
// the corrected sums of squares live in the deviations' array until finish.
// Inactive until begin.
class ColumnMoments {
public:
    void begin(double* means, double* sds, int32_t n) {
        mean_ = means;
        ss_ = sds;
        n_ = n;
    }
    void add(const double* x, double f) {
        if (mean_ == nullptr || !(f > 0)) return;
        total_ += f;
        for (int32_t j = 0; j < n_; ++j) {
            const double delta = x[j] - mean_[j];
            mean_[j] += f * delta / total_;
            ss_[j] += f * delta * (x[j] - mean_[j]);
        }
    }
    // A column without spread (the intercept among them) is neither
    // centred nor scaled. Centred columns need such a column among those the
    // sweep took (`pivots`), which takes up their means: without one (a
    // model without intercept, or an intercept the sweep did not take) the
    // columns are only scaled, and false is returned.
    bool finish(double tolerance, const char* pivots) {
        if (mean_ == nullptr) return true;
        bool constant = false;
        for (int32_t j = 0; j < n_; ++j) {
            if (total_ > 0 && ss_[j] >= tolerance) {
                ss_[j] = std::sqrt(ss_[j] / total_);
            } else {
                mean_[j] = 0.0;
                ss_[j] = 1.0;
                constant = constant || pivots[j] == '1';
            }
        }
        if (!constant) std::fill_n(mean_, n_, 0.0);
        return constant;
    }

private:
    double* mean_ = nullptr;
    double* ss_ = nullptr;
    int32_t n_ = 0;
    double total_ = 0.0;
};

// The means an open item store keeps of a group: the design columns over
// the used observations (frequency-weighted), and the continuous variables
// of the model twice, weighted by frequency, WEIGHT and the level weights:
// over every observation whose weights and values can be read (the
// response may be missing), and over the used observations.
class StoreMeans {
public:
    void begin(int32_t columns, int32_t continuous) {
        active_ = true;
        columns_.assign(size_t(columns), 0.0);
        readable_.assign(size_t(continuous), 0.0);
        used_.assign(size_t(continuous), 0.0);
    }
    void add_readable(const double* values, double w) { add(readable_, readable_total_, values, w); }
    void add_used(const double* row, const double* values, double f, double w) {
        if (!active_) return;
        double unused = 0;
        add(columns_, unused, row, f);
        add(used_, used_total_, values, w);
    }
    // Hands the means to the item store (codes 13, 14 and 15) and sizes them
    // for it.
    void hand_over(PelFitContext* ctx, double frequency_total) {
        ItemStoreOps* ops = item_store_ops(ctx);
        if (!active_ || ops == nullptr || ops->add_item == nullptr) return;
        for (double& v : columns_) v = frequency_total > ctx->singular ? v / frequency_total : 0.0;
        for (auto [sums, total] : {std::pair{&readable_, readable_total_}, std::pair{&used_, used_total_}})
            for (double& v : *sums) v = total > ctx->singular ? v / total : effects::missing_value();
        if (ItemStoreModelRecord* m = ctx->bridge->model_record) {
            m->shape.columns = int32_t(columns_.size());
            m->shape.continuous = int32_t(used_.size());
        }
        const struct {
            int32_t code;
            std::vector<double>* values;
        } items[] = {{kItemEffectMeans, &columns_}, {kItemContMeans, &readable_}, {kItemContMeansResp, &used_}};
        for (const auto& item : items) {
            double* kept = group_array<double>(ctx, std::max<int32_t>(int32_t(item.values->size()), 1));
            std::copy(item.values->begin(), item.values->end(), kept);
            ops = item_store_ops(ctx);
            if (ops != nullptr && ops->add_item != nullptr && !item.values->empty())
                ops->add_item(ctx->bridge, item.code, kept, 0);
        }
    }
    bool active() const { return active_; }

private:
    void add(std::vector<double>& sums, double& total, const double* values, double w) {
        if (!active_ || !(w > 0)) return;
        total += w;
        for (size_t j = 0; j < sums.size(); ++j) sums[j] += w * values[j];
    }
    bool active_ = false;
    std::vector<double> columns_, readable_, used_;
    double readable_total_ = 0, used_total_ = 0;
};

// A design row is mostly zeros (one column per CLASS effect is set): only
// the products of its non-zero entries are added. A zero entry's products
// would add zeros, which leave every sum as it is.
void packed_rank1(double* a, const double* v, int32_t n, double factor, std::vector<int32_t>& nonzero) {
    if (!(factor != 0) || missing(factor)) return;
    nonzero.clear();
    for (int32_t i = 0; i < n; ++i) {
        if (missing(v[i])) return;
        if (v[i] != 0) nonzero.push_back(i);
    }
    for (size_t k = 0; k < nonzero.size(); ++k) {
        const int32_t i = nonzero[k];
        double* row = a + int64_t(i) * (i + 1) / 2;
        const double fi = factor * v[i];
        for (size_t l = 0; l <= k; ++l) row[nonzero[l]] += fi * v[nonzero[l]];
    }
}

void write_exclusion_note(PelFitContext* ctx, const GroupData& d) {
    char lines[24][256];
    const int32_t n = exclusion_note_lines(d.counters, 100, lines, 24);
    for (int32_t i = 0; i < n; ++i) hostLogPrintf("%3z%*s.", int32_t(std::strlen(lines[i])), lines[i]);
    (void)ctx;
}

}  // namespace

int32_t exclusion_note_lines(const int64_t* counters, int32_t width, char (*lines)[256], int32_t max_lines) {
    auto text = [](int32_t number, char* out, int32_t size, int64_t count) {
        const int32_t c = int32_t(std::min<int64_t>(count, 2147483647));
        const int32_t len = number == datamsg::kNoteLead || number == datamsg::kNoteContinued
                                ? hostFormatMessage(out, size - 1, kCataloguePeltrax, number)
                                : hostFormatMessage(out, size - 1, kCataloguePeltrax, number, c);
        out[std::clamp(len, 0, size - 1)] = 0;
        return int32_t(std::strlen(out));
    };
    width = std::clamp(width, 16, 255);
    int32_t count = 0;
    char* line = lines[0];
    int32_t used = text(datamsg::kNoteLead, line, 256, 0);
    bool first_piece = true;
    for (int32_t k = 0; k < kExclusionNoteCounters; ++k) {
        if (counters[k] <= 0) continue;
        char piece[256];
        const int32_t len = text(datamsg::kNotePiece + k, piece, 256, counters[k]);
        const int32_t sep = first_piece ? 1 : 2;
        if (used + sep + len > width && !first_piece) {
            if (++count >= max_lines) return count;
            line = lines[count];
            used = text(datamsg::kNoteContinued, line, 256, 0);
            line[used++] = ' ';
            line[used] = 0;
        } else {
            std::memcpy(line + used, first_piece ? " " : ", ", size_t(sep));
            used += sep;
        }
        const int32_t take = std::min(len, 255 - used);
        std::memcpy(line + used, piece, size_t(take));
        used += take;
        line[used] = 0;
        first_piece = false;
    }
    return count + 1;
}

HostUtilFile* create_work_file(const char* name, int16_t kind) {
    UtilFileSpec spec;
    std::memset(&spec, 0, sizeof spec);
    std::memcpy(spec.library, "WORK    ", 8);
    std::memcpy(reinterpret_cast<char*>(&spec) + 48, &kind, sizeof kind);
    std::memset(spec.member, ' ', 8);
    std::memcpy(spec.member, name, std::strlen(name));
    std::memcpy(spec.member_type, kUtilFileMemberType, 8);
    spec.flags = kUtilFileFlags;
    HostUtilFile* file = nullptr;
    const int32_t status = hostUtilCreate(&file, &spec, 0);
    if ((uint32_t(status) & kUtilCreateOkMask) != kUtilCreateOk) return nullptr;
    return file;
}

bool open_work_file(PelFitContext* ctx, int slot, const char* name, int16_t kind) {
    HostUtilFile*& f = ctx->work_files->files[slot];
    if (f != nullptr) return hostUtilSeek(f, kUtilSeekRewrite) >= 0;
    f = create_work_file(name, kind);
    return f != nullptr;
}

bool read_data_record(PelFitContext* ctx, int64_t k, double* record) {
    const GroupData* d = ctx->data;
    if (d->record_image != nullptr && k >= 0 && k < d->obs_used) {
        std::memcpy(record, d->record_image + k * d->record_values, sizeof(double) * size_t(d->record_values));
        return true;
    }
    const double bytes = 8.0 * d->record_values;
    return file_read(ctx->work_files->files[kDataFileSlot], double(k) * bytes, record, int64_t(bytes));
}

bool read_all_data_records(PelFitContext* ctx, double* image) {
    const GroupData* d = ctx->data;
    const int64_t width = d->record_values;
    // Runs of about 4 MB.
    const int64_t run = std::max<int64_t>(int64_t(1) << 19, width) / std::max<int64_t>(width, 1);
    HostUtilFile* f = ctx->work_files->files[kDataFileSlot];
    if (hostUtilSeek(f, 0.0) < 0) return false;
    for (int64_t k = 0; k < d->obs_used; k += run) {
        const int64_t n = std::min(run, d->obs_used - k);
        if (hostUtilRead(f, image + k * width, 8 * n * width) < 0) return false;
    }
    return true;
}

namespace {
int32_t read_group_pass(PelFitContext* ctx);

// With a FREQ variable: each subject's sum of frequencies, read back through
// the index file in subject order. The linearised fits of a model with random
// effects repeat every row as often as its frequency, so their largest
// subject has as many rows as the largest of these sums. 6 when the index
// file cannot be read.
int32_t subject_frequencies(PelFitContext* ctx, GroupData* d) {
    d->max_subject_records = d->max_subject_rows;
    if (d->used_freq == nullptr) return 0;
    const bool linearised = ctx->method != kMethodNone && ctx->method != kMethodLaplace && ctx->method != kMethodQuad;
    d->expand_frequencies = ctx->random_count > 0 && linearised ? 1 : 0;
    const int32_t ints = d->index_record_ints;
    double largest = 0;
    std::vector<int32_t> index;
    for (int32_t s = 0; s < d->subject_count; ++s) {
        const int64_t n = d->subject_rows[s];
        double sum = 0;
        if (n > 0) {
            index.assign(size_t(n) * size_t(ints), 0);
            if (!file_read(d->index_file, double(d->subject_rows[d->subject_count + s]) * 4.0 * ints, index.data(),
                           int64_t(4 * index.size())))
                return 6;
            for (int64_t k = 0; k < n; ++k) {
                const int32_t used = index[size_t(k) * size_t(ints)];
                if (used >= 0 && used < d->obs_used) sum += d->used_freq[used];
            }
        }
        largest = std::max(largest, sum);
    }
    d->max_subject_weight = largest;
    // The repeated rows of the largest subject must fit the memory rules,
    // its packed covariance matrix among them.
    if (d->expand_frequencies) {
        d->max_subject_rows = std::max<int64_t>(check_alloc_size(ctx, largest), 1);
        const double packed = largest * (largest + 1) / 2;
        if (8.0 * packed > kCrossProductLimit) {
            hostIssueMessage(kCataloguePeltrax, msg::kBytesTooLarge, packed);
            exit_procedure(kStepNoMemory, 0, ctx->program);
        }
    }
    return 0;
}

// The group is one subject of blocks read from the work files: the engines
// gather its rows block by block, the pseudo-responses, the fixed-effects
// rows and the random-effects rows of every block one after the other.
void one_subject_of_blocks(PelFitContext* ctx, GroupData* d) {
    const double rows = double(std::max<int64_t>(d->obs_used, 1));
    ctx->all_response = group_array<double>(ctx, rows);
    ctx->x_all = group_array<double>(ctx, rows * std::max(d->q, 1));
    ctx->z_all = group_array<double>(ctx, rows * std::max(ctx->re_count, 1));
    ctx->single_block = 1;
}
}  // namespace

int32_t missing_design_flags(const PelFitContext* ctx, const lv::LevelContext* lc) {
    const effects::ModelDesc* md = lc->model;
    if (md == nullptr) return 0;
    const ResponseSpec* resp = ctx->response;
    const int32_t response_at = resp != nullptr && resp->is_class ? resp->class_index : -1;
    int32_t flags = 0;
    for (size_t i = 0; i < md->class_vars.size() && i < lc->classIndex.size(); ++i) {
        if (md->class_vars[i].var == nullptr || lc->classIndex[i] >= 0) continue;
        flags |= int32_t(i) == response_at ? lv::kObsResponseMissing : lv::kObsEffectMissing | lv::kObsClassMissing;
    }
    for (size_t j = 0; j < md->cont_vars.size() && j < lc->values.size(); ++j)
        if (md->cont_vars[j].var != nullptr && missing(lc->values[j]))
            flags |= lv::kObsEffectMissing | lv::kObsContinuousMissing | lv::kObsNotPlaced;
    for (size_t e = 0; e < md->effects.size() && e < md->effect_work.size(); ++e) {
        const int32_t levels = md->effects[e].level_table_rows;
        if (levels > 0 && md->effect_work[e].position >= levels) flags |= lv::kObsEffectMissing | lv::kObsNotPlaced;
    }
    return flags;
}

namespace {

// Where an observation's missing values lie: in what the fixed effects
// read, in a CLASS variable of the random effects, in a continuous variable
// only the random effects read, in a GROUP= effect, or elsewhere (a SUBJECT=
// effect, which the subject step counts).
enum class MissingPart { kFixed, kEverywhere, kRandomLevel, kRandomOnly, kGroup, kElsewhere };

MissingPart missing_part(const PelFitContext* ctx, const lv::LevelContext* lc) {
    const effects::ModelDesc* md = lc->model;
    if (md == nullptr || ctx->random_count == 0 || ctx->session == nullptr) return MissingPart::kEverywhere;
    const size_t nc = md->class_vars.size(), nv = md->cont_vars.size();
    std::vector<uint8_t> fixed_class(nc, 0), fixed_cont(nv, 0);
    for (const effects::EffectEntry& e : md->effects) {
        // Constructed effects read their variables through the construction.
        if (!e.construct_refs.empty()) return MissingPart::kFixed;
        for (int32_t c : e.class_vars)
            if (c >= 0 && size_t(c) < nc) fixed_class[size_t(c)] = 1;
        for (int32_t v : e.cont_vars)
            if (v >= 0 && size_t(v) < nv) fixed_cont[size_t(v)] = 1;
    }
    const ResponseSpec* resp = ctx->response;
    const int32_t response_at = resp != nullptr && resp->is_class ? resp->class_index : -1;
    const auto class_missing = [&](int32_t c) {
        return c >= 0 && size_t(c) < nc && size_t(c) < lc->classIndex.size() && c != response_at &&
               md->class_vars[size_t(c)].var != nullptr && lc->classIndex[size_t(c)] < 0;
    };
    const auto cont_missing = [&](int32_t v) {
        return v >= 0 && size_t(v) < nv && size_t(v) < lc->values.size() && md->cont_vars[size_t(v)].var != nullptr &&
               !std::isfinite(lc->values[size_t(v)]);
    };
    bool fixed = false;
    for (size_t c = 0; c < nc; ++c) fixed = fixed || (fixed_class[c] && class_missing(int32_t(c)));
    for (size_t v = 0; v < nv; ++v) fixed = fixed || (fixed_cont[v] && cont_missing(int32_t(v)));
    bool level = false, only = false, group = false;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        for (int16_t slot : {int16_t(1), int16_t(3)}) {
            const effects::StatementEffectList* l = ctx->session->effect_list("RANDOM", r, slot);
            if (l == nullptr) continue;
            for (const effects::EffectTerm* t : l->effects.effects) {
                for (const std::vector<int32_t>* list : {&t->cross_items, &t->nest_items})
                    for (int32_t c : *list)
                        if (class_missing(c)) (slot == 3 ? group : level) = true;
                for (int32_t v : t->cont_items)
                    if (cont_missing(v)) (slot == 3 ? group : only) = true;
            }
        }
    }
    if (fixed) return level || only ? MissingPart::kEverywhere : MissingPart::kFixed;
    return level ? MissingPart::kRandomLevel : only ? MissingPart::kRandomOnly : group ? MissingPart::kGroup
                                                                                       : MissingPart::kElsewhere;
}

}  // namespace

bool class_response_missing(const PelFitContext* ctx, const lv::LevelContext* lc) {
    const ResponseSpec* resp = ctx->response;
    if (resp == nullptr || !resp->is_class || resp->class_index < 0 || lc->model == nullptr) return false;
    const size_t at = size_t(resp->class_index);
    return at < lc->model->class_vars.size() && at < lc->classIndex.size() && lc->classIndex[at] < 0;
}

int32_t observation_dist_code(const PelFitContext* ctx, int64_t number) {
    const GroupData* d = ctx->data;
    if (d == nullptr || d->obs_dist_code == nullptr || number < 1 || number > d->obs_read) return ctx->dist;
    return d->obs_dist_code[number - 1];
}

int32_t observation_link_code(const PelFitContext* ctx, int64_t number) {
    const GroupData* d = ctx->data;
    if (d == nullptr || d->obs_link_code == nullptr || number < 1 || number > d->obs_read) return ctx->link;
    return d->obs_link_code[number - 1];
}

int64_t shared_link_observation(const PelFitContext* ctx) {
    const GroupData* d = ctx->data;
    if (d == nullptr || d->obs_status == nullptr) return 0;
    int64_t first = 0;
    for (int64_t i = 0; i < d->obs_read; ++i) {
        if ((d->obs_status[i] & kObsUsed) == 0) continue;
        if (first == 0) first = i + 1;
        else if (observation_link_code(ctx, i + 1) != observation_link_code(ctx, first)) return 0;
    }
    return first;
}

void select_observation_codes(PelFitContext* ctx, int64_t number) {
    put_program_values(ctx, number);
    if (ctx->link_var != nullptr && (ctx->link_var->marks & 0x20) != 0)
        ctx->cell_mixlink = double(observation_link_code(ctx, number));
}

int32_t read_group_data(PelFitContext* ctx) {
    const int32_t r = read_group_pass(ctx);
    if (ctx->data != nullptr) subjects_release(ctx->data);
    return r;
}

namespace {

int32_t read_group_pass(PelFitContext* ctx) {
    PeltraxStages& st = peltrax_stages();
    lv::LevelContext* lc = ctx->levels;
    effects::ModelDesc* md = ctx->model;
    hostProgReset(1, 0, 0, ctx->program);
    auto* d = group_array<GroupData>(ctx, 1);
    ctx->data = d;

    // The distribution table: one entry for the model's distribution.
    DistributionTable& dt = d->dist;
    dt.code_capacity = kDistCodeCount;
    for (int32_t c = 0; c < kDistCodeCount; ++c) dt.entry_of_code[c] = dt.scale_of_code[c] = dt.group_of_code[c] = -1;
    // Room for every code and the closing entry of a distribution variable.
    dt.entries = group_array<DistributionEntry>(ctx, kDistCodeCount + 1);
    const bool by_obs = ctx->dist == kDistByObs;
    const bool laplace_like = ctx->method == kMethodLaplace || ctx->method == kMethodQuad;
    auto entry_for = [&](int32_t code) -> DistributionEntry& {
        if (dt.entry_of_code[code - 1] >= 0) return dt.entries[dt.entry_of_code[code - 1]];
        const int32_t e = dt.entry_count++;
        dt.entry_of_code[code - 1] = e;
        DistributionEntry& en = dt.entries[e];
        en.code = code;
        en.family_flag = code == 9 ? ctx->sym_censor == nullptr : in_family(code);
        // The Laplace approximation and quadrature take the normal log
        // likelihood at a variance of the user's own: the scale is a
        // parameter only when that variance reads it (_PHI_).
        const bool own_variance = laplace_like && ctx->specials->variance_assigned &&
                                  !ctx->specials->variance_needs_phi;
        const bool scale = by_obs ? has_own_scale(code) || code == 13 : !own_variance && has_own_scale(code);
        if (scale) {
            en.has_scale = 1;
            dt.scale_of_code[code - 1] = dt.scale_count++;
        }
        return en;
    };
    const int32_t fit_code = ctx->dist >= 1 && ctx->dist <= kDistCodeCount ? ctx->dist : 1;
    if (!by_obs) entry_for(fit_code);

    // First pass: count. A numeric binary response that is not a CLASS
    // variable is modelled as the indicator of its event: the value 1 when
    // the response takes it, else its smallest value (the first in order).
    const ResponseSpec* resp = ctx->response;
    const bool class_response = resp != nullptr && resp->is_class && resp->class_index >= 0;
    const bool numeric_binary = fit_code == kDistBinary && !by_obs && !class_response;
    const ::ProgramSymbol* response_sym = ctx->sym_y != nullptr ? ctx->sym_y : find_symbol(ctx, ctx->response_name);
    bool response_has_one = false;
    double response_smallest = effects::missing_value();
    int64_t n = 0;
    if (lc->rewind(lc) != 0) return 6;
    while (lc->nextObservation(lc)) {
        ++n;
        if (!numeric_binary) continue;
        const double y = role_value(ctx, ctx->response_var, response_sym);
        if (missing(y)) continue;
        response_has_one |= y == 1.0;
        if (missing(response_smallest) || y < response_smallest) response_smallest = y;
    }
    const double binary_event = response_has_one ? 1.0 : response_smallest;
    if (n == 0) {
        skip_status(ctx);
        return 1;
    }
    d->obs_read = n;
    d->obs_status = group_array<int32_t>(ctx, double(n));
    if (ctx->fit_read_count > 0)
        d->program_values = group_array<uint8_t>(ctx, double(n) * ctx->fit_read_bytes);
    // The observation of each used record: its kept values, and its
    // distribution and link when they come from the data.
    if (ctx->fit_read_count > 0 || by_obs || ctx->link == kLinkByObs)
        d->used_obs_index = group_array<int64_t>(ctx, double(n));
    if (ctx->freq_name != nullptr) d->used_freq = group_array<double>(ctx, double(n));
    if (by_obs || ctx->link == kLinkByObs) {
        d->obs_dist_code = group_array<uint8_t>(ctx, double(n));
        d->obs_link_code = group_array<uint8_t>(ctx, double(n));
    }
    d->largest_freq = 1.0;

    // Record layout: CLASS levels, continuous values, response, trials, offset.
    d->class_count = int32_t(md->class_vars.size());
    d->cont_count = int32_t(md->cont_vars.size());
    int32_t at = d->class_count + d->cont_count;
    d->at_response = at++;
    d->at_trials = ctx->has_trials ? at++ : -1;
    d->at_weight = ctx->weight_name != nullptr ? at++ : -1;
    d->at_freq = ctx->freq_name != nullptr ? at++ : -1;
    d->at_offset = ctx->has_offset ? at++ : -1;
    // Level weights of METHOD=QUAD: the weight of the outermost level (the
    // first G-side RANDOM statement's WEIGHT=) and the product of the
    // observation's other level weights (OBSWEIGHT= and the WEIGHT= of the
    // later G-side statements), two per used observation in record order.
    const std::vector<LevelWeightSource> level_weights = level_weight_sources(ctx);
    d->level_weights = level_weights.empty() ? nullptr : group_array<double>(ctx, 2.0 * double(n));
    d->record_values = at;
    d->index_record_ints = 3;
    std::vector<double> record(size_t(d->record_values), 0.0);
    const double record_bytes = 8.0 * d->record_values;

    if (!open_work_file(ctx, kDataFileSlot, "UTDATA", kDataFileKind)) return 6;
    HostUtilFile* data_file = ctx->work_files->files[kDataFileSlot];
    d->data_file = data_file;
    // The used observations' records follow one another from the file's
    // start; they go to it in runs.
    WorkRunWriter data_runs(data_file);

    // Fixed-effects dimensions and the cross-product matrix.
    d->q = md->column_count;
    d->p = d->q;
    const double p = d->p;
    if (32.0 * p * (p + 1) > kCrossProductLimit) {
        hostIssueMessage(kCataloguePeltrax, msg::kBytesTooLarge, (p + 1) * (p + 2) / 2);
        exit_procedure(kStepNoMemory, 0, ctx->program);
    }
    const int64_t packed = check_alloc_size(ctx, (p + 1) * (p + 2) / 2);
    d->xpx = static_cast<double*>(pool_allocate(ctx->large_pool, 8 * std::max<int64_t>(packed, 1), kPoolZeroed));
    if (d->xpx == nullptr) exit_procedure(kStepNoMemory, 0, ctx->program);
    std::vector<double> v(size_t(d->q) + 1, 0.0);
    // Column statistics: running means and corrected sums of squares,
    // updated one observation at a time so that a column far from 0 keeps
    // its spread.
    ColumnMoments moments;
    if (ctx->standardized_coefficients || ctx->centre_design) {
        d->column_means = group_array<double>(ctx, std::max(d->q, 1));
        d->column_sds = group_array<double>(ctx, std::max(d->q, 1));
        moments.begin(d->column_means, d->column_sds, d->q);
    }
    StoreMeans store_means;
    if (ctx->bridge != nullptr) store_means.begin(d->q, d->cont_count);
    std::vector<int32_t> nonzero;
    nonzero.reserve(v.size());
    effects::DesignContext design(md);
    subjects_begin(ctx, d);

    const ::ProgramSymbol* trials_sym = ctx->has_trials ? find_symbol(ctx, ctx->trials_name) : nullptr;
    const ::ProgramSymbol* offset_sym = ctx->has_offset ? find_symbol(ctx, ctx->offset_name) : nullptr;
    const ::ProgramSymbol* weight_sym = find_symbol(ctx, ctx->weight_name);
    const ::ProgramSymbol* freq_sym = find_symbol(ctx, ctx->freq_name);
    bool largest_seen = false;
    const bool restricted_pass = ctx->restricted != 0;
    std::vector<char> dist_text, link_text;
    bool noted_trials = false, noted_variance = false;  // 839/586, 839/585: once per group
    // The categories of a multinomial response are the levels of its CLASS
    // entry; without one no observation has a category.
    if (ctx->dist == kDistMultinomial && !class_response) {
        hostIssueMessage(kCataloguePeltrax, datamsg::kMultinomialNotFitted);
        raise_status(ctx, kStepError);
        return 1;
    }
    // The level of a binary CLASS response that is the event: the first in
    // the response's order (DESCENDING turned it round), the last, or the
    // level EVENT= names by its formatted value.
    int32_t event_level = 0;
    if (class_response && size_t(resp->class_index) < md->class_vars.size()) {
        const effects::ModelVarEntry& rv = md->class_vars[size_t(resp->class_index)];
        const int32_t levels = int32_t(rv.level_texts_padded.size());
        if (resp->event_kind == 2) event_level = std::max(levels - 1, 0);
        if (resp->event_kind == 3 && resp->event_text != nullptr) {
            auto trimmed = [](std::string t) {
                const size_t a = t.find_first_not_of(' ');
                const size_t b = t.find_last_not_of(' ');
                return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
            };
            const std::string want = trimmed(resp->event_text);
            event_level = -1;
            for (int32_t k = 0; k < levels && event_level < 0; ++k)
                if (trimmed(rv.level_texts_padded[size_t(k)]) == want) event_level = k;
            if (event_level < 0 && ctx->dist == kDistBinary) {
                hostIssueMessage(kCataloguePeltrax, datamsg::kEventNotALevel, int32_t(want.size()), want.c_str());
                raise_status(ctx, kStepError);
                return 1;
            }
        }
        // REFERENCE= of a binary response names the level that is not the
        // event (EVENT= given as well wins).
        const bool ref_in_range = rv.ref_level >= 0 && rv.ref_level < levels;
        if (resp->ref_kind != 0 && resp->event_kind == 0 && levels == 2 && ctx->dist != kDistMultinomial &&
            ref_in_range)
            event_level = 1 - rv.ref_level;
        ctx->response->event_level = std::max(event_level, 0);
        // The category generalized logits are taken against: the level
        // REFERENCE= names, else the last.
        ctx->response->reference_level = ref_in_range ? rv.ref_level : std::max(levels - 1, 0);
    }
    // With a FREQ variable the response levels count the used observations'
    // frequencies (the Response Profile shows them).
    double* level_freqs = nullptr;
    int32_t response_levels = 0;
    if (class_response && ctx->freq_name != nullptr && size_t(resp->class_index) < md->class_vars.size()) {
        response_levels = int32_t(md->class_vars[size_t(resp->class_index)].level_texts_padded.size());
        level_freqs = group_array<double>(ctx, double(std::max(response_levels, 1)));
    }
    if (ctx->response != nullptr) ctx->response->level_freqs = level_freqs;
    d->smallest_ratio = 1.7976931348623157e308;
    d->largest_ratio = -1.7976931348623157e308;
    if (ctx->lognote) hostIssueMessage(kCataloguePeltrax, datamsg::kReadingObservations);

    std::vector<double> binary_levels, binary_extra;

    // Second pass.
    if (lc->rewind(lc) != 0) return 6;
    int64_t i = 0;
    while (lc->nextObservation(lc) && i < n) {
        if (!ctx->levels_need_program) run_program_for_obs(ctx);
        keep_program_values(ctx, d, i);
        int32_t& status = d->obs_status[i];
        status = kObsUsed;
        int32_t flags = lv::classify_observation(lc, nullptr, nullptr, nullptr);
        // A CLASS response without a level is the response missing, not a
        // missing value of the model.
        if (class_response_missing(ctx, lc)) flags = missing_design_flags(ctx, lc);
        auto exclude = [&](int32_t bit, int32_t counter) {
            status = (status | bit) & ~kObsUsed;
            if (counter >= 0) ++d->counters[counter];
        };
        if (!subject_observation(ctx, d, i, d->obs_used)) exclude(kObsSubjectUnknown, 3);
        const MissingPart part = flags & (lv::kObsNotPlaced | lv::kObsEffectMissing) ? missing_part(ctx, lc)
                                                                                     : MissingPart::kElsewhere;
        if (part == MissingPart::kFixed || part == MissingPart::kEverywhere) {
            if (flags & lv::kObsNotPlaced) exclude(kObsValueMissing, 1);
            else status &= ~kObsUsed;
            // Every description it was classified against reported a missing value.
            if ((flags & lv::kObsEffectMissing) && part == MissingPart::kEverywhere) ++d->counters[kCounterAllMissing];
        } else if (part == MissingPart::kRandomLevel) {
            exclude(kObsValueMissing, 2);
        } else if (part == MissingPart::kRandomOnly) {
            exclude(kObsRandomOnlyMissing, 18);
        } else if (part == MissingPart::kGroup) {
            exclude(kObsSubjectUnknown, 4);
        } else if (flags & (lv::kObsNotPlaced | lv::kObsEffectMissing)) {
            status &= ~kObsUsed;
        }
        // The observation's distribution and link.
        int32_t code = fit_code, link = ctx->link;
        if (by_obs || ctx->link == kLinkByObs) {
            const ByObsValue dv = byobs_value(ctx, ctx->dist_var, ctx->dist_var_name, ctx->dist_var_numeric, false,
                                              nullptr, &dist_text);
            const bool link_computed = ctx->link_var != nullptr && (ctx->link_var->marks & 0x20) != 0;
            const ByObsValue lv = byobs_value(ctx, link_computed ? nullptr : ctx->link_var, ctx->link_var_name,
                                              ctx->link_var_numeric, link_computed, &ctx->cell_mixlink, &link_text);
            if (obs_dist_link_codes(ctx, by_obs ? &dv : nullptr, ctx->link == kLinkByObs ? &lv : nullptr, &code,
                                    &link) != 0) {
                // The group is skipped under an error: the step does not end
                // as if it had been fitted.
                raise_status(ctx, kStepError);
                return 1;
            }
            d->obs_dist_code[i] = uint8_t(code);
            d->obs_link_code[i] = uint8_t(link);
        }
        DistributionEntry& entry = entry_for(code);
        double y;
        if (class_response) {
            const int32_t level = lc->classIndex[size_t(resp->class_index)];
            y = level < 0 ? effects::missing_value() : code == kDistBinary ? (level == event_level ? 1.0 : 0.0)
                                                                            : double(level);
        } else {
            y = role_value(ctx, ctx->response_var, response_sym);
        }
        // The value as read counts the levels of a numeric binary response;
        // the fit sees the event's indicator.
        const double read_y = y;
        if (numeric_binary && code == kDistBinary && !missing(y)) y = y == binary_event ? 1.0 : 0.0;
        // The weight and the frequency: a missing or non-positive value, or
        // a frequency that floors to 0, leaves the observation out.
        double f = 1.0, w = 1.0;
        if (ctx->weight_name != nullptr) {
            w = role_value(ctx, ctx->weight_var, weight_sym);
            if (missing(w)) exclude(kObsWeightBad, 6);
            else if (w <= 0) exclude(kObsWeightBad, 5);
        }
        double trials = 1.0;
        if (ctx->has_trials) {
            trials = role_value(ctx, ctx->trials_var, trials_sym);
            if (missing(trials)) exclude(kObsResponseInvalid, 10);
            else if (trials == 0) exclude(kObsResponseInvalid, 9);
        }
        if (ctx->freq_name != nullptr) {
            const double value = role_value(ctx, ctx->freq_var, freq_sym);
            if (missing(value)) {
                exclude(kObsFreqBad, 8);
            } else if (value <= 0) {
                exclude(kObsFreqBad, 7);
            } else {
                f = std::floor(value);
                d->freq_read_total += f;
                if (f == 0) exclude(kObsFreqBad, 7);
                d->largest_freq = largest_seen ? std::max(d->largest_freq, f) : f;
                largest_seen = true;
            }
        }
        // Trials of an observation whose distribution is not binomial are 1.
        if (by_obs && ctx->has_trials && code != kDistBinomial && trials != 1.0) {
            if (!noted_trials) hostIssueMessage(kCataloguePeltrax, datamsg::kTrialsNotBinomial, ctx->trials_name);
            noted_trials = true;
            trials = 1.0;
        }
        if (code == kDistBinomial && ctx->specials->variance_present && !ctx->specials->variance_assigned &&
            !noted_variance && ctx->trials_name != nullptr) {
            hostIssueMessage(kCataloguePeltrax, datamsg::kVarianceWithTrials, ctx->trials_name);
            noted_variance = true;
        }
        if (missing(y)) exclude(kObsResponseMiss, 0);
        // Non-positive trials: counted once here (0 also under its own
        // reason above) and never used.
        if (ctx->has_trials && !missing(trials) && trials <= 0) exclude(kObsResponseInvalid, 13);
        int32_t also = -1;
        const int32_t failed = response_check(code, y, ctx->has_trials, trials, &also);
        if (failed >= 0) {
            exclude(kObsResponseInvalid, failed);
            if (also >= 0) ++d->counters[also];
        }
        double outer_weight = 1.0, level_weight = 1.0;
        for (const LevelWeightSource& lw : level_weights) {
            const double value = role_value(ctx, lw.var, lw.computed);
            if (missing(value)) {
                exclude(kObsWeightBad, 6);
            } else if (value <= 0) {
                exclude(kObsWeightBad, 5);
            } else if (lw.outermost) {
                outer_weight = value;
            } else {
                level_weight *= value;
            }
        }
        double offset = 0;
        if (ctx->has_offset) {
            offset = role_value(ctx, ctx->offset_var, offset_sym);
            if (missing(offset)) exclude(kObsValueMissing, 11);
        }
        const double level_weights_product = f * w * outer_weight * level_weight;
        if (store_means.active() && (status & (kObsWeightBad | kObsFreqBad | kObsResponseInvalid)) == 0) {
            bool readable = true;
            for (int32_t c = 0; c < d->cont_count && readable; ++c) readable = !missing(lc->values[size_t(c)]);
            if (readable) store_means.add_readable(lc->values.data(), level_weights_product);
        }
        if ((status & kObsUsed) == 0) {
            ++i;
            continue;
        }
        // The levels of a numeric binary response, counted over the used
        // observations (a CLASS response has its levels from the levelization).
        if (code == kDistBinary && !class_response && binary_levels.size() <= 2 &&
            std::find(binary_levels.begin(), binary_levels.end(), read_y) == binary_levels.end())
            binary_levels.push_back(read_y);
        else if (code == kDistBinary && !class_response && binary_levels.size() > 2)
            binary_extra.push_back(read_y);
        // A used observation: its record, its design row and its sums.
        entry.loglik_constant += loglik_term(code, y, f, w, ctx->has_trials, trials);
        if (code == kDistLognormal) y = std::log(y);
        const double ratio = y / trials;
        d->smallest_ratio = std::min(d->smallest_ratio, ratio);
        d->largest_ratio = std::max(d->largest_ratio, ratio);
        for (int32_t c = 0; c < d->class_count; ++c) record[size_t(c)] = lc->classIndex[size_t(c)];
        for (int32_t c = 0; c < d->cont_count; ++c) record[size_t(d->class_count + c)] = lc->values[size_t(c)];
        record[size_t(d->at_response)] = y;
        if (d->at_trials >= 0) record[size_t(d->at_trials)] = trials;
        if (d->at_weight >= 0) record[size_t(d->at_weight)] = w;
        if (d->at_freq >= 0) record[size_t(d->at_freq)] = f;
        if (d->used_freq != nullptr) d->used_freq[d->obs_used] = f;
        if (level_freqs != nullptr) {
            const int32_t level = lc->classIndex[size_t(resp->class_index)];
            if (level >= 0 && level < response_levels) level_freqs[level] += f;
        }
        if (d->at_weight >= 0 && restricted_pass) d->log_weight_total += f * std::log(w);
        if (d->at_offset >= 0) record[size_t(d->at_offset)] = offset;
        if (d->level_weights != nullptr) {
            d->level_weights[2 * d->obs_used] = outer_weight;
            d->level_weights[2 * d->obs_used + 1] = level_weight;
        }
        if (!data_runs.put(record.data(), size_t(record_bytes))) return 6;
        effects::design_row(design, lc->values.data(), lc->classIndex.data(), v.data());
        v[size_t(d->q)] = link == kLinkIdentity && ctx->has_offset ? y - offset : y;
        packed_rank1(d->xpx, v.data(), d->q + 1, w * f, nonzero);
        moments.add(v.data(), f);
        store_means.add_used(v.data(), lc->values.data(), f, level_weights_product);
        if (ctx->has_trials) {
            d->events_total += f * y;
            d->trials_total += f * trials;
        }
        entry.weight_total += w * f;
        entry.weighted_sum += w * f * y;
        entry.weighted_sum_squares += w * f * y * y;
        entry.obs_count += 1;
        entry.frequency_total += f;
        entry.all_weights_total += f;
        d->offset_total += offset;
        if (d->used_obs_index != nullptr) d->used_obs_index[d->obs_used] = i;
        ++d->obs_used;
        ++i;
    }

    if (!data_runs.flush()) return 6;

    // Totals.
    for (int32_t e = 0; e < dt.entry_count; ++e) {
        d->freq_total += dt.entries[e].frequency_total;
        d->weighted_freq_total += dt.entries[e].weight_total;
    }
    if (d->obs_used == 0 || d->freq_total == 0) {
        st.print_result_tables(ctx, 2);
        hostIssueMessage(kCataloguePeltrax, datamsg::kNoUsableObservations);
        skip_status(ctx);
        return 1;
    }
    // A binary response needs exactly two levels: any other number is not a
    // binary response, and its fit would model values that are no event.
    if (!binary_levels.empty() && binary_levels.size() != 2) {
        binary_levels.insert(binary_levels.end(), binary_extra.begin(), binary_extra.end());
        std::sort(binary_levels.begin(), binary_levels.end());
        const int64_t k = std::unique(binary_levels.begin(), binary_levels.end()) - binary_levels.begin();
        const char* name = ctx->response_name != nullptr ? ctx->response_name : "";
        hostIssueMessage(kCataloguePeltrax, msg::kBinaryLevels, int32_t(std::strlen(name)), name,
                         int32_t(std::min<int64_t>(k, 2147483647)));
        skip_status(ctx);
        return 1;
    }
    // The values a numeric binary response's 0 and 1 stand for.
    if (numeric_binary && !binary_levels.empty()) {
        d->binary_values[0] = d->binary_values[1] = effects::missing_value();
        for (double v : binary_levels) d->binary_values[v == binary_event ? 1 : 0] = v;
        d->binary_recoded = 1;
    }
    if (d->counters[kCounterAllMissing] > 0) {
        hostIssueMessage(kCataloguePeltrax, datamsg::kAllClassificationsMissing,
                         int32_t(std::min<int64_t>(d->counters[kCounterAllMissing], 2147483647)));
        raise_status(ctx, kStepWarning);
    }
    bool any = false;
    for (int32_t k = 0; k < kExclusionNoteCounters; ++k) any |= d->counters[k] > 0;
    if (d->obs_used != d->obs_read && any) write_exclusion_note(ctx, *d);

    double total_sum = 0;
    for (int32_t e = 0; e < dt.entry_count; ++e) {
        DistributionEntry& en = dt.entries[e];
        total_sum += en.weighted_sum;
        if (en.weight_total > ctx->singular) {
            const double s = en.weighted_sum;
            en.weighted_sum = s / en.weight_total;
            en.weighted_sum_squares -= s * s / en.weight_total;
        }
        if (en.frequency_total <= 1.0) {
            hostIssueMessage(kCataloguePeltrax, datamsg::kTooFewFrequencies);
            raise_status(ctx, kStepWarning);
            return 1;
        }
        en.variance_estimate = en.weighted_sum_squares / en.frequency_total;
    }
    d->mean_response = total_sum / d->freq_total;
    if (by_obs) {
        // The closing entry after the last: the group's counts.
        DistributionEntry& closing = dt.entries[dt.entry_count];
        closing = DistributionEntry{};
        closing.obs_count = d->obs_used;
        closing.frequency_total = d->freq_total;
    }
    d->mean_offset = d->offset_total / d->freq_total;
    store_means.hand_over(ctx, d->freq_total);

    // Subjects: the whole group is one subject; its index records in input order.
    if (!open_work_file(ctx, kIndexFileSlot, "UTOBS", kOtherFileKind)) return 6;
    d->index_file = ctx->work_files->files[kIndexFileSlot];
    if (const int32_t r = subjects_finish(ctx, d); r != 0) return r;
    if (subject_frequencies(ctx, d) != 0) return 6;
    // The empirical covariance of a fit with random effects is formed over
    // its subjects: with one subject the group keeps the model-based one. A
    // sandwich an earlier group could not form is asked for again.
    ctx->empirical_covariance = ctx->empirical_requested;
    if (ctx->empirical_covariance && ctx->random_count > 0 && ctx->method != kMethodNone && d->subject_count == 1) {
        hostIssueMessage(kCataloguePeltrax, datamsg::kEmpiricalOneSubject);
        ctx->empirical_covariance = 0;
    }

    // Sweep of the design's cross-products: rank, log determinant, residual df.
    d->pivots = group_array<char>(ctx, p + 2);
    std::memset(d->pivots, '0', size_t(d->q) + 1);
    std::vector<double> work(size_t(d->q) + 2, 0.0);
    // A column is singular when sweeping the earlier ones leaves less than
    // SINGULAR= times its own sum of squares: the tolerance is taken from the
    // diagonal before any sweep, not from the rounding an aliased column keeps.
    std::vector<double> original(size_t(d->q) + 1, 0.0);
    for (int32_t c = 0; c < d->q; ++c) original[size_t(c)] = d->xpx[int64_t(c) * (c + 3) / 2];
    for (int32_t c = 0; c < d->q; ++c) {
        double* diag = d->xpx + int64_t(c) * (c + 3) / 2;
        const double before = *diag;
        const double scale = std::fabs(original[size_t(c)]);
        double tol = scale != 0 ? ctx->singular * scale : ctx->singular;
        // An aliased column keeps what rounding leaves of it, which can be
        // far above SINGULAR= times its sum of squares: no column of its own.
        if (scale != 0)
            tol = std::max(tol, effects::aliased_residual_bound(d->xpx, c, d->pivots, original.data(), d->q));
        hostSweepPacked(d->xpx, c, d->q + 1, d->pivots, work.data(), tol);
        if (d->pivots[c] == '1') {
            ++d->rank;
            d->log_det += std::log(std::fabs(before));
        } else {
            for (int32_t j = 0; j <= d->q; ++j) {
                const int32_t r = std::max(j, c), s = std::min(j, c);
                d->xpx[int64_t(r) * (r + 1) / 2 + s] = 0;
            }
        }
    }
    d->swept = 1;
    d->full_rank = d->rank == d->q;
    if (!moments.finish(ctx->singular, d->pivots) && !ctx->no_intercept)
        hostIssueMessage(kCataloguePeltrax, datamsg::kColumnsNotCentred);
    d->residual_df = (ctx->freq_name != nullptr ? d->freq_total : double(d->obs_used)) - d->rank;

    // Log-likelihood constants of the normal and lognormal distributions.
    // A distribution taken from the data of a model without random effects
    // has the full likelihood: the rank of the design over every row says
    // nothing of one distribution's rows.
    const bool full_by_obs = by_obs && ctx->random_count == 0;
    const bool restricted = ctx->restricted != 0 && !full_by_obs;
    for (int32_t e = 0; e < dt.entry_count; ++e) {
        DistributionEntry& en = dt.entries[e];
        if (en.code == kDistNormal || en.code == kDistLognormal) {
            if (ctx->restricted && full_by_obs)
                hostIssueMessage(kCataloguePeltrax, datamsg::kFullLikelihoodByObs,
                                 en.code == kDistNormal ? "normal" : "lognormal");
            en.loglik_constant = restricted ? -kHalfLog2Pi * (en.frequency_total - d->rank) - 0.5 * d->log_det
                                            : -kHalfLog2Pi * en.frequency_total;
            if (restricted && d->log_weight_total != 0)
                en.loglik_constant += 0.5 * d->rank * d->log_weight_total / d->freq_total;
        }
    }
    d->loglik_constant = 0;
    for (int32_t e = 0; e < dt.entry_count; ++e) d->loglik_constant += dt.entries[e].loglik_constant;
    if (restricted) ctx->cell_remlfac = 1 - d->rank / d->freq_total;

    // Sizes of the work arrays and the processing mode.
    GroupSizes& s = ctx->sizes;
    s.observations = double(d->obs_used);
    s.largest_subject = double(d->max_subject_rows);
    // The fits without pseudo-data never repeat a row (its frequency
    // multiplies its terms), so one row's room serves them whatever the
    // largest frequency (GroupData keeps it).
    s.largest_freq = 1.0;
    const bool random = ctx->random_count > 0 && ctx->method != kMethodNone;
    s.mode = random ? 0 : -1;
    s.variant = random ? 0 : 9;
    s.p = d->p;
    s.p_packed = d->p * (d->p + 1) / 2;
    s.p1_packed = (d->p + 1) * (d->p + 2) / 2;
    s.subjects = d->subject_count;
    ctx->single_block = 0;
    ctx->rows_loaded = 0;
    ctx->all_response = ctx->x_all = ctx->z_all = nullptr;
    if (random) {
        if (layout_covariance_parameters(ctx, d) != 0) return 1;
        // One subject of blocks whose rows are not held in memory: the
        // engines gather it block by block from the work files.
        if (d->blocks_in_one_subject && d->random != nullptr && d->random->r_by_subsubject &&
            !data_rows_fit(ctx, d))
            one_subject_of_blocks(ctx, d);
        // The smoothers' knot tables, as their knots are chosen.
        bool smoother = false;
        for (int32_t r = 0; r < ctx->random_count; ++r)
            smoother = smoother || ctx->randoms[r].cov_type == kCovRSMOOTH || ctx->randoms[r].cov_type == kCovPSPLINE;
        if (smoother) {
            st.print_result_tables(ctx, 33);
            st.print_result_tables(ctx, 34);
        }
    }
    // The random-effect solutions are kept after the fit whenever an OUTPUT
    // statement may predict with them, so that its predictions with the
    // random effects are made at the fit's solutions.
    ctx->output_solutions = random && ctx->counts != nullptr && ctx->counts->output > 0 ? 1 : 0;
    ctx->mean_response = d->mean_response;
    ctx->events_total = d->events_total;
    ctx->trials_total = d->trials_total;

    st.print_result_tables(ctx, 2);
    if (class_response || ctx->dist == kDistBinary) st.print_result_tables(ctx, 3);
    st.print_result_tables(ctx, 4);
    return 0;
}

}  // namespace

bool distribution_has_scale(int32_t dist) {
    switch (dist) {
        case kDistNormal:
        case kDistGamma:
        case kDistInvGauss:
        case kDistNegBin:
        case kDistT:
        case kDistLognormal:
        case kDistBeta:
            return true;
        default:
            return false;
    }
}

int32_t scaled_distribution(const PelFitContext* ctx) {
    const GroupData* d = ctx->data;
    if (ctx->dist != kDistByObs || d == nullptr) return ctx->dist;
    for (int32_t c = 0; c < kDistCodeCount; ++c)
        if (d->dist.scale_of_code[c] >= 0) return c + 1;
    return 0;
}

bool by_observation_added_scale(const PelFitContext* ctx) {
    const bool pseudo = ctx->method >= kMethodRspl && ctx->method <= kMethodMmpl;
    return ctx->dist == kDistByObs && pseudo && ctx->random_count > 0 && ctx->data != nullptr &&
           ctx->data->dist.scale_count >= 1;
}

bool fit_has_scale(const PelFitContext* ctx) {
    if (ctx->dist == kDistByObs) return ctx->data != nullptr && ctx->data->dist.scale_count > 0;
    return distribution_has_scale(ctx->dist);
}

}  // namespace ovr::peltrax
