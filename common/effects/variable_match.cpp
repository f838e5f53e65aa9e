/*
 * Compares two variable descriptors, type first and then format, and reports the first
 * disagreement through the message sink. has_format sorts the pair into four cases, and format
 * names are fetched from the host only in the cases that need them. The second descriptor is
 * changed only when it has no format and the host accepts the first one's.
 */
#include "common/effects/variable_match.h"

#include <string>

#include "common/effects/observed_margins.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"

namespace ovr::effects {

namespace {

// Either field alone is enough to count as a format.
bool has_format(const HostVarDescriptor& d) {
    return d.format_name_length != 0 || d.format_attribute != 0;
}

// The host's name of the variable's format, trailing blanks removed.
std::string format_name(const HostVarDescriptor& d) {
    const char* padded =
        hostExt39Slot292(current_task_record(), d.format_index, main_task_record());
    // With no name from the host the result is empty, so two such names compare equal.
    if (padded == nullptr) return {};
    std::string s(padded, std::size_t(kFormatNameLength));
    const std::size_t end = s.find_last_not_of(' ');
    s.resize(end == std::string::npos ? 0 : end + 1);
    const std::size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return s;
}

// A negative length counts as 0; cast to size_t it would turn huge.
MessageArg name_of(const HostVarDescriptor& d) {
    return MessageArg::of(
        std::string(d.name ? d.name : "", std::size_t(std::max<int16_t>(0, d.name_length))));
}

}  // namespace

int32_t check_variable_match(const HostVarDescriptor& m, HostVarDescriptor& o, HostDataSet* handle,
                             const MessageSink& messages) {
    if (m.type != o.type) {
        messages(kCatalogueData, kMsgTypesDiffer, {name_of(m)});
        return kStatusTypeMismatch;
    }
    const bool mf = has_format(m), of = has_format(o);
    if (of && !mf) {
        messages(kCatalogueData, kMsgFormatOnlyInOther,
                 {MessageArg::of(format_name(o)), name_of(m)});
        return kStatusWarning;
    }
    if (!mf && !of) return 0;
    const std::string mname = format_name(m);
    if (mf && !of) {
        if (handle != nullptr &&
            hostExt212Slot115(handle, &o, mname.data(), int32_t(mname.size())) == 0) {
            // Reached only after the host call returned 0; a null handle skips that call and falls
            // through to the message.
            o.format_width = m.format_width;
            return 0;
        }
        messages(kCatalogueData, kMsgFormatNotCarried, {name_of(m), MessageArg::of(mname)});
        return 0;
    }
    const std::string oname = format_name(o);
    // Equal names are not enough: widths 8 and 10 under one name still give the warning.
    if (m.format_name_length == o.format_name_length && m.format_attribute == o.format_attribute &&
        m.format_name_length2 == o.format_name_length2 && m.format_width == o.format_width &&
        mname == oname)
        return 0;
    messages(kCatalogueData, kMsgFormatsDiffer,
             {MessageArg::of(oname), name_of(m), MessageArg::of(mname)});
    return kStatusWarning;
}

}  // namespace ovr::effects
