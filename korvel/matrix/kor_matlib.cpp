/*
 * Holds the settings record of the matrix library and the allocator that its storage comes from.
 * An allocator is bound to a host pool first; a handle is then created in a block from it, or laid
 * over storage of the caller, and filled with defaults. The option setters check a value before
 * storing it. The handle keeps a pointer to its allocator, which must therefore live as long as
 * the handle, since destruction releases the thread group and then the handle through it.
 */
#include "korvel/matrix/kor_matlib.h"

#include <cstring>

#include "common/host/host_context.h"
#include "common/host/host_pool.h"

namespace {

// The header in front of every block of the allocator: the size asked for,
// padded to 16 bytes so that the block keeps the pool's alignment.
struct BlockHeader {
    int64_t bytes;
    int64_t pad;
};
// Callers receive the address just past the header, so its size is also the offset of every block.
static_assert(sizeof(BlockHeader) == 16);

// A request for 100 bytes takes 116 from the pool and returns the address 16 bytes in. Zero bytes
// is a valid request; a negative size gives null.
void* allocator_allocate(KorMatAllocator* self, int64_t bytes, uint32_t flags) {
    if (!self || !self->pool || bytes < 0) return nullptr;
    const uint32_t pool_flags = (flags & kPoolFlagZero) ? kPoolZeroed : kPoolOrdinary;
    auto* h = static_cast<BlockHeader*>(
        pool_allocate(self->pool, bytes + int64_t(sizeof(BlockHeader)), pool_flags));
    if (!h) return nullptr;
    h->bytes = bytes;
    h->pad = 0;
    return h + 1;
}

// Steps back over the header to the address the pool handed out, so only blocks from
// allocator_allocate may come here. A null block counts as released.
int32_t allocator_release(KorMatAllocator* self, void* block) {
    if (!self || !block) return 0;
    return pool_release(self->pool, static_cast<BlockHeader*>(block) - 1);
}

// Shrinking from 100 to 40 bytes copies 40; growing from 40 to 100 also copies 40 and leaves the
// other 60 unset. A size of 0 still yields a new block and releases the old one.
void* allocator_reallocate(KorMatAllocator* self, void* old_block, int64_t bytes, int32_t) {
    if (!old_block) return allocator_allocate(self, bytes, 0);
    void* fresh = allocator_allocate(self, bytes, 0);
    if (!fresh) return nullptr;  // the old block stays valid
    const int64_t old_bytes = (static_cast<BlockHeader*>(old_block) - 1)->bytes;
    std::memcpy(fresh, old_block, size_t(old_bytes < bytes ? old_bytes : bytes));
    allocator_release(self, old_block);
    return fresh;
}

// Leaves threadGroup, externalKernels and externalKernelTable alone; matlib_handle_create_in nulls
// them for a new block.
void set_defaults(KorMatLibHandle* h, KorMatAllocator* allocator, void* host_object) {
    h->allocator = allocator;
    h->hostObject = host_object;
    h->option1 = 1;
    h->option7 = -1;
    h->threadCount = 1;
    h->option2 = 0;
    h->option6 = 1;
    h->option3 = 0;
    h->option4 = 0;
    h->option5 = 0;
    h->strictPivots = 0;
    h->option9 = 0;
    h->keptWords1[0] = h->keptWords1[1] = 0;
    h->option15 = 1;
    h->keptWord2 = 0;
    h->pivotTolerance = kDefaultPivotTolerance;
    h->option14 = 0;
    h->option16 = 64;
    h->option17 = 4;
    h->option18 = 16;
    h->option19 = 0;
    h->option20 = 1e-16;
    h->keptWords3[0] = h->keptWords3[1] = 0;
    h->tiledVariant = 1;
    h->option24 = -1;
    h->keptChar = 'S';
    h->option26 = 1;
    h->keptWords4[0] = 464;
    h->keptWords4[1] = 64;
    h->useExternalKernels = 0;
}

bool zero_or_one(int32_t v) { return v == 0 || v == 1; }

// Sets up a handle in its freshly allocated block.
KorMatLibHandle* matlib_handle_create_in(KorMatLibHandle* h, KorMatAllocator* allocator,
                                         void* host_object, int32_t* status) {
    // The block was requested without the zero flag. Only the handle is cleared, so an allocator
    // stored behind it in the same block survives.
    std::memset(static_cast<void*>(h), 0, sizeof *h);
    set_defaults(h, allocator, host_object);
    h->threadGroup = nullptr;
    h->externalKernels = nullptr;
    h->externalKernelTable = nullptr;
    if (status) *status = kMatOk;
    return h;
}

}  // namespace

