// Messages the effects library issues, and the sink through which they go.
// The texts live in the host's catalogues; the library passes numbers and
// arguments only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace ovr::effects {

inline constexpr int32_t kCatalogueEffects = 174;
inline constexpr int32_t kCatalogueChecks = 172;
inline constexpr int32_t kCatalogueProcedure = 839;

// Message numbers of catalogue 174.
inline constexpr int32_t kMsgNestContinuous = 1;
inline constexpr int32_t kMsgEffectMustExist = 2;
inline constexpr int32_t kMsgNeedsEffectStatement = 3;
inline constexpr int32_t kMsgOneListOperator = 4;
inline constexpr int32_t kMsgStatementOrder = 5;
inline constexpr int32_t kMsgUnknownName = 6;
inline constexpr int32_t kMsgRangeEndpoint = 7;
inline constexpr int32_t kMsgCharacterContinuous = 8;
inline constexpr int32_t kMsgLongName = 10;
inline constexpr int32_t kMsgDegreeWithoutList = 16;
inline constexpr int32_t kMsgCountLimit = 21;
inline constexpr int32_t kMsgPrefixNoMatch = 97;
inline constexpr int32_t kMsgModelMatrixIndex = 98;

// Statuses.
inline constexpr int32_t kStatusWarning = 4;
inline constexpr int32_t kStatusStepError = 1012;
inline constexpr int32_t kStatusSyntax = 2000;
inline constexpr int32_t kStatusNoVariables = 3000;

struct MessageArg {
    bool is_text = false;
    int64_t number = 0;
    std::string text;
    static MessageArg of(int64_t n) { return MessageArg{false, n, {}}; }
    static MessageArg of(std::string s) { return MessageArg{true, 0, std::move(s)}; }
};

// The arguments of a message as the host reads them: a text ("%*s") is its
// length, then the text itself.
inline std::vector<MessageArg> message_args(std::initializer_list<MessageArg> given) {
    std::vector<MessageArg> out;
    for (const MessageArg& a : given) {
        if (a.is_text) out.push_back(MessageArg::of(int64_t(a.text.size())));
        out.push_back(a);
    }
    return out;
}

// Where numbered messages go (the host's message service in the modules, a
// recorder in tests).
struct MessageSink {
    void (*issue)(void* context, int32_t catalogue, int32_t number,
                  const std::vector<MessageArg>& args) = nullptr;
    void* context = nullptr;

    void operator()(int32_t catalogue, int32_t number, std::vector<MessageArg> args = {}) const {
        if (issue != nullptr) issue(context, catalogue, number, args);
    }
};

}  // namespace ovr::effects
