/*
 * Parses message catalogues from text and turns a catalogue and message number into a text, a
 * label or a log line. The embedded catalogues are parsed once, on the first lookup through
 * hostCatalogues, and only read after that. Each text is checked against its declared signature
 * while loading, so that formatting can rely on the arguments' order and kinds. For catalogue 0,
 * messageText and formatLabel first ask an optional lookup function, while formatLogMessage goes
 * straight to the catalogues. A missing message gives no value, or a key made of its two numbers.
 */
#include "host/messages/catalogue.h"

#include <atomic>
#include <charconv>
#include <mutex>

namespace host::msg {

struct EmbeddedCatalogue {
    const char* name;
    // Read up to its terminating zero, so a catalogue cannot contain a zero byte.
    const char* content;
};

namespace {

using text::ArgKind;

std::string_view trim(std::string_view s) {
    // Dropping '\r' as well lets files with CRLF line ends parse the same way.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Splits off the next blank-separated word.
std::string_view word(std::string_view& s) {
    s = trim(s);
    std::size_t end = 0;
    while (end < s.size() && s[end] != ' ' && s[end] != '\t') ++end;
    // The word is cut from the front of s, so repeated calls walk along the line: " 12 N" gives
    // "12" and leaves " N". At the end of the line the result is empty.
    std::string_view w = s.substr(0, end);
    s.remove_prefix(end);
    return w;
}

// Accepts a whole non-negative number only: "12x", "-1" and an empty word are refused. out may
// have been changed even then, so it counts only when the result is true.
bool toInt(std::string_view s, int& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size() && out >= 0;
}

// Turns a list such as "i,ls" into Int32 and CountedText, in that order; "-" stands for no
// arguments. An unknown letter, an empty item or an empty list is refused.
bool parseSignature(std::string_view s, std::vector<ArgKind>& out) {
    out.clear();
    if (s == "-") return true;
    while (!s.empty()) {
        const std::size_t comma = s.find(',');
        const std::string_view item = s.substr(0, comma);
        if (item == "i")
            out.push_back(ArgKind::Int32);
        else if (item == "l")
            out.push_back(ArgKind::Int64);
        else if (item == "g")
            out.push_back(ArgKind::Double);
        else if (item == "s")
            out.push_back(ArgKind::Text);
        else if (item == "ls")
            out.push_back(ArgKind::CountedText);
        else if (item == "k")
            out.push_back(ArgKind::StringObject);
        else
            return false;
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
        // Without this a trailing comma, as in "i,", would end the loop and pass as a single item.
        if (s.empty()) return false;
    }
    return !out.empty();
}

// Takes the first and last character as the outer quotes and resolves the escapes between them.
// Anything after the closing quote makes the line fail.
bool parseQuoted(std::string_view s, std::string& out) {
    s = trim(s);
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    s = s.substr(1, s.size() - 2);
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') return false;  // an inner quote must be escaped
        if (c == '\\') {
            // A backslash as the last inner character has escaped the closing quote, as in "a\",
            // so the string never ended.
            if (++i >= s.size()) return false;
            switch (s[i]) {
                case '"':
                    c = '"';
                    break;
                case '\\':
                    c = '\\';
                    break;
                case 't':
                    c = '\t';
                    break;
                default:
                    return false;
            }
        }
        out.push_back(c);
    }
    return true;
}

// Catalogue 12, number 5 gives "12-5".
std::string fallbackKey(int catalogue, int number) {
    return std::to_string(catalogue) + "-" + std::to_string(number);
}

// Atomic so that it can be set while other threads format messages; null means no lookup is
// installed.
std::atomic<CatalogueZeroLookup> g_zeroLookup{nullptr};

// Only loadHostCatalogues changes the set; everyone else gets it as const through hostCatalogues.
CatalogueSet& mutableHostCatalogues() {
    static CatalogueSet set;
    return set;
}

}  // namespace

// Declared outside the unnamed namespace, which would give them internal linkage and cut them off
// from their definitions.
extern const EmbeddedCatalogue kEmbeddedCatalogues[];
extern const int kEmbeddedCatalogueCount;

bool CatalogueSet::addFile(std::string_view fileName, std::string_view content,
                           std::vector<std::string>& errors) {
    // Callers may pass a list that already holds errors, as loadHostCatalogues does from its
    // second file on, so success means that this file added none.
    const std::size_t before = errors.size();
    int catalogue = -1;
    int lineNo = 0;
    // Only records the error; the caller then chooses between giving up on the file and going on
    // to the next line.
    auto fail = [&](std::string_view what) {
        errors.push_back(std::string(fileName) + ":" + std::to_string(lineNo) + ": " +
                         std::string(what));
    };
    while (!content.empty()) {
        ++lineNo;
        const std::size_t nl = content.find('\n');
        std::string_view line = trim(content.substr(0, nl));
        // A last line without a newline consumes all that is left, which ends the loop.
        content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '@') {
            std::string_view rest = line;
            // The order matters: the first word() takes the keyword, the second the number, and
            // what remains is the title.
            if (word(rest) != "@catalogue" || !toInt(word(rest), catalogue)) {
                fail("expected \"@catalogue NUMBER TITLE\"");
                return false;
            }
            int fromName = -1;
            // Checks names shaped like cat0012.msg, 3 + 4 + 4 = 11 characters, whose digits must
            // equal the number in the file. Names of another shape are not compared.
            if (fileName.size() == 11 && fileName.substr(0, 3) == "cat" &&
                fileName.substr(7) == ".msg" && toInt(fileName.substr(3, 4), fromName) &&
                fromName != catalogue) {
                fail("the file name does not match catalogue " + std::to_string(catalogue));
                return false;
            }
            titles_[catalogue] = std::string(trim(rest));
            continue;
        }
        // Gives up on the file, since no message can be stored without a catalogue number.
        if (catalogue < 0) {
            fail("a message before the @catalogue line");
            return false;
        }
        MessageEntry e;
        e.catalogue = catalogue;
        std::string_view rest = line;
        // The three are initialised from left to right, each taking one word, so rest is left
        // holding the quoted text.
        const std::string_view num = word(rest), sev = word(rest), sig = word(rest);
        if (!toInt(num, e.number)) {
            fail("bad message number \"" + std::string(num) + "\"");
            // A bad message line is skipped and not fatal, so one pass reports all such lines and
            // still loads the good ones.
            continue;
        }
        if (sev == "N")
            e.severity = Severity::Note;
        else if (sev == "W")
            e.severity = Severity::Warning;
        else if (sev == "E")
            e.severity = Severity::Error;
        else if (sev == "T")
            e.severity = Severity::Label;
        else {
            fail("bad severity \"" + std::string(sev) + "\" (N, W, E or T)");
            continue;
        }
        if (!parseSignature(sig, e.signature)) {
            fail("bad signature \"" + std::string(sig) +
                 "\" (i, l, g, s, ls, k joined by commas, or -)");
            continue;
        }
        if (!parseQuoted(rest, e.text)) {
            fail("the text must be one quoted string");
            continue;
        }
        bool bad = false;
        const auto consumed = text::consumedArgs(e.text, &bad);
        // The kinds the text consumes must equal the signature in number, order and type;
        // otherwise formatting would read the wrong arguments.
        if (bad || consumed != e.signature) {
            fail("message " + std::to_string(e.number) +
                 ": the directives of the text do not match signature \"" + std::string(sig) +
                 "\"");
            continue;
        }
        const auto key = std::make_pair(catalogue, e.number);
        // The first definition stays and the later one is only reported.
        if (entries_.count(key)) {
            fail("message " + std::to_string(e.number) + " is defined twice");
            continue;
        }
        entries_.emplace(key, std::move(e));
    }
    return errors.size() == before;
}

