#include "peltrax/data/subjects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/effects/effect_term.h"
#include "common/effects/statement_nodes.h"
#include "common/host/abi/host_kernel.h"
#include "common/host/abi/service_stubs.h"
#include "peltrax/data/random_effects.h"
#include "common/host/abi/thread_objects.h"
#include "common/host/abi/tree_objects.h"
#include "common/host/abi/utility_file.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/levelize/classify.h"
#include "common/levelize/level_context.h"
#include "peltrax/data/key_tree.h"
#include "peltrax/data/subsubjects.h"
#include "peltrax/data/work_runs.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/driver_slots.h"

namespace ovr::peltrax {

// The pass's subject state (from the group pool; the tree's nodes from a pool
// of their own, destroyed as a whole).
struct SubjectPass {
    int32_t mode;
    int32_t key_length;
    int32_t class_positions[8];
    int32_t value_var;     // input order: the data-set variable
    double* keys;          // input order: the key of each observation (missing: none)
    void* tree;            // tree mode: the tree object
    KeyTreeHeader* header;
    HostPool* pool;
    char* node_block;
    int32_t nodes_left;
    char* entry_block;
    int32_t entries_left;
    char* spare;           // a prepared node the tree did not take
    int32_t node_count;
    // The nodes by their level combination (the first variable varying
    // slowest) when the combinations are few enough: an observation of a
    // subject already seen finds its node without a tree search.
    void** by_levels;
    int64_t level_counts[8];
    // The CLASS variables of a SUBJECT= effect nested in the subjects beyond
    // the subjects' own (none: no sub-subjects), with their level counts;
    // whether each subject's rows are grouped by sub-subject (no R-side
    // statement, whose rows keep their order).
    int32_t sub_count;
    int32_t sub_positions[8];
    int64_t sub_levels[8];
    uint8_t group_blocks;
};

namespace {

constexpr int32_t kNodesPerBlock = 100;
// The largest number of level combinations looked up directly (8 MB of
// pointers); beyond it every observation searches the tree.
constexpr int64_t kMostDirectNodes = int64_t(1) << 20;
// Every used observation has an entry: they come from the pool in large
// blocks, so that the pass makes few pool calls.
constexpr int32_t kEntriesPerBlock = 8192;
constexpr char kSubjectTreeTitle[] = "PTX DOVUZU Subject Tree";

struct ObsEntry {
    int64_t obs;
    int64_t used;
    int64_t sub;  // the combination of its sub-subject levels (-1: unknown)
    ObsEntry* next;
};

// The node: two link words, the key pointer at 16, then the list.
struct SubjectNode {
    uintptr_t left;
    uintptr_t right;
    const int64_t* key;
    int32_t count;
    ObsEntry* last;
    ObsEntry* first;
    int64_t key_values[1];
};
constexpr int32_t kKeyOffset = 16;
static_assert(offsetof(SubjectNode, key) == kKeyOffset);

size_t node_bytes(int32_t k) { return sizeof(SubjectNode) + sizeof(int64_t) * size_t(std::max(k - 1, 0)); }

void* pool_block(PelFitContext* ctx, HostPool* pool, size_t bytes) {
    void* p = pool_allocate(pool, int64_t(bytes), kPoolZeroed);
    if (p == nullptr) exit_procedure(kStepNoMemory, 0, ctx->program);
    return p;
}

SubjectNode* prepared_node(PelFitContext* ctx, SubjectPass* s) {
    if (s->spare != nullptr) return reinterpret_cast<SubjectNode*>(s->spare);
    if (s->nodes_left == 0) {
        s->node_block = static_cast<char*>(pool_block(ctx, s->pool, node_bytes(s->key_length) * kNodesPerBlock));
        s->nodes_left = kNodesPerBlock;
    }
    --s->nodes_left;
    char* n = s->node_block;
    s->node_block += node_bytes(s->key_length);
    s->spare = n;
    return reinterpret_cast<SubjectNode*>(n);
}

ObsEntry* new_entry(PelFitContext* ctx, SubjectPass* s) {
    if (s->entries_left == 0) {
        s->entry_block = static_cast<char*>(pool_block(ctx, s->pool, sizeof(ObsEntry) * kEntriesPerBlock));
        s->entries_left = kEntriesPerBlock;
    }
    --s->entries_left;
    auto* e = reinterpret_cast<ObsEntry*>(s->entry_block);
    s->entry_block += sizeof(ObsEntry);
    return e;
}

// A term's CLASS codes are positions in the CLASS list, which the model's
// CLASS variables follow.
int32_t class_position(const effects::ModelDesc* md, int32_t code) {
    return code >= 0 && size_t(code) < md->class_vars.size() && md->class_vars[size_t(code)].var != nullptr ? code
                                                                                                           : -1;
}

// The subject tree in key order, one line per node: its key (the CLASS
// level indices) and the data-set numbers of its observations.
void list_subject_tree(const SubjectPass* s) {
    for (KeyTreeNode* t = keytree_first(s->header); t != nullptr; t = keytree_next(t)) {
        const auto* node = reinterpret_cast<const SubjectNode*>(t);
        std::string line = "Key = " + std::to_string(node->key_values[0]);
        for (int32_t j = 1; j < s->key_length; ++j) line += " " + std::to_string(node->key_values[j]);
        for (const ObsEntry* e = node->first; e != nullptr; e = e->next) line += " " + std::to_string(e->obs + 1);
        hostLogPrintf("%s%n", line.c_str());
    }
}

// Slot of the excluded-observation file among the fit's work files.
constexpr int kExcludedFileSlot = 4;

// "UTSGD": one record per observation outside the fit whose subject is
// known, in input order: the subject it belongs to (from 0). 0, or 6 when
// the file cannot be created, rewound or written.
int32_t write_excluded_file(PelFitContext* ctx, GroupData* d, const std::vector<int32_t>& subject) {
    if (!open_work_file(ctx, kExcludedFileSlot, "UTSGD", kOtherFileKind)) return 6;
    d->excluded_file = ctx->work_files->files[kExcludedFileSlot];
    d->excluded_records = 0;
    WorkRunWriter f(d->excluded_file);
    for (int64_t i = 0; i < d->obs_read; ++i) {
        if ((d->obs_status[i] & (kObsUsed | kObsSubjectUnknown)) != 0) continue;
        const double item = subject[size_t(i)] >= 0 ? double(subject[size_t(i)]) : effects::missing_value();
        if (!f.put(&item, sizeof(item))) return 6;
        ++d->excluded_records;
    }
    return f.flush() ? 0 : 6;
}

}  // namespace

bool excluded_file_wanted(const PelFitContext* ctx) {
    if (ctx->counts == nullptr) return false;
    if (ctx->counts->output > 0) return true;
    const abi::StatementNode* proc = ctx->counts->first_node;
    return proc != nullptr && proc->options != nullptr && slots::proc::kSlotDesignOut < proc->slot_count &&
           proc->options[slots::proc::kSlotDesignOut].present;
}

bool excluded_observation_subjects(const PelFitContext* ctx, int32_t* subject) {
    const GroupData* d = ctx->data;
    if (d == nullptr || d->excluded_file == nullptr || d->obs_status == nullptr) return false;
    std::vector<double> items(size_t(std::max<int64_t>(d->excluded_records, 0)));
    if (!items.empty() && (hostUtilSeek(d->excluded_file, 0.0) < 0 ||
                           hostUtilRead(d->excluded_file, items.data(), int64_t(8 * items.size())) < 0))
        return false;
    size_t k = 0;
    for (int64_t i = 0; i < d->obs_read && k < items.size(); ++i) {
        if ((d->obs_status[i] & (kObsUsed | kObsSubjectUnknown)) != 0) continue;
        const double v = items[k++];
        if (std::isfinite(v)) subject[i] = int32_t(v);
    }
    return true;
}

namespace {

// The CLASS variables of a SUBJECT= effect made of CLASS variables only
// (none otherwise).
std::vector<int32_t> class_only_vars(const effects::EffectTerm* t) {
    std::vector<int32_t> v;
    if (!t->cont_items.empty() || !t->nestv_items.empty()) return v;
    for (const std::vector<int32_t>* list : {&t->cross_items, &t->nest_items}) v.insert(v.end(), list->begin(), list->end());
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

const effects::EffectTerm* common_subject(PelFitContext* ctx) {
    if (ctx->session == nullptr || ctx->random_count == 0) return nullptr;
    std::vector<const effects::EffectTerm*> terms;
    int32_t ordinal = 0;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        const effects::StatementEffectList* l = ctx->session->effect_list("RANDOM", ordinal++, kRandomSubjectSlot);
        // An R-side statement without SUBJECT= takes the subjects of the
        // others; with one, its subjects are theirs too.
        if (ctx->randoms[r].residual && (l == nullptr || l->effects.effects.empty())) continue;
        if (l == nullptr || l->effects.effects.size() != 1) return nullptr;
        terms.push_back(l->effects.effects.front());
    }
    if (terms.empty()) return nullptr;
    bool same = true;
    for (const effects::EffectTerm* t : terms) same = same && effects::compare_effect_terms(*terms.front(), *t) == 0;
    if (same) return terms.front();
    // SUBJECT= effects of CLASS variables nested in one of them (block and
    // plot(block)): the subjects are that one's levels, the others'
    // levels nest inside each subject. G-side statements only: an R-side
    // statement's blocks are the subjects.
    for (const effects::EffectTerm* outer : terms) {
        const std::vector<int32_t> o = class_only_vars(outer);
        if (o.empty()) continue;
        bool nests = true;
        for (const effects::EffectTerm* t : terms) {
            if (effects::compare_effect_terms(*outer, *t) == 0) continue;
            const std::vector<int32_t> v = class_only_vars(t);
            nests = nests && v.size() > o.size() && std::includes(v.begin(), v.end(), o.begin(), o.end());
        }
        if (nests) return outer;
    }
    return nullptr;
}

const effects::EffectTerm* block_subject(PelFitContext* ctx) {
    if (ctx->session == nullptr || ctx->random_count == 0 || common_subject(ctx) != nullptr) return nullptr;
    const effects::EffectTerm* block = nullptr;
    bool g_side = false;
    int32_t ordinal = 0;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        const effects::StatementEffectList* l = ctx->session->effect_list("RANDOM", ordinal++, kRandomSubjectSlot);
        if (!ctx->randoms[r].residual) {
            g_side = true;
            continue;
        }
        if (l == nullptr || l->effects.effects.empty()) continue;
        if (l->effects.effects.size() != 1) return nullptr;
        const effects::EffectTerm* t = l->effects.effects.front();
        if (block != nullptr && effects::compare_effect_terms(*block, *t) != 0) return nullptr;
        block = t;
    }
    if (!g_side || block == nullptr || class_only_vars(block).empty() ||
        block->cross_items.size() + block->nest_items.size() > 8)
        return nullptr;
    return block;
}

bool count_value_change(int32_t i, double x, int32_t level, int32_t* counts, double* previous, double tolerance) {
    double* prev = previous + 2 * int64_t(i);
    if (double(level) == prev[1] && !(std::fabs(prev[0] - x) > tolerance)) return false;
    ++counts[i];
    prev[0] = x;
    prev[1] = double(level);
    return true;
}

int32_t effect_level_position(const effects::EffectEntry& effect, const int32_t* levels) {
    if (effect.class_count() == 0) return 0;
    if (effect.level_table.empty()) return -1;
    return levelize::find_combination_row(effect, levels);
}

namespace {

// The SUBJECT= effect nested in the subjects (plot(block) beside block)
// whose levels are the sub-subjects: the R-side statements' when they name
// one, else the one the G-side statements name. Its CLASS variables that
// the subjects' effect does not hold give each observation's sub-subject.
// G-side statements with other nested effects (row(block)) find their
// levels in the records themselves. Nothing when the R-side statements name
// different nested effects, or, without them, the G-side ones do.
void nested_subject_key(PelFitContext* ctx, SubjectPass* s, const effects::EffectTerm* outer, GroupData* d) {
    const effects::EffectTerm* g_nested = nullptr;
    const effects::EffectTerm* r_nested = nullptr;
    bool g_differ = false, r_differ = false;
    std::vector<const effects::EffectTerm*> r_side;  // the R-side statements' SUBJECT= (null: none)
    int32_t ordinal = 0;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        const effects::StatementEffectList* l = ctx->session->effect_list("RANDOM", ordinal++, kRandomSubjectSlot);
        const bool one = l != nullptr && l->effects.effects.size() == 1;
        const bool residual = ctx->randoms[r].residual;
        if (residual) r_side.push_back(one ? l->effects.effects.front() : nullptr);
        if (!one) continue;
        const effects::EffectTerm* e = l->effects.effects.front();
        if (effects::compare_effect_terms(*outer, *e) == 0) continue;
        const effects::EffectTerm*& nested = residual ? r_nested : g_nested;
        bool& differ = residual ? r_differ : g_differ;
        if (nested != nullptr && effects::compare_effect_terms(*nested, *e) != 0) differ = true;
        nested = e;
    }
    if (r_differ || (r_nested == nullptr && g_differ)) return;
    const effects::EffectTerm* nested = r_nested != nullptr ? r_nested : g_nested;
    if (nested == nullptr || !nested->cont_items.empty() || !nested->nestv_items.empty()) return;
    // An R-side statement whose blocks are the subjects keeps its rows in
    // their order; one whose blocks are the sub-subjects takes them block by
    // block, each block's rows in their order.
    bool grouped = true;
    for (const effects::EffectTerm* t : r_side)
        grouped = grouped && t != nullptr && effects::compare_effect_terms(*nested, *t) == 0;
    const std::vector<int32_t> own = class_only_vars(outer);
    const effects::ModelDesc* md = ctx->model;
    int32_t k = 0;
    double combinations = 1;
    for (const std::vector<int32_t>* list : {&nested->cross_items, &nested->nest_items})
        for (int32_t code : *list) {
            if (std::find(own.begin(), own.end(), code) != own.end()) continue;
            const int32_t pos = class_position(md, code);
            if (pos < 0 || k == 8) return;
            s->sub_positions[k] = pos;
            s->sub_levels[k] = std::max(md->class_vars[size_t(pos)].level_count, 0);
            combinations *= double(s->sub_levels[k]);
            ++k;
        }
    if (k == 0 || !(combinations >= 1 && combinations <= 2147483647.0)) return;
    s->sub_count = k;
    s->group_blocks = grouped ? 1 : 0;
    d->subsubject_effect = nested;
}

// The subject tree keyed by the levels of the CLASS variables of `t`, with
// the direct lookup of the nodes by their level combination when it fits.
// False when a variable of `t` is not among the fit's CLASS variables.
bool begin_subject_tree(PelFitContext* ctx, SubjectPass* s, const effects::EffectTerm* t, int32_t mode) {
    const effects::ModelDesc* md = ctx->model;
    int32_t k = 0;
    for (const std::vector<int32_t>* list : {&t->cross_items, &t->nest_items})
        for (int32_t code : *list) {
            const int32_t pos = class_position(md, code);
            if (pos < 0) return false;
            s->class_positions[k++] = pos;
        }
    s->key_length = k;
    HostKernel* kernel = g_host.kernel;
    if (ctx->tree_extension == nullptr)
        ctx->tree_extension = reinterpret_cast<KernelExtensionLoadFn>(kernel->slot[kKernelExtensionLoad])(
            kernel, kTreeExtensionName, kTreeExtensionNameLength, 0);
    if (ctx->tree_extension == nullptr) {
        hostLogInternalError("Unable to load DOVUZU.");
        exit_procedure(kStepError, 0, ctx->program);
    }
    TreeCreateSpec create{k, kKeyOffset, 0, 1, &tree_ops_int64};
    s->tree = slot_entry<ExtensionCreateFn>(ctx->tree_extension, kExtensionCreate)(ctx->tree_extension, &create, 0,
                                                                                   kSubjectTreeTitle);
    if (s->tree == nullptr) {
        hostLogInternalError("Unable to create DOVUZU tree.");
        exit_procedure(kStepError, 0, ctx->program);
    }
    s->header = reinterpret_cast<KeyTreeHeader*>(static_cast<void**>(s->tree) + kTreeHeaderWord);
    if (hostPoolNew(&s->pool, 0, 1024, 0x5006, current_task_handle()) != 0 || s->pool == nullptr) {
        s->pool = nullptr;
        exit_procedure(kStepNoMemory, 0, ctx->program);
    }
    s->mode = mode;
    double combinations = 1;
    for (int32_t j = 0; j < k; ++j) {
        s->level_counts[j] = std::max(md->class_vars[size_t(s->class_positions[j])].level_count, 0);
        combinations *= double(s->level_counts[j]);
    }
    if (combinations >= 1 && combinations <= double(kMostDirectNodes))
        s->by_levels = static_cast<void**>(pool_block(ctx, s->pool, sizeof(void*) * size_t(combinations)));
    return true;
}

}  // namespace

