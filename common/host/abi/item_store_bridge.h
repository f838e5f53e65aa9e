// The item-store bridge ovrlmrbr as both procedures reach it: a shared library
// in the module directory, loaded by name (hostLoadModule "ovrlmrbr"); its
// interface entry is called once with (bridge record, &scratch) and fills the
// operation table, the model record and the procedure block of the record.
//
// One record layout for both procedures: the procedure allocates the 480-byte
// ItemStoreBridge zero-filled and owns the words it writes (seed, method,
// stored, the option bytes, the header); the bridge owns the rest. Every
// operation slot may be null; callers test the table and the slot first.
#pragma once

#include <cstddef>
#include <cstdint>

struct ItemStoreBridge;

// The module's name (8 characters) and the arguments of hostLoadModule.
inline constexpr char kItemStoreModuleName[] = "ovrlmrbr";
inline constexpr int32_t kItemStoreLoadKind = 3;

// Item codes handed to the bridge.
inline constexpr int32_t kItemSolution = 3;          // fixed-effects solution vector
inline constexpr int32_t kItemSolutionCov = 6;       // its covariance, packed lower triangle
inline constexpr int32_t kItemTestsMatrix = 9;       // square matrix of the tests of fixed effects
inline constexpr int32_t kItemEffectMeans = 13;      // per fixed effect means
inline constexpr int32_t kItemContMeans = 14;        // weighted means of continuous variables
inline constexpr int32_t kItemContMeansResp = 15;    // the same over observations with a response
inline constexpr int32_t kItemPostFit = 16;          // vector or matrix kept after the fit
inline constexpr int32_t kItemEffectDdf = 18;        // per-effect denominator degrees of freedom
inline constexpr int32_t kItemDdfmTerms = 21;        // degrees-of-freedom terms (ItemStoreDdfmTerms)
inline constexpr int32_t kItemResponseProfile = 25;  // mean response or level proportions
inline constexpr int32_t kItemPivotMask = 11;        // pivot mask of the fixed effects ('1'/'0' per column)
inline constexpr int32_t kItemFixedMatrix = 22;
inline constexpr int32_t kItemTrialsVariable = 26;  // the trials variable (levelization descriptor slot A)
inline constexpr int32_t kItemOffsetVariable = 27;  // the offset variable (levelization descriptor slot B)      // packed matrix of a multinomial fit without random effects

// Operation slots.
inline constexpr int kItemStoreClose = 0;
inline constexpr int kItemStoreInitialise = 1;  // also: set creator title
inline constexpr int kItemStoreTypedItem = 2;
inline constexpr int kItemStoreRun = 4;
inline constexpr int kItemStoreAddItem = 5;
inline constexpr int kItemStoreFinish = 6;
inline constexpr int kItemStoreBeginGroup = 8;
inline constexpr int kItemStoreStore = 9;
inline constexpr int kItemStoreSlotCount = 10;

// Typed item (the argument of slot 2), 96 bytes, zero-filled before use.
struct ItemDescriptor {
    int32_t zero;
    int32_t item_code;
    uint8_t reserved0[16];
    int32_t count;         // number of elements
    int32_t element_size;  // bytes per element (8: doubles)
    uint8_t reserved1[16];
    const void* elements;
    uint8_t reserved2[40];
};
static_assert(sizeof(ItemDescriptor) == 96);
static_assert(offsetof(ItemDescriptor, item_code) == 4);
static_assert(offsetof(ItemDescriptor, count) == 24);
static_assert(offsetof(ItemDescriptor, element_size) == 28);
static_assert(offsetof(ItemDescriptor, elements) == 48);

