// Data-set records exchanged between the procedure modules and the host:
// variable descriptors, data-set handles, request blocks, record handles,
// information blocks and the constants the two sides agree on.
//
// Layouts are fixed: both sides compile against this header, and the static
// assertions at the end pin every offset a module reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/host/abi/records_core.h"

// ---------------------------------------------------------------------------
// Variable descriptor (192 bytes). Everything a module reads or writes lies in
// the first 160 bytes; KORVEL keeps only those. The rest is the host's.
// Variable numbers are 1-based; a negative number marks a variable that the
// procedure supplies itself.
// ---------------------------------------------------------------------------
inline constexpr size_t kHostVarDescriptorSize = 192;
inline constexpr size_t kHostVarDescriptorModuleSize = 160;
inline constexpr uint8_t kHostVarNumeric = 1;
inline constexpr uint8_t kHostVarCharacter = 2;

struct HostVarDescriptor {
    const char* name;               //   0 name text (not NUL-terminated in general)
    int16_t name_length;            //   8
    uint8_t type;                   //  10 kHostVarNumeric / kHostVarCharacter
    uint8_t flags;                  //  11 host flags
    int32_t length;                 //  12 length in bytes (8 for numeric)
    int32_t length2;                //  16 the length again (output definitions clear both)
    int32_t var_number;             //  20 1-based number in the data set; negative: procedure's own
    const char* label;              //  24 label text or null
    int16_t label_length;           //  32
    int16_t format_name_length;     //  34 length of the format name ("BEST", "$", "", ...)
    int16_t format_name_length2;    //  36 second length: non-zero with the first when a format is
                                    //  attached
    int16_t format_width;           //  38 width of the format (0 = default)
    const char* format_name;        //  40 format name text
    int32_t format_decimals;        //  48 decimals of the format
    int32_t format_index;           //  52 host format index
    int16_t explicit_format_width;  //  56 width written with the format (0 when none)
    int16_t default_width;          //  58 default formatted width of the variable
    int32_t format_attribute;       //  60 non-zero when the variable has a format
    void* format_handle;            //  64 prepared format (format service); null until prepared
    int64_t format_id;              //  72 id of the prepared format
    const char* informat_name;      //  80
    int16_t informat_name_length;   //  88
    int16_t informat_width;         //  90
    int32_t informat_decimals;      //  92
    uint8_t module_reserved[64];    //  96 .. 159 zero; free for future agreed fields
    uint8_t host_private[32];       // 160 .. 191 the host's
};

// ---------------------------------------------------------------------------
// Data-set handle (the HostDataSet of the service list). Every data set the
// host hands to a module begins with this header. Bit 0 of `flags` is always set by this host:
// reads go through hostDataSetRequest. `read_routine` / `write_routine` are the data set's own
// routines for modules that call them directly.
// ---------------------------------------------------------------------------
struct HostDataRequest;
typedef int32_t (*HostDataRoutine)(HostDataRequest* block);

inline constexpr uint8_t kHostDataSetHostRequests = 0x01;  // flag bit 0
inline constexpr uint8_t kHostDataSetAtEnd = 0x02;         // flag bit 1: end of the pass
// flag bit 2: hostNextByGroup stopped at BY values out of order (it returns 0
// as at the end of the data; the caller tells the two apart by this bit)
inline constexpr uint8_t kHostDataSetNotSorted = 0x04;
inline constexpr uint32_t kHostDataSetMagic = 0x4F445348;  // "HSDO"

struct HostDataSet {
    uint32_t magic;                 //  0 kHostDataSetMagic
    uint8_t flags;                  //  4
    uint8_t kind;                   //  5 host's: input, option, output, temporary
    uint16_t reserved;              //  6
    HostDataRoutine read_routine;   //  8 own first routine (next observation)
    HostDataRoutine write_routine;  // 16 own write routine (append the gathered row)
    void* current_observation;      // 24 null at the end of the pass
    int64_t observations_read;      // 32 counted by the module when it reads directly
    void* host;                     // 40 the host's data-set object
};