void subjects_begin(PelFitContext* ctx, GroupData* d) {
    auto* s = static_cast<SubjectPass*>(pool_block(ctx, ctx->group_pool, sizeof(SubjectPass)));
    d->subjects = s;
    s->mode = kSubjectsNone;
    d->blocks_in_one_subject = 0;
    d->block_effect = nullptr;
    d->subsubject_effect = nullptr;
    const effects::EffectTerm* t = common_subject(ctx);
    if (t == nullptr) {
        // One subject whose blocks are the levels of the R-side SUBJECT=
        // effect: its observations are gathered block by block.
        const effects::EffectTerm* b = block_subject(ctx);
        if (b != nullptr && begin_subject_tree(ctx, s, b, kSubjectsBlocks)) d->block_effect = b;
        return;
    }
    if (t->cont_items.empty() && t->nestv_items.empty() && !t->cross_items.empty() &&
        t->cross_items.size() + t->nest_items.size() <= 8) {
        // CLASS variables only: a subject per combination of their levels.
        if (!begin_subject_tree(ctx, s, t, kSubjectsTree)) return;
        nested_subject_key(ctx, s, t, d);
        return;
    }
    int32_t var = 0;
    if (t->cross_items.empty() && t->nest_items.empty() && t->cont_items.size() == 1 &&
        hostFindVariable(ctx->input, t->name.c_str(), int32_t(t->name.size()), &var, 0) == 0 && var >= 1) {
        // One numeric variable outside CLASS: subjects change with its value.
        s->mode = kSubjectsInputOrder;
        s->value_var = var;
        s->key_length = 1;
        s->keys = static_cast<double*>(
            pool_block(ctx, ctx->group_pool, sizeof(double) * size_t(check_alloc_size(ctx, double(d->obs_read)))));
    }
}

