// Checked allocations of the set-up: sizes are formed in doubles and held
// against the limits before any block is asked for.
#include "korvel/records/kor_memory.h"

#include <algorithm>
#include <cmath>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "korvel/records/kor_message_numbers.h"

namespace {
constexpr double kMaxCount = 2147483647.0;
constexpr double kMaxBytes = 18446744073709551616.0;  // 2^64
constexpr int32_t kStatusNoMemory = 1016;
}  // namespace

int32_t kor_checked_count(double count, double element_size) {
    if (!(count <= kMaxCount)) {
        hostIssueMessage(kCatalogueKorvel, kormsg::kTooMany);
        hostExitStep(kStepError, 0);
    }
    if (!(count * element_size <= kMaxBytes)) {
        hostIssueMessage(kCatalogueKorvel, kormsg::kTooLarge);
        hostExitStep(kStepError, 0);
    }
    return int32_t(count);
}

void* kor_alloc(HostPool* pool, double count, double element_size) {
    const int32_t n = kor_checked_count(std::max(count, 1.0), element_size);
    void* block = pool ? pool_alloc_zeroed(pool, int64_t(n) * int64_t(element_size)) : nullptr;
    if (!block) hostExitStep(kStatusNoMemory, 0);
    return block;
}
