// The handle of the KORVEL matrix library: the allocator its threaded routines
// take work storage from, the thread count, the pivot tolerance, the rule for
// singular pivots and the schedule of the tiled factorisation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/host/abi/host_abi.h"

// Status codes of the dense routines of the library.
inline constexpr int32_t kMatOk = 0;
inline constexpr int32_t kMatNoStorage = 1;       // storage or a host object not available
inline constexpr int32_t kMatWaitFailed = 2;      // the wait for started threads failed
inline constexpr int32_t kMatNotPosDef = 5;       // not positive definite, or a worker failed
inline constexpr int32_t kMatOverflow = 8;        // pivot of 1e38 or more, log-determinant overflow
inline constexpr int32_t kMatBadOption = 9;       // bad option code or value
inline constexpr int32_t kMatInterrupted = 13;    // the calling task was interrupted
inline constexpr int32_t kMatNoExternal = 15;     // external kernels asked for, none installed

// The allocator object of the handle. Host pools have no reallocate entry, so
// every block carries a 16-byte header with its size: reallocation is then
// allocate, copy, release.
struct KorMatAllocator;
using KorAllocFn = void* (*)(KorMatAllocator* self, int64_t bytes, uint32_t flags);
using KorReleaseFn = int32_t (*)(KorMatAllocator* self, void* block);
using KorReallocFn = void* (*)(KorMatAllocator* self, void* old_block, int64_t bytes, int32_t);
struct KorMatAllocator {
    KorAllocFn allocate;
    KorReleaseFn release;
    KorReallocFn reallocate;
    HostPool* pool;
};

// An allocator over a host pool (the BY group's pool in the procedure).
void kor_allocator_init(KorMatAllocator* allocator, HostPool* pool);

// Shorthands over the allocator's entries; a null block releases nothing.
inline void* kor_alloc(KorMatAllocator* a, int64_t bytes) { return a->allocate(a, bytes, 0); }
inline void* kor_alloc_zeroed(KorMatAllocator* a, int64_t bytes) {
    return a->allocate(a, bytes, kPoolFlagZero);
}
inline void kor_free(KorMatAllocator* a, void* block) {
    if (block) a->release(a, block);
}

// A persistent thread group (never installed in this system): two host objects
// with a destroy operation in slot 2, and a work area from the allocator.
struct KorThreadGroup {
    void* object[2];
    void* work;
};

// The library handle. The fields marked "kept" have no reader here; they are
// range-checked and stored so that a caller can set them.
struct KorMatLibHandle {
    KorMatAllocator* allocator;
    void* hostObject;
    int32_t option1;  // kept
    int32_t option7;  // kept
    int32_t threadCount;
    int32_t option2;  // kept
    int32_t option6;  // kept
    int32_t option3;  // kept
    int32_t option4;  // kept
    int32_t option5;  // kept
    int32_t strictPivots;
    int32_t option9;  // kept
    int32_t keptWords1[2];
    int32_t option15;  // kept
    int64_t keptWord2;
    double pivotTolerance;
    int32_t option14;  // kept
    int32_t option16;  // kept
    int32_t option17;  // kept
    int32_t option18;  // kept
    int32_t option19;  // kept
    double option20;   // kept
    int64_t keptWords3[2];
    int32_t tiledVariant;  // 1 static schedule, 0 dynamic
    int32_t option24;      // kept
    char keptChar;         // 'S'
    int32_t option26;      // kept
    int32_t keptWords4[2];  // 464, 64
    KorThreadGroup* threadGroup;
    void* externalKernels;
    int32_t useExternalKernels;
    void* const* externalKernelTable;
};

// One unit in the last place above the square root of half the machine epsilon.
inline constexpr double kDefaultPivotTolerance = 1.053671212772351e-08;

// A new handle from the allocator, every field at its default; null with
// status 1 when the allocation fails.
KorMatLibHandle* matlib_handle_create(KorMatAllocator* allocator, void* host_object,
                                      int32_t* status);
// The same over a host pool (the BY group's pool): the handle's block also
// holds its allocator over that pool.
KorMatLibHandle* matlib_handle_create_on_pool(HostPool* pool, void* host_object, int32_t* status);
// Fills caller-owned storage with the defaults: 9 when storage or allocator is null.
int32_t matlib_handle_init(KorMatLibHandle* handle, KorMatAllocator* allocator,
                           void* host_object);
void matlib_handle_init_unchecked(KorMatLibHandle* handle, KorMatAllocator* allocator,
                                  void* host_object);
int32_t matlib_set_int_option(KorMatLibHandle* handle, int32_t code, int32_t value);
int32_t matlib_set_real_option(KorMatLibHandle* handle, int32_t code, double value);
void matlib_release_threads(KorMatLibHandle* handle);
// Releases the handle through its own allocator and clears the caller's pointer.
void matlib_handle_destroy(KorMatLibHandle** handle);
// Thread count (when 0 or more) and tolerance (when above 0), then the static
// schedule; the status of that last setting (0).
int32_t kor_configure_matlib(KorMatLibHandle* handle, int32_t threads, double tolerance);

// The number of cores the host publishes under "host.cpucorecount"; 1 when the
// key is missing, unreadable or not positive.
int32_t matlib_core_count();

// Integer option codes with a reader.
inline constexpr int32_t kMatOptThreads = 0;
inline constexpr int32_t kMatOptStrict = 8;
inline constexpr int32_t kMatOptTiledVariant = 23;
inline constexpr int32_t kMatOptExternal = 29;
inline constexpr int32_t kMatOptTolerance = 13;  // real
