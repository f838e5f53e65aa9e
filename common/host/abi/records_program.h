// Records of the host's programming-statement compiler as the modules see
// them: the compiled-program record, program variables, program arrays and
// derivative records.
#pragma once

#include <cstddef>
#include <cstdint>

struct HostDataSet;

// The compiler's state word block, owned by the host. A non-zero `failed`
// means compiling failed; the module sets `generated_code` to 1 before the
// statements it generates itself are compiled.
struct HostProgramState {
    int32_t failed;          // 0
    int32_t generated_code;  // 4
    int32_t error_count;     // 8: compile errors so far
    int32_t reserved;        // 12
    void* engine;            // 16: the host's compiled program
};
static_assert(offsetof(HostProgramState, engine) == 16);

// The compiled-program record: allocated by the module (zeroed, 64 bytes),
// filled by hostProgCreate. `owner` is the module's own back pointer.
struct HostProgram {
    HostProgramState* state;  // 0
    void* owner;              // 8
    void* engine;             // 16: the host's compiled program (same as state->engine)
    uint8_t reserved[40];     // 24
};
static_assert(sizeof(HostProgram) == 64);

// The argument block of hostProgCreate.
struct ProgramCreateArgs {
    uint8_t* alloc_failed;     // set to 1 when the host cannot allocate
    int32_t* failure_count;    // counts allocation failures
    int32_t* compiler_status;  // the module's copy of the compiler status word
    int64_t zero;
    void* output_manager;
};

inline constexpr char kProgTypeNumeric = 'n';
inline constexpr char kProgTypeCharacter = 'c';
inline constexpr uint8_t kProgFlagUsed = 0x40;
inline constexpr uint8_t kProgFlagAssigned = 0x80;

// A program variable (host-owned). The module reads every field and writes
// `marks` (its own bits).
struct ProgramSymbol {
    const char* name;     // 0: NUL-terminated
    int16_t name_length;  // 8
    char type;            // 10: 'n' numeric, 'c' character
    uint8_t flags;        // 11: kProgFlagUsed, kProgFlagAssigned
    uint8_t marks;        // 12: the module's marks
    uint8_t reserved[3];  // 13
    int32_t number;       // 16: the symbol number, the key of dependency questions
    int32_t dataset_var;  // 20: 1 or more: the input variable it is read from
    void* value;          // 24: double* for numeric, char* (length bytes, blank-padded) for character
    int32_t length;       // 32: bytes of the value
    int32_t reserved2;    // 36
};
static_assert(sizeof(ProgramSymbol) == 40);
static_assert(offsetof(ProgramSymbol, value) == 24);

// A program array: a record of the module, filled by hostProgDeclareArray and
// hostProgArrayAdd from the host's memory.
struct ProgramArray {
    int32_t count;           // 0
    int32_t capacity;        // 4
    ProgramSymbol** items;   // 8
};
static_assert(sizeof(ProgramArray) == 16);

// A derivative record (112 bytes, allocated zeroed by the module, filled by
// hostProgDerive). Entries are row-major: entries[i * cols + j] is the
// derivative of the i-th variable with respect to the j-th; an entry that is
// identically zero is a symbol whose value stays 0. `count` is the number of
// entries that are not identically zero (0 when all are). The record is the
// "of" operand of the next order: codes 101-103 differentiate a ProgramArray,
// codes 201-203 and 301-303 a DerivativeProgram.
struct DerivativeProgram {
    int32_t count;            // 0
    int32_t rows;             // 4
    int32_t cols;             // 8
    int32_t order;            // 12
    ProgramSymbol** entries;  // 16
    int32_t code;             // 24
    int32_t reserved0;        // 28
    uint8_t reserved[80];     // 32
};
static_assert(sizeof(DerivativeProgram) == 112);
