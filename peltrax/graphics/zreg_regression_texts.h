// Texts of the regression plots: the graph catalogue's messages, the labels
// of variables and of the response.
#pragma once

#include <cstdint>
#include <string>

#include "common/effects/model_desc.h"

namespace ovr::peltrax {

class ZregGraph;

namespace texts {

inline constexpr int32_t kCatalogueGraphs = 981;

std::string message(int32_t number);
std::string message(int32_t number, const std::string& a);
std::string message(int32_t number, const std::string& a, const std::string& b);
std::string message(int32_t number, const std::string& a, const std::string& b, const std::string& c);
// A message formatted with the confidence in percent, (1 - alpha) 100.
std::string limit_label(int32_t number, double alpha);
std::string percent(double alpha);
std::string phantom_label();
std::string observation();
// A variable's label, else its name; inside message 500 unless plain.
std::string variable_text(const effects::ModelVarEntry& v, bool plain);
std::string variable_name(const effects::ModelVarEntry& v);
// The label alone when it is shorter than the name, else the name.
std::string short_text(const effects::ModelVarEntry& v);
std::string effect_text(const std::string& name, bool plain);
// The plotted response: the graph's own texts, else the variable's.
std::string response_name(ZregGraph& g);
std::string response_label(ZregGraph& g);

}  // namespace texts
}  // namespace ovr::peltrax
