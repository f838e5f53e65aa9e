// Macro variables: a case-insensitive map from a name to a number or a text.
// They outlive steps. Setting SYSRANDOM or SYSRANEND writes a note to the log.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace host {

class MacroVariables {
  public:
    void setText(std::string_view name, std::string_view value);
    void setNumber(std::string_view name, double value);
    // The value as a number: a stored number, or a stored text that reads as
    // one. Nothing when the variable is absent or not numeric.
    std::optional<double> number(std::string_view name) const;
    std::optional<std::string> text(std::string_view name) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::variant<double, std::string>> values_;
};

MacroVariables& macroVariables();

}  // namespace host