// ---------------------------------------------------------------------------
// Request block (80 bytes). Zero-filled by the caller, who sets data_set and
// code. Code 11 delivers the next observation (within the current BY group
// for the input data set); at the end `observation` is null. Code 7 stores the
// current observation's 1-based number in `observation_number` and, when
// `buffer` is set, as a double at `buffer`. Code 1 rewinds.
// ---------------------------------------------------------------------------
inline constexpr size_t kHostDataRequestSize = 80;
inline constexpr size_t kHostDataRequestLongSize = 208;  // the 212/12 and 212/18 forms
inline constexpr int32_t kHostRequestNext = 11;
inline constexpr int32_t kHostRequestObsNumber = 7;
inline constexpr int32_t kHostRequestRewind = 1;
inline constexpr int32_t kHostRequestCounted = 0x40;  // flags: the caller counts the read
inline constexpr int32_t kHostCompleteRead = 1;       // hostCompleteRead kinds
inline constexpr int32_t kHostCompleteWrite = 4;

struct HostDataRequest {
    HostDataSet* data_set;       //  0
    int32_t code;                //  8
    int32_t flags;               // 12
    void* observation;           // 16 current observation; null at the end
    int32_t status;              // 24 last status of the request
    int32_t reserved0;           // 28
    void* buffer;                // 32 code 7: where the number goes (double)
    int64_t observation_number;  // 40 code 7: the number
    uint8_t reserved[32];        // 48 .. 79
};

// ---------------------------------------------------------------------------
// Record handle (hostRecordOpen / hostOutBeginVariables). When bit 0 of
// `flags` is set and `routine` is not null the record has a routine of its
// own; this host leaves both clear so callers use hostRecordLoad and the
// gather service. `buffer` is the record's buffer: fields declared with a
// byte offset land at buffer + offset.
// ---------------------------------------------------------------------------
struct HostRecordHandle;
typedef int32_t (*HostRecordRoutine)(HostRecordHandle* record, void* arg);
inline constexpr uint8_t kHostRecordOwnRoutine = 0x01;
inline constexpr uint32_t kHostRecordMagic = 0x4F445352;     // "RSDO": a reading record
inline constexpr uint32_t kHostOutRecordMagic = 0x4F44534F;  // "OSDO": an output record

struct HostRecordHandle {
    uint32_t magic;             //  0 kHostRecordMagic or kHostOutRecordMagic
    uint8_t flags;              //  4
    uint8_t reserved[3];        //  5
    HostRecordRoutine routine;  //  8
    void* buffer;               // 16
    int64_t buffer_length;      // 24
    void* host;                 // 32 the host's record object
};

// Field kinds of hostRecordGetValue.
inline constexpr int32_t kHostFieldStored = 8;     // the stored value (8-byte double or raw text)
inline constexpr int32_t kHostFieldFormatted = 4;  // formatted text, left-justified, blank-padded

// ---------------------------------------------------------------------------
// Data-set information block (hostDataSetGetInfo). The first word is non-zero
// once the block has been filled.
// ---------------------------------------------------------------------------
struct HostDataSetInfoBlock {
    int32_t filled;             //   0 1 once filled
    int32_t variable_count;     //   4
    int64_t observation_count;  //   8
    char library[8];            //  16 blank-padded
    char member[32];            //  24 blank-padded
    int16_t member_length;      //  56
    int16_t by_count;           //  58 number of BY variables
    int32_t flags;              //  60 bit 0: observation numbers available
    uint8_t reserved[64];       //  64 .. 127
};

// hostDataSetInfo item codes and what each writes through its out pointer.
inline constexpr int32_t kInfoUsable = 1;           // int32: 0 = usable
inline constexpr int32_t kInfoObsCount = 2;         // int64
inline constexpr int32_t kInfoObsCountAlt = 3;      // int64
inline constexpr int32_t kInfoKept = 9;             // int32: 0
inline constexpr int32_t kInfoLibrary = 11;         // 8 blank-padded bytes
inline constexpr int32_t kInfoMember = 12;          // int16 length, then the text
inline constexpr int32_t kInfoObsNumbers = 17;      // int32: 1
inline constexpr int32_t kInfoVarCount = 81;        // int32
inline constexpr int32_t kInfoVarCountAlt = 95;     // int32
inline constexpr int32_t kInfoCountedMember = 166;  // int16 length, then the text
inline constexpr size_t kHostLibraryNameSize = 8;