bool subject_observation(PelFitContext* ctx, GroupData* d, int64_t i, int64_t used) {
    SubjectPass* s = d->subjects;
    if (s == nullptr || s->mode == kSubjectsNone) return true;
    if (s->mode == kSubjectsInputOrder) {
        double x = effects::missing_value();
        if (hostGetNumValue(ctx->input, s->value_var, 0, &x) != 0) x = effects::missing_value();
        s->keys[i] = x;
        if (!std::isfinite(x)) return false;
        d->obs_status[i] |= kObsSubjectCounted;
        return true;
    }
    const levelize::LevelContext* lc = ctx->levels;
    int64_t combination = 0;
    for (int32_t j = 0; j < s->key_length; ++j) {
        const int32_t level = lc->classIndex[size_t(s->class_positions[j])];
        if (level < 0) return false;
        if (level >= s->level_counts[j]) combination = -1;
        if (combination >= 0) combination = combination * s->level_counts[j] + level;
    }
    SubjectNode* got = s->by_levels != nullptr && combination >= 0
                           ? static_cast<SubjectNode*>(s->by_levels[combination])
                           : nullptr;
    if (got == nullptr) {
        SubjectNode* n = prepared_node(ctx, s);
        for (int32_t j = 0; j < s->key_length; ++j) n->key_values[j] = lc->classIndex[size_t(s->class_positions[j])];
        n->key = n->key_values;
        got = static_cast<SubjectNode*>(keytree_insert<int64_t>(s->header, n));
        if (got == n) {
            s->spare = nullptr;
            ++s->node_count;
        }
        if (s->by_levels != nullptr && combination >= 0) s->by_levels[combination] = got;
    }
    ObsEntry* e = new_entry(ctx, s);
    e->obs = i;
    e->used = used;
    e->sub = 0;
    for (int32_t j = 0; j < s->sub_count; ++j) {
        const int32_t level = lc->classIndex[size_t(s->sub_positions[j])];
        if (level < 0 || level >= s->sub_levels[j]) {
            e->sub = -1;
            break;
        }
        e->sub = e->sub * s->sub_levels[j] + level;
    }
    e->next = nullptr;
    if (got->last != nullptr) got->last->next = e;
    else got->first = e;
    got->last = e;
    ++got->count;
    return true;
}

