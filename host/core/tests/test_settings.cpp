// System options, macro variables and the name/value store, through the
// services and kernel slots the modules use.
#include <gtest/gtest.h>

#include <cstring>

#include "host/core/host_runtime.h"
#include "host/core/log.h"
#include "host/core/macro_vars.h"
#include "host/core/name_value_store.h"
#include "host/core/services.h"
#include "host/core/system_options.h"

using namespace host;

namespace {

// The key's length is in UTF-16 units but size is in bytes. size works both ways: it gives the
// room in value on entry and holds the size of the stored value afterwards, even when the room was
// too small.
int32_t nvGet(const std::u16string& key, int32_t type, void* value, int64_t* size) {
    HostKernel* k = hostKernel();
    return slot_entry<KernelNameValueGetFn>(k, kKernelNameValueGet)(
        k, key.data(), static_cast<int64_t>(key.size()), type, value, size);
}
int32_t nvSet(const std::u16string& key, int32_t type, const void* value, int64_t size) {
    HostKernel* k = hostKernel();
    return slot_entry<KernelNameValueSetFn>(k, kKernelNameValueSet)(
        k, key.data(), static_cast<int64_t>(key.size()), type, value, size);
}

}  // namespace

TEST(NameValueStore, PresetsTypesAndResults) {
    // The store is shared by the process; reset() brings back the presets read below and drops
    // what other tests have set.
    nameValueStore().reset();
    int64_t n = 0, size = 8;
    ASSERT_EQ(nvGet(u"HOST.CPUCOUNT", kNameValueInt64, &n, &size), 0);  // any case
    EXPECT_EQ(n, hardwareCpuCount());
    // size is set again before each call because the call can overwrite it.
    size = 8;
    ASSERT_EQ(nvGet(u"host.cpucorecount", kNameValueInt64, &n, &size), 0);
    size = 8;
    ASSERT_EQ(nvGet(u"QXNLS.ZRB_SESSION_CEI", kNameValueInt64, &n, &size), 0);
    EXPECT_EQ(n, 20);
    double d = 0;
    size = 8;
    // Two failures with different codes: here the key exists but holds an integer, below the key
    // is absent. The codes have their top bit set and so are negative as int32_t; the casts let
    // them be compared with the hexadecimal values.
    EXPECT_EQ(static_cast<uint32_t>(nvGet(u"host.cpucount", kNameValueDouble, &d, &size)),
              0x803fc264u);
    EXPECT_EQ(static_cast<uint32_t>(nvGet(u"OSENV.OVR_RNG_METHOD", kNameValueText, &d, &size)),
              0x803fc26au);
    HostKernel* k = hostKernel();
    // Here 0 means that the key does not exist, unlike the get and set calls, where 0 is success.
    // The 7 counts the characters of the key.
    EXPECT_EQ(slot_entry<KernelNameValueExistsFn>(k, kKernelNameValueExists)(k, u"osenv.x", 7), 0);

    const std::u16string word = u"MT64";
    // The 8 is in bytes: four characters of 2 bytes each. The key is set in lower case and read
    // back in upper case.
    ASSERT_EQ(nvSet(u"osenv.ovr_rng_method", kNameValueText, word.data(), 8), 0);
    char16_t buf[16] = {};
    size = sizeof buf;
    ASSERT_EQ(nvGet(u"OSENV.OVR_RNG_METHOD", kNameValueText, buf, &size), 0);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(std::u16string(buf, 4), word);
    size = 4;  // too small: refused, with the size needed
    EXPECT_NE(nvGet(u"OSENV.OVR_RNG_METHOD", kNameValueText, buf, &size), 0);
    EXPECT_EQ(size, 8);
}

