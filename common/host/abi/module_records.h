// The three static records a procedure module carries for its host, and the
// types of the module's two exports. Byte layouts are fixed; the host reads
// them through these structures and the static_asserts keep them honest.
#pragma once

#include <cstddef>
#include <cstdint>

struct HostObject;
struct ModuleEntryTable;

// ---- Exports -----------------------------------------------------------------------------
inline constexpr const char* kExportDuzMain = "duz_main";
inline constexpr const char* kExportVersion = "qxvercn1";
struct ImageInformation;
using DuzMainFn = const ImageInformation* (*)(HostObject* host, void* load_context);
using VersionCopyFn = int32_t (*)(void* buffer);

// The procedure main entry: (task handle, step record, 0, 0). It leaves through
// hostExitStep and never returns.
using ProcedureMainFn = void (*)(void* task, void* step_record, int64_t c, int64_t d);
using EntryCallbackFn = int32_t (*)();

// ---- Image information record (128 bytes) ------------------------------------------------
inline constexpr char kImageTag[] = "OVR_Image_Information=";
inline constexpr std::size_t kImageTagLength = 22;
inline constexpr uint32_t kImageMagic = 0xB0BDEBEDu;
inline constexpr uint32_t kImageWord28 = 8;
inline constexpr char kImageSequence[] = "001";

struct ImageInformation {
    char tag[24];                               // tag, NUL-padded
    uint32_t magic;                             // kImageMagic
    uint32_t word28;                            // 8
    char release[6];                            // short release number
    char release_stamp[20];                     // release stamp
    char build_date[30];                        // "Mmm dd yyyy"
    const ModuleEntryTable* const* entry_word;  // address of entry_table below
    const char* notice;                         // the maker's one-line notice
    char sequence[8];                           // "001"
    const ModuleEntryTable* entry_table;        // the module entry table
    uint64_t zero;                              // 0
};
static_assert(offsetof(ImageInformation, tag) == 0);
static_assert(offsetof(ImageInformation, magic) == 24);
static_assert(offsetof(ImageInformation, word28) == 28);
static_assert(offsetof(ImageInformation, release) == 32);
static_assert(offsetof(ImageInformation, release_stamp) == 38);
static_assert(offsetof(ImageInformation, build_date) == 58);
static_assert(offsetof(ImageInformation, entry_word) == 88);
static_assert(offsetof(ImageInformation, notice) == 96);
static_assert(offsetof(ImageInformation, sequence) == 104);
static_assert(offsetof(ImageInformation, entry_table) == 112);
static_assert(offsetof(ImageInformation, zero) == 120);
static_assert(sizeof(ImageInformation) == 128);

// ---- Module entry table (80 bytes; hosts read bytes 0-47) --------------------------------
inline constexpr uint32_t kEntryWord0 = 0xFFFF0000u;
inline constexpr uint32_t kEntryWord4 = 0x400;
inline constexpr uint32_t kEntryWord8 = 0x400;
inline constexpr uint32_t kEntryWord32 = 3;
inline constexpr uint32_t kEntryWord36 = 0x25D3;
inline constexpr uint32_t kEntryWord44 = 0xF;
inline constexpr uint32_t kEntryWord72 = 3;
inline constexpr std::size_t kModuleNameLength = 8;
inline constexpr std::size_t kEntryTableHostBytes = 48;

struct ModuleEntryTable {
    uint32_t word0;                   // 0xFFFF0000
    uint32_t word4;                   // 0x400
    uint32_t word8;                   // 0x400
    char name[kModuleNameLength];     // exactly 8 characters, no terminator
    uint32_t word20;                  // 0
    ProcedureMainFn main;             // the procedure main entry
    uint32_t word32;                  // 3
    uint32_t word36;                  // 0x25D3
    uint32_t build_stamp;             // differs per build
    uint32_t word44;                  // 0xF
    EntryCallbackFn callback_first;   // entry_callback_first
    EntryCallbackFn callback_second;  // the hostEntryCallback stub
    EntryCallbackFn callback_third;   // entry_callback_third
    uint32_t word72;                  // 3
    uint32_t word76;                  // 0
};
static_assert(offsetof(ModuleEntryTable, word0) == 0);
static_assert(offsetof(ModuleEntryTable, word4) == 4);
static_assert(offsetof(ModuleEntryTable, word8) == 8);
static_assert(offsetof(ModuleEntryTable, name) == 12);
static_assert(offsetof(ModuleEntryTable, word20) == 20);
static_assert(offsetof(ModuleEntryTable, main) == 24);
static_assert(offsetof(ModuleEntryTable, word32) == 32);
static_assert(offsetof(ModuleEntryTable, word36) == 36);
static_assert(offsetof(ModuleEntryTable, build_stamp) == 40);
static_assert(offsetof(ModuleEntryTable, word44) == 44);
static_assert(offsetof(ModuleEntryTable, callback_first) == 48);
static_assert(offsetof(ModuleEntryTable, callback_second) == 56);
static_assert(offsetof(ModuleEntryTable, callback_third) == 64);
static_assert(offsetof(ModuleEntryTable, word72) == 72);
static_assert(offsetof(ModuleEntryTable, word76) == 76);
static_assert(sizeof(ModuleEntryTable) == 80);

// ---- Version record (208 bytes = 26 words) -----------------------------------------------
inline constexpr std::size_t kVersionRecordBytes = 208;
inline constexpr std::size_t kVersionRecordZeroWords = 9;
inline constexpr char kHotfixTag[] = "OVR_VERSION_HOTFIX_NUMBER=";
inline constexpr std::size_t kHotfixTagLength = 26;
inline constexpr std::size_t kVersionSlotLength = 65;  // tag plus blanks
inline constexpr std::size_t kImageDescriptionTagLength = 25;

struct VersionRecord {
    const char* release_stamp;               // 0: full release stamp
    const char* build_tree;                  // 1: two build-tree paths joined by ":"
    const char* empty2;                      // 2: ""
    uint64_t build_time;                     // 3: seconds since 1970-01-01 00:00 UTC
    const char* family;                      // 4: template family word in lower case
    const char* stamp5;                      // 5: build stamp
    const char* family_copy;                 // 6: the family word again (a second copy)
    const char* stamp7;                      // 7: second build stamp
    const char* empty8;                      // 8: ""
    const char* version_word;                // 9: "version"
    const char* separator;                   // 10: "::"
    const char* empty11;                     // 11: ""
    const char* hotfix_slot;                 // 12: hot-fix tag and 39 blanks
    const char* stamp13;                     // 13: third build stamp
    const char* image_description;           // 14: 25-character tag and 40 blanks
    const char* platform;                    // 15: build-platform stamp
    const char* build_date_time;             // 16: weekday, month, day, time, zone, year
    uint64_t zero[kVersionRecordZeroWords];  // 17-25
};
static_assert(offsetof(VersionRecord, build_time) == 24);
static_assert(offsetof(VersionRecord, hotfix_slot) == 96);
static_assert(offsetof(VersionRecord, image_description) == 112);
static_assert(offsetof(VersionRecord, build_date_time) == 128);
static_assert(offsetof(VersionRecord, zero) == 136);
static_assert(sizeof(VersionRecord) == kVersionRecordBytes);
