/*
 * Imitates the host for tests by filling a HostObject with records that FakeHost owns. The
 * constructor wires the pointers and binds g_host; entries installed by extension and slot are
 * then reached through the service tables. Pool calls go to the C heap and are counted. Both
 * g_host and the call log are global, so two fake hosts must not be in use at once.
 */
#include "common/host/tests/fake_host.h"

#include <cstdlib>
#include <type_traits>

#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "common/host/host_context.h"

namespace {

void* fake_allocate(HostPool* pool, int64_t bytes, uint32_t flags) {
    auto* p = reinterpret_cast<FakePool*>(pool);
    // The request is noted before the failure check, so a test can inspect a refused one too;
    // allocations counts granted blocks only.
    p->last_bytes = bytes;
    p->last_flags = flags;
    if (p->fail) return nullptr;
    // The block is zeroed whatever the flags say, so a test of zero filling has to look at
    // last_flags rather than at the contents.
    void* block = std::calloc(1, static_cast<std::size_t>(bytes));
    p->live.push_back(block);
    ++p->allocations;
    return block;
}

int32_t fake_release(HostPool* pool, void* block, int64_t size, int32_t mode) {
    auto* p = reinterpret_cast<FakePool*>(pool);
    p->last_release_size = size;
    p->last_release_mode = mode;
    ++p->releases;
    // Only a block still listed as live is freed. An unknown or already released pointer raises
    // the release count but never reaches free.
    for (auto it = p->live.begin(); it != p->live.end(); ++it) {
        if (*it == block) {
            p->live.erase(it);
            std::free(block);
            break;
        }
    }
    return -7;  // an answer the module must not pass on
}

}  // namespace

FakePool::FakePool() : base{fake_allocate, fake_release} {}

FakePool::~FakePool() {
    // Blocks left over are freed silently, so a leak test must compare the counters or look at
    // live itself.
    for (void* b : live) std::free(b);
}

FakeHost::FakeHost() {
    for (int i = 0; i < 256; ++i) {
        upcase[i] = static_cast<uint8_t>((i >= 'a' && i <= 'z') ? i - 32 : i);
    }
    processor.capability = &capability;
    statement_area.inner = &step;
    main_task.current_task = kTaskIsSelf;
    main_task.task_handle = &main_task;
    main_task.statement_area = &statement_area;

    // The index is shared by address and its entries start null, so tables added after binding are
    // seen at once. An extension needs at least one set() before its stubs are called.
    object.service_tables = table_index_;
    object.extension_used = used;
    object.main_task = &main_task;
    object.long_lived_pool = long_lived.pool();
    object.upcase_table = upcase;
    object.class_table = upcase;
    object.nls = &nls;
    object.procedure_pool = procedure.pool();
    object.encoding = &encoding;
    object.current_task_slot = nullptr;
    object.processor = &processor;
    object.kernel = &kernel;
    object.alternate_mode = 0;
    bind_host(&object, this);
    calls().clear();
}

FakeHost::~FakeHost() { g_host = HostContext{}; }

void FakeHost::set(int ext, int slot, void* entry) {
    if (table_index_[ext] == nullptr) {
        // Holding the tables through unique_ptr keeps their addresses fixed while the vector
        // grows, which the index relies on. Slots not yet set are null.
        tables_.push_back(std::make_unique<HostServiceTable>());
        table_index_[ext] = tables_.back().get();
    }
    table_index_[ext]->slot[slot] = entry;
}

std::vector<std::pair<int, int>>& FakeHost::calls() {
    static std::vector<std::pair<int, int>> log;
    return log;
}

// Throwing keeps the code after a step exit from running, and the test reads the status from the
// exception.
void fake_exit_step(int32_t status, int32_t) { throw FakeStepExit{status}; }

// ---- Recorders generated from the service list ---------------------------------------------
namespace recorders {

template <class R>
R zero() {
    // A void service has nothing to return, so the statement is dropped at compile time for it.
    if constexpr (!std::is_void_v<R>) return R{};
}

#define OVR_FAKE_RECORDER_FIXED(ext, slot, name, ret, args) \
    ret name(OVR_PARAMS args) {                             \
        FakeHost::calls().emplace_back(ext, slot);          \
        return zero<ret>();                                 \
    }
#define OVR_FAKE_RECORDER_CALLBACK_ONLY OVR_FAKE_RECORDER_FIXED
// The stub passes its variable arguments on as one va_list, so the recorder takes that instead of
// an ellipsis.
#define OVR_FAKE_RECORDER_VARIADIC(ext, slot, name, ret, args) \
    ret name(OVR_PARAMS args, va_list) {                       \
        FakeHost::calls().emplace_back(ext, slot);             \
        return zero<ret>();                                    \
    }
#define HOST_SVC(ext, slot, name, ret, args, kind) \
    OVR_FAKE_RECORDER_##kind(ext, slot, name, ret, args)
#include "common/host/abi/host_services.def"
#undef HOST_SVC

}  // namespace recorders

// This overwrites entries set earlier, so a test that wants its own entry among the recorders must
// set it afterwards.
void FakeHost::install_recorders() {
#define HOST_SVC(ext, slot, name, ret, args, kind) \
    set(ext, slot, reinterpret_cast<void*>(static_cast<name##_t*>(&recorders::name)));
#include "common/host/abi/host_services.def"
#undef HOST_SVC
}
