/*
 * Maps each distinct sub-subject key of a BY group to an index vector, then answers lookups by
 * key. The build creates the tree and its node pool and inserts the pairs one at a time, taking
 * them ready-made from a source table or forming the vectors with the change rule while reading
 * the index file. Lookups need a built tree and yield -1 otherwise; the release returns the holder
 * to a state that can be built again. The two block functions at the end work apart from the tree,
 * turning a subject's layout into block counts and observation counts.
 */
#include "peltrax/data/subsubjects.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "common/host/abi/host_kernel.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/abi/thread_objects.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "peltrax/data/key_tree.h"
#include "peltrax/records/fit_context.h"

namespace ovr::peltrax {
namespace {

constexpr char kSubsubjectTreeTitle[] = "PTX DOVUZU Sub-Subject Tree";
constexpr int32_t kKeyOffset = 16;

// The node: the tree's two link words, the key pointer at 16, the index
// pointer, then the key and the index vector.
struct SubsubjectNode {
    uintptr_t left;
    uintptr_t right;
    const int32_t* key;
    int32_t* index;
    // Declared with two elements but allocated for 2k by node_bytes. With 8-byte pointers the
    // values start at byte 32, so k = 3 takes 32 + 24 = 56 bytes.
    int32_t values[2];
};
static_assert(offsetof(SubsubjectNode, key) == kKeyOffset);

size_t node_bytes(int32_t k) { return offsetof(SubsubjectNode, values) + sizeof(int32_t) * 2 * size_t(k); }

}  // namespace

// With k = 2 the keys (1,1), (1,2), (2,1), (2,2) give (0,0), (0,1), (1,0), (1,1). On the first
// record `previous` is written but not read, so the caller need not set it.
void advance_subsubject_index(const int32_t* key, int32_t* previous, int32_t* index, int32_t k, bool first) {
    if (first) {
        for (int32_t j = 0; j < k; ++j) index[j] = 0;
    } else {
        for (int32_t j = 0; j < k; ++j) {
            if (key[j] == previous[j]) continue;
            // Only a change in element 0 resets the others. A change in a later element leaves
            // those after it as they are, and the comparison goes on, so one record can raise
            // several elements.
            ++index[j];
            if (j == 0) {
                for (int32_t m = 1; m < k; ++m) index[m] = 0;
                break;
            }
        }
    }
    for (int32_t j = 0; j < k; ++j) previous[j] = key[j];
}

// The node is filled before the tree is searched, because the search compares through its key
// pointer. It stays in `spare` until an insertion takes it, so a run of duplicate keys costs one
// allocation at most.
bool subsubject_insert(SubsubjectTree* t, const int32_t* key, const int32_t* index) {
    const int32_t k = t->key_length;
    if (t->spare == nullptr) {
        t->spare = t->pool->allocate(t->pool, int64_t(node_bytes(k)), kPoolZeroed);
        if (t->spare == nullptr) return false;
    }
    auto* n = static_cast<SubsubjectNode*>(t->spare);
    std::memcpy(n->values, key, sizeof(int32_t) * size_t(k));
    std::memcpy(n->values + k, index, sizeof(int32_t) * size_t(k));
    n->key = n->values;
    n->index = n->values + k;
    // A key already present keeps its first index vector; the node serves
    // the next pair.
    if (keytree_insert<int32_t>(t->header, n) == n) {
        // The node is now linked into the tree and must not be overwritten, so the next call
        // allocates another.
        t->spare = nullptr;
        ++t->node_count;
    }
    return true;
}

void subsubject_index(const SubsubjectTree* t, const int32_t* key, int32_t* index) {
    const int32_t k = t->key_length;
    // The find takes the address of a key pointer, the same indirection as the key field of a
    // node.
    const void* probe = key;
    const auto* n = t->header != nullptr && !t->failed
                        ? static_cast<const SubsubjectNode*>(keytree_find<int32_t>(t->header, &probe))
                        : nullptr;
    for (int32_t j = 0; j < k; ++j) index[j] = n != nullptr ? n->index[j] : -1;
}

int32_t build_subsubject_tree(PelFitContext* ctx, SubsubjectTree* t, int32_t k, const SubsubjectTable* source,
                              HostUtilFile* index_file, int64_t records, int32_t record_ints) {
    t->key_length = k;
    // A holder that already has a tree is left as it is; a new group needs a release first.
    if (t->tree != nullptr) return 0;
    auto fail = [&](const char* line) {
        hostLogPrintf("%s%n", line);
        t->failed = 1;
        return 1;
    };
    if (k < 1 || k > 64) return fail("Unable to load DOVUZU for sub-subject processing.");
    // The loaded extension is kept in the fit context, so later groups reuse it.
    if (ctx->tree_extension == nullptr && g_host.kernel != nullptr) {
        HostKernel* kernel = g_host.kernel;
        ctx->tree_extension = reinterpret_cast<KernelExtensionLoadFn>(kernel->slot[kKernelExtensionLoad])(
            kernel, kTreeExtensionName, kTreeExtensionNameLength, 0);
    }
    if (ctx->tree_extension == nullptr) return fail("Unable to load DOVUZU for sub-subject processing.");
    TreeCreateSpec create{k, kKeyOffset, 0, 1, &tree_ops_int32};
    t->tree = slot_entry<ExtensionCreateFn>(ctx->tree_extension, kExtensionCreate)(ctx->tree_extension, &create, 0,
                                                                                   kSubsubjectTreeTitle);
    if (t->tree == nullptr) return fail("Unable to create DOVUZU tree for Sub-subject processing.");
    // The header lies inside the tree object and is valid only as long as the tree is.
    t->header = reinterpret_cast<KeyTreeHeader*>(static_cast<void**>(t->tree) + kTreeHeaderWord);
    if (hostPoolNew(&t->pool, 0, 1024, 0x5006, current_task_handle()) != 0 || t->pool == nullptr) {
        // Cleared so that the release destroys the tree alone.
        t->pool = nullptr;
        release_subsubject_tree(t);
        return fail("Unable to create DOVUZU tree for Sub-subject processing.");
    }
    t->failed = 0;
    std::vector<int32_t> pair(2 * size_t(k));
    if (source != nullptr) {
        if (source->in_file && (source->file == nullptr || hostUtilSeek(source->file, 0.0) != 0)) return 1;
        for (int32_t i = 0; i < source->node_count; ++i) {
            // The 64-bit product keeps the offset from overflowing when there are many pairs.
            const int32_t* key = source->key_values + int64_t(i) * k;
            const int32_t* index = source->counters + int64_t(i) * k;
            if (source->in_file) {
                if (hostUtilRead(source->file, pair.data(), int64_t(sizeof(int32_t)) * 2 * k) != 0) return 1;
                key = pair.data();
                index = pair.data() + k;
            }
            if (!subsubject_insert(t, key, index)) return 1;
        }
        return 0;
    }
    // From the subject index file in file order, the index vectors by the
    // change rule over the whole file.
    if (record_ints < k || index_file == nullptr || hostUtilSeek(index_file, 0.0) != 0) return 1;
    std::vector<int32_t> record(static_cast<size_t>(record_ints)), previous(static_cast<size_t>(k)), index(static_cast<size_t>(k));
    for (int64_t r = 0; r < records; ++r) {
        if (hostUtilRead(index_file, record.data(), int64_t(sizeof(int32_t)) * record_ints) != 0) return 1;
        // The key ends the record: with record_ints = 5 and k = 2 it starts at element 3. The
        // check above that record_ints is at least k keeps this offset from going negative.
        const int32_t* key = record.data() + (record_ints - k);
        // Only record 0 starts a run, so the counting carries on across subjects. For k = 1 the
        // keys 5, 7, 5 form 0, 1, 2, but the last pair is dropped and 5 keeps 0.
        advance_subsubject_index(key, previous.data(), index.data(), k, r == 0);
        if (!subsubject_insert(t, key, index.data())) return 1;
    }
    return 0;
}

void release_subsubject_tree(SubsubjectTree* t) {
    if (t->tree != nullptr) {
        if (void* lock = t->header->lock) slot_entry<LockAcquireFn>(lock, kLockAcquire)(lock, 1, 1);
        // The nodes are pool memory, so the tree is emptied by dropping its root, under the
        // header's lock when it has one, before the tree and then the pool are destroyed.
        t->header->root = nullptr;
        if (void* lock = t->header->lock) slot_entry<LockReleaseFn>(lock, kLockRelease)(lock);
        slot_entry<TreeDestroyFn>(t->tree, kTreeDestroy)(t->tree);
    }
    if (HostPool* p = t->pool) hostPoolDestroy(p);
    // The null tree lets the next build run, and the null pool makes a second release do nothing.
    t->tree = nullptr;
    t->header = nullptr;
    t->pool = nullptr;
    t->spare = nullptr;
    t->node_count = 0;
}

int32_t subject_block_list(const SubjectBlockLayout* layout, int32_t subject, const int32_t** counts,
                           const double** freqs) {
    *counts = nullptr;
    *freqs = nullptr;
    if (layout->block_mode_kind == 2) {
        // Without row counts the subject number is not looked at: any subject gets the whole
        // group's count.
        if (layout->subject_rows == nullptr) return int32_t(layout->obs_count);
        return subject >= 0 && subject < layout->subject_count ? int32_t(layout->subject_rows[subject]) : 0;
    }
    if (subject >= 0 && subject < layout->subject_count) {
        // The counts are moved past the leading entries so that block 0 is element 0; the
        // frequency sums are used without an offset.
        if (layout->level_counts != nullptr && layout->level_counts[subject] != nullptr)
            *counts = layout->level_counts[subject] + layout->subsubject_offset;
        if (layout->level_freq != nullptr) *freqs = layout->level_freq[subject];
    }
    // A subject out of range still gets the common block count, with both arrays null.
    return layout->block_count;
}

int64_t block_observation_count(const int32_t* counts, const double* freqs, int32_t block, double frequency) {
    // The frequency sums matter only when row counts exist; a sum of 2.7 gives 2.
    if (counts != nullptr) return freqs != nullptr ? int64_t(freqs[block]) : int64_t(counts[block]);
    // Zero counts as given and yields 0, while -1 yields 1.
    return frequency >= 0.0 ? int64_t(frequency) : 1;
}

}  // namespace ovr::peltrax