// Degrees-of-freedom terms (item 21), 72 bytes, zero-filled, built for the call.
struct ItemStoreDdfmTerms {
    uint8_t reserved0[2];
    uint8_t first_order;  // the source's flag byte
    uint8_t reserved1;
    int32_t kind;  // 4 Satterthwaite, 5 Kenward-Roger
    int32_t words[3];  // order d of the matrices, d(d+1)/2, count m of covariance parameters
    int32_t reserved2;
    const double* info_matrix;  // the final-solution (information) matrix
    const void* pointer_a;      // the source's first pointer: m packed d x d matrices (const double* const*)
    const void* pointer_b;      // second (kind 5 only)
    const void* pointer_c;      // third
    const void* pointer_d;      // fourth (kind 5 only)
    int64_t reserved3;
};
static_assert(sizeof(ItemStoreDdfmTerms) == 72);
static_assert(offsetof(ItemStoreDdfmTerms, first_order) == 2);
static_assert(offsetof(ItemStoreDdfmTerms, kind) == 4);
static_assert(offsetof(ItemStoreDdfmTerms, words) == 8);
static_assert(offsetof(ItemStoreDdfmTerms, info_matrix) == 24);
static_assert(offsetof(ItemStoreDdfmTerms, pointer_a) == 32);
static_assert(offsetof(ItemStoreDdfmTerms, pointer_b) == 40);
static_assert(offsetof(ItemStoreDdfmTerms, pointer_c) == 48);
static_assert(offsetof(ItemStoreDdfmTerms, pointer_d) == 56);

// Captured statement texts handed to the bridge during its initialise call.
// Capture buffer (24 bytes): the host writes the statement text into it.
struct CaptureBuffer {
    int32_t length;
    int32_t capacity;  // 256
    void* pool;        // the pool the text came from
    char* text;
};
static_assert(sizeof(CaptureBuffer) == 24);

// One captured statement (24 bytes): NUL-terminated text ending in ";".
struct CapturedStatement {
    char* text;
    int32_t length;  // without the NUL
    int32_t reserved;
    CapturedStatement* next;
};
static_assert(sizeof(CapturedStatement) == 24);
static_assert(offsetof(CapturedStatement, next) == 16);

// The capture record (48 bytes).
struct StatementCapture {
    CaptureBuffer* buffer;
    int32_t count;        // captured statements
    int32_t saved_state;  // state 30 of the statement input before the capture
    void* input;          // statement input
    void* pool;           // the capture's own pool
    CapturedStatement* first;
    CapturedStatement* last;
};
static_assert(sizeof(StatementCapture) == 48);
static_assert(offsetof(StatementCapture, input) == 16);
static_assert(offsetof(StatementCapture, first) == 32);

inline constexpr int32_t kCaptureCapacity = 256;

// Result block of the model record: at least five doubles; the fifth receives
// the degrees of freedom of the fit.
inline constexpr int kItemStoreResultDf = 4;
inline constexpr int kItemStoreResultCount = 8;

// PELTRAX's sub-record of the model record: residual variance and the source
// of the degrees of freedom of its inference record.
struct ItemStoreModelSub {
    double residual_variance;
    const void* df_source;
};
static_assert(sizeof(ItemStoreModelSub) == 16);

// The sizes of the items added by code (the add-item request carries a
// pointer alone): the procedure fills them before its items; 0 leaves an
// item's elements unknown to the bridge, which then keeps its code alone.
struct ItemStoreShape {
    int32_t solution;     // elements of the solution (item 3); its covariance (6) is packed of this order
    int32_t tests_order;  // order of the square matrix of the tests (item 9)
    int32_t post_fit;     // elements of item 16
    int32_t effects;      // per-effect degrees of freedom (item 18)
    int32_t columns;      // design-column means (item 13) and the pivot mask (item 11, bytes)
    int32_t continuous;   // means of the continuous variables (items 14 and 15)
    int32_t reserved[2];
};
static_assert(sizeof(ItemStoreShape) == 32);

