// System options (--option K=V): THREADS, CPUCOUNT, DEBUG, VALIDVARNAME and
// any other name. Names are case-insensitive.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace host {

class SystemOptions {
  public:
    SystemOptions();  // the defaults: THREADS=1, CPUCOUNT=the machine's, DEBUG empty,
                      // VALIDVARNAME=V7

    // Sets an option from the command line. Returns an explanation when the
    // name or the value is not acceptable; nothing when it was set.
    std::optional<std::string> set(std::string_view name, std::string_view value);

    std::optional<std::string> text(std::string_view name) const;
    // The option as a number; nothing when it is absent or not a number.
    std::optional<double> number(std::string_view name) const;

  private:
    std::map<std::string, std::string> values_;
};

SystemOptions& systemOptions();

// The number of processors the host reports (at least 1).
int hardwareCpuCount();

std::string upperAscii(std::string_view s);

}  // namespace host