namespace {

// The sub-subject blocks of the subjects (`blocks`: per subject, per block
// its used rows and its rows with only the response missing) and the
// sub-subject tree of the (subject, level) keys in key order, whose index
// vectors are the subject and the block's position in it. The keys go to
// the tree from memory, or through the work file "UTSST" when the host has
// less than ten times their size free; the file is deleted once read. 0, 1
// when the tree cannot be built, 6 when the file fails.
// The block arrays of the subjects from `blocks` (per subject, per block its
// used rows and its rows with only the response missing).
void block_arrays(PelFitContext* ctx, GroupData* d, bool grouped, const std::vector<std::vector<int32_t>>& blocks) {
    const int32_t S = d->subject_count;
    int32_t most = 0;
    for (const std::vector<int32_t>& b : blocks) most = std::max(most, int32_t(b.size() / 2));
    d->block_count = most;
    d->blocks_grouped = grouped ? 1 : 0;
    d->level_counts = static_cast<int32_t**>(pool_block(ctx, ctx->group_pool, sizeof(int32_t*) * size_t(S)));
    d->level_totals = static_cast<int32_t**>(pool_block(ctx, ctx->group_pool, sizeof(int32_t*) * size_t(S)));
    d->blocks_present = static_cast<int32_t*>(pool_block(ctx, ctx->group_pool, sizeof(int32_t) * size_t(S)));
    d->max_block_rows = 0;
    for (int32_t j = 0; j < S; ++j) {
        const size_t n = size_t(check_alloc_size(ctx, 2.0 * std::max(most, 1)));
        auto* counts = static_cast<int32_t*>(pool_block(ctx, ctx->group_pool, sizeof(int32_t) * n));
        d->level_counts[j] = counts;
        d->level_totals[j] = counts + std::max(most, 1);
        if (size_t(j) >= blocks.size()) continue;
        for (size_t b = 0; b < blocks[size_t(j)].size() / 2; ++b) {
            d->level_counts[j][b] = blocks[size_t(j)][2 * b];
            d->level_totals[j][b] = blocks[size_t(j)][2 * b + 1];
            d->blocks_present[j] += d->level_counts[j][b] > 0;
            d->max_block_rows = std::max<int64_t>(d->max_block_rows, d->level_counts[j][b]);
        }
    }
}

int32_t subsubject_blocks(PelFitContext* ctx, GroupData* d, bool grouped,
                          const std::vector<std::vector<int32_t>>& blocks,
                          const std::vector<std::array<int32_t, 2>>& pairs) {
    block_arrays(ctx, d, grouped, blocks);
    // The index vector of each key: at the first key element that differs
    // from the previous key's, the counter of that depth grows, and a new
    // subject starts its blocks from 0.
    constexpr int32_t k = 2;
    const size_t nodes = pairs.size();
    std::vector<int32_t> table(2 * k * nodes);
    int32_t current[k] = {-1, -1}, previous[k] = {-1, -1};
    for (size_t n = 0; n < nodes; ++n) {
        const int32_t* key = pairs[n].data();
        const int32_t depth = key[0] != previous[0] ? 0 : 1;
        ++current[depth];
        if (depth == 0) current[1] = 0;
        std::copy(key, key + k, table.begin() + int64_t(2 * k * n));
        std::copy(current, current + k, table.begin() + int64_t(2 * k * n + k));
        std::copy(key, key + k, previous);
    }
    SubsubjectTable source{int32_t(nodes), k, nullptr, nullptr, 0, nullptr};
    std::vector<int32_t> keys(k * nodes), index(k * nodes);
    int32_t kilobytes = 0;
    const bool in_memory =
        hostAvailableMemory(&kilobytes, 0) != 0 || !(double(kilobytes) < 0.009765625 * 8.0 * double(nodes) * k);
    if (in_memory) {
        for (size_t n = 0; n < nodes; ++n) {
            std::copy_n(table.begin() + int64_t(2 * k * n), k, keys.begin() + int64_t(k * n));
            std::copy_n(table.begin() + int64_t(2 * k * n + k), k, index.begin() + int64_t(k * n));
        }
        source.key_values = keys.data();
        source.counters = index.data();
    } else {
        source.in_file = 1;
        source.file = create_work_file("UTSST", kOtherFileKind);
        if (source.file == nullptr) return 6;
        if (hostUtilSeek(source.file, 0.0) < 0 ||
            hostUtilWrite(source.file, table.data(), int64_t(sizeof(int32_t) * table.size())) < 0) {
            hostUtilClose(source.file, kUtilCloseDelete);
            return 6;
        }
    }
    d->subsubjects = static_cast<SubsubjectTree*>(pool_block(ctx, ctx->group_pool, sizeof(SubsubjectTree)));
    const int32_t built = build_subsubject_tree(ctx, d->subsubjects, k, &source, nullptr, 0, 0);
    if (source.in_file) hostUtilClose(source.file, kUtilCloseDelete);
    return built != 0 ? 1 : 0;
}

}  // namespace