// The elements an item added by code holds under `shape` (0: unknown) and
// whether they are bytes (the pivot mask) rather than doubles.
inline int64_t item_store_elements(const ItemStoreShape& shape, int32_t code, bool* bytes) {
    *bytes = code == kItemPivotMask;
    switch (code) {
        case kItemSolution: return shape.solution;
        case kItemSolutionCov: return int64_t(shape.solution) * (shape.solution + 1) / 2;
        case kItemTestsMatrix: return int64_t(shape.tests_order) * shape.tests_order;
        case kItemPostFit: return shape.post_fit;
        case kItemEffectDdf: return shape.effects;
        case kItemEffectMeans: return shape.columns;
        case kItemPivotMask: return shape.columns;
        case kItemContMeans:
        case kItemContMeansResp: return shape.continuous;
        default: return 0;
    }
}

// Model record (owned by the bridge; one for both procedures).
struct ItemStoreModelRecord {
    const void* creator_title;  // non-null once a creator title is set
    uint8_t reserved0[16];
    void* model_handle;  // "store" is called only when set
    ItemStoreShape shape;  // filled by the procedure
    uint8_t reserved1[120];
    double* result_block;           // >= kItemStoreResultCount doubles
    ItemStoreModelSub* peltrax_sub;  // PELTRAX's sub-record
    uint8_t reserved2[88];
    void* level_context;  // the procedure's levelization context
    uint8_t reserved3[24];
};
static_assert(sizeof(ItemStoreModelRecord) == 320);
static_assert(offsetof(ItemStoreModelRecord, model_handle) == 24);
static_assert(offsetof(ItemStoreModelRecord, shape) == 32);
static_assert(offsetof(ItemStoreModelRecord, result_block) == 184);
static_assert(offsetof(ItemStoreModelRecord, peltrax_sub) == 192);
static_assert(offsetof(ItemStoreModelRecord, level_context) == 288);

// Procedure block (owned by the bridge): its word at byte 108 goes back to the
// procedure after each hand-over.
struct ItemStoreProcBlock {
    uint8_t reserved0[108];
    int32_t result_word;
    uint8_t reserved1[16];
};
static_assert(sizeof(ItemStoreProcBlock) == 128);
static_assert(offsetof(ItemStoreProcBlock, result_word) == 108);

// Operation table.
struct ItemStoreOps {
    // 0: close(bridge, flag, a, b); safe to call more than once.
    void (*close)(ItemStoreBridge* bridge, int64_t flag, int64_t a, int64_t b);
    // 1: initialise (KORVEL: title -1 and null text, captured statements at
    // `captured`) or set the creator title (PELTRAX: -1, "PROC PELTRAX").
    int32_t (*initialise)(ItemStoreBridge* bridge, int64_t title_code, const char* title);
    // 2: add a typed item.
    int32_t (*typed_item)(ItemStoreBridge* bridge, const ItemDescriptor* item);
    void* slot3;
    // 4: run (writes the item store; CODE, SLICE).
    int32_t (*run)(ItemStoreBridge* bridge, int64_t flag);
    // 5: add an item by code.
    int32_t (*add_item)(ItemStoreBridge* bridge, int32_t item_code, const void* value, int32_t flag);
    // 6: finish the degrees-of-freedom terms.
    int32_t (*finish)(ItemStoreBridge* bridge, int32_t item_code);
    void* slot7;
    // 8: begin a BY group.
    int32_t (*begin_group)(ItemStoreBridge* bridge);
    // 9: store (STORE).
    int32_t (*store)(ItemStoreBridge* bridge);
};
static_assert(sizeof(ItemStoreOps) == 80);
static_assert(offsetof(ItemStoreOps, run) == 32);
static_assert(offsetof(ItemStoreOps, add_item) == 40);
static_assert(offsetof(ItemStoreOps, begin_group) == 64);
static_assert(offsetof(ItemStoreOps, store) == 72);

