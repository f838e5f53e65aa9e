/*
 * Stands in for the host under the random number code during tests. The constructor copies the
 * default host table, points its context at the object, replaces the message, name-value and
 * system hooks with the functions below and installs the table; the destructor installs null in
 * its place. Each hook gets the object back from the context pointer, records what it was given or
 * answers from fields that the test can set. Values written through the store hooks can be read
 * back through the same store, and system queries without a scripted answer go on to the default
 * host.
 */
#include "peltrax/rng/tests/fake_host.h"

#include <algorithm>
#include <cstring>

namespace ovr::rng::testing {
namespace {

FakeHost* self(void* c) { return static_cast<FakeHost*>(c); }

// Copies text out of the arguments instead of keeping their pointers, so a recorded message can
// still be examined after the caller's buffers are gone. The kind says which field of the copy
// holds the value.
std::vector<RecordedArg> record(const RngArg* args, int count) {
    std::vector<RecordedArg> out;
    for (int k = 0; k < count; ++k) {
        const RngArg& a = args[k];
        RecordedArg r;
        r.kind = a.kind;
        switch (a.kind) {
            case RngArg::kInt:
                r.i = a.i;
                break;
            case RngArg::kLong:
                r.u = a.u;
                break;
            case RngArg::kDouble:
                r.d = a.d;
                break;
            case RngArg::kText: {
                // A negative length marks text that ends in a zero character, which then has to be
                // measured. Otherwise the length is taken as given and no terminator is needed.
                const int64_t n = a.length < 0 ? static_cast<int64_t>(std::strlen(a.s)) : a.length;
                // Going through unsigned char keeps bytes from 128 up in the range 128 to 255
                // where plain char is signed. A direct cast would spread the sign bit into the
                // wide character.
                for (int64_t i = 0; i < n; ++i)
                    r.text.push_back(static_cast<char16_t>(static_cast<unsigned char>(a.s[i])));
                break;
            }
            case RngArg::kWideText: {
                int64_t n = a.length;
                if (n < 0)
                    for (n = 0; a.w[n];) ++n;
                r.text.assign(a.w, a.w + n);
                break;
            }
        }
        out.push_back(r);
    }
    return out;
}

// Builds the key from an explicit length, so keys need no terminator.
std::u16string key_of(const char16_t* key, int64_t length) { return {key, key + length}; }

int32_t issue(void* c, int level, uint32_t number, const RngArg* args, int count) {
    self(c)->issued.push_back({level, number, record(args, count)});
    // The answer comes from a field, so a test can choose how the host seems to respond to an
    // issued message.
    return self(c)->issue_result;
}

int32_t print(void* c, int level, const char16_t* format, const RngArg* args, int count) {
    self(c)->printed.push_back({level, format, record(args, count)});
    return 0;
}

void report(void* c, uint32_t status) { self(c)->reported.push_back(status); }

int exists(void* c, const char16_t* key, int64_t length) {
    return self(c)->store.count(key_of(key, length)) ? 1 : 0;
}

// Reads a stored value only as the type it was stored with. An integer asked for as a double is
// reported as kNameValueOtherType and is not converted, while an unknown key gives
// kNameValueAbsent. In both cases the buffer and the size are left alone.
uint32_t get(void* c, const char16_t* key, int64_t length, int type, void* buffer, int64_t* size) {
    auto& store = self(c)->store;
    const auto it = store.find(key_of(key, length));
    if (it == store.end()) return kNameValueAbsent;
    const StoredValue& v = it->second;
    if (type == kValueDouble && std::holds_alternative<double>(v)) {
        std::memcpy(buffer, &std::get<double>(v), 8);
        *size = 8;
        return 0;
    }
    if (type == kValueInteger && std::holds_alternative<int64_t>(v)) {
        std::memcpy(buffer, &std::get<int64_t>(v), 8);
        *size = 8;
        return 0;
    }
    if (type == kValueText && std::holds_alternative<std::u16string>(v)) {
        const std::u16string& t = std::get<std::u16string>(v);
        // On entry the size is the buffer's capacity in bytes and on return the bytes copied.
        // Longer text is cut without an error and no terminator is added: a capacity of 6 receives
        // three characters.
        const int64_t bytes = std::min<int64_t>(*size, static_cast<int64_t>(t.size()) * 2);
        std::memcpy(buffer, t.data(), static_cast<size_t>(bytes));
        *size = bytes;
        return 0;
    }
    return kNameValueOtherType;
}

uint32_t set(void* c, const char16_t* key, int64_t length, int type, const void* value,
             int64_t size) {
    auto& store = self(c)->store;
    // A later write replaces the earlier value together with its type. Numbers are read as 8 bytes
    // whatever size says; text takes size in bytes, so 10 bytes make five characters.
    const std::u16string k = key_of(key, length);
    if (type == kValueDouble) {
        double d;
        std::memcpy(&d, value, 8);
        store[k] = d;
    } else if (type == kValueInteger) {
        int64_t i;
        std::memcpy(&i, value, 8);
        store[k] = i;
    } else {
        const auto* w = static_cast<const char16_t*>(value);
        store[k] = std::u16string(w, w + size / 2);
    }
    return 0;
}

int32_t query(void* c, int number, void* out, uint32_t flags) {
    if (number != kQueryProcessor) return -1;
    if (flags == kQueryFlagsCpuRecord) {
        auto* r = static_cast<uint8_t*>(out);
        // The processor record is cleared first, so the RDRAND bit is the one feature it can
        // report, and the test's flag decides whether it is set.
        std::memset(r, 0, kCpuRecordBytes);
        if (self(c)->rdrand) r[kCpuRecordRdrandByte] = kCpuRecordRdrandBit;
        return 0;
    }
    FakeHost* h = self(c);
    if (flags == kQueryFlagsClock && !h->clock.empty()) {
        // Plays back the scripted clock and then stays on its last entry: readings 1 and 2 are
        // answered as 1, 2, 2, 2. The test for an empty list above keeps size() - 1 from wrapping
        // round.
        const size_t i = std::min(h->clock_next++, h->clock.size() - 1);
        const double pair[2] = {h->clock[i], 0.0};
        std::memcpy(out, pair, sizeof pair);
        return 0;
    }
    return rng_host_default().system_query(nullptr, number, out, flags);
}

uint64_t query8(void* c) { return self(c)->query8_word; }
uint64_t task(void* c) { return self(c)->task_word; }

}  // namespace

FakeHost::FakeHost() {
    // Starting from the default table keeps working entries in the slots that are not replaced
    // here. The context is this object's address, so the object must stay where it is while the
    // table is installed.
    table = rng_host_default();
    table.context = this;
    table.issue = issue;
    table.print = print;
    table.report_status = report;
    table.nv_exists = exists;
    table.nv_get = get;
    table.nv_set = set;
    table.system_query = query;
    table.query8_word = query8;
    table.task_word = task;
    rng_host_install(&table);
}

// Installs null in place of this table, whose context would point at a dead object after
// destruction. Objects should not overlap, since the end of one also ends the installation of
// another.
FakeHost::~FakeHost() { rng_host_install(nullptr); }

int FakeHost::count(uint32_t number) const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const Issued& m : issued) n += m.number == number;
    return n;
}

std::vector<uint32_t> FakeHost::numbers() const {
    std::vector<uint32_t> out;
    for (const Issued& m : issued) out.push_back(m.number);
    return out;
}

// Widens byte by byte without decoding UTF-8, so it suits ASCII text. narrow goes the other way
// and keeps just the low byte of each character, so ASCII survives the round trip and other
// characters do not.
std::u16string u16(const std::string& s) { return {s.begin(), s.end()}; }

std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(static_cast<char>(c));
    return out;
}

}  // namespace ovr::rng::testing
