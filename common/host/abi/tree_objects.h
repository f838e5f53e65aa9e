// The tree extension dovuzu, its tree objects in both creation forms, the map
// extension qxeaa, and the host's sort job.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char16_t kTreeExtensionName[] = u"dovuzu";
inline constexpr int64_t kTreeExtensionNameLength = 6;
inline constexpr char16_t kMapExtensionName[] = u"qxeaa";
inline constexpr int64_t kMapExtensionNameLength = 5;

// The record handed to the tree extension's create slot (extension slot 9).
struct TreeKeyOps;
struct TreeCreateSpec {
    int32_t key_count;   // key elements (bytes for a byte key)
    int32_t key_offset;  // byte offset of the key in a node
    int32_t flags;       // 0 with ops; else the key type below
    int32_t mode;        // 1; 2 makes the ops form use the locked operations
    const TreeKeyOps* ops;
};
static_assert(sizeof(TreeCreateSpec) == 24);
inline constexpr int32_t kTreeKeyBytes = 1;
inline constexpr int32_t kTreeKeyDouble = 8;
inline constexpr int32_t kTreeKeyInt32 = 9;
inline constexpr int32_t kTreeModeLocked = 2;

// The header every key operation receives.
struct KeyTreeHeader {
    void* root;
    int32_t key_offset;
    int32_t key_count;
    void* lock;  // a lock object (slots 3 acquire, 4 release), or null
};
static_assert(sizeof(KeyTreeHeader) == 24);

// The eight operations of a key type: insert, find, find with neighbours, delete,
// then their locked forms.
using KeyTreeInsertFn = void* (*)(KeyTreeHeader* header, void* node);
using KeyTreeFindFn = void* (*)(KeyTreeHeader* header, const void* const* key);
using KeyTreeNeighboursFn = void* (*)(KeyTreeHeader* header, const void* const* key, void** before,
                                      void** after);
using KeyTreeDeleteFn = void* (*)(KeyTreeHeader* header, const void* const* key);
inline constexpr int kKeyOpsCount = 8;
inline constexpr int kKeyOpsLockedBase = 4;
struct TreeKeyOps {
    void* op[kKeyOpsCount];
};

// A tree of the ops form: slot 2 destroys it; the header sits at word 3, followed by
// the insert, find, neighbours and delete entries (words 6 to 9), each called with
// the header's address first.
inline constexpr int kTreeDestroy = 2;
inline constexpr int kTreeHeaderWord = 3;
inline constexpr int kTreeOpsInsert = 6;
inline constexpr int kTreeOpsFind = 7;
inline constexpr int kTreeOpsNeighbours = 8;
inline constexpr int kTreeOpsDelete = 9;
using TreeDestroyFn = int32_t (*)(void* tree);

// A host-keyed tree: the first 16 bytes of each node belong to the tree; slots 2
// destroy, 6 insert (returns the node already holding the key, else the node),
// 10 first, 12 next, 14 find (by a node-shaped probe).
inline constexpr int kTreeNodeReservedBytes = 16;
inline constexpr int kTreeInsert = 6;
inline constexpr int kTreeFirst = 10;
inline constexpr int kTreeNext = 12;
inline constexpr int kTreeFind = 14;
using TreeInsertFn = void* (*)(void* tree, void* node);
using TreeFirstFn = void* (*)(void* tree);
using TreeNextFn = void* (*)(void* tree, void* node);
using TreeFindFn = void* (*)(void* tree, const void* probe);

// qxeaa: extension slot 9 creates a map (extension, key length); the map's slots
// 6 put (map, key, value), 7 get (-1 when the key is absent), 2 release.
inline constexpr int kMapPut = 6;
inline constexpr int kMapGet = 7;
inline constexpr int kMapRelease = 2;
using MapCreateFn = void* (*)(void* extension, int64_t key_length);
using MapPutFn = int32_t (*)(void* map, const void* key, int32_t value);
using MapGetFn = int32_t (*)(void* map, const void* key);
using MapReleaseFn = int32_t (*)(void* map);
inline constexpr int32_t kMapAbsent = -1;

// ---- The host's record sort (hostSortRun) ------------------------------------------------
// The job block: the module's routines and their handles around the input
// description at byte 32, which the set-up handle receives.
struct HostUtilFile;
struct SortJob {
    void* setup;            // 0: the set-up routine
    void* second;           // 8: an optional second routine
    void* setup_handle;     // 16
    void* second_handle;    // 24
    HostUtilFile* input;    // 32: records to sort, read from their start
    HostUtilFile* output;   // 40: receives the sorted records
    int32_t record_length;  // 48: 8 or 16 bytes
    int32_t key_offset;     // 52: the 8-byte key inside a record
    int32_t key_type;       // 56: 1, a double
    int32_t key_order;      // 60: 1 ascending, special missing values first; 2 descending
    int64_t record_count;   // 64: records in the input; -1 reads to its end
    uint8_t reserved[104];  // 72
    void* routines[8];      // 176
    void* handles[8];       // 240 (240 holds the set-up routine until it has run)
};
static_assert(offsetof(SortJob, input) == 32);
static_assert(offsetof(SortJob, output) == 40);
static_assert(offsetof(SortJob, routines) == 176);
static_assert(offsetof(SortJob, handles) == 240);
static_assert(sizeof(SortJob) == 304);
inline constexpr int32_t kSortKeyDouble = 1;
inline constexpr int32_t kSortAscending = 1;
inline constexpr int32_t kSortDescending = 2;
// The control the set-up handle receives is the job's address plus this.
inline constexpr int kSortJobControlOffset = 32;
using SortSetupFn = int32_t (*)(void* control, void* a, void* b, void* c);