void kor_allocator_init(KorMatAllocator* allocator, HostPool* pool) {
    allocator->allocate = &allocator_allocate;
    allocator->release = &allocator_release;
    allocator->reallocate = &allocator_reallocate;
    allocator->pool = pool;
}


// A null allocator is reported like a failed allocation. status may be null.
KorMatLibHandle* matlib_handle_create(KorMatAllocator* allocator, void* host_object,
                                      int32_t* status) {
    KorMatLibHandle* h = nullptr;
    if (allocator)
        h = static_cast<KorMatLibHandle*>(allocator->allocate(allocator, sizeof *h, 0));
    if (!h) {
        if (status) *status = kMatNoStorage;
        return nullptr;
    }
    return matlib_handle_create_in(h, allocator, host_object, status);
}

KorMatLibHandle* matlib_handle_create_on_pool(HostPool* pool, void* host_object, int32_t* status) {
    struct Block {
        // The handle must stay the first member: matlib_handle_destroy passes its address to
        // release as the address of the whole block.
        KorMatLibHandle handle;
        KorMatAllocator allocator;
    };
    // A temporary allocator on the stack obtains the block and is then copied into it, because the
    // handle keeps a pointer that must outlast this call.
    KorMatAllocator over_pool;
    kor_allocator_init(&over_pool, pool);
    auto* b = pool ? static_cast<Block*>(over_pool.allocate(&over_pool, sizeof(Block), 0)) : nullptr;
    if (!b) {
        if (status) *status = kMatNoStorage;
        return nullptr;
    }
    b->allocator = over_pool;
    return matlib_handle_create_in(&b->handle, &b->allocator, host_object, status);
}

int32_t matlib_handle_init(KorMatLibHandle* handle, KorMatAllocator* allocator,
                           void* host_object) {
    if (!handle || !allocator) return kMatBadOption;
    set_defaults(handle, allocator, host_object);
    return kMatOk;
}

// handle must not be null here; the allocator pointer is stored without being read.
void matlib_handle_init_unchecked(KorMatLibHandle* handle, KorMatAllocator* allocator,
                                  void* host_object) {
    set_defaults(handle, allocator, host_object);
}

int32_t matlib_core_count() {
    HostKernel* k = g_host.kernel;
    if (!k || !k->slot[kKernelNameValueExists] || !k->slot[kKernelNameValueGet]) return 1;
    static constexpr char16_t key[] = u"host.cpucorecount";
    // Counts the characters of the key without its terminator.
    constexpr int64_t length = 17;
    auto exists = reinterpret_cast<KernelNameValueExistsFn>(k->slot[kKernelNameValueExists]);
    if (!exists(k, key, length)) return 1;
    int64_t value = 0, size = sizeof value;
    auto get = reinterpret_cast<KernelNameValueGetFn>(k->slot[kKernelNameValueGet]);
    // A count that the host leaves at zero is treated like a failed read.
    if (get(k, key, length, kNameValueInt64, &value, &size) != 0 || value <= 0) return 1;
    return value > INT32_MAX ? INT32_MAX : int32_t(value);
}

