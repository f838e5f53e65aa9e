/*
 * Keeps the options as text under upper-case names, in one process-wide table that starts with
 * defaults. Values are checked when they are set, and a refused one leaves the earlier value in
 * place. Names without a rule of their own are stored as given, so readers of those must cope with
 * any text. Numbers are parsed again from the text at each read.
 */
#include "host/core/system_options.h"

#include <charconv>
#include <thread>

#include "host/core/names.h"

namespace host {
namespace {

constexpr int kMaxThreads = 1024;
// The record sort: records sorted in memory at a time, and runs merged at a time.
constexpr long kMaxSortRun = 4294967295L;
constexpr long kMaxSortMerge = 4096;

// The parse must use up the whole text: "12" passes, while "12x", " 12", "+12", an empty text and
// a number too large for long are refused.
std::optional<long> positiveInteger(std::string_view v) {
    long n = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (r.ec != std::errc{} || r.ptr != v.data() + v.size() || n < 1) return std::nullopt;
    return n;
}

std::optional<long> wholeNumber(std::string_view v) {
    long n = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (r.ec != std::errc{} || r.ptr != v.data() + v.size() || n < 0) return std::nullopt;
    return n;
}

std::optional<double> decimalNumber(std::string_view v) {
    double x = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), x);
    if (v.empty() || r.ec != std::errc{} || r.ptr != v.data() + v.size()) return std::nullopt;
    return x;
}

}  // namespace

// Changes only a to z, whatever the locale, so other bytes in a name or value stay as they are.
std::string upperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

int hardwareCpuCount() {
    // The library returns 0 when it cannot tell the number.
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

SystemOptions::SystemOptions() {
    values_["THREADS"] = "1";
    values_["CPUCOUNT"] = std::to_string(hardwareCpuCount());
    values_["DEBUG"] = "";
    values_["VALIDVARNAME"] = "V7";
}

std::optional<std::string> SystemOptions::set(std::string_view name, std::string_view value) {
    if (!isSafeName(name)) return "it is not a valid option name";
    const std::string key = upperAscii(name);
    if (key == "THREADS") {
        // 0 turns threading off.
        auto n = wholeNumber(value);
        if (!n || *n > kMaxThreads)
            return "it is not a whole number from 0 to " + std::to_string(kMaxThreads);
    } else if (key == "CPUCOUNT") {
        // The modules take the whole part of a fractional count.
        auto n = decimalNumber(value);
        // Written as !(*n >= 1) so that NaN, which from_chars accepts, is refused too. The upper
        // bound allows for the fraction: 1024.5 passes and counts as 1024, while 1025 is refused.
        if (!n || !(*n >= 1) || *n >= kMaxThreads + 1)
            return "it is not a number from 1 to " + std::to_string(kMaxThreads);
    } else if ((key == "SORTRUN" || key == "SORTMERGE") && value.empty()) {
        // empty: the sort's default
    } else if (key == "SORTRUN") {
        auto n = positiveInteger(value);
        if (!n || *n > kMaxSortRun)
            return "it is not a whole number from 1 to " + std::to_string(kMaxSortRun);
    } else if (key == "SORTMERGE") {
        auto n = positiveInteger(value);
        if (!n || *n < 2 || *n > kMaxSortMerge)
            return "it is not a whole number from 2 to " + std::to_string(kMaxSortMerge);
    } else if (key == "VALIDVARNAME") {
        const std::string v = upperAscii(value);
        if (v != "V7" && v != "ANY" && v != "UPCASE") return "it must be V7, ANY or UPCASE";
        // Stored in upper case, so "any" reads back as "ANY". The early return keeps the general
        // store below from putting the raw spelling back.
        values_[key] = v;
        return std::nullopt;
    }
    values_[key] = std::string(value);
    return std::nullopt;
}

std::optional<std::string> SystemOptions::text(std::string_view name) const {
    auto it = values_.find(upperAscii(name));
    // Nothing means the option was never set; one set to an empty value comes back as an empty
    // string.
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::optional<double> SystemOptions::number(std::string_view name) const {
    auto t = text(name);
    // An empty value gives nothing, as an absent option does, so SORTRUN set to empty reads as no
    // number and leaves the choice to the sort.
    if (!t || t->empty()) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(t->data(), t->data() + t->size(), v);
    if (r.ec != std::errc{} || r.ptr != t->data() + t->size()) return std::nullopt;
    return v;
}

SystemOptions& systemOptions() {
    static SystemOptions options;
    return options;
}

}  // namespace host
