// Checks of a built procedure module, loaded as the host loads it. A driver's test
// defines OVR_MODULE_FILE, OVR_MODULE_NAME and OVR_MODULE_CATALOGUE and includes
// this file once. The module gets a minimal host object of its own here: the test
// does not link the module runtime, so everything it sees went through the exports.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "common/host/abi/host_abi.h"

namespace loaded_module {

// Loads the built module with dlopen and checks what its exports hand out: the version record, the
// image information and the entry table reached from it. MiniHost plays the host, with service
// tables whose functions store their arguments in globals, answer from a global, or throw. The
// version check needs the Library alone; the other tests first pass a MiniHost object to the
// duz_main export and then call through the table it returned. Exit is what the exit service
// throws, so ending a step unwinds out of the module and back into the test.
struct Exit {
    int32_t status;
};

// The globals are shared by the tests of this header, so a test that reads them sets them first;
// -1 stands for no message yet.
int32_t issued_catalogue = -1;
int32_t issued_number = -1;
int32_t entry_callback_answer = 0;

void issue_message(int32_t catalogue, int32_t number, va_list) {
    issued_catalogue = catalogue;
    issued_number = number;
}
// Throwing keeps the service from returning into the module, and carries the status to the catch
// in the test.
void exit_step(int32_t status, int32_t) { throw Exit{status}; }
int32_t entry_callback() { return entry_callback_answer; }

// The members point at each other, for example processor at capability and object at tables. A
// copy would still point into its source, so the host has to stay where it was built for as long
// as the module may use it.
struct MiniHost {
    HostServiceTable table1{};
    HostServiceTable table39{};
    // Entries other than 1 and 39 stay null, so a module calling a service of another extension
    // would find no table here.
    HostServiceTable* tables[kHostExtensionCount] = {};
    // Starts at zero and is not set by the host functions here, so a 1 seen later shows that the
    // module's side marked the extension as used.
    uint8_t used[kHostExtensionCount] = {};
    uint32_t capability = kCpuWideVectors;
    HostProcessorInfo processor{&capability};
    HostKernel kernel{};
    HostObject object{};
    MiniHost() {
        tables[1] = &table1;
        tables[39] = &table39;
        // The inner cast checks the function against the declared service type at compile time;
        // the cast to void* would accept any signature.
        table1.slot[hostEntryCallback_slot] =
            reinterpret_cast<void*>(static_cast<hostEntryCallback_t*>(&entry_callback));
        table39.slot[hostIssueMessage_slot] =
            reinterpret_cast<void*>(static_cast<hostIssueMessage_t*>(&issue_message));
        table39.slot[hostExitStep_slot] =
            reinterpret_cast<void*>(static_cast<hostExitStep_t*>(&exit_step));
        object.service_tables = tables;
        object.extension_used = used;
        object.processor = &processor;
        object.kernel = &kernel;
    }
};

struct Library {
    // RTLD_NOW resolves the undefined functions at load time, so a missing one fails here and not
    // in the middle of a test. RTLD_LOCAL keeps the module's symbols from serving libraries loaded
    // later.
    void* handle = dlopen(OVR_MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        // Pointers obtained from the module, such as the image information and the entry table,
        // are invalid after this, so the Library must outlive their use.
        if (handle != nullptr) dlclose(handle);
    }
    template <class Fn>
    Fn symbol(const char* name) const {
        return reinterpret_cast<Fn>(dlsym(handle, name));
    }
};

// The seconds of word 3, written as the text of word 16.
std::string date_text(uint64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // UTC, so the text does not depend on the time zone of the machine. Seconds 0 gives "Thu Jan
    // 01 00:00:00 UTC 1970", with the day padded by a zero.
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S UTC %Y", &tm);
    return buf;
}

TEST(LoadedModule, VersionRecordIsCopiedWithoutBinding) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto copy = lib.symbol<VersionCopyFn>(kExportVersion);
    ASSERT_NE(copy, nullptr);
    // The 16 extra bytes keep the 0xAB pattern unless the copy writes past the record.
    unsigned char buffer[kVersionRecordBytes + 16];
    std::memset(buffer, 0xAB, sizeof buffer);
    EXPECT_EQ(copy(buffer), 0);
    for (std::size_t i = kVersionRecordBytes; i < sizeof buffer; ++i) {
        ASSERT_EQ(buffer[i], 0xAB) << "written beyond the record at " << i;
    }
    VersionRecord v;
    // Copied into a typed record because the byte buffer is not guaranteed to have the alignment
    // VersionRecord needs.
    std::memcpy(&v, buffer, sizeof v);
    for (uint64_t w : v.zero) EXPECT_EQ(w, 0u);
    EXPECT_STREQ(v.empty2, "");
    EXPECT_STREQ(v.empty8, "");
    EXPECT_STREQ(v.empty11, "");
    EXPECT_STREQ(v.version_word, "version");
    EXPECT_STREQ(v.separator, "::");
    EXPECT_STREQ(v.family, "vell");
    EXPECT_STREQ(v.family_copy, "vell");
    // The same text twice, but at two different addresses: the copy must not be merged with the
    // first string.
    EXPECT_NE(v.family, v.family_copy);
    EXPECT_NE(std::strchr(v.build_tree, ':'), nullptr);
    ASSERT_EQ(std::strlen(v.hotfix_slot), kVersionSlotLength);
    EXPECT_EQ(std::string(v.hotfix_slot, kHotfixTagLength), "OVR_VERSION_HOTFIX_NUMBER=");
    // The tag has 26 characters, which with 39 blanks makes a slot of 65. The image description
    // reaches the same length with a tag of 25 and 40 blanks.
    EXPECT_EQ(std::string(v.hotfix_slot + kHotfixTagLength), std::string(39, ' '));
    ASSERT_EQ(std::strlen(v.image_description), kVersionSlotLength);
    EXPECT_EQ(v.image_description[kImageDescriptionTagLength - 1], '=');
    EXPECT_EQ(std::string(v.image_description + kImageDescriptionTagLength), std::string(40, ' '));
    EXPECT_GT(v.build_time, 0u);
    // The seconds have to fit in the low 32 bits of the word.
    EXPECT_EQ(v.build_time >> 32, 0u);
    EXPECT_EQ(date_text(v.build_time), v.build_date_time);
    EXPECT_NE(std::strlen(v.release_stamp), 0u);
    EXPECT_NE(std::strlen(v.platform), 0u);
    // The result is 0 whatever the buffer held.
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(copy(buffer), 0);
}

