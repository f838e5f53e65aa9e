// The name/value store: UTF-16 keys compared without regard to case, each
// holding a double (type 2), a 64-bit integer (type 3) or a UTF-16 text
// (type 4). Preset: host.cpucount and host.cpucorecount (the machine's
// processors) and QXNLS.ZRB_SESSION_CEI = 20. Keys under OSENV. and qxbug.
// come only from --set; the process environment is never read.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace host {

inline constexpr int32_t kNvTypeDouble = 2;
inline constexpr int32_t kNvTypeInt64 = 3;
inline constexpr int32_t kNvTypeText = 4;

inline constexpr uint32_t kNvOk = 0;
inline constexpr uint32_t kNvAbsent = 0x803fc26a;
inline constexpr uint32_t kNvWrongType = 0x803fc264;
inline constexpr uint32_t kNvBadArgument = 0x803fc009;

inline constexpr int64_t kSessionEncoding = 20;

class NameValueStore {
  public:
    NameValueStore() { reset(); }
    void reset();  // back to the presets only

    bool exists(std::u16string_view key) const;
    // Reads into buffer of *size bytes; *size becomes the bytes of the value
    // (for a text, also when the buffer is too small: then kNvBadArgument).
    uint32_t get(std::u16string_view key, int32_t type, void* buffer, int64_t* size) const;
    uint32_t set(std::u16string_view key, int32_t type, const void* value, int64_t size);

    // From the command line: a whole number is stored as an integer, another
    // number as a double, anything else as text.
    void setFromText(std::string_view key, std::string_view value);

  private:
    using Value = std::variant<double, int64_t, std::u16string>;
    mutable std::mutex mutex_;
    std::map<std::u16string, Value> values_;  // keys upper-cased
};

NameValueStore& nameValueStore();

std::u16string widen(std::string_view latin1);
std::string narrow(std::u16string_view text);  // units above 0xFF become '?'

}  // namespace host
