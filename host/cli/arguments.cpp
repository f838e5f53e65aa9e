/*
 * Turns the command-line words into a ParsedArguments value, or into nothing plus one error text.
 * The parser walks the words once from left to right: a flag sets a field of the RunConfig, an
 * option with a value also takes the next word, and a bare word becomes the program path. The
 * helpers check the shape of a value before it is stored, and the first unacceptable word ends the
 * parse. What needs the whole line, such as noticing that no program was given or deriving the
 * program name, is done after the loop.
 */
#include "host/cli/arguments.h"

#include <charconv>

#include "host/core/names.h"

namespace host::cli {

const char kUsage[] =
    "usage: ovr PROGRAM [--data DIR] [--out DIR] [--lib NAME=DIR] [--option K=V] [--macro N=V]\n"
    "           [--set KEY=VALUE] [--memsize KB] [--fixed-clock MS] [--cpu-baseline] [--no-html]\n"
    "           [--no-graphics] [--echo-log] [--stop-on-error] [--quiet] [--poison]\n"
    "           [--fail-alloc-after N] [--fail-write-after N] [--fail-thread-after N]\n"
    "           [--trace-memory-phases] [--save-tables]\n"
    "       ovr --version\n";

namespace {

// The first '=' divides the pair, so "A=b=c" gives "A" and "b=c". An empty key is refused, but
// "A=" passes with an empty value. s must not be the same string as k, because k is written before
// the value is read from s.
bool splitPair(const std::string& s, std::string& k, std::string& v) {
    const std::size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    k = s.substr(0, eq);
    v = s.substr(eq + 1);
    return true;
}

// The whole string must be the number: "12k" fails on r.ptr, a value too large for int64_t fails
// on r.ec. On failure out may already be changed ("-5" stores -5), so use it only after true.
bool nonNegative(const std::string& s, int64_t& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && r.ec == std::errc{} && r.ptr == s.data() + s.size() && out >= 0;
}

// Keys of the name/value store: letters, digits, '_' and '.'.
bool isStoreKey(const std::string& k) {
    if (k.empty() || k.size() > 256) return false;
    for (char c : k)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.'))
            return false;
    return true;
}

}  // namespace

// A repeated single-valued option replaces the earlier one: "--memsize 1 --memsize 2" leaves 2. An
// unknown option is an error even when --help is also given.
std::optional<ParsedArguments> parseArguments(const std::vector<std::string>& args,
                                              std::string* error) {
    ParsedArguments p;
    RunConfig& c = p.config;
    auto fail = [&](std::string what) -> std::optional<ParsedArguments> {
        if (error) *error = std::move(what);
        return std::nullopt;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves i past the value, so the main loop does not read that word again as an option.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v, k, val;
        if (a == "--version")
            p.version = true;
        else if (a == "--help" || a == "-h")
            p.help = true;
        else if (a == "--cpu-baseline")
            c.cpuBaseline = true;
        else if (a == "--no-html")
            c.noHtml = true;
        else if (a == "--no-graphics")
            c.noGraphics = true;
        else if (a == "--echo-log")
            c.echoLog = true;
        else if (a == "--stop-on-error")
            c.stopOnError = true;
        else if (a == "--quiet")
            c.quiet = true;
        else if (a == "--poison")
            c.poison = true;
        else if (a == "--save-tables")
            c.saveTables = true;
        else if (a == "--trace-memory-phases")
            c.traceMemoryPhases = true;
        else if (a == "--data" || a == "--out") {
            if (!value(v) || v.empty()) return fail(a + " needs a directory");
            (a == "--data" ? c.dataDir : c.outDir) = v;
        } else if (a == "--lib") {
            if (!value(v) || !splitPair(v, k, val) || val.empty())
                return fail("--lib needs NAME=DIR");
            if (!isSafeName(k)) return fail("--lib: \"" + k + "\" is not a valid library name");
            // Names are folded to upper case ('a' is 97, less 32 is 'A', 65), so "work" and "WORK"
            // share one entry and the later directory replaces the earlier.
            for (char& ch : k) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
            c.libraries[k] = val;
        } else if (a == "--option" || a == "--macro") {
            if (!value(v) || !splitPair(v, k, val)) return fail(a + " needs NAME=VALUE");
            if (!isSafeName(k)) return fail(a + ": \"" + k + "\" is not a valid name");
            (a == "--option" ? c.options : c.macros).emplace_back(k, val);
        } else if (a == "--set") {
            if (!value(v) || !splitPair(v, k, val)) return fail("--set needs KEY=VALUE");
            if (!isStoreKey(k)) return fail("--set: \"" + k + "\" is not a valid key");
            c.settings.emplace_back(k, val);
        } else if (a == "--memsize" || a == "--fixed-clock" || a == "--fail-alloc-after" ||
                   a == "--fail-write-after" || a == "--fail-thread-after") {
            int64_t n = 0;
            if (!value(v) || !nonNegative(v, n))
                return fail(a + " needs a whole number of 0 or more");
            if (a == "--memsize")
                c.memsizeKb = n;
            else if (a == "--fixed-clock")
                c.fixedClockMs = n;
            else if (a == "--fail-alloc-after")
                c.failAllocAfter = n;
            else if (a == "--fail-thread-after")
                c.failThreadAfter = n;
            else
                c.failWriteAfter = n;
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            // A lone "-" does not come here; it becomes the program path, which readProgram takes
            // as standard input.
            return fail("unknown option \"" + a + "\"");
        } else {
            if (!c.programPath.empty())
                return fail("more than one program given (\"" + c.programPath + "\", \"" + a +
                            "\")");
            c.programPath = a;
        }
    }
    if (!p.version && !p.help && c.programPath.empty()) return fail("no program given");
    if (!c.programPath.empty() && c.programPath != "-") {
        // With no '/' find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
        // path. "jobs/fit.v2.sas" becomes "fit.v2"; ".profile" keeps its leading dot and stays
        // whole.
        std::string base = c.programPath.substr(c.programPath.find_last_of('/') + 1);
        const std::size_t dot = base.find_last_of('.');
        if (dot != std::string::npos && dot > 0) base.resize(dot);
        // the name becomes <name>.log and <name>.lst: keep it a safe name
        c.programName = safeProgramName(base);
    }
    return p;
}

}  // namespace host::cli
