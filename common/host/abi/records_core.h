// Records the module and the host exchange at the heart of the binding: the host
// object, the service tables, task records, pools, callables and the special
// missing values. Every layout here is read by both sides; offsets are fixed
// by static_asserts. Plain structures only: no constructors, no virtuals.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/host/abi/host_kernel.h"
#include "common/host/abi/host_status.h"
#include "common/host/abi/message_route.h"
#include "common/host/abi/module_records.h"
#include "common/host/abi/output_object.h"
#include "common/host/abi/statement_list.h"

// ---- Records that other headers of this folder define, or that stay opaque ---------------
// A handle that only the host looks into is never defined on the module side.
struct HostDataSet;        // a data set of the host (input, option or output data set)
struct HostProgram;        // a compiled program of programming statements
struct HostString;         // a reference-counted string object (extension 329)
struct HostUtilFile;       // a utility file
struct UtilFileSpec;       // the description record of a utility file
struct HostVarDescriptor;  // the host's 192-byte descriptor of a data-set variable

// ---- Service tables ----------------------------------------------------------------------
// Extension numbers run to 481 and slot numbers to 450; the host sizes its arrays
// with these bounds.
inline constexpr int kHostExtensionCount = 512;
inline constexpr int kHostSlotCount = 512;

// One extension's entry points, indexed by slot number. Entries are stored as
// untyped words; the service list gives each slot its exact type.
struct HostServiceTable {
    void* slot[kHostSlotCount];
};

// ---- Host memory pool --------------------------------------------------------------------
struct HostPool;
using HostPoolAllocateFn = void* (*)(HostPool* pool, int64_t bytes, uint32_t flags);
using HostPoolReleaseFn = int32_t (*)(HostPool* pool, void* block, int64_t size, int32_t mode);

// Word 0 allocates, word 1 releases; the host's private state follows.
struct HostPool {
    HostPoolAllocateFn allocate;
    HostPoolReleaseFn release;
};
static_assert(offsetof(HostPool, allocate) == 0);
static_assert(offsetof(HostPool, release) == 8);

// Allocation flags. Bit 0x2 asks for a zero-filled block; the other bits pass as
// they stand.
inline constexpr uint32_t kPoolFlagZero = 0x2;
inline constexpr uint32_t kPoolOrdinary = 0x3004;
inline constexpr uint32_t kPoolZeroed = 0x3006;
inline constexpr uint32_t kPoolLongLived = 0x2004;
inline constexpr uint32_t kPoolCounted = 0x2000;
inline constexpr uint32_t kPoolCountedZeroed = 0x2002;
inline constexpr uint32_t kPoolRealloc = 0x1006;
// Flags of whole pools (hostPoolNew, hostPoolCreate).
inline constexpr uint32_t kPoolNewOrdinary = 0x5004;
inline constexpr uint32_t kPoolNewZeroing = 0x5006;
inline constexpr uint32_t kPoolNewPlain = 0x5000;
inline constexpr uint32_t kPoolNewAlt = 0x4004;
inline constexpr int32_t kPoolBlockGranule = 1024;
// Release arguments: size not given, and the release mode.
inline constexpr int64_t kPoolSizeUnknown = -1;
inline constexpr int32_t kPoolReleaseMode = 4;
// Named-pool allocation flags (kernel slot objects).
inline constexpr uint32_t kNamedPoolZeroed = 0x80000000u;
inline constexpr uint32_t kNamedPoolZeroedAlt = 0x80000002u;

// ---- Callables and callbacks -------------------------------------------------------------
// A handle through which the host calls a module routine: the routine's own
// address (the host keeps a reference count beside it).
using HostCallable = void*;

// The termination callback: called once after the step ends, whether the main
// entry returned or left through hostExitStep. The third and fourth arguments are
// the host's and are passed on unchanged.
using HostTerminationFn = void (*)(void* task, int64_t status, int64_t c, int64_t d);

// ---- Task records ------------------------------------------------------------------------
// The inner record of a task's statement area: the step's statement-list record and
// the slot where the procedure keeps its context.
struct HostStepRecord {
    StatementListRecord* statement_list;
    void* procedure_context;
};
static_assert(offsetof(HostStepRecord, statement_list) == 0);
static_assert(offsetof(HostStepRecord, procedure_context) == 8);

