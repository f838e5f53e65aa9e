// Reference values that the R scripts of tests/reference write: one row per
// item, the first `keys` cells name it (joined by '/'), the rest are numbers.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace inftest {

inline std::map<std::string, std::vector<double>> read_reference(const std::string& file, int keys) {
    std::map<std::string, std::vector<double>> out;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string name, cell;
        for (int k = 0; k < keys && std::getline(ss, cell, ','); ++k) name += (k > 0 ? "/" : "") + cell;
        std::vector<double> v;
        while (std::getline(ss, cell, ',')) v.push_back(std::stod(cell));
        out[name] = v;
    }
    return out;
}

}  // namespace inftest