// The bridge record: 480 bytes, zero-filled, from the procedure pool.
struct ItemStoreBridge {
    uint8_t reserved0[20];
    int32_t seed;  // random-number seed, both ways
    uint8_t reserved1[4];
    int32_t status;       // status reported by the bridge
    int32_t method;       // degrees-of-freedom kind
    union {
        int32_t stored;        // KORVEL: set to 1 before "run"
        int32_t distribution;  // PELTRAX: distribution code of the item store
    };
    int32_t link;         // PELTRAX: link code of the item store
    int32_t reserved2;
    double link_power;    // PELTRAX: exponent of the power link (link 9)
    uint8_t reserved3[8];
    void* module;  // module handle from hostLoadModule
    uint8_t reserved4[56];
    ItemStoreProcBlock* proc_block;  // filled by the bridge
    uint8_t reserved5[16];
    StatementCapture* captured;  // during the initialise call only
    uint8_t reserved6[137];
    uint8_t loaded;          // 297: set to 1 by the procedure
    uint8_t normal_identity;  // 298: PELTRAX normal, identity link, no random effects
    uint8_t reserved7[2];
    uint8_t fit_stored;  // 301
    uint8_t cleared_a;   // 302
    uint8_t reserved8[10];
    uint8_t cleared_b;  // 313
    uint8_t reserved9[5];
    uint8_t logical_stepdown;  // 319
    uint8_t graphics_off;      // 320
    uint8_t reserved10[2];
    uint8_t plots_none;  // 323
    uint8_t reserved11[12];
    ItemStoreOps* ops;                   // 336
    ItemStoreModelRecord* model_record;  // 344
    // Header (352-431): output manager, product word and procedure name.
    void* output_manager;
    char product[32];
    int32_t product_length;
    char procedure[32];
    int32_t procedure_length;
    uint8_t bridge_private[48];  // 432-479: the bridge's own
};
static_assert(sizeof(ItemStoreBridge) == 480);
static_assert(offsetof(ItemStoreBridge, seed) == 20);
static_assert(offsetof(ItemStoreBridge, status) == 28);
static_assert(offsetof(ItemStoreBridge, method) == 32);
static_assert(offsetof(ItemStoreBridge, stored) == 36);
static_assert(offsetof(ItemStoreBridge, link) == 40);
static_assert(offsetof(ItemStoreBridge, link_power) == 48);
static_assert(offsetof(ItemStoreBridge, module) == 64);
static_assert(offsetof(ItemStoreBridge, proc_block) == 128);
static_assert(offsetof(ItemStoreBridge, captured) == 152);
static_assert(offsetof(ItemStoreBridge, loaded) == 297);
static_assert(offsetof(ItemStoreBridge, normal_identity) == 298);
static_assert(offsetof(ItemStoreBridge, fit_stored) == 301);
static_assert(offsetof(ItemStoreBridge, cleared_a) == 302);
static_assert(offsetof(ItemStoreBridge, cleared_b) == 313);
static_assert(offsetof(ItemStoreBridge, logical_stepdown) == 319);
static_assert(offsetof(ItemStoreBridge, graphics_off) == 320);
static_assert(offsetof(ItemStoreBridge, plots_none) == 323);
static_assert(offsetof(ItemStoreBridge, ops) == 336);
static_assert(offsetof(ItemStoreBridge, model_record) == 344);
static_assert(offsetof(ItemStoreBridge, output_manager) == 352);
static_assert(offsetof(ItemStoreBridge, product) == 360);
static_assert(offsetof(ItemStoreBridge, product_length) == 392);
static_assert(offsetof(ItemStoreBridge, procedure) == 396);
static_assert(offsetof(ItemStoreBridge, procedure_length) == 428);

// The bridge module's interface entry: fills ops, model_record and
// proc_block; 0 on success.
using ItemStoreEntry = int32_t (*)(ItemStoreBridge* bridge, void* scratch);

// Status the bridge reports after a refused request (a store name that is
// not safe, an item it cannot keep).
inline constexpr int32_t kItemStoreRefused = 1012;
