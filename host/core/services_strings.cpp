// String objects (extension 329).
#include "host/core/services.h"
#include "host/messages/catalogue.h"
#include "host/text/format_engine.h"
#include "host/text/string_object.h"

namespace host_svc {
namespace {

// The handle is the object's own address under another type, which is why hostRelease can give it
// straight to releaseString.
HostString* asHandle(host::text::StringObject* s) { return reinterpret_cast<HostString*>(s); }

}  // namespace

// Measured by utf8Length, not by the byte size of the text.
int64_t hostStringLength(HostString* s) {
    return host::text::utf8Length(host::text::stringText(s));
}

// Formats with an empty argument source; a message that takes values needs hostMessageStringF.
HostString* hostMessageString(int32_t catalogue, int32_t number) {
    host::text::ValueArgs none{};
    return asHandle(host::text::makeString(host::msg::formatLabel(catalogue, number, none)));
}

HostString* hostMessageStringF(int32_t catalogue, int32_t number, va_list ap) {
    host::text::VaListArgs args(ap);
    return asHandle(host::text::makeString(host::msg::formatLabel(catalogue, number, args)));
}

// A null text is treated as an empty one. A string the module does not release goes when runStep
// calls releaseAllStrings, so no handle may be kept for a later step.
HostString* hostString(const char* text, int64_t length) {
    if (!text) return asHandle(host::text::makeString({}));
    return asHandle(host::text::makeString(
        length < 0 ? std::string_view(text)
                   : std::string_view(text, static_cast<std::size_t>(length))));
}

// The length bounds the format, not the result. With a null format ap is not read.
HostString* hostStringFormat(const char* fmt, int64_t length, va_list ap) {
    if (!fmt) return asHandle(host::text::makeString({}));
    host::text::VaListArgs args(ap);
    const std::string_view f = length < 0 ? std::string_view(fmt)
                                          : std::string_view(fmt, static_cast<std::size_t>(length));
    return asHandle(host::text::makeString(host::text::formatText(f, args)));
}

int32_t hostExt329Slot24(void*) { return 0; }

}  // namespace host_svc
