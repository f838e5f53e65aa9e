// Semantic action kinds of the statement grammars. The grammar tables carry
// them; the host parser performs them (see parse_actions.md).
#pragma once

#include <cstdint>

namespace ovr::abi {

enum ParseAction : uint16_t {
    kActProc = 1,        // begin the procedure statement
    kActOnePerStep = 2,  // begin BY/CLASS/FREQ/ID/WEIGHT: options go to the PROC node
    kActNode = 3,        // (n) begin a statement with its own node of n slots
    kActEnd = 4,         // end of the statement
    kActFlag = 5,        // (n) set grammar flag n
    kActStore = 6,       // (k[, lo, hi]) store the value that follows in slot k
    kActListAppend = 7,  // (k, kind) append the value that follows to list k (-1: the current list)
    kActListStart = 8,   // (k[, kind]) start list k
    kActDescending = 9,  // the next variable appended to a list is in descending order
    kActClearFlag = 10,  // (n) clear grammar flag n
    kActListCount = 19,  // (k, j) append the current count of list j to list k
    kActRange = 20,      // (lo[, hi]) the value that follows must lie in [lo, hi]
    kActKeyword = 22,    // (c) append the keyword code -c to the current list
    kActByList = 13,     // (k, f) list k holds the BY variables; flag f is NOTSORTED
    kActInputSlot = 16,  // (k) slot k of the procedure node holds the input data set
    kActDataSetIn = 17,  // (slot, ...) input data set named by the option
    kActDataSetOut = 18,  // (slot, ...) output data set named by the option
    kActConst = 33,       // (k, v) store the constant v in slot k
    kActEffect = 39,      // (code[, arg]) the module's effect parse-action callback
    kActProgram = 41,     // a programming statement: its tokens go to the compiler
    kActGenerated = 56,   // start compiling submitted (generated) text
    kActListRange = 57,   // (type) the next variable appended to a list closes a range
                          // of that type (4 numeric, 5 character) from the one before it
    kActListAll = 58,     // (type) append every variable of that type (9 all, 7 numeric,
                          // 8 character) of the input data set to the current list
};

// Effect parse-action codes (first argument of action 39).
enum EffectActionCode : int16_t {
    kEffBegin = 0,
    kEffName = 1,
    kEffNest = 2,
    kEffEndSingle = 4,
    kEffEndInElement = 5,
    kEffEndElement = 6,
    kEffAddMode = 7,
    kEffNeedsEffectStmt = 8,
    kEffOperator = 10,
    kEffClassBegins = 11,
    kEffDegreeLimit = 12,
    kEffEffectBegins = 14,
};

// Operator indexes of action 39(10, i).
enum EffectOperator : int16_t {
    kOpBar = 0,
    kOpNumberedRange = 1,
    kOpNameRange = 2,
    kOpNumericRange = 3,
    kOpCharacterRange = 4,
    kOpPrefix = 5,
    kOpAllNumeric = 6,
    kOpAllCharacter = 7,
};

}  // namespace ovr::abi
