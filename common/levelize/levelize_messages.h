// Catalogue numbers of the levelization messages and the one route they take.
#pragma once

#include <cstdint>
#include <string>

namespace ovr::levelize {

inline constexpr int32_t kCatLevel = 172;
inline constexpr int32_t kCatConstructed = 174;

inline constexpr int32_t kMsgTruncated = 14;           // 172: name, formatted length
inline constexpr int32_t kMsgNoReferenceLevel = 394;   // 172: name
inline constexpr int32_t kMsgCodingTooLarge = 405;     // 172: name
inline constexpr int32_t kMsgKnotsOutsideData = 63;    // 174: name
inline constexpr int32_t kMsgThreadFailed = 66;        // 174: none
inline constexpr int32_t kMsgNoCentre = 70;            // 174: name
inline constexpr int32_t kMsgNoScale = 71;             // 174: name
inline constexpr int32_t kMsgLagRepeat = 77;           // 174: effect
inline constexpr int32_t kMsgLagRepeatSplit = 78;      // 174: effect, split variable
inline constexpr int32_t kMsgLagRepeatSplitZero = 79;  // 174: effect, split variable
inline constexpr int32_t kMsgLagNoSubjects = 82;       // 174: effect
inline constexpr int32_t kMsgLagNoSubjectsSplit = 83;  // 174: effect, split variable
inline constexpr int32_t kMsgMissingMismatch = 85;     // 174: constructed variable
inline constexpr int32_t kMsgKnotsEqual = 89;          // 174: none
inline constexpr int32_t kMsgBoundaryKnots = 91;       // 174: name
inline constexpr int32_t kMsgLagSplitZero = 92;        // 174: effect, split variable
inline constexpr int32_t kMsgLagRoleNoResponse = 99;   // 174: effect, split variable
// Worker statuses 43 to 56 are message numbers of catalogue 174 as well.
inline constexpr int32_t kThreadStatusFailed = 55;
inline constexpr int32_t kThreadStatusNoMemory = 56;

// Step statuses.
inline constexpr int32_t kStatusBadReference = 112;
inline constexpr int32_t kStatusError = 1012;
inline constexpr int32_t kStatusModel = 3000;
inline constexpr int32_t kStatusDataPass = 1020;

void issue_message(int32_t catalogue, int32_t number);
void issue_message_name(int32_t catalogue, int32_t number, const std::string& name);
void issue_message_name_int(int32_t catalogue, int32_t number, const std::string& name,
                            int32_t value);
void issue_message_names(int32_t catalogue, int32_t number, const std::string& a,
                         const std::string& b);
// Ends the step with the status; does not return.
[[noreturn]] void end_step(int32_t status);

}  // namespace ovr::levelize
