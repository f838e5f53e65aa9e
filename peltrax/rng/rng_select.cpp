// Method selection: the keyword table with its aliases, grouped by the first
// letter, the default from the name/value store and the MTHYBRID fallback.
#include "peltrax/rng/rng.h"
#include "peltrax/rng/rng_text.h"

namespace ovr::rng {
namespace {

// Turns a requested keyword into an installed method. The request is trimmed, widened if narrow,
// replaced by the stored setting when empty, and then looked up in the table for its first letter.
// Whenever method is not null, some installer has filled it on return: MTHYBRID steps in when
// nothing was asked for, when the keyword is unknown and when the hardware is lacking, and the
// status tells these cases apart from success.
constexpr char16_t kMethodKey[] = u"OSENV.OVR_RNG_METHOD";
constexpr int kDefaultKeyCapacity = 15;  // at most 14 characters are read
constexpr int kLongestKeyword = kKeywordCapacity - 1;

using Installer = void (*)(RngMethod*);

// Several keywords may share one installer, as MT and MT64 do. An entry must sit in the group of
// its first letter, because no other group is searched for it.
struct KeywordEntry {
    const char16_t* keyword;
    Installer install;
};

// Each group is compared in this order; a null keyword ends it.
constexpr KeywordEntry kGroupF[] = {{u"FRY2X32", rng_install_fry2x32},
                                    {u"FRY2X64", rng_install_fry2x64},
                                    {u"FRY4X64", rng_install_fry4x64},
                                    {nullptr, nullptr}};
constexpr KeywordEntry kGroupH[] = {
    {u"HARD", rng_install_rdrand}, {u"HARDWARE", rng_install_rdrand}, {nullptr, nullptr}};
constexpr KeywordEntry kGroupM[] = {
    {u"MH3", rng_install_mh3},           {u"MT", rng_install_mt64},
    {u"MT1998", rng_install_mt1998},     {u"MT2002", rng_install_mt32},
    {u"MT32", rng_install_mt32},         {u"MT64", rng_install_mt64},
    {u"MTHYBRID", rng_install_mthybrid}, {nullptr, nullptr}};
constexpr KeywordEntry kGroupP[] = {{u"PCG", rng_install_pcg64i},
                                    {u"PCG32I", rng_install_pcg32i},
                                    {u"PCG64I", rng_install_pcg64i},
                                    {nullptr, nullptr}};
constexpr KeywordEntry kGroupR[] = {
    {u"RANUNI", rng_install_ranuni}, {u"RDRAND", rng_install_rdrand}, {nullptr, nullptr}};
constexpr KeywordEntry kGroupS[] = {
    {u"SUBKEY32", rng_install_subkey32}, {u"SUBKEY64", rng_install_subkey64}, {nullptr, nullptr}};
constexpr KeywordEntry kGroupT[] = {{u"TF", rng_install_fry4x64},
                                    {u"TF2", rng_install_fry2x64},
                                    {u"TF4", rng_install_fry4x64},
                                    {u"THREEFRY", rng_install_fry4x64},
                                    {u"THREEFRY2X32", rng_install_fry2x32},
                                    {u"THREEFRY2X64", rng_install_fry2x64},
                                    {u"THREEFRY4X64", rng_install_fry4x64},
                                    {u"TRNG", rng_install_rdrand},
                                    {nullptr, nullptr}};
constexpr KeywordEntry kGroupX[] = {
    {u"XOR64", rng_install_xor64},     {u"XOR128", rng_install_xor128},
    {u"XOR1024", rng_install_xor1024}, {u"XOR4096", rng_install_xor4096},
    {u"XORGENS", rng_install_xorgens}, {nullptr, nullptr}};

// Both cases are listed because the keyword is not upcased beforehand. The null result for other
// characters ends the caller's search loop at once.
const KeywordEntry* group_of(char16_t first) {
    switch (first) {
        case u'F':
        case u'f':
            return kGroupF;
        case u'H':
        case u'h':
            return kGroupH;
        case u'M':
        case u'm':
            return kGroupM;
        case u'P':
        case u'p':
            return kGroupP;
        case u'R':
        case u'r':
            return kGroupR;
        case u'S':
        case u's':
            return kGroupS;
        case u'T':
        case u't':
            return kGroupT;
        case u'X':
        case u'x':
            return kGroupX;
        default:
            return nullptr;
    }
}

// Trims blanks; false when the rest is too long to be a keyword.
template <class Ch>
bool trim(const Ch* text, int64_t length, int64_t* start, int64_t* count) {
    // A negative length means the text ends at a zero unit, and null text counts as empty. For "
    // MT " with length 5 the result is start 2 and count 2. Tabs are not trimmed.
    int64_t n = 0;
    if (text) {
        if (length < 0)
            while (text[n]) ++n;
        else
            n = length;
    }
    while (n > 0 && text[n - 1] == Ch(' ')) --n;
    int64_t b = 0;
    while (b < n && text[b] == Ch(' ')) ++b;
    *start = b;
    *count = n - b;
    // Tested after trimming, so blank padding never makes a short keyword too long.
    return *count <= kLongestKeyword;
}

}  // namespace

int32_t rng_select_method(const void* text, int64_t length, RngMethod* method, uint64_t flags) {
    if (!method) return 0;
    // Starts zeroed, so keyword[0] is defined even when no character gets copied.
    char16_t keyword[kKeywordCapacity + 1] = {};
    int64_t n = 0;
    bool too_long = false;
    int64_t start = 0;
    if (flags & kFlagWideRequest) {
        const auto* w = static_cast<const char16_t*>(text);
        too_long = !trim(w, length, &start, &n);
        if (!too_long)
            for (int64_t i = 0; i < n; ++i) keyword[i] = w[start + i];
    } else {
        const auto* c = static_cast<const char*>(text);
        too_long = !trim(c, length, &start, &n);
        // The length check has already run, so the widened text fits. A failed conversion returns
        // 0 and is then handled like an empty request.
        if (!too_long && n > 0) n = rng_widen(c + start, n, keyword);
    }
    if (!too_long && n == 0) {
        // The capacity passed here includes the terminator and must not exceed the size of
        // keyword.
        n = qxnrtget(kMethodKey, 0, keyword, kDefaultKeyCapacity);
        if (n == 0) {
            rng_install_mthybrid(method);
            return 0;
        }
    }
    Installer install = nullptr;
    if (!too_long) {
        for (const KeywordEntry* e = group_of(keyword[0]); e && e->keyword; ++e) {
            if (wide_equal_nocase(keyword, n, e->keyword, wide_length(e->keyword))) {
                install = e->install;
                break;
            }
        }
    }
    // Overlong requests arrive here too, since they skip the search and leave install null.
    if (!install) {
        rng_install_mthybrid(method);
        return static_cast<int32_t>(kStatusUnknownMethod);
    }
    install(method);
    // Zero seed_bytes marks a method that is kept only if the hardware instruction is available.
    // The test must follow install, which fills that field, and the fallback then overwrites the
    // whole choice.
    if (method->seed_bytes == 0 && !rng_rdrand_available()) {
        rng_install_mthybrid(method);
        return static_cast<int32_t>(kStatusNoRdrand);
    }
    return 0;
}

}  // namespace ovr::rng