void release_subsubjects(GroupData* d) {
    if (d == nullptr || d->subsubjects == nullptr) return;
    release_subsubject_tree(d->subsubjects);
    d->subsubjects = nullptr;
}

int32_t subjects_finish(PelFitContext* ctx, GroupData* d) {
    SubjectPass* s = d->subjects;
    WorkRunWriter f(d->index_file);
    const int32_t mode = s != nullptr ? s->mode : int32_t(kSubjectsNone);
    const bool keyed = mode == kSubjectsTree && s->sub_count > 0;
    const bool grouped = keyed && s->group_blocks;
    // One subject of blocks: the tree's nodes are the blocks, in key order;
    // an index record's key is its block.
    const bool one_of_blocks = mode == kSubjectsBlocks;
    const int32_t k = mode == kSubjectsNone ? 0 : keyed ? 2 : 1;
    d->key_effects = k;
    d->index_record_ints = 3 + k;
    int32_t rec[5] = {0, 0, 0, 0, 0};
    // Writes an index record of `ints` values, noting the largest position.
    int64_t most_positions = 0;
    auto put = [&](size_t ints) {
        most_positions = std::max<int64_t>(most_positions, int64_t(rec[1]) + 1);
        return f.put(rec, ints * sizeof(int32_t));
    };
    std::vector<int64_t> rows;
    // With sub-subjects: per subject the used rows and the rows with only the
    // response missing of each block, and every (subject, level) key in order.
    std::vector<std::vector<int32_t>> blocks;
    std::vector<std::array<int32_t, 2>> pairs;
    auto used_of = [&](int64_t i) { return (d->obs_status[i] & kObsUsed) != 0; };
    auto missing_response_only = [&](int64_t i) {
        return (d->obs_status[i] & ~kObsSubjectCounted) == kObsResponseMiss;
    };
    // The subject of every observation outside the fit whose subject is
    // known: the excluded-observation file carries them to the output steps.
    const bool excluded_wanted = excluded_file_wanted(ctx);
    std::vector<int32_t> excluded_subject;
    if (excluded_wanted) excluded_subject.assign(size_t(std::max<int64_t>(d->obs_read, 0)), -1);
    auto note_excluded = [&](int64_t i, int64_t subject) {
        if (excluded_wanted && !used_of(i) && (d->obs_status[i] & kObsSubjectUnknown) == 0)
            excluded_subject[size_t(i)] = int32_t(subject);
    };
    if (mode == kSubjectsNone) {
        int64_t used = 0, position = 0;
        for (int64_t i = 0; i < d->obs_read; ++i) {
            note_excluded(i, 0);
            if (used_of(i)) {
                rec[0] = int32_t(used++);
                rec[1] = int32_t(position++);
                rec[2] = int32_t(i + 1);
                if (!put(3)) return 6;
            } else if (missing_response_only(i)) {
                ++position;
            }
        }
        rows.push_back(used);
    } else if (mode == kSubjectsInputOrder) {
        // Only observations with a subject value show a change.
        double previous[2] = {kNoPreviousValue, -1.0};
        int32_t values = 0;
        int64_t used = 0, position = 0, subject = -1;
        for (int64_t i = 0; i < d->obs_read; ++i) {
            const bool counted = (d->obs_status[i] & kObsSubjectCounted) != 0;
            if (counted && count_value_change(0, s->keys[i], 0, &values, previous, ctx->singular)) {
                ++subject;
                rows.push_back(0);
                position = 0;
            }
            if (subject < 0) continue;
            if (counted) note_excluded(i, subject);
            if (used_of(i)) {
                rec[0] = int32_t(used++);
                rec[1] = int32_t(position++);
                rec[2] = int32_t(i + 1);
                rec[3] = int32_t(subject);
                if (!put(4)) return 6;
                ++rows[size_t(subject)];
            } else if (missing_response_only(i)) {
                ++position;
            }
        }
    } else {
        if (ctx->debug_level == 3) list_subject_tree(s);
        std::vector<const ObsEntry*> entries;
        std::vector<int64_t> levels;
        int32_t subject = 0;
        if (one_of_blocks) {
            blocks.emplace_back();
            rows.push_back(0);
        }
        int64_t used_so_far = 0;
        for (KeyTreeNode* t = keytree_first(s->header); t != nullptr; t = keytree_next(t), ++subject) {
            if (one_of_blocks) {
                // A block of the one subject: its rows in input order, the
                // position restarting at each block.
                auto* node = reinterpret_cast<SubjectNode*>(t);
                const int32_t block = int32_t(blocks[0].size() / 2);
                int32_t used = 0, total = 0;
                int64_t position = 0;
                for (const ObsEntry* e = node->first; e != nullptr; e = e->next) {
                    note_excluded(e->obs, 0);
                    if (used_of(e->obs)) {
                        rec[0] = int32_t(e->used);
                        rec[1] = int32_t(position++);
                        rec[2] = int32_t(e->obs + 1);
                        rec[3] = block;
                        if (!put(4)) return 6;
                        ++used;
                        ++total;
                    } else if (missing_response_only(e->obs)) {
                        ++position;
                        ++total;
                    }
                }
                // A block without used rows takes no place.
                if (used > 0) {
                    blocks[0].push_back(used);
                    blocks[0].push_back(total);
                    used_so_far += used;
                }
                continue;
            }
            auto* node = reinterpret_cast<SubjectNode*>(t);
            entries.clear();
            for (const ObsEntry* e = node->first; e != nullptr; e = e->next) entries.push_back(e);
            // Sub-subjects: the subject's rows block by block, the blocks
            // in the order of their levels.
            if (grouped)
                std::stable_sort(entries.begin(), entries.end(),
                                 [](const ObsEntry* a, const ObsEntry* b) { return a->sub < b->sub; });
            levels.clear();
            if (keyed) {
                for (const ObsEntry* e : entries)
                    if (used_of(e->obs)) levels.push_back(e->sub);
                std::sort(levels.begin(), levels.end());
                levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
                blocks.emplace_back(levels.size() * 2, 0);
            }
            auto block_of = [&](const ObsEntry* e) {
                const auto at = std::lower_bound(levels.begin(), levels.end(), e->sub);
                return at != levels.end() && *at == e->sub ? at - levels.begin() : -1;
            };
            int64_t count = 0, position = 0;
            for (const ObsEntry* e : entries) {
                note_excluded(e->obs, subject);
                if (used_of(e->obs)) {
                    rec[0] = int32_t(e->used);
                    rec[1] = int32_t(position++);
                    rec[2] = int32_t(e->obs + 1);
                    rec[3] = subject;
                    rec[4] = int32_t(e->sub);
                    if (!put(size_t(3 + k))) return 6;
                    ++count;
                    if (keyed) {
                        const auto b = size_t(block_of(e));
                        ++blocks.back()[2 * b];
                        ++blocks.back()[2 * b + 1];
                    }
                } else if (missing_response_only(e->obs)) {
                    ++position;
                    if (keyed && block_of(e) >= 0) ++blocks.back()[2 * size_t(block_of(e)) + 1];
                }
            }
            for (int64_t level : levels) pairs.push_back({subject, int32_t(level)});
            rows.push_back(count);
        }
        if (one_of_blocks) rows[0] = used_so_far;
    }
    if (!f.flush()) return 6;
    if (excluded_wanted && write_excluded_file(ctx, d, excluded_subject) != 0) return 6;
    const int64_t subjects = std::max<int64_t>(int64_t(rows.size()), 1);
    rows.resize(size_t(subjects), 0);
    d->subject_count = int32_t(subjects);
    d->subject_rows = static_cast<int64_t*>(
        pool_block(ctx, ctx->group_pool, sizeof(int64_t) * size_t(check_alloc_size(ctx, 2.0 * double(subjects)))));
    int64_t first = 0;
    d->subjects_with_rows = 0;
    d->max_subject_rows = 0;
    for (int64_t j = 0; j < subjects; ++j) {
        d->subject_rows[j] = rows[size_t(j)];
        d->subject_rows[subjects + j] = first;
        first += rows[size_t(j)];
        d->subjects_with_rows += rows[size_t(j)] > 0;
        d->max_subject_rows = std::max(d->max_subject_rows, rows[size_t(j)]);
    }
    d->max_subject_weight = double(d->max_subject_rows);
    d->max_subject_positions = most_positions;
    d->subject_mode = one_of_blocks ? int32_t(kSubjectsNone) : mode;
    subjects_release(d);
    if (one_of_blocks) {
        d->blocks_in_one_subject = 1;
        block_arrays(ctx, d, true, blocks);
        return 0;
    }
    return keyed ? subsubject_blocks(ctx, d, grouped, blocks, pairs) : 0;
}

void subjects_release(GroupData* d) {
    SubjectPass* s = d->subjects;
    if (s == nullptr) return;
    if (s->tree != nullptr) {
        if (void* lock = s->header->lock) slot_entry<LockAcquireFn>(lock, kLockAcquire)(lock, 1, 1);
        s->header->root = nullptr;
        if (void* lock = s->header->lock) slot_entry<LockReleaseFn>(lock, kLockRelease)(lock);
        slot_entry<TreeDestroyFn>(s->tree, kTreeDestroy)(s->tree);
        s->tree = nullptr;
        s->header = nullptr;
    }
    if (HostPool* p = s->pool) {
        s->pool = nullptr;
        hostPoolDestroy(p);
    }
}

}  // namespace ovr::peltrax
