// The record sort of extension 481: a job's input utility file is sorted stably
// on an 8-byte double key (special missing values first, by kind) and written to
// its output file.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/host/abi/tree_objects.h"
#include "host/core/log.h"
#include "host/core/services.h"
#include "host/ext/runtime_extensions.h"
#include "host/ext/sort_keys.h"

namespace host_svc {
namespace {

inline constexpr int32_t kSortFailed = -1;
inline constexpr int32_t kKeyBytes = 8;

int32_t logCallback(int slot) {
    host::hostLog().debug("sort callback 481/" + std::to_string(slot));
    return 0;
}

}  // namespace

int32_t hostSortRun(void* job) {
    auto* j = static_cast<SortJob*>(job);
    if (!j) return kSortFailed;
    if (j->setup_handle) {
        auto setup = reinterpret_cast<SortSetupFn>(j->setup_handle);
        setup(reinterpret_cast<char*>(j) + kSortJobControlOffset, nullptr, nullptr, nullptr);
    }
    const int32_t length = j->record_length;
    if (!j->input || !j->output || length < kKeyBytes || j->key_offset < 0 ||
        j->key_offset + kKeyBytes > length || j->key_type != kSortKeyDouble ||
        (j->key_order != kSortAscending && j->key_order != kSortDescending)) {
        host::hostLog().internalError("sort: the job's input description is not valid");
        return kSortFailed;
    }
    std::vector<char> in;
    if (!host::ext::readWholeFile(j->input, in)) return kSortFailed;
    int64_t count = static_cast<int64_t>(in.size()) / length;
    if (j->record_count >= 0) {
        if (j->record_count > count) {
            host::hostLog().internalError("sort: the input holds fewer records than the job names");
            return kSortFailed;
        }
        count = j->record_count;
    }
    if (count > static_cast<int64_t>(UINT32_MAX)) {
        host::hostLog().internalError("sort: too many records");
        return kSortFailed;
    }
    std::vector<uint32_t> order = host::ext::sortedOrder(in.data(), count, length, j->key_offset,
                                                         j->key_order == kSortDescending);
    std::vector<char> out(static_cast<size_t>(count) * static_cast<size_t>(length));
    for (int64_t i = 0; i < count; ++i)
        std::memcpy(out.data() + i * length, in.data() + static_cast<int64_t>(order[i]) * length,
                    length);
    if (!host::ext::replaceFileContents(j->output, out.data(), static_cast<int64_t>(out.size())))
        return kSortFailed;
    hostUtilRewind(j->input, 0);
    return 0;
}

int32_t hostSortCallback5(void*, void*, void*, void*) { return logCallback(5); }
int32_t hostSortCallback6(void*, void*, void*, void*) { return logCallback(6); }
int32_t hostSortCallback7(void*, void*, void*, void*) { return logCallback(7); }
int32_t hostSortCallback8(void*, void*, void*, void*) { return logCallback(8); }
int32_t hostSortCallback9(void*, void*, void*, void*) { return logCallback(9); }

}  // namespace host_svc
