/*
 * Keeps the host's string objects in one process-wide table keyed by their own address, which also
 * owns them. makeString enters an object with a count of 1, retainString and releaseString move
 * that count, and the entry is erased when it reaches zero or when releaseAllStrings empties the
 * table. Pointers from modules are only looked up, never dereferenced before they are found, and
 * each table access holds the registry's mutex.
 */
#include "host/text/string_object.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace host::text {
namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<const void*, std::unique_ptr<StringObject>> objects;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

StringObject* makeString(std::string_view text) {
    auto obj = std::make_unique<StringObject>();
    obj->text.assign(text);
    // Taken before the move below empties obj; the address stays valid because the map owns the
    // object through a pointer, so rehashing does not move it.
    StringObject* raw = obj.get();
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.objects.emplace(raw, std::move(obj));
    return raw;
}

bool isStringObject(const void* object) {
    if (!object) return false;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.objects.count(object) != 0;
}

std::string_view stringText(const void* object) {
    if (!object) return {};
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.objects.find(object);
    if (it == r.objects.end()) return {};
    return it->second->text;
}

bool retainString(const void* object) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.objects.find(object);
    if (it == r.objects.end()) return false;
    ++it->second->references;
    return true;
}

bool releaseString(const void* object) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.objects.find(object);
    if (it == r.objects.end()) return false;
    if (--it->second->references <= 0) r.objects.erase(it);
    return true;
}

void releaseAllStrings() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.objects.clear();
}

std::size_t liveStringCount() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.objects.size();
}

int64_t utf8Length(std::string_view text) {
    int64_t n = 0;
    // Continuation bytes have the form 10xxxxxx and are skipped: the bytes C3 A9 count as one
    // character.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace host::text
