// Texts of the output-delivery messages.
#include "host/out/out_messages.h"

namespace host::out {

// Turns a message number into its severity letter and its finished text. Both lookups go through
// find, a linear scan of a table that is built on the first call and then kept, so the entry
// pointers find hands out stay valid. A number that is not listed counts as an error and prints as
// the bare number in brackets.
const std::vector<OutMessageText>& out_message_texts() {
    static const std::vector<OutMessageText> texts = {
        {7001, 'E', "i,s,i", "Output request %d on %s: property %d is required but missing."},
        {7002, 'E', "i,s,i,i,s",
         "Output request %d on %s: property %d has type tag %d; expected %s."},
        {7003, 'E', "i,s,s", "Output request %d on %s: %s."},
        {7004, 'E', "s,s", "Template %s does not parse: %s."},
        {7005, 'N', "s,s", "No graph template %s exists; graph %s is not drawn."},
        {7006, 'E', "i,i",
         "Output request %d: property %d does not hold an output object of this run."},
        {7007, 'E', "s,s", "Could not write %s: %s."},
        {7008, 'E', "s,s", "Data-set option text '%s' is not understood: %s."},
        {7009, 'N', "s,s", "Graph %s: %s."},
        {7010, 'N', "s", "Graphics are off; graph %s is not drawn."},
        {7011, 'E', "i",
         "Output request %d was sent to something that is not an output object of this step."},
        {7012, 'W', "s", "Output '%s' was not created: the step made no table of that name."},
    };
    return texts;
}

namespace {
const OutMessageText* find(OutMessage m) {
    for (const OutMessageText& t : out_message_texts())
        if (t.number == static_cast<int>(m)) return &t;
    return nullptr;
}
}  // namespace

char out_message_severity(OutMessage m) {
    const OutMessageText* t = find(m);
    return t == nullptr ? 'E' : t->severity;
}

// The letter after % makes no difference, since arguments arrive as text. With {"a", "b"}, 7004
// gives "Template a does not parse: b."; with {"a"} alone the second placeholder becomes empty,
// and surplus arguments are ignored.
std::string format_out_message(OutMessage m, const std::vector<std::string>& args) {
    const OutMessageText* t = find(m);
    if (t == nullptr) return "[" + std::to_string(static_cast<int>(m)) + "]";
    std::string out;
    std::size_t next = 0;
    for (const char* p = t->text; *p != '\0'; ++p) {
        // Reading p[1] stays in bounds even for a % at the very end, where it meets the
        // terminating zero.
        if (p[0] == '%' && (p[1] == 'd' || p[1] == 's')) {
            if (next < args.size()) out += args[next];
            ++next;
            ++p;
            continue;
        }
        out += *p;
    }
    return out;
}

}  // namespace host::out
