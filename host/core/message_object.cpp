/*
 * Builds a table of function words through which callers write messages. Both entry functions wrap
 * the caller's tagged arguments in a TaggedArgs, let the format engine pull them one by one, put
 * the level's prefix in front and write the result to the host log. One looks its text up by
 * message number; the other takes a UTF-16 format, which is first rewritten for the engine.
 */
#include "host/core/message_object.h"

#include <cstdio>
#include <deque>
#include <string>
#include <string_view>

#include "common/host/abi/host_kernel.h"
#include "host/core/log.h"
#include "host/messages/catalogue.h"
#include "host/text/arg_source.h"
#include "host/text/format_engine.h"

namespace host {
namespace {

constexpr int kMessageObjectWords = 8;
constexpr int kLevelWarning = 3;
constexpr int kLevelError = 4;

// The tagged arguments as the format engine reads them; texts come out
// NUL-terminated and narrowed to bytes.
class TaggedArgs final : public text::ArgSource {
  public:
    TaggedArgs(const KernelMessageArg* args, int32_t count) : args_(args), count_(count) {}

    int32_t nextInt32() override { return static_cast<int32_t>(nextInt64()); }
    // A kind that does not fit yields 0 but still uses up its argument, so the following
    // conversions keep their places. A double loses its fraction: 2.9 gives 2.
    int64_t nextInt64() override {
        const KernelMessageArg* a = next();
        if (!a) return 0;
        switch (a->kind) {
            case KernelMessageArg::kInt:
            case KernelMessageArg::kLong:
                return a->i;
            case KernelMessageArg::kDouble:
                return static_cast<int64_t>(a->d);
            default:
                return 0;
        }
    }
    double nextDouble() override {
        const KernelMessageArg* a = next();
        if (!a) return 0;
        switch (a->kind) {
            case KernelMessageArg::kDouble:
                return a->d;
            case KernelMessageArg::kInt:
                return static_cast<double>(a->i);
            case KernelMessageArg::kLong:
                return static_cast<double>(a->u);
            default:
                return 0;
        }
    }
    // The returned pointer stays valid as long as this object, since kept_ owns the text. A
    // missing argument or one that is not a text gives an empty string, never null.
    const void* nextPointer() override {
        const KernelMessageArg* a = next();
        if (!a) return "";
        std::string& t = kept_.emplace_back();
        if (a->kind == KernelMessageArg::kText && a->s) {
            // A negative length means the text ends at its NUL; otherwise exactly that many
            // characters are taken.
            t = a->length >= 0 ? std::string(a->s, static_cast<std::size_t>(a->length))
                               : std::string(a->s);
        } else if (a->kind == KernelMessageArg::kWideText && a->w) {
            for (int64_t k = 0; a->length < 0 ? a->w[k] != 0 : k < a->length; ++k)
                t.push_back(a->w[k] <= 0xFF ? static_cast<char>(a->w[k]) : '?');
        }
        return t.c_str();
    }

  private:
    // Returns null once the arguments are used up, or when there is no array at all.
    const KernelMessageArg* next() { return next_ < count_ && args_ ? &args_[next_++] : nullptr; }

    const KernelMessageArg* args_;
    int32_t count_;
    int32_t next_ = 0;
    // A deque, because adding at its end does not move earlier strings; pointers already handed
    // out must stay good.
    std::deque<std::string> kept_;
};

// Levels above 4 are errors as well, and those below 3, zero and negatives included, are notes.
std::string_view prefix(int32_t level) {
    if (level >= kLevelError) return text::kErrorPrefix;
    if (level == kLevelWarning) return text::kWarningPrefix;
    return text::kNotePrefix;
}

// A line format of the C library's kind in the host's format language: wide
// texts ("%S", "%.*S") and "%hs" read as texts, since the arguments carry
// their own kinds.
std::string hostFormat(const char16_t* format) {
    std::string out;
    if (!format) return out;
    for (std::size_t k = 0; format[k] != 0; ++k) {
        const char c = format[k] <= 0xFF ? static_cast<char>(format[k]) : '?';
        out.push_back(c);
        if (c != '%') continue;
        std::size_t j = k + 1;
        while (format[j] != 0 && std::u16string_view(u"-+ #0123456789.*").find(format[j]) !=
                                     std::u16string_view::npos)
            out.push_back(static_cast<char>(format[j++]));
        // The size letters are held back until the conversion is known: "%-8hs" becomes "%-8s",
        // while "%5ld" keeps its "l".
        std::string size;
        while (format[j] == u'h' || format[j] == u'l') size.push_back(static_cast<char>(format[j++]));
        const char16_t conversion = format[j];
        // The format ended inside a conversion. Leaving the loop here keeps k from stepping past
        // the terminator.
        if (conversion == 0) {
            out += size;
            break;
        }
        if (conversion == u'S' || conversion == u's') {
            out.push_back('s');
        } else {
            out += size;
            out.push_back(static_cast<char>(conversion));
        }
        // Resumes after the conversion character, so the second sign of "%%" does not start a new
        // conversion.
        k = j;
    }
    return out;
}

// Number 0x00120034 looks up message 52 of catalogue 18. Without a text the number itself is
// logged and the arguments are not used. The log splits a text with new lines, and only its first
// line carries the prefix added here.
int32_t issue(void*, int32_t level, uint32_t number, const KernelMessageArg* args, int32_t count) {
    TaggedArgs source(args, count);
    std::string line(prefix(level));
    if (auto t = msg::messageText(messageCatalogueOf(number), messageNumberOf(number))) {
        line += text::formatText(*t, source);
    } else {
        char code[32];
        std::snprintf(code, sizeof code, "[0x%08x] (no text yet)", number);
        line += code;
    }
    hostLog().write(line);
    return 0;
}

int32_t print(void*, int32_t level, const char16_t* format, int64_t, const KernelMessageArg* args,
              int32_t count) {
    TaggedArgs source(args, count);
    hostLog().write(std::string(prefix(level)) + text::formatText(hostFormat(format), source));
    return 0;
}

}  // namespace

// The array is static, so the pointer stays valid for the whole run; words not set here stay null.
void* messageObject() {
    static void* words[kMessageObjectWords] = {};
    words[kMessageObjectPrint] = reinterpret_cast<void*>(static_cast<MessageObjectPrintFn>(&print));
    words[kMessageObjectIssue] = reinterpret_cast<void*>(static_cast<MessageObjectIssueFn>(&issue));
    return words;
}

}  // namespace host
