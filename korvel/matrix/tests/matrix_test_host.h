// A test host for the matrix library: the module bound to an in-process host,
// an allocator over the procedure pool, and the host's core count.
#pragma once

#include <cstdint>

#include "common/host/host_context.h"
#include "host/core/name_value_store.h"
#include "host/core/pool.h"
#include "host/testkit/test_host.h"
#include "korvel/matrix/kor_matlib.h"

namespace kortest {

class MatrixHost {
  public:
    MatrixHost() {
        bind_host(host_.object(), nullptr);
        kor_allocator_init(&allocator_, procedure_pool());
    }
    ~MatrixHost() { host::setPoolSettings({}); }
    KorMatAllocator* allocator() { return &allocator_; }
    HostPool* pool() { return procedure_pool(); }
    void* object_word() { return host_.object(); }
    host::testkit::TestHost& test_host() { return host_; }
    static void set_core_count(int64_t n) {
        host::nameValueStore().set(u"host.cpucorecount", kNameValueInt64, &n, sizeof n);
    }
    // The allocations after the next n fail (-1: none fail).
    static void fail_allocations_after(int64_t n) { host::setPoolSettings({n, false}); }

  private:
    host::testkit::TestHost host_;
    KorMatAllocator allocator_{};
};

}  // namespace kortest
