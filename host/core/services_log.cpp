// Messages, the log and text formatting (extension 39) and internal-error
// texts (extension 206).
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/core/host_messages.h"
#include "host/core/interrupts.h"
#include "host/core/issue_message.h"
#include "host/core/log.h"
#include "host/core/services.h"
#include "host/core/step_runner.h"
#include "host/messages/catalogue.h"
#include "host/text/format_engine.h"
#include "host/text/missing_value.h"

namespace host_svc {
namespace {

inline constexpr char kRawTextEnd = 0x05;
inline constexpr std::size_t kRawTextEndLength = 8;

std::string formatted(const char* fmt, va_list ap) {
    if (!fmt) return {};
    host::text::VaListArgs args(ap);
    return host::text::formatText(fmt, args);
}

// The result is the size of the formatted text in bytes, which the printf-like services pass on to
// their callers.
int32_t writeLines(const std::string& text) {
    host::hostLog().write(text);
    return static_cast<int32_t>(text.size());
}

}  // namespace

void hostIssueMessage(int32_t catalogue, int32_t number, va_list ap) {
    host::pollInterrupt();
    host::text::VaListArgs args(ap);
    host::issueMessage(catalogue, number, args);
}

int32_t hostFormatMessage(char* buffer, int32_t size, int32_t catalogue, int32_t number,
                          va_list ap) {
    host::text::VaListArgs args(ap);
    return static_cast<int32_t>(
        host::text::copyToBuffer(buffer, size, host::msg::formatLabel(catalogue, number, args)));
}

// With a null format the buffer is left as it was, without even a closing null byte.
int32_t hostFormat(char* buffer, int32_t size, const char* fmt, va_list ap) {
    if (!fmt) return 0;
    host::text::VaListArgs args(ap);
    return static_cast<int32_t>(host::text::formatToBuffer(buffer, size, fmt, args));
}

int32_t hostLogPrintf(const char* fmt, va_list ap) {
    host::pollInterrupt();
    return writeLines(formatted(fmt, ap));
}

int32_t hostLogPut(const char* fmt, va_list ap) {
    const std::string text = formatted(fmt, ap);
    host::hostLog().rawPut(text);
    return static_cast<int32_t>(text.size());
}

// The only target the modules name is the procedure's log.
int32_t hostFileWrite(void*, const char* fmt, va_list ap) { return writeLines(formatted(fmt, ap)); }
int32_t hostFilePrintf(void*, const char* fmt, va_list ap) {
    return writeLines(formatted(fmt, ap));
}

// With debugging off the arguments are not read and nothing is formatted, so the call costs little
// and returns 0.
int32_t hostLogDebugPrintf(int64_t, const char* fmt, va_list ap) {
    if (!host::hostLog().debugOn()) return 0;
    return writeLines(formatted(fmt, ap));
}

int32_t hostLogPutHeading(int64_t, const char* text) {
    host::hostLog().rawEndLine();
    if (text) host::hostLog().rawPut(text);
    return 0;
}

// Texts that end with eight 0x05 bytes: the marker is dropped.
int32_t hostExt39Slot105(void*, const char* text) {
    if (!text) return 0;
    std::string_view t(text);
    // The size is tested first because the subtraction would wrap around for a text shorter than
    // the marker. Only the last eight bytes go: nine marker bytes leave one.
    if (t.size() >= kRawTextEndLength &&
        t.substr(t.size() - kRawTextEndLength) == std::string(kRawTextEndLength, kRawTextEnd))
        t.remove_suffix(kRawTextEndLength);
    host::hostLog().write(t);
    return 0;
}

int32_t hostLogPutText(int64_t, const char* text, int64_t length, int32_t column) {
    host::Log& log = host::hostLog();
    // Columns count from 1, so the line is filled up to column - 1 characters. With 4 characters
    // out and column 10, 5 blanks are added; a line already that long gets none, and a column of 0
    // or less asks for no filling.
    if (column > 0 && log.rawLength() < static_cast<std::size_t>(column - 1))
        log.rawRepeat(' ', static_cast<int>(column - 1 - static_cast<int32_t>(log.rawLength())));
    // A null text comes this late so that the call can still move the line to the column.
    if (!text) return 0;
    log.rawPut(length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(length)));
    return 0;
}

// Only the first byte of ch is repeated.
int32_t hostLogRepeat(int64_t, const char* ch, int32_t, int32_t count, int64_t) {
    if (ch) host::hostLog().rawRepeat(ch[0], count);
    return 0;
}

