// The record between a procedure and the item-store bridge module. Until the
// shared layout is in common/host/abi this is the driver's own copy of it,
// offsets pinned as the bridge module reads them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovr::peltrax {

// Lays out a 480-byte record that carries fit settings, a status and names across a module
// boundary, with a pointer to a table of ten operations. A caller reaches an operation through the
// record's own table and passes the record back as the first argument. The byte arrays hold the
// stretches between named fields in place, and the assertions stop the build when a pinned offset
// moves.
struct ItemStoreBridge;
using ItemStoreOp = int32_t (*)(ItemStoreBridge*, ...);

// The slots share one variadic type, so the compiler checks only the record argument. Pass the
// others in the exact type the operation reads: an int is not widened to 64 bits or turned into a
// double.
struct ItemStoreOps {
    ItemStoreOp slot[10];
};

struct ItemStoreBridge {
    uint8_t bytes0[20];
    int32_t seed;             // 20
    uint8_t bytes24[4];
    int32_t status;           // 28
    int32_t df_kind;          // 32
    int32_t dist;             // 36
    int32_t link;             // 40
    uint8_t bytes44[4];
    double power;             // 48
    uint8_t bytes56[8];
    void* module;             // 64
    // 72 + 225 = 297, so the single-byte flags start at an odd offset; a wider type there would
    // bring in padding.
    uint8_t bytes72[225];
    uint8_t loaded;           // 297
    uint8_t normal_identity;  // 298
    uint8_t bytes299[2];
    uint8_t store_fit;        // 301
    uint8_t cleared302;       // 302
    uint8_t bytes303[10];
    uint8_t cleared313;       // 313
    uint8_t bytes314[5];
    uint8_t logical_stepdown; // 319
    uint8_t no_graphics;      // 320
    uint8_t bytes321[2];
    uint8_t plots_none;       // 323
    uint8_t bytes324[12];
    ItemStoreOps* ops;        // 336
    void* model;              // 344
    void* output_manager;     // 352
    char product[32];         // 360
    int32_t product_length;   // 392
    char procedure[32];       // 396
    int32_t procedure_length; // 428
    uint8_t bytes432[48];
};
// Pointers count as 8 bytes here, so a 32-bit build fails.
static_assert(sizeof(ItemStoreBridge) == 480);
static_assert(offsetof(ItemStoreBridge, seed) == 20);
static_assert(offsetof(ItemStoreBridge, status) == 28);
// With status at 28, this also fixes df_kind at 32.
static_assert(offsetof(ItemStoreBridge, dist) == 36);
static_assert(offsetof(ItemStoreBridge, link) == 40);
static_assert(offsetof(ItemStoreBridge, power) == 48);
static_assert(offsetof(ItemStoreBridge, module) == 64);
static_assert(offsetof(ItemStoreBridge, loaded) == 297);
static_assert(offsetof(ItemStoreBridge, store_fit) == 301);
static_assert(offsetof(ItemStoreBridge, logical_stepdown) == 319);
static_assert(offsetof(ItemStoreBridge, plots_none) == 323);
static_assert(offsetof(ItemStoreBridge, ops) == 336);
static_assert(offsetof(ItemStoreBridge, output_manager) == 352);
static_assert(offsetof(ItemStoreBridge, product) == 360);
static_assert(offsetof(ItemStoreBridge, procedure) == 396);
static_assert(offsetof(ItemStoreBridge, procedure_length) == 428);

}  // namespace ovr::peltrax
