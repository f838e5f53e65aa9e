// A method record with its own state area, for driving slots directly.
#pragma once

#include <cstring>

#include "peltrax/rng/rng.h"

namespace ovr::rng::testing {

struct Gen {
    RngMethod m{};
    alignas(16) unsigned char state[kStateStorageBytes]{};
    explicit Gen(void (*install)(RngMethod*)) { install(&m); }
    uint32_t u32() { return m.ops.next_u32(state); }
    uint64_t u64() { return m.ops.next_u64(state); }
    double uniform() { return m.ops.next_uniform(state); }
    template <class T>
    T* words() {
        return reinterpret_cast<T*>(state);
    }
};

}  // namespace ovr::rng::testing