const MessageEntry* CatalogueSet::find(int catalogue, int number) const {
    auto it = entries_.find({catalogue, number});
    return it == entries_.end() ? nullptr : &it->second;
}

std::string_view CatalogueSet::catalogueTitle(int catalogue) const {
    auto it = titles_.find(catalogue);
    return it == titles_.end() ? std::string_view() : std::string_view(it->second);
}

std::vector<std::string> loadHostCatalogues() {
    static std::once_flag once;
    static std::vector<std::string> errors;
    // Concurrent first callers wait here until the load is complete, so none sees a half-filled
    // set. Later calls just copy the stored errors.
    std::call_once(once, [] {
        for (int i = 0; i < kEmbeddedCatalogueCount; ++i)
            mutableHostCatalogues().addFile(kEmbeddedCatalogues[i].name,
                                            kEmbeddedCatalogues[i].content, errors);
    });
    return errors;
}

const CatalogueSet& hostCatalogues() {
    loadHostCatalogues();
    return mutableHostCatalogues();
}

void setCatalogueZeroLookup(CatalogueZeroLookup lookup) { g_zeroLookup.store(lookup); }

// Returns the text as stored, with its directives not filled in. For catalogue 0 a lookup that has
// no answer falls through to the host's own entries.
std::optional<std::string> messageText(int catalogue, int number) {
    if (catalogue == 0) {
        if (auto lookup = g_zeroLookup.load())
            if (auto t = lookup(number)) return t;
    }
    if (const MessageEntry* e = hostCatalogues().find(catalogue, number)) return e->text;
    return std::nullopt;
}

std::string formatLabel(int catalogue, int number, text::ArgSource& args) {
    if (catalogue == 0) {
        if (auto lookup = g_zeroLookup.load())
            if (auto t = lookup(number)) return *t;  // manager texts take no arguments
    }
    const MessageEntry* e = hostCatalogues().find(catalogue, number);
    // The key keeps a missing label visible in the output; the arguments are left unread.
    if (!e) return fallbackKey(catalogue, number);
    return text::formatText(e->text, args);
}

// The prefix comes from the entry's severity and the text is appended after it. An unknown number
// still gives a line, a note with the key in brackets, so the message is not lost.
LogMessage formatLogMessage(int catalogue, int number, text::ArgSource& args) {
    const MessageEntry* e = hostCatalogues().find(catalogue, number);
    if (!e)
        return {std::string(text::kNotePrefix) + "[" + fallbackKey(catalogue, number) +
                    "] (no text yet)",
                Severity::Note};
    std::string out;
    switch (e->severity) {
        case Severity::Note:
            out = text::kNotePrefix;
            break;
        case Severity::Warning:
            out = text::kWarningPrefix;
            break;
        case Severity::Error:
            out = text::kErrorPrefix;
            break;
        case Severity::Label:
            break;
    }
    text::FormatState state;
    // A label has no prefix, so out is empty and the text begins a line; after a prefix it
    // continues one.
    state.atLineStart = out.empty();
    text::formatAppend(out, e->text, args, state);
    return {std::move(out), e->severity};
}

}  // namespace host::msg
