// The map extension qxeaa: maps from fixed-length byte keys to 32-bit values.
#include <string>
#include <unordered_map>

#include "common/host/abi/thread_objects.h"
#include "common/host/abi/tree_objects.h"
#include "host/ext/runtime_extensions.h"

namespace host::ext {
namespace {

// Hands out one static table of function pointers whose create entry builds maps with a fixed key
// length. Each map begins with its own table holding put, get and release, so callers reach the
// functions through word slots. mapRelease frees a map made by mapCreate, while the static
// extension object's release frees nothing.
inline constexpr int kObjectWords = 10;
inline constexpr int64_t kMaxKeyLength = 1 << 20;

struct MapObject {
    void* words[kObjectWords] = {};
    int64_t keyLength = 0;
    std::unordered_map<std::string, int32_t> values;
    std::string key(const void* k) const {
        // Takes exactly keyLength raw bytes, zero bytes included, so the caller's buffer must hold
        // that many and may change afterwards.
        return std::string(static_cast<const char*>(k), keyLength);
    }
};

int32_t mapPut(void* map, const void* key, int32_t value) {
    auto* m = static_cast<MapObject*>(map);
    if (!key) return -1;
    // A repeated key overwrites its earlier value.
    m->values[m->key(key)] = value;
    return 0;
}
int32_t mapGet(void* map, const void* key) {
    auto* m = static_cast<MapObject*>(map);
    // A null key looks the same as a missing one, as does a stored value equal to kMapAbsent.
    if (!key) return kMapAbsent;
    auto it = m->values.find(m->key(key));
    return it == m->values.end() ? kMapAbsent : it->second;
}
int32_t mapRelease(void* map) {
    delete static_cast<MapObject*>(map);
    return 0;
}

void* mapCreate(void*, int64_t keyLength) {
    if (keyLength < 1 || keyLength > kMaxKeyLength) return nullptr;
    auto* m = new MapObject;
    m->keyLength = keyLength;
    m->words[kMapRelease] = reinterpret_cast<void*>(static_cast<MapReleaseFn>(&mapRelease));
    m->words[kMapPut] = reinterpret_cast<void*>(static_cast<MapPutFn>(&mapPut));
    m->words[kMapGet] = reinterpret_cast<void*>(static_cast<MapGetFn>(&mapGet));
    return m;
}

struct ExtensionObject {
    void* words[kObjectWords] = {};
};
int32_t extensionRelease(void*) { return 0; }

}  // namespace

void* createMapExtension() {
    // Built once, on the first call; later calls return the same pointer.
    static ExtensionObject ext = [] {
        ExtensionObject e;
        e.words[kExtensionRelease] =
            reinterpret_cast<void*>(static_cast<ExtensionReleaseFn>(&extensionRelease));
        e.words[kExtensionCreate] = reinterpret_cast<void*>(static_cast<MapCreateFn>(&mapCreate));
        return e;
    }();
    return &ext;
}

}  // namespace host::ext
