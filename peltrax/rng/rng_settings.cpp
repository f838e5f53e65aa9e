// Name/value settings of the library: text, number and limit reads and the
// word lookup, each with its failure report and optional debug trace.
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "peltrax/rng/rng.h"
#include "peltrax/rng/rng_host.h"
#include "peltrax/rng/rng_text.h"

namespace ovr::rng {
namespace {

// Reads and updates named settings through host callbacks, where a value may be stored as an
// integer, a double or text. Each public reader first asks for the type it wants; the numeric ones
// then fall back through read_integer to the other types. An absent value is an ordinary outcome,
// while other host failures are reported and replaced by a fallback. qxnrlimit and qxnrlook also
// write back, so calling them can change what the next call sees. The host has to supply nv_get
// and nv_set.
constexpr char16_t kDebugKey[] = u"OSENV.OVR_QXNR_DEBUG";
constexpr int64_t kTextCapacity = 99;  // at most 98 characters are read
constexpr int64_t kLimitFallback = 100;
constexpr double kLargestExact = 9007199254740992.0;  // 2^53

// The mere existence of the key turns tracing on, whatever its value. It is looked up anew on each
// call, so tracing can start or stop while the program runs.
bool debug_on() {
    const RngHost& h = rng_host();
    return h.nv_exists && h.nv_exists(h.context, kDebugKey, wide_length(kDebugKey));
}

void print(int level, const char16_t* format, const RngArg* args, int count) {
    const RngHost& h = rng_host();
    if (h.print) h.print(h.context, level, format, args, count);
}

// Prints a readable line first, then hands the raw status to the host; either callback may be
// absent.
void report_host_failure(const char* host_routine, const char16_t* key, int64_t klen,
                         const char* routine, uint32_t status) {
    const RngArg args[] = {arg_text(host_routine), arg_int(klen), arg_wide(key, klen),
                           arg_text(routine)};
    // Each %.*S consumes a length and then a text, so the order of args must follow the format.
    print(kLevelError, u"%s failed for %.*S in %hs", args, 4);
    const RngHost& h = rng_host();
    if (h.report_status) h.report_status(h.context, status);
}

void issue_direct(int level, uint32_t number, const RngArg* args, int count) {
    const RngHost& h = rng_host();
    if (h.issue) h.issue(h.context, level, number, args, count);
}

// Either status says the value exists under another type, which leads the readers to try a
// different one instead of reporting a failure.
bool other_type(uint32_t status) {
    return status == kNameValueOtherType || status == kNameValueOtherType2;
}

// Reads a text value; returns its length, 0 when absent or on failure.
int64_t read_text(const char16_t* key, int64_t klen, char16_t* buffer, int64_t capacity,
                  const char* routine, uint32_t* status_out) {
    // Without room for a terminator nothing is touched, neither buffer nor status_out.
    if (capacity < 1) return 0;
    buffer[0] = 0;
    const RngHost& h = rng_host();
    // The host works in bytes, and one unit is held back for the terminator: capacity 99 offers
    // 196 bytes, or 98 characters.
    int64_t size = (capacity - 1) * static_cast<int64_t>(sizeof(char16_t));
    const uint32_t status = h.nv_get(h.context, key, klen, kValueText, buffer, &size);
    if (status_out) *status_out = status;
    if (status != 0) {
        buffer[0] = 0;
        // Absence and a different type are left for the caller to tell apart through status_out.
        if (status != kNameValueAbsent && !other_type(status))
            report_host_failure("qxNameValueGet", key, klen, routine, status);
        return 0;
    }
    int64_t n = size / static_cast<int64_t>(sizeof(char16_t));
    // Clamping at both ends keeps the terminator inside the buffer whatever size the host reports.
    if (n > capacity - 1) n = capacity - 1;
    if (n < 0) n = 0;
    buffer[n] = 0;
    return n;
}

bool is_blank(char16_t c) { return c == u' '; }

// Parses blanks, sign, digits, an optional point with only zeros, blanks.
bool parse_integer_text(const char16_t* t, int64_t n, int64_t* out) {
    // Accepts "  -12.00 " as -12 and "5." as 5, but refuses "5.5" and ".0". On refusal out keeps
    // its old value.
    int64_t i = 0;
    while (i < n && is_blank(t[i])) ++i;
    bool negative = false;
    if (i < n && (t[i] == u'+' || t[i] == u'-')) negative = t[i++] == u'-';
    // Summing in a double lets a long run of digits grow without integer overflow; the result is
    // limited before the cast.
    double value = 0.0;
    const int64_t digits_start = i;
    while (i < n && t[i] >= u'0' && t[i] <= u'9') value = value * 10.0 + (t[i++] - u'0');
    // At least one digit must precede the point.
    if (i == digits_start) return false;
    if (i < n && t[i] == u'.') {
        ++i;
        while (i < n && t[i] == u'0') ++i;
    }
    while (i < n && is_blank(t[i])) ++i;
    // Anything left over, such as a nonzero decimal or a letter, refuses the whole text.
    if (i != n) return false;
    if (negative) {
        // The two signs differ beyond 2^53: a large negative number is refused, while a large
        // positive one is cut to 2^53.
        if (value > kLargestExact) return false;
        *out = -static_cast<int64_t>(value);
    } else {
        *out = static_cast<int64_t>(value > kLargestExact ? kLargestExact : value);
    }
    return true;
}

// The shortest text that reads back as d (at most capacity - 1 units).
int64_t double_text(double d, char16_t* out, int64_t capacity) {
    char narrow[32];
    // to_chars writes no terminator, so one is added after the copy. The capacity must be at least
    // 1 for that.
    const auto r = std::to_chars(narrow, narrow + sizeof narrow, d);
    int64_t n = r.ec == std::errc{} ? r.ptr - narrow : 0;
    if (n > capacity - 1) n = capacity - 1;
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<char16_t>(narrow[i]);
    out[n] = 0;
    return n;
}

// The message carries the rejected text, the key and the accepted range of -2^53 to 2^53.
void refuse_number(const char16_t* text, int64_t tlen, const char16_t* key, int64_t klen) {
    const RngArg args[] = {
        arg_int(tlen),       arg_wide(text, tlen),       arg_int(klen),
        arg_wide(key, klen), arg_double(-kLargestExact), arg_double(kLargestExact)};
    issue_direct(kLevelError, kMsgNotNumber, args, 6);
}

// Reads a stored integer (the "qxnrlget" routine): false when unreadable.
bool read_integer(const char16_t* key, int64_t klen, int64_t* out, bool* as_text) {
    // Tries the integer type, then text, then double. as_text reports that the value was not
    // stored as an integer, so that qxnrlimit can write it back as text.
    const RngHost& h = rng_host();
    int64_t value = 0;
    int64_t size = sizeof value;
    *as_text = false;
    uint32_t status = h.nv_get(h.context, key, klen, kValueInteger, &value, &size);
    if (status == 0) {
        *out = value;
    } else if (other_type(status)) {
        char16_t text[kTextCapacity];
        uint32_t tstatus = 0;
        // The separate tstatus tells an empty text, which goes on to be parsed and refused, from a
        // failed read.
        int64_t n = read_text(key, klen, text, kTextCapacity, "qxnrlget", &tstatus);
        if (other_type(tstatus)) {
            // A number stored as a double (a value such as 5.000 or 5.5 on
            // the command line) is read as the text that writes it: a whole
            // value as its integer, a fraction refused.
            double d = 0.0;
            int64_t dsize = sizeof d;
            // A failure at this last attempt returns false without a report.
            if (h.nv_get(h.context, key, klen, kValueDouble, &d, &dsize) != 0) return false;
            n = double_text(d, text, kTextCapacity);
            tstatus = 0;
        }
        if (tstatus != 0) return false;
        *as_text = true;
        // as_text is already true here, so a refused text still counts as text for the caller.
        if (!parse_integer_text(text, n, out)) {
            refuse_number(text, n, key, klen);
            return false;
        }
    } else {
        if (status != kNameValueAbsent)
            report_host_failure("qxNameValueGet", key, klen, "qxnrlget", status);
        return false;
    }
    if (debug_on()) {
        const RngArg args[] = {arg_text("qxnrlget"), arg_int(klen), arg_wide(key, klen),
                               arg_int(*out)};
        print(kLevelInfo, u"%hs(%.*S)=%lli", args, 4);
    }
    return true;
}

void store_integer(const char16_t* key, int64_t klen, int64_t value, bool as_text) {
    const RngHost& h = rng_host();
    uint32_t status;
    const char* routine;
    if (as_text) {
        char narrow[32];
        char16_t text[32];
        // The longest value, INT64_MIN, takes 20 characters, so 32 leave ample room.
        const int n = std::snprintf(narrow, sizeof narrow, "%" PRId64, value);
        // Runs to n inclusive to copy the terminator, although the length given to nv_set leaves
        // it out.
        for (int i = 0; i <= n; ++i) text[i] = static_cast<char16_t>(narrow[i]);
        routine = "qxnrtset";
        status = h.nv_set(h.context, key, klen, kValueText, text, n * 2);
        if (debug_on()) {
            const RngArg args[] = {arg_text(routine), arg_int(klen), arg_wide(key, klen),
                                   arg_int(n), arg_wide(text, n)};
            print(kLevelInfo, u"%hs(%.*S)='%.*S'", args, 5);
        }
    } else {
        routine = "qxnrlset";
        status = h.nv_set(h.context, key, klen, kValueInteger, &value, sizeof value);
        if (debug_on()) {
            const RngArg args[] = {arg_text(routine), arg_int(klen), arg_wide(key, klen),
                                   arg_int(value)};
            print(kLevelInfo, u"%hs(%.*S)=%lli", args, 4);
        }
    }
    // Reported after the trace, so a debug log shows the attempted value even when storing it
    // failed.
    if (status != 0) report_host_failure("qxNameValueSet", key, klen, routine, status);
}

}  // namespace

int64_t qxnrtget(const char16_t* key, int64_t key_len, char16_t* buffer, int64_t capacity) {
    const int64_t klen = key_length(key, key_len);
    const int64_t n = read_text(key, klen, buffer, capacity, "qxnrtget", nullptr);
    // The trace prints buffer with a plain %s, which relies on the terminator that read_text
    // writes only for a positive capacity.
    if (debug_on() && capacity > 0) {
        const RngArg args[] = {arg_text("qxnrtget"), arg_int(klen), arg_wide(key, klen),
                               arg_wide(buffer, n)};
        print(kLevelInfo, u"%hs(%.*S)='%s'", args, 4);
    }
    return n;
}

// A stored double is returned as it is. Other types go through read_integer, so the text "7" gives
// 7.0, while the text "2.5" is refused and leaves fallback in place.
double qxnrdget(const char16_t* key, int64_t key_len, double fallback) {
    const int64_t klen = key_length(key, key_len);
    const RngHost& h = rng_host();
    double value = fallback;
    double read = 0.0;
    int64_t size = sizeof read;
    uint32_t status = h.nv_get(h.context, key, klen, kValueDouble, &read, &size);
    if (status == 0) {
        value = read;
    } else if (other_type(status)) {
        int64_t whole = 0;
        bool as_text = false;
        if (read_integer(key, klen, &whole, &as_text)) value = static_cast<double>(whole);
    } else if (status != kNameValueAbsent) {
        report_host_failure("qxNameValueGet", key, klen, "qxnrdget", status);
    }
    if (debug_on()) {
        const RngArg args[] = {arg_text("qxnrdget"), arg_int(klen), arg_wide(key, klen),
                               arg_double(value)};
        print(kLevelInfo, u"%hs(%.*S)=%20g", args, 4);
    }
    return value;
}

// Counts a stored limit down by one per call and returns what remains. With initial 3 and no
// stored value, successive calls return 3, 2, 1, 0 and then -1 from there on.
int32_t qxnrlimit(const char16_t* key, int64_t key_len, int64_t initial) {
    const int64_t klen = key_length(key, key_len);
    const RngHost& h = rng_host();
    int64_t remaining;
    if (!h.nv_exists(h.context, key, klen)) {
        // The first call only creates the value and does not count against the limit.
        store_integer(key, klen, initial, false);
        remaining = initial;
    } else {
        int64_t b = 0;
        bool as_text = false;
        if (!read_integer(key, klen, &b, &as_text)) {
            if (debug_on()) {
                const RngArg args[] = {arg_int(klen), arg_wide(key, klen), arg_text("qxnrlimit")};
                print(kLevelError,
                      u"qxNameValueGet failed for %.*S in %hs. The existing value may not be a "
                      u"QXChar string or OVRLONG.",
                      args, 3);
            }
            // An unreadable value restarts the count at 100, so 99 is stored and returned by this
            // call.
            b = kLimitFallback;
        }
        // Issued on the call that takes the count from 1 to 0, so later calls at 0 or -1 stay
        // quiet.
        if (b == 1) {
            const RngArg args[] = {arg_int(klen), arg_wide(key, klen)};
            issue_direct(kLevelNote, kMsgLimitReached, args, 2);
        }
        // Values below -1 are raised to -1: a stored -50 becomes -1.
        remaining = b - 1 < -1 ? -1 : b - 1;
        // Keeps text as text, so the stored type does not change under other readers of the same
        // key.
        store_integer(key, klen, remaining, as_text);
    }
    if (debug_on()) {
        const RngArg args[] = {arg_text("qxnrlimit"), arg_int(klen), arg_wide(key, klen),
                               arg_int(remaining)};
        print(kLevelInfo, u"%hs(%.*S)=%lli", args, 4);
    }
    // Only the returned number is limited to 32 bits; the stored count keeps its full value.
    if (remaining > INT32_MAX) return INT32_MAX;
    if (remaining < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(remaining);
}

// Maps the stored word to its number in a table that ends at a null word. Absent, empty or blank
// text returns fallback without any message, and a null table matches nothing.
int qxnrlook(const char16_t* key, int64_t key_len, int fallback, const LookWord* words) {
    const int64_t klen = key_length(key, key_len);
    char16_t text[kTextCapacity];
    int64_t n = read_text(key, klen, text, kTextCapacity, "qxnrlook", nullptr);
    while (n > 0 && is_blank(text[n - 1])) --n;
    text[n] = 0;
    // The stored text is upcased but the table is not, so table words must be written in upper
    // case. Leading blanks remain and prevent a match.
    wide_upcase(text, n);
    const bool debug = debug_on();
    int result = fallback;
    if (n > 0) {
        bool matched = false;
        for (const LookWord* w = words; w && w->word; ++w) {
            const int64_t wlen = wide_length(w->word);
            // Equal lengths are required first, which keeps memcmp inside both texts and stops a
            // prefix from matching.
            const bool equal =
                wlen == n && std::memcmp(w->word, text, static_cast<size_t>(n) * 2) == 0;
            // Traces each comparison, so a debug log shows which words were tried before the
            // match.
            if (debug) {
                const RngArg args[] = {arg_text("qxnrlook"),    arg_int(klen),
                                       arg_wide(key, klen),     arg_int(n),
                                       arg_wide(text, n),       arg_int(wlen),
                                       arg_wide(w->word, wlen), arg_int(w->value)};
                print(kLevelInfo,
                      equal ? u"%hs(%.*S) '%.*S' == '%.*S' %i" : u"%hs(%.*S) '%.*S' != '%.*S' %i",
                      args, 8);
            }
            if (equal) {
                result = w->value;
                matched = true;
                break;
            }
        }
        // An unknown word is reported and then replaced by empty text. Once that store succeeds,
        // the next lookup finds length 0 and returns fallback without repeating the message.
        if (!matched) {
            const RngArg args[] = {arg_int(n), arg_wide(text, n), arg_int(klen),
                                   arg_wide(key, klen)};
            issue_direct(kLevelError, kMsgNotWord, args, 4);
            const RngHost& h = rng_host();
            const char16_t empty[1] = {0};
            // Length 0 stores an empty value, so the key remains present.
            const uint32_t status = h.nv_set(h.context, key, klen, kValueText, empty, 0);
            if (status != 0) report_host_failure("qxNameValueSet", key, klen, "qxnrtset", status);
        }
    }
    if (debug) {
        const RngArg args[] = {arg_text("qxnrlook"), arg_int(klen), arg_wide(key, klen),
                               arg_int(result),      arg_int(n),    arg_wide(text, n)};
        print(kLevelInfo, u"%hs(%.*S)=%i '%.*S'", args, 6);
    }
    return result;
}

}  // namespace ovr::rng