struct HostStatementArea {
    HostStepRecord* inner;
};

// A task record. Word 0 tells the current task: the value kTaskIsSelf means the
// record itself, anything else points to the current task's record. The task
// handle is the parent handed to the host for pools, utility files and callables.
struct HostTaskRecord {
    uintptr_t current_task;
    void* task_handle;
    HostStatementArea* statement_area;
};
static_assert(offsetof(HostTaskRecord, current_task) == 0);
static_assert(offsetof(HostTaskRecord, task_handle) == 8);
static_assert(offsetof(HostTaskRecord, statement_area) == 16);
inline constexpr uintptr_t kTaskIsSelf = 1;

// ---- Host object -------------------------------------------------------------------------
// National-language record: rules are active when the active word is non-null.
struct HostNlsRecord {
    void* active;
};
// Encoding record: the 32-bit encoding number handed to the kernel's
// national-language object.
struct HostEncodingRecord {
    int32_t number;
};
// Processor information: a pointer to the host's 32-bit capability word.
struct HostProcessorInfo {
    const uint32_t* capability;
};
// Capability bit: wide vectors (AVX2) may be used.
inline constexpr uint32_t kCpuWideVectors = 0x20;

struct HostObject {
    HostServiceTable** service_tables;  // indexed by extension number
    uint8_t* extension_used;            // one byte per extension; stubs store 1
    HostTaskRecord* main_task;          // the procedure's task record
    HostPool* long_lived_pool;          // records that live for the whole invocation
    const uint8_t* upcase_table;        // 256 bytes
    const uint8_t* class_table;         // 256 bytes of class bits
    HostNlsRecord* nls;                 // national-language record
    HostPool* procedure_pool;           // the pool nearly every allocation uses
    HostEncodingRecord* encoding;       // session encoding
    uintptr_t* current_task_slot;       // word holding the current task, or null
    HostProcessorInfo* processor;       // capability word
    HostKernel* kernel;                 // the kernel object
    int64_t alternate_mode;             // 0; the only value the modules support
};
static_assert(offsetof(HostObject, service_tables) == 0);
static_assert(offsetof(HostObject, extension_used) == 8);
static_assert(offsetof(HostObject, main_task) == 16);
static_assert(offsetof(HostObject, long_lived_pool) == 24);
static_assert(offsetof(HostObject, upcase_table) == 32);
static_assert(offsetof(HostObject, class_table) == 40);
static_assert(offsetof(HostObject, nls) == 48);
static_assert(offsetof(HostObject, procedure_pool) == 56);
static_assert(offsetof(HostObject, encoding) == 64);
static_assert(offsetof(HostObject, current_task_slot) == 72);
static_assert(offsetof(HostObject, processor) == 80);
static_assert(offsetof(HostObject, kernel) == 88);
static_assert(offsetof(HostObject, alternate_mode) == 96);
static_assert(sizeof(HostObject) == 104);

// Character-class bit: the byte is a decimal digit.
inline constexpr uint8_t kCharClassDigit = 0x10;
// Encoding number of a session whose bytes pass through unchanged.
inline constexpr int32_t kEncodingPassThrough = 20;

// ---- Special missing values --------------------------------------------------------------
// A double whose top 16 bits are all ones; its kind is the complement of byte 5.
inline constexpr uint64_t kMissingTopMask = 0xFFFF000000000000ull;
inline constexpr uint64_t kMissingKindShift = 40;
inline constexpr uint64_t kMissingBits = 0xFFFFD10000000000ull;            // .
inline constexpr uint64_t kMissingUnderscoreBits = 0xFFFFD20000000000ull;  // ._
// The bit pattern of .A to .Z: kind letter 'A'..'Z' complemented into byte 5.
constexpr uint64_t missing_letter_bits(char letter) {
    return kMissingTopMask |
           (static_cast<uint64_t>(static_cast<uint8_t>(~static_cast<uint8_t>(letter)))
            << kMissingKindShift);
}
static_assert(missing_letter_bits('A') == 0xFFFFBE0000000000ull);
