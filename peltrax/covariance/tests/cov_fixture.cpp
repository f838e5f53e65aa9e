/*
 * Backs a covariance context with a malloc pool that records the blocks it grants, so a test can
 * ration allocations and leftover blocks are still freed when CovEnv goes. The pool callbacks
 * receive a HostPool pointer and read it as the TestPool around it. A stop requested through the
 * context surfaces as a Stopped exception.
 */
#include "peltrax/covariance/tests/cov_fixture.h"

#include <cstdlib>
#include <cstring>

namespace pcov_test {
namespace {

void* test_allocate(HostPool* pool, int64_t bytes, uint32_t flags) {
    // The cast relies on base being the first member of TestPool.
    auto* p = reinterpret_cast<TestPool*>(pool);
    // With fail_after = 2 two requests are granted and later ones get null; a negative value is
    // never counted down.
    if (p->fail_after == 0) return nullptr;
    if (p->fail_after > 0) --p->fail_after;
    void* block = std::malloc(static_cast<size_t>(bytes));
    if (block != nullptr && (flags & kPoolFlagZero) != 0) std::memset(block, 0, bytes);
    ++p->live;
    p->blocks->push_back(block);
    return block;
}

int32_t test_release(HostPool* pool, void* block, int64_t, int32_t) {
    if (block == nullptr) return 0;
    auto* p = reinterpret_cast<TestPool*>(pool);
    --p->live;
    for (size_t k = 0; k < p->blocks->size(); ++k) {
        // The last entry fills the gap, so the list does not keep allocation order.
        if ((*p->blocks)[k] == block) {
            (*p->blocks)[k] = p->blocks->back();
            p->blocks->pop_back();
            break;
        }
    }
    std::free(block);
    return 0;
}

void throw_stop(int32_t status) { throw Stopped(status); }

}  // namespace

TestPool make_pool() {
    TestPool p{};
    p.base.allocate = test_allocate;
    p.base.release = test_release;
    p.fail_after = -1;
    p.blocks = new std::vector<void*>();
    return p;
}

CovEnv::CovEnv() : pool(make_pool()) {
    ctx.tol = ovr::peltrax::kCovTolDefault;
    ctx.tol_chol = ovr::peltrax::kCovTolDefault;
    ctx.floor = ovr::peltrax::kCovTolDefault;
    ctx.powa_log = powa.data();
    ctx.pool = &pool.base;
    ctx.stop = throw_stop;
}

CovEnv::~CovEnv() {
    // A host pool gives everything back when it goes.
    for (void* block : *pool.blocks) std::free(block);
    delete pool.blocks;
}

ovr::peltrax::RandomEffectRecord make_record(int32_t type, int32_t n, int32_t band,
                                             bool has_variance) {
    ovr::peltrax::RandomEffectRecord r{};
    r.type = type;
    r.order = n;
    r.band = band;
    r.has_variance = has_variance ? 1 : 0;
    return r;
}

}  // namespace pcov_test