TEST(NameValueStore, CommandLineValuesAreTypedByTheirForm) {
    // A store of its own, so these values do not reach the one the services use.
    NameValueStore s;
    // The form of the text decides the type: digits alone give an integer, a decimal point gives a
    // double, and a word stays text. Reading with the matching type is what the checks below rely
    // on.
    s.setFromText("qxbug.RNGSEED", "12345");
    s.setFromText("a.double", "0.5");
    s.setFromText("OSENV.OVR_RNG_MESSAGES", "NOTE");
    int64_t n = 0, size = 8;
    EXPECT_EQ(s.get(u"QXBUG.RNGSEED", kNvTypeInt64, &n, &size), kNvOk);
    EXPECT_EQ(n, 12345);
    double d = 0;
    size = 8;
    EXPECT_EQ(s.get(u"a.double", kNvTypeDouble, &d, &size), kNvOk);
    EXPECT_EQ(d, 0.5);
    char16_t t[8];
    size = sizeof t;
    EXPECT_EQ(s.get(u"osenv.ovr_rng_messages", kNvTypeText, t, &size), kNvOk);
    // size comes back in bytes, so half of it is the number of characters: 8 / 2 = 4 for "NOTE".
    EXPECT_EQ(narrow(std::u16string_view(t, static_cast<std::size_t>(size) / 2)), "NOTE");
}

TEST(MacroVariables, NumbersTextsAndTheSeedEcho) {
    hostLog().open("");
    MacroVariables& m = macroVariables();
    // The variables are shared by the process, so they are cleared here and again at the end to
    // keep them from other tests.
    m.clear();
    void* ctx = host_svc::hostGetSymbolContext(nullptr, 0);
    double v = 0;
    // A negative result covers both a variable that is absent and, further down, one whose text is
    // not a number. Names match in any case, and 11 is the length of the name.
    EXPECT_LT(host_svc::hostGetMacroVar(ctx, "_testthread", 11, &v, 78, 0), 0);  // absent
    m.setText("_TESTTHREAD", "1");
    EXPECT_EQ(host_svc::hostGetMacroVar(ctx, "_testthread", 11, &v, 78, 0), 0);
    EXPECT_EQ(v, 1.0);
    m.setText("word", "abc");
    EXPECT_LT(host_svc::hostGetMacroVar(ctx, "WORD", 4, &v, 78, 0), 0);  // not numeric
    // Setting this variable also writes it to the log. The value is a double but must appear with
    // all its digits and no exponent, since it is a seed that someone may want to use again.
    EXPECT_EQ(host_svc::hostSetMacroVar(ctx, "SYSRANEND", 9, 123456789.0, 70, 0), 0);
    EXPECT_EQ(m.number("sysranend").value_or(0), 123456789.0);
    EXPECT_EQ(hostLog().lines().back(), "NOTE: SYSRANEND=123456789");
    m.clear();
}

TEST(SystemOptions, DefaultsValuesAndRefusals) {
    // A separate set of options, so the values tried here leave those of the run alone.
    SystemOptions o;
    EXPECT_EQ(o.number("threads").value_or(0), 1.0);
    EXPECT_EQ(o.number("CPUCOUNT").value_or(0), hardwareCpuCount());
    EXPECT_EQ(o.text("VALIDVARNAME").value_or(""), "V7");
    // The fallback "x" would show up if the option were unknown, so this also checks that DEBUG
    // exists.
    EXPECT_EQ(o.text("DEBUG").value_or("x"), "");
    // set() returns an error text or nothing, so has_value() being false means that the value was
    // accepted.
    EXPECT_FALSE(o.set("threads", "4").has_value());
    EXPECT_EQ(o.number("THREADS").value_or(0), 4.0);
    // THREADS=0 turns threading off; CPUCOUNT may be fractional (the modules
    // take its whole part) but not below 1.
    EXPECT_FALSE(o.set("THREADS", "0").has_value());
    // The fallback is -1 here because 0 is the value expected; value_or(0) would also pass for a
    // missing option.
    EXPECT_EQ(o.number("THREADS").value_or(-1), 0.0);
    EXPECT_FALSE(o.set("CPUCOUNT", "3.9").has_value());
    EXPECT_EQ(o.number("CPUCOUNT").value_or(0), 3.9);
    for (const char* bad : {"two", "-1", "1025", "1.5"})
        EXPECT_TRUE(o.set("THREADS", bad).has_value()) << bad;
    // nan needs a check of its own kind: every ordering comparison with it is false, so a test
    // such as "below 1 or above the limit" would let it through.
    for (const char* bad : {"0", "0.9", "-2", "1025", "nan", "inf", "x"})
        EXPECT_TRUE(o.set("CPUCOUNT", bad).has_value()) << bad;
    EXPECT_TRUE(o.set("VALIDVARNAME", "V9").has_value());
    // 4294967296 is 2^32, one more than 32 bits can hold. 1e3 is refused although 1000 is accepted
    // below, so the form of the text counts and not just its value.
    for (const char* bad : {"0", "-1", "1e3", "4294967296", "many"})
        EXPECT_TRUE(o.set("SORTRUN", bad).has_value()) << bad;
    // The smallest value accepted is 2, as set below; 4097 is too large and 2.5 is not whole.
    for (const char* bad : {"1", "4097", "2.5"})
        EXPECT_TRUE(o.set("SORTMERGE", bad).has_value()) << bad;
    EXPECT_FALSE(o.set("sortrun", "1000").has_value());
    EXPECT_FALSE(o.set("SORTMERGE", "2").has_value());
    EXPECT_EQ(o.number("SORTRUN").value_or(0), 1000.0);
    EXPECT_TRUE(o.set("../x", "1").has_value());
}

