// The start-up records every procedure module carries, built at compile time from
// a few texts of the module. A module defines its three records with these makers
// (module_records.cpp of its driver); module_exports.cpp serves them to the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/host/abi/host_abi.h"

// The records of this module, defined by its driver.
extern const ImageInformation g_module_image;
extern const ModuleEntryTable g_module_entry_table;
extern const VersionRecord g_module_version;

// Callbacks of the entry table that the host may call; each returns 1.
extern "C" int32_t entry_callback_first();
extern "C" int32_t entry_callback_third();

namespace module_image {

// Copies text into a NUL-padded field of n bytes (the text is cut to n bytes).
template <std::size_t N>
constexpr void fill_field(char (&field)[N], const char* text) {
    std::size_t i = 0;
    for (; i < N && text[i] != '\0'; ++i) field[i] = text[i];
    for (; i < N; ++i) field[i] = '\0';
}

struct ImageTexts {
    const char* release;        // up to 6 bytes
    const char* release_stamp;  // up to 20 bytes
    const char* build_date;     // "Mmm dd yyyy"
    const char* notice;         // one line
};

constexpr ImageInformation make_image(const ImageInformation& self, const ModuleEntryTable* table,
                                      const ImageTexts& texts) {
    ImageInformation r{};
    fill_field(r.tag, kImageTag);
    r.magic = kImageMagic;
    r.word28 = kImageWord28;
    fill_field(r.release, texts.release);
    fill_field(r.release_stamp, texts.release_stamp);
    fill_field(r.build_date, texts.build_date);
    r.entry_word = &self.entry_table;
    r.notice = texts.notice;
    fill_field(r.sequence, kImageSequence);
    r.entry_table = table;
    r.zero = 0;
    return r;
}

constexpr ModuleEntryTable make_entry_table(const char* name, ProcedureMainFn main,
                                            uint32_t build_stamp, EntryCallbackFn second) {
    ModuleEntryTable t{};
    t.word0 = kEntryWord0;
    t.word4 = kEntryWord4;
    t.word8 = kEntryWord8;
    for (std::size_t i = 0; i < kModuleNameLength; ++i) t.name[i] = name[i];
    t.word20 = 0;
    t.main = main;
    t.word32 = kEntryWord32;
    t.word36 = kEntryWord36;
    t.build_stamp = build_stamp;
    t.word44 = kEntryWord44;
    t.callback_first = entry_callback_first;
    t.callback_second = second;
    t.callback_third = entry_callback_third;
    t.word72 = kEntryWord72;
    t.word76 = 0;
    return t;
}

struct VersionTexts {
    const char* release_stamp;
    const char* build_tree;
    uint64_t build_time;
    const char* family;
    const char* family_copy;
    const char* stamp5;
    const char* stamp7;
    const char* stamp13;
    const char* hotfix_slot;
    const char* image_description;
    const char* platform;
    const char* build_date_time;
};

inline constexpr char kEmpty[] = "";
inline constexpr char kVersionWord[] = "version";
inline constexpr char kSeparator[] = "::";

constexpr VersionRecord make_version(const VersionTexts& t) {
    VersionRecord v{};
    v.release_stamp = t.release_stamp;
    v.build_tree = t.build_tree;
    v.empty2 = kEmpty;
    v.build_time = t.build_time;
    v.family = t.family;
    v.stamp5 = t.stamp5;
    v.family_copy = t.family_copy;
    v.stamp7 = t.stamp7;
    v.empty8 = kEmpty;
    v.version_word = kVersionWord;
    v.separator = kSeparator;
    v.empty11 = kEmpty;
    v.hotfix_slot = t.hotfix_slot;
    v.stamp13 = t.stamp13;
    v.image_description = t.image_description;
    v.platform = t.platform;
    v.build_date_time = t.build_date_time;
    return v;
}

}  // namespace module_image