int32_t hostLogBlockMode(int64_t, int32_t mode) {
    host::Log& log = host::hostLog();
    // For mode 0 the line is ended before the log is told the new mode.
    if (mode == 0) log.rawEndLine();
    log.setBlockMode(mode);
    return 0;
}

// A positive width aligns right and a negative one left: 42 becomes three blanks and 42 for width
// 5, and 42 and three blanks for -5. A number wider than the field is written whole.
int32_t hostLogPutInt(int64_t, int64_t value, int32_t width, int32_t) {
    // An int64_t takes at most 20 characters with its sign, so to_chars cannot run out of room.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, r.ptr);
    const std::size_t w = static_cast<std::size_t>(width < 0 ? -width : width);
    if (text.size() < w) {
        if (width < 0)
            text.append(w - text.size(), ' ');
        else
            text.insert(0, w - text.size(), ' ');
    }
    host::hostLog().rawPut(text);
    return 0;
}

int32_t hostLogEndLine(int64_t) {
    host::hostLog().rawEndLine();
    return 0;
}

int32_t hostLogFlushLine(int64_t) {
    host::hostLog().rawEndLine();
    return 0;
}

// The status is only written as a message; the service itself answers 0 and does not end the step
// for it.
int32_t hostReportReturnCode(int64_t, int32_t status) {
    host::issueMessage(host::kHostCatalogue, host::kMsgHostRequestStatus, {status});
    return 0;
}

int32_t hostLogInternalError(const char* text) {
    host::hostLog().internalError(text ? text : "");
    return 0;
}

}  // namespace host_svc

namespace host {

namespace {

// A warning repeated within one step is written once; when the step ends, a
// warning that recurred is written again with the number of times it came.
struct RepeatedWarnings {
    // Guards counts and order, which change together: a text enters order exactly when its count
    // becomes 1.
    std::mutex lock;
    std::unordered_map<std::string, int64_t> counts;
    std::vector<std::string> order;  // first appearance, for the summary
};

RepeatedWarnings& repeatedWarnings() {
    static RepeatedWarnings r;
    return r;
}

// Serves as the step-begin hook and as the last act of flushRepeatedWarnings, so a summary already
// written is not written again at the step's end.
void forgetWarnings(int32_t) {
    RepeatedWarnings& r = repeatedWarnings();
    std::lock_guard<std::mutex> g(r.lock);
    r.counts.clear();
    r.order.clear();
}

void writeRepeatedWarnings(int32_t) { flushRepeatedWarnings(); }

// Registers the hooks while static objects are built. The order of files does not matter, because
// the hook lists are function-local statics that exist on first use.
struct WarningHooks {
    WarningHooks() {
        addStepBeginHook(&forgetWarnings);
        // runStep runs this phase after joining the threads, so the warnings of worker threads are
        // in the counts.
        addStepEndHook(StepEndPhase::Threads, &writeRepeatedWarnings);
    }
} g_warningHooks;

}  // namespace

void flushRepeatedWarnings() {
    RepeatedWarnings& r = repeatedWarnings();
    // The lines are gathered under the lock and written after it is released, so the log is not
    // called with the lock held.
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> g(r.lock);
        for (const std::string& text : r.order) {
            const int64_t n = r.counts[text];
            // A text that came once was already written by issueMessage. One that came three times
            // was written once then, and appears here with "(3 times in this step)".
            if (n > 1) lines.push_back(text + " (" + std::to_string(n) + " times in this step)");
        }
    }
    for (const std::string& line : lines) hostLog().write(line);
    // Takes the lock itself, so it must stay outside the block above: a std::mutex cannot be
    // locked twice by one thread.
    forgetWarnings(0);
}

// Warnings are counted by their finished text, so the same message with other arguments is a new
// warning. Messages of other severities are written each time they come.
void issueMessage(int32_t catalogue, int32_t number, text::ArgSource& args) {
    msg::LogMessage m = msg::formatLogMessage(catalogue, number, args);
    if (m.severity == msg::Severity::Warning) {
        RepeatedWarnings& r = repeatedWarnings();
        std::lock_guard<std::mutex> g(r.lock);
        const int64_t n = ++r.counts[m.text];
        if (n == 1) r.order.push_back(m.text);
        if (n > 1) return;
    }
    hostLog().write(m.text);
}

}  // namespace host