TEST(SystemOptions, ServicesReadTheRunsOptions) {
    // The services read the options of the run, not a local object, so this test has to change the
    // shared ones.
    systemOptions().set("DEBUG", "syn sem");
    int32_t len = 0;
    const char* dbg = host_svc::hostGetDebugSetting("DEBUG", &len);
    ASSERT_NE(dbg, nullptr);
    EXPECT_EQ(std::string(dbg, static_cast<std::size_t>(len)), "syn sem");
    // An emptied option is reported as null, not as a text of length 0. This also keeps the value
    // set above from later tests.
    systemOptions().set("DEBUG", "");
    EXPECT_EQ(host_svc::hostGetDebugSetting("DEBUG", &len), nullptr);
    double threads = 0;
    EXPECT_EQ(host_svc::hostGetOptionNumber("THREADS", 7, 0, 0, 0, &threads, 0, 0), 0);
    // 1 is the default, so this holds as long as no test leaves another THREADS value in the
    // shared options.
    EXPECT_EQ(threads, 1.0);
    const char* text = nullptr;
    int32_t tlen = 0;
    EXPECT_EQ(host_svc::hostGetOptionText("VALIDVARNAME", 12, 0, 0, 0, &text, &tlen, 0, nullptr),
              0);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(tlen)), "V7");
    EXPECT_NE(host_svc::hostGetOptionNumber("NOSUCH", 6, 0, 0, 0, &threads, 0, 0), 0);
}

TEST(HostObjectLayout, TablesAndWordsTheModulesRead) {
    HostObject* h = hostObject();
    EXPECT_EQ(h->upcase_table['a'], 'A');
    EXPECT_EQ(h->upcase_table[0xE9], 0xC9);  // Latin-1 e acute
    // Latin-1 capitals lie 0x20 below their small letters, as 0xE9 and 0xC9 do. The same step from
    // 0xF7 would lead to 0xD7, the multiplication sign, so this entry must map to itself.
    EXPECT_EQ(h->upcase_table[0xF7], 0xF7);  // division sign stays
    EXPECT_EQ(h->class_table['7'] & kCharClassDigit, kCharClassDigit);
    EXPECT_EQ(h->class_table['A'] & kCharClassDigit, 0);
    EXPECT_EQ(h->nls->active, nullptr);
    EXPECT_EQ(h->encoding->number, kEncodingPassThrough);
    EXPECT_EQ(h->current_task_slot, nullptr);
    EXPECT_EQ(h->alternate_mode, 0);
    // The baseline hides the wide vector bit in the word the modules read. It is switched off
    // again right after the check because the setting outlasts this test.
    setCpuBaseline(true);
    EXPECT_EQ(*h->processor->capability & kCpuWideVectors, 0u);
    setCpuBaseline(false);
    EXPECT_NE(h->kernel->slot[kKernelMessageObject], nullptr);  // the random-number library's messages
    EXPECT_NE(h->kernel->slot[kKernelNlsObject], nullptr);
}

TEST(HostServices, TextsUpcasedInPlace) {
    char name[] = "effect";
    // The text is changed where it stands and its length is passed, so name has to be a writable
    // array and not a string literal.
    EXPECT_EQ(host_svc::hostNlsUpcase(name, 6), 0);
    EXPECT_STREQ(name, "EFFECT");
}
