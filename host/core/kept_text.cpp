/*
 * Interns texts in a mutex-guarded set; set nodes do not move, so earlier pointers survive later
 * insertions.
 */
#include "host/core/kept_text.h"

#include <mutex>
#include <set>
#include <string>

namespace host {

const char* keepText(std::string_view text) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> kept;
    std::lock_guard lock(mutex);
    auto it = kept.find(text);
    if (it == kept.end()) it = kept.emplace(text).first;
    return it->c_str();
}

}  // namespace host