// A refused value leaves its field as it was, except for code 29, where a refused request also
// switches the external kernels off. h must not be null.
int32_t matlib_set_int_option(KorMatLibHandle* h, int32_t code, int32_t v) {
    switch (code) {
    case 0: {
        if (v < 0) return kMatBadOption;
        const int32_t cores = matlib_core_count();
        // Zero means one thread, and the count is capped at the cores: 16 requested on 8 cores
        // stores 8.
        const int32_t want = v == 0 ? 1 : v;
        h->threadCount = want < cores ? want : cores;
        return kMatOk;
    }
    case 1:
        // The unsigned comparison rejects negative values together with those above 7.
        if (uint32_t(v) > 7u) return kMatBadOption;
        h->option1 = v;
        return kMatOk;
    case 2: case 3: case 4: case 8: case 9: case 14: case 15: case 23: {
        if (!zero_or_one(v)) return kMatBadOption;
        int32_t* field = code == 2 ? &h->option2 : code == 3 ? &h->option3 : code == 4 ? &h->option4
                       : code == 8 ? &h->strictPivots : code == 9 ? &h->option9
                       : code == 14 ? &h->option14 : code == 15 ? &h->option15 : &h->tiledVariant;
        *field = v;
        return kMatOk;
    }
    case 5: case 16:
        if (v < 0) return kMatBadOption;
        (code == 5 ? h->option5 : h->option16) = v;
        return kMatOk;
    case 6: case 17: case 18: case 26: {
        if (v <= 0) return kMatBadOption;
        int32_t* field = code == 6 ? &h->option6 : code == 17 ? &h->option17
                       : code == 18 ? &h->option18 : &h->option26;
        *field = v;
        return kMatOk;
    }
    case 7:
        if (v < -1 || v > 4) return kMatBadOption;
        h->option7 = v;
        return kMatOk;
    case 19:
        if (v < 0 || v > 2) return kMatBadOption;
        h->option19 = v;
        return kMatOk;
    case 24:
        // Any value but zero is accepted, negative ones included.
        if (v == 0) return kMatBadOption;
        h->option24 = v;
        return kMatOk;
    case 29:
        if (!zero_or_one(v)) return kMatBadOption;
        if (v == 1 && !h->externalKernels) {
            h->useExternalKernels = 0;
            return kMatNoExternal;
        }
        h->useExternalKernels = v;
        return kMatOk;
    // Accepted without effect, whatever the value. Codes 13 and 20 take a real value and are
    // stored by matlib_set_real_option.
    case 10: case 11: case 12: case 13: case 20: case 21: case 22: case 25: case 27: case 28:
        return kMatOk;
    default:
        return kMatBadOption;  // negative codes and 30 on
    }
}

// The code is examined before the value, so a code without a real field returns kMatOk even for a
// negative or NaN value. Zero is a valid tolerance.
int32_t matlib_set_real_option(KorMatLibHandle* h, int32_t code, double v) {
    if (code < 0 || code >= 30) return kMatBadOption;
    if (code != 13 && code != 20) return kMatOk;
    // A NaN tolerance would make every pivot singular: refused like a negative one.
    if (!(v >= 0)) return kMatBadOption;
    (code == 13 ? h->pivotTolerance : h->option20) = v;
    return kMatOk;
}

// The group goes last because it holds the pointers to the work area and the objects. Clearing the
// field makes a second call do nothing.
void matlib_release_threads(KorMatLibHandle* h) {
    KorThreadGroup* g = h->threadGroup;
    if (!g) return;
    kor_free(h->allocator, g->work);
    for (void* object : g->object)
        if (object) slot_entry<int32_t (*)(void*)>(object, 2)(object);
    kor_free(h->allocator, g);
    h->threadGroup = nullptr;
}

// Neither handle nor *handle may be null.
void matlib_handle_destroy(KorMatLibHandle** handle) {
    KorMatLibHandle* h = *handle;
    matlib_release_threads(h);
    KorMatAllocator* a = h->allocator;
    // The allocator may sit inside the block being released, so nothing may read it after this
    // call.
    a->release(a, h);
    *handle = nullptr;
}

// A negative thread count, or a tolerance that is zero, negative or NaN, keeps the present
// setting.
int32_t kor_configure_matlib(KorMatLibHandle* handle, int32_t threads, double tolerance) {
    if (threads >= 0) matlib_set_int_option(handle, kMatOptThreads, threads);
    if (tolerance > 0) matlib_set_real_option(handle, kMatOptTolerance, tolerance);
    return matlib_set_int_option(handle, kMatOptTiledVariant, 1);
}
