// Argument entries of one request; see request_args.h.
#include "host/out/request_args.h"

#include <cstring>

#include "host/messages/catalogue.h"
#include "host/out/number_format.h"
#include "host/out/output_session.h"
#include "host/text/string_object.h"

namespace host::out {

// Falls back to a visible "catalogue-number" text when no message exists. With manager catalogue
// 12, a missing message 5 of catalogue 0 reads "12-5", naming the catalogue that was tried first.
// Reads the argument entries of one request made on an output object and writes results back into
// them. The constructor resolves the object to its state and checks the entry count; callers test
// valid() before going on, because the readers and failure helpers use that state. The typed
// getters find an entry by property, check its tag and convert its value. Problems are logged to
// the session's document, and the first one fixes the request's status.
std::string catalogue_label(int catalogue, int number) {
    auto t = host::msg::messageText(catalogue, number);
    if (t) return *t;
    if (catalogue == 0 && manager_catalogue() != 0) catalogue = manager_catalogue();
    return std::to_string(catalogue) + "-" + std::to_string(number);
}

Request::Request(OutputObject* object, uint32_t method, int32_t count, OutputRequestArg* args)
    : method_(method), count_(count), args_(args) {
    state_ = OutputSession::state_of(object);
    if (state_ == nullptr) {
        status_ = kOutputNotAnObject;
        // Logged straight to the current session's document, because fail() reaches the document
        // through state_, which is null here.
        if (OutputSession* s = current_session())
            s->document().log(OutMessage::kNoSuchObject, {std::to_string(method)});
        return;
    }
    if (count < 0 || count > kMaxRequestEntries || (count > 0 && args == nullptr)) {
        fail(kOutputBadArgument, "the argument count " + std::to_string(count) + " is not valid");
        // With the count at zero, find() reports every property as absent and the rejected
        // argument array is not read.
        count_ = 0;
    }
}

std::string Request::where() const {
    std::string w = object_kind_name(state_->kind);
    if (!state_->name.empty()) w += " " + state_->name;
    return w;
}

// The first failure stays in status_, while each one is logged and returns its own status. If a
// wrong tag is followed by a missing property, status() still reports the wrong tag.
int32_t Request::fail(int32_t status, const std::string& what) {
    if (status_ == 0) status_ = status;
    state_->session->document().log(OutMessage::kBadRequest,
                                    {std::to_string(method_), where(), what});
    return status;
}

int32_t Request::missing(uint16_t property) {
    if (status_ == 0) status_ = kOutputMissingProperty;
    state_->session->document().log(OutMessage::kMissingProperty,
                                    {std::to_string(method_), where(), std::to_string(property)});
    return kOutputMissingProperty;
}

int32_t Request::wrong_tag(const OutputRequestArg& e, const char* expected) {
    if (status_ == 0) status_ = kOutputWrongTag;
    state_->session->document().log(OutMessage::kWrongTag,
                                    {std::to_string(method_), where(), std::to_string(e.property),
                                     std::to_string(e.tag), expected});
    return kOutputWrongTag;
}

// Entries are searched in order and the first match wins, so a repeated property is visible only
// by walking the entries with entry().
OutputRequestArg* Request::find(uint16_t property) {
    for (int32_t i = 0; i < count_; ++i)
        if (args_[i].property == property) return &args_[i];
    return nullptr;
}

// False means either that an optional property is absent or that reading failed; only the latter
// sets the status. In both cases *out is left alone, so a caller can preset its default.
bool Request::get_int(uint16_t property, bool required, int32_t* out) {
    OutputRequestArg* e = find(property);
    if (e == nullptr) {
        if (required) missing(property);
        return false;
    }
    if (e->tag == kTagInt || e->tag == kTagInt2) {
        *out = e->value.i32;
        return true;
    }
    // A flag is widened to an integer, so callers need not care which of the two a module sent.
    if (e->tag == kTagFlag) {
        *out = e->value.flag;
        return true;
    }
    wrong_tag(*e, "3 (integer)");
    return false;
}

// Turns one entry into text according to its tag. An integer is taken as a message number in
// catalogue 0, so it produces label text and not digits; value_text() is the reader for plain
// numbers.
bool Request::text_of(OutputRequestArg& e, std::string* out) {
    switch (e.tag) {
        case kTagString:
        case kTagStoredPath:
            // A null string pointer counts as empty text and succeeds, unlike a null buffer in
            // get_buffer().
            if (e.value.cptr == nullptr) {
                out->clear();
                return true;
            }
            // The pointer must be recognised as a string object before stringText() reads it.
            if (!host::text::isStringObject(e.value.cptr)) {
                fail(kOutputBadArgument,
                     "property " + std::to_string(e.property) + " is not a host string object");
                return false;
            }
            *out = std::string(host::text::stringText(e.value.cptr));
            return true;
        case kTagCountedText:
            // The length may not exceed 1,048,576 bytes, and a null pointer is accepted only with
            // length 0, which gives empty text.
            if (e.text_length > kMaxCountedText || (e.text_length > 0 && e.text == nullptr)) {
                fail(kOutputBadArgument, "the counted text of property " +
                                             std::to_string(e.property) + " is not valid");
                return false;
            }
            out->assign(e.text == nullptr ? "" : e.text, static_cast<std::size_t>(e.text_length));
            return true;
        case kTagInt:
            *out = catalogue_label(0, e.value.i32);
            return true;
        default:
            wrong_tag(e, "66 (host string) or 20 (counted text)");
            return false;
    }
}

// Numbers are handled here before text_of() can see them: an integer entry holding 5 becomes "5",
// where text_of() would look up message 5.
bool Request::value_text(OutputRequestArg& e, std::string* out) {
    switch (e.tag) {
        case kTagInt:
        case kTagInt2:
            *out = std::to_string(e.value.i32);
            return true;
        case kTagFlag:
            *out = std::to_string(static_cast<int>(e.value.flag));
            return true;
        case kTagDouble:
            *out = format_short(e.value.d, 15);
            return true;
        default:
            return text_of(e, out);
    }
}

bool Request::get_text(uint16_t property, bool required, std::string* out) {
    OutputRequestArg* e = find(property);
    if (e == nullptr) {
        if (required) missing(property);
        return false;
    }
    return text_of(*e, out);
}

bool Request::get_buffer(uint16_t property, bool required, const void** out) {
    OutputRequestArg* e = find(property);
    if (e == nullptr) {
        if (required) missing(property);
        return false;
    }
    if (e->tag != kTagBuffer) {
        wrong_tag(*e, "17 (buffer)");
        return false;
    }
    if (e->value.cptr == nullptr) {
        fail(kOutputBadArgument, "the buffer of property " + std::to_string(property) + " is null");
        return false;
    }
    *out = e->value.cptr;
    return true;
}

// Only tags that can carry an object pointer are considered. An unsuitable tag and an unknown
// pointer both give null without logging, so reporting is left to the caller.
ObjectState* Request::object_of(OutputRequestArg& e) {
    if (e.tag != kTagObject && e.tag != kTagOutSlot && e.tag != kTagBuffer &&
        e.tag != kTagGraphData && e.tag != kTagStoredPath)
        return nullptr;
    return session().lookup(e.value.cptr);
}

bool Request::get_object(uint16_t property, bool required, ObjectState** out) {
    OutputRequestArg* e = find(property);
    if (e == nullptr) {
        if (required) missing(property);
        return false;
    }
    ObjectState* s = object_of(*e);
    // A wrong tag and an unknown object end up here alike, so both are reported as not an object.
    if (s == nullptr) {
        if (status_ == 0) status_ = kOutputNotAnObject;
        session().document().log(OutMessage::kNotAnObject,
                                 {std::to_string(method_), std::to_string(property)});
        return false;
    }
    *out = s;
    return true;
}

// The box address stored here is the key lookup() uses, so a later request can pass it back and
// reach the same state.
void Request::put_object(OutputRequestArg& e, ObjectBox* box) {
    if (e.tag == kTagOutSlot) {
        // A 32-bit slot cannot hold the object; the caller's word stays.
        e.value.out.slot = 1;
        return;
    }
    e.value.ptr = box;
}

// Entries with another tag are left untouched, and no failure is recorded.
void Request::put_slot(OutputRequestArg& e, int32_t value) {
    if (e.tag == kTagOutSlot) e.value.out.slot = value;
}

}  // namespace host::out