// hostDataSetRewind: back to the start of the current BY group.
inline constexpr int32_t kHostRewindGroup = 66;
// hostExt39Slot3 code for "prepare variables".
inline constexpr int32_t kHostPrepareVariables = 70;

// ---------------------------------------------------------------------------
// Output data sets. hostOutBeginVariables flags: 1 plain, 33 make names
// unique, 4129 the form of the subject-gradient and design-matrix data sets
// (also unique). hostOutAddVariable answers kHostStatusRenamed (under the
// status mask) when the host renamed the variable.
// ---------------------------------------------------------------------------
inline constexpr int32_t kHostOutPlain = 1;
inline constexpr int32_t kHostOutUniqueNames = 0x20;  // bit of 33 and 4129
inline constexpr int32_t kHostStatusOk = 0;
inline constexpr int32_t kHostStatusRenamed = 0x1F8F4;
inline constexpr uint32_t kHostStatusMask = 0x803FFFFF;

// ---------------------------------------------------------------------------
// Temporary data sets (in memory, gone at step end). 212/53 creates one from
// a creation block that begins with its name, blank-padded to the length
// passed beside it ("OUTSORTD", 8); its variables and rows are defined as for
// an output data set. 212/45 opens it for reading (kHostTempOpenRead) or
// closes it (kHostTempClose); 212/25 copies its next record into a buffer
// (each variable in order: numbers as 8-byte doubles, text blank-padded to
// its length) and answers kHostTempRecordEnd after the last; 212/11 releases it.
// ---------------------------------------------------------------------------
inline constexpr int32_t kHostTempOpenRead = 0x1000001;
inline constexpr int32_t kHostTempClose = 0x2000001;
inline constexpr int32_t kHostTempRecordEnd = 1;

// Record sort with keys (481/4): the block names the data set to sort and the
// data set that receives the sorted records (the same one, or a temporary
// data set). Keys are 1-based variable numbers; a kHostSortDescending entry
// makes the key after it descending.
struct HostSortBlock {
    HostDataSet* input;   // 0
    HostDataSet* output;  // 8 null: sort input in place
};
inline constexpr int32_t kHostSortDescending = -1;

// ---------------------------------------------------------------------------
// Layout checks.
// ---------------------------------------------------------------------------
static_assert(sizeof(HostVarDescriptor) == kHostVarDescriptorSize);
static_assert(offsetof(HostVarDescriptor, name_length) == 8);
static_assert(offsetof(HostVarDescriptor, type) == 10);
static_assert(offsetof(HostVarDescriptor, length) == 12);
static_assert(offsetof(HostVarDescriptor, var_number) == 20);
static_assert(offsetof(HostVarDescriptor, label) == 24);
static_assert(offsetof(HostVarDescriptor, format_name) == 40);
static_assert(offsetof(HostVarDescriptor, format_decimals) == 48);
static_assert(offsetof(HostVarDescriptor, format_attribute) == 60);
static_assert(offsetof(HostVarDescriptor, format_handle) == 64);
static_assert(offsetof(HostVarDescriptor, informat_decimals) == 92);
static_assert(offsetof(HostVarDescriptor, host_private) == kHostVarDescriptorModuleSize);
static_assert(sizeof(HostDataRequest) == kHostDataRequestSize);
static_assert(offsetof(HostDataRequest, observation) == 16);
static_assert(offsetof(HostDataRequest, buffer) == 32);
static_assert(offsetof(HostDataSet, flags) == 4);
static_assert(offsetof(HostDataSet, read_routine) == 8);
static_assert(offsetof(HostDataSet, current_observation) == 24);
static_assert(sizeof(HostDataSet) == 48);
static_assert(offsetof(HostRecordHandle, routine) == 8);
static_assert(offsetof(HostRecordHandle, buffer) == 16);
static_assert(sizeof(HostRecordHandle) == 40);
static_assert(sizeof(HostDataSetInfoBlock) == 128);
static_assert(offsetof(HostSortBlock, output) == 8);
