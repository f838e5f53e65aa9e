/*
 * Sends requests to host output objects and builds the argument entries they carry. One route
 * searches the hashed method buckets class by class; the other goes straight to the default
 * handler of the object's own class. The builders return entries by value and store the pointers
 * they are given, so the data behind them must stay alive until the request has been handled.
 */
#include "common/host/obj_invoke.h"

int32_t obj_invoke(OutputObject* object, const OutputClassRecord* cls, uint32_t method,
                   int32_t count, OutputRequestArg* args) {
    for (const OutputClassRecord* c = cls != nullptr ? cls : object->cls; c != nullptr;
         c = c->parent) {
        // Each class has its own mask, so the bucket is worked out again at every level. With a
        // mask of 7, method 0x1A falls in bucket 2, and buckets needs mask + 1 entries.
        const auto index = static_cast<int32_t>(method & c->mask);
        for (const OutputMethodEntry* e = c->buckets[index]; e != nullptr; e = e->next) {
            // Different methods can share a bucket, so the full number decides.
            if (e->method == method) {
                return e->handler->routine(object, e->data, e->handler->value, count, args);
            }
        }
    }
    return kStatusNoMethod;
}

int32_t obj_default_request(OutputObject* object, int32_t code, int32_t count,
                            OutputRequestArg* args) {
    const OutputClassRecord* c = object->cls;
    return c->default_handler(object, c->default_data, code, count, args);
}

OutputRequestArg arg_int(uint16_t property, int32_t value) {
    OutputRequestArg a{};
    a.property = property;
    a.tag = kTagInt;
    a.value.i32 = value;
    return a;
}

OutputRequestArg arg_double(uint16_t property, double value) {
    OutputRequestArg a{};
    a.property = property;
    a.tag = kTagDouble;
    a.value.d = value;
    return a;
}

OutputRequestArg arg_pointer(uint16_t property, uint8_t tag, const void* value) {
    OutputRequestArg a{};
    a.property = property;
    a.tag = tag;
    a.value.cptr = value;
    return a;
}

OutputRequestArg arg_counted_text(uint16_t property, const char* text, uint64_t length) {
    OutputRequestArg a{};
    a.property = property;
    a.tag = kTagCountedText;
    // The length travels beside the pointer; the text is neither measured nor copied here.
    a.text_length = length;
    a.text = text;
    return a;
}

OutputRequestArg arg_out_slot(uint16_t property, int32_t word) {
    OutputRequestArg a{};
    a.property = property;
    a.tag = kTagOutSlot;
    a.value.out.word = word;
    return a;
}

OutputRequestArg arg_flag(uint16_t property, uint8_t value) {
    OutputRequestArg a{};
    a.property = property;
    a.tag = kTagFlag;
    a.value.flag = value;
    return a;
}
