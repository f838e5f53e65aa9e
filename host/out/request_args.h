// Reading the argument entries of one request: typed access with the type
// tags each property allows, out entries, and one failure path that logs a
// clear line and returns a class-0x1f800 status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "host/out/output_objects.h"

namespace host::out {

constexpr int32_t kMaxRequestEntries = 4096;
constexpr std::uint64_t kMaxCountedText = 1u << 20;

class Request {
  public:
    Request(OutputObject* object, uint32_t method, int32_t count, OutputRequestArg* args);

    bool valid() const { return state_ != nullptr && status_ == 0; }
    int32_t status() const { return status_; }
    ObjectState& target() { return *state_; }
    OutputSession& session() { return *state_->session; }
    uint32_t method() const { return method_; }

    int32_t count() const { return count_; }
    OutputRequestArg& entry(int32_t i) { return args_[i]; }
    // The first entry with the property, or null.
    OutputRequestArg* find(uint16_t property);

    // Typed reads; on a wrong tag or a missing required property they log,
    // set the status and return false.
    bool get_int(uint16_t property, bool required, int32_t* out);
    bool get_text(uint16_t property, bool required, std::string* out);
    bool get_buffer(uint16_t property, bool required, const void** out);
    bool get_object(uint16_t property, bool required, ObjectState** out);

    // The text of one entry: a string object (66, 67), a counted text (20)
    // or a catalogue number (3) of the manager's catalogue.
    bool text_of(OutputRequestArg& e, std::string* out);
    // An attribute or line value: text, integer or double, as text.
    bool value_text(OutputRequestArg& e, std::string* out);
    // The object an entry names (tags 12, 13, 17, 27, 67).
    ObjectState* object_of(OutputRequestArg& e);

    void put_object(OutputRequestArg& e, ObjectBox* box);
    void put_slot(OutputRequestArg& e, int32_t value);

    int32_t fail(int32_t status, const std::string& what);
    int32_t missing(uint16_t property);
    int32_t wrong_tag(const OutputRequestArg& e, const char* expected);

    std::string where() const;

  private:
    ObjectState* state_ = nullptr;
    uint32_t method_;
    int32_t count_;
    OutputRequestArg* args_;
    int32_t status_ = 0;
};

// Everything a table or object needs from a catalogue label.
std::string catalogue_label(int catalogue, int number);

}  // namespace host::out
