/*
 * Hands out a fresh copy of the generated grammar template on each call, so a change to one
 * descriptor reaches neither the template nor another copy.
 */
#include "korvel/driver/grammar/kor_grammar_descriptor.h"

#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "korvel_tables.h"

namespace {
constexpr int32_t kStatusNoMemory = 1016;
}

ovr::abi::GrammarDescriptor* kor_build_grammar_descriptor() {
    HostPool* pool = long_lived_pool();
    void* block =
        pool ? pool->allocate(pool, ovr::abi::kGrammarDescriptorSize, kPoolLongLived) : nullptr;
    // A missing pool is handled like a refused allocation.
    if (!block) {
        hostExitStep(kStatusNoMemory, 0);
        return nullptr;
    }
    auto* d = static_cast<ovr::abi::GrammarDescriptor*>(block);
    std::memcpy(d, &korvel_grammar::kGrammarTemplate, sizeof *d);
    return d;
}
