// Issuing the library's messages: severity, threshold and count-down limits
// from the name/value store decide whether a message reaches the host.
#include "peltrax/rng/rng.h"
#include "peltrax/rng/rng_host.h"

namespace ovr::rng {
namespace {

// Takes a message through three gates in order: the host must have an issue routine, the level
// must reach the threshold, and the limit call for its class must not return a negative value. A
// level below kLevelNote is looked up again before the threshold test. A failed gate ends the call
// with 0, which is also what an issue call returning 0 gives, so callers can't tell a dropped
// message from an issued one.
constexpr char16_t kSeverityKey[] = u"OSENV.OVR_RNG_SEVERITY";
constexpr char16_t kMessagesKey[] = u"OSENV.OVR_RNG_MESSAGES";
constexpr char16_t kNoteLimitKey[] = u"OSENV.OVR_RNG_NOTE_LIMIT";
constexpr char16_t kErrorLimitKey[] = u"OSENV.OVR_RNG_ERROR_LIMIT";
constexpr int64_t kDefaultLimit = 100;

constexpr LookWord kSeverityWords[] = {{u"ERROR", kLevelError},
                                       {u"ERRORS", kLevelError},
                                       {u"WARN", kLevelWarning},
                                       {u"WARNING", kLevelWarning},
                                       {u"WARNINGS", kLevelWarning},
                                       {u"NOTE", kLevelNote},
                                       {u"NOTES", kLevelNote},
                                       {u"YES", kLevelNote},
                                       {u"INFO", kLevelInfo},
                                       {u"ALL", kLevelAll},
                                       {nullptr, 0}};

// Differs from the severity words only in NO and NONE, which make sense as a threshold but not as
// a message's own level.
constexpr LookWord kThresholdWords[] = {{u"NO", kLevelNone},
                                        {u"NONE", kLevelNone},
                                        {u"ERROR", kLevelError},
                                        {u"ERRORS", kLevelError},
                                        {u"WARN", kLevelWarning},
                                        {u"WARNING", kLevelWarning},
                                        {u"WARNINGS", kLevelWarning},
                                        {u"NOTE", kLevelNote},
                                        {u"NOTES", kLevelNote},
                                        {u"YES", kLevelNote},
                                        {u"INFO", kLevelInfo},
                                        {u"ALL", kLevelAll},
                                        {nullptr, 0}};

}  // namespace

int32_t rng_message(int level, uint32_t number, const RngArg* args, int count) {
    const RngHost& h = rng_host();
    if (!h.issue) return 0;
    int L = level;
    // The looked-up value replaces the level for all that follows: the threshold test, the choice
    // of limit and the level given to the host.
    if (L < kLevelNote) L = qxnrlook(kSeverityKey, 0, L, kSeverityWords);
    const int threshold = qxnrlook(kMessagesKey, 0, kLevelError, kThresholdWords);
    if (L < threshold) return 0;
    if (L <= kLevelNote) {
        // Asked only after the threshold test, so a message dropped there never reaches a limit
        // call.
        if (qxnrlimit(kNoteLimitKey, 0, kDefaultLimit) < 0) return 0;
        // Lower levels are raised here, so the host never sees a level under kLevelNote.
        L = kLevelNote;
    } else {
        if (qxnrlimit(kErrorLimitKey, 0, kDefaultLimit) < 0) return 0;
    }
    const int32_t result = h.issue(h.context, L, number, args, count);
    if (result != 0 && h.report_status) h.report_status(h.context, static_cast<uint32_t>(result));
    return result;
}

}  // namespace ovr::rng
