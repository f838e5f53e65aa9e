/*
 * Stores each macro variable under its upper-cased name as either a double or a text, and converts
 * on reading to the kind the caller asks for. Setting a name replaces both its value and its kind.
 * One mutex guards the map, and readers get copies, so a result stays valid after later changes.
 */
#include "host/core/macro_vars.h"

#include <charconv>

#include "host/core/host_messages.h"
#include "host/core/issue_message.h"
#include "host/core/log.h"
#include "host/core/system_options.h"
#include "host/text/format_engine.h"

namespace host {
namespace {

bool echoed(const std::string& key) { return key == "SYSRANDOM" || key == "SYSRANEND"; }

// Accepts a number with spaces around it and a leading plus, which from_chars itself would refuse:
// " +12.5 " gives 12.5. The whole rest must be used up, so "12abc" gives nothing.
std::optional<double> parseNumber(std::string_view t) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc{} || r.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

}  // namespace

void MacroVariables::setText(std::string_view name, std::string_view value) {
    const std::string key = upperAscii(name);
    {
        std::lock_guard lock(mutex_);
        values_[key] = std::string(value);
    }
    // The echo is issued after the inner block has released the mutex, so no message is written
    // while the map is locked. The test uses the folded key, so "sysrandom" is echoed too.
    if (echoed(key))
        issueMessage(kHostCatalogue, kMsgMacroEcho, {key.c_str(), std::string(value).c_str()});
}

void MacroVariables::setNumber(std::string_view name, double value) {
    const std::string key = upperAscii(name);
    {
        std::lock_guard lock(mutex_);
        values_[key] = value;
    }
    if (echoed(key))
        issueMessage(kHostCatalogue, kMsgMacroEcho,
                     {key.c_str(), text::shortestDouble(value).c_str()});
}

std::optional<double> MacroVariables::number(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(upperAscii(name));
    if (it == values_.end()) return std::nullopt;
    if (const double* d = std::get_if<double>(&it->second)) return *d;
    return parseNumber(std::get<std::string>(it->second));
}

std::optional<std::string> MacroVariables::text(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(upperAscii(name));
    if (it == values_.end()) return std::nullopt;
    // A stored number is turned into text here on each read; the map keeps the double.
    if (const double* d = std::get_if<double>(&it->second)) return text::shortestDouble(*d);
    return std::get<std::string>(it->second);
}

void MacroVariables::clear() {
    std::lock_guard lock(mutex_);
    values_.clear();
}

MacroVariables& macroVariables() {
    static MacroVariables m;
    return m;
}

}  // namespace host
