// The description record of a utility file and the values of the services of
// extension 48.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// 280 bytes, zero-filled by the caller; texts are blank-padded, without terminator.
struct UtilFileSpec {
    char library[8];  // "WORK    " or blanks
    uint8_t reserved0[42];
    char member[32];      // "UTMI    " or blanks
    char member_type[8];  // "UTILITY "
    uint8_t reserved1[30];
    uint32_t flags;  // kUtilFileFlags
    int32_t count;   // 1, or the name length 8
    uint8_t reserved2[152];
};
static_assert(sizeof(UtilFileSpec) == 280);
static_assert(offsetof(UtilFileSpec, member) == 50);
static_assert(offsetof(UtilFileSpec, member_type) == 82);
static_assert(offsetof(UtilFileSpec, flags) == 120);
static_assert(offsetof(UtilFileSpec, count) == 124);
inline constexpr uint32_t kUtilFileFlags = 0x4000008u;
inline constexpr char kUtilFileMemberType[] = "UTILITY ";

// A description record of a private utility file with the 8-character
// blank-padded name `name`.
inline void fill_util_file_spec(UtilFileSpec* spec, const char* name) {
    std::memset(spec, 0, sizeof *spec);
    std::memset(spec->library, ' ', sizeof spec->library);
    std::memset(spec->member, ' ', sizeof spec->member);
    std::memcpy(spec->member, name, 8);
    std::memcpy(spec->member_type, kUtilFileMemberType, 8);
    spec->flags = kUtilFileFlags;
    spec->count = 8;
}

// hostUtilSeek: this offset truncates the file and positions it at its start.
inline constexpr double kUtilSeekRewrite = -2.0;
// hostUtilClose: the argument that deletes the file.
inline constexpr int32_t kUtilCloseDelete = 1;
