/*
 * Builds one recording wrapper for each row of host_services.def and swaps the wrappers into the
 * host's service tables. A wrapper calls begin to store the arguments, forward to run the real
 * entry, and end to fill in the result. The record and the saved real entries are namespace-level,
 * so ServiceSpy objects share them and hold just their own installed flag. The tables must hold
 * the real entries again before the last user of the spy goes away, which is why uninstall also
 * runs from the destructor.
 */
#include "host/testkit/service_spy.h"

#include <bit>
#include <mutex>
#include <type_traits>

#include "host/core/service_table.h"
#include "host/core/services.h"

namespace host::testkit {
namespace {

struct Record {
    std::mutex mutex;
    std::vector<SpyCall> calls;
    bool active = false;
};

Record& record() {
    static Record r;
    return r;
}

// Integers are widened through int64_t, so an int32_t of -1 is recorded as 0xFFFFFFFFFFFFFFFF.
// Floating values keep the bit pattern of a double, not a rounded integer. A type outside the
// three groups, an enum for one, is recorded as 0.
template <class T>
uint64_t word(T v) {
    if constexpr (std::is_pointer_v<T>)
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
    else if constexpr (std::is_floating_point_v<T>)
        return std::bit_cast<uint64_t>(static_cast<double>(v));
    else if constexpr (std::is_integral_v<T>)
        return static_cast<uint64_t>(static_cast<int64_t>(v));
    else
        return 0;
}

template <class... T>
std::vector<uint64_t> words(T... v) {
    return {word(v)...};
}

// Returns an index, not a reference, because nested service calls can grow the vector and move its
// elements. The lock is dropped before the real entry runs, so a service that calls another
// through the tables does not deadlock here.
std::size_t begin(int ext, int slot, const char* name, std::vector<uint64_t> args) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    r.calls.push_back({ext, slot, name, std::move(args), 0, false});
    return r.calls.size() - 1;
}

void end(std::size_t index, uint64_t result) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    // A clear() made while the call was running can leave the index past the end; the result is
    // then dropped.
    if (index < r.calls.size()) {
        r.calls[index].result = result;
        r.calls[index].returned = true;
    }
}

// There is no catch here on purpose of the record: an exception from f skips end, so the row keeps
// returned == false.
template <class R, class F, class... A>
R forward(std::size_t index, F* f, A... a) {
    if constexpr (std::is_void_v<R>) {
        f(a...);
        end(index, 0);
    } else {
        R r = f(a...);
        end(index, word(r));
        return r;
    }
}

#define OVR_SPY_FIXED(e, s, name, ret, args)                            \
    name##_t* real_##name = nullptr;                                    \
    ret spy_##name(OVR_PARAMS args) {                                   \
        const std::size_t i = begin(e, s, #name, words(OVR_ARGS args)); \
        return forward<ret>(i, real_##name OVR_SPY_COMMA_ARGS args);    \
    }
#define OVR_SPY_CALLBACK_ONLY OVR_SPY_FIXED
#define OVR_SPY_VARIADIC(e, s, name, ret, args)                         \
    name##_t* real_##name = nullptr;                                    \
    ret spy_##name(OVR_PARAMS args, va_list ap) {                       \
        const std::size_t i = begin(e, s, #name, words(OVR_ARGS args)); \
        return forward<ret>(i, real_##name, OVR_ARGS args, ap);         \
    }
// The comma must vanish for a service without arguments, or the call to forward would end in a
// stray comma.
#define OVR_SPY_COMMA_ARGS(...) __VA_OPT__(, ) OVR_ARGS(__VA_ARGS__)

#define HOST_SVC(e, s, name, ret, args, kind) OVR_SPY_##kind(e, s, name, ret, args)
#include "common/host/abi/host_services.def"
#undef HOST_SVC

}  // namespace

void ServiceSpy::install() {
    if (installed_) return;
    clear();
// replaceServiceEntry hands back the entry it displaced, which becomes the wrapper's forwarding
// target.
#define HOST_SVC(e, s, name, ret, args, kind)  \
    real_##name = reinterpret_cast<name##_t*>( \
        replaceServiceEntry(e, s, reinterpret_cast<void*>(&spy_##name)));
#include "common/host/abi/host_services.def"
#undef HOST_SVC
    installed_ = true;
}

void ServiceSpy::uninstall() {
    if (!installed_) return;
#define HOST_SVC(e, s, name, ret, args, kind) \
    replaceServiceEntry(e, s, reinterpret_cast<void*>(real_##name));
#include "common/host/abi/host_services.def"
#undef HOST_SVC
    installed_ = false;
}

std::vector<SpyCall> ServiceSpy::calls() const {
    std::lock_guard lock(record().mutex);
    return record().calls;
}

std::vector<SpyCall> ServiceSpy::callsTo(int extension, int slot) const {
    std::vector<SpyCall> out;
    // calls() returns a copy, so moving elements out of it leaves the shared record intact.
    for (SpyCall& c : calls())
        if (c.extension == extension && c.slot == slot) out.push_back(std::move(c));
    return out;
}

void ServiceSpy::clear() {
    std::lock_guard lock(record().mutex);
    record().calls.clear();
}

}  // namespace host::testkit
