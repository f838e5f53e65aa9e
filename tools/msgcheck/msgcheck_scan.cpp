/*
 * Works on C++ text alone: names before a "(" are taken as calls, their arguments are split at
 * top-level commas, and an argument counts only when it comes down to an integer. Names are looked
 * up in a table the caller passes in, so collect_constants has to run before find_uses. find_uses
 * lists the calls once and goes over that list three times: for the services, for calls that name
 * a catalogue, and for callers of wrappers. The passes share one set of pairs already reported.
 * read_catalogue stands apart and yields the numbers to compare with.
 */
#include "tools/msgcheck/msgcheck_scan.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <regex>
#include <sstream>
#include <tuple>

namespace msgcheck {

namespace {

// The message services and the positions (from 0) of their catalogue and number.
struct Service {
    const char* name;
    int catalogue_arg;
    int number_arg;
};
// find_uses checks the argument count against number_arg alone, so in each row the catalogue must
// come before the number. In hostFormatMessage(buf, 100, 337, 12, ...) positions 2 and 3 give 337
// and 12.
constexpr Service kServices[] = {
    {"hostIssueMessage", 0, 1}, {"hostMessageString", 0, 1}, {"hostMessageStringF", 0, 1},
    {"hostMessageText", 0, 1},  {"hostFormatMessage", 2, 3},
};

// The cast matters: isalnum is undefined for a negative char, such as a byte of UTF-8 text where
// char is signed.
bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string trim(const std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// The whole of s has to be the number: 12u, 12 + 1, an empty string and a value too large for
// int64_t all fail. A failed call may still have written value (12u leaves 12), so use it only
// after true.
bool parse_integer(const std::string& s, int64_t& value) {
    const char* first = s.data();
    const char* last = s.data() + s.size();
    int base = 10;
    // from_chars does not accept a 0x prefix, so it is stepped over here: 0x10 is read as 10 in
    // base 16 and gives 16.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        first += 2;
        base = 16;
    }
    const auto [ptr, ec] = std::from_chars(first, last, value, base);
    return ec == std::errc() && ptr == last && first != last;
}

// A literal or a known constant; anything else (an expression) is not resolved.
bool resolve(const std::string& arg, const Constants& constants, int64_t& value) {
    const std::string a = trim(arg);
    if (parse_integer(a, value)) return true;
    const auto it = constants.find(a);
    if (it == constants.end()) return false;
    value = it->second;
    return true;
}

// The top-level arguments of the call whose "(" is at open, or empty when the call
// does not close.
std::vector<std::string> call_arguments(const std::string& s, std::size_t open) {
    std::vector<std::string> args;
    std::string current;
    int depth = 0;
    for (std::size_t i = open + 1; i < s.size(); ++i) {
        const char c = s[i];
        // Commas and brackets inside a literal must not count, so "a, b" stays one argument.
        if (c == '"' || c == '\'') {  // skip a literal, with its escapes
            current += c;
            for (++i; i < s.size() && s[i] != c; ++i) {
                current += s[i];
                if (s[i] == '\\' && i + 1 < s.size()) current += s[++i];
            }
            current += c;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') {
            // This bracket closes the call itself, whose own "(" was never counted. The last
            // argument is pushed even when blank, so f() gives one empty argument, while a call
            // that does not close gives none.
            if (depth == 0) {
                args.push_back(current);
                return args;
            }
            --depth;
        }
        if (c == ',' && depth == 0) {
            args.push_back(current);
            current.clear();
            continue;
        }
        current += c;
    }
    return {};
}

}  // namespace

void collect_constants(const std::string& source, Constants& out) {
    const std::string key = "constexpr";
    for (std::size_t at = source.find(key); at != std::string::npos;
         at = source.find(key, at + key.size())) {
        const std::size_t eq = source.find('=', at);
        const std::size_t semi = source.find(';', at);
        // With a ";" first, the "=" belongs to a later statement and not to this constexpr.
        if (eq == std::string::npos || semi == std::string::npos || semi < eq) continue;
        // The name is read backwards from the "=", so the type in front of it needs no parsing.
        std::size_t name_end = eq;
        while (name_end > at && std::isspace(static_cast<unsigned char>(source[name_end - 1]))) {
            --name_end;
        }
        std::size_t name_begin = name_end;
        while (name_begin > at && is_ident(source[name_begin - 1])) --name_begin;
        int64_t value = 0;
        if (name_begin < name_end &&
            parse_integer(trim(source.substr(eq + 1, semi - eq - 1)), value)) {
            // Reached for a plain number only; an initial value that is an expression or another
            // name is left out. A repeated name keeps the last value found.
            out[source.substr(name_begin, name_end - name_begin)] = value;
        }
    }
    // Enumerators with a value: "enum ... { kName = 12, ... };".
    const std::string enum_key = "enum";
    for (std::size_t at = source.find(enum_key); at != std::string::npos;
         at = source.find(enum_key, at + enum_key.size())) {
        if (at > 0 && is_ident(source[at - 1])) continue;
        const std::size_t open = source.find('{', at);
        const std::size_t semi = source.find(';', at);
        if (open == std::string::npos || (semi != std::string::npos && semi < open)) continue;
        const std::size_t close = source.find('}', open);
        if (close == std::string::npos) continue;
        std::string body = source.substr(open + 1, close - open - 1);
        std::size_t from = 0;
        while (from <= body.size()) {
            std::size_t comma = body.find(',', from);
            // The last item has no comma, so the end of the body stands in for one; from then
            // passes body.size() and ends the loop.
            if (comma == std::string::npos) comma = body.size();
            std::string item = body.substr(from, comma - from);
            // Drop line comments inside the list.
            for (std::size_t c = item.find("//"); c != std::string::npos; c = item.find("//")) {
                const std::size_t nl = item.find('\n', c);
                item.erase(c, nl == std::string::npos ? std::string::npos : nl - c);
            }
            const std::size_t eq = item.find('=');
            int64_t value = 0;
            // Enumerators without "=" are left out; their implied values are not worked out.
            if (eq != std::string::npos && parse_integer(trim(item.substr(eq + 1)), value)) {
                const std::string name = trim(item.substr(0, eq));
                if (!name.empty() && std::all_of(name.begin(), name.end(), is_ident)) out[name] = value;
            }
            from = comma + 1;
        }
    }
}

namespace {

// Every call in the source: the name before "(" and its top-level arguments.
struct Call {
    std::string name;
    std::size_t at;
    std::vector<std::string> args;
};

// Goes on from just after each "(", so calls nested in arguments get entries of their own.
// Definitions and keywords such as if also land here, and find_uses has to tell them apart by name
// and by arguments that resolve.
std::vector<Call> calls(const std::string& source) {
    std::vector<Call> out;
    for (std::size_t open = source.find('('); open != std::string::npos; open = source.find('(', open + 1)) {
        std::size_t end = open;
        while (end > 0 && std::isspace(static_cast<unsigned char>(source[end - 1]))) --end;
        // The identifier is taken whole, so myhostIssueMessage does not pass for hostIssueMessage.
        std::size_t begin = end;
        while (begin > 0 && is_ident(source[begin - 1])) --begin;
        if (begin == end) continue;
        out.push_back({source.substr(begin, end - begin), begin, call_arguments(source, open)});
    }
    return out;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::vector<MessageUse> find_uses(const std::string& file, const std::string& source,
                                  const Constants& constants) {
    std::vector<MessageUse> uses;
    std::set<std::tuple<int64_t, int64_t, std::size_t>> seen;
    // hostIssueMessage(kCat, kMsgTooMany) is found both as a service and by its kCat argument;
    // seen lets it through once. The position is part of the key, so the same pair in two places
    // gives two uses.
    auto add = [&](int64_t catalogue, int64_t number, std::size_t at) {
        if (!seen.insert({catalogue, number, at}).second) return;
        MessageUse use{file, 1, catalogue, number};
        // Lines count from 1, and a call spread over several lines is reported at the line of its
        // name.
        for (std::size_t i = 0; i < at; ++i) use.line += source[i] == '\n';
        uses.push_back(use);
    };
    const std::vector<Call> all = calls(source);
    // The host's services, by the positions of their catalogue and number.
    for (const Call& call : all) {
        for (const Service& service : kServices) {
            if (call.name != service.name) continue;
            const auto needed = static_cast<std::size_t>(service.number_arg) + 1;
            int64_t catalogue = 0;
            int64_t number = 0;
            if (call.args.size() >= needed &&
                resolve(call.args[static_cast<std::size_t>(service.catalogue_arg)], constants, catalogue) &&
                resolve(call.args[static_cast<std::size_t>(service.number_arg)], constants, number))
                add(catalogue, number, call.at);
        }
    }
    // Wrappers: a named catalogue (kCat...) followed by a number, in any call.
    std::set<int64_t> catalogues;
    for (const Call& call : all) {
        // Written as i + 1 < size() because args can be empty, and size() - 1 would then wrap
        // round.
        for (std::size_t i = 0; i + 1 < call.args.size(); ++i) {
            const std::string a = trim(call.args[i]);
            int64_t catalogue = 0;
            int64_t number = 0;
            if (!starts_with(a, "kCat") || !resolve(a, constants, catalogue)) continue;
            catalogues.insert(catalogue);
            if (resolve(call.args[i + 1], constants, number)) add(catalogue, number, call.at);
        }
    }
    // Wrappers that supply the catalogue themselves: a function of this
    // source whose parameter p reaches a call as (kCat..., p); its callers'
    // argument in p's place is a number of that catalogue.
    for (const Call& call : all) {
        for (std::size_t i = 0; i + 1 < call.args.size(); ++i) {
            const std::string a = trim(call.args[i]);
            const std::string p = trim(call.args[i + 1]);
            int64_t catalogue = 0;
            int64_t ignored = 0;
            // p must be an identifier that does not resolve: a known number was handled by the
            // pass above, and an expression names no parameter. Holding only letters, digits and
            // "_", p can go into the pattern below without escaping.
            if (!starts_with(a, "kCat") || !resolve(a, constants, catalogue) || p.empty() ||
                !std::all_of(p.begin(), p.end(), is_ident) || resolve(p, constants, ignored))
                continue;
            // Definitions "name(... int32_t p ...) {" of the source.
            // The nearest definition before the call is the one around it.
            const std::string body = "(?:[^()]|\\([^()]*\\))*";
            // body allows one level of nested parentheses, so a default such as int16_t(kSyntax)
            // does not hide a definition. The "{" after the list keeps out plain calls and
            // declarations.
            const std::regex definition("([A-Za-z_][A-Za-z0-9_]*)\\s*\\((" + body + "\\b" + p + "\\b" + body +
                                        ")\\)\\s*(const\\s*)?\\{");
            std::smatch around;
            for (std::sregex_iterator d(source.begin(), source.end(), definition), e; d != e; ++d)
                if (static_cast<std::size_t>(d->position(0)) < call.at) around = *d;
            if (!around.empty()) {
                const std::string wrapper = around[1];
                std::vector<std::string> params;
                std::string list = around[2];
                for (std::size_t from = 0;;) {
                    const std::size_t comma = list.find(',', from);
                    params.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
                    if (comma == std::string::npos) break;
                    from = comma + 1;
                }
                // params.size() stands for "not found".
                std::size_t position = params.size();
                for (std::size_t k = 0; k < params.size(); ++k) {
                    // The default value is cut off first, so int32_t number = 0 still ends in
                    // number. The character before p must not be part of an identifier, or number
                    // would match a parameter named line_number.
                    const std::string q = trim(params[k].substr(0, params[k].find('=')));
                    if (q.size() >= p.size() && q.compare(q.size() - p.size(), p.size(), p) == 0 &&
                        (q.size() == p.size() || !is_ident(q[q.size() - p.size() - 1])))
                        position = k;
                }
                if (position == params.size()) continue;
                // 0 is "no message" to the wrappers that take one.
                for (const Call& use : all) {
                    // The wrapper's definition is in this list too, but its argument there reads
                    // like int32_t number and does not resolve. With position 1, fail(env, 21, {},
                    // 3) gives 21 at the caller's place.
                    int64_t number = 0;
                    if (use.name == wrapper && use.args.size() > position &&
                        resolve(use.args[position], constants, number) && number > 0)
                        add(catalogue, number, use.at);
                }
            }
        }
    }
    return uses;
}

// Adds to numbers without clearing it, even when the result is false. The catalogue line may stand
// anywhere in the text; with several, the last one decides both catalogue and the result.
bool read_catalogue(const std::string& text, int64_t& catalogue, std::set<int64_t>& numbers) {
    std::istringstream in(text);
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        std::istringstream words(t);
        std::string first;
        words >> first;
        if (first == "@catalogue") {
            std::string n;
            words >> n;
            found = parse_integer(n, catalogue);
            continue;
        }
        int64_t number = 0;
        if (parse_integer(first, number)) numbers.insert(number);
    }
    return found;
}

}  // namespace msgcheck