TEST(LoadedModule, ImageInformationLeadsToTheEntryTable) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto duz_main = lib.symbol<DuzMainFn>(kExportDuzMain);
    ASSERT_NE(duz_main, nullptr);
    auto host = std::make_unique<MiniHost>();
    const ImageInformation* img = duz_main(&host->object, host.get());
    ASSERT_NE(img, nullptr);
    // Fields are read by byte offset, not by member name, so the positions themselves are tested.
    // The memcpy calls avoid alignment and aliasing trouble.
    const auto* bytes = reinterpret_cast<const unsigned char*>(img);

    // The tag has 22 characters, so the 24 bytes compared include two zero bytes behind it.
    EXPECT_EQ(std::memcmp(bytes, "OVR_Image_Information=\0\0\0", 24), 0);
    uint32_t word;
    std::memcpy(&word, bytes + 24, 4);
    EXPECT_EQ(word, 0xB0BDEBEDu);
    std::memcpy(&word, bytes + 28, 4);
    EXPECT_EQ(word, 8u);
    EXPECT_EQ(std::memcmp(bytes + 104, "001\0\0\0\0\0", 8), 0);
    uint64_t zero;
    std::memcpy(&zero, bytes + 120, 8);
    EXPECT_EQ(zero, 0u);
    const std::string date(reinterpret_cast<const char*>(bytes + 58));
    EXPECT_EQ(date.size(), 11u);  // "Mmm dd yyyy"
    // The date fills bytes 58 to 68, and the rest up to 87 must be zero.
    for (std::size_t i = 58 + date.size(); i < 88; ++i) EXPECT_EQ(bytes[i], 0) << i;

    const void* at88;
    std::memcpy(&at88, bytes + 88, 8);
    // Two steps lead to the table: the word at 88 holds the address of the word at 112 in the same
    // image, and that one holds the address of the entry table.
    EXPECT_EQ(at88, bytes + 112);
    const ModuleEntryTable* table;
    std::memcpy(&table, bytes + 112, 8);
    ASSERT_NE(table, nullptr);
    const char* notice;
    std::memcpy(&notice, bytes + 96, 8);
    EXPECT_NE(std::strlen(notice), 0u);

    const auto* t = reinterpret_cast<const unsigned char*>(table);
    // Pairs of byte offset and expected 32-bit value.
    const uint32_t want_words[][2] = {{0, 0xFFFF0000u}, {4, 0x400}, {8, 0x400}, {20, 0},
                                      {32, 3},          {36, 0x25D3}, {44, 0xF}, {72, 3},
                                      {76, 0}};
    for (const auto& w : want_words) {
        std::memcpy(&word, t + w[0], 4);
        EXPECT_EQ(word, w[1]) << "entry table offset " << w[0];
    }
    // Exactly 8 bytes are compared, from offset 12 up to the word at 20, so the name field has no
    // room for a terminator.
    EXPECT_EQ(std::memcmp(t + 12, OVR_MODULE_NAME, 8), 0);
    EXPECT_NE(table->main, nullptr);
    EXPECT_EQ(table->callback_first(), 1);
    EXPECT_EQ(table->callback_third(), 1);
    // The second callback is the stub of extension 1, slot 2: it reaches the host.
    entry_callback_answer = 77;
    EXPECT_EQ(table->callback_second(), 77);
    EXPECT_EQ(host->used[1], 1);
}

// A module whose procedure runs defines OVR_MODULE_RUNS: its main entry is
// tested through the host instead.
#ifndef OVR_MODULE_RUNS
TEST(LoadedModule, MainEntryReportsThatItCannotRunAndEndsTheStep) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto host = std::make_unique<MiniHost>();
    // Has to come before the call of main, which gets only null pointers and zeros and so knows
    // the host from this call alone.
    const ImageInformation* img = lib.symbol<DuzMainFn>(kExportDuzMain)(&host->object, nullptr);
    issued_catalogue = issued_number = -1;
    try {
        (*img->entry_word)->main(nullptr, nullptr, 0, 0);
        // Reached only if main comes back instead of ending the step through the exit service.
        FAIL() << "the main entry returned";
    } catch (const Exit& e) {
        EXPECT_EQ(e.status, kStepError);
    }
    // The exit service throws, so a message recorded here was issued before the step was ended.
    EXPECT_EQ(issued_catalogue, OVR_MODULE_CATALOGUE);
    EXPECT_EQ(issued_number, 1900);
    EXPECT_EQ(host->used[39], 1);
}
#endif

}  // namespace loaded_module
